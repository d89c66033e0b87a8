// GPIO family of the simulated adapter (see gpio_model.h).
#include "gpio_model.h"

#include "bench_table.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pelbin::sim {

using namespace table;
namespace {

// Request identifiers.
constexpr uint32_t kMsgInit = 0x0600;
constexpr uint32_t kMsgWrite = 0x0602;
constexpr uint32_t kMsgReadWord = 0x0604;  // read of the 32-bit pin word
constexpr uint32_t kMsgReadEx = 0x0606;
constexpr uint32_t kMsgRead = 0x0608;  // read with size
constexpr uint32_t kMsgInitEx = 0x060A;
constexpr uint32_t kMsgWriteEx = 0x060C;
constexpr uint32_t kMsgSnifferControl = 0x060E;
constexpr uint32_t kMsgSnifferRead = 0x0610;

// Read answer statuses.
constexpr uint8_t kReadOk = 32;
constexpr uint8_t kReadError = 33;

// Four bytes of pin mask followed by four of data, for init and write alike.
constexpr size_t kPinRequestSize = 8;
constexpr size_t kReadRequestSize = 4;
constexpr uint32_t kPinBits = 0xFFFFFF;  // pins 0..23

// Reads count bytes from at without a bounds check, so payload sizes are checked before the call.
// With more than 4 bytes the first ones would be shifted out of the result.
uint32_t be(const std::vector<uint8_t>& p, size_t at, size_t count) {
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i) v = v << 8 | p[at + i];
    return v;
}

// Guards the test-facing methods, whose pin numbers come from outside; the protocol code only
// loops over pins below kPins.
void check_pin(int pin) {
    if (pin < 0 || pin >= GpioModel::kPins)
        throw std::invalid_argument("pelbin-sim: GPIO pin " + std::to_string(pin) + " outside 0..23");
}

GpioMode mode_of_code(uint32_t code) {
    switch (code) {
        case 1:
            return GpioMode::PushPull;
        case 2:
            return GpioMode::OpenDrain;
        default:
            return GpioMode::Input;  // 3, and 0 taken as input too
    }
}

}  // namespace

// Has to list the same identifiers as the switch in on_frame, which does nothing for others.
bool GpioModel::handles(uint32_t message) const {
    switch (message) {
        case kMsgInit:
        case kMsgInitEx:
        case kMsgWrite:
        case kMsgWriteEx:
        case kMsgRead:
        case kMsgReadEx:
        case kMsgReadWord:
        case kMsgSnifferControl:
        case kMsgSnifferRead:
            return true;
        default:
            return false;
    }
}

// Only the three reads are answered. Init, write and sniffer requests get no reply, so one with a
// wrong length shows up only in rejected_.
void GpioModel::on_frame(AdapterPort& port, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    switch (frame.message) {
        case kMsgInit:
        case kMsgInitEx:
        case kMsgWrite:
        case kMsgWriteEx: {
            if (p.size() != kPinRequestSize) {
                ++rejected_;
                return;
            }
            const bool ex = frame.message == kMsgInitEx || frame.message == kMsgWriteEx;
            // The Ex requests take their mask from bytes 1 to 3 and ignore byte 0; the base ones
            // read all four bytes and drop the bits above pin 23.
            const uint32_t mask = ex ? be(p, 1, 3) : be(p, 0, 4) & kPinBits;
            if (frame.message == kMsgInit || frame.message == kMsgInitEx)
                on_init(p, mask);
            else
                on_write(p, mask, !ex);
            // Init and write can change modes and latches, so conflicts are looked at again once
            // all the masked pins have their new state.
            update_contention();
            return;
        }
        case kMsgRead:
            on_read(port, frame, 2);
            return;
        case kMsgReadEx:
            on_read(port, frame, 3);
            return;
        case kMsgReadWord:
            on_read_word(port, frame);
            return;
        case kMsgSnifferControl:
            if (p.size() != 2) {
                ++rejected_;
                return;
            }
            sniffer_[p[0]] = p[1] != 0;
            return;
        case kMsgSnifferRead:
            if (p.size() != 1) {
                ++rejected_;
                return;
            }
            ++sniffer_reads_;
            return;
        default:
            return;
    }
}

