// CanModel and its virtual buses. Most tests drive models directly through
// recording AdapterPorts that read the bench clock; the last ones go through
// whole bench adapters and the virtual USB bus. Links the simulator core
// (bench lock, clock, bench files).
#include "../models/can_model.h"

#include <gtest/gtest.h>
#include <usb.h>

#include <string>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Requests whose reply carries data answer with their own code plus one: a kRead (0x0B06) comes
// back under 0x0B07 and a kStatus (0x0B0E) under 0x0B0F. The others answer with bare bytes: 41 or
// 42 for accepted or refused setups, filters and resets, 43 or 44 for writes, and a plain number
// for kCount.
constexpr uint32_t kInit = 0x0B00, kFilter = 0x0B02, kWrite = 0x0B04, kRead = 0x0B06, kCount = 0x0B08,
                   kWriteEx = 0x0B0C, kStatus = 0x0B0E, kReset = 0x0B12;

// Init payload: channel, six flags 0, mode, SJW, BS1, BS2, prescaler, relay.
Bytes init(uint8_t ch, uint8_t mode, uint16_t prescaler, uint8_t bs1, uint8_t bs2, uint8_t sjw = 0) {
    // The result is 14 bytes, and the tests rely on that length being exact. The prescaler goes
    // high byte first, unlike the identifiers inside CAN frames, which go low byte first.
    return {ch, 0, 0, 0, 0, 0, 0, mode, sjw, bs1, bs2, uint8_t(prescaler >> 8), uint8_t(prescaler), 0};
}
// The two segment values are sent one lower than they count, so the rate is 36,000,000 /
// (prescaler * (bs1 + bs2 + 3)). Here that is 36,000,000 / (12 * 6) = 500,000.
Bytes init500(uint8_t ch, uint8_t mode = 0) { return init(ch, mode, 12, 2, 1); }
// By the same formula this gives 36,000,000 / (4 * 9) = 1,000,000. The tests pair it with init500
// when two parties on one bus must not hear each other.
Bytes init1m(uint8_t ch, uint8_t mode = 0) { return init(ch, mode, 4, 4, 2); }

// Builds the 15-byte filter payload. In mode 0 the second pair of words is a mask over the first;
// in mode 1 it is a second identifier to accept. The fixed 1 after the mode is the scale that the
// bank reports back. Words are sent high byte first.
Bytes filter(uint8_t ch, uint8_t bank, uint8_t mode, uint16_t idh, uint16_t idl, uint16_t mh, uint16_t ml,
             uint8_t active = 1) {
    // A standard identifier sits in the top 11 bits of the high word, so 0x123 is passed as idh =
    // 0x123 << 5 = 0x2460 with idl = 0.
    return {ch,       bank,        mode,     1,           uint8_t(idh >> 8), uint8_t(idh), uint8_t(idl >> 8),
            uint8_t(idl), uint8_t(mh >> 8), uint8_t(mh), uint8_t(ml >> 8), uint8_t(ml), 0, 1, active};
}

// A packed standard data frame for a write.
Bytes std_frame(uint8_t ch, uint16_t id, const Bytes& data) {
    // The first byte packs the length code in the high four bits, bit 3 for extended, bit 2 for
    // remote and the channel in the low two bits. Two data bytes on channel 1 give 0x21. The
    // identifier follows low byte first, so 0x123 becomes 23 01. Data longer than 15 bytes would
    // overflow the length field.
    Bytes b{uint8_t(data.size() << 4 | ch), uint8_t(id), uint8_t(id >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Two models share the virtual bus "lab" and are called directly, without USB in between. In most
// tests a sends and b is checked, through requests that consume frames and through accessors such
// as pending() that leave the buffer as it is.
class CanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Time stamps in the expected records are absolute, so they need a clock that starts at 0
        // and moves on advance_us alone.
        sim::reset();  // virtual clock at 0, no bench adapters
        // Without a bus name a model falls back to one made from its adapter id, so a and b would
        // sit on separate buses and no frame would pass between them. The one-argument form sets
        // both channels.
        a.set_bus("lab");
        b.set_bus("lab");
    }
    // One request; every transfer the adapter answered, concatenated.
    Bytes send(CanModel& m, FakePort& p, uint32_t message, const Bytes& payload) {
        // A long reply may arrive in several transfers. Joining them lets the tests compare whole
        // replies, including the ones of more than 10,000 bytes.
        return p.request_bytes(m, message, payload);
    }
    Bytes to_a(uint32_t msg, const Bytes& p) { return send(a, pa, msg, p); }
    Bytes to_b(uint32_t msg, const Bytes& p) { return send(b, pb, msg, p); }

    CanModel a, b;
    // The ids show up in the bus log: a frame from channel 1 of a is logged with the sender
    // "adapter0.can1".
    FakePort pa{{.id = 0}}, pb{{.id = 1}};
};

TEST_F(CanTest, InitComputesTheBitRateAndKeepsTheFields) {
    struct Case {
        uint16_t prescaler;
        uint8_t bs1, bs2;
        uint32_t rate;
    };
    // Each rate follows from 36,000,000 / (prescaler * (bs1 + bs2 + 3)), cut to an integer. The
    // third is 36,000,000 / (9 * 18) = 222,222 and the last 36,000,000 / (1024 * 25) = 1406. The
    // last case also uses the largest accepted prescaler and segment values.
    const Case cases[] = {{12, 2, 1, 500000}, {4, 4, 2, 1000000}, {9, 13, 2, 222222},
                          {24, 2, 1, 250000}, {45, 12, 1, 50000},  {1024, 15, 7, 1406}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(to_a(kInit, init(2, 0, c.prescaler, c.bs1, c.bs2, 3)), Bytes{41});
        const CanChannelConfig cfg = a.channel_config(2);
        EXPECT_TRUE(cfg.initialised);
        EXPECT_EQ(cfg.rate, c.rate);
        EXPECT_EQ(cfg.prescaler, c.prescaler);
        EXPECT_EQ(cfg.bs1, c.bs1);
        EXPECT_EQ(cfg.bs2, c.bs2);
        EXPECT_EQ(cfg.sjw, 3);
    }
    // The setups above went to channel 2, and the channels keep separate configurations.
    EXPECT_FALSE(a.channel_config(1).initialised);
    // The flags are a mix of ones and zeros so that a shifted or swapped field shows up. After the
    // channel come six flags, then mode 2, SJW 1, segments 4 and 2, prescaler 0x0004 and relay 7,
    // which gives 36,000,000 / (4 * 9) = 1,000,000.
    const Bytes flags{1, 1, 0, 1, 0, 1, 1, 2, 1, 4, 2, 0, 4, 7};
    ASSERT_EQ(to_a(kInit, flags), Bytes{41});
    const CanChannelConfig cfg = a.channel_config(1);
    EXPECT_EQ(cfg.ttcm, 1);
    EXPECT_EQ(cfg.abom, 0);
    EXPECT_EQ(cfg.awum, 1);
    EXPECT_EQ(cfg.nart, 0);
    EXPECT_EQ(cfg.rflm, 1);
    EXPECT_EQ(cfg.txfp, 1);
    EXPECT_EQ(cfg.mode, 2);
    EXPECT_EQ(cfg.relay, 7);
    EXPECT_EQ(cfg.rate, 1000000u);
}

TEST_F(CanTest, InitRefusesBadChannelsAndFields) {
    Bytes short_payload = init500(1);
    short_payload.pop_back();
    Bytes flag2 = init500(1);
    // Index 4 is the fourth flag, nart. Flags accept 0 and 1, so a 2 makes the whole setup fail.
    flag2[4] = 2;
    // Each entry breaks one rule. The accepted ranges are channel 1 to 2, mode 0 to 3, prescaler 1
    // to 1024, BS1 up to 15, BS2 up to 7 and SJW up to 3; these cases sit just outside those
    // limits.
    const Bytes cases[] = {init500(0),          init500(3),         short_payload, flag2,
                           init(1, 4, 12, 2, 1), init(1, 0, 0, 2, 1), init(1, 0, 1025, 2, 1),
                           init(1, 0, 12, 16, 1), init(1, 0, 12, 2, 8), init(1, 0, 12, 2, 1, 4)};
    for (const Bytes& p : cases) {
        EXPECT_EQ(to_a(kInit, p), Bytes{42});
        // A refused setup leaves no partial configuration behind, whichever field was at fault.
        EXPECT_FALSE(a.channel_config(1).initialised);
    }
}

TEST_F(CanTest, StandardExtendedAndRemoteFramesCrossTheBus) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(2)), Bytes{41});
    // The clock moves before the write because the record carries the time of the frame; at time 0
    // a missing stamp would look the same as a correct one.
    advance_us(1000);
    // std 0x123 [AB CD]; ext 0x12345678 [01 02 03]; remote std 0x456 with
    // length code 4 and its 4 bytes; remote ext 0x1ABCDEF0, length 0.
    const Bytes payload{0x21, 0x23, 0x01, 0xAB, 0xCD, 0x39, 0x78, 0x56, 0x34, 0x12, 1, 2, 3,
                        0x45, 0x56, 0x04, 9, 9, 9, 9, 0x0D, 0xF0, 0xDE, 0xBC, 0x1A};
    // One write can carry several frames back to back. The parser finds the next one from the
    // length and kind of the current one, and here a remote frame occupies its 4 announced bytes
    // in the payload although they are not sent on.
    ASSERT_EQ(to_a(kWrite, payload), Bytes{43});
    EXPECT_EQ(to_b(kCount, {2}), Bytes{4});
    EXPECT_EQ(to_b(kCount, {1}), Bytes{0});
    EXPECT_EQ(to_a(kCount, {1}), Bytes{0}) << "normal mode: own frames do not come back";
    // Time stamp 1000 us = 10 units of 100 us; channel bits 2.
    const Bytes records{0x22, 0x23, 0x01, 10, 0, 0, 0, 0xAB, 0xCD,
                        0x3A, 0x78, 0x56, 0x34, 0x12, 10, 0, 0, 0, 1, 2, 3,
                        0x46, 0x56, 0x04, 10, 0, 0, 0,
                        0x0E, 0xF0, 0xDE, 0xBC, 0x1A, 10, 0, 0, 0};
    // A read reply starts with the 4-byte code, a status (45 with records, 46 without) and a
    // 2-byte length, high byte first. The records here take 9 + 12 + 7 + 9 = 37 bytes. A record
    // repeats the packed head with the receiving channel, then a 4-byte time, low byte first, then
    // the data.
    Bytes expected{0x00, 0x00, 0x0B, 0x07, 45, 0, uint8_t(records.size())};
    expected.insert(expected.end(), records.begin(), records.end());
    EXPECT_EQ(to_b(kRead, {2}), expected);
    // The first read took the records out of the buffer, so the second has nothing to return.
    EXPECT_EQ(to_b(kRead, {2}), (Bytes{0x00, 0x00, 0x0B, 0x07, 46, 0, 0}));
    EXPECT_EQ(to_b(kCount, {2}), Bytes{0});

    const std::vector<CanBusEntry> log = CanModel::bus_log("lab");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].sender, "adapter0.can1");
    EXPECT_EQ(log[0].time_us, 1000u);
    EXPECT_EQ(log[0].rate, 500000u);
    EXPECT_EQ(log[0].frame, (CanFrame{0x123, false, false, 2, {0xAB, 0xCD}}));
    EXPECT_EQ(log[1].frame, (CanFrame{0x12345678, true, false, 3, {1, 2, 3}}));
    // The length code of a remote frame survives but its data does not, which is why the log entry
    // has length 4 and an empty data vector.
    EXPECT_EQ(log[2].frame, (CanFrame{0x456, false, true, 4, {}}));
    EXPECT_EQ(log[3].frame, (CanFrame{0x1ABCDEF0, true, true, 0, {}}));
}

