// CAN reception and transmission costs of the library alone, on the adapter
// of null_usb.cpp:
//   CanReceive    frames per second through the whole path: poll request,
//                 reply of 682 frames, decode, queue, VCI_Receive (the reader
//                 thread's 10 ms pause is skipped here);
//   BareDecode    the decoder alone over the same reply bytes;
//   Transmit      packing and sending 34264 frames in one VCI_Transmit;
//   IdleChannels  CPU of two started channels with nothing to receive,
//                 polling every 10 ms for real;
//   Resident      resident memory after the library is loaded, after a scan,
//                 and with one channel running and its queue full (run it
//                 alone, --benchmark_filter=Resident, so that the other
//                 benchmarks have not touched memory before it).
// The bus maximum to compare with: two channels at 1 Mbit/s carry about
// 42,600 frames/s.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlCAN.h"
#include "null_usb.h"

namespace {

std::atomic<bool> g_skip_sleep{false};

// A poll reply: header (0x0B07, status 45, size) and 682 standard frames with
// 8 data bytes each (15 bytes a record).
constexpr int kFramesPerReply = 682;
std::vector<uint8_t> g_reply = [] {
    std::vector<uint8_t> r = {0, 0, 0x0B, 0x07, 45, 0, 0};
    for (int i = 0; i < kFramesPerReply; ++i) {
        const uint16_t id = static_cast<uint16_t>(i & 0x7FF);
        r.insert(r.end(), {0x81, uint8_t(id), uint8_t(id >> 8), uint8_t(i), 0, 0, 0});
        for (int b = 0; b < 8; ++b) r.push_back(static_cast<uint8_t>(i + b));
    }
    const size_t payload = r.size() - 7;
    r[5] = static_cast<uint8_t>(payload >> 8);
    r[6] = static_cast<uint8_t>(payload);
    return r;
}();

std::atomic<uint8_t> g_pending{5};  // status of the "frames waiting" poll

int reply_read(char* bytes, int size) {
    if (size == 1) {
        bytes[0] = static_cast<char>(g_pending.load());
        return 1;
    }
    const int n = std::min<int>(size, static_cast<int>(g_reply.size()));
    std::memcpy(bytes, g_reply.data(), static_cast<size_t>(n));
    return n;
}

long resident_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

const long g_rss_loaded = resident_kb();

double process_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void open_adapter() {
    VCI_ScanDevice(1);
    VCI_OpenDevice(VCI_USBCAN2, 0, 0);
}

void BM_CanReceive(benchmark::State& state) {
    open_adapter();
    null_usb::set_read_handler(reply_read);
    g_pending = 5;
    g_skip_sleep = true;
    VCI_ClearBuffer(VCI_USBCAN2, 0, 0);
    VCI_StartCAN(VCI_USBCAN2, 0, 0);
    std::vector<VCI_CAN_OBJ> out(4096);
    int64_t frames = 0;
    for (auto _ : state) {
        uint32_t n = 0;
        // An application that finds the queue empty waits a little
        // instead of contending for the lock with the reader thread.
        while ((n = VCI_Receive(VCI_USBCAN2, 0, 0, out.data(), static_cast<uint32_t>(out.size()), 0)) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        frames += n;
        benchmark::DoNotOptimize(out.data());
    }
    VCI_ResetCAN(VCI_USBCAN2, 0, 0);
    g_skip_sleep = false;
    null_usb::set_read_handler(nullptr);
    state.SetItemsProcessed(frames);
    state.counters["x_bus_max"] = benchmark::Counter(static_cast<double>(frames) / 42600.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CanReceive)->UseRealTime();

void BM_BareDecode(benchmark::State& state) {
    std::vector<uint8_t> reply = g_reply;
    VCI_CAN_OBJ o{};
    for (auto _ : state) {
        size_t at = 7;
        for (int i = 0; i < kFramesPerReply; ++i) at += static_cast<size_t>(CanDataTran(reply.data() + at, &o));
        benchmark::DoNotOptimize(o);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFramesPerReply);
}
BENCHMARK(BM_BareDecode);

void BM_Transmit(benchmark::State& state) {
    open_adapter();
    null_usb::set_status(43);
    std::vector<VCI_CAN_OBJ> frames(34264);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].ID = static_cast<uint32_t>(i & 0x7FF);
        frames[i].DataLen = 8;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(
            VCI_Transmit(VCI_USBCAN2, 0, 0, frames.data(), static_cast<uint32_t>(frames.size())));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frames.size()));
}
BENCHMARK(BM_Transmit);

void BM_IdleChannels(benchmark::State& state) {
    open_adapter();
    null_usb::set_read_handler(reply_read);
    g_pending = 0;  // nothing waits
    VCI_StartCAN(VCI_USBCAN2, 0, 0);
    VCI_StartCAN(VCI_USBCAN2, 0, 1);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = process_cpu_s();
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += process_cpu_s() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    VCI_ResetCAN(VCI_USBCAN2, 0, 0);
    VCI_ResetCAN(VCI_USBCAN2, 0, 1);
    null_usb::set_read_handler(nullptr);
    state.counters["core_percent_per_channel"] = 100.0 * cpu / wall / 2;
}
BENCHMARK(BM_IdleChannels)->Iterations(2)->UseRealTime();

void BM_Resident(benchmark::State& state) {
    long scanned = 0, running = 0;
    for (auto _ : state) {
        VCI_ScanDevice(1);
        scanned = resident_kb();
        open_adapter();
        null_usb::set_read_handler(reply_read);
        g_pending = 5;
        g_skip_sleep = true;
        VCI_StartCAN(VCI_USBCAN2, 0, 0);
        while (VCI_GetReceiveNum(VCI_USBCAN2, 0, 0) < 10000) std::this_thread::yield();
        VCI_ResetCAN(VCI_USBCAN2, 0, 0);
        g_skip_sleep = false;
        null_usb::set_read_handler(nullptr);
        running = resident_kb();
    }
    state.counters["loaded_kB"] = static_cast<double>(g_rss_loaded);
    state.counters["scan_extra_kB"] = static_cast<double>(scanned - g_rss_loaded);
    state.counters["one_channel_extra_kB"] = static_cast<double>(running - g_rss_loaded);
}
BENCHMARK(BM_Resident)->Iterations(1);

}  // namespace

// The reader threads' 10 ms pause, skipped while the receive path is
// measured.
extern "C" int usleep(useconds_t us) {
    if (g_skip_sleep.load()) return 0;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return nanosleep(&ts, nullptr);
}

BENCHMARK_MAIN();
