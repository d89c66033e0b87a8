// Counter calls end to end: simulated counters count the pulses of their
// bench sources while running, from the preset the calls set.
#include <gtest/gtest.h>

#include "ControlCNT.h"
#include "cnt_model.h"
#include "pelbin_sim/sim.h"

namespace {

namespace sim = pelbin::sim;

class CounterBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026D00001"
[[adapters.counter.sources]]
counter = 0
hz = 1000
[[adapters.counter.sources]]
counter = 2
hz = 250000
)");
        ASSERT_EQ(CNT_ScanDevice(1), 1);
        ASSERT_EQ(CNT_OpenDevice(1, 0, 0), ERR_SUCCESS);
    }
};

TEST_F(CounterBus, RunningCountersCountTheirSourcesFromThePreset) {
    CNT_INIT_CONFIG c{};
    c.CounterBitWide = 32;
    ASSERT_EQ(CNT_InitCounter(1, 0, 0x05, &c), ERR_SUCCESS);
    uint32_t preset[2] = {100, 0xFFFFFFF0};
    ASSERT_EQ(CNT_SetCounter(1, 0, 0x05, preset), ERR_SUCCESS);
    ASSERT_EQ(CNT_StartCounter(1, 0, 0x05), ERR_SUCCESS);
    sim::advance_us(2000000);
    uint32_t v[2] = {};
    ASSERT_EQ(CNT_GetCounter(1, 0, 0x05, v), ERR_SUCCESS);
    // 2 s at 1 kHz from 100; 2 s at 250 kHz from 2^32 - 16 wraps. The calls
    // themselves take a little bench time, so allow a few more pulses.
    EXPECT_GE(v[0], 2100u);
    EXPECT_LE(v[0], 2110u);
    EXPECT_GE(v[1], 500000u - 16);
    EXPECT_LE(v[1], 500000u - 16 + 2500);

    ASSERT_EQ(CNT_StopCounter(1, 0, 0x01), ERR_SUCCESS);
    uint32_t stopped = 0;
    ASSERT_EQ(CNT_GetCounter(1, 0, 0x01, &stopped), ERR_SUCCESS);
    sim::advance_us(1000000);
    uint32_t later = 0;
    ASSERT_EQ(CNT_GetCounter(1, 0, 0x01, &later), ERR_SUCCESS);
    EXPECT_EQ(later, stopped) << "a stopped counter keeps its value";
}

TEST_F(CounterBus, SixteenBitCountersWrap) {
    CNT_INIT_CONFIG c{};
    c.CounterBitWide = 16;
    ASSERT_EQ(CNT_InitCounter(1, 0, 0x04, &c), ERR_SUCCESS);
    uint32_t preset = 0;
    ASSERT_EQ(CNT_SetCounter(1, 0, 0x04, &preset), ERR_SUCCESS);
    ASSERT_EQ(CNT_StartCounter(1, 0, 0x04), ERR_SUCCESS);
    sim::advance_us(1000000);  // 250000 pulses
    ASSERT_EQ(CNT_StopCounter(1, 0, 0x04), ERR_SUCCESS);
    uint32_t v = 0;
    ASSERT_EQ(CNT_GetCounter(1, 0, 0x04, &v), ERR_SUCCESS);
    EXPECT_LT(v, 65536u);
    EXPECT_GE(v, 250000u % 65536);
    c.CounterBitWide = 12;
    EXPECT_EQ(CNT_InitCounter(1, 0, 0x01, &c), ERR_EXECUTE_CMD) << "a width the counters lack";
}

}  // namespace
