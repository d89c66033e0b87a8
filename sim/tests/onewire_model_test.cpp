// OneWireModel driven directly through a recording AdapterPort: the host
// side builds reset/presence, ROM and function commands from pin, bit and
// byte requests, as an application does, and checks the literal answers.
#include "../models/onewire_model.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// CRC-8 of 1-Wire data, written as the shift register of the polynomial
// x^8 + x^5 + x^4 + 1: each input bit, LSB first, is XORed with the low
// register bit; on a 1 the taps (bits 7, 3, 2 after the shift) flip.
uint8_t reference_crc(const Bytes& bytes) {
    // The register starts at 0, and the right shift pairs with LSB-first input. For the single
    // byte 0x01, the first bit gives 0x8C and the remaining seven steps give 46, 23, 9D, C2, 61,
    // BC and finally 0x5E.
    unsigned reg = 0;
    for (uint8_t byte : bytes) {
        for (int i = 0; i < 8; ++i) {
            // The feedback bit has to be taken before the shift, because the shift drops the low
            // register bit it depends on.
            const unsigned in = ((byte >> i) ^ reg) & 1u;
            reg >>= 1;
            if (in) reg ^= 0x80u | 0x08u | 0x04u;
        }
    }
    return static_cast<uint8_t>(reg);
}

// Seventeen bytes: port 2, pin 7, then 15 timing bytes. Each timing byte holds its position plus
// one, except timing[7], which is 0xE0, so a shifted copy or a signed byte type shows up in the
// comparison.
const Bytes kInitPayload{2, 7, 1, 2, 3, 4, 5, 6, 7, 0xE0, 9, 10, 11, 12, 13, 14, 15};

// GoogleTest builds a new fixture object for each test, so the model and the port start fresh. The
// void helpers use ASSERT, which on failure leaves the helper but not the test that called it.
class OneWireTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }

    // One request; every transfer the adapter answered, concatenated.
    Bytes send(uint32_t message, const Bytes& payload) { return port.request_bytes(m, message, payload); }

    // Status 70 means the setup was accepted; 71 is the refusal. The other operations are refused
    // until this has succeeded.
    void init() { ASSERT_EQ(send(0x1300, kInitPayload), Bytes{70}); }
    // Status 72 says the request was accepted, not that the line moved: a level set outside output
    // mode is acknowledged in the same way.
    void set_pin(uint8_t level) { ASSERT_EQ(send(0x1301, {level}), Bytes{72}); }
    // Direction changes answer with an 8-byte frame instead of a lone status byte: bytes 2 and 3
    // carry the message id, high byte first, and byte 4 the status. The request needs a payload of
    // exactly one byte.
    void output() { ASSERT_EQ(send(0x1308, {0x63}), (Bytes{0x00, 0x00, 0x13, 0x08, 77, 0x00, 0x01, 0x00})); }
    void input() { ASSERT_EQ(send(0x1309, {0x63}), (Bytes{0x00, 0x00, 0x13, 0x09, 79, 0x00, 0x01, 0x00})); }
    // The answer comes under id 0x1303, one above the request, with the level in its last byte. A
    // sample also uses up a pending presence pulse, so two calls in a row can return different
    // levels.
    int read_pin() {
        const Bytes r = send(0x1302, {0x63});
        EXPECT_EQ(r.size(), 8u);
        // Stops before the iterator range and r[7] would run past a short answer; -1 cannot be
        // mistaken for a line level.
        if (r.size() != 8) return -1;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 7), (Bytes{0x00, 0x00, 0x13, 0x03, 74, 0x00, 0x01}));
        return r[7];
    }
    // Reset pulse and presence sample as an application makes them: drive
    // low, release by going to input, sample. Returns the sampled level.
    int reset_presence() {
        // Output mode has to come first, since a low level set in another mode does not drive the
        // line. Going back to input then makes the low-to-released edge that counts as the reset.
        // The single sample returns 0 if a device is present and 1 on an empty bus.
        output();
        set_pin(0);
        input();
        return read_pin();
    }
    void write(const Bytes& bytes) {
        // One request per byte, stopping at the first refusal. The cast to int makes the failure
        // message print a number, as a uint8_t would be streamed as a character.
        for (uint8_t b : bytes) ASSERT_EQ(send(0x1305, {b}), Bytes{72}) << int(b);
    }
    // Collects one byte per request; a line that nobody pulls low reads 0xFF. ASSERT cannot be
    // used in a function that returns a value, so a malformed answer ends the loop, and the
    // shortened result then fails the caller's comparison as well.
    Bytes read(size_t n) {
        Bytes got;
        for (size_t i = 0; i < n; ++i) {
            const Bytes r = send(0x1306, {0x63});
            EXPECT_EQ(r.size(), 8u);
            if (r.size() != 8) break;
            EXPECT_EQ(Bytes(r.begin(), r.begin() + 7), (Bytes{0x00, 0x00, 0x13, 0x07, 74, 0x00, 0x01}));
            got.push_back(r[7]);
        }
        return got;
    }
    // Returns the index under which set_temperature() and set_present() address the device. The
    // type stays at its default, which the tests rely on being the temperature sensor with family
    // code 0x28.
    int sensor(uint64_t serial, double celsius = 21.5) {
        OneWireDeviceConfig c;
        c.serial = serial;
        c.temperature = celsius;
        return m.add_device(c);
    }

    OneWireModel m;
    FakePort port{{.allow = FakePort::kStatus | FakePort::kReply}};
};

