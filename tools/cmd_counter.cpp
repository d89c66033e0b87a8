// pelbin counter: the pulse counters of an adapter. init sets counters up
// (stopped at 0), set presets them, get prints their values, start and stop
// switch counting. Each verb names its counters as a list ("0,2", "0-3").
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ControlCNT.h"
#include "common.h"

namespace pelbin::tool {
namespace {

// Five verbs are registered on a CLI11 command tree. Parsing only fills an options struct and
// stores a closure in invocation.run; the adapter is not touched until that closure is run. The
// struct is held by a shared_ptr that the closures copy, so it outlives the register function that
// made it. The counter list becomes a bit mask, which goes to the library as one byte and is
// expanded again to size value arrays and word messages. The verbs reach the library through
// with_board, which opens the adapter first and turns the library code into an exit status.
constexpr int32_t kType = 1;  // the counter calls take device type 1 or 2
const BoardCalls kCounterBoard{CNT_ScanDevice, CNT_OpenDevice, kType};

// Bounds both the list parser and the loop in counter_numbers. The masks are cast to uint8_t for
// the library calls, so a value above 7 would silently lose counters there.
constexpr uint32_t kHighestCounter = 3;

struct CounterOptions {
    int32_t device = 0;
    uint32_t counters = 0;  // bit n for counter n
};

// Expands a mask in ascending order: 0b1101 gives 0, 2, 3. Bits above kHighestCounter are ignored,
// and a zero mask gives an empty vector.
std::vector<uint32_t> counter_numbers(uint32_t mask) {
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; n <= kHighestCounter; ++n)
        if (mask >> n & 1) numbers.push_back(n);
    return numbers;
}

// The text is empty only before the first number, so commas fall between entries: mask 0b101 gives
// "0,2".
std::string counter_text(uint32_t mask) {
    std::string text;
    for (uint32_t n : counter_numbers(mask)) text += fmt::format("{}{}", text.empty() ? "" : ",", n);
    return text;
}

// The options bind to the fields of `o` by reference, so `o` must stay alive until parsing is
// over.
void add_counter_options(CLI::App& sub, CounterOptions& o) {
    sub.add_option("-d,--device", o.device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub.add_option("COUNTERS", o.counters, "Counters 0-3: a comma list of numbers and ranges, such as 0,2 or 0-3")
        ->required()
        ->transform(index_list(kHighestCounter, "counter"))
        ->type_name("LIST");
}

// Opens the board and runs `call`, which returns a library code. A failed
// command means the adapter refused the request: `refusal` says what, in
// words.
template <class Call>
int with_board(const char* verb, int32_t device, std::string_view refusal, Call call) {
    // When the open fails, `call` is never run.
    if (!open_adapter_once(verb, device, kCounterBoard)) return kExitFailure;
    const int32_t rc = call();
    // Must come before the general test below, which would otherwise catch this code too and lose
    // the refusal text.
    if (rc == ERR_EXECUTE_CMD) return fail_adapter(verb, refusal, rc);
    if (rc != ERR_SUCCESS) return fail_code(verb, rc);
    return kExitOk;
}

// ---- init ---------------------------------------------------------------------

struct InitOptions {
    CounterOptions c;
    uint32_t mode = 0;
    uint32_t polarity = 0;
    uint32_t width = 32;
};

void register_init(CLI::App& counter, Invocation& invocation) {
    auto o = std::make_shared<InitOptions>();
    auto* sub = counter.add_subcommand("init", "Set COUNTERS up; they stay stopped at 0 until started");
    add_counter_options(*sub, o->c);
    sub->add_option("--mode", o->mode, "Counter mode, as the adapter defines it")
        ->transform(number_in(0, 0xFF))
        ->capture_default_str();
    sub->add_option("--polarity", o->polarity, "Counted edge, as the adapter defines it")
        ->transform(number_in(0, 0xFF))
        ->capture_default_str();
    // The range transform runs before the check, so 12 passes the range and is then turned down by
    // the check, while 64 already fails the range.
    sub->add_option("--width", o->width, "Counter width in bits: 8, 16 or 32")
        ->transform(number_in(8, 32))
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                // For CLI11 an empty result means the value is accepted; other text is the error
                // message.
                return text == "8" || text == "16" || text == "32" ? "" : fmt::format("{} is not 8, 16 or 32", text);
            },
            "", "BITS"))
        ->capture_default_str();
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            CNT_INIT_CONFIG config{};
            // The narrowing casts lose nothing, because the option ranges stop at 0xFF for mode
            // and polarity and at 32 for the width.
            config.CounterMode = static_cast<uint8_t>(o->mode);
            config.CounterPolarity = static_cast<uint8_t>(o->polarity);
            config.CounterBitWide = static_cast<uint8_t>(o->width);
            const std::string refusal = fmt::format("it refused the setup of counters {}", counter_text(o->c.counters));
            return with_board("counter init", o->c.device, refusal, [&] {
                // `config` is a local captured by reference, which works because with_board runs
                // the lambda before it returns.
                return CNT_InitCounter(kType, o->c.device, static_cast<uint8_t>(o->c.counters), &config);
            });
        };
    });
}

