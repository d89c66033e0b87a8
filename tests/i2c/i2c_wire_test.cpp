// I2C calls against a scripted adapter: the adapter answers nothing by
// itself, each test queues the answers and checks the request frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "ControlI2C.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Status bytes a call may accept. Each call takes a single one of them as success, so a code that
// is good for one call is a failure for another; several tests below rely on that.
constexpr uint8_t kWriteOk = 10, kWriteError = 11, kReadOk = 12, kInitOk = 8, kExecOk = 6, kTranOk = 2;

// Builds an answer frame: four identifier bytes, the status, a two-byte payload length, all high
// byte first, then the payload. Four bytes under 0x0309 with status 12 become 0, 0, 3, 9, 12, 0, 4
// and the data, 11 bytes in all.
Bytes reply(uint32_t id, uint8_t status, const Bytes& payload) {
    Bytes r(7 + payload.size());
    r[0] = uint8_t(id >> 24);
    r[1] = uint8_t(id >> 16);
    r[2] = uint8_t(id >> 8);
    r[3] = uint8_t(id);
    r[4] = status;
    r[5] = uint8_t(payload.size() >> 8);
    r[6] = uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), r.begin() + 7);
    return r;
}

// Opens the board while the adapter still answers by itself, then silences it. From there a test
// queues what the library will read, in the order it will read it, and afterwards compares the
// frames sent since the baseline in frames_before.
class I2cWire : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        ASSERT_EQ(VII_ScanDevice(1), 1);
        ASSERT_EQ(VII_OpenDevice(VII_USBI2C, 0, 0), ERR_SUCCESS);
        // Comes after the scan and the open, so that those two run against the adapter's own
        // behaviour and need no script.
        sim::set_silent(0, true);
        // Tests that loop over cases move this baseline forward to look at one case at a time.
        frames_before = sim::received_frames(0).size();
    }
    void answer(Bytes bytes) { sim::queue_in(0, sim::Endpoint::BulkIn, std::move(bytes)); }
    void status(uint8_t s) { answer({s}); }
    // Frames the adapter received since SetUp.
    std::vector<sim::ReceivedFrame> frames() {
        auto all = sim::received_frames(0);
        return {all.begin() + static_cast<long>(frames_before), all.end()};
    }
    // A wrong count is recorded as a failure, but the test goes on; the empty frame avoids taking
    // the front of an empty list.
    sim::ReceivedFrame only_frame() {
        auto f = frames();
        EXPECT_EQ(f.size(), 1u);
        return f.empty() ? sim::ReceivedFrame{} : f.front();
    }
    size_t frames_before = 0;
};

// The defaults form a valid configuration, so a test that changes one argument sees the effect of
// that field alone. The two bytes of 0x1234 differ to make their order on the wire visible.
VII_INIT_CONFIG config(uint32_t clock = 100000, uint8_t width = 1, uint8_t type = 7, uint8_t control = 0) {
    VII_INIT_CONFIG c{};
    c.MasterMode = VII_MASTER;
    c.ControlMode = control;
    c.AddrType = type;
    c.SubAddrWidth = width;
    c.Addr = 0x1234;
    c.ClockSpeed = clock;
    return c;
}

