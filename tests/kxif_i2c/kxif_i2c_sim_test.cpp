// The I2C string commands end to end against the simulated adapters of the
// default bench: an EEPROM (256 bytes, 8-byte pages) at 0x50 and a register
// file at 0x48 on channel 0 of adapter 0, and the adapter's log query.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "i2c_model.h"
#include "kxif_i2c_support.h"
#include "pelbin_sim/sim.h"

namespace {

using namespace kxif_i2c_test;
namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

class KxifI2cSim : public ::testing::Test {
protected:
    void SetUp() override {
        // The bench must be loaded before the scan, since open_adapter expects to count its two
        // adapters. The model pointer is fetched afterwards, so each test works on the model of
        // the bench just loaded.
        sim::load_bench_file(PELBIN_DEFAULT_BENCH);
        sim::use_virtual_clock(true);
        reset_record();
        ASSERT_TRUE(open_adapter("0", 2));
        i2c = sim::model<sim::I2cModel>(0);
        ASSERT_NE(i2c, nullptr);
    }
    // Master, 100 kHz, one sub-address byte, 7-bit addresses, channel 0.
    static void init_channel0() {
        // A failed ASSERT in here ends this helper, not the test that called it; the test runs on
        // and fails at its later checks.
        const Result r = call(KXIF_I2C_Init, "0|100000|1|1|7|0");
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.out, "I2C Adapter initialize success!");
    }
    sim::I2cModel* i2c = nullptr;
};

TEST_F(KxifI2cSim, WritesAndReadsTheDevicesOfTheBench) {
    init_channel0();
    const auto config = i2c->channel_config(0);
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->master);
    EXPECT_EQ(config->clock_hz, 100000u);
    EXPECT_EQ(config->subaddr_width, 1);
    EXPECT_EQ(config->addr_type, 7);

    struct Case {
        const char* command;
        Command run;
        const char* in;
        int32_t rc;
        const char* out;
    };
    // The cases run in order and lean on one another: the reads find what the writes before them
    // left. Unwritten EEPROM bytes read 0xFF and unwritten registers 0x00, which is why the wider
    // reads show those values at both ends. With no device at the address, a write reports an
    // error text, while a read gives the same code with an empty text.
    const Case cases[] = {
        {"write EEPROM", KXIF_I2C_WriteData, "0x50|0x10|0|0x11|0x22|0x33", 0, ""},
        {"read EEPROM", KXIF_I2C_ReadData, "0x50|0x10|0|3", 0, "0x11|0x22|0x33"},
        {"read across the written bytes", KXIF_I2C_ReadData, "0x50|0x0F|0|5", 0, "0xFF|0x11|0x22|0x33|0xFF"},
        {"write registers", KXIF_I2C_WriteData, "0x48|2|0|0xAA|0xBB", 0, ""},
        {"read registers", KXIF_I2C_ReadData, "0x48|1|0|4", 0, "0x00|0xAA|0xBB|0x00"},
        {"probe by an empty write", KXIF_I2C_WriteData, "0x48|0|0", 0, ""},
        {"read nothing", KXIF_I2C_ReadData, "0x50|0|0|0", 0, "data size is 0!"},
        {"write to no device", KXIF_I2C_WriteData, "0x51|0|0|1", -10, "Write data error!"},
        {"read from no device", KXIF_I2C_ReadData, "0x51|0|0|1", -10, ""},
        {"read on channel 1, not set up", KXIF_I2C_ReadData, "0x50|0|1|1", -10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Result r = call(c.run, c.in);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
    }
    // The same five bytes, 0x0F up to but not including 0x14, taken from the model directly, so
    // that a mistake shared by the write and read commands would still show.
    const Bytes eeprom = i2c->memory(0, 0x50);
    EXPECT_EQ(Bytes(eeprom.begin() + 0x0F, eeprom.begin() + 0x14), (Bytes{0xFF, 0x11, 0x22, 0x33, 0xFF}));
}

TEST_F(KxifI2cSim, LongestReadRunsOnThroughTheEeprom) {
    init_channel0();
    // Each cell holds its own address, so any byte of the output tells where it was read.
    Bytes contents(256);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i);
    i2c->set_memory(0, 0x50, contents);
    const Result r = call(KXIF_I2C_ReadData, "0x50|0xF0|0|505");
    EXPECT_EQ(r.rc, 0);
    // Each byte takes five characters, as in "0xF0|", and the last has no bar: 505 * 5 - 1 = 2524.
    ASSERT_EQ(r.out.size(), 2524u);
    EXPECT_EQ(r.out.substr(0, 10), "0xF0|0xF1|");
    // Byte 16 starts at character 80 and comes from 0xF0 + 16 = 0x100, which is address 0 again in
    // a memory of 256 bytes.
    EXPECT_EQ(r.out.substr(16 * 5, 10), "0x00|0x01|") << "wraps at the end of memory";
    EXPECT_EQ(r.out.substr(2524 - 4), "0xE8") << "byte 504 is at 0xF0 + 504 - 512";
}

