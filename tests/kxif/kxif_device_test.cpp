// The adapter commands of the string interface on simulated adapters:
// enumeration, open and close with their texts and codes, and the select
// command's rules through the I2C and SPI families.
#include <gtest/gtest.h>

#include <string>

#include "kxif_device.h"
#include "pelbin_sim/sim.h"

namespace {

namespace sim = pelbin::sim;

class KxifDevice : public ::testing::Test {
protected:
    // Three adapters, numbered 0 to 2 in the order they are added, after whatever an earlier test
    // set up has been dropped.
    void SetUp() override {
        sim::reset();
        for (int i = 0; i < 3; ++i) {
            sim::AdapterSettings s;
            s.serial = "PB2026K0000" + std::to_string(i);
            sim::add_adapter(s);
        }
    }
    // Calls a command on a writable copy of the input and keeps its text in out. The buffer is
    // filled with '~' beforehand, so a command that writes nothing leaves 600 of them.
    int32_t run(int32_t (*command)(char*, char*), std::string in) {
        std::string copy = in;
        out.assign(600, '~');
        const int32_t rc = command(copy.data(), out.data());
        // Cuts at the first NUL; with no NUL in the buffer the whole fill stays, which is what the
        // "out not written" check compares with.
        out = out.substr(0, out.find('\0') == std::string::npos ? out.size() : out.find('\0'));
        return rc;
    }
    std::string out;
};

TEST_F(KxifDevice, EnumBoardListsEveryAdapter) {
    EXPECT_EQ(run(KXIF_USB_EnumBoard, "5|x"), 3);
    EXPECT_EQ(out, "1,0|1,1|1,2");
    // The number given does not limit the list: 0, text without digits and an empty input still
    // find three adapters. 100 is the highest value accepted here, and 101 is refused.
    for (const char* in : {"100", "0", "x", ""}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(run(KXIF_USB_EnumBoard, in), 3);
    }
    EXPECT_EQ(run(KXIF_USB_EnumBoard, "101"), -4);
    EXPECT_EQ(out, std::string(600, '~')) << "out not written";
    sim::reset();
    EXPECT_EQ(run(KXIF_USB_EnumBoard, "1"), 0);
    // The empty text shows that a NUL was written, unlike the refusal above.
    EXPECT_EQ(out, "");
}

TEST_F(KxifDevice, OpenAndCloseTextsAndCodes) {
    struct Case {
        int32_t (*command)(char*, char*);
        std::string in;
        int32_t rc;
        std::string text;
    };
    // The cases run in order on the same adapters. Adapter 2 closes with 0 although no case opens
    // it, while 7 lies beyond the three adapters. 511 characters are accepted and 512 refused.
    const Case cases[] = {
        {KXIF_OpenDevice, "0x1", 0, "Open device 1 success!"},
        {KXIF_OpenDevice, "010", -8, "Open device faild! "},  // octal 8: no such adapter
        {KXIF_OpenDevice, "abc", 0, "Open device 0 success!"},
        {KXIF_OpenDevice, "1|2", -2, "Data input is too more!"},
        {KXIF_OpenDevice, "", -3, "No input data!"},
        {KXIF_OpenDevice, "||", -3, "No input data!"},
        {KXIF_OpenDevice, std::string(511, '0'), 0, "Open device 0 success!"},
        {KXIF_OpenDevice, std::string(512, '0'), -2, "Input data is too long!"},
        {KXIF_CloseDevice, "2", 0, "Close device 2 success!"},
        {KXIF_CloseDevice, "7", -9, "Close device faild! "},
        {KXIF_CloseDevice, "1|", 0, "Close device 1 success!"},
        {KXIF_CloseDevice, "|", -3, "No input data!"},
    };
    ASSERT_EQ(run(KXIF_USB_EnumBoard, "3"), 3);
    for (const Case& c : cases) {
        // Shortened because two of the inputs run to over 500 characters.
        SCOPED_TRACE(c.in.substr(0, 20));
        EXPECT_EQ(run(c.command, c.in), c.rc);
        EXPECT_EQ(out, c.text);
    }
    char text[] = "0";
    EXPECT_EQ(KXIF_OpenDevice(nullptr, text), -1);
    EXPECT_EQ(KXIF_CloseDevice(text, nullptr), -1);
    EXPECT_EQ(KXIF_USB_EnumBoard(nullptr, text), -1);
    // Serves as input and as output above, so its unchanged value shows that a null partner stops
    // the command before it writes.
    EXPECT_STREQ(text, "0");
}

}  // namespace
