// The pulse counters; cnt_model.h describes what the adapter answers.
#include "cnt_model.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "bench_table.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

constexpr uint32_t kInit = 0x1000, kGet = 0x1002, kSet = 0x1004, kStart = 0x1006, kStop = 0x1008;
constexpr uint32_t kGetReply = 0x1003;
constexpr uint8_t kOk = 6;     // command executed
constexpr uint8_t kError = 7;  // command refused
constexpr uint64_t kMicro = 1000000;

// Reads p[at] to p[at + 3] unchecked, so the caller checks the payload length first, as on_set
// does.
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

bool selected(uint8_t mask, int n) { return (mask >> n & 1) != 0; }

// Width 32 has its own case because shifting a 32-bit value by 32 is undefined; 8 gives 0xFF.
uint32_t width_mask(uint8_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1; }

}  // namespace

// Keep this list in step with the switch in on_frame, which ignores identifiers it has no case
// for.
bool CntModel::handles(uint32_t message) const {
    return message == kInit || message == kGet || message == kSet || message == kStart || message == kStop;
}

void CntModel::on_frame(AdapterPort& port, const Frame& frame) {
    switch (frame.message) {
        case kInit:
            on_init(port, frame.payload);
            break;
        case kGet:
            on_get(port, frame.payload);
            break;
        case kSet:
            on_set(port, frame.payload);
            break;
        case kStart:
            on_run(port, frame.payload, true);
            break;
        case kStop:
            on_run(port, frame.payload, false);
            break;
        default:
            break;
    }
}

// Rebuilding the counter from its defaults also drops the carried fraction and returns the width
// to 32 bits.
void CntModel::on_reset(AdapterPort& port) {
    for (Counter& c : counters_) {
        const uint32_t hz = c.state.source_hz;
        c = Counter{};
        c.state.source_hz = hz;
        c.since_us = port.now_us();
    }
}

// The sum is taken in 64 bits and then masked: an 8-bit counter at 250 that gets 10 pulses reaches
// 260 and is stored as 4.
void CntModel::add(CntCounter& s, uint64_t pulses) {
    // Only the low bits matter: the count wraps at the width (at most 32).
    s.value = static_cast<uint32_t>((uint64_t{s.value} + (pulses & 0xFFFFFFFFu)) & width_mask(s.bits));
}

// Methods that read, preset, start, stop or re-rate a counter call this first, as value is only
// current once it has run. At 3 Hz, 2,500,000 us give part = 500,000 x 3 = 1,500,000, so 2 x 3 + 1
// = 7 pulses are added and fraction keeps 500,000, half a pulse.
void CntModel::catch_up(Counter& c, uint64_t now_us) {
    // Moving since_us on a stopped counter keeps its idle time from being counted after a start.
    // The early return also keeps the unsigned subtraction below from wrapping.
    if (!c.state.running || now_us <= c.since_us) {
        c.since_us = now_us;  // also after the bench clock was set back
        return;
    }
    const uint64_t elapsed = now_us - c.since_us;
    const uint64_t hz = c.state.source_hz;
    // elapsed x hz / 1e6 without overflow in the part that keeps the
    // fraction; the whole seconds only need to be right modulo 2^32.
    const uint64_t part = (elapsed % kMicro) * hz + c.fraction;
    add(c.state, (elapsed / kMicro) * hz + part / kMicro);
    c.fraction = part % kMicro;
    c.since_us = now_us;
}

void CntModel::catch_up_all(uint64_t now_us) {
    for (Counter& c : counters_) catch_up(c, now_us);
}

void CntModel::on_init(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 4) return port.send_status(kError);
    const uint8_t mask = p[0] & 0x0F, bits = p[1], mode = p[2], polarity = p[3];
    // Checked before the loop, so that a refusal cannot leave some of the masked counters already
    // reset.
    if (bits != 8 && bits != 16 && bits != 32) return port.send_status(kError);
    for (int n = 0; n < kCounters; ++n) {
        if (!selected(mask, n)) continue;
        Counter& c = counters_[static_cast<size_t>(n)];
        const uint32_t hz = c.state.source_hz;
        c = Counter{};
        // The values follow the field order of CntCounter, so a field added or moved there has to
        // be matched here.
        c.state = CntCounter{true, mode, polarity, bits, 0, false, hz};
        c.since_us = port.now_us();
    }
    port.send_status(kOk);
}