// Each limit is tried just outside and just inside: clocks 999 and 1000, 5000001 and 5000000,
// widths 5 and 4, address types 8 and 10, control modes 3 and 2.
TEST_F(I2cWire, InitPayloadAndRanges) {
    struct Case {
        VII_INIT_CONFIG cfg;
        int32_t expect;
    } cases[] = {
        {config(999), ERR_DATA_FORMAT},        {config(5000001), ERR_DATA_FORMAT},
        {config(1000), ERR_SUCCESS},           {config(5000000), ERR_SUCCESS},
        {config(100000, 5), ERR_DATA_FORMAT},  {config(100000, 4), ERR_SUCCESS},
        {config(100000, 1, 8), ERR_DATA_FORMAT}, {config(100000, 1, 10), ERR_SUCCESS},
        {config(100000, 1, 7, 3), ERR_DATA_FORMAT}, {config(100000, 1, 7, 2), ERR_SUCCESS},
    };
    size_t sent = 0;
    for (auto& c : cases) {
        // A refused call reads no answer. A status queued for it would stay behind and be taken by
        // a later call.
        if (c.expect == ERR_SUCCESS) status(kInitOk);
        EXPECT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &c.cfg), c.expect) << c.cfg.ClockSpeed;
        if (c.expect == ERR_SUCCESS) ++sent;
    }
    // Refused configurations never reach the adapter.
    EXPECT_EQ(frames().size(), sent);

    // Channel 25 is not checked by the initialisation; width 0 sends mode 2.
    frames_before = sim::received_frames(0).size();
    VII_INIT_CONFIG c = config(400000, 0, 10, 1);
    c.MasterMode = VII_SLAVE;
    status(kInitOk);
    ASSERT_EQ(VII_InitI2C(VII_USBI2C, 0, 25, &c), ERR_SUCCESS);
    auto f = only_frame();
    EXPECT_EQ(f.message, 0x0300u);
    // The clock 400000 is 0x00061A80, sent high byte first. Behind it come the mode byte 2, the
    // width 0, the address type 10, the channel 25 and the address 0x12, 0x34.
    EXPECT_EQ(f.payload, (Bytes{1, 0x00, 0x06, 0x1A, 0x80, 2, 0, 10, 25, 0x12, 0x34, 0}));
    status(kInitOk);
    c.SubAddrWidth = 3;
    ASSERT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &c), ERR_SUCCESS);
    // With a width other than 0 the mode byte is 1, and the width itself follows.
    EXPECT_EQ(frames().back().payload[5], 1);
    EXPECT_EQ(frames().back().payload[6], 3);

    // Initialisation accepts 8 alone; 9 is reported as a failed command.
    status(9);
    EXPECT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &c), ERR_EXECUTE_CMD);
}

// Seven fields take two bytes each, 14 in all, but the first of each pair is 0: 0x0134 goes out as
// 0, 0x34, and the caller's high byte is lost.
TEST_F(I2cWire, TimeConfigSendsLowBytesOfSevenFields) {
    VII_TIME_CONFIG t{};
    t.tSU_STA = 0x0101;
    t.tHD_STA = 0x0202;
    t.tLOW = 0x0134;
    t.tHIGH = 0x0404;
    t.tSU_DAT = 0x0505;
    t.tSU_STO = 0x0606;
    t.tBuf = 0x0707;
    // These six fields are not sent. The value 0xFFFF would stand out in the payload if one of
    // them were.
    t.tDH = t.tAA = t.tR = t.tF = t.tStart = t.tStop = 0xFFFF;
    status(kInitOk);
    ASSERT_EQ(VII_TimeConfig(VII_USBI2C, 0, 0, &t), ERR_SUCCESS);
    auto f = only_frame();
    EXPECT_EQ(f.message, 0x0302u);
    EXPECT_EQ(f.payload, (Bytes{0, 1, 0, 2, 0, 0x34, 0, 4, 0, 5, 0, 6, 0, 7}));
    // The good status of a write is a failure here.
    status(kWriteOk);
    EXPECT_EQ(VII_TimeConfig(VII_USBI2C, 0, 0, &t), ERR_EXECUTE_CMD);
}

TEST_F(I2cWire, WritePayloadAndStatus) {
    uint8_t data[] = {0xAA, 0xBB};
    status(kWriteOk);
    ASSERT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0x10, data, 2), ERR_SUCCESS);
    auto f = only_frame();
    EXPECT_EQ(f.message, 0x0304u);
    // The slave address takes two bytes and the sub-address four, whatever width the channel was
    // given; the channel byte stands between them and the data.
    EXPECT_EQ(f.payload, (Bytes{0x00, 0x50, 0x00, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB}));

    status(kWriteOk);
    // Without data the payload ends at the channel byte and the call is still sent. The address
    // 0x1A5 shows that its upper byte is used.
    ASSERT_EQ(VII_WriteBytes(VII_USBI2C, 0, 3, 0x1A5, 0x01020304, data, 0), ERR_SUCCESS);
    EXPECT_EQ(frames().back().payload, (Bytes{0x01, 0xA5, 1, 2, 3, 4, 3}));

    status(kWriteError);
    EXPECT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0, data, 2), ERR_EXECUTE_CMD);
    // No status byte at all: the transfer layer retries, then the call fails.
    EXPECT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0, data, 2), ERR_EXECUTE_CMD);
    // A request that could not be sent has a code of its own, different from that of a missing or
    // bad status.
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0, data, 2), ERR_USB_WRITE);
}

