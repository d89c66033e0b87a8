// Runs the fuzz target without libFuzzer: over the files given on the
// command line, or over a fixed number of seeded random inputs shaped like
// adapter answers. Lets every build (and the sanitizer runs of the test
// suite) exercise the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream f(argv[i], std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        }
        return 0;
    }
    std::mt19937 rng(20261218);
    const int runs = std::getenv("PELBIN_FUZZ_RUNS") ? std::atoi(std::getenv("PELBIN_FUZZ_RUNS")) : 3000;
    for (int r = 0; r < runs; ++r) {
        std::vector<uint8_t> in;
        in.push_back(static_cast<uint8_t>(rng()));
        in.push_back(static_cast<uint8_t>(rng()));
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
