// GPIO and ADC string commands end to end on simulated adapters: pins set
// and read back through a wire, the 32-bit pin word, the per-family
// selection, and a ramp read in chunks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adc_dllInterface.h"
#include "adc_model.h"
#include "gpio_dllInterface.h"
#include "gpio_model.h"
#include "kxif_device.h"
#include "kxif_run.h"
#include "pelbin_sim/sim.h"

namespace {

using kxif_test::elements;
using kxif_test::kUntouched;
using kxif_test::run;
namespace sim = pelbin::sim;

class KxifBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        // Adapter 0: pin 0 wired to pin 8; ADC channel 0 a ramp, channel 1
        // constant. Adapter 1: nothing on its pins.
        sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026G00001"
[[adapters.gpio.wires]]
pins = [0, 8]
[[adapters.adc.channels]]
channel = 0
signal = "ramp"
start = 4000
step = 7
[[adapters.adc.channels]]
channel = 1
signal = "constant"
value = 1234
[[adapters]]
serial = "PB2026G00002"
)");
        ASSERT_EQ(run(KXIF_USB_EnumBoard, "1").rc, 2);
        ASSERT_EQ(run(KXIF_OpenDevice, "0").rc, 0);
        ASSERT_EQ(run(KXIF_OpenDevice, "1").rc, 0);
        // The records are process-wide: start on adapter 0.
        ASSERT_EQ(run(KXIF_GPIO_SelectDevice, "0").rc, 0);
        ASSERT_EQ(run(KXIF_ADC_SelectDevice, "0").rc, 0);
        gpio0 = sim::model<sim::GpioModel>(0);
        gpio1 = sim::model<sim::GpioModel>(1);
        adc = sim::model<sim::AdcModel>(0);
        ASSERT_TRUE(gpio0 && gpio1 && adc);
    }
    // A GPIO command that must succeed with the empty text.
    static void pins(kxif_test::Command command, const std::string& in) {
        const kxif_test::Run r = run(command, in);
        EXPECT_EQ(r.rc, 0) << in;
        EXPECT_EQ(r.out, "") << in;
    }
    static std::string read(const std::string& mask) {
        const kxif_test::Run r = run(KXIF_GPIO_ReadData, mask);
        EXPECT_EQ(r.rc, 0) << mask;
        return r.out;
    }
    sim::GpioModel* gpio0 = nullptr;
    sim::GpioModel* gpio1 = nullptr;
    sim::AdcModel* adc = nullptr;
};

TEST_F(KxifBus, APinWrittenReadsBackOnThePinWiredToIt) {
    // Mode word: pin 0 code 1 (push-pull, bits 1..0), pin 8 code 3 (input,
    // bits 17..16).
    pins(KXIF_GPIO_Init, "0x101|0x30001");
    EXPECT_EQ(gpio0->mode(0), sim::GpioMode::PushPull);
    EXPECT_EQ(gpio0->mode(8), sim::GpioMode::Input);
    pins(KXIF_GPIO_WriteData, "0x01|0");
    EXPECT_EQ(read("0x101"), "0x00000000");
    pins(KXIF_GPIO_WriteData, "0x01|1");
    EXPECT_EQ(read("0x101"), "0x00000101");
    EXPECT_EQ(read("0x100"), "0x00000100") << "unmasked pins read 0";
    EXPECT_EQ(GPIO_Data.data, 0x100u);
}

TEST_F(KxifBus, PinsAbove15TakeTheUpperBytesOfMaskAndData) {
    // Pin 20 takes the code of pin 4 (bits 9..8); the other pins are inputs
    // pulled up.
    pins(KXIF_GPIO_Init, "0x100000|0x100");
    pins(KXIF_GPIO_WriteData, "0x100000|0");
    EXPECT_EQ(gpio0->mode(20), sim::GpioMode::PushPull);
    EXPECT_EQ(read("0xFFFFFFFF"), "0x00EFFFFF") << "pins 24..31 do not exist";
    pins(KXIF_GPIO_WriteData, "0x100000|0x100000");
    EXPECT_TRUE(gpio0->latch(20));
    EXPECT_EQ(read("0xF00000"), "0x00F00000");
}

