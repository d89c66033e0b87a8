// PMBus calls against a scripted adapter: what differs from SMBus: the
// identifiers, the extended commands, the 32-byte block limit, the group
// command and the calls that return 0 whatever the status.
#include <functional>
#include <string>
#include <vector>

#include "ControlPMBus.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

class PmbusWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        start([] { return PMBus_ScanDevice(1) == 1 && PMBus_OpenDevice(1, 0, 0) == ERR_SUCCESS; });
    }
};

TEST_F(PmbusWire, RequestsAndTheirPayloads) {
    uint8_t byte = 0, count = 0;
    uint16_t word = 0;
    // The first half is sent by the block calls and the second half, from block + 32, receives, so
    // the two never overlap.
    uint8_t block[64] = {0xA1, 0xA2};
    struct Sent {
        std::string what;
        std::function<int32_t()> call;
        uint32_t message;
        Bytes payload;
    };
    // Identifiers run from 0x03A0 to 0x03AC in the order of the list. Numbers travel highest byte
    // first: 400000 is 00 06 1A 80 and the word 0x0C00 is 0C 00. In the block calls the length and
    // the PEC flag come before the data.
    const Sent cases[] = {
        {"hard init", [] { return PMBus_HardInit(1, 0, 0, 400000, 0x10); }, 0x03A0, {0, 0x00, 0x06, 0x1A, 0x80, 0x10}},
        {"write byte", [] { return PMBus_WriteByte(1, 0, 1, 0x40, 0x01, 0x80, 1); }, 0x03A1, {1, 0x40, 0x01, 0x80, 1}},
        {"read byte", [&] { return PMBus_ReadByte(1, 0, 0, 0x40, 0x20, &byte, 0); }, 0x03A2, {0, 0x40, 0x20, 0}},
        {"send byte", [] { return PMBus_SendByte(1, 0, 0, 0x40, 0x03, 1); }, 0x03A3, {0, 0x40, 0x03, 1}},
        {"write word", [] { return PMBus_WriteWord(1, 0, 0, 0x40, 0x21, 0x0C00, 0); }, 0x03A4,
         {0, 0x40, 0x21, 0x0C, 0x00, 0}},
        {"read word", [&] { return PMBus_ReadWord(1, 0, 0, 0x40, 0x8B, &word, 1); }, 0x03A5, {0, 0x40, 0x8B, 1}},
        {"write byte ext", [] { return PMBus_WriteByteExt(1, 0, 0, 0x40, 0xFF, 0x05, 0x66, 0); }, 0x03A6,
         {0, 0x40, 0xFF, 0x05, 0x66, 0}},
        {"read byte ext", [&] { return PMBus_ReadByteExt(1, 0, 0, 0x40, 0xFE, 0x06, &byte, 1); }, 0x03A7,
         {0, 0x40, 0xFE, 0x06, 1}},
        {"write word ext", [] { return PMBus_WriteWordExt(1, 0, 0, 0x40, 0xFE, 0x10, 0xABCD, 1); }, 0x03A8,
         {0, 0x40, 0xFE, 0x10, 0xAB, 0xCD, 1}},
        {"read word ext", [&] { return PMBus_ReadWordExt(1, 0, 1, 0x40, 0xFE, 0x11, &word, 0); }, 0x03A9,
         {1, 0x40, 0xFE, 0x11, 0}},
        {"block write", [&] { return PMBus_BlockWrite(1, 0, 0, 0x40, 0x99, block, 2, 1); }, 0x03AA,
         {0, 0x40, 0x99, 2, 1, 0xA1, 0xA2}},
        {"block read", [&] { return PMBus_BlockRead(1, 0, 0, 0x40, 0x9A, block + 32, &count, 0); }, 0x03AB,
         {0, 0x40, 0x9A, 0}},
        {"block process call",
         [&] { return PMBus_BlockProcessCall(1, 0, 0, 0x40, 0x30, block, 1, block + 32, &count, 0); }, 0x03AC,
         {0, 0x40, 0x30, 1, 0, 0xA1}},
    };
    for (const Sent& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        // The reply repeats the request's own identifier. Status 5 with no data is enough here,
        // even for the reads, because only the request is under test.
        reply(c.message, 5, {});
        // The adapter's status is returned as it is, so positive results are status codes and not
        // byte counts.
        EXPECT_EQ(c.call(), 5);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.payload, c.payload);
        // at(0) throws if nothing was read, which fails the test instead of reading past the end.
        EXPECT_EQ(transfers(sim::Op::BulkRead).at(0).timeout, 100);
    }
}