TEST_F(CanTest, TheOtherWriteRequestAndWideIdentifiersAreCut) {
    ASSERT_EQ(to_a(kInit, init500(2)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    // A 16-bit standard identifier keeps 11 bits, a 32-bit one 29; a
    // length code above 8 means 8.
    ASSERT_EQ(to_a(kWriteEx, {0x12, 0xFF, 0xFF, 7, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}), Bytes{43});
    const std::vector<CanReceived> rx = b.pending(1);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[0].frame, (CanFrame{0x7FF, false, false, 1, {7}}));
    EXPECT_EQ(rx[1].frame, (CanFrame{0x1FFFFFFF, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}}));
}

TEST_F(CanTest, WritesAreRefusedWholeForUnsetChannelsAndBrokenPayloads) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    // The last two cases begin with a good frame. They show that the whole payload is checked
    // before anything is sent, since a model that sent frames while parsing would leave one on the
    // bus.
    const Bytes cases[] = {
        std_frame(2, 0x10, {1}),                              // channel 2 not set up
        std_frame(0, 0x10, {1}),                              // no channel 0
        std_frame(3, 0x10, {1}),                              // nor 3
        {0x21, 0x23, 0x01, 0xAB},                             // data cut short
        {0x09, 0x01, 0x02, 0x03},                             // extended id cut short
        [] { Bytes p = std_frame(1, 0x10, {1}); p.push_back(0x11); return p; }(),  // a stray byte after a good frame
        [] { Bytes p = std_frame(1, 0x10, {1}); Bytes q = std_frame(2, 0x11, {}); p.insert(p.end(), q.begin(), q.end()); return p; }(),
    };
    for (const Bytes& p : cases) EXPECT_EQ(to_a(kWrite, p), Bytes{44});
    // Both the receiver and the log are checked, because a frame can be on the bus without being
    // received.
    EXPECT_TRUE(b.pending(1).empty());
    EXPECT_TRUE(CanModel::bus_log("lab").empty());
    EXPECT_EQ(to_a(kWrite, {}), Bytes{43}) << "no frames is a write of nothing";
}

TEST_F(CanTest, ARateMismatchDeliversNothing) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init1m(1)), Bytes{41});
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x100, {1, 2})), Bytes{43});
    EXPECT_EQ(to_b(kCount, {1}), Bytes{0});
    ASSERT_EQ(CanModel::bus_log("lab").size(), 1u) << "the frame was on the bus all the same";
    // Setting b up again at 500 kbit/s makes the same frame arrive, so the rate was the cause and
    // not the filter or the bus. The earlier frame is not delivered late.
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x100, {1, 2})), Bytes{43});
    EXPECT_EQ(to_b(kCount, {1}), Bytes{1});
}

TEST_F(CanTest, OtherBusesAndUnsetReceiversHearNothing) {
    CanModel c;
    FakePort pc{{.id = 2}};
    // c gets the same rate and channel number as a, which leaves the bus name as the one
    // difference that can keep the frame away.
    c.set_bus("elsewhere");
    ASSERT_EQ(send(c, pc, kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x100, {1})), Bytes{43});
    EXPECT_TRUE(c.pending(1).empty());
    EXPECT_TRUE(b.pending(1).empty()) << "not set up";
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    EXPECT_TRUE(b.pending(1).empty()) << "a setup does not receive what went before";
}

TEST_F(CanTest, BothChannelsOfOneAdapterShareItsDefaultBus) {
    CanModel c;
    FakePort pc{{.id = 5}};
    // The default name depends on the adapter id, and the model learns that id from the port that
    // comes with its first request.
    EXPECT_EQ(c.bus(1), "") << "no adapter seen yet";
    ASSERT_EQ(send(c, pc, kInit, init500(1)), Bytes{41});
    ASSERT_EQ(send(c, pc, kInit, init500(2)), Bytes{41});
    EXPECT_EQ(c.bus(1), "adapter5");
    EXPECT_EQ(c.bus(2), "adapter5");
    ASSERT_EQ(send(c, pc, kWrite, std_frame(1, 0x321, {5})), Bytes{43});
    EXPECT_EQ(send(c, pc, kCount, {2}), Bytes{1});
    // In normal mode the sender hears nothing of its own, even though a sibling channel on the
    // same adapter and bus does.
    EXPECT_EQ(send(c, pc, kCount, {1}), Bytes{0});
    // The two-argument form moves one channel. The frame received earlier stays in its buffer, so
    // the count of 1 below is that old frame and the second write has added nothing.
    c.set_bus(2, "other");
    ASSERT_EQ(send(c, pc, kWrite, std_frame(1, 0x321, {5})), Bytes{43});
    EXPECT_EQ(send(c, pc, kCount, {2}), Bytes{1}) << "channel 2 is on another bus now";
}

TEST_F(CanTest, ModesDecideWhatLeavesAndWhatComesBack) {
    struct Case {
        uint8_t mode;
        size_t own, peer;  // frames back at the sender, frames at the peer
        size_t logged;
    };
    // Mode 0 sends to the bus, mode 1 sends and hears itself, mode 2 sends nothing, and mode 3
    // hears itself without touching the bus. A write in a silent mode is still answered with 43.
    const Case cases[] = {{0, 0, 1, 1}, {1, 1, 1, 1}, {2, 0, 0, 0}, {3, 1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.mode});
        // The log belongs to the bus and not to a model, so setting the channels up again does not
        // empty it. Without this call the counts would add up over the cases.
        CanModel::clear_bus_log("lab");
        // A setup also empties the receive buffer, so the counts below come from this round's
        // single frame.
        ASSERT_EQ(to_a(kInit, init500(1, c.mode)), Bytes{41});
        ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
        ASSERT_EQ(to_a(kWrite, std_frame(1, 0x55, {0x66})), Bytes{43});
        EXPECT_EQ(a.pending(1).size(), c.own);
        EXPECT_EQ(b.pending(1).size(), c.peer);
        EXPECT_EQ(CanModel::bus_log("lab").size(), c.logged);
        // The reply has a 7-byte header, and the mode register is at offset 14 of the 18 data
        // bytes.
        EXPECT_EQ(to_a(kStatus, {1})[7 + 14], c.mode) << "the mode register";
    }
    // Receiving from the bus: silent does, the loopback modes do not.
    const Case receivers[] = {{0, 1, 0, 0}, {1, 0, 0, 0}, {2, 1, 0, 0}, {3, 0, 0, 0}};
    for (const Case& c : receivers) {
        SCOPED_TRACE(int{c.mode});
        ASSERT_EQ(to_a(kInit, init500(1, c.mode)), Bytes{41});
        ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
        ASSERT_EQ(to_b(kWrite, std_frame(1, 0x77, {})), Bytes{43});
        EXPECT_EQ(a.pending(1).size(), c.own);
    }
    ASSERT_EQ(to_a(kInit, init500(1, 1)), Bytes{41});
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x55, {0x66})), Bytes{43});
    // The record is 8 bytes long: head 0x11 for one data byte on channel 1, the identifier, four
    // time bytes and the data byte. The clock was not moved in this test, so the time is 0.
    EXPECT_EQ(to_a(kRead, {1}), (Bytes{0, 0, 0x0B, 0x07, 45, 0, 8, 0x11, 0x55, 0x00, 0, 0, 0, 0, 0x66}))
        << "the loopback record, time 0";
}

TEST_F(CanTest, FilterWordsFollowTheHostLayout) {
    // A standard identifier is shifted left by 21: 0x123 << 21 = 0x24600000. An extended one is
    // shifted by 3 and gets bit 2 set: 0x12345678 << 3 | 4 = 0x91A2B3C4. Bit 1 marks a remote
    // frame and bit 0 stays 0. The filter cases below use these same words.
    EXPECT_EQ(can_filter_word({0x123, false, false, 0, {}}), 0x24600000u);
    EXPECT_EQ(can_filter_word({0x12345678, true, false, 0, {}}), 0x91A2B3C4u);
    EXPECT_EQ(can_filter_word({0x123, false, true, 0, {}}), 0x24600002u);
    EXPECT_EQ(can_filter_word({0x1FFFFFFF, true, true, 0, {}}), 0xFFFFFFFEu);
}

