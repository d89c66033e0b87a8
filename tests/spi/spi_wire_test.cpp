// SPI calls against a scripted adapter: the adapter answers nothing by
// itself, each test queues the status bytes and raw data and checks the
// request frames and USB transfers the library made.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ControlSPI.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Each kind of request has its own success byte. The library accepts only the one that fits, so
// the success byte of another kind serves the tests as a refusal.
constexpr uint8_t kInitOk = 17, kWriteOk = 19, kReadOk = 21, kWriteReadOk = 23;

// Scans and opens board 0, then silences the adapter so that a call gets only the bytes its test
// has queued. mark() opens a window, status() and answer() queue input in the order the call will
// read it, and frames(), only_frame() and transfers() show what the call sent and read inside the
// window.
class SpiWire : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        ASSERT_EQ(VSI_ScanDevice(1), 1);
        ASSERT_EQ(VSI_OpenDevice(VSI_USBSPI, 0, 0), ERR_SUCCESS);
        // Comes after the scan and open, which run against an adapter that still answers by
        // itself.
        sim::set_silent(0, true);
        mark();
    }
    void mark() {
        // The simulator's list of frames keeps growing, so the window is a starting position in
        // it, while the transfer log is simply emptied.
        frames_before = sim::received_frames(0).size();
        sim::clear_log();
    }
    // Bytes stay queued until a read takes them. A test must queue exactly what its call consumes,
    // or the rest becomes the status of the next call.
    static void answer(Bytes bytes) { sim::queue_in(0, sim::Endpoint::BulkIn, std::move(bytes)); }
    static void status(uint8_t s) { answer({s}); }
    // Frames the adapter received since the last mark().
    std::vector<sim::ReceivedFrame> frames() const {
        auto all = sim::received_frames(0);
        // Relies on frames_before being no greater than the current count, which holds because
        // SetUp marks after its reset.
        return {all.begin() + static_cast<long>(frames_before), all.end()};
    }
    sim::ReceivedFrame only_frame() const {
        auto f = frames();
        // An EXPECT, because ASSERT can only be used in functions returning void. Without a frame
        // the caller gets an empty one, and its own comparisons go on without reading out of
        // bounds.
        EXPECT_EQ(f.size(), 1u);
        return f.empty() ? sim::ReceivedFrame{} : f.front();
    }
    // Bulk writes and reads of the log since the last mark(), in order.
    static std::vector<sim::LogEntry> transfers(sim::Op op) {
        std::vector<sim::LogEntry> out;
        for (const sim::LogEntry& e : sim::log())
            if (e.op == op) out.push_back(e);
        return out;
    }
    size_t frames_before = 0;
};

