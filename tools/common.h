// Helpers shared by the verb families of the pelbin tool: number parsing for
// the command line, error reporting with the library's texts, the printing of
// read bytes, and a guard that opens a board for a verb.
#pragma once

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ControlI2C.h"
#include "kx_bootloader.h"

namespace pelbin::tool {

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the library or the adapter reported an error
constexpr int kExitUsage = 2;    // the command line was malformed

// What the parsed command line asks to run. The callback of the selected verb
// stores its action here; main runs it after parsing succeeded, so that
// usage errors are all found before anything touches an adapter.
struct Invocation {
    std::function<int()> run;
};

// Each family of verbs adds its subcommands to the root application.
using Registrar = void (*)(CLI::App& root, Invocation& invocation);

// Parses an unsigned number written in decimal or as 0x-prefixed hex.
// Signs, other prefixes and trailing characters are rejected.
inline std::optional<uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// CLI11 transform for numeric arguments within [lo, hi]. It hands CLI11 the
// value in plain decimal, so CLI11's own conversion (which would read a
// leading 0 as octal) never sees the user's spelling.
inline CLI::Validator number_in(uint64_t lo, uint64_t hi) {
    return CLI::Validator(
        [lo, hi](std::string& text) -> std::string {
            auto value = parse_number(text);
            if (!value) return fmt::format("'{}' is not a number (decimal or 0x hex)", text);
            if (*value < lo || *value > hi)
                return fmt::format("{} is out of range {}..{} (0x{:x}..0x{:x})", text, lo, hi, lo, hi);
            text = std::to_string(*value);
            return {};
        },
        "", "NUMBER");
}

// The library's text for an error code.
inline std::string error_text(int32_t code) {
    char text[KXI_ERROR_STRING_SIZE] = {};
    KXI_GetErrorString(code, reinterpret_cast<int8_t*>(text));
    text[sizeof text - 1] = '\0';
    return text;
}

// Prints "pelbin: <verb>: <message>" on stderr; returns the failure status.
inline int fail(std::string_view verb, std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "pelbin: {}: {}\n", verb, message);
    return kExitFailure;
}

// Prints "pelbin: <verb>: <message>" on stderr and goes on: a warning.
inline void warn(std::string_view verb, std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "pelbin: {}: {}\n", verb, message);
}

// Reports a library error code with its text; returns the failure status.
inline int fail_code(std::string_view verb, int32_t code) {
    return fail(verb, fmt::format("{} ({})", error_text(code), code));
}

// Reports a command that the adapter ran and answered with its failure
// status: what that means for the verb, in words, then the library's text
// and code.
inline int fail_adapter(std::string_view verb, std::string_view meaning, int32_t code) {
    return fail(verb, fmt::format("the adapter reported a failure: {} ({}, {})", meaning, error_text(code), code));
}

// Read bytes as the transfer verbs print them: 0x-prefixed, on one line.
inline void print_bytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{}0x{:02x}", out.empty() ? "" : " ", b);
    fmt::print("{}\n", out);
}

// The board calls of one family: every family has its own scan and open
// over the same registry, and its open takes the family's device type.
struct BoardCalls {
    int32_t (*scan)(uint8_t need_init);
    int32_t (*open)(int32_t type, int32_t index, int32_t reserved);
    int32_t type;
};

inline constexpr BoardCalls kI2CBoard{VII_ScanDevice, VII_OpenDevice, VII_USBI2C};

// Opens one board for a verb, as an I2C device unless told otherwise. Boards
// stay open until the process ends: closing takes a board out of the
// library's registry, and the scan of a later verb in the same process (a
// batch) would then register the adapter under a new number, so "-d 0" would
// no longer find it.
class BoardGuard {
public:
    BoardGuard(std::string_view verb, int32_t index, const BoardCalls& calls = kI2CBoard)
        : verb_(verb), index_(index), calls_(calls) {}

    // Scans and opens the board; on failure the error is printed and false returned.
    bool open() {
        int32_t found = calls_.scan(1);
        if (found <= index_) {
            if (found <= 0) fail(verb_, "no adapters found");
            else fail(verb_, fmt::format("no adapter {} ({} found)", index_, found));
            return false;
        }
        int32_t rc = calls_.open(calls_.type, index_, 0);
        if (rc != ERR_SUCCESS) {
            fail_code(verb_, rc);
            return false;
        }
        return true;
    }

    int32_t index() const { return index_; }

private:
    std::string verb_;
    int32_t index_;
    BoardCalls calls_;
};

