// The SDI-12 response CRC: known vectors, the CR LF handling, the built-in
// self-test, and texts too long for the working texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sdi12crc.h"

namespace {

struct Case {
    std::string text;
    std::string with_crc;
};

TEST(Sdi12Crc, AppendCrcKnownVectors) {
    // An empty text has CRC 0, which is written as @@@: each character is 0x40 plus a group of CRC
    // bits.
    const Case cases[] = {
        {"", "@@@"},
        {"0+3.14", "0+3.14OqZ"},
        {"0+3.14+2.718+1.414", "0+3.14+2.718+1.414Ipz"},
        {"abc", "abcI\\x"},
        {"0+1.11+2.22+3.33+4.44+5.55+6.66", "0+1.11+2.22+3.33+4.44+5.55+6.66I]q"},
    };
    // One object serves all cases, so every call must start afresh and leave nothing of the longer
    // text before.
    sdi12CRC crc;
    for (const Case& c : cases) {
        std::string in = c.text;
        crc.appendCRC(in.data());
        EXPECT_EQ(std::string(crc.responseToDCommandWithCRC), c.with_crc);
        EXPECT_EQ(in, c.text) << "the input is not changed";
        in = c.text + "\r\n";
        // CR LF takes no part in the CRC. It is set aside and put back after the three characters,
        // so both forms get the same CRC.
        crc.appendCRC(in.data());
        EXPECT_EQ(std::string(crc.responseToDCommandWithCRC), c.with_crc + "\r\n");
    }
    std::string abc = "abc";
    crc.appendCRC(abc.data());
    // 0x9738 splits into 4, 6 and 6 bits: 9, 0x1C and 0x38. Adding 0x40 to each gives 0x49, 0x5C
    // and 0x78, the characters I, backslash and x.
    EXPECT_EQ(crc.CRC, 0x9738);
    EXPECT_EQ(std::string(crc.asciiCRC), "I\\x");
}

TEST(Sdi12Crc, CheckCrc) {
    sdi12CRC crc;
    // An empty text and a bare CR LF count as valid, so a nonzero result does not prove that data
    // arrived.
    for (std::string ok : {"0+3.14OqZ", "0+3.14+2.718IWO", "0+2.718Gbc", "0+1.414GtW", "", "\r\n", "0+3.14OqZ\r\n"}) {
        SCOPED_TRACE(ok);
        EXPECT_NE(crc.checkCRC(ok.data()), 0);
        EXPECT_EQ(std::string(crc.responseToDCommandWithCRC), ok) << "holds the input again";
    }
    // These cover a changed value, a changed CRC, no CRC, a text shorter than a CRC, and a lone
    // LF, which is not taken as a line end.
    for (std::string bad : {"0+3.15OqZ", "0+3.14OqY", "0+3.14", "Oq", "0+3.14OqZ\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(crc.checkCRC(bad.data()), 0);
    }
}

TEST(Sdi12Crc, TheSelfTestPasses) {
    sdi12CRC crc;
    crc.test();
}

TEST(Sdi12Crc, TextsTooLongForTheWorkingTextsAreRefused) {
    sdi12CRC crc;
    // 506 is the longest text accepted: with three CRC characters, CR LF and the NUL it fills 512
    // bytes.
    std::string fits(506, '1');
    crc.appendCRC(fits.data());
    EXPECT_EQ(std::strlen(crc.responseToDCommandWithCRC), 509u);
    fits += "\r\n";
    crc.appendCRC(fits.data());
    EXPECT_EQ(std::strlen(crc.responseToDCommandWithCRC), 511u) << "CRC and CR LF fit";
    // Room for CR LF is counted even when the text has none, so 507 is already refused: 507 + 3 +
    // 2 + 1 is 513.
    std::string too_long(507, '1');
    crc.appendCRC(too_long.data());
    // A refusal empties the result and zeroes the CRC, so the 511 characters of the call before
    // cannot be mistaken for a new answer.
    EXPECT_STREQ(crc.responseToDCommandWithCRC, "");
    EXPECT_EQ(crc.CRC, 0);
    std::string huge(5000, '1');
    crc.appendCRC(huge.data());
    EXPECT_STREQ(crc.responseToDCommandWithCRC, "");
    EXPECT_EQ(crc.checkCRC(huge.data()), 0);
    EXPECT_STREQ(crc.responseToDCommandWithCRC, "");
}

}  // namespace
