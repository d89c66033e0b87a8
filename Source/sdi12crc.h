/* The CRC of SDI-12 responses and its three-character ASCII form: a 16-bit
   CRC with the reflected polynomial 0xA001, initial value 0, over every
   character before the CRC; the characters are 0x40 | bits 15-12,
   0x40 | bits 11-6 and 0x40 | bits 5-0. C++ only; the header compiles as
   C99 to nothing. */
#ifndef PELBIN_SDI12CRC_H
#define PELBIN_SDI12CRC_H

#include "stdafx.h"

#ifdef __cplusplus

#include <cstdint>

class sdi12CRC {
public:
    static constexpr int ASCII_CRC_SIZE = 4;
    static constexpr char CARRIAGE_RETURN = 13;
    static constexpr char LINE_FEED = 10;
    static constexpr char END_STRING = 0;
    static constexpr int MAX_D_COMMAND_RESPONSE_SIZE = 512;

    PELBIN_API sdi12CRC();
    PELBIN_API ~sdi12CRC();
    sdi12CRC(const sdi12CRC&) = delete;
    sdi12CRC& operator=(const sdi12CRC&) = delete;

    /* Leaves s with its CRC appended in responseToDCommandWithCRC (a trailing
       CR LF stays last); s is not changed. A text that would not fit the
       512-byte working texts with its CRC and CR LF (more than 506
       characters before the CR LF) leaves both working texts empty and CRC
       0. */
    PELBIN_API void appendCRC(char* s);
    /* Nonzero when the last three characters of s (before a trailing CR LF)
       are the CRC of the characters before them; responseToDCommandWithCRC
       holds s afterwards. A text longer than 511 characters is not checked:
       0, and the working texts are left empty. */
    PELBIN_API int checkCRC(char* s);
    /* The built-in self-test; a failing check stops the program with the
       standard assertion report. */
    PELBIN_API void test();

    char* responseToDCommandWithoutCRC;
    char* responseToDCommandWithCRC;
    char* asciiCRC;
    uint16_t CRC;

private:
    void appendAsciiCRC();
    void appendCarriageReturnLineFeed(char* s);
    void asciiToCRC();
    void computeCRC();
    void CRCToAscii();
    void extractAsciiCRC();
    int hasCarriageReturnLineFeed(char* s);
    void removeAsciiCRC(char* s);
    void removeCarriageReturnLineFeed(char* s);
};

#endif

#endif
