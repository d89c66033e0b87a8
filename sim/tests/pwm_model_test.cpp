// PwmModel driven directly with request frames through a recording port.
#include "../models/pwm_model.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// These requests are answered with a single status byte, 62 for accepted and 63 for refused. The
// odd ids between them are not requests.
constexpr uint32_t kInit = 0x0E00, kStart = 0x0E02, kStop = 0x0E04, kSetPulse = 0x0E06, kSetPeriod = 0x0E08;

// Init payload in wire order: mode, mask, polarity, pulse, frequency.
Bytes init(uint8_t mode, uint8_t mask, uint8_t polarity, uint8_t pulse, uint32_t hz) {
    // The frequency goes out with its high byte first, so 1000 = 0x03E8 becomes 00 00 03 E8. The
    // explicit casts are needed because narrowing inside braces does not compile.
    return {mode, mask, polarity, pulse, uint8_t(hz >> 24), uint8_t(hz >> 16), uint8_t(hz >> 8), uint8_t(hz)};
}

Bytes period(uint8_t mask, const std::array<uint32_t, 8>& hz) {
    // Braces make a vector holding the mask byte; parentheses would make a vector of mask zero
    // bytes.
    Bytes b{mask};
    // All eight frequencies are sent whatever the mask says, so the payload is 1 + 8 * 4 = 33
    // bytes and channel n starts at byte 1 + 4n.
    for (uint32_t f : hz) b.insert(b.end(), {uint8_t(f >> 24), uint8_t(f >> 16), uint8_t(f >> 8), uint8_t(f)});
    return b;
}

void configure(PwmModel& m, const std::string& text) {
    const toml::table doc = toml::parse(text);
    // The pointer refers into doc, which therefore has to outlive the configure() call. If the
    // section is missing, the ASSERT returns before the null pointer is used.
    const toml::table* section = doc["adapters"]["pwm"].as_table();
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

// Requests go to the fixture's own model by default; the overload with a model argument lets a
// test use a fresh one through the same port.
class PwmModelTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // One request; every transfer the adapter answered, concatenated.
    Bytes send(PwmModel& model, uint32_t message, const Bytes& payload) {
        return port.request_bytes(model, message, payload);
    }
    Bytes send(uint32_t message, const Bytes& payload) { return send(m, message, payload); }
    bool configured(int n) { return m.channel(n).configured; }

    PwmModel m;
    FakePort port;
};

TEST_F(PwmModelTest, HandlesTheFiveRequestsOnly) {
    for (uint32_t id : {0x0E00u, 0x0E02u, 0x0E04u, 0x0E06u, 0x0E08u}) EXPECT_TRUE(m.handles(id)) << id;
    // 0x0E is the high byte the five ids share, and would match if the id were compared after
    // dropping its low byte.
    for (uint32_t id : {0x0E01u, 0x0E03u, 0x0E0Au, 0x0D00u, 0x1000u, 0x0Eu}) EXPECT_FALSE(m.handles(id)) << id;
}

TEST_F(PwmModelTest, InitTakesEachFieldFromItsWirePosition) {
    ASSERT_EQ(send(kInit, {0x00, 0x01, 0x01, 0x32, 0x00, 0x00, 0x03, 0xE8}), Bytes{62});
    const PwmChannel c = m.channel(0);
    EXPECT_TRUE(c.configured);
    EXPECT_EQ(c.mode, 0);
    EXPECT_EQ(c.polarity, 1);
    EXPECT_EQ(c.pulse, 50);
    EXPECT_EQ(c.frequency, 1000u);
    EXPECT_FALSE(c.running);
    for (int n = 1; n < 8; ++n) EXPECT_FALSE(configured(n)) << n;

    // Distinct values in every field, so a swapped pair shows.
    ASSERT_EQ(send(kInit, {0x02, 0x06, 0x00, 0x07, 0x00, 0xBC, 0x61, 0x4E}), Bytes{62});
    // Mask 0x06 has bits 1 and 2 set, so both channels receive the same settings. The bytes 00 BC
    // 61 4E are 12345678.
    for (int n : {1, 2}) {
        const PwmChannel d = m.channel(n);
        EXPECT_TRUE(d.configured);
        EXPECT_EQ(d.mode, 2);
        EXPECT_EQ(d.polarity, 0);
        EXPECT_EQ(d.pulse, 7);
        EXPECT_EQ(d.frequency, 12345678u);
    }
    EXPECT_EQ(m.channel(0).mode, 0) << "channel 0 was not in the second mask";
    EXPECT_FALSE(configured(3));
}

