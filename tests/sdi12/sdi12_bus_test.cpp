// SDI-12 calls end to end: a simulated sensor identifies itself, measures,
// and sends its data with a CRC the library checks.
#include <gtest/gtest.h>

#include <string>

#include "ControlSDI.h"
#include "pelbin_sim/sim.h"
#include "sdi_model.h"

namespace {

namespace sim = pelbin::sim;

// One simulated sensor with address 3 sits on port 1, and send() always uses that port. Responses
// land in respond as NUL-terminated text.
class SdiBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        sdi = sim::model<sim::SdiModel>(0);
        ASSERT_NE(sdi, nullptr);
        sim::SdiSensorConfig s;
        s.address = '3';
        s.serial = "A1";
        s.values = {"+21.5", "-0.25"};
        s.ready_s = 2;
        // The sensor must be on the line before the first command. Its port matches the one given
        // to SDI_InitSDI below.
        sdi->add_sensor(1, s);
        ASSERT_EQ(SDI_ScanDevice(1), 1);
        ASSERT_EQ(SDI_OpenDevice(1, 0, 0), ERR_SUCCESS);
        ASSERT_EQ(SDI_InitSDI(1, 0, 1), ERR_SUCCESS);
    }
    int32_t send(const char* command, uint8_t crc = 0) {
        // The casts fit a string literal to the uint8_t pointer that the call takes.
        return SDI_SendCmd(1, 0, 1, reinterpret_cast<uint8_t*>(const_cast<char*>(command)), respond, crc);
    }
    std::string responded() const { return reinterpret_cast<const char*>(respond); }
    sim::SdiModel* sdi = nullptr;
    uint8_t respond[128] = {};
};

TEST_F(SdiBus, MeasureAndReadDataWithCrc) {
    ASSERT_EQ(send("3I!"), 0);
    // The reply reads as address 3, SDI-12 version 1.4, the vendor padded to eight characters, the
    // model SIM012, version 100 and the serial A1.
    EXPECT_EQ(responded(), "314PELBIN  SIM012100A1\r\n");
    // The C in the command asks for data with a CRC, which the later 3D0! then carries.
    ASSERT_EQ(send("3MC!"), 0);
    EXPECT_EQ(responded(), "30022\r\n") << "ready in 2 s, two values";
    // 2000000 microseconds are the two seconds the sensor announced, passed on the simulated
    // clock.
    sim::advance_us(2000000);
    ASSERT_EQ(send("3D0!", 1), 0) << "the CRC holds";
    const std::string data = responded();
    // Three CRC characters and CR LF make five. Without this guard a shorter text would make
    // size() - 5 wrap around.
    ASSERT_GE(data.size(), 5u);
    EXPECT_EQ(data.substr(0, data.size() - 5), "3+21.5-0.25");
}

TEST_F(SdiBus, ABadCrcOrASilentLineIsReported) {
    sdi->set_corrupt_crc(1, '3', true);
    ASSERT_EQ(send("3MC!"), 0);
    sim::advance_us(2000000);
    // A wrong CRC is reported with the code also used for an unavailable device, so here it does
    // not mean the adapter is gone.
    EXPECT_EQ(send("3D0!", 1), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(responded().substr(0, 11), "3+21.5-0.25") << "the response is kept";
    EXPECT_EQ(send("4!"), ERR_EXECUTE_CMD) << "no sensor at 4";
    // Port 0 is initialised first, so that the failure comes from the silent line and not from an
    // unprepared port.
    ASSERT_EQ(SDI_InitSDI(1, 0, 0), ERR_SUCCESS);
    EXPECT_EQ(SDI_SendCmd(1, 0, 0, reinterpret_cast<uint8_t*>(const_cast<char*>("3!")), respond, 0), ERR_EXECUTE_CMD)
        << "the sensor is on port 1";
}

}  // namespace