TEST_F(CanTest, MaskAndListBanksPassOnlyTheirFrames) {
    struct Case {
        const char* what;
        uint8_t mode;
        uint16_t idh, idl, mh, ml;
        CanFrame frame;
        bool passes;
    };
    // The first mask compares the top 7 identifier bits (0x7F0 << 5 = 0xFE00) and the extended bit
    // (4). It leaves the remote bit open, so remote 0x120 passes. The extended identifier 0x123 <<
    // 18 lands on the same upper bits as standard 0x123, so the extended bit alone keeps it out.
    // In list mode the whole word except bit 0 must match, so a remote frame with a listed
    // identifier is refused.
    const Case cases[] = {
        {"mask 0x7F0 over 0x123", 0, 0x2460, 0x0000, 0xFE00, 0x0004, {0x12A, false, false, 0, {}}, true},
        {"mask 0x7F0 over 0x123", 0, 0x2460, 0x0000, 0xFE00, 0x0004, {0x120, false, true, 0, {}}, true},
        {"mask 0x7F0 over 0x123", 0, 0x2460, 0x0000, 0xFE00, 0x0004, {0x133, false, false, 0, {}}, false},
        {"mask 0x7F0 over 0x123", 0, 0x2460, 0x0000, 0xFE00, 0x0004, {0x123 << 18, true, false, 0, {}}, false},
        {"exact extended data", 0, 0x91A2, 0xB3C4, 0xFFFF, 0xFFFE, {0x12345678, true, false, 0, {}}, true},
        {"exact extended data", 0, 0x91A2, 0xB3C4, 0xFFFF, 0xFFFE, {0x12345679, true, false, 0, {}}, false},
        {"exact extended data", 0, 0x91A2, 0xB3C4, 0xFFFF, 0xFFFE, {0x12345678, true, true, 0, {}}, false},
        {"mask nothing", 0, 0x1234, 0x5678, 0x0000, 0x0000, {0x7FF, false, true, 0, {}}, true},
        {"list 0x123, 0x456", 1, 0x2460, 0x0000, 0x8AC0, 0x0000, {0x123, false, false, 0, {}}, true},
        {"list 0x123, 0x456", 1, 0x2460, 0x0000, 0x8AC0, 0x0000, {0x456, false, false, 0, {}}, true},
        {"list 0x123, 0x456", 1, 0x2460, 0x0000, 0x8AC0, 0x0000, {0x124, false, false, 0, {}}, false},
        {"list 0x123, 0x456", 1, 0x2460, 0x0000, 0x8AC0, 0x0000, {0x123, false, true, 0, {}}, false},
        {"list bit 0 is ignored", 1, 0x2460, 0x0001, 0x8AC0, 0x0001, {0x123, false, false, 0, {}}, true},
        {"list ext 0x12345678", 1, 0x91A2, 0xB3C4, 0x0000, 0x0000, {0x12345678, true, false, 0, {}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " id " + std::to_string(c.frame.id));
        // Setup has to come before the filter, since it turns the channel's banks off. It also
        // empties the buffer, so each case starts from zero frames and one bank. Bank 20 is in the
        // range that belongs to channel 2.
        ASSERT_EQ(to_b(kInit, init500(2)), Bytes{41});
        ASSERT_EQ(to_b(kFilter, filter(2, 20, c.mode, c.idh, c.idl, c.mh, c.ml)), Bytes{41});
        b.inject_frame(2, c.frame);
        EXPECT_EQ(b.pending(2).size(), c.passes ? 1u : 0u);
    }
    // The bank still holds the last case of the table, the extended list entry, with its two words
    // as they were sent.
    const CanFilterBank bank = b.bank(20);
    EXPECT_TRUE(bank.active);
    EXPECT_EQ(bank.mode, 1);
    EXPECT_EQ(bank.scale, 1);
    EXPECT_EQ(bank.id_high, 0x91A2);
    EXPECT_EQ(bank.id_low, 0xB3C4);
    EXPECT_EQ(bank.fifo, 1);
}

TEST_F(CanTest, AnyActiveBankPassesAndInactiveOrNoBanksPassAll) {
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    // Giving the same identifier in both halves makes a list bank that accepts one identifier. A
    // zero in the second half would instead list standard identifier 0.
    ASSERT_EQ(to_b(kFilter, filter(1, 0, 1, 0x2460, 0x0000, 0x2460, 0x0000)), Bytes{41});  // 0x123
    ASSERT_EQ(to_b(kFilter, filter(1, 13, 1, 0x8AC0, 0x0000, 0x8AC0, 0x0000)), Bytes{41});  // 0x456
    // Its mask of zero would accept anything if it were active. With the bank off, 0x789 must
    // still be dropped below.
    ASSERT_EQ(to_b(kFilter, filter(1, 5, 0, 0x0000, 0x0000, 0x0000, 0x0000, 0)), Bytes{41});  // all, but off
    // 0x123 passes bank 0 and 0x456 passes bank 13, so one match in one active bank is enough;
    // 0x789 matches neither.
    for (uint32_t id : {0x123u, 0x456u, 0x789u}) b.inject_frame(1, {id, false, false, 0, {}});
    ASSERT_EQ(b.pending(1).size(), 2u);
    EXPECT_EQ(b.pending(1)[1].frame.id, 0x456u);
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    EXPECT_FALSE(b.bank(0).active) << "a setup turns the channel's banks off";
    EXPECT_TRUE(b.pending(1).empty()) << "and empties its buffer";
    // The frame refused before now gets through, because a channel without active banks accepts
    // everything.
    b.inject_frame(1, {0x789, false, false, 0, {}});
    EXPECT_EQ(b.pending(1).size(), 1u);
}

TEST_F(CanTest, FilterBanksBelongToTheirChannel) {
    struct Case {
        uint8_t ch, bank, status;
    };
    // Banks 0 to 13 belong to channel 1 and 14 to 27 to channel 2. The cases test both sides of
    // each boundary: bank 13 works on channel 1 and is refused on channel 2, and bank 14 the other
    // way round.
    const Case cases[] = {{1, 0, 41}, {1, 13, 41}, {1, 14, 42}, {2, 13, 42}, {2, 14, 41},
                          {2, 27, 41}, {2, 28, 42}, {0, 0, 42},  {3, 14, 42}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ch) + "/" + std::to_string(c.bank));
        EXPECT_EQ(to_a(kFilter, filter(c.ch, c.bank, 0, 0, 0, 0, 0)), Bytes{c.status});
    }
    // A payload of 16 bytes is refused as well; a filter must be exactly 15 bytes long.
    Bytes longer = filter(1, 0, 0, 0, 0, 0, 0);
    longer.push_back(0);
    EXPECT_EQ(to_a(kFilter, longer), Bytes{42});
    // A request with a bad bank gets status 42, while the accessor used by tests and tools throws.
    EXPECT_THROW(a.bank(28), std::invalid_argument);
}

TEST_F(CanTest, TheCountIsZeroWhenEmptyAndCappedAt255) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    // The count request has no error status, so an empty channel, one not set up and one that does
    // not exist look alike to the host.
    EXPECT_EQ(to_b(kCount, {1}), Bytes{0});
    EXPECT_EQ(to_b(kCount, {2}), Bytes{0}) << "a channel not set up";
    EXPECT_EQ(to_b(kCount, {3}), Bytes{0}) << "no channel";
    struct Step {
        size_t frames;
        uint8_t count;
    };
    // The steps add up in one buffer: 1, 254, 255, 256 and 356 frames. The count is a single byte
    // and stays at 255 instead of wrapping, where 256 would read as 0 and look empty. The default
    // buffer of 2048 keeps frames from being dropped here.
    const Step steps[] = {{1, 1}, {253, 254}, {1, 255}, {1, 255}, {100, 255}};
    for (const Step& s : steps) {
        Bytes p;
        for (size_t i = 0; i < s.frames; ++i) {
            const Bytes f = std_frame(1, 0x10, {});
            p.insert(p.end(), f.begin(), f.end());
        }
        ASSERT_EQ(to_a(kWrite, p), Bytes{43});
        EXPECT_EQ(to_b(kCount, {1}), Bytes{s.count});
    }
}

TEST_F(CanTest, AReadTakesTheOldestWholeRecordsThatFit10233Bytes) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    // 1000 standard frames of 8 bytes: 15-byte records, 682 of them fit.
    Bytes p;
    for (uint16_t i = 0; i < 1000; ++i) {
        // The running number is in both the identifier and the last data byte, so a record in the
        // reply can be tied to the frame it came from.
        const Bytes f = std_frame(1, i & 0x7FF, {1, 2, 3, 4, 5, 6, 7, uint8_t(i)});
        p.insert(p.end(), f.begin(), f.end());
    }
    ASSERT_EQ(to_a(kWrite, p), Bytes{43});
    const Bytes first = to_b(kRead, {1});
    // A record is 3 + 4 + 8 = 15 bytes. 682 of them take 10,230 bytes, and one more would need
    // 10,245, above the limit of 10,233. Records are not split, so the last 3 bytes stay unused.
    // The length in the header is 0x27F6 = 10,230.
    ASSERT_EQ(first.size(), 7u + 10230u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 7), (Bytes{0, 0, 0x0B, 0x07, 45, 0x27, 0xF6}));
    EXPECT_EQ(Bytes(first.begin() + 7 + 15 * 681, first.end()),
              (Bytes{0x81, 0xA9, 0x02, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 0xA9}))
        << "record 681 is frame 0x2A9";
    const Bytes second = to_b(kRead, {1});
    // 1000 - 682 = 318 frames are left, which is 4770 bytes or 0x12A2. A read removes just the
    // records it returns, so none are lost or repeated between two reads.
    ASSERT_EQ(second.size(), 7u + 318u * 15u);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 7), (Bytes{0, 0, 0x0B, 0x07, 45, 0x12, 0xA2}));
    EXPECT_EQ(second[7 + 1], 0xAA) << "continues with frame 682";
    EXPECT_EQ(to_b(kRead, {1}), (Bytes{0, 0, 0x0B, 0x07, 46, 0, 0}));
    EXPECT_EQ(to_b(kRead, {0}), (Bytes{0, 0, 0x0B, 0x07, 46, 0, 0})) << "no channel";
}

