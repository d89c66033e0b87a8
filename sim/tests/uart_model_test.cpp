// UartModel driven directly with request frames through a recording port.
#include "../models/uart_model.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Request numbers. The fetch reply carries the number after its request, so read() expects 0x0C07
// in answer to 0x0C06.
constexpr uint32_t kInit = 0x0C00, kWrite = 0x0C02, kRead = 0x0C04, kFetch = 0x0C06;

// Init payload in wire order: baud rate, stop bits, word length, parity,
// mode, channel.
Bytes init(uint32_t baud, uint8_t stop, uint8_t word, uint8_t parity, uint16_t mode, uint8_t channel) {
    // Baud rate and mode go out high byte first, whatever the host's byte order: 115200 is
    // 0x0001C200 and becomes 00 01 C2 00. The result is always ten bytes long, the one length the
    // model accepts, so tests of other lengths add or remove a byte by hand.
    return Bytes{uint8_t(baud >> 24), uint8_t(baud >> 16), uint8_t(baud >> 8), uint8_t(baud), stop, word, parity,
                 uint8_t(mode >> 8),  uint8_t(mode),         channel};
}

// Values wrap after 255, so counting(600, 1) holds 0 at index 255. Lost or shifted bytes therefore
// show up in a comparison.
Bytes counting(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

// Exceptions from the parser or the model pass through to the caller, which
// BadBenchTablesLeaveTheModelUnchanged relies on. The text must open a plain [adapters.uart]
// table; with [[adapters]] the name would be an array and this lookup would find nothing.
void configure(UartModel& m, const std::string& text) {
    const toml::table doc = toml::parse(text);
    const toml::table* section = doc["adapters"]["uart"].as_table();
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

class UartModelTest : public ::testing::Test {
protected:
    // Clears the simulator's global state, which outlives a test. The model and port below are new
    // for each test, because gtest builds a new fixture object every time.
    void SetUp() override { sim::reset(); }
    // One request; the transfers the adapter answered with.
    std::vector<Bytes> send(uint32_t message, const Bytes& payload, uint8_t pack = 0) {
        // Drops what earlier requests left in the port, so that callers can count the answers to
        // this request alone.
        port.clear();
        return port.request(m, message, payload, pack);
    }
    // A request answered by exactly one status byte.
    uint8_t status(uint32_t message, const Bytes& payload, uint8_t pack = 0) {
        // The EXPECT checks do not stop the function, so the size is tested again before out[0][0]
        // is read. 0xEE stands for "no status byte" and equals none of the codes the tests expect,
        // so a missing answer also fails the caller's comparison.
        const auto out = send(message, payload, pack);
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(out.empty() ? 0u : out[0].size(), 1u);
        return out.empty() || out[0].empty() ? 0xEE : out[0][0];
    }
    // The read status, then the fetch reply's status and data bytes.
    struct Fetched {
        // Both start at 0xEE so that an early return from read() cannot look like a real status.
        uint8_t read_status = 0xEE;
        uint8_t status = 0xEE;
        Bytes data;
    };
    // Sends the fetch even when the read reported nothing waiting, which lets a test see how an
    // empty fetch is answered. gtest's ASSERT macros need a void function, so a malformed reply is
    // reported with ADD_FAILURE and an early return.
    Fetched read() {
        Fetched f;
        f.read_status = status(kRead, {});
        const auto out = send(kFetch, {});
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1 || out[0].size() != 512) {
            ADD_FAILURE() << "the fetch is answered by one padded 512-byte reply";
            return f;
        }
        // Reply layout: four header bytes, the status at 4, the data length at 5 and 6 with the
        // high byte first, then data from 7. That leaves 512 - 7 = 505 bytes for data; a full
        // reply has 01 F9 as its length.
        const Bytes& r = out[0];
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0, 0, 0x0C, 0x07}));
        f.status = r[4];
        const size_t n = size_t(r[5]) << 8 | r[6];
        EXPECT_LE(n, 505u);
        // The length comes from the model, and a failed EXPECT_LE does not stop here. Clamping to
        // 505 keeps the copy inside the 512-byte reply.
        f.data.assign(r.begin() + 7, r.begin() + 7 + static_cast<long>(std::min<size_t>(n, 505)));
        return f;
    }
    // Sends bytes as the host does: packages of 510, each numbered with the
    // packages after it.
    void write(const Bytes& bytes) {
        // Rounds up: 1021 bytes give 1530 / 510 = 3 packages. Empty input gives none, so nothing
        // is sent. The countdown is one byte, so bytes must fit in 256 packages.
        const size_t packages = (bytes.size() + 509) / 510;
        for (size_t i = 0; i < packages; ++i) {
            const size_t at = i * 510, n = std::min<size_t>(510, bytes.size() - at);
            const Bytes package(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
            // Three packages are numbered 2, 1, 0, and number 0 completes the transfer. A failed
            // ASSERT leaves only this helper; the calling test runs on.
            ASSERT_EQ(status(kWrite, package, uint8_t(packages - 1 - i)), 53);
        }
    }

    UartModel m;
    FakePort port;
};

