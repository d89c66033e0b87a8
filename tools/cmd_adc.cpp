// pelbin adc: samples of an adapter's analogue inputs. read sets the
// channels and the sampling period up, reads a number of samples of every
// selected channel and prints them as a table, as CSV, or as one sparkline
// per channel.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ControlADC.h"
#include "common.h"

namespace pelbin::tool {
namespace {

constexpr int32_t kType = 1;  // the ADC calls take device type 1 or 2
const BoardCalls kADCBoard{VAI_ScanDevice, VAI_OpenDevice, kType};

constexpr uint32_t kHighestChannel = 7;
// Largest read the library takes: samples x channels x 2 bytes.
constexpr uint32_t kMaxReadBytes = 10240;
constexpr uint32_t kMaxSamples = 100000;
// The converter's 12 bits; the bits above them are not part of a value.
constexpr uint16_t kValueMask = 0x0FFF;
constexpr uint32_t kFullScale = 4096;

struct ReadOptions {
    int32_t device = 0;
    uint32_t channels = 0;  // bit n for channel n
    uint32_t period = 1000;
    uint32_t samples = 10;
    bool csv = false;
    bool plot = false;
};

std::vector<uint32_t> channel_numbers(uint32_t mask) {
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; n <= kHighestChannel; ++n)
        if (mask >> n & 1) numbers.push_back(n);
    return numbers;
}

// Reads o.samples samples of every selected channel, in reads of at most
// kMaxReadBytes. The adapter sends them sample by sample, each sample the
// selected channels in ascending order, every value two bytes little-endian;
// the library stores the bytes as they come, so they are taken apart here
// byte by byte. values[k * channels + i] is sample k of the i-th channel.
int32_t read_samples(const ReadOptions& o, std::vector<uint16_t>& values) {
    const uint32_t channels = static_cast<uint32_t>(std::popcount(o.channels));
    const uint32_t per_read = kMaxReadBytes / (2 * channels);
    values.assign(size_t{o.samples} * channels, 0);
    std::vector<uint16_t> buffer(size_t{per_read} * channels);
    for (uint32_t done = 0; done < o.samples;) {
        const uint32_t n = std::min(per_read, o.samples - done);
        const int32_t rc = VAI_ReadDatas(kType, o.device, static_cast<uint16_t>(n), buffer.data());
        if (rc != ERR_SUCCESS) return rc;
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
        for (size_t i = 0; i < size_t{n} * channels; ++i)
            values[size_t{done} * channels + i] =
                static_cast<uint16_t>((bytes[2 * i] | bytes[2 * i + 1] << 8) & kValueMask);
        done += n;
    }
    return ERR_SUCCESS;
}

void print_table(const std::vector<uint32_t>& channels, const std::vector<uint16_t>& values) {
    std::string head = fmt::format("{:>6}", "sample");
    for (uint32_t c : channels) head += fmt::format(" {:>5}", fmt::format("ch{}", c));
    fmt::print("{}\n", head);
    const size_t width = channels.size();
    for (size_t k = 0; k * width < values.size(); ++k) {
        std::string row = fmt::format("{:>6}", k);
        for (size_t i = 0; i < width; ++i) row += fmt::format(" {:>5}", values[k * width + i]);
        fmt::print("{}\n", row);
    }
}

void print_csv(const std::vector<uint32_t>& channels, const std::vector<uint16_t>& values) {
    std::string head = "sample";
    for (uint32_t c : channels) head += fmt::format(",ch{}", c);
    fmt::print("{}\n", head);
    const size_t width = channels.size();
    for (size_t k = 0; k * width < values.size(); ++k) {
        std::string row = fmt::format("{}", k);
        for (size_t i = 0; i < width; ++i) row += fmt::format(",{}", values[k * width + i]);
        fmt::print("{}\n", row);
    }
}

// One line per channel: "chN " and a block character per sample, the eight
// heights splitting 0..4095 into equal bands.
void print_plot(const std::vector<uint32_t>& channels, const std::vector<uint16_t>& values) {
    static constexpr const char* kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    constexpr uint32_t kBands = sizeof kBlocks / sizeof kBlocks[0];
    const size_t width = channels.size();
    for (size_t i = 0; i < width; ++i) {
        std::string line = fmt::format("ch{} ", channels[i]);
        for (size_t k = i; k < values.size(); k += width) line += kBlocks[values[k] * kBands / kFullScale];
        fmt::print("{}\n", line);
    }
}

int run_read(const ReadOptions& o) {
    const char* verb = "adc read";
    if (!open_adapter_once(verb, o.device, kADCBoard)) return kExitFailure;
    int32_t rc = VAI_InitADC(kType, o.device, static_cast<uint8_t>(o.channels), static_cast<uint16_t>(o.period));
    if (rc == ERR_EXECUTE_CMD)
        return fail_adapter(verb, fmt::format("it refused channel mask 0x{:02x} with period {}", o.channels, o.period),
                            rc);
    if (rc != ERR_SUCCESS) return fail_code(verb, rc);
    std::vector<uint16_t> values;
    rc = read_samples(o, values);
    if (rc != ERR_SUCCESS) return fail_code(verb, rc);
    const std::vector<uint32_t> channels = channel_numbers(o.channels);
    if (o.plot)
        print_plot(channels, values);
    else if (o.csv)
        print_csv(channels, values);
    else
        print_table(channels, values);
    return kExitOk;
}

void register_read(CLI::App& adc, Invocation& invocation) {
    auto o = std::make_shared<ReadOptions>();
    auto* sub = adc.add_subcommand("read",
                                   "Set the channels up, read -n samples of each and print them, one row per sample\n"
                                   "and one column per channel (12-bit values)");
    sub->add_option("-d,--device", o->device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub->add_option("-c,--channels", o->channels,
                    "Channels 0-7: a comma list of numbers and ranges, such as 0,1 or 0-3")
        ->required()
        ->transform(index_list(kHighestChannel, "channel"))
        ->type_name("LIST");
    sub->add_option("--period", o->period, "Sampling period in microseconds")
        ->transform(number_in(1, UINT16_MAX))
        ->capture_default_str();
    sub->add_option("-n,--samples", o->samples, "Samples per channel")
        ->transform(number_in(1, kMaxSamples))
        ->capture_default_str();
    auto* csv = sub->add_flag("--csv", o->csv, "Print CSV with a header line instead of the table");
    sub->add_flag("--plot", o->plot, "Print a sparkline per channel instead of the table")->excludes(csv);
    sub->callback([&invocation, o] { invocation.run = [o] { return run_read(*o); }; });
}

}  // namespace

void register_adc(CLI::App& root, Invocation& invocation) {
    auto* adc = root.add_subcommand("adc", "Analogue inputs (read)");
    adc->require_subcommand(1);
    register_read(*adc, invocation);
}

}  // namespace pelbin::tool
