// GpioModel driven directly with request frames through a recording port.
#include "../models/gpio_model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Requests have even ids; where a read is answered, the reply carries the id plus one, such as
// 0x0609 for 0x0608. The ninth request, 0x0604, is written out where it is used.
constexpr uint32_t kInit = 0x0600, kWrite = 0x0602, kReadEx = 0x0606, kRead = 0x0608, kInitEx = 0x060A,
                   kWriteEx = 0x060C, kSniffer = 0x060E, kSnifferRead = 0x0610;

// Two zero bytes, the mask for pins 0..15, then the mode word, all high byte first. The word holds
// two bits per pin, pin p at bits 2p + 1..2p, so pin 0 uses bits 1..0 and pin 7 bits 15..14.
Bytes init(uint16_t mask, uint32_t word) {
    return {0,
            0,
            uint8_t(mask >> 8),
            uint8_t(mask),
            uint8_t(word >> 24),
            uint8_t(word >> 16),
            uint8_t(word >> 8),
            uint8_t(word)};
}
// Same eight bytes as init(), but byte 1 carries mask bits 16..23. Bits 24 and up of the argument
// are dropped, since byte 0 is fixed at zero.
Bytes init_ex(uint32_t mask, uint32_t word) {
    return {0,
            uint8_t(mask >> 16),
            uint8_t(mask >> 8),
            uint8_t(mask),
            uint8_t(word >> 24),
            uint8_t(word >> 16),
            uint8_t(word >> 8),
            uint8_t(word)};
}
// The data sits in the last two bytes of its four-byte field, under the same bit positions as the
// mask.
Bytes write(uint16_t mask, uint16_t data) {
    return {0, 0, uint8_t(mask >> 8), uint8_t(mask), 0, 0, uint8_t(data >> 8), uint8_t(data)};
}
// The mask grows to 24 bits but the data stays at 16, so a pin from 16 up can be selected without
// a data bit of its own.
Bytes write_ex(uint32_t mask, uint16_t data) {
    return {0, uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask), 0, 0, uint8_t(data >> 8), uint8_t(data)};
}

// The port accepts every kind of answer here, so a wrong answer is caught only by the helpers:
// quiet() demands silence and read() the exact frame. Both empty the port through request(), so no
// answer leaks into the next check.
class GpioModelTest : public ::testing::Test {
protected:
    // One request; every transfer the model answered, as a list.
    std::vector<Bytes> send(uint32_t message, const Bytes& payload) { return port.request(m, message, payload); }
    // Sends a request the model must not answer.
    void quiet(uint32_t message, const Bytes& payload) {
        EXPECT_TRUE(send(message, payload).empty()) << std::hex << message;
    }
    // The 16 levels of a base read with the given mask (reply checked).
    uint16_t read(uint16_t mask = 0xFFFF) {
        const std::vector<Bytes> out = send(kRead, {0, 0, uint8_t(mask >> 8), uint8_t(mask)});
        if (out.size() != 1 || out[0].size() != 11) {
            ADD_FAILURE() << "read answered " << out.size() << " transfers";
            // The function returns a value, so a fatal ASSERT_ cannot be used; the failure is
            // recorded and a conspicuous number returned.
            return 0xDEAD;
        }
        const Bytes& r = out[0];
        // Seven header bytes (reply id, status 32, size 4) and the first two payload bytes, which
        // are zero. The levels of pins 15..0 follow in bytes 9 and 10.
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 9), (Bytes{0x00, 0x00, 0x06, 0x09, 32, 0x00, 0x04, 0x00, 0x00}));
        return uint16_t(r[9] << 8 | r[10]);
    }
    void configure(const std::string& text) {
        // section points into doc, so the table has to stay alive until configure() has returned.
        const toml::table doc = toml::parse(text);
        const toml::table* section = doc["adapters"]["gpio"].as_table();
        ASSERT_NE(section, nullptr);
        m.configure(*section);
    }

    GpioModel m;
    FakePort port;
};

TEST_F(GpioModelTest, HandlesItsNineRequestsOnly) {
    for (uint32_t id : {0x0600u, 0x0602u, 0x0604u, 0x0606u, 0x0608u, 0x060Au, 0x060Cu, 0x060Eu, 0x0610u})
        EXPECT_TRUE(m.handles(id)) << std::hex << id;
    for (uint32_t id : {0x0601u, 0x0605u, 0x0607u, 0x0609u, 0x0612u, 0x0A00u, 0x0300u})
        EXPECT_FALSE(m.handles(id)) << std::hex << id;
}

