// pelbin pwm: the pulse-width-modulated outputs of an adapter. init sets
// channels up (frequency, duty, polarity, mode), start and stop switch them,
// duty and frequency retune running or stopped channels. Every call waits
// for the adapter's verdict; a refusal is reported in words.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ControlPWM.h"
#include "common.h"

namespace pelbin::tool {
namespace {

// Command-line parsing and hardware access are kept apart. While the line is parsed, a subcommand
// fills an options struct held by a shared pointer, and its callback stores a closure in
// invocation.run. Nothing touches the adapter until that closure runs; it then goes through
// with_board, which opens the board, makes one library call and turns the result into an exit
// code. Channels travel as a bit mask, which serves both the library calls and the refusal texts.
constexpr int32_t kType = 1;  // the PWM calls take device type 1 or 2
// Handed to open_adapter_once by with_board. It carries the same kType that the later VPI calls
// pass, so scan, open and command agree on the device type.
const BoardCalls kPWMBoard{VPI_ScanDevice, VPI_OpenDevice, kType};

constexpr uint32_t kHighestChannel = 7;
// One more than kHighestChannel, because the arrays are indexed by channel number from 0 to 7.
constexpr uint32_t kChannels = 8;  // entries of the set-pulse and set-period arrays
constexpr uint32_t kMaxFrequency = 20000000;
// Enforced by init only, where the mode is known. The duty subcommand cannot see a channel's mode,
// so it accepts a whole byte and leaves the judgement to the adapter.
constexpr uint32_t kMaxDuty = 100;
// Mode 3 passes polarity and pulse to the adapter unchecked.
constexpr uint32_t kUncheckedMode = 3;

struct ChannelOptions {
    int32_t device = 0;
    uint32_t channels = 0;  // bit n for channel n
};

// "0,2" for the mask 0x05.
std::string channel_text(uint32_t mask) {
    // The shift binds tighter than the &, so the loop tests bit n. For 0x05, n=0 appends "0" and
    // n=2 appends ",2"; a comma is written only once the text is non-empty.
    std::string text;
    for (uint32_t n = 0; n <= kHighestChannel; ++n)
        if (mask >> n & 1) text += fmt::format("{}{}", text.empty() ? "" : ",", n);
    return text;
}

// The option keeps a reference to device, so the caller's struct has to live until parsing is
// done. Here the shared pointer captured by the subcommand's callback ensures that.
void add_device_option(CLI::App& sub, int32_t& device) {
    sub.add_option("-d,--device", device, "Adapter number")->transform(number_in(0, INT32_MAX))->capture_default_str();
}

void add_channels_positional(CLI::App& sub, ChannelOptions& o) {
    add_device_option(sub, o.device);
    sub.add_option("CHANNELS", o.channels, "Channels 0-7: a comma list of numbers and ranges, such as 0,2 or 0-3")
        ->required()
        ->transform(index_list(kHighestChannel, "channel"))
        ->type_name("LIST");
}

// Opens the board and runs `call`, which returns a library code. A failed
// command means the adapter answered with its refusal: `refusal` says what
// it refused, in words.
template <class Call>
int with_board(const char* verb, int32_t device, const std::string& refusal, Call call) {
    // The refusal text is built by the caller before the outcome is known and is used for
    // ERR_EXECUTE_CMD alone.
    if (!open_adapter_once(verb, device, kPWMBoard)) return kExitFailure;
    const int32_t rc = call();
    // Tested before the general failure check, since a refusal is also unequal to ERR_SUCCESS and
    // would otherwise be reported as a bare library code.
    if (rc == ERR_EXECUTE_CMD) return fail_adapter(verb, refusal, rc);
    if (rc != ERR_SUCCESS) return fail_code(verb, rc);
    return kExitOk;
}

// ---- init -----------------------------------------------------------------------

struct InitOptions {
    ChannelOptions ch;
    uint32_t frequency = 0;
    uint32_t duty = 0;
    uint32_t polarity = 0;
    uint32_t mode = 0;
};

void register_init(CLI::App& pwm, Invocation& invocation) {
    auto o = std::make_shared<InitOptions>();
    auto* sub = pwm.add_subcommand("init",
                                   "Set channels up: frequency, duty, polarity and mode (they stay stopped\n"
                                   "until started; a running channel takes the new settings)");
    add_device_option(*sub, o->ch.device);
    sub->add_option("-c,--channels", o->ch.channels, "Channels 0-7: a comma list of numbers and ranges")
        ->required()
        ->transform(index_list(kHighestChannel, "channel"))
        ->type_name("LIST");
    sub->add_option("-f,--frequency", o->frequency, "Frequency in Hz")
        ->required()
        ->transform(number_in(1, kMaxFrequency));
    // The range is the widest that some mode allows. The options may come in any order, so --mode
    // may not be known yet when this one is checked; the callback narrows the range later.
    sub->add_option("--duty", o->duty, "Duty cycle in percent, 0-100 (mode 3: any byte, 0-255)")
        ->required()
        ->transform(number_in(0, 0xFF));
    sub->add_option("--polarity", o->polarity, "Polarity, 0 or 1 (mode 3: any byte, 0-255)")
        ->transform(number_in(0, 0xFF))
        ->capture_default_str();
    sub->add_option("--mode", o->mode, "Mode, 0 to 3")->transform(number_in(0, kUncheckedMode))->capture_default_str();
    // Runs once the options are parsed, so duty and polarity can be held against the mode. For
    // example, --duty 150 is rejected in mode 0 and passes in mode 3. Throwing here makes it a
    // usage error, raised before invocation.run is set and before an adapter is opened.
    sub->callback([&invocation, o] {
        if (o->mode != kUncheckedMode) {
            if (o->duty > kMaxDuty)
                throw CLI::ValidationError("--duty",
                                           fmt::format("{} is beyond {} (only mode 3 takes more)", o->duty, kMaxDuty));
            if (o->polarity > 1)
                throw CLI::ValidationError("--polarity",
                                           fmt::format("{} is neither 0 nor 1 (only mode 3 takes more)", o->polarity));
        }
        invocation.run = [o] {
            // The braces zero the struct, so a field not assigned below reaches the library as 0
            // and not as stack contents.
            VPI_INIT_CONFIG config{};
            // The cast loses nothing: channels end at 7, so the mask fits in eight bits. Channels
            // 0-3 give 0x0F.
            config.PWM_ChannelMask = static_cast<uint8_t>(o->ch.channels);
            config.PWM_Mode = static_cast<uint8_t>(o->mode);
            config.PWM_Pulse = static_cast<uint8_t>(o->duty);
            config.PWM_Polarity = static_cast<uint8_t>(o->polarity);
            config.PWM_Frequency = o->frequency;
            const std::string refusal =
                fmt::format("it refused the setup of channels {} (a channel it lacks, or a value it does not take)",
                            channel_text(o->ch.channels));
            // Capturing config by reference works because with_board calls the lambda before it
            // returns, while config is still in scope.
            return with_board("pwm init", o->ch.device, refusal,
                              [&] { return VPI_InitPWM(kType, o->ch.device, &config); });
        };
    });
}

// ---- start / stop ---------------------------------------------------------------

void register_run(CLI::App& pwm, Invocation& invocation, bool start) {
    // Serves both start and stop. The flag is captured by value in both closures, since they run
    // after this function has returned.
    auto o = std::make_shared<ChannelOptions>();
    auto* sub =
        pwm.add_subcommand(start ? "start" : "stop", start ? "Start the outputs of CHANNELS (set up by pwm init)"
                                                           : "Stop the outputs of CHANNELS");
    add_channels_positional(*sub, *o);
    sub->callback([&invocation, o, start] {
        invocation.run = [o, start] {
            const std::string channels = channel_text(o->channels);
            const auto mask = static_cast<uint8_t>(o->channels);
            if (start)
                return with_board(
                    "pwm start", o->device,
                    fmt::format("it refused to start channels {} (a channel it lacks, or one not set up by pwm init)",
                                channels),
                    [&] { return VPI_StartPWM(kType, o->device, mask); });
            return with_board("pwm stop", o->device,
                              fmt::format("it refused to stop channels {} (a channel it lacks)", channels),
                              [&] { return VPI_StopPWM(kType, o->device, mask); });
        };
    });
}

// ---- duty / frequency -----------------------------------------------------------

struct TuneOptions {
    ChannelOptions ch;
    uint32_t value = 0;
};

void register_duty(CLI::App& pwm, Invocation& invocation) {
    auto o = std::make_shared<TuneOptions>();
    auto* sub = pwm.add_subcommand("duty", "Set the duty cycle of CHANNELS");
    add_channels_positional(*sub, o->ch);
    sub->add_option("PCT", o->value, "Duty cycle in percent, 0-100 (channels in mode 3: any byte, 0-255)")
        ->required()
        ->transform(number_in(0, 0xFF));
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            // One entry per channel; the adapter takes those of the mask.
            std::array<uint8_t, kChannels> pulses{};
            // A value sits at its channel's own index and is not packed to the front. Channels 0,2
            // with duty 50 give {50,0,50,0,0,0,0,0} and the mask 0x05, so the zeros belong to
            // channels outside the mask.
            for (uint32_t n = 0; n < kChannels; ++n)
                if (o->ch.channels >> n & 1) pulses[n] = static_cast<uint8_t>(o->value);
            const std::string refusal =
                fmt::format("it refused duty {} for channels {} (above 100 outside mode 3, or a channel it lacks)",
                            o->value, channel_text(o->ch.channels));
            return with_board("pwm duty", o->ch.device, refusal, [&] {
                return VPI_SetPWMPulse(kType, o->ch.device, static_cast<uint8_t>(o->ch.channels), pulses.data());
            });
        };
    });
}

