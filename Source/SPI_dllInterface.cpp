// The SPI string commands: each copies and splits its input, fills SPI_Data
// and calls the SPI driver. Every command owns static buffers; the large
// ones (input copies of 514100 bytes, field arrays of 102810 entries) never
// live on the stack.
#include "SPI_dllInterface.h"

#include <cstring>

#include "byte_order.h"
#include "kx_bootloader.h"
#include "kxif_text.h"
#include "spi_driver.h"
#include "usb_driver.h"

using namespace kxif;

namespace {

constexpr size_t kShortCopy = 512;
// Holds the input text with its terminator. The field window and the message size limit are
// separate bounds, checked after the text has been split.
constexpr size_t kLongCopy = 514100;
constexpr size_t kShortFields = 64;
constexpr size_t kLongFields = 102810;
constexpr size_t kDataSize = 102800;  // receive and result buffers
constexpr size_t kTextSize = 64;
constexpr size_t kBitTextSize = 512;
constexpr size_t kChunk = 512;

// Field windows, and the bounds one message's 16-bit size field sets.
constexpr size_t kWriteFieldsMax = 102800;
// Two above the write window because the read count and the channel follow the data. The byte
// limits below are tighter, so input can pass the split and still be refused.
constexpr size_t kWriteReadFieldsMax = 102802;
// 65534 data bytes + 1 channel byte = 65535, the largest value of a 16-bit size.
constexpr size_t kMaxWriteBytes = 65534;      // and the channel
// 65532 data bytes + 2 count bytes + 1 channel byte = 65535.
constexpr size_t kMaxWriteReadBytes = 65532;  // and the count and channel
// 65530 packed bytes + the 4-byte bit count + 1 channel byte = 65535.
constexpr size_t kMaxWriteBits = 524240;      // 65530 packed bytes
// 503 packed bytes + the 4-byte bit count + the 4-byte read count + 1 channel byte = 512.
constexpr size_t kMaxWriteReadBits = 4024;    // 503 packed bytes of a 512-byte request
constexpr uint32_t kMaxReadBits = 822400;     // the 102800-byte result buffer
constexpr int32_t kMaxReadBytes = 102800;

// The bit commands that write compare this with the mode last stored in SPI_Data by KXIF_SPI_Init;
// the adapter is not asked.
constexpr uint8_t kSoftControlMode = 2;

// The texts a command answers rejected input with.
constexpr InputTexts kInitTexts{"Data input too less!", "Data input too less!", "Data input too much!"};
constexpr InputTexts kDataTexts{"Data input is too less!", "Data input is too less!", "Data input is too more!"};
constexpr const char* kTooMore = "Data input is too more!";
constexpr const char* kNotSoft = "SPI is not soft control mode!";
constexpr const char* kNotBits = "In put data error!";
constexpr const char* kSizeZero = "data size is 0!";

// Points the record at the running command's buffers; the text buffer
// starts empty.
void use_buffers(uint8_t* send, uint8_t* get) {
    SPI_Data.p_sendDataBuff = send;
    SPI_Data.p_getDataBuff = get;
    // KXIF_SPI_Init passes null because it has no reply buffer. For the others, the zero keeps an
    // earlier call's bytes in the static buffer from being taken for a text.
    if (get != nullptr) get[0] = 0;
    SPI_Data.leaveDataPack = 0;
}

// An empty string passes, so callers must accept a bit count of 0.
bool is_bit_string(const char* s) {
    for (; *s != '\0'; ++s)
        if (*s != '0' && *s != '1') return false;
    return true;
}

// Packs a bit string, first character into the most significant bit of the
// first byte, and appends the bit count (4 bytes). Returns the bytes written.
size_t pack_bits(const char* s, size_t bits, uint8_t* p) {
    const size_t packed = (bits + 7) / 8;
    // The loop below only sets bits, and the send buffers are static, so ones from an earlier call
    // would survive without this clearing.
    std::memset(p, 0, packed);
    for (size_t i = 0; i < bits; ++i)
        if (s[i] == '1') p[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    put_be32(p + packed, static_cast<uint32_t>(bits));
    return packed + 4;
}

// The bare header that releases the data of an accepted read. A lost fetch
// is not detected: the raw read that follows times out.
void send_fetch() {
    SPI_Data.msg.message = MSG_KX_REQUEST_SPI_DATAS_REC;
    SPI_Data.msg.size = 0;
    SPI_Data.msg.PackNum = 0;
    SPI_Data.msg.lParam = nullptr;
    (void)USB_SendStatus(SPI_Data.deviceNumber, SPI_Data.msg);
}

// Reads `count` raw bytes into buf after the fetch.
int32_t read_bytes(uint8_t* buf, int32_t count) {
    // The fetch must come first: it uses the same msg and sets its size to 0, which would wipe out
    // the count stored below.
    send_fetch();
    SPI_Data.p_getDataBuff = buf;
    SPI_Data.msg.size = count;
    return SPI_ReadData(&SPI_Data);
}

// The answer of a byte read of `count` bytes that arrived in buf.
int32_t put_bytes(Out& o, const uint8_t* buf, int32_t count) {
    // An empty read is a success with a text of its own, so a caller can't tell it from data by
    // the return code alone.
    if (count == 0)
        o.text(kSizeZero);
    else
        o.byte_list(buf, static_cast<size_t>(count));
    return ERR_SUCCESS;
}

// Fetches `bits` bits as chunks of 512 bytes (the last one shorter), each
// read into chunk and appended to result, up to the first failed chunk;
// then writes the bit string of what arrived, or the text for nothing.
int32_t read_bit_chunks(Out& o, uint32_t bits, uint8_t* chunk, uint8_t* result) {
    // One fetch covers the whole read; the loop then only collects. It is sent even for 0 bits,
    // where the loop does not run.
    send_fetch();
    // Rounds up to whole bytes: 5000 bits make 625 bytes, read as one chunk of 512 and one of 113.
    // The result buffer must hold this total, which the callers ensure by limiting bits.
    const size_t total = (static_cast<size_t>(bits) + 7) / 8;
    size_t got = 0;
    int32_t failed = ERR_SUCCESS;
    while (got < total) {
        const size_t n = total - got < kChunk ? total - got : kChunk;
        // Buffer and size are set again for every chunk, since the driver works on the shared
        // record and the last chunk may be shorter.
        SPI_Data.p_getDataBuff = chunk;
        SPI_Data.msg.size = static_cast<int32_t>(n);
        failed = SPI_ReadData(&SPI_Data);
        if (failed != ERR_SUCCESS) break;
        std::memcpy(result + got, chunk, n);
        got += n;
    }
    // Nothing arrived: either 0 bits were asked for, which is a success, or the first chunk
    // failed, and its code is returned.
    if (got == 0) {
        if (failed == ERR_SUCCESS) {
            o.text(kSizeZero);
            return ERR_SUCCESS;
        }
        o.text("data send error!");
        return failed;
    }
    // Cuts off the padding of the last byte: for 10 bits, 2 bytes arrive and 10 of the 16 bits are
    // shown. If the second chunk of a 5000-bit read fails, 512 x 8 = 4096 bits are shown and the
    // result is still success, so only the length reveals the short read.
    const size_t shown = got * 8 < bits ? got * 8 : bits;
    o.bit_string(result, shown);
    return ERR_SUCCESS;
}

}  // namespace

int32_t KXIF_SPI_Init(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    static char copy[kShortCopy];
    static char* slots[kShortFields];
    static uint8_t send[kShortFields];
    use_buffers(send, nullptr);
    Out o(out);
    // Window and minimum are both 8, so exactly eight fields are accepted.
    Fields f(slots, 8);
    const int32_t rc = take_fields(in, copy, sizeof copy, f, 8, kInitTexts, o);
    if (rc != ERR_SUCCESS) return rc;
    // The settings go into the shared record before the driver is called; ControlMode is read from
    // there again by the bit commands that write.
    SPI_INIT_INFO& s = SPI_Data.spiInitInfo;
    s.ControlMode = number<uint8_t>(f[0]);
    s.ClockPolarity = number<uint8_t>(f[1]);
    s.ClockPhase = number<uint8_t>(f[2]);
    s.MasterMode = number<uint8_t>(f[3]);
    s.TranBits = number<uint8_t>(f[4]);
    s.LSBFirst = number<uint8_t>(f[5]);
    s.SelPolarity = number<uint8_t>(f[6]);
    s.ClockSpeed = number<uint32_t>(f[7]);
    const int32_t sent = SPI_Init(&SPI_Data);
    if (sent != ERR_SUCCESS) o.format("status %d", static_cast<int>(SPI_Data.msg.status));
    return sent;
}

int32_t KXIF_SPI_WriteData(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    static char copy[kLongCopy];
    static char* slots[kLongFields];
    static uint8_t send[kLongFields];
    static uint8_t text[kTextSize];
    use_buffers(send, text);
    Out o(out);
    Fields f(slots, kWriteFieldsMax);
    const int32_t rc = take_fields(in, copy, sizeof copy, f, 1, kDataTexts, o);
    if (rc != ERR_SUCCESS) return rc;
    // The channel is the last field, after the data: "1|2|3|0" has size 4, so data is 3 and f[3]
    // is the channel. A single field is a channel with no data.
    const size_t data = f.size() - 1;
    // Must precede the loop and the driver call: the field window admits up to 102799 data bytes,
    // more than one message can announce.
    if (data > kMaxWriteBytes) {
        o.text(kTooMore);
        return ERR_INPUT_DATA_TOO_MUCH;
    }
    for (size_t i = 0; i < data; ++i) send[i] = number<uint8_t>(f[i]);
    SPI_Data.channelNum = number<uint8_t>(f[data]);
    SPI_Data.dataLenght = static_cast<uint32_t>(data);
    const int32_t sent = SPI_WriteData(&SPI_Data);
    if (sent != ERR_SUCCESS) o.text("spi send data error!");
    return sent;
}

int32_t KXIF_SPI_ReadData(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    static char copy[kShortCopy];
    static char* slots[kShortFields];
    static uint8_t send[kShortFields];
    static uint8_t receive[kDataSize];
    use_buffers(send, receive);
    Out o(out);
    Fields f(slots, 2);
    const int32_t rc = take_fields(in, copy, sizeof copy, f, 2, kDataTexts, o);
    if (rc != ERR_SUCCESS) return rc;
    // Sixteen bits limit the count to 65535, which fits the 102800-byte receive buffer without a
    // range check.
    const uint16_t count = number<uint16_t>(f[0]);
    SPI_Data.dataLenght = count;
    SPI_Data.channelNum = number<uint8_t>(f[1]);
    const int32_t asked = SPI_RequestReadData(&SPI_Data);
    if (asked != ERR_SUCCESS) {
        o.text("request read data error!");
        return asked;
    }
    // Any read failure is reported as ERR_USB_READ; the driver's own code is dropped.
    if (read_bytes(receive, count) != ERR_SUCCESS) {
        o.text("data read error!");
        return ERR_USB_READ;
    }
    return put_bytes(o, receive, count);
}

int32_t KXIF_SPI_WriteReadData(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    static char copy[kLongCopy];
    static char* slots[kLongFields];
    static uint8_t send[kDataSize];
    static uint8_t receive[kDataSize];
    use_buffers(send, receive);
    Out o(out);
    Fields f(slots, kWriteReadFieldsMax);
    const int32_t rc = take_fields(in, copy, sizeof copy, f, 2, kDataTexts, o);
    if (rc != ERR_SUCCESS) return rc;
    // The last two fields are the read count and the channel: "1|2|16|0" gives 2 data bytes, count
    // 16 and channel 0.
    const size_t data = f.size() - 2;
    if (data > kMaxWriteReadBytes) {
        o.text(kTooMore);
        return ERR_INPUT_DATA_TOO_MUCH;
    }
    for (size_t i = 0; i < data; ++i) send[i] = number<uint8_t>(f[i]);
    const int32_t count = number<int32_t>(f[data]);
    SPI_Data.channelNum = number<uint8_t>(f[data + 1]);
    if (count > kMaxReadBytes) {
        o.text("Request read data is too more!");
        return ERR_DATA_FORMAT;
    }
    // The count travels behind the data as two bytes, hence the + 2 in the length: 3 data bytes
    // and a count of 16 put 00 10 at send[3] and send[4] and make the length 5.
    put_be16(send + data, static_cast<uint32_t>(count) & 0xFFFF);
    SPI_Data.dataLenght = static_cast<uint32_t>(data + 2);
    const int32_t asked = SPI_WriteReadData(&SPI_Data);
    if (asked != ERR_SUCCESS) {
        // Until the read starts, receive serves as the driver's text buffer. use_buffers emptied
        // it, so out gets the empty text if the driver wrote none.
        o.text(reinterpret_cast<const char*>(receive));
        return asked;
    }
    const int32_t got = read_bytes(receive, count);
    if (got != ERR_SUCCESS) {
        o.format("data send error! %d", got);
        return ERR_USB_READ;
    }
    return put_bytes(o, receive, count);
}

int32_t KXIF_SPI_WriteBits(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    static char copy[kLongCopy];
    static char* slots[kLongFields];
    static uint8_t send[kLongFields];
    static uint8_t text[kBitTextSize];
    use_buffers(send, text);
    Out o(out);
    // Tested before the input is split, so in the wrong mode even malformed input gets this
    // answer.
    if (SPI_Data.spiInitInfo.ControlMode != kSoftControlMode) {
        o.text(kNotSoft);
        return ERR_DATA_FORMAT;
    }
    Fields f(slots, 2);
    const int32_t rc = take_fields(in, copy, sizeof copy, f, 2, kDataTexts, o);
    if (rc != ERR_SUCCESS) return rc;
    if (!is_bit_string(f[0])) {
        o.text(kNotBits);
        return ERR_DATA_FORMAT;
    }
    const size_t bits = std::strlen(f[0]);
    if (bits > kMaxWriteBits) {
        o.text(kTooMore);
        return ERR_INPUT_DATA_TOO_MUCH;
    }
    // The length covers the packed bytes and the 4-byte bit count, not the number of bits: "101"
    // is sent with length 5.
    SPI_Data.dataLenght = static_cast<uint32_t>(pack_bits(f[0], bits, send));
    SPI_Data.channelNum = number<uint8_t>(f[1]);
    const int32_t sent = SPI_WriteDataBin(&SPI_Data);
    if (sent != ERR_SUCCESS) o.text("spi send data error!");
    return sent;
}

int32_t KXIF_SPI_ReadBits(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    static char copy[kShortCopy];
    static char* slots[kShortFields];
    static uint8_t send[kShortFields];
    static uint8_t chunk[kChunk];
    static uint8_t result[kDataSize];
    use_buffers(send, chunk);
    Out o(out);
    Fields f(slots, 2);
    const int32_t rc = take_fields(in, copy, sizeof copy, f, 2, kDataTexts, o);
    if (rc != ERR_SUCCESS) return rc;
    // At most 65535 bits, that is 8192 bytes, so the result buffer is large enough without a
    // check.
    const uint16_t bits = number<uint16_t>(f[0]);
    SPI_Data.dataLenght = bits;
    SPI_Data.channelNum = number<uint8_t>(f[1]);
    const int32_t asked = SPI_RequestReadBits(&SPI_Data);
    if (asked != ERR_SUCCESS) {
        o.text("request read data error!");
        return asked;
    }
    return read_bit_chunks(o, bits, chunk, result);
}

int32_t KXIF_SPI_WriteReadBits(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    static char copy[kLongCopy];
    static char* slots[kLongFields];
    static uint8_t send[kLongFields];
    static uint8_t chunk[kChunk];
    static uint8_t result[kDataSize];
    use_buffers(send, chunk);
    Out o(out);
    if (SPI_Data.spiInitInfo.ControlMode != kSoftControlMode) {
        o.text(kNotSoft);
        return ERR_DATA_FORMAT;
    }
    Fields f(slots, 3);
    const int32_t rc = take_fields(in, copy, sizeof copy, f, 3, kDataTexts, o);
    if (rc != ERR_SUCCESS) return rc;
    if (!is_bit_string(f[0])) {
        o.text(kNotBits);
        return ERR_DATA_FORMAT;
    }
    const size_t bits = std::strlen(f[0]);
    const uint32_t read_bits = number<uint32_t>(f[1]);
    // Both limits must hold before anything is packed: the first keeps the request within 512
    // bytes, the second keeps the collected chunks within result.
    if (bits > kMaxWriteReadBits || read_bits > kMaxReadBits) {
        o.text(kTooMore);
        return ERR_INPUT_DATA_TOO_MUCH;
    }
    // The request is the packed bits, their count, then the number of bits to read. Writing "101"
    // and reading 16 gives n = 5, the read count at send[5] to send[8], and a length of 9.
    const size_t n = pack_bits(f[0], bits, send);
    put_be32(send + n, read_bits);
    SPI_Data.dataLenght = static_cast<uint32_t>(n + 4);
    SPI_Data.channelNum = number<uint8_t>(f[2]);
    const int32_t asked = SPI_WriteReadBits(&SPI_Data);
    if (asked != ERR_SUCCESS) {
        o.text("spi write read data error!");
        return asked;
    }
    return read_bit_chunks(o, read_bits, chunk, result);
}

// Hands over the index inside SPI_Data, while the I2C command hands over the one in I2C_Data, so
// each bus keeps its own selected adapter.
int32_t KXIF_SPI_SelectDevice(char* in, char* out) { return select_device(in, out, &SPI_Data.deviceNumber, false); }
