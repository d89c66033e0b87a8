/* PMBus calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLPMBUS_H
#define PELBIN_CONTROLPMBUS_H

#include "kx_bootloader.h"
#include "stdafx.h"
#include "ControlI2C.h"
#include "kx_msg.h"

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t PMBus_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t PMBus_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t PMBus_CloseDevice(int32_t DevType, int32_t DevIndex);

/* Reads one reply of a PMBus transaction, as SMBus_USB_ReadData does. */
PELBIN_API int32_t PMBus_USB_ReadData(int32_t dev, S_MSG* msg);

/* Transactions, built as the SMBus ones (device type 1; a completed
   transaction returns the adapter's status byte; -15, -13, -1, -5, -6 as
   there). Block writes and block process calls carry at most 32 bytes, and
   each group record 1..32 data bytes, else -4 with nothing sent.
   PMBus_GetAlert and PMBus_SetControl return 0 once a reply arrived.
   A group record is: L, address, command code, then L data bytes; CmdNum
   records lie back to back in pGroupCmdData. */
PELBIN_API int32_t PMBus_HardInit(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint32_t ClockSpeed,
                                  uint8_t OwnAddr);
PELBIN_API int32_t PMBus_WriteByte(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                   uint8_t CommandCode, uint8_t Data, uint8_t PEC);
PELBIN_API int32_t PMBus_ReadByte(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                  uint8_t CommandCode, uint8_t* pData, uint8_t PEC);
PELBIN_API int32_t PMBus_SendByte(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                  uint8_t CommandCode, uint8_t PEC);
PELBIN_API int32_t PMBus_WriteWord(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                   uint8_t CommandCode, uint16_t Data, uint8_t PEC);
PELBIN_API int32_t PMBus_ReadWord(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                  uint8_t CommandCode, uint16_t* pData, uint8_t PEC);
PELBIN_API int32_t PMBus_WriteByteExt(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                      uint8_t CommandCodeExt, uint8_t CommandCode, uint8_t Data, uint8_t PEC);
PELBIN_API int32_t PMBus_ReadByteExt(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                     uint8_t CommandCodeExt, uint8_t CommandCode, uint8_t* pData, uint8_t PEC);
PELBIN_API int32_t PMBus_WriteWordExt(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                      uint8_t CommandCodeExt, uint8_t CommandCode, uint16_t Data, uint8_t PEC);
PELBIN_API int32_t PMBus_ReadWordExt(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                     uint8_t CommandCodeExt, uint8_t CommandCode, uint16_t* pData, uint8_t PEC);
PELBIN_API int32_t PMBus_BlockWrite(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                    uint8_t CommandCode, uint8_t* pData, uint8_t ByteCount, uint8_t PEC);
PELBIN_API int32_t PMBus_BlockRead(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                   uint8_t CommandCode, uint8_t* pData, uint8_t* pByteCount, uint8_t PEC);
PELBIN_API int32_t PMBus_BlockProcessCall(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                                          uint8_t CommandCode, uint8_t* pWriteData, uint8_t WriteByteCount,
                                          uint8_t* pReadData, uint8_t* pReadByteCount, uint8_t PEC);
PELBIN_API int32_t PMBus_GroupCmd(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t* pGroupCmdData,
                                  uint8_t CmdNum, uint8_t PEC);
PELBIN_API int32_t PMBus_GetAlert(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t* pAlertFlag);
PELBIN_API int32_t PMBus_SetControl(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t Value);

PELBIN_END_DECLS

#endif