TEST_F(KxifI2cSim, SoftTimeSetReachesTheAdapter) {
    const Result r = call(KXIF_I2C_SoftTimeSet, "1|2|3|300|5|6|7");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    // Just the low byte of each time arrives: 300 is 0x12C, so the adapter holds 0x2C.
    EXPECT_EQ(i2c->timing(), (std::array<uint16_t, 7>{1, 2, 3, 0x2C, 5, 6, 7}));
}

TEST_F(KxifI2cSim, LogQueryReportsTheTransactions) {
    init_channel0();
    // Three transactions with known results: three bytes written, one write that no device
    // answers, three bytes read. The log below must reflect these and nothing else.
    ASSERT_EQ(call(KXIF_I2C_WriteData, "0x50|0|0|1|2|3").rc, 0);
    ASSERT_EQ(call(KXIF_I2C_WriteData, "0x51|0|0|1").rc, -10);
    ASSERT_EQ(call(KXIF_I2C_ReadData, "0x50|0|0|3").out, "0x01|0x02|0x03");

    // The longest log reply accepted is 58 bytes, so 64 leave room.
    uint8_t log[64] = {};
    I2C_Data.p_getDataBuff = log;
    ASSERT_EQ(I2C_GetLogData(&I2C_Data), 0);
    // Each channel has five counters of four bytes, high byte first. Channel 0 reads 3, 2, 1, 3,
    // 3, which agrees with three transactions, two good and one failed, and three bytes each way;
    // the failed write adds no byte. Two leading bytes, two blocks of 20 and the CRC make 44.
    const Bytes expected{0x00, 0x02,                                                        // sequence 0, 2 channels
                         0,    0,    0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 3,  // channel 0
                         0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // channel 1
                         0x36, 0x85};
    EXPECT_EQ(I2C_Data.msg.size, 44);
    EXPECT_EQ(Bytes(log, log + 44), expected);
    EXPECT_EQ(I2C_Data.SerialNumber, 1);
    EXPECT_EQ(i2c->log_sequence(), 1);

    // A sequence byte the adapter does not expect: it answers with a
    // sequence error, and the next attempt with 0 is accepted.
    I2C_Data.SerialNumber = 9;
    // Clearing the log leaves just the transfers of the next call to count.
    sim::clear_log();
    ASSERT_EQ(I2C_GetLogData(&I2C_Data), 0);
    EXPECT_EQ(log[0], 0x00) << "the sequence answered";
    EXPECT_EQ(I2C_Data.SerialNumber, 1);
    EXPECT_EQ(i2c->log_sequence(), 1);
    size_t requests = 0;
    for (const sim::LogEntry& e : sim::log())
        if (e.op == sim::Op::BulkWrite) ++requests;
    // One request with 9 and one with 0. The accepted 0 then moves both sides on to 1.
    EXPECT_EQ(requests, 2u);
}

TEST_F(KxifI2cSim, CommandsGoToTheSelectedAdapter) {
    sim::I2cModel* second = sim::model<sim::I2cModel>(1);
    ASSERT_NE(second, nullptr);
    // Adapter 1 gets its own EEPROM at the address adapter 0 also uses, so the address alone does
    // not tell which adapter was reached.
    second->attach_eeprom(0, 0x50, 256, 8, 1);
    ASSERT_EQ(call(KXIF_OpenDevice, "1").rc, 0);
    ASSERT_EQ(call(KXIF_I2C_SelectDevice, "1").out, "Select device 1 success!");
    // The settings belong to an adapter's channel, so they are sent again after each change of
    // selection.
    init_channel0();
    ASSERT_EQ(call(KXIF_I2C_WriteData, "0x50|0|0|0x42").rc, 0);
    EXPECT_EQ(second->memory(0, 0x50)[0], 0x42);
    EXPECT_FALSE(i2c->channel_config(0).has_value()) << "adapter 0 saw nothing";

    // Once adapter 1 is closed, selecting it fails and adapter 0 is used.
    ASSERT_EQ(call(KXIF_CloseDevice, "1").rc, 0);
    // The failed selection does not keep the old number: it falls back to adapter 0. That adapter
    // has had no settings so far, hence the second init. The new value 0x43 tells this write from
    // the first.
    EXPECT_EQ(call(KXIF_I2C_SelectDevice, "1").rc, -11);
    init_channel0();
    ASSERT_EQ(call(KXIF_I2C_WriteData, "0x50|0|0|0x43").rc, 0);
    EXPECT_EQ(i2c->memory(0, 0x50)[0], 0x43);
}

}  // namespace
