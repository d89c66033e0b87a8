// SDI-12 calls against a scripted adapter: parity of the command
// characters, the response cut at CR LF, the CRC check and the codes.
#include <cstring>
#include <string>

#include "ControlSDI.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

class SdiWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        start([] { return SDI_ScanDevice(1) == 1 && SDI_OpenDevice(1, 0, 0) == ERR_SUCCESS; });
        // The filler 0x7E makes every byte the library writes visible. It also means that respond
        // holds no NUL until a response is stored.
        std::memset(respond, 0x7E, sizeof respond);
    }
    // A reply read as header, then payload.
    static void response(uint8_t status, const std::string& text) {
        // The library reads the header and the payload in two transfers, so they are queued as two
        // answers. The length is sent highest byte first: 600 characters give 0x02, 0x58. An empty
        // text has no second answer.
        const size_t n = text.size();
        answer({0, 0, 0x0F, 0x03, status, uint8_t(n >> 8), uint8_t(n)});
        if (n > 0) answer(Bytes(text.begin(), text.end()));
    }
    int32_t send(const char* command, uint8_t check = 0) {
        return SDI_SendCmd(1, 0, 0, reinterpret_cast<uint8_t*>(const_cast<char*>(command)), respond, check);
    }
    // Call this only after a response has been stored, since the filler alone has no terminating
    // NUL to stop at.
    std::string responded() const { return reinterpret_cast<const char*>(respond); }
    // Large enough for the 600-character response below and its NUL.
    uint8_t respond[700];
};

TEST_F(SdiWire, InitAndItsStatus) {
    status(6);
    EXPECT_EQ(SDI_InitSDI(1, 0, 1), 0);
    EXPECT_EQ(only_frame().message, 0x0F00u);
    EXPECT_EQ(only_frame().payload, Bytes{1});
    // Just one status is queued because only the next call is sent. The three after it are refused
    // for the port, the device and the unopened adapter.
    status(7);
    EXPECT_EQ(SDI_InitSDI(2, 0, 0), ERR_EXECUTE_CMD);
    EXPECT_EQ(SDI_InitSDI(1, 0, 2), ERR_DATA_FORMAT);
    EXPECT_EQ(SDI_InitSDI(3, 0, 0), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(SDI_InitSDI(1, 1, 0), ERR_NOT_OPEN);
}

TEST_F(SdiWire, CommandCharactersCarryEvenParity) {
    response(6, "00013\r\n");
    ASSERT_EQ(send("0M!"), 0);
    EXPECT_EQ(only_frame().message, 0x0F02u);
    // The first byte is the port. 0x30, 0x4D and 0x21 already have an even number of set bits, so
    // they travel unchanged.
    EXPECT_EQ(only_frame().payload, (Bytes{0x00, 0x30, 0x4D, 0x21}));
    EXPECT_EQ(responded(), "00013\r\n");
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 2u) << "header, then payload";
    EXPECT_EQ(reads[0].size, 7);
    EXPECT_EQ(reads[0].timeout, 1000);
    // The second read asks for exactly the length given in the header, here the seven characters
    // of 00013 and CR LF.
    EXPECT_EQ(reads[1].size, 7);

    mark();
    response(6, "1\r\n");
    ASSERT_EQ(send("1I!xyz"), 0);
    // The top bit makes the count even: 0x31 has three bits set and becomes 0xB1, and 0x49 becomes
    // 0xC9. The command ends at its exclamation mark.
    EXPECT_EQ(only_frame().payload, (Bytes{0x00, 0xB1, 0xC9, 0x21})) << "'1' and 'I' have odd bit counts; xyz stays";
}

TEST_F(SdiWire, ResponsesAreCutAtTheFirstCrLf) {
    response(6, "0+3.14\r\nrest");
    ASSERT_EQ(send("0D0!"), 0);
    EXPECT_EQ(responded(), "0+3.14\r\n");
    // Eight characters are kept and the NUL goes to index 8, so index 9 must still hold the
    // filler.
    EXPECT_EQ(respond[9], 0x7E) << "nothing past the NUL";

    const struct {
        uint8_t status;
        std::string text;
        int32_t rc;
    } failures[] = {{7, "0\r\n", ERR_EXECUTE_CMD}, {6, "0", ERR_EXECUTE_CMD}, {6, "0+1\n\r", ERR_NO_DATA}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.text);
        // Refilled for each case, because an earlier success has written to the buffer.
        std::memset(respond, 0x7E, sizeof respond);
        response(f.status, f.text);
        EXPECT_EQ(send("0D0!"), f.rc);
        EXPECT_EQ(respond[0], 0x7E) << "untouched";
    }
    EXPECT_EQ(send("0D0!"), ERR_USB_WRITE) << "no reply: reported as a failed send";
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    // A real send failure gives the same code as the missing reply above, so ERR_USB_WRITE does
    // not tell whether the command went out.
    EXPECT_EQ(send("0D0!"), ERR_USB_WRITE);
    EXPECT_EQ(respond[0], 0x7E);
}

TEST_F(SdiWire, TheCrcCheckKeepsTheResponse) {
    response(6, "0+3.14OqZ\r\n");
    EXPECT_EQ(send("0D0!", 1), 0);
    // The value changed from 3.14 to 3.15 while the CRC stayed, so the check must fail.
    response(6, "0+3.15OqZ\r\n");
    EXPECT_EQ(send("0D0!", 1), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(responded(), "0+3.15OqZ\r\n");
    response(6, "0+3.15OqZ\r\n");
    EXPECT_EQ(send("0D0!", 0), 0) << "not checked";
    // 600 characters: cannot be checked in a 512-byte text.
    response(6, std::string(598, '1') + "\r\n");
    EXPECT_EQ(send("0D0!", 1), ERR_DEVICE_NOT_AVAILABLE);
    // The limit applies to the check alone. The caller still gets all 600 characters along with
    // the error.
    EXPECT_EQ(responded().size(), 600u);
}

TEST_F(SdiWire, CommandChecksInOrder) {
    uint8_t cmd[] = "0M!";
    // Arguments are made valid one at a time to fix the order: device, open adapter, port,
    // pointers, then the command text itself.
    EXPECT_EQ(SDI_SendCmd(0, 0, 0, nullptr, nullptr, 0), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(SDI_SendCmd(1, 3, 0, nullptr, nullptr, 0), ERR_NOT_OPEN);
    EXPECT_EQ(SDI_SendCmd(1, 0, 2, nullptr, nullptr, 0), ERR_DATA_FORMAT);
    EXPECT_EQ(SDI_SendCmd(1, 0, 1, cmd, nullptr, 0), ERR_PARAMETER_NULL);
    EXPECT_EQ(send("0M"), ERR_DATA_FORMAT) << "no '!'";
    // 510 characters and the closing mark give 511, and with the port byte in front the payload is
    // 512 bytes.
    std::string longest(510, 'x');
    longest += '!';
    std::string too_long = "x" + longest;
    // This text does end in an exclamation mark, so it is the length that refuses it.
    EXPECT_EQ(send(too_long.c_str()), ERR_DATA_FORMAT) << "512 characters";
    EXPECT_TRUE(frames().empty());
    response(6, "0\r\n");
    EXPECT_EQ(send(longest.c_str()), 0) << "511 characters travel whole";
    EXPECT_EQ(only_frame().payload.size(), 512u);
}

}  // namespace
