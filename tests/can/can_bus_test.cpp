// CAN end to end: two simulated adapters on one virtual bus, their reader
// threads running, frames sent with VCI_Transmit and taken with VCI_Receive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ControlCAN.h"
#include "can_model.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kType = VCI_USBCAN2;

std::atomic<int> g_calls{0};
std::atomic<uint32_t> g_dev{99}, g_chan{99}, g_len{0};
void on_receive(uint32_t dev, uint32_t chan, uint32_t len) {
    g_dev = dev;
    g_chan = chan;
    g_len = len;
    ++g_calls;
}

class CanBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::AdapterSettings a, b;
        a.serial = "CAN-A";
        b.serial = "CAN-B";
        sim::add_adapter(a);
        sim::add_adapter(b);
        for (int i = 0; i < 2; ++i) {
            ASSERT_NE(sim::model<sim::CanModel>(i), nullptr);
            sim::model<sim::CanModel>(i)->set_bus("bench");
        }
        ASSERT_EQ(VCI_ScanDevice(1), 2u);
        for (uint32_t d = 0; d < 2; ++d) ASSERT_EQ(VCI_OpenDevice(kType, d, 0), 1u);
    }
    void TearDown() override {
        for (uint32_t d = 0; d < 2; ++d) VCI_CloseDevice(kType, d);
    }
    static bool start(uint32_t dev, uint32_t ch, uint8_t t0 = 0x00, uint8_t t1 = 0x1C, VCI_INIT_CONFIG cfg = {}) {
        cfg.Timing0 = t0;
        cfg.Timing1 = t1;
        return VCI_InitCAN(kType, dev, ch, &cfg) == 1 && VCI_StartCAN(kType, dev, ch) == 1;
    }
    // Waits (real time, bounded) until the channel's queue holds n frames.
    static uint32_t wait_for(uint32_t dev, uint32_t ch, uint32_t n, int ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        uint32_t got = 0;
        while ((got = VCI_GetReceiveNum(kType, dev, ch)) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return got;
    }
    static VCI_CAN_OBJ data_frame(uint32_t id, Bytes data, bool ext = false) {
        VCI_CAN_OBJ o{};
        o.ID = id;
        o.ExternFlag = ext ? 1 : 0;
        o.DataLen = static_cast<uint8_t>(data.size());
        for (size_t i = 0; i < data.size(); ++i) o.Data[i] = data[i];
        return o;
    }
};

TEST_F(CanBus, StandardExtendedAndRemoteFramesCross) {
    ASSERT_TRUE(start(0, 0));
    ASSERT_TRUE(start(1, 0));
    VCI_CAN_OBJ f[3] = {data_frame(0x123, {0xDE, 0xAD}), data_frame(0x12345678, {1, 2, 3, 4, 5, 6, 7, 8}, true),
                        data_frame(0x7FF, {})};
    f[2].RemoteFlag = 1;
    f[2].DataLen = 4;
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, f, 3), 3u);
    ASSERT_EQ(wait_for(1, 0, 3), 3u);
    VCI_CAN_OBJ r[4] = {};
    ASSERT_EQ(VCI_Receive(kType, 1, 0, r, 4, 0), 3u);
    EXPECT_EQ(r[0].ID, 0x123u);
    EXPECT_EQ(r[0].ExternFlag, 0);
    EXPECT_EQ(r[0].DataLen, 2);
    EXPECT_EQ(Bytes(r[0].Data, r[0].Data + 2), (Bytes{0xDE, 0xAD}));
    EXPECT_EQ(r[0].TimeFlag, 1);
    EXPECT_EQ(r[1].ID, 0x12345678u);
    EXPECT_EQ(r[1].ExternFlag, 1);
    EXPECT_EQ(Bytes(r[1].Data, r[1].Data + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r[2].ID, 0x7FFu);
    EXPECT_EQ(r[2].RemoteFlag, 1);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 1, 0), 0u);
    EXPECT_EQ(VCI_GetReceiveNum(kType, 0, 0), 0u) << "a sender in normal mode hears nothing back";
}