// Common checks in their order, for every channel call: device type, then
// the connection, then null pointers, then the channel index.
TEST_F(I2cWire, CheckOrder) {
    uint8_t buf[16] = {};
    uint16_t len = 0;
    VII_INIT_CONFIG cfg = config();
    VII_TIME_CONFIG tc{};
    using Call = std::function<int32_t(int32_t type, int32_t dev, int32_t ch, bool null)>;
    // Wraps each call in one signature, so the loop can spoil type, index, channel or pointer
    // without knowing the other arguments. The highest valid channel is 20 for most calls but 2
    // for SlaveWriteRemain.
    struct Case {
        const char* name;
        Call call;
        int32_t max_channel;  // -1: channel not checked
    } cases[] = {
        {"InitI2C", [&](int32_t t, int32_t d, int32_t c, bool n) { return VII_InitI2C(t, d, c, n ? nullptr : &cfg); }, -1},
        {"TimeConfig", [&](int32_t t, int32_t d, int32_t c, bool n) { return VII_TimeConfig(t, d, c, n ? nullptr : &tc); }, 20},
        {"WriteBytes", [&](int32_t t, int32_t d, int32_t c, bool n) { return VII_WriteBytes(t, d, c, 0x50, 0, n ? nullptr : buf, 1); }, 20},
        {"ReadBytes", [&](int32_t t, int32_t d, int32_t c, bool n) { return VII_ReadBytes(t, d, c, 0x50, 0, n ? nullptr : buf, 1); }, 20},
        {"WriteReadBytes", [&](int32_t t, int32_t d, int32_t c, bool n) {
             // This call takes two buffers, so it has two rows, each with one of them null.
             return VII_WriteReadBytes(t, d, c, 0x50, 0, buf, 1, 0, n ? nullptr : buf, 1, 0); }, 20},
        {"WriteReadBytes/write", [&](int32_t t, int32_t d, int32_t c, bool n) {
             return VII_WriteReadBytes(t, d, c, 0x50, 0, n ? nullptr : buf, 1, 0, buf, 1, 0); }, 20},
        {"SlaveWriteBytes", [&](int32_t t, int32_t d, int32_t c, bool n) { return VII_SlaveWriteBytes(t, d, c, n ? nullptr : buf, 1); }, 20},
        {"SlaveReadBytes", [&](int32_t t, int32_t d, int32_t c, bool n) { return VII_SlaveReadBytes(t, d, c, buf, n ? nullptr : &len); }, 20},
        {"SlaveReadBytes/data", [&](int32_t t, int32_t d, int32_t c, bool n) { return VII_SlaveReadBytes(t, d, c, n ? nullptr : buf, &len); }, 20},
        {"SlaveWriteRemain", [&](int32_t t, int32_t d, int32_t c, bool n) { return VII_SlaveWriteRemain(t, d, c, n ? nullptr : &len); }, 2},
        {"PinEventReadBytes", [&](int32_t t, int32_t d, int32_t c, bool n) {
             return VII_PinEventReadBytes(t, d, c, 1, 1, 0x50, 0, n ? nullptr : buf, 1, 10); }, 20},
        {"PinEventWriteBytes", [&](int32_t t, int32_t d, int32_t c, bool n) {
             return VII_PinEventWriteBytes(t, d, c, 1, 1, 0x50, 0, n ? nullptr : buf, 1, 10); }, 20},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments start out all wrong except the index, and the following calls correct one
        // after another; the code must be that of the first fault left.
        EXPECT_EQ(c.call(2, 0, 99, true), ERR_DEVICE_NOT_AVAILABLE);
        EXPECT_EQ(c.call(1, 7, 99, true), ERR_NOT_OPEN);
        // A negative index counts as not open, even with all the other arguments valid.
        EXPECT_EQ(c.call(1, -1, 0, false), ERR_NOT_OPEN);
        // Channel 99 is out of range too, but the null pointer is reported first.
        EXPECT_EQ(c.call(1, 0, 99, true), ERR_PARAMETER_NULL);
        if (c.max_channel >= 0) {
            EXPECT_EQ(c.call(1, 0, c.max_channel + 1, false), ERR_DATA_FORMAT);
        }
    }
    EXPECT_TRUE(frames().empty());
    // Calls that never reach the adapter.
    EXPECT_EQ(VII_PullupConfig(VII_USBI2C, 0, 0, 1), ERR_DEVICE_NOT_AVAILABLE);
    // The result is the same with the invalid type, index and channel below, so this call checks
    // none of its arguments.
    EXPECT_EQ(VII_ClearPinEvent(VII_USBI2C, 0, 0, 1), ERR_NO_DATA);
    EXPECT_EQ(VII_ClearPinEvent(5, 9, 99, 1), ERR_NO_DATA);
    EXPECT_TRUE(frames().empty());
}

