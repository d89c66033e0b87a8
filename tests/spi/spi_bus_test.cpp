// SPI calls end to end against the simulated SPI devices: a serial NOR
// flash behind the adapter's flash engine, a Microwire EEPROM, a loopback
// device for byte and bit transfers, and an external master for slave
// operation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ControlSPI.h"
#include "pelbin_sim/sim.h"
#include "spi_model.h"

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// The same numbers name a controller to the simulator and to the library. kSlaveCtl gets no device
// attached; SetUp configures it as a slave, and the tests play its master through the model.
constexpr int kFlashCtl = 0, kMwCtl = 1, kSlaveCtl = 2, kLoopA = 3, kLoopB = 4;
// 65536 bytes, which is 256 pages of 256 bytes.
constexpr size_t kFlashSize = 64 * 1024;

// Builds a simulated adapter with its devices, then opens it and configures all five controllers
// through the library. Tests drive the library and compare the outcome with what the model holds,
// so both ends of each transfer are seen.
class SpiBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        // The pointer belongs to the simulator and the fixture does not free it. It is checked at
        // once because the attach calls go through it.
        spi = sim::model<sim::SpiModel>(0);
        ASSERT_NE(spi, nullptr);
        spi->attach_flash(kFlashCtl, kFlashSize, 256, {0xEF, 0x40, 0x18});
        spi->attach_microwire(kMwCtl, 64);
        spi->attach_loopback(kLoopA);
        spi->attach_loopback(kLoopB);
        ASSERT_EQ(VSI_ScanDevice(1), 1);
        ASSERT_EQ(VSI_OpenDevice(VSI_USBSPI, 0, 0), ERR_SUCCESS);
        // Controllers must be configured before any transfer: the adapter answers a transfer on an
        // unconfigured one with a refusal, which the library returns as ERR_EXECUTE_CMD.
        for (int c : {kFlashCtl, kMwCtl, kLoopA, kLoopB}) ASSERT_EQ(init(c, VSI_MASTER), ERR_SUCCESS);
        ASSERT_EQ(init(kSlaveCtl, VSI_SLAVE), ERR_SUCCESS);
    }
    static int32_t init(int controller, uint8_t master) {
        // Zeroed first, so the fields not set below, among them CPOL, CPHA and LSBFirst, are 0.
        VSI_INIT_CONFIG_EX c{};
        c.SPIIndex = static_cast<uint8_t>(controller);
        c.ControlMode = 0;
        c.TranBits = 8;
        c.MasterMode = master;
        c.ClockSpeed = 1000000;
        return VSI_InitSPIEx(VSI_USBSPI, 0, &c);
    }
    // The write-read calls print their read length; tests keep it quiet.
    static int32_t write_read(int controller, Bytes w, size_t n, Bytes& out) {
        // Gives the buffer its size before the library writes through out.data(), and clears old
        // contents so that a result left from an earlier call cannot pass.
        out.assign(n, 0);
        // Only one stdout capture may be active at a time, so it is closed again before returning,
        // whatever the result.
        testing::internal::CaptureStdout();
        int32_t rc = VSI_WriteReadBytes(VSI_USBSPI, 0, controller, w.data(), static_cast<uint16_t>(w.size()),
                                        out.data(), static_cast<uint16_t>(n));
        testing::internal::GetCapturedStdout();
        return rc;
    }
    static VSI_FLASH_INIT_CONFIG flash_description() {
        VSI_FLASH_INIT_CONFIG f{};
        f.page_size = 256;
        f.page_num = kFlashSize / 256;
        // Each sequence starts with its length, followed by that many command bytes: 1, 0x06 is
        // one byte, 0x06.
        f.write_enable[0] = 1, f.write_enable[1] = 0x06;
        f.read_status[0] = 1, f.read_status[1] = 0x05;
        f.chip_erase[0] = 1, f.chip_erase[1] = 0xC7;
        f.write_data[0] = 1, f.write_data[1] = 0x02;
        f.read_data[0] = 1, f.read_data[1] = 0x03;
        // Bit 0 of the status register is the busy flag, the same bit the chip erase in the flash
        // test polls by hand.
        f.busy_bit = 0x01;
        f.busy_mask = 0x01;
        f.addr_bytes = 3;
        // Page 3 becomes 3 << 8 = 0x300, the byte address 768.
        f.addr_shift = 8;  // the page address is the page number
        return f;
    }
    sim::SpiModel* spi = nullptr;
};

