/* 1-Wire adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROL1WIRE_H
#define PELBIN_CONTROL1WIRE_H

#include "kx_bootloader.h"
#include "stdafx.h"
#include "ControlGPIO.h"

/* Slot timings in the adapter's unit; only the low 8 bits of each reach it. */
typedef struct _KX_1WIRE_TIMING_CONFIG {
    uint16_t tA, tB, tC, tD, tE, tF, tG, tH, tI, tJ;
    uint16_t tR1, tR2, tR3, tR4, tR5;
} KX_1WIRE_TIMING_CONFIG;

/* The pin that carries the bus, and its timings. */
typedef struct _KX_1WIRE_INIT_CONFIG {
    uint8_t port;
    uint8_t pin;
    KX_1WIRE_TIMING_CONFIG timing;
} KX_1WIRE_INIT_CONFIG;

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t V1W_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t V1W_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t V1W_CloseDevice(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t V1W_ReadBoardInfo(int32_t DevIndex, PVGI_BOARD_INFO pInfo);

/* Line operations. 0, -15 device type, -13 not connected, -1 null pointer,
   -5 not sent, -10 unexpected status, -6 no valid reply (the reads and the
   direction calls). */
PELBIN_API int32_t KX_OW_Init(int32_t DevType, int32_t DevIndex, KX_1WIRE_INIT_CONFIG* OWConfig);
PELBIN_API int32_t KX_OW_Set_Pin(int32_t DevType, int32_t DevIndex, unsigned char bt);
PELBIN_API int32_t KX_OW_Read_Pin(int32_t DevType, int32_t DevIndex, unsigned char* pData);
PELBIN_API int32_t KX_OW_Write_Bit(int32_t DevType, int32_t DevIndex, unsigned char bt);
PELBIN_API int32_t KX_OW_Write_Byte(int32_t DevType, int32_t DevIndex, unsigned char data);
PELBIN_API int32_t KX_OW_Read_Byte(int32_t DevType, int32_t DevIndex, unsigned char* pData);
PELBIN_API int32_t KX_OW_output_TX(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t KX_OW_input_RX(int32_t DevType, int32_t DevIndex);

PELBIN_END_DECLS

#endif
