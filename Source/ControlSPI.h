/* SPI adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLSPI_H
#define PELBIN_CONTROLSPI_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* Board information as the adapter reports it. */
typedef struct _VSI_BOARD_INFO {
    uint8_t ProductName[32]; /* NUL-padded, not terminated when all 32 bytes are used */
    uint8_t FirmwareVersion[4];
    uint8_t HardwareVersion[4];
    uint8_t SerialNumber[12];
} VSI_BOARD_INFO, *PVSI_BOARD_INFO;

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t VSI_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t VSI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t VSI_CloseDevice(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t VSI_ReadBoardInfo(int32_t DevIndex, PVSI_BOARD_INFO pInfo);

PELBIN_END_DECLS

#endif
