// PWM family of the simulated adapter: eight pulse-width-modulated outputs
// selected by a bit mask (bit n for channel n). Every request is answered
// by one status byte, 62 for success and 63 for a refusal; a refused
// request changes nothing.
//
//   0x0E00 init        8 bytes: mode, mask, polarity, pulse, frequency (4,
//                      big-endian). Configures every masked channel. Refused:
//                      mode above 3, frequency 0 or above 20000000 and, for
//                      modes 0..2, polarity above 1 or pulse above 100
//                      (mode 3 takes any polarity and pulse). A running
//                      channel keeps running with the new settings.
//   0x0E02 start       1 byte: mask. Refused when a masked channel was never
//                      initialised (since the last USB reset).
//   0x0E04 stop        1 byte: mask.
//   0x0E06 set pulse   9 bytes: mask, then one pulse per channel 0..7.
//                      Refused when a masked channel not in mode 3 gets a
//                      pulse above 100.
//   0x0E08 set period  33 bytes: mask, then one frequency per channel 0..7
//                      (4 bytes big-endian each). Refused when a masked
//                      channel gets 0 or more than 20000000.
//
// Only the entries of masked channels are applied; the others are ignored.
// A channel that was never initialised counts as mode 0 for the pulse
// check, and retuning it stores the value without making it configured.
// A wrong payload length is refused, and so is a mask naming a channel
// above the bench's channel count. Mask 0 is accepted and does nothing.
// All state lives under the bench lock: protocol callbacks run under it and
// the test-facing methods below take it themselves.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

struct PwmChannel {
    bool configured = false;  // initialised since the last USB reset
    uint8_t mode = 0;
    uint8_t polarity = 0;
    uint8_t pulse = 0;       // duty value, 0..100 outside mode 3
    uint32_t frequency = 0;  // Hz
    bool running = false;
};

class PwmModel : public Model {
public:
    static constexpr const char* kFamily = "pwm";
    static constexpr int kMaxChannels = 8;
    static constexpr uint32_t kMaxFrequency = 20000000;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    // Every channel stopped and unconfigured.
    void on_reset(AdapterPort& port) override;
    // [adapters.pwm]: channels = 1..8 (default 8). Leaves the model
    // unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------

    int channels() const;
    // Throws std::invalid_argument for a channel the adapter lacks.
    PwmChannel channel(int n) const;
    // Requests received (refused ones included) since construction.
    uint64_t requests() const;

private:
    // Status of one request; 62 when it was applied.
    uint8_t on_init(const std::vector<uint8_t>& p);
    uint8_t on_run(const std::vector<uint8_t>& p, bool run);
    uint8_t on_pulse(const std::vector<uint8_t>& p);
    uint8_t on_period(const std::vector<uint8_t>& p);
    // True when the mask names only channels the adapter has.
    bool mask_ok(uint8_t mask) const;

    int count_ = kMaxChannels;
    std::array<PwmChannel, kMaxChannels> channels_{};
    uint64_t requests_ = 0;
};

}  // namespace pelbin::sim