// The data read of an accepted read request: the reply frame is judged by
// its length only.
TEST_F(I2cWire, ReadJudgesTheReplyLength) {
    struct Case {
        const char* name;
        std::vector<Bytes> answers;  // after the request's status byte
        int32_t expect;
        Bytes data;
    } cases[] = {
        {"full", {reply(0x0309, kReadOk, {1, 2, 3, 4})}, ERR_SUCCESS, {1, 2, 3, 4}},
        // Fewer bytes than asked is a failed read, not a success with bytes
        // that never arrived.
        {"three of four", {reply(0x0309, kReadOk, {1, 2, 3})}, ERR_USB_READ, {1, 2, 3, 0xCC}},
        {"header only", {reply(0x0309, kReadOk, {})}, ERR_NO_DATA, {0xCC, 0xCC, 0xCC, 0xCC}},
        {"shorter than a header", {{0, 0, 3}}, ERR_USB_READ, {0xCC, 0xCC, 0xCC, 0xCC}},
        {"nothing", {}, ERR_USB_READ, {0xCC, 0xCC, 0xCC, 0xCC}},
        // Neither the identifier nor the status of the reply is judged.
        {"any header", {reply(0x9999, 0xEE, {9, 8, 7, 6})}, ERR_SUCCESS, {9, 8, 7, 6}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        frames_before = sim::received_frames(0).size();
        // The status byte accepts the request and must be queued ahead of the data, because the
        // library reads it before it sends the fetch.
        status(kReadOk);
        for (auto& a : c.answers) answer(a);
        uint8_t buf[4];
        // The fill value shows which bytes were stored. In the short reply the three bytes that
        // came are copied although the call fails, so a caller must not use the buffer after an
        // error.
        std::memset(buf, 0xCC, sizeof buf);
        EXPECT_EQ(VII_ReadBytes(VII_USBI2C, 0, 1, 0x50, 0x0A0B, buf, 4), c.expect);
        EXPECT_EQ(Bytes(buf, buf + 4), c.data);
        auto f = frames();
        // Both frames go out even when no data follows, since the fetch depends on the status byte
        // alone.
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].message, 0x0306u);
        // Address 0x0050, sub-address 0x00000A0B, channel 1 and the count 4 in two bytes.
        EXPECT_EQ(f[0].payload, (Bytes{0, 0x50, 0, 0, 0x0A, 0x0B, 1, 0, 4}));
        // The fetch step: a bare header.
        EXPECT_EQ(f[1].message, 0x0308u);
        EXPECT_TRUE(f[1].payload.empty());
    }
    // A refused request sends no fetch.
    frames_before = sim::received_frames(0).size();
    // 13 is not the accepted read status 12, so the call must end after its first frame.
    status(13);
    uint8_t buf[4];
    EXPECT_EQ(VII_ReadBytes(VII_USBI2C, 0, 0, 0x50, 0, buf, 4), ERR_EXECUTE_CMD);
    EXPECT_EQ(frames().size(), 1u);
}

TEST_F(I2cWire, WriteReadPayloadAndFetch) {
    uint8_t w[] = {0x11, 0x22, 0x33};
    uint8_t r[2] = {};
    status(kReadOk);
    answer(reply(0x0309, kReadOk, {0xAB, 0xCD}));
    ASSERT_EQ(VII_WriteReadBytes(VII_USBI2C, 0, 2, 0x50, 0x01020304, w, 3, 0x05060708, r, 2, 0x0910), ERR_SUCCESS);
    EXPECT_EQ(Bytes(r, r + 2), (Bytes{0xAB, 0xCD}));
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].message, 0x0316u);
    // The first sub-address stands before the channel and the second behind it. The last argument,
    // 0x0910, and the read count 2 follow, and the data to write closes the payload, so its length
    // needs no field of its own.
    EXPECT_EQ(f[0].payload, (Bytes{0, 0x50, 1, 2, 3, 4, 2, 5, 6, 7, 8, 0x09, 0x10, 0, 2, 0x11, 0x22, 0x33}));
    EXPECT_EQ(f[1].message, 0x0308u);
    // Although the call also writes, its status must be the one of a read.
    status(kWriteOk);
    EXPECT_EQ(VII_WriteReadBytes(VII_USBI2C, 0, 2, 0x50, 0, w, 3, 0, r, 2, 0), ERR_EXECUTE_CMD);
}

