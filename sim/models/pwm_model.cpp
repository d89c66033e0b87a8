// The PWM outputs; pwm_model.h describes what the adapter answers.
#include "pwm_model.h"

#include <stdexcept>
#include <string>

#include "bench_table.h"

namespace pelbin::sim {
namespace {

// Answers the PWM requests and keeps one record per channel that tests can read back. on_frame
// picks a handler by message identifier, and the handler's result goes back through the port as
// the status byte. Each handler checks payload length, mask and values before its first write, so
// a refusal leaves the channels as they were. The handlers share channels_ and count_, and
// configure sets the count from the bench table. A channel needs an init before a start, while
// stop, set pulse and set period work without one.
constexpr uint32_t kInit = 0x0E00, kStart = 0x0E02, kStop = 0x0E04, kSetPulse = 0x0E06, kSetPeriod = 0x0E08;
constexpr uint8_t kOk = 62;     // command executed
constexpr uint8_t kError = 63;  // command refused

// The caller must already know that p holds at + 4 bytes. Widening each byte before its shift
// keeps a first byte of 0x80 or more out of the sign bit of an int. The bytes 00 00 03 E8 give
// 1000.
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

bool frequency_ok(uint32_t hz) { return hz != 0 && hz <= PwmModel::kMaxFrequency; }

bool selected(uint8_t mask, int n) { return (mask >> n & 1) != 0; }

}  // namespace

bool PwmModel::handles(uint32_t message) const {
    return message == kInit || message == kStart || message == kStop || message == kSetPulse || message == kSetPeriod;
}

void PwmModel::on_frame(AdapterPort& port, const Frame& frame) {
    if (!handles(frame.message)) return;
    ++requests_;
    uint8_t status = kError;
    switch (frame.message) {
        case kInit:
            status = on_init(frame.payload);
            break;
        case kStart:
            status = on_run(frame.payload, true);
            break;
        case kStop:
            status = on_run(frame.payload, false);
            break;
        case kSetPulse:
            status = on_pulse(frame.payload);
            break;
        case kSetPeriod:
            status = on_period(frame.payload);
            break;
        default:
            break;
    }
    port.send_status(status);
}

// The channel count and the request counter survive a reset. No lock is taken here because
// protocol callbacks already run under it.
void PwmModel::on_reset(AdapterPort& /*port*/) { channels_.fill(PwmChannel{}); }

// Shifting out the existing channels leaves only bits that name missing ones. With count_ 4, mask
// 0x0F gives 0 and passes, while 0x10 gives 1 and is refused. With count_ 8 the result is 0 for
// any mask.
bool PwmModel::mask_ok(uint8_t mask) const { return (mask >> count_) == 0; }

uint8_t PwmModel::on_init(const std::vector<uint8_t>& p) {
    if (p.size() != 8) return kError;
    const uint8_t mode = p[0], mask = p[1], polarity = p[2], pulse = p[3];
    const uint32_t frequency = be32(p, 4);
    if (mode > 3 || !frequency_ok(frequency)) return kError;
    if (mode != 3 && (polarity > 1 || pulse > 100)) return kError;
    if (!mask_ok(mask)) return kError;
    for (int n = 0; n < count_; ++n) {
        if (!selected(mask, n)) continue;
        PwmChannel& c = channels_[static_cast<size_t>(n)];
        c.configured = true;
        c.mode = mode;
        c.polarity = polarity;
        c.pulse = pulse;
        c.frequency = frequency;
    }
    return kOk;
}

uint8_t PwmModel::on_run(const std::vector<uint8_t>& p, bool run) {
    if (p.size() != 1 || !mask_ok(p[0])) return kError;
    const uint8_t mask = p[0];
    // Start is all or nothing: if channel 0 is configured and channel 1 is not, mask 0x03 is
    // refused before the second loop can set channel 0 running. Stop skips this test.
    if (run) {
        for (int n = 0; n < count_; ++n)
            if (selected(mask, n) && !channels_[static_cast<size_t>(n)].configured) return kError;
    }
    for (int n = 0; n < count_; ++n)
        if (selected(mask, n)) channels_[static_cast<size_t>(n)].running = run;
    return kOk;
}

uint8_t PwmModel::on_pulse(const std::vector<uint8_t>& p) {
    if (p.size() != 1 + kMaxChannels || !mask_ok(p[0])) return kError;
    const uint8_t mask = p[0];
    for (int n = 0; n < count_; ++n) {
        const PwmChannel& c = channels_[static_cast<size_t>(n)];
        // The limit depends on the mode stored by the last init, so the same payload can pass or
        // fail as channels are reconfigured.
        if (selected(mask, n) && c.mode != 3 && p[1 + static_cast<size_t>(n)] > 100) return kError;
    }
    for (int n = 0; n < count_; ++n)
        if (selected(mask, n)) channels_[static_cast<size_t>(n)].pulse = p[1 + static_cast<size_t>(n)];
    return kOk;
}

uint8_t PwmModel::on_period(const std::vector<uint8_t>& p) {
    if (p.size() != 1 + 4 * kMaxChannels || !mask_ok(p[0])) return kError;
    const uint8_t mask = p[0];
    // Entry n starts at byte 1 + 4n, so channel 2 is read from bytes 9 to 12.
    for (int n = 0; n < count_; ++n)
        if (selected(mask, n) && !frequency_ok(be32(p, 1 + 4 * static_cast<size_t>(n)))) return kError;
    for (int n = 0; n < count_; ++n)
        if (selected(mask, n)) channels_[static_cast<size_t>(n)].frequency = be32(p, 1 + 4 * static_cast<size_t>(n));
    return kOk;
}

void PwmModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.pwm";
    table::check_keys(section, where, {"channels"});
    // The count is read and range-checked before anything is assigned, so a throw here leaves both
    // the old count and the old channels.
    count_ = static_cast<int>(table::integer(section, "channels", where, 1, kMaxChannels, kMaxChannels));
    channels_.fill(PwmChannel{});
}

int PwmModel::channels() const {
    auto lock = bench_lock();
    return count_;
}

PwmChannel PwmModel::channel(int n) const {
    auto lock = bench_lock();
    if (n < 0 || n >= count_)
        throw std::invalid_argument("pwm: no channel " + std::to_string(n) + " (the adapter has " +
                                    std::to_string(count_) + ")");
    return channels_[static_cast<size_t>(n)];
}

uint64_t PwmModel::requests() const {
    auto lock = bench_lock();
    return requests_;
}

}  // namespace pelbin::sim
