// GPIO string commands over GPIO_Data.
#include "gpio_dllInterface.h"

#include "kx_bootloader.h"
#include "kxif_text.h"

using namespace kxif;

namespace {

constexpr size_t kInputCopy = 64;  // 63 characters and the terminator
constexpr size_t kFieldSlots = 64;

// What each pin command owns: its input copy, field array and the buffers
// the record points at while it runs.
struct CommandBuffers {
    char input[kInputCopy];
    char* fields[kFieldSlots];
    uint8_t send[GPIO_BUFFER_SIZE];
    uint8_t receive[GPIO_BUFFER_SIZE];
};

CommandBuffers init_buffers;
CommandBuffers write_buffers;
CommandBuffers read_buffers;

constexpr InputTexts kTexts{"please input data!", "please input data!", "input data is too more!"};

// The start every pin command shares: its buffers in the record, the driver
// text emptied, the input copied and split into min..max fields. 0, or the
// refusal's code with its text written; nothing is sent on a refusal.
int32_t accept(CommandBuffers& b, const char* in, Out& o, Fields& fields, size_t min) {
    GPIO_Data.p_sendDataBuff = b.send;
    GPIO_Data.p_getDataBuff = b.receive;
    b.receive[0] = 0;
    return take_fields(in, b.input, kInputCopy, fields, min, kTexts, o);
}

// Init and write: mask and value from the first two fields, then the
// driver call; out takes the driver's (empty) text.
int32_t set_pins(char* in, char* out, CommandBuffers& b, size_t max, int32_t (*driver)(GPIO_DATA*)) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    Fields fields(b.fields, max);
    const int32_t refused = accept(b, in, o, fields, 2);
    if (refused != ERR_SUCCESS) return refused;
    GPIO_Data.mask = number<uint32_t>(fields[0]);
    GPIO_Data.data = number<uint32_t>(fields[1]);
    const int32_t rc = driver(&GPIO_Data);
    o.text(reinterpret_cast<const char*>(b.receive));
    return rc;
}

}  // namespace

int32_t KXIF_GPIO_Init(char* in, char* out) { return set_pins(in, out, init_buffers, 3, GPIO_Init); }

int32_t KXIF_GPIO_WriteData(char* in, char* out) { return set_pins(in, out, write_buffers, 2, GPIO_WriteData); }

int32_t KXIF_GPIO_ReadData(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    CommandBuffers& b = read_buffers;
    Out o(out);
    Fields fields(b.fields, 62);
    const int32_t refused = accept(b, in, o, fields, 1);
    if (refused != ERR_SUCCESS) return refused;
    GPIO_Data.mask = number<uint32_t>(fields[0]);
    const int32_t rc = GPIO_ReadData(&GPIO_Data);
    // After a failure the word is the last one written or read.
    o.format("0x%08X", GPIO_Data.data);
    return rc;
}

int32_t KXIF_GPIO_SelectDevice(char* in, char* out) { return select_device(in, out, &GPIO_Data.deviceNumber, false); }