// Serial bytes FF 64 1E 0F 00 00 (LSB first) of a sensor.
constexpr uint64_t kSerialA = 0x00000F1E64FF;
// Family code, six serial bytes with the lowest first, then the CRC over those seven bytes.
const Bytes kRomA{0x28, 0xFF, 0x64, 0x1E, 0x0F, 0x00, 0x00, 0x34};
constexpr uint64_t kSerialB = 0x000000000102;
// Serial 0x0102 goes out as 02 01 00 00 00 00. It differs from device A in the low serial bytes,
// so a mixed answer can be told from either code alone.
const Bytes kRomB{0x28, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0xBD};

TEST_F(OneWireTest, ClaimsOnlyItsRequests) {
    for (uint32_t id : {0x1300u, 0x1301u, 0x1302u, 0x1304u, 0x1305u, 0x1306u, 0x1308u, 0x1309u})
        EXPECT_TRUE(m.handles(id)) << std::hex << id;
    // 0x1303 and 0x1307 are the ids the model answers with for pin and byte reads, so they must
    // not be claimed as requests. 0x12FF and 0x130A lie just outside the range.
    for (uint32_t id : {0x1303u, 0x1307u, 0x130Au, 0x12FFu, 0x0D00u}) EXPECT_FALSE(m.handles(id)) << std::hex << id;
}

TEST_F(OneWireTest, InitRecordsPortPinAndTimings) {
    EXPECT_FALSE(m.init_config().has_value());
    init();
    const auto c = m.init_config();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->port, 2);
    EXPECT_EQ(c->pin, 7);
    EXPECT_EQ(c->timing[0], 1);
    EXPECT_EQ(c->timing[7], 0xE0);
    EXPECT_EQ(c->timing[14], 15);
    EXPECT_EQ(m.direction(), OneWireDirection::None);

    Bytes longer = kInitPayload;
    longer.push_back(16);
    // Sixteen, eighteen and zero bytes: a setup is accepted at exactly 17 bytes, and a longer one
    // is refused, not cut.
    for (const Bytes& bad : {Bytes(kInitPayload.begin(), kInitPayload.end() - 1), longer, Bytes{}}) {
        EXPECT_EQ(send(0x1300, bad), Bytes{71}) << bad.size() << " bytes";
    }
    EXPECT_EQ(m.init_config()->timing[14], 15) << "a refused init keeps the last setup";
}

