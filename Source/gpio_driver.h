/* The GPIO request record of the string commands, GPIO_Data, and the driver
   calls that build the adapter's pin messages from it. The record compiles
   as C99 and C++; the driver calls have C++ linkage (their exported names
   are type-qualified). */
#ifndef PELBIN_GPIO_DRIVER_H
#define PELBIN_GPIO_DRIVER_H

#include "kx_msg.h"
#include "stdafx.h"

/* Bytes the buffers behind p_sendDataBuff and p_getDataBuff must hold. */
#define GPIO_BUFFER_SIZE 64

/* Pins are addressed by a 32-bit mask, bit n for pin n. */
typedef struct _GPIO_DATA {
    uint8_t SerialNumber;    /* not used */
    uint8_t* p_sendDataBuff; /* payload of the request being built */
    uint8_t* p_getDataBuff;  /* reply payload, or the text of a command */
    uint32_t dataLenght;     /* not used */
    int32_t deviceNumber;    /* adapter the requests go to */
    uint32_t mask;           /* pins the request concerns */
    uint32_t data;           /* init: mode word; write: levels; after a read: the levels read */
    S_MSG msg;               /* the last exchange; PackNum stays 0 */
} GPIO_DATA;

PELBIN_BEGIN_DECLS
/* The record of the GPIO string commands; zero at load. */
PELBIN_API extern GPIO_DATA GPIO_Data;
PELBIN_END_DECLS

#ifdef __cplusplus
/* Each call builds its payload in p_sendDataBuff and sends it to
   deviceNumber with packet number 0. A null record or buffer: -1.

   Init (0x0600) and write (0x0602): mask and data, 4 bytes each,
   big-endian. Nothing is answered: 0 once sent, -5 when sending fails. */
PELBIN_API int32_t GPIO_Init(GPIO_DATA* pGPIO_Data);
PELBIN_API int32_t GPIO_WriteData(GPIO_DATA* pGPIO_Data);
/* Read (0x0604): mask, 4 bytes big-endian. The padded reply's payload goes
   to p_getDataBuff, cut to GPIO_BUFFER_SIZE bytes; with status 32 and at
   least 4 payload bytes, data takes the first four, big-endian, and the
   result is 0. -5 when sending fails; -6 when no reply comes or it has
   another status or fewer bytes (data is then unchanged). */
PELBIN_API int32_t GPIO_ReadData(GPIO_DATA* pGPIO_Data);
#endif

#endif
