/* SPI adapter calls: master byte, block and bit-string transfers, serial
   flash, Microwire memories and slave operation. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLSPI_H
#define PELBIN_CONTROLSPI_H

#include "kx_bootloader.h"
#include "stdafx.h"

/* Board information as the adapter reports it. */
typedef struct _VSI_BOARD_INFO {
    uint8_t ProductName[32]; /* NUL-padded, not terminated when all 32 bytes are used */
    uint8_t FirmwareVersion[4];
    uint8_t HardwareVersion[4];
    uint8_t SerialNumber[12];
} VSI_BOARD_INFO, *PVSI_BOARD_INFO;

/* Controller configuration for VSI_InitSPI. */
typedef struct _VSI_INIT_CONFIG {
    uint8_t ControlMode; /* 0 to 3, interpreted by the adapter */
    uint8_t TranBits;    /* bits per frame: 1 to 16 */
    uint8_t MasterMode;  /* VSI_SLAVE or VSI_MASTER */
    uint8_t CPOL;        /* clock polarity: 0 or 1 */
    uint8_t CPHA;        /* clock phase: 0 or 1 */
    uint8_t LSBFirst;    /* 1: least significant bit first */
    uint8_t SelPolarity; /* chip-select active level: 0 or 1 */
    uint32_t ClockSpeed; /* Hz: 1000 to 42000000 */
} VSI_INIT_CONFIG, *PVSI_INIT_CONFIG;

/* Configuration of one controller for VSI_InitSPIEx. */
typedef struct _VSI_INIT_CONFIG_EX {
    uint8_t SPIIndex; /* the controller to configure */
    uint8_t ControlMode;
    uint8_t TranBits;
    uint8_t MasterMode;
    uint8_t CPOL;
    uint8_t CPHA;
    uint8_t LSBFirst;
    uint8_t SelPolarity;
    uint32_t ClockSpeed; /* Hz: 1000 to 36000000 */
} VSI_INIT_CONFIG_EX, *PVSI_INIT_CONFIG_EX;

/* Description of a serial flash memory for VSI_FlashInit. Each command
   sequence holds its byte count (0 to 7) in byte 0 and the command bytes
   after it. */
typedef struct _VSI_FLASH_INIT_CONFIG {
    uint32_t page_size;
    uint32_t page_num;
    uint8_t write_enable[8];
    uint8_t read_status[8];
    uint8_t chip_erase[8];
    uint8_t write_data[8];
    uint8_t read_data[8];
    uint8_t first_cmd[8];
    uint8_t busy_bit;   /* busy flag in the status byte */
    uint8_t busy_mask;  /* mask applied to the status byte */
    uint8_t addr_bytes; /* address bytes of a page access */
    uint8_t addr_shift; /* shift applied when forming the address */
    uint8_t init_flag;  /* not sent */
} VSI_FLASH_INIT_CONFIG, *PVSI_FLASH_INIT_CONFIG;

/* Instruction codes of a Microwire memory. */
typedef struct _VSI_MW_CC_CMD {
    int8_t EW_DISABLE;
    int8_t WRITE_ALL;
    int8_t ERASE_ALL;
    int8_t EW_ENABLE;
} VSI_MW_CC_CMD;

typedef struct _VSI_MW_OP_CMD {
    int8_t CONTROL;
    int8_t WRITE;
    int8_t READ;
    int8_t ERASE;
} VSI_MW_OP_CMD;

/* Microwire interface configuration for VSI_MW_Init; only MWIndex is checked,
   the rest is the adapter's to interpret. */
typedef struct _VSI_MW_INIT_CONFIG {
    int8_t MW_START;
    int8_t ORG;
    int32_t SIZE;
    int8_t MWIndex; /* 0 to 32 */
    int16_t MWAddr; /* only the low byte is sent */
    VSI_MW_CC_CMD CC_CMD;
    VSI_MW_OP_CMD OP_CMD;
} VSI_MW_INIT_CONFIG, *PVSI_MW_INIT_CONFIG;

/* Device type accepted by the SPI calls. */
#define VSI_USBSPI 2
/* MasterMode values. */
#define VSI_SLAVE 0
#define VSI_MASTER 1
/* Largest controller index of the byte calls, and of the read, block and
   bit-string calls. */
#define VSI_MAX_BYTE_CONTROLLER 15
#define VSI_MAX_CONTROLLER 4
/* Write data that fits one request frame: block write, block write-read
   (write blocks), long write-read. */
#define VSI_MAX_BLOCK_WRITE 102784
#define VSI_MAX_BLOCK_WRITE_READ 102782
#define VSI_MAX_LONG_WRITE 102786
/* Requests whose size field has two bytes carry at most 65535 payload bytes;
   longer writes are refused with -4: VSI_WriteBytes, VSI_WriteReadBytes
   (write part), VSI_FlashWriteBytes, VSI_MW_WriteBytes (words) and
   VSI_SlaveWriteBytes. */
#define VSI_MAX_WRITE 65534
#define VSI_MAX_WRITE_READ 65532
#define VSI_MAX_FLASH_WRITE 65531
#define VSI_MAX_MW_WRITE_WORDS 32762
#define VSI_MAX_SLAVE_WRITE 65535
/* Bit strings: write bits of VSI_WriteBits and VSI_WriteReadBits, read bits.
   Longer strings and counts are cut to these. */
