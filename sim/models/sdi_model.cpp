// SDI-12 family of the simulated adapter (see sdi_model.h).
//
// What the adapter answers, by request identifier:
//
//   0x0F00  init: 0 port (0 or 1). 1 byte. One status byte: 6 done, 7
//           refused (another length, or a port above 1).
//   0x0F02  send command: 0 port, then the command characters with their
//           parity bits, through the '!'. Answered by a reply 0x0F03 whose
//           header and payload travel as two transfers: status 6 and the
//           response characters (7 bits, through CR LF), or status 7 and
//           no payload when nothing answers: an empty request, a port above
//           1 or never initialised, a parity error, a command not ending in
//           its only '!', or silence on the line (see sdi_model.h).
#include "sdi_model.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "bench_table.h"

namespace pelbin::sim {
namespace {

// Plays SDI-12 sensors on the adapter's ports. A send request passes from on_command, which strips
// and checks parity, to respond, which offers the command to the sensors on that port, and on to
// answer, which builds one sensor's reply and starts or reads its measurement. The reply goes back
// to the host and into a log that tests can read. A port must be initialised before it carries
// commands. Sensors come from add_sensor or configure, and both run check_sensor first, so the
// reply builders can rely on the field lengths and ranges it enforces.
constexpr uint32_t kInit = 0x0F00, kSend = 0x0F02, kSendReply = 0x0F03;
constexpr uint8_t kDone = 6, kRefused = 7;
// The reply to a measurement command gives the waiting time in exactly three digits, hence the
// limit.
constexpr int kMaxReadySeconds = 999;
constexpr size_t kVendorSize = 8, kModelSize = 6, kVersionSize = 3, kSerialMax = 13;
// The longest value is a sign, seven digits and a point, which makes 9 characters.
constexpr size_t kMaxDigits = 7, kMaxValueSize = 9;
// Value characters of one data group: measurements, and concurrent or
// continuous measurements.
constexpr size_t kGroupChars = 35, kWideGroupChars = 75;
// A non-concurrent measurement reports its count as one digit, so ten values could not be
// announced.
constexpr size_t kMaxMeasured = 9;  // values one (non-concurrent) measurement reports
const std::string kCrLf = "\r\n";

bool valid_address(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Counts all eight bits, the parity bit included. The character '1' is 0x31 with three ones, so it
// has to arrive as 0xB1, while '!' is 0x21 with two ones and arrives unchanged.
bool even_parity(uint8_t b) {
    int ones = 0;
    for (int i = 0; i < 8; ++i) ones += b >> i & 1;
    return ones % 2 == 0;
}

// CRC-16 with the reflected polynomial 0xA001, initial value 0, no final
// XOR, over the characters as sent.
uint16_t crc16(const std::string& s) {
    uint16_t crc = 0;
    for (char ch : s) {
        // The cast to uint8_t keeps a char with its top bit set from being sign-extended into the
        // high byte of the CRC.
        crc = static_cast<uint16_t>(crc ^ static_cast<uint8_t>(ch));
        // Bits leave at the low end, and the polynomial is applied when the bit shifted out is 1:
        // 0x0002 becomes 0x0001, and 0x0001 becomes 0xA001.
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// Splits the 16 bits into 4, 6 and 6, high bits first, and sets 0x40 in each so that the
// characters are never control codes. For 0xA001 the parts are 0x0A, 0x00 and 0x01, sent as "J@A".
std::string crc_chars(uint16_t crc) {
    return {static_cast<char>(0x40 | crc >> 12), static_cast<char>(0x40 | (crc >> 6 & 0x3F)),
            static_cast<char>(0x40 | (crc & 0x3F))};
}

// A response: body, its CRC when asked for, CR LF.
std::string finish(std::string body, bool crc, bool corrupt) {
    // The CRC covers the address and the data but not CR LF, so it must be computed before the
    // line end is added. Corrupting flips the lowest bit, which changes only the third CRC
    // character and leaves the data readable.
    if (crc) {
        const uint16_t value = crc16(body);
        body += crc_chars(corrupt ? static_cast<uint16_t>(value ^ 1) : value);
    }
    return body + kCrLf;
}

// Takes 0 to 999; a larger n would give a first character past '9'. 7 becomes "007".
std::string three_digits(int n) {
    return {static_cast<char>('0' + n / 100), static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
}

// The string must not be longer than size, or the subtraction wraps round to a huge count.
// check_text has bounded the sensor's fields before they get here.
std::string padded(const std::string& s, size_t size) { return s + std::string(size - s.size(), ' '); }

// Group `group` of the values: as many whole values as fit `chars`
// characters per group, in order; empty past the last group.
std::string data_group(const std::vector<std::string>& values, size_t chars, size_t group) {
    // Starting with one empty group keeps back() valid and lets group 0 exist when there are no
    // values.
    std::vector<std::string> groups(1);
    for (const std::string& v : values) {
        // A value is never split between groups. With 35 characters per group and values of 9,
        // three fit (27) and the fourth would make 36, so it opens the next group.
        if (!groups.back().empty() && groups.back().size() + v.size() > chars) groups.emplace_back();
        groups.back() += v;
    }
    return group < groups.size() ? groups[group] : std::string();
}

void check_value(const std::string& v) {
    const std::string why = "pelbin-sim: SDI-12 value '" + v + "' must be a sign, 1..7 digits and at most one point";
    // Checking the size first makes v[0] valid to read, and the sign is mandatory even for
    // positive values. Since values are joined without a separator, the sign also marks where the
    // next one begins.
    if (v.size() < 2 || v.size() > kMaxValueSize || (v[0] != '+' && v[0] != '-')) throw std::invalid_argument(why);
    size_t digits = 0, points = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i] >= '0' && v[i] <= '9')
            ++digits;
        else if (v[i] == '.')
            ++points;
        else
            throw std::invalid_argument(why);
    }
    // The length test alone is not enough: "+12345678" has 9 characters but eight digits, and "+."
    // has no digit at all.
    if (digits == 0 || digits > kMaxDigits || points > 1) throw std::invalid_argument(why);
}

void check_values(const std::vector<std::string>& values) {
    if (values.size() > SdiModel::kMaxValues) throw std::invalid_argument("pelbin-sim: SDI-12 sensor has over 99 values");
    for (const std::string& v : values) check_value(v);
}

void check_text(const std::string& s, size_t max, const char* what) {
    if (s.size() > max)
        throw std::invalid_argument(std::string("pelbin-sim: SDI-12 ") + what + " longer than " + std::to_string(max) +
                                    " characters");
    for (char c : s)
        if (c < 0x20 || c > 0x7E)
            throw std::invalid_argument(std::string("pelbin-sim: SDI-12 ") + what + " must be printable ASCII");
}

void check_port(int port) {
    if (port < 0 || port >= SdiModel::kPorts) throw std::invalid_argument("pelbin-sim: SDI-12 port must be 0 or 1");
}

// Only checks and throws, so callers run it before storing the sensor. Addresses are
// case-sensitive and need to be unique within one port; the same address may be used on the other
// port.
void check_sensor(const std::vector<SdiSensor>& on_port, const SdiSensorConfig& c) {
    if (!valid_address(c.address))
        throw std::invalid_argument("pelbin-sim: SDI-12 address must be one of 0-9, a-z, A-Z");
    for (const SdiSensor& s : on_port)
        if (s.config.address == c.address)
            throw std::invalid_argument(std::string("pelbin-sim: SDI-12 address '") + c.address + "' taken on the port");
    check_text(c.vendor, kVendorSize, "vendor");
    check_text(c.model, kModelSize, "model");
    check_text(c.version, kVersionSize, "version");
    check_text(c.serial, kSerialMax, "serial");
    check_values(c.values);
    if (c.ready_s < 0 || c.ready_s > kMaxReadySeconds)
        throw std::invalid_argument("pelbin-sim: SDI-12 ready_s must be 0..999");
}

// What one sensor answers to the command after its address (without the
// '!'); empty: nothing. Starts, and reads, its measurements.
std::string answer(SdiSensor& s, const std::string& rest, uint64_t now_us) {
    // c refers to the live configuration, so it follows a change of address, while a is a copy of
    // the address the command was sent to.
    const SdiSensorConfig& c = s.config;
    const std::string a(1, c.address);
    // An address followed directly by '!' is answered with just the address, which shows that the
    // sensor is there.
    if (rest.empty()) return a + kCrLf;
    if (rest == "I") return a + "14" + padded(c.vendor, kVendorSize) + padded(c.model, kModelSize) +
                            padded(c.version, kVersionSize) + c.serial + kCrLf;
    if (rest.size() == 2 && rest[0] == 'A') {
        if (!valid_address(rest[1])) return {};
        // The new address takes effect at once, and the reply already carries it. An invalid new
        // address gets no answer and changes nothing.
        s.config.address = rest[1];
        return std::string(1, rest[1]) + kCrLf;
    }
    if (rest == "V") {
        // The result is a single "+0" that is ready immediately, matching the reply below: 000
        // seconds, 1 value. It replaces any earlier measurement, and D0 then reads it.
        s.measurement = SdiMeasurement{{"+0"}, false, kGroupChars, now_us};
        return a + "0001" + kCrLf;
    }
    // M, MC, C, CC, each optionally followed by 1-9.
    if (rest[0] == 'M' || rest[0] == 'C') {
        const bool concurrent = rest[0] == 'C';
        // Each optional part moves the index on, and the command is valid only if the index ends
        // at its length. "MC1" goes 1, 2, 3 and matches, while "M0" stops at 1 of 2 and gets no
        // answer. The digit is accepted but does not change which values are measured.
        size_t at = 1;
        const bool crc = at < rest.size() && rest[at] == 'C';
        if (crc) ++at;
        if (at < rest.size() && rest[at] >= '1' && rest[at] <= '9') ++at;
        if (at != rest.size()) return {};
        // The measurement holds its own copy, so a later set_values does not alter data that the
        // host has yet to fetch.
        std::vector<std::string> values = c.values;
        if (!concurrent && values.size() > kMaxMeasured) values.resize(kMaxMeasured);
        const size_t n = values.size();
        // Records when the data may be read. Until that time, respond drops the measurement if
        // another command reaches this sensor.
        s.measurement = SdiMeasurement{std::move(values), crc, concurrent ? kWideGroupChars : kGroupChars,
                                       now_us + static_cast<uint64_t>(c.ready_s) * 1000000};
        std::string count = concurrent ? std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}
                                       : std::string(1, static_cast<char>('0' + n));
        // With address 0, ready_s 1 and two values, M answers "00012" and C answers "000102",
        // because C gives its count in two digits.
        return a + three_digits(c.ready_s) + count + kCrLf;
    }
    if (rest.size() == 2 && rest[0] == 'D' && rest[1] >= '0' && rest[1] <= '9') {
        // With nothing measured, or after an aborted measurement, the reply is the bare address
        // without a CRC, even if the aborted command had asked for one.
        if (!s.measurement) return a + kCrLf;
        const SdiMeasurement& m = *s.measurement;
        // The group size and the CRC choice come from the command that started the measurement,
        // since the D command carries neither. A group past the last one yields an address without
        // values. Reading does not use up the measurement, so a group can be fetched again.
        return finish(a + data_group(m.values, m.group_chars, static_cast<size_t>(rest[1] - '0')), m.crc,
                      c.corrupt_crc);
    }
    // R0-R9 and RC0-RC9: the current values at once.
    if (rest[0] == 'R') {
        // rest is not empty here, so back() is valid. "RC" has only two characters, so it counts
        // as a form without CRC and then fails because 'C' is not a digit.
        const bool crc = rest.size() == 3 && rest[1] == 'C';
        const char digit = rest.back();
        if (rest.size() != (crc ? 3u : 2u) || digit < '0' || digit > '9') return {};
        return finish(a + data_group(c.values, kWideGroupChars, static_cast<size_t>(digit - '0')), crc,
                      c.corrupt_crc);
    }
    return {};
}

}  // namespace

SdiModel::SdiModel() = default;
SdiModel::~SdiModel() = default;

bool SdiModel::handles(uint32_t message) const { return message == kInit || message == kSend; }

// A frame with any other identifier is dropped without a reply.
void SdiModel::on_frame(AdapterPort& port, const Frame& frame) {
    if (frame.message == kInit) on_init(port, frame.payload);
    if (frame.message == kSend) on_command(port, frame.payload);
}

void SdiModel::on_init(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 1 || p[0] >= kPorts) {
        port.send_status(kRefused);
        return;
    }
    // Initialising a port again is accepted and has no further effect.
    initialised_[p[0]] = true;
    port.send_status(kDone);
}

