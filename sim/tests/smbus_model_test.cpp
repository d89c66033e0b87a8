// SmbusModel driven directly through a recording AdapterPort: channel
// setup, reply frames of each transaction, PEC bytes as the bus carries
// them, group command, extended commands, alert and the bench table.
#include "../models/smbus_model.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Request identifiers.
constexpr uint32_t kSmInit = 0x0380, kQuick = 0x0381, kSend = 0x0382, kReceive = 0x0383, kSmWriteByte = 0x0384,
                   kSmWriteWord = 0x0385, kSmReadByte = 0x0386, kSmReadWord = 0x0387, kProcess = 0x0388,
                   kSmBlockWrite = 0x0389, kSmBlockRead = 0x038A, kSmBlockProcess = 0x038B, kSmAlert = 0x038C;
// Both groups of identifiers run without gaps, 0x0380 to 0x038C and 0x03A0 to 0x03AF.
// ClaimsBothIdentifierRanges loops over exactly those bounds, so an identifier added at an end
// needs its loop limit moved too.
constexpr uint32_t kPmInit = 0x03A0, kPmWriteByte = 0x03A1, kPmReadByte = 0x03A2, kPmSendByte = 0x03A3,
                   kPmWriteWord = 0x03A4, kPmReadWord = 0x03A5, kWriteByteExt = 0x03A6, kReadByteExt = 0x03A7,
                   kWriteWordExt = 0x03A8, kReadWordExt = 0x03A9, kPmBlockWrite = 0x03AA, kPmBlockRead = 0x03AB,
                   kPmBlockProcess = 0x03AC, kGroup = 0x03AD, kPmAlert = 0x03AE, kControl = 0x03AF;

// CRC-8 x^8+x^2+x+1 from zero, one bit at a time as a shift register.
uint8_t pec_of(const Bytes& bytes) {
    // The register is wider than a byte, so the mask after each shift is what keeps it to eight
    // bits; without it reg >> 7 would no longer be the top bit alone.
    unsigned reg = 0;
    for (uint8_t byte : bytes)
        for (int bit = 7; bit >= 0; --bit) {
            // Feedback is the register's top bit against the next message bit, most significant
            // bit first; the & 1 drops the higher bits of the shifted byte. For the single byte
            // 0x80 the first step gives 0x07, then 0x0E, 0x1C, 0x38, 0x70, 0xE0, 0xC7 and finally
            // 0x89.
            const unsigned feedback = ((reg >> 7) ^ (byte >> bit)) & 1;
            reg = (reg << 1) & 0xFF;
            if (feedback) reg ^= 0x07;
        }
    return uint8_t(reg);
}

// Pins the reference before the other tests lean on it, since they compare the model's PEC with
// pec_of. 0xF4 is the usual CRC-8 check value of "123456789". The second row is a write of 0x1234
// to command 0x21 at address 0x40, and its 0xCA comes back as a literal in the PEC and group
// tests.
TEST(SmbusPecReference, MatchesTheKnownCheckValues) {
    EXPECT_EQ(pec_of({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xF4);
    EXPECT_EQ(pec_of({0x80, 0x21, 0x34, 0x12}), 0xCA);
}

// The default status 0xFF is none of the codes 0 to 5 that the tests expect, so a reply too short
// to decode can't pass for a success or for an expected refusal.
struct Reply {
    uint32_t message = 0;
    uint8_t status = 0xFF;
    Bytes payload;
};

// Builds a register in one expression for the tables below. Byte, word and process registers leave
// the block empty; block registers pass 0 as the value and hold their data in the block.
SmbusRegister reg(SmbusKind kind, SmbusAccess access, uint16_t value, Bytes block = {}) {
    return SmbusRegister{kind, access, value, std::move(block)};
}

constexpr auto kByte = SmbusKind::Byte, kWord = SmbusKind::Word, kBlock = SmbusKind::Block, kProc = SmbusKind::Process;
constexpr auto kRw = SmbusAccess::ReadWrite, kRo = SmbusAccess::ReadOnly, kWo = SmbusAccess::WriteOnly;

// A power supply at 0x40 and a second one at 0x41 on channel 0, and a
// device at 0x40 on channel 1 that holds other values.
SmbusDevice supply() {
    // The registers mix kinds and access modes so that the refusal cases have something to hit.
    // Command 0x03 is left out on purpose of the tests that send it: it has to be accepted, and to
    // clear an alert, with no register behind it.
    SmbusDevice d;
    d.plain = 0x5C;
    d.registers[0x01] = reg(kByte, kRw, 0x80);
    d.registers[0x20] = reg(kByte, kRo, 0x17);
    d.registers[0x21] = reg(kWord, kRw, 0x0200);
    d.registers[0x30] = reg(kBlock, kRw, 0, {0x01});
    // The one write-only register here: reads and process calls on it must be refused, so its
    // value must not turn up in a reply.
    d.registers[0x40] = reg(kWord, kWo, 0x0BAD);
    d.registers[0x50] = reg(kProc, kRw, 0);
    // Two different bytes make the byte order visible: a reply must show 0x34 before 0x12.
    d.registers[0x8B] = reg(kWord, kRo, 0x1234);
    d.registers[0x99] = reg(kBlock, kRo, 0, {'P', 'E', 'L', 'B', 'I', 'N'});
    // Extended registers are keyed by the pair of extension code and command. The pair 0xFE, 0x01
    // shares its command byte with plain register 0x01 but holds 0x11 instead of 0x80, so a lookup
    // in the wrong space gives a different answer.
    d.ext_registers[{0xFE, 0x10}] = reg(kWord, kRw, 0);
    d.ext_registers[{0xFE, 0x01}] = reg(kByte, kRw, 0x11);
    return d;
}

// SetUp only places devices; no channel is initialised. A test has to call init or init_both
// before its transactions, or they answer status 4, which some tests check for. GoogleTest builds
// a new fixture for each test, so the model and the port start afresh every time.
class SmbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        m.add_device(0, 0x40, supply());
        // Starts with zeroed values, so a write that lands here is easy to tell from one on the
        // supply. Its block 0x99 is writable, unlike the supply's, which lets the group test write
        // a block to it.
        SmbusDevice second;
        second.registers[0x01] = reg(kByte, kRw, 0);
        second.registers[0x21] = reg(kWord, kRw, 0);
        second.registers[0x8B] = reg(kWord, kRo, 0);
        second.registers[0x99] = reg(kBlock, kRw, 0);
        m.add_device(0, 0x41, second);
        // Same address and command as on channel 0, but 0xBEEF instead of 0x1234: a request routed
        // to the wrong channel shows in the data.
        SmbusDevice other;
        other.registers[0x8B] = reg(kWord, kRo, 0xBEEF);
        m.add_device(1, 0x40, other);
    }

    // One request; its single reply frame, decoded. The size field must
    // match the payload that follows.
    Reply send(uint32_t message, const Bytes& payload) {
        // The frame is four identifier bytes, one status byte and two size bytes, all high byte
        // first, then the payload. That makes seven bytes the shortest valid reply.
        Bytes raw = send_raw(message, payload);
        Reply r;
        // The decoding below indexes up to raw[6], so a short frame has to leave here. ADD_FAILURE
        // is used because the ASSERT macros can't be used in a function that returns a value.
        if (raw.size() < 7) {
            ADD_FAILURE() << "reply of " << raw.size() << " bytes";
            return r;
        }
        r.message = uint32_t(raw[0]) << 24 | uint32_t(raw[1]) << 16 | uint32_t(raw[2]) << 8 | raw[3];
        r.status = raw[4];
        // A word read, for example, gives nine raw bytes and a size field of 0x0002, and 9 - 7 =
        // 2. A refusal has seven bytes and size 0.
        EXPECT_EQ(size_t(raw[5] << 8 | raw[6]), raw.size() - 7);
        EXPECT_EQ(r.message, message) << "a reply carries the request's identifier";
        r.payload.assign(raw.begin() + 7, raw.end());
        return r;
    }
    // Returns the frame undecoded, for tests that compare header bytes literally; send builds on
    // it.
    Bytes send_raw(uint32_t message, const Bytes& payload) {
        const std::vector<Bytes> out = port.request(m, message, payload);
        EXPECT_EQ(out.size(), 1u) << "one reply per request";
        // EXPECT_EQ reports a missing reply but does not stop, and front() on an empty vector is
        // undefined. The empty result makes send report a short reply instead.
        return out.empty() ? Bytes{} : out.front();
    }
    uint8_t status(uint32_t message, const Bytes& payload) { return send(message, payload).status; }

    // Hard init at 100 kHz, own address 0x10.
    void init(uint8_t ch) { ASSERT_EQ(status(kSmInit, {ch, 0x00, 0x01, 0x86, 0xA0, 0x10}), 0); }
    // The ASSERT in init leaves init only. If channel 0 fails to come up the failure is recorded,
    // yet channel 1 is still tried and the calling test goes on.
    void init_both() {
        init(0);
        init(1);
    }

    // Every value of the supply at 0x40, to show that nothing changed.
    std::vector<Bytes> supply_state() const {
        // Flattens the device into byte strings so that one vector comparison covers it: the plain
        // byte and alert flag, then command and value of each plain register, then their blocks,
        // then the extended values. The switches that require or corrupt PEC are not part of it,
        // so a test may set those without disturbing the comparison.
        std::vector<Bytes> s;
        // A copy, so the snapshot is of one moment. The optional is dereferenced unchecked: call
        // this only while the device at 0x40 on channel 0 exists.
        const SmbusDevice d = *m.device(0, 0x40);
        s.push_back({d.plain, d.alert});
        for (const auto& [cmd, r] : d.registers) s.push_back({cmd, uint8_t(r.value), uint8_t(r.value >> 8)});
        for (const auto& [cmd, r] : d.registers) s.push_back(r.block);
        for (const auto& [key, r] : d.ext_registers) s.push_back({uint8_t(r.value), uint8_t(r.value >> 8)});
        return s;
    }

    SmbusModel m;
    FakePort port{{.allow = FakePort::kReply}};  // every answer is an unpadded reply frame
};

