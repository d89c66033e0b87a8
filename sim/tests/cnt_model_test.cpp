// CntModel driven directly with request frames through a recording port
// that reads the virtual bench clock.
#include "../models/cnt_model.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The ids step by two because the odd number after a request is left for its reply: the GET
// replies below begin with 00 00 10 03, which is kGet + 1 in big-endian order.
constexpr uint32_t kInit = 0x1000, kGet = 0x1002, kSet = 0x1004, kStart = 0x1006, kStop = 0x1008;

// Hands the model only the [adapters.counter] table. A failed ASSERT_NE returns from this helper
// but not from the calling test. Exceptions from m.configure pass straight through, which
// BenchRefusesBadSections relies on.
void configure(CntModel& m, const std::string& text) {
    const toml::table doc = toml::parse(text);
    const toml::table* section = doc["adapters"]["counter"].as_table();
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

class CntModelTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the model and port start fresh, but the
    // bench clock is shared and must be rewound here.
    void SetUp() override { sim::reset(); }  // virtual clock at 0
    // One request; every transfer the adapter answered, concatenated.
    Bytes send(uint32_t message, const Bytes& payload) { return port.request_bytes(m, message, payload); }
    // Reading through counter() also brings the count up to the present bench time, so a test can
    // advance the clock and read without sending a GET.
    uint32_t value(int n) { return m.counter(n).value; }

    CntModel m;
    FakePort port;
};

TEST_F(CntModelTest, HandlesTheFiveRequestsOnly) {
    for (uint32_t id : {0x1000u, 0x1002u, 0x1004u, 0x1006u, 0x1008u}) EXPECT_TRUE(m.handles(id)) << id;
    for (uint32_t id : {0x1001u, 0x1003u, 0x100Au, 0x0E00u, 0x10u}) EXPECT_FALSE(m.handles(id)) << id;
}

TEST_F(CntModelTest, InitTakesEachFieldFromItsWirePosition) {
    // The payload is mask, width, mode, polarity. Mask 0x06 has bits 1 and 2 set and so selects
    // counters 1 and 2. The last three bytes all differ, so swapped fields would show.
    ASSERT_EQ(send(kInit, {0x06, 16, 2, 1}), Bytes{6});
    for (int n : {1, 2}) {
        const CntCounter c = m.counter(n);
        EXPECT_TRUE(c.configured) << n;
        EXPECT_EQ(c.bits, 16) << n;
        EXPECT_EQ(c.mode, 2) << n;
        EXPECT_EQ(c.polarity, 1) << n;
        EXPECT_EQ(c.value, 0u) << n;
        EXPECT_FALSE(c.running) << n;
    }
    EXPECT_FALSE(m.counter(0).configured);
    EXPECT_FALSE(m.counter(3).configured);
    EXPECT_EQ(m.counter(0).bits, 32) << "an unconfigured counter is 32 bits wide";

    // 0xF8 & 0x0F is 0x08, so only counter 3 is set up; counter 1 keeping its 16 bits shows that
    // unselected counters are left alone.
    ASSERT_EQ(send(kInit, {0xF8, 8, 0, 0}), Bytes{6}) << "upper mask bits are ignored";
    EXPECT_TRUE(m.counter(3).configured);
    EXPECT_EQ(m.counter(3).bits, 8);
    EXPECT_EQ(m.counter(1).bits, 16);
}

TEST_F(CntModelTest, InitRefusesBadWidthsAndLengths) {
    struct Case {
        Bytes payload;
        uint8_t status;
    };
    // Status 6 means accepted and 7 refused. The width is checked even when the mask selects
    // nothing, as {0x00, 1, 0, 0} shows, and the length must be exactly four bytes.
    const Case cases[] = {
        {{0x01, 32, 0, 0}, 6}, {{0x01, 0, 0, 0}, 7}, {{0x01, 24, 0, 0}, 7},   {{0x01, 64, 0, 0}, 7},
        {{0x00, 1, 0, 0}, 7},  {{0x01, 8, 0}, 7},    {{0x01, 8, 0, 0, 0}, 7}, {{}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        // A new model for each case keeps the configured flag set by the accepted first case from
        // hiding a wrong result later.
        CntModel fresh;
        const std::vector<Bytes> out = port.request(fresh, kInit, c.payload);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], Bytes{c.status});
        EXPECT_EQ(fresh.counter(0).configured, c.status == 6);
    }
}

