// The library's own cost of the largest SPI writes, the block write of 102784
// bytes and the long write-read of 102786 bytes, set against a bare copy of
// the same bytes.
//
// The libusb 0.1 functions are those of null_usb.cpp: one adapter that
// answers every transfer at once without copying anything (writes are taken
// whole, a 1-byte read gets the status byte the bench chose, longer reads
// report their full count). What is measured is then the library alone:
// checks, the connection check's bookkeeping, the lock, framing and the copy
// of the write data. Heap allocations are counted by replacing operator new;
// the library uses nothing else on these paths.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ControlSPI.h"
#include "null_usb.h"

static std::atomic<long> g_allocs{0};

void* operator new(std::size_t n) {
    ++g_allocs;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++g_allocs;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kBlockSize = 51392, kBlocks = 2;  // 102784 bytes
constexpr uint32_t kLongWrite = 102786;
constexpr uint32_t kLongRead = 16;

void open_board() {
    VSI_ScanDevice(1);
    VSI_OpenDevice(VSI_USBSPI, 0, 0);
}

void report(benchmark::State& state, long allocs_before) {
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(state.iterations()));
}

void BM_SpiBlockWrite(benchmark::State& state) {
    open_board();
    null_usb::set_status(19);
    std::vector<uint8_t> data(kBlockSize * kBlocks, 0x5A);
    if (VSI_BlockWriteBytes(VSI_USBSPI, 0, 0, data.data(), kBlockSize, kBlocks, 0) != 0) state.SkipWithError("refused");
    const long before = g_allocs.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(VSI_BlockWriteBytes(VSI_USBSPI, 0, 0, data.data(), kBlockSize, kBlocks, 0));
    report(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize * kBlocks);
}
BENCHMARK(BM_SpiBlockWrite);

void BM_SpiLongWriteRead(benchmark::State& state) {
    open_board();
    null_usb::set_status(23);
    std::vector<uint8_t> data(kLongWrite, 0xA5);
    std::vector<uint8_t> back(kLongRead);
    // The call prints its read length; keep that off the terminal.
    std::FILE* saved = stdout;
    stdout = std::fopen("/dev/null", "w");
    if (VSI_WriteReadBytesEx(VSI_USBSPI, 0, 0, data.data(), kLongWrite, back.data(), kLongRead) != 0)
        state.SkipWithError("refused");
    const long before = g_allocs.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            VSI_WriteReadBytesEx(VSI_USBSPI, 0, 0, data.data(), kLongWrite, back.data(), kLongRead));
    report(state, before);
    std::fclose(stdout);
    stdout = saved;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLongWrite);
}
BENCHMARK(BM_SpiLongWriteRead);

void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcpy)->Arg(kBlockSize * kBlocks)->Arg(kLongWrite);

}  // namespace

BENCHMARK_MAIN();