TEST_F(UartModelTest, InitRecordsTheLineAndServesTheChannel) {
    EXPECT_EQ(m.served_channel(), -1);
    ASSERT_EQ(status(kInit, init(115200, 1, 8, 0, 0x000C, 2)), 51);
    const UartLine l = m.line(2);
    EXPECT_TRUE(l.configured);
    EXPECT_EQ(l.baud_rate, 115200u);
    EXPECT_EQ(l.stop_bits, 1);
    EXPECT_EQ(l.word_length, 8);
    EXPECT_EQ(l.parity, 0);
    EXPECT_EQ(l.mode, 0x000C);
    EXPECT_EQ(m.served_channel(), 2);
    EXPECT_FALSE(m.line(0).configured);

    ASSERT_EQ(status(kInit, init(9600, 2, 9, 1, 0xA55A, 0)), 51);
    // The latest accepted init decides which channel is served, while the settings of the other
    // channels stay.
    EXPECT_EQ(m.served_channel(), 0);
    EXPECT_EQ(m.line(0).mode, 0xA55A) << "both mode bytes, high first";
    EXPECT_EQ(m.line(2).baud_rate, 115200u) << "channel 2 keeps its settings";
    EXPECT_THROW(m.line(4), std::invalid_argument);
    EXPECT_THROW(m.line(-1), std::invalid_argument);
}

TEST_F(UartModelTest, RefusedInitsChangeNothing) {
    struct Case {
        const char* what;
        Bytes payload;
    };
    Bytes nine = init(9600, 1, 8, 0, 0, 0);
    nine.pop_back();
    Bytes eleven = init(9600, 1, 8, 0, 0, 0);
    eleven.push_back(0);
    const Case cases[] = {
        {"baud rate 0", init(0, 1, 8, 0, 0, 0)},
        {"channel 4 of 4", init(9600, 1, 8, 0, 0, 4)},
        {"nine bytes", nine},
        {"eleven bytes", eleven},
        {"no payload", {}},
    };
    // All cases share one model. This works because a refused init must leave no channel
    // configured and none served, which is checked after every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status(kInit, c.payload), 52);
        EXPECT_EQ(m.served_channel(), -1);
        for (int ch = 0; ch < 4; ++ch) EXPECT_FALSE(m.line(ch).configured);
    }
}