TEST_F(CanBus, FilterPassesOnlyItsIdentifier) {
    ASSERT_TRUE(start(0, 0));
    VCI_INIT_CONFIG only{};
    only.Filter = 1;
    only.AccCode = 0x123u << 21;
    only.AccMask = 0x001FFFFF;  // identifier must match, remote bit and the rest don't care
    ASSERT_TRUE(start(1, 0, 0x00, 0x1C, only));
    VCI_CAN_OBJ f[3] = {data_frame(0x124, {1}), data_frame(0x123, {2}), data_frame(0x523, {3})};
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, f, 3), 3u);
    ASSERT_EQ(wait_for(1, 0, 1), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    VCI_CAN_OBJ r[3] = {};
    ASSERT_EQ(VCI_Receive(kType, 1, 0, r, 3, 0), 1u);
    EXPECT_EQ(r[0].ID, 0x123u);
    EXPECT_EQ(r[0].Data[0], 2);
}

TEST_F(CanBus, RateMismatchDeliversNothing) {
    ASSERT_TRUE(start(0, 0));                // 500 kbit/s
    ASSERT_TRUE(start(1, 0, 0x01, 0x1C));    // 250 kbit/s
    VCI_CAN_OBJ f[1] = {data_frame(0x100, {9})};
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, f, 1), 1u);
    EXPECT_EQ(wait_for(1, 0, 1, 200), 0u);
}

TEST_F(CanBus, SendTypeTwoBringsTheFrameBack) {
    ASSERT_TRUE(start(0, 0));
    ASSERT_TRUE(start(1, 0));
    VCI_CAN_OBJ f[1] = {data_frame(0x321, {7, 7})};
    f[0].SendType = 2;
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, f, 1), 1u);
    ASSERT_EQ(wait_for(0, 0, 1), 1u);
    VCI_CAN_OBJ r[1] = {};
    ASSERT_EQ(VCI_Receive(kType, 0, 0, r, 1, 0), 1u);
    EXPECT_EQ(r[0].ID, 0x321u);
    EXPECT_EQ(wait_for(1, 0, 1, 200), 0u) << "silent loopback: nothing on the bus";
    // Back to normal: the next frame reaches the other adapter.
    f[0].SendType = 0;
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, f, 1), 1u);
    EXPECT_EQ(wait_for(1, 0, 1), 1u);
}

TEST_F(CanBus, CallbackReportsAdapterChannelAndQueueLength) {
    ASSERT_TRUE(start(0, 0));
    ASSERT_TRUE(start(1, 1));
    g_calls = 0;
    ASSERT_EQ(VCI_RegisterReceiveCallback(1, on_receive), 1u);
    EXPECT_EQ(VCI_RegisterReceiveCallback(1, nullptr), 0u) << "the old callback stays";
    VCI_CAN_OBJ f[2] = {data_frame(0x10, {1}), data_frame(0x11, {2})};
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, f, 2), 2u);
    ASSERT_EQ(wait_for(1, 1, 2), 2u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(g_calls.load(), 0);
    EXPECT_EQ(g_dev.load(), 1u);
    EXPECT_EQ(g_chan.load(), 1u);
    EXPECT_GE(g_len.load(), 1u);
    EXPECT_LE(g_len.load(), 2u);
    EXPECT_EQ(VCI_LogoutReceiveCallback(1), 1u);
}

TEST_F(CanBus, UnplugEndsTheReaderAndKeepsTheQueue) {
    ASSERT_TRUE(start(0, 0));
    ASSERT_TRUE(start(1, 0));
    VCI_CAN_OBJ f[2] = {data_frame(0x1, {1}), data_frame(0x2, {2})};
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, f, 2), 2u);
    ASSERT_EQ(wait_for(1, 0, 2), 2u);
    sim::unplug(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!__atomic_load_n(&VCI_CAN1_ThreadExitFlag[1], __ATOMIC_SEQ_CST) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(__atomic_load_n(&VCI_CAN1_ThreadExitFlag[1], __ATOMIC_SEQ_CST)) << "the reader ended by itself";
    EXPECT_EQ(VCI_GetReceiveNum(kType, 1, 0), 2u);
    // The reset fails (the adapter is gone) but joins the ended thread.
    EXPECT_EQ(VCI_ResetCAN(kType, 1, 0), 0u);
    EXPECT_EQ(WaitForThreadExit(1, 0), -1) << "no thread left to join";
}

