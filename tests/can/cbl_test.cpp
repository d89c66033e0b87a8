// CAN bootloader client against nodes on the simulated CAN bus that answer
// fixed frames: the handshake, the result codes, broadcasts and the
// 10-second wait step on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>
#include <vector>

#include "CANBootloader.h"
#include "can_model.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Codes of a typical node bootloader.
CBL_CMD_LIST codes() {
    CBL_CMD_LIST c{};
    c.EraseFlash = 0x0;
    c.WriteBlockFlash = 0x1;
    c.ReadBlockFlash = 0x2;
    c.OnlineCheck = 0x3;
    c.BlockWriteInfo = 0x4;
    c.BlockReadInfo = 0x5;
    c.CmdSuccess = 0x6;
    c.CmdFaild = 0x7;
    c.SetBaudRate = 0x8;
    c.ExcuteApp = 0x9;
    return c;
}

class Cbl : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        can = sim::model<sim::CanModel>(0);
        can->set_bus("boot");
        add_nodes();
        ASSERT_EQ(CBL_ScanDevice(1), 1);
        ASSERT_EQ(CBL_OpenDevice(0), 0);
        x = timing500();
        CBL_CMD_LIST c = node_codes();
        ASSERT_EQ(CBL_Config(0, 0, &x, &c), 0);
        sim::CanModel::clear_bus_log("boot");
    }
    void TearDown() override { EXPECT_EQ(CBL_CloseDevice(0), 0); }
    // Nodes on the bus before the adapter is opened.
    virtual void add_nodes() {}
    virtual CBL_CMD_LIST node_codes() const { return codes(); }
    static VCI_INIT_CONFIG_EX timing500() {
        VCI_INIT_CONFIG_EX t{};
        t.CAN_BRP = 12;
        t.CAN_SJW = 1;
        t.CAN_BS1 = 3;
        t.CAN_BS2 = 2;
        return t;
    }
    // A node that answers frames with identifier `to` with `reply`.
    void answer(uint32_t to, uint32_t id, Bytes data) {
        sim::CanNode n;
        n.name = "node" + std::to_string(to);
        n.bus = "boot";
        n.rate = 500000;
        n.frame.id = id;
        n.frame.extended = true;
        n.frame.dlc = static_cast<uint8_t>(data.size());
        n.frame.data = std::move(data);
        n.reply_to = to;
        n.reply_extended = true;
        can->add_node(n);
    }
    // Frames the adapter sent, as the bus carried them.
    static std::vector<sim::CanFrame> sent() {
        std::vector<sim::CanFrame> out;
        for (const auto& e : sim::CanModel::bus_log("boot"))
            if (e.sender.rfind("adapter", 0) == 0) out.push_back(e.frame);
        return out;
    }
    sim::CanModel* can = nullptr;
    VCI_INIT_CONFIG_EX x{};
};

TEST_F(Cbl, NodeCheckReadsVersionAndType) {
    answer(0x53, 0x53, {0, 1, 2, 3, 0, 0, 0, 7});
    uint32_t version = 0, type = 0;
    ASSERT_EQ(CBL_NodeCheck(0, 0, 5, &version, &type, 100), 0);
    EXPECT_EQ(version, 0x00010203u);
    EXPECT_EQ(type, 7u);
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].id, 0x53u);
    EXPECT_TRUE(f[0].extended);
    EXPECT_TRUE(f[0].data.empty());
}

TEST_F(Cbl, RefusalTimeOutAndOtherNodes) {
    // The addressed node answers with CmdFaild: refused.
    answer(0x50, 0x57, {});
    EXPECT_EQ(CBL_EraseFlash(0, 0, 5, 0x1000, 0x1FFF, 100), -24);
    can->clear_nodes();
    // Another node's answer is skipped; the wait runs out.
    answer(0x50, 0x60, {});
    EXPECT_EQ(CBL_EraseFlash(0, 0, 5, 0x1000, 0x1FFF, 15), -23);
    can->clear_nodes();
    uint32_t v = 0, t = 0;
    EXPECT_EQ(CBL_NodeCheck(0, 0, 5, &v, &t, 0), -23) << "a silent node";
}

TEST_F(Cbl, BroadcastsAreSentWithoutWaiting) {
    ASSERT_EQ(CBL_EraseFlash(0, 0, 0, 0x08000000, 0x0800FFFF, 100), 0);
    uint8_t block[20];
    for (int i = 0; i < 20; ++i) block[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(CBL_WriteBlock(0, 0, 0, 0x08000000, block, 20, 100), 0);
    ASSERT_EQ(CBL_ExcuteApp(0, 0, 0, 0x08000000), 0);
    auto f = sent();
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].id, 0x00u);
    EXPECT_EQ(f[0].data, (Bytes{0x08, 0, 0, 0, 0x08, 0, 0xFF, 0xFF}));
    EXPECT_EQ(f[1].id, 0x04u) << "block header";
    EXPECT_EQ(f[1].data, (Bytes{0x08, 0, 0, 0, 0, 0, 0, 0x14}));
    EXPECT_EQ(f[2].id, 0x01u);
    EXPECT_EQ(f[2].data.size(), 8u);
    EXPECT_EQ(f[3].data.size(), 8u);
    EXPECT_EQ(f[4].data, (Bytes{16, 17, 18, 19}));
    EXPECT_EQ(f[5].id, 0x09u);
    EXPECT_EQ(f[5].data, (Bytes{0x08, 0, 0, 0}));
}

