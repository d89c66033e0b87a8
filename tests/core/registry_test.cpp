// Registry of adapters, scan / open / connection check / close, and the
// lifetime of the libusb handles that the nodes hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ControlI2C.h"
#include "kx_bootloader.h"
#include "libusb_driver.h"
#include "lock.h"
#include "sim_log.h"
#include "usb_driver.h"
#include "usb_list.h"

using namespace core_test;
using sim::Op;

namespace {

// ---- the list itself ------------------------------------------------------

kx_list* make_node(const char* serial, struct usb_device* dev = nullptr) {
    auto* n = static_cast<kx_list*>(std::calloc(1, sizeof(kx_list)));
    std::strncpy(n->Serial, serial, sizeof n->Serial - 1);
    n->pDev = dev;
    return n;
}

class List : public ::testing::Test {
protected:
    void SetUp() override {
        inti_list();
        usb_list_init_flag = 1;
    }
    void TearDown() override { list_clear(); }
    kx_list* add(const char* serial, struct usb_device* dev = nullptr) {
        kx_list* n = make_node(serial, dev);
        list_add(n);
        return n;
    }
};

TEST_F(List, NumbersFollowTheNodeBeforeAndLeaveGaps) {
    EXPECT_TRUE(list_empty());
    EXPECT_EQ(list_post(0), nullptr);
    kx_list* a = add("A");
    kx_list* b = add("B");
    kx_list* c = add("C");
    EXPECT_EQ(a->devNum, 0);
    EXPECT_EQ(b->devNum, 1);
    EXPECT_EQ(c->devNum, 2);
    EXPECT_EQ(list_post(1), b);
    EXPECT_EQ(list_post(3), nullptr);
    EXPECT_EQ(list_post(-1), nullptr) << "the head sentinel is not a board";
    EXPECT_EQ(list_length(), 3);

    list_del(b);
    EXPECT_EQ(list_post(1), nullptr);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->prev, a);
    EXPECT_EQ(list_post(2), c) << "removal renumbers nothing";
    kx_list* d = add("D");
    EXPECT_EQ(d->devNum, 3);

    list_del(a);
    kx_list* e = add("E");
    EXPECT_EQ(e->devNum, 4);
    EXPECT_EQ(list_post(0), nullptr);
    EXPECT_EQ(list_length(), 3);

    // The number comes from the last node, so removing the last one lets
    // the next append take its number again.
    list_del(e);
    EXPECT_EQ(add("F")->devNum, 4);
}

TEST_F(List, SerialIsTheIdentity) {
    struct usb_device dev_a{}, dev_b{}, dev_c{};
    kx_list* a = add("S1", &dev_a);
    kx_list* b = add("S2", &dev_b);
    // A new node with a registered serial hands its device to that node.
    list_add(make_node("S1", &dev_c));
    EXPECT_EQ(list_length(), 2);
    EXPECT_EQ(a->pDev, &dev_c);
    EXPECT_EQ(b->pDev, &dev_b);

    // Adding a registered node again changes nothing.
    list_add(b);
    list_add(a);
    EXPECT_EQ(list_length(), 2);
    EXPECT_EQ(a->devNum, 0);
    EXPECT_EQ(b->devNum, 1);

    // Byte-wise comparison: a prefix is another serial.
    EXPECT_EQ(add("S10")->devNum, 2);
    // Adapters without a serial string all carry the empty one.
    kx_list* none = add("");
    EXPECT_EQ(none->devNum, 3);
    list_add(make_node("", &dev_a));
    EXPECT_EQ(list_length(), 4);
    EXPECT_EQ(none->pDev, &dev_a);
}

TEST_F(List, SentinelsStay) {
    list_del(nullptr);
    kx_list* a = add("A");
    kx_list* head = a->prev;
    kx_list* tail = a->next;
    ASSERT_TRUE(list_is_head(head));
    ASSERT_TRUE(list_is_tail(tail));
    EXPECT_EQ(head->devNum, -1);
    list_del(head);
    list_del(tail);
    list_add(head);
    list_add(tail);
    EXPECT_EQ(list_length(), 1);
    EXPECT_EQ(head->next, a);
    EXPECT_EQ(tail->prev, a);
    list_del(a);
    EXPECT_TRUE(list_empty());
    EXPECT_EQ(head->next, tail);
    EXPECT_EQ(tail->prev, head);
}