TEST_F(CntModelTest, SetPresetsTheMaskedCountersInTurn) {
    // Values are big-endian and packed for the set mask bits only, lowest counter first. Mask 0x05
    // therefore gives 00000001 to counter 0 and 00010000 to counter 2, with no gap for counter 1.
    EXPECT_EQ(send(kSet, {0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}), Bytes{6});
    EXPECT_EQ(value(0), 1u);
    EXPECT_EQ(value(1), 0u);
    EXPECT_EQ(value(2), 0x10000u);
    EXPECT_EQ(value(3), 0u);

    // Values are cut to the counter's width.
    ASSERT_EQ(send(kInit, {0x02, 8, 0, 0}), Bytes{6});
    EXPECT_EQ(send(kSet, {0x02, 0x12, 0x34, 0x56, 0x78}), Bytes{6});
    EXPECT_EQ(value(1), 0x78u);
    EXPECT_EQ(send(kSet, {0xF8, 0xDE, 0xAD, 0xBE, 0xEF}), Bytes{6}) << "upper mask bits are ignored";
    EXPECT_EQ(value(3), 0xDEADBEEFu);
    // An empty mask needs no values, so the mask byte alone is a complete request.
    EXPECT_EQ(send(kSet, {0x00}), Bytes{6});
}

TEST_F(CntModelTest, SetWithTheWrongLengthChangesNothing) {
    // The only valid length is 1 + 4 * (set bits in the low nibble of the mask). Mask 0x05 needs 9
    // bytes, so 5 and 10 are refused; 0xF0 counts as 0 and needs just 1.
    const Bytes cases[] = {
        {},
        {0x05, 0, 0, 0, 1},                 // one value for two counters
        {0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0},  // one byte too many
        {0x01, 0, 0, 9},                    // short value
        {0xF0, 0, 0, 0, 1},                 // mask applies as 0
    };
    for (const Bytes& p : cases) {
        SCOPED_TRACE(::testing::PrintToString(p));
        EXPECT_EQ(send(kSet, p), Bytes{7});
        // Several cases carry a complete or partial value for counter 0, so a model that stored
        // values before checking the length would fail here.
        EXPECT_EQ(value(0), 0u);
    }
}

TEST_F(CntModelTest, GetRepliesWithTheSelectedValuesInOrder) {
    ASSERT_EQ(send(kSet, {0x0F, 0, 0, 0, 0x10, 0, 0, 0, 0x11, 0, 0, 0, 0x12, 0x80, 0, 0, 0x13}), Bytes{6});
    struct Case {
        uint8_t mask;
        Bytes reply;
    };
    // A reply is the four-byte id, the status, a two-byte data length, then four bytes per
    // selected counter in ascending order. Mask 0x0A selects counters 1 and 3, giving length 8.
    const Case cases[] = {
        {0x0A, {0x00, 0x00, 0x10, 0x03, 6, 0x00, 0x08, 0, 0, 0, 0x11, 0x80, 0, 0, 0x13}},
        {0x04, {0x00, 0x00, 0x10, 0x03, 6, 0x00, 0x04, 0, 0, 0, 0x12}},
        {0xF1, {0x00, 0x00, 0x10, 0x03, 6, 0x00, 0x04, 0, 0, 0, 0x10}},
        {0x00, {0x00, 0x00, 0x10, 0x03, 6, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.mask});
        EXPECT_EQ(send(kGet, {c.mask}), c.reply);
    }
    // A GET of the wrong length still gets the full reply header, with status 7 and length 0,
    // unlike the other requests, which answer with a single status byte.
    EXPECT_EQ(send(kGet, {}), (Bytes{0x00, 0x00, 0x10, 0x03, 7, 0x00, 0x00}));
    EXPECT_EQ(send(kGet, {0x01, 0x02}), (Bytes{0x00, 0x00, 0x10, 0x03, 7, 0x00, 0x00}));
}