// Follows the same path as register_duty, but the upper limit is checked in full while parsing,
// because it does not depend on the mode.
void register_frequency(CLI::App& pwm, Invocation& invocation) {
    auto o = std::make_shared<TuneOptions>();
    auto* sub = pwm.add_subcommand("frequency", "Set the frequency of CHANNELS");
    add_channels_positional(*sub, o->ch);
    sub->add_option("HZ", o->value, "Frequency in Hz")->required()->transform(number_in(1, kMaxFrequency));
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            // Entries are 32 bits wide, as values up to 20000000 do not fit in 16. They are the Hz
            // figures as typed, with no conversion on the way to the library.
            std::array<uint32_t, kChannels> frequencies{};
            for (uint32_t n = 0; n < kChannels; ++n)
                if (o->ch.channels >> n & 1) frequencies[n] = o->value;
            const std::string refusal = fmt::format("it refused {} Hz for channels {} (a channel it lacks)", o->value,
                                                    channel_text(o->ch.channels));
            return with_board("pwm frequency", o->ch.device, refusal, [&] {
                return VPI_SetPWMPeriod(kType, o->ch.device, static_cast<uint8_t>(o->ch.channels), frequencies.data());
            });
        };
    });
}

}  // namespace

void register_pwm(CLI::App& root, Invocation& invocation) {
    auto* pwm = root.add_subcommand("pwm", "Pulse-width-modulated outputs (init, start, stop, duty, frequency)");
    // Exactly one subcommand has to follow, so a bare "pwm" is a usage error and does not leave
    // invocation.run unset.
    pwm->require_subcommand(1);
    register_init(*pwm, invocation);
    register_run(*pwm, invocation, true);
    register_run(*pwm, invocation, false);
    register_duty(*pwm, invocation);
    register_frequency(*pwm, invocation);
}

}  // namespace pelbin::tool
