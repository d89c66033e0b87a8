/* PMBus calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLPMBUS_H
#define PELBIN_CONTROLPMBUS_H

#include "kx_bootloader.h"
#include "stdafx.h"
#include "ControlI2C.h"

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t PMBus_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t PMBus_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t PMBus_CloseDevice(int32_t DevType, int32_t DevIndex);

PELBIN_END_DECLS

#endif
