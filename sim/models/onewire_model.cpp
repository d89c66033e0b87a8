// 1-Wire family of the simulated adapter (see onewire_model.h).
//
// What the adapter answers, by request identifier. Before an accepted
// initialisation every request but the initialisation is refused, and so
// is a request with another payload length than listed (the 0x63 byte of
// the reads and direction calls is not checked).
//
//   0x1300  init: 0 port, 1 pin, 2-16 the low bytes of the 15 slot
//           timings. 17 bytes. Releases the line, direction none, no
//           presence pending.                                  70 / 71
//   0x1301  set pin: level (0 low, else high). Output mode only drives
//           the line; otherwise accepted without effect.        72 / 73
//   0x1302  read pin: 0x63. Reply frame 0x1303, status 74, one byte: the
//           line level 0 or 1 (a pending presence pulse reads 0 once).
//           Refused: 0x1303, status 75, the byte 0.
//   0x1304  write bit: the bit (0, else 1). One slot.           72 / 73
//   0x1305  write byte: the byte, 8 slots LSB first.            72 / 73
//   0x1306  read byte: 0x63. 8 read slots, LSB first; reply frame 0x1307,
//           status 74, the byte. Refused: 0x1307, 75, the byte 0.
//   0x1308  output TX: 0x63. Output mode (released unless already in it).
//           Reply frame 0x1308, status 77 / 78, the byte 0 (every reply
//           frame carries one payload byte: the host reads 8 bytes).
//   0x1309  input RX: 0x63. Input mode, the line released. Reply frame
//           0x1309, status 79 / 80, the byte 0.
#include "onewire_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench_table.h"

namespace pelbin::sim {
namespace {

// Requests and the identifiers of their reply frames.
constexpr uint32_t kInit = 0x1300, kSetPin = 0x1301, kReadPin = 0x1302, kReadPinReply = 0x1303, kWriteBit = 0x1304,
                   kWriteByte = 0x1305, kReadByte = 0x1306, kReadByteReply = 0x1307, kOutput = 0x1308, kInput = 0x1309;
// Status bytes: success, and success + 1 for a refusal.
constexpr uint8_t kInitOk = 70, kWriteOk = 72, kReadOk = 74, kOutputOk = 77, kInputOk = 79;
constexpr size_t kInitSize = 17;

// Device commands.
constexpr uint8_t kReadRom = 0x33, kMatchRom = 0x55, kSkipRom = 0xCC;
constexpr uint8_t kConvert = 0x44, kReadScratchpad = 0xBE, kWriteScratchpad = 0x4E;

constexpr uint8_t kSensorFamily = 0x28, kRomOnlyFamily = 0x01;
constexpr uint64_t kSerialMax = (uint64_t{1} << 48) - 1;
constexpr double kMinCelsius = -55.0, kMaxCelsius = 125.0;
// Power-on contents of a sensor: 85.0 degC, alarm limits, 12 bits.
constexpr int16_t kPowerOnRaw = 0x0550;
constexpr uint8_t kPowerOnTh = 0x4B, kPowerOnTl = 0x46, kPowerOnConfig = 0x7F;

void check_config(const OneWireDeviceConfig& c) {
    if (c.serial > kSerialMax) throw std::invalid_argument("onewire: serial must fit in 48 bits");
    if (c.type == OneWireType::Temperature && !(c.temperature >= kMinCelsius && c.temperature <= kMaxCelsius))
        throw std::invalid_argument("onewire: temperature must be -55..125");
}

}  // namespace

uint8_t onewire_crc8(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc = static_cast<uint8_t>(crc ^ data[i]);
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>(crc & 1 ? (crc >> 1) ^ 0x8C : crc >> 1);
    }
    return crc;
}

// One device on the line and its side of the conversation.
struct OneWireModel::Device {
    enum class State {
        Idle,        // waiting for a reset (also: conversation over)
        Rom,         // expects a ROM command
        Match,       // collects the 8 bytes of MATCH ROM
        Function,    // selected, expects a function command
        Scratchpad,  // collects TH, TL, configuration
        Transmit,    // sends `out`, then goes to `after`
    };

