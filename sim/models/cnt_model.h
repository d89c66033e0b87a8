// Counter family of the simulated adapter: four pulse counters selected by
// a mask (bit n for counter n; only the low four bits count). Values travel
// as 4 bytes big-endian, one per selected counter in ascending order.
//
//   0x1000 init   4 bytes: mask, bit width, mode, polarity. The width byte
//                 is the number of bits, 8, 16 or 32 (anything else is
//                 refused). Configures the masked counters and leaves them
//                 stopped at 0.
//   0x1004 set    mask, then one value per selected counter. Presets the
//                 counters (cut to their width).
//   0x1002 get    1 byte: mask. Answered by a reply frame 0x1003, status 6,
//                 with the current values; a malformed request gets status
//                 7 and an empty payload.
//   0x1006 start  1 byte: mask.
//   0x1008 stop   1 byte: mask. The values stay readable.
//
// Every request but get is answered by one status byte, 6 for success and
// 7 for a refusal (a wrong payload length, a bad width); a refused request
// changes nothing. A counter that was never initialised is a 32-bit counter
// at 0: it may be preset, read and started.
//
// Pulses come from a source per counter, a frequency in Hz on the bench
// clock (evenly spaced; the fraction of a pulse is carried over, so no
// pulse is lost or counted twice however the time is split), and from
// pulse() of a test. Only a running counter counts them. Values wrap at the
// counter's width. Mode and polarity are kept but do not change the count:
// every pulse is one counted edge.
// All state lives under the bench lock: protocol callbacks run under it and
// the test-facing methods below take it themselves.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

struct CntCounter {
    bool configured = false;  // initialised since the last USB reset
    uint8_t mode = 0;
    uint8_t polarity = 0;
    uint8_t bits = 32;  // width: 8, 16 or 32
    uint32_t value = 0;
    bool running = false;
    uint32_t source_hz = 0;  // pulses per second of its source
};

class CntModel : public Model {
public:
    static constexpr const char* kFamily = "counter";
    static constexpr int kCounters = 4;
    static constexpr int64_t kMaxSourceHz = 100000000;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    // Stops and clears every counter; the sources stay.
    void on_reset(AdapterPort& port) override;
    // [adapters.counter]: [[adapters.counter.sources]] tables with counter
    // (0..3) and hz (0..kMaxSourceHz). Replaces every source (counters not
    // listed get none); leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------
    // All throw std::invalid_argument for a counter outside 0..3.

    // The counter as of the bench clock now.
    CntCounter counter(int n) const;
    // count pulses on the counter's input at once (ignored while stopped).
    void pulse(int n, uint64_t count);
    // The source from now on; pulses up to now are counted at the old rate.
    // Throws std::invalid_argument for a rate above kMaxSourceHz.
    void set_source_hz(int n, uint32_t hz);

private:
    struct Counter {
        CntCounter state;
        uint64_t since_us = 0;  // bench time the source was last counted to
        uint64_t fraction = 0;  // part of a pulse, in millionths
    };

    void on_init(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_set(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_get(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_run(AdapterPort& port, const std::vector<uint8_t>& p, bool run);

    // Counts the source of a running counter up to now_us.
    static void catch_up(Counter& c, uint64_t now_us);
    static void add(CntCounter& s, uint64_t pulses);
    void catch_up_all(uint64_t now_us);
    static void check_index(int n);

    std::array<Counter, kCounters> counters_{};
};

}  // namespace pelbin::sim