// Bytes rising by one from start and wrapping after 255: counting(3, 0x40) is 0x40, 0x41, 0x42.
Bytes counting(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

// A configuration that passes every range check, so that a row of the init test can break one
// field and know which check answered.
VSI_INIT_CONFIG config(uint32_t clock = 1000000) {
    VSI_INIT_CONFIG c{};
    c.ControlMode = 3;
    c.TranBits = 8;
    c.MasterMode = VSI_MASTER;
    c.CPOL = 1;
    c.CPHA = 0;
    c.LSBFirst = 1;
    c.SelPolarity = 0;
    c.ClockSpeed = clock;
    return c;
}

TEST_F(SpiWire, InitPayloadsAndRanges) {
    VSI_INIT_CONFIG c = config(0x01020304);
    // 10000000 is 0x00989680 and goes out high byte first as the last four bytes of the payload.
    c.ClockSpeed = 0x00989680;  // 10 MHz
    status(kInitOk);
    ASSERT_EQ(VSI_InitSPI(VSI_USBSPI, 0, &c), ERR_SUCCESS);
    EXPECT_EQ(only_frame().message, 0x0500u);
    // The wire order is not the order in which the fields are set: the word length, 8, is the
    // fifth byte, after the mode and three flags.
    EXPECT_EQ(frames().back().payload, (Bytes{3, 1, 0, 1, 8, 1, 0, 0x00, 0x98, 0x96, 0x80}));

    VSI_INIT_CONFIG_EX x{};
    x.SPIIndex = 9;  // not range-checked
    x.ControlMode = 2;
    x.TranBits = 16;
    x.MasterMode = 0;
    x.CPOL = 0;
    x.CPHA = 1;
    x.LSBFirst = 0;
    x.SelPolarity = 1;
    // The largest clock the Ex call takes, while the plain call goes up to 42000000. As 0x02255100
    // it ends the payload as 0x02, 0x25, 0x51, 0x00.
    x.ClockSpeed = 36000000;
    mark();
    status(kInitOk);
    ASSERT_EQ(VSI_InitSPIEx(VSI_USBSPI, 0, &x), ERR_SUCCESS);
    EXPECT_EQ(only_frame().message, 0x0526u);
    // The same layout as the plain init with the controller index, 9, put in front.
    EXPECT_EQ(frames().back().payload, (Bytes{9, 2, 0, 1, 0, 16, 0, 1, 0x02, 0x25, 0x51, 0x00}));

    const struct {
        const char* name;
        std::function<void(VSI_INIT_CONFIG&)> edit;
        bool ok;
    } cases[] = {
        {"clock 999", [](VSI_INIT_CONFIG& k) { k.ClockSpeed = 999; }, false},
        {"clock 1000", [](VSI_INIT_CONFIG& k) { k.ClockSpeed = 1000; }, true},
        {"clock 42000000", [](VSI_INIT_CONFIG& k) { k.ClockSpeed = 42000000; }, true},
        {"clock 42000001", [](VSI_INIT_CONFIG& k) { k.ClockSpeed = 42000001; }, false},
        {"bits 0", [](VSI_INIT_CONFIG& k) { k.TranBits = 0; }, false},
        {"bits 1", [](VSI_INIT_CONFIG& k) { k.TranBits = 1; }, true},
        {"bits 17", [](VSI_INIT_CONFIG& k) { k.TranBits = 17; }, false},
        {"mode 4", [](VSI_INIT_CONFIG& k) { k.ControlMode = 4; }, false},
        {"CPOL 2", [](VSI_INIT_CONFIG& k) { k.CPOL = 2; }, false},
        {"CPHA 2", [](VSI_INIT_CONFIG& k) { k.CPHA = 2; }, false},
        {"master 2", [](VSI_INIT_CONFIG& k) { k.MasterMode = 2; }, false},
        {"LSB first 2", [](VSI_INIT_CONFIG& k) { k.LSBFirst = 2; }, false},
        {"select polarity 2", [](VSI_INIT_CONFIG& k) { k.SelPolarity = 2; }, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row starts from a fresh valid configuration, so edits do not add up.
        VSI_INIT_CONFIG cfg = config();
        k.edit(cfg);
        mark();
        // A status is queued only for rows that reach the adapter. After a rejected row it would
        // stay in the queue and answer a later call.
        if (k.ok) status(kInitOk);
        EXPECT_EQ(VSI_InitSPI(VSI_USBSPI, 0, &cfg), k.ok ? ERR_SUCCESS : ERR_DATA_FORMAT);
        EXPECT_EQ(frames().size(), k.ok ? 1u : 0u);
    }
    // Only the clock is changed from the accepted configuration above, one past the limit.
    x.ClockSpeed = 36000001;
    EXPECT_EQ(VSI_InitSPIEx(VSI_USBSPI, 0, &x), ERR_DATA_FORMAT);
    EXPECT_EQ(VSI_InitSPI(VSI_USBSPI, 0, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(VSI_InitSPIEx(VSI_USBSPI, 0, nullptr), ERR_PARAMETER_NULL);
    // Any other status than 17.
    status(18);
    EXPECT_EQ(VSI_InitSPI(VSI_USBSPI, 0, &c), ERR_EXECUTE_CMD);
}

// Device type, connection, pointers and controller index, in this order,
// before anything is sent.
TEST_F(SpiWire, CommonChecksInOrder) {
    uint8_t buf[16] = {};
    uint16_t words[4] = {};
    int32_t n = 0;
    VSI_INIT_CONFIG c = config();
    VSI_FLASH_INIT_CONFIG f{};
    VSI_MW_INIT_CONFIG mw{};
    using Call = std::function<int32_t(int32_t type, int32_t dev, int32_t index, bool null)>;
    const struct {
        const char* name;
        Call call;
        // The highest index the call accepts. It differs between calls: a plain write takes up to
        // 15, a plain read only up to 4.
        int max_index;  // -1: no index
    } calls[] = {
        {"InitSPI", [&](int32_t t, int32_t d, int32_t, bool z) { return VSI_InitSPI(t, d, z ? nullptr : &c); }, -1},
        {"WriteBytes", [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_WriteBytes(t, d, i, z ? nullptr : buf, 1); }, 15},
        {"ReadBytes", [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_ReadBytes(t, d, i, z ? nullptr : buf, 1); }, 4},
        {"WriteReadBytes",
         [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_WriteReadBytes(t, d, i, buf, 1, z ? nullptr : buf, 1); }, 15},
        {"WriteReadBytesEx",
         [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_WriteReadBytesEx(t, d, i, z ? nullptr : buf, 1, buf, 1); }, 15},
        {"BlockWriteBytes",
         [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_BlockWriteBytes(t, d, i, z ? nullptr : buf, 2, 2, 0); }, 4},
        {"BlockReadBytes",
         [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_BlockReadBytes(t, d, i, z ? nullptr : buf, 2, 2, 0); }, 4},
        {"BlockWriteReadBytes",
         [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_BlockWriteReadBytes(t, d, i, buf, 2, z ? nullptr : buf, 2, 2, 0); }, 4},
        {"WriteBits", [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_WriteBits(t, d, i, z ? nullptr : (uint8_t*)"1"); }, 4},
        {"ReadBits", [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_ReadBits(t, d, i, z ? nullptr : buf, 3); }, 4},
        {"WriteReadBits",
         [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_WriteReadBits(t, d, i, (uint8_t*)"1", z ? nullptr : buf, 3); }, 4},
        {"FlashInit", [&](int32_t t, int32_t d, int32_t, bool z) { return VSI_FlashInit(t, d, z ? nullptr : &f); }, -1},
        {"FlashWriteBytes", [&](int32_t t, int32_t d, int32_t, bool z) { return VSI_FlashWriteBytes(t, d, 0, z ? nullptr : buf, 1); }, -1},
        {"FlashReadBytes", [&](int32_t t, int32_t d, int32_t, bool z) { return VSI_FlashReadBytes(t, d, 0, z ? nullptr : buf, 1); }, -1},
        {"MW_Init", [&](int32_t t, int32_t d, int32_t, bool z) { return VSI_MW_Init(t, d, z ? nullptr : &mw); }, -1},
        {"MW_WriteBytes", [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_MW_WriteBytes(t, d, i, 0, z ? nullptr : words, 1); }, 15},
        {"MW_ReadBytes", [&](int32_t t, int32_t d, int32_t i, bool z) { return VSI_MW_ReadBytes(t, d, i, 0, z ? nullptr : words, 1); }, 15},
        {"SlaveReadBytes", [&](int32_t t, int32_t d, int32_t, bool z) { return VSI_SlaveReadBytes(t, d, z ? nullptr : buf, &n, 10); }, -1},
        {"SlaveWriteBytes", [&](int32_t t, int32_t d, int32_t, bool z) { return VSI_SlaveWriteBytes(t, d, z ? nullptr : buf, 1); }, -1},
    };
    for (const auto& k : calls) {
        SCOPED_TRACE(k.name);
        // Type, board, pointer and index are all wrong here, so the result names the check that
        // comes first. The calls below put the arguments right one after another, and each result
        // shows the next check in line.
        EXPECT_EQ(k.call(1, 7, 99, true), ERR_DEVICE_NOT_AVAILABLE);
        EXPECT_EQ(k.call(4, 0, 0, false), ERR_DEVICE_NOT_AVAILABLE);
        EXPECT_EQ(k.call(VSI_USBSPI, 7, 99, true), ERR_NOT_OPEN);
        EXPECT_EQ(k.call(VSI_USBSPI, 0, 99, true), ERR_PARAMETER_NULL);
        if (k.max_index >= 0) {
            // The pointer is valid now, so only the index can be refused, here one past the limit:
            // 16 for WriteBytes, 5 for ReadBytes.
            EXPECT_EQ(k.call(VSI_USBSPI, 0, k.max_index + 1, false), ERR_DATA_FORMAT);
            EXPECT_EQ(k.call(VSI_USBSPI, 0, -1, false), ERR_DATA_FORMAT);
        }
    }
    EXPECT_TRUE(frames().empty());
    // Accepted without a word to the adapter, even on a closed board.
    EXPECT_EQ(VSI_SlaveModeSet(VSI_USBSPI, 7, 1, 2, 3), ERR_SUCCESS);
    EXPECT_EQ(VSI_SlaveCmdTableSet(1, 7, nullptr, 0, nullptr, 0), ERR_SUCCESS);
    // A count of zero or less gets the null-pointer code, not ERR_DATA_FORMAT, although the buffer
    // is valid.
    EXPECT_EQ(VSI_SlaveWriteBytes(VSI_USBSPI, 0, buf, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(VSI_SlaveWriteBytes(VSI_USBSPI, 0, buf, -3), ERR_PARAMETER_NULL);
    EXPECT_TRUE(frames().empty());
}

TEST_F(SpiWire, WritePayloadsPutTheIndexWhereTheAdapterWantsIt) {
    uint8_t data[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    // A plain write has the index after its data. The block write starts with index 2, then block
    // size 3, block count 2, the 4-byte interval, and 3 x 2 = 6 data bytes. Flash writes begin
    // with the 4-byte page, and slave writes are bare data.
    const struct {
        const char* name;
        std::function<int32_t()> call;
        uint32_t message;
        Bytes payload;
    } cases[] = {
        {"write, index last", [&] { return VSI_WriteBytes(VSI_USBSPI, 0, 5, data, 3); }, 0x0502, {0xA1, 0xA2, 0xA3, 5}},
        {"write of nothing", [&] { return VSI_WriteBytes(VSI_USBSPI, 0, 15, data, 0); }, 0x0502, {15}},
        {"block write, index first", [&] { return VSI_BlockWriteBytes(VSI_USBSPI, 0, 2, data, 3, 2, 0x01020304); },
         0x051E, {2, 0, 3, 0, 2, 1, 2, 3, 4, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}},
        {"flash write", [&] { return VSI_FlashWriteBytes(VSI_USBSPI, 0, 0x0A0B0C0D, data, 2); }, 0x051A,
         {0x0A, 0x0B, 0x0C, 0x0D, 0xA1, 0xA2}},
        {"slave data", [&] { return VSI_SlaveWriteBytes(VSI_USBSPI, 0, data, 4); }, 0x0516, {0xA1, 0xA2, 0xA3, 0xA4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        status(kWriteOk);
        EXPECT_EQ(c.call(), ERR_SUCCESS);
        auto f = only_frame();
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
        // The status is read once, for up to 3000 ms.
        auto reads = transfers(sim::Op::BulkRead);
        // Guards the indexing below and shows that one status read is enough: the status is not
        // polled.
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].size, 1);
        EXPECT_EQ(reads[0].timeout, 3000);
        // Another status than 19, or none, is a failed command.
        mark();
        // 17 is a success for an init but not for a write, so the library must compare with the
        // exact byte expected.
        status(kInitOk);
        EXPECT_EQ(c.call(), ERR_EXECUTE_CMD);
    }
    mark();
    // The queue is empty. A write without any status ends as a failed command, the same as one
    // with a wrong status, and not as ERR_USB_READ.
    EXPECT_EQ(VSI_WriteBytes(VSI_USBSPI, 0, 0, data, 3), ERR_EXECUTE_CMD) << "no status at all";
}

// A 2-byte size field cannot describe more than 65535 payload bytes: such
// writes are refused before anything is sent.
TEST_F(SpiWire, WritesBeyondTheSizeFieldAreRefused) {
    // Static, because arrays of this size do not belong on the stack, and so that the lambdas can
    // use them without a capture.
    static uint8_t big[70000];
    static uint16_t words[40000];
    const struct {
        const char* name;
        std::function<int32_t()> call;
        // The largest count that still fits. A write adds 1 index byte: 65534 + 1 = 65535. A
        // write-read adds 3 and a flash write 4. A Microwire write adds 10 to two bytes per word,
        // 10 + 2 x 32762 = 65534, and one more word would give 65536.
        std::function<int32_t()> largest;
        uint32_t message;
        size_t payload;
    } cases[] = {
        {"write", [] { return VSI_WriteBytes(VSI_USBSPI, 0, 0, big, 65535); },
         [] { return VSI_WriteBytes(VSI_USBSPI, 0, 0, big, 65534); }, 0x0502, 65535},
        {"write-read", [] { return VSI_WriteReadBytes(VSI_USBSPI, 0, 0, big, 65533, big, 0); },
         [] { return VSI_WriteReadBytes(VSI_USBSPI, 0, 0, big, 65532, big, 0); }, 0x050C, 65535},
        {"flash write", [] { return VSI_FlashWriteBytes(VSI_USBSPI, 0, 0, big, 65532); },
         [] { return VSI_FlashWriteBytes(VSI_USBSPI, 0, 0, big, 65531); }, 0x051A, 65535},
        {"Microwire write", [] { return VSI_MW_WriteBytes(VSI_USBSPI, 0, 0, 0, words, 32763); },
         [] { return VSI_MW_WriteBytes(VSI_USBSPI, 0, 0, 0, words, 32762); }, 0x052A, 65534},
        {"slave write", [] { return VSI_SlaveWriteBytes(VSI_USBSPI, 0, big, 65536); },
         [] { return VSI_SlaveWriteBytes(VSI_USBSPI, 0, big, 65535); }, 0x0516, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        EXPECT_EQ(c.call(), ERR_DATA_FORMAT);
        EXPECT_TRUE(frames().empty());
        // 0x050C is the only write-read among the rows, and it needs its own success byte.
        status(c.message == 0x050C ? kWriteReadOk : kWriteOk);
        // The write-read prints its read length, which is kept out of the test output.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.largest(), ERR_SUCCESS);
        testing::internal::GetCapturedStdout();
        // Uses frames() and looks at the first one, since a write-read may send a fetch after its
        // request.
        auto f = frames();
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f[0].message, c.message);
        EXPECT_EQ(f[0].payload.size(), c.payload);
    }
}

// Block totals are computed in full width; the write limits are what fits
// one 102800-byte frame, and such frames are sent whole.
TEST_F(SpiWire, BlockLimits) {
    static uint8_t big[102800];
    // 65535 x 65535 is 4294836225. In a signed 32-bit number that would be -131071 and slip under
    // an upper limit, so the total must be formed in a wider type.
    EXPECT_EQ(VSI_BlockWriteBytes(VSI_USBSPI, 0, 0, big, 65535, 65535, 0), ERR_DATA_FORMAT);
    // A block write has 7 header and 9 parameter bytes, which leaves 102800 - 16 = 102784 for
    // data. 51393 x 2 = 102786 is over that.
    EXPECT_EQ(VSI_BlockWriteBytes(VSI_USBSPI, 0, 0, big, 51393, 2, 0), ERR_DATA_FORMAT);
    // The common order of checks has the pointer before the ranges, but the block total is looked
    // at earlier still.
    EXPECT_EQ(VSI_BlockWriteBytes(VSI_USBSPI, 0, 0, nullptr, 65535, 65535, 0), ERR_DATA_FORMAT) << "total first";
    EXPECT_EQ(VSI_BlockWriteBytes(VSI_USBSPI, 0, 0, big, 0, 0, 0), ERR_DATA_FORMAT) << "no blocks";
    EXPECT_EQ(VSI_BlockReadBytes(VSI_USBSPI, 0, 0, big, 0, 0, 0), ERR_DATA_FORMAT);
    // A block read is limited by its data alone: 51401 x 2 = 102802 is more than 102800.
    EXPECT_EQ(VSI_BlockReadBytes(VSI_USBSPI, 0, 0, big, 51401, 2, 0), ERR_DATA_FORMAT);
    // The block write-read has 11 parameter bytes, two more than the block write, so its limit is
    // 102782. The total of 102784 that a block write accepts is refused here.
    EXPECT_EQ(VSI_BlockWriteReadBytes(VSI_USBSPI, 0, 0, big, 51392, big, 1, 2, 0), ERR_DATA_FORMAT);
    EXPECT_EQ(VSI_BlockWriteReadBytes(VSI_USBSPI, 0, 0, big, 1, big, 1, 0, 0), ERR_DATA_FORMAT);
    // A read total one USB read cannot be asked for.
    EXPECT_EQ(VSI_BlockWriteReadBytes(VSI_USBSPI, 0, 0, big, 0, big, 65535, 65535, 0), ERR_DATA_FORMAT);
    EXPECT_TRUE(frames().empty());

    // 102784 = 51392 x 2 write bytes: a 102800-byte frame in one bulk write.
    status(kWriteOk);
    EXPECT_EQ(VSI_BlockWriteBytes(VSI_USBSPI, 0, 4, big, 51392, 2, 0), ERR_SUCCESS);
    EXPECT_EQ(only_frame().payload.size(), 9u + 102784u);
    auto writes = transfers(sim::Op::BulkWrite);
    ASSERT_FALSE(writes.empty());
    // 7 + 9 + 102784 = 102800: header, parameters and data leave in a single transfer.
    EXPECT_EQ(writes[0].size, 102800);
    EXPECT_EQ(writes[0].timeout, 5000);

    mark();
    status(kWriteReadOk);
    // Two blocks of two read bytes make the four that are queued.
    answer(counting(4));
    EXPECT_EQ(VSI_BlockWriteReadBytes(VSI_USBSPI, 0, 4, big, 51391, big, 2, 2, 7), ERR_SUCCESS);
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].payload.size(), 11u + 102782u);
    // 51391 is 0xC8BF. After the write size come the read size 2, the block count 2, the interval
    // 7 and the index 4, which here stands last and not first as in a block write.
    EXPECT_EQ(Bytes(f[0].payload.begin(), f[0].payload.begin() + 11), (Bytes{0xC8, 0xBF, 0, 2, 0, 2, 0, 0, 0, 7, 4}));
    // The same array is source and destination. The request has gone out before the read data
    // arrive, so overwriting its start does no harm.
    EXPECT_EQ(Bytes(big, big + 4), counting(4));
}

// Reads: request, status, the fetch step (a bare 7-byte header), then the
// raw data straight into the caller's buffer.
TEST_F(SpiWire, ReadsFetchThenTakeRawData) {
    uint8_t w[3] = {0xB1, 0xB2, 0xB3};
    // Two bytes longer than the ten that are read, so a store past the requested count shows.
    uint8_t r[12];
    // The payloads differ in where the read count stands. A write-read puts a 2-byte count and the
    // index behind its data, the long form uses a 4-byte count, and the block write-read puts all
    // its sizes and the index before the data.
    const struct {
        const char* name;
        std::function<int32_t()> call;
        uint8_t ok;
        uint32_t message;
        Bytes payload;
        // The message of the frame that asks for the data after the status: 0x8002 for the long
        // write-read, 0x0506 for the other rows.
        uint32_t fetch;
        int len;
        int timeout;
    } cases[] = {
        {"read", [&] { return VSI_ReadBytes(VSI_USBSPI, 0, 4, r, 10); }, kReadOk, 0x0504, {0, 10, 4}, 0x0506, 10,
         5000},
        {"write-read", [&] { return VSI_WriteReadBytes(VSI_USBSPI, 0, 7, w, 3, r, 10); }, kWriteReadOk, 0x050C,
         {0xB1, 0xB2, 0xB3, 0, 10, 7}, 0x0506, 10, 5000},
        {"long write-read", [&] { return VSI_WriteReadBytesEx(VSI_USBSPI, 0, 7, w, 3, r, 10); }, kWriteReadOk, 0x8000,
         {0xB1, 0xB2, 0xB3, 0, 0, 0, 10, 7}, 0x8002, 10, 5000},
        {"block read", [&] { return VSI_BlockReadBytes(VSI_USBSPI, 0, 3, r, 5, 2, 0x0A0B0C0D); }, kReadOk, 0x0520,
         {0, 5, 0, 2, 0x0A, 0x0B, 0x0C, 0x0D, 3}, 0x0506, 10, 5000},
        {"block write-read", [&] { return VSI_BlockWriteReadBytes(VSI_USBSPI, 0, 1, w, 1, r, 5, 2, 9); },
         kWriteReadOk, 0x0522, {0, 1, 0, 5, 0, 2, 0, 0, 0, 9, 1, 0xB1, 0xB2}, 0x0506, 10, 5000},
        {"flash read", [&] { return VSI_FlashReadBytes(VSI_USBSPI, 0, 0x0102, r, 10); }, kReadOk, 0x051C,
         {0, 0, 1, 2, 0, 0, 0, 10}, 0x0506, 10, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        std::memset(r, 0xCC, sizeof r);
        // The order of queueing is the order of reading: the status byte for the first bulk read,
        // then the ten data bytes for the second.
        status(c.ok);
        answer(counting(10, 0x40));
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), ERR_SUCCESS);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Bytes(r, r + 10), counting(10, 0x40));
        EXPECT_EQ(Bytes(r + 10, r + 12), (Bytes{0xCC, 0xCC})) << "exactly the count asked for";
        auto f = frames();
        // The request and the fetch. Both are indexed below, hence the ASSERT.
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].message, c.message);
        EXPECT_EQ(f[0].payload, c.payload);
        EXPECT_EQ(f[1].message, c.fetch);
        EXPECT_TRUE(f[1].payload.empty());
        auto writes = transfers(sim::Op::BulkWrite);
        ASSERT_EQ(writes.size(), 2u);
        // Four bytes of message, one of pack and two of size. This holds for the long write-read
        // too, although its request has a 4-byte size field.
        EXPECT_EQ(writes[1].size, 7) << "the fetch has the 2-byte size field";
        EXPECT_EQ(writes[1].timeout, 500);
        auto reads = transfers(sim::Op::BulkRead);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[1].size, c.len);
        EXPECT_EQ(reads[1].timeout, c.timeout);

        // 9 of 10 bytes: a failed read.
        mark();
        status(c.ok);
        // One byte short of the ten requested. A partial answer is reported as an error, not as a
        // shorter success.
        answer(counting(9));
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), ERR_USB_READ);
        testing::internal::GetCapturedStdout();
        // A refused request sends no fetch.
        mark();
        // The success byte of the other read kind, so it is a known status but the wrong one. No
        // data are queued, since the call must stop before asking for them.
        status(c.ok == kReadOk ? kWriteReadOk : kReadOk);
        EXPECT_EQ(c.call(), ERR_EXECUTE_CMD);
        EXPECT_EQ(frames().size(), 1u);
    }
}