// A fixed seed gives the same bytes on every run. The 32-bit product wraps by design, and the byte
// is taken from bits 16 to 23, since the low bits of such a generator repeat after a short cycle.
Bytes image(size_t n) {
    Bytes b(n);
    uint32_t x = 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

TEST_F(SpiBus, FlashImageIsProgrammedReadBackAndErased) {
    Bytes id;
    ASSERT_EQ(write_read(kFlashCtl, {0x9F}, 3, id), ERR_SUCCESS);
    EXPECT_EQ(id, (Bytes{0xEF, 0x40, 0x18}));

    VSI_FLASH_INIT_CONFIG f = flash_description();
    ASSERT_EQ(VSI_FlashInit(VSI_USBSPI, 0, &f), ERR_SUCCESS);
    // 40 x 256 = 10240 bytes, well below the 65536 of the chip, so there is erased memory after
    // the image to check.
    const size_t pages = 40;
    Bytes img = image(pages * 256);
    for (size_t p = 0; p < pages; ++p)
        ASSERT_EQ(VSI_FlashWriteBytes(VSI_USBSPI, 0, static_cast<int32_t>(p), img.data() + p * 256, 256), ERR_SUCCESS)
            << "page " << p;
    Bytes back(pages * 256);
    for (size_t p = 0; p < pages; ++p)
        ASSERT_EQ(VSI_FlashReadBytes(VSI_USBSPI, 0, static_cast<int32_t>(p), back.data() + p * 256, 256), ERR_SUCCESS);
    EXPECT_EQ(back, img);
    // Looks into the chip directly. Pages written and read back with the same wrong address would
    // still match each other, but not the memory.
    Bytes mem = spi->flash_memory(kFlashCtl);
    EXPECT_EQ(Bytes(mem.begin(), mem.begin() + static_cast<long>(img.size())), img);
    EXPECT_EQ(mem[img.size()], 0xFF) << "beyond the image the chip is still erased";

    // Chip erase over raw transfers: write enable, erase, poll the status.
    uint8_t wren = 0x06, erase = 0xC7;
    // The chip takes an erase only after a write enable, and each command has to be a transaction
    // of its own.
    ASSERT_EQ(VSI_WriteBytes(VSI_USBSPI, 0, kFlashCtl, &wren, 1), ERR_SUCCESS);
    ASSERT_EQ(VSI_WriteBytes(VSI_USBSPI, 0, kFlashCtl, &erase, 1), ERR_SUCCESS);
    Bytes st;
    int polls = 0;
    // The status is read at least once before st[0] is tested, and the limit of 1000 keeps a chip
    // that stays busy from hanging the test.
    do {
        ASSERT_EQ(write_read(kFlashCtl, {0x05}, 1, st), ERR_SUCCESS);
        ++polls;
    } while ((st[0] & 0x01) != 0 && polls < 1000);
    EXPECT_GT(polls, 1) << "the erase keeps the chip busy for a while";
    EXPECT_EQ(st[0] & 0x01, 0);
    Bytes page(256);
    // Page 3 held image data before, so 0xFF here comes from the erase.
    ASSERT_EQ(VSI_FlashReadBytes(VSI_USBSPI, 0, 3, page.data(), 256), ERR_SUCCESS);
    EXPECT_EQ(page, Bytes(256, 0xFF));
    EXPECT_EQ(spi->flash_memory(kFlashCtl), Bytes(kFlashSize, 0xFF));
}

TEST_F(SpiBus, MicrowireWordsAreWrittenAndRead) {
    VSI_MW_INIT_CONFIG c{};
    c.MWIndex = kMwCtl;
    c.ORG = 16;
    // 64 words of 16 bits, matching the memory attached in SetUp.
    c.SIZE = 64;
    c.MW_START = 1;
    // The memory's own instruction codes.
    c.OP_CMD = {0, 1, 2, 3};  // CONTROL, WRITE, READ, ERASE
    c.CC_CMD = {0, 1, 2, 3};  // EW_DISABLE, WRITE_ALL, ERASE_ALL, EW_ENABLE
    ASSERT_EQ(VSI_MW_Init(VSI_USBSPI, 0, &c), ERR_SUCCESS);
    uint16_t words[3] = {0x1234, 0xBEEF, 0x0001};
    ASSERT_EQ(VSI_MW_WriteBytes(VSI_USBSPI, 0, kMwCtl, 5, words, 3), ERR_SUCCESS);
    uint16_t back[4] = {0, 0, 0, 0x7777};
    // The read starts at cell 4, one before the first written cell, so back[1] to back[3] are
    // cells 5 to 7. Addresses count words, not bytes.
    ASSERT_EQ(VSI_MW_ReadBytes(VSI_USBSPI, 0, kMwCtl, 4, back, 4), ERR_SUCCESS);
    EXPECT_EQ(back[0], 0xFFFF) << "an erased cell";
    EXPECT_EQ(back[1], 0x1234);
    EXPECT_EQ(back[2], 0xBEEF);
    EXPECT_EQ(back[3], 0x0001);
    std::vector<uint16_t> cells = spi->microwire_words(kMwCtl);
    ASSERT_EQ(cells.size(), 64u);
    EXPECT_EQ(cells[5], 0x1234);
    EXPECT_EQ(cells[7], 0x0001);

    // An interface never set up is refused by the adapter.
    EXPECT_EQ(VSI_MW_ReadBytes(VSI_USBSPI, 0, 9, 0, back, 1), ERR_EXECUTE_CMD);
}

TEST_F(SpiBus, SlaveDataBothWays) {
    uint8_t out[] = {0x51, 0x52, 0x53};
    // The data are handed over before the master reads, because a slave cannot start a transfer
    // and can only answer with what is waiting.
    ASSERT_EQ(VSI_SlaveWriteBytes(VSI_USBSPI, 0, out, 3), ERR_SUCCESS);
    EXPECT_EQ(spi->master_read(3), (Bytes{0x51, 0x52, 0x53}));

    // The call takes no buffer size and may store up to 10240 bytes, so the buffer must be this
    // large. Being static keeps it off the stack.
    static uint8_t in[10240];
    int32_t n = 0;
    ASSERT_EQ(VSI_SlaveReadBytes(VSI_USBSPI, 0, in, &n, 100), ERR_SUCCESS);
    // An empty wait is no error of the call itself; the negative count is the only sign of it, so
    // callers must look at n as well.
    EXPECT_LT(n, 0) << "the master has sent nothing yet";
    ASSERT_TRUE(spi->master_write({1, 2, 3, 4, 5}));
    ASSERT_EQ(VSI_SlaveReadBytes(VSI_USBSPI, 0, in, &n, 100), ERR_SUCCESS);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(Bytes(in, in + 5), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(SpiBus, BytesBlocksAndBitsOnALoopback) {
    Bytes back;
    ASSERT_EQ(write_read(kLoopA, {0xDE, 0xAD}, 4, back), ERR_SUCCESS);
    // The loopback repeats the bytes written for as long as it is clocked: two out and four in
    // give the pair twice.
    EXPECT_EQ(back, (Bytes{0xDE, 0xAD, 0xDE, 0xAD}));
    uint8_t r[6];
    ASSERT_EQ(VSI_ReadBytes(VSI_USBSPI, 0, kLoopA, r, 2), ERR_SUCCESS);
    EXPECT_EQ(Bytes(r, r + 2), (Bytes{0xDE, 0xAD}));

    // Three blocks, three transactions of two bytes out and one in.
    spi->clear_traffic(kLoopB);
    uint8_t w[6] = {1, 2, 3, 4, 5, 6};
    // Blocks of two bytes are 1,2 then 3,4 then 5,6. Each reads one byte, the first of its own
    // block, which gives 1, 3, 5.
    ASSERT_EQ(VSI_BlockWriteReadBytes(VSI_USBSPI, 0, kLoopB, w, 2, r, 1, 3, 10), ERR_SUCCESS);
    auto t = spi->traffic(kLoopB);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].out, (Bytes{3, 4}));
    EXPECT_EQ(Bytes(r, r + 3), (Bytes{1, 3, 5}));

    // Bits are returned as text with a closing zero, so seven bits take eight bytes.
    uint8_t bits[32];
    ASSERT_EQ(VSI_WriteBits(VSI_USBSPI, 0, kLoopA, (uint8_t*)"1011001"), ERR_SUCCESS);
    ASSERT_EQ(VSI_ReadBits(VSI_USBSPI, 0, kLoopA, bits, 7), ERR_SUCCESS);
    EXPECT_STREQ((char*)bits, "1011001");
    ASSERT_EQ(VSI_WriteReadBits(VSI_USBSPI, 0, kLoopB, (uint8_t*)"110", bits, 6), ERR_SUCCESS);
    EXPECT_STREQ((char*)bits, "110110");
}

TEST_F(SpiBus, UnconfiguredControllerIsRefusedByTheAdapter) {
    // Drops the adapter that SetUp configured, so the model is fetched anew instead of through
    // spi. The board is scanned but not opened again, and the calls still reach the adapter: they
    // fail with ERR_EXECUTE_CMD, not ERR_NOT_OPEN.
    sim::reset();
    sim::add_adapter({});
    sim::model<sim::SpiModel>(0)->attach_loopback(1);
    ASSERT_EQ(VSI_ScanDevice(1), 1);
    uint8_t b[2] = {1, 2};
    EXPECT_EQ(VSI_WriteBytes(VSI_USBSPI, 0, 1, b, 2), ERR_EXECUTE_CMD);
    EXPECT_EQ(VSI_ReadBytes(VSI_USBSPI, 0, 1, b, 2), ERR_EXECUTE_CMD);
    ASSERT_EQ(init(1, VSI_MASTER), ERR_SUCCESS);
    EXPECT_EQ(VSI_WriteBytes(VSI_USBSPI, 0, 1, b, 2), ERR_SUCCESS);
}

// Each call holds the library lock from its first send to its last read:
// two threads on one board never take each other's status bytes or data.
TEST_F(SpiBus, TwoThreadsOnOneBoardNeverInterleave) {
    // Both threads count their failures here and the main thread checks the sum after joining
    // them.
    std::atomic<int> wrong{0};
    auto worker = [&](int controller, uint8_t seed) {
        for (int i = 0; i < 150; ++i) {
            uint8_t w[8], r[8];
            // The seeds keep the two threads' data apart: in round 0 one writes 0x10 to 0x17 and
            // the other 0x80 to 0x87. Sums above 255 wrap.
            for (int k = 0; k < 8; ++k) w[k] = static_cast<uint8_t>(seed + i + k);
            if (VSI_WriteBytes(VSI_USBSPI, 0, controller, w, 8) != ERR_SUCCESS) ++wrong;
            // The lock covers one call, so the other thread may run between this write and read.
            // The comparison still holds because each thread has its own loopback controller.
            if (VSI_ReadBytes(VSI_USBSPI, 0, controller, r, 8) != ERR_SUCCESS || std::memcmp(w, r, 8) != 0) ++wrong;
        }
    };
    std::thread a(worker, kLoopA, 0x10), b(worker, kLoopB, 0x80);
    // Both joins come before wrong is read and before it goes out of scope, since the threads hold
    // a reference to it.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
