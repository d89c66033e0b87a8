// SPI master, bit-string, serial flash, Microwire and slave calls.
//
// Every call holds the library lock from its first send to its last read.
// Requests carry packet number 0; numbers are big-endian; where the
// controller index (one byte) sits differs from call to call:
//   0x0500 init            -> 17: mode, CPOL, CPHA, master, bits, LSB first, select polarity, clock (4)
//   0x0526 init of one     -> 17: index first, then as 0x0500
//   0x0502 write           -> 19: data, index
//   0x0504 read            -> 21: count (2), index
//   0x050C write then read -> 23: data, read count (2), index
//   0x8000 long write-read -> 23: data, read count (4), index (9-byte header)
//   0x051E block write     -> 19: index, block size (2), blocks (2), interval (4), data
//   0x0520 block read      -> 21: block size, blocks, interval, index
//   0x0522 block write-read-> 23: write block, read block, blocks (2 each), interval, index, data
//   0x050E / 0x0510 / 0x0512 bit strings (packed MSB first, counts 4 bytes)
//   0x0518 flash init      -> 17; 0x051A flash write -> 19: page (4), data;
//   0x051C flash read      -> 21: page (4), count (4)
//   0x0528 Microwire init  -> 17; 0x052A write -> 19: index (4), address (4),
//                             words (2), the words; 0x052C read -> 21
//   0x0516 slave data out  -> 19: the bytes; 0x0514 slave data in: bare header
// Reads are released by a fetch step, a bare 7-byte header: 0x0506, 0x8002
// after the long write-read, 0x052E after a Microwire read. The data then
// arrive raw, without a header, exactly the count asked for.
#include "ControlSPI.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "family_call.h"

using namespace family;

static_assert(sizeof(VSI_BOARD_INFO) == BOARD_INFO_SIZE, "board_read_info fills the record as 52 bytes");
static_assert(sizeof(VSI_INIT_CONFIG) == 12, "init record: seven bytes and the clock");
static_assert(sizeof(VSI_INIT_CONFIG_EX) == 12, "init record with the controller index first");
static_assert(sizeof(VSI_FLASH_INIT_CONFIG) == 64, "flash description: two sizes, six sequences, five bytes");

namespace {
constexpr int32_t kReadTimeout = 5000;
constexpr int32_t kFlashReadTimeout = 2000;
constexpr int32_t kMaxTransferLen = 0x7FFFFFFF;  // what one USB read can be asked for
constexpr int32_t kMwReceiveSize = 2048;

bool type_ok(int32_t DevType) { return DevType == VSI_USBSPI; }
bool bit(uint8_t v) { return v <= 1; }
bool byte_controller(int32_t SPIIndex) { return SPIIndex >= 0 && SPIIndex <= VSI_MAX_BYTE_CONTROLLER; }
bool controller(int32_t SPIIndex) { return SPIIndex >= 0 && SPIIndex <= VSI_MAX_CONTROLLER; }

// The field ranges of both controller configurations; they differ only in
// the highest clock.
template <class Config>
bool config_ok(const Config& c, uint32_t max_clock) {
    return c.ControlMode <= 3 && bit(c.CPOL) && bit(c.CPHA) && bit(c.MasterMode) && c.TranBits >= 1 &&
           c.TranBits <= 16 && bit(c.LSBFirst) && bit(c.SelPolarity) && c.ClockSpeed >= 1000 &&
           c.ClockSpeed <= max_clock;
}

// The common start: device type, then the connection check.
int32_t check_start(int32_t DevType, int32_t DevIndex) { return check_call(type_ok(DevType), DevIndex); }

// A write-only exchange under the lock.
int32_t write_exchange(int32_t DevIndex, int32_t message, const void* payload, int32_t size, MSG_STATE ok) {
    LibraryLock guard(DevIndex);
    return send_expect(DevIndex, message, payload, size, ok);
}

// How a read's data are fetched, and what is printed before they are read.
struct RawRead {
    int32_t fetch_message = MSG_KX_REQUEST_SPI_DATAS_REC;
    bool fetch_checked = false;
    void* dest = nullptr;
    int32_t len = 0;
    int32_t timeout = kReadTimeout;
    bool print_len = false;
};

// Reads the raw answer of an accepted request; 0 when all `len` bytes came.
int32_t raw_answer(int32_t DevIndex, const RawRead& r) {
    if (r.print_len) {
        std::printf("ReadLen: %d\r\n", r.len);
        if (r.len == 256) std::printf("ReadLen: %d\r\n", r.len);
    }
    // Nothing is due for a count of 0.
    if (r.len == 0) return ERR_SUCCESS;
    return read_raw(DevIndex, r.dest, r.len, r.timeout) == r.len ? ERR_SUCCESS : ERR_USB_READ;
}

// Request, status, fetch step and raw data, all under the lock.
int32_t read_exchange(int32_t DevIndex, int32_t message, const void* payload, int32_t size, MSG_STATE ok,
                      const RawRead& r) {
    LibraryLock guard(DevIndex);
    const int32_t rc = send_expect_fetch(DevIndex, message, payload, size, ok, r.fetch_message, r.fetch_checked);
    if (rc != ERR_SUCCESS) return rc;
    return raw_answer(DevIndex, r);
}

// Length of a bit string, at most `limit` characters.
int32_t bit_count(const uint8_t* s, int32_t limit) {
    return static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(s), static_cast<size_t>(limit)));
}