// Checks the neighbours just outside both ranges too: 0x038D and 0x039F bound the gap between
// them, which the model must leave unclaimed.
TEST_F(SmbusTest, ClaimsBothIdentifierRanges) {
    for (uint32_t id = 0x0380; id <= 0x038C; ++id) EXPECT_TRUE(m.handles(id)) << std::hex << id;
    for (uint32_t id = 0x03A0; id <= 0x03AF; ++id) EXPECT_TRUE(m.handles(id)) << std::hex << id;
    for (uint32_t id : {0x037Fu, 0x038Du, 0x039Fu, 0x03B0u, 0x0B00u}) EXPECT_FALSE(m.handles(id)) << std::hex << id;
}

// The payload is channel, four clock bytes high byte first, and own address, six bytes exactly.
// Both init identifiers are held to the same rules, with bad values and bad lengths answering
// status 5.
TEST_F(SmbusTest, HardInitChecksChannelAndClock) {
    struct Case {
        const char* what;
        uint32_t message;
        Bytes payload;
        uint8_t status;
    };
    // The clock rows sit right on the limits: 0x00002710 is 10000 and 0x00061A80 is 400000, both
    // accepted, while 9999 and 400001 are refused. So the range is inclusive at both ends.
    const Case cases[] = {
        {"100 kHz", kSmInit, {0, 0x00, 0x01, 0x86, 0xA0, 0x10}, 0},
        {"PMBus, channel 1", kPmInit, {1, 0x00, 0x01, 0x86, 0xA0, 0x10}, 0},
        {"lowest clock", kSmInit, {0, 0x00, 0x00, 0x27, 0x10, 0x10}, 0},
        {"highest clock", kPmInit, {0, 0x00, 0x06, 0x1A, 0x80, 0x10}, 0},
        {"clock 9999", kSmInit, {0, 0x00, 0x00, 0x27, 0x0F, 0x10}, 5},
        {"clock 400001", kPmInit, {0, 0x00, 0x06, 0x1A, 0x81, 0x10}, 5},
        {"channel 2", kSmInit, {2, 0x00, 0x01, 0x86, 0xA0, 0x10}, 5},
        {"5 bytes", kSmInit, {0, 0x00, 0x01, 0x86, 0xA0}, 5},
        {"7 bytes", kPmInit, {0, 0x00, 0x01, 0x86, 0xA0, 0x10, 0}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model per case, because a channel brought up by an earlier row would hide a wrong
        // acceptance or break the check that the other channel stays down.
        SmbusModel fresh;
        FakePort p{{.allow = FakePort::kReply}};
        const std::vector<Bytes> out = p.request(fresh, c.message, c.payload);
        ASSERT_EQ(out.size(), 1u);
        const Bytes& raw = out[0];
        ASSERT_EQ(raw.size(), 7u) << "no payload";
        // The identifiers used here fit in 16 bits, so the last two of the four identifier bytes
        // tell them apart.
        EXPECT_EQ(raw[2], uint8_t(c.message >> 8));
        EXPECT_EQ(raw[3], uint8_t(c.message));
        EXPECT_EQ(raw[4], c.status);
        const uint8_t ch = c.payload[0];
        if (c.status == 0) {
            const auto cfg = fresh.channel(ch);
            ASSERT_TRUE(cfg);
            // Rebuilds the clock from the request instead of listing it again: 0x00, 0x01, 0x86,
            // 0xA0 becomes 100000. The accepted rows have all four bytes.
            const uint32_t clock = uint32_t(c.payload[1]) << 24 | c.payload[2] << 16 | c.payload[3] << 8 | c.payload[4];
            EXPECT_EQ(cfg->clock_hz, clock);
            EXPECT_EQ(cfg->own_address, 0x10);
            // 1 - ch swaps 0 and 1, which works because accepted rows name only those channels.
            EXPECT_FALSE(fresh.channel(1 - ch)) << "the other channel stays down";
        } else {
            // Both channels are checked rather than the requested one, since a refused row may
            // name channel 2, and a bad request must not bring up either real channel.
            EXPECT_FALSE(fresh.channel(0));
            EXPECT_FALSE(fresh.channel(1));
        }
    }
}

// One well-formed request of every transaction kind, channel 0.
const std::pair<uint32_t, Bytes> kEveryTransaction[] = {
    {kQuick, {0, 0x40}},
    {kSend, {0, 0x40, 0x5A, 0}},
    {kReceive, {0, 0x40, 0}},
    {kSmWriteByte, {0, 0x40, 0x01, 0x07, 0}},
    {kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 0}},
    {kSmReadByte, {0, 0x40, 0x20, 0}},
    {kSmReadWord, {0, 0x40, 0x8B, 0}},
    {kProcess, {0, 0x40, 0x21, 0x12, 0x34, 0}},
    {kSmBlockWrite, {0, 0x40, 0x30, 1, 0, 0xAA}},
    {kSmBlockRead, {0, 0x40, 0x99, 0}},
    {kSmBlockProcess, {0, 0x40, 0x30, 1, 0, 0xAA}},
    {kSmAlert, {0}},
    {kPmWriteByte, {0, 0x40, 0x01, 0x07, 0}},
    {kPmReadByte, {0, 0x40, 0x20, 0}},
    {kPmSendByte, {0, 0x40, 0x03, 0}},
    {kPmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 0}},
    {kPmReadWord, {0, 0x40, 0x8B, 0}},
    {kWriteByteExt, {0, 0x40, 0xFE, 0x01, 0x07, 0}},
    {kReadByteExt, {0, 0x40, 0xFE, 0x01, 0}},
    {kWriteWordExt, {0, 0x40, 0xFE, 0x10, 0xAB, 0xCD, 0}},
    {kReadWordExt, {0, 0x40, 0xFE, 0x10, 0}},
    {kPmBlockWrite, {0, 0x40, 0x30, 1, 0, 0xAA}},
    {kPmBlockRead, {0, 0x40, 0x99, 0}},
    {kPmBlockProcess, {0, 0x40, 0x30, 1, 0, 0xAA}},
    {kGroup, {0, 1, 0, 1, 0x40, 0x01, 0x07}},
    {kPmAlert, {0}},
    {kControl, {0, 1}},
};

