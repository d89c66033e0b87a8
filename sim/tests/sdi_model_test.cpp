// SdiModel against a recording AdapterPort over the bench clock: the init
// status, the reply to each command as it would travel (identifier, status,
// payload), parity, measurements and their timing, data groups and CRCs,
// and the bench section.
#include "../models/sdi_model.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds a reply frame taken apart. The status byte is kept separate from the text after it, so the
// tests can compare the text with plain string literals.
struct Reply {
    uint32_t message;
    uint8_t status;
    std::string payload;
};

// The character with bit 7 set when bits 0-6 hold an odd number of ones.
uint8_t with_parity(char c) {
    const auto b = static_cast<uint8_t>(c);
    int ones = 0;
    // Clearing the lowest set bit on each pass makes the loop run once per one bit. '1' is 0x31
    // with three ones and becomes 0xB1, while '0' is 0x30 with two ones and stays 0x30.
    for (uint8_t x = b; x; x &= static_cast<uint8_t>(x - 1)) ++ones;
    return ones % 2 ? static_cast<uint8_t>(b | 0x80) : b;
}

// Bit-serial CRC-16, reflected polynomial 0xA001, initial value 0.
uint16_t crc16(const std::string& s) {
    uint16_t crc = 0;
    for (unsigned char ch : s)
        for (int bit = 0; bit < 8; ++bit) {
            // The decision is taken from the old crc, before the shift drops its lowest bit.
            // Message bits enter lowest first, to match the reflected polynomial.
            const bool mix = ((crc ^ (ch >> bit)) & 1) != 0;
            crc = static_cast<uint16_t>(crc >> 1);
            if (mix) crc ^= 0xA001;
        }
    return crc;
}

// Appends the CRC as three characters that carry 4, 6 and 6 bits, each offset by 0x40 to keep them
// clear of control codes such as CR and LF. For "abc" the CRC is 0x9738: the pieces 0x09, 0x1C and
// 0x38 become 'I', a backslash and 'x'.
std::string with_crc(const std::string& s) {
    const uint16_t c = crc16(s);
    return s + char(0x40 + (c >> 12)) + char(0x40 + ((c >> 6) & 0x3F)) + char(0x40 + (c & 0x3F));
}

// The defaults give three values and a one-second measurement, so "0M!" to such a sensor is
// answered "00013": address 0, 001 seconds, 3 values.
SdiSensorConfig sensor(char address, std::vector<std::string> values = {"+3.14", "-2.718", "+1.414"},
                       int ready_s = 1) {
    SdiSensorConfig c;
    c.address = address;
    c.values = std::move(values);
    c.ready_s = ready_s;
    return c;
}

class SdiTest : public ::testing::Test {
protected:
    // The model takes its time from the shared bench clock, so the bench is reset to keep the
    // timing of one test out of the next.
    void SetUp() override { sim::reset(); }

    // One request; the status bytes and the (split) replies it was answered with.
    struct Answers {
        std::vector<uint8_t> statuses;
        std::vector<Reply> replies;
    };
    Answers request(uint32_t message, const Bytes& payload) {
        Answers got;
        // Sorting the answers by kind loses the order between a status and a reply. The helpers
        // below accept one answer of one kind, so that order does not matter to them.
        for (const FakePort::Answer& a : p.request_answers(m, message, payload)) {
            if (a.kind == FakePort::Answer::Status)
                got.statuses.push_back(a.status);
            else
                got.replies.push_back({a.message, a.status, std::string(a.payload.begin(), a.payload.end())});
        }
        return got;
    }
    uint8_t init(const Bytes& payload) {
        const Answers got = request(0x0F00, payload);
        EXPECT_TRUE(got.replies.empty());
        EXPECT_EQ(got.statuses.size(), 1u);
        // The fallback 0 differs from both 6 and 7, so a missing status also fails the comparison
        // in the caller.
        return got.statuses.empty() ? 0 : got.statuses.back();
    }
    // One send-command request with the bytes as given; the single reply.
    Reply raw(const Bytes& payload) {
        // A command is answered the other way round from an init: by one reply frame and no bare
        // status.
        const Answers got = request(0x0F02, payload);
        EXPECT_TRUE(got.statuses.empty());
        EXPECT_EQ(got.replies.size(), 1u);
        // When no reply came, the zeroed Reply lets the identifier check below fail in the normal
        // way instead of reading from an empty vector.
        Reply r = got.replies.empty() ? Reply{0, 0, ""} : got.replies.back();
        EXPECT_EQ(r.message, 0x0F03u);
        if (r.status == 7) {
            EXPECT_EQ(r.payload, "") << "a refusal carries no payload";
        }
        return r;
    }
    Reply send(const std::string& command, uint8_t port = 0) {
        // The port byte goes first and unchanged; parity is applied to the command characters
        // alone. "0M!" for port 0 therefore travels as 00 30 4D 21, since '0', 'M' and '!' have an
        // even number of ones.
        Bytes b{port};
        for (char c : command) b.push_back(with_parity(c));
        return raw(b);
    }
    // The response text, or "<7>" when the command went unanswered.
    std::string ask(const std::string& command, uint8_t port = 0) {
        const Reply r = send(command, port);
        // Folding refusals into text lets a table list responses and refusals in one column. The
        // two cannot be confused, because a response starts with a sensor address and not with
        // '<'.
        if (r.status == 6) return r.payload;
        return "<" + std::to_string(r.status) + ">";
    }