// The word holds sixteen 2-bit mode codes, so pins 16..23 use the same slots as pins 0..7. Pin 18
// takes slot 2, bits 5-4: with word 0x10 it becomes push-pull, as does pin 2 if it is masked too.
// Latches are left as they were.
void GpioModel::on_init(const std::vector<uint8_t>& p, uint32_t mask) {
    const uint32_t word = be(p, 4, 4);
    for (int n = 0; n < kPins; ++n) {
        if (!(mask >> n & 1)) continue;
        const int slot = n % 16;
        pins_[n].mode = mode_of_code(word >> (2 * slot) & 3);
    }
}

void GpioModel::on_write(const std::vector<uint8_t>& p, uint32_t mask, bool wide_data) {
    // The base write carries 32 data bits; the Ex write 16 (pins 16..23
    // latch 0).
    const uint32_t data = wide_data ? be(p, 4, 4) : be(p, 6, 2);
    // The latch is stored whatever the pin's mode, so a level written to an input takes effect
    // when a later init makes the pin an output.
    for (int n = 0; n < kPins; ++n)
        if (mask >> n & 1) pins_[n].latch = (data >> n & 1) != 0;
}

// The mask ends at the last payload byte whatever mask_bytes is, and is cut to pins 0..15, the
// ones the loop below samples. A wrong length is still answered, with kReadError and four zero
// bytes, and does not count in rejected_.
void GpioModel::on_read(AdapterPort& port, const Frame& frame, size_t mask_bytes) {
    const uint32_t reply = frame.message + 1;
    const std::vector<uint8_t>& p = frame.payload;
    if (p.size() != kReadRequestSize) {
        port.send_reply(reply, kReadError, {0, 0, 0, 0}, false);
        return;
    }
    const uint32_t mask = be(p, kReadRequestSize - mask_bytes, mask_bytes) & 0xFFFF;
    uint32_t levels = 0;
    for (int n = 0; n < 16; ++n)
        if (level_of(n)) levels |= 1u << n;
    levels &= mask;
    // The levels fill the last two bytes, high byte first: pins 0, 2 and 8 high give 0x0105, sent
    // as 0, 0, 1, 5.
    port.send_reply(reply, kReadOk, {0, 0, uint8_t(levels >> 8), uint8_t(levels)}, false);
}

void GpioModel::on_read_word(AdapterPort& port, const Frame& frame) {
    constexpr uint32_t reply = kMsgReadWord + 1;
    const std::vector<uint8_t>& p = frame.payload;
    if (p.size() != kReadRequestSize) {
        port.send_reply(reply, kReadError, {0, 0, 0, 0}, true);
        return;
    }
    // With the mask limited to 24 bits, the first byte of the answer is 0.
    const uint32_t mask = be(p, 0, 4) & kPinBits;
    uint32_t levels = 0;
    for (int n = 0; n < kPins; ++n)
        if (level_of(n)) levels |= 1u << n;
    levels &= mask;
    port.send_reply(reply, kReadOk,
                    {uint8_t(levels >> 24), uint8_t(levels >> 16), uint8_t(levels >> 8), uint8_t(levels)}, true);
}

// Drives, pulls, wires and the counts stay, as they belong to the bench and not to the adapter.
// With each pin back to input, update_contention clears the contending flags, so a conflict after
// the reset counts as a new one.
void GpioModel::on_reset(AdapterPort& /*port*/) {
    for (Pin& pin : pins_) {
        pin.mode = GpioMode::Input;
        pin.latch = false;
    }
    sniffer_.fill(false);
    update_contention();
}

// ---- levels ---------------------------------------------------------------------------

std::vector<int> GpioModel::net(int pin) const {
    // The list is both result and work queue. With wires 0-8 and 8-12, net(0) starts as {0}, gains
    // 8 and then 12. The loop goes by index because push_back may move the elements, and it ends
    // because a pin is added only once.
    std::vector<int> members{pin};
    // Grow the set until no wire adds a pin (wires may chain).
    for (size_t at = 0; at < members.size(); ++at) {
        for (const auto& [a, b] : wires_) {
            int other = -1;
            if (a == members[at]) other = b;
            if (b == members[at]) other = a;
            if (other < 0) continue;
            bool known = false;
            for (int m : members) known = known || m == other;
            if (!known) members.push_back(other);
        }
    }
    return members;
}