// Read counts the reply buffer cannot hold are refused before anything is sent.
TEST_F(I2cWire, ReadBoundIsRefusedUpFront) {
    // Static storage starts at zero, so the extra last byte can show that the longest read does
    // not run past its count.
    static uint8_t big[10233 + 1];
    EXPECT_EQ(VII_ReadBytes(VII_USBI2C, 0, 0, 0x50, 0, big, 10233 + 1), ERR_DATA_FORMAT);
    // The bound applies to the read count, here 65535, while the write count of 1 is harmless.
    EXPECT_EQ(VII_WriteReadBytes(VII_USBI2C, 0, 0, 0x50, 0, big, 1, 0, big, 0xFFFF, 0), ERR_DATA_FORMAT);
    EXPECT_EQ(VII_PinEventReadBytes(VII_USBI2C, 0, 0, 1, 1, 0x50, 0, big, 10233 + 1, 10), ERR_DATA_FORMAT);
    EXPECT_TRUE(frames().empty());
    // The largest accepted count: with the 7-byte header the reply is 10240 bytes long.
    Bytes payload(10233, 0x5A);
    status(kReadOk);
    answer(reply(0x0309, kReadOk, payload));
    ASSERT_EQ(VII_ReadBytes(VII_USBI2C, 0, 0, 0x50, 0, big, 10233), ERR_SUCCESS);
    EXPECT_EQ(Bytes(big, big + 10233), payload);
    EXPECT_EQ(big[10233], 0);
}

TEST_F(I2cWire, SlaveCalls) {
    uint8_t data[] = {7, 8, 9};
    status(kWriteOk);
    // Channel 20 is the last valid one. The payload is the channel and the data, with no address,
    // because the master on the bus decides when to read.
    ASSERT_EQ(VII_SlaveWriteBytes(VII_USBI2C, 0, 20, data, 3), ERR_SUCCESS);
    EXPECT_EQ(only_frame().payload, (Bytes{20, 7, 8, 9}));
    EXPECT_EQ(frames().back().message, 0x030Eu);
    status(kReadOk);
    EXPECT_EQ(VII_SlaveWriteBytes(VII_USBI2C, 0, 0, data, 3), ERR_EXECUTE_CMD);

    struct ReadCase {
        const char* name;
        std::vector<Bytes> answers;
        int32_t expect;
        uint16_t len;
    } reads[] = {
        {"five bytes", {reply(0x0311, kReadOk, {1, 2, 3, 4, 5})}, ERR_SUCCESS, 5},
        {"header only", {reply(0x0311, kReadOk, {})}, ERR_NO_DATA, 0xEEEE},
        {"nothing", {}, ERR_USB_READ, 0xEEEE},
    };
    for (auto& c : reads) {
        SCOPED_TRACE(c.name);
        // No status byte is queued here: a slave read takes its reply frame directly.
        for (auto& a : c.answers) answer(a);
        uint8_t buf[8] = {};
        // The fill value shows that the length is stored on success alone; after an error the
        // caller's variable keeps its old content.
        uint16_t len = 0xEEEE;
        // Starts the log afresh, so that the pause checked below belongs to this read.
        sim::clear_log();
        EXPECT_EQ(VII_SlaveReadBytes(VII_USBI2C, 0, 1, buf, &len), c.expect);
        EXPECT_EQ(len, c.len);
        // One read attempt of 100 ms, never a retry pause.
        EXPECT_EQ(sim::slept_us(), 0u);
        if (c.expect == ERR_SUCCESS) {
            EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{1, 2, 3, 4, 5}));
        }
    }
    EXPECT_EQ(frames().back().message, 0x0310u);
    EXPECT_EQ(frames().back().payload, (Bytes{1}));

    // Unlike the reads above, this reply is judged by its status and by its exact length. The
    // count is two bytes, high byte first, so 0x01, 0x02 is 258.
    struct RemainCase {
        const char* name;
        std::vector<Bytes> answers;
        int32_t expect;
        uint16_t remain;
    } remains[] = {
        {"count", {reply(0x0313, kTranOk, {0x01, 0x02})}, ERR_SUCCESS, 0x0102},
        {"bad status", {reply(0x0313, 3, {0x01, 0x02})}, ERR_EXECUTE_CMD, 0xEEEE},
        {"wrong length", {reply(0x0313, kTranOk, {0x01})}, ERR_USB_READ, 0xEEEE},
        {"nothing", {}, ERR_USB_READ, 0xEEEE},
    };
    for (auto& c : remains) {
        SCOPED_TRACE(c.name);
        for (auto& a : c.answers) answer(a);
        uint16_t remain = 0xEEEE;
        EXPECT_EQ(VII_SlaveWriteRemain(VII_USBI2C, 0, 2, &remain), c.expect);
        EXPECT_EQ(remain, c.remain);
    }
    EXPECT_EQ(frames().back().message, 0x0312u);
    uint16_t remain = 0;
    // 3 would be a valid channel for the other slave calls.
    EXPECT_EQ(VII_SlaveWriteRemain(VII_USBI2C, 0, 3, &remain), ERR_DATA_FORMAT);
}

