// GPIO calls. Device types 1 and 2.
//
// Requests (packet number 0, payload big-endian):
//   0x0600 init       00 00 mask(2) mode(4)
//   0x060A init Ex    00 mask bits 23-0 (3) mode(4)
//   0x0602 write      00 00 mask(2) 00 00 data(2)
//   0x060C write Ex   00 mask bits 23-0 (3) 00 00 data bits 15-0 (2)
//   0x0608 read       00 00 mask(2)            reply: 4 payload bytes, status 32
//   0x0606 read Ex    00 mask bits 23-0 (3)    reply: 4 payload bytes, status 32
//   0x060E sniffer    channel, on
//   0x0610 sniffer read request: channel
// Only the reads wait for an answer: the levels are payload bytes 2 and 3.
// Board information is the product information request 0x0104 answered by
// a padded 512-byte reply.
#include "ControlGPIO.h"

#include "family_call.h"

using namespace family;

namespace {

constexpr int32_t kPinPayload = 8;
constexpr int32_t kReadPayload = 4;

bool type_ok(int32_t DevType) { return DevType == 1 || DevType == 2; }

// Mask bits 23-0 as three big-endian bytes behind a zero byte, or the low
// 16 bits behind two zero bytes.
void put_mask(uint8_t* p, uint32_t mask, bool wide) {
    p[0] = 0;
    p[1] = wide ? static_cast<uint8_t>(mask >> 16) : 0;
    put_be16(p + 2, mask & 0xFFFF);
}

// Configuration and output requests: sent, never answered.
int32_t send_pins(int32_t DevType, int32_t DevIndex, int32_t message, uint32_t mask, bool wide, uint32_t value,
                  bool value_is_data) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[kPinPayload];
    put_mask(p, mask, wide);
    if (value_is_data) {
        put_be16(p + 4, 0);
        put_be16(p + 6, value & 0xFFFF);
    } else {
        put_be32(p + 4, value);
    }
    return send_request(DevIndex, message, p, kPinPayload);
}

int32_t read_pins(int32_t DevType, int32_t DevIndex, int32_t message, uint32_t mask, bool wide, uint16_t* pData) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[kReadPayload];
    put_mask(p, mask, wide);
    uint8_t levels[kReadPayload] = {};
    Reply reply;
    rc = send_query(DevIndex, message, p, kReadPayload, ReplyKind::Sized, levels, kReadPayload, &reply, kReadPayload);
    if (rc != ERR_SUCCESS) return rc;
    if (reply.status != MSG_GPIO_READ_DATA_OK || reply.stored != kReadPayload) return ERR_USB_READ;
    *pData = static_cast<uint16_t>(get_be16(levels + 2));
    return ERR_SUCCESS;
}

}  // namespace

static_assert(sizeof(VGI_BOARD_INFO) == BOARD_INFO_SIZE, "board_read_info fills the record as 52 bytes");
int32_t VGI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t VGI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(type_ok(DevType), DevIndex, true);
}

int32_t VGI_CloseDevice(int32_t DevType, int32_t DevIndex) { return board_close(type_ok(DevType), DevIndex); }

int32_t VGI_ReadBoardInfo(int32_t DevIndex, PVGI_BOARD_INFO pInfo) {
    return board_read_info(DevIndex, reinterpret_cast<uint8_t*>(pInfo), false);
}

int32_t VGI_InitGPIO(int32_t DevType, int32_t DevIndex, uint16_t PinMask, uint32_t PinMode) {
    return send_pins(DevType, DevIndex, MSG_KX_REQUEST_GPIO_INIT, PinMask, false, PinMode, false);
}

int32_t VGI_InitGPIOEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask, uint32_t PinMode) {
    return send_pins(DevType, DevIndex, MSG_KX_REQUEST_GPIO_INIT_EX, PinMask, true, PinMode, false);
}

