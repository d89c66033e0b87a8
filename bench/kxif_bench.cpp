// The string layer's cost on its largest inputs, set against bare loops
// over the same data: KXIF_I2C_WriteData and KXIF_SPI_WriteData with the
// most data bytes they accept (65528 and 65534), and KXIF_SPI_ReadData
// writing the list of the most bytes a read returns (65535). Each runs at
// a quarter, a half and the whole size, so the growth with the input shows
// (it should be linear), and beside a strtol loop (splitting and
// conversion) or an snprintf loop (formatting) over the same data.
//
// The libusb functions are null_usb.cpp's: an adapter that answers at once
// and copies nothing, so that only the library is measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "I2C_dllInterface.h"
#include "SPI_dllInterface.h"
#include "kxif_device.h"
#include "null_usb.h"

namespace {

constexpr int kI2cMax = 65528, kSpiMax = 65534, kReadMax = 65535;

void open_board() {
    char in[] = "0";
    char out[64];
    KXIF_OpenDevice(in, out);
}

// n data fields "0xAB" behind `head`, then `tail`.
std::string fields(const std::string& head, int n, const std::string& tail) {
    std::string s = head;
    s.reserve(head.size() + 5 * static_cast<size_t>(n) + tail.size());
    for (int i = 0; i < n; ++i) {
        if (i > 0 || !head.empty()) s += '|';
        s += "0xAB";
    }
    return s + tail;
}

std::vector<char> out_buffer(6 * kReadMax + 64);

void BM_KxifI2cWrite(benchmark::State& state) {
    open_board();
    null_usb::set_status(10);
    const int n = static_cast<int>(state.range(0));
    std::string text = fields("0x50|0|0", n, "");
    for (auto _ : state) benchmark::DoNotOptimize(KXIF_I2C_WriteData(text.data(), out_buffer.data()));
    if (KXIF_I2C_WriteData(text.data(), out_buffer.data()) != 0) state.SkipWithError("refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_KxifI2cWrite)->Arg(kI2cMax / 4)->Arg(kI2cMax / 2)->Arg(kI2cMax);

void BM_KxifSpiWrite(benchmark::State& state) {
    open_board();
    null_usb::set_status(19);
    const int n = static_cast<int>(state.range(0));
    std::string text = fields("", n, "|0");
    for (auto _ : state) benchmark::DoNotOptimize(KXIF_SPI_WriteData(text.data(), out_buffer.data()));
    if (KXIF_SPI_WriteData(text.data(), out_buffer.data()) != 0) state.SkipWithError("refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_KxifSpiWrite)->Arg(kSpiMax / 4)->Arg(kSpiMax / 2)->Arg(kSpiMax);

// Splitting at "|" and converting each field with strtol into a byte: what
// the write commands do at the least.
void BM_BareStrtol(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string text = fields("", n, "");
    std::vector<char> copy(text.size() + 1);
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    for (auto _ : state) {
        std::memcpy(copy.data(), text.c_str(), text.size() + 1);
        size_t k = 0;
        for (char* p = copy.data(); *p != '\0';) {
            char* end = nullptr;
            bytes[k++] = static_cast<uint8_t>(std::strtol(p, &end, 0));
            p = *end == '|' ? end + 1 : end;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_BareStrtol)->Arg(kSpiMax / 4)->Arg(kSpiMax / 2)->Arg(kSpiMax);

void BM_KxifSpiReadList(benchmark::State& state) {
    open_board();
    null_usb::set_status(21);
    const int n = static_cast<int>(state.range(0));
    std::string in = std::to_string(n) + "|0";
    std::string text = in;
    for (auto _ : state) {
        std::memcpy(text.data(), in.data(), in.size());
        benchmark::DoNotOptimize(KXIF_SPI_ReadData(text.data(), out_buffer.data()));
    }
    if (KXIF_SPI_ReadData(text.data(), out_buffer.data()) != 0) state.SkipWithError("refused");
    if (std::strlen(out_buffer.data()) != 5 * static_cast<size_t>(n) - 1) state.SkipWithError("short list");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_KxifSpiReadList)->Arg(kReadMax / 4)->Arg(kReadMax / 2)->Arg(kReadMax);

// "0x%02X" joined by "|" with snprintf: the plain way to write the list.
void BM_BareSnprintf(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> bytes(static_cast<size_t>(n), 0x5A);
    for (auto _ : state) {
        char* p = out_buffer.data();
        for (int i = 0; i < n; ++i) p += std::snprintf(p, 6, i == 0 ? "0x%02X" : "|0x%02X", bytes[static_cast<size_t>(i)]);
        benchmark::DoNotOptimize(out_buffer.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_BareSnprintf)->Arg(kReadMax / 4)->Arg(kReadMax / 2)->Arg(kReadMax);

}  // namespace

BENCHMARK_MAIN();
