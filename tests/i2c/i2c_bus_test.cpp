// I2C calls end to end against the simulated adapter's I2C buses.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ControlI2C.h"
#include "i2c_model.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Puts a 256-byte EEPROM with 16-byte pages, a 4096-byte one with 32-byte pages and a file of 16
// registers on bus 0, and leaves bus 1 empty. Tests call init before their transfers and can look
// into the devices through the model, past the library.
class I2cBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        i2c = sim::model<sim::I2cModel>(0);
        // A fatal failure here keeps the test body from running with a null model.
        ASSERT_NE(i2c, nullptr);
        i2c->attach_eeprom(0, 0x50, 256, 16, 1);
        i2c->attach_eeprom(0, 0x51, 4096, 32, 2);
        i2c->attach_registers(0, 0x48, 16);
        ASSERT_EQ(VII_ScanDevice(1), 1);
        ASSERT_EQ(VII_OpenDevice(VII_USBI2C, 0, 0), ERR_SUCCESS);
    }
    // Returns the library's code instead of asserting it, because some tests expect a refusal.
    // Calling it again on a channel replaces the earlier width, mode or address type.
    int32_t init(int32_t channel, uint8_t width, uint8_t mode = VII_MASTER, uint8_t type = VII_ADDR_7BIT) {
        VII_INIT_CONFIG c{};
        c.MasterMode = mode;
        c.AddrType = type;
        c.SubAddrWidth = width;
        c.Addr = 0x33;
        c.ClockSpeed = 400000;
        return VII_InitI2C(VII_USBI2C, 0, channel, &c);
    }
    sim::I2cModel* i2c = nullptr;
};

TEST_F(I2cBus, EepromPageWriteReadsBack) {
    ASSERT_EQ(init(0, 1), ERR_SUCCESS);
    // Sixteen bytes from 0x20 fill one page exactly, so no wrap takes part in this test.
    Bytes page(16);
    std::iota(page.begin(), page.end(), 0xA0);
    ASSERT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0x20, page.data(), 16), ERR_SUCCESS);

    Bytes back(16);
    ASSERT_EQ(VII_ReadBytes(VII_USBI2C, 0, 0, 0x50, 0x20, back.data(), 16), ERR_SUCCESS);
    EXPECT_EQ(back, page);

    // Write-then-read: set the pointer with the write phase, read from it.
    Bytes wr(4);
    // A write of no bytes still needs a pointer that is not null, hence this unused byte.
    uint8_t none = 0;
    // No data is written; the read starts four bytes into the page and so returns 0xA4 to 0xA7.
    ASSERT_EQ(VII_WriteReadBytes(VII_USBI2C, 0, 0, 0x50, 0x24, &none, 0, 0x24, wr.data(), 4, 10), ERR_SUCCESS);
    EXPECT_EQ(wr, Bytes(page.begin() + 4, page.begin() + 8));
    // Reading the model's memory shows that the bytes reached the device, which a matching pair of
    // wrong write and read addresses would not.
    Bytes mem = i2c->memory(0, 0x50);
    EXPECT_EQ(Bytes(mem.begin() + 0x20, mem.begin() + 0x30), page);
}

TEST_F(I2cBus, EepromWritesWrapInsideThePage) {
    ASSERT_EQ(init(0, 1), ERR_SUCCESS);
    Bytes data(20);
    std::iota(data.begin(), data.end(), 1);
    // 20 bytes from 0x1C into the page 0x10-0x1F: the pointer wraps to 0x10
    // after four bytes and passes 0x1C again, so the last four win there.
    ASSERT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0x1C, data.data(), 20), ERR_SUCCESS);
    Bytes mem = i2c->memory(0, 0x50);
    EXPECT_EQ(Bytes(mem.begin() + 0x1C, mem.begin() + 0x20), (Bytes{17, 18, 19, 20}));
    // Bytes 5 to 16 land on 0x10 to 0x1B and are written once, as the data ends when the pointer
    // reaches the end of the page for the second time.
    EXPECT_EQ(Bytes(mem.begin() + 0x10, mem.begin() + 0x1C), Bytes(data.begin() + 4, data.begin() + 16));
    // The following page still holds its initial 0xFF, so nothing spilled over.
    EXPECT_EQ(mem[0x20], 0xFF);

    // Two-byte addressing on a larger part.
    ASSERT_EQ(init(0, 2), ERR_SUCCESS);
    uint8_t two[] = {0x5A, 0xA5};
    ASSERT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x51, 0x0123, two, 2), ERR_SUCCESS);
    uint8_t back[2] = {};
    ASSERT_EQ(VII_ReadBytes(VII_USBI2C, 0, 0, 0x51, 0x0123, back, 2), ERR_SUCCESS);
    EXPECT_EQ(Bytes(back, back + 2), Bytes(two, two + 2));
    EXPECT_EQ(i2c->memory(0, 0x51)[0x0123], 0x5A);
}

