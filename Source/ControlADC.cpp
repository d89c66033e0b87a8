// ADC calls. Device types 1 and 2.
//
// Requests (packet number 0):
//   0x0A00 init   mask, 00, 00, period (2, big-endian); status 36
//   0x0A02 read   00, 00, samples per channel (2, big-endian), as a short
//                 frame; answered by the sample bytes alone, one transfer
// The channel mask of the last initialisation is kept for the process and
// sizes every read, whatever board it addressed. Board information is the
// product information request 0x0104 answered by a padded 512-byte reply.
#include "ControlADC.h"

#include <atomic>

#include "adc_driver.h"
#include "family_call.h"

using namespace family;

namespace {

constexpr int32_t kMaxReadBytes = 10240;
constexpr int kReadTimeoutMs = 10000;

// The mask of the most recent initialisation that passed its checks.
std::atomic<uint8_t> adc_channel{0};

bool type_ok(int32_t DevType) { return DevType == 1 || DevType == 2; }

}  // namespace

static_assert(sizeof(VAI_BOARD_INFO) == BOARD_INFO_SIZE, "board_read_info fills the record as 52 bytes");
int32_t VAI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t VAI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(type_ok(DevType), DevIndex, true);
}

int32_t VAI_CloseDevice(int32_t DevType, int32_t DevIndex) { return board_close(type_ok(DevType), DevIndex); }

int32_t VAI_ReadBoardInfo(int32_t DevIndex, PVAI_BOARD_INFO pInfo) {
    return board_read_info(DevIndex, reinterpret_cast<uint8_t*>(pInfo), false);
}

int32_t VAI_InitADC(int32_t DevType, int32_t DevIndex, uint8_t Channel, uint16_t Period) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    adc_channel.store(Channel);
    uint8_t p[5] = {Channel, 0, 0};
    put_be16(p + 3, Period);
    return send_expect(DevIndex, MSG_KX_ADC_INIT, p, sizeof p, MSG_ADC_NINT_OK);
}

int32_t VAI_ReadDatas(int32_t DevType, int32_t DevIndex, uint16_t DataNum, uint16_t* pData) {
    const int32_t bytes = int32_t{DataNum} * static_cast<int32_t>(BitCount(adc_channel.load())) * 2;
    const int32_t rc = check_call(type_ok(DevType), DevIndex, pData != nullptr, bytes > 0 && bytes <= kMaxReadBytes);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[4] = {0, 0};
    put_be16(p + 2, DataNum);
    if (send_short(DevIndex, MSG_KX_ADC_READ_DATA, p, sizeof p) != 0) return ERR_USB_WRITE;
    return read_raw(DevIndex, pData, bytes, kReadTimeoutMs) == bytes ? ERR_SUCCESS : ERR_USB_READ;
}
