// SMBus calls against a scripted adapter: payloads, the reply's status byte
// as the result, where reply data go, and the short reply reader.
#include <functional>
#include <string>

#include "ControlSMBus.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// Every test starts from a scripted adapter whose board 0 has been scanned and opened. From there
// a test queues replies with reply() or raw bytes with answer(), makes the call, and then looks at
// the frames and transfers that came of it.
class SmbusWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        // The scan has to find exactly one adapter before the open is tried: && stops at a failed
        // scan, so the callback then yields false without touching board 0.
        start([] { return SMBus_ScanDevice(1) == 1 && SMBus_OpenDevice(1, 0, 0) == ERR_SUCCESS; });
    }
};

struct Sent {
    std::string what;
    // A std::function, so that rows can capture the test's local buffers by reference. Each row's
    // call runs three times, once per status, and must give the same payload every time.
    std::function<int32_t()> call;
    uint32_t message;
    Bytes payload;
};

TEST_F(SmbusWire, RequestsReturnTheReplysStatusByte) {
    uint8_t byte = 0;
    uint16_t word = 0;
    // Only the first three bytes are set, the rest are zero. The array has 255 bytes because the
    // last step of the test sends it whole.
    uint8_t block[255] = {1, 2, 3};
    uint8_t count = 0;
    // Multi-byte numbers go out high byte first: 100000 is 0x000186A0 and appears as 0, 0x01,
    // 0x86, 0xA0, and the word 0x1234 as 0x12, 0x34.
    const Sent cases[] = {
        {"hard init", [] { return SMBus_HardInit(1, 0, 1, 100000, 0x22); }, 0x0380, {1, 0, 0x01, 0x86, 0xA0, 0x22}},
        {"quick command", [] { return SMBus_QuickCommand(1, 0, 0, 0x50); }, 0x0381, {0, 0x50}},
        {"write byte", [] { return SMBus_WriteByte(1, 0, 1, 0x50, 0xAB, 1); }, 0x0382, {1, 0x50, 0xAB, 1}},
        {"read byte", [&] { return SMBus_ReadByte(1, 0, 0, 0x50, &byte, 0); }, 0x0383, {0, 0x50, 0}},
        {"write byte protocol", [] { return SMBus_WriteByteProtocol(1, 0, 0, 0x50, 0x10, 0x7F, 1); }, 0x0384,
         {0, 0x50, 0x10, 0x7F, 1}},
        {"write word protocol", [] { return SMBus_WriteWordProtocol(1, 0, 0, 0x50, 0x21, 0x1234, 0); }, 0x0385,
         {0, 0x50, 0x21, 0x12, 0x34, 0}},
        {"read byte protocol", [&] { return SMBus_ReadByteProtocol(1, 0, 0, 0x50, 0x10, &byte, 1); }, 0x0386,
         {0, 0x50, 0x10, 1}},
        {"read word protocol", [&] { return SMBus_ReadWordProtocol(1, 0, 0, 0x50, 0x8B, &word, 0); }, 0x0387,
         {0, 0x50, 0x8B, 0}},
        {"process call", [&] { return SMBus_ProcessCall(1, 0, 0, 0x50, 0x30, 0xBEEF, &word, 1); }, 0x0388,
         {0, 0x50, 0x30, 0xBE, 0xEF, 1}},
        {"block write: PEC before the data", [&] { return SMBus_BlockWrite(1, 0, 0, 0x50, 0x40, block, 3, 1); },
         0x0389, {0, 0x50, 0x40, 3, 1, 1, 2, 3}},
        {"empty block write", [&] { return SMBus_BlockWrite(1, 0, 0, 0x50, 0x40, block, 0, 0); }, 0x0389,
         {0, 0x50, 0x40, 0, 0}},
        {"block read", [&] { return SMBus_BlockRead(1, 0, 0, 0x50, 0x41, block, &count, 0); }, 0x038A,
         {0, 0x50, 0x41, 0}},
        {"block process call", [&] { return SMBus_BlockProcessCall(1, 0, 1, 0x50, 0x42, block, 2, block, &count, 1); },
         0x038B, {1, 0x50, 0x42, 2, 1, 1, 2}},
    };
    for (const Sent& c : cases) {
        SCOPED_TRACE(c.what);
        // 255 shows that the status is widened as an unsigned byte: it comes back as 255 and not
        // as -1, so a status cannot be taken for one of the negative library errors.
        for (uint8_t status : {0, 7, 255}) {
            mark();
            // The replies carry no data on purpose. The block read and block process call rows
            // store into the same array that other rows send, so reply data would change the
            // payload expected on the next pass.
            reply(c.message, status, {});
            EXPECT_EQ(c.call(), status) << "the adapter's status, unchanged";
            const sim::ReceivedFrame f = only_frame();
            EXPECT_EQ(f.message, c.message);
            EXPECT_EQ(f.pack, 0);
            EXPECT_EQ(f.payload, c.payload);
            const auto reads = transfers(sim::Op::BulkRead);
            // An ASSERT, because reads[0] is indexed right below and must exist.
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_EQ(reads[0].size, 512);
            EXPECT_EQ(reads[0].timeout, 100);
        }
    }
    // A block write of 255 bytes: no limit of 32 in this family.
    mark();
    reply(0x0389, 0, {});
    EXPECT_EQ(SMBus_BlockWrite(1, 0, 0, 0x50, 0x40, block, 255, 0), 0);
    // Five fixed bytes (the index, the address 0x50, the command 0x40, the count and the PEC flag)
    // plus 255 data bytes make 260.
    EXPECT_EQ(only_frame().payload.size(), 260u);
}