// Status 4 means the channel has had no hard init. Channel 1 is up throughout, so a model that
// kept one shared flag for both channels would answer 0 here and fail.
TEST_F(SmbusTest, EveryTransactionWaitsForTheChannelsHardInit) {
    init(1);  // the other channel
    const auto before = supply_state();
    for (const auto& [message, payload] : kEveryTransaction) {
        SCOPED_TRACE(testing::Message() << std::hex << message);
        const Reply r = send(message, payload);
        EXPECT_EQ(r.status, 4);
        EXPECT_TRUE(r.payload.empty());
    }
    // A request refused with status 4 leaves no entry in the transaction log, unlike one that is
    // refused for a missing device or a bad command.
    EXPECT_TRUE(m.transactions().empty()) << "nothing went on the bus";
    EXPECT_EQ(supply_state(), before);
    // The refused control request must not leave its value behind for a later init to expose.
    EXPECT_FALSE(m.control(0));
}

// The counterpart of the test above, with the same table: it proves that those requests are well
// formed, so their status 4 came from the channel alone. They run in sequence on one model, and
// the alert queries answer 0 because no device has raised its alert.
TEST_F(SmbusTest, EveryTransactionRunsOnceTheChannelIsUp) {
    init(0);
    for (const auto& [message, payload] : kEveryTransaction) {
        SCOPED_TRACE(testing::Message() << std::hex << message);
        EXPECT_EQ(status(message, payload), 0);
    }
}

// Fixes the order of checks: shape first, channel setup second. With no channel up, a malformed
// request still answers 5 and not 4.
TEST_F(SmbusTest, MalformedRequestsAreRefusedBeforeAnythingElse) {
    // Most rows are one byte off a valid request, or name a channel or address out of range. The
    // group row has two bytes where the header alone takes three: channel, record count and PEC
    // flag.
    const std::pair<uint32_t, Bytes> cases[] = {
        {kQuick, {0, 0x40, 0}},
        {kSend, {0, 0x40, 0x5A}},
        {kReceive, {0, 0x40}},
        {kSmWriteWord, {0, 0x40, 0x21, 0x12, 0}},
        {kPmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 0, 0}},
        {kSmReadByte, {0, 0x40, 0x20}},
        {kReadWordExt, {0, 0x40, 0xFE, 0x10}},
        {kWriteWordExt, {0, 0x40, 0xFE, 0x10, 0xAB, 0}},
        {kSmBlockWrite, {0, 0x40, 0x30, 3, 0, 0xAA, 0xBB}},  // count 3, two bytes
        {kSmBlockWrite, {0, 0x40, 0x30, 1, 0, 0xAA, 0xBB}},  // count 1, two bytes
        {kSmBlockProcess, {0, 0x40, 0x30, 0}},               // no count
        {kSmReadWord, {2, 0x40, 0x8B, 0}},                   // channel 2
        {kSmReadWord, {0, 0x80, 0x8B, 0}},                   // not a 7-bit address
        {kSmReadWord, {}},
        {kSmAlert, {0, 0}},
        {kPmAlert, {2}},
        {kControl, {0}},
        {kControl, {2, 1}},
        {kGroup, {0, 0}},
    };
    for (const auto& [message, payload] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << message << " of " << payload.size() << " bytes");
        const Reply r = send(message, payload);
        EXPECT_EQ(r.status, 5) << "before hard init too";
        EXPECT_TRUE(r.payload.empty());
    }
    // The same rows again with both channels up, so the refusal can't come from missing setup. Now
    // a leak would also have devices to reach, which is why the log and the supply's state are
    // compared afterwards.
    init_both();
    const auto before = supply_state();
    for (const auto& [message, payload] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << message << " of " << payload.size() << " bytes");
        EXPECT_EQ(status(message, payload), 5);
    }
    EXPECT_TRUE(m.transactions().empty());
    EXPECT_EQ(supply_state(), before);
}

TEST_F(SmbusTest, PmbusBlocksStopAt32BytesSmbusBlocksAt255) {
    init(0);
    // A block request is channel, address, command, count and PEC flag, then the data from byte 5.
    // Count 33 matches the 33 data bytes that follow, so the length limit is the only reason left
    // to refuse it.
    Bytes pm{0, 0x40, 0x30, 33, 0};
    pm.resize(5 + 33, 0x5A);
    EXPECT_EQ(status(kPmBlockWrite, pm), 5);
    // Count and data shrink together; changing only one of them would make the request malformed
    // and give status 5 again.
    pm[3] = 32;
    pm.pop_back();
    EXPECT_EQ(status(kPmBlockWrite, pm), 0);
    EXPECT_EQ(m.block(0, 0x40, 0x30), Bytes(32, 0x5A));

    // 255 is the largest count one byte can hold. The rising data, 0 to 254, would reveal a block
    // that was cut, shifted or reordered on its way back.
    Bytes sm{0, 0x40, 0x30, 255, 0};
    for (int i = 0; i < 255; ++i) sm.push_back(uint8_t(i));
    EXPECT_EQ(status(kSmBlockWrite, sm), 0);
    const Reply r = send(kSmBlockRead, {0, 0x40, 0x30, 0});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.payload, Bytes(sm.begin() + 5, sm.end()));

    // A count of 0 is a valid write, not a malformed one: it replaces the 255 bytes stored above,
    // and the block then reads back empty.
    EXPECT_EQ(status(kSmBlockWrite, {0, 0x40, 0x30, 0, 0}), 0) << "an empty block";
    EXPECT_EQ(send(kPmBlockRead, {0, 0x40, 0x30, 0}).payload, Bytes{});
}

TEST_F(SmbusTest, ReadWordReplyFrameIsLowByteFirst) {
    init(0);
    // Read left to right: identifier 0x00000387, status 0, size 0x0002, then 0x1234 as 0x34, 0x12.
    // Header fields go high byte first while register data keeps bus order.
    EXPECT_EQ(send_raw(kSmReadWord, {0, 0x40, 0x8B, 0}), (Bytes{0x00, 0x00, 0x03, 0x87, 0, 0x00, 0x02, 0x34, 0x12}));
    // A refusal still carries the full seven-byte header, with size 0 and no data.
    EXPECT_EQ(send_raw(kPmReadWord, {1, 0x40, 0x8B, 0}), (Bytes{0x00, 0x00, 0x03, 0xA5, 4, 0x00, 0x00}))
        << "channel 1 not set up";
    init(1);
    // The request sets its PEC flag, yet the reply holds just the two data bytes: the PEC is not
    // handed on to the requester.
    EXPECT_EQ(send_raw(kPmReadWord, {1, 0x40, 0x8B, 1}), (Bytes{0x00, 0x00, 0x03, 0xA5, 0, 0x00, 0x02, 0xEF, 0xBE}))
        << "channel 1 has its own device at 0x40";
}

TEST_F(SmbusTest, ReadsAnswerTheRegisterInBusOrder) {
    init(0);
    struct Case {
        uint32_t message;
        Bytes payload;
        Bytes answer;
    };
    // Rows with the PEC flag set expect the same data as those without. Block replies carry only
    // the data, with no count byte in front; the length is in the frame's size field. The last row
    // reads an empty block, which is a success with no payload.
    const Case reads[] = {
        {kReceive, {0, 0x40, 0}, {0x5C}},
        {kSmReadByte, {0, 0x40, 0x20, 0}, {0x17}},
        {kPmReadByte, {0, 0x40, 0x01, 1}, {0x80}},
        {kSmReadWord, {0, 0x40, 0x21, 0}, {0x00, 0x02}},
        {kPmReadWord, {0, 0x40, 0x8B, 0}, {0x34, 0x12}},
        {kReadByteExt, {0, 0x40, 0xFE, 0x01, 0}, {0x11}},
        {kSmBlockRead, {0, 0x40, 0x99, 0}, {0x50, 0x45, 0x4C, 0x42, 0x49, 0x4E}},
        {kPmBlockRead, {0, 0x40, 0x99, 1}, {0x50, 0x45, 0x4C, 0x42, 0x49, 0x4E}},
        {kSmBlockRead, {0, 0x41, 0x99, 0}, {}},
    };
    for (const Case& c : reads) {
        // Every row has at least three bytes, so payload[2] exists; for a receive byte it is the
        // PEC flag and not a command.
        SCOPED_TRACE(testing::Message() << std::hex << c.message << " cmd " << int(c.payload[2]));
        const Reply r = send(c.message, c.payload);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.payload, c.answer);
    }
}