TEST_F(CntModelTest, SourceCountsOverBenchTimeOnlyWhileRunning) {
    m.set_source_hz(0, 1000);
    ASSERT_EQ(send(kInit, {0x01, 32, 0, 0}), Bytes{6});
    advance_us(5000);
    EXPECT_EQ(value(0), 0u) << "not started";

    ASSERT_EQ(send(kStart, {0x01}), Bytes{6});
    advance_us(2500);
    // 2500 us at 1 kHz is 2.5 pulses, read as 2. The half pulse is kept, so another 500 us
    // completes the third.
    EXPECT_EQ(send(kGet, {0x01}), (Bytes{0x00, 0x00, 0x10, 0x03, 6, 0x00, 0x04, 0, 0, 0, 2}));
    advance_us(500);
    EXPECT_EQ(value(0), 3u);
    EXPECT_TRUE(m.counter(0).running);

    ASSERT_EQ(send(kStop, {0x01}), Bytes{6});
    advance_us(1000000);
    EXPECT_EQ(send(kGet, {0x01}), (Bytes{0x00, 0x00, 0x10, 0x03, 6, 0x00, 0x04, 0, 0, 0, 3})) << "stop freezes";

    ASSERT_EQ(send(kStart, {0x01}), Bytes{6});
    advance_us(1000);
    EXPECT_EQ(value(0), 4u) << "counting resumes from the frozen value";
    ASSERT_EQ(send(kStart, {0x01}), Bytes{6});
    advance_us(1000);
    EXPECT_EQ(value(0), 5u) << "a second start neither restarts nor doubles the count";
}

TEST_F(CntModelTest, SplitTimeLosesAndDoublesNoPulse) {
    // Each step is 0.333333 of a pulse, so a model that dropped the fraction on every read would
    // stay at 0. After nine steps 999999 * 3 = 2999997 millionths gives 2, and one more
    // microsecond reaches exactly 3.
    m.set_source_hz(1, 3);
    ASSERT_EQ(send(kStart, {0x02}), Bytes{6});
    for (int i = 0; i < 9; ++i) {
        advance_us(111111);
        send(kGet, {0x02});  // every read catches up; the fraction must carry over
    }
    EXPECT_EQ(value(1), 2u) << "999999 us at 3 Hz";
    advance_us(1);
    EXPECT_EQ(value(1), 3u);

    // Far beyond 32 bits of pulses: 100 MHz for 100 s is 10^10 pulses.
    m.set_source_hz(2, 100000000);
    ASSERT_EQ(send(kStart, {0x04}), Bytes{6});
    advance_us(100000000);
    // 10^10 - 2 * 2^32 = 1410065408, so the count wraps twice and must be worked out in more than
    // 32 bits.
    EXPECT_EQ(value(2), 1410065408u);
}

TEST_F(CntModelTest, ValuesWrapAtTheCounterWidth) {
    struct Case {
        uint8_t bits;
        Bytes preset;
        uint64_t pulses;
        uint32_t value;
    };
    // The sum is cut to the counter's width: 250 + 10 = 260 leaves 4 in 8 bits, and 0xFFF0 +
    // 0x10020 = 0x20010 leaves 0x10 in 16 bits.
    const Case cases[] = {
        {8, {0, 0, 0, 250}, 10, 4},
        {16, {0, 0, 0xFF, 0xFF}, 1, 0},
        {16, {0, 0, 0xFF, 0xF0}, 0x10020, 0x10},
        {32, {0xFF, 0xFF, 0xFF, 0xFF}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.bits});
        // The order matters: INIT stops the counter left running by the previous case and clears
        // its value, so the preset must follow it, and pulses count only after START.
        ASSERT_EQ(send(kInit, {0x08, c.bits, 0, 0}), Bytes{6});
        Bytes set{0x08};
        set.insert(set.end(), c.preset.begin(), c.preset.end());
        ASSERT_EQ(send(kSet, set), Bytes{6});
        ASSERT_EQ(send(kStart, {0x08}), Bytes{6});
        m.pulse(3, c.pulses);
        EXPECT_EQ(value(3), c.value);
    }

    // The same through a source on the bench clock: 8 bits, 1 kHz, 10 ms.
    m.set_source_hz(0, 1000);
    ASSERT_EQ(send(kInit, {0x01, 8, 0, 0}), Bytes{6});
    ASSERT_EQ(send(kSet, {0x01, 0, 0, 0, 250}), Bytes{6});
    ASSERT_EQ(send(kStart, {0x01}), Bytes{6});
    advance_us(10000);
    EXPECT_EQ(send(kGet, {0x01}), (Bytes{0x00, 0x00, 0x10, 0x03, 6, 0x00, 0x04, 0, 0, 0, 4}));
}