// Refusals: every operation before init, and wrong payload lengths after.
TEST_F(OneWireTest, RefusesOperationsBeforeInitAndMalformedRequests) {
    struct Case {
        uint32_t message;
        Bytes refused;
    };
    // A refusal status is one above its success status, for example 72 and 73, or 74 and 75.
    // Requests that answer with a frame keep the 8-byte shape when refused, with 0 in the last
    // byte.
    const Case cases[] = {
        {0x1301, {73}},
        {0x1302, {0x00, 0x00, 0x13, 0x03, 75, 0x00, 0x01, 0x00}},
        {0x1304, {73}},
        {0x1305, {73}},
        {0x1306, {0x00, 0x00, 0x13, 0x07, 75, 0x00, 0x01, 0x00}},
        {0x1308, {0x00, 0x00, 0x13, 0x08, 78, 0x00, 0x01, 0x00}},
        {0x1309, {0x00, 0x00, 0x13, 0x09, 80, 0x00, 0x01, 0x00}},
    };
    // With a sensor on the bus, the refusals below can come only from the missing init and not
    // from an empty bus.
    sensor(kSerialA);
    for (const Case& c : cases) EXPECT_EQ(send(c.message, {0x63}), c.refused) << std::hex << c.message;
    EXPECT_TRUE(m.bytes_written().empty()) << "a refused write byte is not logged";
    EXPECT_EQ(m.direction(), OneWireDirection::None);

    init();
    // The same refusals are expected again after init, now caused by the payload length: zero and
    // two bytes both miss the required single byte.
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.message, {}), c.refused) << std::hex << c.message << " without payload";
        EXPECT_EQ(send(c.message, {0x63, 0x63}), c.refused) << std::hex << c.message << " with 2 bytes";
    }
    // The refused pin and direction requests must not have moved the line, or a reset pulse would
    // have been counted.
    EXPECT_EQ(m.resets(), 0);
    EXPECT_EQ(reset_presence(), 0) << "the model still works after the refusals";
}