TEST_F(UartModelTest, PackagesBeforeInitOrOfBadSizeAreRefused) {
    EXPECT_EQ(status(kWrite, {1, 2, 3}), 54) << "no line set yet";
    ASSERT_EQ(status(kInit, init(9600, 1, 8, 0, 0, 1)), 51);
    // Opens a transfer with 100 bytes and one package to follow. The two refused packages below
    // carry number 0, yet must neither complete the transfer nor count as a break in the
    // countdown. The 512-byte package then completes it: 100 + 512 = 612.
    EXPECT_EQ(status(kWrite, counting(100), 1), 53);
    EXPECT_EQ(status(kWrite, {}, 0), 54);
    EXPECT_EQ(status(kWrite, counting(513), 0), 54);
    EXPECT_EQ(status(kWrite, counting(512, 100), 0), 53) << "512 bytes still fit";
    ASSERT_EQ(m.transfers().size(), 1u);
    EXPECT_EQ(m.transfers()[0].bytes.size(), 612u) << "refused packages leave the transfer alone";
    EXPECT_EQ(m.sequence_errors(), 0u);
}

TEST_F(UartModelTest, PackagesJoinByTheirCountdown) {
    ASSERT_EQ(status(kInit, init(9600, 1, 8, 0, 0, 3)), 51);
    // 1021 is 2 * 510 + 1, the smallest size that needs three packages. The first package starts
    // with 7 and the second with 5, since 517 wraps, so swapped packages would not compare equal.
    const Bytes data = counting(1021, 7);
    write(data);
    ASSERT_EQ(m.transfers().size(), 1u);
    const UartTransfer t = m.transfers()[0];
    EXPECT_EQ(t.channel, 3);
    EXPECT_EQ(t.bytes, data);
    ASSERT_EQ(t.packages.size(), 3u);
    const size_t sizes[] = {510, 510, 1};
    const uint8_t packs[] = {2, 1, 0};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.packages[i].size, sizes[i]) << i;
        EXPECT_EQ(t.packages[i].pack, packs[i]) << i;
    }
    EXPECT_EQ(m.sequence_errors(), 0u);
}

TEST_F(UartModelTest, ABrokenCountdownRestartsTheTransfer) {
    ASSERT_EQ(status(kInit, init(9600, 1, 8, 0, 0, 0)), 51);
    struct Case {
        const char* what;
        std::vector<uint8_t> packs;  // packet numbers sent in order, 10 bytes each
        size_t bytes;                // of the transfer that completes
        uint64_t errors;
    };
    // A package that does not continue the countdown is counted as one error, discards the bytes
    // collected so far and starts a new transfer itself. In the last case 9 breaks the run after
    // 4, and 0 breaks it after 8: two errors, and only the final ten bytes remain.
    const Case cases[] = {
        {"2 then 0", {2, 0}, 10, 1},
        {"3 2 then 2 1 0", {3, 2, 2, 1, 0}, 30, 1},
        {"1 then 1 0", {1, 1, 0}, 20, 1},
        {"5 then 4 then 9 8 then 0", {5, 4, 9, 8, 0}, 10, 2},
    };
    // The error counter runs on across the cases, so each case compares its growth. Every case
    // must end with package 0, or its open transfer would spill into the next.
    uint64_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t done = m.transfers().size();
        // A package that breaks the countdown is still answered with 53; the break shows only in
        // the counter.
        for (uint8_t pack : c.packs) EXPECT_EQ(status(kWrite, counting(10, pack), pack), 53);
        ASSERT_EQ(m.transfers().size(), done + 1);
        const UartTransfer t = m.transfers().back();
        EXPECT_EQ(t.bytes.size(), c.bytes);
        EXPECT_EQ(t.packages.back().pack, 0);
        EXPECT_EQ(m.sequence_errors() - before, c.errors);
        before = m.sequence_errors();
    }
    // A first package with any number starts a transfer without an error.
    EXPECT_EQ(status(kWrite, counting(4), 200), 53);
    EXPECT_EQ(m.sequence_errors(), before);
}

