// PWM calls against a scripted adapter: payloads (the init's swapped
// pairs), the configuration checks, and status 62.
#include <functional>
#include <string>

#include "ControlPWM.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

class PwmWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        start([] { return VPI_ScanDevice(1) == 1 && VPI_OpenDevice(1, 0, 0) == ERR_SUCCESS; });
    }
};

// Pulse comes before polarity in this argument list, while the request sends polarity first.
// Fields not set here stay zero.
VPI_INIT_CONFIG config(uint8_t mode, uint8_t mask, uint8_t pulse, uint8_t polarity, uint32_t hz) {
    VPI_INIT_CONFIG c{};
    c.PWM_Mode = mode;
    c.PWM_ChannelMask = mask;
    c.PWM_Pulse = pulse;
    c.PWM_Polarity = polarity;
    c.PWM_Frequency = hz;
    return c;
}

TEST_F(PwmWire, RequestsAndTheirPayloads) {
    uint8_t pulses[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    // The last entry has four different bytes, so the expected 1, 2, 3, 4 proves that frequencies
    // travel highest byte first.
    uint32_t hz[8] = {1, 2, 3, 4, 5, 6, 7, 0x01020304};
    struct Case {
        std::string what;
        std::function<int32_t()> call;
        uint32_t message;
        Bytes payload;
    };
    // The lambdas that use pulses and hz hold references to them, so both arrays must outlive the
    // loop. Both are sent whole after the mask, giving 9 and 33 bytes, whichever channels are
    // selected.
    const Case cases[] = {
        {"init",
         [] {
             // The configuration needs a named variable because the call takes its address. On the
             // wire it becomes mode 0, mask 1, polarity 1, pulse 0x32, then 1000 as 00 00 03 E8.
             VPI_INIT_CONFIG c = config(0, 0x01, 50, 1, 1000);
             return VPI_InitPWM(1, 0, &c);
         },
         0x0E00, {0x00, 0x01, 0x01, 0x32, 0x00, 0x00, 0x03, 0xE8}},
        {"init, mode 3 skips the polarity and pulse checks",
         [] {
             // 20000000 is 0x01312D00 and is the highest frequency accepted. Polarity 7 and pulse
             // 200 would be refused in modes 0 to 2.
             VPI_INIT_CONFIG c = config(3, 0xF0, 200, 7, 20000000);
             return VPI_InitPWM(2, 0, &c);
         },
         0x0E00, {0x03, 0xF0, 0x07, 0xC8, 0x01, 0x31, 0x2D, 0x00}},
        {"start", [] { return VPI_StartPWM(1, 0, 0x81); }, 0x0E02, {0x81}},
        {"stop", [] { return VPI_StopPWM(1, 0, 0xFF); }, 0x0E04, {0xFF}},
        {"pulse", [&] { return VPI_SetPWMPulse(1, 0, 0x02, pulses); }, 0x0E06, {0x02, 10, 20, 30, 40, 50, 60, 70, 80}},
        {"period, one channel, all eight sent", [&] { return VPI_SetPWMPeriod(1, 0, 0x80, hz); }, 0x0E08,
         {0x80, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mark separates this case's frames and reads from those of the case before.
        mark();
        status(62);
        EXPECT_EQ(c.call(), ERR_SUCCESS);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
        const auto reads = transfers(sim::Op::BulkRead);
        // This has to stop the test when nothing was read, since the next line uses the first
        // element.
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads[0].size, 1) << "one status byte";
        mark();
        status(63);
        EXPECT_EQ(c.call(), ERR_EXECUTE_CMD);
        // The queued 63 was used up by the call before. A missing status gives the same code as a
        // wrong one, so callers cannot tell them apart.
        EXPECT_EQ(c.call(), ERR_EXECUTE_CMD) << "no status";
    }
}

TEST_F(PwmWire, ConfigurationOutOfRangeIsRefusedUnsent) {
    // Each of the first five entries breaks one rule: mode above 3, pulse above 100, polarity
    // above 1, frequency 0 and frequency above 20000000. The last shows that mode 3 still has its
    // frequency checked.
    const VPI_INIT_CONFIG refused[] = {
        config(4, 1, 50, 0, 1000),     config(0, 1, 101, 0, 1000), config(2, 1, 50, 2, 1000),
        config(0, 1, 50, 0, 0),        config(0, 1, 50, 0, 20000001), config(3, 1, 255, 255, 0),
    };
    for (VPI_INIT_CONFIG c : refused) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.PWM_Mode) << " pulse " << int(c.PWM_Pulse) << " polarity "
                                        << int(c.PWM_Polarity) << " frequency " << c.PWM_Frequency);
        EXPECT_EQ(VPI_InitPWM(1, 0, &c), ERR_DATA_FORMAT);
    }
    EXPECT_TRUE(frames().empty());
    status(62);
    // Accepted limits: pulse 100, polarity 1 and frequency 1 all pass together.
    VPI_INIT_CONFIG edge = config(1, 1, 100, 1, 1);
    EXPECT_EQ(VPI_InitPWM(1, 0, &edge), ERR_SUCCESS);
}

TEST_F(PwmWire, CommonChecksInOrder) {
    // Mode 9 and frequency 0 are both out of range, but this is reported only after the device,
    // open and null checks have passed.
    VPI_INIT_CONFIG bad = config(9, 0, 0, 0, 0);
    uint8_t pulses[8] = {};
    EXPECT_EQ(VPI_InitPWM(0, 0, nullptr), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(VPI_StartPWM(3, 0, 1), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(VPI_InitPWM(1, 1, nullptr), ERR_NOT_OPEN);
    EXPECT_EQ(VPI_SetPWMPulse(1, 1, 1, pulses), ERR_NOT_OPEN);
    EXPECT_EQ(VPI_InitPWM(1, 0, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(VPI_SetPWMPulse(1, 0, 1, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(VPI_SetPWMPeriod(1, 0, 1, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(VPI_InitPWM(1, 0, &bad), ERR_DATA_FORMAT);
    // None of the refusals above may have reached the adapter.
    EXPECT_TRUE(frames().empty());
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(VPI_StopPWM(1, 0, 1), ERR_USB_WRITE);
    EXPECT_TRUE(transfers(sim::Op::BulkRead).empty()) << "no status read after a failed send";
}

}  // namespace