TEST_F(CanTest, RecordsThatFill10233BytesExactlyAllGo) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    // Extended frames without data: 9-byte records, 1137 of them are 10233 bytes.
    Bytes p;
    // 0x09 is an extended frame of length 0 on channel 1. Its record takes 1 + 4 + 4 = 9 bytes.
    for (int i = 0; i < 1200; ++i) p.insert(p.end(), {0x09, uint8_t(i), uint8_t(i >> 8), 0, 0});
    ASSERT_EQ(to_a(kWrite, p), Bytes{43});
    const Bytes first = to_b(kRead, {1});
    // 1137 * 9 is exactly 10,233 (0x27F9), so the limit is inclusive. A comparison that stopped
    // one byte early would return 1136 records.
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 7), (Bytes{0, 0, 0x0B, 0x07, 45, 0x27, 0xF9}));
    EXPECT_EQ(first.size(), 7u + 10233u);
    // The 1200 - 1137 = 63 records that did not fit are still waiting for the next read.
    EXPECT_EQ(to_b(kCount, {1}), Bytes{63});
}

TEST_F(CanTest, AFullBufferDropsAndCountsAndTheStatusShowsFreeSlots) {
    // A small buffer makes the overflow easy to reach and the number of free slots easy to read.
    b.set_rx_buffer(3);
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    EXPECT_EQ(to_b(kStatus, {1}), (Bytes{0, 0, 0x0B, 0x0F, 50, 0, 18,  // header
                                         0, 3,                        // free slots
                                         0, 0, 0, 0, 0, 0, 0, 0,      // ESR, TSR
                                         0, 0, 0, 0, 0, 0, 0, 0}));
    // The writes are accepted even when the receiver is full. The sender is not told about the
    // loss; it shows up in the overrun count of the receiving channel.
    for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(to_a(kWrite, std_frame(1, 0x20, {i})), Bytes{43});
    EXPECT_EQ(b.overruns(1), 2u);
    const std::vector<CanReceived> rx = b.pending(1);
    ASSERT_EQ(rx.size(), 3u);
    // Frames 0, 1 and 2 were kept and 3 and 4 dropped, so the last one in the buffer carries the
    // data byte 2.
    EXPECT_EQ(rx[2].frame.data, Bytes{2}) << "the newest frames are the ones dropped";
    // The free slots are the first two data bytes, high byte first; this is the low one.
    EXPECT_EQ(to_b(kStatus, {1})[7 + 1], 0) << "no free slot";
}

TEST_F(CanTest, AWritePayloadAbove65535BytesIsTakenWhole) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    Bytes p;
    // A frame takes 3 + 8 = 11 bytes, so 7000 of them make 77,000 bytes. A length kept in 16 bits
    // would wrap and cut the payload short.
    for (int i = 0; i < 7000; ++i) {
        const Bytes f = std_frame(1, 0x10, {1, 2, 3, 4, 5, 6, 7, 8});
        p.insert(p.end(), f.begin(), f.end());
    }
    ASSERT_GT(p.size(), 65535u);
    ASSERT_EQ(to_a(kWrite, p), Bytes{43});
    // The receiver keeps the default buffer's 2048 frames and counts the other 4952 as overruns.
    // The log holds all 7000, which proves that the whole payload was parsed.
    EXPECT_EQ(b.pending(1).size(), 2048u);
    EXPECT_EQ(b.overruns(1), 7000u - 2048u);
    EXPECT_EQ(CanModel::bus_log("lab").size(), 7000u);
}

TEST_F(CanTest, TheStatusReplyCarriesTheScriptedRegisters) {
    ASSERT_EQ(to_a(kInit, init500(2, 1)), Bytes{41});
    // The scripted state is turned into register values. ESR holds REC in the top byte, TEC in the
    // next, the error code from bit 4 up, and bus-off, passive and warning in bits 2, 1 and 0,
    // which gives 0x11220033. The arbitration value has one bit per mailbox, and mailbox n sets
    // TSR bit 2 + 8n; mailbox 1 gives bit 10, or 0x00000400.
    a.set_error_state(2, CanErrorState{true, true, false, 3, 0b010, 0x11, 0x22});
    EXPECT_EQ(to_a(kStatus, {2}), (Bytes{0, 0, 0x0B, 0x0F, 50, 0, 18,
                                         0x08, 0x00,              // 2048 free slots
                                         0x11, 0x22, 0x00, 0x33,  // ESR: REC, TEC, code 3, passive, warning
                                         0x00, 0x00, 0x04, 0x00,  // TSR: mailbox 1 lost arbitration
                                         0, 0, 0, 0, 1, 0x11, 0, 0x22}));
    // The values differ from each other, so two registers swapped in the reply would be noticed.
    // They are returned as given, including a mode of 9 that no setup could produce. Channel 1 is
    // not set up in this test, and its status request is still answered with 50.
    CanStatusRegisters r;
    r.esr = 0xA1B2C3D4;
    r.tsr = 0x01020304;
    r.err_interrupt = 5;
    r.al_capture = 6;
    r.ec_capture = 7;
    r.ew_limit = 96;
    r.reg_mode = 9;
    r.rec = 10;
    r.reg_status = 11;
    r.tec = 12;
    a.set_status_registers(1, r);
    EXPECT_EQ(to_a(kStatus, {1}), (Bytes{0, 0, 0x0B, 0x0F, 50, 0, 18, 0x08, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02,
                                         0x03, 0x04, 5, 6, 7, 96, 9, 10, 11, 12}));
    EXPECT_EQ(a.status_registers(1).ew_limit, 96);
    // A refusal uses status 51 but keeps the full length of 7 + 18 = 25 bytes with zeroed data, so
    // a host can read the same size in both cases.
    Bytes refused{0, 0, 0x0B, 0x0F, 51, 0, 18};
    refused.resize(25, 0);
    EXPECT_EQ(to_a(kStatus, {3}), refused) << "no channel 3";
    // The error code has three bits in ESR, so 8 does not fit and is refused.
    EXPECT_THROW(a.set_error_state(1, CanErrorState{false, false, false, 8, 0, 0, 0}), std::invalid_argument);
}

TEST_F(CanTest, ABusOffChannelSendsNothing) {
    // Loopback mode would normally put a copy at both the sender and the peer. With bus-off
    // neither gets one, so the error state also stops the internal path.
    ASSERT_EQ(to_a(kInit, init500(1, 1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    a.set_error_state(1, CanErrorState{true, true, true, 0, 0, 0, 255});
    // The adapter accepts the request as usual. The host has to read the status to find out that
    // nothing was sent.
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x10, {1})), Bytes{43});
    EXPECT_TRUE(b.pending(1).empty());
    EXPECT_TRUE(a.pending(1).empty());
    EXPECT_EQ(to_a(kStatus, {1})[7 + 5], 0x07) << "ESR low byte: bus-off, passive, warning";
}

TEST_F(CanTest, AChannelResetDropsItsBufferOnly) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    // Both channels of b are on "lab" at the same rate, so the single frame below fills two
    // buffers and the reset of one can be compared with the other.
    ASSERT_EQ(to_b(kInit, init500(2)), Bytes{41});
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x10, {1})), Bytes{43});
    ASSERT_EQ(b.pending(2).size(), 1u);
    EXPECT_EQ(to_b(kReset, {1}), Bytes{41});
    EXPECT_EQ(to_b(kCount, {1}), Bytes{0});
    EXPECT_EQ(to_b(kCount, {2}), Bytes{1}) << "the other channel keeps its frames";
    EXPECT_TRUE(b.channel_config(1).initialised) << "and the setup stays";
    EXPECT_EQ(to_b(kReset, {0}), Bytes{42});
    EXPECT_EQ(to_b(kReset, {3}), Bytes{42});
    EXPECT_EQ(to_b(kReset, {}), Bytes{42});
}

TEST_F(CanTest, AUsbResetDropsBuffersSetupsAndBanks) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kFilter, filter(1, 3, 0, 0, 0, 0, 0)), Bytes{41});
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x10, {1})), Bytes{43});
    b.set_error_state(1, CanErrorState{true, false, false, 1, 0, 0, 0});
    {
        // on_reset is called here directly and not through a request, so the caller has to hold
        // the bench lock itself.
        auto lock = bench_lock();
        b.on_reset(pb);
    }
    EXPECT_FALSE(b.channel_config(1).initialised);
    EXPECT_TRUE(b.pending(1).empty());
    // An inactive bank 3 alone would also follow from a new setup; the point is that a USB reset
    // brings the channel back to its state before any setup, scripted error state included.
    EXPECT_FALSE(b.bank(3).active);
    EXPECT_EQ(b.status_registers(1).esr, 0u);
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x10, {1})), Bytes{43});
    EXPECT_TRUE(b.pending(1).empty()) << "no longer set up";
    // b has to send kInit again before it can write, while a is not affected by the reset of its
    // peer.
    EXPECT_EQ(to_b(kWrite, std_frame(1, 0x10, {1})), Bytes{44});
}

