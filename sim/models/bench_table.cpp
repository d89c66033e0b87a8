// Table readers shared by the device models; bench_table.h tells what
// each accepts.
#include "bench_table.h"

#include <algorithm>
#include <stdexcept>

namespace pelbin::sim::table {
namespace {

// Turns parsed TOML nodes into checked C++ values, and bytes into hex rows. The readers test a
// node's type before its value and hand the offending node to fail, whose exception ends the read.
// byte_list builds on integers, and hex_bytes undoes what hex_rows writes. No state is kept
// between calls, and the nodes passed in are not modified.
constexpr size_t kHexRowBytes = 32;

// Takes both letter cases; -1 marks any other character, so hex_bytes can test each digit of a
// pair by its sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void fail(const std::string& where, const std::string& what, const toml::node& node) {
    // A line of 0 means the node has no source position, as with a table built in code, so the
    // suffix is left off.
    const auto line = node.source().begin.line;
    throw std::runtime_error(where + ": " + what + (line ? " (line " + std::to_string(line) + ")" : ""));
}

void check_keys(const toml::table& t, const std::string& where, std::initializer_list<std::string_view> known) {
    // Handing the value to fail makes the message give the line of the unknown entry, not that of
    // the table.
    for (const auto& [key, value] : t)
        if (std::find(known.begin(), known.end(), key.str()) == known.end())
            fail(where, "unknown key '" + std::string(key.str()) + "'", value);
}

int64_t integer(const toml::table& t, std::string_view key, const std::string& where, int64_t lo, int64_t hi,
                std::optional<int64_t> fallback) {
    const std::string name = "'" + std::string(key) + "'";
    const toml::node* node = t.get(key);
    if (!node) {
        // The fallback skips the lo..hi check, so the caller must supply one that fits.
        if (fallback) return *fallback;
        fail(where, "missing " + name, t);
    }
    // Nothing is converted: a TOML float such as 1.0 is refused here.
    const auto* v = node->as_integer();
    if (!v) fail(where, name + " must be an integer", *node);
    const int64_t x = v->get();
    if (x < lo || x > hi)
        fail(where, name + " = " + std::to_string(x) + " outside " + std::to_string(lo) + ".." + std::to_string(hi),
             *node);
    return x;
}

bool boolean(const toml::table& t, std::string_view key, const std::string& where, bool fallback) {
    const toml::node* node = t.get(key);
    if (!node) return fallback;
    const auto* v = node->as_boolean();
    if (!v) fail(where, "'" + std::string(key) + "' must be true or false", *node);
    return v->get();
}

std::string text(const toml::node& node, const std::string& where, std::string_view key) {
    const auto* v = node.as_string();
    if (!v || v->get().empty()) fail(where, "'" + std::string(key) + "' must be a non-empty string", node);
    return v->get();
}

std::vector<int64_t> integers(const toml::node& node, const std::string& where, const std::string& key, int64_t hi) {
    const toml::array* arr = node.as_array();
    const std::string why = "'" + key + "' must be an array of integers 0.." + std::to_string(hi);
    if (!arr) fail(where, why, node);
    std::vector<int64_t> out;
    for (const toml::node& e : *arr) {
        // The element goes to fail, so in an array over several lines the message names the line
        // of the bad entry.
        const auto* v = e.as_integer();
        if (!v || v->get() < 0 || v->get() > hi) fail(where, why, e);
        out.push_back(v->get());
    }
    return out;
}

std::vector<uint8_t> byte_list(const toml::table& t, const std::string& where, const std::string& key) {
    const toml::node* node = t.get(key);
    if (!node) return {};
    std::vector<uint8_t> out;
    // integers has already limited the values to 0..0xFF, so the cast loses nothing.
    for (int64_t v : integers(*node, where, key, 0xFF)) out.push_back(static_cast<uint8_t>(v));
    return out;
}

toml::array hex_rows(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    toml::array rows;
    for (size_t at = 0; at < bytes.size(); at += kHexRowBytes) {
        std::string row;
        // 70 bytes become rows of 32, 32 and 6 bytes, that is 64, 64 and 12 digits; the min ends
        // the last row early.
        for (size_t i = at; i < std::min(bytes.size(), at + kHexRowBytes); ++i) {
            row += digits[bytes[i] >> 4];
            row += digits[bytes[i] & 0xF];
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<uint8_t> hex_bytes(const toml::node& node, const std::string& where, const std::string& key) {
    const std::string why = "'" + key + "' must be a hex string or an array of hex strings";
    // Holds pointers to the string nodes, not copies of the text, so that a later error can name
    // the line of the row it concerns.
    std::vector<const toml::value<std::string>*> pieces;
    if (const auto* one = node.as_string()) {
        pieces.push_back(one);
    } else if (const toml::array* arr = node.as_array()) {
        for (const toml::node& e : *arr) {
            if (!e.as_string()) fail(where, why, e);
            pieces.push_back(e.as_string());
        }
    } else {
        fail(where, why, node);
    }
    std::vector<uint8_t> out;
    for (const auto* piece : pieces) {
        const std::string& s = piece->get();
        // Parity is checked per string, so a byte cannot be split across two rows, and s[i + 1]
        // below always exists.
        if (s.size() % 2 != 0) fail(where, "'" + key + "' has a hex string of odd length", *piece);
        for (size_t i = 0; i < s.size(); i += 2) {
            const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
            if (hi < 0 || lo < 0) fail(where, "'" + key + "' holds a character that is not a hex digit", *piece);
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
    }
    return out;
}

}  // namespace pelbin::sim::table