    SdiModel m;
    // The two permitted kinds of answer are the ones request() sorts: a bare status, and a reply
    // whose status is separate from its payload.
    FakePort p{{.allow = FakePort::kStatus | FakePort::kSplitReply}};
};

// The length is checked as well as the value: {0x00, 0x00} is refused although its first byte
// names a valid port. The refused payloads come after the accepted ones, so the final checks also
// show that a refused init leaves the ports already set up as they were.
TEST_F(SdiTest, InitAcceptsPortZeroAndOneWithOneByte) {
    const std::vector<std::pair<Bytes, uint8_t>> cases = {
        {{0x00}, 6}, {{0x01}, 6}, {{0x02}, 7}, {{0xFF}, 7}, {{}, 7}, {{0x00, 0x00}, 7},
    };
    for (const auto& [payload, status] : cases) {
        SCOPED_TRACE(testing::PrintToString(payload));
        EXPECT_EQ(init(payload), status);
    }
    EXPECT_TRUE(m.initialised(0));
    EXPECT_TRUE(m.initialised(1));

    // A second model is needed here because both ports of m are set up by now.
    SdiModel fresh;
    EXPECT_FALSE(fresh.initialised(0));
    EXPECT_FALSE(fresh.initialised(1));
}

TEST_F(SdiTest, CommandsReachOnlyInitialisedPorts) {
    // Both ports get a sensor with the same address, so whether a command is answered depends on
    // the port's setup and not on the address.
    m.add_sensor(0, sensor('0'));
    m.add_sensor(1, sensor('0'));
    EXPECT_EQ(ask("0!", 0), "<7>") << "port 0 not initialised";
    ASSERT_EQ(init({0x00}), 6);
    EXPECT_EQ(ask("0!", 0), "0\r\n");
    EXPECT_EQ(ask("0!", 1), "<7>") << "port 1 not initialised";
    EXPECT_EQ(raw({}).status, 7) << "no port byte";
    EXPECT_EQ(raw({0x02, 0x30, 0x21}).status, 7) << "port 2";
    // Five requests have been sent by now, and four were turned away before they reached a line.
    // Those four must not appear in the command log.
    EXPECT_EQ(m.commands().size(), 1u) << "only the command on the initialised port reached a line";

    AdapterPort& port = p;
    {
        // on_reset is called directly here, not by way of a request, so the test takes the bench
        // lock itself. The braces give it up again before the next request.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    EXPECT_FALSE(m.initialised(0));
    EXPECT_EQ(ask("0!", 0), "<7>") << "a USB reset forgets the port setup";
    ASSERT_EQ(init({0x00}), 6);
    EXPECT_EQ(ask("0!", 0), "0\r\n") << "the sensor stayed";
}

TEST_F(SdiTest, ParityOfEveryCharacterIsChecked) {
    // The two addresses cover both parities: '0' has an even number of ones and travels as it is,
    // '1' has an odd number and needs bit 7.
    m.add_sensor(0, sensor('0'));
    m.add_sensor(0, sensor('1'));
    ASSERT_EQ(init({0x00}), 6);
    struct Case {
        Bytes payload;
        std::string text;
        bool parity_ok;
        std::string response;
    };
    // A command with wrong parity is still logged, with bit 7 removed from its text and parity_ok
    // false. An empty response in this table stands for a refusal.
    const Case cases[] = {
        {{0x00, 0x30, 0x4D, 0x21}, "0M!", true, "00013\r\n"},
        {{0x00, 0xB1, 0x21}, "1!", true, "1\r\n"},
        {{0x00, 0x31, 0x21}, "1!", false, ""},              // '1' needs bit 7
        {{0x00, 0xB0, 0x4D, 0x21}, "0M!", false, ""},       // '0' must not have it
        {{0x00, 0x30, 0x4D, 0xA1}, "0M!", false, ""},       // nor '!'
        {{0x00, 0x30, 0xC9, 0x21}, "0I!", true, "014PELBIN  SIM012100\r\n"},
        {{0x00, 0x30, 0x49, 0x21}, "0I!", false, ""},       // 'I' has three ones
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Clearing the log makes log[0] the command of this case.
        m.clear_commands();
        const Reply r = raw(c.payload);
        EXPECT_EQ(r.status, c.response.empty() ? 7 : 6);
        EXPECT_EQ(r.payload, c.response);
        const auto log = m.commands();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].port, 0);
        EXPECT_EQ(log[0].text, c.text);
        EXPECT_EQ(log[0].parity_ok, c.parity_ok);
        EXPECT_EQ(log[0].response, c.response);
    }
}