TEST_F(CanTest, PeriodicNodesSendAtTheirRateOnTheBenchClock) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init1m(1)), Bytes{41});
    CanNode n;
    n.name = "engine";
    n.rate = 500000;
    // The length is left at 0 and comes from the data when the node is added; the received frame
    // has length 2.
    n.frame = {0x18FEF100, true, false, 0, {0xAA, 0xBB}};
    n.period_us = 1000;
    a.add_node(n);
    // The node sends at 1000, 2000 and 3000 us. The time stamps are the moments when the frames
    // were due and not the 3500 us at which the clock stopped.
    advance_us(3500);
    const std::vector<CanReceived> rx = a.pending(1);
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx[0].time_us, 1000u);
    EXPECT_EQ(rx[2].time_us, 3000u);
    EXPECT_EQ(rx[0].frame, (CanFrame{0x18FEF100, true, false, 2, {0xAA, 0xBB}}));
    EXPECT_TRUE(b.pending(1).empty()) << "b runs at 1 Mbit/s";
    advance_us(500);
    // The fourth frame was due at exactly 4000 us and is included. A record takes 1 + 4 + 4 + 2 =
    // 11 bytes, and the three frames looked at through pending() are still there to be read.
    EXPECT_EQ(to_a(kRead, {1}).size(), 7u + 4u * 11u);
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    advance_us(1000);
    // The setup before it emptied the buffer but did not stop the node, so just the frame of 5000
    // us is left, with the time 50 in units of 100 us.
    const Bytes read = to_a(kRead, {1});
    EXPECT_EQ(Bytes(read.begin() + 7, read.end()),
              (Bytes{0x29, 0x00, 0xF1, 0xFE, 0x18, 50, 0, 0, 0, 0xAA, 0xBB}))
        << "one frame, at 5000 us";
    const std::vector<CanBusEntry> log = CanModel::bus_log("lab");
    // The log has all five periodic frames, since neither reading nor a new setup on a channel
    // removes entries from the bus.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[4].sender, "node:engine");
    EXPECT_EQ(log[4].rate, 500000u);
}

TEST_F(CanTest, ReplyingNodesAnswerTheirIdentifierAtTheirRate) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init500(1)), Bytes{41});
    CanNode n;
    n.name = "ecu";
    n.frame = {0x7E8, false, false, 0, {0x02, 0x41, 0x0C}};
    n.reply_to = 0x7DF;
    // The node is added through b but lives on the bus, so it also answers requests that come from
    // a.
    b.add_node(n);
    CanNode quiet;
    quiet.name = "quiet";
    // A node with neither a period nor an identifier to reply to does nothing. Had it sent
    // anything, the counts below would be higher.
    b.add_node(quiet);
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x7DF, {0x02, 0x01, 0x0C})), Bytes{43});
    std::vector<CanReceived> rx = a.pending(1);
    ASSERT_EQ(rx.size(), 1u) << "the sender hears the answer";
    EXPECT_EQ(rx[0].frame, (CanFrame{0x7E8, false, false, 3, {0x02, 0x41, 0x0C}}));
    EXPECT_EQ(b.pending(1).size(), 2u) << "request and answer";
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x7E0, {})), Bytes{43});
    // pending() does not remove frames, so the count of 1 is still the first answer and nothing
    // new came in.
    EXPECT_EQ(a.pending(1).size(), 1u) << "other identifiers get no answer";
    // The same number as an extended frame does not trigger the node, because by default it waits
    // for a standard identifier.
    ASSERT_EQ(to_a(kWrite, {0x09, 0xDF, 0x07, 0, 0}), Bytes{43});
    EXPECT_EQ(a.pending(1).size(), 1u) << "nor an extended 0x7DF";
    // The new setup empties a's buffer as well, so the empty result below covers the request just
    // sent and not the old answer.
    ASSERT_EQ(to_a(kInit, init1m(1)), Bytes{41});
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x7DF, {})), Bytes{43});
    EXPECT_TRUE(a.pending(1).empty()) << "a node at 500 kbit/s does not hear 1 Mbit/s";
}

TEST_F(CanTest, NodesThatAnswerThemselvesStop) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    // ping answers 0x200 with 0x100 and pong answers 0x100 with 0x200, so without a limit one
    // frame would start an endless exchange.
    CanNode ping;
    ping.name = "ping";
    ping.frame = {0x100, false, false, 0, {}};
    ping.reply_to = 0x200;
    CanNode pong = ping;
    pong.name = "pong";
    pong.frame.id = 0x200;
    pong.reply_to = 0x100;
    b.add_node(ping);
    b.add_node(pong);
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x200, {})), Bytes{43});
    // a does not hear its own first frame, so what it holds is the answers, and their number is
    // the depth limit itself.
    EXPECT_EQ(a.pending(1).size(), size_t(CanModel::kMaxReplyDepth));
}

TEST_F(CanTest, InjectedFramesReachTheBus) {
    ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
    ASSERT_EQ(to_b(kInit, init1m(2)), Bytes{41});
    // The static form works on a bus by name and needs no sending channel. Leaving out the rate
    // lets channels at different rates receive the frame, which no real sender on one line could
    // do.
    CanModel::inject_frame("lab", {0x42, false, false, 0, {7}});
    EXPECT_EQ(a.pending(1).size(), 1u);
    EXPECT_EQ(b.pending(2).size(), 1u) << "rate 0 reaches every rate";
    CanModel::inject_frame("lab", {0x43, false, false, 0, {}}, 1000000);
    EXPECT_EQ(a.pending(1).size(), 1u);
    EXPECT_EQ(b.pending(2).size(), 2u);
    // This form starts from one channel of a. It stays out of b, which runs at 1 Mbit/s, but it
    // does get a log entry.
    a.inject_frame(1, {0x44, false, false, 0, {}});
    EXPECT_EQ(a.pending(1).size(), 2u) << "inject on a channel reaches that channel too";
    EXPECT_EQ(b.pending(2).size(), 2u);
    CanModel::inject_frame("nobody", {0x45, false, false, 0, {}});
    // A bus that no channel is on drops the frame without an error and keeps no log of it.
    EXPECT_TRUE(CanModel::bus_log("nobody").empty());
    // These cross the limits one at a time: a standard identifier of 11 bits, an extended one of
    // 29 bits, 8 data bytes, and a length code of 8 for a remote frame.
    const CanFrame bad[] = {{0x800, false, false, 0, {}}, {0x20000000, true, false, 0, {}},
                            {1, false, false, 0, Bytes(9, 0)}, {1, false, true, 9, {}}};
    for (const CanFrame& f : bad) EXPECT_THROW(CanModel::inject_frame("lab", f), std::invalid_argument);
    // The three entries are 0x42, 0x43 and 0x44. The refused frames were rejected before reaching
    // the bus.
    EXPECT_EQ(CanModel::bus_log("lab").size(), 3u);
}

// ---- bootloader nodes ----------------------------------------------------------------

// A packed extended data frame for a write.
Bytes ext_frame(uint8_t ch, uint32_t id, const Bytes& data) {
    // Same packing as std_frame with bit 3 set and a 4-byte identifier: 8 bytes on channel 1 give
    // 0x89.
    Bytes b{uint8_t(data.size() << 4 | 0x08 | ch), uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The boot commands carry their addresses and counts high byte first, while the CAN identifier in
// the same write goes low byte first.
Bytes be32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
    return b;
}

// Puts one boot node with 4096 bytes of flash on the bus through b, with a as the host at the same
// rate. The extended identifier is the node address shifted left by 4 with the command code in the
// low four bits; the answer uses the node's own address with the same code, or code 7 for a
// failure.
class CanBootTest : public CanTest {
protected:
    void SetUp() override {
        CanTest::SetUp();
        ASSERT_EQ(to_a(kInit, init500(1)), Bytes{41});
        CanBootNodeConfig n;
        n.name = "mcu";
        n.address = 0x12;
        n.flash_base = 0x08000000;
        n.flash_size = 4096;
        n.version = 0x01020304;
        n.type = 0xA5A50001;
        // The configuration names no bus, so the node joins the bus of the adapter it is added to.
        // The channels of b need no setup for the node to work.
        b.add_boot_node(n);
    }
    // Sends one command from channel 1 of a; the frames a heard since.
    std::vector<CanFrame> command(uint32_t address, uint8_t code, const Bytes& data) {
        // For address 0x12 and code 5 the identifier is 0x12 << 4 | 5 = 0x125.
        EXPECT_EQ(to_a(kWrite, ext_frame(1, address << 4 | code, data)), Bytes{43});
        std::vector<CanFrame> heard;
        for (const CanReceived& r : a.pending(1)) heard.push_back(r.frame);
        // The channel reset empties the buffer and keeps the setup, so the next command returns
        // its own answers and not these again.
        EXPECT_EQ(to_a(kReset, {1}), Bytes{41});
        return heard;
    }
    static CanFrame answer(uint32_t address, uint8_t code, Bytes data = {}) {
        return CanFrame{address << 4 | code, true, false, uint8_t(data.size()), data};
    }
    // Both addresses are part of the range: 0x08000100 to 0x080001FF erases 256 bytes.
    std::vector<CanFrame> erase(uint32_t first, uint32_t last) { return command(0x12, 0, be32s({first, last})); }
    // Unlike an erase, a block header gives a start and a number of bytes. It has to be accepted
    // before data() can write anything.
    std::vector<CanFrame> header(uint32_t at, uint32_t count) { return command(0x12, 3, be32s({at, count})); }
    // Block data in frames of up to 8 bytes; every answer heard.
    std::vector<CanFrame> data(const Bytes& bytes) {
        // Answers from all the pieces are collected, so a test that expects a single one also
        // proves that the pieces before the last were silent.
        std::vector<CanFrame> heard;
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const Bytes piece(bytes.begin() + long(i), bytes.begin() + long(std::min(bytes.size(), i + 8)));
            for (const CanFrame& f : command(0x12, 1, piece)) heard.push_back(f);
        }
        return heard;
    }
    Bytes flash(uint32_t offset, size_t count) const {
        // boot_node() is read for the flash contents at this moment; the offset counts from the
        // flash base and not from address 0.
        const Bytes all = b.boot_node("mcu").flash;
        return Bytes(all.begin() + offset, all.begin() + long(offset + count));
    }
};