void SdiModel::on_command(AdapterPort& port, const std::vector<uint8_t>& p) {
    // The order of the tests matters: p[0] exists only if p is not empty, and it must be in range
    // before it indexes initialised_. Requests refused here do not reach the log.
    if (p.empty() || p[0] >= kPorts || !initialised_[p[0]]) {
        port.send_split_reply(kSendReply, kRefused, {});
        return;
    }
    SdiCommand cmd;
    cmd.port = p[0];
    cmd.time_us = port.now_us();
    for (size_t i = 1; i < p.size(); ++i) {
        // The text is logged without parity bits, and the loop goes on after a bad character, so
        // the log shows the whole command even when it is refused.
        cmd.text += static_cast<char>(p[i] & 0x7F);
        if (!even_parity(p[i])) cmd.parity_ok = false;
    }
    // With a parity error no sensor hears the command, so a measurement in progress is not
    // aborted. The response stays empty and the request is refused below.
    if (cmd.parity_ok) cmd.response = respond(cmd.port, cmd.text, cmd.time_us);
    // Copied before cmd is moved into the log, because the reply still needs it.
    const std::string response = cmd.response;
    log_.push_back(std::move(cmd));
    // Trimming waits until the log reaches twice kLogKept and then cuts it to kLogKept, so the
    // cost of shifting entries is not paid on each command.
    if (log_.size() >= 2 * kLogKept) log_.erase(log_.begin(), log_.end() - kLogKept);
    if (response.empty()) {
        port.send_split_reply(kSendReply, kRefused, {});
        return;
    }
    port.send_split_reply(kSendReply, kDone, std::vector<uint8_t>(response.begin(), response.end()));
}

