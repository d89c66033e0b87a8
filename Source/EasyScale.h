/* EasyScale adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_EASYSCALE_H
#define PELBIN_EASYSCALE_H

#include "kx_bootloader.h"
#include "stdafx.h"

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API INT VEI_ScanDevice(uint8_t NeedInit);
PELBIN_API INT VEI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API INT VEI_CloseDevice(int32_t DevType, int32_t DevIndex);

PELBIN_END_DECLS

#endif
