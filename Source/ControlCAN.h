/* CAN adapter calls (VCI): devices, channel initialisation, transmission,
   buffered reception on reader threads, filters, status and error
   information. Results: 1 success, 0 failure (the reason stays in the error
   store, VCI_ReadErrInfo), or a count. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLCAN_H
#define PELBIN_CONTROLCAN_H

#include <pthread.h>
#include <stdbool.h>

#include "stdafx.h"

/* Device types: single- and two-channel adapters. */
#define VCI_USBCAN1 3
#define VCI_USBCAN2 4
/* Adapters and channels the stores have room for. */
#define VCI_MAX_DEVICES 30
#define VCI_MAX_CHANNELS 2

/* Error codes of the error store. */
#define ERR_CAN_OVERFLOW 0x0001
#define ERR_CAN_ERRALARM 0x0002
#define ERR_CAN_PASSIVE 0x0004
#define ERR_CAN_LOSE 0x0008
#define ERR_CAN_BUSERR 0x0010
#define ERR_CAN_BUSOFF 0x0020
#define ERR_DEVICEOPEN 0x0200
#define ERR_DEVICENOTEXIST 0x1000
#define ERR_CMDFAILED 0x4000

/* A CAN frame as the VCI calls pass it. */
typedef struct _VCI_CAN_OBJ {
    uint32_t ID;        /* right-aligned: 11 or 29 bits */
    uint32_t TimeStamp; /* received frames: the adapter's time stamp */
    uint8_t TimeFlag;   /* 1 on received frames */
    uint8_t SendType;   /* transmit: the first frame's selects the mode */
    uint8_t RemoteFlag; /* 1 remote frame */
    uint8_t ExternFlag; /* 1 extended identifier */
    uint8_t DataLen;    /* 0 to 8 */
    uint8_t Data[8];
    uint8_t Reserved[3];
} VCI_CAN_OBJ, *PVCI_CAN_OBJ;

typedef struct _INIT_CONFIG {
    uint32_t AccCode;
    uint32_t AccMask; /* 1 bits: don't care */
    uint32_t Reserved;
    uint8_t Filter;   /* 0: accept everything */
    uint8_t Timing0;
    uint8_t Timing1;
    uint8_t Mode;     /* 0 normal; 1 and 2 the other channel modes */
} VCI_INIT_CONFIG, *PVCI_INIT_CONFIG;

typedef struct _INIT_CONFIG_EX {
    uint32_t CAN_BRP; /* bit-rate prescaler */
    uint8_t CAN_SJW;  /* time quanta, one-based */
    uint8_t CAN_BS1;
    uint8_t CAN_BS2;
    uint8_t CAN_Mode;
    uint8_t CAN_ABOM;
    uint8_t CAN_NART;
    uint8_t CAN_RFLM;
    uint8_t CAN_TXFP;
    uint8_t CAN_RELAY;
    uint32_t Reserved;
} VCI_INIT_CONFIG_EX, *PVCI_INIT_CONFIG_EX;

typedef struct _VCI_FILTER_CONFIG {
    uint8_t Enable;
    uint8_t FilterIndex; /* taken modulo 14 */
    uint8_t FilterMode;  /* 0 mask mode, other list mode */
    uint8_t ExtFrame;    /* 1: 29-bit identifiers */
    uint32_t ID_Std_Ext;
    uint32_t ID_IDE;
    uint32_t ID_RTR;
    uint32_t MASK_Std_Ext; /* 1 bits: must match */
    uint32_t MASK_IDE;
    uint32_t MASK_RTR;
    uint32_t Reserved;
} VCI_FILTER_CONFIG, *PVCI_FILTER_CONFIG;

typedef struct _VCI_CAN_STATUS {
    uint8_t ErrInterrupt;
    uint8_t regMode;
    uint8_t regStatus;
    uint8_t regALCapture;
    uint8_t regECCapture;
    uint8_t regEWLimit;
    uint8_t regRECounter;
    uint8_t regTECounter;
    uint32_t regESR;
    uint32_t regTSR;
    uint32_t BufferSize;
    uint32_t Reserved;
} VCI_CAN_STATUS, *PVCI_CAN_STATUS;

typedef struct _ERR_INFO {
    uint32_t ErrCode;
    uint8_t Passive_ErrData[3];
    uint8_t ArLost_ErrData;
} VCI_ERR_INFO, *PVCI_ERR_INFO;

typedef struct _VCI_BOARD_INFO {
    uint16_t hw_Version;
    uint16_t fw_Version;
    uint16_t dr_Version;
    uint16_t in_Version;
    uint16_t irq_Num;
    uint8_t can_Num;
    int8_t str_Serial_Num[20];
    int8_t str_hw_Type[40];
    uint16_t Reserved[4];
} VCI_BOARD_INFO, *PVCI_BOARD_INFO;

typedef struct _VCI_BOARD_INFO_EX {
    uint8_t ProductName[32];
    uint8_t FirmwareVersion[4];
    uint8_t HardwareVersion[4];
    uint8_t SerialNumber[12];
} VCI_BOARD_INFO_EX, *PVCI_BOARD_INFO_EX;