// Collects what each pin contributes, then decides by strength: push-pull outputs first, where one
// low beats the highs, then any other low, then an external high, then the pulls. An open-drain
// pin latched low thus wins over a wired pin driven high from outside.
bool GpioModel::net_level(const std::vector<int>& members) const {
    bool push_pull = false, push_pull_low = false, any_low = false, any_high = false;
    bool pull_up = false, pull_down = false;
    for (int m : members) {
        const Pin& pin = pins_[m];
        if (pin.mode == GpioMode::PushPull) {
            push_pull = true;
            push_pull_low = push_pull_low || !pin.latch;
        }
        if (pin.mode == GpioMode::OpenDrain && !pin.latch) any_low = true;
        if (pin.drive == GpioDrive::Low) any_low = true;
        if (pin.drive == GpioDrive::High) any_high = true;
        pull_up = pull_up || pin.pull == GpioPull::Up;
        pull_down = pull_down || pin.pull == GpioPull::Down;
    }
    if (push_pull) return !push_pull_low;
    if (any_low) return false;
    if (any_high) return true;
    // Low only if there is a pull-down and no pull-up on the whole net; a net without pulls reads
    // high.
    return !(pull_down && !pull_up);
}

// Tells whether anything on the net works against pin putting out level. Pulls are left out, since
// an output simply overrides them.
bool GpioModel::opposed(int pin, bool level) const {
    for (int m : net(pin)) {
        const Pin& other = pins_[m];
        // Tested before the pin itself is skipped, because an external drive on the very same pin
        // is a conflict too.
        if (other.drive == (level ? GpioDrive::Low : GpioDrive::High)) return true;
        if (m == pin) continue;
        if (other.mode == GpioMode::PushPull && other.latch != level) return true;
        // An open-drain output can only pull low, so it opposes a high level and never a low one.
        if (other.mode == GpioMode::OpenDrain && !other.latch && level) return true;
    }
    return false;
}

// An actively driving pin reads back its own latch even during a conflict; inputs and released
// open-drain pins take the level of the net.
bool GpioModel::level_of(int pin) const {
    const Pin& p = pins_[pin];
    if (p.mode == GpioMode::PushPull) return p.latch;
    if (p.mode == GpioMode::OpenDrain && !p.latch) return false;
    return net_level(net(pin));
}

// Counts the starts of conflicts, not calls: contending remembers the last result, so a lasting
// conflict adds one. If wired push-pull pins 0 and 8 are latched 1 and 0, each gets one. Call it
// after any change to modes, latches, drives or wires, or a short conflict goes uncounted.
void GpioModel::update_contention() {
    for (int n = 0; n < kPins; ++n) {
        Pin& p = pins_[n];
        bool now = false;
        if (p.mode == GpioMode::PushPull) now = opposed(n, p.latch);
        if (p.mode == GpioMode::OpenDrain && !p.latch) now = opposed(n, false);
        if (now && !p.contending) ++p.contentions;
        p.contending = now;
    }
}

// ---- test-facing ---------------------------------------------------------------------

GpioMode GpioModel::mode(int pin) const {
    auto lock = bench_lock();
    check_pin(pin);
    return pins_[pin].mode;
}

bool GpioModel::latch(int pin) const {
    auto lock = bench_lock();
    check_pin(pin);
    return pins_[pin].latch;
}

bool GpioModel::level(int pin) const {
    auto lock = bench_lock();
    check_pin(pin);
    return level_of(pin);
}

void GpioModel::drive(int pin, GpioDrive drive) {
    auto lock = bench_lock();
    check_pin(pin);
    pins_[pin].drive = drive;
    update_contention();
}

void GpioModel::set_pull(int pin, GpioPull pull) {
    auto lock = bench_lock();
    check_pin(pin);
    // No update_contention here, as opposed does not look at pulls.
    pins_[pin].pull = pull;
}

