/* CAN frame records of the stream interface and the driver layer, the shared
   request record CAN_Data, and the driver calls that build the adapter's CAN
   messages. The records compile as C99 and C++; the driver calls have C++
   linkage (their exported names are type-qualified). */
#ifndef PELBIN_CAN_DRIVER_H
#define PELBIN_CAN_DRIVER_H

#include "kx_msg.h"
#include "stdafx.h"

typedef enum { DISABLE = 0, ENABLE = 1 } FunctionalState;

/* A received frame of the stream interface. */
typedef struct _CanRxMsg {
    uint32_t StdId; /* 11-bit identifier, when IDE is 0 */
    uint32_t ExtId; /* 29-bit identifier, when IDE is 4 */
    uint8_t IDE;    /* 0 standard, 4 extended */
    uint8_t RTR;    /* 0 data frame, 2 remote frame */
    uint8_t DLC;
    uint8_t Data[8];
    uint8_t FMI; /* always 0 */
    uint8_t Channel; /* 1 or 2 */
    uint32_t CAN_Time;
} CanRxMsg;

/* A frame to transmit. */
typedef struct _CanTxMsg {
    uint32_t StdId;
    uint32_t ExtId;
    uint8_t IDE; /* 0 standard, 4 extended */
    uint8_t RTR; /* 0 data frame, 2 remote frame */
    uint8_t DLC; /* above 8 is sent as 8 */
    uint8_t Data[8];
    uint8_t Channel; /* 1 or 2 */
} CanTxMsg;

/* Channel initialisation; SJW, BS1 and BS2 hold the value minus one. */
typedef struct _CAN_InitTypeDef {
    uint16_t CAN_Prescaler;
    uint8_t CAN_Mode;
    uint8_t CAN_SJW;
    uint8_t CAN_BS1;
    uint8_t CAN_BS2;
    FunctionalState CAN_TTCM;
    FunctionalState CAN_ABOM;
    FunctionalState CAN_AWUM;
    FunctionalState CAN_NART;
    FunctionalState CAN_RFLM;
    FunctionalState CAN_TXFP;
} CAN_InitTypeDef;

/* One 32-bit acceptance filter bank. */
typedef struct _CAN_FilterInitTypeDef {
    uint16_t CAN_FilterIdHigh;
    uint16_t CAN_FilterIdLow;
    uint16_t CAN_FilterMaskIdHigh;
    uint16_t CAN_FilterMaskIdLow;
    uint16_t CAN_FilterFIFOAssignment;
    uint8_t CAN_FilterNumber;
    uint8_t CAN_FilterMode; /* 0 mask mode, other list mode */
    uint8_t CAN_FilterScale; /* 1: one 32-bit filter */
    FunctionalState CAN_FilterActivation;
} CAN_FilterInitTypeDef;

/* Frames one write request can carry. */
#define CAN_MAX_TX_FRAMES 34264

/* The request record shared by the VCI calls, the CAN string commands and
   the stream interface; used only under the library lock. */
typedef struct _CAN_DATA {
    uint32_t subAddr;
    uint8_t SerialNumber;
    uint8_t* p_sendDataBuff;
    uint8_t* p_getDataBuff; /* reply and text buffer; null: no text */
    uint32_t dataLenght;    /* frames of TxMessage still to send */
    int32_t deviceNumber;   /* adapter the next message goes to */
    uint8_t CAN_Channel;    /* wire channel, 1 or 2 */
    int32_t DataIndex;      /* next TxMessage entry to pack */
    uint8_t CAN_Relay;
    CAN_InitTypeDef CAN_InitStructure;
    CAN_FilterInitTypeDef CAN_FilterInitStructure;
    CanRxMsg RxMessage[CAN_MAX_TX_FRAMES + 1];
    CanTxMsg TxMessage[CAN_MAX_TX_FRAMES + 1];
    S_MSG msg;
} CAN_DATA;

PELBIN_BEGIN_DECLS
PELBIN_API extern CAN_DATA CAN_Data;
PELBIN_END_DECLS

#ifdef __cplusplus
/* Channel initialisation (0x0B00), filter (0x0B02), frame writes (0x0B04,
   0x0B0C), channel reset (0x0B12) and status (0x0B0E): 0 or a negative code. */
PELBIN_API int32_t CAN_Init(CAN_DATA* pCAN_Data);
PELBIN_API int32_t CAN_FilterInit(CAN_DATA* pCAN_Data);
PELBIN_API int32_t CopyCanData(uint8_t* DataBuff, CanTxMsg* TxMessage, int32_t RemainSpace);
PELBIN_API int32_t CAN_WriteData(CAN_DATA* pCAN_Data);
PELBIN_API int32_t CAN_WriteDataEx(CAN_DATA* pCAN_Data);
PELBIN_API int32_t CAN_Reset(uint8_t devIndex, uint8_t canIndex);
PELBIN_API int32_t CAN_GetStatusCode(CAN_DATA* pCAN_Data);
#endif

#endif
