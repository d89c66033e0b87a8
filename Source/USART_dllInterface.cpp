// The UART commands of the string interface. Each owns static buffers (no
// allocation, no lock: one calling thread per family) and points the
// record's buffers at them before it calls a driver.
#include "USART_dllInterface.h"

#include <algorithm>

#include "kx_bootloader.h"
#include "kxif_text.h"
#include "usart_driver.h"

using namespace kxif;

namespace {

// KXIF_USART_Init: six fields read, a seventh accepted and ignored.
constexpr size_t kInitCopy = 512;
constexpr size_t kInitSlots = 64;
constexpr size_t kInitMin = 6, kInitMax = 7;
char init_copy[kInitCopy];
char* init_slots[kInitSlots];
uint8_t init_send[64];
uint8_t init_receive[64];
constexpr InputTexts kInitTexts{"please input data!", "input data error!", "input data error!"};

// KXIF_USART_WriteData: one byte per field.
constexpr size_t kWriteCopy = 102500;
constexpr size_t kWriteSlots = 20580;
constexpr size_t kWriteMax = 20480;
char write_copy[kWriteCopy];
char* write_slots[kWriteSlots];
uint8_t write_send[20490];
uint8_t write_text[512];
constexpr InputTexts kWriteTexts{"please input data!", "please input data!", "input data error!"};

// KXIF_USART_ReadData: one padded reply's data.
constexpr int32_t kReadMax = 505;
uint8_t read_receive[512];

static_assert(kInitSlots > kInitMax && kWriteSlots > kWriteMax, "a split needs one slot past the window");
static_assert(sizeof write_send >= kWriteMax, "every data byte has a place");

void use_buffers(uint8_t* send, uint8_t* receive) {
    USART_Data.p_sendDataBuff = send;
    USART_Data.p_getDataBuff = receive;
    receive[0] = 0;  // no driver text yet
}

}  // namespace

int32_t KXIF_USART_Init(char* in, char* out) {
    use_buffers(init_send, init_receive);
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    Fields fields(init_slots, kInitMax);
    const int32_t refused = take_fields(in, init_copy, kInitCopy, fields, kInitMin, kInitTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    USART_Data.USART_Channel = number<uint8_t>(fields[0]);
    USART_Data.USART_InitData.USART_BaudRate = number<uint32_t>(fields[1]);
    USART_Data.USART_InitData.USART_StopBits = number<uint16_t>(fields[2]);
    USART_Data.USART_InitData.USART_WordLength = number<uint16_t>(fields[3]);
    USART_Data.USART_InitData.USART_Parity = number<uint16_t>(fields[4]);
    USART_Data.USART_InitData.USART_Mode = number<uint16_t>(fields[5]);
    USART_Data.leaveDataPack = 0;
    return USART_Init(&USART_Data);
}

int32_t KXIF_USART_WriteData(char* in, char* out) {
    use_buffers(write_send, write_text);
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    Fields fields(write_slots, kWriteMax);
    const int32_t refused = take_fields(in, write_copy, kWriteCopy, fields, 1, kWriteTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    const size_t n = fields.size();
    for (size_t i = 0; i < n; ++i) write_send[i] = number<uint8_t>(fields[i]);

    // Full packages first; each PackNum counts the packages after it, the
    // short last one included.
    const size_t full = n / USART_PACKAGE_SIZE;
    const size_t rest = n % USART_PACKAGE_SIZE;
    const size_t packages = full + (rest > 0 ? 1 : 0);
    for (size_t i = 0; i < packages; ++i) {
        const size_t at = i * USART_PACKAGE_SIZE;
        USART_Data.p_sendDataBuff = write_send + at;
        USART_Data.dataLenght = static_cast<uint16_t>(std::min<size_t>(n - at, USART_PACKAGE_SIZE));
        USART_Data.leaveDataPack = static_cast<uint8_t>(packages - 1 - i);
        const int32_t rc = USART_WriteData(&USART_Data);
        if (rc != ERR_SUCCESS) {
            o.text(reinterpret_cast<const char*>(USART_Data.p_getDataBuff));
            return rc;
        }
    }
    return ERR_SUCCESS;
}

int32_t KXIF_USART_ReadData(char* /*in*/, char* out) {
    if (out == nullptr) return ERR_PARAMETER_NULL;
    USART_Data.p_getDataBuff = read_receive;
    Out o(out);
    int32_t rc = USART_ReadData(&USART_Data);
    // The padded reply stores at most 505 bytes, whatever size it announces.
    const int32_t n = std::min(USART_Data.msg.size, kReadMax);
    if (rc == ERR_SUCCESS && n <= 0) rc = ERR_NO_DATA;
    if (rc != ERR_SUCCESS) {
        o.text("no data");
        return rc;
    }
    o.byte_list(read_receive, static_cast<size_t>(n));
    return ERR_SUCCESS;
}
