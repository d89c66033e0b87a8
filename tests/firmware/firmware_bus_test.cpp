// The bootloader client end to end on the simulated bootloader: the
// firmware information, hex pieces and bin blocks into its flash, refusals
// with their status left in the record, the CRC-32 verify and the start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ControlI2C.h"
#include "bootloader_model.h"
#include "dllmain.h"
#include "pelbin_sim/sim.h"

namespace {

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

// The bootloader calls run against a simulated bootloader with 32 KiB of flash at 0x08004000, and
// the tests look into that flash to see what was written. One BL_DATA record carries everything: a
// helper fills the send buffer and length, the call sends them, and the reply is left in the
// message header and the receive buffer. Results are 0 for success, 1 for data refused before
// sending, and 2 for a refusal or no answer. Flash must be erased before it is written.
class FirmwareBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026F00001"
[adapters.bootloader]
version = [4, 5, 6]
flash_base = 0x08004000
flash_size = 0x8000
product = "Bus bootloader"
)");
        boot = sim::model<sim::BootloaderModel>(0);
        ASSERT_NE(boot, nullptr);
        // A fresh scan: the library's board list outlives the bench.
        ASSERT_EQ(VII_ScanDevice(1), 1);
        d.deviceNumber = 0;
        d.p_sendDataBuff = out;
        d.p_getDataBuff = in;
        ASSERT_EQ(KX_BL_OpenDevice(&d), 0);
    }
    // Copies the characters without a terminator; the length alone marks the end of the record.
    int32_t hex(const std::string& record) {
        std::memcpy(out, record.data(), record.size());
        d.dataLenght = static_cast<int32_t>(record.size());
        return KX_BL_TranHexFile(&d);
    }
    int32_t bin(const Bytes& block) {
        if (!block.empty()) std::memcpy(out, block.data(), block.size());
        d.dataLenght = static_cast<int32_t>(block.size());
        return KX_BL_TranBinFile(&d);
    }
    int32_t command(uint32_t code, const Bytes& args = {}) {
        if (!args.empty()) std::memcpy(out, args.data(), args.size());
        d.CmdID = code;
        d.dataLenght = static_cast<int32_t>(args.size());
        return KX_BL_ExecuteCmd(&d);
    }
    // Turns an address into an offset from the flash base: 0x08005200 is offset 0x1200. The range
    // must lie within the flash, as nothing here checks it.
    Bytes flash_at(uint32_t address, size_t n) const {
        const Bytes f = boot->flash();
        const auto at = static_cast<long>(address - 0x08004000);
        return Bytes(f.begin() + at, f.begin() + at + static_cast<long>(n));
    }

    sim::BootloaderModel* boot = nullptr;
    BL_DATA d{};
    // Must hold the longest block a test passes, 513 bytes, because bin() copies it before the
    // call refuses it.
    uint8_t out[600] = {};
    uint8_t in[505] = {};
};

TEST_F(FirmwareBus, FirmwareInformation) {
    ASSERT_EQ(KX_BL_GetFirmware(&d), 0);
    EXPECT_EQ(d.msg.message, 0x0801);
    EXPECT_EQ(d.msg.status, 2);
    // Twelve fixed bytes, the 14 characters of the product name and its terminator: 27 in all.
    ASSERT_EQ(d.msg.size, 12 + 14 + 1);
    const Bytes head(in, in + 12);
    EXPECT_EQ(head, (Bytes{4, 5, 6, 0, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00}));
    EXPECT_STREQ(reinterpret_cast<const char*>(in + 12), "Bus bootloader");
}

