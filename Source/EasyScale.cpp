// EasyScale board calls. Any device type is accepted; the open does not
// create the library lock.
#include "EasyScale.h"

#include "family_call.h"

using namespace family;

INT VEI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

INT VEI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    (void)DevType;

    return board_open(true, DevIndex, false);
}

INT VEI_CloseDevice(int32_t DevType, int32_t DevIndex) {
    (void)DevType;

    return board_close(true, DevIndex);
}
