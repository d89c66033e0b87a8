/*
 * Turns command text into fields and results back into text. Input is copied when the caller's
 * buffer must stay intact, then cut at the separators into pointers into that same buffer, so the
 * fields live only as long as it does. Output goes through a cursor that rests on the last NUL,
 * which lets successive writes join up; it knows no buffer size, so callers must provide the room.
 * Device selection combines both halves with a lookup in the adapter registry.
 */
#include "kxif_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kx_bootloader.h"
#include "lock.h"
#include "usb_list.h"

namespace kxif {
namespace {

constexpr char kSeparator = '|';
constexpr char kHex[] = "0123456789ABCDEF";

// An open adapter at index n: a registry entry with a USB handle.
bool board_open(int32_t n) {
    // Held across the lookup and the handle test, since the node belongs to the shared registry.
    // The answer is a snapshot: the mutex is free again on return.
    std::lock_guard<std::mutex> guard(list_mutex());
    const kx_list* node = list_post_locked(n);
    return node != nullptr && node->pDevHandle != nullptr;
}

}  // namespace

bool copy_input(const char* in, char* buf, size_t capacity) {
    const size_t n = strnlen(in, capacity);
    // Reaching capacity means no NUL was found in range: with 512, a text of 511 characters fits
    // and one of 512 is refused.
    if (n >= capacity) return false;
    std::memcpy(buf, in, n + 1);
    return true;
}

Split Fields::split(char* text, size_t min) {
    count_ = 0;
    char* p = text;
    for (;;) {
        while (*p == kSeparator) ++p;
        if (*p == '\0') break;
        // Tested before the store, so no slot past max_ is written. With max_ 2, "1|2|3" stores
        // two fields and stops at the "3".
        if (count_ == max_) return Split::TooMany;
        slots_[count_++] = p;
        while (*p != '\0' && *p != kSeparator) ++p;
        if (*p == '\0') break;
        *p++ = '\0';
    }
    if (count_ == 0) return Split::None;
    return count_ < min ? Split::TooFew : Split::Ok;
}

Out& Out::text(const char* s) {
    const size_t n = std::strlen(s);
    // Copies the NUL as well; the cursor then stops on it, and the next write replaces it.
    std::memcpy(p_, s, n + 1);
    p_ += n;
    return *this;
}

Out& Out::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // Message texts are short and bounded by their formats.
    const int n = std::vsprintf(p_, fmt, args);
    va_end(args);
    if (n > 0) p_ += n;
    return *this;
}

// Takes 5 * n characters including the NUL: bytes 0x0A and 0xFF give "0x0A|0xFF". With n 0 only
// the NUL is written.
Out& Out::byte_list(const uint8_t* bytes, size_t n) {
    char* p = p_;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) *p++ = kSeparator;
        *p++ = '0';
        *p++ = 'x';
        *p++ = kHex[bytes[i] >> 4];
        *p++ = kHex[bytes[i] & 0xF];
    }
    *p = '\0';
    p_ = p;
    return *this;
}

Out& Out::sample_list(const uint16_t* samples, size_t n) {
    char* p = p_;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) *p++ = kSeparator;
        *p++ = '0';
        *p++ = 'x';
        // Highest digit first: 0x0A3F yields 0, A, 3, F at shifts 12, 8, 4 and 0.
        for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(samples[i] >> shift) & 0xF];
    }
    *p = '\0';
    p_ = p;
    return *this;
}

Out& Out::bit_string(const uint8_t* bytes, size_t bits) {
    char* p = p_;
    // With bits 10, the first byte gives eight characters and the second only its top two bits.
    for (size_t i = 0; i < bits; ++i) *p++ = (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    *p = '\0';
    p_ = p;
    return *this;
}

int32_t take_fields(const char* in, char* copy, size_t capacity, Fields& f, size_t min, const InputTexts& texts,
                    Out& o) {
    if (!copy_input(in, copy, capacity)) {
        o.text(TEXT_TOO_LONG);
        return ERR_INPUT_DATA_TOO_MUCH;
    }
    return split_fields(copy, f, min, texts, o);
}

int32_t split_fields(char* text, Fields& f, size_t min, const InputTexts& texts, Out& o) {
    const char* answer = nullptr;
    int32_t rc = ERR_SUCCESS;
    switch (f.split(text, min)) {
        case Split::None:
            answer = texts.none;
            rc = ERR_INPUT_DATA_TOO_LESS;
            break;
        case Split::TooFew:
            answer = texts.too_few;
            rc = ERR_INPUT_DATA_TOO_LESS;
            break;
        case Split::TooMany:
            answer = texts.too_many;
            rc = ERR_INPUT_DATA_TOO_MUCH;
            break;
        case Split::Ok:
            break;
    }
    // A null text still returns its error code but leaves out untouched.
    if (answer != nullptr) o.text(answer);
    return rc;
}

int32_t select_device(char* in, char* out, int32_t* device_number, bool with_lock) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    static constexpr InputTexts kTexts{"please input data!", "please input data!", "input data is too more!"};
    char* slots[2];
    Fields fields(slots, 1);
    Out o(out);
    const int32_t refused = split_fields(in, fields, 1, kTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    // Kept because the selection changes below, and unlock must get the index that lock got: a
    // switch from 0 to 3 locks and unlocks 0.
    const int32_t held = *device_number;
    if (with_lock) lock(held);
    int32_t n = number<int32_t>(fields[0]);
    // Larger numbers are looked up and reported as 99, so 150 answers about device 99.
    if (n > 99) n = 99;
    int32_t rc = ERR_SUCCESS;
    // A refused index does not keep the former selection; it falls back to 0.
    if (board_open(n)) {
        *device_number = n;
        o.format("Select device %d success!", n);
    } else {
        *device_number = 0;
        o.format("Device %d isn't exist or isn't opened!", n);
        rc = ERR_SELECT_DEVICE;
    }
    if (with_lock) unlock(held);
    return rc;
}

}  // namespace kxif
