// GPIO calls end to end on simulated pins: modes, levels through a bench
// wire, open-drain sharing, external drives and the Ex pins.
#include <gtest/gtest.h>

#include "ControlGPIO.h"
#include "gpio_model.h"
#include "pelbin_sim/sim.h"

namespace {

namespace sim = pelbin::sim;

class GpioBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        // Pin 0 is wired to pin 8, pin 1 to pin 9; pin 5 is driven low and
        // pin 6, left floating, is pulled down.
        sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026E00001"
[[adapters.gpio.wires]]
pins = [0, 8]
[[adapters.gpio.wires]]
pins = [1, 9]
[[adapters.gpio.pins]]
pin = 5
drive = "low"
[[adapters.gpio.pins]]
pin = 6
pull = "down"
)");
        gpio = sim::model<sim::GpioModel>(0);
        ASSERT_NE(gpio, nullptr);
        ASSERT_EQ(VGI_ScanDevice(1), 1);
        ASSERT_EQ(VGI_OpenDevice(1, 0, 0), ERR_SUCCESS);
    }
    uint16_t read(uint16_t mask) {
        uint16_t v = 0xDEAD;
        EXPECT_EQ(VGI_ReadDatas(1, 0, mask, &v), ERR_SUCCESS);
        return v;
    }
    sim::GpioModel* gpio = nullptr;
};

TEST_F(GpioBus, AnOutputReadsBackOnTheInputWiredToIt) {
    ASSERT_EQ(VGI_SetOutput(1, 0, 0x0001), ERR_SUCCESS);
    ASSERT_EQ(VGI_SetInput(1, 0, 0x0100), ERR_SUCCESS);
    ASSERT_EQ(VGI_SetPins(1, 0, 0x0001), ERR_SUCCESS);
    EXPECT_EQ(read(0x0100), 0x0100);
    ASSERT_EQ(VGI_ResetPins(1, 0, 0x0001), ERR_SUCCESS);
    EXPECT_EQ(read(0x0100), 0x0000);
    EXPECT_EQ(gpio->mode(0), sim::GpioMode::PushPull);
    EXPECT_EQ(gpio->mode(8), sim::GpioMode::Input);
}

// Open drain pulls low or lets go; the pull-up, or the bench, sets the
// level of a released line.
TEST_F(GpioBus, OpenDrainPullsLowOrReleases) {
    ASSERT_EQ(VGI_SetOpenDrain(1, 0, 0x0002), ERR_SUCCESS);
    ASSERT_EQ(VGI_ResetPins(1, 0, 0x0002), ERR_SUCCESS);
    EXPECT_EQ(read(0x0202), 0x0000);
    ASSERT_EQ(VGI_SetPins(1, 0, 0x0002), ERR_SUCCESS);
    EXPECT_EQ(read(0x0202), 0x0202) << "released: pulled up";
    EXPECT_EQ(read(0xFFFF) & 0x0060, 0x0000) << "pin 5 driven low, pin 6 pulled down";
    EXPECT_EQ(read(0x00FF) & 0xFF00, 0) << "unmasked pins read 0";
}

TEST_F(GpioBus, ExCallsReachPinsAbove15) {
    ASSERT_EQ(VGI_SetOutputEx(1, 0, 0x00810000), ERR_SUCCESS);
    EXPECT_EQ(gpio->mode(16), sim::GpioMode::PushPull);
    EXPECT_EQ(gpio->mode(23), sim::GpioMode::PushPull);
    EXPECT_EQ(gpio->mode(17), sim::GpioMode::Input);
    ASSERT_EQ(VGI_SetOutputEx(1, 0, 0x00000004), ERR_SUCCESS);
    ASSERT_EQ(VGI_SetPinsEx(1, 0, 0x00000004), ERR_SUCCESS);
    uint16_t v = 0;
    ASSERT_EQ(VGI_ReadDatasEx(1, 0, 0x00FFFFFF, &v), ERR_SUCCESS);
    EXPECT_EQ(v & 0x0004, 0x0004);
}

}  // namespace
