// I2C master, slave, pin-event and user-data calls.
//
// Every request carries packet number 0. Master transfers start their payload
// with the target: slave address (2 bytes), sub-address (4) and channel (1),
// big-endian.
//   0x0300 set I2C information  -> status 8 (init OK)
//   0x0302 soft timing          -> status 8; seven fields, each as 00 and its low byte
//   0x0304 address/data write   -> status 10 (write OK); target, then the data
//   0x0306 read request         -> status 12 (read OK); target, count (2)
//   0x0316 write then read      -> status 12; target, read sub-address (4),
//                                  interval (2), read count (2), then the data
//   0x0318 pin-event read       -> status 12 within the caller's time-out;
//                                  target, count, pin, event type (2 each), time-out (4)
//   0x031A pin-event write      -> status 10 within the caller's time-out
// An accepted read is fetched with the bare header 0x0308 and arrives as a
// reply frame of 7 + count bytes whose data start at offset 7 (the header is
// not examined): header alone -7, fewer data bytes than asked -6.
// Slave side: 0x030E write (channel, data) -> status 10; 0x0310 read (channel)
// answered by a reply frame within 100 ms; 0x0312 remaining count (channel)
// answered by a 9-byte reply with status 2 and the count (2).
// User data: 0x010C write (offset 4, data) -> status 6; 0x010D read (offset 4,
// count 4) answered by the bare bytes.
#include "ControlI2C.h"

#include <cstring>

#include "family_call.h"

using namespace family;

static_assert(sizeof(VII_BOARD_INFO) == BOARD_INFO_SIZE, "board_read_info fills the record as 52 bytes");

namespace {
constexpr int32_t kReadTimeout = 500;
constexpr int32_t kEventReadTimeout = 1000;
constexpr int32_t kSlaveReadTimeout = 100;
constexpr int32_t kUserDataTimeout = 1000;

bool type_ok(int32_t DevType) { return DevType == VII_USBI2C; }

// The common checks of a channel call: device type, connection, pointers,
// channel index.
int32_t check_channel_call(int32_t DevType, int32_t DevIndex, bool pointers_ok, int32_t I2CIndex,
                           int32_t max_channel = VII_MAX_CHANNEL, bool other_ranges_ok = true) {
    return check_call(type_ok(DevType), DevIndex, pointers_ok, I2CIndex <= max_channel && other_ranges_ok);
}

void put_target(uint8_t* p, uint16_t addr, uint32_t subaddr, int32_t I2CIndex) {
    put_be16(p, addr);
    put_be32(p + 2, subaddr);
    p[6] = static_cast<uint8_t>(I2CIndex);
}

// Fetch step and data of an accepted read: every one of the len bytes must
// arrive.
int32_t fetch_data(int32_t DevIndex, uint8_t* dest, int32_t len, int32_t timeout) {
    send_fetch(DevIndex, MSG_KX_REQUEST_IIC_ADDR_DATAS_REC);
    return judge_data(read_frame_data(DevIndex, dest, len, timeout), len);
}

// Clips a user data range to the 2048-byte area.
int32_t clip_user_data(int32_t OffsetAddr, int32_t DataNum) {
    int64_t end = static_cast<int64_t>(OffsetAddr) + DataNum;
    if (end > VII_USER_DATA_SIZE) DataNum = static_cast<int32_t>(VII_USER_DATA_SIZE - static_cast<int64_t>(OffsetAddr));
    if (DataNum < 0) return 0;
    // A negative offset would let the clipped count exceed the area.
    return DataNum > VII_USER_DATA_SIZE ? VII_USER_DATA_SIZE : DataNum;
}
}  // namespace

int32_t VII_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t VII_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(DevType == VII_USBI2C, DevIndex, true);
}

int32_t VII_CloseDevice(int32_t DevType, int32_t DevIndex) { return board_close(DevType == VII_USBI2C, DevIndex); }

int32_t VII_ReadBoardInfo(int32_t DevIndex, PVII_BOARD_INFO pInfo) {
    return board_read_info(DevIndex, reinterpret_cast<uint8_t*>(pInfo), false);
}

int32_t VII_InitI2C(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, PVII_INIT_CONFIG pInitConfig) {
    int32_t rc = check_call_then(type_ok(DevType), DevIndex, pInitConfig != nullptr, [&] {
        const VII_INIT_CONFIG& c = *pInitConfig;
        return c.ControlMode <= 2 && c.ClockSpeed >= 1000 && c.ClockSpeed <= 5000000 && c.SubAddrWidth <= 4 &&
               (c.AddrType == VII_ADDR_7BIT || c.AddrType == VII_ADDR_10BIT);
    });
    if (rc != ERR_SUCCESS) return rc;
    const VII_INIT_CONFIG& c = *pInitConfig;
    uint8_t p[12];
    p[0] = c.ControlMode;
    put_be32(p + 1, c.ClockSpeed);
    p[5] = c.SubAddrWidth > 0 ? 1 : 2;
    p[6] = c.SubAddrWidth;
    p[7] = c.AddrType;
    p[8] = static_cast<uint8_t>(I2CIndex);
    put_be16(p + 9, c.Addr);
    p[11] = c.MasterMode;
    return send_expect(DevIndex, MSG_KX_REQUEST_SET_IIC_INFORMATION, p, sizeof p, MSG_I2C_NINT_OK);
}