TEST_F(I2cWire, PinEventPayloadsAndStatusWait) {
    uint8_t buf[3] = {};
    status(kReadOk);
    answer(reply(0x0309, kReadOk, {4, 5, 6}));
    sim::clear_log();
    ASSERT_EQ(VII_PinEventReadBytes(VII_USBI2C, 0, 1, 0x0102, 0x0304, 0x50, 0x0A0B0C0D, buf, 3, 5000), ERR_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{4, 5, 6}));
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].message, 0x0318u);
    // After address, sub-address, channel and count come the two event arguments as two bytes
    // each, then the time-out in four: 5000 is 0x1388.
    EXPECT_EQ(f[0].payload, (Bytes{0, 0x50, 0x0A, 0x0B, 0x0C, 0x0D, 1, 0, 3, 1, 2, 3, 4, 0, 0, 0x13, 0x88}));
    EXPECT_EQ(f[1].message, 0x0308u);
    // The status is awaited once, for as long as the adapter may wait.
    std::vector<int> status_timeouts;
    // The reads of one byte are those for the status, which keeps the longer read of the data out
    // of the list.
    for (auto& e : sim::log())
        if (e.op == sim::Op::BulkRead && e.size == 1) status_timeouts.push_back(e.timeout);
    EXPECT_EQ(status_timeouts, (std::vector<int>{5000}));

    // Two of three bytes: a failed read.
    status(kReadOk);
    answer(reply(0x0309, kReadOk, {7, 8}));
    EXPECT_EQ(VII_PinEventReadBytes(VII_USBI2C, 0, 1, 1, 1, 0x50, 0, buf, 3, 100), ERR_USB_READ);

    // No event: one timed-out status read, no retries, -10. A time-out of 0
    // (which libusb would take as "wait forever") is bounded too.
    for (int32_t timeout : {250, 0, -1}) {
        SCOPED_TRACE(timeout);
        sim::clear_log();
        EXPECT_EQ(VII_PinEventReadBytes(VII_USBI2C, 0, 1, 1, 1, 0x50, 0, buf, 3, timeout), ERR_EXECUTE_CMD);
        EXPECT_EQ(sim::slept_us(), 0u);
        int status_reads = 0;
        for (auto& e : sim::log()) {
            // All bulk reads are counted, whatever their size, so a total of one also proves that
            // no data is fetched after a missing status.
            if (e.op != sim::Op::BulkRead) continue;
            ++status_reads;
            EXPECT_NE(e.timeout, 0);
        }
        EXPECT_EQ(status_reads, 1);
    }

    // The reads above have sent frames of their own; without a new baseline only_frame would count
    // them.
    frames_before = sim::received_frames(0).size();
    uint8_t data[] = {0xA1, 0xA2};
    status(kWriteOk);
    ASSERT_EQ(VII_PinEventWriteBytes(VII_USBI2C, 0, 4, 7, 8, 0x1A0, 0x10, data, 2, 0x01020304), ERR_SUCCESS);
    EXPECT_EQ(only_frame().message, 0x031Au);
    // The write form carries no count: the time-out is followed directly by the data, whose length
    // results from the frame's.
    EXPECT_EQ(frames().back().payload, (Bytes{0x01, 0xA0, 0, 0, 0, 0x10, 4, 0, 7, 0, 8, 1, 2, 3, 4, 0xA1, 0xA2}));
    status(kReadOk);
    EXPECT_EQ(VII_PinEventWriteBytes(VII_USBI2C, 0, 4, 7, 8, 0x50, 0, data, 2, 10), ERR_EXECUTE_CMD);
}