TEST_F(OneWireTest, ResetPulseArmsOnePresencePulse) {
    struct Case {
        const char* what;
        int sensors;
        bool present;
        int presence;  // level of the first sample after the reset
    };
    // A sensor that is configured but not present must look the same as an empty bus, and two
    // sensors give one shared presence pulse.
    const Case cases[] = {
        {"empty bus", 0, true, 1},
        {"one sensor", 1, true, 0},
        {"two sensors", 2, true, 0},
        {"sensor not present", 1, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m.clear_devices();
        for (int i = 0; i < c.sensors; ++i) {
            OneWireDeviceConfig d;
            // Adding the index gives the devices different serials and therefore different ROM
            // codes.
            d.serial = kSerialA + uint64_t(i);
            d.present = c.present;
            m.add_device(d);
        }
        init();
        EXPECT_EQ(read_pin(), 1) << "idle line before any reset";
        EXPECT_EQ(reset_presence(), c.presence);
        EXPECT_EQ(read_pin(), 1) << "the presence pulse is over";
        // The model is shared by the four cases, so a count of 1 in each pass also shows that it
        // starts again between them. The read before the pulse likewise shows that no presence is
        // left over from the previous case.
        EXPECT_EQ(m.resets(), 1);
    }
}

TEST_F(OneWireTest, LineFollowsDirectionAndPinLevel) {
    sensor(kSerialA);
    init();
    // Init leaves the direction at None, so this low level is accepted but has no effect. It is
    // not remembered either: the output phase that follows starts released.
    set_pin(0);
    EXPECT_EQ(read_pin(), 1) << "set pin outside output mode does not drive";
    output();
    EXPECT_EQ(m.direction(), OneWireDirection::Output);
    EXPECT_EQ(read_pin(), 1) << "output mode starts released";
    set_pin(0);
    EXPECT_EQ(read_pin(), 0) << "driven low";
    // The adapter itself holds the line low here, so the zeros are not device data; a released
    // line would give 0xFF.
    EXPECT_EQ(read(1), Bytes{0x00}) << "a slot on a held line reads 0";
    EXPECT_EQ(m.resets(), 0);
    // The change from low to released is what ends a reset pulse. The number of set pin requests
    // does not matter, as the repeated level 1 further down shows.
    set_pin(1);
    EXPECT_EQ(m.resets(), 1) << "set pin 1 in the same output phase ends a reset pulse";
    EXPECT_EQ(read_pin(), 0) << "presence seen while still in output mode (open drain)";
    set_pin(1);
    input();
    EXPECT_EQ(m.direction(), OneWireDirection::Input);
    EXPECT_EQ(m.resets(), 1) << "releasing a released line is no reset";
    EXPECT_EQ(read_pin(), 1);
    output();
    set_pin(0);
    input();
    EXPECT_EQ(m.resets(), 2) << "input mode releases a low line";
    output();
    // The presence pulse waits until it is sampled, so the change back to output does not lose it.
    // The 0 read here is that pulse and not the low level of the previous output phase.
    EXPECT_EQ(read_pin(), 0) << "presence still pending; the new output phase is released";
    EXPECT_EQ(m.resets(), 2);
}

TEST_F(OneWireTest, ReadRomOfOneDeviceGivesItsCodeWithCrc) {
    struct Case {
        OneWireType type;
        std::optional<uint8_t> family;
        uint64_t serial;
        Bytes rom;
    };
    // Without an explicit family, a temperature sensor gets 0x28 and a rom-only device 0x01. The
    // last serial is the highest that fits in six bytes.
    const Case cases[] = {
        {OneWireType::Temperature, std::nullopt, kSerialA, kRomA},
        // A published ROM code: family 0x02, serial 00000001B81C, CRC 0xA2.
        {OneWireType::RomOnly, uint8_t{0x02}, 0x00000001B81C, {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2}},
        {OneWireType::RomOnly, std::nullopt, 0xFFFFFFFFFFFF, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x2F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        m.clear_devices();
        OneWireDeviceConfig d;
        d.type = c.type;
        d.family = c.family;
        d.serial = c.serial;
        m.add_device(d);
        // Checks the expected constants with the independent CRC first, so a typing error in the
        // table is reported apart from an error in the model.
        EXPECT_EQ(reference_crc(Bytes(c.rom.begin(), c.rom.begin() + 7)), c.rom[7]) << "the table itself";
        const auto rom = m.devices().at(0).rom;
        EXPECT_EQ(Bytes(rom.begin(), rom.end()), c.rom);
        init();
        ASSERT_EQ(reset_presence(), 0);
        write({0x33});
        EXPECT_EQ(read(8), c.rom);
        // The eight ROM bytes are used up, and the device then waits for a command, so the line
        // stays released and reads 0xFF.
        EXPECT_EQ(read(1), Bytes{0xFF}) << "a read slot after the ROM is no command the device answers";
    }
}

TEST_F(OneWireTest, ReadRomOfSeveralDevicesIsTheWiredAnd) {
    sensor(kSerialA);
    sensor(kSerialB);
    init();
    ASSERT_EQ(reset_presence(), 0);
    write({0x33});
    // An open-drain line is low as soon as one device pulls it low, so a bit reads 1 only where
    // both codes have a 1. For these two ROMs the result is 28 02 00 00 00 00 00 34; its last byte
    // is the AND of the two CRCs.
    Bytes expected(8);
    for (size_t i = 0; i < 8; ++i) expected[i] = kRomA[i] & kRomB[i];
    EXPECT_EQ(read(8), expected);
}

TEST_F(OneWireTest, SkipRomConvertAndReadScratchpad) {
    sensor(kSerialA);
    init();
    ASSERT_EQ(reset_presence(), 0);
    // 0xCC addresses the devices without a ROM code and 0xBE starts the scratchpad read. No
    // conversion has run yet, so the pad holds 85.0 degC, 85 * 16 = 1360 = 0x0550 with the low
    // byte first, and not the configured 21.5.
    write({0xCC, 0xBE});
    EXPECT_EQ(read(9), (Bytes{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0x1C})) << "power-on 85.0 degC";
    EXPECT_EQ(read(1), Bytes{0xFF}) << "nothing after the 9 bytes";

    ASSERT_EQ(reset_presence(), 0);
    // 0x44 moves the configured temperature into the scratchpad: 21.5 * 16 = 344 = 0x0158, which
    // reads back as 58 01.
    write({0xCC, 0x44});
    EXPECT_EQ(read(1), Bytes{0xFF}) << "conversion done";
    ASSERT_EQ(reset_presence(), 0);
    write({0xCC, 0xBE});
    const Bytes pad = read(9);
    EXPECT_EQ(pad, (Bytes{0x58, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0xC2})) << "21.5 degC";
    EXPECT_EQ(reference_crc(Bytes(pad.begin(), pad.end() - 1)), pad.back());
    // The log runs on across reset pulses and holds written bytes; read slots add nothing to it.
    EXPECT_EQ(m.bytes_written(), (Bytes{0xCC, 0xBE, 0xCC, 0x44, 0xCC, 0xBE}));
}

// 12-bit readings in 1/16 degC, two's complement, with the scratchpad CRC.
TEST_F(OneWireTest, ConversionEncodesTemperatures) {
    struct Case {
        double celsius;
        uint8_t lsb, msb, crc;
    };
    // For example, -10.125 * 16 = -162, which is 0xFF5E in 16 bits, so the LSB is 0x5E and the MSB
    // 0xFF. The value 0.0625 is one step of the 12-bit scale.
    const Case cases[] = {
        {125.0, 0xD0, 0x07, 0xF4},  {85.0, 0x50, 0x05, 0x1C},    {25.0, 0x90, 0x01, 0x33},
        {0.0625, 0x01, 0x00, 0x8B}, {-10.125, 0x5E, 0xFF, 0x6A}, {-55.0, 0x90, 0xFC, 0x4F},
    };
    sensor(kSerialA, 0.0);
    init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.celsius);
        // Changes what the next conversion measures. One sensor serves all rows, so each pass must
        // also overwrite the reading and CRC left by the pass before.
        m.set_temperature(0, c.celsius);
        ASSERT_EQ(reset_presence(), 0);
        write({0xCC, 0x44});
        ASSERT_EQ(reset_presence(), 0);
        write({0xCC, 0xBE});
        EXPECT_EQ(read(9), (Bytes{c.lsb, c.msb, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, c.crc}));
    }
}

