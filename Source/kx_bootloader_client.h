// The bootloader client behind the KX_BL_ calls (dllmain.h); each returns
// what its KX_BL_ call returns. A null record gives BL_FAILED (-8 for the
// open).
#pragma once

#include "dllmain.h"

int32_t BL_OpenDevice(BL_DATA* p_BLdata);
int32_t BL_GetFirmware(BL_DATA* p_BLdata);
int32_t BL_TranHexFile(BL_DATA* p_BLdata);
int32_t BL_TranBinFile(BL_DATA* p_BLdata);
int32_t BL_ExecuteCmd(BL_DATA* p_BLdata);
