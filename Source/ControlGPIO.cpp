#include "ControlGPIO.h"
#include "usb_driver.h"

static_assert(sizeof(VGI_BOARD_INFO) == BOARD_INFO_SIZE, "board_read_info fills the record as 52 bytes");
int32_t VGI_ScanDevice(uint8_t NeedInit) { return KX_EnumBoard(NeedInit); }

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
