/* The UART record of the string commands, USART_Data, and the driver calls
   that build the adapter's UART messages from it. The records compile as
   C99 and C++; the driver calls have C++ linkage (their exported names are
   type-qualified). The UART family has no select command: deviceNumber
   stays 0, so every UART message goes to adapter 0. */
#ifndef PELBIN_USART_DRIVER_H
#define PELBIN_USART_DRIVER_H

#include "kx_msg.h"
#include "stdafx.h"

/* Line settings of a UART channel. USART_HardwareFlowControl is kept for
   the record's layout; it is never set and never sent. */
typedef struct _USART_InitTypeDef {
    uint32_t USART_BaudRate;
    uint16_t USART_WordLength;
    uint16_t USART_StopBits;
    uint16_t USART_Parity;
    uint16_t USART_Mode;
    uint16_t USART_HardwareFlowControl;
} USART_InitTypeDef;

/* Bytes of one write package, and the most one package may carry. */
#define USART_PACKAGE_SIZE 510
#define USART_PACKAGE_MAX 512

/* The UART record, zero at load. The commands point the two buffers at
   their own before calling a driver. */
typedef struct _USART_DATA {
    uint8_t* p_sendDataBuff; /* during a write: the current package */
    uint8_t* p_getDataBuff;  /* received bytes, or driver text */
    uint16_t dataLenght;     /* bytes of the current package */
    uint8_t leaveDataPack;   /* packages that follow it, sent as PackNum */
    int32_t deviceNumber;    /* adapter addressed; stays 0 */
    uint8_t USART_Channel;   /* set by the init; the adapter keeps it */
    S_MSG msg;               /* message of the current exchange */
    USART_InitTypeDef USART_InitData;
} USART_DATA;

PELBIN_BEGIN_DECLS
PELBIN_API extern USART_DATA USART_Data;
PELBIN_END_DECLS

#ifdef __cplusplus
/* Line settings (0x0C00, PackNum leaveDataPack): 10 bytes, baud rate
   (4, big-endian), stop bits, word length, parity (low 8 bits each), mode
   (2, big-endian), channel; then the status 51. 0, -10 for another status,
   -5 when sending fails, -1 for a null record. */
PELBIN_API int32_t USART_Init(USART_DATA* pUSART_Data);
/* One write package (0x0C02, PackNum leaveDataPack): the dataLenght bytes
   at p_sendDataBuff, then the status 53. 0, -10, -5 when sending fails; 1
   without sending for a package above 512 bytes; -1 for a null record, or
   a null p_sendDataBuff with data. */
PELBIN_API int32_t USART_WriteData(USART_DATA* pUSART_Data);
/* Read: the bare header 0x0C04, then one status (0: nothing waits, -7);
   then the bare request 0x0C06 and one padded 512-byte reply, whose
   payload (msg.size bytes, at most 505 stored) goes to p_getDataBuff.
   0; 1 when the second request or the reply fails; -1 for a null record. */
PELBIN_API int32_t USART_ReadData(USART_DATA* pUSART_Data);
#endif

#endif