    explicit Device(const OneWireDeviceConfig& c) : config(c) {
        rom[0] = c.family.value_or(c.type == OneWireType::Temperature ? kSensorFamily : kRomOnlyFamily);
        for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<uint8_t>(c.serial >> (8 * i));
        rom[7] = onewire_crc8(rom.data(), 7);
    }

    std::array<uint8_t, 9> scratchpad() const {
        std::array<uint8_t, 9> s{static_cast<uint8_t>(raw),
                                 static_cast<uint8_t>(static_cast<uint16_t>(raw) >> 8),
                                 th,
                                 tl,
                                 conf,
                                 0xFF,
                                 0x0C,
                                 0x10,
                                 0};
        s[8] = onewire_crc8(s.data(), 8);
        return s;
    }

    // The reading of a conversion: 1/16 degC, the bits below the
    // configured resolution (9..12 bits) cleared.
    int16_t convert() const {
        const long sixteenths = std::lround(config.temperature * 16.0);
        const int unused = 3 - ((conf >> 5) & 3);
        return static_cast<int16_t>(sixteenths & ~((1L << unused) - 1));
    }

    void go_idle() {
        state = State::Idle;
        shift = 0;
        bits = 0;
        got.clear();
        out.clear();
        sent = 0;
    }

    void reset() {
        go_idle();
        if (config.present) state = State::Rom;
    }

    void transmit(const uint8_t* bytes, size_t size, State then) {
        out.assign(bytes, bytes + size);
        sent = 0;
        after = then;
        state = State::Transmit;
    }

    // The level this device puts on the line in the current slot.
    bool drive() const { return state != State::Transmit || (out[sent / 8] >> (sent % 8) & 1) != 0; }

    // The level the device saw in a slot.
    void hear(bool level) {
        if (state == State::Idle) return;
        if (state == State::Transmit) {
            if (++sent == out.size() * 8) {
                const State then = after;
                go_idle();
                state = then;
            }
            return;
        }
        if (level) shift = static_cast<uint8_t>(shift | 1u << bits);
        if (++bits < 8) return;
        const uint8_t b = shift;
        shift = 0;
        bits = 0;
        take(b);
    }

    void take(uint8_t b) {
        switch (state) {
            case State::Rom:
                if (b == kReadRom) {
                    transmit(rom.data(), rom.size(), State::Function);
                } else if (b == kMatchRom) {
                    got.clear();
                    state = State::Match;
                } else if (b == kSkipRom) {
                    state = State::Function;
                } else {
                    go_idle();
                }
                break;
            case State::Match:
                got.push_back(b);
                if (got.size() < rom.size()) break;
                if (std::equal(got.begin(), got.end(), rom.begin())) {
                    got.clear();
                    state = State::Function;
                } else {
                    go_idle();
                }
                break;
            case State::Function:
                if (config.type != OneWireType::Temperature) {
                    go_idle();
                } else if (b == kConvert) {
                    raw = convert();
                    go_idle();  // read slots now read 1: conversion done
                } else if (b == kReadScratchpad) {
                    const std::array<uint8_t, 9> s = scratchpad();
                    transmit(s.data(), s.size(), State::Idle);
                } else if (b == kWriteScratchpad) {
                    got.clear();
                    state = State::Scratchpad;
                } else {
                    go_idle();
                }
                break;
            case State::Scratchpad:
                // Each byte is taken as it arrives, as the device does.
                got.push_back(b);
                if (got.size() == 1) {
                    th = b;
                } else if (got.size() == 2) {
                    tl = b;
                } else {
                    conf = static_cast<uint8_t>((b & 0x60) | 0x1F);
                    go_idle();
                }
                break;
            case State::Idle:
            case State::Transmit:
                break;
        }
    }

    OneWireDevice info() const {
        OneWireDevice d{config, rom, {}};
        if (config.type == OneWireType::Temperature) d.scratchpad = scratchpad();
        return d;
    }

    OneWireDeviceConfig config;
    std::array<uint8_t, 8> rom{};
    int16_t raw = kPowerOnRaw;
    uint8_t th = kPowerOnTh, tl = kPowerOnTl, conf = kPowerOnConfig;