bool bits_valid(const uint8_t* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (s[i] != '0' && s[i] != '1') return false;
    return true;
}

// Packs n characters '0'/'1' into ceil(n / 8) bytes, first bit most
// significant; returns the packed size.
int32_t pack_bits(const uint8_t* s, int32_t n, uint8_t* out) {
    const int32_t bytes = (n + 7) / 8;
    std::memset(out, 0, static_cast<size_t>(bytes));
    for (int32_t k = 0; k < n; ++k)
        if (s[k] == '1') out[k / 8] = static_cast<uint8_t>(out[k / 8] | (0x80 >> (k % 8)));
    return bytes;
}

void unpack_bits(const uint8_t* in, int32_t n, uint8_t* s) {
    for (int32_t k = 0; k < n; ++k) s[k] = (in[k / 8] & (0x80 >> (k % 8))) != 0 ? '1' : '0';
    s[n] = '\0';
}

// Reads ceil(n / 8) packed bytes and unpacks them into `out`, which is only
// written once the whole answer has arrived.
int32_t bits_answer(int32_t DevIndex, uint8_t* out, int32_t n) {
    uint8_t* rx = receive_buffer();
    if (rx == nullptr) return ERR_USB_READ;
    RawRead r;
    r.dest = rx;
    r.len = (n + 7) / 8;
    const int32_t rc = raw_answer(DevIndex, r);
    if (rc != ERR_SUCCESS) return rc;
    unpack_bits(rx, n, out);
    return ERR_SUCCESS;
}

int32_t clamp_read_bits(int32_t n) { return n > VSI_MAX_READ_BITS ? VSI_MAX_READ_BITS : n; }

// A flash command sequence: its count (0 to 7) and the command bytes.
int32_t put_sequence(uint8_t* p, const uint8_t* seq) {
    p[0] = seq[0];
    std::memcpy(p + 1, seq + 1, seq[0]);
    return 1 + seq[0];
}
}  // namespace

int32_t VSI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t VSI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(type_ok(DevType), DevIndex, true);
}

int32_t VSI_CloseDevice(int32_t DevType, int32_t DevIndex) { return board_close(type_ok(DevType), DevIndex); }

int32_t VSI_ReadBoardInfo(int32_t DevIndex, PVSI_BOARD_INFO pInfo) {
    return board_read_info(DevIndex, reinterpret_cast<uint8_t*>(pInfo), true);
}

// ---- master byte and block transfers -------------------------------------------

int32_t VSI_InitSPI(int32_t DevType, int32_t DevIndex, PVSI_INIT_CONFIG pInitConfig) {
    int32_t rc = check_call_then(type_ok(DevType), DevIndex, pInitConfig != nullptr,
                                 [&] { return config_ok(*pInitConfig, 42000000); });
    if (rc != ERR_SUCCESS) return rc;
    const VSI_INIT_CONFIG& c = *pInitConfig;
    uint8_t p[11] = {c.ControlMode, c.CPOL, c.CPHA, c.MasterMode, c.TranBits, c.LSBFirst, c.SelPolarity};
    put_be32(p + 7, c.ClockSpeed);
    return write_exchange(DevIndex, MSG_KX_REQUEST_SET_SPI_INFORMATION, p, sizeof p, MSG_SPI_NINT_OK);
}

