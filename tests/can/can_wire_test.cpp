// CAN queues, driver requests and VCI calls against a scripted adapter that
// answers only what a test queues; no reader thread runs here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ControlCAN.h"
#include "can_buffer.h"
#include "can_driver.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the CAN code from the bottom up: first the ring queues, then the functions that pack and
// decode frames, then VCI calls whose bytes are compared with expected ones. A fixture test queues
// the adapter's replies, makes the call on the same thread, and then reads back what was sent and
// what the error entry holds. Replies must therefore be queued before the call that consumes them,
// one for each request. The two constants are the accepting status bytes: kInitOk for
// initialisation, filter and reset, kWriteOk for transmits.
constexpr uint8_t kInitOk = 41, kWriteOk = 43;

// ---- queues -------------------------------------------------------------------------

VCI_CAN_OBJ frame(uint32_t id) {
    VCI_CAN_OBJ o{};
    o.ID = id;
    o.DataLen = 1;
    o.Data[0] = static_cast<uint8_t>(id);
    return o;
}

TEST(CanQueue, HoldsTenThousandAndDropsTheOldest) {
    auto q = std::make_unique<VCI_CAN_SqQueue>();
    EXPECT_EQ(VCI_CAN_InitQueue(q.get()), 1);
    EXPECT_EQ(VCI_CAN_QueueLength(q.get()), 0);
    // Preloaded with an ID that is never queued, so a failed dequeue that still wrote to the
    // record would show.
    VCI_CAN_OBJ out = frame(0xABC);
    EXPECT_EQ(VCI_CAN_DeQueue(q.get(), &out), 0);
    EXPECT_EQ(out.ID, 0xABCu) << "an empty queue leaves the record alone";

    for (uint32_t i = 1; i <= 10000; ++i) ASSERT_EQ(VCI_CAN_EnQueue(q.get(), frame(i)), 1);
    EXPECT_EQ(VCI_CAN_QueueLength(q.get()), 10000);
    // Enqueueing on a full queue still returns 1, so the return value does not reveal the loss.
    // Only the unchanged length and the next ID out show that frame 1 made room for frame 10001.
    EXPECT_EQ(VCI_CAN_EnQueue(q.get(), frame(10001)), 1);
    EXPECT_EQ(VCI_CAN_QueueLength(q.get()), 10000);
    ASSERT_EQ(VCI_CAN_DeQueue(q.get(), &out), 1);
    EXPECT_EQ(out.ID, 2u) << "the first frame was dropped";

    // Across the wrap point, first in first out with the right length.
    VCI_CAN_InitQueue(q.get());
    // Each round puts in 700 and takes out 650, so the backlog grows by 50. It peaks at 29 * 50 +
    // 700 = 2150, far below 10000, so nothing is dropped and every ID must come out in sequence.
    uint32_t next_in = 0, next_out = 0;
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 700; ++i) VCI_CAN_EnQueue(q.get(), frame(next_in++));
        for (int i = 0; i < 650; ++i) {
            ASSERT_EQ(VCI_CAN_DeQueue(q.get(), &out), 1);
            ASSERT_EQ(out.ID, next_out++);
        }
        ASSERT_EQ(VCI_CAN_QueueLength(q.get()), static_cast<int32_t>(next_in - next_out));
    }
    // After 21000 writes and 19500 reads, 1500 frames remain. The write position has gone round
    // twice and the read position once, so tail is numerically below head, and a length taken as
    // plain tail minus head would be negative here.
    EXPECT_LT(q->tail, q->head) << "the test went past the wrap point";

    // The stream queue behaves the same.
    auto s = std::make_unique<CAN_SqQueue>();
    CAN_InitQueue(s.get());
    CanRxMsg m{};
    // Two more than the queue holds: IDs 0 and 1 are overwritten, which leaves 2 as the oldest.
    for (uint32_t i = 0; i < 10002; ++i) {
        m.StdId = i;
        CAN_EnQueue(s.get(), m);
    }
    EXPECT_EQ(CAN_QueueLength(s.get()), 10000);
    ASSERT_EQ(CAN_DeQueue(s.get(), &m), 1);
    EXPECT_EQ(m.StdId, 2u);
}

