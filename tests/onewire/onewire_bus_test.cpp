// 1-Wire calls end to end: a reset with presence, a sensor's ROM code and
// its temperature, composed from the line operations as an application
// would.
#include <gtest/gtest.h>

#include <array>

#include "Control1Wire.h"
#include "onewire_model.h"
#include "pelbin_sim/sim.h"

namespace {

namespace sim = pelbin::sim;

// Dallas/Maxim CRC-8, reflected polynomial 0x8C, bit by bit.
uint8_t crc8(const uint8_t* p, size_t n) {
    // The register starts at zero, so a single byte 0x01 gives 0x5E: its low bit mixes in 0x8C and
    // the seven remaining shifts carry that down.
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        for (int k = 0; k < 8; ++k) {
            // The bit to test is taken before crc is shifted, because the shift drops it. Bits
            // enter lowest first, the order in which 1-Wire sends them.
            const bool mix = ((crc ^ b) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

// Each test starts on a freshly loaded simulation with one temperature sensor, an open adapter and
// an initialised line. The helpers use EXPECT and not ASSERT because they return values, and
// ASSERT needs a void function.
class OneWireBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026E00003"
[[adapters.onewire.devices]]
type = "temperature"
serial = 0x000F1E64FF
temperature = -10.125
)");
        ASSERT_EQ(V1W_ScanDevice(1), 1);
        ASSERT_EQ(V1W_OpenDevice(1, 0, 0), ERR_SUCCESS);
        KX_1WIRE_INIT_CONFIG c{};
        c.port = 1;
        c.pin = 4;
        c.timing.tH = 480;
        ASSERT_EQ(KX_OW_Init(1, 0, &c), ERR_SUCCESS);
    }
    // Reset pulse, then the presence read: true when a device answered.
    static bool reset() {
        // Starting at 0xFF keeps a failed read from looking like presence, since only a stored 0
        // counts.
        unsigned char level = 0xFF;
        EXPECT_EQ(KX_OW_output_TX(1, 0), ERR_SUCCESS);
        EXPECT_EQ(KX_OW_Set_Pin(1, 0, 0), ERR_SUCCESS);
        EXPECT_EQ(KX_OW_Set_Pin(1, 0, 1), ERR_SUCCESS);
        // The line must be released and turned to input before the read, or the test would see its
        // own level instead of the sensor's answer.
        EXPECT_EQ(KX_OW_input_RX(1, 0), ERR_SUCCESS);
        EXPECT_EQ(KX_OW_Read_Pin(1, 0, &level), ERR_SUCCESS);
        return level == 0;
    }
    template <size_t N>
    static std::array<uint8_t, N> read_bytes() {
        std::array<uint8_t, N> out{};
        for (uint8_t& b : out) EXPECT_EQ(KX_OW_Read_Byte(1, 0, &b), ERR_SUCCESS);
        return out;
    }
};

TEST_F(OneWireBus, ResetReadRomAndTemperature) {
    ASSERT_TRUE(reset());
    ASSERT_EQ(KX_OW_Write_Byte(1, 0, 0x33), ERR_SUCCESS);  // READ ROM
    const auto rom = read_bytes<8>();
    EXPECT_EQ(rom[0], 0x28);
    // The serial follows the family code lowest byte first: 0x000F1E64FF becomes FF 64 1E 0F 00
    // 00.
    EXPECT_EQ((std::array<uint8_t, 6>{rom[1], rom[2], rom[3], rom[4], rom[5], rom[6]}),
              (std::array<uint8_t, 6>{0xFF, 0x64, 0x1E, 0x0F, 0x00, 0x00}));
    EXPECT_EQ(rom[7], crc8(rom.data(), 7));

    ASSERT_TRUE(reset());
    ASSERT_EQ(KX_OW_Write_Byte(1, 0, 0x55), ERR_SUCCESS);  // MATCH ROM
    // MATCH ROM takes all eight bytes in the order they were read, CRC included, so rom is sent
    // back unchanged.
    for (uint8_t b : rom) ASSERT_EQ(KX_OW_Write_Byte(1, 0, b), ERR_SUCCESS);
    ASSERT_EQ(KX_OW_Write_Byte(1, 0, 0x44), ERR_SUCCESS);  // CONVERT T
    ASSERT_TRUE(reset());
    // SKIP ROM addresses every device at once, which is unambiguous here because the bench holds a
    // single sensor.
    ASSERT_EQ(KX_OW_Write_Byte(1, 0, 0xCC), ERR_SUCCESS);  // SKIP ROM
    ASSERT_EQ(KX_OW_Write_Byte(1, 0, 0xBE), ERR_SUCCESS);  // READ SCRATCHPAD
    const auto pad = read_bytes<9>();
    EXPECT_EQ(pad[8], crc8(pad.data(), 8));
    // The low byte comes first: 0x5E and 0xFF join to 0xFF5E, and the cast to 16 signed bits turns
    // 65374 into -162, which is -10.125 times 16.
    const int16_t raw = static_cast<int16_t>(pad[1] << 8 | pad[0]);
    EXPECT_EQ(raw, -162) << "-10.125 degC in 1/16 degC";
}

TEST_F(OneWireBus, NoPresenceWithoutDevicesAndAnIdleLineReadsOnes) {
    // Only the sensor goes away. The adapter stays open and the line initialised, so the calls
    // still succeed and just the level read back differs.
    sim::model<sim::OneWireModel>(0)->clear_devices();
    EXPECT_FALSE(reset());
    ASSERT_EQ(KX_OW_Write_Byte(1, 0, 0x33), ERR_SUCCESS);
    EXPECT_EQ(read_bytes<2>(), (std::array<uint8_t, 2>{0xFF, 0xFF}));
}

}  // namespace
