// pelbin sdi12: sensors on an adapter's two SDI-12 ports. send sends one
// command (such as 0I!) and prints the response line; measure runs a whole
// measurement: aM! (aMC! with --crc), a wait for the seconds the sensor
// announces, then aD0!, aD1!, ... until every announced value came.
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControlSDI.h"
#include "common.h"
#include "sdi12crc.h"

namespace pelbin::tool {
namespace {

// Sends text commands to a sensor and interprets the text lines that come back. Both subcommands
// store a closure in invocation.run; when it runs, open_port must succeed first, because exchange
// assumes an opened adapter and an initialised port. exchange carries one command and returns one
// stripped line, which crc_holds and split_values then examine. The helpers that talk to the
// adapter print their own errors, so their callers just return a failure code. run_measure chains
// several exchanges and holds the values back until the whole set has arrived.
constexpr int32_t kType = 1;  // the SDI-12 calls take device type 1 or 2
const BoardCalls kSDIBoard{SDI_ScanDevice, SDI_OpenDevice, kType};

// The count includes the closing '!' but not the zero that exchange appends.
constexpr size_t kMaxCommand = 511;     // characters the library sends
constexpr size_t kResponseRoom = 1024;  // more than an adapter reply holds
// The group number is a single digit in the command, which is why the fetch loop ends after 9.
constexpr int kDataCommands = 10;       // aD0! .. aD9!

struct PortOptions {
    int32_t device = 0;
    uint32_t port = 0;
    // For send this only checks the reply; the command goes out as typed. For measure it also
    // changes the start command, so that the sensor adds a CRC to its data.
    bool crc = false;
};

void add_port_options(CLI::App& sub, PortOptions& o, const char* crc_help) {
    sub.add_option("-d,--device", o.device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub.add_option("--port", o.port, "SDI-12 port of the adapter, 0 or 1")
        ->transform(number_in(0, 1))
        ->capture_default_str();
    sub.add_flag("--crc", o.crc, crc_help);
}

// The cast matters: isalnum is undefined for a negative value, which a plain char above 0x7f can
// be.
bool is_address(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A command as the line carries it: printable characters ending in its
// only '!'.
std::string check_command(const std::string& text) {
    // The empty test comes first because back() on an empty string is undefined.
    if (text.empty() || text.back() != '!') return fmt::format("'{}' does not end in '!'", text);
    // The first '!' must also be the last character. In "0M!1!" it is found at index 2 while the
    // last index is 4, so the text is rejected.
    if (text.find('!') != text.size() - 1) return fmt::format("'{}' has a '!' before its end", text);
    if (text.size() > kMaxCommand) return fmt::format("the command is longer than {} characters", kMaxCommand);
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return fmt::format("'{}' holds a character that is not printable ASCII", text);
    // An empty string is how a CLI11 validator accepts its input; other text becomes the error
    // message.
    return {};
}

// Opens the adapter and initialises the port; on failure the error has
// been printed.
bool open_port(const char* verb, const PortOptions& o) {
    // The port can only be set up on an opened adapter, so the order is fixed. Both steps are
    // repeated on each run of the program, as no state is kept between runs.
    if (!open_adapter_once(verb, o.device, kSDIBoard)) return false;
    const int32_t rc = SDI_InitSDI(kType, o.device, static_cast<uint8_t>(o.port));
    if (rc == ERR_SUCCESS) return true;
    if (rc == ERR_EXECUTE_CMD)
        fail_adapter(verb, fmt::format("it refused to set up SDI-12 port {}", o.port), rc);
    else
        fail_code(verb, rc);
    return false;
}

// Sends `command` and returns the response line without its CR LF; on
// failure the error has been printed.
std::optional<std::string> exchange(const char* verb, const PortOptions& o, const std::string& command) {
    std::vector<uint8_t> text(command.begin(), command.end());
    // No length is passed to SDI_SendCmd, so the zero marks where the command ends.
    text.push_back(0);
    std::vector<uint8_t> response(kResponseRoom, 0);
    const int32_t rc = SDI_SendCmd(kType, o.device, static_cast<uint8_t>(o.port), text.data(), response.data(), 0);
    // At this point the code that elsewhere means a refusal is reported as silence on the bus, so
    // it gets its own wording ahead of the general check.
    if (rc == ERR_EXECUTE_CMD) {
        fail_adapter(verb, fmt::format("no sensor answered {}", command), rc);
        return std::nullopt;
    }
    if (rc != ERR_SUCCESS) {
        fail_code(verb, rc);
        return std::nullopt;
    }
    // Forces a terminator into the last byte. The string constructor below reads up to the first
    // zero and would run past the buffer if a reply filled it.
    response.back() = 0;
    std::string line(reinterpret_cast<const char*>(response.data()));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Whether the last three characters of a response line are the CRC of
// the characters before them.
bool crc_holds(const std::string& line) {
    // Works on a zero-terminated copy, since checkCRC receives a pointer without a length. The
    // caller's line stays unchanged.
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    sdi12CRC crc;
    return crc.checkCRC(text.data()) != 0;
}

// ---- send ---------------------------------------------------------------------

struct SendOptions {
    PortOptions port;
    std::string command;
};

void register_send(CLI::App& sdi, Invocation& invocation) {
    auto o = std::make_shared<SendOptions>();
    auto* sub = sdi.add_subcommand("send", "Send COMMAND (such as 0I! or 0M!) and print the response line");
    add_port_options(*sub, o->port, "Check the CRC of the response and print 'CRC ok' or 'CRC mismatch'");
    sub->add_option("COMMAND", o->command, "Command through its '!'")
        ->required()
        ->check(CLI::Validator(check_command, "", "COMMAND"));
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            const char* verb = "sdi12 send";
            if (!open_port(verb, o->port)) return kExitFailure;
            const auto line = exchange(verb, o->port, o->command);
            if (!line) return kExitFailure;
            // Printed before the CRC is examined, so the user sees the raw reply even when the
            // check fails.
            fmt::print("{}\n", *line);
            if (!o->port.crc) return kExitOk;
            if (crc_holds(*line)) {
                fmt::print("CRC ok\n");
                return kExitOk;
            }
            fmt::print("CRC mismatch\n");
            // A CRC takes three characters and needs at least one before it to cover, so four is
            // the shortest line that can pass. This only picks the wording; the exit is a failure
            // either way.
            if (line->size() < 4) return fail(verb, "the response is too short to carry a CRC");
            return fail(verb, "the response's last three characters are not the CRC of the characters before them");
        };
    });
}

// ---- measure --------------------------------------------------------------------

struct MeasureOptions {
    PortOptions port;
    std::string address;
};

// The values of a data response after its address: each a sign, then
// digits with at most one decimal point. Empty for no values; nullopt when
// the text is not such a list.
std::optional<std::vector<std::string>> split_values(std::string_view data) {
    // Each pass cuts one value off the front, and the next sign marks its end. "+3.14-2+0" yields
    // "+3.14", "-2" and "+0"; signs are kept and the values stay text, so no digits are lost to
    // rounding.
    std::vector<std::string> values;
    while (!data.empty()) {
        if (data.front() != '+' && data.front() != '-') return std::nullopt;
        size_t end = 1;
        bool point = false, digit = false;
        for (; end < data.size() && data[end] != '+' && data[end] != '-'; ++end) {
            // A second point falls through to the digit test and fails there, so "+1.2.3" is
            // rejected.
            if (data[end] == '.' && !point)
                point = true;
            else if (std::isdigit(static_cast<unsigned char>(data[end])))
                digit = true;
            else
                return std::nullopt;
        }
        // Catches a sign without a number, such as "+" or "+.", and two signs in a row.
        if (!digit) return std::nullopt;
        values.emplace_back(data.substr(0, end));
        data.remove_prefix(end);
    }
    return values;
}

void wait_seconds(unsigned seconds) {
    while (seconds > 0) seconds = ::sleep(seconds);
}

int run_measure(const MeasureOptions& o) {
    const char* verb = "sdi12 measure";
    // Relies on the ADDR check in register_measure, which lets through exactly one character.
    const char a = o.address[0];
    const bool crc = o.port.crc;
    if (!open_port(verb, o.port)) return kExitFailure;
    const std::string start = fmt::format("{}M{}!", a, crc ? "C" : "");
    const auto answer = exchange(verb, o.port, start);
    if (!answer) return kExitFailure;
    // a ttt n: the seconds until the data are ready, the number of values
    bool form = answer->size() == 5 && (*answer)[0] == a;
    // All four must be digits before the conversions below: stoul throws on text without a number,
    // and subtracting '0' is meaningful for digits only.
    for (size_t i = 1; form && i < 5; ++i) form = std::isdigit(static_cast<unsigned char>((*answer)[i])) != 0;
    if (!form) return fail(verb, fmt::format("'{}' is no answer to {} (expected {}tttn)", *answer, start, a));
    // For the answer "00053" the address is 0, the wait is "005" or 5 seconds, and the count is 3.
    // stoul reads base 10, so leading zeros do not make it octal.
    const auto seconds = static_cast<unsigned>(std::stoul(answer->substr(1, 3)));
    const auto count = static_cast<size_t>((*answer)[4] - '0');
    // Leaves before the wait, as there would be nothing to fetch after it.
    if (count == 0) return fail(verb, fmt::format("sensor {} announced no values ({} answered {})", a, start, *answer));
    wait_seconds(seconds);

    std::vector<std::string> values;
    // Stops as soon as enough values are in. With 3 announced and 2 in the first reply, D1 is
    // still sent; if it brings the third, D2 is not.
    for (int group = 0; group < kDataCommands && values.size() < count; ++group) {
        const std::string command = fmt::format("{}D{}!", a, group);
        const auto line = exchange(verb, o.port, command);
        if (!line) return kExitFailure;
        // The empty test guards the index, and the address comparison keeps another sensor's reply
        // from being taken as data.
        if (line->empty() || (*line)[0] != a)
            return fail(verb, fmt::format("'{}' is no answer of sensor {} to {}", *line, a, command));
        std::string data = line->substr(1);
        // The CRC covers the address too, so the check gets the whole line and not data. Its three
        // characters must then be cut off, or split_values would take them as part of the last
        // value.
        if (crc) {
            if (data.size() < 3 || !crc_holds(*line))
                return fail(verb, fmt::format("CRC mismatch in '{}', the answer to {}", *line, command));
            data.resize(data.size() - 3);
        }
        const auto got = split_values(data);
        if (!got) return fail(verb, fmt::format("'{}', the answer to {}, holds no list of values", *line, command));
        // A reply with no values ends the run at once, without asking for the remaining groups.
        if (got->empty())
            return fail(verb, fmt::format("sensor {} sent {} of the {} values it announced ({} answered '{}')", a,
                                          values.size(), count, command, *line));
        values.insert(values.end(), got->begin(), got->end());
    }
    // Reached with too few values only when all ten data commands were answered and still fell
    // short.
    if (values.size() < count)
        return fail(verb, fmt::format("sensor {} sent {} of the {} values it announced", a, values.size(), count));
    // Printing waits until here so that a failure in a later group leaves no partial list on the
    // output.
    for (const std::string& v : values) fmt::print("{}\n", v);
    // Surplus values are printed as well; the mismatch is only a warning and the exit code stays a
    // success.
    if (values.size() > count)
        warn(verb, fmt::format("sensor {} sent {} values, {} announced", a, values.size(), count));
    return kExitOk;
}

void register_measure(CLI::App& sdi, Invocation& invocation) {
    auto o = std::make_shared<MeasureOptions>();
    auto* sub = sdi.add_subcommand(
        "measure",
        "Measure with the sensor at ADDR (aM!), wait until its data are ready, fetch them (aD0!, ...)\n"
        "and print the values, one per line");
    add_port_options(*sub, o->port, "Ask for data with a CRC (aMC!) and check it");
    sub->add_option("ADDR", o->address, "Sensor address: one character 0-9, a-z or A-Z")
        ->required()
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                // The size test comes first, so text[0] is read only when there is exactly one
                // character.
                if (text.size() == 1 && is_address(text[0])) return {};
                return fmt::format("'{}' is not a sensor address (one character 0-9, a-z or A-Z)", text);
            },
            "", "ADDR"));
    sub->callback([&invocation, o] { invocation.run = [o] { return run_measure(*o); }; });
}

}  // namespace

void register_sdi12(CLI::App& root, Invocation& invocation) {
    auto* sdi = root.add_subcommand("sdi12", "SDI-12 sensors (send, measure)");
    // Requires exactly one of the two subcommands, so that a callback has set invocation.run when
    // parsing succeeds.
    sdi->require_subcommand(1);
    register_send(*sdi, invocation);
    register_measure(*sdi, invocation);
}

}  // namespace pelbin::tool
