// The exported firmware-update calls: each returns what the client call of
// kx_bootloader.cpp returns.
#include "dllmain.h"

int32_t KX_BL_OpenDevice(BL_DATA* p_BLdata) { return BL_OpenDevice(p_BLdata); }
int32_t KX_BL_GetFirmware(BL_DATA* p_BLdata) { return BL_GetFirmware(p_BLdata); }
int32_t KX_BL_TranHexFile(BL_DATA* p_BLdata) { return BL_TranHexFile(p_BLdata); }
int32_t KX_BL_TranBinFile(BL_DATA* p_BLdata) { return BL_TranBinFile(p_BLdata); }
int32_t KX_BL_ExecuteCmd(BL_DATA* p_BLdata) { return BL_ExecuteCmd(p_BLdata); }