TEST_F(SmbusWire, ReadDataLandsWhereTheCallSays) {
    uint8_t byte = 0;
    // The status is 3, not 0, and the data byte is still stored: a nonzero status does not hold
    // back what the reply carried.
    reply(0x0383, 3, {0x5A});
    EXPECT_EQ(SMBus_ReadByte(1, 0, 0, 0x50, &byte, 0), 3);
    EXPECT_EQ(byte, 0x5A);

    uint16_t word = 0;
    // Unlike the words in requests, which go out high byte first, a word in a reply has its low
    // byte first: 0x34, 0x12 is read as 0x1234.
    reply(0x0387, 0, {0x34, 0x12});
    EXPECT_EQ(SMBus_ReadWordProtocol(1, 0, 0, 0x50, 0, &word, 0), 0);
    EXPECT_EQ(word, 0x1234) << "bytes in arrival order on a little-endian host";

    uint8_t block[300];
    // The fill marks untouched bytes. After a reply of seven bytes, block[7] must still be 0xEE.
    std::fill(block, block + 300, 0xEE);
    uint8_t count = 0;
    reply(0x038A, 0, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(SMBus_BlockRead(1, 0, 0, 0x50, 0, block, &count, 0), 0);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(Bytes(block, block + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 0xEE}));

    uint8_t alert = 9;
    // For the alert call the status byte is the answer itself: it goes to the caller's variable
    // and the call returns 0. Starting alert at 9 makes the store visible.
    reply(0x038C, 1, {});
    EXPECT_EQ(SMBus_GetAlert(1, 0, 0, &alert), 0);
    EXPECT_EQ(alert, 1);
}

// Replies longer than the destination are cut to it; a block's count says
// what was stored.
TEST_F(SmbusWire, LongRepliesAreCutToTheDestination) {
    // The second element is a guard: three bytes arrive for a one-byte destination, and only the
    // first may be written.
    uint8_t bytes[2] = {0, 0xEE};
    reply(0x0383, 0, {0x11, 0x22, 0x33});
    EXPECT_EQ(SMBus_ReadByte(1, 0, 0, 0x50, bytes, 0), 0);
    EXPECT_EQ(bytes[1], 0xEE);
    uint16_t words[2] = {0, 0xEEEE};
    reply(0x0387, 0, {1, 2, 3, 4});
    EXPECT_EQ(SMBus_ReadWordProtocol(1, 0, 0, 0x50, 0, words, 0), 0);
    EXPECT_EQ(words[1], 0xEEEE);
    // One byte more than a block read may store. The count is a single byte, so 300 bytes are cut
    // to 255, filling block[0] to block[254] and leaving the guard at block[255].
    uint8_t block[256];
    block[255] = 0xEE;
    uint8_t count = 0;
    reply(0x038A, 0, Bytes(300, 0x42));
    EXPECT_EQ(SMBus_BlockRead(1, 0, 0, 0x50, 0, block, &count, 0), 0);
    EXPECT_EQ(count, 255);
    EXPECT_EQ(block[254], 0x42);
    EXPECT_EQ(block[255], 0xEE);
    // A header that announces more than arrived: only what arrived.
    answer({0, 0, 0x03, 0x8A, 0, 0, 5, 0x61, 0x62});
    EXPECT_EQ(SMBus_BlockRead(1, 0, 0, 0x50, 0, block, &count, 0), 0);
    EXPECT_EQ(count, 2);
    // The header announced 5 bytes and 2 came. block[2] still holds 0x42 from the read before, so
    // nothing was written past the second byte.
    EXPECT_EQ(block[2], 0x42);
}

