/* pulse counter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLCNT_H
#define PELBIN_CONTROLCNT_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* Counter configuration, passed to the adapter unchanged. */
typedef struct _CNT_INIT_CONFIG {
    uint8_t CounterMode;
    uint8_t CounterPolarity;
    uint8_t CounterBitWide;
} CNT_INIT_CONFIG, *PCNT_INIT_CONFIG;

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t CNT_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t CNT_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t CNT_CloseDevice(int32_t DevType, int32_t DevIndex);

/* Counters are chosen by the low four bits of Channel (bit n for counter
   n). Value arrays hold one value per selected counter, in ascending
   counter order, without gaps. 0, -15 device type, -13 not connected, -1
   null pointer, -5 not sent, -6 no reply of the right length, -10 status
   other than 6. */
PELBIN_API int32_t CNT_InitCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel, PCNT_INIT_CONFIG pInitConfig);
PELBIN_API int32_t CNT_SetCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel, uint32_t* pCounterValue);
PELBIN_API int32_t CNT_GetCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel, uint32_t* pCounterValue);
PELBIN_API int32_t CNT_StartCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel);
PELBIN_API int32_t CNT_StopCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel);

PELBIN_END_DECLS

#endif
