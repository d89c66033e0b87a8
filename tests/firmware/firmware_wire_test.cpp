// The bootloader client against a scripted adapter: the limits 58, 512 and
// 47, the request payloads, the answers and the record after each call.
#include <functional>
#include <string>

#include "dllmain.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// Opens board 0 and ties the record d to both buffers once, so a test sets just the length, the
// identifier or the packet number before a call.
class FirmwareWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        start([this] {
            d.deviceNumber = 0;
            return KX_BL_OpenDevice(&d) == 0;
        });
        d.p_sendDataBuff = out;
        d.p_getDataBuff = in;
        // The bytes count up and start again at index 256, so a payload taken from the wrong
        // offset no longer matches. 600 bytes cover the longest request below.
        for (int i = 0; i < 600; ++i) out[i] = static_cast<uint8_t>(i);
    }
    // Fills the payload to 505 bytes, which with the 7-byte header makes the 512 bytes the client
    // asks for.
    static void padded(uint32_t message, uint8_t status, Bytes payload) {
        payload.resize(505, 0);
        reply(message, status, payload);
    }
    BL_DATA d{};
    uint8_t out[600];
    uint8_t in[505] = {};
};

TEST_F(FirmwareWire, OpenNeedsABoard) {
    BL_DATA other{};
    other.deviceNumber = 3;
    EXPECT_EQ(KX_BL_OpenDevice(&other), ERR_OPEN_DEVICE);
    EXPECT_EQ(KX_BL_OpenDevice(nullptr), ERR_OPEN_DEVICE);
}

TEST_F(FirmwareWire, TransfersAndTheirLimits) {
    struct Case {
        std::string what;
        std::function<int32_t(BL_DATA*)> call;
        uint32_t message;
        int32_t limit;
        bool status_answer;
    };
    const Case cases[] = {
        {"hex piece", KX_BL_TranHexFile, 0x0802, 58, false},
        {"bin block", KX_BL_TranBinFile, 0x0804, 512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        // One byte too many gives 1 before anything is sent, so no answer is queued: one left over
        // would reach the next call.
        d.dataLenght = c.limit + 1;
        EXPECT_EQ(c.call(&d), 1);
        EXPECT_TRUE(frames().empty()) << "nothing sent";

        d.dataLenght = c.limit;
        d.msg.PackNum = 7;
        // The bin block is answered by a lone status byte, the hex piece by a whole frame whose
        // identifier is the request's plus one, 0x0803 for 0x0802.
        if (c.status_answer)
            status(2);
        else
            padded(c.message + 1, 2, {0xC0, 0xDE});
        EXPECT_EQ(c.call(&d), 0);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.pack, 7) << "the caller's packet number";
        EXPECT_EQ(f.payload, Bytes(out, out + c.limit));
        EXPECT_EQ(d.msg.status, 2);
        const auto reads = transfers(sim::Op::BulkRead);
        ASSERT_EQ(reads.size(), 1u);
        if (c.status_answer) {
            EXPECT_EQ(reads[0].size, 1);
        } else {
            EXPECT_EQ(reads[0].size, 512);
            EXPECT_EQ(reads[0].timeout, 5000);
            // The caller's buffer receives the payload without its header, so the second payload
            // byte, 0xDE, is at index 1.
            EXPECT_EQ(in[1], 0xDE);
            EXPECT_EQ(d.msg.message, static_cast<int32_t>(c.message + 1));
        }
    }
}

TEST_F(FirmwareWire, FirmwareInformationHasNoLimit) {
    d.dataLenght = 0;
    padded(0x0801, 2, {'B', 'L', 0, 3});
    EXPECT_EQ(KX_BL_GetFirmware(&d), 0);
    EXPECT_EQ(only_frame().message, 0x0800u);
    EXPECT_TRUE(only_frame().payload.empty()) << "a bare 7-byte request";
    EXPECT_EQ(transfers(sim::Op::BulkWrite).at(0).size, 7);
    EXPECT_EQ(in[3], 3);
    mark();
    // 600 is above both transfer limits, yet the whole buffer goes out.
    d.dataLenght = 600;
    padded(0x0801, 2, {});
    EXPECT_EQ(KX_BL_GetFirmware(&d), 0);
    EXPECT_EQ(only_frame().payload.size(), 600u);
}

TEST_F(FirmwareWire, CommandsCarryTheirIdentifierFirst) {
    d.CmdID = 5;
    d.p_sendDataBuff[0] = 1;
    d.p_sendDataBuff[1] = 2;
    d.dataLenght = 2;
    d.msg.PackNum = 9;
    padded(0x0901, 2, {});
    EXPECT_EQ(KX_BL_ExecuteCmd(&d), 0);
    EXPECT_EQ(only_frame().message, 0x0900u);
    // The 9 set in the record is not sent, unlike the packet number of a transfer.
    EXPECT_EQ(only_frame().pack, 0);
    EXPECT_EQ(only_frame().payload, (Bytes{0, 0, 0, 5, 1, 2}));
    mark();
    d.dataLenght = 48;
    EXPECT_EQ(KX_BL_ExecuteCmd(&d), 1);
    EXPECT_TRUE(frames().empty());
    // 47 data bytes behind the four identifier bytes make the 51 checked below; the leading 0xA1
    // shows that the high byte goes first.
    d.dataLenght = 47;
    d.CmdID = 0xA1B2C3D4;
    padded(0x0901, 2, {});
    EXPECT_EQ(KX_BL_ExecuteCmd(&d), 0);
    EXPECT_EQ(only_frame().payload.size(), 51u);
    EXPECT_EQ(only_frame().payload[0], 0xA1);
}

TEST_F(FirmwareWire, FailuresAreTwoAndLeaveTheAnswerInTheRecord) {
    d.dataLenght = 4;
    status(3);
    EXPECT_EQ(KX_BL_TranBinFile(&d), 2);
    EXPECT_EQ(d.msg.status, 3);
    padded(0x0803, 9, {});
    EXPECT_EQ(KX_BL_TranHexFile(&d), 2);
    EXPECT_EQ(d.msg.status, 9);
    // Nothing is queued for this call, and the record must not keep the identifier of an earlier
    // answer.
    EXPECT_EQ(KX_BL_TranHexFile(&d), 2) << "no reply";
    EXPECT_EQ(d.msg.message, 0);
    // A bare header with status 2, but 7 bytes where 512 are expected; the record then reads as if
    // nothing had come.
    answer({0, 0, 8, 3, 2, 0, 0});
    EXPECT_EQ(KX_BL_ExecuteCmd(&d), 2) << "a reply of the wrong length";
    EXPECT_EQ(d.msg.message, 0);
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(KX_BL_GetFirmware(&d), 2);
    // A negative length gives 2, the code of a failed call, whereas a length above the limit gives
    // 1.
    d.dataLenght = -1;
    EXPECT_EQ(KX_BL_TranBinFile(&d), 2);
    EXPECT_EQ(KX_BL_ExecuteCmd(&d), 2);
    EXPECT_EQ(KX_BL_GetFirmware(nullptr), 2);
    EXPECT_EQ(KX_BL_ExecuteCmd(nullptr), 2);
}

}  // namespace
