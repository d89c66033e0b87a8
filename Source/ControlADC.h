/* ADC adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLADC_H
#define PELBIN_CONTROLADC_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* Board information as the adapter reports it. */
typedef struct _VAI_BOARD_INFO {
    uint8_t ProductName[32]; /* NUL-padded, not terminated when all 32 bytes are used */
    uint8_t FirmwareVersion[4];
    uint8_t HardwareVersion[4];
    uint8_t SerialNumber[12];
} VAI_BOARD_INFO, *PVAI_BOARD_INFO;

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t VAI_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t VAI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t VAI_CloseDevice(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t VAI_ReadBoardInfo(int32_t DevIndex, PVAI_BOARD_INFO pInfo);

/* Selects the channels to convert (bit n for channel n) and the sampling
   period (the adapter's unit). The mask is kept for the whole process, for
   every board: the last initialisation that passed its checks decides the
   size of every later read. 0, -15, -13, -5 or -10 (status not 36). */
PELBIN_API int32_t VAI_InitADC(int32_t DevType, int32_t DevIndex, uint8_t Channel, uint16_t Period);
/* Reads DataNum samples of every selected channel: DataNum x channels x 2
   bytes (at most 10240) into pData, as the adapter sends them. 0, -15, -13,
   -1, -4 (no bytes to read, or above 10240), -5 or -6 (fewer bytes came). */
PELBIN_API int32_t VAI_ReadDatas(int32_t DevType, int32_t DevIndex, uint16_t DataNum, uint16_t* pData);

PELBIN_END_DECLS

#endif
