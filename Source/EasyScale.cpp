#include "EasyScale.h"
#include "usb_driver.h"
INT VEI_ScanDevice(uint8_t NeedInit) { return KX_EnumBoard(NeedInit); }

INT VEI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    (void)DevType;

    return board_open(true, DevIndex, false);
}

INT VEI_CloseDevice(int32_t DevType, int32_t DevIndex) {
    (void)DevType;

    return board_close(true, DevIndex);
}