// The long write-read takes the 9-byte header; its write data are cut to
// what fits the frame.
TEST_F(SpiWire, LongWriteReadCutsItsWriteData) {
    static uint8_t big[200000];
    // A multiplier of 7 runs through all 256 byte values before repeating, so data shifted by a
    // few bytes would not compare equal.
    for (size_t i = 0; i < sizeof big; ++i) big[i] = static_cast<uint8_t>(i * 7);
    uint8_t r[2];
    status(kWriteReadOk);
    answer({5, 6});
    testing::internal::CaptureStdout();
    // The call still returns success: nothing in the result tells the caller that only 102786 of
    // the 200000 bytes were sent.
    ASSERT_EQ(VSI_WriteReadBytesEx(VSI_USBSPI, 0, 3, big, 200000, r, 2), ERR_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ReadLen: 2\r\n");
    auto writes = transfers(sim::Op::BulkWrite);
    ASSERT_FALSE(writes.empty());
    // A reference into writes, which therefore has to outlive the checks below.
    const Bytes& wire = writes[0].data;
    ASSERT_EQ(wire.size(), 102800u);
    // 102786 data bytes + 4 + 1 = 102791 = 0x00019187 in a 4-byte size field.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 9), (Bytes{0, 0, 0x80, 0, 0, 0, 0x01, 0x91, 0x87}));
    // 102800 less the 9-byte header, the 4-byte read count and the index byte leaves 102786 bytes
    // of data.
    EXPECT_EQ(Bytes(wire.begin() + 9, wire.begin() + 9 + 102786), Bytes(big, big + 102786));
    // The tail follows the cut data directly: read count 2 in four bytes, then index 3. The cut
    // takes away data only, not these fields.
    EXPECT_EQ(Bytes(wire.end() - 5, wire.end()), (Bytes{0, 0, 0, 2, 3}));
    // A read count no USB read can be asked for.
    EXPECT_EQ(VSI_WriteReadBytesEx(VSI_USBSPI, 0, 3, big, 1, r, 0x80000000u), ERR_DATA_FORMAT);
}

TEST_F(SpiWire, WriteReadPrintsTheReadLength) {
    static uint8_t r[256];
    uint8_t w[1] = {1};
    // The line comes once for 10 and for 0, but twice for 256. Both forms of the call print the
    // same.
    const struct {
        uint16_t len;
        const char* out;
    } cases[] = {{10, "ReadLen: 10\r\n"}, {256, "ReadLen: 256\r\nReadLen: 256\r\n"}, {0, "ReadLen: 0\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        for (bool ex : {false, true}) {
            status(kWriteReadOk);
            // With a read length of 0 no data are queued, and the call must succeed on the status
            // alone.
            if (c.len > 0) answer(Bytes(c.len, 1));
            testing::internal::CaptureStdout();
            EXPECT_EQ(ex ? VSI_WriteReadBytesEx(VSI_USBSPI, 0, 0, w, 1, r, c.len)
                         : VSI_WriteReadBytes(VSI_USBSPI, 0, 0, w, 1, r, c.len),
                      ERR_SUCCESS);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        }
    }
    // No line when the request is refused.
    status(kReadOk);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VSI_WriteReadBytes(VSI_USBSPI, 0, 0, w, 1, r, 10), ERR_EXECUTE_CMD);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The byte reads end with -5 when the fetch cannot be sent; the block, flash
// and bit reads go on and meet the missing data as -6.
TEST_F(SpiWire, FailedFetch) {
    uint8_t r[4];
    uint16_t words[2];
    uint8_t w[1] = {1};
    const struct {
        const char* name;
        std::function<int32_t()> call;
        uint8_t ok;
        // Tells the two behaviours apart: ERR_USB_WRITE where the call stops at the failed send,
        // ERR_USB_READ where it goes on to read and finds nothing queued.
        int32_t expect;
    } cases[] = {
        {"read", [&] { return VSI_ReadBytes(VSI_USBSPI, 0, 0, r, 4); }, kReadOk, ERR_USB_WRITE},
        {"write-read", [&] { return VSI_WriteReadBytes(VSI_USBSPI, 0, 0, w, 1, r, 4); }, kWriteReadOk, ERR_USB_WRITE},
        {"long write-read", [&] { return VSI_WriteReadBytesEx(VSI_USBSPI, 0, 0, w, 1, r, 4); }, kWriteReadOk,
         ERR_USB_WRITE},
        {"Microwire read", [&] { return VSI_MW_ReadBytes(VSI_USBSPI, 0, 0, 0, words, 2); }, kReadOk, ERR_USB_WRITE},
        {"block read", [&] { return VSI_BlockReadBytes(VSI_USBSPI, 0, 0, r, 4, 1, 0); }, kReadOk, ERR_USB_READ},
        {"flash read", [&] { return VSI_FlashReadBytes(VSI_USBSPI, 0, 0, r, 4); }, kReadOk, ERR_USB_READ},
        {"bit read", [&] { return VSI_ReadBits(VSI_USBSPI, 0, 0, r, 3); }, kReadOk, ERR_USB_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        // Only a status is queued, no data. A call that reads despite the failed fetch therefore
        // comes back empty.
        status(c.ok);
        // The request goes through; every attempt at the fetch fails.
        sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::Short, 1, 100000});
        // The order of the two injections matters: the first meets the request, this one the fetch
        // behind it.
        sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.expect);
        testing::internal::GetCapturedStdout();
        // Faults left over from this row would otherwise strike the request of the next.
        sim::clear_faults(0);
    }
}

