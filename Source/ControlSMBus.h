/* SMBus calls. Compiles as C99 and C++. */
#ifndef PELBIN_CONTROLSMBUS_H
#define PELBIN_CONTROLSMBUS_H

#include "kx_bootloader.h"
#include "stdafx.h"
#include "ControlI2C.h"
#include "kx_msg.h"

PELBIN_BEGIN_DECLS

/* Board calls: scan returns the number of adapters found; the others return an error code. */
PELBIN_API int32_t SMBus_ScanDevice(uint8_t NeedInit);
PELBIN_API int32_t SMBus_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved);
PELBIN_API int32_t SMBus_CloseDevice(int32_t DevType, int32_t DevIndex);

/* Reads one reply of an SMBus transaction in a single transfer of up to 512
   bytes (100 ms): identifier, status and payload size into msg, the payload
   (at most 505 bytes, never more than arrived) to msg->lParam when it is
   set. 0, or -6 with msg->message 0 when 6 bytes or fewer came. */
PELBIN_API int32_t SMBus_USB_ReadData(int32_t dev, S_MSG* msg);

/* Transactions. Device type 1 only. A completed transaction returns the
   adapter's status byte (0..255) unchanged, SMBus_GetAlert 0 with the status
   byte in *pAlertFlag; otherwise -15 device type, -13 not connected, -1 a
   NULL pointer or (HardInit) a channel other than 0/1 or a clock outside
   10000..400000 Hz, -5 not sent, -6 no reply. PEC is passed to the adapter,
   which computes and checks the PEC byte. Words go out high byte first;
   read words are stored in the order their bytes arrive. Read data beyond
   the destination (1 byte, 2 bytes, 255 block bytes) are cut; the block
   counts report what was stored. */
PELBIN_API int32_t SMBus_HardInit(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint32_t ClockSpeed,
                                  uint8_t OwnAddr);
PELBIN_API int32_t SMBus_QuickCommand(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr);
PELBIN_API int32_t SMBus_WriteByte(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                   uint8_t Data, uint8_t PEC);
PELBIN_API int32_t SMBus_ReadByte(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                  uint8_t* pData, uint8_t PEC);
PELBIN_API int32_t SMBus_WriteByteProtocol(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                           uint8_t CommandCode, uint8_t Data, uint8_t PEC);
PELBIN_API int32_t SMBus_WriteWordProtocol(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                           uint8_t CommandCode, uint16_t Data, uint8_t PEC);
PELBIN_API int32_t SMBus_ReadByteProtocol(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                          uint8_t CommandCode, uint8_t* pData, uint8_t PEC);
PELBIN_API int32_t SMBus_ReadWordProtocol(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                          uint8_t CommandCode, uint16_t* pData, uint8_t PEC);
PELBIN_API int32_t SMBus_ProcessCall(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                     uint8_t CommandCode, uint16_t WriteData, uint16_t* pReadData, uint8_t PEC);
PELBIN_API int32_t SMBus_BlockWrite(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                    uint8_t CommandCode, uint8_t* pData, uint8_t ByteCount, uint8_t PEC);
PELBIN_API int32_t SMBus_BlockRead(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                   uint8_t CommandCode, uint8_t* pData, uint8_t* pByteCount, uint8_t PEC);
PELBIN_API int32_t SMBus_BlockProcessCall(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                          uint8_t CommandCode, uint8_t* pWriteData, uint8_t WriteByteCount,
                                          uint8_t* pReadData, uint8_t* pReadByteCount, uint8_t PEC);
PELBIN_API int32_t SMBus_GetAlert(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t* pAlertFlag);

PELBIN_END_DECLS

#endif