TEST_F(OneWireTest, WriteScratchpadSetsAlarmsAndResolution) {
    sensor(kSerialA, 21.5625);  // 0x0159 in 1/16 degC
    init();
    ASSERT_EQ(reset_presence(), 0);
    // 0x4E takes three data bytes, which read back as scratchpad bytes 2 to 4. Bits 6-5 of 0x1F
    // are 00, which selects 9 bits, so the next conversion turns 0x0159 into 0x0158.
    write({0xCC, 0x4E, 0x1E, 0xF6, 0x1F});  // TH 30, TL -10, 9 bits
    ASSERT_EQ(reset_presence(), 0);
    write({0xCC, 0x44});
    ASSERT_EQ(reset_presence(), 0);
    write({0xCC, 0xBE});
    const Bytes pad = read(9);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(Bytes(pad.begin(), pad.end() - 1), (Bytes{0x58, 0x01, 0x1E, 0xF6, 0x1F, 0xFF, 0x0C, 0x10}))
        << "9 bits: the three lowest bits read 0";
    EXPECT_EQ(reference_crc(Bytes(pad.begin(), pad.end() - 1)), pad.back());

    ASSERT_EQ(reset_presence(), 0);
    // 0xFF sets both resolution bits but reads back as 0x7F, since bit 7 stays 0. The low five
    // bits read 1 whatever is written.
    write({0xCC, 0x4E, 0x00, 0x00, 0xFF});  // only bits 6-5 of the configuration stick
    ASSERT_EQ(reset_presence(), 0);
    // A new conversion takes the reading at 12 bits, which brings back the lowest bit: 0x0159
    // instead of 0x0158.
    write({0xCC, 0x44});
    ASSERT_EQ(reset_presence(), 0);
    write({0xCC, 0xBE});
    EXPECT_EQ(read(5), (Bytes{0x59, 0x01, 0x00, 0x00, 0x7F})) << "12 bits again";
}

