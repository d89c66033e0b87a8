/* The request record I2C_Data of the I2C string commands, and the driver
   calls that build and exchange the adapter's I2C messages. The records
   compile as C99 and C++; the driver calls have C++ linkage (their exported
   names are type-qualified). */
#ifndef PELBIN_I2C_DRIVER_H
#define PELBIN_I2C_DRIVER_H

#include "kx_msg.h"
#include "stdafx.h"

/* Bus settings, sent to the adapter as they are (no range check). */
typedef struct _I2C_INIT_INFO {
    uint8_t controlMode;
    uint32_t speed; /* bus clock in Hz */
    uint8_t subAddrMode;
    uint8_t subAddrWidth; /* sub-address bytes */
    uint8_t slaveAddrMode;
    uint16_t slaveAddr; /* slave of the writes and reads */
    uint8_t channel;    /* the adapter's I2C channel */
} I2C_INIT_INFO;

/* Bus timing; the timing request carries tSU_STA, tHD_STA, tLOW, tHIGH,
   tSU_DAT, tSU_STO and tBuf, each as a zero byte and its low byte. */
typedef struct _IIC_TIME {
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
} IIC_TIME;

/* Advanced controller settings; kept in the record, sent by no call. */
typedef struct _I2C_ADV_SET {
    uint8_t MST_TRX_S;
    uint8_t MST_TRX_S_R;
    uint8_t MST_TRX_SLAW_ACK;
    uint8_t MST_TRX_SLAW_NACK;
    uint8_t MST_TRX_Data_ACK;
    uint8_t MST_TRX_Data_NACK;
    uint8_t MST_TRX_ALI;
    uint8_t MST_REC_S;
    uint8_t MST_REC_S_R;
    uint8_t MST_REC_NACK_ALI;
    uint8_t MST_REC_SLAR_ACK;
    uint8_t MST_REC_SLAR_NACK;
    uint8_t MST_REC_Data_ACK;
    uint8_t MST_REC_Data_NACK;
} I2C_ADV_SET;

/* The request record of the I2C string commands; zero at load. Each command
   points the two buffers at its own before calling a driver. */
typedef struct _I2C_DATA {
    uint32_t subAddr;        /* register address of writes and reads */
    uint8_t SerialNumber;    /* sequence byte of the log query */
    uint8_t* p_sendDataBuff; /* data of a write */
    uint8_t* p_getDataBuff;  /* reply data, or the driver's text; null: no text */
    uint16_t dataLenght;     /* bytes of the write or read */
    uint8_t leaveDataPack;   /* packages that follow: always 0 here */
    int32_t deviceNumber;    /* adapter the messages go to */
    I2C_INIT_INFO i2cInitInfo;
    IIC_TIME i2cTime;
    I2C_ADV_SET i2cAdvSetData;
    S_MSG msg; /* the current exchange; holds the last reply's header */
} I2C_DATA;

PELBIN_BEGIN_DECLS
PELBIN_API extern I2C_DATA I2C_Data;
PELBIN_END_DECLS

#ifdef __cplusplus
/* Each call takes the record (null: -1), addresses adapter deviceNumber and
   takes no lock: the caller serialises. Requests carry packet number 0.

   0x0300, 9 bytes (control mode, speed (4), sub-address mode, sub-address
   width, slave address mode, channel) -> status 8. Up to six sends while the
   status is another; a failed send after the first gives -5. 0 with the text
   "I2C Adapter initialize success!", -10 with "I2C Adapter initialize
   faild!". */
PELBIN_API int32_t I2C_Init(I2C_DATA* pI2C_Data);
/* 0x0302, 14 bytes -> status 8: 0, -10, -5 when sending fails. No text. */
PELBIN_API int32_t I2C_SoftTimeSet(I2C_DATA* pI2C_Data);
/* 0x0304: slave address (2), sub-address (4), channel, then dataLenght bytes
   of p_sendDataBuff -> status 10: 0; -10 with "Write data error!"; -5.
   More than 65528 bytes do not fit the size field: -2, nothing sent. */
PELBIN_API int32_t I2C_WriteData(I2C_DATA* pI2C_Data);
/* 0x0306: slave address (2), sub-address (4), channel, dataLenght (2) ->
   status 12: 0, -10, -5. No text. */
PELBIN_API int32_t I2C_RequestReadData(I2C_DATA* pI2C_Data);
/* Reads one reply of exactly 7 + msg.size bytes into p_getDataBuff (at most
   505 payload bytes; more is -6); msg then holds the reply's header. Status
   12: 0; 14: -7; other: -10; not in full: -6. */
PELBIN_API int32_t I2C_ReadData(I2C_DATA* pI2C_Data);
/* The adapter's log of I2C transactions: 0x030A with SerialNumber and its
   CRC-16 (2, big-endian), answered by a padded reply of status 15 whose last
   two bytes are the CRC-16 of the bytes before them. Up to three attempts; a
   reply of 59 bytes or more, shorter than 2 bytes, of another status or with
   a wrong CRC fails an attempt, and status 5 (sequence error) makes the next
   attempt send 0. 0: the log and its CRC are in p_getDataBuff (room for 58
   bytes; null: -1), msg.size is their length, SerialNumber has advanced;
   2 after three failed attempts. */
PELBIN_API int32_t I2C_GetLogData(I2C_DATA* pI2C_Data);
#endif

#endif
