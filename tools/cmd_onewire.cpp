// pelbin onewire: a 1-Wire bus on one pin of an adapter. The adapter offers
// pin, bit and byte operations only; the bus procedures are built here from
// them: the reset with its presence check, READ ROM, and a temperature
// reading (CONVERT T, then READ SCRATCHPAD) of the sensor selected by SKIP
// ROM or MATCH ROM.
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Control1Wire.h"
#include "common.h"

namespace pelbin::tool {
namespace {

constexpr int32_t kType = 1;  // the 1-Wire calls take device type 1 or 2
const BoardCalls kOneWireBoard{V1W_ScanDevice, V1W_OpenDevice, kType};

// Bus commands.
constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kSkipRom = 0xCC;
constexpr uint8_t kConvertT = 0x44;
constexpr uint8_t kReadScratchpad = 0xBE;

using Rom = std::array<uint8_t, 8>;

// How long a conversion may take (750 ms at 12 bits), polled in steps.
constexpr useconds_t kConvertPollUs = 10000;
constexpr int kConvertPolls = 100;

// CRC-8 of ROM codes and scratchpads: x^8+x^5+x^4+1, bits LSB first
// (reflected polynomial 0x8C), initial value 0.
uint8_t crc8(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>(crc & 1 ? (crc >> 1) ^ 0x8C : crc >> 1);
    }
    return crc;
}

std::string hex_bytes(const uint8_t* data, size_t size, char separator) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += fmt::format("{}{:02x}", i == 0 ? "" : std::string(1, separator), data[i]);
    return text;
}

// A ROM code as printed: its eight bytes in bus order, family code first,
// "28:ff:64:1e:0f:00:00:34"; also read without the colons.
std::optional<Rom> parse_rom(std::string_view text) {
    std::string digits;
    if (text.size() == 8 * 3 - 1) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (i % 3 != 2)
                digits += text[i];
            else if (text[i] != ':')
                return std::nullopt;
        }
    } else {
        digits = text;
    }
    if (digits.size() != 16) return std::nullopt;
    Rom rom{};
    for (size_t i = 0; i < rom.size(); ++i) {
        const auto byte = parse_number("0x" + digits.substr(2 * i, 2));
        if (!byte) return std::nullopt;
        rom[i] = static_cast<uint8_t>(*byte);
    }
    return rom;
}

struct BusOptions {
    int32_t device = 0;
    uint32_t port = 0;
    uint32_t pin = 0;
};

void add_bus_options(CLI::App& sub, BusOptions& bus) {
    sub.add_option("-d,--device", bus.device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub.add_option("--port", bus.port, "Port of the pin that carries the bus")
        ->transform(number_in(0, 0xFF))
        ->capture_default_str();
    sub.add_option("--pin", bus.pin, "Pin of that port")->transform(number_in(0, 0xFF))->capture_default_str();
}

// One verb's conversation on the bus. Every step returns false once a call
// has failed; the failure is then printed and status() is the failure.
class Bus {
public:
    Bus(const char* verb, const BusOptions& options) : verb_(verb), options_(options) {}

    // Opens the board and initialises the bus pin with the usual slot
    // timings in microseconds (the adapter takes the low 8 bits of each).
    bool open() {
        if (!open_adapter_once(verb_, options_.device, kOneWireBoard)) {
            status_ = kExitFailure;
            return false;
        }
        KX_1WIRE_INIT_CONFIG config{};
        config.port = static_cast<uint8_t>(options_.port);
        config.pin = static_cast<uint8_t>(options_.pin);
        config.timing = {6, 64, 60, 10, 9, 55, 0, 480, 70, 410, 0, 0, 0, 0, 0};
        return check(KX_OW_Init(kType, options_.device, &config), "the bus setup");
    }

    // The reset: drive the line low, release it, and listen. A device that
    // is present holds the line low after the release, so the pin reads 0.
    bool reset(bool& presence) {
        const int32_t device = options_.device;
        unsigned char level = 1;
        if (!check(KX_OW_output_TX(kType, device), "switching the pin to output") ||
            !check(KX_OW_Set_Pin(kType, device, 0), "driving the line low") ||
            !check(KX_OW_Set_Pin(kType, device, 1), "releasing the line") ||
            !check(KX_OW_input_RX(kType, device), "switching the pin to input") ||
            !check(KX_OW_Read_Pin(kType, device, &level), "reading the line"))
            return false;
        presence = level == 0;
        return true;
    }

    // A reset that a device must answer.
    bool reset_present() {
        bool presence = false;
        if (!reset(presence)) return false;
        if (!presence) return failed("no device answered the reset (no presence pulse)");
        return true;
    }

    bool write(uint8_t byte) {
        return check(KX_OW_Write_Byte(kType, options_.device, byte), fmt::format("the write of 0x{:02x}", byte));
    }

    bool read(uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            unsigned char byte = 0;
            if (!check(KX_OW_Read_Byte(kType, options_.device, &byte), "a read")) return false;
            data[i] = byte;
        }
        return true;
    }

    // Addresses the device with `rom`, or every device (SKIP ROM) without.
    bool select(const std::optional<Rom>& rom) {
        if (!rom) return write(kSkipRom);
        if (!write(kMatchRom)) return false;
        for (uint8_t b : *rom)
            if (!write(b)) return false;
        return true;
    }

    bool failed(std::string_view message) {
        status_ = fail(verb_, message);
        return false;
    }

    int status() const { return status_; }

private:
    bool check(int32_t rc, std::string_view what) {
        if (rc == ERR_SUCCESS) return true;
        if (rc == ERR_EXECUTE_CMD)
            status_ = fail_adapter(verb_, fmt::format("it refused {}", what), rc);
        else
            status_ = fail_code(verb_, rc);
        return false;
    }

    const char* verb_;
    BusOptions options_;
    int status_ = kExitOk;
};