TEST_F(I2cBus, ScanFindsExactlyTheAttachedDevices) {
    // Width 0 leaves out the sub-address, so a write of no data is a bare address probe that
    // succeeds where a device acknowledges.
    ASSERT_EQ(init(0, 0), ERR_SUCCESS);
    std::vector<int> found;
    uint8_t none = 0;
    for (int a = 0; a < 0x80; ++a)
        if (VII_WriteBytes(VII_USBI2C, 0, 0, static_cast<uint16_t>(a), 0, &none, 0) == ERR_SUCCESS) found.push_back(a);
    EXPECT_EQ(found, (std::vector<int>{0x48, 0x50, 0x51}));
    // Absent devices fail reads as well; channel 1 has no devices at all.
    uint8_t b[1];
    EXPECT_EQ(VII_ReadBytes(VII_USBI2C, 0, 0, 0x49, 0, b, 1), ERR_EXECUTE_CMD);
    // The channel must be initialised first: an uninitialised one fails with the same code, and
    // the result would say nothing about the empty bus.
    ASSERT_EQ(init(1, 0), ERR_SUCCESS);
    EXPECT_EQ(VII_WriteBytes(VII_USBI2C, 0, 1, 0x50, 0, &none, 0), ERR_EXECUTE_CMD);
}

TEST_F(I2cBus, TransfersNeedAnInitialisedChannel) {
    uint8_t b[2] = {1, 2};
    // The same write succeeds after init below, so the missing initialisation is the one cause of
    // this failure.
    EXPECT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0, b, 2), ERR_EXECUTE_CMD);
    EXPECT_EQ(VII_ReadBytes(VII_USBI2C, 0, 0, 0x50, 0, b, 2), ERR_EXECUTE_CMD);
    ASSERT_EQ(init(0, 1), ERR_SUCCESS);
    EXPECT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0, b, 2), ERR_SUCCESS);
    // A channel the adapter does not have refuses its initialisation.
    EXPECT_EQ(init(9, 1), ERR_EXECUTE_CMD);
}

TEST_F(I2cBus, RegisterFileAndTenBitAddressing) {
    ASSERT_EQ(init(0, 1), ERR_SUCCESS);
    uint8_t regs[] = {0x11, 0x22, 0x33};
    // Three bytes from register 14 go to 14, 15 and, past the end, 0.
    ASSERT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x48, 14, regs, 3), ERR_SUCCESS);
    // Auto-increment wraps at the end of the 16 registers.
    EXPECT_EQ(i2c->memory(0, 0x48)[15], 0x22);
    EXPECT_EQ(i2c->memory(0, 0x48)[0], 0x33);

    // 0x2A5 needs ten address bits. The device is attached before the 7-bit attempt, so that
    // attempt fails because of the addressing mode and not because the device is absent.
    i2c->attach_registers(0, 0x2A5, 4);
    uint8_t v = 0x77, back = 0;
    ASSERT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x2A5, 1, &v, 1), ERR_EXECUTE_CMD) << "7-bit mode cannot reach it";
    // Initialising the same channel again is enough to switch the address type.
    ASSERT_EQ(init(0, 1, VII_MASTER, VII_ADDR_10BIT), ERR_SUCCESS);
    ASSERT_EQ(VII_WriteBytes(VII_USBI2C, 0, 0, 0x2A5, 1, &v, 1), ERR_SUCCESS);
    ASSERT_EQ(VII_ReadBytes(VII_USBI2C, 0, 0, 0x2A5, 1, &back, 1), ERR_SUCCESS);
    EXPECT_EQ(back, 0x77);
}

