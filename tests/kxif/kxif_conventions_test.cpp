// The shared conventions of the string commands, as tables: field
// splitting with its window, strtol conversion and narrowing, and the
// output list forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxif_text.h"

namespace {

using kxif::Split;

// The window: max is the number of slots handed to Fields, min the fewest fields that split
// accepts. The fields listed here are expected in the slots even when the result is a refusal:
// TooFew keeps what was found and TooMany keeps the first max fields.
struct SplitCase {
    std::string text;
    size_t min, max;
    Split result;
    std::vector<std::string> fields;
};

TEST(KxifFields, SplitLikeStrtokWithAWindow) {
    // A separator at the end starts no further field, so "a|b|c|" fits a window of 3 while
    // "a|b|c|d" does not. Spaces belong to the field.
    const SplitCase cases[] = {
        {"|1||2|", 1, 4, Split::Ok, {"1", "2"}},
        {"", 1, 4, Split::None, {}},
        {"|||", 1, 4, Split::None, {}},
        {" 1 | 2", 1, 4, Split::Ok, {" 1 ", " 2"}},
        {"a|b", 3, 4, Split::TooFew, {"a", "b"}},
        {"a|b|c|d", 1, 3, Split::TooMany, {"a", "b", "c"}},
        {"a|b|c|", 1, 3, Split::Ok, {"a", "b", "c"}},
        {"x", 1, 1, Split::Ok, {"x"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Splitting writes NULs into the text, so each case works on its own copy.
        std::string text = c.text;
        std::vector<char*> slots(c.max);
        kxif::Fields f(slots.data(), c.max);
        EXPECT_EQ(f.split(text.data(), c.min), c.result);
        // Must stop the test on a mismatch, because the loop below indexes the expected fields by
        // the actual count.
        ASSERT_EQ(f.size(), c.fields.size());
        for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(std::string(f[i]), c.fields[i]);
    }
    // In place: the separator that ended a field is now a NUL.
    char text[] = "3|";
    char* slot[1];
    kxif::Fields f(slot, 1);
    ASSERT_EQ(f.split(text, 1), Split::Ok);
    EXPECT_EQ(text[1], '\0');
}

TEST(KxifNumbers, StrtolBaseZeroNarrowed) {
    // Conversion stops at the first character that does not fit the base: "09" is read as octal
    // and gives 0, since 9 is no octal digit. Narrowing keeps the low bits, so 0x1FF becomes the
    // byte 0xFF.
    const struct {
        const char* field;
        long as_long;
        uint8_t as_byte;
    } cases[] = {
        {"0x1ff", 0x1FF, 0xFF}, {"-1", -1, 0xFF},  {"010", 8, 8},    {"0X1A", 26, 26}, {"abc", 0, 0},
        {" 12x", 12, 12},       {"+7", 7, 7},      {"0x", 0, 0},     {"09", 0, 0},     {"255", 255, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(kxif::number<long>(c.field), c.as_long);
        EXPECT_EQ(kxif::number<uint8_t>(c.field), c.as_byte);
    }
    EXPECT_EQ(kxif::number<uint16_t>("0x12345"), 0x2345);
}

TEST(KxifOut, ListForms) {
    char out[64];
    const uint8_t bytes[] = {0x12, 0xAB, 0x00};
    kxif::Out(out).byte_list(bytes, 3);
    EXPECT_STREQ(out, "0x12|0xAB|0x00");
    const uint16_t samples[] = {0x0ABC, 0x0001};
    kxif::Out(out).sample_list(samples, 2);
    EXPECT_STREQ(out, "0x0ABC|0x0001");
    const uint8_t bits[] = {0xB0};
    // Bits are taken from the highest down: 0xB0 is 1011 0000, and its first five are 10110.
    kxif::Out(out).bit_string(bits, 5);
    EXPECT_STREQ(out, "10110");
    // One object appends across calls, whereas each new Out above started again at the front of
    // the buffer.
    kxif::Out o(out);
    o.format("%d,%d", 1, 0).text("|").format("%d,%d", 1, 1);
    EXPECT_STREQ(out, "1,0|1,1");
    // 3 + 1 + 3 characters, so end() points at the terminating NUL.
    EXPECT_EQ(o.end(), out + 7);
    // Nothing written before the first write.
    std::string untouched = "keep";
    kxif::Out none(untouched.data());
    EXPECT_EQ(untouched, "keep");
}

TEST(KxifInput, CopyRefusesWhatDoesNotFit) {
    // Holds seven characters and the NUL; eight characters are one too many.
    char buf[8];
    EXPECT_TRUE(kxif::copy_input("1234567", buf, sizeof buf));
    EXPECT_STREQ(buf, "1234567");
    buf[0] = 'x';
    EXPECT_FALSE(kxif::copy_input("12345678", buf, sizeof buf));
    EXPECT_EQ(buf[0], 'x') << "nothing copied";
}

}  // namespace
