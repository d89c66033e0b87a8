// 1-Wire calls against a scripted adapter: the init payload, the status
// answered commands, and the reply frames of the reads and direction calls.
#include <functional>
#include <string>

#include "Control1Wire.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

class OneWireWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        // Scan runs before open, and && stops at the first failure, so start() receives one result
        // for both steps.
        start([] { return V1W_ScanDevice(1) == 1 && V1W_OpenDevice(1, 0, 0) == ERR_SUCCESS; });
    }
};

TEST_F(OneWireWire, InitSendsTheLowByteOfEachTiming) {
    KX_1WIRE_INIT_CONFIG c{};
    c.port = 2;
    c.pin = 7;
    // The timings are filled through one pointer, which relies on tA being the first of fifteen
    // uint16_t fields lying next to each other. A field added or moved in between changes the
    // expected payload.
    uint16_t* t = &c.timing.tA;
    // High and low bytes differ on purpose: t[1] is 0x0102 and t[14] is 0x0E0F, so the low bytes
    // count 1 to 15 and a high byte in the payload would show.
    for (int i = 0; i < 15; ++i) t[i] = static_cast<uint16_t>(0x100 * i + i + 1);
    // This must follow the loop, which would overwrite it. 480 is 0x01E0, so 0xE0 appears in the
    // place of the eighth timing.
    c.timing.tH = 480;
    // The answer is queued before the call, because the call reads its status before it returns.
    status(70);
    EXPECT_EQ(KX_OW_Init(1, 0, &c), ERR_SUCCESS);
    const sim::ReceivedFrame f = only_frame();
    EXPECT_EQ(f.message, 0x1300u);
    EXPECT_EQ(f.pack, 0);
    // Seventeen bytes travel: port, pin, then one byte for each of the fifteen timings.
    EXPECT_EQ(f.payload, (Bytes{2, 7, 1, 2, 3, 4, 5, 6, 7, 0xE0, 9, 10, 11, 12, 13, 14, 15}));
    status(71);
    EXPECT_EQ(KX_OW_Init(1, 0, &c), ERR_EXECUTE_CMD);
}

TEST_F(OneWireWire, LineCommandsAreJudgedByStatus72) {
    struct Case {
        std::string what;
        std::function<int32_t()> call;
        uint32_t message;
        uint8_t byte;
    };
    // The payload is the argument byte alone. The write bit case passes 2 as the first argument to
    // show that this value is accepted too and is not sent.
    const Case cases[] = {
        {"set pin", [] { return KX_OW_Set_Pin(1, 0, 1); }, 0x1301, 1},
        {"write bit", [] { return KX_OW_Write_Bit(2, 0, 0); }, 0x1304, 0},
        {"write byte", [] { return KX_OW_Write_Byte(1, 0, 0xCC); }, 0x1305, 0xCC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new mark for each case lets only_frame() see this case's request alone. It is
        // therefore read before the two failing calls below send more frames.
        mark();
        status(72);
        EXPECT_EQ(c.call(), ERR_SUCCESS);
        EXPECT_EQ(only_frame().message, c.message);
        EXPECT_EQ(only_frame().payload, Bytes{c.byte});
        status(73);
        EXPECT_EQ(c.call(), ERR_EXECUTE_CMD);
        // Status 70 means success for KX_OW_Init, but each call accepts its own code only.
        status(70);
        EXPECT_EQ(c.call(), ERR_EXECUTE_CMD) << "another call's success";
    }
}

TEST_F(OneWireWire, ReadsAndDirectionCallsReadOneByteReplies) {
    struct Case {
        std::string what;
        std::function<int32_t(unsigned char*)> call;
        uint32_t message;
        uint8_t ok;
        bool stores;
    };
    // Success codes differ by kind: 74 for both reads, 77 for output and 79 for input. The stores
    // flag tells whether the reply byte must reach the caller.
    const Case cases[] = {
        {"read byte", [](unsigned char* p) { return KX_OW_Read_Byte(1, 0, p); }, 0x1306, 74, true},
        {"read pin", [](unsigned char* p) { return KX_OW_Read_Pin(1, 0, p); }, 0x1302, 74, true},
        {"output", [](unsigned char*) { return KX_OW_output_TX(1, 0); }, 0x1308, 77, false},
        {"input", [](unsigned char*) { return KX_OW_input_RX(2, 0); }, 0x1309, 79, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        unsigned char v = 0x11;
        // Replies carry the request identifier plus one, so 0x1306 is answered by 0x1307.
        reply(c.message + 1, c.ok, {0xA5});
        EXPECT_EQ(c.call(&v), ERR_SUCCESS);
        // The direction calls receive a byte as well but have nowhere to store it, so v keeps its
        // 0x11.
        EXPECT_EQ(v, c.stores ? 0xA5 : 0x11);
        EXPECT_EQ(only_frame().message, c.message);
        // All four requests carry the same single byte 0x63, whatever the call.
        EXPECT_EQ(only_frame().payload, Bytes{0x63});
        const auto reads = transfers(sim::Op::BulkRead);
        ASSERT_EQ(reads.size(), 1u);
        // Eight bytes are a seven-byte header and the one data byte, fetched in a single transfer.
        EXPECT_EQ(reads[0].size, 8);
        EXPECT_EQ(reads[0].timeout, 1000);

        // The successful read has changed v, so it is set again before checking that failures
        // leave it alone.
        v = 0x11;
        // One above the right code is a wrong status even though a data byte follows: 75 for the
        // reads, 78 for output, 80 for input.
        reply(c.message + 1, static_cast<uint8_t>(c.ok + 1), {0xA5});
        EXPECT_EQ(c.call(&v), ERR_USB_READ);
        EXPECT_EQ(c.call(&v), ERR_USB_READ) << "no reply";
        EXPECT_EQ(v, 0x11);
    }
    unsigned char v = 0x11;
    // Status 74 alone is not enough. The reply must also contain the byte, or the read fails and v
    // is not written.
    reply(0x1307, 74, {});
    EXPECT_EQ(KX_OW_Read_Byte(1, 0, &v), ERR_USB_READ) << "a header without the byte";
    EXPECT_EQ(v, 0x11);
}

TEST_F(OneWireWire, CommonChecksInOrder) {
    unsigned char v = 0;
    // Several arguments are wrong at once to fix the order of the checks: the first argument, then
    // whether the adapter is open, then the pointer.
    EXPECT_EQ(KX_OW_Init(0, 0, nullptr), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(KX_OW_output_TX(3, 0), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(KX_OW_Read_Byte(1, 4, nullptr), ERR_NOT_OPEN);
    EXPECT_EQ(KX_OW_Write_Byte(1, 4, 0), ERR_NOT_OPEN);
    EXPECT_EQ(KX_OW_Init(1, 0, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(KX_OW_Read_Pin(1, 0, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(KX_OW_Read_Byte(1, 0, nullptr), ERR_PARAMETER_NULL);
    // All refusals above happen before anything is sent.
    EXPECT_TRUE(frames().empty());
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(KX_OW_Read_Byte(1, 0, &v), ERR_USB_WRITE);
    // The fault is injected anew for the second call, so that a read and a line command each meet
    // a failing send.
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(KX_OW_Set_Pin(1, 0, 0), ERR_USB_WRITE);
    // After a failed send neither call goes on to wait for an answer.
    EXPECT_TRUE(transfers(sim::Op::BulkRead).empty());
}

}  // namespace