TEST_F(I2cWire, UserDataIsClippedToTheArea) {
    uint8_t data[32];
    for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(i);
    // The payload is a four-byte offset and the data that fits into 2048 bytes. Offset 2040 leaves
    // eight of 20 bytes; 3000 and the negative count leave none, but the offset is sent all the
    // same.
    struct Case {
        int32_t offset, count;
        Bytes payload;
    } writes[] = {
        {0, 3, {0, 0, 0, 0, 0, 1, 2}},
        {2040, 20, {0, 0, 0x07, 0xF8, 0, 1, 2, 3, 4, 5, 6, 7}},
        {3000, 20, {0, 0, 0x0B, 0xB8}},
        {10, -5, {0, 0, 0, 10}},
    };
    for (auto& c : writes) {
        SCOPED_TRACE(c.offset);
        frames_before = sim::received_frames(0).size();
        // The scripted adapter accepts even the offset 3000, which shows that the library itself
        // does not refuse it.
        status(kExecOk);
        ASSERT_EQ(VII_WriteUserData(VII_USBI2C, 0, c.offset, data, c.count), ERR_SUCCESS);
        EXPECT_EQ(only_frame().message, 0x010Cu);
        EXPECT_EQ(frames().back().payload, c.payload);
    }
    // 7 is not the accepted status 6.
    status(7);
    EXPECT_EQ(VII_WriteUserData(VII_USBI2C, 0, 0, data, 4), ERR_EXECUTE_CMD);
    // The count is clipped before the pointer is checked.
    EXPECT_EQ(VII_WriteUserData(VII_USBI2C, 0, 0, nullptr, 4), ERR_PARAMETER_NULL);
    EXPECT_EQ(VII_WriteUserData(2, 0, 0, data, 4), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(VII_ReadUserData(VII_USBI2C, 3, 0, data, 4), ERR_NOT_OPEN);

    // The answer to this read is the bare data, with neither header nor status, so its length is
    // the one thing to judge. Fewer bytes than requested fail as a command error, not as a read
    // error.
    struct ReadCase {
        const char* name;
        int32_t offset, count;
        std::vector<Bytes> answers;
        int32_t expect;
        // Offset and clipped count in four bytes each: eight bytes from 2046 become a request for
        // two, and two bytes then satisfy it.
        Bytes request;
    } reads[] = {
        {"exact", 16, 4, {{9, 8, 7, 6}}, ERR_SUCCESS, {0, 0, 0, 16, 0, 0, 0, 4}},
        {"clipped", 2046, 8, {{1, 2}}, ERR_SUCCESS, {0, 0, 0x07, 0xFE, 0, 0, 0, 2}},
        {"fewer", 0, 4, {{1, 2, 3}}, ERR_EXECUTE_CMD, {0, 0, 0, 0, 0, 0, 0, 4}},
        // libusb hands over the bytes that fit and drops the rest.
        {"more", 0, 2, {{1, 2, 3}}, ERR_SUCCESS, {0, 0, 0, 0, 0, 0, 0, 2}},
        {"zero", 100, 0, {{}}, ERR_SUCCESS, {0, 0, 0, 100, 0, 0, 0, 0}},
    };
    for (auto& c : reads) {
        SCOPED_TRACE(c.name);
        frames_before = sim::received_frames(0).size();
        for (auto& a : c.answers) answer(a);
        uint8_t buf[8] = {};
        EXPECT_EQ(VII_ReadUserData(VII_USBI2C, 0, c.offset, buf, c.count), c.expect);
        EXPECT_EQ(only_frame().message, 0x010Du);
        EXPECT_EQ(frames().back().payload, c.request);
    }
}

}  // namespace