TEST_F(Cbl, BadArgumentsTouchNothing) {
    uint32_t v = 0, t = 0;
    uint8_t block[1027] = {};
    CBL_CMD_LIST c = codes();
    const int32_t results[] = {
        CBL_NodeCheck(0, 0, 0, &v, &t, 10),
        CBL_NodeCheck(10, 0, 5, &v, &t, 10),
        CBL_NodeCheck(-1, 0, 5, &v, &t, 10),
        CBL_NodeCheck(0, 2, 5, &v, &t, 10),
        CBL_EraseFlash(0, 0, 5, 0x2000, 0x1000, 10),
        CBL_WriteBlock(0, 0, 5, 0, block, 1027, 10),
        CBL_ExcuteApp(0, 2, 5, 0),
        CBL_SetBaudRate(10, 0, 5, &x, 250000, 10),
        CBL_Config(0, 2, &x, &c),
        CBL_Config(0, 0, nullptr, &c),
        CBL_Config(0, 0, &x, nullptr),
    };
    for (int32_t r : results) EXPECT_EQ(r, -1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(CBL_WriteBlock(0, 0, 0, 0, block, 0, 10), -22) << "a block of nothing";
}

}  // namespace

namespace {

// A simulated bootloader node "ecu" at address 0x21 with 4 KiB of flash,
// and the client configured with its codes at 500 kbit/s.
class CblUpdate : public Cbl {
protected:
    void add_nodes() override {
        sim::CanBootNodeConfig node;
        node.name = "ecu";
        node.bus = "boot";
        node.address = 0x21;
        node.flash_base = 0x08000000;
        node.flash_size = 4096;
        node.version = 0x00010203;
        node.type = 0x42;
        can->add_boot_node(node);
    }
    // The node's own codes.
    CBL_CMD_LIST node_codes() const override {
        CBL_CMD_LIST c{};
        c.EraseFlash = 0;
        c.WriteBlockFlash = 1;
        c.ReadBlockFlash = 2;
        c.BlockWriteInfo = 3;
        c.BlockReadInfo = 4;
        c.OnlineCheck = 5;
        c.CmdSuccess = 6;
        c.CmdFaild = 7;
        c.SetBaudRate = 8;
        c.ExcuteApp = 9;
        return c;
    }
};

// A whole update: check, erase, blocks, start; the flash then holds the
// image.
TEST_F(CblUpdate, ImageEndsUpInTheNodesFlash) {
    uint32_t version = 0, type = 0;
    ASSERT_EQ(CBL_NodeCheck(0, 0, 0x21, &version, &type, 100), 0);
    EXPECT_EQ(version, 0x00010203u);
    EXPECT_EQ(type, 0x42u);
    // Writing before the erase is refused by the node.
    Bytes image(2500);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    EXPECT_EQ(CBL_WriteBlock(0, 0, 0x21, 0x08000000, image.data(), 1026, 100), -24);

    ASSERT_EQ(CBL_EraseFlash(0, 0, 0x21, 0x08000000, 0x08000FFF, 100), 0);
    for (size_t at = 0; at < image.size(); at += 1026) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(1026, image.size() - at));
        ASSERT_EQ(CBL_WriteBlock(0, 0, 0x21, 0x08000000 + static_cast<uint32_t>(at), image.data() + at, n, 100), 0)
            << "block at " << at;
    }
    ASSERT_EQ(CBL_ExcuteApp(0, 0, 0x21, 0x08000000), 0);
    // The start frame is not acknowledged; give the bus a moment to carry it.
    for (int i = 0; i < 100 && !can->boot_node("ecu").app_started; ++i) usleep(10000);
    sim::CanBootNodeState s = can->boot_node("ecu");
    EXPECT_EQ(Bytes(s.flash.begin(), s.flash.begin() + static_cast<long>(image.size())), image);
    EXPECT_EQ(s.flash[image.size()], 0xFF) << "erased beyond the image";
    EXPECT_TRUE(s.app_started);
    EXPECT_EQ(s.app_address, 0x08000000u);
}

// The node moves first and answers at the new rate; the client follows it
// there and keeps talking to it.
TEST_F(CblUpdate, BitRateChangeIsAnsweredAtTheNewRate) {
    x.CAN_BRP = 24;  // 250 kbit/s
    ASSERT_EQ(CBL_SetBaudRate(0, 0, 0x21, &x, 250000, 100), 0);
    EXPECT_EQ(can->boot_node("ecu").rate, 250000u);
    EXPECT_EQ(can->channel_config(1).rate, 250000u);
    uint32_t version = 0, type = 0;
    EXPECT_EQ(CBL_NodeCheck(0, 0, 0x21, &version, &type, 100), 0);
    EXPECT_EQ(version, 0x00010203u);
    // A rate the node cannot take is refused at the old rate.
    EXPECT_EQ(CBL_SetBaudRate(0, 0, 0x21, &x, 20000000, 100), -24);
    EXPECT_EQ(can->boot_node("ecu").rate, 250000u);
}

}  // namespace