TEST_F(SpiWire, BitStrings) {
    // Bits are packed from the most significant end and padded with zeros: "101" is 1010 0000,
    // 0xA0. Then come the bit count in four bytes and the index. Nine ones need a second byte,
    // 0x80.
    const struct {
        const char* name;
        std::string write;
        uint32_t message;
        Bytes payload;
    } writes[] = {
        {"three bits", "101", 0x050E, {0xA0, 0, 0, 0, 3, 2}},
        {"empty", "", 0x050E, {0, 0, 0, 0, 2}},
        {"nine bits", "111111111", 0x050E, {0xFF, 0x80, 0, 0, 0, 9, 2}},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.name);
        mark();
        status(kWriteOk);
        EXPECT_EQ(VSI_WriteBits(VSI_USBSPI, 0, 2, (uint8_t*)c.write.c_str()), ERR_SUCCESS);
        EXPECT_EQ(only_frame().message, c.message);
        EXPECT_EQ(frames().back().payload, c.payload);
    }
    mark();
    // One character other than 0 or 1 rejects the whole string before anything is sent, even after
    // valid bits.
    EXPECT_EQ(VSI_WriteBits(VSI_USBSPI, 0, 0, (uint8_t*)"10x1"), ERR_DATA_FORMAT);
    EXPECT_EQ(VSI_WriteBits(VSI_USBSPI, 0, 5, (uint8_t*)"1"), ERR_DATA_FORMAT);
    EXPECT_EQ(VSI_WriteReadBits(VSI_USBSPI, 0, 0, (uint8_t*)"12", (uint8_t*)"xx", 1), ERR_DATA_FORMAT);
    EXPECT_TRUE(frames().empty());

    // Reads: ceil(n / 8) raw bytes, unpacked first bit most significant.
    uint8_t out[32];
    // A nonzero filler, so that the closing zero and the first byte after it can both be checked.
    std::memset(out, 'z', sizeof out);
    status(kReadOk);
    answer({0xC0, 0x40});
    // 0xC0, 0x40 is 11000000 01000000, of which the first ten bits are 1100000001. The closing
    // zero goes to out[10], so out[11] keeps its filler.
    ASSERT_EQ(VSI_ReadBits(VSI_USBSPI, 0, 1, out, 10), ERR_SUCCESS);
    EXPECT_STREQ((char*)out, "1100000001");
    EXPECT_EQ(out[11], 'z');
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].message, 0x0510u);
    EXPECT_EQ(f[0].payload, (Bytes{0, 0, 0, 10, 1}));
    EXPECT_EQ(f[1].message, 0x0506u);
    // Ten bits need two whole bytes.
    EXPECT_EQ(transfers(sim::Op::BulkRead).back().size, 2);

    mark();
    status(kReadOk);
    // Zero bits still store an empty string, so the caller's buffer needs room for at least the
    // closing zero.
    ASSERT_EQ(VSI_ReadBits(VSI_USBSPI, 0, 1, out, 0), ERR_SUCCESS);
    EXPECT_STREQ((char*)out, "");
    EXPECT_EQ(transfers(sim::Op::BulkRead).size(), 1u) << "only the status: no data are due";

    mark();
    status(kWriteReadOk);
    // 0x60 is 0110 0000, and the first three bits make "011".
    answer({0x60});
    ASSERT_EQ(VSI_WriteReadBits(VSI_USBSPI, 0, 4, (uint8_t*)"1111", out, 3), ERR_SUCCESS);
    EXPECT_STREQ((char*)out, "011");
    f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].message, 0x0512u);
    // The packed bits 0xF0, the write count 4, the read count 3, both in four bytes, and the index
    // 4.
    EXPECT_EQ(f[0].payload, (Bytes{0xF0, 0, 0, 0, 4, 0, 0, 0, 3, 4}));

    // A short answer leaves the string alone.
    std::strcpy((char*)out, "untouched");
    status(kReadOk);
    // Sixteen bits need two bytes and one arrives. The string is built only after the full count
    // is in, so the caller's text survives.
    answer({0xFF});
    EXPECT_EQ(VSI_ReadBits(VSI_USBSPI, 0, 0, out, 16), ERR_USB_READ);
    EXPECT_STREQ((char*)out, "untouched");
    EXPECT_EQ(VSI_ReadBits(VSI_USBSPI, 0, 0, out, -1), ERR_DATA_FORMAT);
    EXPECT_EQ(VSI_WriteReadBits(VSI_USBSPI, 0, 0, (uint8_t*)"1", out, -1), ERR_DATA_FORMAT);
}