TEST_F(GpioModelTest, ModeWordSetsTheMaskedPinsOnly) {
    struct Case {
        uint32_t word;
        GpioMode mode;
    };
    // Each constant repeats one two-bit code for all 16 pins: 0x5 is 01 01 (push-pull), 0xA is 10
    // 10 (open drain), 0xF is 11 11 and 0x0 is 00 00, both of which mean input.
    const Case cases[] = {{0x55555555, GpioMode::PushPull},
                          {0xAAAAAAAA, GpioMode::OpenDrain},
                          {0xFFFFFFFF, GpioMode::Input},
                          {0x00000000, GpioMode::Input}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Puts all 16 pins into a known mode first, so each case starts alike and a pin outside
        // the mask has something to keep.
        quiet(kInit, init(0xFFFF, 0x55555555));
        // 0x8003 selects pins 0, 1 and 15, which covers both ends of the mask and of the mode
        // word.
        quiet(kInit, init(0x8003, c.word));
        for (int pin : {0, 1, 15}) EXPECT_EQ(m.mode(pin), c.mode) << pin;
        for (int pin : {2, 7, 14}) EXPECT_EQ(m.mode(pin), GpioMode::PushPull) << "unmasked pin " << pin;
        EXPECT_EQ(m.mode(16), GpioMode::Input) << "a 16-bit mask never reaches pin 16";
    }
    // One code per pin: pin 0 code 1, pin 1 code 2, pin 2 code 3, pin 3 code 0.
    quiet(kInit, init(0x000F, 0x00000039));
    EXPECT_EQ(m.mode(0), GpioMode::PushPull);
    EXPECT_EQ(m.mode(1), GpioMode::OpenDrain);
    EXPECT_EQ(m.mode(2), GpioMode::Input);
    EXPECT_EQ(m.mode(3), GpioMode::Input);
    // The upper half of the word belongs to pins 8..15: pin 15 at bits 31..30.
    quiet(kInit, init(0x8000, 0x40000000));
    EXPECT_EQ(m.mode(15), GpioMode::PushPull);
    EXPECT_EQ(m.rejected(), 0);
}

TEST_F(GpioModelTest, ExInitTakesA24BitMaskAndRepeatsTheWord) {
    // Mask bits 23, 16 and 0; the word gives pin 0 code 1 and pin 7 code 2,
    // which pins 16 and 23 reuse.
    quiet(kInitEx, Bytes{0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x80, 0x01});
    // A pin from 16 up takes the code of the pin 16 below it. The word is 0x00008001: bits 1..0
    // are 01 for pins 0 and 16, bits 15..14 are 10 for pins 7 and 23.
    EXPECT_EQ(m.mode(0), GpioMode::PushPull);
    EXPECT_EQ(m.mode(16), GpioMode::PushPull);
    EXPECT_EQ(m.mode(23), GpioMode::OpenDrain);
    EXPECT_EQ(m.mode(7), GpioMode::Input) << "not in the mask";
    for (int pin : {1, 8, 15, 17, 22}) EXPECT_EQ(m.mode(pin), GpioMode::Input) << pin;
    // Pins run from 0 to 23; asking for one outside that range throws instead of returning a
    // default.
    EXPECT_THROW(m.mode(24), std::invalid_argument);
    EXPECT_THROW(m.mode(-1), std::invalid_argument);
}

TEST_F(GpioModelTest, ReadRepliesWithTheMaskedLevelsOfPins0To15) {
    quiet(kInit, init(0xFFFF, 0x55555555));
    quiet(kWrite, write(0xFFFF, 0x1002));  // pins 1 and 12 high
    EXPECT_EQ(send(kRead, {0x00, 0x00, 0xFF, 0xFF}),
              (std::vector<Bytes>{{0x00, 0x00, 0x06, 0x09, 0x20, 0x00, 0x04, 0x00, 0x00, 0x10, 0x02}}));
    EXPECT_EQ(read(0x0002), 0x0002);
    // 0xEFFD is the complement of 0x1002, so every pin but the two high ones is selected and the
    // result must be zero.
    EXPECT_EQ(read(0xEFFD), 0x0000);
    // Ex read: reply 0x0607; the mask's upper byte selects nothing.
    EXPECT_EQ(send(kReadEx, {0x00, 0xFF, 0x10, 0x00}),
              (std::vector<Bytes>{{0x00, 0x00, 0x06, 0x07, 0x20, 0x00, 0x04, 0x00, 0x00, 0x10, 0x00}}));
    // Only pins 16..23 are selected, and this reply has no room for them: it still comes with
    // status 32 and four bytes, all zero.
    EXPECT_EQ(send(kReadEx, {0x00, 0xFF, 0x00, 0x00}),
              (std::vector<Bytes>{{0x00, 0x00, 0x06, 0x07, 0x20, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}}));
}

