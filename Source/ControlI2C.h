/* I2C adapter calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLI2C_H
#define PELBIN_CONTROLI2C_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* Board information as the adapter reports it. */
typedef struct _VII_BOARD_INFO {
    uint8_t ProductName[32]; /* NUL-padded, not terminated when all 32 bytes are used */
    uint8_t FirmwareVersion[4];
    uint8_t HardwareVersion[4];
    uint8_t SerialNumber[12];
} VII_BOARD_INFO, *PVII_BOARD_INFO;

/* Channel configuration for VII_InitI2C. */
typedef struct _VII_INIT_CONFIG {
    uint8_t MasterMode;   /* role selector, passed to the adapter unchanged */
    uint8_t ControlMode;  /* 0, 1 or 2 */
    uint8_t AddrType;     /* slave address width in bits: 7 or 10 */
    uint8_t SubAddrWidth; /* sub-address bytes sent before the data: 0 to 4 */
    uint16_t Addr;        /* the adapter's own address for slave operation */
    uint32_t ClockSpeed;  /* bus clock in Hz: 1000 to 5000000 */
} VII_INIT_CONFIG, *PVII_INIT_CONFIG;

/* Bus timing for VII_TimeConfig, in the adapter's units. */
typedef struct _VII_TIME_CONFIG {
    uint16_t tHD_STA;
    uint16_t tSU_STA;
    uint16_t tLOW;
    uint16_t tHIGH;
    uint16_t tSU_DAT;
    uint16_t tSU_STO;
    uint16_t tDH;
    uint16_t tDH_DAT;
    uint16_t tAA;
    uint16_t tR;
    uint16_t tF;
    uint16_t tBuf;
    uint8_t tACK[4];
    uint16_t tStart;
    uint16_t tStop;
} VII_TIME_CONFIG, *PVII_TIME_CONFIG;

/* Device type accepted by the I2C calls. */
#define VII_USBI2C 1
/* MasterMode values. */
#define VII_SLAVE 0
#define VII_MASTER 1
/* AddrType values. */
#define VII_ADDR_7BIT 7
#define VII_ADDR_10BIT 10
/* Largest channel index the transfer calls accept. */
#define VII_MAX_CHANNEL 20
/* Size of the adapter's user data area. */
#define VII_USER_DATA_SIZE 2048
/* Largest read count that one reply can carry (10240-byte reply buffer less
   the 7-byte header). Reads asking for more are refused with -4 before
   anything is sent; VII_SlaveReadBytes may store up to this many bytes, so
   its pReadData must hold VII_MAX_READ_LEN bytes. */
#define VII_MAX_READ_LEN 10233

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t VII_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t VII_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t VII_CloseDevice(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t VII_ReadBoardInfo(int32_t DevIndex, PVII_BOARD_INFO pInfo);

/* Master transfers. */
PELBIN_API int32_t VII_InitI2C(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, PVII_INIT_CONFIG pInitConfig);
PELBIN_API int32_t VII_TimeConfig(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, PVII_TIME_CONFIG pTimeConfig);
PELBIN_API int32_t VII_PullupConfig(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint32_t pullup);
PELBIN_API int32_t VII_WriteBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t Addr, uint32_t SubAddr,
                                  uint8_t* pWriteData, uint16_t Len);
PELBIN_API int32_t VII_ReadBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t Addr, uint32_t SubAddr,
                                 uint8_t* pReadData, uint16_t Len);
PELBIN_API int32_t VII_WriteReadBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t SlaveAddr,
                                      uint32_t WriteSubAddr, uint8_t* pWriteData, uint16_t WriteLen,
                                      uint32_t ReadSubAddr, uint8_t* pReadData, uint16_t ReadLen,
                                      uint16_t IntervalTime);

/* Slave operation. */
PELBIN_API int32_t VII_SlaveWriteBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint8_t* pWriteData,
                                       uint16_t Len);
PELBIN_API int32_t VII_SlaveReadBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint8_t* pReadData,
                                      uint16_t* pLen);
PELBIN_API int32_t VII_SlaveWriteRemain(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t* pRemainBytes);

/* Transfers triggered by a pin event. */
PELBIN_API int32_t VII_PinEventReadBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t EventPin,
                                         uint16_t EventType, uint16_t SlaveAddr, uint32_t SubAddr, uint8_t* pReadData,
                                         uint16_t Len, int32_t TimeOutMs);
PELBIN_API int32_t VII_PinEventWriteBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t EventPin,
                                          uint16_t EventType, uint16_t SlaveAddr, uint32_t SubAddr, uint8_t* pWriteData,
                                          uint16_t Len, int32_t TimeOutMs);
PELBIN_API int32_t VII_ClearPinEvent(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t EventPins);

/* User data area of the adapter. */
PELBIN_API int32_t VII_WriteUserData(int32_t DevType, int32_t DevIndex, int32_t OffsetAddr, uint8_t* pData,
                                     int32_t DataNum);
PELBIN_API int32_t VII_ReadUserData(int32_t DevType, int32_t DevIndex, int32_t OffsetAddr, uint8_t* pData,
                                    int32_t DataNum);

PELBIN_END_DECLS

#endif