TEST_F(SdiTest, SensorAnswersItsCommandsAndNothingElse) {
    // The identification response pads vendor to 8 and model to 6 characters, while version takes
    // 3. The serial number here has 13 characters, the longest that is accepted.
    SdiSensorConfig c = sensor('7');
    c.vendor = "ACMELAB";
    c.model = "TH1";
    c.version = "2.1";
    c.serial = "SN0000000042X";
    m.add_sensor(0, c);
    ASSERT_EQ(init({0x00}), 6);
    // The order matters: "7D0!" returns the "+0" that "7V!" just before it has produced. "7R0!"
    // needs no measurement and reads the configured values directly.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"7!", "7\r\n"},
        {"7I!", "714ACMELAB TH1   2.1SN0000000042X\r\n"},
        {"7V!", "70001\r\n"},
        {"7D0!", "7+0\r\n"},  // the verification's data
        {"7R0!", "7+3.14-2.718+1.414\r\n"},
        {"7R1!", "7\r\n"},
        {"7M0!", "<7>"},
        {"7MCC!", "<7>"},
        {"7D!", "<7>"},
        {"7DA!", "<7>"},
        {"7R!", "<7>"},
        {"7X!", "<7>"},
        {"7A!", "<7>"},
        {"7A#!", "<7>"},  // not an address
        {"7I", "<7>"},     // no terminator
        {"7I!x", "<7>"},   // '!' not last
        {"7!!", "<7>"},
        {"!", "<7>"},
        {"8!", "<7>"},     // nobody there
        {"?I!", "<7>"},
    };
    for (const auto& [command, response] : cases) EXPECT_EQ(ask(command), response) << command;
    // The malformed address changes "7A!" and "7A#!" must have left the sensor where it was.
    EXPECT_EQ(m.sensor(0, '7').config.address, '7');
}

TEST_F(SdiTest, MeasurementIsReadyAfterItsTimeAndAbortedByAnEarlyCommand) {
    m.add_sensor(0, sensor('0'));
    ASSERT_EQ(init({0x00}), 6);
    EXPECT_EQ(ask("0D0!"), "0\r\n") << "no measurement yet";

    EXPECT_EQ(ask("0M!"), "00013\r\n");
    // Advancing by exactly the announced second shows that data is ready at the due time itself,
    // not one tick later.
    sim::advance_us(1000000);
    EXPECT_EQ(ask("0D0!"), "0+3.14-2.718+1.414\r\n");
    EXPECT_EQ(ask("0D0!"), "0+3.14-2.718+1.414\r\n") << "data can be read again";
    EXPECT_EQ(ask("0D1!"), "0\r\n") << "all values fit the first group";

    // A measurement keeps the values it was started with, so new values show up only after the
    // next measurement command.
    m.set_values(0, '0', {"-0.5"});
    EXPECT_EQ(ask("0D0!"), "0+3.14-2.718+1.414\r\n") << "data of the measurement taken";
    EXPECT_EQ(ask("0M3!"), "00011\r\n");
    // One microsecond short of the due time counts as too early. The advance after it then reaches
    // the original due time, to show that the aborted measurement does not come back.
    sim::advance_us(999999);
    EXPECT_EQ(ask("0D0!"), "0\r\n") << "asked too early: the measurement is aborted";
    sim::advance_us(1);
    EXPECT_EQ(ask("0D0!"), "0\r\n") << "and stays aborted";
    EXPECT_FALSE(m.sensor(0, '0').measurement.has_value());

    // The time field has three digits, so 120 seconds and one value give "11201": address 1, 120,
    // 1.
    m.add_sensor(0, sensor('1', {"+1"}, 120));
    EXPECT_EQ(ask("1M!"), "11201\r\n");
    EXPECT_EQ(ask("0!"), "0\r\n") << "another sensor's command";
    sim::advance_us(120000000);
    EXPECT_EQ(ask("1D0!"), "1+1\r\n") << "does not abort this one";

    // A sensor without values announces 000 seconds and 0 values, and its data reply is the bare
    // address.
    m.add_sensor(0, sensor('2', {}, 0));
    EXPECT_EQ(ask("2M!"), "20000\r\n");
    EXPECT_EQ(ask("2D0!"), "2\r\n");
}