TEST_F(CanBootTest, TheNodeCheckAnswersVersionAndTypeFromItsAddressOnly) {
    // The 8 data bytes are the version and then the type, high byte first, as set in the fixture.
    EXPECT_EQ(command(0x12, 5, {}), (std::vector<CanFrame>{answer(0x12, 5, {1, 2, 3, 4, 0xA5, 0xA5, 0, 1})}));
    EXPECT_TRUE(command(0x13, 5, {}).empty()) << "another address";
    // The node compares the whole address. A match on the low bits alone would take 0x1012 for
    // 0x12.
    EXPECT_TRUE(command(0x1012, 5, {}).empty()) << "an address sharing the low bits";
    // The identifier has the same value, 0x125, as the check that was answered, so the frame
    // format is what makes the node ignore it.
    ASSERT_EQ(to_a(kWrite, std_frame(1, 0x12 << 4 | 5, {})), Bytes{43});
    EXPECT_TRUE(a.pending(1).empty()) << "a standard frame";
    const std::vector<CanBusEntry> log = CanModel::bus_log("lab");
    ASSERT_EQ(log.size(), 5u) << "one answer for four frames";
    EXPECT_EQ(log[1].sender, "node:mcu");
    EXPECT_EQ(log[1].rate, 500000u);
}

