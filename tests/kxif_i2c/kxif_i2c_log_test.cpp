// The adapter log query I2C_GetLogData against a scripted adapter (its
// attempts, the sequence byte and the reply checks), and its CRC-16.
#include <functional>

#include "crc16.h"
#include "kxif_i2c_support.h"
#include "support/scripted_adapter.h"

namespace {

using namespace kxif_i2c_test;
using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// All rows fit polynomial 0x1021 with a zero start value and no bit reflection: 0x01 gives the
// polynomial itself, and 0x07 gives 0x1021 ^ 0x2042 ^ 0x4084 = 0x70E7. The 0x01, 0x07 and 0xFF
// values come back below as the CRC bytes of log requests.
TEST(Crc16, KnownValues) {
    struct Case {
        const char* what;
        Bytes data;
        uint16_t crc;
    };
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
    const Case cases[] = {
        {"check string", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x31C3},
        {"zero byte", {0x00}, 0x0000},
        {"one", {0x01}, 0x1021},
        {"0x07", {0x07}, 0x70E7},
        {"0xFF", {0xFF}, 0x1EF0},
        {"A", {'A'}, 0x58E5},
        {"abc", {'a', 'b', 'c'}, 0x9DD6},
        {"every byte value", all, 0x7E55},
    };
    for (const Case& c : cases) EXPECT_EQ(crc16_ccitt(c.data.data(), int32_t(c.data.size())), c.crc) << c.what;
    // The byte is nonzero, so its own CRC is nonzero too; a result of 0 shows that a length of 0
    // or below reads nothing. A null pointer with a positive length must also give 0 instead of
    // being read.
    const uint8_t one = 0x31;
    EXPECT_EQ(crc16_ccitt(&one, 0), 0);
    EXPECT_EQ(crc16_ccitt(&one, -1), 0);
    EXPECT_EQ(crc16_ccitt(nullptr, 4), 0);
}

class KxifI2cLog : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        // The record is reset before the adapter is opened, and the buffer is filled with 0xEE, a
        // value that none of the accepted replies holds at the checked guard positions, so a write
        // past the reply shows.
        reset_record();
        start([] { return open_adapter("0", 1); });
        I2C_Data.p_getDataBuff = reply_buffer;
        std::memset(reply_buffer, 0xEE, sizeof reply_buffer);
    }
    // A padded log reply: identifier 0x030B, status, size, payload, zeros
    // up to 512 bytes.
    static void log_reply(uint8_t status, const Bytes& payload) {
        // The size goes high byte first, so the six bytes of kLog give 00 06. With seven header
        // bytes, a payload of 505 fills the 512 exactly; a longer one would be cut by the resize.
        Bytes b{0, 0, 0x03, 0x0B, status, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
        b.insert(b.end(), payload.begin(), payload.end());
        b.resize(512, 0);
        answer(std::move(b));
    }
    // The request payloads sent since the last mark(), all 0x030A.
    std::vector<Bytes> requests() const {
        std::vector<Bytes> out;
        for (const sim::ReceivedFrame& f : frames()) {
            EXPECT_EQ(f.message, 0x030Au);
            EXPECT_EQ(f.pack, 0);
            out.push_back(f.payload);
        }
        return out;
    }
    // A room of 58 bytes, the longest log reply accepted, and a guard.
    uint8_t reply_buffer[58 + 8];
};

// Log 10 20 30 40 and its CRC.
const Bytes kLog{0x10, 0x20, 0x30, 0x40, 0xD0, 0x30};

// The bytes 0, 1, ..., n-1 and their CRC (given).
Bytes counting_log(size_t n, uint16_t crc) {
    // The CRC is appended high byte first, the order the reply check expects. It is passed in, not
    // computed, so that an error in crc16_ccitt cannot hide in both places.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
    b.push_back(uint8_t(crc >> 8));
    b.push_back(uint8_t(crc));
    return b;
}
const Bytes kLongestLog = counting_log(56, 0x1A31);  // 58 bytes
// One byte over the limit but with a matching CRC, so that its length alone can get it refused.
const Bytes kTooLongLog = counting_log(57, 0x3520);  // 59 bytes