TEST_F(SdiTest, DataWithCrc) {
    // The CRC helper of this test against known check values.
    EXPECT_EQ(crc16("abc"), 0x9738);
    EXPECT_EQ(with_crc("abc"), "abcI\\x");
    // The CRC of an empty string is 0, so the three pieces are 0 and each becomes 0x40, which is
    // '@'.
    EXPECT_EQ(with_crc(""), "@@@");

    m.add_sensor(0, sensor('0', {"+3.14"}, 0));
    m.add_sensor(0, sensor('1', {"+3.14", "+2.718", "+1.414"}, 0));
    ASSERT_EQ(init({0x00}), 6);
    EXPECT_EQ(ask("0MC!"), "00001\r\n");
    EXPECT_EQ(ask("0D0!"), "0+3.14OqZ\r\n");
    // The CRC covers the address as well as the values, so even this group has one character to
    // compute it over.
    EXPECT_EQ(ask("0D1!"), with_crc("0") + "\r\n") << "an empty group still carries the CRC";
    m.set_values(0, '0', {"+3.14", "+2.718", "+1.414"});
    EXPECT_EQ(ask("0MC!"), "00003\r\n");
    EXPECT_EQ(ask("0D0!"), "0+3.14+2.718+1.414Ipz\r\n");
    // The value count has to go back to one, because the "0MC2!" further down expects "00001".
    m.set_values(0, '0', {"+3.14"});

    // A concurrent measurement reports its count in two digits, so this is address 1, 000 seconds
    // and 03 values.
    EXPECT_EQ(ask("1CC!"), "100003\r\n");
    EXPECT_EQ(ask("1D0!"), with_crc("1+3.14+2.718+1.414") + "\r\n");
    EXPECT_EQ(ask("1RC0!"), with_crc("1+3.14+2.718+1.414") + "\r\n");
    EXPECT_EQ(ask("1M!"), "10003\r\n");
    EXPECT_EQ(ask("1D0!"), "1+3.14+2.718+1.414\r\n") << "a plain measurement drops the CRC";

    m.set_corrupt_crc(0, '0', true);
    EXPECT_EQ(ask("0MC2!"), "00001\r\n");
    const std::string bad = ask("0D0!");
    // The 11 characters are the address, five of "+3.14", three of CRC and the line end. A
    // corrupted CRC thus changes characters but not the length.
    ASSERT_EQ(bad.size(), 11u);
    EXPECT_EQ(bad.substr(0, 6), "0+3.14");
    EXPECT_NE(bad, "0+3.14OqZ\r\n");
    EXPECT_EQ(bad.substr(9), "\r\n");
    m.set_corrupt_crc(0, '0', false);
    // No new measurement was taken since the bad reply, so the corruption is applied when data is
    // read and not when it is measured.
    EXPECT_EQ(ask("0D0!"), "0+3.14OqZ\r\n");
}