void GpioModel::wire(int a, int b) {
    auto lock = bench_lock();
    check_pin(a);
    check_pin(b);
    if (a == b) throw std::invalid_argument("pelbin-sim: GPIO pin wired to itself");
    // A wire has no direction, and one added twice does no harm because net skips pins it already
    // has.
    wires_.emplace_back(a, b);
    update_contention();
}

int GpioModel::contentions(int pin) const {
    auto lock = bench_lock();
    check_pin(pin);
    return pins_[pin].contentions;
}

bool GpioModel::sniffer(uint8_t channel) const {
    auto lock = bench_lock();
    return sniffer_[channel];
}

int GpioModel::sniffer_reads() const {
    auto lock = bench_lock();
    return sniffer_reads_;
}

int GpioModel::rejected() const {
    auto lock = bench_lock();
    return rejected_;
}

// ---- bench table -----------------------------------------------------------------------
//
//   [[adapters.gpio.pins]]
//   pin = 3
//   drive = "high"      # "high", "low" or "float" (default)
//   pull = "down"       # "up" (default), "down" or "none"
//   [[adapters.gpio.wires]]
//   pins = [0, 8]

namespace {

// A missing key gives the fallback, while a name outside the list ends in fail with a message that
// quotes the accepted ones, such as "float", "low", "high".
template <class T>
T choice(const toml::table& t, std::string_view key, const std::string& where, T fallback,
         std::initializer_list<std::pair<std::string_view, T>> names) {
    const toml::node* node = t.get(key);
    if (!node) return fallback;
    const std::string name = text(*node, where, key);
    std::string known;
    for (const auto& [n, v] : names) {
        if (n == name) return v;
        known += (known.empty() ? "\"" : ", \"") + std::string(n) + "\"";
    }
    fail(where, "'" + std::string(key) + "' = \"" + name + "\" is not one of " + known, *node);
}

}  // namespace

void GpioModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.gpio";
    check_keys(section, where, {"pins", "wires"});
    // Starts from the live pins so that modes, latches and contention counts survive; only drive
    // and pull go back to their defaults, which pins not listed then keep.
    std::array<Pin, kPins> pins = pins_;
    for (Pin& p : pins) {
        p.drive = GpioDrive::Float;
        p.pull = GpioPull::Up;
    }
    std::array<bool, kPins> listed{};
    tables(section, "pins", where, [&](const toml::table& t, const std::string& at, size_t) {
        check_keys(t, at, {"pin", "drive", "pull"});
        const int pin = static_cast<int>(integer(t, "pin", at, 0, kPins - 1, std::nullopt));
        if (listed[pin]) fail(at, "pin " + std::to_string(pin) + " is listed twice", t);
        listed[pin] = true;
        pins[pin].drive = choice(t, "drive", at, GpioDrive::Float,
                                 {{"float", GpioDrive::Float}, {"low", GpioDrive::Low}, {"high", GpioDrive::High}});
        pins[pin].pull = choice(t, "pull", at, GpioPull::Up,
                                {{"up", GpioPull::Up}, {"down", GpioPull::Down}, {"none", GpioPull::None}});
    });
    // Starts empty, so the section replaces earlier wires, including those added through wire().
    std::vector<std::pair<int, int>> wires;
    tables(section, "wires", where, [&](const toml::table& t, const std::string& at, size_t) {
        check_keys(t, at, {"pins"});
        const toml::node* node = t.get("pins");
        if (!node) fail(at, "missing 'pins'", t);
        const std::vector<int64_t> ends = integers(*node, at, "pins", kPins - 1);
        // Has to come before ends[0] and ends[1] are read.
        if (ends.size() != 2) fail(at, "'pins' must name two pins", *node);
        if (ends[0] == ends[1]) fail(at, "'pins' must name two different pins", *node);
        wires.emplace_back(static_cast<int>(ends[0]), static_cast<int>(ends[1]));
    });
    // Reached only when the whole section was accepted, so an error above leaves pins and wires
    // unchanged. Contention is worked out last, from the new drives and wires together.
    pins_ = pins;
    wires_ = std::move(wires);
    update_contention();
}

}  // namespace pelbin::sim