TEST_F(List, ClearEmptiesARegistryWithGaps) {
    kx_list* n[5];
    for (int i = 0; i < 5; ++i) n[i] = add(std::string(1, char('A' + i)).c_str());
    list_del(n[1]);
    list_del(n[3]);
    list_del(n[0]);
    ASSERT_EQ(list_length(), 2);
    list_clear();
    EXPECT_TRUE(list_empty());
    EXPECT_EQ(list_length(), 0);
    EXPECT_EQ(list_post(2), nullptr);
    EXPECT_EQ(list_post(4), nullptr);
    EXPECT_EQ(add("A")->devNum, 0);
}

TEST(Lock, EveryIndexSharesOneMutex) {
    lock_init(7);
    EXPECT_EQ(CriticalInitFlag, 1);
    lock(25);
    std::atomic<bool> got{false};
    std::thread other([&] {
        lock(0);
        got = true;
        unlock(0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load()) << "lock(0) must wait while lock(25) is held";
    unlock(25);
    other.join();
    EXPECT_TRUE(got.load());
}

// ---- registry on the virtual bus -------------------------------------------

class Bus : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { EXPECT_EQ(sim::handle_misuse(), 0); }

    static kx_list* node(int i) { return list_post(i); }
    // Nodes that currently hold a handle (board numbers stay small here).
    static int held_handles() {
        int n = 0;
        for (int i = 0; i < 64; ++i)
            if (kx_list* k = list_post(i); k != nullptr && k->pDevHandle != nullptr) ++n;
        return n;
    }
    static int32_t write7(int board) {
        Bytes f = frame(MSG_KX_REQUEST_PRODUCT_INFO, 0);
        return LibUSBWriteData(static_cast<uint32_t>(board), 2, reinterpret_cast<char*>(f.data()), 7, 100);
    }
};

TEST_F(Bus, FirstScanNumbersAdaptersInBusOrder) {
    sim::add_adapter(adapter("ON-BUS-2", 2));
    sim::add_adapter(adapter("ON-BUS-1", 1));
    sim::add_foreign_device(0x1234, 0x0666, 1);
    sim::add_foreign_device(0x0483, 0x5740, 1);
    ASSERT_EQ(KX_EnumBoard(1), 2);
    ASSERT_EQ(list_length(), 2);
    EXPECT_STREQ(node(0)->Serial, "ON-BUS-1");
    EXPECT_STREQ(node(1)->Serial, "ON-BUS-2");
    EXPECT_EQ(sim::open_handles(1), 1);
    EXPECT_EQ(sim::open_handles(0), 1);
    EXPECT_EQ(sim::open_handles(), 2) << "devices of other makers are not opened";
}

TEST_F(Bus, RescanWithTheSameAdaptersGivesFreshHandles) {
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    for (int need_init : {1, 0}) {
        SCOPED_TRACE(need_init);
        kx_list* n0 = node(0);
        kx_list* n1 = node(1);
        usb_dev_handle* h0 = n0->pDevHandle;
        usb_dev_handle* h1 = n1->pDevHandle;
        sim::clear_log();
        EXPECT_EQ(KX_EnumBoard(need_init), 2);
        EXPECT_EQ(list_length(), 2);
        EXPECT_EQ(node(0), n0);
        EXPECT_EQ(node(1), n1);
        EXPECT_NE(n0->pDevHandle, h0);
        EXPECT_NE(n1->pDevHandle, h1);
        EXPECT_EQ(count(Op::Open), 2);
        EXPECT_EQ(count(Op::Close), 2) << "replaced handles are closed";
        EXPECT_EQ(sim::open_handles(), 2);
    }
}

TEST_F(Bus, NewAdapterWithARegisteredSerialJoinsThatNode) {
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    int twin = sim::add_adapter(adapter("S1"));
    EXPECT_EQ(KX_EnumBoard(1), 3) << "the scan counts adapters, not nodes";
    EXPECT_EQ(list_length(), 2);
    EXPECT_EQ(sim::open_handles(0), 0);
    EXPECT_EQ(sim::open_handles(1), 1);
    EXPECT_EQ(sim::open_handles(twin), 1);
    // Board 0 now is the new adapter.
    sim::clear_log();
    ASSERT_EQ(KX_OpenBoard(0), 0);
    EXPECT_EQ(count(Op::Reset, twin), 1);
    EXPECT_EQ(count(Op::Reset, 0), 0);
}

TEST_F(Bus, TwoAdaptersWithoutSerialShareOneNode) {
    sim::AdapterSettings bare;
    bare.has_serial_string = false;
    sim::add_adapter(bare);
    sim::add_adapter(bare);
    EXPECT_EQ(KX_EnumBoard(1), 2);
    EXPECT_EQ(list_length(), 1);
    EXPECT_EQ(sim::open_handles(), 1);
    EXPECT_EQ(sim::open_handles(1), 1);
}

TEST_F(Bus, SerialTakeoverMovesTheHandleBetweenNodes) {
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    // Board 0 disappears and an adapter with board 1's serial arrives: the
    // rescan binds board 0 to the old board 1 ("S2") and board 1 to the
    // newcomer, whose serial board 0 now carries.
    sim::unplug(0);
    int twin = sim::add_adapter(adapter("S2"));
    EXPECT_EQ(KX_EnumBoard(1), 2);
    ASSERT_EQ(list_length(), 2);
    EXPECT_NE(node(0)->pDevHandle, nullptr);
    EXPECT_EQ(node(1)->pDevHandle, nullptr) << "a handle is never shared";
    EXPECT_EQ(sim::open_handles(twin), 1);
    EXPECT_EQ(sim::open_handles(), 1);
    EXPECT_EQ(write7(1), -1);
    EXPECT_EQ(KX_CloseBoard(1), ERR_CLOSE_DEVICE);
    EXPECT_EQ(KX_CloseBoard(0), 0);
    EXPECT_EQ(sim::open_handles(), 0);
}

// libusb frees the record of a device that left the bus when it re-reads
// the bus; a board left over after the rescan must not keep it.
TEST_F(Bus, BoardWhoseAdapterLeftFailsCleanlyAfterARescan) {
    sim::add_adapter(adapter("A"));
    sim::add_adapter(adapter("B"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    sim::unplug(1);
    ASSERT_EQ(KX_EnumBoard(1), 1);
    EXPECT_EQ(node(1)->pDev, nullptr);
    EXPECT_EQ(node(1)->pDevHandle, nullptr);
    sim::clear_log();
    EXPECT_FALSE(DeviceIsConnected(1));
    EXPECT_EQ(KX_OpenBoard(1), ERR_OPEN_DEVICE);
    uint8_t data[2] = {1, 2};
    EXPECT_EQ(VII_WriteBytes(VII_USBI2C, 1, 0, 0x50, 0, data, 2), ERR_NOT_OPEN);
    for (const sim::LogEntry& e : sim::log()) EXPECT_NE(e.adapter, 1) << sim::op_name(e.op);
    EXPECT_EQ(count(Op::Open), 0) << "nothing is opened for a board without a device";
    EXPECT_TRUE(DeviceIsConnected(0));
    EXPECT_EQ(sim::open_handles(), held_handles());
}

// When the first adapter leaves, the rescan gives its number to the next
// one in bus order; the board that held that adapter is left with nothing,
// so no two boards share a device or a handle.
TEST_F(Bus, FirstAdapterLeavingLeavesNoSharedDevice) {
    sim::add_adapter(adapter("A"));
    sim::add_adapter(adapter("B"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    ASSERT_EQ(KX_OpenBoard(1), 0);
    sim::unplug(0);
    ASSERT_EQ(KX_EnumBoard(1), 1);
    EXPECT_STREQ(node(0)->Serial, "B");
    EXPECT_NE(node(0)->pDev, nullptr);
    EXPECT_EQ(node(1)->pDev, nullptr);
    EXPECT_EQ(node(1)->pDevHandle, nullptr);
    EXPECT_EQ(sim::open_handles(1), 1);
    EXPECT_FALSE(DeviceIsConnected(1));
    EXPECT_EQ(KX_OpenBoard(1), ERR_OPEN_DEVICE);
    EXPECT_TRUE(DeviceIsConnected(0));
    EXPECT_EQ(write7(0), 7);
    EXPECT_EQ(sim::open_handles(1), 1);
}

// A scan binds each board once: a board appended early in the scan is not
// taken again for a later adapter (which would lose the first).
TEST_F(Bus, ScanBindsEachBoardOnce) {
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2"));
    sim::add_adapter(adapter("S3"));
    ASSERT_EQ(KX_EnumBoard(1), 3);
    ASSERT_EQ(KX_CloseBoard(0), 0);
    ASSERT_EQ(KX_CloseBoard(2), 0);
    // Left: board 1 (S2). S1 is appended as board 2, S3 as board 3.
    ASSERT_EQ(KX_EnumBoard(0), 3);
    ASSERT_EQ(list_length(), 3);
    EXPECT_STREQ(node(1)->Serial, "S2");
    ASSERT_NE(node(2), nullptr);
    EXPECT_STREQ(node(2)->Serial, "S1");
    ASSERT_NE(node(3), nullptr);
    EXPECT_STREQ(node(3)->Serial, "S3");
    EXPECT_EQ(sim::open_handles(0), 1);
    EXPECT_EQ(sim::open_handles(2), 1);
    EXPECT_EQ(sim::open_handles(), 3);
}

// Opening, checking or scanning one board does its USB work outside the
// registry's own mutex: a transfer on another board completes while that
// work is blocked in libusb. Runs on the real clock.
TEST_F(Bus, SlowBoardOperationDoesNotStallTransfersOnOtherBoards) {
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    const struct {
        const char* name;
        Op held_op;
        std::function<void()> run;
    } cases[] = {
        {"open blocked in reset", Op::Reset, [] { EXPECT_EQ(KX_OpenBoard(0), 0); }},
        {"open blocked in the serial read", Op::GetString, [] { EXPECT_EQ(KX_OpenBoard(0), 0); }},
        {"check blocked in close", Op::Close, [] { EXPECT_TRUE(DeviceIsConnected(0)); }},
        {"check blocked in open", Op::Open, [] { EXPECT_TRUE(DeviceIsConnected(0)); }},
        {"scan blocked in the serial read", Op::GetString, [] { EXPECT_EQ(KX_EnumBoard(1), 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::hold_next(0, c.held_op);
        std::thread slow(c.run);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!sim::held(0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool blocked = sim::held(0);
        EXPECT_TRUE(blocked);
        if (blocked) {
            EXPECT_EQ(write7(1), 7);
            EXPECT_TRUE(sim::held(0)) << "the transfer had to wait for the blocked call";
        }
        sim::release_hold(0);
        slow.join();
    }
    EXPECT_EQ(sim::open_handles(), held_handles());
}

TEST_F(Bus, ClosedBoardComesBackOnlyThroughAScanWithANewNumber) {
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    ASSERT_EQ(KX_CloseBoard(0), 0);
    EXPECT_EQ(node(0), nullptr);
    ASSERT_NE(node(1), nullptr);
    EXPECT_EQ(node(1)->devNum, 1);
    EXPECT_EQ(sim::open_handles(0), 0);
    EXPECT_EQ(KX_OpenBoard(1), 0);
    EXPECT_EQ(write7(1), 7);
    EXPECT_EQ(KX_OpenBoard(0), ERR_OPEN_DEVICE);
    EXPECT_EQ(write7(0), -1);

    EXPECT_EQ(KX_EnumBoard(0), 2);
    EXPECT_EQ(list_length(), 2);
    EXPECT_EQ(node(0), nullptr);
    ASSERT_NE(node(2), nullptr);
    EXPECT_STREQ(node(2)->Serial, "S1");
    EXPECT_STREQ(node(1)->Serial, "S2");
    EXPECT_EQ(KX_OpenBoard(0), ERR_OPEN_DEVICE);
    EXPECT_EQ(KX_OpenBoard(2), 0);
    EXPECT_EQ(sim::open_handles(), held_handles());
}

TEST_F(Bus, OpenResetsAndReadsTheSerial) {
    sim::add_adapter(adapter("PB4242"));
    ASSERT_EQ(KX_EnumBoard(1), 1);
    std::memset(node(0)->Serial, 0, sizeof node(0)->Serial);
    sim::clear_log();
    ASSERT_EQ(KX_OpenBoard(0), 0);
    // New handle, the one it replaces closed, then reset and serial read.
    EXPECT_EQ(ops(), (std::vector<Op>{Op::Open, Op::Close, Op::Reset, Op::GetString}));
    EXPECT_STREQ(node(0)->Serial, "PB4242");
    EXPECT_EQ(sim::open_handles(), 1);
    EXPECT_EQ(KX_OpenBoard(1), ERR_OPEN_DEVICE);
}

TEST_F(Bus, AdapterWithoutSerialStringCanNeverBeOpened) {
    sim::AdapterSettings bare = adapter("unused");
    bare.has_serial_string = false;
    sim::add_adapter(bare);
    sim::add_adapter(adapter("S2"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    EXPECT_STREQ(node(0)->Serial, "");
    sim::clear_log();
    EXPECT_EQ(KX_OpenBoard(0), ERR_OPEN_DEVICE);
    // One attempt per adapter on the bus, each on board 0's own device.
    EXPECT_EQ(count(Op::Open, 0), 2);
    EXPECT_EQ(count(Op::Reset, 0), 2);
    EXPECT_EQ(count(Op::GetString), 0);
    EXPECT_EQ(count(Op::Open, 1), 0);
    EXPECT_EQ(KX_OpenBoard(1), 0);
    EXPECT_EQ(sim::open_handles(), held_handles());
}

// Open faults: the open is retried once per adapter on the bus.
struct OpenFault {
    const char* name;
    int adapters;
    std::function<void()> inject;
    int32_t expect;
    int opens;          // usb_open calls on adapter 0
    bool keeps_handle;  // board 0 holds a handle afterwards
};

class OpenFaults : public Bus, public ::testing::WithParamInterface<OpenFault> {};
void PrintTo(const OpenFault& c, std::ostream* os) { *os << c.name; }

TEST_P(OpenFaults, OnBoardZero) {
    const OpenFault& c = GetParam();
    for (int i = 0; i < c.adapters; ++i) sim::add_adapter(adapter(i == 0 ? "S1" : "S2"));
    ASSERT_EQ(KX_EnumBoard(1), c.adapters);
    c.inject();
    sim::clear_log();
    EXPECT_EQ(KX_OpenBoard(0), c.expect);
    EXPECT_EQ(count(Op::Open, 0), c.opens);
    EXPECT_EQ(count(Op::Open, 1), 0);
    EXPECT_EQ(node(0)->pDevHandle != nullptr, c.keeps_handle);
    EXPECT_EQ(sim::open_handles(), held_handles());
    EXPECT_EQ(write7(0), c.keeps_handle ? 7 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, OpenFaults,
    ::testing::Values(OpenFault{"OpenFailsOnceOfTwo", 2, [] { sim::fail_open(0, 1); }, 0, 2, true},
                      OpenFault{"OpenFailsTwiceOfTwo", 2, [] { sim::fail_open(0, 2); }, ERR_OPEN_DEVICE, 2, false},
                      OpenFault{"OpenFailsAlone", 1, [] { sim::fail_open(0, 1); }, ERR_OPEN_DEVICE, 1, false},
                      OpenFault{"SerialFailsOnceOfTwo", 2, [] { sim::fail_serial(0, 1); }, 0, 2, true},
                      // The handle stays, but the open is reported as failed.
                      OpenFault{"SerialFailsAlone", 1, [] { sim::fail_serial(0, 1); }, ERR_OPEN_DEVICE, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bus, ConnectionCheckReplacesTheHandleAndFailsAfterUnplug) {
    sim::add_adapter(adapter("S1"));
    ASSERT_EQ(KX_EnumBoard(1), 1);
    usb_dev_handle* before = node(0)->pDevHandle;
    sim::clear_log();
    EXPECT_TRUE(DeviceIsConnected(0));
    EXPECT_EQ(ops(), (std::vector<Op>{Op::Close, Op::Open}));
    EXPECT_NE(node(0)->pDevHandle, nullptr);
    EXPECT_NE(node(0)->pDevHandle, before);
    EXPECT_EQ(sim::open_handles(), 1);
    EXPECT_FALSE(DeviceIsConnected(1));

    // libusb opens a handle to a device that has gone, but claiming the
    // interface through it fails: the first transfer drops it, and from then
    // on the check fails.
    sim::unplug(0);
    EXPECT_TRUE(DeviceIsConnected(0));
    EXPECT_EQ(write7(0), -5);
    EXPECT_EQ(node(0)->pDevHandle, nullptr);
    EXPECT_EQ(sim::open_handles(), 0);
    EXPECT_FALSE(DeviceIsConnected(0));
    sim::clear_log();
    EXPECT_FALSE(DeviceIsConnected(0)) << "no handle left to check";
    EXPECT_EQ(count(Op::Open), 0);
    EXPECT_EQ(write7(0), -1);

    // An open that returns no handle at all fails the check at once.
    sim::replug(0);
    ASSERT_EQ(KX_EnumBoard(1), 1);
    sim::fail_open(0, 1);
    EXPECT_FALSE(DeviceIsConnected(0));
    EXPECT_EQ(node(0)->pDevHandle, nullptr);
    sim::unplug(0);

    // Plugged in again, the board needs a rescan: its old device is gone.
    sim::replug(0);
    EXPECT_EQ(KX_OpenBoard(0), ERR_OPEN_DEVICE);
    ASSERT_EQ(KX_EnumBoard(1), 1);
    EXPECT_TRUE(DeviceIsConnected(0));
    EXPECT_EQ(write7(0), 7);
}

TEST_F(Bus, FailedUsbCloseClearsTheHandle) {
    sim::add_adapter(adapter("S1"));
    ASSERT_EQ(KX_EnumBoard(1), 1);
    sim::fail_close(0, 1);
    EXPECT_FALSE(DeviceIsConnected(0));
    EXPECT_EQ(node(0)->pDevHandle, nullptr);
    EXPECT_EQ(sim::open_handles(), 0);
    ASSERT_EQ(KX_OpenBoard(0), 0);
    EXPECT_TRUE(DeviceIsConnected(0));

    // On close the board is unregistered anyway.
    sim::fail_close(0, 1);
    EXPECT_EQ(KX_CloseBoard(0), ERR_CLOSE_DEVICE);
    EXPECT_EQ(node(0), nullptr);
    EXPECT_EQ(sim::open_handles(), 0);
    EXPECT_EQ(KX_CloseBoard(0), ERR_CLOSE_DEVICE);
}

TEST_F(Bus, ClaimFailureClosesAndClearsTheHandle) {
    sim::add_adapter(adapter("S1"));
    ASSERT_EQ(KX_EnumBoard(1), 1);
    using Fn = int32_t (*)(uint32_t, int32_t, char*, int32_t, int32_t);
    const struct {
        const char* name;
        Fn fn;
        int pipe;
    } calls[] = {{"write", LibUSBWriteData, 2}, {"read", LibUSBReadData, 0x82}, {"fast read", LibUSBReadDataFast, 0x82}};
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(KX_OpenBoard(0), 0);
        sim::fail_claim(0, 1);
        sim::clear_log();
        Bytes buf = frame(MSG_KX_REQUEST_PRODUCT_INFO, 0);
        EXPECT_EQ(c.fn(0, c.pipe, reinterpret_cast<char*>(buf.data()), 7, 100), -5);
        EXPECT_EQ(ops(), (std::vector<Op>{Op::Claim, Op::Close}));
        EXPECT_EQ(node(0)->pDevHandle, nullptr);
        EXPECT_EQ(sim::open_handles(), 0);
        sim::clear_log();
        EXPECT_EQ(c.fn(0, c.pipe, reinterpret_cast<char*>(buf.data()), 7, 100), -1);
        EXPECT_TRUE(sim::log().empty());
    }
    ASSERT_EQ(KX_OpenBoard(0), 0);
    EXPECT_EQ(write7(0), 7);
}

TEST_F(Bus, OpenHandlesMatchTheNodesThroughMixedSequences) {
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2", 2));
    sim::add_adapter(adapter("S3", 2));
    int duplicate = -1;
    const struct {
        const char* name;
        std::function<void()> run;
    } steps[] = {
        {"scan", [] { EXPECT_EQ(KX_EnumBoard(1), 3); }},
        {"open 0", [] { EXPECT_EQ(KX_OpenBoard(0), 0); }},
        {"check 1", [] { EXPECT_TRUE(DeviceIsConnected(1)); }},
        {"open 2", [] { EXPECT_EQ(KX_OpenBoard(2), 0); }},
        {"rescan", [] { EXPECT_EQ(KX_EnumBoard(0), 3); }},
        {"close 1", [] { EXPECT_EQ(KX_CloseBoard(1), 0); }},
        {"scan appends 3", [] { EXPECT_EQ(KX_EnumBoard(0), 3); }},
        {"check 3", [] { EXPECT_TRUE(DeviceIsConnected(3)); }},
        {"claim failure on 2", [] {
             sim::fail_claim(2, 1);
             EXPECT_EQ(write7(2), -5);
         }},
        {"unplug, check and use 0", [] {
             sim::unplug(0);
             EXPECT_TRUE(DeviceIsConnected(0)) << "libusb opens a handle to a gone device";
             EXPECT_EQ(write7(0), -5);
             EXPECT_FALSE(DeviceIsConnected(0));
         }},
        {"open 0 fails", [] { EXPECT_EQ(KX_OpenBoard(0), ERR_OPEN_DEVICE); }},
        {"replug and scan", [] {
             sim::replug(0);
             EXPECT_EQ(KX_EnumBoard(1), 3);
         }},
        {"duplicate serial", [&] {
             duplicate = sim::add_adapter(adapter("S2", 3));
             EXPECT_EQ(KX_EnumBoard(1), 4);
         }},
        {"close failure on 3", [] {
             for (int i = 0; i < sim::adapter_count(); ++i) sim::fail_close(i, 1);
             EXPECT_EQ(KX_CloseBoard(3), ERR_CLOSE_DEVICE);
             for (int i = 0; i < sim::adapter_count(); ++i) sim::clear_faults(i);
         }},
        {"check every board", [] {
             for (int i = 0; i < 6; ++i) DeviceIsConnected(i);
         }},
        {"open every board", [] {
             for (int i = 0; i < 6; ++i) KX_OpenBoard(i);
         }},
        {"unplug all and scan", [&] {
             for (int i = 0; i < sim::adapter_count(); ++i) sim::unplug(i);
             EXPECT_EQ(KX_EnumBoard(1), 0);
             for (int i = 0; i < 6; ++i) DeviceIsConnected(i);
         }},
        {"close every board", [] {
             for (int i = 0; i < 6; ++i) KX_CloseBoard(i);
         }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.run();
        EXPECT_EQ(sim::open_handles(), held_handles());
        EXPECT_EQ(sim::handle_misuse(), 0);
    }
    EXPECT_EQ(sim::open_handles(), 0);
    EXPECT_GE(duplicate, 0);
}

// A handle that leaves its node while a transfer on another thread uses it
// is closed when that transfer ends, not under its feet. Runs on the real
// clock so that the read really waits.
TEST_F(Bus, HandleInUseIsClosedByItsLastTransfer) {
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    sim::use_virtual_clock(false);
    sim::set_silent(0, true);
    const struct {
        const char* name;
        std::function<void()> replace;
        int during;  // handles of adapter 0 while the read still runs
        int after;
    } cases[] = {
        {"connection check", [] { EXPECT_TRUE(DeviceIsConnected(0)); }, 2, 1},
        {"open", [] { EXPECT_EQ(KX_OpenBoard(0), 0); }, 2, 1},
        {"scan", [] { EXPECT_EQ(KX_EnumBoard(0), 2); }, 2, 1},
        {"close", [] { EXPECT_EQ(KX_CloseBoard(0), 0); }, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_log();
        std::atomic<int32_t> result{1};
        std::thread reader([&] {
            char byte = 0;
            // Long enough that the replacement surely runs while the read waits.
            result = LibUSBReadDataFast(0, 0x82, &byte, 1, 2500);
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (count(Op::Claim, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(count(Op::Claim, 0), 1);
        c.replace();
        EXPECT_EQ(sim::open_handles(0), c.during);
        reader.join();
        EXPECT_EQ(result.load(), sim::kErrTimeout) << "the read kept a working handle";
        EXPECT_EQ(sim::open_handles(0), c.after);
        EXPECT_EQ(sim::open_handles(), held_handles());
        EXPECT_EQ(sim::handle_misuse(), 0);
        // The retired handle is closed after the read has released it.
        std::vector<Op> tail;
        for (const sim::LogEntry& e : sim::log())
            if (e.adapter == 0 && (e.op == Op::Release || e.op == Op::Close)) tail.push_back(e.op);
        ASSERT_FALSE(tail.empty());
        EXPECT_EQ(tail.back(), Op::Close);
    }
}

}  // namespace