// Over-long strings and counts are cut, silently; what lies beyond the cut
// is neither checked nor sent.
TEST_F(SpiWire, BitStringCuts) {
    // 102800 less 7 header and 5 trailing bytes leaves 102788 bytes, which hold 822304 bits. The
    // string fills that exactly, and the "x" appended next would be refused if it were looked at.
    std::string bits(822304, '1');
    bits += "x";
    status(kWriteOk);
    ASSERT_EQ(VSI_WriteBits(VSI_USBSPI, 0, 0, (uint8_t*)bits.c_str()), ERR_SUCCESS);
    Bytes p = only_frame().payload;
    ASSERT_EQ(p.size(), 102788u + 5);
    // The count sent is the one after the cut: 822304 is 0x000C8C20, followed by index 0.
    EXPECT_EQ(Bytes(p.end() - 5, p.end()), (Bytes{0, 0x0C, 0x8C, 0x20, 0}));

    // Room for the largest read, 822400 characters from 102800 bytes, with the closing zero and
    // one byte to spare.
    static uint8_t out[822402];
    mark();
    status(kReadOk);
    answer(Bytes(102800, 0x80));
    // 900000 bits are lowered to 822400, and the request below carries the lowered count,
    // 0x000C8C80.
    ASSERT_EQ(VSI_ReadBits(VSI_USBSPI, 0, 0, out, 900000), ERR_SUCCESS);
    ASSERT_EQ(frames().size(), 2u);
    EXPECT_EQ(frames()[0].payload, (Bytes{0, 0x0C, 0x8C, 0x80, 0}));
    // The closing zero stands after the last bit that was read, not at the 900000 asked for.
    EXPECT_EQ(std::strlen((char*)out), 822400u);

    // The write-read has nine trailing bytes, four more than a plain bit write, so its limit is
    // 102784 x 8 = 822272 bits. The "2" falls just past it.
    std::string wr(822272, '0');
    wr += "2";
    mark();
    status(kWriteReadOk);
    answer({0xAA});
    ASSERT_EQ(VSI_WriteReadBits(VSI_USBSPI, 0, 0, (uint8_t*)wr.c_str(), out, 8), ERR_SUCCESS);
    p = frames().at(0).payload;
    ASSERT_EQ(p.size(), 102784u + 9);
    EXPECT_EQ(Bytes(p.end() - 9, p.end()), (Bytes{0, 0x0C, 0x8C, 0, 0, 0, 0, 8, 0}));
    EXPECT_STREQ((char*)out, "10101010");
}

