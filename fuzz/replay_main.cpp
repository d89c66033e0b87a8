// Runs a fuzz target without libFuzzer: over the files and directories given
// on the command line (every regular file in a directory, in name order), or
// over a fixed number of seeded random inputs shaped like adapter answers.
// Lets every build (and the sanitizer runs of the test suite) exercise the
// target and replay its corpus.
//
// PELBIN_REPLAY_HEADER is the number of leading parameter bytes of the
// target's input (2 unless the build says otherwise); the random inputs put
// that many random bytes ahead of their transfers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#ifndef PELBIN_REPLAY_HEADER
#define PELBIN_REPLAY_HEADER 2
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool run_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

// Replays one argument; returns the number of inputs run, or -1 when the
// argument cannot be read.
long run_path(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return run_file(path) ? 1 : -1;
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(path, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path());
    if (ec) {
        std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), ec.message().c_str());
        return -1;
    }
    if (files.empty()) {
        std::fprintf(stderr, "no inputs in %s\n", path.c_str());
        return -1;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files)
        if (!run_file(f)) return -1;
    return static_cast<long>(files.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        long inputs = 0;
        for (int i = 1; i < argc; ++i) {
            const long n = run_path(argv[i]);
            if (n < 0) return 1;
            inputs += n;
        }
        std::printf("%ld inputs replayed\n", inputs);
        return 0;
    }
    std::mt19937 rng(20261218);
    const int runs = std::getenv("PELBIN_FUZZ_RUNS") ? std::atoi(std::getenv("PELBIN_FUZZ_RUNS")) : 3000;
    for (int r = 0; r < runs; ++r) {
        std::vector<uint8_t> in;
        for (int h = 0; h < PELBIN_REPLAY_HEADER; ++h) in.push_back(static_cast<uint8_t>(rng()));
        int transfers = static_cast<int>(rng() % 4);
        for (int t = 0; t < transfers; ++t) {
            // Mostly frame-like lengths around the sizes the calls expect.
            static const size_t sizes[] = {0, 1, 2, 6, 7, 8, 9, 11, 59, 512, 513, 4096, 10240, 10241};
            size_t n = rng() % 3 == 0 ? rng() % 600 : sizes[rng() % (sizeof sizes / sizeof sizes[0])];
            in.push_back(static_cast<uint8_t>(n));
            in.push_back(static_cast<uint8_t>(n >> 8));
            for (size_t i = 0; i < n; ++i) in.push_back(static_cast<uint8_t>(rng()));
            // Plausible headers now and then: a small size field.
            if (n >= 7 && rng() % 2) {
                size_t at = in.size() - n;
                in[at + 5] = 0;
                in[at + 6] = static_cast<uint8_t>(rng() % 64);
            }
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("%d inputs\n", runs);
    return 0;
}
