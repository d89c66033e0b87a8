// 1-Wire line operations. Device types 1 and 2; no call takes the library
// lock.
//
// Requests (packet number 0):
//   0x1300 init        port, pin, low byte of tA..tJ, tR1..tR5   status 70
//   0x1301 set pin     level                                     status 72
//   0x1304 write bit   bit                                       status 72
//   0x1305 write byte  byte                                      status 72
//   0x1302 read pin    0x63   reply: 1 payload byte, status 74
//   0x1306 read byte   0x63   reply: 1 payload byte, status 74
//   0x1308 output TX   0x63   reply of 1 payload byte, status 77
//   0x1309 input RX    0x63   reply of 1 payload byte, status 79
// Board information is read with the GPIO record (product information
// 0x0104, a padded 512-byte reply).
#include "Control1Wire.h"

#include "family_call.h"

using namespace family;

namespace {

constexpr uint8_t kQuery = 0x63;  // the payload of every reply-frame request

bool type_ok(int32_t DevType) { return DevType == 1 || DevType == 2; }

int32_t command(int32_t DevType, int32_t DevIndex, int32_t message, uint8_t value, MSG_STATE ok) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    return send_expect(DevIndex, message, &value, 1, ok);
}

// A request answered by a reply frame of one payload byte; the byte goes
// to pData when it is set.
int32_t query(int32_t DevType, int32_t DevIndex, int32_t message, MSG_STATE ok, unsigned char* pData,
              bool needs_data) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, !needs_data || pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t byte = 0;
    Reply reply;
    rc = send_query(DevIndex, message, &kQuery, 1, ReplyKind::Sized, &byte, 1, &reply, 1);
    if (rc != ERR_SUCCESS) return rc;
    if (reply.status != ok) return ERR_USB_READ;
    if (needs_data) {
        if (reply.stored != 1) return ERR_USB_READ;
        *pData = byte;
    }
    return ERR_SUCCESS;
}

}  // namespace

int32_t V1W_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t V1W_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(type_ok(DevType), DevIndex, true);
}

int32_t V1W_CloseDevice(int32_t DevType, int32_t DevIndex) { return board_close(type_ok(DevType), DevIndex); }

int32_t V1W_ReadBoardInfo(int32_t DevIndex, PVGI_BOARD_INFO pInfo) {
    return board_read_info(DevIndex, reinterpret_cast<uint8_t*>(pInfo), false);
}

int32_t KX_OW_Init(int32_t DevType, int32_t DevIndex, KX_1WIRE_INIT_CONFIG* OWConfig) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex, OWConfig != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const KX_1WIRE_TIMING_CONFIG& t = OWConfig->timing;
    const uint16_t timings[15] = {t.tA, t.tB, t.tC, t.tD, t.tE, t.tF, t.tG, t.tH,
                                  t.tI, t.tJ, t.tR1, t.tR2, t.tR3, t.tR4, t.tR5};
    uint8_t p[17] = {OWConfig->port, OWConfig->pin};
    for (int i = 0; i < 15; ++i) p[2 + i] = static_cast<uint8_t>(timings[i]);
    return send_expect(DevIndex, MSG_KX_1WIRE_INIT, p, sizeof p, MSG_1WIRE_NINT_OK);
}

int32_t KX_OW_Set_Pin(int32_t DevType, int32_t DevIndex, unsigned char bt) {
    return command(DevType, DevIndex, MSG_KX_1WIRE_SET_PIN, bt, MSG_1WIRE_WRITE_DATA_OK);
}

int32_t KX_OW_Write_Bit(int32_t DevType, int32_t DevIndex, unsigned char bt) {
    return command(DevType, DevIndex, MSG_KX_1WIRE_WRITE_BIT, bt, MSG_1WIRE_WRITE_DATA_OK);
}

int32_t KX_OW_Write_Byte(int32_t DevType, int32_t DevIndex, unsigned char data) {
    return command(DevType, DevIndex, MSG_KX_1WIRE_WRITE_BYTE, data, MSG_1WIRE_WRITE_DATA_OK);
}

int32_t KX_OW_Read_Pin(int32_t DevType, int32_t DevIndex, unsigned char* pData) {
    return query(DevType, DevIndex, MSG_KX_1WIRE_READ_PIN, MSG_1WIRE_READ_DATA_OK, pData, true);
}

int32_t KX_OW_Read_Byte(int32_t DevType, int32_t DevIndex, unsigned char* pData) {
    return query(DevType, DevIndex, MSG_KX_1WIRE_READ_BYTE, MSG_1WIRE_READ_DATA_OK, pData, true);
}

int32_t KX_OW_output_TX(int32_t DevType, int32_t DevIndex) {
    return query(DevType, DevIndex, MSG_KX_1WIRE_OUTPUT_TX, MSG_1WIRE_OUTPUT_TX_OK, nullptr, false);
}

int32_t KX_OW_input_RX(int32_t DevType, int32_t DevIndex) {
    return query(DevType, DevIndex, MSG_KX_1WIRE_INPUT_RX, MSG_1WIRE_INPUT_RX_OK, nullptr, false);
}