std::string SdiModel::respond(int port, const std::string& text, uint64_t now_us) {
    // The first '!' has to be the last character, which rejects both a missing one and a second
    // one. The minimum of two characters leaves body with at least one, so body[0] below is valid.
    if (text.size() < 2 || text.find('!') != text.size() - 1) return {};
    const std::string body = text.substr(0, text.size() - 1);
    // Every sensor the command is for hears it (a measurement in progress
    // is aborted) and acts on it; two answering at once garble the line.
    std::vector<std::string> answers;
    for (SdiSensor& s : sensors_[port]) {
        // A silent sensor does not hear the command either, so its measurement is left alone.
        if (s.config.silent) continue;
        const bool query = body == "?";
        if (!query && s.config.address != body[0]) continue;
        // This comes before the answer, so a D command sent too early finds no measurement and
        // gets the bare address. At exactly ready_us the data is kept. The '?' query aborts as
        // well, since it reaches each sensor on the port that is not silent.
        if (s.measurement && now_us < s.measurement->ready_us) s.measurement.reset();
        std::string a = query ? std::string(1, s.config.address) + kCrLf : answer(s, body.substr(1), now_us);
        if (!a.empty()) answers.push_back(std::move(a));
    }
    // With one sensor on the port '?' returns its address; with two there are two answers, so the
    // host sees the same refusal as for silence.
    return answers.size() == 1 ? answers[0] : std::string();
}