TEST_F(SpiWire, FlashInitPayload) {
    VSI_FLASH_INIT_CONFIG c{};
    c.page_size = 256;
    // Four different bytes, so that the payload shows their order: high byte first, like the page
    // size of 256 before it.
    c.page_num = 0x01020304;
    c.write_enable[0] = 1;
    c.write_enable[1] = 0x06;
    c.busy_bit = 0x01;
    c.busy_mask = 0x03;
    c.addr_bytes = 3;
    c.addr_shift = 8;
    c.init_flag = 0x77;  // not sent
    status(kInitOk);
    ASSERT_EQ(VSI_FlashInit(VSI_USBSPI, 0, &c), ERR_SUCCESS);
    // Only write_enable has a command here. An empty sequence shrinks to its length byte, so the
    // other five are five zeros between 0x06 and the four closing bytes: busy bit, mask, address
    // bytes and shift.
    EXPECT_EQ(only_frame().message, 0x0518u);
    EXPECT_EQ(frames().back().payload,
              (Bytes{0, 0, 1, 0, 1, 2, 3, 4, 1, 0x06, 0, 0, 0, 0, 0, 1, 3, 3, 8}));

    // Every sequence at its full length of 7: 12 + 6 x 8 = 60 bytes, in order.
    uint8_t* seqs[] = {c.write_enable, c.read_status, c.chip_erase, c.write_data, c.read_data, c.first_cmd};
    for (int s = 0; s < 6; ++s) {
        seqs[s][0] = 7;
        // The high digit names the sequence and the low digit the position: 0x11 is the first
        // command of the first sequence, 0x67 the last of the sixth.
        for (int i = 1; i <= 7; ++i) seqs[s][i] = static_cast<uint8_t>(0x10 * (s + 1) + i);
    }
    mark();
    status(kInitOk);
    ASSERT_EQ(VSI_FlashInit(VSI_USBSPI, 0, &c), ERR_SUCCESS);
    Bytes p = only_frame().payload;
    ASSERT_EQ(p.size(), 60u);
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 16), (Bytes{7, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
    // Each full sequence takes eight bytes from offset 8 on, so the sixth starts at 8 + 5 x 8 =
    // 48.
    EXPECT_EQ(Bytes(p.begin() + 48, p.begin() + 56), (Bytes{7, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67}));

    for (int s = 0; s < 6; ++s) {
        SCOPED_TRACE(s);
        uint8_t keep = seqs[s][0];
        // One more than the seven commands a sequence can have. The length is checked for each of
        // the six, and one bad length stops the whole request.
        seqs[s][0] = 8;
        mark();
        EXPECT_EQ(VSI_FlashInit(VSI_USBSPI, 0, &c), ERR_DATA_FORMAT);
        EXPECT_TRUE(frames().empty());
        // Put back so that the next round has a single bad length, its own.
        seqs[s][0] = keep;
    }
}

TEST_F(SpiWire, Microwire) {
    VSI_MW_INIT_CONFIG c{};
    c.MW_START = 1;
    c.ORG = 16;
    c.SIZE = 0x00000400;
    // The highest index the init accepts. The word transfers stop at 15, so the two ranges must
    // not be mixed up.
    c.MWIndex = 32;
    c.MWAddr = 0x1234;  // only the low byte is sent
    c.CC_CMD = {0x01, 0x02, 0x03, 0x04};  // EW_DISABLE, WRITE_ALL, ERASE_ALL, EW_ENABLE
    // All eight codes are different, which makes their order on the wire visible: it is not the
    // order of the fields.
    c.OP_CMD = {0x05, 0x06, 0x07, 0x08};  // CONTROL, WRITE, READ, ERASE
    status(kInitOk);
    ASSERT_EQ(VSI_MW_Init(VSI_USBSPI, 0, &c), ERR_SUCCESS);
    EXPECT_EQ(only_frame().message, 0x0528u);
    // The codes come first, then the low address byte 0x34, the index 32, the size 0x400 in four
    // bytes, the start bit and the word width of 16.
    EXPECT_EQ(frames().back().payload, (Bytes{3, 1, 4, 2, 5, 8, 7, 6, 0x34, 32, 0, 0, 4, 0, 1, 16}));
    c.MWIndex = 33;
    EXPECT_EQ(VSI_MW_Init(VSI_USBSPI, 0, &c), ERR_DATA_FORMAT);
    c.MWIndex = -1;
    EXPECT_EQ(VSI_MW_Init(VSI_USBSPI, 0, &c), ERR_DATA_FORMAT);

    uint16_t words[2] = {0x1234, 0xABCD};
    mark();
    status(kWriteOk);
    ASSERT_EQ(VSI_MW_WriteBytes(VSI_USBSPI, 0, 3, 0x10, words, 2), ERR_SUCCESS);
    EXPECT_EQ(only_frame().message, 0x052Au);
    // Index and address take four bytes each and the count two. The count is in words, and each
    // word goes out high byte first whatever the host's byte order.
    EXPECT_EQ(frames().back().payload, (Bytes{0, 0, 0, 3, 0, 0, 0, 0x10, 0, 2, 0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(VSI_MW_WriteBytes(VSI_USBSPI, 0, 16, 0x10, words, 2), ERR_DATA_FORMAT);

    // A word read: 2 x Len bytes after the 0x52E fetch, high byte first.
    uint16_t back[4] = {0, 0, 0, 0xEEEE};
    mark();
    status(kReadOk);
    // Three words as six bytes. The first pair is put together as 0x12 x 256 + 0x34 = 0x1234.
    answer({0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01});
    ASSERT_EQ(VSI_MW_ReadBytes(VSI_USBSPI, 0, 15, 0x20, back, 3), ERR_SUCCESS);
    EXPECT_EQ(back[0], 0x1234);
    EXPECT_EQ(back[1], 0xABCD);
    EXPECT_EQ(back[2], 0x0001);
    // The fourth word is a guard and stays, since three were asked for.
    EXPECT_EQ(back[3], 0xEEEE);
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].message, 0x052Cu);
    EXPECT_EQ(f[0].payload, (Bytes{0, 0, 0, 15, 0, 0, 0, 0x20, 0, 3}));
    EXPECT_EQ(f[1].message, 0x052Eu);
    auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].size, 6);
    EXPECT_EQ(reads[1].timeout, 5000);

    // Half the words is an incomplete read; the caller's words stay.
    mark();
    status(kReadOk);
    answer({1, 2, 3});
    // A known value, to show that words reach the caller only after all six bytes have come. Three
    // bytes would have been enough for this first word.
    back[0] = 0x5555;
    EXPECT_EQ(VSI_MW_ReadBytes(VSI_USBSPI, 0, 0, 0, back, 3), ERR_USB_READ);
    EXPECT_EQ(back[0], 0x5555);
    // More words than the 2048-byte receive buffer holds.
    static uint16_t many[1025];
    mark();
    // 1025 words are 2050 bytes, more than the receive buffer, so the call is refused before a
    // request is sent.
    EXPECT_EQ(VSI_MW_ReadBytes(VSI_USBSPI, 0, 0, 0, many, 1025), ERR_DATA_FORMAT);
    EXPECT_TRUE(frames().empty());
    status(kReadOk);
    // 1024 words fill the 2048 bytes exactly and are accepted. many[1024] stays 0 because nothing
    // is written past the last word.
    answer(Bytes(2048, 0x11));
    EXPECT_EQ(VSI_MW_ReadBytes(VSI_USBSPI, 0, 0, 0, many, 1024), ERR_SUCCESS);
    EXPECT_EQ(many[1023], 0x1111);
    EXPECT_EQ(many[1024], 0);
}