TEST_F(GpioModelTest, WriteLatchesMaskedPinsOnly) {
    quiet(kInit, init(0xFFFF, 0x55555555));
    quiet(kWrite, write(0x00FF, 0xFFFF));
    EXPECT_EQ(read(), 0x00FF);
    // 0x0F0F selects pins 0..3 and 8..11. Clearing them turns 0x00FF into 0x00F0, while pins 4..7
    // keep the value of the earlier write.
    quiet(kWrite, write(0x0F0F, 0x0000));
    EXPECT_EQ(read(), 0x00F0);
    // Latches are kept while a pin is an input and show once it drives again.
    quiet(kInit, init(0x00F0, 0xFFFFFFFF));
    EXPECT_TRUE(m.latch(4));
    m.drive(4, GpioDrive::Low);
    // Pins 5..7 are inputs as well but undriven, so they read their pull-up (0xE0). Pins 8..15 are
    // still outputs with latch 0.
    EXPECT_EQ(read(), 0x00E0) << "input pin 4 reads its drive";
    quiet(kInit, init(0x0010, 0x55555555));
    // Pin 4 drives its kept latch of 1 again, and as a push-pull output it reads high even though
    // the outside drive is still low.
    EXPECT_EQ(read(), 0x00F0);
}

TEST_F(GpioModelTest, ExWriteUses24BitMaskAnd16DataBits) {
    quiet(kInitEx, init_ex(0xFFFFFF, 0x55555555));
    quiet(kWriteEx, Bytes{0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF});
    EXPECT_TRUE(m.latch(0));
    // Pins 16 and 23 are in the mask but take 0. Their data is not borrowed from pins 0 and 7,
    // unlike the mode codes of an init, which do repeat.
    EXPECT_FALSE(m.latch(16)) << "data bits above 15 are not on the wire";
    EXPECT_FALSE(m.latch(23));
    EXPECT_FALSE(m.latch(1)) << "not in the mask";
    EXPECT_TRUE(m.level(0));
    EXPECT_FALSE(m.level(23));
    // Bytes 4 and 5 of the data field carry nothing, for pins 16..23 either.
    quiet(kWriteEx, Bytes{0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x00});
    // The mask selects pins 16 and 1. The 0xFF bytes lie where data bits 16..31 would be and must
    // not reach pin 16, while pin 1 takes its 0 from the last byte.
    EXPECT_FALSE(m.latch(1));
    EXPECT_FALSE(m.latch(16));
    quiet(kWriteEx, write_ex(0x000002, 0x0002));
    EXPECT_TRUE(m.latch(1));
    EXPECT_EQ(read(), 0x0003);
}

TEST_F(GpioModelTest, InputsReadTheirDriveElseTheirPull) {
    struct Case {
        GpioDrive drive;
        GpioPull pull;
        bool level;
    };
    // A drive beats any pull. A floating pin takes its pull, and with no pull at all it reads
    // high.
    const Case cases[] = {
        {GpioDrive::Float, GpioPull::Up, true},   {GpioDrive::Float, GpioPull::Down, false},
        {GpioDrive::Float, GpioPull::None, true}, {GpioDrive::High, GpioPull::Down, true},
        {GpioDrive::Low, GpioPull::Up, false},    {GpioDrive::Low, GpioPull::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.drive) << "/" << int(c.pull));
        m.drive(5, c.drive);
        m.set_pull(5, c.pull);
        EXPECT_EQ(m.level(5), c.level);
        EXPECT_EQ(read(0x0020), c.level ? 0x0020 : 0x0000);
        EXPECT_EQ(m.contentions(5), 0) << "an input contends with nobody";
    }
    // The loop's last case leaves pin 5 at Low with no pull, so the full read is 0xFFDF.
    EXPECT_EQ(read(), 0xFFFF & ~0x0020) << "fresh pins are inputs pulled up; pin 5 driven low";
}