int32_t VSI_InitSPIEx(int32_t DevType, int32_t DevIndex, PVSI_INIT_CONFIG_EX pInitConfig) {
    int32_t rc = check_call_then(type_ok(DevType), DevIndex, pInitConfig != nullptr,
                                 [&] { return config_ok(*pInitConfig, 36000000); });
    if (rc != ERR_SUCCESS) return rc;
    const VSI_INIT_CONFIG_EX& c = *pInitConfig;
    uint8_t p[12] = {c.SPIIndex, c.ControlMode, c.CPOL, c.CPHA, c.MasterMode, c.TranBits, c.LSBFirst, c.SelPolarity};
    put_be32(p + 8, c.ClockSpeed);
    return write_exchange(DevIndex, MSG_KX_REQUEST_SET_SPI_INFORMATION_EX, p, sizeof p, MSG_SPI_NINT_OK);
}

int32_t VSI_WriteBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pData, uint16_t Len) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pData != nullptr, byte_controller(SPIIndex) && Len <= VSI_MAX_WRITE);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_SPI_DATAS_TRAN);
    if (p == nullptr) return ERR_USB_WRITE;
    std::memcpy(p, pData, Len);
    p[Len] = static_cast<uint8_t>(SPIIndex);
    return write_exchange(DevIndex, MSG_KX_REQUEST_SPI_DATAS_TRAN, p, Len + 1, MSG_SPI_WRITE_DATA_OK);
}

int32_t VSI_ReadBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pData, uint16_t Len) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pData != nullptr, controller(SPIIndex));
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[3];
    put_be16(p, Len);
    p[2] = static_cast<uint8_t>(SPIIndex);
    RawRead r;
    r.fetch_checked = true;
    r.dest = pData;
    r.len = Len;
    return read_exchange(DevIndex, MSG_KX_REQUEST_SPI_DATAS_READ, p, sizeof p, MSG_SPI_READ_DATA_OK, r);
}

int32_t VSI_WriteReadBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteData,
                           uint16_t WriteLen, uint8_t* pReadData, uint16_t ReadLen) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pWriteData != nullptr && pReadData != nullptr,
                            byte_controller(SPIIndex) && WriteLen <= VSI_MAX_WRITE_READ);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_SPI_DATAS_TRAN_REC);
    if (p == nullptr) return ERR_USB_WRITE;
    std::memcpy(p, pWriteData, WriteLen);
    put_be16(p + WriteLen, ReadLen);
    p[WriteLen + 2] = static_cast<uint8_t>(SPIIndex);
    RawRead r;
    r.fetch_checked = true;
    r.dest = pReadData;
    r.len = ReadLen;
    r.print_len = true;
    return read_exchange(DevIndex, MSG_KX_REQUEST_SPI_DATAS_TRAN_REC, p, WriteLen + 3, MSG_SPI_WRITE_READ_DATA_OK, r);
}

int32_t VSI_WriteReadBytesEx(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteData,
                             uint32_t WriteLen, uint8_t* pReadData, uint32_t ReadLen) {
    int32_t rc = check_start(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    if (WriteLen > VSI_MAX_LONG_WRITE) WriteLen = VSI_MAX_LONG_WRITE;
    if (pWriteData == nullptr || pReadData == nullptr) return ERR_PARAMETER_NULL;
    // A read count one USB read cannot be asked for is refused.
    if (!byte_controller(SPIIndex) || ReadLen > static_cast<uint32_t>(kMaxTransferLen)) return ERR_DATA_FORMAT;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_SPI_DATAS_LONG_TRAN_REC);
    if (p == nullptr) return ERR_USB_WRITE;
    std::memcpy(p, pWriteData, WriteLen);
    put_be32(p + WriteLen, ReadLen);
    p[WriteLen + 4] = static_cast<uint8_t>(SPIIndex);
    RawRead r;
    r.fetch_message = MSG_KX_REQUEST_SPI_DATAS_LONG_TRAN_READ_REQUEST;
    r.fetch_checked = true;
    r.dest = pReadData;
    r.len = static_cast<int32_t>(ReadLen);
    r.print_len = true;
    return read_exchange(DevIndex, MSG_KX_REQUEST_SPI_DATAS_LONG_TRAN_REC, p, static_cast<int32_t>(WriteLen) + 5,
                         MSG_SPI_WRITE_READ_DATA_OK, r);
}

