// SDI-12 response CRC (sdi12crc.h). The working texts are 512-byte heap
// arrays owned by the object; every copy into them is bounded by that size.

// The self-test reports through assert in every build.
#undef NDEBUG
#include "sdi12crc.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kText = sdi12CRC::MAX_D_COMMAND_RESPONSE_SIZE;

char* new_text(size_t n) {
    char* t = new char[n];
    t[0] = sdi12CRC::END_STRING;
    return t;
}

// Copies s into a working text; false (and an empty text) when s with its
// terminator does not fit.
bool copy_text(char* to, const char* s) {
    // strnlen stops after 512 bytes, so a longer or unterminated s is not read further. 511
    // characters and their terminator just fit; 512 are refused.
    const size_t n = strnlen(s, kText);
    if (n >= kText) {
        to[0] = sdi12CRC::END_STRING;
        return false;
    }
    std::memcpy(to, s, n + 1);
    return true;
}

}  // namespace

sdi12CRC::sdi12CRC()
    : responseToDCommandWithoutCRC(new_text(kText)),
      responseToDCommandWithCRC(new_text(kText)),
      asciiCRC(new_text(ASCII_CRC_SIZE)),
      CRC(0) {}

sdi12CRC::~sdi12CRC() {
    delete[] responseToDCommandWithoutCRC;
    delete[] responseToDCommandWithCRC;
    delete[] asciiCRC;
}