TEST_F(CntModelTest, ExplicitPulsesCountOnlyWhileRunning) {
    // Pulses on a stopped counter are dropped, not saved up: the later total is 7 + 1 = 8, not 15.
    m.pulse(0, 7);
    EXPECT_EQ(value(0), 0u);
    ASSERT_EQ(send(kStart, {0x01}), Bytes{6}) << "an unconfigured counter may run";
    m.pulse(0, 7);
    m.pulse(0, 1);
    EXPECT_EQ(value(0), 8u);
    ASSERT_EQ(send(kStop, {0x01}), Bytes{6});
    m.pulse(0, 100);
    EXPECT_EQ(value(0), 8u);
}

TEST_F(CntModelTest, PresetAndRateChangesOfARunningCounter) {
    m.set_source_hz(0, 1000);
    ASSERT_EQ(send(kStart, {0x01}), Bytes{6});
    advance_us(7000);
    // The preset is 256, and only the 2 pulses after it are added, giving 258. Were the earlier 7
    // ms credited after the preset, the result would be 265.
    ASSERT_EQ(send(kSet, {0x01, 0, 0, 0x01, 0x00}), Bytes{6});
    advance_us(2000);
    EXPECT_EQ(value(0), 258u) << "pulses before the preset are overwritten";

    m.set_source_hz(0, 10);  // the 2 ms so far count at 1 kHz
    // One second at the new 10 Hz adds 10 to 258.
    advance_us(1000000);
    EXPECT_EQ(value(0), 268u);
    EXPECT_EQ(m.counter(0).source_hz, 10u);
}

TEST_F(CntModelTest, InitStopsAndClearsACounter) {
    m.set_source_hz(0, 1000);
    ASSERT_EQ(send(kStart, {0x01}), Bytes{6});
    advance_us(3000);
    ASSERT_EQ(send(kInit, {0x01, 16, 0, 0}), Bytes{6});
    const CntCounter c = m.counter(0);
    EXPECT_EQ(c.value, 0u);
    EXPECT_FALSE(c.running);
    // The source rate is bench wiring, not part of what INIT sets, so it survives.
    EXPECT_EQ(c.source_hz, 1000u);
}