// Requests give a word high byte first, the reverse of replies and of the bus: 0x12, 0x34 in the
// request stores 0x1234, and a later read answers 0x34, 0x12. The stored values are read from the
// model directly, so a mistake in the read path can't cancel one in the write path.
TEST_F(SmbusTest, WritesTakeWordsHighByteFirstFromTheRequest) {
    init(0);
    EXPECT_EQ(status(kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 0}), 0);
    EXPECT_EQ(m.value(0, 0x40, 0x21), 0x1234);
    EXPECT_EQ(status(kPmWriteWord, {0, 0x41, 0x21, 0xAB, 0xCD, 1}), 0);
    EXPECT_EQ(m.value(0, 0x41, 0x21), 0xABCD);
    EXPECT_EQ(status(kSmWriteByte, {0, 0x40, 0x01, 0x07, 0}), 0);
    EXPECT_EQ(m.value(0, 0x40, 0x01), 0x07);
    EXPECT_EQ(status(kPmWriteByte, {0, 0x41, 0x01, 0x42, 0}), 0);
    EXPECT_EQ(m.value(0, 0x41, 0x01), 0x42);
    EXPECT_EQ(status(kSend, {0, 0x40, 0xA5, 0}), 0);
    EXPECT_EQ(m.plain_byte(0, 0x40), 0xA5);
    EXPECT_EQ(status(kSmBlockWrite, {0, 0x40, 0x30, 3, 0, 0x0A, 0x0B, 0x0C}), 0);
    EXPECT_EQ(m.block(0, 0x40, 0x30), (Bytes{0x0A, 0x0B, 0x0C}));
    // Same command byte, 0x01, as the plain write above; afterwards the extended register has 0x99
    // and the plain one still has 0x07.
    EXPECT_EQ(status(kWriteByteExt, {0, 0x40, 0xFE, 0x01, 0x99, 0}), 0);
    EXPECT_EQ(m.ext_value(0, 0x40, 0xFE, 0x01), 0x99);
    EXPECT_EQ(m.value(0, 0x40, 0x01), 0x07) << "the plain register space is another";
    EXPECT_EQ(status(kQuick, {0, 0x41}), 0);
    EXPECT_EQ(status(kPmSendByte, {0, 0x41, 0x01, 0}), 0) << "a writable command takes a send byte";
    EXPECT_EQ(m.value(0, 0x41, 0x01), 0x42) << "and keeps its value";
}

TEST_F(SmbusTest, RefusalsAnswerTheirCodeAndChangeNothing) {
    init_both();
    struct Case {
        const char* what;
        uint32_t message;
        Bytes payload;
        uint8_t status;
    };
    // Status 1 means no device answered at that address on that channel. Status 2 means the device
    // is there but rejects the command, because it is unknown in that register space, its kind
    // doesn't match the request, or its access mode forbids it. Process calls both write and read,
    // so read-only and write-only registers refuse them alike.
    const Case cases[] = {
        {"quick, nobody there", kQuick, {0, 0x42}, 1},
        {"send byte, nobody there", kSend, {0, 0x42, 0x01, 0}, 1},
        {"write word, nobody there", kSmWriteWord, {0, 0x42, 0x21, 0x12, 0x34, 0}, 1},
        {"device on the other channel only", kSmWriteWord, {1, 0x41, 0x21, 0x12, 0x34, 0}, 1},
        {"group, nobody there", kGroup, {0, 1, 0, 1, 0x42, 0x01, 0x07}, 1},
        {"unknown command", kSmReadWord, {0, 0x40, 0x77, 0}, 2},
        {"unknown send byte", kPmSendByte, {0, 0x40, 0x77, 0}, 2},
        {"send byte to read-only", kPmSendByte, {0, 0x40, 0x20, 0}, 2},
        {"write word to read-only", kSmWriteWord, {0, 0x40, 0x8B, 0x00, 0x01, 0}, 2},
        {"write byte to read-only", kPmWriteByte, {0, 0x40, 0x20, 0x01, 0}, 2},
        {"block write to read-only", kSmBlockWrite, {0, 0x40, 0x99, 1, 0, 0x41}, 2},
        {"read word of write-only", kSmReadWord, {0, 0x40, 0x40, 0}, 2},
        {"process call on read-only", kProcess, {0, 0x40, 0x8B, 0x00, 0x01, 0}, 2},
        {"process call on write-only", kProcess, {0, 0x40, 0x40, 0x00, 0x01, 0}, 2},
        {"block process call on read-only", kSmBlockProcess, {0, 0x40, 0x99, 1, 0, 0x41}, 2},
        {"write byte to a word", kSmWriteByte, {0, 0x40, 0x21, 0x07, 0}, 2},
        {"read word of a byte", kPmReadWord, {0, 0x40, 0x01, 0}, 2},
        {"block read of a word", kSmBlockRead, {0, 0x40, 0x21, 0}, 2},
        {"write word to a block", kPmWriteWord, {0, 0x40, 0x30, 0x00, 0x01, 0}, 2},
        {"process call on a byte", kProcess, {0, 0x40, 0x01, 0x00, 0x01, 0}, 2},
        {"extended code unknown", kReadWordExt, {0, 0x40, 0xFD, 0x10, 0}, 2},
        {"plain command has no extended twin", kReadByteExt, {0, 0x40, 0xFE, 0x20, 0}, 2},
        {"extended command is not plain", kSmReadWord, {0, 0x40, 0x10, 0}, 2},
    };
    const auto before = supply_state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = send(c.message, c.payload);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.payload.empty());
        // These requests are well formed and the channels are up, so they are logged, unlike
        // requests refused with 4 or 5.
        ASSERT_FALSE(m.transactions().empty()) << "the address went on the bus";
        const SmbusTransaction t = m.transactions().back();
        EXPECT_EQ(t.status, c.status);
        // The entry records the outcome but no bus bytes when the device is missing or rejects the
        // command.
        EXPECT_TRUE(t.bus.empty());
    }
    EXPECT_EQ(supply_state(), before);
    // One row writes 0x1234 to 0x41 on channel 1, where no such device exists; this shows that it
    // didn't fall through to the device at 0x41 on channel 0.
    EXPECT_EQ(m.value(0, 0x41, 0x21), 0);
}

TEST_F(SmbusTest, ProcessCallsAnswerWhatTheDeviceMakesOfTheWrite) {
    init(0);
    Reply r = send(kProcess, {0, 0x40, 0x21, 0x12, 0x34, 0});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.payload, (Bytes{0x34, 0x12})) << "a word register echoes the word";
    EXPECT_EQ(m.value(0, 0x40, 0x21), 0x1234);

    // The inverse of 0x1234 is 0xEDCB, sent low byte first as 0xCB, 0xED. The register keeps the
    // inverted word, not the one written, so a plain read word afterwards gives the same answer.
    r = send(kProcess, {0, 0x40, 0x50, 0x12, 0x34, 0});
    EXPECT_EQ(r.payload, (Bytes{0xCB, 0xED})) << "a process register answers it inverted";
    EXPECT_EQ(m.value(0, 0x40, 0x50), 0xEDCB);
    EXPECT_EQ(send(kSmReadWord, {0, 0x40, 0x50, 0}).payload, (Bytes{0xCB, 0xED}));

    // For blocks the answer is the written bytes reversed, while the register keeps them in the
    // order written. SMBus and PMBus requests share this behaviour.
    for (uint32_t message : {kSmBlockProcess, kPmBlockProcess}) {
        SCOPED_TRACE(testing::Message() << std::hex << message);
        r = send(message, {0, 0x40, 0x30, 3, 0, 0x01, 0x02, 0x03});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.payload, (Bytes{0x03, 0x02, 0x01}));
        EXPECT_EQ(m.block(0, 0x40, 0x30), (Bytes{0x01, 0x02, 0x03}));
    }
}