TEST_F(SdiTest, ValuesAreSplitIntoGroupsOfWholeValues) {
    const std::string nine = "+1234.567";  // 9 characters
    const std::vector<std::string> six(6, nine);
    std::vector<std::string> exactly35(3, nine);
    // Groups of a plain measurement hold up to 35 characters of values. Three nines and "-123.45"
    // make 34, and the two characters of "+1" no longer fit and start the next group. Sensor 'b'
    // reaches exactly 35 with 27 + 8.
    exactly35.push_back("-123.45");
    exactly35.push_back("+1");  // 27 + 7 + 2 = 36: one too many
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("+" + std::to_string(i));
    m.add_sensor(0, sensor('a', six, 0));
    m.add_sensor(0, sensor('b', {nine, nine, nine, "+1234.56"}, 0));  // 35 characters
    m.add_sensor(0, sensor('c', exactly35, 0));
    m.add_sensor(0, sensor('d', twelve, 0));
    m.add_sensor(0, sensor('e', std::vector<std::string>(9, nine), 0));
    ASSERT_EQ(init({0x00}), 6);

    EXPECT_EQ(ask("aM!"), "a0006\r\n");
    EXPECT_EQ(ask("aD0!"), "a" + nine + nine + nine + "\r\n");
    EXPECT_EQ(ask("aD1!"), "a" + nine + nine + nine + "\r\n");
    EXPECT_EQ(ask("aD2!"), "a\r\n");
    EXPECT_EQ(ask("bM!"), "b0004\r\n");
    EXPECT_EQ(ask("bD0!"), "b+1234.567+1234.567+1234.567+1234.56\r\n");
    EXPECT_EQ(ask("cM!"), "c0005\r\n");
    EXPECT_EQ(ask("cD0!"), "c" + nine + nine + nine + "-123.45\r\n");
    EXPECT_EQ(ask("cD1!"), "c+1\r\n");

    // A measurement reports at most 9 values, a concurrent one up to 99.
    EXPECT_EQ(ask("dM!"), "d0009\r\n");
    // The M command takes the first nine values, +0 to +8. The C command after it takes twelve
    // values, 26 characters in total, which still fit one group.
    EXPECT_EQ(ask("dD0!"), "d+0+1+2+3+4+5+6+7+8\r\n");
    EXPECT_EQ(ask("dC!"), "d00012\r\n");
    EXPECT_EQ(ask("dD0!"), "d+0+1+2+3+4+5+6+7+8+9+10+11\r\n");

    // Concurrent and continuous groups take 75 characters.
    EXPECT_EQ(ask("eC1!"), "e00009\r\n");
    // Eight values of 9 characters make 72; a ninth would make 81 and pass the limit of 75, so it
    // moves to the second group.
    const std::string eight = "e" + std::string(nine + nine + nine + nine) + nine + nine + nine + nine;
    EXPECT_EQ(ask("eD0!"), eight + "\r\n");
    EXPECT_EQ(ask("eD1!"), "e" + nine + "\r\n");
    EXPECT_EQ(ask("eR0!"), eight + "\r\n");
    EXPECT_EQ(ask("eR1!"), "e" + nine + "\r\n");
    // The same sensor is now measured with M, and the groups follow the latest measurement: 35
    // characters again, so three values in each of three groups and nothing in the fourth.
    EXPECT_EQ(ask("eM!"), "e0009\r\n");
    EXPECT_EQ(ask("eD0!"), "e" + nine + nine + nine + "\r\n");
    EXPECT_EQ(ask("eD2!"), "e" + nine + nine + nine + "\r\n");
    EXPECT_EQ(ask("eD3!"), "e\r\n");
}

TEST_F(SdiTest, AddressQueryChangeAndSilentSensors) {
    ASSERT_EQ(init({0x00}), 6);
    ASSERT_EQ(init({0x01}), 6);
    EXPECT_EQ(ask("?!"), "<7>") << "nobody on the line";
    m.add_sensor(0, sensor('0'));
    EXPECT_EQ(ask("?!"), "0\r\n");

    // The response to an address change already carries the new address, and from then on the old
    // one is vacant.
    EXPECT_EQ(ask("0A5!"), "5\r\n");
    EXPECT_EQ(m.sensor(0, '5').config.address, '5');
    EXPECT_THROW(m.sensor(0, '0'), std::out_of_range);
    EXPECT_EQ(ask("0!"), "<7>");
    EXPECT_EQ(ask("5!"), "5\r\n");
    EXPECT_EQ(ask("?!"), "5\r\n");
    EXPECT_EQ(ask("5!", 1), "<7>") << "port 1 has its own line";

    m.add_sensor(0, sensor('Z'));
    EXPECT_EQ(ask("?!"), "<7>") << "two sensors answer the query at once";
    m.set_silent(0, 'Z', true);
    EXPECT_EQ(ask("?!"), "5\r\n") << "a silent sensor does not drive the line";
    EXPECT_EQ(ask("Z!"), "<7>");
    EXPECT_EQ(ask("ZA3!"), "<7>");
    EXPECT_EQ(m.sensor(0, 'Z').config.address, 'Z') << "a silent sensor ignores commands";
    m.set_silent(0, 'Z', false);
    EXPECT_EQ(ask("Z!"), "Z\r\n");

    // Moving a sensor onto a taken address: both answer, nobody is understood.
    EXPECT_EQ(ask("ZA5!"), "5\r\n");
    EXPECT_EQ(ask("5!"), "<7>");
    EXPECT_EQ(ask("5I!"), "<7>");
    ASSERT_EQ(m.sensors(0).size(), 2u);
    // The sensor that was 'Z' keeps its place in the list; only its address changed.
    EXPECT_EQ(m.sensors(0)[1].config.address, '5');
}

