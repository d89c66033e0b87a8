// ADC calls end to end: the samples of the simulated channels follow the
// signals of the bench, channel by channel, across reads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ControlADC.h"
#include "adc_model.h"
#include "pelbin_sim/sim.h"

namespace {

namespace sim = pelbin::sim;

class AdcBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026E00002"
[[adapters.adc.channels]]
channel = 0
signal = "ramp"
start = 4090
step = 3
[[adapters.adc.channels]]
channel = 2
signal = "constant"
value = 1234
[[adapters.adc.channels]]
channel = 3
signal = "sine"
offset = 2048
amplitude = 1000
period = 8
)");
        adc = sim::model<sim::AdcModel>(0);
        ASSERT_NE(adc, nullptr);
        ASSERT_EQ(VAI_ScanDevice(1), 1);
        ASSERT_EQ(VAI_OpenDevice(1, 0, 0), ERR_SUCCESS);
    }
    sim::AdcModel* adc = nullptr;
};

TEST_F(AdcBus, SamplesFollowTheSignalsInChannelOrder) {
    ASSERT_EQ(VAI_InitADC(1, 0, 0x0D, 100), ERR_SUCCESS);
    EXPECT_EQ(adc->mask(), 0x0D);
    EXPECT_EQ(adc->period_us(), 100);
    std::vector<uint16_t> data(3 * 8);
    ASSERT_EQ(VAI_ReadDatas(1, 0, 4, data.data()), ERR_SUCCESS);
    ASSERT_EQ(VAI_ReadDatas(1, 0, 4, data.data() + 12), ERR_SUCCESS);
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(data[3 * k], (4090 + 3 * k) % 4096) << "ramp, wrapping at 12 bits";
        EXPECT_EQ(data[3 * k + 1], 1234);
        const double sine = 2048 + 1000 * std::sin(2 * M_PI * k / 8);
        EXPECT_NEAR(data[3 * k + 2], sine, 0.5);
        EXPECT_LE(data[3 * k + 2], 0x0FFF);
    }
}

// A refused initialisation still sets the library's mask, while the
// adapter keeps its own; reads then ask for the library's size.
TEST_F(AdcBus, ARefusedInitChangesTheReadSizeOnly) {
    ASSERT_EQ(VAI_InitADC(1, 0, 0x01, 100), ERR_SUCCESS);
    EXPECT_EQ(VAI_InitADC(1, 0, 0x03, 0), ERR_EXECUTE_CMD) << "a period of 0";
    EXPECT_EQ(adc->mask(), 0x01);
    uint16_t data[4] = {};
    EXPECT_EQ(VAI_ReadDatas(1, 0, 2, data), ERR_USB_READ) << "the library asks 8 bytes, the adapter sends 4";
}

}  // namespace