TEST_F(SmbusTest, PecCoversTheWholeTransactionOnTheBus) {
    init(0);
    struct Case {
        const char* what;
        uint32_t message;
        Bytes payload;
        Bytes bus;  // as the bus carries it, without the PEC byte
    };
    // Bus bytes start with the address shifted left by one, with the low bit set for reading: 0x40
    // gives 0x80 to write and 0x81 to read, 0x41 gives 0x82. Reads with a command repeat the
    // address after it, and blocks carry their count. The rows depend on their order: receive byte
    // expects the 0x5A that the earlier send byte stored, not the supply's initial 0x5C. Any
    // non-zero flag asks for PEC, as the 0xFF row shows.
    const Case cases[] = {
        {"write word", kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 1}, {0x80, 0x21, 0x34, 0x12}},
        {"PMBus write word", kPmWriteWord, {0, 0x41, 0x21, 0x12, 0x34, 0xFF}, {0x82, 0x21, 0x34, 0x12}},
        {"write byte", kPmWriteByte, {0, 0x40, 0x01, 0x07, 1}, {0x80, 0x01, 0x07}},
        {"send byte", kSend, {0, 0x40, 0x5A, 1}, {0x80, 0x5A}},
        {"send byte of a command", kPmSendByte, {0, 0x40, 0x03, 1}, {0x80, 0x03}},
        {"receive byte", kReceive, {0, 0x40, 1}, {0x81, 0x5A}},
        {"read byte", kSmReadByte, {0, 0x40, 0x20, 1}, {0x80, 0x20, 0x81, 0x17}},
        {"read word", kSmReadWord, {0, 0x40, 0x8B, 1}, {0x80, 0x8B, 0x81, 0x34, 0x12}},
        {"block write", kSmBlockWrite, {0, 0x40, 0x30, 2, 1, 0xAA, 0xBB}, {0x80, 0x30, 0x02, 0xAA, 0xBB}},
        {"block read", kPmBlockRead, {0, 0x40, 0x99, 1}, {0x80, 0x99, 0x81, 0x06, 0x50, 0x45, 0x4C, 0x42, 0x49, 0x4E}},
        {"process call", kProcess, {0, 0x40, 0x21, 0x12, 0x34, 1}, {0x80, 0x21, 0x34, 0x12, 0x81, 0x34, 0x12}},
        {"block process call",
         kSmBlockProcess,
         {0, 0x40, 0x30, 2, 1, 0x01, 0x02},
         {0x80, 0x30, 0x02, 0x01, 0x02, 0x81, 0x02, 0x02, 0x01}},
        {"extended write word", kWriteWordExt, {0, 0x40, 0xFE, 0x10, 0xAB, 0xCD, 1}, {0x80, 0xFE, 0x10, 0xCD, 0xAB}},
        {"extended read byte", kReadByteExt, {0, 0x40, 0xFE, 0x01, 1}, {0x80, 0xFE, 0x01, 0x81, 0x11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each row so that exactly one entry must appear, which also catches a
        // transaction logged twice.
        m.clear_transactions();
        EXPECT_EQ(status(c.message, c.payload), 0);
        const auto log = m.transactions();
        ASSERT_EQ(log.size(), 1u);
        const SmbusTransaction& t = log[0];
        EXPECT_EQ(t.message, c.message);
        EXPECT_EQ(t.bus, c.bus);
        EXPECT_TRUE(t.pec_requested);
        // Computed from the expected bytes with the reference above, so the model's own CRC code
        // plays no part in the expected value.
        EXPECT_EQ(t.pec, pec_of(c.bus));
        EXPECT_EQ(t.status, 0);
    }
    // A reference transaction, as a literal.
    EXPECT_EQ(status(kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 1}), 0);
    EXPECT_EQ(m.transactions().back().pec, 0xCA);
    EXPECT_EQ(status(kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 0}), 0);
    EXPECT_FALSE(m.transactions().back().pec_requested);
    EXPECT_EQ(m.transactions().back().pec, 0) << "no PEC asked for";
}

TEST_F(SmbusTest, TransactionLogTellsWhoWasAskedWhat) {
    init_both();
    EXPECT_EQ(status(kWriteWordExt, {0, 0x40, 0xFE, 0x10, 0xAB, 0xCD, 0}), 0);
    EXPECT_EQ(status(kPmReadWord, {1, 0x40, 0x8B, 0}), 0);
    EXPECT_EQ(status(kQuick, {0, 0x41}), 0);
    // Entries appear in the order of the requests, and a single log serves both channels.
    const auto log = m.transactions();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].channel, 0);
    EXPECT_EQ(log[0].address, 0x40);
    EXPECT_EQ(log[0].ext, std::optional<uint8_t>(0xFE));
    EXPECT_EQ(log[0].command, std::optional<uint8_t>(0x10));
    // The written data is listed in bus order, low byte first, although the request gave 0xAB
    // before 0xCD. Extension code and command are kept in their own fields and not repeated here.
    EXPECT_EQ(log[0].written, (Bytes{0xCD, 0xAB}));
    EXPECT_TRUE(log[0].read.empty());
    EXPECT_EQ(log[1].channel, 1);
    EXPECT_EQ(log[1].message, 0x03A5u);
    EXPECT_FALSE(log[1].ext);
    EXPECT_EQ(log[1].read, (Bytes{0xEF, 0xBE}));
    // Command is optional so that a transaction without one, such as a quick command, isn't
    // mistaken for command 0.
    EXPECT_FALSE(log[2].command);
    // A quick command is the address byte alone, 0x41 shifted left by one with the read bit clear.
    EXPECT_EQ(log[2].bus, Bytes{0x82});
}

TEST_F(SmbusTest, CorruptDevicePecFailsTheTransactionAndTheWrite) {
    init(0);
    m.set_corrupt_pec(0, 0x40, true);
    // Taken before the alert is raised below; since the snapshot includes the alert flag, the flag
    // has to be lowered again before the comparison.
    const auto before = supply_state();
    // Writes, process calls and reads all ask for PEC here, and all must end in status 3. A write
    // has to be checked before it is stored, or the state comparison at the end would fail.
    const std::pair<uint32_t, Bytes> with_pec[] = {
        {kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 1}},
        {kPmWriteByte, {0, 0x40, 0x01, 0x07, 1}},
        {kSend, {0, 0x40, 0x01, 1}},
        {kPmSendByte, {0, 0x40, 0x03, 1}},
        {kSmBlockWrite, {0, 0x40, 0x30, 1, 1, 0xAA}},
        {kProcess, {0, 0x40, 0x50, 0x12, 0x34, 1}},
        {kPmBlockProcess, {0, 0x40, 0x30, 1, 1, 0xAA}},
        {kWriteWordExt, {0, 0x40, 0xFE, 0x10, 0xAB, 0xCD, 1}},
        {kSmReadWord, {0, 0x40, 0x8B, 1}},
        {kReceive, {0, 0x40, 1}},
        {kPmBlockRead, {0, 0x40, 0x99, 1}},
    };
    // Gives the send byte of 0x03 in the table something to clear, so that a clear that took
    // effect despite the bad PEC would be noticed.
    m.set_alert(0, 0x40, true);
    for (const auto& [message, payload] : with_pec) {
        SCOPED_TRACE(testing::Message() << std::hex << message);
        const Reply r = send(message, payload);
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.payload.empty()) << "read data that fails its PEC is not delivered";
        const SmbusTransaction t = m.transactions().back();
        EXPECT_EQ(t.status, 3);
        EXPECT_EQ(t.pec, pec_of(t.bus)) << "the adapter's own PEC is still the right one";
    }
    EXPECT_TRUE(m.device(0, 0x40)->alert) << "a clear faults that failed its PEC clears nothing";
    m.set_alert(0, 0x40, false);
    EXPECT_EQ(supply_state(), before);

    // The same device with the PEC flag at 0 accepts the write: the corruption matters only when
    // the request asks for PEC.
    EXPECT_EQ(status(kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 0}), 0) << "without PEC nothing is checked";
    EXPECT_EQ(m.value(0, 0x40, 0x21), 0x1234);
    EXPECT_EQ(status(kSmWriteWord, {0, 0x41, 0x21, 0x12, 0x34, 1}), 0) << "only that device";
    m.set_corrupt_pec(0, 0x40, false);
    EXPECT_EQ(status(kSmWriteWord, {0, 0x40, 0x21, 0x56, 0x78, 1}), 0);
    EXPECT_EQ(m.value(0, 0x40, 0x21), 0x5678);
}