TEST_F(KxifI2cLog, AcceptedReplyAdvancesTheSequence) {
    I2C_Data.SerialNumber = 7;
    log_reply(15, kLog);
    EXPECT_EQ(I2C_GetLogData(&I2C_Data), 0);
    // The request is the sequence byte followed by the CRC of that one byte: 7 gives 07 70 E7.
    EXPECT_EQ(requests(), (std::vector<Bytes>{{0x07, 0x70, 0xE7}}));
    EXPECT_EQ(Bytes(reply_buffer, reply_buffer + 6), kLog);
    EXPECT_EQ(reply_buffer[6], 0xEE) << "nothing beyond the reply";
    // The stored size counts the two CRC bytes as well: four log bytes plus two.
    EXPECT_EQ(I2C_Data.msg.size, 6);
    EXPECT_EQ(I2C_Data.SerialNumber, 8);
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].size, 512);
    EXPECT_EQ(reads[0].timeout, 5000);

    mark();
    I2C_Data.SerialNumber = 255;
    log_reply(15, kLog);
    EXPECT_EQ(I2C_GetLogData(&I2C_Data), 0);
    EXPECT_EQ(requests(), (std::vector<Bytes>{{0xFF, 0x1E, 0xF0}}));
    EXPECT_EQ(I2C_Data.SerialNumber, 0) << "wraps";
}

// Up to three attempts; a failed one repeats the sequence byte unless the
// adapter reported a sequence error, after which 0 goes out.
TEST_F(KxifI2cLog, AttemptsAndTheirRequests) {
    // Sequence 1 with its CRC 0x1021, and sequence 0, whose CRC is 0.
    const Bytes req{0x01, 0x10, 0x21};
    const Bytes zero{0x00, 0x00, 0x00};
    struct Case {
        const char* what;
        std::function<void()> script;
        int32_t rc;
        std::vector<Bytes> requests;
        uint8_t serial_after;
        size_t answers;  // replies read
    };
    // Acceptance stores the sequence byte last sent plus one. After a sequence error that byte is
    // 0, so success leaves 1, while success on a plain repeat of 1 leaves 2. Three failures give
    // code 2 and leave what the next request would carry: 1 without a reply, 0 after sequence
    // errors.
    const Case cases[] = {
        {"no reply three times", [] {}, 2, {req, req, req}, 1, 0},
        {"sequence error, then accepted", [] { log_reply(5, {}), log_reply(15, kLog); }, 0, {req, zero}, 1, 2},
        {"sequence error three times",
         [] { log_reply(5, {}), log_reply(5, {}), log_reply(5, {}); },
         2,
         {req, zero, zero},
         0,
         3},
        {"wrong CRC, then accepted",
         [] {
             // The last CRC bit is wrong (0x31 for 0x30), so the reply fails on its CRC and the
             // same sequence byte goes out again.
             log_reply(15, {0x10, 0x20, 0x30, 0x40, 0xD0, 0x31}), log_reply(15, kLog);
         },
         0,
         {req, req},
         2,
         2},
        {"CRC error status, error status, accepted",
         [] { log_reply(4, {}), log_reply(16, kLog), log_reply(15, kLog); },
         0,
         {req, req, req},
         2,
         3},
        {"59 bytes with a good CRC fail",
         [] { log_reply(15, kTooLongLog), log_reply(15, kLongestLog); },
         0,
         {req, req},
         2,
         2},
        {"shorter than the CRC",
         [] {
             // One byte and no bytes cannot hold a CRC and fail. Two zero bytes pass as an empty
             // log, since the CRC over no data is 0, so the third attempt is the one accepted.
             log_reply(15, {0x00}), log_reply(15, {}), log_reply(15, {0x00, 0x00});
         },
         0,
         {req, req, req},
         2,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        // Each case starts from 1 again, because the call before it has moved the number.
        I2C_Data.SerialNumber = 1;
        c.script();
        EXPECT_EQ(I2C_GetLogData(&I2C_Data), c.rc);
        EXPECT_EQ(requests(), c.requests);
        EXPECT_EQ(I2C_Data.SerialNumber, c.serial_after);
        EXPECT_EQ(answers_read(), c.answers) << "one reply read per attempt";
    }
}

TEST_F(KxifI2cLog, LongestReplyFillsFiftyEightBytes) {
    log_reply(15, kLongestLog);
    EXPECT_EQ(I2C_GetLogData(&I2C_Data), 0);
    EXPECT_EQ(Bytes(reply_buffer, reply_buffer + 58), kLongestLog);
    EXPECT_EQ(I2C_Data.msg.size, 58);
    EXPECT_EQ(reply_buffer[58], 0xEE);

    // A reply of 505 bytes is refused and stores no more than 58 of them.
    mark();
    std::memset(reply_buffer, 0xEE, sizeof reply_buffer);
    // With the header, 505 payload bytes fill the whole 512-byte read. Three are queued because
    // each of the three attempts takes one.
    for (int i = 0; i < 3; ++i) log_reply(15, Bytes(505, 0x77));
    EXPECT_EQ(I2C_GetLogData(&I2C_Data), 2);
    EXPECT_EQ(reply_buffer[58], 0xEE);
}

TEST_F(KxifI2cLog, NoReplyBufferIsRefused) {
    I2C_Data.p_getDataBuff = nullptr;
    EXPECT_EQ(I2C_GetLogData(&I2C_Data), -1);
    EXPECT_TRUE(frames().empty());
}

}  // namespace
