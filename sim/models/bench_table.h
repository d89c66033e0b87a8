// Readers for the bench-file and state-file tables of the device models.
// Every reader throws std::runtime_error "<where>: <what> (line N)" for a
// value it cannot take, so a model's configure() and load_state() can
// check a whole table before changing anything.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace pelbin::sim::table {

[[noreturn]] void fail(const std::string& where, const std::string& what, const toml::node& node);

// Refuses a key of t that is not in known.
void check_keys(const toml::table& t, const std::string& where, std::initializer_list<std::string_view> known);

// t[key] as an integer lo..hi; fallback when absent (required without one).
int64_t integer(const toml::table& t, std::string_view key, const std::string& where, int64_t lo, int64_t hi,
                std::optional<int64_t> fallback);

// t[key] as true or false; fallback when absent.
bool boolean(const toml::table& t, std::string_view key, const std::string& where, bool fallback);

// node as a non-empty string.
std::string text(const toml::node& node, const std::string& where, std::string_view key);

// node as an array of integers 0..hi.
std::vector<int64_t> integers(const toml::node& node, const std::string& where, const std::string& key, int64_t hi);

// t[key] as an array of bytes (empty when absent).
std::vector<uint8_t> byte_list(const toml::table& t, const std::string& where, const std::string& key);

// Bytes as hex strings of 32 bytes each, and back from any split of them
// (or a single string).
toml::array hex_rows(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> hex_bytes(const toml::node& node, const std::string& where, const std::string& key);

// Calls fn(table, "<where>.<key>[i]", i) for each table of the array
// section[key]; nothing when it is absent.
template <class Fn>
void tables(const toml::table& section, std::string_view key, const std::string& where, Fn fn) {
    const toml::node* node = section.get(key);
    if (!node) return;
    const toml::array* list = node->as_array();
    if (!list) fail(where, "'" + std::string(key) + "' must be an array of tables", *node);
    for (size_t i = 0; i < list->size(); ++i) {
        const toml::table* t = (*list)[i].as_table();
        const std::string at = where + "." + std::string(key) + "[" + std::to_string(i) + "]";
        if (!t) fail(at, "must be a table", (*list)[i]);
        fn(*t, at, i);
    }
}

}  // namespace pelbin::sim::table