    State state = State::Idle;
    State after = State::Idle;
    uint8_t shift = 0;  // byte being received, LSB first
    int bits = 0;
    std::vector<uint8_t> got;  // bytes of a command with arguments
    std::vector<uint8_t> out;  // bytes being sent
    size_t sent = 0;           // bits of out already sent
};

OneWireModel::OneWireModel() = default;
OneWireModel::~OneWireModel() = default;

bool OneWireModel::handles(uint32_t message) const {
    switch (message) {
        case kInit:
        case kSetPin:
        case kReadPin:
        case kWriteBit:
        case kWriteByte:
        case kReadByte:
        case kOutput:
        case kInput:
            return true;
        default:
            return false;
    }
}

void OneWireModel::on_frame(AdapterPort& port, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    const bool ok = init_.has_value() && p.size() == 1;
    switch (frame.message) {
        case kInit: {
            if (p.size() != kInitSize) {
                port.send_status(kInitOk + 1);
                return;
            }
            OneWireInitConfig c;
            c.port = p[0];
            c.pin = p[1];
            std::copy(p.begin() + 2, p.end(), c.timing.begin());
            init_ = c;
            direction_ = OneWireDirection::None;
            line_low_ = false;
            presence_ = false;
            resets_ = 0;
            port.send_status(kInitOk);
            return;
        }
        case kSetPin:
            if (!ok) {
                port.send_status(kWriteOk + 1);
                return;
            }
            if (direction_ == OneWireDirection::Output) drive(p[0] == 0);
            port.send_status(kWriteOk);
            return;
        case kReadPin: {
            if (!ok) {
                port.send_reply(kReadPinReply, kReadOk + 1, {0}, false);
                return;
            }
            const bool high = !line_low_ && !presence_;
            presence_ = false;
            port.send_reply(kReadPinReply, kReadOk, {static_cast<uint8_t>(high ? 1 : 0)}, false);
            return;
        }
        case kWriteBit:
            if (!ok) {
                port.send_status(kWriteOk + 1);
                return;
            }
            slot(p[0] != 0);
            port.send_status(kWriteOk);
            return;
        case kWriteByte:
            if (!ok) {
                port.send_status(kWriteOk + 1);
                return;
            }
            for (int i = 0; i < 8; ++i) slot((p[0] >> i & 1) != 0);
            written_.push_back(p[0]);
            if (written_.size() >= 2 * kLogKept) written_.erase(written_.begin(), written_.end() - kLogKept);
            port.send_status(kWriteOk);
            return;
        case kReadByte: {
            if (!ok) {
                port.send_reply(kReadByteReply, kReadOk + 1, {0}, false);
                return;
            }
            uint8_t v = 0;
            for (int i = 0; i < 8; ++i)
                if (slot(true)) v = static_cast<uint8_t>(v | 1u << i);
            port.send_reply(kReadByteReply, kReadOk, {v}, false);
            return;
        }
        case kOutput:
            if (!ok) {
                port.send_reply(kOutput, kOutputOk + 1, {0}, false);
                return;
            }
            direction_ = OneWireDirection::Output;
            port.send_reply(kOutput, kOutputOk, {0}, false);
            return;
        case kInput:
            if (!ok) {
                port.send_reply(kInput, kInputOk + 1, {0}, false);
                return;
            }
            direction_ = OneWireDirection::Input;
            drive(false);
            port.send_reply(kInput, kInputOk, {0}, false);
            return;
        default:
            return;
    }
}

void OneWireModel::on_reset(AdapterPort& /*port*/) {
    init_.reset();
    direction_ = OneWireDirection::None;
    line_low_ = false;
    presence_ = false;
    resets_ = 0;
    for (Device& d : devices_) d.go_idle();
}

bool OneWireModel::slot(bool bit) {
    presence_ = false;  // a slot comes after the presence pulse
    if (line_low_) return false;
    bool level = bit;
    for (const Device& d : devices_)
        if (!d.drive()) level = false;
    for (Device& d : devices_) d.hear(level);
    return level;
}

void OneWireModel::drive(bool low) {
    if (line_low_ && !low) {
        line_low_ = false;
        reset_pulse();
        return;
    }
    line_low_ = low;
    if (low) presence_ = false;
}

void OneWireModel::reset_pulse() {
    ++resets_;
    presence_ = false;
    for (Device& d : devices_) {
        d.reset();
        if (d.config.present) presence_ = true;
    }
}