int32_t VSI_BlockWriteBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteData,
                            uint16_t BlockSize, uint16_t BlockNum, uint32_t IntervalTime) {
    int32_t rc = check_start(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint32_t total = uint32_t{BlockSize} * BlockNum;
    if (total > VSI_MAX_BLOCK_WRITE) return ERR_DATA_FORMAT;
    if (pWriteData == nullptr) return ERR_PARAMETER_NULL;
    if (!controller(SPIIndex) || BlockNum == 0) return ERR_DATA_FORMAT;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_SPI_BLOCK_WRITE);
    if (p == nullptr) return ERR_USB_WRITE;
    p[0] = static_cast<uint8_t>(SPIIndex);
    put_be16(p + 1, BlockSize);
    put_be16(p + 3, BlockNum);
    put_be32(p + 5, IntervalTime);
    std::memcpy(p + 9, pWriteData, total);
    return write_exchange(DevIndex, MSG_KX_REQUEST_SPI_BLOCK_WRITE, p, static_cast<int32_t>(9 + total),
                          MSG_SPI_WRITE_DATA_OK);
}

int32_t VSI_BlockReadBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pReadData,
                           uint16_t BlockSize, uint16_t BlockNum, uint32_t IntervalTime) {
    int32_t rc = check_start(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint32_t total = uint32_t{BlockSize} * BlockNum;
    if (total > 102800) return ERR_DATA_FORMAT;
    if (pReadData == nullptr) return ERR_PARAMETER_NULL;
    if (!controller(SPIIndex) || BlockNum == 0) return ERR_DATA_FORMAT;
    uint8_t p[9];
    put_be16(p, BlockSize);
    put_be16(p + 2, BlockNum);
    put_be32(p + 4, IntervalTime);
    p[8] = static_cast<uint8_t>(SPIIndex);
    RawRead r;
    r.dest = pReadData;
    r.len = static_cast<int32_t>(total);
    return read_exchange(DevIndex, MSG_KX_REQUEST_SPI_BLOCK_READ, p, sizeof p, MSG_SPI_READ_DATA_OK, r);
}

int32_t VSI_BlockWriteReadBytes(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteData,
                                uint16_t WriteBlockSize, uint8_t* pReadData, uint16_t ReadBlockSize,
                                uint16_t BlockNum, uint32_t IntervalTime) {
    int32_t rc = check_start(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint32_t write_total = uint32_t{WriteBlockSize} * BlockNum;
    const uint64_t read_total = uint64_t{ReadBlockSize} * BlockNum;
    if (write_total > VSI_MAX_BLOCK_WRITE_READ) return ERR_DATA_FORMAT;
    if (pWriteData == nullptr || pReadData == nullptr) return ERR_PARAMETER_NULL;
    // A read total one USB read cannot be asked for is refused.
    if (!controller(SPIIndex) || BlockNum == 0 || read_total > static_cast<uint64_t>(kMaxTransferLen))
        return ERR_DATA_FORMAT;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_SPI_BLOCK_WRITE_READ);
    if (p == nullptr) return ERR_USB_WRITE;
    put_be16(p, WriteBlockSize);
    put_be16(p + 2, ReadBlockSize);
    put_be16(p + 4, BlockNum);
    put_be32(p + 6, IntervalTime);
    p[10] = static_cast<uint8_t>(SPIIndex);
    std::memcpy(p + 11, pWriteData, write_total);
    RawRead r;
    r.dest = pReadData;
    r.len = static_cast<int32_t>(read_total);
    return read_exchange(DevIndex, MSG_KX_REQUEST_SPI_BLOCK_WRITE_READ, p, static_cast<int32_t>(11 + write_total),
                         MSG_SPI_WRITE_READ_DATA_OK, r);
}

// ---- bit strings ----------------------------------------------------------------------

int32_t VSI_WriteBits(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteBitStr) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pWriteBitStr != nullptr, controller(SPIIndex));
    if (rc != ERR_SUCCESS) return rc;
    const int32_t n = bit_count(pWriteBitStr, VSI_MAX_WRITE_BITS);
    if (!bits_valid(pWriteBitStr, n)) return ERR_DATA_FORMAT;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_SPI_BIN_DATAS_TRAN);
    if (p == nullptr) return ERR_USB_WRITE;
    const int32_t packed = pack_bits(pWriteBitStr, n, p);
    put_be32(p + packed, static_cast<uint32_t>(n));
    p[packed + 4] = static_cast<uint8_t>(SPIIndex);
    return write_exchange(DevIndex, MSG_KX_REQUEST_SPI_BIN_DATAS_TRAN, p, packed + 5, MSG_SPI_WRITE_DATA_OK);
}