TEST_F(GpioModelTest, OpenDrainPullsLowOrReleasesTheLine) {
    // The latches of a new model are 0, so switching to open drain pulls both lines low before any
    // write.
    quiet(kInit, init(0x0003, 0xAAAAAAAA));
    EXPECT_EQ(read(0x0003), 0x0000) << "latch 0 pulls low";
    quiet(kWrite, write(0x0003, 0x0003));
    EXPECT_EQ(read(0x0003), 0x0003) << "released: pulled up";
    m.set_pull(1, GpioPull::Down);
    EXPECT_EQ(read(0x0003), 0x0001) << "released: pulled down";
    // The outside high drive overrides the pull-down set just before. As the latch is 1 the pin
    // itself drives nothing, so no contention is counted.
    m.drive(1, GpioDrive::High);
    EXPECT_EQ(read(0x0003), 0x0003) << "released: driven high";
    EXPECT_EQ(m.contentions(1), 0);
    quiet(kWrite, write(0x0002, 0x0000));
    // Only pin 1's latch is cleared. Its low wins over the high drive and counts one contention,
    // while pin 0 stays released and pulled up.
    EXPECT_EQ(read(0x0003), 0x0001) << "pulling low against a high drive";
    EXPECT_EQ(m.contentions(1), 1);
    m.drive(0, GpioDrive::Low);
    EXPECT_EQ(m.contentions(0), 0) << "a released open-drain pin never contends";
}

// The counter moves when an output starts to oppose the drive, not on each write or read during
// which it goes on. To count again, the two must first agree or the drive must let go.
TEST_F(GpioModelTest, PushPullWinsAndCountsEachContention) {
    quiet(kInit, init(0x0001, 0x55555555));
    quiet(kWrite, write(0x0001, 0x0001));
    m.drive(0, GpioDrive::Low);
    EXPECT_EQ(read(0x0001), 0x0001) << "the output wins";
    EXPECT_EQ(m.contentions(0), 1);
    quiet(kWrite, write(0x0001, 0x0001));
    // Repeating the same value does not end the contention, so nothing is added.
    EXPECT_EQ(m.contentions(0), 1) << "still the same contention";
    quiet(kWrite, write(0x0001, 0x0000));
    EXPECT_EQ(m.contentions(0), 1) << "now agreeing with the drive";
    quiet(kWrite, write(0x0001, 0x0001));
    EXPECT_EQ(m.contentions(0), 2);
    m.drive(0, GpioDrive::Float);
    m.drive(0, GpioDrive::Low);
    // Float ends the second contention and Low begins a third, with no write in between: a change
    // of the outside drive counts just as a change of the latch does.
    EXPECT_EQ(m.contentions(0), 3);
}

TEST_F(GpioModelTest, WiredPinsSeeEachOthersDrive) {
    m.wire(0, 8);
    quiet(kInit, init(0x0001, 0x55555555));
    // High, low, high again, so that both directions of change are seen on pin 8. The last value
    // also leaves latch 0 at 1, which the open-drain step below relies on.
    for (uint16_t data : {0x0001, 0x0000, 0x0001}) {
        quiet(kWrite, write(0x0001, data));
        EXPECT_EQ(read(0x0101), data ? 0x0101 : 0x0000) << "input 8 follows push-pull 0";
    }
    // Open drain drives only low; released, the net takes the pull.
    quiet(kInit, init(0x0001, 0xAAAAAAAA));
    // The latch is still 1 from the loop, so the pin releases the net and the pull-ups lift both
    // ends.
    EXPECT_EQ(read(0x0101), 0x0101);
    quiet(kWrite, write(0x0001, 0x0000));
    EXPECT_EQ(read(0x0101), 0x0000);
    quiet(kWrite, write(0x0001, 0x0001));
    m.set_pull(8, GpioPull::Down);
    m.set_pull(0, GpioPull::None);
    EXPECT_EQ(read(0x0101), 0x0000) << "a pull-down and no pull-up on the net";
    // The net now has a pull-up on pin 0 and a pull-down on pin 8, and reads high: one pull-up
    // anywhere on a net outweighs a pull-down.
    m.set_pull(0, GpioPull::Up);
    EXPECT_EQ(read(0x0101), 0x0101) << "a pull-up on the net";
    // A drive on one end reaches the other.
    m.drive(8, GpioDrive::Low);
    // Pin 0 is open drain and released, so it reads the net, and with it the low drive on pin 8.
    EXPECT_EQ(read(0x0101), 0x0000);
    // Wires chain: 8 to 20 puts pin 20's drive on pin 0's net too.
    m.drive(8, GpioDrive::Float);
    m.wire(20, 8);
    m.drive(20, GpioDrive::Low);
    EXPECT_EQ(read(0x0101), 0x0000);
    EXPECT_FALSE(m.level(20));
    // A wire needs two different pins, both within 0..23.
    EXPECT_THROW(m.wire(3, 3), std::invalid_argument);
    EXPECT_THROW(m.wire(3, 24), std::invalid_argument);
}