TEST_F(PwmModelTest, InitAcceptsTheLimitsAndRefusesBeyondThem) {
    struct Case {
        const char* what;
        Bytes payload;
        uint8_t status;
    };
    // The limits are modes 0 to 3, polarity 0 or 1, pulse 0 to 100 and frequency 1 to 20000000.
    // Mode 3 lifts the polarity and pulse checks but not the frequency check. The values are
    // checked even when the mask selects no channel.
    const Case cases[] = {
        {"mode 3 skips polarity and pulse", init(3, 0x01, 7, 200, 1000), 62},
        {"highest frequency", init(0, 0x01, 0, 0, 20000000), 62},
        {"lowest frequency, pulse 100", init(2, 0x01, 1, 100, 1), 62},
        {"frequency 20000001", init(0, 0x01, 0, 0, 20000001), 63},
        {"frequency 0", init(0, 0x01, 0, 0, 0), 63},
        {"frequency 0 in mode 3", init(3, 0x01, 0, 0, 0), 63},
        {"mode 4", init(4, 0x01, 0, 0, 1000), 63},
        {"polarity 2", init(0, 0x01, 2, 0, 1000), 63},
        {"pulse 101 in mode 2", init(2, 0x01, 0, 101, 1000), 63},
        {"bad value with mask 0", init(5, 0x00, 0, 0, 1000), 63},
        {"7 bytes", {0x00, 0x01, 0x01, 0x32, 0x00, 0x03, 0xE8}, 63},
        {"9 bytes", {0x00, 0x01, 0x01, 0x32, 0x00, 0x00, 0x03, 0xE8, 0x00}, 63},
        {"empty", {}, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model for each row keeps a channel configured by an accepted row from hiding a
        // refused one that wrongly takes effect.
        PwmModel fresh;
        EXPECT_EQ(send(fresh, kInit, c.payload), Bytes{c.status});
        EXPECT_EQ(fresh.channel(0).configured, c.status == 62);
    }
}

TEST_F(PwmModelTest, RefusedInitLeavesAConfiguredChannelAlone) {
    ASSERT_EQ(send(kInit, init(1, 0x01, 1, 30, 500)), Bytes{62});
    // Differs from the accepted request in the frequency alone, so that field is what causes the
    // refusal.
    ASSERT_EQ(send(kInit, init(1, 0x01, 1, 30, 0)), Bytes{63});
    EXPECT_EQ(m.channel(0).frequency, 500u);
    // The values are valid but differ from those of channel 0, so the checks below would show them
    // if a zero mask were applied to it.
    ASSERT_EQ(send(kInit, init(0, 0x00, 0, 90, 2000)), Bytes{62}) << "mask 0 is accepted";
    EXPECT_EQ(m.channel(0).pulse, 30);
    EXPECT_EQ(m.channel(0).mode, 1);
    for (int n = 1; n < 8; ++n) EXPECT_FALSE(configured(n)) << n;
}

TEST_F(PwmModelTest, StartAndStopFollowTheMask) {
    // Start requires a configured channel; stop does not, as the request with mask 0xF0 further
    // down shows.
    EXPECT_EQ(send(kStart, {0x01}), Bytes{63}) << "never initialised";
    EXPECT_FALSE(m.channel(0).running);

    ASSERT_EQ(send(kInit, init(0, 0x03, 0, 50, 1000)), Bytes{62});
    EXPECT_EQ(send(kStart, {0x03}), Bytes{62});
    EXPECT_TRUE(m.channel(0).running);
    EXPECT_TRUE(m.channel(1).running);

    EXPECT_EQ(send(kStop, {0x01}), Bytes{62});
    EXPECT_FALSE(m.channel(0).running);
    EXPECT_TRUE(m.channel(1).running);

    // Channel 2 is unconfigured: the whole start is refused.
    EXPECT_EQ(send(kStart, {0x05}), Bytes{63});
    // Mask 0x05 also names channel 0, which is configured and was stopped just before. It must
    // stay stopped, so the mask is checked as a whole before any channel starts.
    EXPECT_FALSE(m.channel(0).running);
    EXPECT_FALSE(m.channel(2).running);

    // Init while running retunes without stopping.
    ASSERT_EQ(send(kInit, init(0, 0x02, 0, 10, 3000)), Bytes{62});
    EXPECT_TRUE(m.channel(1).running);
    EXPECT_EQ(m.channel(1).frequency, 3000u);

    EXPECT_EQ(send(kStop, {0xF0}), Bytes{62}) << "stopping unconfigured channels is harmless";
    EXPECT_EQ(send(kStart, {0x00}), Bytes{62});
    EXPECT_EQ(send(kStop, {0xFF}), Bytes{62});
    EXPECT_FALSE(m.channel(1).running);

    // Both requests take exactly one mask byte; a missing byte and an extra one are refused.
    for (uint32_t id : {kStart, kStop}) {
        EXPECT_EQ(send(id, {}), Bytes{63}) << id;
        EXPECT_EQ(send(id, {0x01, 0x00}), Bytes{63}) << id;
    }
}

TEST_F(PwmModelTest, SetPeriodAppliesOnlyTheMaskedEntries) {
    ASSERT_EQ(send(kInit, init(0, 0xFF, 0, 50, 1000)), Bytes{62});
    // The values differ from each other and from the 1000 set by init, so an entry taken from the
    // wrong place shows. The last one, 0x01312D00, is 20000000, the highest accepted frequency.
    const std::array<uint32_t, 8> hz{11, 22, 33, 44, 55, 66, 77, 0x01312D00};
    const Bytes mask80 = period(0x80, hz);
    ASSERT_EQ(mask80.size(), 33u);
    // Checks the helper itself: channel 7 is the last entry, with its high byte first.
    EXPECT_EQ(Bytes(mask80.end() - 4, mask80.end()), (Bytes{0x01, 0x31, 0x2D, 0x00}));
    EXPECT_EQ(send(kSetPeriod, mask80), Bytes{62});
    EXPECT_EQ(m.channel(7).frequency, 20000000u);
    for (int n = 0; n < 7; ++n) EXPECT_EQ(m.channel(n).frequency, 1000u) << n;

    // Entries belong to channel numbers and are not packed by the mask: with bits 0 and 2 set,
    // channel 2 takes the third entry, 33, and not the second.
    EXPECT_EQ(send(kSetPeriod, period(0x05, hz)), Bytes{62});
    EXPECT_EQ(m.channel(0).frequency, 11u);
    EXPECT_EQ(m.channel(1).frequency, 1000u);
    EXPECT_EQ(m.channel(2).frequency, 33u);
}

TEST_F(PwmModelTest, SetPeriodChecksMaskedEntriesOnly) {
    ASSERT_EQ(send(kInit, init(0, 0xFF, 0, 50, 1000)), Bytes{62});
    struct Case {
        const char* what;
        Bytes payload;
        uint8_t status;
    };
    // The rows share one model and build on each other. The first sets channel 7 to 2000; the
    // second offers it a valid 3000 beside a bad entry 0 and must change neither. In the length
    // rows each entry is 0x01010101 = 16843009, which is within the limit, so only the size is
    // wrong.
    const Case cases[] = {
        {"unmasked entry 0 is ignored", period(0x80, {0, 1, 1, 1, 1, 1, 1, 2000}), 62},
        {"masked entry 0", period(0x81, {0, 1, 1, 1, 1, 1, 1, 3000}), 63},
        {"masked entry above the limit", period(0x02, {1, 20000001, 1, 1, 1, 1, 1, 1}), 63},
        {"32 bytes", Bytes(32, 0x01), 63},
        {"34 bytes", Bytes(34, 0x01), 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(kSetPeriod, c.payload), Bytes{c.status});
    }
    EXPECT_EQ(m.channel(7).frequency, 2000u) << "refused requests changed nothing";
    EXPECT_EQ(m.channel(0).frequency, 1000u);
    EXPECT_EQ(m.channel(1).frequency, 1000u);
}

TEST_F(PwmModelTest, SetPulseChecksAgainstEachChannelsMode) {
    ASSERT_EQ(send(kInit, init(0, 0x0F, 0, 50, 1000)), Bytes{62});
    // Channel 4 gets mode 3, while channels 0 to 3 stay in mode 0, so the same pulse value can be
    // accepted for one and refused for another.
    ASSERT_EQ(send(kInit, init(3, 0x10, 0, 50, 1000)), Bytes{62});
    struct Case {
        const char* what;
        Bytes payload;
        uint8_t status;
    };
    // The payload is the mask and one pulse byte per channel, 9 bytes in all. The rows apply in
    // order: channel 0 goes from 50 to 10, then to 20. The row with mask 0x09 offers it 99 but
    // fails on the 101 for channel 3, so 20 remains.
    const Case cases[] = {
        {"two channels", {0x05, 10, 11, 12, 13, 14, 15, 16, 17}, 62},
        {"limit 100", {0x02, 0, 100, 0, 0, 0, 0, 0, 0}, 62},
        {"mode 3 takes 200", {0x10, 0, 0, 0, 0, 200, 0, 0, 0}, 62},
        {"unmasked 255 is ignored", {0x01, 20, 255, 255, 255, 255, 255, 255, 255}, 62},
        {"101 refuses the whole request", {0x09, 99, 0, 0, 101, 0, 0, 0, 0}, 63},
        {"8 bytes", {0x01, 1, 2, 3, 4, 5, 6, 7}, 63},
        {"10 bytes", {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(kSetPulse, c.payload), Bytes{c.status});
    }
    EXPECT_EQ(m.channel(0).pulse, 20);
    EXPECT_EQ(m.channel(1).pulse, 100);
    EXPECT_EQ(m.channel(2).pulse, 12);
    EXPECT_EQ(m.channel(3).pulse, 50);
    EXPECT_EQ(m.channel(4).pulse, 200);
    EXPECT_EQ(m.channel(4).mode, 3);
}

TEST_F(PwmModelTest, ResetStopsAndForgetsEveryChannel) {
    ASSERT_EQ(send(kInit, init(1, 0xFF, 1, 40, 9000)), Bytes{62});
    ASSERT_EQ(send(kStart, {0xFF}), Bytes{62});
    {
        // The lock covers the reset call and is released at the end of the block.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    // Resetting must not send an answer of its own.
    EXPECT_TRUE(port.out.empty());
    for (int n = 0; n < 8; ++n) {
        const PwmChannel c = m.channel(n);
        EXPECT_FALSE(c.configured) << n;
        EXPECT_FALSE(c.running) << n;
        EXPECT_EQ(c.frequency, 0u) << n;
    }
    EXPECT_EQ(send(kStart, {0x01}), Bytes{63}) << "must be initialised again";
    // Counts the init, the start and the refused start after the reset. The reset itself is not
    // counted and does not clear the counter.
    EXPECT_EQ(m.requests(), 3u);
}

TEST_F(PwmModelTest, RequestsCountsRefusedOnesToo) {
    EXPECT_EQ(m.requests(), 0u);
    // The first request is refused for its empty payload and the second because channel 0 is not
    // configured; the third is accepted.
    send(kInit, {});
    send(kStart, {0x01});
    send(kInit, init(0, 0x01, 0, 0, 1));
    EXPECT_EQ(m.requests(), 3u);
}

TEST_F(PwmModelTest, BenchChannelCountLimitsTheMasks) {
    configure(m, "[adapters.pwm]\nchannels = 2\n");
    EXPECT_EQ(m.channels(), 2);
    // With two channels, the valid numbers are 0 and 1.
    EXPECT_THROW(m.channel(2), std::invalid_argument);
    EXPECT_THROW(m.channel(-1), std::invalid_argument);

    // Bit 2 names a channel this bench does not have, so the request is refused although its
    // values are valid.
    EXPECT_EQ(send(kInit, init(0, 0x04, 0, 0, 1000)), Bytes{63});
    EXPECT_EQ(send(kInit, init(0, 0x03, 0, 0, 1000)), Bytes{62});
    // Bits 0 and 1 name configured channels, but bit 2 is beyond the count, so nothing starts.
    EXPECT_EQ(send(kStart, {0x07}), Bytes{63});
    EXPECT_FALSE(m.channel(0).running);
    EXPECT_EQ(send(kStart, {0x03}), Bytes{62});
    // Stop accepts a channel that exists but is not configured, yet refuses one beyond the channel
    // count. Channel 0 keeps running.
    EXPECT_EQ(send(kStop, {0x80}), Bytes{63});
    EXPECT_TRUE(m.channel(0).running);
    EXPECT_EQ(send(kSetPulse, {0x04, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes{63});
    EXPECT_EQ(send(kSetPeriod, period(0x80, {1, 1, 1, 1, 1, 1, 1, 1})), Bytes{63});

    // A section without the key returns to 8 channels and does not keep the earlier 2.
    configure(m, "[adapters.pwm]\n");
    EXPECT_EQ(m.channels(), 8) << "the default";
}

TEST_F(PwmModelTest, BenchRefusesBadSections) {
    struct Case {
        const char* toml;
        const char* reason;
    };
    // The values just outside 1 to 8, a string where an integer is needed, and an unknown key.
    // Each error has to name the key at fault.
    const Case cases[] = {
        {"channels = 0", "channels"},
        {"channels = 9", "channels"},
        {"channels = \"4\"", "channels"},
        {"outputs = 4", "outputs"},
    };
    // Three is not the default, so the final check catches both a rejected value that was applied
    // and a fall back to 8.
    configure(m, "[adapters.pwm]\nchannels = 3\n");
    for (const Case& c : cases) {
        try {
            configure(m, std::string("[adapters.pwm]\n") + c.toml);
            // Reached only if configure() did not throw; the loop then goes on to the next row.
            ADD_FAILURE() << c.toml << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.toml << " -> " << e.what();
        }
    }
    EXPECT_EQ(m.channels(), 3) << "a rejected section changes nothing";
}

}  // namespace
}  // namespace pelbin::sim