// Only the port initialisation is lost. Sensors, their measurements and the command log stay.
void SdiModel::on_reset(AdapterPort& /*port*/) { initialised_.fill(false); }

// ---- test-facing ------------------------------------------------------------------------

void SdiModel::add_sensor(int port, const SdiSensorConfig& config) {
    auto lock = bench_lock();
    // The port is checked before it is used as an index, and both checks come before push_back, so
    // a throw leaves the sensor list unchanged.
    check_port(port);
    check_sensor(sensors_[port], config);
    sensors_[port].push_back(SdiSensor{config, std::nullopt});
}

void SdiModel::clear_sensors() {
    auto lock = bench_lock();
    for (auto& on_port : sensors_) on_port.clear();
}

std::vector<SdiSensor> SdiModel::sensors(int port) const {
    auto lock = bench_lock();
    check_port(port);
    return sensors_[port];
}

// Takes no lock, so the caller has to hold it for as long as it uses the reference. A port out of
// range ends in the same std::out_of_range as an unknown address.
SdiSensor& SdiModel::find(int port, char address) {
    if (port >= 0 && port < kPorts)
        for (SdiSensor& s : sensors_[port])
            if (s.config.address == address) return s;
    throw std::out_of_range(std::string("pelbin-sim: no SDI-12 sensor '") + address + "' on port " +
                            std::to_string(port));
}