TEST_F(PmbusWire, BlocksAboveThirtyTwoBytesAreRefusedUnsent) {
    uint8_t block[33] = {};
    uint8_t count = 0;
    // One byte above the limit is refused by both calls that send a block.
    EXPECT_EQ(PMBus_BlockWrite(1, 0, 0, 0x40, 0x99, block, 33, 0), ERR_DATA_FORMAT);
    EXPECT_EQ(PMBus_BlockProcessCall(1, 0, 0, 0x40, 0x30, block, 33, block, &count, 0), ERR_DATA_FORMAT);
    EXPECT_TRUE(frames().empty());
    reply(0x03AA, 0, {});
    EXPECT_EQ(PMBus_BlockWrite(1, 0, 0, 0x40, 0x99, block, 32, 0), 0);
    // 32 bytes is still allowed: channel, address, command, length and PEC flag make five, and
    // with the data 37.
    EXPECT_EQ(only_frame().payload.size(), 37u);
}

TEST_F(PmbusWire, GroupCommandSendsEveryRecordInOneRequest) {
    // Two records: L = 2 to device 0x40, L = 1 to device 0x41.
    uint8_t records[] = {2, 0x40, 0x21, 0x00, 0x0C, 1, 0x41, 0x01, 0x80};
    reply(0x03AD, 0, {});
    EXPECT_EQ(PMBus_GroupCmd(1, 0, 1, records, 2, 1), 0);
    EXPECT_EQ(only_frame().message, 0x03ADu);
    // Channel, record count and PEC flag come first, then the records exactly as given. Data words
    // are not swapped, so the caller puts them in wire order.
    EXPECT_EQ(only_frame().payload, (Bytes{1, 2, 1, 2, 0x40, 0x21, 0x00, 0x0C, 1, 0x41, 0x01, 0x80}));

    mark();
    reply(0x03AD, 0, {});
    EXPECT_EQ(PMBus_GroupCmd(1, 0, 0, records, 0, 0), 0);
    EXPECT_EQ(only_frame().payload, (Bytes{0, 0, 0})) << "the header alone";

    mark();
    // The first record is well formed and the second starts at index 4 with L = 0. Each length
    // must be checked while walking the records, before anything is sent.
    uint8_t bad[] = {1, 0x40, 0x01, 0x80, 0, 0x41, 0x01};
    EXPECT_EQ(PMBus_GroupCmd(1, 0, 0, bad, 2, 0), ERR_DATA_FORMAT) << "L = 0";
    // 33 is one above the block limit, and the array is long enough to hold the 36 bytes such a
    // record would take.
    uint8_t long_record[40] = {33};
    EXPECT_EQ(PMBus_GroupCmd(1, 0, 0, long_record, 1, 0), ERR_DATA_FORMAT) << "L = 33";
    EXPECT_EQ(PMBus_GroupCmd(1, 0, 0, nullptr, 1, 0), ERR_PARAMETER_NULL);
    EXPECT_TRUE(frames().empty());

    // The largest group: 255 records of 32 data bytes.
    std::vector<uint8_t> big;
    // Every record takes 35 bytes, and 255 is the largest count that fits the one-byte field.
    for (int i = 0; i < 255; ++i) {
        big.push_back(32);
        big.push_back(static_cast<uint8_t>(i));
        big.push_back(0x21);
        big.insert(big.end(), 32, static_cast<uint8_t>(i));
    }
    reply(0x03AD, 0, {});
    EXPECT_EQ(PMBus_GroupCmd(1, 0, 0, big.data(), 255, 0), 0);
    ASSERT_EQ(frames().size(), 1u);
    // Three header bytes and 255 times 35 make 8928 bytes, and all of them must arrive as a single
    // frame.
    EXPECT_EQ(frames()[0].payload.size(), 3u + 255 * 35);
}

TEST_F(PmbusWire, AlertAndControlReturnZero) {
    uint8_t alert = 0;
    reply(0x03AE, 1, {});
    // The alert level comes in the reply's status byte, so it goes to the pointer and the call
    // itself returns 0.
    EXPECT_EQ(PMBus_GetAlert(1, 0, 0, &alert), 0);
    EXPECT_EQ(alert, 1);
    reply(0x03AF, 7, {});
    EXPECT_EQ(PMBus_SetControl(1, 0, 1, 0x01), 0) << "whatever the status";
    // back() is needed because the alert request is also among the frames. The two bytes are the
    // channel and the control value.
    EXPECT_EQ(frames().back().payload, (Bytes{1, 1}));
    // Ignoring the status does not extend to a missing reply, which is still an error.
    EXPECT_EQ(PMBus_SetControl(1, 0, 1, 0x01), ERR_USB_READ) << "no reply";
    EXPECT_EQ(PMBus_SetControl(2, 0, 1, 0x01), ERR_DEVICE_NOT_AVAILABLE);
    // Channel 2 is out of range and is reported with the null-pointer code, although no pointer is
    // passed.
    EXPECT_EQ(PMBus_HardInit(1, 0, 2, 100000, 0), ERR_PARAMETER_NULL);
}

}  // namespace