TEST_F(FirmwareBus, HexPiecesGoIntoTheFlashAndABadChecksumIsRefused) {
    ASSERT_EQ(command(1), 0) << "erase all";
    // This record sets the upper half of the address to 0x0800, so offset 0x4000 in the next one
    // means 0x08004000.
    ASSERT_EQ(hex(":020000040800F2"), 0);
    // The checksum brings the sum of all bytes to 0 modulo 256: 04 + 40 + 00 + 00 + 01 + 02 + 03 +
    // 04 is 0x4E, and 0x4E + 0xB2 is 0x100.
    ASSERT_EQ(hex(":0440000001020304B2"), 0);  // 0x08004000
    EXPECT_EQ(d.msg.message, 0x0803);
    EXPECT_EQ(d.msg.size, 1);
    EXPECT_EQ(in[0], 4) << "the bytes written";
    EXPECT_EQ(flash_at(0x08004000, 5), (Bytes{1, 2, 3, 4, 0xFF}));

    EXPECT_EQ(hex(":04400400050607089F"), 2) << "checksum off by one";
    EXPECT_EQ(d.msg.status, 3);
    EXPECT_EQ(flash_at(0x08004004, 4), Bytes(4, 0xFF));
    EXPECT_EQ(hex(":0440000001020304B2"), 2) << "the same bytes again, not erased";
    EXPECT_EQ(d.msg.status, 5);

    // 59 characters do not leave the host.
    const size_t before = sim::received_frames(0).size();
    EXPECT_EQ(hex(":18400800000102030405060708090A0B0C0D0E0F1011121314151617"
                  "8C"),
              1);
    EXPECT_EQ(sim::received_frames(0).size(), before);
}

TEST_F(FirmwareBus, BinBlocksAfterSetAddress) {
    ASSERT_EQ(command(1, {0x08, 0x00, 0x50, 0x00, 0x00, 0x00, 0x04, 0x00}), 0) << "erase 0x08005000, 1 KiB";
    ASSERT_EQ(command(2, {0x08, 0x00, 0x50, 0x00}), 0);
    Bytes block(512);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(bin(block), 0);
    EXPECT_EQ(d.msg.status, 2);
    // No address is set again: the first block moved the write pointer by 512 to 0x08005200, and
    // these two bytes move it to 0x08005202.
    ASSERT_EQ(bin({0xAB, 0xCD}), 0);
    EXPECT_EQ(flash_at(0x08005000, 512), block);
    EXPECT_EQ(flash_at(0x08005200, 3), (Bytes{0xAB, 0xCD, 0xFF}));
    EXPECT_EQ(boot->bin_pointer(), 0x08005202u);

    // The erase covered 0x400 bytes, so 0x080053FF is the last address that can be written.
    ASSERT_EQ(command(2, {0x08, 0x00, 0x53, 0xFF}), 0);
    EXPECT_EQ(bin({1, 2}), 2) << "0x080053FF..0x08005400: the second byte is not erased";
    EXPECT_EQ(d.msg.status, 5);
    EXPECT_EQ(bin(Bytes(513, 0)), 1) << "too long for one block";
}

TEST_F(FirmwareBus, VerifyAnswersTheCrc32) {
    ASSERT_EQ(command(1), 0);
    ASSERT_EQ(command(2, {0x08, 0x00, 0x40, 0x10}), 0);
    const std::string check = "123456789";
    ASSERT_EQ(bin(Bytes(check.begin(), check.end())), 0);
    ASSERT_EQ(command(3, {0x08, 0x00, 0x40, 0x10, 0x00, 0x00, 0x00, 0x09}), 0);
    EXPECT_EQ(d.msg.message, 0x0901);
    ASSERT_EQ(d.msg.size, 4);
    // 0xCBF43926 is the well-known CRC-32 check value for the text 123456789, sent high byte
    // first.
    EXPECT_EQ(Bytes(in, in + 4), (Bytes{0xCB, 0xF4, 0x39, 0x26}));
    // 0x08004000 + 0x8000 = 0x0800C000 is the first address after the flash, so even one byte is
    // too many.
    EXPECT_EQ(command(3, {0x08, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x01}), 2) << "past the end of the flash";
    EXPECT_EQ(d.msg.status, 4);
    EXPECT_EQ(command(0x77), 2);
    EXPECT_EQ(d.msg.status, 6) << "unknown command";
}

TEST_F(FirmwareBus, StartLeavesTheBootloaderUntilTheNextOpen) {
    ASSERT_EQ(command(4, {0x08, 0x00, 0x41, 0x00}), 0);
    EXPECT_TRUE(boot->started());
    EXPECT_EQ(boot->entry(), 0x08004100u);
    EXPECT_EQ(KX_BL_GetFirmware(&d), 2) << "the application does not answer";
    // Without a reply the message is 0, so the record does not keep the answer to the start
    // command.
    EXPECT_EQ(d.msg.message, 0);
    // Opening resets the adapter: its bootloader answers again.
    ASSERT_EQ(KX_BL_OpenDevice(&d), 0);
    EXPECT_EQ(KX_BL_GetFirmware(&d), 0);
}

}  // namespace