TEST_F(SmbusWire, ShortOrMissingRepliesAreMinus6AndWriteNothing) {
    uint8_t byte = 0x77, count = 0x77;
    uint8_t block[4] = {0x77};
    // The header takes seven bytes: four of message, one of status, two of size. Six cannot hold
    // it. This is the only reply queued, so the calls after the first find nothing to read.
    answer({0, 0, 0x03, 0x83, 0, 0});  // 6 bytes
    EXPECT_EQ(SMBus_ReadByte(1, 0, 0, 0x50, &byte, 0), ERR_USB_READ);
    EXPECT_EQ(SMBus_BlockRead(1, 0, 0, 0x50, 0, block, &count, 0), ERR_USB_READ) << "no reply";
    EXPECT_EQ(byte, 0x77);
    EXPECT_EQ(count, 0x77);
    EXPECT_EQ(block[0], 0x77);
    uint8_t alert = 0x77;
    EXPECT_EQ(SMBus_GetAlert(1, 0, 0, &alert), ERR_USB_READ);
    EXPECT_EQ(alert, 0x77);
    EXPECT_EQ(SMBus_QuickCommand(1, 0, 0, 0x50), ERR_USB_READ);
}

TEST_F(SmbusWire, ChecksComeBeforeTheBus) {
    uint8_t b = 0;
    // The index may be 0 or 1 and the clock 10000 to 400000. Values outside give the same error
    // code as a null pointer.
    EXPECT_EQ(SMBus_HardInit(1, 0, 2, 100000, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(SMBus_HardInit(1, 0, -1, 100000, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(SMBus_HardInit(1, 0, 0, 9999, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(SMBus_HardInit(1, 0, 0, 400001, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(SMBus_QuickCommand(2, 0, 0, 0), ERR_DEVICE_NOT_AVAILABLE);
    // The index and clock are wrong here too, but the device type is checked first. In the same
    // way the read on board 1 below reports the closed board and not its null buffer.
    EXPECT_EQ(SMBus_HardInit(2, 0, 5, 0, 0), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(SMBus_ReadByte(1, 1, 0, 0, nullptr, 0), ERR_NOT_OPEN);
    EXPECT_EQ(SMBus_ReadByte(1, 0, 0, 0, nullptr, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(SMBus_BlockRead(1, 0, 0, 0, 0, &b, nullptr, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(SMBus_BlockProcessCall(1, 0, 0, 0, 0, &b, 1, nullptr, &b, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(SMBus_GetAlert(1, 0, 0, nullptr), ERR_PARAMETER_NULL);
    EXPECT_TRUE(frames().empty());
    // Both ends of the clock range are accepted, and these are the first calls of the test that
    // reach the adapter.
    for (uint32_t hz : {10000u, 400000u}) {
        reply(0x0380, 0, {});
        EXPECT_EQ(SMBus_HardInit(1, 0, 0, hz, 0), 0);
    }
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(SMBus_QuickCommand(1, 0, 0, 0x50), ERR_USB_WRITE);
}

TEST_F(SmbusWire, TheReplyReaderFillsTheMessage) {
    // 505 is a 512-byte read less the seven header bytes, the most data one reply can bring.
    uint8_t data[505];
    S_MSG msg{};
    msg.lParam = data;
    reply(0x1234, 9, {7, 8});
    ASSERT_EQ(SMBus_USB_ReadData(0, &msg), 0);
    EXPECT_EQ(msg.message, 0x1234);
    EXPECT_EQ(msg.status, 9);
    EXPECT_EQ(msg.size, 2);
    EXPECT_EQ(data[1], 8);
    // A value other than 0, so that the check below shows the failed read clearing the field. The
    // one queued reply was used up by the first read.
    msg.message = 5;
    EXPECT_EQ(SMBus_USB_ReadData(0, &msg), ERR_USB_READ);
    EXPECT_EQ(msg.message, 0);
    EXPECT_EQ(SMBus_USB_ReadData(0, nullptr), ERR_PARAMETER_NULL);
}

}  // namespace