TEST_F(GpioModelTest, OpposedOutputsOnAWireBothContendAndLowWins) {
    m.wire(2, 3);
    m.wire(3, 4);  // pin 4 an input on the same net
    quiet(kInit, init(0x000C, 0x55555555));
    quiet(kWrite, write(0x000C, 0x0004));  // 2 high, 3 low
    // Read mask 0x1C covers pins 2..4. Pin 2 gives its latch (bit 2 = 0x04), pin 3 its 0, and
    // input pin 4 sees the low side of two push-pull outputs.
    EXPECT_EQ(read(0x001C), 0x0004) << "each output reads its latch, the input the low side";
    EXPECT_EQ(m.contentions(2), 1);
    EXPECT_EQ(m.contentions(3), 1);
    // Push-pull high over an open-drain low: the input sees the push-pull.
    quiet(kInit, init(0x0008, 0xAAAAAAAA));
    // The latch of pin 3 was already 0, so it pulls low from the moment the init makes it open
    // drain; this write changes nothing, which is why no new contention may be counted.
    quiet(kWrite, write(0x0008, 0x0000));
    // 0x14 is pins 2 and 4 high and pin 3 low: among push-pull outputs low wins on the net, but a
    // push-pull high beats an open-drain low.
    EXPECT_EQ(read(0x001C), 0x0014);
    EXPECT_EQ(m.contentions(2), 1) << "the same contention goes on";
    EXPECT_EQ(m.contentions(3), 1) << "pin 3 never stopped driving low";
    quiet(kWrite, write(0x0008, 0x0008));
    EXPECT_EQ(read(0x001C), 0x001C) << "released";
    quiet(kWrite, write(0x0008, 0x0000));
    // The release ended the earlier contention of pin 3, so pulling low again adds one.
    EXPECT_EQ(m.contentions(3), 2);
}