int32_t VSI_ReadBits(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pReadBitStr, int32_t ReadBitsNum) {
    int32_t rc = check_start(DevType, DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    if (ReadBitsNum < 0) return ERR_DATA_FORMAT;
    ReadBitsNum = clamp_read_bits(ReadBitsNum);
    if (pReadBitStr == nullptr) return ERR_PARAMETER_NULL;
    if (!controller(SPIIndex)) return ERR_DATA_FORMAT;
    uint8_t p[5];
    put_be32(p, static_cast<uint32_t>(ReadBitsNum));
    p[4] = static_cast<uint8_t>(SPIIndex);
    LibraryLock guard(DevIndex);
    rc = send_expect_fetch(DevIndex, MSG_KX_REQUEST_SPI_BIN_DATAS_READ, p, sizeof p, MSG_SPI_READ_DATA_OK,
                           MSG_KX_REQUEST_SPI_DATAS_REC, false);
    if (rc != ERR_SUCCESS) return rc;
    return bits_answer(DevIndex, pReadBitStr, ReadBitsNum);
}

int32_t VSI_WriteReadBits(int32_t DevType, int32_t DevIndex, int32_t SPIIndex, uint8_t* pWriteBitStr,
                          uint8_t* pReadBitStr, int32_t ReadBitsNum) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pWriteBitStr != nullptr && pReadBitStr != nullptr,
                            controller(SPIIndex));
    if (rc != ERR_SUCCESS) return rc;
    const int32_t n = bit_count(pWriteBitStr, VSI_MAX_WRITE_READ_BITS);
    if (ReadBitsNum < 0) return ERR_DATA_FORMAT;
    ReadBitsNum = clamp_read_bits(ReadBitsNum);
    if (!bits_valid(pWriteBitStr, n)) return ERR_DATA_FORMAT;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_SPI_BIN_TRAN_REC);
    if (p == nullptr) return ERR_USB_WRITE;
    const int32_t packed = pack_bits(pWriteBitStr, n, p);
    put_be32(p + packed, static_cast<uint32_t>(n));
    put_be32(p + packed + 4, static_cast<uint32_t>(ReadBitsNum));
    p[packed + 8] = static_cast<uint8_t>(SPIIndex);
    LibraryLock guard(DevIndex);
    rc = send_expect_fetch(DevIndex, MSG_KX_REQUEST_SPI_BIN_TRAN_REC, p, packed + 9, MSG_SPI_WRITE_READ_DATA_OK,
                           MSG_KX_REQUEST_SPI_DATAS_REC, false);
    if (rc != ERR_SUCCESS) return rc;
    return bits_answer(DevIndex, pReadBitStr, ReadBitsNum);
}

// ---- serial flash -----------------------------------------------------------------------

