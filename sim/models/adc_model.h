// ADC family of the simulated adapter: 8 analogue channels of 12 bits, each
// fed by a described signal.
//
// Requests (values big-endian):
//
//   0x0A00 init   5 bytes: channel mask, 00, 00, period (2, microseconds).
//                 Status 36; status 37 for another length, a mask of 0 or
//                 a period of 0 (the previous setup then stays).
//   0x0A02 read   4 bytes: 00, 00, N (2). Answered with N samples of every
//                 selected channel as one raw transfer without header:
//                 sample-major (sample k of each selected channel in
//                 ascending channel order, then sample k + 1), each value
//                 2 bytes little-endian, so that the bytes stored into a
//                 little-endian host's 16-bit buffer are the values.
//                 Nothing is answered for another length, N of 0, no setup
//                 or more than 10240 bytes.
//
// The samples follow a running index, not the bench clock: an init starts
// it at 0, each answered read of N samples takes the next N indices. The
// period is stored but does not pace anything. A USB reset drops the setup
// (mask 0); the signals stay.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

// The value of a channel at sample index k, clamped to 0..4095.
struct AdcSignal {
    enum class Kind { Constant, Ramp, Sine, Square };
    Kind kind = Kind::Constant;
    int64_t a = 0;       // constant: value; ramp: start; sine: offset; square: low
    int64_t b = 0;       // ramp: step per sample; sine: amplitude; square: high
    int64_t period = 1;  // sine, square: samples per cycle

    static AdcSignal constant(int64_t value) { return {Kind::Constant, value, 0, 1}; }
    // (start + k * step) modulo 4096; step may be negative.
    static AdcSignal ramp(int64_t start, int64_t step) { return {Kind::Ramp, start, step, 1}; }
    // offset + amplitude * sin(2 pi k / period), rounded to nearest.
    static AdcSignal sine(int64_t offset, int64_t amplitude, int64_t period) {
        return {Kind::Sine, offset, amplitude, period};
    }
    // high for the first (period + 1) / 2 samples of each cycle, then low.
    static AdcSignal square(int64_t low, int64_t high, int64_t period) { return {Kind::Square, low, high, period}; }

    uint16_t at(uint64_t k) const;
};

class AdcModel : public Model {
public:
    static constexpr const char* kFamily = "adc";
    static constexpr int kChannels = 8;
    static constexpr size_t kMaxReadBytes = 10240;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    void on_reset(AdapterPort& port) override;
    // [adapters.adc]: [[adapters.adc.channels]] with channel, signal and
    // the signal's keys. Replaces every signal (unlisted channels: constant
    // 0); leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------

    // Setup of the last accepted init; mask 0 while there is none.
    uint8_t mask() const;
    uint16_t period_us() const;
    // Throws std::invalid_argument for a channel outside 0..7 or a sine or
    // square period below 1.
    void set_signal(int channel, AdcSignal signal);
    AdcSignal signal(int channel) const;
    // Samples per selected channel sent since the last init: the index of
    // the next sample.
    uint64_t samples_sent() const;
    // Reads answered since the model was made.
    int reads() const;

private:
    void on_init(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_read(AdapterPort& port, const std::vector<uint8_t>& p);

    std::array<AdcSignal, kChannels> signals_{};
    uint8_t mask_ = 0;
    uint16_t period_us_ = 0;
    uint64_t next_sample_ = 0;
    int reads_ = 0;
};

}  // namespace pelbin::sim