TEST_F(GpioModelTest, MalformedRequestsAreDroppedOrRefused) {
    quiet(kInit, init(0xFFFF, 0x55555555));
    // Leaves pins 0..7 high and 8..15 low, a pattern that any of the bad requests would disturb if
    // it were carried out.
    quiet(kWrite, write(0xFFFF, 0x00FF));
    struct Case {
        uint32_t message;
        Bytes payload;
    };
    // An init or write takes exactly eight bytes, a sniffer switch two and a sniffer read one. The
    // lengths here are one off or empty, and most contents would change pins or switch a channel
    // if they were accepted.
    const Case dropped[] = {
        {kInit, Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // 7 bytes
        {kInitEx, Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
        {kWrite, Bytes{0, 0, 0xFF, 0xFF, 0, 0, 0xFF}},
        {kWriteEx, Bytes{}},
        {kSniffer, Bytes{1}},
        {kSnifferRead, Bytes{1, 0}},
    };
    int n = 0;
    for (const Case& c : dropped) {
        quiet(c.message, c.payload);
        // Each dropped request raises the counter by exactly one, so n follows it through the
        // loop.
        EXPECT_EQ(m.rejected(), ++n);
    }
    EXPECT_EQ(m.mode(0), GpioMode::PushPull);
    EXPECT_EQ(read(), 0x00FF) << "nothing changed";
    EXPECT_FALSE(m.sniffer(1));
    EXPECT_EQ(m.sniffer_reads(), 0);
    // A read of another length: status 33 and four zero bytes.
    EXPECT_EQ(send(kRead, {0x00, 0xFF, 0xFF}),
              (std::vector<Bytes>{{0x00, 0x00, 0x06, 0x09, 0x21, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}}));
    // Unlike the dropped requests, a read of the wrong length is answered. The payload stays zero
    // although pins 0..7 are high, so the status has to be looked at before the levels are used.
    EXPECT_EQ(send(kReadEx, {0x00, 0x00, 0x00, 0xFF, 0xFF}),
              (std::vector<Bytes>{{0x00, 0x00, 0x06, 0x07, 0x21, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}}));
}

TEST_F(GpioModelTest, SnifferSwitchesPerChannelAndReadsAreCountedSilently) {
    quiet(kSniffer, {1, 1});
    // Any second byte other than 0 switches the channel on, not just 1, and channel numbers use
    // the whole byte.
    quiet(kSniffer, {0xFF, 0x80});
    EXPECT_TRUE(m.sniffer(1));
    EXPECT_TRUE(m.sniffer(0xFF));
    EXPECT_FALSE(m.sniffer(0));
    quiet(kSniffer, {1, 0});
    EXPECT_FALSE(m.sniffer(1));
    // Channel 1 has just been switched off and channel 0 was never on, yet both reads are counted:
    // the count does not depend on the channel's state.
    quiet(kSnifferRead, {1});
    quiet(kSnifferRead, {0});
    EXPECT_EQ(m.sniffer_reads(), 2);
    EXPECT_EQ(m.rejected(), 0);
}

TEST_F(GpioModelTest, ResetReturnsPinsToInputsButKeepsTheBench) {
    m.wire(0, 1);
    m.drive(2, GpioDrive::Low);
    m.set_pull(3, GpioPull::Down);
    quiet(kInitEx, init_ex(0xFFFFFF, 0x55555555));
    quiet(kWrite, write(0xFFFF, 0xFFFF));
    quiet(kSniffer, {0, 1});
    // Init leaves the latches at 0, which agrees with the low drive on pin 2. Only the write of 1
    // starts the contention, hence one and not two.
    EXPECT_EQ(m.contentions(2), 1);
    {
        // Called directly rather than through offer(), so the lock has to be taken here. The block
        // releases it before the next request.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    // A reset sends nothing to the host.
    EXPECT_TRUE(port.out.empty());
    for (int pin = 0; pin < 24; ++pin) {
        EXPECT_EQ(m.mode(pin), GpioMode::Input) << pin;
        EXPECT_FALSE(m.latch(pin)) << pin;
    }
    EXPECT_FALSE(m.sniffer(0));
    // Pins 0 and 1 are inputs on their default pull-ups and give 0x0003. Pins 2 and 3 read 0
    // because the drive and the pull, which belong to the bench and not to the adapter, outlive
    // the reset.
    EXPECT_EQ(read(0x000F), 0x0003) << "pin 2 still driven low, pin 3 still pulled down";
    EXPECT_EQ(m.contentions(2), 1) << "counters stay";
    quiet(kInit, init(0x0001, 0xAAAAAAAA));
    // The reset cleared latch 0, so pin 0 as open drain pulls low at once. Pin 1 is an input with
    // a pull-up and can read 0 only through the wire.
    EXPECT_EQ(read(0x0003), 0x0000) << "the wire 0-1 stays";
}

TEST_F(GpioModelTest, BenchSectionSetsDrivesPullsAndWires) {
    configure(R"(
[adapters.gpio]
[[adapters.gpio.pins]]
pin = 1
drive = "low"
[[adapters.gpio.pins]]
pin = 2
pull = "down"
[[adapters.gpio.pins]]
pin = 3
drive = "float"
pull = "none"
[[adapters.gpio.pins]]
pin = 23
drive = "high"
pull = "down"
[[adapters.gpio.wires]]
pins = [4, 12]
)");
    // 0x19 is 1 1001: pins 0 and 4 are high on the default pull-up and pin 3 floats without a
    // pull, which reads high. Pin 1 is driven low and pin 2 pulled down.
    EXPECT_EQ(read(0x001F), 0x0019);
    // The high drive beats the pull-down. Pin 23 has no bit in the base read, so its level is
    // asked of the model directly.
    EXPECT_TRUE(m.level(23));
    quiet(kInit, init(0x0010, 0x55555555));
    EXPECT_EQ(read(0x1000), 0x0000) << "pin 12 follows pin 4 (latch 0)";
    quiet(kWrite, write(0x0010, 0x0010));
    EXPECT_EQ(read(0x1000), 0x1000);
    // A new section replaces the whole bench: pin 1 floats again, no wire.
    configure("[adapters.gpio]\n");
    EXPECT_EQ(read(0x0002), 0x0002);
    quiet(kWrite, write(0x0010, 0x0000));
    // Pin 4 has just been written low. With the wire still in place pin 12 would follow it and
    // read 0.
    EXPECT_EQ(read(0x1000), 0x1000) << "pin 12 pulled up, unwired";
}

TEST_F(GpioModelTest, MalformedBenchSectionIsRejectedWithItsReason) {
    // Pin 6 would read high if left alone, so it serves as a witness: any rejected section that
    // reset or replaced the drives would change its level.
    m.drive(6, GpioDrive::Low);
    const std::string pin = "[[adapters.gpio.pins]]\n", wire = "[[adapters.gpio.wires]]\n";
    // Each body is paired with a part of the message it must raise. List positions in messages
    // count from 0, so the second pin entry is pins[1].
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pin = 1", "unknown key 'pin'"},
        {"pins = 1", "'pins' must be an array of tables"},
        {pin + "drive = \"high\"", "missing 'pin'"},
        {pin + "pin = 24", "'pin' = 24 outside 0..23"},
        {pin + "pin = -1", "'pin' = -1 outside 0..23"},
        {pin + "pin = 0\nlevel = 1", "unknown key 'level'"},
        {pin + "pin = 0\ndrive = \"strong\"", "'drive' = \"strong\" is not one of"},
        {pin + "pin = 0\ndrive = 1", "'drive' must be a non-empty string"},
        {pin + "pin = 0\npull = \"sideways\"", "'pull' = \"sideways\" is not one of"},
        {pin + "pin = 5\n" + pin + "pin = 5", "pins[1]: pin 5 is listed twice"},
        {wire, "missing 'pins'"},
        {wire + "pins = [1]", "'pins' must name two pins"},
        {wire + "pins = [1, 2, 3]", "'pins' must name two pins"},
        {wire + "pins = [2, 2]", "'pins' must name two different pins"},
        {wire + "pins = [1, 24]", "'pins' must be an array of integers 0..23"},
        {wire + "pins = [0, 1]\nlabel = \"x\"", "unknown key 'label'"},
    };
    for (const auto& [body, reason] : cases) {
        try {
            configure("[adapters.gpio]\n" + body);
            ADD_FAILURE() << body << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << body << "\n -> " << e.what();
            // Every message has to open with the section's name and, checked next, give a line, so
            // that a user can find the entry in the bench file.
            EXPECT_EQ(std::string(e.what()).rfind("adapters.gpio", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("(line "), std::string::npos) << e.what();
        }
    }
    // A section failing late (its pins good, a wire bad) changes nothing.
    EXPECT_THROW(configure("[adapters.gpio]\n" + pin + "pin = 6\ndrive = \"high\"\n" + wire + "pins = [0]"),
                 std::runtime_error);
    // Still low from the drive set at the top: neither the cases above nor the valid high drive of
    // the last section took effect.
    EXPECT_FALSE(m.level(6));
}

// ---- the 32-bit forms of 0x0600 and 0x0602, and the pin word read 0x0604 ----

class GpioWordTest : public GpioModelTest {
protected:
    // Fills all four bytes of both fields, where init() and write() leave the upper halves zero.
    // That lets a test set mask bits above 23 and data bits for pins 16..23.
    static Bytes word_request(uint32_t mask, uint32_t value) {
        return {uint8_t(mask >> 24),  uint8_t(mask >> 16),  uint8_t(mask >> 8),  uint8_t(mask),
                uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    }
    // The pin word of a 0x0604 read (reply checked: padded, 0x0605, status 32).
    uint32_t read_word(uint32_t mask) {
        const std::vector<Bytes> out =
            send(0x0604, {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)});
        // This reply is padded to a full 512 bytes, unlike the 11-byte answers of the two other
        // reads.
        if (out.size() != 1 || out[0].size() != 512) {
            ADD_FAILURE() << "read word answered " << out.size() << " transfers";
            return 0xDEADBEEF;
        }
        const Bytes& r = out[0];
        // The size field says 4, the length of the payload alone; the padding is not counted.
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 7), (Bytes{0x00, 0x00, 0x06, 0x05, 32, 0x00, 0x04}));
        // 7 header and 4 payload bytes leave 512 - 11 = 501 bytes, all of which must be zero.
        EXPECT_EQ(Bytes(r.begin() + 11, r.end()), Bytes(501, 0)) << "padding";
        // The casts come before the shifts because a byte promotes to a signed int, which a level
        // at bit 31 would overflow.
        return uint32_t(r[7]) << 24 | uint32_t(r[8]) << 16 | uint32_t(r[9]) << 8 | r[10];
    }
};

TEST_F(GpioWordTest, InitAndWriteTakeMaskBytes0To3AndWriteTakes32DataBits) {
    struct Case {
        const char* what;
        uint32_t mask;
        uint32_t data;
        uint32_t word;  // read back with mask 0xFFFFFFFF
    };
    // Every pin a push-pull output first, pins 0..23 latched 0.
    const Case cases[] = {
        {"pins 16..23 reached by bytes 1 of mask and data", 0x00FF0000, 0x00A50000, 0x00A50000},
        {"mask bits above 23 select nothing", 0xFF000001, 0xFFFFFFFF, 0x00000001},
        {"data outside the mask is ignored", 0x00000F00, 0x00FFFFFF, 0x00000F00},
        {"the typed form: 16-bit mask and data behind zero bytes", 0x00001234, 0x0000FFFF, 0x00001234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Modes and latches carry over from one case to the next, so each starts again with all 24
        // pins as outputs latched 0. What is read back then comes from the one write under test.
        quiet(kInit, word_request(0x00FFFFFF, 0x55555555));
        quiet(kWrite, word_request(0x00FFFFFF, 0));
        quiet(kWrite, word_request(c.mask, c.data));
        EXPECT_EQ(read_word(0xFFFFFFFF), c.word);
    }
    // Init reaches pin 20 through byte 1; it takes the code of pin 4.
    quiet(kInit, word_request(0x00100000, 0x00000200));
    // 0x0200 sets bits 9..8 to 10, the open-drain code of pin 4, and pin 20 reuses it (20 - 16 =
    // 4). Pin 4 itself is not in the mask and stays push-pull, as the loop below confirms.
    EXPECT_EQ(m.mode(20), GpioMode::OpenDrain);
    // The word would turn any selected pin into an input, so a mask bit 24 that wrapped round to a
    // real pin would show up below.
    quiet(kInit, word_request(0x01000000, 0xFFFFFFFF));
    for (int pin = 0; pin < 24; ++pin) {
        if (pin == 20) continue;
        EXPECT_EQ(m.mode(pin), GpioMode::PushPull) << "mask bit 24 selects no pin; pin " << pin;
    }
    // Mask bits that select no pin do not make a request malformed; they are ignored without being
    // counted.
    EXPECT_EQ(m.rejected(), 0);
}

TEST_F(GpioWordTest, ReadWordReportsPins0To23UnderTheMask) {
    quiet(kInitEx, init_ex(0xFFFFFF, 0x55555555));
    quiet(kWrite, word_request(0x00FFFFFF, 0x00810081));  // pins 0, 7, 16, 23 high
    // 0x81 is bits 7 and 0, so the word has pins 23, 16, 7 and 0 high. The data bits of 0x0602
    // line up with those of this read over all 24 pins.
    EXPECT_EQ(read_word(0xFFFFFFFF), 0x00810081u);
    EXPECT_EQ(read_word(0x000000FF), 0x00000081u);
    EXPECT_EQ(read_word(0x00800000), 0x00800000u);
    // An empty mask is still answered in full, with a zero word.
    EXPECT_EQ(read_word(0), 0u);
    // Inputs read their net: pin 22 driven low, the others pulled up.
    quiet(kInit, word_request(0x00C00000, 0xFFFFFFFF));
    m.drive(22, GpioDrive::Low);
    // Of the two inputs selected by 0x00C00000, pin 22 is driven low and pin 23 is pulled up,
    // which leaves bit 23.
    EXPECT_EQ(read_word(0x00C00000), 0x00800000u);
    // A request of another length: status 33, four zero bytes, padded.
    for (const Bytes& bad : {Bytes{0xFF, 0xFF, 0xFF}, Bytes{0, 0, 0, 0xFF, 0xFF}}) {
        const std::vector<Bytes> out = send(0x0604, bad);
        ASSERT_EQ(out.size(), 1u);
        // Only the header is spelled out: resize() supplies the four zero payload bytes as well as
        // the padding.
        Bytes want{0x00, 0x00, 0x06, 0x05, 33, 0x00, 0x04};
        want.resize(512, 0);
        EXPECT_EQ(out[0], want);
    }
}

}  // namespace
}  // namespace pelbin::sim
