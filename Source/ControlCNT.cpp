// Counter board calls. Device types 1 and 2; the open does not create the
// library lock.
#include "ControlCNT.h"

#include "family_call.h"

using namespace family;

int32_t CNT_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t CNT_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_open(accepted, DevIndex, false);
}

int32_t CNT_CloseDevice(int32_t DevType, int32_t DevIndex) {
    const bool accepted = DevType == 1 || DevType == 2;
    return board_close(accepted, DevIndex);
}
