// PWM board calls. Device types 1 and 2.
#include "ControlPWM.h"

#include "family_call.h"

using namespace family;

int32_t VPI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t VPI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_open(accepted, DevIndex, true);
}

int32_t VPI_CloseDevice(int32_t DevType, int32_t DevIndex) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_close(accepted, DevIndex);
}
