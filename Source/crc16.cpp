// Table-driven CRC-16 with polynomial 0x1021, most significant bit first.
#include "crc16.h"

#include <array>

namespace {

// Entry i is the CRC of the byte i with initial value 0.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i << 8;
        for (int bit = 0; bit < 8; ++bit) v = (v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1;
        t[i] = static_cast<uint16_t>(v);
    }
    return t;
}

constexpr std::array<uint16_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x1021 && kTable[255] == 0x1EF0, "the standard table of polynomial 0x1021");

}  // namespace

uint16_t crc16_ccitt(const uint8_t* buf, int32_t len) {
    uint16_t crc = 0;
    if (buf == nullptr) return crc;
    for (int32_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ buf[i]) & 0xFF]);
    return crc;
}