TEST_F(UartModelTest, LoopbackBytesComeBackInFetchesOf505) {
    ASSERT_EQ(status(kInit, init(115200, 1, 8, 0, 0, 0)), 51);
    EXPECT_EQ(status(kRead, {}), 0) << "nothing waits";
    // No bench table is loaded, so the default peer returns what is written. 600 bytes exceed one
    // fetch and come back as 505 and then 95.
    const Bytes data = counting(600, 1);
    write(data);
    EXPECT_EQ(m.pending_rx(), data);

    Fetched f = read();
    EXPECT_EQ(f.read_status, 55);
    EXPECT_EQ(f.status, 55);
    EXPECT_EQ(f.data, Bytes(data.begin(), data.begin() + 505));
    f = read();
    EXPECT_EQ(f.read_status, 55);
    EXPECT_EQ(f.data, Bytes(data.begin() + 505, data.end()));
    EXPECT_TRUE(m.pending_rx().empty());
    EXPECT_EQ(status(kRead, {}), 0);
    f = read();
    EXPECT_EQ(f.status, 57) << "a fetch with nothing waiting";
    EXPECT_TRUE(f.data.empty());
}

TEST_F(UartModelTest, ReadsWithPayloadAreRefused) {
    m.inject_rx({0x41, 0x42});
    EXPECT_EQ(status(kRead, {1}), 56);
    // Uses send() because even a refused fetch gets the full 512-byte reply, with status 56 and
    // length 0, where status() expects a single byte.
    const auto out = send(kFetch, {1});
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 512u);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].begin() + 7), (Bytes{0, 0, 0x0C, 0x07, 56, 0, 0}));
    EXPECT_EQ(m.pending_rx(), (Bytes{0x41, 0x42})) << "nothing taken";
}

TEST_F(UartModelTest, InjectedBytesNeedNoInit) {
    m.inject_rx({0x55, 0xAA});
    const Fetched f = read();
    EXPECT_EQ(f.read_status, 55);
    EXPECT_EQ(f.data, (Bytes{0x55, 0xAA}));
}

