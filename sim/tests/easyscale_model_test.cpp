// EasyScaleModel driven directly through a recording AdapterPort: channel
// setup, data bytes as the line carries them, and the status of each.
#include "../models/easyscale_model.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Channel 1, initial pin 1, then the twelve timings 0x0102, 0x0203, ...
// (ESDelay first, TShutDown last).
Bytes init_payload(uint16_t channel) {
    // The channel goes high byte first and the pin follows in bytes 2 and 3. With 24 bytes of
    // timings behind these four, a valid payload is exactly 28 bytes, the length the refusal
    // checks cut and extend.
    Bytes p{uint8_t(channel >> 8), uint8_t(channel), 0x00, 0x01};
    // Timing k is the byte pair (k + 1, k + 2), so it reads 0x0102 + 0x0101 * k: 0x0102 for k = 0
    // and 0x0C0D for k = 11. Swapped bytes would give 0x0201 and a one-byte shift 0x0202, so
    // neither can pass unnoticed.
    for (uint8_t i = 1; i <= 12; ++i) {
        p.push_back(i);
        p.push_back(uint8_t(i + 1));
    }
    return p;
}

class EasyScaleTest : public ::testing::Test {
protected:
    // The write test expects a time of exactly 250 after advancing by 250 us, so the clock has to
    // start from zero in each test.
    void SetUp() override { sim::reset(); }

    // The bytes of all transfers are joined, so a second status would show up as an extra byte and
    // a missing answer as an empty result.
    Bytes send(uint32_t message, const Bytes& payload) { return port.request_bytes(m, message, payload); }

    EasyScaleModel m;
    // With only kStatus allowed, a reply frame or raw transfer from the model fails the test by
    // itself.
    FakePort port{{.allow = FakePort::kStatus}};
};

TEST_F(EasyScaleTest, ClaimsOnlyItsRequests) {
    EXPECT_TRUE(m.handles(0x0D00));
    EXPECT_TRUE(m.handles(0x0D02));
    for (uint32_t id : {0x0D01u, 0x0D03u, 0x0D04u, 0x1300u}) EXPECT_FALSE(m.handles(id)) << std::hex << id;
}

TEST_F(EasyScaleTest, InitRecordsTheChannelInWireOrder) {
    EXPECT_FALSE(m.channel_config(1).has_value());
    ASSERT_EQ(send(0x0D00, init_payload(1)), Bytes{58});
    const auto c = m.channel_config(1);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->channel, 1);
    EXPECT_EQ(c->init_pin, 1);
    // Listed in the order of the payload, so two fields exchanged in the model show up as two
    // wrong timing indexes below.
    const uint16_t got[12] = {c->es_delay,      c->es_detect,     c->es_win,       c->high_bit_thigh,
                              c->high_bit_tlow, c->low_bit_thigh, c->low_bit_tlow, c->tackn,
                              c->teos,          c->tstart,        c->tvalack,      c->tshutdown};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], 0x0102 + 0x0101 * i) << "timing " << i;
    EXPECT_FALSE(m.channel_config(0).has_value());

    // The two channel bytes differ: reading only the low one would file the setup under 3, and
    // swapping them under 0x0302.
    ASSERT_EQ(send(0x0D00, init_payload(0x0203)), Bytes{58});
    EXPECT_EQ(m.channel_config(0x0203)->channel, 0x0203) << "the channel is 2 bytes big-endian";

    Bytes longer = init_payload(2);
    longer.push_back(0);
    // One byte short (29 - 2 = 27), one byte long (29) and empty. Each gets 59, and channel 2 must
    // stay without a configuration afterwards.
    for (const Bytes& bad : {Bytes(longer.begin(), longer.end() - 2), longer, Bytes{}})
        EXPECT_EQ(send(0x0D00, bad), Bytes{59}) << bad.size() << " bytes";
    EXPECT_FALSE(m.channel_config(2).has_value());
}

TEST_F(EasyScaleTest, WriteDecodesTheDataByte) {
    ASSERT_EQ(send(0x0D00, init_payload(1)), Bytes{58});
    sim::advance_us(250);
    // The payload is channel (2 bytes), address, data byte, mode. 0xD3 is 1101 0011: bit 7 is the
    // RFA flag (1), bits 6..5 the sub-address (10 = 2) and bits 4..0 the data (1 0011 = 0x13),
    // which therefore lands in register 2.
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0xD3, 0x00}), Bytes{60});
    const auto log = m.received();
    ASSERT_EQ(log.size(), 1u);
    const EasyScaleWrite& w = log[0];
    EXPECT_EQ(w.channel, 1);
    EXPECT_EQ(w.address, 0x72);
    EXPECT_EQ(w.byte, 0xD3);
    EXPECT_TRUE(w.rfa);
    EXPECT_EQ(w.sub_address, 2);
    EXPECT_EQ(w.data, 0x13);
    EXPECT_EQ(w.mode, 0);
    EXPECT_TRUE(w.accepted);
    EXPECT_EQ(w.time_us, 250u);
    EXPECT_EQ(m.registers(), (std::array<uint8_t, 4>{0, 0, 0x13, 0}));
}

