// 1-Wire family of the simulated adapter: one bus line on the pin named by
// the initialisation, with devices on it. The host builds every 1-Wire
// procedure itself from pin, bit and byte operations; the model plays the
// line and the devices at that level. The messages it answers are listed
// at the top of onewire_model.cpp.
//
// The line is open drain: it is low while the adapter drives it low or a
// device pulls it down, and high otherwise. Output mode (output TX) starts
// with the pin released (level 1); in it, set pin 0 drives the line low
// and set pin 1 releases it. Set pin outside output mode is accepted and
// changes nothing. The model does not time pulses (time is the adapter's):
// the line going from driven low to released (set pin 1, or input RX) is a
// reset pulse, however long it lasted. Each present device then arms its
// presence pulse, which the next read of the pin sees (0) and ends; later
// reads see the idle line (1). Reads of the pin work in every mode.
//
// Bit and byte operations are whole time slots the adapter generates, LSB
// first. A read slot is a write slot of 1 in which devices that transmit
// may pull the line low; with nobody transmitting it reads 1. On a line
// the adapter holds low a slot reads 0 and reaches no device. Devices
// follow the usual state machine: after a reset one ROM command (0x33 READ
// ROM, 0x55 MATCH ROM + 8 bytes, 0xCC SKIP ROM), then, if selected, one
// function command. SEARCH ROM (0xF0, 0xEC) needs read slots the host
// cannot make (it has no single-bit read), so devices treat it, and every
// command they do not know, as the end of the conversation: they stay
// silent until the next reset.
//
// All state lives under the bench lock: protocol callbacks run under it and
// the test-facing methods below take it themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

enum class OneWireType {
    // Temperature sensor: family 0x28, 12-bit readings in 1/16 degC, power-on
    // reading 85.0 degC. Function commands 0x44 CONVERT T (instant; read
    // slots afterwards read 1, conversion done), 0xBE READ SCRATCHPAD
    // (9 bytes: temperature LSB, MSB, TH, TL, configuration, 0xFF, 0x0C,
    // 0x10, CRC-8 of the first 8), 0x4E WRITE SCRATCHPAD (TH, TL,
    // configuration; only its resolution bits 6-5 are writable).
    Temperature,
    // A device with just a ROM code (family 0x01 unless given).
    RomOnly,
};

struct OneWireDeviceConfig {
    OneWireType type = OneWireType::Temperature;
    // Family code; empty: 0x28 for a temperature sensor, 0x01 otherwise.
    std::optional<uint8_t> family;
    uint64_t serial = 0;        // 48 bits
    double temperature = 21.5;  // degC, -55..125 (temperature sensors)
    bool present = true;        // false: the device never answers
};

struct OneWireDevice {
    OneWireDeviceConfig config;
    // Family, serial LSB first, CRC-8 (x^8+x^5+x^4+1) of the first 7 bytes.
    std::array<uint8_t, 8> rom{};
    // Temperature sensors: the scratchpad as READ SCRATCHPAD sends it.
    std::array<uint8_t, 9> scratchpad{};
};

// What the last accepted initialisation sent.
struct OneWireInitConfig {
    uint8_t port = 0;
    uint8_t pin = 0;
    std::array<uint8_t, 15> timing{};  // low bytes of tA..tJ, tR1..tR5
};

enum class OneWireDirection {
    None,    // no direction call since the initialisation: not driven
    Output,  // the pin drives the line at its level
    Input,   // the line is released
};

class OneWireModel : public Model {
public:
    static constexpr const char* kFamily = "onewire";
    static constexpr size_t kMaxDevices = 64;
    static constexpr size_t kLogKept = 100000;  // bytes_written() keeps the most recent

    OneWireModel();
    ~OneWireModel() override;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    // Forgets the initialisation and the line state; devices stay on the
    // bus, waiting for a reset pulse, with their scratchpads.
    void on_reset(AdapterPort& port) override;
    // [adapters.onewire]: [[adapters.onewire.devices]] with type
    // ("temperature" or "rom-only"), serial, family, temperature, present.
    // Replaces the devices; leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------

    // Adds a device at the end of the bus and returns its index. Throws
    // std::invalid_argument for a serial past 48 bits, a sensor temperature
    // outside -55..125, or a bus that already has kMaxDevices. A rom-only
    // device ignores the temperature.
    int add_device(const OneWireDeviceConfig& config);
    void clear_devices();
    // Throw std::out_of_range for an index the bus lacks; set_temperature
    // std::invalid_argument for a device without a sensor or a value
    // outside -55..125. The scratchpad changes at the next CONVERT T.
    void set_temperature(int index, double celsius);
    void set_present(int index, bool present);
    std::vector<OneWireDevice> devices() const;

    // Bytes the host wrote with write byte, oldest first.
    std::vector<uint8_t> bytes_written() const;
    void clear_bytes_written();
    std::optional<OneWireInitConfig> init_config() const;
    OneWireDirection direction() const;
    // Reset pulses seen since the initialisation.
    int resets() const;

private:
    struct Device;

    // One time slot: the host sends bit (1 for a read slot); returns the
    // line level every device saw.
    bool slot(bool bit);
    // The adapter drives the line low or releases it; a release of a low
    // line is a reset pulse.
    void drive(bool low);
    void reset_pulse();

    std::optional<OneWireInitConfig> init_;
    OneWireDirection direction_ = OneWireDirection::None;
    bool line_low_ = false;  // the adapter drives the line low
    bool presence_ = false;  // a presence pulse waits for the next pin read
    int resets_ = 0;
    std::vector<Device> devices_;
    std::vector<uint8_t> written_;
};

// CRC-8 of 1-Wire ROM codes and scratchpads (polynomial x^8+x^5+x^4+1, bits
// LSB first, initial value 0).
uint8_t onewire_crc8(const uint8_t* data, size_t size);

}  // namespace pelbin::sim