TEST_F(UartModelTest, ResetForgetsLinesPartialTransferAndWaitingBytes) {
    ASSERT_EQ(status(kInit, init(9600, 1, 8, 0, 0, 1)), 51);
    // Number 1 leaves the transfer open, so the reset has a partial transfer to drop.
    EXPECT_EQ(status(kWrite, counting(10), 1), 53);
    m.inject_rx({1, 2, 3});
    {
        // on_reset is called directly here, so the test takes the bench lock itself; the block
        // releases it before the next request.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    EXPECT_FALSE(m.line(1).configured);
    EXPECT_EQ(m.served_channel(), -1);
    EXPECT_TRUE(m.pending_rx().empty());
    EXPECT_EQ(status(kWrite, counting(10), 0), 54);
    ASSERT_EQ(status(kInit, init(9600, 1, 8, 0, 0, 1)), 51);
    EXPECT_EQ(status(kWrite, counting(10), 0), 53);
    ASSERT_EQ(m.transfers().size(), 1u);
    // Had the old package survived, number 0 would have continued its countdown and given 20 bytes
    // without a sequence error. The size is what proves the drop.
    EXPECT_EQ(m.transfers()[0].bytes.size(), 10u) << "the partial transfer was dropped";
    EXPECT_EQ(m.sequence_errors(), 0u);
}

TEST_F(UartModelTest, ScriptedPeerAnswersMatchingTransfersOnly) {
    configure(m, R"(
[adapters.uart]
channels = 2
peer = "script"
[[adapters.uart.replies]]
match = [0x01, 0x03]
reply = [0x06, 0x10, 0x20]
[[adapters.uart.replies]]
match = [0x01, 0x03]
reply = [0xFF]
[[adapters.uart.replies]]
match = [0x02]
reply = [0x15]
)");
    EXPECT_EQ(m.channels(), 2);
    EXPECT_EQ(m.peer(), UartPeer::Script);
    ASSERT_EQ(status(kInit, init(9600, 1, 8, 0, 0, 1)), 51);
    write({0x01, 0x03});
    EXPECT_EQ(m.pending_rx(), (Bytes{0x06, 0x10, 0x20})) << "the first matching reply";
    // One transfer shorter and one longer than the first pattern. Neither is answered, as a match
    // needs the whole transfer to be equal, but both are recorded and count among the four below.
    write({0x01});
    write({0x01, 0x03, 0x00});
    EXPECT_EQ(m.pending_rx(), (Bytes{0x06, 0x10, 0x20})) << "no prefix or longer match";
    write({0x02});
    EXPECT_EQ(m.pending_rx(), (Bytes{0x06, 0x10, 0x20, 0x15}));
    EXPECT_EQ(m.transfers().size(), 4u);
    EXPECT_EQ(status(kInit, init(9600, 1, 8, 0, 0, 2)), 52) << "two channels";
}

TEST_F(UartModelTest, SilentPeerOnlyRecordsTransfers) {
    configure(m, "[adapters.uart]\npeer = \"silent\"\n");
    ASSERT_EQ(status(kInit, init(9600, 1, 8, 0, 0, 0)), 51);
    write({1, 2, 3});
    EXPECT_TRUE(m.pending_rx().empty());
    ASSERT_EQ(m.transfers().size(), 1u);
    EXPECT_EQ(m.transfers()[0].bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(status(kRead, {}), 0);
}

TEST_F(UartModelTest, BadBenchTablesLeaveTheModelUnchanged) {
    // Three channels and a silent peer both differ from the defaults, so a rejected table that
    // fell back to defaults or was half applied would be noticed.
    configure(m, "[adapters.uart]\nchannels = 3\npeer = \"silent\"\n");
    const char* bad[] = {
        "[adapters.uart]\nchannels = 0\n",
        "[adapters.uart]\nchannels = 17\n",
        "[adapters.uart]\npeer = \"echo\"\n",
        "[adapters.uart]\npeer = \"\"\n",
        "[adapters.uart]\nbaud = 9600\n",
        "[adapters.uart]\n[[adapters.uart.replies]]\nmatch = [1]\nreply = [2]\n",  // peer not script
        "[adapters.uart]\npeer = \"script\"\n[[adapters.uart.replies]]\nreply = [2]\n",
        "[adapters.uart]\npeer = \"script\"\n[[adapters.uart.replies]]\nmatch = [1]\n",
        "[adapters.uart]\npeer = \"script\"\n[[adapters.uart.replies]]\nmatch = [256]\nreply = [2]\n",
        "[adapters.uart]\npeer = \"script\"\n[[adapters.uart.replies]]\nmatch = [1]\nreply = [2]\nwhen = 1\n",
        "[adapters.uart]\npeer = \"script\"\nreplies = 3\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Each text must stay valid TOML: the parser's own error is a runtime_error too, and would
        // satisfy this check before the model saw the table.
        EXPECT_THROW(configure(m, text), std::runtime_error);
        EXPECT_EQ(m.channels(), 3);
        EXPECT_EQ(m.peer(), UartPeer::Silent);
    }
}

TEST_F(UartModelTest, WaitingBytesAreCapped) {
    m.inject_rx(Bytes(UartModel::kMaxPending - 1, 0x11));
    // Only one place is left, so 0x22 is kept and 0x33 is dropped: an injection that does not fit
    // is cut, not refused whole.
    m.inject_rx({0x22, 0x33});
    const Bytes rx = m.pending_rx();
    ASSERT_EQ(rx.size(), UartModel::kMaxPending);
    EXPECT_EQ(rx.back(), 0x22) << "the newest bytes beyond the cap are lost";
}

// Through the bench: the model is found by its family and its table.
TEST_F(UartModelTest, BenchFileConfiguresTheAdapterModel) {
    sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026U00001"
[adapters.uart]
peer = "script"
[[adapters.uart.replies]]
match = [0x41]
reply = [0x42]
)");
    // This is the model the bench built for its first adapter, not the fixture's m. Its table
    // names no channel count, so the default of 4 applies.
    UartModel* u = sim::model<UartModel>(0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->peer(), UartPeer::Script);
    EXPECT_EQ(u->channels(), 4);
}

}  // namespace
}  // namespace pelbin::sim
