// The SPI string commands end to end against the default bench: the serial
// flash on channel 0 and the loopback device on channel 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SPI_dllInterface.h"
#include "kxif_device.h"
#include "pelbin_sim/sim.h"
#include "spi_driver.h"

namespace {

namespace sim = pelbin::sim;

struct Answer {
    int32_t rc;
    std::string out;
};

// Copies the input because the commands take a writable char*. The output buffer is shared between
// calls, so its first byte is cleared: a command that writes no text then gives "" and not the
// previous answer.
Answer run(int32_t (*cmd)(char*, char*), const std::string& in) {
    static std::vector<char> out(100000);
    std::vector<char> text(in.begin(), in.end());
    text.push_back('\0');
    out[0] = '\0';
    const int32_t rc = cmd(text.data(), out.data());
    return {rc, out.data()};
}

class KxifSpiBench : public ::testing::Test {
protected:
    void SetUp() override {
        // SPI_Data is global, so a mode or channel set by one test would otherwise carry over into
        // the next.
        std::memset(&SPI_Data, 0, sizeof SPI_Data);
        sim::load_bench_file(KXIF_SPI_BENCH);
        sim::use_virtual_clock(true);
        ASSERT_GE(run(KXIF_USB_EnumBoard, "1").rc, 1);
        ASSERT_EQ(run(KXIF_OpenDevice, "0").rc, 0);
        ASSERT_EQ(run(KXIF_SPI_SelectDevice, "0").rc, 0);
    }
};

TEST_F(KxifSpiBench, FlashProgramThenReadBack) {
    ASSERT_EQ(run(KXIF_SPI_Init, "0|0|0|1|8|0|0|1000000").rc, 0);
    EXPECT_EQ(run(KXIF_SPI_WriteReadData, "0x9F|3|0").out, "0xEF|0x40|0x11");
    // Erased before programming.
    EXPECT_EQ(run(KXIF_SPI_WriteReadData, "0x03|0|0|0x10|2|0").out, "0xFF|0xFF");

    ASSERT_EQ(run(KXIF_SPI_WriteData, "0x06|0").rc, 0);
    // Sets up a page program at address 0x000010 with three data bytes; the final 0 is the
    // channel. It must follow the write enable 0x06, and 0x1BE is cut to 0xBE.
    ASSERT_EQ(run(KXIF_SPI_WriteData, "0x02|0|0|0x10|0xDE|0xAD|0x1BE|0").rc, 0);
    sim::advance_us(2000);  // past the page program time
    EXPECT_EQ(run(KXIF_SPI_WriteReadData, "0x05|1|0").out, "0x00");
    // Starts one byte early and ends one byte late (0x0F to 0x13), so the 0xFF at both ends shows
    // that the neighbouring bytes stayed erased.
    const Answer a = run(KXIF_SPI_WriteReadData, "0x03|0|0|0x0F|5|0");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, "0xFF|0xDE|0xAD|0xBE|0xFF");
}

TEST_F(KxifSpiBench, LoopbackBytesAndBits) {
    ASSERT_EQ(run(KXIF_SPI_Init, "0|0|0|1|8|0|0|1000000").rc, 0);
    ASSERT_EQ(run(KXIF_SPI_WriteData, "0xA5|0x3C|1").rc, 0);
    // The loopback repeats the last write for as long as it is read: two bytes written, five read.
    EXPECT_EQ(run(KXIF_SPI_ReadData, "5|1").out, "0xA5|0x3C|0xA5|0x3C|0xA5");
    EXPECT_EQ(run(KXIF_SPI_WriteBits, "101|1").out, "SPI is not soft control mode!");

    ASSERT_EQ(run(KXIF_SPI_Init, "2|0|0|1|8|0|0|1000000").rc, 0);
    ASSERT_EQ(run(KXIF_SPI_WriteBits, "101|1").rc, 0);
    EXPECT_EQ(run(KXIF_SPI_ReadBits, "7|1").out, "1011011");
    EXPECT_EQ(run(KXIF_SPI_WriteReadBits, "1100|6|1").out, "110011");
    // One whole chunk of 512 bytes.
    const Answer a = run(KXIF_SPI_ReadBits, "4096|1");
    EXPECT_EQ(a.rc, 0);
    std::string expected;
    // The pattern is still the 1100 of the write-read above; 1024 copies of 4 bits make 4096.
    for (int i = 0; i < 1024; ++i) expected += "1100";
    EXPECT_EQ(a.out, expected);
}

TEST_F(KxifSpiBench, ControllerTheAdapterLacks) {
    ASSERT_EQ(run(KXIF_SPI_Init, "0|0|0|1|8|0|0|1000000").rc, 0);
    // The last field is the channel, here 9, which the bench adapter refuses.
    Answer a = run(KXIF_SPI_WriteData, "1|2|9");
    EXPECT_EQ(a.rc, -10);
    EXPECT_EQ(a.out, "spi send data error!");
    a = run(KXIF_SPI_ReadData, "2|9");
    EXPECT_EQ(a.rc, -10);
    EXPECT_EQ(a.out, "request read data error!");
}

}  // namespace