TEST_F(SdiTest, SensorSetupIsChecked) {
    m.add_sensor(0, sensor('x'));
    // Builds a configuration that differs from a valid one in what change() sets, so a rejection
    // can be put down to that one setting.
    const auto with = [](auto change) {
        SdiSensorConfig c = sensor('y');
        change(c);
        return c;
    };
    const std::vector<std::pair<std::string, SdiSensorConfig>> bad = {
        {"address taken", with([](SdiSensorConfig& c) { c.address = 'x'; })},
        {"address '?'", with([](SdiSensorConfig& c) { c.address = '?'; })},
        {"vendor of 9", with([](SdiSensorConfig& c) { c.vendor = "ABCDEFGHI"; })},
        {"model of 7", with([](SdiSensorConfig& c) { c.model = "ABCDEFG"; })},
        {"version of 4", with([](SdiSensorConfig& c) { c.version = "1.00"; })},
        {"serial of 14", with([](SdiSensorConfig& c) { c.serial = "12345678901234"; })},
        {"control character", with([](SdiSensorConfig& c) { c.serial = "12\r"; })},
        {"no sign", with([](SdiSensorConfig& c) { c.values = {"3.14"}; })},
        {"sign only", with([](SdiSensorConfig& c) { c.values = {"+"}; })},
        {"two points", with([](SdiSensorConfig& c) { c.values = {"+1.2.3"}; })},
        {"8 digits", with([](SdiSensorConfig& c) { c.values = {"+12345678"}; })},
        {"letter", with([](SdiSensorConfig& c) { c.values = {"+1e3"}; })},
        {"100 values", with([](SdiSensorConfig& c) { c.values.assign(100, "+1"); })},
        {"ready 1000 s", with([](SdiSensorConfig& c) { c.ready_s = 1000; })},
        {"ready -1 s", with([](SdiSensorConfig& c) { c.ready_s = -1; })},
    };
    for (const auto& [what, c] : bad) EXPECT_THROW(m.add_sensor(0, c), std::invalid_argument) << what;
    EXPECT_THROW(m.add_sensor(2, sensor('y')), std::invalid_argument);
    // None of the rejected configurations may have left a sensor behind.
    EXPECT_EQ(m.sensors(0).size(), 1u);

    m.add_sensor(1, sensor('x'));  // same address, other port
    // These values sit at the limits of the format: seven digits, no digit before the point, and
    // seven digits with a point.
    m.add_sensor(0, with([](SdiSensorConfig& c) { c.values = {"-1234567", "+.5", "+0.000001"}; }));
    EXPECT_THROW(m.set_values(0, 'x', {"1"}), std::invalid_argument);
    EXPECT_THROW(m.set_values(0, 'q', {"+1"}), std::out_of_range);
    EXPECT_THROW(m.set_silent(1, 'y', true), std::out_of_range);
    // The rejected set_values call must not have replaced the old values.
    EXPECT_EQ(m.sensor(0, 'x').config.values, (std::vector<std::string>{"+3.14", "-2.718", "+1.414"}));
}

