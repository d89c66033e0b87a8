/* Firmware updates of CAN nodes that run a bootloader, through a two-channel
   CAN adapter. Results: 0, or a negative code (-1 bad argument, -8 open
   failed, -9 close failed, -20 channel configuration failed, -22 a transfer
   step failed, -23 no acknowledgement in time, -24 the node refused).
   Compiles as C99 and C++. */
#ifndef PELBIN_CANBOOTLOADER_H
#define PELBIN_CANBOOTLOADER_H

#include "ControlCAN.h"
#include "stdafx.h"

/* The node bootloader's command codes (4-bit values), per adapter. */
typedef struct _CBL_CMD_LIST {
    uint8_t EraseFlash;
    uint8_t WriteBlockFlash;
    uint8_t ReadBlockFlash;
    uint8_t BlockWriteInfo;
    uint8_t BlockReadInfo;
    uint8_t OnlineCheck;
    uint8_t CmdSuccess;
    uint8_t CmdFaild;
    uint8_t SetBaudRate;
    uint8_t ExcuteApp;
    uint8_t Undefine0;
    uint8_t Undefine1;
    uint8_t Undefine2;
    uint8_t Undefine3;
} CBL_CMD_LIST, *PCBL_CMD_LIST;

/* Adapters the client serves, and the largest block one write carries. */
#define CBL_MAX_DEVICES 10
#define CBL_MAX_BLOCK 1026

#define CBL_ERR_PARAMETER (-1)
#define CBL_ERR_CONFIG (-20)
#define CBL_ERR_TRANSFER (-22)
#define CBL_ERR_TIMEOUT (-23)
#define CBL_ERR_REFUSED (-24)

PELBIN_BEGIN_DECLS

PELBIN_API extern CBL_CMD_LIST CAN_BootCmdsList[CBL_MAX_DEVICES];

PELBIN_API int32_t CBL_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t CBL_OpenDevice(int32_t DevIndex);
PELBIN_API int32_t CBL_Config(int32_t DevIndex, int32_t CANIndex, PVCI_INIT_CONFIG_EX pInitConfig,
                              PCBL_CMD_LIST pCmdList);
/* TimeOut is in seconds; acknowledgements are looked for every 10 s. */
PELBIN_API int32_t CBL_NodeCheck(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint32_t* pVersion,
                                 uint32_t* pType, uint32_t TimeOut);
PELBIN_API int32_t CBL_EraseFlash(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint32_t FlashStartAddr,
                                  uint32_t FlashEndAddr, uint32_t TimeOut);
PELBIN_API int32_t CBL_WriteBlock(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint32_t FlashStartAddr,
                                  uint8_t* pData, uint32_t DataNum, uint32_t TimeOut);
PELBIN_API int32_t CBL_ExcuteApp(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint32_t FlashStartAddr);
PELBIN_API int32_t CBL_SetBaudRate(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr,
                                   PVCI_INIT_CONFIG_EX pInitConfig, uint32_t BaudRate, uint32_t TimeOut);
PELBIN_API int32_t CBL_CloseDevice(int32_t DevIndex);

PELBIN_END_DECLS

#endif
