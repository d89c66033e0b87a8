// Counter calls against a scripted adapter: the four-bit mask, one value
// per selected counter in counter order, status 6 and the get reply.
#include <functional>
#include <string>

#include "ControlCNT.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// The counter calls are checked byte by byte: a test scripts the adapter's answer, makes the call
// and compares the request that arrived and the value returned. The fixture scans and opens device
// 0 first, since the calls refuse a device that is not open. Requests carry a mask whose low four
// bits select counters, followed by big-endian values. Most calls are answered by a status, while
// the get call reads a data reply sized by the mask.
class CounterWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        start([] { return CNT_ScanDevice(1) == 1 && CNT_OpenDevice(1, 0, 0) == ERR_SUCCESS; });
    }
};

TEST_F(CounterWire, StatusAnsweredRequests) {
    CNT_INIT_CONFIG cfg{};
    // Three different values make the order on the wire visible: width, mode, polarity, which is
    // not the order they are set in here.
    cfg.CounterMode = 0x11;
    cfg.CounterPolarity = 0x22;
    cfg.CounterBitWide = 0x33;
    // Values are packed by selection, not by counter number: with mask 0x05 the second element
    // goes to counter 2, and 0x10000 is sent as 0, 1, 0, 0.
    uint32_t two[2] = {1, 0x10000};
    uint32_t four[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    struct Case {
        std::string what;
        std::function<int32_t()> call;
        uint32_t message;
        Bytes payload;
    };
    const Case cases[] = {
        {"init: mask, width, mode, polarity", [&] { return CNT_InitCounter(1, 0, 0x13, &cfg); }, 0x1000,
         {0x03, 0x33, 0x11, 0x22}},
        {"set counters 0 and 2", [&] { return CNT_SetCounter(1, 0, 0x05, two); }, 0x1004,
         {0x05, 0, 0, 0, 1, 0, 1, 0, 0}},
        {"set all, upper bits dropped", [&] { return CNT_SetCounter(2, 0, 0xFF, four); }, 0x1004,
         {0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"set none", [&] { return CNT_SetCounter(1, 0, 0xF0, two); }, 0x1004, {0x00}},
        {"start", [] { return CNT_StartCounter(1, 0, 0xF3); }, 0x1006, {0x03}},
        {"stop", [] { return CNT_StopCounter(1, 0, 0x08); }, 0x1008, {0x08}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        status(6);
        EXPECT_EQ(c.call(), ERR_SUCCESS);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
        // Any status other than 6 fails the call. The call after it finds no status left and must
        // fail the same way.
        status(7);
        EXPECT_EQ(c.call(), ERR_EXECUTE_CMD);
        EXPECT_EQ(c.call(), ERR_EXECUTE_CMD) << "no status";
    }
}

TEST_F(CounterWire, GetFillsOneValuePerSelectedCounter) {
    uint32_t v[4] = {0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    // Mask 0x0A selects counters 1 and 3, so two values of 4 bytes are due. They fill v[0] and
    // v[1] without gaps, and the read asks for 7 + 8 = 15 bytes.
    reply(0x1003, 0, {0, 0, 0, 5, 0x80, 0, 0, 1});  // the status is not judged
    ASSERT_EQ(CNT_GetCounter(1, 0, 0x0A, v), ERR_SUCCESS);
    EXPECT_EQ(v[0], 5u) << "counter 1";
    EXPECT_EQ(v[1], 0x80000001u) << "counter 3";
    EXPECT_EQ(v[2], 0xEEEEEEEEu);
    EXPECT_EQ(only_frame().message, 0x1002u);
    EXPECT_EQ(only_frame().payload, Bytes{0x0A});
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].size, 15);
    EXPECT_EQ(reads[0].timeout, 1000);

    mark();
    reply(0x1003, 6, {});
    EXPECT_EQ(CNT_GetCounter(1, 0, 0xF0, v), ERR_SUCCESS) << "no counter: a bare header";
    EXPECT_EQ(only_frame().payload, Bytes{0x00});
    EXPECT_EQ(transfers(sim::Op::BulkRead).at(0).size, 7);
    EXPECT_EQ(v[0], 5u);
}

TEST_F(CounterWire, GetRepliesOfTheWrongLengthStoreNothing) {
    // Mask 0x03 needs 8 bytes. With only 4, the one complete value must not be stored either.
    for (const Bytes& payload : {Bytes{0, 0, 0, 1}, Bytes{}}) {
        mark();
        reply(0x1003, 6, payload);
        uint32_t v[2] = {7, 7};
        EXPECT_EQ(CNT_GetCounter(1, 0, 0x03, v), ERR_USB_READ);
        EXPECT_EQ(v[0], 7u);
        EXPECT_EQ(v[1], 7u);
    }
    uint32_t v[1] = {7};
    EXPECT_EQ(CNT_GetCounter(1, 0, 0x01, v), ERR_USB_READ) << "no reply";
    EXPECT_EQ(v[0], 7u);
}

TEST_F(CounterWire, CommonChecksInOrder) {
    uint32_t v[4] = {};
    CNT_INIT_CONFIG cfg{};
    // Each call breaks several rules at once to show which check comes first: device type, then
    // open state, then null pointer.
    EXPECT_EQ(CNT_InitCounter(0, 0, 1, nullptr), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(CNT_StartCounter(3, 0, 1), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(CNT_GetCounter(1, 2, 1, nullptr), ERR_NOT_OPEN);
    EXPECT_EQ(CNT_StopCounter(1, 2, 1), ERR_NOT_OPEN);
    EXPECT_EQ(CNT_InitCounter(1, 0, 1, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(CNT_SetCounter(1, 0, 1, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(CNT_GetCounter(1, 0, 1, nullptr), ERR_PARAMETER_NULL);
    EXPECT_TRUE(frames().empty());
    // The fault lasts for one transfer, so it is injected again before the second call. After a
    // failed write no reply may be read.
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(CNT_GetCounter(1, 0, 1, v), ERR_USB_WRITE);
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(CNT_InitCounter(1, 0, 1, &cfg), ERR_USB_WRITE);
    EXPECT_TRUE(transfers(sim::Op::BulkRead).empty());
}

}  // namespace