void configure(SdiModel& m, const std::string& text) {
    const toml::table doc = toml::parse(text);
    const toml::table* section = doc["adapters"]["sdi12"].as_table();
    // A fatal assertion leaves just this helper and not the calling test, so its job is to avoid
    // dereferencing a null section.
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

TEST_F(SdiTest, BenchSectionDescribesTheSensors) {
    // The first sensor gives no port and lands on port 0; the second gives little more than its
    // port and address.
    configure(m, R"([adapters.sdi12]
[[adapters.sdi12.sensors]]
address = "3"
vendor = "LABWARE"
model = "RAIN2"
version = "011"
serial = "77"
values = ["+12.5", "-0.25"]
ready_s = 15
corrupt_crc = true
[[adapters.sdi12.sensors]]
port = 1
address = "b"
silent = true
)");
    ASSERT_EQ(m.sensors(0).size(), 1u);
    ASSERT_EQ(m.sensors(1).size(), 1u);
    EXPECT_TRUE(m.sensor(1, 'b').config.silent);
    EXPECT_FALSE(m.sensor(1, 'b').config.corrupt_crc);
    ASSERT_EQ(init({0x00}), 6);
    ASSERT_EQ(init({0x01}), 6);
    EXPECT_EQ(ask("3I!"), "314LABWARE RAIN2 01177\r\n");
    EXPECT_EQ(ask("3M!"), "30152\r\n");
    sim::advance_us(15000000);
    EXPECT_EQ(ask("3D0!"), "3+12.5-0.25\r\n");
    // The first 11 characters are the address and both values. A corrupted CRC must leave them
    // intact.
    EXPECT_EQ(ask("3RC0!").substr(0, 11), "3+12.5-0.25");
    EXPECT_NE(ask("3RC0!"), with_crc("3+12.5-0.25") + "\r\n") << "corrupt_crc";
    EXPECT_EQ(ask("b!", 1), "<7>") << "silent";

    // No init is sent after this, yet the commands below are answered, so replacing the sensors
    // keeps the port setup.
    configure(m, "[adapters.sdi12]\n[[adapters.sdi12.sensors]]\naddress = \"0\"\n");
    EXPECT_TRUE(m.sensors(1).empty()) << "the section replaces the sensors";
    EXPECT_EQ(ask("0I!"), "014PELBIN  SIM012100\r\n") << "defaults";
    EXPECT_EQ(ask("0M!"), "00013\r\n");
    sim::advance_us(1000000);
    EXPECT_EQ(ask("0D0!"), "0+3.14-2.718+1.414\r\n");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"address = \"1\"\nrate = 1200", "unknown key 'rate'"},
        {"port = 0", "missing 'address'"},
        {"address = \"10\"", "'address' must be one character"},
        {"address = 1", "'address' must be a non-empty string"},
        {"address = \"%\"", "address must be one of"},
        {"address = \"1\"\nport = 2", "'port' = 2 outside 0..1"},
        {"address = \"1\"\nready_s = 1000", "'ready_s' = 1000 outside 0..999"},
        {"address = \"1\"\nvalues = [\"3.14\"]", "value '3.14'"},
        {"address = \"1\"\nvalues = \"+3.14\"", "'values' must be an array"},
        {"address = \"1\"\nvalues = [3.14]", "'values' must be a non-empty string"},
        {"address = \"1\"\nvendor = \"VENDORNAME\"", "vendor longer than 8"},
        {"address = \"1\"\nsilent = 1", "'silent' must be true or false"},
        {"address = \"1\"\n[[adapters.sdi12.sensors]]\naddress = \"1\"", "'1' taken"},
    };
    for (const auto& [body, reason] : cases) {
        try {
            configure(m, "[adapters.sdi12]\n[[adapters.sdi12.sensors]]\n" + body);
            ADD_FAILURE() << body << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << body << "\n -> " << e.what();
            // Errors from a section arrive as runtime_error and start with the path of the sensor
            // entry, while add_sensor called directly throws invalid_argument. The latter is not a
            // runtime_error and would escape this catch.
            EXPECT_EQ(std::string(e.what()).rfind("adapters.sdi12.sensors[", 0), 0u) << e.what();
        }
    }
    try {
        configure(m, "[adapters.sdi12]\nports = 2\n");
        ADD_FAILURE() << "unknown section key accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unknown key 'ports'"), std::string::npos) << e.what();
    }
    ASSERT_EQ(m.sensors(0).size(), 1u) << "a rejected section changes nothing";
    // The surviving sensor is the '0' of the last accepted section. The duplicate-address case had
    // a valid first sensor '1', which must not have been kept either.
    EXPECT_EQ(m.sensors(0)[0].config.address, '0');
}

}  // namespace
}  // namespace pelbin::sim