int32_t VSI_FlashInit(int32_t DevType, int32_t DevIndex, PVSI_FLASH_INIT_CONFIG pFlashInitConfig) {
    int32_t rc = check_call_then(type_ok(DevType), DevIndex, pFlashInitConfig != nullptr, [&] {
        const VSI_FLASH_INIT_CONFIG& c = *pFlashInitConfig;
        for (const uint8_t* seq : {c.write_enable, c.read_status, c.chip_erase, c.write_data, c.read_data, c.first_cmd})
            if (seq[0] > 7) return false;
        return true;
    });
    if (rc != ERR_SUCCESS) return rc;
    const VSI_FLASH_INIT_CONFIG& c = *pFlashInitConfig;
    uint8_t p[60];
    put_be32(p, c.page_size);
    put_be32(p + 4, c.page_num);
    int32_t n = 8;
    for (const uint8_t* seq : {c.write_enable, c.read_status, c.chip_erase, c.write_data, c.read_data, c.first_cmd})
        n += put_sequence(p + n, seq);
    p[n++] = c.busy_bit;
    p[n++] = c.busy_mask;
    p[n++] = c.addr_bytes;
    p[n++] = c.addr_shift;
    return write_exchange(DevIndex, MSG_KX_FLASH_INIT, p, n, MSG_SPI_NINT_OK);
}

int32_t VSI_FlashWriteBytes(int32_t DevType, int32_t DevIndex, int32_t PageAddr, uint8_t* pWriteData,
                            uint16_t WriteLen) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pWriteData != nullptr, WriteLen <= VSI_MAX_FLASH_WRITE);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* p = payload_buffer(MSG_KX_FLASH_WRITE_DATA);
    if (p == nullptr) return ERR_USB_WRITE;
    put_be32(p, static_cast<uint32_t>(PageAddr));
    std::memcpy(p + 4, pWriteData, WriteLen);
    return write_exchange(DevIndex, MSG_KX_FLASH_WRITE_DATA, p, 4 + WriteLen, MSG_SPI_WRITE_DATA_OK);
}

int32_t VSI_FlashReadBytes(int32_t DevType, int32_t DevIndex, int32_t PageAddr, uint8_t* pReadData,
                           uint16_t ReadLen) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pReadData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[8];
    put_be32(p, static_cast<uint32_t>(PageAddr));
    put_be32(p + 4, ReadLen);
    RawRead r;
    r.dest = pReadData;
    r.len = ReadLen;
    r.timeout = kFlashReadTimeout;
    return read_exchange(DevIndex, MSG_KX_FLASH_READ_DATA, p, sizeof p, MSG_SPI_READ_DATA_OK, r);
}

// ---- Microwire ------------------------------------------------------------------------------

int32_t VSI_MW_Init(int32_t DevType, int32_t DevIndex, PVSI_MW_INIT_CONFIG pInitConfig) {
    int32_t rc = check_call_then(type_ok(DevType), DevIndex, pInitConfig != nullptr,
                                 [&] { return pInitConfig->MWIndex >= 0 && pInitConfig->MWIndex <= 32; });
    if (rc != ERR_SUCCESS) return rc;
    const VSI_MW_INIT_CONFIG& c = *pInitConfig;
    // The two instruction records interleave in the adapter's order.
    uint8_t p[16] = {
        static_cast<uint8_t>(c.CC_CMD.ERASE_ALL), static_cast<uint8_t>(c.CC_CMD.EW_DISABLE),
        static_cast<uint8_t>(c.CC_CMD.EW_ENABLE), static_cast<uint8_t>(c.CC_CMD.WRITE_ALL),
        static_cast<uint8_t>(c.OP_CMD.CONTROL),   static_cast<uint8_t>(c.OP_CMD.ERASE),
        static_cast<uint8_t>(c.OP_CMD.READ),      static_cast<uint8_t>(c.OP_CMD.WRITE),
        static_cast<uint8_t>(c.MWAddr),           static_cast<uint8_t>(c.MWIndex)};
    put_be32(p + 10, static_cast<uint32_t>(c.SIZE));
    p[14] = static_cast<uint8_t>(c.MW_START);
    p[15] = static_cast<uint8_t>(c.ORG);
    return write_exchange(DevIndex, MSG_KX_REQUEST_MW_INIT, p, sizeof p, MSG_SPI_NINT_OK);
}

