// Per-call cost of the library: argument checks, the connection check's
// close and re-open, framing, and the transfers, against the simulator.
#include <benchmark/benchmark.h>

#include <vector>

#include "ControlI2C.h"
#include "i2c_model.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;

namespace {

// One adapter with an EEPROM on channel 0, opened and initialised.
void open_bench(int adapters = 1) {
    // Google Benchmark can enter a benchmark function several times while it settles on an
    // iteration count, so each entry starts from an empty simulator instead of adding adapters to
    // the last one.
    sim::reset();
    // The call log would otherwise dominate what is measured.
    sim::set_logging(false);
    for (int i = 0; i < adapters; ++i) {
        sim::AdapterSettings settings;
        // Each adapter gets its own serial: PB1000, PB1001 and so on.
        settings.serial = "PB" + std::to_string(1000 + i);
        sim::add_adapter(settings);
    }
    // The address 0x50 on channel 0 must match the one the read and write benchmarks pass.
    sim::model<sim::I2cModel>(0)->attach_eeprom(0, 0x50, 65536, 128, 2);
    VII_ScanDevice(1);
    // Only adapter 0 is opened and initialised, however many were added; the others exist just to
    // be scanned.
    VII_OpenDevice(VII_USBI2C, 0, 0);
    VII_INIT_CONFIG c{VII_MASTER, 0, VII_ADDR_7BIT, 2, 0, 400000};
    VII_InitI2C(VII_USBI2C, 0, 0, &c);
}

void BM_WriteBytes(benchmark::State& state) {
    open_bench();
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        // The length goes through a uint16_t, so an Arg above 65535 would be cut while
        // SetBytesProcessed still counted the full range.
        int32_t rc = VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0, data.data(), static_cast<uint16_t>(data.size()));
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteBytes)->Arg(1)->Arg(57)->Arg(1024)->Arg(16384);

void BM_ReadBytes(benchmark::State& state) {
    open_bench();
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        int32_t rc = VII_ReadBytes(VII_USBI2C, 0, 0, 0x50, 0, data.data(), static_cast<uint16_t>(data.size()));
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadBytes)->Arg(1)->Arg(256)->Arg(VII_MAX_READ_LEN);

// The argument is a number of adapters here, not a length, so the results show how a scan grows
// with the adapters present.
void BM_ScanDevice(benchmark::State& state) {
    open_bench(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(VII_ScanDevice(1));
}
BENCHMARK(BM_ScanDevice)->Arg(1)->Arg(8)->Arg(32);

void BM_ErrorString(benchmark::State& state) {
    int8_t text[KXI_ERROR_STRING_SIZE];
    int32_t code = 0;
    for (auto _ : state) {
        KXI_GetErrorString(code, text);
        // Cycles through the 21 codes 0 to -20, so that no single message decides the result.
        code = code <= -20 ? 0 : code - 1;
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ErrorString);

}  // namespace

BENCHMARK_MAIN();
