/* GPIO adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLGPIO_H
#define PELBIN_CONTROLGPIO_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* Board information as the adapter reports it. */
typedef struct _VGI_BOARD_INFO {
    uint8_t ProductName[32]; /* NUL-padded, not terminated when all 32 bytes are used */
    uint8_t FirmwareVersion[4];
    uint8_t HardwareVersion[4];
    uint8_t SerialNumber[12];
} VGI_BOARD_INFO, *PVGI_BOARD_INFO;

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t VGI_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t VGI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t VGI_CloseDevice(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t VGI_ReadBoardInfo(int32_t DevIndex, PVGI_BOARD_INFO pInfo);

PELBIN_END_DECLS

#endif