TEST_F(CanBootTest, EraseThenABlockWriteLandsInTheFlash) {
    EXPECT_EQ(flash(0, 4), (Bytes{0, 0, 0, 0})) << "the fresh flash";
    EXPECT_EQ(erase(0x08000100, 0x080001FF), (std::vector<CanFrame>{answer(0x12, 0)}));
    // Offset 0xFF lies just before the range and keeps its fresh 0x00, while 0x100 and 0x101 are
    // erased to 0xFF.
    EXPECT_EQ(flash(0x0FF, 3), (Bytes{0x00, 0xFF, 0xFF}));
    EXPECT_EQ(flash(0x1FF, 2), (Bytes{0xFF, 0x00})) << "the last address is erased too";
    Bytes block(20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(0x30 + i);
    EXPECT_EQ(header(0x08000104, 20), (std::vector<CanFrame>{answer(0x12, 3)}));
    // 20 bytes travel as 8, 8 and 4. The node answers once the announced number of bytes has
    // arrived.
    EXPECT_EQ(data(block), (std::vector<CanFrame>{answer(0x12, 1)})) << "one answer, for the last of 3 frames";
    EXPECT_EQ(flash(0x104, 20), block);
    EXPECT_EQ(flash(0x103, 1), Bytes{0xFF});
    EXPECT_EQ(flash(0x118, 1), Bytes{0xFF});
    EXPECT_EQ(command(0x12, 1, {1}), (std::vector<CanFrame>{answer(0x12, 7)})) << "the block is closed";
    EXPECT_EQ(header(0x08000104, 1), (std::vector<CanFrame>{answer(0x12, 7)})) << "written since the erase";
    // 0x118 + 0xE8 = 0x200, which is the end of the erased range. The write took away the erased
    // state of its own 20 bytes and of nothing around them.
    EXPECT_EQ(header(0x08000118, 0xE8), (std::vector<CanFrame>{answer(0x12, 3)})) << "the rest is still erased";
    Bytes full(1026, 0x5A);
    EXPECT_EQ(erase(0x08000800, 0x08000FFF), (std::vector<CanFrame>{answer(0x12, 0)}));
    // 1026 bytes is the largest block a header may announce. It takes 129 frames, the last with 2
    // bytes.
    EXPECT_EQ(header(0x08000800, 1026), (std::vector<CanFrame>{answer(0x12, 3)}));
    EXPECT_EQ(data(full), (std::vector<CanFrame>{answer(0x12, 1)}));
    EXPECT_EQ(flash(0x800, 1026), full);
    EXPECT_EQ(header(0x08000C02, 1027), (std::vector<CanFrame>{answer(0x12, 7)})) << "above 1026 bytes";
}

TEST_F(CanBootTest, WritesWithoutAnEraseOrAHeaderAreRefused) {
    EXPECT_EQ(header(0x08000000, 16), (std::vector<CanFrame>{answer(0x12, 7)})) << "never erased";
    EXPECT_EQ(command(0x12, 1, {1, 2}), (std::vector<CanFrame>{answer(0x12, 7)})) << "data without a header";
    EXPECT_EQ(erase(0x08000000, 0x0800000F), (std::vector<CanFrame>{answer(0x12, 0)}));
    // The erase covers offsets 0 to 0x0F and the block would cover 0x08 to 0x17. The range has to
    // be erased in full; a partial overlap is not enough.
    EXPECT_EQ(header(0x08000008, 16), (std::vector<CanFrame>{answer(0x12, 7)})) << "half of it erased";
    EXPECT_EQ(header(0x08000000, 4), (std::vector<CanFrame>{answer(0x12, 3)}));
    // Five bytes against four announced: the node refuses and closes the block without storing the
    // part that would have fitted. The flash check below still finds 0xFF.
    EXPECT_EQ(data({1, 2, 3, 4, 5}), (std::vector<CanFrame>{answer(0x12, 7)})) << "more than announced";
    EXPECT_EQ(data({1, 2}), (std::vector<CanFrame>{answer(0x12, 7)})) << "the block was dropped";
    EXPECT_EQ(flash(0, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // The failed block wrote nothing, so the range keeps its erased state and a new header is
    // accepted without another erase.
    EXPECT_EQ(header(0x08000000, 4), (std::vector<CanFrame>{answer(0x12, 3)})) << "still erased";
    // The first half of the block gets no answer, which here means that more data is expected and
    // not that the node is missing.
    EXPECT_TRUE(data({9, 8}).empty());
    EXPECT_EQ(data({7, 6}), (std::vector<CanFrame>{answer(0x12, 1)}));
    EXPECT_EQ(flash(0, 5), (Bytes{9, 8, 7, 6, 0xFF}));
    // The erased state is lost by writing, so a second write to the same place needs a new erase.
    EXPECT_EQ(header(0x08000000, 4), (std::vector<CanFrame>{answer(0x12, 7)})) << "written since";
    EXPECT_EQ(erase(0x08000000, 0x08000003), (std::vector<CanFrame>{answer(0x12, 0)}));
    EXPECT_EQ(header(0x08000000, 4), (std::vector<CanFrame>{answer(0x12, 3)})) << "erased again";
}

TEST_F(CanBootTest, RangesOutsideTheFlashAreRefused) {
    const std::vector<CanFrame> refused{answer(0x12, 7)};
    EXPECT_EQ(erase(0x07FFFFFF, 0x08000010), refused) << "below the base";
    // The last address is inclusive and the flash ends at 0x08000FFF, so 0x08001000 is already
    // outside.
    EXPECT_EQ(erase(0x08000F00, 0x08001000), refused) << "one past the end";
    EXPECT_EQ(erase(0x08000010, 0x08000000), refused) << "last before first";
    EXPECT_EQ(command(0x12, 0, be32s({0x08000000})), refused) << "short erase";
    EXPECT_EQ(flash(0, 1), Bytes{0}) << "refused erases erase nothing";
    // With the whole flash erased, the header refusals below can come from the range check and not
    // from bytes that were not erased.
    EXPECT_EQ(erase(0x08000000, 0x08000FFF), (std::vector<CanFrame>{answer(0x12, 0)})) << "the whole flash";
    EXPECT_EQ(header(0x08000FFC, 8), refused) << "runs past the end";
    EXPECT_EQ(header(0x07FFFFFC, 4), refused) << "below the base";
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so an end address computed that way would look smaller
    // than the start. The node has to refuse it and not be misled by the sum.
    EXPECT_EQ(header(0xFFFFFFFF, 2), refused) << "past 32 bits";
    EXPECT_EQ(header(0x08000000, 0), refused) << "no bytes";
    EXPECT_EQ(header(0x08000FFC, 4), (std::vector<CanFrame>{answer(0x12, 3)}));
}

TEST_F(CanBootTest, ABroadcastIsExecutedWithoutAnswer) {
    CanBootNodeConfig other;
    other.name = "other";
    other.address = 0x40;
    // The base stays at its default of 0x08000000, so the broadcast erase of 256 bytes below fits
    // both nodes, and for this one it is the whole flash.
    other.flash_size = 256;
    b.add_boot_node(other);
    // Address 0 reaches every node at once. Answers would come from several nodes together, so a
    // broadcast has none, and the tests look at the node state instead.
    EXPECT_TRUE(command(0, 0, be32s({0x08000000, 0x080000FF})).empty());
    EXPECT_EQ(flash(0, 1), Bytes{0xFF});
    EXPECT_EQ(b.boot_node("other").flash, Bytes(256, 0xFF)) << "every node executes it";
    EXPECT_TRUE(command(0, 5, {}).empty());
    EXPECT_TRUE(command(0, 3, be32s({0x08000000, 0x2000})).empty()) << "refusals stay quiet too";
    EXPECT_FALSE(b.boot_node("mcu").app_started);
    EXPECT_TRUE(command(0, 9, be32s({0x08000400})).empty());
    EXPECT_TRUE(b.boot_node("mcu").app_started);
    EXPECT_EQ(b.boot_node("mcu").app_address, 0x08000400u);
    EXPECT_EQ(b.boot_node("other").app_address, 0x08000400u);
    // The start command is the one addressed command here that succeeds without an answer. The
    // changed app_address below shows that it was carried out.
    EXPECT_TRUE(command(0x12, 9, be32s({0x08001000})).empty()) << "an addressed start has no answer either";
    EXPECT_EQ(b.boot_node("mcu").app_address, 0x08001000u);
    EXPECT_EQ(b.boot_node("other").app_address, 0x08000400u);
    // That is one entry for each of the five commands, so the missing answers were not sent at
    // all, rather than sent and not heard.
    EXPECT_EQ(CanModel::bus_log("lab").size(), 5u) << "only the host spoke";
}

TEST_F(CanBootTest, ARateChangeIsAnsweredAtTheNewRate) {
    // Channel 2 of b acts as the listener at the new rate, since a stays at the old one and cannot
    // hear the delayed answer.
    ASSERT_EQ(to_b(kInit, init1m(2)), Bytes{41});
    EXPECT_TRUE(command(0x12, 8, be32s({1000000})).empty()) << "the host still runs at 500 kbit/s";
    // The node switches at once and delays only its answer. Commands at the old rate are lost from
    // this moment on.
    EXPECT_EQ(b.boot_node("mcu").rate, 1000000u);
    // The default delay is 50 ms, or 50,000 us. Stopping 1 us short shows that the answer is
    // neither early nor sent at the end of a rounded step.
    advance_us(49999);
    EXPECT_TRUE(b.pending(2).empty()) << "the node answers 50 ms later";
    advance_us(1);
    const std::vector<CanReceived> rx = b.pending(2);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].frame, answer(0x12, 8));
    EXPECT_EQ(rx[0].time_us, now_us()) << "stamped with its due time";
    EXPECT_TRUE(command(0x12, 5, {}).empty()) << "500 kbit/s no longer reaches the node";
    ASSERT_EQ(to_a(kInit, init1m(1)), Bytes{41});
    EXPECT_EQ(command(0x12, 5, {}).size(), 1u);
    // A rate of 0 and a payload shorter than 4 bytes are refused straight away, without the delay,
    // and leave the rate as it was.
    EXPECT_EQ(command(0x12, 8, be32s({0})), (std::vector<CanFrame>{answer(0x12, 7)}));
    EXPECT_EQ(command(0x12, 8, {0, 7}), (std::vector<CanFrame>{answer(0x12, 7)}));
    EXPECT_EQ(b.boot_node("mcu").rate, 1000000u);
}

TEST_F(CanBootTest, ASilentNodeExecutesButNeverAnswers) {
    // Node names are unique on an adapter, so the node from the fixture has to go before another
    // "mcu" can be added.
    b.clear_boot_nodes();
    CanBootNodeConfig n;
    n.name = "mcu";
    n.address = 0x12;
    n.flash_size = 4096;
    n.silent = true;
    b.add_boot_node(n);
    EXPECT_TRUE(command(0x12, 5, {}).empty());
    EXPECT_TRUE(erase(0x08000000, 0x0800000F).empty());
    // This range lies outside the flash and would normally be answered with a failure; a silent
    // node keeps quiet about refusals too.
    EXPECT_TRUE(erase(0x09000000, 0x0900000F).empty());
    EXPECT_EQ(flash(0, 1), Bytes{0xFF});
    EXPECT_EQ(CanModel::bus_log("lab").size(), 3u);
}

TEST_F(CanBootTest, ATableOfCodesMovesTheCommands) {
    b.clear_boot_nodes();
    CanBootNodeConfig n;
    n.name = "mcu";
    n.address = 0x12;
    n.codes.online_check = 0xC;
    n.codes.cmd_faild = 0xE;
    n.codes.erase_flash = 0x5;
    b.add_boot_node(n);
    // The answer uses the moved code. Version and type were not set and default to 0, hence the
    // eight zero bytes.
    EXPECT_EQ(command(0x12, 0xC, {}), (std::vector<CanFrame>{answer(0x12, 0xC, Bytes(8, 0))}));
    // An unknown code is ignored and not refused, so the host sees silence and no failure answer.
    EXPECT_EQ(erase(0x08000000, 0x08000001), std::vector<CanFrame>{}) << "code 0 is nothing now";
    // The old check code 5 now erases. The range 0 to 1 is outside the flash, so the refusal comes
    // back under the moved failure code 0xE.
    EXPECT_EQ(command(0x12, 5, be32s({0, 1})), (std::vector<CanFrame>{answer(0x12, 0xE)}));
    CanBootNodeConfig twice = n;
    twice.name = "twice";
    // Two commands on one code could not be told apart, so the node is refused as a whole.
    twice.codes.excute_app = 0xC;
    EXPECT_THROW(b.add_boot_node(twice), std::invalid_argument);
    CanBootNodeConfig bad[4] = {n, n, n, n};
    // The other entries get fresh names so that the taken name is not the reason for their refusal
    // too. They fail on an address above 16 bits, a flash that runs past 32 bits (0xFFFFFF00 +
    // 0x200) and a code above 15.
    bad[0].name = "mcu";  // taken
    bad[1].name = "x", bad[1].address = 0x10000;
    bad[2].name = "y", bad[2].flash_base = 0xFFFFFF00, bad[2].flash_size = 0x200;
    bad[3].name = "z", bad[3].codes.cmd_success = 16;
    for (const CanBootNodeConfig& c : bad) EXPECT_THROW(b.add_boot_node(c), std::invalid_argument) << c.name;
    EXPECT_EQ(b.boot_nodes().size(), 1u);
    EXPECT_THROW(b.boot_node("x"), std::out_of_range);
}

TEST_F(CanBootTest, StateKeepsEachNodesFlashAndApplicationByName) {
    ASSERT_EQ(erase(0x08000000, 0x0800000F).size(), 1u);
    ASSERT_EQ(header(0x08000000, 2).size(), 1u);
    ASSERT_EQ(data({0xAB, 0xCD}).size(), 1u);
    command(0x12, 9, be32s({0x08000001}));
    toml::table saved;
    {
        // save_state expects its caller to hold the bench lock, as on_reset does.
        auto lock = bench_lock();
        b.save_state(saved);
    }
    const toml::array* nodes = saved["boot_nodes"].as_array();
    ASSERT_NE(nodes, nullptr);
    ASSERT_EQ(nodes->size(), 1u);
    const toml::table& mcu = *(*nodes)[0].as_table();
    EXPECT_EQ(mcu["name"].value<std::string>(), "mcu");
    EXPECT_EQ(mcu["app_address"].value<int64_t>(), 0x08000001);
    // The first row covers offsets 0 to 31 as 64 hex digits: the 2 written bytes, 14 erased ones
    // as 28 times f, and 16 fresh ones as 32 zeros.
    EXPECT_EQ(mcu["flash"][0].value<std::string>(), "abcd" + std::string(28, 'f') + std::string(32, '0'));
    // 4096 / 32 = 128 rows.
    EXPECT_EQ(mcu["flash"].as_array()->size(), 128u) << "32 bytes a row";

    // The nodes are created again from configuration, so what they hold after loading can come
    // from the saved table alone.
    b.clear_boot_nodes();
    CanBootNodeConfig n;
    n.name = "mcu";
    n.address = 0x12;
    n.flash_size = 4096;
    b.add_boot_node(n);
    n.name = "small";
    n.address = 0x13;
    n.flash_size = 2048;
    b.add_boot_node(n);
    toml::table other = *(*nodes)[0].as_table();
    other.insert_or_assign("name", "small");  // the flash of another size: left fresh
    // The copy has 4096 bytes of flash for a node with 2048. Such a mismatch is skipped without an
    // error, so a changed bench file does not stop the other nodes from loading.
    saved["boot_nodes"].as_array()->push_back(other);
    b.load_state(saved);
    const CanBootNodeState mcu_now = b.boot_node("mcu");
    EXPECT_EQ(Bytes(mcu_now.flash.begin(), mcu_now.flash.begin() + 3), (Bytes{0xAB, 0xCD, 0xFF}));
    EXPECT_TRUE(mcu_now.app_started);
    EXPECT_EQ(mcu_now.app_address, 0x08000001u);
    EXPECT_EQ(b.boot_node("small").flash, Bytes(2048, 0x00));
    // The contents and the application address are restored, the erased state is not. After
    // loading, a block needs a new erase even over bytes that read 0xFF.
    EXPECT_EQ(header(0x08000000, 2), (std::vector<CanFrame>{answer(0x12, 7)})) << "restored bytes are not erased";

    const toml::table zeros{{"name", "mcu"}, {"flash", std::string(8192, '0')}};  // would apply
    // Bad input is one name given twice, flash text that is not hex, and an entry without a name.
    // In the first case both entries would be fine alone, so a loader that applied them one by one
    // would already have zeroed the flash checked at the end.
    for (const toml::array& bad : {toml::array{zeros, zeros}, toml::array{toml::table{{"name", "mcu"}, {"flash", "0g"}}},
                                   toml::array{toml::table{{"flash", ""}}}}) {
        toml::table t;
        t.insert("boot_nodes", bad);
        EXPECT_THROW(b.load_state(t), std::runtime_error) << bad;
    }
    EXPECT_EQ(b.boot_node("mcu").flash[0], 0xAB) << "a refused table changes nothing";
}

// ---- bench file and whole adapters -------------------------------------------------

class CanBench : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        // Handles have to be closed while the simulated devices still exist, so this comes before
        // the reset.
        for (usb_dev_handle* h : handles_) usb_close(h);
        sim::reset();
    }
    usb_dev_handle* open(size_t n) {
        usb_init();
        usb_find_busses();
        // libusb fills its lists in steps: init, then buses, then devices. A bench has to be
        // loaded before this call, or its adapters are not found.
        usb_find_devices();
        std::vector<struct usb_device*> devs;
        for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
            for (struct usb_device* d = bus->devices; d; d = d->next) devs.push_back(d);
        // Returns null for an index past the last device; the tests check for that before they
        // send anything.
        if (n >= devs.size()) return nullptr;
        usb_dev_handle* h = usb_open(devs[n]);
        if (h) handles_.push_back(h);
        return h;
    }
    // One request frame (2-byte size field) and the first reply transfer.
    static Bytes request(usb_dev_handle* h, uint32_t message, const Bytes& payload, int size = 10240) {
        // A request has a 4-byte code, a zero byte and a 2-byte length, high byte first, so this
        // helper can send payloads of up to 65,535 bytes.
        Bytes b{uint8_t(message >> 24), uint8_t(message >> 16), uint8_t(message >> 8), uint8_t(message), 0,
                uint8_t(payload.size() >> 8), uint8_t(payload.size())};
        b.insert(b.end(), payload.begin(), payload.end());
        EXPECT_EQ(usb_bulk_write(h, 0x02, reinterpret_cast<const char*>(b.data()), int(b.size()), 100), int(b.size()));
        Bytes in(size_t(size), 0);
        const int r = usb_bulk_read(h, 0x82, reinterpret_cast<char*>(in.data()), size, 100);
        // A failed or timed-out read returns a negative number. It is turned into an empty result,
        // which then fails the comparison in the test.
        in.resize(r > 0 ? size_t(r) : 0);
        return in;
    }
    std::vector<usb_dev_handle*> handles_;
};