// A burst beyond the queue keeps the newest 10000 frames, in order, and
// says how many it lost.
TEST_F(CanBus, BurstKeepsTheNewestTenThousand) {
    sim::model<sim::CanModel>(1)->set_rx_buffer(20000);
    ASSERT_TRUE(start(0, 0));
    ASSERT_TRUE(start(1, 0));
    std::vector<VCI_CAN_OBJ> f(10500);
    for (uint32_t i = 0; i < f.size(); ++i) f[i] = data_frame(i & 0x7FF, {uint8_t(i >> 8), uint8_t(i)});
    ASSERT_EQ(VCI_Transmit(kType, 0, 0, f.data(), static_cast<uint32_t>(f.size())), 10500u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (VCI_GetOverwriteNum(kType, 1, 0) < 500 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(VCI_GetOverwriteNum(kType, 1, 0), 500u);
    ASSERT_EQ(VCI_GetReceiveNum(kType, 1, 0), 10000u);
    std::vector<VCI_CAN_OBJ> r(10000);
    ASSERT_EQ(VCI_Receive(kType, 1, 0, r.data(), 10000, 0), 10000u);
    for (uint32_t i = 0; i < r.size(); ++i) {
        const uint32_t seq = uint32_t{r[i].Data[0]} << 8 | r[i].Data[1];
        ASSERT_EQ(seq, 500 + i) << "frame " << i;
    }
    EXPECT_EQ(VCI_ClearBuffer(kType, 1, 0), 1u);
    EXPECT_EQ(VCI_GetOverwriteNum(kType, 1, 0), 0u);
}

}  // namespace

namespace {

// Two channels, each on a bus of its own that carries 8-byte frames back to
// back at 1 Mbit/s (one every 47 us, about 21,300 frames/s), for 60 seconds
// of bench time, while the application reads at its own pace. The adapter's
// buffers are deep enough, so a frame could only be lost by the library:
// none is, but for the frames a full queue overwrote and counted.
TEST_F(CanBus, SoakAtTheBusMaximumLosesNothing) {
    sim::CanModel* can = sim::model<sim::CanModel>(0);
    can->set_rx_buffer(1u << 20);
    can->set_bus(1, "soak1");
    can->set_bus(2, "soak2");
    for (const char* bus : {"soak1", "soak2"}) {
        sim::CanNode node;
        node.name = bus;
        node.bus = bus;
        node.rate = 1000000;
        node.frame.id = 0x100;
        node.frame.dlc = 8;
        node.frame.data = {1, 2, 3, 4, 5, 6, 7, 8};
        node.period_us = 47;
        can->add_node(node);
    }
    ASSERT_TRUE(start(0, 0, 0x00, 0x14));
    ASSERT_TRUE(start(0, 1, 0x00, 0x14));
    const uint64_t t0 = sim::now_us();
    std::vector<VCI_CAN_OBJ> buf(4096);
    uint64_t got[2] = {0, 0};
    auto drain = [&](uint32_t ch) {
        uint32_t n = 0;
        while ((n = VCI_Receive(kType, 0, ch, buf.data(), static_cast<uint32_t>(buf.size()), 0)) > 0) got[ch] += n;
    };
    // The reader threads' pauses move the bench clock; the application
    // waits in real time.
    while (sim::now_us() - t0 < 60000000) {
        drain(0);
        drain(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_EQ(VCI_ResetCAN(kType, 0, 0), 1u);
    ASSERT_EQ(VCI_ResetCAN(kType, 0, 1), 1u);
    for (uint32_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        drain(ch);
        // Every frame is accounted for: received, still at the adapter, or
        // overwritten when the application fell so far behind that the
        // queue was full (the count says so).
        const uint64_t overwritten = VCI_GetOverwriteNum(kType, 0, ch);
        EXPECT_EQ(can->overruns(static_cast<int>(ch) + 1), 0u);
        EXPECT_GE(got[ch] + overwritten + can->pending(static_cast<int>(ch) + 1).size(), 60000000u / 47 - 2)
            << "every frame of 60 s at the bus maximum";
    }
}

}  // namespace

