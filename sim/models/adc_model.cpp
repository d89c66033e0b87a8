// ADC family of the simulated adapter (see adc_model.h).
#include "adc_model.h"

#include "bench_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelbin::sim {

using namespace table;
namespace {

// Request identifiers.
constexpr uint32_t kMsgInit = 0x0A00;
constexpr uint32_t kMsgRead = 0x0A02;

// Init statuses.
constexpr uint8_t kInitOk = 36;
constexpr uint8_t kInitError = 37;

constexpr int64_t kFullScale = 4096;  // 12-bit values 0..4095

uint16_t clamp12(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, kFullScale - 1)); }

// The % operator takes the sign of the dividend: -5 % 4096 is -5, which becomes 4091 here. m must
// be positive.
int64_t positive_mod(int64_t v, int64_t m) {
    const int64_t r = v % m;
    return r < 0 ? r + m : r;
}

void check_channel(int channel) {
    if (channel < 0 || channel >= AdcModel::kChannels)
        throw std::invalid_argument("pelbin-sim: ADC channel " + std::to_string(channel) + " outside 0..7");
}

}  // namespace

// The value depends only on the sample index and the signal's parameters, so equal indexes give
// equal readings. Sine and square divide by period, which must therefore be at least 1; set_signal
// and configure both enforce that.
uint16_t AdcSignal::at(uint64_t k) const {
    switch (kind) {
        case Kind::Constant:
            return clamp12(a);
        case Kind::Ramp: {
            // Modulo arithmetic keeps k * step from overflowing.
            const int64_t k12 = static_cast<int64_t>(k % kFullScale);
            // With start 100 and step 3, sample 1400 is 100 + 4200 = 4300, which wraps to 204. A
            // step of -1 becomes 4095, so sample 2 is 100 + 8190 = 8290, which wraps to 98: the
            // ramp falls as intended.
            return clamp12(positive_mod(a + positive_mod(b, kFullScale) * k12, kFullScale));
        }
        case Kind::Sine: {
            // k is reduced to one cycle before it becomes a double, so a large index costs no
            // precision.
            const double phase = static_cast<double>(k % static_cast<uint64_t>(period)) / static_cast<double>(period);
            // Peaks beyond the range are flattened, not wrapped: offset 4000 with amplitude 500
            // peaks at 4095.
            return clamp12(
                std::lround(static_cast<double>(a) + static_cast<double>(b) * std::sin(2 * std::numbers::pi * phase)));
        }
        case Kind::Square: {
            const uint64_t in_cycle = k % static_cast<uint64_t>(period);
            // The cycle starts high. Doubling in_cycle avoids a rounded half: with period 5,
            // samples 0 to 2 are high and 3 and 4 low.
            return clamp12(2 * in_cycle < static_cast<uint64_t>(period) ? b : a);
        }
    }
    return 0;
}

bool AdcModel::handles(uint32_t message) const { return message == kMsgInit || message == kMsgRead; }

// Runs with the bench lock already held by the adapter core, so neither this nor the handlers take
// it.
void AdcModel::on_frame(AdapterPort& port, const Frame& frame) {
    if (frame.message == kMsgInit) on_init(port, frame.payload);
    if (frame.message == kMsgRead) on_read(port, frame.payload);
}

// Payload: channel mask, two bytes that are not looked at, then the period, high byte first (0x03
// 0xE8 is 1000). A rejected request leaves the previous setup in force.
void AdcModel::on_init(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 5) {
        port.send_status(kInitError);
        return;
    }
    const uint8_t mask = p[0];
    const uint16_t period = static_cast<uint16_t>(p[3] << 8 | p[4]);
    if (mask == 0 || period == 0) {
        port.send_status(kInitError);
        return;
    }
    mask_ = mask;
    period_us_ = period;
    // Each accepted init restarts the signals at sample 0, even with an unchanged mask.
    next_sample_ = 0;
    port.send_status(kInitOk);
}

