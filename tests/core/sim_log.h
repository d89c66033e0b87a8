// Helpers for reading the simulator's call log in the foundation tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pelbin_sim/sim.h"

namespace core_test {

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

// Log entries of one kind (any adapter when adapter is -1).
inline std::vector<sim::LogEntry> entries(sim::Op op, int adapter = -1) {
    std::vector<sim::LogEntry> out;
    for (const sim::LogEntry& e : sim::log())
        if (e.op == op && (adapter < 0 || e.adapter == adapter)) out.push_back(e);
    return out;
}

inline int count(sim::Op op, int adapter = -1) { return static_cast<int>(entries(op, adapter).size()); }

// The operations of the log in order, leaving out the kinds in `skip`.
inline std::vector<sim::Op> ops(std::initializer_list<sim::Op> skip = {}) {
    std::vector<sim::Op> out;
    for (const sim::LogEntry& e : sim::log())
        if (std::find(skip.begin(), skip.end(), e.op) == skip.end()) out.push_back(e.op);
    return out;
}

// Sizes of the bulk writes in the log, in order.
inline std::vector<int> bulk_write_sizes() {
    std::vector<int> out;
    for (const sim::LogEntry& e : entries(sim::Op::BulkWrite)) out.push_back(e.size);
    return out;
}

// A request frame with the 7-byte header and `payload` bytes of filler, so
// that what the adapter decodes from raw bulk writes stays well formed.
inline Bytes frame(uint32_t message, int payload) {
    Bytes f = {uint8_t(message >> 24), uint8_t(message >> 16), uint8_t(message >> 8), uint8_t(message), 0,
               uint8_t(payload >> 8), uint8_t(payload)};
    for (int i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(i));
    return f;
}

// a followed by b. (Built by copying into a sized vector: GCC 12 at -O3
// reports a false out-of-bounds memcpy for insert() behind a short vector.)
inline Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes r(a.size() + b.size());
    std::copy(a.begin(), a.end(), r.begin());
    std::copy(b.begin(), b.end(), r.begin() + static_cast<long>(a.size()));
    return r;
}

// A reply frame: identifier, status, size field and payload.
inline Bytes reply(uint32_t message, uint8_t status, uint16_t size_field, const Bytes& payload) {
    return concat({uint8_t(message >> 24), uint8_t(message >> 16), uint8_t(message >> 8), uint8_t(message), status,
                   uint8_t(size_field >> 8), uint8_t(size_field)},
                  payload);
}

inline sim::AdapterSettings adapter(const char* serial, int bus = 1) {
    sim::AdapterSettings s;
    s.serial = serial;
    s.bus = bus;
    return s;
}

}  // namespace core_test
