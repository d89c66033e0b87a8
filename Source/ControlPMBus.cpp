#include "ControlPMBus.h"
#include "usb_driver.h"
int32_t PMBus_ScanDevice(uint8_t NeedInit) { return VII_ScanDevice(NeedInit); }

int32_t PMBus_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved) {
    return VII_OpenDevice(DevType, DevIndex, Reserved);
}

int32_t PMBus_CloseDevice(int32_t DevType, int32_t DevIndex) { return VII_CloseDevice(DevType, DevIndex); }