// Works from the low end: each byte goes into the low half of crc, and each 1 bit shifted out
// folds in the polynomial. A lone byte 0x01 ends as 0xC0C1; an empty text gives 0.
void sdi12CRC::computeCRC() {
    uint16_t crc = 0;
    for (const char* p = responseToDCommandWithoutCRC; *p != END_STRING; ++p) {
        // The cast keeps a character of 0x80 or above from sign-extending into the upper half of
        // crc.
        crc = static_cast<uint16_t>(crc ^ static_cast<uint8_t>(*p));
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    CRC = crc;
}

// Splits CRC into 4, 6 and 6 bits. 0xFC5A gives 0xF, 0x31 and 0x1A, so the characters are 0x4F,
// 0x71, 0x5A: OqZ, which the self-test expects for 0+3.14.
void sdi12CRC::CRCToAscii() {
    asciiCRC[0] = static_cast<char>(0x40 | (CRC >> 12));
    asciiCRC[1] = static_cast<char>(0x40 | ((CRC >> 6) & 0x3F));
    asciiCRC[2] = static_cast<char>(0x40 | (CRC & 0x3F));
    asciiCRC[3] = END_STRING;
}

// Inverse of CRCToAscii. Anything but three characters, such as the empty text extractAsciiCRC
// leaves for a short response, yields 0.
void sdi12CRC::asciiToCRC() {
    if (std::strlen(asciiCRC) != 3) {
        CRC = 0;
        return;
    }
    const unsigned c1 = static_cast<uint8_t>(asciiCRC[0]), c2 = static_cast<uint8_t>(asciiCRC[1]),
                   c3 = static_cast<uint8_t>(asciiCRC[2]);
    // The 0x40 of the first character needs no mask: shifted by 12 it becomes bit 18, which the
    // 16-bit cast drops.
    CRC = static_cast<uint16_t>((c1 << 12) | ((c2 & ~0x40u) << 6) | (c3 & ~0x40u));
}

int sdi12CRC::hasCarriageReturnLineFeed(char* s) {
    const size_t n = std::strlen(s);
    return n >= 2 && s[n - 2] == CARRIAGE_RETURN && s[n - 1] == LINE_FEED;
}

void sdi12CRC::removeCarriageReturnLineFeed(char* s) {
    if (hasCarriageReturnLineFeed(s)) s[std::strlen(s) - 2] = END_STRING;
}

// Writes three bytes from the old terminator on; appendCRC makes sure of that room before it
// calls.
void sdi12CRC::appendCarriageReturnLineFeed(char* s) {
    const size_t n = std::strlen(s);
    s[n] = CARRIAGE_RETURN;
    s[n + 1] = LINE_FEED;
    s[n + 2] = END_STRING;
}

void sdi12CRC::appendAsciiCRC() {
    const size_t n = std::strlen(responseToDCommandWithoutCRC);
    std::memcpy(responseToDCommandWithCRC, responseToDCommandWithoutCRC, n);
    // The fourth byte copied is the terminator of asciiCRC, which ends the joined text.
    std::memcpy(responseToDCommandWithCRC + n, asciiCRC, 4);
}

void sdi12CRC::extractAsciiCRC() {
    const size_t n = std::strlen(responseToDCommandWithCRC);
    if (n < 3) {
        asciiCRC[0] = END_STRING;
        return;
    }
    std::memcpy(asciiCRC, responseToDCommandWithCRC + n - 3, 4);
}

void sdi12CRC::removeAsciiCRC(char* s) {
    const size_t n = std::strlen(s);
    if (n > 2) s[n - 3] = END_STRING;
}

void sdi12CRC::appendCRC(char* s) {
    // Cleared first so that a refused text cannot leave the previous result behind.
    responseToDCommandWithCRC[0] = END_STRING;
    if (!copy_text(responseToDCommandWithoutCRC, s)) {
        CRC = 0;
        return;
    }
    // The CRC covers only what precedes the line end, so CR LF is cut from the working copy and
    // put back after the CRC characters.
    const bool crlf = hasCarriageReturnLineFeed(responseToDCommandWithoutCRC);
    if (crlf) removeCarriageReturnLineFeed(responseToDCommandWithoutCRC);
    // Room for the three CRC characters, CR LF and the terminator.
    if (std::strlen(responseToDCommandWithoutCRC) + 3 + 2 + 1 > kText) {
        responseToDCommandWithoutCRC[0] = END_STRING;
        CRC = 0;
        return;
    }
    computeCRC();
    CRCToAscii();
    appendAsciiCRC();
    if (crlf) appendCarriageReturnLineFeed(responseToDCommandWithCRC);
}

int sdi12CRC::checkCRC(char* s) {
    if (!copy_text(responseToDCommandWithCRC, s)) {
        responseToDCommandWithoutCRC[0] = END_STRING;
        return 0;
    }
    removeCarriageReturnLineFeed(responseToDCommandWithCRC);
    extractAsciiCRC();
    asciiToCRC();
    // Saved because computeCRC overwrites the same field.
    const uint16_t received = CRC;
    removeAsciiCRC(responseToDCommandWithCRC);
    std::memcpy(responseToDCommandWithoutCRC, responseToDCommandWithCRC, std::strlen(responseToDCommandWithCRC) + 1);
    computeCRC();
    const uint16_t expected = CRC;
    // The line end and CRC were cut from this buffer in place, so s is copied in again; it fitted
    // before, so the result needs no check. CRC keeps the computed value, asciiCRC the received
    // characters.
    copy_text(responseToDCommandWithCRC, s);
    return received == expected ? 1 : 0;
}

// Overwrites the working texts and CRC of the object, so earlier results are lost.
void sdi12CRC::test() {
    char* text = new char[kText];
    char* expect = new char[kText];
    const char* const inputs[] = {"", "0+3.14", "0+3.14+2.718+1.414", "0+1.11+2.22+3.33+4.44+5.55+6.66"};
    const char* const outputs[] = {"@@@", "0+3.14OqZ", "0+3.14+2.718+1.414Ipz", "0+1.11+2.22+3.33+4.44+5.55+6.66I]q"};
    for (int i = 0; i < 4; ++i) {
        std::strcpy(text, inputs[i]);
        appendCRC(text);
        assert(std::strcmp(responseToDCommandWithCRC, outputs[i]) == 0);
        std::strcpy(text, inputs[i]);
        std::strcat(text, "\r\n");
        std::strcpy(expect, outputs[i]);
        std::strcat(expect, "\r\n");
        appendCRC(text);
        assert(std::strcmp(responseToDCommandWithCRC, expect) == 0);
    }
    const char* const valid[] = {"0+3.14OqZ",    "0+3.14+2.718+1.414Ipz", "0+1.11+2.22+3.33+4.44+5.55+6.66I]q",
                                 "0+3.14+2.718IWO", "0+2.718Gbc",          "0+1.414GtW"};
    for (const char* v : valid) {
        std::strcpy(text, v);
        assert(checkCRC(text));
        std::strcat(text, "\r\n");
        assert(checkCRC(text));
    }
    // v is 32 bits wide because a 16-bit counter would wrap from 0xFFFF to 0 and never end the
    // loop.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        CRC = static_cast<uint16_t>(v);
        CRCToAscii();
        asciiToCRC();
        assert(CRC == v);
    }
    delete[] text;
    delete[] expect;
}
