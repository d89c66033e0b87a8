// PMBus transactions, built as the SMBus ones (smbus_transaction.h). The
// boards are opened and closed through the I2C calls (device type 1).
//
// Requests (packet number 0; words high byte first; x is the extension code
// that precedes the command code of an extended command):
//   0x03A0 hard init      channel, clock(4, big-endian), own address
//   0x03A1 write byte     channel, address, command, data, PEC
//   0x03A2 read byte      channel, address, command, PEC          reply: 1 byte
//   0x03A3 send byte      channel, address, command, PEC
//   0x03A4 write word     channel, address, command, data(2), PEC
//   0x03A5 read word      channel, address, command, PEC          reply: 2 bytes
//   0x03A6..0x03A9        the four above with x before the command
//   0x03AA block write    channel, address, command, count, PEC, data (count <= 32)
//   0x03AB block read     channel, address, command, PEC          reply: the block
//   0x03AC block process  channel, address, command, count, PEC, data  reply: the block
//   0x03AD group command  channel, records, PEC, then the records
//   0x03AE get alert      channel                                 the status is the flag
//   0x03AF set control    channel, value
#include "ControlPMBus.h"

#include "smbus_transaction.h"

using smbus::check;
using smbus::transact;

namespace {

// Limit on caller-supplied data in block writes, block process calls and group records. A count of
// 32 passes; 33 is refused with ERR_DATA_FORMAT before anything is sent.
constexpr uint8_t kMaxBlock = 32;
// The group payload has its own size because its records add up: the worst case is 3 + 255 * 35 =
// 8928 bytes. Raising kMaxBlock raises that figure too, so recheck it here.
constexpr int32_t kGroupBuffer = 10240;

// Channel index as a single payload byte. Only the low eight bits are kept, so 257 would go out as
// 1.
uint8_t ch(int32_t index) { return static_cast<uint8_t>(index); }
// With lo, splits a word for the wire independently of the host's byte order: 0x1234 gives 0x12
// here and 0x34 from lo.
uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v); }

}  // namespace

int32_t PMBus_ScanDevice(uint8_t NeedInit) { return VII_ScanDevice(NeedInit); }

// Shares the open state of the I2C calls, so a board opened here is the same one VII_CloseDevice
// closes. DevType must be VII_USBI2C.
int32_t PMBus_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t Reserved) {
    return VII_OpenDevice(DevType, DevIndex, Reserved);
}

int32_t PMBus_CloseDevice(int32_t DevType, int32_t DevIndex) { return VII_CloseDevice(DevType, DevIndex); }

int32_t PMBus_USB_ReadData(int32_t dev, S_MSG* msg) { return smbus::read_data(dev, msg); }

// Makes no check of its own: device type, index and clock go straight to the shared helper, and
// only the message number is specific to PMBus.
int32_t PMBus_HardInit(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint32_t ClockSpeed, uint8_t OwnAddr) {
    return smbus::hard_init(DevType, DevIndex, MSG_KX_PMBUS_HARDINIT, PMBUSIndex, ClockSpeed, OwnAddr);
}

// Pattern of the plain transactions below: check first, lay the payload out in wire order, then
// return the result of transact unchanged. GetAlert and SetControl treat non-negative results of
// transact as a status, so callers should test for a negative value to detect failure.
int32_t PMBus_WriteByte(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                        uint8_t Data, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    // The array takes its length from the initialiser and sizeof p passes it on, so adding or
    // removing a field adjusts the request size by itself.
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCode, Data, PEC};
    return transact(DevIndex, MSG_KX_PMBUS_WRITEBYTE, p, sizeof p);
}

int32_t PMBus_ReadByte(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                       uint8_t* pData, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCode, PEC};
    // The last two arguments give the destination and the number of reply bytes wanted. Calls
    // without reply data leave them out.
    return transact(DevIndex, MSG_KX_PMBUS_READBYTE, p, sizeof p, pData, 1);
}

int32_t PMBus_SendByte(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                       uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    // Same four bytes as the read-byte request. Only the message number and the missing
    // destination tell the two apart.
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCode, PEC};
    return transact(DevIndex, MSG_KX_PMBUS_SENDBYTE, p, sizeof p);
}

int32_t PMBus_WriteWord(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                        uint16_t Data, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    // The word is split by hand, high byte first; copying Data directly would send it in host
    // order.
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCode, hi(Data), lo(Data), PEC};
    return transact(DevIndex, MSG_KX_PMBUS_WRITEWORD, p, sizeof p);
}

int32_t PMBus_ReadWord(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                       uint16_t* pData, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCode, PEC};
    // Two bytes are requested to match the uint16_t behind pData; a larger count would run past
    // the caller's variable.
    return transact(DevIndex, MSG_KX_PMBUS_READWORD, p, sizeof p, pData, 2);
}

int32_t PMBus_WriteByteExt(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                           uint8_t CommandCodeExt, uint8_t CommandCode, uint8_t Data, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    // The extension code must stand before the command code. Both are uint8_t, so swapping them
    // compiles without complaint and addresses a different command.
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCodeExt, CommandCode, Data, PEC};
    return transact(DevIndex, MSG_KX_PMBUS_WRITEBYTEEXT, p, sizeof p);
}

int32_t PMBus_ReadByteExt(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                          uint8_t CommandCodeExt, uint8_t CommandCode, uint8_t* pData, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCodeExt, CommandCode, PEC};
    return transact(DevIndex, MSG_KX_PMBUS_READBYTEEXT, p, sizeof p, pData, 1);
}

