// pelbin gpio: the general-purpose pins of an adapter. set and clear drive
// pins high or low, mode makes them inputs, push-pull or open-drain outputs,
// read prints their levels. Pins 0-15 go through the base calls; a selection
// that names a pin 16-23 goes through the wide (Ex) calls, which carry a
// 24-bit mask but, like the base calls, only 16 levels.
//
// This file also holds what the gpio, adc, pwm, counter and onewire verbs
// share: the index-list parser ("0,3,8-11" -> a bit mask) and the
// once-per-process open of an adapter.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ControlGPIO.h"
#include "common.h"

namespace pelbin::tool {
namespace {

constexpr int32_t kType = 1;  // the GPIO calls take device type 1 or 2
const BoardCalls kGPIOBoard{VGI_ScanDevice, VGI_OpenDevice, kType};

constexpr uint32_t kHighestPin = 23;
constexpr uint32_t kBasePins = 0xFFFF;  // pins the base calls reach

// The adapter and the pins a verb works on.
struct PinOptions {
    int32_t device = 0;
    uint32_t pins = 0;  // bit n for pin n
};

bool wide(uint32_t pins) { return (pins & ~kBasePins) != 0; }

void add_device_option(CLI::App& sub, int32_t& device) {
    sub.add_option("-d,--device", device, "Adapter number")->transform(number_in(0, INT32_MAX))->capture_default_str();
}

// PINS as a list, or --mask. Returns a check for the verb's callback that
// one of them was given.
std::function<void()> add_pin_options(CLI::App& sub, PinOptions& o) {
    add_device_option(sub, o.device);
    auto* list = sub.add_option("PINS", o.pins, "Pins 0-23: a comma list of numbers and ranges, such as 0,3,8-11")
                     ->transform(index_list(kHighestPin, "pin"))
                     ->type_name("LIST");
    auto* mask = sub.add_option("-m,--mask", o.pins, "The pins as a bit mask, bit n for pin n")
                     ->transform(number_in(1, 0xFFFFFF));
    list->excludes(mask);
    return [list, mask] {
        if (list->count() == 0 && mask->count() == 0) throw CLI::RequiredError("PINS or --mask");
    };
}

// Opens the board for a verb; on failure the error has been printed.
bool open_board(const char* verb, int32_t device) { return open_adapter_once(verb, device, kGPIOBoard); }

int finish(const char* verb, int32_t rc) { return rc == ERR_SUCCESS ? kExitOk : fail_code(verb, rc); }

// ---- set / clear --------------------------------------------------------------

void register_level(CLI::App& gpio, Invocation& invocation, bool high) {
    auto o = std::make_shared<PinOptions>();
    const char* name = high ? "set" : "clear";
    auto* sub = gpio.add_subcommand(
        name, high ? "Drive the output latches of PINS high" : "Drive the output latches of PINS low");
    auto require_pins = add_pin_options(*sub, *o);
    sub->callback([&invocation, o, high, require_pins] {
        require_pins();
        invocation.run = [o, high] {
            const char* verb = high ? "gpio set" : "gpio clear";
            if (!open_board(verb, o->device)) return kExitFailure;
            if (high && wide(o->pins)) warn(verb, "pins 16-23 latch 0: the adapter's output data are 16 bits wide");
            int32_t rc;
            if (wide(o->pins))
                rc = high ? VGI_SetPinsEx(kType, o->device, o->pins) : VGI_ResetPinsEx(kType, o->device, o->pins);
            else
                rc = high ? VGI_SetPins(kType, o->device, static_cast<uint16_t>(o->pins))
                          : VGI_ResetPins(kType, o->device, static_cast<uint16_t>(o->pins));
            return finish(verb, rc);
        };
    });
}

// ---- mode ---------------------------------------------------------------------

struct ModeOptions {
    PinOptions pins;
    std::string first;   // PINS, or MODE when --mask names the pins
    std::string second;  // MODE
};

// PINS is an optional positional ahead of MODE, so CLI11 would hand the
// mode word to PINS when --mask names the pins; the words are sorted out
// here instead.
void resolve_mode(ModeOptions& o, bool mask_given) {
    std::string pins_text = o.first;
    std::string mode = o.second;
    if (mask_given) {
        if (!mode.empty()) throw CLI::ValidationError("PINS", "give PINS or --mask, not both");
        mode = pins_text;
        pins_text.clear();
    } else if (pins_text.empty()) {
        throw CLI::RequiredError("PINS or --mask");
    }
    if (mode.empty()) throw CLI::RequiredError("MODE");
    if (mode != "input" && mode != "output" && mode != "open-drain")
        throw CLI::ValidationError("MODE", fmt::format("'{}' is not input, output or open-drain", mode));
    if (!pins_text.empty()) {
        std::string error;
        const auto pins = parse_index_list(pins_text, kHighestPin, "pin", error);
        if (!pins) throw CLI::ValidationError("PINS", error);
        o.pins.pins = *pins;
    }
    o.second = mode;
}

void register_mode(CLI::App& gpio, Invocation& invocation) {
    auto o = std::make_shared<ModeOptions>();
    auto* sub = gpio.add_subcommand("mode", "Make PINS inputs, push-pull outputs or open-drain outputs");
    add_device_option(*sub, o->pins.device);
    sub->add_option("PINS", o->first, "Pins 0-23: a comma list of numbers and ranges, such as 0,3,8-11")
        ->type_name("LIST");
    sub->add_option("MODE", o->second, "input, output (push-pull) or open-drain")->type_name("MODE");
    auto* mask = sub->add_option("-m,--mask", o->pins.pins, "The pins as a bit mask, bit n for pin n")
                     ->transform(number_in(1, 0xFFFFFF));
    sub->callback([&invocation, o, mask] {
        resolve_mode(*o, mask->count() > 0);
        invocation.run = [o] {
            const char* verb = "gpio mode";
            const int32_t device = o->pins.device;
            const uint32_t pins = o->pins.pins;
            const std::string& mode = o->second;
            if (!open_board(verb, device)) return kExitFailure;
            const auto base = static_cast<uint16_t>(pins);
            int32_t rc;
            if (mode == "input")
                rc = wide(pins) ? VGI_SetInputEx(kType, device, pins) : VGI_SetInput(kType, device, base);
            else if (mode == "output")
                rc = wide(pins) ? VGI_SetOutputEx(kType, device, pins) : VGI_SetOutput(kType, device, base);
            else
                rc = wide(pins) ? VGI_SetOpenDrainEx(kType, device, pins) : VGI_SetOpenDrain(kType, device, base);
            return finish(verb, rc);
        };
    });
}

// ---- read ---------------------------------------------------------------------

// Prints the level word, then "pin N: L" for each selected pin the word
// carries.
void print_levels(uint32_t pins, uint16_t levels) {
    fmt::print("0x{:04x}\n", levels);
    for (uint32_t pin = 0; pin < 16; ++pin)
        if (pins >> pin & 1) fmt::print("pin {}: {}\n", pin, levels >> pin & 1);
}

void register_read(CLI::App& gpio, Invocation& invocation) {
    auto o = std::make_shared<PinOptions>();
    auto* sub =
        gpio.add_subcommand("read", "Print the levels of PINS (default 0-15): the level word, then one line per pin");
    add_pin_options(*sub, *o);
    sub->callback([&invocation, o] {
        if (o->pins == 0) o->pins = kBasePins;
        invocation.run = [o] {
            const char* verb = "gpio read";
            if (!open_board(verb, o->device)) return kExitFailure;
            uint16_t levels = 0;
            const int32_t rc = wide(o->pins) ? VGI_ReadDatasEx(kType, o->device, o->pins, &levels)
                                             : VGI_ReadDatas(kType, o->device, static_cast<uint16_t>(o->pins), &levels);
            if (rc != ERR_SUCCESS) return fail_code(verb, rc);
            print_levels(o->pins, levels);
            if (wide(o->pins)) warn(verb, "the adapter reports the levels of pins 0-15 only");
            return kExitOk;
        };
    });
}

}  // namespace

void register_gpio(CLI::App& root, Invocation& invocation) {
    auto* gpio = root.add_subcommand("gpio", "General-purpose pins (set, clear, read, mode)");
    gpio->require_subcommand(1);
    register_level(*gpio, invocation, true);
    register_level(*gpio, invocation, false);
    register_read(*gpio, invocation);
    register_mode(*gpio, invocation);
}

}  // namespace pelbin::tool
