#include "ControlPWM.h"
#include "usb_driver.h"
int32_t VPI_ScanDevice(uint8_t NeedInit) { return KX_EnumBoard(NeedInit); }

int32_t VPI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_open(accepted, DevIndex, true);
}

int32_t VPI_CloseDevice(int32_t DevType, int32_t DevIndex) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_close(accepted, DevIndex);
}
