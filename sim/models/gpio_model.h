// GPIO family of the simulated adapter: 24 general-purpose pins and the
// switch of the I2C sniffer.
//
// Requests (values big-endian; configuration and output requests are never
// answered, a malformed one is dropped and counted by rejected()):
//
//   0x0600 init       8 bytes: mask (4), mode word (4)
//   0x060A init Ex    8 bytes: 00, mask (3), mode word (4)
//   0x0602 write      8 bytes: mask (4), data (4)
//   0x060C write Ex   8 bytes: 00, mask (3), 00 00, data (2)
//   0x0608 read       4 bytes: 00 00, mask (2)
//   0x0606 read Ex    4 bytes: 00, mask (3)
//   0x0604 read word  4 bytes: mask (4)
//   0x060E sniffer    2 bytes: channel, on (non-zero: on)
//   0x0610 sniffer    1 byte: channel; a read request, counted, no answer
//
// Mode word: pin n takes the 2-bit code at bits 2n+1..2n, the word
// repeating for pins 16..23 (pin n >= 16 uses the code of pin n - 16).
// Code 1 push-pull output, 2 open-drain output, 3 input; code 0 is taken as
// input too. Only the pins of the mask change; mask bits above 23 select
// nothing (the typed calls send the 16-bit mask of 0x0600 and 0x0602 with
// two zero bytes ahead). Write: each masked pin's output latch takes data
// bit n; the data of 0x060C are 16 bits wide, so there masked pins 16..23
// latch 0.
//
// Read: a reply frame, identifier request + 1 (0x0609, 0x0607), status 32,
// payload 00 00 and the levels of pins 0..15 (2 bytes), unmasked pins 0
// (the upper part of a 24-bit mask selects nothing here). A read of another
// length is answered with status 33 and 4 zero bytes.
//
// Read word: a padded 512-byte reply 0x0605, status 32, payload the pin
// word (4 bytes): the levels of pins 0..23 at bits 0..23 under the mask,
// bits 24..31 0. Another length: status 33 and 4 zero bytes, padded too.
//
// Levels. Pins joined by wires form a net; a pin on no wire is a net of its
// own. Drivers of a net: push-pull outputs (their latch), open-drain
// outputs with latch 0 (low), and the bench drive (high or low) of any of
// its pins. The net level is: with push-pull drivers, low if one of them
// drives low, else high; otherwise low if any driver drives low, high if
// any drives high; with no driver at all (floating), low when a pin of the
// net pulls down and none pulls up, else high (a pull of "none" reads
// high). A pin reads: push-pull, its latch (its output wins); open-drain
// with latch 0, low; otherwise (input, open-drain released) the net level.
// An output that drives against a driver of the opposite level on its net
// (push-pull either way, open-drain only when pulling low) is in
// contention; contentions() counts how often each pin entered it.
//
// USB reset: every pin back to input with latch 0, the sniffer switched
// off; bench drives, pulls, wires and the counters stay.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

enum class GpioMode { Input, PushPull, OpenDrain };
// What the outside world does to a pin.
enum class GpioDrive { Float, Low, High };
enum class GpioPull { Up, Down, None };

class GpioModel : public Model {
public:
    static constexpr const char* kFamily = "gpio";
    static constexpr int kPins = 24;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    void on_reset(AdapterPort& port) override;
    // [adapters.gpio]: [[adapters.gpio.pins]] (pin, drive, pull) and
    // [[adapters.gpio.wires]] (pins = [a, b]). Replaces the drives, pulls
    // and wires (unlisted pins float, pulled up); leaves the model
    // unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------
    // Pin arguments outside 0..23 throw std::invalid_argument.

    GpioMode mode(int pin) const;
    bool latch(int pin) const;
    // The level a read reports for the pin (any pin 0..23).
    bool level(int pin) const;
    void drive(int pin, GpioDrive drive);
    void set_pull(int pin, GpioPull pull);
    // Joins two pins (throws for a pin wired to itself).
    void wire(int a, int b);
    int contentions(int pin) const;
    bool sniffer(uint8_t channel) const;
    int sniffer_reads() const;
    int rejected() const;

private:
    struct Pin {
        GpioMode mode = GpioMode::Input;
        bool latch = false;
        GpioDrive drive = GpioDrive::Float;
        GpioPull pull = GpioPull::Up;
        bool contending = false;
        int contentions = 0;
    };

    void on_init(const std::vector<uint8_t>& p, uint32_t mask);
    void on_write(const std::vector<uint8_t>& p, uint32_t mask, bool wide_data);
    void on_read(AdapterPort& port, const Frame& frame, size_t mask_bytes);
    void on_read_word(AdapterPort& port, const Frame& frame);

    // Pins on the same net as pin (pin included).
    std::vector<int> net(int pin) const;
    // Level of a net, and whether some driver other than pin drives it to
    // the opposite of level.
    bool net_level(const std::vector<int>& members) const;
    bool opposed(int pin, bool level) const;
    bool level_of(int pin) const;
    // Counts the outputs that have just entered contention.
    void update_contention();

    std::array<Pin, kPins> pins_{};
    std::vector<std::pair<int, int>> wires_;
    std::array<bool, 256> sniffer_{};
    int sniffer_reads_ = 0;
    int rejected_ = 0;
};

}  // namespace pelbin::sim
