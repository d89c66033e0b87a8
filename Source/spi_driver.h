/* The shared record SPI_Data of the SPI string commands and the driver calls
   that build the adapter's SPI messages from it. The records compile as C99
   and C++; the driver calls have C++ linkage (their exported names are
   type-qualified). No driver call takes the library lock. */
#ifndef PELBIN_SPI_DRIVER_H
#define PELBIN_SPI_DRIVER_H

#include "kx_msg.h"
#include "stdafx.h"

/* SPI settings, sent by SPI_Init. ControlMode 2 is the software-controlled
   (bit-level) mode the bit commands require. */
typedef struct _SPI_INIT_INFO {
    uint8_t ControlMode;
    uint8_t TranBits;
    uint8_t MasterMode;
    uint8_t ClockPolarity;
    uint8_t ClockPhase;
    uint8_t LSBFirst;
    uint8_t SelPolarity;
    uint32_t ClockSpeed;
} SPI_INIT_INFO;

/* Software timing of the bus; nothing uses it (C has no empty struct). */
typedef struct _SPI_TIME {
    uint8_t reserved;
} SPI_TIME;

/* The record of the SPI string commands; zero at load (adapter 0, mode 0). */
typedef struct _SPI_DATA {
    uint8_t SerialNumber;    /* unused by SPI */
    uint8_t* p_sendDataBuff; /* outgoing bytes of the running command */
    uint8_t* p_getDataBuff;  /* incoming bytes, or the driver's text */
    uint32_t dataLenght;     /* bytes of a transfer; bits to read for bit reads */
    uint8_t leaveDataPack;   /* packages that follow: always 0 */
    uint8_t channelNum;      /* SPI channel of the current transfer */
    int32_t deviceNumber;    /* adapter the messages go to */
    SPI_INIT_INFO spiInitInfo;
    SPI_TIME spiTime;
    S_MSG msg; /* message of the current exchange */
} SPI_DATA;

PELBIN_BEGIN_DECLS
PELBIN_API extern SPI_DATA SPI_Data;
PELBIN_END_DECLS

#ifdef __cplusplus
/* Each call addresses deviceNumber, sends with packet number 0, stores the
   adapter's status byte in msg.status and returns 0 when it is the one
   awaited, -10 for another status, -5 when the request could not be sent
   (msg.status then keeps the previous exchange's value), -1 for a null
   record. Payloads (numbers big-endian):
     0x0500 init        -> 17: mode, CPOL, CPHA, master, bits, LSB first,
                               select polarity, clock (4)
     0x0502 write       -> 19: dataLenght bytes of p_sendDataBuff, channel;
                               -2 when dataLenght is 102800 or more
     0x050E bit write   -> 19: as 0x0502 (packed bits and their 4-byte count)
     0x0504 read        -> 21: low 16 bits of dataLenght (2), channel
     0x0510 bit read    -> 21: dataLenght (4), channel
     0x050C write-read  -> 23: dataLenght bytes of p_sendDataBuff, channel;
                               102800 or more: -2 and the text "Request read
                               data is too more!" in p_getDataBuff
     0x0512 bit write-read -> 23: as 0x050C; the limit is 512 bytes */
PELBIN_API int32_t SPI_Init(SPI_DATA* pSPI_Data);
PELBIN_API int32_t SPI_WriteData(SPI_DATA* pSPI_Data);
PELBIN_API int32_t SPI_WriteDataBin(SPI_DATA* pSPI_Data);
PELBIN_API int32_t SPI_RequestReadData(SPI_DATA* pSPI_Data);
PELBIN_API int32_t SPI_RequestReadBits(SPI_DATA* pSPI_Data);
PELBIN_API int32_t SPI_WriteReadData(SPI_DATA* pSPI_Data);
PELBIN_API int32_t SPI_WriteReadBits(SPI_DATA* pSPI_Data);
/* Reads exactly msg.size raw bytes (no header) from bulk IN into
   p_getDataBuff, 500 ms per attempt: 0 with msg.status 21 when all came (a
   size of 0 reads nothing), else -6 with msg.status 22 (also for a
   negative size). */
PELBIN_API int32_t SPI_ReadData(SPI_DATA* pSPI_Data);
/* Does nothing; 0. */
PELBIN_API int32_t SPI_SoftTimeSet(SPI_DATA* pSPI_Data);
#endif

#endif