void AdcModel::on_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    // A zero mask means no init since the last reset. Requests refused here or below get no answer
    // at all, not even a status byte.
    if (p.size() != 4 || mask_ == 0) return;
    const size_t count = static_cast<size_t>(p[2] << 8 | p[3]);
    const size_t channels = static_cast<size_t>(std::popcount(mask_));
    // Ten samples with mask 0x05 (channels 0 and 2) take 10 * 2 * 2 = 40 bytes.
    const size_t bytes = count * channels * 2;
    if (count == 0 || bytes > kMaxReadBytes) return;
    std::vector<uint8_t> out;
    out.reserve(bytes);
    // Samples are interleaved: all enabled channels in ascending order for one index, then the
    // next index. Mask 0x05 gives channel 0, channel 2, channel 0, channel 2.
    for (size_t k = 0; k < count; ++k) {
        for (int ch = 0; ch < kChannels; ++ch) {
            if (!(mask_ >> ch & 1)) continue;
            const uint16_t v = signals_[ch].at(next_sample_ + k);
            // Low byte first, unlike the fields of the request: 0x0ABC goes out as BC 0A.
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    // Advances per index, not per channel value, so the next read continues each signal without a
    // gap. The whole block leaves at once; the stored period delays nothing.
    next_sample_ += count;
    ++reads_;
    port.send_raw(std::move(out));
}

// Signals and the read count survive a reset; reads stay unanswered until a new init.
void AdcModel::on_reset(AdapterPort& /*port*/) {
    mask_ = 0;
    period_us_ = 0;
    next_sample_ = 0;
}

// ---- test-facing ---------------------------------------------------------------------

uint8_t AdcModel::mask() const {
    auto lock = bench_lock();
    return mask_;
}

uint16_t AdcModel::period_us() const {
    auto lock = bench_lock();
    return period_us_;
}

void AdcModel::set_signal(int channel, AdcSignal signal) {
    auto lock = bench_lock();
    check_channel(channel);
    // Constant and ramp never use the period, so it is not checked for them. A throw here leaves
    // the channel's old signal in place.
    if ((signal.kind == AdcSignal::Kind::Sine || signal.kind == AdcSignal::Kind::Square) && signal.period < 1)
        throw std::invalid_argument("pelbin-sim: ADC signal period must be at least 1 sample");
    signals_[channel] = signal;
}

AdcSignal AdcModel::signal(int channel) const {
    auto lock = bench_lock();
    check_channel(channel);
    return signals_[channel];
}

// Counts samples per channel since the last init or reset: two reads of 10 give 20, however many
// channels are enabled.
uint64_t AdcModel::samples_sent() const {
    auto lock = bench_lock();
    return next_sample_;
}

// Only answered reads are counted, and neither init nor reset clears the count.
int AdcModel::reads() const {
    auto lock = bench_lock();
    return reads_;
}

// ---- bench table -----------------------------------------------------------------------
//
//   [[adapters.adc.channels]]
//   channel = 0
//   signal = "ramp"      # "constant", "ramp", "sine" or "square"
//   start = 100          # constant: value; ramp: start, step;
//   step = 3             # sine: offset, amplitude, period; square: low, high, period

void AdcModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.adc";
    check_keys(section, where, {"channels"});
    // The table is read into a local array, so an error halfway leaves the active signals as they
    // were. Channels that are not listed get a default AdcSignal, not their previous one.
    std::array<AdcSignal, kChannels> signals{};
    std::array<bool, kChannels> listed{};
    tables(section, "channels", where, [&](const toml::table& t, const std::string& at, size_t) {
        const int channel = static_cast<int>(integer(t, "channel", at, 0, kChannels - 1, std::nullopt));
        if (listed[channel]) fail(at, "channel " + std::to_string(channel) + " is listed twice", t);
        listed[channel] = true;
        const toml::node* kind = t.get("signal");
        if (!kind) fail(at, "missing 'signal' (\"constant\", \"ramp\", \"sine\" or \"square\")", t);
        const std::string name = text(*kind, at, "signal");
        constexpr int64_t top = kFullScale - 1;
        if (name == "constant") {
            // The permitted keys depend on the signal kind, so they can only be checked once its
            // name is known.
            check_keys(t, at, {"channel", "signal", "value"});
            signals[channel] = AdcSignal::constant(integer(t, "value", at, 0, top, std::nullopt));
        } else if (name == "ramp") {
            check_keys(t, at, {"channel", "signal", "start", "step"});
            signals[channel] =
                AdcSignal::ramp(integer(t, "start", at, 0, top, 0), integer(t, "step", at, -top, top, 1));
        } else if (name == "sine") {
            check_keys(t, at, {"channel", "signal", "offset", "amplitude", "period"});
            signals[channel] = AdcSignal::sine(integer(t, "offset", at, 0, top, std::nullopt),
                                               integer(t, "amplitude", at, 0, top, std::nullopt),
                                               integer(t, "period", at, 1, 65535, std::nullopt));
        } else if (name == "square") {
            check_keys(t, at, {"channel", "signal", "low", "high", "period"});
            signals[channel] =
                AdcSignal::square(integer(t, "low", at, 0, top, 0), integer(t, "high", at, 0, top, std::nullopt),
                                  integer(t, "period", at, 1, 65535, std::nullopt));
        } else {
            fail(at, "unknown signal '" + name + "' (\"constant\", \"ramp\", \"sine\" or \"square\")", *kind);
        }
    });
    signals_ = signals;
}

}  // namespace pelbin::sim
