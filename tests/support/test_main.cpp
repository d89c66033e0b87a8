// GoogleTest main shared by every suite that runs on the simulated bench.
//
// After each test it reads the simulator's misuse counter: a call through a
// closed handle, or through a device record that libusb would have freed,
// fails the run even when the test itself passed. Tests that provoke misuse
// on purpose check the counter and clear it (sim::clear_misuse()).
#include <gtest/gtest.h>

#include <cstdio>

#include "pelbin_sim/sim.h"

namespace {

class MisuseCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const int n = pelbin::sim::handle_misuse();
        if (n == 0) return;
        std::fprintf(stderr,
                     "[  MISUSE  ] %s.%s: %d libusb call(s) through a closed handle or a freed device record\n",
                     info.test_suite_name(), info.name(), n);
        failed_ = true;
        pelbin::sim::clear_misuse();
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto* check = new MisuseCheck;  // owned by the listener list
    ::testing::UnitTest::GetInstance()->listeners().Append(check);
    const int rc = RUN_ALL_TESTS();
    return rc != 0 || check->failed() ? 1 : 0;
}