TEST_F(SpiWire, Slave) {
    static uint8_t in[10240 + 8];
    // A value no read can give, so that the store to n shows even when no data come.
    int32_t n = 12345;
    // Nothing from the master within the wait: 0, and the read's result.
    ASSERT_EQ(VSI_SlaveReadBytes(VSI_USBSPI, 0, in, &n, 250), ERR_SUCCESS);
    // The result of the USB read goes to n while the call itself returns success. A caller has to
    // treat a negative n as no data.
    EXPECT_EQ(n, -110);
    EXPECT_EQ(only_frame().message, 0x0514u);
    // The request is a bare header. The wait is not sent to the adapter but used as the timeout of
    // the bulk read.
    EXPECT_TRUE(frames().back().payload.empty());
    auto writes = transfers(sim::Op::BulkWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size, 7);
    auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 1u) << "one attempt, no retries";
    // The full buffer size is asked for each time, since the amount the master will send is not
    // known beforehand.
    EXPECT_EQ(reads[0].size, 10240);
    EXPECT_EQ(reads[0].timeout, 250);
    // The length pointer may be null, unlike the data buffer, which is refused with
    // ERR_PARAMETER_NULL.
    EXPECT_EQ(VSI_SlaveReadBytes(VSI_USBSPI, 0, in, nullptr, 10), ERR_SUCCESS);

    mark();
    answer({9, 8, 7});
    // Set before the read of three bytes, to show that the fourth is left alone.
    in[3] = 0x5A;
    ASSERT_EQ(VSI_SlaveReadBytes(VSI_USBSPI, 0, in, &n, 250), ERR_SUCCESS);
    // When data came, n is the number of bytes stored, which may be far less than the 10240 asked
    // for.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(Bytes(in, in + 4), (Bytes{9, 8, 7, 0x5A}));

    // Only a request that cannot be sent fails.
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(VSI_SlaveReadBytes(VSI_USBSPI, 0, in, &n, 250), ERR_USB_WRITE);
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    uint8_t out[2] = {1, 2};
    // A slave write reports a failed send with the same code, where a missing status would give
    // ERR_EXECUTE_CMD.
    EXPECT_EQ(VSI_SlaveWriteBytes(VSI_USBSPI, 0, out, 2), ERR_USB_WRITE);
}

}  // namespace
