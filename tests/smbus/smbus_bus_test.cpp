// SMBus and PMBus calls end to end on simulated devices: a PEC-protected
// word write and read, a PEC the adapter finds wrong, a block read, a group
// command reaching two devices, and the alert.
#include <gtest/gtest.h>

#include "ControlPMBus.h"
#include "ControlSMBus.h"
#include "pelbin_sim/sim.h"
#include "smbus_model.h"

namespace {

namespace sim = pelbin::sim;

// The bench has device 0x40 with a byte, a word and a read-only block register, and device 0x41
// with one byte register. The model is used to read registers directly and to cause errors.
class SmbusBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026F00001"
[[adapters.smbus.devices]]
address = 0x40
[[adapters.smbus.devices.registers]]
command = 0x01
kind = "byte"
value = 0x00
[[adapters.smbus.devices.registers]]
command = 0x21
kind = "word"
value = 0x0000
[[adapters.smbus.devices.registers]]
command = 0x99
kind = "block"
access = "ro"
value = "PELBIN"
[[adapters.smbus.devices]]
address = 0x41
[[adapters.smbus.devices.registers]]
command = 0x01
kind = "byte"
value = 0x00
)");
        smbus = sim::model<sim::SmbusModel>(0);
        ASSERT_NE(smbus, nullptr);
        ASSERT_EQ(SMBus_ScanDevice(1), 1);
        // Opening through the SMBus call is enough for the PMBus calls in these tests, which use
        // the same adapter without opening it again.
        ASSERT_EQ(SMBus_OpenDevice(1, 0, 0), ERR_SUCCESS);
        // Only channel 0 is initialised. The last test relies on channel 1 being left out.
        ASSERT_EQ(SMBus_HardInit(1, 0, 0, 100000, 0x10), 0);
    }
    sim::SmbusModel* smbus = nullptr;
};

TEST_F(SmbusBus, PecProtectedWordWriteAndRead) {
    // The last argument switches PEC on for this transfer.
    ASSERT_EQ(SMBus_WriteWordProtocol(1, 0, 0, 0x40, 0x21, 0x1234, 1), 0);
    EXPECT_EQ(smbus->value(0, 0x40, 0x21), 0x1234);
    const auto log = smbus->transactions();
    ASSERT_FALSE(log.empty());
    uint16_t word = 0;
    ASSERT_EQ(SMBus_ReadWordProtocol(1, 0, 0, 0x40, 0x21, &word, 1), 0);
    EXPECT_EQ(word, 0x1234);

    smbus->set_corrupt_pec(0, 0x40, true);
    // A positive result is the adapter's own status, unlike the library's error codes, so callers
    // must compare with 0.
    EXPECT_EQ(SMBus_WriteWordProtocol(1, 0, 0, 0x40, 0x21, 0x5678, 1), 3) << "the adapter's PEC-mismatch status";
    EXPECT_EQ(smbus->value(0, 0x40, 0x21), 0x1234) << "not written";
    // The corrupted PEC is still set, but this write carries none, so it goes through.
    EXPECT_EQ(SMBus_WriteWordProtocol(1, 0, 0, 0x40, 0x21, 0x5678, 0), 0) << "without PEC nothing is checked";
    // Status 1 is returned when nothing answers at the address, and a group command uses it in the
    // same way.
    EXPECT_EQ(SMBus_ReadWordProtocol(1, 0, 0, 0x77, 0x21, &word, 0), 1) << "no device at 0x77";
}

TEST_F(SmbusBus, BlockReadAndItsCount) {
    uint8_t block[255] = {};
    uint8_t count = 0;
    ASSERT_EQ(PMBus_BlockRead(1, 0, 0, 0x40, 0x99, block, &count, 0), 0);
    // The count comes from the device: six for the text PELBIN, far below the buffer's 255. The
    // block has no NUL of its own, so the count is needed to build the string.
    EXPECT_EQ(count, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), count), "PELBIN");
}

TEST_F(SmbusBus, GroupCommandReachesBothDevices) {
    // Both records have one data byte, and the values differ so that a mix-up between the devices
    // would show.
    uint8_t records[] = {1, 0x40, 0x01, 0x80, 1, 0x41, 0x01, 0x40};
    ASSERT_EQ(PMBus_GroupCmd(1, 0, 0, records, 2, 0), 0);
    EXPECT_EQ(smbus->value(0, 0x40, 0x01), 0x80);
    EXPECT_EQ(smbus->value(0, 0x41, 0x01), 0x40);
    // The first record is valid and would set 0x40 to zero. Since 0x42 does not exist, the whole
    // group must be dropped and the earlier 0x80 must remain.
    uint8_t to_missing[] = {1, 0x40, 0x01, 0x00, 1, 0x42, 0x01, 0x00};
    EXPECT_EQ(PMBus_GroupCmd(1, 0, 0, to_missing, 2, 0), 1);
    EXPECT_EQ(smbus->value(0, 0x40, 0x01), 0x80) << "all or nothing";
}

TEST_F(SmbusBus, AlertUntilClearFaults) {
    // Starting at 9 shows that the call really stores 0 when no alert is present.
    uint8_t alert = 9;
    ASSERT_EQ(SMBus_GetAlert(1, 0, 0, &alert), 0);
    EXPECT_EQ(alert, 0);
    // The alert belongs to the channel as a whole, so it is read without naming 0x41.
    smbus->set_alert(0, 0x41, true);
    ASSERT_EQ(PMBus_GetAlert(1, 0, 0, &alert), 0);
    EXPECT_EQ(alert, 1);
    // Command 0x03 clears the faults and must go to 0x41, the device that raised the alert.
    ASSERT_EQ(PMBus_SendByte(1, 0, 0, 0x41, 0x03, 0), 0);
    ASSERT_EQ(PMBus_GetAlert(1, 0, 0, &alert), 0);
    EXPECT_EQ(alert, 0);
    EXPECT_EQ(PMBus_SetControl(1, 0, 0, 1), 0);
    EXPECT_EQ(smbus->control(0), uint8_t{1});
    EXPECT_EQ(SMBus_QuickCommand(1, 0, 1, 0x40), 4) << "channel 1 was never initialised";
}

}  // namespace
