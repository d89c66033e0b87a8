// The conventions every string command shares: the input copy, field
// splitting at "|" with strtok's semantics and a window of field counts,
// number conversion as strtol with base 0, and an output cursor that writes
// the list forms in linear time. Commands own their buffers (static arrays);
// nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kxif {

// The text for input longer than a command's copy buffer, with -2.
inline constexpr const char* TEXT_TOO_LONG = "Input data is too long!";

// Copies the NUL-terminated `in` into buf (capacity bytes, terminator
// included). False, with nothing copied, when it does not fit; the scan
// stops at the capacity.
bool copy_input(const char* in, char* buf, size_t capacity);

// How a split ended.
enum class Split {
    Ok,       // count within the window
    None,     // no field at all
    TooFew,   // fewer than the lower bound
    TooMany,  // more than the upper bound: scanning stopped there
};

// Fields of a text, split in place: each separator that ends a field
// becomes a NUL, as strtok does. `slots` holds at least max + 1 pointers.
class Fields {
public:
    Fields(char** slots, size_t max) : slots_(slots), max_(max) {}
    Split split(char* text, size_t min);
    size_t size() const { return count_; }
    const char* operator[](size_t i) const { return slots_[i]; }

private:
    char** slots_;
    size_t max_;
    size_t count_ = 0;
};

// A field converted as strtol(field, nullptr, 0) and narrowed to T,
// keeping the low-order bits.
template <class T>
T number(const char* field) {
    return static_cast<T>(std::strtol(field, nullptr, 0));
}

// Writes the output text at a cursor; every write leaves it terminated.
// Nothing is written before the first write, so an outcome that writes no
// text leaves the caller's buffer as it was.
class Out {
public:
    explicit Out(char* out) : p_(out) {}
    // Writes text as it stands.
    Out& text(const char* s);
    // printf-style message text.
    Out& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // "0x%02X" elements joined by "|".
    Out& byte_list(const uint8_t* bytes, size_t n);
    // "0x%04X" elements joined by "|".
    Out& sample_list(const uint16_t* samples, size_t n);
    // One "1" or "0" per bit, most significant bit of each byte first,
    // `bits` characters in all.
    Out& bit_string(const uint8_t* bytes, size_t bits);
    char* end() const { return p_; }

private:
    char* p_;
};

// The texts a command answers its input errors with; null: no text, out
// stays as it was.
struct InputTexts {
    const char* none;      // no field at all
    const char* too_few;   // fewer fields than the lower bound
    const char* too_many;  // more fields than the upper bound
};

// Copies `in` into copy (capacity bytes; nothing copied when it does not
// fit: TEXT_TOO_LONG, -2) and splits the copy into f with lower bound min.
// 0 when the fields are ready; else the text is written to o and -3 (none,
// too few) or -2 (too many) returned.
int32_t take_fields(const char* in, char* copy, size_t capacity, Fields& f, size_t min, const InputTexts& texts,
                    Out& o);

// The same for commands that split the caller's text in place.
int32_t split_fields(char* text, Fields& f, size_t min, const InputTexts& texts, Out& o);

// The shared select command: sets *device_number to the adapter named by
// the one field of `in` (split in place), when it is open. with_lock takes
// the library lock, with the family's current selection, while the
// selection is looked up and changed.
int32_t select_device(char* in, char* out, int32_t* device_number, bool with_lock);

}  // namespace kxif