// Parses a comma list of indices and ranges ("0,3,8-11") into a bit mask,
// bit n for index n. Every index is at most `highest` (at most 31). On
// failure returns nullopt and sets `error`; `what` names an item ("pin").
inline std::optional<uint32_t> parse_index_list(std::string_view text, uint32_t highest, std::string_view what,
                                         std::string& error) {
    uint32_t mask = 0;
    const std::string_view whole = text;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (item.empty()) {
            error = fmt::format("'{}' has an empty item", whole);
            return std::nullopt;
        }
        const size_t dash = item.find('-');
        const std::string_view first_text = item.substr(0, dash);
        const std::string_view last_text = dash == std::string_view::npos ? first_text : item.substr(dash + 1);
        const auto first = parse_number(first_text);
        const auto last = parse_number(last_text);
        if (!first || !last) {
            error = fmt::format("'{}' is not a {} number or range (such as 3 or 8-11)", item, what);
            return std::nullopt;
        }
        if (*first > *last) {
            error = fmt::format("range '{}' runs backwards", item);
            return std::nullopt;
        }
        if (*last > highest) {
            error = fmt::format("{} {} is beyond {}", what, *last, highest);
            return std::nullopt;
        }
        for (uint64_t n = *first; n <= *last; ++n) mask |= uint32_t{1} << n;
        if (comma == std::string_view::npos) return mask;
        text.remove_prefix(comma + 1);
    }
}

// CLI11 transform for an index list: it hands CLI11 the mask in decimal.
inline CLI::Validator index_list(uint32_t highest, std::string_view what) {
    return CLI::Validator(
        [highest, what = std::string(what)](std::string& text) -> std::string {
            std::string error;
            const auto mask = parse_index_list(text, highest, what, error);
            if (!mask) return error;
            text = std::to_string(*mask);
            return {};
        },
        "", "LIST");
}

// Opens adapter `device` for a verb, once per process. Every open resets
// the adapter (a USB reset), which would undo what an earlier verb of a
// batch set up: pin modes and latches, PWM channels, counters, the 1-Wire
// pin. Later verbs only check that the adapter is still there. On failure
// the error is printed and false returned.
inline bool open_adapter_once(std::string_view verb, int32_t device, const BoardCalls& calls) {
    static std::set<int32_t> opened;
    if (opened.count(device) != 0) {
        const int32_t found = calls.scan(1);
        if (found > device) return true;
        if (found <= 0)
            fail(verb, "no adapters found");
        else
            fail(verb, fmt::format("no adapter {} ({} found)", device, found));
        return false;
    }
    BoardGuard board(verb, device, calls);
    if (!board.open()) return false;
    opened.insert(device);
    return true;
}

// What the status byte of an SMBus or PMBus transaction means. `address`
// is the device's 7-bit address, or -1 when the transaction has none (or
// several).
inline std::string smbus_status_text(int32_t status, int32_t address) {
    switch (status) {
        case 1:
            return address < 0 ? "no acknowledge from an address"
                               : fmt::format("no acknowledge from address 0x{:02x}", address);
        case 2:
            return "no acknowledge of the command or data";
        case 3:
            return "PEC mismatch";
        case 4:
            return "channel not initialised";
        case 5:
            return "malformed request";
        default:
            return "unknown status";
    }
}

// The exit status for the result of an SMBus or PMBus call: 0 done, a
// status byte the adapter sent (said in words), or a library error code.
// `context` ("" or, say, "VOUT_MODE") names the step that failed.
inline int smbus_outcome(std::string_view verb, int32_t rc, int32_t address, std::string_view context) {
    if (rc == 0) return kExitOk;
    if (rc < 0) return fail_code(verb, rc);
    return fail(verb, fmt::format("{}{}the adapter reported status {} ({})", context, context.empty() ? "" : ": ", rc,
                                  smbus_status_text(rc, address)));
}

// A record field set by name in a NAME=VALUE,... list.
template <class Record, class Value>
struct NamedField {
    const char* name;
    Value Record::*field;
};

// Parses NAME=VALUE,... into the fields of `record` (which holds the
// defaults); every value 0..max, each name once, no two fields equal.
// `noun` and `list` word the unknown-name message ("'X' names no <noun>;
// <list>: A, B"), `range` the value message ("N: 'v' is not a code
// <range>"). Returns the problem, or the empty text.
template <class Record, class Value, size_t N>
std::string parse_named_codes(std::string_view text, Record& record, const NamedField<Record, Value> (&fields)[N],
                              uint64_t max, std::string_view noun, std::string_view list, std::string_view range) {
    std::set<std::string> given;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) return fmt::format("'{}' is not NAME=VALUE", item);
        const std::string name(item.substr(0, eq));
        const NamedField<Record, Value>* field = nullptr;
        for (const auto& f : fields)
            if (name == f.name) field = &f;
        if (field == nullptr) {
            std::string names;
            for (const auto& f : fields) names += fmt::format("{}{}", names.empty() ? "" : ", ", f.name);
            return fmt::format("'{}' names no {}; {}: {}", name, noun, list, names);
        }
        if (!given.insert(name).second) return fmt::format("{} is given twice", name);
        const auto value = parse_number(item.substr(eq + 1));
        if (!value || *value > max) return fmt::format("{}: '{}' is not a code {}", name, item.substr(eq + 1), range);
        record.*field->field = static_cast<Value>(*value);
        if (comma != std::string_view::npos && text.empty()) return "a code list does not end with ','";
    }
    for (const auto& a : fields)
        for (const auto& b : fields)
            if (&a < &b && record.*a.field == record.*b.field)
                return fmt::format("{} and {} have the same code {}", a.name, b.name, record.*a.field);
    return {};
}

}  // namespace pelbin::tool