// ---- test-facing ------------------------------------------------------------------------

int OneWireModel::add_device(const OneWireDeviceConfig& config) {
    auto lock = bench_lock();
    check_config(config);
    if (devices_.size() >= kMaxDevices) throw std::invalid_argument("onewire: the bus is full");
    devices_.emplace_back(config);
    return static_cast<int>(devices_.size() - 1);
}

void OneWireModel::clear_devices() {
    auto lock = bench_lock();
    devices_.clear();
}

void OneWireModel::set_temperature(int index, double celsius) {
    auto lock = bench_lock();
    Device& d = devices_.at(static_cast<size_t>(index));
    if (d.config.type != OneWireType::Temperature)
        throw std::invalid_argument("onewire: device " + std::to_string(index) + " has no sensor");
    OneWireDeviceConfig c = d.config;
    c.temperature = celsius;
    check_config(c);
    d.config.temperature = celsius;
}

void OneWireModel::set_present(int index, bool present) {
    auto lock = bench_lock();
    Device& d = devices_.at(static_cast<size_t>(index));
    d.config.present = present;
    if (!present) d.go_idle();
}

std::vector<OneWireDevice> OneWireModel::devices() const {
    auto lock = bench_lock();
    std::vector<OneWireDevice> out;
    for (const Device& d : devices_) out.push_back(d.info());
    return out;
}

std::vector<uint8_t> OneWireModel::bytes_written() const {
    auto lock = bench_lock();
    const size_t from = written_.size() > kLogKept ? written_.size() - kLogKept : 0;
    return std::vector<uint8_t>(written_.begin() + static_cast<std::ptrdiff_t>(from), written_.end());
}

void OneWireModel::clear_bytes_written() {
    auto lock = bench_lock();
    written_.clear();
}

std::optional<OneWireInitConfig> OneWireModel::init_config() const {
    auto lock = bench_lock();
    return init_;
}

OneWireDirection OneWireModel::direction() const {
    auto lock = bench_lock();
    return direction_;
}

int OneWireModel::resets() const {
    auto lock = bench_lock();
    return resets_;
}

// ---- bench file ---------------------------------------------------------------------------

void OneWireModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.onewire";
    table::check_keys(section, where, {"devices"});
    std::vector<Device> devices;
    table::tables(section, "devices", where, [&](const toml::table& dev, const std::string& at, size_t) {
        const toml::node* type_node = dev.get("type");
        if (!type_node) table::fail(at, "missing 'type' (\"temperature\" or \"rom-only\")", dev);
        const std::string type = table::text(*type_node, at, "type");
        OneWireDeviceConfig c;
        if (type == "temperature") {
            table::check_keys(dev, at, {"type", "serial", "family", "temperature", "present"});
            c.type = OneWireType::Temperature;
            if (const toml::node* t = dev.get("temperature")) {
                if (const auto* f = t->as_floating_point())
                    c.temperature = f->get();
                else if (const auto* i = t->as_integer())
                    c.temperature = static_cast<double>(i->get());
                else
                    table::fail(at, "'temperature' must be a number (degC)", *t);
                if (!(c.temperature >= kMinCelsius && c.temperature <= kMaxCelsius))
                    table::fail(at, "'temperature' must be -55..125", *t);
            }
        } else if (type == "rom-only") {
            table::check_keys(dev, at, {"type", "serial", "family", "present"});
            c.type = OneWireType::RomOnly;
        } else {
            table::fail(at, "unknown device type '" + type + "' (\"temperature\" or \"rom-only\")", *type_node);
        }
        c.serial =
            static_cast<uint64_t>(table::integer(dev, "serial", at, 0, static_cast<int64_t>(kSerialMax), std::nullopt));
        if (dev.get("family"))
            c.family = static_cast<uint8_t>(table::integer(dev, "family", at, 0, 0xFF, std::nullopt));
        c.present = table::boolean(dev, "present", at, true);
        if (devices.size() >= kMaxDevices) table::fail(at, "more than 64 devices on the bus", dev);
        devices.emplace_back(c);
    });
    devices_ = std::move(devices);
}

}  // namespace pelbin::sim