int32_t VGI_WriteDatas(int32_t DevType, int32_t DevIndex, uint16_t PinMask, uint16_t Data) {
    return send_pins(DevType, DevIndex, MSG_KX_REQUEST_GPIO_WRITE_DATA, PinMask, false, Data, true);
}

int32_t VGI_WriteDatasEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask, uint32_t Data) {
    return send_pins(DevType, DevIndex, MSG_KX_REQUEST_GPIO_WRITE_DATA_EX, PinMask, true, Data, true);
}

int32_t VGI_ReadDatas(int32_t DevType, int32_t DevIndex, uint16_t PinMask, uint16_t* pData) {
    return read_pins(DevType, DevIndex, MSG_KX_REQUEST_GPIO_READ_DATA_WITH_SIZE, PinMask, false, pData);
}

int32_t VGI_ReadDatasEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask, uint16_t* pData) {
    return read_pins(DevType, DevIndex, MSG_KX_REQUEST_GPIO_READ_DATA_EX, PinMask, true, pData);
}

int32_t VGI_SetInput(int32_t DevType, int32_t DevIndex, uint16_t Pins) {
    return VGI_InitGPIO(DevType, DevIndex, Pins, VGI_GPIO_MODE_INPUT);
}

int32_t VGI_SetOutput(int32_t DevType, int32_t DevIndex, uint16_t Pins) {
    return VGI_InitGPIO(DevType, DevIndex, Pins, VGI_GPIO_MODE_OUTPUT_PP);
}

int32_t VGI_SetOpenDrain(int32_t DevType, int32_t DevIndex, uint16_t Pins) {
    return VGI_InitGPIO(DevType, DevIndex, Pins, VGI_GPIO_MODE_OUTPUT_OD);
}

int32_t VGI_SetPins(int32_t DevType, int32_t DevIndex, uint16_t Pins) {
    return VGI_WriteDatas(DevType, DevIndex, Pins, 0xFFFF);
}

int32_t VGI_ResetPins(int32_t DevType, int32_t DevIndex, uint16_t Pins) {
    return VGI_WriteDatas(DevType, DevIndex, Pins, 0);
}

int32_t VGI_SetInputEx(int32_t DevType, int32_t DevIndex, uint32_t Pins) {
    return VGI_InitGPIOEx(DevType, DevIndex, Pins, VGI_GPIO_MODE_INPUT);
}

int32_t VGI_SetOutputEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask) {
    return VGI_InitGPIOEx(DevType, DevIndex, PinMask, VGI_GPIO_MODE_OUTPUT_PP);
}

int32_t VGI_SetOpenDrainEx(int32_t DevType, int32_t DevIndex, uint32_t Pins) {
    return VGI_InitGPIOEx(DevType, DevIndex, Pins, VGI_GPIO_MODE_OUTPUT_OD);
}

int32_t VGI_SetPinsEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask) {
    return VGI_WriteDatasEx(DevType, DevIndex, PinMask, 0xFFFF);
}

int32_t VGI_ResetPinsEx(int32_t DevType, int32_t DevIndex, uint32_t PinMask) {
    return VGI_WriteDatasEx(DevType, DevIndex, PinMask, 0);
}

int32_t VGI_I2C_Sniffer_Control(int32_t DevType, int32_t DevIndex, uint8_t channel, uint8_t on) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[2] = {channel, on};
    return send_request(DevIndex, MSG_KX_REQUEST_GPIO_I2C_SNIFFER_CONTROL, p, 2);
}

// Only the request: the sniffed data are not read back here, so pReadData
// is left as it is.
int32_t VGI_I2C_Sniffer_ReadDatas(int32_t DevType, int32_t DevIndex, uint8_t channel, uint8_t* /*pReadData*/) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    LibraryLock guard(DevIndex);
    return send_request(DevIndex, MSG_KX_REQUEST_GPIO_I2C_SNIFFER_READ_DATA, &channel, 1);
}
