/* pulse counter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLCNT_H
#define PELBIN_CONTROLCNT_H

#include "kx_bootloader.h"
#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t CNT_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t CNT_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t CNT_CloseDevice(int32_t DevType, int32_t DevIndex);

PELBIN_END_DECLS

#endif
