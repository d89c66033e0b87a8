// PMBus board calls: the boards are opened and closed through the I2C calls
// (device type 1).
#include "ControlPMBus.h"

#include "family_call.h"

using namespace family;

int32_t PMBus_ScanDevice(uint8_t NeedInit) { return VII_ScanDevice(NeedInit); }

int32_t PMBus_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved) {
    return VII_OpenDevice(DevType, DevIndex, Reserved);
}

int32_t PMBus_CloseDevice(int32_t DevType, int32_t DevIndex) { return VII_CloseDevice(DevType, DevIndex); }
