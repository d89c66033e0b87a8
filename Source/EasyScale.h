/* EasyScale adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_EASYSCALE_H
#define PELBIN_EASYSCALE_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* One EasyScale data byte for a device. The three bit fields share the
   third byte (RFA its bit 0); the byte sent puts RFA in bit 7, SubAddr in
   bits 6-5 and Data in bits 4-0. */
typedef struct _VEI_ES_OBJ {
    uint8_t ESMode;
    uint8_t DevAddr;
    __extension__ uint8_t RFA : 1;
    __extension__ uint8_t SubAddr : 2;
    __extension__ uint8_t Data : 5;
} VEI_ES_OBJ, *PVEI_ES_OBJ;

/* Timings in the adapter's unit; the last four are the high and low phases
   of a 1 bit and of a 0 bit. */
typedef struct _VEI_ES_TIMING {
    uint16_t TShutDown;
    uint16_t ESDelay;
    uint16_t ESDetect;
    uint16_t ESWin;
    uint16_t TStart;
    uint16_t TEos;
    uint16_t TValACK;
    uint16_t TACKN;
    uint16_t HighBit_THigh;
    uint16_t HighBit_TLow;
    uint16_t LowBit_THigh;
    uint16_t LowBit_TLow;
} VEI_ES_TIMING, *PVEI_ES_TIMING;

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API INT VEI_ScanDevice(uint8_t NeedInit);
PELBIN_API INT VEI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API INT VEI_CloseDevice(int32_t DevType, int32_t DevIndex);

/* No device-type or connection check: DevType is ignored and a board that
   is not open shows as a failed send. 0, -1 null pointer, -5 not sent, -10
   status other than 58 (init) or 60 (each transmitted object; the transmit
   stops there). */
PELBIN_API INT VEI_InitES(int32_t DevType, int32_t DevIndex, int32_t ESChannel, int32_t InitPinValue,
                          PVEI_ES_TIMING pESTiming);
PELBIN_API INT VEI_Transmit(int32_t DevType, int32_t DevIndex, int32_t ESChannel, PVEI_ES_OBJ pESData, int32_t Len);

PELBIN_END_DECLS

#endif