SdiSensor SdiModel::sensor(int port, char address) const {
    auto lock = bench_lock();
    // The cast lets this const method share find; nothing is modified, and the sensor is copied
    // out while the lock is held.
    return const_cast<SdiModel*>(this)->find(port, address);
}

void SdiModel::set_values(int port, char address, const std::vector<std::string>& values) {
    auto lock = bench_lock();
    // The lookup and the check both come before the assignment, so a bad value keeps the old list.
    // R commands see the new values at once, M and C from the next measurement on.
    SdiSensor& s = find(port, address);
    check_values(values);
    s.config.values = values;
}

void SdiModel::set_silent(int port, char address, bool silent) {
    auto lock = bench_lock();
    find(port, address).config.silent = silent;
}

void SdiModel::set_corrupt_crc(int port, char address, bool corrupt) {
    auto lock = bench_lock();
    // The flag is read when a reply is built, so it also affects D replies for a measurement
    // already taken. Replies without a CRC are not changed by it.
    find(port, address).config.corrupt_crc = corrupt;
}

bool SdiModel::initialised(int port) const {
    auto lock = bench_lock();
    check_port(port);
    return initialised_[static_cast<size_t>(port)];
}

std::vector<SdiCommand> SdiModel::commands() const {
    auto lock = bench_lock();
    // Between trims the log can hold nearly twice kLogKept entries; callers get just the most
    // recent kLogKept, oldest first.
    const size_t from = log_.size() > kLogKept ? log_.size() - kLogKept : 0;
    return std::vector<SdiCommand>(log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end());
}

void SdiModel::clear_commands() {
    auto lock = bench_lock();
    log_.clear();
}

// ---- bench file ---------------------------------------------------------------------------

void SdiModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.sdi12";
    table::check_keys(section, where, {"sensors"});
    // The new sensors are gathered in a local array and moved into place at the end, so an error
    // in any entry leaves the current sensors untouched.
    std::array<std::vector<SdiSensor>, kPorts> sensors;
    table::tables(section, "sensors", where, [&](const toml::table& t, const std::string& at, size_t) {
        table::check_keys(t, at,
                          {"port", "address", "vendor", "model", "version", "serial", "values", "ready_s", "silent",
                           "corrupt_crc"});
        const size_t port = static_cast<size_t>(table::integer(t, "port", at, 0, kPorts - 1, 0));
        SdiSensorConfig c;
        const toml::node* address = t.get("address");
        // The dereference that follows relies on table::fail not returning.
        if (!address) table::fail(at, "missing 'address' (one character 0-9, a-z or A-Z)", t);
        const std::string a = table::text(*address, at, "address");
        if (a.size() != 1) table::fail(at, "'address' must be one character 0-9, a-z or A-Z", *address);
        c.address = a[0];
        const auto text = [&](std::string_view key, std::string& into) {
            // A missing key leaves the field at the initial value from SdiSensorConfig.
            if (const toml::node* n = t.get(key)) into = table::text(*n, at, key);
        };
        text("vendor", c.vendor);
        text("model", c.model);
        text("version", c.version);
        text("serial", c.serial);
        if (const toml::node* n = t.get("values")) {
            const toml::array* list = n->as_array();
            if (!list) table::fail(at, "'values' must be an array of strings such as \"+3.14\"", *n);
            // Drops the initial values, so a given list replaces them entirely and an empty list
            // means a sensor without values.
            c.values.clear();
            for (const toml::node& v : *list) c.values.push_back(table::text(v, at, "values"));
        }
        c.ready_s = static_cast<int>(table::integer(t, "ready_s", at, 0, kMaxReadySeconds, 1));
        c.silent = table::boolean(t, "silent", at, false);
        c.corrupt_crc = table::boolean(t, "corrupt_crc", at, false);
        try {
            // Checks against the sensors read so far for this port, which catches an address used
            // twice in the bench file.
            check_sensor(sensors[port], c);
        } catch (const std::invalid_argument& e) {
            std::string why = e.what();
            const std::string prefix = "pelbin-sim: ";
            // Removes the prefix meant for direct callers, so the text handed to table::fail
            // starts with the problem itself, reported at this table entry.
            if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
            table::fail(at, why, t);
        }
        sensors[port].push_back(SdiSensor{c, std::nullopt});
    });
    // Replaces the sensors on both ports, and with them any measurements. Port initialisation and
    // the command log are not touched.
    sensors_ = std::move(sensors);
}

}  // namespace pelbin::sim