int32_t VSI_MW_WriteBytes(int32_t DevType, int32_t DevIndex, int32_t MWIndex, uint32_t MemAddr, uint16_t* pWriteData,
                          uint16_t Len) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pWriteData != nullptr,
                            MWIndex >= 0 && MWIndex <= 15 && Len <= VSI_MAX_MW_WRITE_WORDS);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* p = payload_buffer(MSG_KX_REQUEST_MW_WRITE_DATA);
    if (p == nullptr) return ERR_USB_WRITE;
    put_be32(p, static_cast<uint32_t>(MWIndex));
    put_be32(p + 4, MemAddr);
    put_be16(p + 8, Len);
    for (int32_t i = 0; i < Len; ++i) put_be16(p + 10 + 2 * i, pWriteData[i]);
    return write_exchange(DevIndex, MSG_KX_REQUEST_MW_WRITE_DATA, p, 10 + 2 * Len, MSG_SPI_WRITE_DATA_OK);
}

int32_t VSI_MW_ReadBytes(int32_t DevType, int32_t DevIndex, int32_t MWIndex, uint32_t MemAddr, uint16_t* pReadData,
                         uint16_t Len) {
    // A read of more words than the 2048-byte receive buffer holds is refused.
    int32_t rc = check_call(type_ok(DevType), DevIndex, pReadData != nullptr,
                            MWIndex >= 0 && MWIndex <= 15 && Len <= VSI_MAX_MW_READ_WORDS);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t* rx = receive_buffer();
    if (rx == nullptr) return ERR_USB_READ;
    uint8_t p[10];
    put_be32(p, static_cast<uint32_t>(MWIndex));
    put_be32(p + 4, MemAddr);
    put_be16(p + 8, Len);
    // The memory answers each word as two bytes, high byte first: the read
    // is complete when all 2 x Len bytes have come.
    RawRead r;
    r.fetch_message = MSG_KX_REQUEST_MW_DATAS_REC;
    r.fetch_checked = true;
    r.dest = rx;
    r.len = 2 * Len;
    static_assert(2 * VSI_MAX_MW_READ_WORDS <= kMwReceiveSize, "a word read fits the receive buffer");
    rc = read_exchange(DevIndex, MSG_KX_REQUEST_MW_READ_DATA, p, sizeof p, MSG_SPI_READ_DATA_OK, r);
    if (rc != ERR_SUCCESS) return rc;
    for (int32_t i = 0; i < Len; ++i) pReadData[i] = get_be16(rx + 2 * i);
    return ERR_SUCCESS;
}

// ---- slave operation --------------------------------------------------------------------------

int32_t VSI_SlaveModeSet(int32_t /*DevType*/, int32_t /*DevIndex*/, uint8_t /*SlaveMode*/, uint16_t /*CmdBytes*/,
                         uint16_t /*DataBytes*/) {
    return ERR_SUCCESS;
}

int32_t VSI_SlaveCmdTableSet(int32_t /*DevType*/, int32_t /*DevIndex*/, uint8_t* /*pCmds*/, uint16_t /*CmdLen*/,
                             uint8_t* /*pData*/, uint16_t /*DataLen*/) {
    return ERR_SUCCESS;
}

int32_t VSI_SlaveReadBytes(int32_t DevType, int32_t DevIndex, uint8_t* pReadData, int32_t* pBytesNum,
                           int32_t WaitTime) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pReadData != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    LibraryLock guard(DevIndex);
    if (send_fetch(DevIndex, MSG_KX_SLAVE_GET_SPI_DATA) != 0) return ERR_USB_WRITE;
    // One read, no retries; a time-out shows in *pBytesNum, not in the result.
    const int32_t n = read_raw(DevIndex, pReadData, VSI_SLAVE_READ_SIZE, WaitTime, Attempts::Once);
    if (pBytesNum != nullptr) *pBytesNum = n;
    return ERR_SUCCESS;
}

int32_t VSI_SlaveWriteBytes(int32_t DevType, int32_t DevIndex, uint8_t* pWriteData, int32_t WriteBytesNum) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pWriteData != nullptr && WriteBytesNum > 0,
                            WriteBytesNum <= VSI_MAX_SLAVE_WRITE);
    if (rc != ERR_SUCCESS) return rc;
    return write_exchange(DevIndex, MSG_KX_SLAVE_SEND_SPI_DATA, pWriteData, WriteBytesNum, MSG_SPI_WRITE_DATA_OK);
}
