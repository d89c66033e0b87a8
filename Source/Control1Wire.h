/* 1-Wire adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROL1WIRE_H
#define PELBIN_CONTROL1WIRE_H

#include "kx_bootloader.h"
#include "stdafx.h"
#include "ControlGPIO.h"

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t V1W_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t V1W_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t V1W_CloseDevice(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t V1W_ReadBoardInfo(int32_t DevIndex, PVGI_BOARD_INFO pInfo);

PELBIN_END_DECLS

#endif