int32_t PMBus_WriteWordExt(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                           uint8_t CommandCodeExt, uint8_t CommandCode, uint16_t Data, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCodeExt, CommandCode, hi(Data), lo(Data), PEC};
    return transact(DevIndex, MSG_KX_PMBUS_WRITEWORDEXT, p, sizeof p);
}

int32_t PMBus_ReadWordExt(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                          uint8_t CommandCodeExt, uint8_t CommandCode, uint16_t* pData, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCodeExt, CommandCode, PEC};
    return transact(DevIndex, MSG_KX_PMBUS_READWORDEXT, p, sizeof p, pData, 2);
}

// A null pData is refused even when ByteCount is 0, because the pointer check comes before the
// count check.
int32_t PMBus_BlockWrite(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                         uint8_t* pData, uint8_t ByteCount, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    if (ByteCount > kMaxBlock) return ERR_DATA_FORMAT;
    // The two null pointers take the places of the read buffer and read count, which the block
    // process call fills in for the same helper.
    return smbus::block(DevIndex, MSG_KX_PMBUS_BLOCKWRITE, PMBUSIndex, SlaveAddr, CommandCode, pData, ByteCount, PEC,
                        nullptr, nullptr);
}

// The caller's buffer size is not a parameter: smbus::MAX_BLOCK is passed as the capacity, so
// pData must have room for that many bytes.
int32_t PMBus_BlockRead(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr, uint8_t CommandCode,
                        uint8_t* pData, uint8_t* pByteCount, uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pData != nullptr && pByteCount != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {ch(PMBUSIndex), SlaveAddr, CommandCode, PEC};
    int32_t stored = 0;
    const int32_t status = transact(DevIndex, MSG_KX_PMBUS_BLOCKREAD, p, sizeof p, pData, smbus::MAX_BLOCK, &stored);
    // The count is written only when the transaction did not fail, so after a negative result
    // *pByteCount keeps its old value.
    if (status >= 0) *pByteCount = static_cast<uint8_t>(stored);
    return status;
}

int32_t PMBus_BlockProcessCall(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t SlaveAddr,
                               uint8_t CommandCode, uint8_t* pWriteData, uint8_t WriteByteCount, uint8_t* pReadData,
                               uint8_t* pReadByteCount, uint8_t PEC) {
    const int32_t rc =
        check(DevType, DevIndex, pWriteData != nullptr && pReadData != nullptr && pReadByteCount != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    // Only the outgoing count can be checked here; the incoming one is reported through
    // pReadByteCount.
    if (WriteByteCount > kMaxBlock) return ERR_DATA_FORMAT;
    return smbus::block(DevIndex, MSG_KX_PMBUS_BLOCKPROCESSCALL, PMBUSIndex, SlaveAddr, CommandCode, pWriteData,
                        WriteByteCount, PEC, pReadData, pReadByteCount);
}

// Packs CmdNum variable-length records into one request. Each record starts with its data count,
// followed by two more bytes and then the data. No total length is passed, so pGroupCmdData must
// really contain CmdNum complete records.
int32_t PMBus_GroupCmd(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t* pGroupCmdData, uint8_t CmdNum,
                       uint8_t PEC) {
    const int32_t rc = check(DevType, DevIndex, pGroupCmdData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    // 255 records of at most 35 bytes behind the 3 header bytes fit.
    uint8_t p[kGroupBuffer];
    p[0] = ch(PMBUSIndex);
    p[1] = CmdNum;
    p[2] = PEC;
    // Running write position, starting behind the three header bytes. With CmdNum 0 the loop is
    // skipped and only the header is sent.
    int32_t size = 3;
    const uint8_t* record = pGroupCmdData;
    for (int n = 0; n < CmdNum; ++n) {
        const uint8_t len = record[0];
        // Must come before the copy, since this bound keeps the payload within the buffer. One bad
        // record rejects the whole group, and nothing has been sent by then.
        if (len == 0 || len > kMaxBlock) return ERR_DATA_FORMAT;
        for (int i = 0; i < 3 + len; ++i) p[size + i] = record[i];
        // Both positions advance by the full record: a count of 2 takes 5 bytes, so size goes from
        // 3 to 8 and the next count is read 5 bytes further on.
        size += 3 + len;
        record += 3 + len;
    }
    return transact(DevIndex, MSG_KX_PMBUS_GROUPCMD, p, size);
}

int32_t PMBus_GetAlert(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t* pAlertFlag) {
    const int32_t rc = check(DevType, DevIndex, pAlertFlag != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {ch(PMBUSIndex)};
    // No destination is passed because the answer is the status itself, not reply data.
    const int32_t status = transact(DevIndex, MSG_KX_PMBUS_GETALERT, p, sizeof p);
    // Negative values are errors and leave *pAlertFlag untouched. Zero and above is the flag, so
    // it goes to the caller's byte and the return value becomes plain success.
    if (status < 0) return status;
    *pAlertFlag = static_cast<uint8_t>(status);
    return ERR_SUCCESS;
}

int32_t PMBus_SetControl(int32_t DevType, int32_t DevIndex, int32_t PMBUSIndex, uint8_t Value) {
    const int32_t rc = check(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[] = {ch(PMBUSIndex), Value};
    const int32_t status = transact(DevIndex, MSG_KX_PMBUS_SETCONTROL, p, sizeof p);
    // Folds every non-negative status into ERR_SUCCESS, unlike the byte and word calls, which hand
    // it back as it is.
    return status < 0 ? status : ERR_SUCCESS;
}