// ---- set / get ----------------------------------------------------------------

struct SetOptions {
    CounterOptions c;
    uint32_t value = 0;
};

void register_set(CLI::App& counter, Invocation& invocation) {
    auto o = std::make_shared<SetOptions>();
    auto* sub = counter.add_subcommand("set", "Preset COUNTERS to VALUE (cut to each counter's width)");
    add_counter_options(*sub, o->c);
    sub->add_option("VALUE", o->value, "Value")->required()->transform(number_in(0, UINT32_MAX));
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            // One value per selected counter, in ascending order.
            std::vector<uint32_t> values(counter_numbers(o->c.counters).size(), o->value);
            const std::string refusal = fmt::format("it refused to preset counters {}", counter_text(o->c.counters));
            return with_board("counter set", o->c.device, refusal, [&] {
                // The array is packed, not indexed by counter number: counters 0,2 with value 7
                // pass {7, 7}.
                return CNT_SetCounter(kType, o->c.device, static_cast<uint8_t>(o->c.counters), values.data());
            });
        };
    });
}

void register_get(CLI::App& counter, Invocation& invocation) {
    auto o = std::make_shared<CounterOptions>();
    auto* sub = counter.add_subcommand("get", "Print the values of COUNTERS, one line each");
    add_counter_options(*sub, *o);
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            // `numbers` and `values` run in parallel, so both must come from the same mask.
            const std::vector<uint32_t> numbers = counter_numbers(o->counters);
            std::vector<uint32_t> values(numbers.size());
            const int status = with_board("counter get", o->device, "it refused the read", [&] {
                return CNT_GetCounter(kType, o->device, static_cast<uint8_t>(o->counters), values.data());
            });
            // A failed read prints no values, as the vector would still hold its initial zeros.
            if (status != kExitOk) return status;
            // With mask 0b1010, values[0] is printed for counter 1 and values[1] for counter 3.
            for (size_t i = 0; i < numbers.size(); ++i) fmt::print("counter {}: {}\n", numbers[i], values[i]);
            return kExitOk;
        };
    });
}

// ---- start / stop -------------------------------------------------------------

void register_run(CLI::App& counter, Invocation& invocation, bool start) {
    // One body serves both verbs; `start` is captured by value because the closure runs after this
    // function has returned.
    auto o = std::make_shared<CounterOptions>();
    auto* sub = counter.add_subcommand(
        start ? "start" : "stop", start ? "Start counting on COUNTERS" : "Stop COUNTERS (their values stay readable)");
    add_counter_options(*sub, *o);
    sub->callback([&invocation, o, start] {
        invocation.run = [o, start] {
            const auto mask = static_cast<uint8_t>(o->counters);
            const std::string refusal =
                fmt::format("it refused to {} counters {}", start ? "start" : "stop", counter_text(o->counters));
            return with_board(start ? "counter start" : "counter stop", o->device, refusal, [&] {
                return start ? CNT_StartCounter(kType, o->device, mask) : CNT_StopCounter(kType, o->device, mask);
            });
        };
    });
}

}  // namespace

void register_counter(CLI::App& root, Invocation& invocation) {
    auto* counter = root.add_subcommand("counter", "Pulse counters (init, set, get, start, stop)");
    // Exactly one verb must be given, so a single parse cannot have two of these callbacks
    // overwrite each other's invocation.run.
    counter->require_subcommand(1);
    register_init(*counter, invocation);
    register_set(*counter, invocation);
    register_get(*counter, invocation);
    register_run(*counter, invocation, true);
    register_run(*counter, invocation, false);
}

}  // namespace pelbin::tool