TEST_F(I2cBus, SlaveDataInBothDirections) {
    ASSERT_EQ(init(1, 0, VII_SLAVE), ERR_SUCCESS);
    uint8_t out[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(VII_SlaveWriteBytes(VII_USBI2C, 0, 1, out, 5), ERR_SUCCESS);
    uint16_t remain = 0;
    ASSERT_EQ(VII_SlaveWriteRemain(VII_USBI2C, 0, 1, &remain), ERR_SUCCESS);
    EXPECT_EQ(remain, 5);
    // The simulated master takes two of the five queued bytes, which leaves the three reported
    // next.
    EXPECT_EQ(i2c->master_read(1, 2), (Bytes{1, 2}));
    ASSERT_EQ(VII_SlaveWriteRemain(VII_USBI2C, 0, 1, &remain), ERR_SUCCESS);
    EXPECT_EQ(remain, 3);

    // The slave read has no argument for the buffer's size, so the caller must provide room for
    // the longest reply; 10233 bytes is also the largest count a master read accepts.
    uint8_t in[10233] = {};
    uint16_t len = 0;
    EXPECT_EQ(VII_SlaveReadBytes(VII_USBI2C, 0, 1, in, &len), ERR_NO_DATA);
    ASSERT_TRUE(i2c->master_write(1, {0xC0, 0xFF, 0xEE}));
    ASSERT_EQ(VII_SlaveReadBytes(VII_USBI2C, 0, 1, in, &len), ERR_SUCCESS);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(Bytes(in, in + 3), (Bytes{0xC0, 0xFF, 0xEE}));
    // The read above took the data away, so a second one finds nothing.
    EXPECT_EQ(VII_SlaveReadBytes(VII_USBI2C, 0, 1, in, &len), ERR_NO_DATA);
    // A master channel takes no slave data.
    ASSERT_EQ(init(0, 0), ERR_SUCCESS);
    EXPECT_EQ(VII_SlaveWriteBytes(VII_USBI2C, 0, 0, out, 5), ERR_EXECUTE_CMD);
}

TEST_F(I2cBus, PinEventFiresOrTimesOut) {
    ASSERT_EQ(init(0, 1), ERR_SUCCESS);
    i2c->set_memory(0, 0x50, {0x10, 0x20, 0x30, 0x40});
    uint8_t buf[4] = {};
    // The event comes 200 ms after the request, within its 1000 ms.
    i2c->pin_event(0, 3, 1, 200000);
    // The model's clock and the event delay count microseconds, while the library's time-out
    // counts milliseconds: 200000 against 1000.
    uint64_t start = sim::now_us();
    ASSERT_EQ(VII_PinEventReadBytes(VII_USBI2C, 0, 0, 3, 1, 0x50, 1, buf, 3, 1000), ERR_SUCCESS);
    // The read starts at sub-address 1 and so skips the 0x10.
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x20, 0x30, 0x40}));
    EXPECT_GE(sim::now_us() - start, 200000u);

    // Wrong pin: nothing fires within the time-out.
    i2c->pin_event(0, 4, 1, 100000);
    EXPECT_EQ(VII_PinEventReadBytes(VII_USBI2C, 0, 0, 3, 1, 0x50, 0, buf, 2, 500), ERR_EXECUTE_CMD);
    // An event after the time-out is too late.
    i2c->pin_event(0, 3, 1, 900000);
    uint8_t w[] = {0x99};
    EXPECT_EQ(VII_PinEventWriteBytes(VII_USBI2C, 0, 0, 3, 1, 0x50, 2, w, 1, 500), ERR_EXECUTE_CMD);
    // The write that came too late must leave the 0x30 stored at the start of the test.
    EXPECT_EQ(i2c->memory(0, 0x50)[2], 0x30);

    // An event after 1 ms lies within the 500 ms, and the same write now goes through.
    i2c->pin_event(0, 3, 1, 1000);
    ASSERT_EQ(VII_PinEventWriteBytes(VII_USBI2C, 0, 0, 3, 1, 0x50, 2, w, 1, 500), ERR_SUCCESS);
    EXPECT_EQ(i2c->memory(0, 0x50)[2], 0x99);
}

TEST_F(I2cBus, UserDataAcrossTheAreaEnd) {
    Bytes data(20);
    std::iota(data.begin(), data.end(), 1);
    // 2048 - 2040 leaves room for eight bytes. The other twelve are dropped without an error, so
    // the return code does not tell the caller about the cut.
    ASSERT_EQ(VII_WriteUserData(VII_USBI2C, 0, 2040, data.data(), 20), ERR_SUCCESS);
    Bytes area = i2c->user_data();
    ASSERT_EQ(area.size(), 2048u);
    EXPECT_EQ(Bytes(area.begin() + 2040, area.end()), Bytes(data.begin(), data.begin() + 8));

    Bytes back(20, 0);
    ASSERT_EQ(VII_ReadUserData(VII_USBI2C, 0, 2040, back.data(), 20), ERR_SUCCESS);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 8), Bytes(data.begin(), data.begin() + 8));
    // Only the eight bytes inside the area were read.
    EXPECT_EQ(Bytes(back.begin() + 8, back.end()), Bytes(12, 0));
    ASSERT_EQ(VII_ReadUserData(VII_USBI2C, 0, 0, back.data(), 4), ERR_SUCCESS);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 4), Bytes(area.begin(), area.begin() + 4));
    // An offset past the end is clipped to nothing; the adapter refuses it.
    EXPECT_EQ(VII_ReadUserData(VII_USBI2C, 0, 3000, back.data(), 4), ERR_EXECUTE_CMD);
    EXPECT_EQ(VII_WriteUserData(VII_USBI2C, 0, 3000, data.data(), 4), ERR_EXECUTE_CMD);
    // An offset exactly at the end is accepted as a read of no bytes, unlike 3000 above.
    EXPECT_EQ(VII_ReadUserData(VII_USBI2C, 0, 2048, back.data(), 4), ERR_SUCCESS);
}

}  // namespace