#define VSI_MAX_WRITE_BITS 822304
#define VSI_MAX_WRITE_READ_BITS 822272
#define VSI_MAX_READ_BITS 822400
/* Largest Microwire read, in words (it must fit a 2048-byte buffer). */
#define VSI_MAX_MW_READ_WORDS 1024
/* Room that pReadData of VSI_SlaveReadBytes must have. */
#define VSI_SLAVE_READ_SIZE 10240

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t VSI_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t VSI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t VSI_CloseDevice(int32_t DevType, int32_t DevIndex);
PELBIN_API int32_t VSI_ReadBoardInfo(int32_t DevIndex, PVSI_BOARD_INFO pInfo);

/* Master byte and block transfers. Reads write exactly the requested count
   into the caller's buffer. */
PELBIN_API int32_t VSI_InitSPI(int32_t DevType, int32_t DevIndex, PVSI_INIT_CONFIG pInitConfig);
PELBIN_API int32_t VSI_InitSPIEx(int32_t DevType, int32_t DevIndex, PVSI_INIT_CONFIG_EX pInitConfig);
PELBIN_API int32_t VSI_WriteBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pData, uint16_t Len);
PELBIN_API int32_t VSI_ReadBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pData, uint16_t Len);
PELBIN_API int32_t VSI_WriteReadBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteData,
                                      uint16_t WriteLen, uint8_t* pReadData, uint16_t ReadLen);
PELBIN_API int32_t VSI_WriteReadBytesEx(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteData,
                                        uint32_t WriteLen, uint8_t* pReadData, uint32_t ReadLen);
PELBIN_API int32_t VSI_BlockWriteBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteData,
                                       uint16_t BlockSize, uint16_t BlockNum, uint32_t IntervalTime);
PELBIN_API int32_t VSI_BlockReadBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pReadData,
                                      uint16_t BlockSize, uint16_t BlockNum, uint32_t IntervalTime);
PELBIN_API int32_t VSI_BlockWriteReadBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteData,
                                           uint16_t WriteBlockSize, uint8_t* pReadData, uint16_t ReadBlockSize,
                                           uint16_t BlockNum, uint32_t IntervalTime);

/* Bit strings: NUL-terminated texts of '0' and '1', one character per bit
   in bus order. pReadBitStr receives ReadBitsNum characters and a NUL. */
PELBIN_API int32_t VSI_WriteBits(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteBitStr);
PELBIN_API int32_t VSI_ReadBits(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pReadBitStr,
                                int32_t ReadBitsNum);
PELBIN_API int32_t VSI_WriteReadBits(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteBitStr,
                                     uint8_t* pReadBitStr, int32_t ReadBitsNum);

/* Serial flash, by page address. */
PELBIN_API int32_t VSI_FlashInit(int32_t DevType, int32_t DevIndex, PVSI_FLASH_INIT_CONFIG pFlashInitConfig);
PELBIN_API int32_t VSI_FlashWriteBytes(int32_t DevType, int32_t DevIndex, int32_t PageAddr, uint8_t* pWriteData,
                                       uint16_t WriteLen);
PELBIN_API int32_t VSI_FlashReadBytes(int32_t DevType, int32_t DevIndex, int32_t PageAddr, uint8_t* pReadData,
                                      uint16_t ReadLen);

/* Microwire memories: Len counts 16-bit words. */
PELBIN_API int32_t VSI_MW_Init(int32_t DevType, int32_t DevIndex, PVSI_MW_INIT_CONFIG pInitConfig);
PELBIN_API int32_t VSI_MW_WriteBytes(int32_t DevType, int32_t DevIndex, int32_t MWIndex, uint32_t MemAddr,
                                     uint16_t* pWriteData, uint16_t Len);
PELBIN_API int32_t VSI_MW_ReadBytes(int32_t DevType, int32_t DevIndex, int32_t MWIndex, uint32_t MemAddr,
                                    uint16_t* pReadData, uint16_t Len);

/* Slave operation. VSI_SlaveReadBytes returns 0 and puts the count received
   (or the negative USB result) in *pBytesNum; pReadData must hold
   VSI_SLAVE_READ_SIZE bytes. */
PELBIN_API int32_t VSI_SlaveModeSet(int32_t DevType, int32_t DevIndex, uint8_t SlaveMode, uint16_t CmdBytes,
                                    uint16_t DataBytes);
PELBIN_API int32_t VSI_SlaveCmdTableSet(int32_t DevType, int32_t DevIndex, uint8_t* pCmds, uint16_t CmdLen,
                                        uint8_t* pData, uint16_t DataLen);
PELBIN_API int32_t VSI_SlaveReadBytes(int32_t DevType, int32_t DevIndex, uint8_t* pReadData, int32_t* pBytesNum,
                                      int32_t WaitTime);
PELBIN_API int32_t VSI_SlaveWriteBytes(int32_t DevType, int32_t DevIndex, uint8_t* pWriteData, int32_t WriteBytesNum);

PELBIN_END_DECLS

#endif