int32_t VII_TimeConfig(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, PVII_TIME_CONFIG pTimeConfig) {
    int32_t rc = check_channel_call(DevType, DevIndex, pTimeConfig != nullptr, I2CIndex);
    if (rc != ERR_SUCCESS) return rc;
    const VII_TIME_CONFIG& t = *pTimeConfig;
    // Seven fields reach the adapter, each as a zero byte and its low byte.
    const uint16_t fields[7] = {t.tSU_STA, t.tHD_STA, t.tLOW, t.tHIGH, t.tSU_DAT, t.tSU_STO, t.tBuf};
    uint8_t p[14];
    for (int i = 0; i < 7; ++i) {
        p[2 * i] = 0;
        p[2 * i + 1] = static_cast<uint8_t>(fields[i]);
    }
    return send_expect(DevIndex, MSG_KX_REQUEST_SOFT_SET_IIC_TIME_ONE_INFORMATION, p, sizeof p, MSG_I2C_NINT_OK);
}

int32_t VII_PullupConfig(int32_t /*DevType*/, int32_t /*DevIndex*/, int32_t /*I2CIndex*/, uint32_t /*pullup*/) {
    return ERR_DEVICE_NOT_AVAILABLE;
}

int32_t VII_WriteBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t Addr, uint32_t SubAddr,
                       uint8_t* pWriteData, uint16_t Len) {
    int32_t rc = check_channel_call(DevType, DevIndex, pWriteData != nullptr, I2CIndex);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_IIC_ADDR_DATAS_TRAN);
    if (p == nullptr) return ERR_USB_WRITE;
    put_target(p, Addr, SubAddr, I2CIndex);
    std::memcpy(p + 7, pWriteData, Len);
    return send_expect(DevIndex, MSG_KX_REQUEST_IIC_ADDR_DATAS_TRAN, p, 7 + Len, MSG_I2C_WRITE_DATA_OK);
}

int32_t VII_ReadBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t Addr, uint32_t SubAddr,
                      uint8_t* pReadData, uint16_t Len) {
    int32_t rc = check_channel_call(DevType, DevIndex, pReadData != nullptr, I2CIndex, VII_MAX_CHANNEL,
                                    Len <= VII_MAX_READ_LEN);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[9];
    put_target(p, Addr, SubAddr, I2CIndex);
    put_be16(p + 7, Len);
    rc = send_expect(DevIndex, MSG_KX_REQUEST_IIC_DATAS_READ, p, sizeof p, MSG_I2C_READ_DATA_OK);
    if (rc != ERR_SUCCESS) return rc;
    return fetch_data(DevIndex, pReadData, Len, kReadTimeout);
}

int32_t VII_WriteReadBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t SlaveAddr,
                           uint32_t WriteSubAddr, uint8_t* pWriteData, uint16_t WriteLen, uint32_t ReadSubAddr,
                           uint8_t* pReadData, uint16_t ReadLen, uint16_t IntervalTime) {
    int32_t rc = check_channel_call(DevType, DevIndex, pWriteData != nullptr && pReadData != nullptr, I2CIndex,
                                    VII_MAX_CHANNEL, ReadLen <= VII_MAX_READ_LEN);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_WRITE_READ);
    if (p == nullptr) return ERR_USB_WRITE;
    put_target(p, SlaveAddr, WriteSubAddr, I2CIndex);
    put_be32(p + 7, ReadSubAddr);
    put_be16(p + 11, IntervalTime);
    put_be16(p + 13, ReadLen);
    std::memcpy(p + 15, pWriteData, WriteLen);
    rc = send_expect(DevIndex, MSG_KX_REQUEST_WRITE_READ, p, 15 + WriteLen, MSG_I2C_READ_DATA_OK);
    if (rc != ERR_SUCCESS) return rc;
    return fetch_data(DevIndex, pReadData, ReadLen, kReadTimeout);
}

int32_t VII_SlaveWriteBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint8_t* pWriteData, uint16_t Len) {
    int32_t rc = check_channel_call(DevType, DevIndex, pWriteData != nullptr, I2CIndex);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* p = payload_buffer(MSG_KX_SLAVE_WRITE);
    if (p == nullptr) return ERR_USB_WRITE;
    p[0] = static_cast<uint8_t>(I2CIndex);
    std::memcpy(p + 1, pWriteData, Len);
    return send_expect(DevIndex, MSG_KX_SLAVE_WRITE, p, 1 + Len, MSG_I2C_WRITE_DATA_OK);
}

