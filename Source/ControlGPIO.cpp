// GPIO board calls. Device types 1 and 2; board information is the product
// information request 0x0104 answered by a padded 512-byte reply.
#include "ControlGPIO.h"

#include "family_call.h"

using namespace family;

static_assert(sizeof(VGI_BOARD_INFO) == BOARD_INFO_SIZE, "board_read_info fills the record as 52 bytes");
int32_t VGI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t VGI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_open(accepted, DevIndex, true);
}

int32_t VGI_CloseDevice(int32_t DevType, int32_t DevIndex) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_close(accepted, DevIndex);
}

int32_t VGI_ReadBoardInfo(int32_t DevIndex, PVGI_BOARD_INFO pInfo) {
    return board_read_info(DevIndex, reinterpret_cast<uint8_t*>(pInfo), false);
}
