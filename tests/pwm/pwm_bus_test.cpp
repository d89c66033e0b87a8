// PWM calls end to end: the simulated channels take the configuration,
// retuning and running state the calls send, and refuse what the adapter
// refuses.
#include <gtest/gtest.h>

#include "ControlPWM.h"
#include "pelbin_sim/sim.h"
#include "pwm_model.h"

namespace {

namespace sim = pelbin::sim;

// Commands go through the library while results are read from the model behind adapter 0, so a
// test sees what the adapter took and not just what the call returned.
class PwmBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        // The model exists only once the adapter has been added, and sim::reset() starts over, so
        // the pointer is fetched again for every test.
        pwm = sim::model<sim::PwmModel>(0);
        ASSERT_NE(pwm, nullptr);
        ASSERT_EQ(VPI_ScanDevice(1), 1);
        ASSERT_EQ(VPI_OpenDevice(1, 0, 0), ERR_SUCCESS);
    }
    sim::PwmModel* pwm = nullptr;
};

TEST_F(PwmBus, ConfigureStartRetuneStop) {
    VPI_INIT_CONFIG c{};
    // Bit n selects channel n: 0x05 is channels 0 and 2, which leaves channel 1 unconfigured for
    // the refusal below.
    c.PWM_ChannelMask = 0x05;
    c.PWM_Mode = 1;
    c.PWM_Pulse = 25;
    c.PWM_Polarity = 1;
    c.PWM_Frequency = 50000;
    ASSERT_EQ(VPI_InitPWM(1, 0, &c), ERR_SUCCESS);
    EXPECT_EQ(VPI_StartPWM(1, 0, 0x02), ERR_EXECUTE_CMD) << "channel 1 was never configured";
    ASSERT_EQ(VPI_StartPWM(1, 0, 0x05), ERR_SUCCESS);
    for (int n : {0, 2}) {
        // This is a snapshot, so later checks call channel() again to see new values.
        const sim::PwmChannel ch = pwm->channel(n);
        EXPECT_TRUE(ch.running) << n;
        EXPECT_EQ(ch.mode, 1) << n;
        EXPECT_EQ(ch.pulse, 25) << n;
        EXPECT_EQ(ch.polarity, 1) << n;
        EXPECT_EQ(ch.frequency, 50000u) << n;
    }
    EXPECT_FALSE(pwm->channel(1).configured);

    // The arrays are indexed by channel number, not by position among the selected channels: mask
    // 0x04 takes pulses[2], which is 92, and mask 0x01 takes hz[0], which is 10.
    uint8_t pulses[8] = {90, 91, 92, 93, 94, 95, 96, 97};
    uint32_t hz[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_EQ(VPI_SetPWMPulse(1, 0, 0x04, pulses), ERR_SUCCESS);
    ASSERT_EQ(VPI_SetPWMPeriod(1, 0, 0x01, hz), ERR_SUCCESS);
    EXPECT_EQ(pwm->channel(0).pulse, 25) << "not in the pulse mask";
    EXPECT_EQ(pwm->channel(2).pulse, 92);
    EXPECT_EQ(pwm->channel(0).frequency, 10u);
    EXPECT_EQ(pwm->channel(2).frequency, 50000u) << "not in the period mask";

    ASSERT_EQ(VPI_StopPWM(1, 0, 0x01), ERR_SUCCESS);
    EXPECT_FALSE(pwm->channel(0).running);
    // Stopping with mask 0x01 must leave the other running channel alone.
    EXPECT_TRUE(pwm->channel(2).running);
}

// The adapter's own refusals come back as -10 and change nothing.
TEST_F(PwmBus, RefusedRetuningChangesNothing) {
    VPI_INIT_CONFIG c{};
    c.PWM_ChannelMask = 0x01;
    c.PWM_Pulse = 50;
    c.PWM_Frequency = 1000;
    ASSERT_EQ(VPI_InitPWM(1, 0, &c), ERR_SUCCESS);
    // Only entry 0 matters under mask 0x01. A pulse of 101 is just past the limit of 100, and a
    // frequency of 0 is refused as well.
    uint8_t pulses[8] = {101};
    uint32_t hz[8] = {0};
    EXPECT_EQ(VPI_SetPWMPulse(1, 0, 0x01, pulses), ERR_EXECUTE_CMD);
    EXPECT_EQ(VPI_SetPWMPeriod(1, 0, 0x01, hz), ERR_EXECUTE_CMD);
    // The values from the init are still in the model, so a refused call has not been applied in
    // part.
    EXPECT_EQ(pwm->channel(0).pulse, 50);
    EXPECT_EQ(pwm->channel(0).frequency, 1000u);
}

}  // namespace
