// SMBus transactions through the adapter's I2C channels. The boards are
// opened and closed through the I2C calls (device type 1).
//
// Requests (packet number 0; words high byte first; PEC is the caller's
// request byte, the adapter computes the PEC itself):
//   0x0380 hard init        channel, clock(4, big-endian), own address
//   0x0381 quick command    channel, address
//   0x0382 write byte       channel, address, data, PEC
//   0x0383 read byte        channel, address, PEC                 reply: 1 byte
//   0x0384 write byte prot  channel, address, command, data, PEC
//   0x0385 write word prot  channel, address, command, data(2), PEC
//   0x0386 read byte prot   channel, address, command, PEC        reply: 1 byte
//   0x0387 read word prot   channel, address, command, PEC        reply: 2 bytes
//   0x0388 process call     channel, address, command, data(2), PEC  reply: 2 bytes
//   0x0389 block write      channel, address, command, count, PEC, data
//   0x038A block read       channel, address, command, PEC        reply: the block
//   0x038B block process    channel, address, command, count, PEC, data  reply: the block
//   0x038C get alert        channel                               the status is the flag
// Each is answered by one reply frame whose status byte is the result.
#include "ControlSMBus.h"

#include "smbus_transaction.h"

using smbus::check;
using smbus::transact;

int32_t SMBus_ScanDevice(uint8_t NeedInit) { return VII_ScanDevice(NeedInit); }

int32_t SMBus_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved) {
    return VII_OpenDevice(DevType, DevIndex, Reserved);
}

int32_t SMBus_CloseDevice(int32_t DevType, int32_t DevIndex) { return VII_CloseDevice(DevType, DevIndex); }

int32_t SMBus_USB_ReadData(int32_t dev, S_MSG* msg) { return smbus::read_data(dev, msg); }

int32_t SMBus_HardInit(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint32_t ClockSpeed, uint8_t OwnAddr) {
    return smbus::hard_init(DevType, DevIndex, MSG_KX_SMBUS_HARDINIT, SMBUSIndex, ClockSpeed, OwnAddr);
}

int32_t SMBus_QuickCommand(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr};
    return transact(DevIndex, MSG_KX_SMBUS_QUICKCOMMAND, p, sizeof p);
}

int32_t SMBus_WriteByte(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr, uint8_t Data,
                        uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr, Data, PEC};
    return transact(DevIndex, MSG_KX_SMBUS_WRITEBYTE, p, sizeof p);
}

int32_t SMBus_ReadByte(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr, uint8_t* pData,
                       uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr, PEC};
    return transact(DevIndex, MSG_KX_SMBUS_READBYTE, p, sizeof p, pData, 1);
}

int32_t SMBus_WriteByteProtocol(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                uint8_t CommandCode, uint8_t Data, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr, CommandCode, Data, PEC};
    return transact(DevIndex, MSG_KX_SMBUS_WRITEBYTEPROTOCOL, p, sizeof p);
}

int32_t SMBus_WriteWordProtocol(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                                uint8_t CommandCode, uint16_t Data, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr, CommandCode, static_cast<uint8_t>(Data >> 8),
                         static_cast<uint8_t>(Data), PEC};
    return transact(DevIndex, MSG_KX_SMBUS_WRITEWORDPROTOCOL, p, sizeof p);
}

int32_t SMBus_ReadByteProtocol(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                               uint8_t CommandCode, uint8_t* pData, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr, CommandCode, PEC};
    return transact(DevIndex, MSG_KX_SMBUS_READBYTEPROTOCOL, p, sizeof p, pData, 1);
}

int32_t SMBus_ReadWordProtocol(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                               uint8_t CommandCode, uint16_t* pData, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr, CommandCode, PEC};
    return transact(DevIndex, MSG_KX_SMBUS_READWORDPROTOCOL, p, sizeof p, pData, 2);
}

int32_t SMBus_ProcessCall(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                          uint8_t CommandCode, uint16_t WriteData, uint16_t* pReadData, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pReadData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr, CommandCode,
                         static_cast<uint8_t>(WriteData >> 8), static_cast<uint8_t>(WriteData), PEC};
    return transact(DevIndex, MSG_KX_SMBUS_PROCESSCALL, p, sizeof p, pReadData, 2);
}

int32_t SMBus_BlockWrite(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                         uint8_t* pData, uint8_t ByteCount, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    return smbus::block(DevIndex, MSG_KX_SMBUS_BLOCKWRITE, SMBUSIndex, SlaveAddr, CommandCode, pData, ByteCount, PEC,
                         nullptr, nullptr);
}

int32_t SMBus_BlockRead(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                        uint8_t* pData, uint8_t* pByteCount, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr && pByteCount != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex), SlaveAddr, CommandCode, PEC};
    int32_t stored = 0;
    const int32_t status = transact(DevIndex, MSG_KX_SMBUS_BLOCKREAD, p, sizeof p, pData, smbus::MAX_BLOCK, &stored);
    if (status >= 0) *pByteCount = static_cast<uint8_t>(stored);
    return status;
}

int32_t SMBus_BlockProcessCall(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t SlaveAddr,
                               uint8_t CommandCode, uint8_t* pWriteData, uint8_t WriteByteCount, uint8_t* pReadData,
                               uint8_t* pReadByteCount, uint8_t PEC) {
    const int32_t rc =
        check(DevType, DevIndex, pWriteData != nullptr && pReadData != nullptr && pReadByteCount != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    return smbus::block(DevIndex, MSG_KX_SMBUS_BLOCKPROCESSCALL, SMBUSIndex, SlaveAddr, CommandCode, pWriteData,
                         WriteByteCount, PEC, pReadData, pReadByteCount);
}

int32_t SMBus_GetAlert(int32_t DevType, int32_t DevIndex, int32_t SMBUSIndex, uint8_t* pAlertFlag) {
    const int32_t rc = check(DevType, DevIndex, pAlertFlag != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {static_cast<uint8_t>(SMBUSIndex)};
    const int32_t status = transact(DevIndex, MSG_KX_SMBUS_GETALERT, p, sizeof p);
    if (status < 0) return status;
    *pAlertFlag = static_cast<uint8_t>(status);
    return ERR_SUCCESS;
}