TEST_F(SmbusTest, DeviceRequiringPecRefusesWritesWithoutIt) {
    init(0);
    m.set_require_pec(0, 0x40, true);
    const auto before = supply_state();
    // Process calls count as writes here because they change the register. Each row would succeed
    // on this device with its PEC flag set to non-zero, so status 3 comes from the missing PEC
    // alone.
    const std::pair<uint32_t, Bytes> writes[] = {
        {kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 0}},
        {kSmWriteByte, {0, 0x40, 0x01, 0x07, 0}},
        {kSend, {0, 0x40, 0x01, 0}},
        {kPmSendByte, {0, 0x40, 0x01, 0}},
        {kPmBlockWrite, {0, 0x40, 0x30, 1, 0, 0xAA}},
        {kProcess, {0, 0x40, 0x21, 0x12, 0x34, 0}},
        {kSmBlockProcess, {0, 0x40, 0x30, 1, 0, 0xAA}},
        {kWriteByteExt, {0, 0x40, 0xFE, 0x01, 0x07, 0}},
        {kGroup, {0, 1, 0, 2, 0x40, 0x21, 0x34, 0x12}},
    };
    for (const auto& [message, payload] : writes) {
        SCOPED_TRACE(testing::Message() << std::hex << message);
        EXPECT_EQ(status(message, payload), 3);
    }
    EXPECT_EQ(supply_state(), before);
    EXPECT_EQ(status(kSmReadWord, {0, 0x40, 0x8B, 0}), 0) << "reads need no PEC";
    // The quick request is just channel and address and has no PEC flag to set, so the requirement
    // can't apply to it.
    EXPECT_EQ(status(kQuick, {0, 0x40}), 0) << "a quick command carries none";
    EXPECT_EQ(status(kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 1}), 0);
    EXPECT_EQ(m.value(0, 0x40, 0x21), 0x1234);
}

// Group records: L, address, command, L data bytes.
Bytes group(uint8_t pec, const std::vector<Bytes>& records) {
    // The header is channel 0, record count and one PEC flag for the whole request. Records are
    // appended as given, with their length bytes unchecked, so that tests can build broken
    // requests with the same helper.
    Bytes p{0, uint8_t(records.size()), pec};
    for (const Bytes& r : records) p.insert(p.end(), r.begin(), r.end());
    return p;
}

TEST_F(SmbusTest, GroupCommandWritesEveryDeviceInOneRequest) {
    init(0);
    // Three records for two devices: 0x41 appears twice, once for a byte and once for a block, and
    // both writes must take effect.
    const Bytes p = group(1, {{2, 0x40, 0x21, 0x34, 0x12}, {1, 0x41, 0x01, 0x07}, {3, 0x41, 0x99, 1, 2, 3}});
    // Three header bytes, then three plus L per record: with L of 2, 1 and 3 that makes 18 bytes.
    EXPECT_EQ(p.size(), 3u + 5 + 4 + 6);
    const Reply r = send(kGroup, p);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.payload.empty());
    // Group data is already in bus order, so 0x34, 0x12 stores 0x1234. The plain write word
    // request takes the same value as 0x12, 0x34; code shared by the two must not swap bytes for
    // both.
    EXPECT_EQ(m.value(0, 0x40, 0x21), 0x1234) << "data byte 0 is the low byte";
    EXPECT_EQ(m.value(0, 0x41, 0x01), 0x07);
    EXPECT_EQ(m.block(0, 0x41, 0x99), (Bytes{1, 2, 3}));
    // One log entry per record, each with its own bus bytes and a PEC over those bytes only, not
    // one running over the whole request.
    const auto log = m.transactions();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].bus, (Bytes{0x80, 0x21, 0x34, 0x12}));
    EXPECT_EQ(log[0].pec, 0xCA);
    EXPECT_EQ(log[1].bus, (Bytes{0x82, 0x01, 0x07}));
    EXPECT_EQ(log[1].pec, pec_of({0x82, 0x01, 0x07}));
    EXPECT_EQ(log[2].address, 0x41);
    EXPECT_EQ(log[2].message, 0x03ADu);

    EXPECT_EQ(status(kGroup, group(0, {})), 0) << "no records";
}

TEST_F(SmbusTest, GroupCommandIsAllOrNothing) {
    init(0);
    // Valid by itself and placed first in every case. A model that wrote records while still
    // parsing would turn register 0x21 from 0x0200 into 0x1234 before it met the bad part.
    const Bytes first{2, 0x40, 0x21, 0x34, 0x12};
    struct Case {
        const char* what;
        Bytes payload;
        uint8_t status;
    };
    // The second record announces two data bytes and has one.
    Bytes truncated = group(0, {first, {2, 0x41, 0x21, 0x01}});
    Bytes trailing = group(0, {first});
    trailing.push_back(0);
    // The count is patched after building, so the records are intact and only the count disagrees:
    // here 1 with two records present, below 2 with a single one.
    Bytes short_count = group(0, {first, {1, 0x41, 0x01, 0x07}});
    short_count[1] = 1;
    Bytes long_count = group(0, {first});
    long_count[1] = 2;
    Bytes over32{2, 0x41, 0x99};
    // Extends the record to its three leading bytes plus 33 data bytes and sets its length to
    // match. It is therefore complete, and only the limit of 32 can refuse it.
    over32.resize(3 + 33, 0x11);
    over32[0] = 33;
    const Case cases[] = {
        {"second device missing", group(0, {first, {1, 0x42, 0x01, 0x07}}), 1},
        {"second command missing", group(0, {first, {1, 0x41, 0x77, 0x07}}), 2},
        {"second command read-only", group(0, {first, {2, 0x41, 0x8B, 0x00, 0x01}}), 2},
        {"word register given one byte", group(0, {first, {1, 0x41, 0x21, 0x07}}), 2},
        {"byte register given two bytes", group(0, {first, {2, 0x41, 0x01, 0x07, 0x08}}), 2},
        {"length 0", group(0, {first, {0, 0x41, 0x01}}), 5},
        {"length 33", group(0, {first, over32}), 5},
        {"record truncated", truncated, 5},
        {"byte after the last record", trailing, 5},
        {"fewer records than bytes", short_count, 5},
        {"more records than bytes", long_count, 5},
        {"address above 0x7F", group(0, {first, {1, 0xC1, 0x01, 0x07}}), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status(kGroup, c.payload), c.status);
        EXPECT_EQ(m.value(0, 0x40, 0x21), 0x0200) << "the first record is not applied";
    }
    // Only the second device fails its PEC, yet the first, whose record was good, must not be
    // written either.
    m.set_corrupt_pec(0, 0x41, true);
    EXPECT_EQ(status(kGroup, group(1, {first, {1, 0x41, 0x01, 0x07}})), 3);
    EXPECT_EQ(m.value(0, 0x40, 0x21), 0x0200);
    EXPECT_EQ(m.value(0, 0x41, 0x01), 0x00);
    // The log also holds the entries of the cases above, so this covers them all: a good first
    // record carries the failure of its request and not a 0 of its own.
    for (const SmbusTransaction& t : m.transactions()) EXPECT_NE(t.status, 0) << "every record shares the outcome";
}

