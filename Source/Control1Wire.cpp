// 1-Wire board calls. Device types 1 and 2; board information is read with
// the GPIO record (product information 0x0104, a padded 512-byte reply).
#include "Control1Wire.h"

#include "family_call.h"

using namespace family;

int32_t V1W_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t V1W_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_open(accepted, DevIndex, true);
}

int32_t V1W_CloseDevice(int32_t DevType, int32_t DevIndex) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_close(accepted, DevIndex);
}

int32_t V1W_ReadBoardInfo(int32_t DevIndex, PVGI_BOARD_INFO pInfo) {
    return board_read_info(DevIndex, reinterpret_cast<uint8_t*>(pInfo), false);
}