TEST_F(CntModelTest, ResetClearsCountersButKeepsSources) {
    m.set_source_hz(2, 500);
    // Non-default settings on all four counters give the reset something to undo in each.
    ASSERT_EQ(send(kInit, {0x0F, 16, 1, 1}), Bytes{6});
    ASSERT_EQ(send(kSet, {0x01, 0, 0, 0, 9}), Bytes{6});
    ASSERT_EQ(send(kStart, {0x0F}), Bytes{6});
    advance_us(4000);
    {
        // on_reset is called directly rather than through the port, so the test takes the bench
        // lock itself; the inner scope releases it before the clock is advanced again.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    EXPECT_TRUE(port.out.empty());
    for (int n = 0; n < 4; ++n) {
        const CntCounter c = m.counter(n);
        EXPECT_FALSE(c.configured) << n;
        EXPECT_FALSE(c.running) << n;
        EXPECT_EQ(c.value, 0u) << n;
        EXPECT_EQ(c.bits, 32) << n;
    }
    EXPECT_EQ(m.counter(2).source_hz, 500u);
    ASSERT_EQ(send(kStart, {0x04}), Bytes{6});
    advance_us(4000);
    // 4 ms at 500 Hz is 2 pulses. Time from before the reset would make it 4.
    EXPECT_EQ(value(2), 2u) << "counting from the start after the reset only";
}

TEST_F(CntModelTest, StartAndStopRefuseWrongLengths) {
    for (uint32_t id : {kStart, kStop}) {
        EXPECT_EQ(send(id, {}), Bytes{7}) << id;
        EXPECT_EQ(send(id, {0x01, 0x01}), Bytes{7}) << id;
    }
    EXPECT_FALSE(m.counter(0).running);
    // 0xF3 applies as 0x03, so counters 0 and 1 start and counter 2 stays stopped.
    EXPECT_EQ(send(kStart, {0xF3}), Bytes{6});
    EXPECT_TRUE(m.counter(0).running);
    EXPECT_TRUE(m.counter(1).running);
    EXPECT_FALSE(m.counter(2).running);
}

TEST_F(CntModelTest, TestFacingCallsCheckTheirArguments) {
    EXPECT_THROW(m.counter(4), std::invalid_argument);
    EXPECT_THROW(m.counter(-1), std::invalid_argument);
    EXPECT_THROW(m.pulse(4, 1), std::invalid_argument);
    EXPECT_THROW(m.set_source_hz(4, 1), std::invalid_argument);
    // This is one above the highest accepted rate; SplitTimeLosesAndDoublesNoPulse uses 100000000
    // itself.
    EXPECT_THROW(m.set_source_hz(0, 100000001), std::invalid_argument);
}

TEST_F(CntModelTest, BenchSourcesDriveTheCounters) {
    configure(m, R"(
[adapters.counter]
[[adapters.counter.sources]]
counter = 3
hz = 2000
[[adapters.counter.sources]]
counter = 1
hz = 0
)");
    EXPECT_EQ(m.counter(3).source_hz, 2000u);
    EXPECT_EQ(m.counter(0).source_hz, 0u);
    ASSERT_EQ(send(kStart, {0x0F}), Bytes{6});
    advance_us(1500);
    // 1500 us at 2 kHz gives counter 3 three pulses, while counter 1 runs but has a 0 Hz source
    // and stays at 0.
    EXPECT_EQ(send(kGet, {0x0A}), (Bytes{0x00, 0x00, 0x10, 0x03, 6, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 3}));

    configure(m, "[adapters.counter]\n");
    EXPECT_EQ(m.counter(3).source_hz, 0u) << "a section replaces every source";
}

TEST_F(CntModelTest, BenchRefusesBadSections) {
    struct Case {
        const char* toml;
        const char* reason;
    };
    // Each reason is text the error message must contain, so the user is led to the offending key.
    // For a counter listed twice it is the second entry, sources[1], that is named.
    const Case cases[] = {
        {"[[adapters.counter.sources]]\ncounter = 4\nhz = 1", "counter"},
        {"[[adapters.counter.sources]]\nhz = 1", "counter"},
        {"[[adapters.counter.sources]]\ncounter = 0", "hz"},
        {"[[adapters.counter.sources]]\ncounter = 0\nhz = 100000001", "hz"},
        {"[[adapters.counter.sources]]\ncounter = 0\nhz = -1", "hz"},
        {"[[adapters.counter.sources]]\ncounter = 0\nhz = 1\nedge = 1", "edge"},
        {"[[adapters.counter.sources]]\ncounter = 2\nhz = 1\n[[adapters.counter.sources]]\ncounter = 2\nhz = 5",
         "sources[1]"},
        {"sources = 5", "sources"},
        {"counters = 2", "counters"},
    };
    // A recognisable rate that several of the cases would overwrite if their entries took effect
    // before the whole section had been checked.
    m.set_source_hz(0, 77);
    for (const Case& c : cases) {
        try {
            configure(m, std::string("[adapters.counter]\n") + c.toml);
            ADD_FAILURE() << c.toml << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.toml << " -> " << e.what();
        }
    }
    EXPECT_EQ(m.counter(0).source_hz, 77u) << "a rejected section changes nothing";
    // In the duplicate case the first entry for counter 2 is valid by itself, so a rate of 1 here
    // would mean entries were applied one by one.
    EXPECT_EQ(m.counter(2).source_hz, 0u);
}

}  // namespace
}  // namespace pelbin::sim