/* Called on a reader thread after a poll that left frames queued:
   adapter index, channel index, frames now in that channel's queue. */
typedef void (*PVCI_RECEIVE_CALLBACK)(uint32_t DevIndex, uint32_t CANIndex, uint32_t Len);

typedef struct _CAN_BaudRate {
    uint32_t BaudRate; /* kbit/s */
    uint8_t Timer0;
    uint8_t Timer1;
} CAN_BaudRate;

typedef struct _tCAN_BaudRate {
    uint8_t SJW; /* minus-one encoding */
    uint8_t BS1;
    uint8_t BS2;
    uint16_t PreScale;
} tCAN_BaudRate;

PELBIN_BEGIN_DECLS

/* Bit-timing tables: Timing0/Timing1 pairs and the adapter's timing rows. */
PELBIN_API extern const CAN_BaudRate CanBaudRateTable[15];
PELBIN_API extern const tCAN_BaudRate CAN_BaudRateInitTab[24];
/* Per adapter and channel: the error store. */
PELBIN_API extern VCI_ERR_INFO CAN_ErrorInfo[VCI_MAX_DEVICES][VCI_MAX_CHANNELS];
/* Reader threads of channel 0 and 1 of each adapter, and their exit flags. */
PELBIN_API extern pthread_t VCI_CAN1_hThread[VCI_MAX_DEVICES];
PELBIN_API extern pthread_t VCI_CAN2_hThread[VCI_MAX_DEVICES];
PELBIN_API extern volatile bool VCI_CAN1_ThreadExitFlag[VCI_MAX_DEVICES];
PELBIN_API extern volatile bool VCI_CAN2_ThreadExitFlag[VCI_MAX_DEVICES];

PELBIN_API uint32_t VCI_ScanDevice(uint8_t NeedInit);
PELBIN_API uint32_t VCI_OpenDevice(uint32_t DevType, uint32_t DevIndex, uint32_t Reserved);
PELBIN_API uint32_t VCI_CloseDevice(uint32_t DevType, uint32_t DevIndex);
PELBIN_API uint32_t VCI_InitCAN(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_INIT_CONFIG pInitConfig);
PELBIN_API uint32_t VCI_InitCANEx(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex,
                                  PVCI_INIT_CONFIG_EX pInitConfig);
PELBIN_API uint32_t VCI_StartCAN(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex);
PELBIN_API uint32_t VCI_ResetCAN(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex);
PELBIN_API uint32_t VCI_Transmit(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_CAN_OBJ pSend,
                                 uint32_t Len);
PELBIN_API uint32_t VCI_Receive(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_CAN_OBJ pReceive,
                                uint32_t Len, int32_t WaitTime);
PELBIN_API uint32_t VCI_GetReceiveNum(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex);
PELBIN_API uint32_t VCI_ClearBuffer(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex);
PELBIN_API uint32_t VCI_RegisterReceiveCallback(uint32_t DevIndex, PVCI_RECEIVE_CALLBACK pReceiveCallBack);
PELBIN_API uint32_t VCI_LogoutReceiveCallback(uint32_t DevIndex);
PELBIN_API uint32_t VCI_SetFilter(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_FILTER_CONFIG pFilter);
PELBIN_API uint32_t VCI_ReadCANStatus(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex,
                                      PVCI_CAN_STATUS pCANStatus);
PELBIN_API uint32_t VCI_ReadErrInfo(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_ERR_INFO pErrInfo);
PELBIN_API uint32_t VCI_ReadBoardInfo(uint32_t DevType, uint32_t DevIndex, PVCI_BOARD_INFO pInfo);
PELBIN_API uint32_t VCI_ReadBoardInfoEx(uint32_t DevIndex, PVCI_BOARD_INFO_EX pInfo);
PELBIN_API uint32_t VCI_GetReference(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, uint32_t RefType,
                                     void* pData);
PELBIN_API uint32_t VCI_SetReference(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, uint32_t RefType,
                                     void* pData);

/* Frames each receive queue of an adapter channel has overwritten (lost)
   since the queue was last emptied by VCI_OpenDevice or VCI_ClearBuffer;
   0xFFFFFFFF for a bad index or device type. */
PELBIN_API uint32_t VCI_GetOverwriteNum(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex);

/* Bit rate in bit/s of a Timing0/Timing1 pair (0: not in the table), the
   timing row of a bit rate, the join of a reader thread (0, or -1), and the
   hexadecimal text of a value. */
PELBIN_API int32_t GetBaudRate(uint8_t Timer0, uint8_t Timer1);
PELBIN_API int32_t CAN_GetBaudRateNum(uint32_t BaudRate);
PELBIN_API int WaitForThreadExit(uint32_t DevIndex, uint32_t CANIndex);
PELBIN_API void HexToString(uint32_t value, uint8_t* pbuf, uint8_t len);

PELBIN_END_DECLS

#ifdef __cplusplus
/* Decodes one received record into pReceive; returns the bytes it takes. */
PELBIN_API int32_t CanDataTran(uint8_t* canData, PVCI_CAN_OBJ pReceive);
#endif

#endif