// ---- reset --------------------------------------------------------------------

void register_reset(CLI::App& onewire, Invocation& invocation) {
    auto o = std::make_shared<BusOptions>();
    auto* sub =
        onewire.add_subcommand("reset", "Reset the bus and print whether a device answered with a presence pulse");
    add_bus_options(*sub, *o);
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            Bus bus("onewire reset", *o);
            bool presence = false;
            if (!bus.open() || !bus.reset(presence)) return bus.status();
            fmt::print("presence: {}\n", presence ? "yes" : "no");
            return kExitOk;
        };
    });
}

// ---- rom ----------------------------------------------------------------------

void register_rom(CLI::App& onewire, Invocation& invocation) {
    auto o = std::make_shared<BusOptions>();
    auto* sub = onewire.add_subcommand(
        "rom",
        "Read the ROM code of the one device on the bus (READ ROM) and check its CRC; a bad CRC\n"
        "(several devices answering at once, say) is a failure");
    add_bus_options(*sub, *o);
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            Bus bus("onewire rom", *o);
            Rom rom{};
            if (!bus.open() || !bus.reset_present() || !bus.write(kReadRom) || !bus.read(rom.data(), rom.size()))
                return bus.status();
            const uint8_t crc = crc8(rom.data(), 7);
            const std::string text = hex_bytes(rom.data(), rom.size(), ':');
            if (crc != rom[7]) {
                fmt::print("{} CRC bad\n", text);
                return fail("onewire rom", fmt::format("the ROM code's CRC does not hold (computed 0x{:02x})", crc));
            }
            fmt::print("{} CRC ok\n", text);
            return kExitOk;
        };
    });
}

// ---- temp ---------------------------------------------------------------------

struct TempOptions {
    BusOptions bus;
    std::string rom_text;
    std::optional<Rom> rom;
};

int run_temp(const TempOptions& o) {
    const char* verb = "onewire temp";
    Bus bus(verb, o.bus);
    if (!bus.open() || !bus.reset_present() || !bus.select(o.rom) || !bus.write(kConvertT)) return bus.status();
    // A converting sensor answers read slots with 0, and with 1 once done.
    bool done = false;
    for (int poll = 0; poll < kConvertPolls && !done; ++poll) {
        uint8_t busy = 0;
        if (!bus.read(&busy, 1)) return bus.status();
        done = busy != 0;
        if (!done) usleep(kConvertPollUs);
    }
    if (!done) return fail(verb, "the conversion did not finish within 1 s");
    std::array<uint8_t, 9> pad{};
    if (!bus.reset_present() || !bus.select(o.rom) || !bus.write(kReadScratchpad) || !bus.read(pad.data(), pad.size()))
        return bus.status();
    const uint8_t crc = crc8(pad.data(), 8);
    if (crc != pad[8])
        return fail(verb, fmt::format("the scratchpad's CRC does not hold (read {}, computed 0x{:02x}){}",
                                      hex_bytes(pad.data(), pad.size(), ' '), crc,
                                      o.rom ? ": no device with that ROM code?" : ""));
    // Bytes 0 and 1: the reading in 1/16 degC, two's complement.
    const auto raw = static_cast<int16_t>(pad[0] | pad[1] << 8);
    fmt::print("{:.4f} C\n", raw / 16.0);
    return kExitOk;
}

void register_temp(CLI::App& onewire, Invocation& invocation) {
    auto o = std::make_shared<TempOptions>();
    auto* sub =
        onewire.add_subcommand("temp",
                               "Read a temperature sensor and print degrees Celsius: the one sensor on the bus, or\n"
                               "the one --rom names");
    add_bus_options(*sub, o->bus);
    sub->add_option("--rom", o->rom_text,
                    "ROM code of the sensor, as onewire rom prints it, such as 28:ff:64:1e:0f:00:00:34")
        ->type_name("ROM");
    sub->callback([&invocation, o] {
        if (!o->rom_text.empty()) {
            o->rom = parse_rom(o->rom_text);
            if (!o->rom)
                throw CLI::ValidationError(
                    "--rom", fmt::format("'{}' is not 8 hex bytes (28:ff:64:1e:0f:00:00:34)", o->rom_text));
            const uint8_t crc = crc8(o->rom->data(), 7);
            if (crc != (*o->rom)[7])
                throw CLI::ValidationError(
                    "--rom",
                    fmt::format("the CRC of '{}' does not hold (the last byte would be 0x{:02x})", o->rom_text, crc));
        }
        invocation.run = [o] { return run_temp(*o); };
    });
}

}  // namespace

void register_onewire(CLI::App& root, Invocation& invocation) {
    auto* onewire = root.add_subcommand("onewire", "1-Wire bus on an adapter pin (reset, rom, temp)");
    onewire->require_subcommand(1);
    register_reset(*onewire, invocation);
    register_rom(*onewire, invocation);
    register_temp(*onewire, invocation);
}

}  // namespace pelbin::tool
