// Threads on different boards use the I2C family at the same time (it takes
// no library lock), while another thread rescans and so replaces every
// board's handle. Each transfer must keep a working handle and the handle
// accounting must come out even.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ControlI2C.h"
#include "i2c_model.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;

namespace {

TEST(I2cThreads, BoardsInParallelWhileRescanning) {
    constexpr int kBoards = 3;
    constexpr int kRounds = 150;
    sim::reset();
    for (int i = 0; i < kBoards; ++i) {
        sim::AdapterSettings settings;
        settings.serial = "PB-THREAD-" + std::to_string(i);
        sim::add_adapter(settings);
        sim::model<sim::I2cModel>(i)->attach_eeprom(0, 0x50, 256, 16, 1);
    }
    sim::set_logging(false);
    ASSERT_EQ(VII_ScanDevice(1), kBoards);
    for (int i = 0; i < kBoards; ++i) {
        ASSERT_EQ(VII_OpenDevice(VII_USBI2C, i, 0), ERR_SUCCESS);
        VII_INIT_CONFIG c{VII_MASTER, 0, VII_ADDR_7BIT, 1, 0, 400000};
        ASSERT_EQ(VII_InitI2C(VII_USBI2C, i, 0, &c), ERR_SUCCESS);
    }

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int board = 0; board < kBoards; ++board) {
        workers.emplace_back([board, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                uint8_t out[4] = {uint8_t(board), uint8_t(round), uint8_t(round >> 8), 0x5A};
                uint8_t in[4] = {};
                const uint32_t at = static_cast<uint32_t>((round % 16) * 16);
                if (VII_WriteBytes(VII_USBI2C, board, 0, 0x50, at, out, 4) != ERR_SUCCESS ||
                    VII_ReadBytes(VII_USBI2C, board, 0, 0x50, at, in, 4) != ERR_SUCCESS ||
                    std::memcmp(in, out, 4) != 0)
                    ++failures;
            }
        });
    }
    std::thread scanner([&done] {
        while (!done) VII_ScanDevice(0);
    });
    for (auto& w : workers) w.join();
    done = true;
    scanner.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sim::handle_misuse(), 0);
    // Every board holds exactly one handle; nothing replaced is left open.
    EXPECT_EQ(sim::open_handles(), kBoards);
}

}  // namespace