TEST_F(KxifBus, TheGpioSelectionDecidesWhichAdapterIsSet) {
    const kxif_test::Run r = run(KXIF_GPIO_SelectDevice, "1");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Select device 1 success!");
    EXPECT_EQ(ADC_Data.deviceNumber, 0) << "the ADC selection stays";
    pins(KXIF_GPIO_Init, "0x02|0x04");  // pin 1 push-pull
    pins(KXIF_GPIO_WriteData, "0x02|0");
    EXPECT_EQ(gpio1->mode(1), sim::GpioMode::PushPull);
    EXPECT_FALSE(gpio1->level(1));
    EXPECT_EQ(gpio0->mode(1), sim::GpioMode::Input);
    EXPECT_TRUE(gpio0->level(1));
    EXPECT_EQ(read("0x03"), "0x00000001");
    // A failed selection falls back to adapter 0.
    EXPECT_EQ(run(KXIF_GPIO_SelectDevice, "2").rc, -11);
    EXPECT_EQ(read("0x03"), "0x00000003");
}

TEST_F(KxifBus, ARampReadsInChunksAndContinuesAcrossReads) {
    const kxif_test::Run init = run(KXIF_ADC_Init, "0x03|100");
    EXPECT_EQ(init.rc, 0);
    EXPECT_EQ(init.out, kUntouched);
    EXPECT_EQ(adc->mask(), 0x03);
    EXPECT_EQ(adc->period_us(), 100);

    // 300 samples of two channels: 1200 bytes, chunks of 512, 512 and 176.
    sim::clear_log();
    kxif_test::Run r = run(KXIF_ADC_ReadData, "300");
    ASSERT_EQ(r.rc, 0);
    std::vector<int> reads;
    for (const sim::LogEntry& e : sim::log())
        if (e.op == sim::Op::BulkRead) reads.push_back(e.size);
    EXPECT_EQ(reads, (std::vector<int>{512, 512, 176}));
    std::vector<std::string> got = elements(r.out);
    ASSERT_EQ(got.size(), 600u);
    char want[8];
    for (int k = 0; k < 300; ++k) {
        std::snprintf(want, sizeof want, "0x%04X", (4000 + 7 * k) % 4096);
        ASSERT_EQ(got[2 * k], want) << "channel 0, sample " << k;
        ASSERT_EQ(got[2 * k + 1], "0x04D2") << "channel 1, sample " << k;
    }
    // The ramp goes on where the last read ended.
    r = run(KXIF_ADC_ReadData, "2");
    EXPECT_EQ(r.out, "0x07D4|0x04D2|0x07DB|0x04D2");  // (4000 + 7 x 300) mod 4096 = 2004
    EXPECT_EQ(adc->samples_sent(), 302u);
    EXPECT_EQ(adc->reads(), 2);

    // The largest read: 4096 samples of one channel, 16 chunks.
    ASSERT_EQ(run(KXIF_ADC_Init, "0x01|10").rc, 0);
    r = run(KXIF_ADC_ReadData, "4096");
    ASSERT_EQ(r.rc, 0);
    got = elements(r.out);
    ASSERT_EQ(got.size(), 4096u);
    EXPECT_EQ(r.out.size(), 28671u);
    EXPECT_EQ(got.front(), "0x0FA0");
    std::snprintf(want, sizeof want, "0x%04X", (4000 + 7 * 4095) % 4096);
    EXPECT_EQ(got.back(), want);
}

TEST_F(KxifBus, AnInitTheAdapterRefusesReportsMinus10) {
    // The simulated adapter refuses a period of 0 and keeps no setup.
    const kxif_test::Run r = run(KXIF_ADC_Init, "0x01|0");
    EXPECT_EQ(r.rc, -10);
    EXPECT_EQ(r.out, "adc init error!");
    EXPECT_EQ(adc->mask(), 0);
    EXPECT_EQ(ADC_Data.adcInitInfo.Channel, 0x01) << "the record keeps the mask";
}

}  // namespace