TEST_F(OneWireTest, MatchRomSelectsOneOfTwoDevices) {
    sensor(kSerialA, 21.5);
    sensor(kSerialB, -10.125);
    init();
    // A selection lasts until the next reset, so each function command needs its own reset, the
    // 0x55 command and the eight ROM bytes.
    auto match = [&](const Bytes& rom) {
        ASSERT_EQ(reset_presence(), 0);
        write({0x55});
        write(rom);
    };
    match(kRomB);
    write({0x44});
    match(kRomB);
    write({0xBE});
    EXPECT_EQ(read(2), (Bytes{0x5E, 0xFF})) << "device B converted";
    match(kRomA);
    write({0xBE});
    // Device A still shows its power-on 85.0 degC, because the conversion was addressed to B
    // alone.
    EXPECT_EQ(read(2), (Bytes{0x50, 0x05})) << "device A did not";

    Bytes other = kRomA;
    // Flips one serial bit and keeps the old CRC byte. Both sensors still answer the reset inside
    // match(), since presence does not depend on the ROM that follows.
    other[3] ^= 0x01;
    match(other);
    write({0xBE});
    EXPECT_EQ(read(9), Bytes(9, 0xFF)) << "a ROM nobody has selects nobody";
}

TEST_F(OneWireTest, WriteBitsAssembleBytesLsbFirst) {
    sensor(kSerialA);
    init();
    ASSERT_EQ(reset_presence(), 0);
    // 0xCC goes out as the bits 0, 0, 1, 1, 0, 0, 1, 1. The eighth bit completes the byte, which
    // then acts like one sent with a byte request.
    for (uint8_t byte : {uint8_t{0xCC}, uint8_t{0xBE}})
        for (int i = 0; i < 8; ++i) ASSERT_EQ(send(0x1304, {uint8_t(byte >> i & 1)}), Bytes{72});
    EXPECT_EQ(read(2), (Bytes{0x50, 0x05}));
    EXPECT_TRUE(m.bytes_written().empty()) << "bits are not logged as bytes";
}

