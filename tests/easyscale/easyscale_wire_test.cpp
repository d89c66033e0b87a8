// EasyScale calls against a scripted adapter: the init payload in its wire
// order, one request per object, and no device checks at all.
#include "EasyScale.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// The EasyScale requests are compared byte by byte with what a scripted adapter received. Each
// init or transmit request takes one scripted status, and only 58 for init and 60 for transmit
// mean success. A transmit sends its objects one at a time and stops at the first that fails, so
// the number of frames shows how far it got.
class EasyScaleWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        start([] { return VEI_ScanDevice(1) == 1 && VEI_OpenDevice(0, 0, 0) == ERR_SUCCESS; });
    }
};

// RFA, SubAddr and Data share one byte: RFA is bit 7, SubAddr bits 6 and 5, Data the low five
// bits. For 1, 2 and 0x13 that gives 0x80 + 0x40 + 0x13 = 0xD3. The masks keep each argument
// within its field.
VEI_ES_OBJ object(uint8_t addr, uint8_t rfa, uint8_t sub, uint8_t data, uint8_t mode) {
    VEI_ES_OBJ o{};
    o.DevAddr = addr;
    o.RFA = rfa & 1;
    o.SubAddr = sub & 3;
    o.Data = data & 0x1F;
    o.ESMode = mode;
    return o;
}

TEST_F(EasyScaleWire, InitSendsTheTimingsInWireOrder) {
    static_assert(sizeof(VEI_ES_OBJ) == 3, "three bytes");
    VEI_ES_TIMING t{};
    uint16_t* f = &t.TShutDown;
    // Walks the twelve 16-bit timings in the order of their declaration. Each gets its own
    // position in both bytes, so a pair in the payload names its field: TShutDown, the first, is
    // 1, 1 and goes out last.
    for (int i = 0; i < 12; ++i) f[i] = static_cast<uint16_t>(0x0101 * (i + 1));  // 0x0101 .. 0x0C0C
    status(58);
    // Channel and initial level are cut to their low 16 bits, high byte first: 0x12345 becomes
    // 0x23, 0x45 and -2 becomes 0xFF, 0xFE.
    EXPECT_EQ(VEI_InitES(99, 0, 0x12345, -2, &t), ERR_SUCCESS) << "any device type";
    const sim::ReceivedFrame fr = only_frame();
    EXPECT_EQ(fr.message, 0x0D00u);
    EXPECT_EQ(fr.pack, 0);
    // channel, initial level, ESDelay, ESDetect, ESWin, HighBit_THigh,
    // HighBit_TLow, LowBit_THigh, LowBit_TLow, TACKN, TEos, TStart, TValACK,
    // TShutDown.
    EXPECT_EQ(fr.payload, (Bytes{0x23, 0x45, 0xFF, 0xFE, 2, 2, 3, 3, 4, 4, 9, 9, 10, 10, 11, 11, 12, 12, 8, 8, 6, 6,
                                 5, 5, 7, 7, 1, 1}));
    status(59);
    EXPECT_EQ(VEI_InitES(1, 0, 1, 0, &t), ERR_EXECUTE_CMD);
    EXPECT_EQ(VEI_InitES(1, 0, 1, 0, nullptr), ERR_PARAMETER_NULL);
}

TEST_F(EasyScaleWire, TransmitSendsOneRequestPerObject) {
    VEI_ES_OBJ objs[3] = {object(0x72, 1, 2, 0x13, 0), object(0x01, 0, 3, 0x1F, 0xAB), object(0xFF, 1, 0, 0, 1)};
    for (int i = 0; i < 3; ++i) status(60);
    EXPECT_EQ(VEI_Transmit(1, 0, 1, objs, 3), ERR_SUCCESS);
    const auto f = frames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].message, 0x0D02u);
    EXPECT_EQ(f[0].payload, (Bytes{0x00, 0x01, 0x72, 0xD3, 0x00}));
    EXPECT_EQ(f[1].payload, (Bytes{0x00, 0x01, 0x01, 0x7F, 0xAB}));
    EXPECT_EQ(f[2].payload, (Bytes{0x00, 0x01, 0xFF, 0x80, 0x01}));
}

TEST_F(EasyScaleWire, TransmitStopsAtTheFirstFailure) {
    VEI_ES_OBJ objs[3] = {object(1, 0, 0, 1, 0), object(2, 0, 0, 2, 0), object(3, 0, 0, 3, 0)};
    status(60);
    // Status 61 refuses the second object, so the third is never sent.
    status(61);
    EXPECT_EQ(VEI_Transmit(1, 0, 0x0102, objs, 3), ERR_EXECUTE_CMD);
    const auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].payload, (Bytes{0x01, 0x02, 2, 2, 0}));

    mark();
    EXPECT_EQ(VEI_Transmit(1, 0, 0, objs, 0), ERR_SUCCESS);
    // The count is looked at before the pointer: with nothing to send, null is accepted.
    EXPECT_EQ(VEI_Transmit(1, 0, 0, nullptr, -1), ERR_SUCCESS);
    EXPECT_EQ(VEI_Transmit(1, 0, 0, nullptr, 1), ERR_PARAMETER_NULL);
    EXPECT_TRUE(frames().empty());
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(VEI_Transmit(1, 0, 0, objs, 3), ERR_USB_WRITE);
    EXPECT_EQ(frames().size(), 0u) << "the first send failed: nothing more";
}

TEST_F(EasyScaleWire, ABoardThatIsNotOpenIsAFailedSend) {
    VEI_ES_TIMING t{};
    VEI_ES_OBJ o = object(1, 0, 0, 0, 0);
    // Board 5 was never opened. These calls report that as ERR_USB_WRITE, not as ERR_NOT_OPEN.
    EXPECT_EQ(VEI_InitES(1, 5, 0, 0, &t), ERR_USB_WRITE);
    EXPECT_EQ(VEI_Transmit(1, 5, 0, &o, 1), ERR_USB_WRITE);
    EXPECT_TRUE(frames().empty());
}

}  // namespace