int32_t VII_SlaveReadBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint8_t* pReadData, uint16_t* pLen) {
    int32_t rc = check_channel_call(DevType, DevIndex, pReadData != nullptr && pLen != nullptr, I2CIndex);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[1] = {static_cast<uint8_t>(I2CIndex)};
    rc = send_request(DevIndex, MSG_KX_SLAVE_READ, p, sizeof p);
    if (rc != ERR_SUCCESS) return rc;
    // Whatever the master wrote, up to one 10240-byte reply frame.
    const int32_t n = read_frame_data(DevIndex, pReadData, VII_MAX_READ_LEN, kSlaveReadTimeout, Attempts::Once);
    if (n < 0) return n;
    if (n == 0) return ERR_NO_DATA;
    *pLen = static_cast<uint16_t>(n);
    return ERR_SUCCESS;
}

int32_t VII_SlaveWriteRemain(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t* pRemainBytes) {
    int32_t rc = check_channel_call(DevType, DevIndex, pRemainBytes != nullptr, I2CIndex, 2);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[1] = {static_cast<uint8_t>(I2CIndex)};
    rc = send_request(DevIndex, MSG_KX_SLAVE_WRITE_REMAIN, p, sizeof p);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t count[2] = {};
    Reply reply;
    rc = read_reply(DevIndex, ReplyKind::Sized, count, sizeof count, &reply, 2);
    if (rc != ERR_SUCCESS) return rc;
    if (reply.status != MSG_MSG_DATA_TRAN_OK) return ERR_EXECUTE_CMD;
    *pRemainBytes = get_be16(count);
    return ERR_SUCCESS;
}

int32_t VII_PinEventReadBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t EventPin,
                              uint16_t EventType, uint16_t SlaveAddr, uint32_t SubAddr, uint8_t* pReadData,
                              uint16_t Len, int32_t TimeOutMs) {
    int32_t rc = check_channel_call(DevType, DevIndex, pReadData != nullptr, I2CIndex, VII_MAX_CHANNEL,
                                    Len <= VII_MAX_READ_LEN);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[17];
    put_target(p, SlaveAddr, SubAddr, I2CIndex);
    put_be16(p + 7, Len);
    put_be16(p + 9, EventPin);
    put_be16(p + 11, EventType);
    put_be32(p + 13, static_cast<uint32_t>(TimeOutMs));
    rc = send_expect_within(DevIndex, MSG_KX_EVENT_READ, p, sizeof p, MSG_I2C_READ_DATA_OK, TimeOutMs);
    if (rc != ERR_SUCCESS) return rc;
    return fetch_data(DevIndex, pReadData, Len, kEventReadTimeout);
}

int32_t VII_PinEventWriteBytes(int32_t DevType, int32_t DevIndex, int32_t I2CIndex, uint16_t EventPin,
                               uint16_t EventType, uint16_t SlaveAddr, uint32_t SubAddr, uint8_t* pWriteData,
                               uint16_t Len, int32_t TimeOutMs) {
    int32_t rc = check_channel_call(DevType, DevIndex, pWriteData != nullptr, I2CIndex);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* p = payload_buffer(MSG_KX_EVENT_WRITE);
    if (p == nullptr) return ERR_USB_WRITE;
    put_target(p, SlaveAddr, SubAddr, I2CIndex);
    put_be16(p + 7, EventPin);
    put_be16(p + 9, EventType);
    put_be32(p + 11, static_cast<uint32_t>(TimeOutMs));
    std::memcpy(p + 15, pWriteData, Len);
    return send_expect_within(DevIndex, MSG_KX_EVENT_WRITE, p, 15 + Len, MSG_I2C_WRITE_DATA_OK, TimeOutMs);
}

int32_t VII_ClearPinEvent(int32_t /*DevType*/, int32_t /*DevIndex*/, int32_t /*I2CIndex*/, uint16_t /*EventPins*/) {
    return ERR_NO_DATA;
}

int32_t VII_WriteUserData(int32_t DevType, int32_t DevIndex, int32_t OffsetAddr, uint8_t* pData, int32_t DataNum) {
    int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    DataNum = clip_user_data(OffsetAddr, DataNum);
    if (pData == nullptr) return ERR_PARAMETER_NULL;
    uint8_t p[4 + VII_USER_DATA_SIZE];
    put_be32(p, static_cast<uint32_t>(OffsetAddr));
    std::memcpy(p + 4, pData, DataNum);
    return send_expect(DevIndex, MSG_KX_WRITE_USER_DATA, p, 4 + DataNum, MSG_MSG_EXECUT_OK);
}

int32_t VII_ReadUserData(int32_t DevType, int32_t DevIndex, int32_t OffsetAddr, uint8_t* pData, int32_t DataNum) {
    int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    DataNum = clip_user_data(OffsetAddr, DataNum);
    if (pData == nullptr) return ERR_PARAMETER_NULL;
    uint8_t p[8];
    put_be32(p, static_cast<uint32_t>(OffsetAddr));
    put_be32(p + 4, static_cast<uint32_t>(DataNum));
    rc = send_request(DevIndex, MSG_KX_READ_USER_DATA, p, sizeof p);
    if (rc != ERR_SUCCESS) return rc;
    const int32_t n = read_raw(DevIndex, pData, DataNum, kUserDataTimeout);
    return n == DataNum ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}