TEST_F(OneWireTest, DevicesStaySilentAfterCommandsTheyDoNotServe) {
    struct Case {
        const char* what;
        OneWireType type;
        Bytes commands;
    };
    // The last row has no commands, so its device gets no reset pulse at all and must ignore even
    // a valid ROM command.
    const Case cases[] = {
        {"search ROM", OneWireType::Temperature, {0xF0}},
        {"alarm search", OneWireType::Temperature, {0xEC}},
        {"unknown function", OneWireType::Temperature, {0xCC, 0x12}},
        {"rom-only has no scratchpad", OneWireType::RomOnly, {0xCC, 0xBE}},
        {"no reset before the ROM command", OneWireType::Temperature, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m.clear_devices();
        OneWireDeviceConfig d;
        d.type = c.type;
        d.serial = kSerialA;
        m.add_device(d);
        init();
        if (!c.commands.empty()) {
            ASSERT_EQ(reset_presence(), 0);
        }
        write(c.commands);
        // These bytes would start an answer if the device were still listening: 0x33 as a ROM
        // command or 0xBE as a function. After a command it does not serve, a device waits for the
        // next reset.
        write({0x33, 0xBE});
        EXPECT_EQ(read(8), Bytes(8, 0xFF));
    }
}

TEST_F(OneWireTest, AbsentDeviceNeverAnswers) {
    sensor(kSerialA);
    sensor(kSerialB);
    // Index 1 is device B, counted in the order the sensors were added. If it still answered, the
    // read would return the AND of both codes and not kRomA.
    m.set_present(1, false);
    init();
    ASSERT_EQ(reset_presence(), 0);
    write({0x33});
    EXPECT_EQ(read(8), kRomA) << "only device A drives the line";
    m.set_present(0, false);
    EXPECT_EQ(reset_presence(), 1);
    write({0x33});
    EXPECT_EQ(read(8), Bytes(8, 0xFF));
}

TEST_F(OneWireTest, UsbResetForgetsInitAndConversationButKeepsDevices) {
    sensor(kSerialA);
    init();
    ASSERT_EQ(reset_presence(), 0);
    write({0xCC, 0xBE});
    // Takes one of the nine scratchpad bytes, so the read is still open when the USB reset
    // arrives.
    EXPECT_EQ(read(1), Bytes{0x50});
    {
        // The model's reset handler is called with the bench lock held; the inner block releases
        // the lock before the next request is sent.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    EXPECT_FALSE(m.init_config().has_value());
    EXPECT_EQ(send(0x1306, {0x63}), (Bytes{0x00, 0x00, 0x13, 0x07, 75, 0x00, 0x01, 0x00}));
    init();
    // Had the conversation survived, this byte would be 0x05, the second byte of the scratchpad.
    EXPECT_EQ(read(1), Bytes{0xFF}) << "the scratchpad read was abandoned";
    EXPECT_EQ(m.devices().size(), 1u);
    EXPECT_EQ(reset_presence(), 0);
    EXPECT_EQ(m.bytes_written(), (Bytes{0xCC, 0xBE})) << "the log survives";
}

TEST_F(OneWireTest, TestFacingCallsRejectBadArguments) {
    OneWireDeviceConfig d;
    // 2^48 is the first value that does not fit in the six serial bytes of a ROM code.
    d.serial = uint64_t{1} << 48;
    EXPECT_THROW(m.add_device(d), std::invalid_argument);
    d.serial = 1;
    d.temperature = 125.5;
    EXPECT_THROW(m.add_device(d), std::invalid_argument);
    d.type = OneWireType::RomOnly;
    // Index 0 also shows that the two rejected calls before it added no device.
    EXPECT_EQ(m.add_device(d), 0) << "a rom-only device ignores the temperature";
    // 20.0 is within range, so the refusal comes from the device type. A bad value or type gives
    // invalid_argument, while an index with no device gives out_of_range.
    EXPECT_THROW(m.set_temperature(0, 20.0), std::invalid_argument);
    sensor(2);
    EXPECT_THROW(m.set_temperature(1, -55.5), std::invalid_argument);
    EXPECT_THROW(m.set_temperature(2, 20.0), std::out_of_range);
    EXPECT_THROW(m.set_present(-1, true), std::out_of_range);
    // Two devices exist already, and these 62 fill the table to 64. Serial 100 is unused, so the
    // refusal that follows is about the count and not a duplicate.
    for (int i = 2; i < 64; ++i) sensor(uint64_t(i) + 1);
    EXPECT_THROW(sensor(100), std::invalid_argument) << "64 devices at most";
}

void configure(OneWireModel& m, const std::string& text) {
    // The section pointer refers into this document, so the document must stay alive until
    // configure() returns.
    const toml::table doc = toml::parse(text);
    const toml::table* section = doc["adapters"]["onewire"].as_table();
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

TEST_F(OneWireTest, BenchSectionDescribesTheDevices) {
    // The first entry gives its temperature as a TOML integer, which must be accepted as 25.0. The
    // third leaves out temperature and presence to exercise the defaults.
    configure(m, R"(
[adapters.onewire]
[[adapters.onewire.devices]]
type = "temperature"
serial = 0x0F1E64FF
temperature = 25
[[adapters.onewire.devices]]
type = "rom-only"
serial = 0x01B81C
family = 2
present = false
[[adapters.onewire.devices]]
type = "temperature"
serial = 3
)");
    const auto devs = m.devices();
    ASSERT_EQ(devs.size(), 3u);
    EXPECT_EQ(Bytes(devs[0].rom.begin(), devs[0].rom.end()), kRomA);
    EXPECT_EQ(devs[0].config.temperature, 25.0);
    EXPECT_EQ(Bytes(devs[1].rom.begin(), devs[1].rom.end()), (Bytes{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2}));
    EXPECT_FALSE(devs[1].config.present);
    EXPECT_EQ(devs[2].config.temperature, 21.5) << "default temperature";
    EXPECT_TRUE(devs[2].config.present);
    init();
    ASSERT_EQ(reset_presence(), 0);
    // The third device is on the bus too, so the conversion and the read address device A by its
    // ROM; otherwise both would drive the line. The result is 25 * 16 = 400 = 0x0190.
    write({0x55});
    write(kRomA);
    write({0x44});
    ASSERT_EQ(reset_presence(), 0);
    write({0x55});
    write(kRomA);
    write({0xBE});
    EXPECT_EQ(read(2), (Bytes{0x90, 0x01}));
}

TEST_F(OneWireTest, MalformedBenchSectionIsRejectedWithItsReason) {
    // Gives the model a known device, so that a section applied in part before its error would be
    // noticed.
    sensor(kSerialA);
    const std::string dev = "[[adapters.onewire.devices]]\n";
    // Each pair holds the section body and a piece of text the error must contain. The serial
    // 0x1000000000000 is 2^48, one above the limit quoted in its message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bus = 1", "unknown key 'bus'"},
        {"devices = 1", "'devices' must be an array"},
        {dev + "serial = 1", "missing 'type'"},
        {dev + "type = \"eeprom\"\nserial = 1", "unknown device type 'eeprom'"},
        {dev + "type = \"temperature\"", "missing 'serial'"},
        {dev + "type = \"temperature\"\nserial = 0x1000000000000", "outside 0..281474976710655"},
        {dev + "type = \"temperature\"\nserial = 1\ntemperature = 126.0", "'temperature' must be -55..125"},
        {dev + "type = \"temperature\"\nserial = 1\ntemperature = \"warm\"", "'temperature' must be a number"},
        {dev + "type = \"rom-only\"\nserial = 1\ntemperature = 20.0", "unknown key 'temperature'"},
        {dev + "type = \"rom-only\"\nserial = 1\nfamily = 256", "'family' = 256 outside 0..255"},
        {dev + "type = \"rom-only\"\nserial = 1\npresent = 1", "present"},
    };
    for (const auto& [body, reason] : cases) {
        try {
            configure(m, "[adapters.onewire]\n" + body);
            // ADD_FAILURE records the failure without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << body << ": accepted";
        } catch (const std::runtime_error& e) {
            // The handler takes runtime_error, while add_device() reports bad values with
            // invalid_argument, which is a logic_error. An exception of that kind escaping from
            // configure() would not be caught here and would fail the test.
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << body << "\n -> " << e.what();
            // rfind with start position 0 can match only at the beginning, so this requires the
            // message to start with the section name.
            EXPECT_EQ(std::string(e.what()).rfind("adapters.onewire", 0), 0u) << e.what();
        }
    }
    const auto devs = m.devices();
    ASSERT_EQ(devs.size(), 1u) << "a rejected section changes nothing";
    EXPECT_EQ(Bytes(devs[0].rom.begin(), devs[0].rom.end()), kRomA);
}

}  // namespace
}  // namespace pelbin::sim
