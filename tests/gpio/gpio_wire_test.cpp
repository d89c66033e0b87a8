// GPIO calls against a scripted adapter: request payloads, the reads'
// replies, and the codes of the common checks.
#include <functional>
#include <string>

#include "ControlGPIO.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// Scans and opens board 0 as device type 1. The tests also call with type 2 on index 0 and
// succeed, so both types reach the same open connection.
class GpioWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        start([] { return VGI_ScanDevice(1) == 1 && VGI_OpenDevice(1, 0, 0) == ERR_SUCCESS; });
    }
};

// One row of the request table: the call, and the identifier and complete payload it must put on
// the wire.
struct Sent {
    std::string what;
    std::function<int32_t()> call;
    uint32_t message;
    Bytes payload;
};

// Configuration and output calls are sent and never answered: each returns
// 0 from an adapter that answers nothing.
TEST_F(GpioWire, ConfigurationAndOutputRequests) {
    // Each GPIO payload is a four-byte mask and a four-byte value, high byte first. The mode calls
    // repeat one byte through the value whatever the mask is: 0x55 for output, 0xFF for input,
    // 0xAA for open drain. InitGPIO and InitGPIOEx pass the caller's value on. The Ex calls send
    // 24 mask bits, so 0xFFABCDEF goes out as 0, 0xAB, 0xCD, 0xEF.
    const Sent cases[] = {
        {"SetOutput", [] { return VGI_SetOutput(1, 0, 0x0003); }, 0x0600, {0, 0, 0x00, 0x03, 0x55, 0x55, 0x55, 0x55}},
        {"SetInput", [] { return VGI_SetInput(2, 0, 0x8001); }, 0x0600, {0, 0, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"SetOpenDrain", [] { return VGI_SetOpenDrain(1, 0, 0x0100); }, 0x0600, {0, 0, 0x01, 0, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"InitGPIO", [] { return VGI_InitGPIO(1, 0, 0xBEEF, 0x12345678); }, 0x0600,
         {0, 0, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78}},
        {"InitGPIOEx", [] { return VGI_InitGPIOEx(1, 0, 0xFFABCDEF, 0x01020304); }, 0x060A,
         {0, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4}},
        {"SetInputEx", [] { return VGI_SetInputEx(1, 0, 0x00800000); }, 0x060A, {0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"SetOutputEx", [] { return VGI_SetOutputEx(1, 0, 0x00010000); }, 0x060A, {0, 0x01, 0, 0, 0x55, 0x55, 0x55, 0x55}},
        {"SetOpenDrainEx", [] { return VGI_SetOpenDrainEx(1, 0, 0x0F); }, 0x060A, {0, 0, 0, 0x0F, 0xAA, 0xAA, 0xAA, 0xAA}},
        {"WriteDatas", [] { return VGI_WriteDatas(1, 0, 0x00F0, 0x1234); }, 0x0602, {0, 0, 0, 0xF0, 0, 0, 0x12, 0x34}},
        {"SetPins", [] { return VGI_SetPins(1, 0, 0x0005); }, 0x0602, {0, 0, 0, 0x05, 0, 0, 0xFF, 0xFF}},
        {"ResetPins", [] { return VGI_ResetPins(1, 0, 0x0005); }, 0x0602, {0, 0, 0, 0x05, 0, 0, 0, 0}},
        // Bit 31 of the mask and the upper half of the data are not sent.
        {"SetPinsEx", [] { return VGI_SetPinsEx(1, 0, 0x80800001); }, 0x060C, {0, 0x80, 0, 0x01, 0, 0, 0xFF, 0xFF}},
        {"WriteDatasEx", [] { return VGI_WriteDatasEx(1, 0, 0x123456, 0xABCD1234); }, 0x060C,
         {0, 0x12, 0x34, 0x56, 0, 0, 0x12, 0x34}},
        {"ResetPinsEx", [] { return VGI_ResetPinsEx(1, 0, 0x00FFFFFF); }, 0x060C, {0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"Sniffer_Control", [] { return VGI_I2C_Sniffer_Control(1, 0, 2, 1); }, 0x060E, {2, 1}},
    };
    for (const Sent& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts a new count, so that only_frame sees this row's request and not those of the rows
        // before.
        mark();
        EXPECT_EQ(c.call(), ERR_SUCCESS);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
        // A call that waited for an answer and ignored the failure would still return success; the
        // absence of a read is what proves that it does not wait.
        EXPECT_TRUE(transfers(sim::Op::BulkRead).empty()) << "no answer is read";
    }
}

TEST_F(GpioWire, SnifferReadIsARequestOnly) {
    // The nines show that the caller's buffer is left as it was, although the call reports
    // success.
    uint8_t data[4] = {9, 9, 9, 9};
    EXPECT_EQ(VGI_I2C_Sniffer_ReadDatas(1, 0, 3, data), ERR_SUCCESS);
    const sim::ReceivedFrame f = only_frame();
    EXPECT_EQ(f.message, 0x0610u);
    // The requested count is the whole payload, as a single byte.
    EXPECT_EQ(f.payload, Bytes{3});
    EXPECT_TRUE(transfers(sim::Op::BulkRead).empty());
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{9, 9, 9, 9}));
    EXPECT_EQ(VGI_I2C_Sniffer_ReadDatas(1, 0, 0, nullptr), ERR_SUCCESS) << "the buffer is never used";
}

TEST_F(GpioWire, ReadsTakeBytesTwoAndThreeOfAStatus32Reply) {
    uint16_t levels = 0;
    // The first two payload bytes differ from zero to show that they are ignored; 0x12 and 0x34
    // form the level word, high byte first.
    reply(0x0609, 32, {0xAA, 0xBB, 0x12, 0x34});
    ASSERT_EQ(VGI_ReadDatas(1, 0, 0xFFFF, &levels), ERR_SUCCESS);
    EXPECT_EQ(levels, 0x1234);
    const sim::ReceivedFrame f = only_frame();
    EXPECT_EQ(f.message, 0x0608u);
    EXPECT_EQ(f.payload, (Bytes{0, 0, 0xFF, 0xFF}));
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 1u);
    // The read asks for exactly the 7-byte header and four payload bytes.
    EXPECT_EQ(reads[0].size, 11);
    EXPECT_EQ(reads[0].timeout, 1000);

    mark();
    // The Ex read uses its own pair of identifiers, 0x0606 and 0x0607, and drops the top byte of
    // the mask. Its result is still a 16-bit word, here 0x8001.
    reply(0x0607, 32, {0, 0, 0x80, 0x01});
    ASSERT_EQ(VGI_ReadDatasEx(2, 0, 0xFFABCDEF, &levels), ERR_SUCCESS);
    EXPECT_EQ(levels, 0x8001);
    EXPECT_EQ(only_frame().message, 0x0606u);
    EXPECT_EQ(only_frame().payload, (Bytes{0, 0xAB, 0xCD, 0xEF}));
}

TEST_F(GpioWire, BadRepliesLeaveTheValueAlone) {
    struct Case {
        std::string what;
        std::function<void()> script;
    };
    // The first row spoils the status alone and the next two the length alone, so each check is
    // seen to work without the other.
    const Case cases[] = {
        {"status 33", [] { reply(0x0609, 33, {0, 0, 0x12, 0x34}); }},
        {"two payload bytes", [] { reply(0x0609, 32, {0x12, 0x34}); }},
        {"header only", [] { reply(0x0609, 32, {}); }},
        {"no reply", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.script();
        // A value that no script contains, so a partial or early store would show.
        uint16_t levels = 0x5A5A;
        EXPECT_EQ(VGI_ReadDatas(1, 0, 0xFFFF, &levels), ERR_USB_READ);
        EXPECT_EQ(levels, 0x5A5A);
        // The first call has used up its answer, so the script runs again for the Ex read.
        mark();
        c.script();
        EXPECT_EQ(VGI_ReadDatasEx(1, 0, 0xFFFF, &levels), ERR_USB_READ);
        EXPECT_EQ(levels, 0x5A5A);
    }
}

// Device type first, then the connection, then the pointer; nothing is
// sent for any of them.
TEST_F(GpioWire, CommonChecksInOrder) {
    uint16_t v = 0;
    EXPECT_EQ(VGI_SetOutput(0, 0, 1), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(VGI_WriteDatasEx(3, 0, 1, 1), ERR_DEVICE_NOT_AVAILABLE);
    // Type, index and pointer are all wrong here; the code of the type shows that it is checked
    // first.
    EXPECT_EQ(VGI_ReadDatas(3, 5, 1, nullptr), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(VGI_I2C_Sniffer_ReadDatas(0, 0, 0, nullptr), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(VGI_SetPins(1, 1, 1), ERR_NOT_OPEN);
    // With a valid type, the missing connection is reported before the null pointer.
    EXPECT_EQ(VGI_ReadDatasEx(1, 1, 1, nullptr), ERR_NOT_OPEN);
    EXPECT_EQ(VGI_I2C_Sniffer_Control(1, -1, 0, 0), ERR_NOT_OPEN);
    EXPECT_EQ(VGI_ReadDatas(1, 0, 1, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(VGI_ReadDatasEx(2, 0, 1, nullptr), ERR_PARAMETER_NULL);
    // One check at the end covers all the calls above, since none of them may send.
    EXPECT_TRUE(frames().empty());
    (void)v;
}

TEST_F(GpioWire, UnsentRequestsAreMinus5) {
    uint16_t v = 0;
    // Makes the next bulk write fail. A fault is injected again before each call because the one
    // before has used it.
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(VGI_SetOutput(1, 0, 1), ERR_USB_WRITE);
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(VGI_ReadDatas(1, 0, 1, &v), ERR_USB_WRITE);
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    // The null buffer does not change the result, since this call never looks at it.
    EXPECT_EQ(VGI_I2C_Sniffer_ReadDatas(1, 0, 1, nullptr), ERR_USB_WRITE);
    // A read whose request failed to go out must stop there: waiting for a reply would cost the
    // whole time-out.
    EXPECT_TRUE(transfers(sim::Op::BulkRead).empty());
}

}  // namespace