// Status by device address and RFA, for a device at 0x72 and one that
// takes every address.
TEST_F(EasyScaleTest, AcknowledgeDependsOnAddressAndRfa) {
    struct Case {
        uint8_t device, address, byte, status;
        std::array<uint8_t, 4> registers;
    };
    const Case cases[] = {
        {0x72, 0x72, 0x9F, 60, {0x1F, 0, 0, 0}},  // own address, RFA 1, sub 0
        {0x72, 0x72, 0x3F, 60, {0, 0x1F, 0, 0}},  // own address, RFA 0, sub 1
        {0x72, 0x73, 0xE5, 61, {0, 0, 0, 0}},     // another address asks for an acknowledge
        {0x72, 0x73, 0x65, 60, {0, 0, 0, 0}},     // another address, no acknowledge asked
        {0x00, 0x10, 0xE5, 60, {0, 0, 0, 0x05}},  // a device of address 0 takes every address
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.byte));
        EasyScaleModel fresh;
        fresh.set_address(c.device);
        // offer() leaves the answers in the port, so the single take() below sees both statuses as
        // separate transfers, in order.
        port.offer(fresh, 0x0D00, init_payload(4));
        port.offer(fresh, 0x0D02, {0x00, 0x04, c.address, c.byte, 0x01});
        ASSERT_EQ(port.take(), (std::vector<Bytes>{{58}, {c.status}}));
        ASSERT_EQ(fresh.received().size(), 1u);
        // The log keeps unacknowledged writes too. accepted follows the status, not the address
        // match: 0x65 sent to 0x73 counts as accepted although no register changes.
        EXPECT_EQ(fresh.received()[0].accepted, c.status == 60);
        EXPECT_EQ(fresh.received()[0].mode, 1);
        EXPECT_EQ(fresh.registers(), c.registers);
    }
}

// Unlike a write that goes unacknowledged, these get 61 without entering the log. A write needs a
// channel that was set up and exactly five bytes, so four, six and none are refused.
TEST_F(EasyScaleTest, RefusesWritesThatCannotReachTheLine) {
    ASSERT_EQ(send(0x0D00, init_payload(1)), Bytes{58});
    EXPECT_EQ(send(0x0D02, {0x00, 0x02, 0x72, 0xD3, 0x00}), Bytes{61}) << "channel 2 never set up";
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0xD3}), Bytes{61});
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0xD3, 0x00, 0x00}), Bytes{61});
    EXPECT_EQ(send(0x0D02, {}), Bytes{61});
    EXPECT_TRUE(m.received().empty());
}

// A transmit of three bytes whose second status is 61: the host stops
// there; the third byte never comes, and the one after the failure is
// acknowledged again.
TEST_F(EasyScaleTest, FailAtMakesOneWriteFail) {
    ASSERT_EQ(send(0x0D00, init_payload(1)), Bytes{58});
    // Armed before any write, so 2 names the second one sent below.
    m.fail_at(2);
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0x81, 0x00}), Bytes{60});
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0x02, 0x00}), Bytes{61}) << "fails even without RFA";
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0x83, 0x00}), Bytes{60}) << "only once";
    const auto log = m.received();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ((std::vector<bool>{log[0].accepted, log[1].accepted, log[2].accepted}),
              (std::vector<bool>{true, false, true}));
    EXPECT_EQ(m.registers()[0], 0x03) << "the failed write left no value";

    // The second call replaces the first; were the failure still armed, the next write would
    // answer 61.
    m.fail_at(1);
    m.fail_at(0);
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0x81, 0x00}), Bytes{60}) << "0 disarms";
    m.clear();
    EXPECT_TRUE(m.received().empty());
}

TEST_F(EasyScaleTest, UsbResetForgetsChannelsButKeepsTheLog) {
    ASSERT_EQ(send(0x0D00, init_payload(1)), Bytes{58});
    ASSERT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0xD3, 0x00}), Bytes{60});
    {
        // on_reset() is called directly here, so the test takes the bench lock that offer()
        // otherwise takes for it.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    EXPECT_FALSE(m.channel_config(1).has_value());
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0xD3, 0x00}), Bytes{61});
    // Still one entry: the write refused after the reset was not logged.
    EXPECT_EQ(m.received().size(), 1u);
}

void configure(EasyScaleModel& m, const std::string& text) {
    const toml::table doc = toml::parse(text);
    const toml::table* section = doc["adapters"]["easyscale"].as_table();
    // A fatal assertion leaves only this helper, not the calling test, which would go on with the
    // model unconfigured.
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

TEST_F(EasyScaleTest, BenchSectionSetsAddressAndFailure) {
    configure(m, "[adapters.easyscale]\naddress = 0x38\nfail_at = 2\n");
    EXPECT_EQ(m.address(), 0x38);
    ASSERT_EQ(send(0x0D00, init_payload(1)), Bytes{58});
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x38, 0x81, 0x00}), Bytes{60});
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x38, 0x81, 0x00}), Bytes{61});
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0x81, 0x00}), Bytes{61}) << "0x72 is no longer the device";

    configure(m, "[adapters.easyscale]\n");
    EXPECT_EQ(m.address(), 0x72) << "default address";

    // Each body also carries a valid fail_at = 1 or address = 0x10, in either order around the bad
    // key, so a model that applied keys while still checking them would be caught after the loop.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fail_at = 1\naddress = 256", "'address' = 256 outside 0..255"},
        {"address = 0x10\nfail_at = -1", "'fail_at' = -1 outside"},
        {"address = 0x10\nfail_at = 1\nchannels = 2", "unknown key 'channels'"},
    };
    for (const auto& [body, reason] : cases) {
        try {
            configure(m, "[adapters.easyscale]\n" + body);
            ADD_FAILURE() << body << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << body << "\n -> " << e.what();
            // rfind() from position 0 can match only at the start, so this demands that the
            // message begin with the section's name.
            EXPECT_EQ(std::string(e.what()).rfind("adapters.easyscale", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(m.address(), 0x72) << "a rejected section changes nothing";
    // 0x81 asks for an acknowledge, so 60 needs the default address and no armed failure. It also
    // shows that channel 1, set up before these sections were loaded, is still set up.
    EXPECT_EQ(send(0x0D02, {0x00, 0x01, 0x72, 0x81, 0x00}), Bytes{60}) << "no failure armed";
}

}  // namespace
}  // namespace pelbin::sim
