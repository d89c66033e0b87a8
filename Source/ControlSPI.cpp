// SPI board calls. Device type 2; board information is the product
// information request 0x0104 answered by a padded 512-byte reply, with the
// library lock held from the send to the end of the read.
#include "ControlSPI.h"

#include "family_call.h"

using namespace family;

static_assert(sizeof(VSI_BOARD_INFO) == BOARD_INFO_SIZE, "board_read_info fills the record as 52 bytes");
int32_t VSI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t VSI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    const bool accepted = DevType == 2;
    return board_open(accepted, DevIndex, true);
}

int32_t VSI_CloseDevice(int32_t DevType, int32_t DevIndex) {
    const bool accepted = DevType == 2;
    return board_close(accepted, DevIndex);
}

int32_t VSI_ReadBoardInfo(int32_t DevIndex, PVSI_BOARD_INFO pInfo) {
    return board_read_info(DevIndex, reinterpret_cast<uint8_t*>(pInfo), true);
}
