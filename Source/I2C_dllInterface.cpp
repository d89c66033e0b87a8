// The I2C string commands: check and convert the fields into I2C_Data, call
// the driver, and write its text or the data read to out. Buffers are the
// commands' own static arrays; nothing is allocated.
#include "I2C_dllInterface.h"

#include <algorithm>
#include <cstring>

#include "i2c_driver.h"
#include "kx_bootloader.h"
#include "kxif_text.h"
#include "lock.h"
#include "usb_driver.h"

using namespace kxif;

namespace {

// Field windows.
constexpr size_t kInitFields = 6;
constexpr size_t kTimeFields = 7;
constexpr size_t kSettingsFieldsMax = 62;
constexpr size_t kWriteFieldsMin = 3;
constexpr size_t kWriteFieldsMax = 102800;
constexpr size_t kReadFields = 4;
// One request carries 7 + n bytes in its 16-bit size field.
constexpr size_t kWriteDataMax = 65528;
// One reply carries at most 505 data bytes.
constexpr uint16_t kReadMax = 505;

// The texts of the input errors; write and read answer too few fields
// with no text.
constexpr InputTexts kInitTexts{"please input data!", "input data error!", "input data error!"};
constexpr InputTexts kTimeTexts{"please input data!", "input data error!", "input data is too more!"};
constexpr InputTexts kTransferTexts{"please input data!", nullptr, "input data error!"};

// KXIF_I2C_Init
char g_init_copy[512];
char* g_init_fields[64];
uint8_t g_init_send[64];
uint8_t g_init_text[64];

// KXIF_I2C_SoftTimeSet
char g_time_copy[512];
char* g_time_fields[64];
uint8_t g_time_send[512];
uint8_t g_time_text[512];

// KXIF_I2C_WriteData
char g_write_copy[514100];
char* g_write_fields[102900];
uint8_t g_write_data[102810];
uint8_t g_write_text[64];

// KXIF_I2C_ReadData
char g_read_copy[200];
char* g_read_fields[64];
uint8_t g_read_send[512];
uint8_t g_read_reply[102800];
uint8_t g_read_result[102810];

// Holds the library lock, taken with the selection at entry, until the
// command returns.
class Held {
public:
    Held() : device_(I2C_Data.deviceNumber) { lock(device_); }
    ~Held() { unlock(device_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    int32_t device_;
};

// Points the record at a command's buffers; the text buffer starts empty.
void use_buffers(uint8_t* send, uint8_t* get) {
    I2C_Data.p_sendDataBuff = send;
    I2C_Data.p_getDataBuff = get;
    get[0] = 0;
}

const char* text_of(const uint8_t* buf) { return reinterpret_cast<const char*>(buf); }

}  // namespace

int32_t KXIF_I2C_Init(char* in, char* out) {
    Held held;
    use_buffers(g_init_send, g_init_text);
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    Fields f(g_init_fields, kSettingsFieldsMax);
    const int32_t refused = take_fields(in, g_init_copy, sizeof g_init_copy, f, kInitFields, kInitTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    I2C_INIT_INFO& c = I2C_Data.i2cInitInfo;
    c.controlMode = number<uint8_t>(f[0]);
    c.speed = number<uint32_t>(f[1]);
    c.subAddrMode = number<uint8_t>(f[2]);
    c.subAddrWidth = number<uint8_t>(f[3]);
    c.slaveAddrMode = number<uint8_t>(f[4]);
    c.channel = number<uint8_t>(f[5]);
    I2C_Data.leaveDataPack = 0;
    const int32_t rc = I2C_Init(&I2C_Data);
    o.text(text_of(g_init_text));
    return rc;
}

int32_t KXIF_I2C_SoftTimeSet(char* in, char* out) {
    Held held;
    use_buffers(g_time_send, g_time_text);
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    Fields f(g_time_fields, kSettingsFieldsMax);
    const int32_t refused = take_fields(in, g_time_copy, sizeof g_time_copy, f, kTimeFields, kTimeTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    IIC_TIME& t = I2C_Data.i2cTime;
    t.tSU_STA = number<uint16_t>(f[0]);
    t.tHD_STA = number<uint16_t>(f[1]);
    t.tLOW = number<uint16_t>(f[2]);
    t.tHIGH = number<uint16_t>(f[3]);
    t.tSU_DAT = number<uint16_t>(f[4]);
    t.tSU_STO = number<uint16_t>(f[5]);
    t.tBuf = number<uint16_t>(f[6]);
    I2C_Data.leaveDataPack = 0;
    const int32_t rc = I2C_SoftTimeSet(&I2C_Data);
    o.text(text_of(g_time_text));
    return rc;
}

int32_t KXIF_I2C_WriteData(char* in, char* out) {
    Held held;
    use_buffers(g_write_data, g_write_text);
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    Fields f(g_write_fields, kWriteFieldsMax);
    const int32_t refused = take_fields(in, g_write_copy, sizeof g_write_copy, f, kWriteFieldsMin, kTransferTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    const size_t n = f.size() - kWriteFieldsMin;
    if (n > kWriteDataMax) {
        o.text("input data error!");
        return ERR_INPUT_DATA_TOO_MUCH;
    }
    I2C_Data.i2cInitInfo.slaveAddr = number<uint16_t>(f[0]);
    I2C_Data.subAddr = number<uint32_t>(f[1]);
    I2C_Data.i2cInitInfo.channel = number<uint8_t>(f[2]);
    for (size_t i = 0; i < n; ++i) g_write_data[i] = number<uint8_t>(f[kWriteFieldsMin + i]);
    I2C_Data.dataLenght = static_cast<uint16_t>(n);
    I2C_Data.leaveDataPack = 0;
    const int32_t rc = I2C_WriteData(&I2C_Data);
    o.text(text_of(g_write_text));
    return rc;
}

int32_t KXIF_I2C_ReadData(char* in, char* out) {
    Held held;
    use_buffers(g_read_send, g_read_reply);
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    Out o(out);
    Fields f(g_read_fields, kReadFields);
    const int32_t refused = take_fields(in, g_read_copy, sizeof g_read_copy, f, kReadFields, kTransferTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    const uint16_t count = number<uint16_t>(f[3]);
    if (count > kReadMax) {
        o.text("read data is too long!");
        return ERR_DATA_FORMAT;
    }
    I2C_Data.i2cInitInfo.slaveAddr = number<uint16_t>(f[0]);
    I2C_Data.subAddr = number<uint32_t>(f[1]);
    I2C_Data.i2cInitInfo.channel = number<uint8_t>(f[2]);
    I2C_Data.dataLenght = count;
    I2C_Data.leaveDataPack = 0;
    int32_t rc = I2C_RequestReadData(&I2C_Data);
    if (rc != ERR_SUCCESS) {
        o.text("");
        return rc;
    }

    // The fetch request is a bare header; its result is not judged, the
    // reply read is.
    S_MSG& msg = I2C_Data.msg;
    msg.message = MSG_KX_REQUEST_IIC_ADDR_DATAS_REC;
    msg.size = 0;
    msg.PackNum = 0;
    msg.lParam = nullptr;
    USB_SendStatus(I2C_Data.deviceNumber, msg);

    // A reply announcing more than 505 bytes asks for a next one of that
    // size, which no reply can be: collecting ends there. Only bytes that
    // arrived are kept, never more than were asked for.
    size_t collected = 0;
    msg.size = count;
    for (;;) {
        const int32_t expected = msg.size;
        rc = I2C_ReadData(&I2C_Data);
        if (rc != ERR_SUCCESS) break;
        const size_t got = std::min({static_cast<size_t>(std::max(msg.size, 0)), static_cast<size_t>(expected),
                                     sizeof g_read_result - collected});
        std::memcpy(g_read_result + collected, g_read_reply, got);
        collected += got;
        if (msg.size <= kReadMax) break;
    }
    if (collected > 0) {
        o.byte_list(g_read_result, collected);
        return ERR_SUCCESS;
    }
    if (rc == ERR_SUCCESS) {
        o.text("data size is 0!");
        return ERR_SUCCESS;
    }
    o.text("data send error!");
    return rc;
}

int32_t KXIF_I2C_SelectDevice(char* in, char* out) { return select_device(in, out, &I2C_Data.deviceNumber, true); }
