/* The ADC request record of the string commands, ADC_Data, the driver calls
   that build the adapter's ADC messages from it, and BitCount, which the
   typed ADC and counter calls use too. The records compile as C99 and C++;
   the driver calls have C++ linkage (their exported names are
   type-qualified). */
#ifndef PELBIN_ADC_DRIVER_H
#define PELBIN_ADC_DRIVER_H

#include "kx_msg.h"
#include "stdafx.h"

/* Bytes the buffer behind p_sendDataBuff must hold. */
#define ADC_SEND_BUFFER_SIZE 64

typedef struct _ADC_INIT_INFO {
    uint8_t Mode;         /* not used */
    uint8_t Channel;      /* channel mask, bit n for channel n */
    uint32_t SampleNums;  /* not used */
    uint32_t SampleCycle; /* sample period, the adapter's unit */
} ADC_INIT_INFO;

typedef struct _ADC_DATA {
    uint8_t SerialNumber;    /* not used */
    uint8_t* p_sendDataBuff; /* payload of the request being built */
    uint8_t* p_getDataBuff;  /* raw sample bytes read */
    uint32_t dataLenght;     /* not used */
    int32_t deviceNumber;    /* adapter the requests go to */
    ADC_INIT_INFO adcInitInfo;
    S_MSG msg; /* the last exchange; msg.size also sizes ADC_Read */
} ADC_DATA;

PELBIN_BEGIN_DECLS
/* The record of the ADC string commands; zero at load. */
PELBIN_API extern ADC_DATA ADC_Data;
PELBIN_END_DECLS

#ifdef __cplusplus
/* Init (0x0A00, packet number 0): Channel, then SampleCycle (4 bytes,
   big-endian), built in p_sendDataBuff; then the status byte, kept in
   msg.status. 0 for status 36, -10 for another or none, -5 when sending
   fails, -1 for a null record or buffer. */
PELBIN_API int32_t ADC_Init(ADC_DATA* pADC_Data);
/* Reads msg.size raw bytes (no header) into p_getDataBuff, which must hold
   them, waiting up to 10 s per transfer attempt. 0 with msg.status 38 when
   all of them came; otherwise msg.status 39 and -6. -1 for a null record
   or buffer. */
PELBIN_API int32_t ADC_Read(ADC_DATA* pADC_Data);
/* Does nothing; always 0. */
PELBIN_API int32_t ADC_Control(ADC_DATA* pADC_Data);
/* The number of bits set in data. */
PELBIN_API uint32_t BitCount(uint32_t data);
#endif

#endif