TEST_F(SmbusTest, ExtendedCommandsHaveTheirOwnRegisterSpace) {
    init(0);
    EXPECT_EQ(status(kWriteWordExt, {0, 0x40, 0xFE, 0x10, 0xAB, 0xCD, 0}), 0);
    EXPECT_EQ(m.ext_value(0, 0x40, 0xFE, 0x10), 0xABCD);
    EXPECT_EQ(send(kReadWordExt, {0, 0x40, 0xFE, 0x10, 0}).payload, (Bytes{0xCD, 0xAB}));
    // The pair 0xFE, 0x10 exists, but neither a lookup without the extension code nor one with
    // another code may find it.
    EXPECT_EQ(status(kPmReadWord, {0, 0x40, 0x10, 0}), 2) << "command 0x10 alone is not there";
    EXPECT_EQ(status(kWriteWordExt, {0, 0x40, 0xFD, 0x10, 0xAB, 0xCD, 0}), 2) << "another extension code";
    EXPECT_EQ(status(kWriteByteExt, {0, 0x40, 0xFE, 0x10, 0x01, 0}), 2) << "a word, not a byte";

    EXPECT_EQ(status(kWriteByteExt, {0, 0x40, 0xFE, 0x01, 0x5A, 0}), 0);
    EXPECT_EQ(send(kReadByteExt, {0, 0x40, 0xFE, 0x01, 0}).payload, Bytes{0x5A});
    EXPECT_EQ(send(kPmReadByte, {0, 0x40, 0x01, 0}).payload, Bytes{0x80}) << "command 0x01 is another register";
}

// For alert requests the status itself is the answer: 0 for no alert on the channel, 1 when a
// device holds one. The same 1 means that nobody answered in other transactions.
TEST_F(SmbusTest, AlertHoldsUntilTheDeviceClearsItsFaults) {
    init_both();
    EXPECT_EQ(send(kSmAlert, {0}).status, 0);
    m.set_alert(0, 0x41, true);
    // The second round shows that neither request, SMBus or PMBus, consumes the flag when it is
    // read.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status(kSmAlert, {0}), 1) << "reading the flag clears nothing";
        EXPECT_EQ(status(kPmAlert, {0}), 1);
    }
    EXPECT_EQ(status(kPmAlert, {1}), 0) << "the other channel";
    // Command 0x03 clears only the device it is addressed to. Neither device has a register 0x03,
    // so the command has to be recognised before the register lookup, which would answer 2.
    EXPECT_EQ(status(kPmSendByte, {0, 0x40, 0x03, 0}), 0);
    EXPECT_EQ(status(kSmAlert, {0}), 1) << "another device's clear faults";
    EXPECT_EQ(status(kPmSendByte, {0, 0x41, 0x03, 0}), 0) << "no register needed";
    EXPECT_EQ(status(kSmAlert, {0}), 0);
    EXPECT_FALSE(m.device(0, 0x41)->alert);

    m.set_alert(1, 0x40, true);
    EXPECT_EQ(status(kPmAlert, {1}), 1);
    m.set_alert(1, 0x40, false);
    EXPECT_EQ(status(kPmAlert, {1}), 0);
}