TEST_F(CanBench, TheBenchTableSetsBusBufferNodesAndStatus) {
    load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "A"
[adapters.can]
bus = "line"
rx_buffer = 4
[[adapters.can.nodes]]
name = "tick"
rate = 250000
id = 0x100
data = [1, 2]
period_us = 2000
[[adapters.can.nodes]]
id = 0x1ABCDE
extended = true
reply_to = 0x7DF
reply_extended = false
[[adapters.can.status]]
channel = 2
warning = true
last_error = 5
arbitration_lost = 4
tec = 96
[[adapters]]
serial = "B"
[adapters.can]
bus = ["line", "side"]
)");
    CanModel* a = model<CanModel>(0);
    CanModel* b = model<CanModel>(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->bus(1), "line");
    // A single bus name applies to both channels; a list of two gives one to each, as adapter B
    // shows.
    EXPECT_EQ(a->bus(2), "line");
    EXPECT_EQ(b->bus(1), "line");
    EXPECT_EQ(b->bus(2), "side");
    EXPECT_EQ(a->rx_buffer(), 4u);
    EXPECT_EQ(b->rx_buffer(), CanModel::kDefaultRxBuffer);
    const std::vector<CanNode> nodes = a->nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].name, "tick");
    EXPECT_EQ(nodes[0].rate, 250000u);
    EXPECT_EQ(nodes[0].frame, (CanFrame{0x100, false, false, 2, {1, 2}}));
    EXPECT_EQ(nodes[0].period_us, 2000u);
    // A node without a name is called after its position, counted from 0, and without a rate it
    // gets 500 kbit/s.
    EXPECT_EQ(nodes[1].name, "node1");
    EXPECT_EQ(nodes[1].rate, 500000u);
    EXPECT_EQ(nodes[1].reply_to, std::optional<uint32_t>(0x7DF));
    EXPECT_FALSE(nodes[1].reply_extended);
    // TEC 96 is 0x60 in the second byte, error code 5 gives 0x50 and the warning sets bit 0. The
    // arbitration value 4 stands for mailbox 2, which sets TSR bit 2 + 16 = 18, or 0x00040000.
    EXPECT_EQ(a->status_registers(2).esr, 0x00600051u);
    EXPECT_EQ(a->status_registers(2).tsr, 0x00040000u);
    EXPECT_EQ(a->status_registers(2).tec, 96);
    EXPECT_EQ(a->status_registers(1).esr, 0u);
}

TEST_F(CanBench, MalformedTablesAreRefused) {
    const char* cases[] = {
        "[adapters.can]\nspeed = 1\n",
        "[adapters.can]\nbus = 3\n",
        "[adapters.can]\nbus = [\"a\"]\n",
        "[adapters.can]\nrx_buffer = 0\n",
        "[[adapters.can.nodes]]\nrate = 500000\n",
        "[[adapters.can.nodes]]\nid = 0x800\n",
        "[[adapters.can.nodes]]\nid = 1\ndata = [1,2,3,4,5,6,7,8,9]\n",
        "[[adapters.can.nodes]]\nid = 1\nrate = 0\n",
        "[[adapters.can.nodes]]\nid = 1\nremote = true\ndata = [1]\n",
        "[[adapters.can.nodes]]\nid = 1\ndlc = 2\n",
        "[[adapters.can.nodes]]\nid = 1\nperiod = 5\n",
        "[[adapters.can.status]]\nchannel = 3\n",
        "[[adapters.can.status]]\nchannel = 1\nlast_error = 8\n",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        // The text is appended to a bare adapter entry, so the tables belong to that adapter.
        // Errors in a bench file surface as runtime_error, while the same mistakes made through
        // the model's own calls throw invalid_argument.
        EXPECT_THROW(load_bench_text(std::string("[[adapters]]\n") + c), std::runtime_error);
    }
}

TEST_F(CanBench, BootNodeTablesSetEveryKey) {
    load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "A"
[adapters.can]
bus = "line"
[[adapters.can.boot_nodes]]
name = "mcu"
bus = "field"
rate = 250000
address = 0x1234
codes = { OnlineCheck = 10, CmdFaild = 15 }
flash_base = 0x100
flash_size = 512
version = 7
type = 0xFFFFFFFF
silent = true
switch_ms = 7
[[adapters.can.boot_nodes]]
address = 1
)");
    CanModel* a = model<CanModel>(0);
    ASSERT_NE(a, nullptr);
    const std::vector<CanBootNodeConfig> nodes = a->boot_nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].name, "mcu");
    EXPECT_EQ(nodes[0].bus, "field");
    EXPECT_EQ(nodes[0].rate, 250000u);
    EXPECT_EQ(nodes[0].address, 0x1234u);
    // The expected table starts from the defaults, so the comparison also checks that codes not
    // listed in the file keep their values.
    CanBootCodes codes;
    codes.online_check = 10;
    codes.cmd_faild = 15;
    EXPECT_EQ(nodes[0].codes, codes);
    EXPECT_EQ(nodes[0].flash_base, 0x100u);
    EXPECT_EQ(nodes[0].flash_size, 512u);
    EXPECT_EQ(nodes[0].version, 7u);
    EXPECT_EQ(nodes[0].type, 0xFFFFFFFFu);
    EXPECT_TRUE(nodes[0].silent);
    EXPECT_EQ(nodes[0].switch_ms, 7u);
    EXPECT_EQ(nodes[1].switch_ms, 50u);
    // Unnamed boot nodes are numbered by position like ordinary nodes. The empty bus on the next
    // line is kept in the configuration as it is and stands for the adapter's own bus.
    EXPECT_EQ(nodes[1].name, "boot1");
    EXPECT_EQ(nodes[1].bus, "");
    EXPECT_EQ(nodes[1].rate, 500000u);
    EXPECT_EQ(nodes[1].codes, CanBootCodes{});
    EXPECT_EQ(nodes[1].flash_base, 0x08000000u);
    EXPECT_EQ(nodes[1].flash_size, 65536u);
    EXPECT_FALSE(nodes[1].silent);
    EXPECT_EQ(a->boot_node("boot1").flash.size(), 65536u);

    // Address 0 is refused because it is the broadcast address. EraseFlash = 5 fits the range but
    // collides with the default code of the node check. The last case is two valid nodes that
    // share a name.
    const char* bad[] = {
        "rate = 1\n",
        "address = 0\n",
        "address = 0x10000\n",
        "address = 1\nspeed = 1\n",
        "address = 1\ncodes = { Erase = 1 }\n",
        "address = 1\ncodes = { EraseFlash = 16 }\n",
        "address = 1\ncodes = { EraseFlash = 5 }\n",
        "address = 1\ncodes = 3\n",
        "address = 1\nflash_size = 0\n",
        "address = 1\nflash_base = 0xFFFFFF00\nflash_size = 512\n",
        "address = 1\nrate = 0\n",
        "address = 1\nname = \"x\"\n[[adapters.can.boot_nodes]]\naddress = 2\nname = \"x\"\n",
    };
    for (const char* c : bad) {
        SCOPED_TRACE(c);
        EXPECT_THROW(load_bench_text(std::string("[[adapters]]\n[[adapters.can.boot_nodes]]\n") + c), std::runtime_error);
    }
}

TEST_F(CanBench, TheDefaultBenchPutsBothAdaptersOnOneBus) {
    load_bench_file(PELBIN_SIM_DEFAULT_BENCH);
    ASSERT_GE(adapter_count(), 2);
    CanModel* a = model<CanModel>(0);
    CanModel* b = model<CanModel>(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->bus(1), "can0");
    EXPECT_EQ(b->bus(1), "can0");
    EXPECT_EQ(b->bus(2), "can0");
    // Examples that run at 500 kbit/s rely on this: a node at another rate would be silent for
    // them without any error.
    for (const CanNode& n : a->nodes()) EXPECT_EQ(n.rate, 500000u) << n.name;
}

TEST_F(CanBench, FramesTravelBetweenTwoAdaptersOverUsb) {
    load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "A"
[adapters.can]
bus = "wire"
[[adapters]]
serial = "B"
[adapters.can]
bus = "wire"
)");
    usb_dev_handle* ha = open(0);
    usb_dev_handle* hb = open(1);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    ASSERT_EQ(request(ha, kInit, init500(1)), Bytes{41});
    ASSERT_EQ(request(hb, kInit, init500(2)), Bytes{41});
    // 25,000 us is 250 units of 100 us, which still fits the lowest of the four time bytes in the
    // record below.
    advance_us(25000);
    ASSERT_EQ(request(ha, kWrite, {0x21, 0x23, 0x01, 0xAB, 0xCD}), Bytes{43});
    EXPECT_EQ(request(hb, kCount, {2}), Bytes{1});
    EXPECT_EQ(request(hb, kRead, {2}), (Bytes{0, 0, 0x0B, 0x07, 45, 0, 9, 0x22, 0x23, 0x01, 250, 0, 0, 0, 0xAB, 0xCD}));
    // The same 7 + 18 bytes as in the direct tests, here in one USB transfer.
    EXPECT_EQ(request(hb, kStatus, {2}).size(), 25u);
    const std::vector<CanBusEntry> log = CanModel::bus_log("wire");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].sender, "adapter0.can1");
    // Unplugging adapter B (a USB reset) loses its setup.
    ASSERT_EQ(request(ha, kWrite, {0x21, 0x23, 0x01, 0xAB, 0xCD}), Bytes{43});
    // The write just before left a frame in the buffer of B, so the empty buffer below is the work
    // of the unplug and not of the earlier read.
    unplug(1);
    EXPECT_FALSE(model<CanModel>(1)->channel_config(2).initialised);
    EXPECT_TRUE(model<CanModel>(1)->pending(2).empty());
}

}  // namespace
}  // namespace pelbin::sim