void CntModel::on_set(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.empty()) return port.send_status(kError);
    const uint8_t mask = p[0] & 0x0F;
    // Mask 0x05 selects two counters and needs exactly 1 + 4 x 2 = 9 bytes; this check keeps be32
    // inside the payload.
    if (p.size() != 1 + 4 * static_cast<size_t>(std::popcount(mask))) return port.send_status(kError);
    size_t at = 1;
    for (int n = 0; n < kCounters; ++n) {
        if (!selected(mask, n)) continue;
        Counter& c = counters_[static_cast<size_t>(n)];
        catch_up(c, port.now_us());  // pulses before the preset are overwritten
        c.state.value = be32(p, at) & width_mask(c.state.bits);
        at += 4;
    }
    port.send_status(kOk);
}

// A mask that selects no counter is answered with kOk and an empty payload.
void CntModel::on_get(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 1) return port.send_reply(kGetReply, kError, {}, false);
    const uint8_t mask = p[0] & 0x0F;
    std::vector<uint8_t> values;
    for (int n = 0; n < kCounters; ++n) {
        if (!selected(mask, n)) continue;
        Counter& c = counters_[static_cast<size_t>(n)];
        catch_up(c, port.now_us());
        put_be32(values, c.state.value);
    }
    port.send_reply(kGetReply, kOk, values, false);
}

void CntModel::on_run(AdapterPort& port, const std::vector<uint8_t>& p, bool run) {
    if (p.size() != 1) return port.send_status(kError);
    const uint8_t mask = p[0] & 0x0F;
    for (int n = 0; n < kCounters; ++n) {
        if (!selected(mask, n)) continue;
        Counter& c = counters_[static_cast<size_t>(n)];
        // Has to come before the flag changes: on a stop it counts the pulses still due, which it
        // would skip once running is false.
        catch_up(c, port.now_us());  // a stopped counter starts counting from now
        c.state.running = run;
    }
    port.send_status(kOk);
}

// Entries are read into local arrays first, so a bad one throws before a counter is touched.
void CntModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.counter";
    table::check_keys(section, where, {"sources"});
    std::array<uint32_t, kCounters> hz{};
    // Kept apart from hz because a listed rate of 0 looks the same there as no entry.
    std::array<bool, kCounters> seen{};
    table::tables(section, "sources", where, [&](const toml::table& t, const std::string& at, size_t) {
        table::check_keys(t, at, {"counter", "hz"});
        const auto n = static_cast<size_t>(table::integer(t, "counter", at, 0, kCounters - 1, std::nullopt));
        if (seen[n]) table::fail(at, "counter " + std::to_string(n) + " has a source already", t);
        seen[n] = true;
        hz[n] = static_cast<uint32_t>(table::integer(t, "hz", at, 0, kMaxSourceHz, std::nullopt));
    });
    // Counts the time up to now at the old rates before they are replaced.
    catch_up_all(pelbin::sim::now_us());
    for (size_t n = 0; n < counters_.size(); ++n) counters_[n].state.source_hz = hz[n];
}

void CntModel::check_index(int n) {
    if (n < 0 || n >= kCounters)
        throw std::invalid_argument("counter: no counter " + std::to_string(n) + " (the adapter has 0..3)");
}

CntCounter CntModel::counter(int n) const {
    check_index(n);
    auto lock = bench_lock();
    // Catches up a copy, as the method is const; the stored counter stays behind and later covers
    // the same time from its own since_us.
    Counter c = counters_[static_cast<size_t>(n)];
    catch_up(c, pelbin::sim::now_us());
    return c.state;
}

void CntModel::pulse(int n, uint64_t count) {
    check_index(n);
    auto lock = bench_lock();
    Counter& c = counters_[static_cast<size_t>(n)];
    catch_up(c, pelbin::sim::now_us());
    if (c.state.running) add(c.state, count);
}

void CntModel::set_source_hz(int n, uint32_t hz) {
    check_index(n);
    if (hz > kMaxSourceHz)
        throw std::invalid_argument("counter: source rate above " + std::to_string(kMaxSourceHz) + " Hz");
    auto lock = bench_lock();
    Counter& c = counters_[static_cast<size_t>(n)];
    // Without this, time already passed would count at the new rate: 10 s at 100 Hz, then a change
    // to 200 Hz, would give 2000 pulses instead of 1000.
    catch_up(c, pelbin::sim::now_us());
    c.state.source_hz = hz;
}

}  // namespace pelbin::sim