TEST_F(SmbusTest, ResetDropsChannelSetupAndControlButKeepsDevices) {
    init(0);
    EXPECT_EQ(send(kControl, {0, 0x01}).status, 0);
    // The optional separates a channel whose control was never set from one set to 0x00, as the
    // next two checks show.
    EXPECT_EQ(m.control(0), std::optional<uint8_t>(0x01));
    EXPECT_FALSE(m.control(1));
    EXPECT_EQ(status(kControl, {0, 0x00}), 0);
    EXPECT_EQ(m.control(0), std::optional<uint8_t>(0x00));
    EXPECT_EQ(status(kSmWriteWord, {0, 0x40, 0x21, 0x12, 0x34, 0}), 0);
    m.set_alert(0, 0x40, true);
    {
        // on_reset is called with the bench lock held. The braces release it right after, before
        // the further calls to the model.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    // The reset must not send anything through the port by itself.
    EXPECT_TRUE(port.out.empty());
    EXPECT_FALSE(m.channel(0));
    EXPECT_FALSE(m.control(0));
    EXPECT_EQ(m.value(0, 0x40, 0x21), 0x1234);
    EXPECT_TRUE(m.device(0, 0x40)->alert);
    // The log survives the reset, and its single entry is the write word: hard init and control
    // requests are not logged as transactions.
    EXPECT_EQ(m.transactions().size(), 1u);
    // The device kept its data, but the channel is down again and has to be initialised before the
    // value can be read.
    EXPECT_EQ(status(kSmReadWord, {0, 0x40, 0x21, 0}), 4);
    init(0);
    EXPECT_EQ(send(kSmReadWord, {0, 0x40, 0x21, 0}).payload, (Bytes{0x34, 0x12}));
}

// Two exception types are kept apart: invalid_argument for input that can't be valid, such as a
// channel, address, value or block out of range or an address in use, and out_of_range for a
// device or register that isn't there or isn't of the kind asked for.
TEST_F(SmbusTest, TestFacingCallsRefuseWhatNoDeviceCouldHold) {
    SmbusDevice bad_byte;
    bad_byte.registers[0x01] = reg(kByte, kRw, 0x100);
    SmbusDevice long_block;
    long_block.registers[0x99] = reg(kBlock, kRw, 0, Bytes(256, 0));
    SmbusDevice ext_block;
    // Refused although the block is empty: extended registers can't be blocks at all.
    ext_block.ext_registers[{0xFE, 0x99}] = reg(kBlock, kRw, 0);
    EXPECT_THROW(m.add_device(2, 0x10, {}), std::invalid_argument);
    EXPECT_THROW(m.add_device(0, 0x80, {}), std::invalid_argument);
    EXPECT_THROW(m.add_device(0, 0x40, {}), std::invalid_argument) << "taken";
    EXPECT_THROW(m.add_device(0, 0x10, bad_byte), std::invalid_argument);
    EXPECT_THROW(m.add_device(0, 0x10, long_block), std::invalid_argument);
    EXPECT_THROW(m.add_device(0, 0x10, ext_block), std::invalid_argument);
    // A device refused for one bad register must not be left behind at its address, not even in
    // part.
    EXPECT_FALSE(m.device(0, 0x10));
    m.add_device(1, 0x41, {});  // the same address on the other channel is free

    EXPECT_THROW(m.value(0, 0x42, 0x21), std::out_of_range);
    EXPECT_THROW(m.value(0, 0x40, 0x77), std::out_of_range);
    EXPECT_THROW(m.value(0, 0x40, 0x99), std::out_of_range) << "a block";
    EXPECT_THROW(m.block(0, 0x40, 0x21), std::out_of_range) << "a word";
    EXPECT_THROW(m.set_value(0, 0x40, 0x01, 0x100), std::invalid_argument);
    EXPECT_THROW(m.set_block(0, 0x40, 0x30, Bytes(256, 0)), std::invalid_argument);
    EXPECT_THROW(m.set_alert(1, 0x42, true), std::out_of_range);
    // Both registers are read-only on the bus, but the test-facing setters ignore the access mode;
    // it limits requests only. The reads below see the new values.
    m.set_value(0, 0x40, 0x8B, 0x0102);
    m.set_block(0, 0x40, 0x99, {'X'});
    init(0);
    EXPECT_EQ(send(kSmReadWord, {0, 0x40, 0x8B, 0}).payload, (Bytes{0x02, 0x01}));
    EXPECT_EQ(send(kSmBlockRead, {0, 0x40, 0x99, 0}).payload, Bytes{'X'});
    m.remove_device(0, 0x40);
    EXPECT_EQ(status(kSmReadWord, {0, 0x40, 0x8B, 0}), 1);
}

// Parses a complete document and hands over only its smbus section, so tests run the real table
// reader. The section pointer points into doc, which therefore has to outlive the configure call.
// The function returns void because ASSERT_NE needs that; if the section is missing, the model is
// left untouched.
void configure(SmbusModel& m, const std::string& text) {
    const toml::table doc = toml::parse(text);
    const toml::table* section = doc["adapters"]["smbus"].as_table();
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

// Holds no [adapters.smbus] header, so the caller has to put it in front. In TOML a registers
// entry belongs to the devices entry last opened, so moving blocks around moves registers to
// another device. Channel, access, plain byte and value are left out in places to exercise the
// defaults, and command 0x10 is defined both plain and extended.
const char* const kSupplyBench = R"(
[[adapters.smbus.devices]]
address = 0x40
[[adapters.smbus.devices.registers]]
command = 0x01
kind = "byte"
value = 0x80
[[adapters.smbus.devices.registers]]
command = 0x20
kind = "byte"
access = "ro"
value = 0x17
[[adapters.smbus.devices.registers]]
command = 0x21
kind = "word"
value = 0x1800
[[adapters.smbus.devices.registers]]
command = 0x8C
kind = "word"
access = "ro"
value = 0xF015
[[adapters.smbus.devices.registers]]
command = 0x99
kind = "block"
access = "ro"
value = "PELBIN"

[[adapters.smbus.devices]]
channel = 1
address = 0x22
plain = 0x33
require_pec = true
corrupt_pec = true
alert = true
[[adapters.smbus.devices.registers]]
command = 0x10
ext = 0xFE
kind = "word"
access = "wo"
[[adapters.smbus.devices.registers]]
command = 0x10
kind = "process"
[[adapters.smbus.devices.registers]]
command = 0x30
kind = "block"
value = [1, 2, 0xFF]
[[adapters.smbus.devices.registers]]
command = 0x31
kind = "block"
)";

TEST_F(SmbusTest, BenchTableDescribesTheDevices) {
    configure(m, std::string("[adapters.smbus]\n") + kSupplyBench);
    // 0x41 comes from SetUp and is not in the table, so its absence shows that the old devices
    // were dropped and not merged with the new ones.
    EXPECT_FALSE(m.device(0, 0x41)) << "the bench replaces the devices";
    init_both();
    EXPECT_EQ(send(kPmReadByte, {0, 0x40, 0x20, 0}).payload, Bytes{0x17});
    EXPECT_EQ(status(kPmWriteByte, {0, 0x40, 0x20, 0x00, 0}), 2) << "read-only";
    EXPECT_EQ(status(kPmWriteByte, {0, 0x40, 0x01, 0x00, 0}), 0) << "read-write by default";
    EXPECT_EQ(send(kPmReadWord, {0, 0x40, 0x21, 0}).payload, (Bytes{0x00, 0x18}));
    EXPECT_EQ(send(kPmReadWord, {0, 0x40, 0x8C, 0}).payload, (Bytes{0x15, 0xF0}));
    EXPECT_EQ(send(kPmBlockRead, {0, 0x40, 0x99, 0}).payload, (Bytes{0x50, 0x45, 0x4C, 0x42, 0x49, 0x4E}));
    // No plain byte is given for this device, so it defaults to 0; the channel, also left out,
    // defaulted to 0 as well.
    EXPECT_EQ(m.plain_byte(0, 0x40), 0);

    const SmbusDevice d = *m.device(1, 0x22);
    EXPECT_EQ(d.plain, 0x33);
    EXPECT_TRUE(d.require_pec);
    EXPECT_TRUE(d.corrupt_pec);
    EXPECT_TRUE(d.alert);
    ASSERT_EQ(d.ext_registers.count({0xFE, 0x10}), 1u);
    EXPECT_EQ(d.ext_registers.at({0xFE, 0x10}).access, SmbusAccess::WriteOnly);
    // An omitted value reads as 0 for a word, and as an empty block for register 0x31 below.
    EXPECT_EQ(d.ext_registers.at({0xFE, 0x10}).value, 0);
    EXPECT_EQ(d.registers.at(0x10).kind, SmbusKind::Process);
    EXPECT_EQ(d.registers.at(0x30).block, (Bytes{1, 2, 0xFF}));
    EXPECT_TRUE(d.registers.at(0x31).block.empty());
    // The alert raised by the table is live at once, and only on channel 1.
    EXPECT_EQ(status(kPmAlert, {1}), 1);
    EXPECT_EQ(status(kPmAlert, {0}), 0);

    configure(m, "[adapters.smbus]\n");
    EXPECT_FALSE(m.device(0, 0x40)) << "an empty section leaves no device";
}

TEST_F(SmbusTest, BenchTableRefusesWhatNoDeviceCouldBe) {
    // The pieces are joined into table bodies, where dev opens a device and r a register inside
    // it. Keys appended after dev belong to the device, those after r to the register.
    const std::string dev = "[[adapters.smbus.devices]]\naddress = 0x40\n";
    const std::string r = "[[adapters.smbus.devices.registers]]\n";
    struct Case {
        std::string body;
        const char* why;
    };
    // Each row pairs a table with a fragment its error message must contain. Messages print
    // numbers in decimal, so address 0x80 is reported as 128 and 0x40 as 64.
    const Case cases[] = {
        {"speed = 1\n", "unknown key 'speed'"},
        {"devices = 1\n", "array of tables"},
        {"[[adapters.smbus.devices]]\nchannel = 0\n", "missing 'address'"},
        {"[[adapters.smbus.devices]]\naddress = 0x80\n", "'address' = 128 outside 0..127"},
        {dev + "channel = 2\n", "'channel' = 2 outside 0..1"},
        {dev + "alert = 1\n", "'alert' must be true or false"},
        {dev + "plain = 256\n", "'plain' = 256 outside"},
        {dev + "name = \"psu\"\n", "unknown key 'name'"},
        {dev + dev, "address 64 already taken on channel 0"},
        {dev + r + "kind = \"byte\"\n", "missing 'command'"},
        {dev + r + "command = 1\n", "missing 'kind'"},
        {dev + r + "command = 1\nkind = \"dword\"\n", "'kind' must be"},
        {dev + r + "command = 1\nkind = \"byte\"\naccess = \"r\"\n", "'access' must be"},
        {dev + r + "command = 1\nkind = \"byte\"\nvalue = 256\n", "'value' = 256 outside 0..255"},
        {dev + r + "command = 1\nkind = \"word\"\nvalue = 65536\n", "'value' = 65536 outside 0..65535"},
        {dev + r + "command = 1\nkind = \"word\"\nvalue = [1, 2]\n", "'value' must be an integer"},
        {dev + r + "command = 1\nkind = \"block\"\nvalue = 5\n", "'value' must be an array of integers"},
        {dev + r + "command = 1\nkind = \"block\"\nvalue = [256]\n", "'value' must be an array of integers"},
        {dev + r + "command = 1\nkind = \"block\"\nvalue = \"" + std::string(256, 'x') + "\"\n", "more than 255 bytes"},
        {dev + r + "command = 1\next = 0xFE\nkind = \"block\"\n", "cannot have 'ext'"},
        {dev + r + "command = 1\next = 256\nkind = \"byte\"\n", "'ext' = 256 outside"},
        {dev + r + "command = 1\nkind = \"byte\"\n" + r + "command = 1\nkind = \"word\"\n", "defined twice"},
        {dev + r + "command = 1\next = 2\nkind = \"byte\"\n" + r + "command = 1\next = 2\nkind = \"word\"\n",
         "defined twice"},
        {dev + r + "command = 1\nkind = \"byte\"\nmask = 1\n", "unknown key 'mask'"},
    };
    // No EXPECT_THROW here, because the message itself is checked: it has to name the reason and
    // also the section, so that the user finds the place in the bench file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            configure(m, "[adapters.smbus]\n" + c.body);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("adapters.smbus"), std::string::npos) << e.what();
        }
        // 0x41 comes from SetUp and is in none of these tables. It would be gone if the model
        // cleared its devices before the new table had been read completely.
        EXPECT_TRUE(m.device(0, 0x41)) << "a refused table changes nothing";
    }
    // Same command in both spaces, or with two extension codes, is fine.
    configure(m, "[adapters.smbus]\n" + dev + r + "command = 1\nkind = \"byte\"\n" + r +
                     "command = 1\next = 2\nkind = \"byte\"\n" + r + "command = 1\next = 3\nkind = \"word\"\n");
    // Extension codes 2 and 3 with the same command make two entries, and the plain register 1 is
    // not counted among them.
    EXPECT_EQ(m.device(0, 0x40)->ext_registers.size(), 2u);
}

}  // namespace
}  // namespace pelbin::sim