// ---- packing and decoding ----------------------------------------------------------------

TEST(CanDriver, PacksFrames) {
    uint8_t buf[16];
    CanTxMsg t{};
    t.StdId = 0x123;
    t.DLC = 2;
    t.Data[0] = 0xAB;
    t.Data[1] = 0xCD;
    t.Channel = 1;
    // The first byte carries the length in its high nibble, 8 for extended, 4 for remote and the
    // channel in the low two bits. Length 2 on channel 1 gives 0x21. The identifier follows low
    // byte first, in two bytes for a standard frame, so the total is 1 + 2 + 2 = 5.
    ASSERT_EQ(CopyCanData(buf, &t, 100), 5);
    EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0x21, 0x23, 0x01, 0xAB, 0xCD}));
    EXPECT_EQ(CopyCanData(buf, &t, 6), 0) << "2 + 5 bytes must fit, whatever the frame needs";
    EXPECT_EQ(CopyCanData(buf, &t, 7), 5);

    CanTxMsg x{};
    // IDE and RTR count as flags whatever their non-zero value: 4 becomes bit 3 and 2 becomes bit
    // 2 of the first byte. With the length cut from 12 to 8 and channel 2, that byte is 0x80 + 8 +
    // 4 + 2 = 0x8E, and the frame takes 1 + 4 + 8 = 13 bytes.
    x.IDE = 4;
    x.ExtId = 0x12345678;
    x.DLC = 12;
    x.RTR = 2;
    x.Channel = 2;
    for (int i = 0; i < 8; ++i) x.Data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(CopyCanData(buf, &x, 100), 13);
    EXPECT_EQ(Bytes(buf, buf + 13), (Bytes{0x8E, 0x78, 0x56, 0x34, 0x12, 0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(CanDriver, DecodesRecords) {
    // A record is the same first byte, a 2 or 4 byte identifier, a 4-byte timestamp with its low
    // byte first, then the data. The inputs set spare identifier bits on purpose: 0xFFFF must come
    // out as 0x7FF (11 bits), and a top byte of 0xF2 as 0x12 (29 bits). A remote record keeps its
    // length of 3 but has no data bytes, so it uses 1 + 2 + 4 = 7.
    const struct {
        const char* name;
        Bytes record;
        int32_t used;
        uint32_t id;
        uint32_t stamp;
        uint8_t len, ext, remote;
        Bytes data;
    } cases[] = {
        {"standard", {0x21, 0x23, 0x01, 0x10, 0, 0, 0, 0xAB, 0xCD}, 9, 0x123, 0x10, 2, 0, 0, {0xAB, 0xCD}},
        {"remote with length 3", {0x35, 0xFF, 0xFF, 1, 2, 3, 4}, 7, 0x7FF, 0x04030201, 3, 0, 1, {}},
        {"length 12 takes 8", {0xC1, 0x01, 0x00, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 15, 0x001, 0, 8, 0, 0,
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"extended", {0x1A, 0x78, 0x56, 0x34, 0xF2, 9, 0, 0, 0, 0x55}, 10, 0x12345678, 9, 1, 1, 0, {0x55}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VCI_CAN_OBJ o{};
        Bytes rec = c.record;
        // The return value is the number of bytes consumed, which is what a caller needs to find
        // the next record in a buffer of several.
        EXPECT_EQ(CanDataTran(rec.data(), &o), c.used);
        EXPECT_EQ(o.ID, c.id);
        EXPECT_EQ(o.TimeStamp, c.stamp);
        EXPECT_EQ(o.TimeFlag, 1);
        EXPECT_EQ(o.DataLen, c.len);
        EXPECT_EQ(o.ExternFlag, c.ext);
        EXPECT_EQ(o.RemoteFlag, c.remote);
        EXPECT_EQ(Bytes(o.Data, o.Data + c.data.size()), c.data);
    }
}

TEST(CanDriver, TablesAndText) {
    EXPECT_EQ(GetBaudRate(0x00, 0x1C), 500000);
    EXPECT_EQ(GetBaudRate(0xBF, 0xFF), 5000);
    // An unknown timing pair gives rate 0, and an unknown rate gives table number 0. There is no
    // separate error value, and InitSendsTimingThenTheFilter expects 1 Mbit/s timing for this same
    // pair.
    EXPECT_EQ(GetBaudRate(0x00, 0x00), 0);
    EXPECT_EQ(CAN_GetBaudRateNum(500000), 4);
    EXPECT_EQ(CAN_GetBaudRateNum(666000), 23);
    EXPECT_EQ(CAN_GetBaudRateNum(12345), 0);
    // Row 4 is the number returned above for 500000, and its prescaler of 12 is the value the 500
    // kbit/s initialisation sends.
    EXPECT_EQ(CAN_BaudRateInitTab[4].PreScale, 12);
    EXPECT_EQ(CanBaudRateTable[14].BaudRate, 1000u);
    uint8_t text[12];
    // The filler makes the string comparison depend on HexToString writing its own terminator. The
    // value fills eight digits, 00001A2B, and the remaining two of the requested ten are padded
    // with zeros on the right.
    std::memset(text, 'z', sizeof text);
    HexToString(0x1A2B, text, 10);
    EXPECT_STREQ((char*)text, "00001A2B00");
    // Device 30 and channel 2 are each one past the last valid index. They give the same -1 as a
    // valid channel without a thread, so callers can't tell the cases apart.
    EXPECT_EQ(WaitForThreadExit(30, 0), -1);
    EXPECT_EQ(WaitForThreadExit(0, 2), -1);
    EXPECT_EQ(WaitForThreadExit(0, 0), -1) << "no thread";
}

// ---- VCI calls on a scripted adapter -------------------------------------------------

class CanWire : public ::testing::Test {
protected:
    // The scan and the open run while the adapter still answers for itself. Once it is silent, a
    // request gets only what the test has queued. The final mark keeps the traffic of these two
    // calls out of frames().
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        ASSERT_EQ(VCI_ScanDevice(1), 1u);
        ASSERT_EQ(VCI_OpenDevice(VCI_USBCAN2, 0, 0), 1u);
        sim::set_silent(0, true);
        mark();
    }
    // Remembers a position in the adapter's log instead of clearing it. Call it again before each
    // case, or frames() also returns the requests of earlier ones.
    void mark() { before = sim::received_frames(0).size(); }
    std::vector<sim::ReceivedFrame> frames() const {
        auto all = sim::received_frames(0);
        return {all.begin() + static_cast<long>(before), all.end()};
    }
    static void status(uint8_t s) { sim::queue_in(0, sim::Endpoint::BulkIn, {s}); }
    // Reading clears the entry, so a second call returns code 0. A test that checks several fields
    // must keep the returned copy. The record starts zeroed and the call's result is ignored, so a
    // refused read also looks like "no error".
    static VCI_ERR_INFO take_error(uint32_t dev = 0, uint32_t ch = 0) {
        VCI_ERR_INFO e{};
        VCI_ReadErrInfo(VCI_USBCAN2, dev, ch, &e);
        return e;
    }
    static VCI_INIT_CONFIG config(uint8_t t0 = 0x00, uint8_t t1 = 0x1C) {
        VCI_INIT_CONFIG c{};
        c.Timing0 = t0;
        c.Timing1 = t1;
        return c;
    }
    size_t before = 0;
};

TEST_F(CanWire, InitSendsTimingThenTheFilter) {
    const struct {
        const char* name;
        VCI_INIT_CONFIG cfg;
        uint32_t channel;
        // Segment and SJW values travel as the count minus one, the prescaler as it is, high byte
        // first. For 500 kbit/s, 2 and 1 mean 3 and 2 quanta: (1 + 3 + 2) * 12 * 500000 = 36 MHz.
        // The 1 Mbit/s row agrees: (1 + 5 + 3) * 4 * 1000000.
        Bytes init;    // bytes 7..13: mode, SJW, BS1, BS2, prescaler, relay
        Bytes filter;  // the whole filter payload
    } cases[] = {
        {"500 kbit/s, accept all", config(), 0, {0, 0, 2, 1, 0, 12, 0},
         {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"unknown pair: 1 Mbit/s, channel 2", config(0, 0), 1, {0, 0, 4, 2, 0, 4, 0},
         {2, 14, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"standard filter 0x123", [] {
             VCI_INIT_CONFIG c = config();
             c.Filter = 1;
             // This is 0x123 << 21. AccMask has 1 for "don't care" while the wire mask has 1 for
             // "must match", so 0x001FFFFF is inverted to 0xFFE00000. The added 4 makes the frame
             // format count as well.
             c.AccCode = 0x24600000;
             c.AccMask = 0x001FFFFF;
             c.Mode = 1;
             return c;
         }(), 0, {2, 0, 2, 1, 0, 12, 0}, {1, 0, 0, 1, 0x24, 0x60, 0, 0, 0xFF, 0xE0, 0x00, 0x04, 0, 1, 1}},
        {"extended filter 0x12345678", [] {
             VCI_INIT_CONFIG c = config();
             c.Filter = 1;
             // This is 0x12345678 << 3. The wire adds 4 to the identifier to mark it extended, so
             // C0 becomes C4, and the inverted mask FFFFFFF8 becomes FFFFFFFC.
             c.AccCode = 0x91A2B3C0;
             c.AccMask = 0x00000007;
             c.Mode = 2;
             return c;
         }(), 0, {3, 0, 2, 1, 0, 12, 0}, {1, 0, 0, 1, 0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0xFF, 0xFF, 0xFC, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        // One status for the timing request and one for the filter request that follows it.
        status(kInitOk);
        status(kInitOk);
        VCI_INIT_CONFIG cfg = c.cfg;
        ASSERT_EQ(VCI_InitCAN(VCI_USBCAN2, 0, c.channel, &cfg), 1u);
        auto f = frames();
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].message, 0x0B00u);
        ASSERT_EQ(f[0].payload.size(), 14u);
        EXPECT_EQ(f[0].payload[0], c.channel + 1);
        EXPECT_EQ(Bytes(f[0].payload.begin() + 1, f[0].payload.begin() + 7), (Bytes{0, 0, 0, 1, 1, 1}));
        EXPECT_EQ(Bytes(f[0].payload.begin() + 7, f[0].payload.end()), c.init);
        EXPECT_EQ(f[1].message, 0x0B02u);
        EXPECT_EQ(f[1].payload, c.filter);
    }
    // A refused initialisation leaves 0x4000 in the entry and sends no filter.
    mark();
    status(42);
    VCI_INIT_CONFIG cfg = config();
    EXPECT_EQ(VCI_InitCAN(VCI_USBCAN2, 0, 1, &cfg), 0u);
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_EQ(take_error(0, 1).ErrCode, 0x4000u);
    EXPECT_EQ(take_error(0, 1).ErrCode, 0u) << "reading clears the entry";
}

TEST_F(CanWire, InitExEncodesTheCounts) {
    // The rows sit on and just beyond the limits. BS1 16 and BS2 8 are sent as 15 and 7, but 17
    // and 9 fall back to 0. Prescaler 0 becomes 1, 1024 is sent as 0x0400 and 1025 becomes 0.
    // Unlike VCI_InitCAN, which turns mode 1 into 2, mode 1 is sent unchanged here.
    const struct {
        uint32_t brp;
        uint8_t sjw, bs1, bs2, mode;
        Bytes tail;  // mode, SJW, BS1, BS2, prescaler (2), relay
    } cases[] = {
        {0, 1, 16, 8, 7, {3, 0, 15, 7, 0, 1, 9}},
        {1025, 0, 17, 9, 1, {1, 0, 0, 0, 0, 0, 9}},
        {1024, 4, 3, 2, 0, {0, 3, 2, 1, 0x04, 0x00, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brp);
        mark();
        status(kInitOk);
        VCI_INIT_CONFIG_EX x{};
        x.CAN_BRP = c.brp;
        x.CAN_SJW = c.sjw;
        x.CAN_BS1 = c.bs1;
        x.CAN_BS2 = c.bs2;
        x.CAN_Mode = c.mode;
        x.CAN_ABOM = 3;  // bit 0 only
        x.CAN_RELAY = 9;
        ASSERT_EQ(VCI_InitCANEx(VCI_USBCAN2, 0, 0, &x), 1u);
        auto f = frames();
        ASSERT_EQ(f.size(), 1u) << "no filter message";
        EXPECT_EQ(Bytes(f[0].payload.begin() + 1, f[0].payload.begin() + 7), (Bytes{0, 1, 0, 0, 0, 0}));
        EXPECT_EQ(Bytes(f[0].payload.begin() + 7, f[0].payload.end()), c.tail);
    }
}

TEST_F(CanWire, TransmitPacksFramesInOneRequest) {
    VCI_CAN_OBJ f[3] = {};
    f[0].ID = 0x123;
    f[0].DataLen = 2;
    f[0].Data[0] = 0xAB;
    f[0].Data[1] = 0xCD;
    f[1].ID = 0x7FF;
    f[1].RemoteFlag = 1;
    f[1].DataLen = 5;
    f[2].ID = 0x12345678;
    f[2].ExternFlag = 1;
    f[2].DataLen = 2;
    f[2].Data[0] = 1;
    f[2].Data[1] = 2;
    // Channel index 1 is wire channel 2, hence the low bits of 0x22, 0x06 and 0x2A. The remote
    // frame asks for 5 bytes but is packed with length 0 and no data, so it takes three bytes.
    status(kWriteOk);
    ASSERT_EQ(VCI_Transmit(VCI_USBCAN2, 0, 1, f, 3), 3u);
    auto w = frames();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].message, 0x0B04u);
    EXPECT_EQ(w[0].pack, 0);
    EXPECT_EQ(w[0].payload, (Bytes{0x22, 0x23, 0x01, 0xAB, 0xCD, 0x06, 0xFF, 0x07, 0x2A, 0x78, 0x56, 0x34, 0x12, 1, 2}));

    // SendType 5 takes the other identifier.
    mark();
    f[0].SendType = 5;
    status(kWriteOk);
    ASSERT_EQ(VCI_Transmit(VCI_USBCAN2, 0, 0, f, 1), 1u);
    EXPECT_EQ(frames().at(0).message, 0x0B0Cu);
    // A refused write stores 0x4000.
    mark();
    f[0].SendType = 0;
    status(44);
    EXPECT_EQ(VCI_Transmit(VCI_USBCAN2, 0, 0, f, 1), 0u);
    EXPECT_EQ(take_error(0, 0).ErrCode, 0x4000u);
    EXPECT_EQ(VCI_Transmit(VCI_USBCAN2, 0, 0, f, 0), 0u) << "nothing to send";
    EXPECT_EQ(VCI_Transmit(VCI_USBCAN2, 0, 0, nullptr, 1), 0u);
}

// 34264 standard frames of 8 bytes (11 bytes each) make 376904 bytes: four
// requests, each filled up to the 102793-byte cap.
TEST_F(CanWire, TransmitBatchesByTheRequestCap) {
    std::vector<VCI_CAN_OBJ> f(34264);
    for (size_t i = 0; i < f.size(); ++i) {
        f[i].ID = static_cast<uint32_t>(i & 0x7FF);
        f[i].DataLen = 8;
    }
    // One status for each expected request; a fifth request would find no reply.
    for (int i = 0; i < 4; ++i) status(kWriteOk);
    ASSERT_EQ(VCI_Transmit(VCI_USBCAN2, 0, 0, f.data(), static_cast<uint32_t>(f.size())), 34264u);
    auto w = frames();
    ASSERT_EQ(w.size(), 4u);
    size_t total = 0;
    for (const auto& r : w) {
        EXPECT_LE(r.payload.size(), 102793u);
        total += r.payload.size();
    }
    EXPECT_EQ(total, 34264u * 11);
    // 9344 frames fill 102784 bytes and leave 9, too few for another 11-byte frame. Frames are
    // never split across requests, so three full ones carry 28032 and the last carries the
    // remaining 6232.
    EXPECT_EQ(w[0].payload.size(), 9344u * 11);
}

TEST_F(CanWire, WriteDataRefusesMoreThanOneRequestHolds) {
    uint8_t text[64] = {};
    // CAN_Data is a global, so what is set here outlives the test. On refusal the driver writes
    // its message into p_getDataBuff.
    CAN_Data.deviceNumber = 0;
    CAN_Data.p_getDataBuff = text;
    // Even the shortest frame takes 3 bytes, so 34265 frames need at least 102795, more than the
    // 102793 of one request. The count alone is enough to refuse before anything is sent.
    CAN_Data.dataLenght = 34265;
    CAN_Data.DataIndex = 0;
    EXPECT_EQ(CAN_WriteData(&CAN_Data), -2);
    EXPECT_STREQ((char*)text, "Request write data is too more!");
    EXPECT_TRUE(frames().empty());
    // The global must not keep pointing at the local text buffer after this test returns.
    CAN_Data.p_getDataBuff = nullptr;
    status(kInitOk);
    // At this level the channel goes out exactly as given; 7 is neither shifted by one nor
    // refused.
    EXPECT_EQ(CAN_Reset(0, 7), 0);
    EXPECT_EQ(frames().back().message, 0x0B12u);
    EXPECT_EQ(frames().back().payload, Bytes{7});
}

TEST_F(CanWire, SetFilter) {
    // The identifier is shifted left by 21 (standard) or 3 (extended), then 4 is added for
    // extended and 2 for remote. The mask is built the same way and, unlike AccMask, is not
    // inverted. In list mode the identifier part of the mask is dropped, leaving 4 + 2 = 6. The
    // first member of the configuration is sent as the last byte.
    const struct {
        const char* name;
        VCI_FILTER_CONFIG f;
        uint32_t channel;
        Bytes payload;
    } cases[] = {
        {"standard mask", {1, 3, 0, 0, 0x123, 0, 0, 0x7FF, 1, 0, 0}, 0,
         {1, 3, 0, 1, 0x24, 0x60, 0, 0, 0xFF, 0xE0, 0, 4, 0, 0, 1}},
        {"channel 2, index 15", {1, 15, 0, 1, 0x12345678, 1, 0, 0x1FFFFFFF, 1, 1, 0}, 1,
         {2, 15, 0, 1, 0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 1}},
        {"list mode keeps only the mask bits", {0, 2, 1, 0, 0x123, 0, 1, 0x7FF, 1, 1, 0}, 0,
         {1, 2, 1, 1, 0x24, 0x60, 0, 2, 0, 0, 0, 6, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        status(kInitOk);
        VCI_FILTER_CONFIG f = c.f;
        ASSERT_EQ(VCI_SetFilter(VCI_USBCAN2, 0, c.channel, &f), 1u);
        ASSERT_EQ(frames().size(), 1u);
        EXPECT_EQ(frames()[0].message, 0x0B02u);
        EXPECT_EQ(frames()[0].payload, c.payload);
    }
}

TEST_F(CanWire, StatusBitsCollectInTheErrorEntry) {
    // Builds a 25-byte reply: 7 leading bytes, then the 18 that the length field announces, made
    // of 2 + 4 + 4 with the high byte first and eight single bytes. Those count from 10 to 17, so
    // each value checked below gives away its position.
    auto reply = [](uint16_t buffer, uint32_t esr, uint32_t tsr) {
        Bytes r = {0, 0, 0x0B, 0x0F, 50, 0, 18, uint8_t(buffer >> 8), uint8_t(buffer),
                   uint8_t(esr >> 24), uint8_t(esr >> 16), uint8_t(esr >> 8), uint8_t(esr),
                   uint8_t(tsr >> 24), uint8_t(tsr >> 16), uint8_t(tsr >> 8), uint8_t(tsr)};
        for (uint8_t b = 10; b < 18; ++b) r.push_back(b);
        return r;
    };
    VCI_CAN_STATUS s{};
    sim::queue_in(0, sim::Endpoint::BulkIn, reply(1, 0, 0));
    ASSERT_EQ(VCI_ReadCANStatus(VCI_USBCAN2, 0, 0, &s), 1u);
    EXPECT_EQ(s.BufferSize, 1u);
    EXPECT_EQ(s.ErrInterrupt, 10);
    EXPECT_EQ(s.regMode, 14);
    EXPECT_EQ(s.regTECounter, 17);
    EXPECT_EQ(frames().back().message, 0x0B0Eu);
    EXPECT_EQ(frames().back().payload, Bytes{1});
    VCI_ERR_INFO e = take_error();
    EXPECT_EQ(e.ErrCode, 0x0001u);
    EXPECT_EQ(take_error().ErrCode, 0u);

    // Each register contributes to one code: together they set the four bits from 0x02 to 0x10. A
    // buffer value of 100 leaves out the 0x0001 that a value of 1 produced above.
    sim::queue_in(0, sim::Endpoint::BulkIn, reply(100, 0x23, 0x4));
    ASSERT_EQ(VCI_ReadCANStatus(VCI_USBCAN2, 0, 0, &s), 1u);
    e = take_error();
    EXPECT_EQ(e.ErrCode, 0x001Eu);
    EXPECT_EQ(Bytes(e.Passive_ErrData, e.Passive_ErrData + 3), (Bytes{4, 0, 0}));
    EXPECT_EQ(e.ArLost_ErrData, 2);

    // A single-channel adapter asks for wire channel 1 and fills entry 0.
    sim::queue_in(0, sim::Endpoint::BulkIn, reply(100, 0x04, 0));
    ASSERT_EQ(VCI_ReadCANStatus(VCI_USBCAN1, 0, 1, &s), 1u);
    EXPECT_EQ(frames().back().payload, Bytes{1});
    EXPECT_EQ(take_error(0, 0).ErrCode, 0x0020u);

    // A short reply is a failed request.
    sim::queue_in(0, sim::Endpoint::BulkIn, Bytes(24, 0));
    EXPECT_EQ(VCI_ReadCANStatus(VCI_USBCAN2, 0, 1, &s), 0u);
    EXPECT_EQ(take_error(0, 0).ErrCode, 0x4000u);
}

// Indices the stores have no entry for are refused, never used.
TEST_F(CanWire, IndicesOutsideTheStoresAreRefused) {
    VCI_INIT_CONFIG cfg = config();
    VCI_CAN_OBJ f[1] = {};
    VCI_ERR_INFO e{};
    VCI_CAN_STATUS st{};
    VCI_FILTER_CONFIG fc{};
    // The first index past the end, one far beyond it, and the value that turns into -1 if it is
    // ever treated as signed.
    for (uint32_t dev : {30u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dev);
        EXPECT_EQ(VCI_OpenDevice(VCI_USBCAN2, dev, 0), 0u);
        EXPECT_EQ(VCI_InitCAN(VCI_USBCAN2, dev, 0, &cfg), 0u);
        EXPECT_EQ(VCI_StartCAN(VCI_USBCAN2, dev, 0), 0u);
        EXPECT_EQ(VCI_Transmit(VCI_USBCAN2, dev, 0, f, 1), 0u);
        // Receive has its own failure value because 0 already means that no frame was waiting.
        EXPECT_EQ(VCI_Receive(VCI_USBCAN2, dev, 0, f, 1, 0), 0xFFFFFFFFu);
        EXPECT_EQ(VCI_GetReceiveNum(VCI_USBCAN2, dev, 0), 0u);
        EXPECT_EQ(VCI_ClearBuffer(VCI_USBCAN2, dev, 0), 0u);
        EXPECT_EQ(VCI_ReadErrInfo(VCI_USBCAN2, dev, 0, &e), 0u);
        EXPECT_EQ(VCI_ReadCANStatus(VCI_USBCAN2, dev, 0, &st), 0u);
        EXPECT_EQ(VCI_SetFilter(VCI_USBCAN2, dev, 0, &fc), 0u);
        EXPECT_EQ(VCI_RegisterReceiveCallback(dev, [](uint32_t, uint32_t, uint32_t) {}), 0u);
        EXPECT_EQ(VCI_CloseDevice(VCI_USBCAN2, dev), 0u);
    }
    EXPECT_EQ(VCI_InitCAN(VCI_USBCAN2, 0, 2, &cfg), 0u);
    EXPECT_EQ(VCI_ReadErrInfo(VCI_USBCAN2, 0, 2, &e), 0u);
    EXPECT_EQ(VCI_GetReceiveNum(VCI_USBCAN2, 0, 2), 0u);
    EXPECT_EQ(VCI_InitCAN(VCI_USBCAN2, 0, 0, nullptr), 0u);
    EXPECT_EQ(VCI_ReadErrInfo(VCI_USBCAN2, 0, 0, nullptr), 0u);
    // Covers every call above: each was refused before any request reached the adapter.
    EXPECT_TRUE(frames().empty());
    // A wrong device type is stored where the store has room.
    EXPECT_EQ(VCI_InitCAN(7, 0, 1, &cfg), 0u);
    EXPECT_EQ(take_error(0, 1).ErrCode, 0x1000u);
    EXPECT_EQ(VCI_Receive(7, 0, 0, f, 1, 0), 0xFFFFFFFFu);
}

TEST_F(CanWire, BoardInformation) {
    VCI_BOARD_INFO b{};
    // Device 5 was never opened, yet the call succeeds: the answer depends on the device type
    // alone, which also decides the channel count.
    ASSERT_EQ(VCI_ReadBoardInfo(VCI_USBCAN1, 5, &b), 1u) << "no adapter is asked";
    EXPECT_EQ(b.can_Num, 1);
    EXPECT_EQ(b.fw_Version, 0x0193);
    EXPECT_EQ(b.in_Version, 0x0173);
    EXPECT_STREQ((char*)b.str_hw_Type, "Marbolte-II");
    EXPECT_EQ(Bytes(b.str_Serial_Num, b.str_Serial_Num + 12),
              (Bytes{0x30, 0x30, 0x30, 0x37, 0x30, 0x34, 0x32, 0x38, 0x10, 0x02, 0x29, 0x00}));
    EXPECT_TRUE(frames().empty());
    ASSERT_EQ(VCI_ReadBoardInfo(VCI_USBCAN2, 0, &b), 1u);
    EXPECT_EQ(b.can_Num, 2);
    EXPECT_EQ(VCI_ReadBoardInfo(9, 0, &b), 0u);
    EXPECT_EQ(take_error().ErrCode, 0x1000u);
    EXPECT_EQ(VCI_GetReference(4, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(VCI_SetReference(4, 0, 0, 0, nullptr), 0u);
}

}  // namespace
