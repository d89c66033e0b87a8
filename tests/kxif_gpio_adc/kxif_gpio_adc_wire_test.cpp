// GPIO and ADC string commands against a scripted adapter: the request
// frames, what is read back, the texts and codes of every outcome, and the
// refusals that send nothing.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "adc_dllInterface.h"
#include "gpio_dllInterface.h"
#include "kxif_device.h"
#include "kxif_run.h"
#include "support/scripted_adapter.h"

namespace {

using kxif_test::elements;
using kxif_test::kUntouched;
using kxif_test::run;
using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// Runs the string commands against one adapter whose answers are queued by the test. The usual
// order is mark(), queue the answer, run the command, then check the frames and transfers logged
// since the mark. Answers have to be queued first because a command reads its reply before it
// returns.
class KxifWire : public pelbin::test::ScriptedAdapter {
protected:
    // Enumeration comes before the open, and the lambda reports whether exactly one adapter was
    // found and could be opened.
    void SetUp() override {
        start([] { return run(KXIF_USB_EnumBoard, "1").rc == 1 && run(KXIF_OpenDevice, "0").rc == 0; });
    }
    // A reply frame padded to 512 bytes.
    static void padded(uint32_t message, uint8_t status, const Bytes& payload, size_t announced) {
        // Seven header bytes: the message in four and the payload length in two, both high byte
        // first, with the status between them. Message 0x0605 with status 32 and four payload
        // bytes starts 00 00 06 05 20 00 04.
        Bytes b{uint8_t(message >> 24),  uint8_t(message >> 16), uint8_t(message >> 8), uint8_t(message), status,
                uint8_t(announced >> 8), uint8_t(announced)};
        b.insert(b.end(), payload.begin(), payload.end());
        // Zeros fill the rest of the frame. Resizing would also cut a payload of more than 505
        // bytes, which is what 512 leaves after the header.
        b.resize(512, 0);
        answer(std::move(b));
    }
    // Announces the true payload length, so a payload of three bytes also says three in its
    // header.
    static void pin_word(uint8_t status, const Bytes& payload) { padded(0x0605, status, payload, payload.size()); }
    // Samples as the adapter sends them: two bytes each, low byte first.
    static Bytes raw(const std::vector<uint16_t>& samples) {
        // 0xF123 goes out as 0x23, 0xF1.
        Bytes b;
        for (uint16_t s : samples) {
            b.push_back(uint8_t(s));
            b.push_back(uint8_t(s >> 8));
        }
        return b;
    }
    // Sets the ADC channel mask through an accepted init, then forgets it.
    void adc_mask(const std::string& mask) {
        // The answer that makes an init succeed; without it the init would end in -10.
        status(36);
        // A failure here leaves only this helper, not the calling test, which then goes on without
        // the mask and without the mark.
        ASSERT_EQ(run(KXIF_ADC_Init, mask + "|100").rc, 0);
        // Keeps the init's own frame out of the later only_frame() and nothing_sent() checks.
        mark();
    }
    // Looks at the raw bulk writes as well as the decoded frames, so bytes that do not form a
    // whole frame count as sent too.
    bool nothing_sent() const { return frames().empty() && transfers(sim::Op::BulkWrite).empty(); }
};

// The record starts zeroed (this test comes first, for runs of the whole
// program in one process): with no channel mask every read is refused.
TEST_F(KxifWire, AdcReadBeforeAnyInitIsRefused) {
    // The record lives as long as the process, so an init in an earlier test would leave a mask
    // behind and the read would no longer be refused.
    if (ADC_Data.adcInitInfo.Channel != 0) GTEST_SKIP() << "needs a process of its own, as ctest runs it";
    const kxif_test::Run r = run(KXIF_ADC_ReadData, "10");
    EXPECT_EQ(r.rc, -4);
    EXPECT_EQ(r.out, "number of requests to read data size is 0");
    EXPECT_TRUE(nothing_sent());
}

// ---- GPIO ------------------------------------------------------------------------

TEST_F(KxifWire, GpioInitAndWriteSendMaskAndValueAndReadNothing) {
    struct Case {
        kxif_test::Command command;
        std::string in;
        uint32_t message;
        Bytes payload;
    };
    // The payload is the mask and then the value, four bytes each, high byte first. Empty fields
    // are dropped, so "|0x1ff||0x12345678|" still has two. Init takes a third field and ignores
    // it. In "0x100000| 010" the space is skipped and the leading 0 makes the value octal, giving
    // 8.
    const Case cases[] = {
        {KXIF_GPIO_WriteData, "0x0F|0x05", 0x0602, {0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x05}},
        {KXIF_GPIO_WriteData, "0x100000| 010", 0x0602, {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}},
        // Conversion keeps the low 32 bits.
        {KXIF_GPIO_WriteData, "0x123456789|-1", 0x0602, {0x23, 0x45, 0x67, 0x89, 0xFF, 0xFF, 0xFF, 0xFF}},
        {KXIF_GPIO_Init, "0x0F|0x55", 0x0600, {0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x55}},
        {KXIF_GPIO_Init, "|0x1ff||0x12345678|", 0x0600, {0x00, 0x00, 0x01, 0xFF, 0x12, 0x34, 0x56, 0x78}},
        {KXIF_GPIO_Init, "0xFFFFFFFF|0xAAAAAAAA|ignored", 0x0600, {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA}},
        // 63 characters are accepted.
        {KXIF_GPIO_Init, "3|1" + std::string(60, '|'), 0x0600, {0, 0, 0, 3, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Set for each case, so that only_frame() sees this command's frame alone.
        mark();
        const kxif_test::Run r = run(c.command, c.in);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        // Compares up to the first NUL: had the separator been overwritten, "0x0F|0x05" would have
        // come back as "0x0F".
        EXPECT_EQ(r.input.c_str(), c.in) << "the input is copied, not split in place";
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
        EXPECT_TRUE(transfers(sim::Op::BulkRead).empty()) << "no answer is awaited";
    }
    // The record holds the values of the last case, "3|1" with its trailing separators.
    EXPECT_EQ(GPIO_Data.mask, 3u);
    EXPECT_EQ(GPIO_Data.data, 1u);
}

TEST_F(KxifWire, GpioInputRefusalsSendNothing) {
    struct Case {
        kxif_test::Command command;
        std::string in;
        int32_t rc;
        std::string text;
    };
    // 3 + 61 = 64 characters, one over the limit, though it splits into only two fields: the
    // length is checked apart from the field count.
    const std::string too_long = "3|1" + std::string(61, '|');
    // The field windows differ: three fields are too many for a write, while init refuses only the
    // fourth. A trailing separator as in "0x0F|" does not supply the missing value. The read case
    // reaches 64 characters with spaces, which count like any others.
    const Case cases[] = {
        {KXIF_GPIO_Init, "", -3, "please input data!"},
        {KXIF_GPIO_Init, "|||", -3, "please input data!"},
        {KXIF_GPIO_Init, "0x0F", -3, "please input data!"},
        {KXIF_GPIO_Init, "1|2|3|4", -2, "input data is too more!"},
        {KXIF_GPIO_Init, too_long, -2, "Input data is too long!"},
        {KXIF_GPIO_WriteData, "", -3, "please input data!"},
        {KXIF_GPIO_WriteData, "0x0F|", -3, "please input data!"},
        {KXIF_GPIO_WriteData, "1|2|3", -2, "input data is too more!"},
        {KXIF_GPIO_WriteData, too_long, -2, "Input data is too long!"},
        {KXIF_GPIO_ReadData, "|", -3, "please input data!"},
        {KXIF_GPIO_ReadData, "0xFF" + std::string(60, ' '), -2, "Input data is too long!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        const kxif_test::Run r = run(c.command, c.in);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.text);
        EXPECT_TRUE(nothing_sent());
    }
}

TEST_F(KxifWire, GpioReadReportsThePinWord) {
    // The second field of the input below has no effect: only the mask 0xFF appears in the
    // request.
    pin_word(32, {0x00, 0x00, 0x00, 0x81});
    kxif_test::Run r = run(KXIF_GPIO_ReadData, "0xFF|7");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "0x00000081");
    const sim::ReceivedFrame f = only_frame();
    EXPECT_EQ(f.message, 0x0604u);
    EXPECT_EQ(f.pack, 0);
    EXPECT_EQ(f.payload, (Bytes{0x00, 0x00, 0x00, 0xFF}));
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 1u);
    // The whole padded reply is asked for in one read of 512 bytes, although only four payload
    // bytes matter.
    EXPECT_EQ(reads[0].size, 512);
    EXPECT_EQ(reads[0].timeout, 5000);
    // The record takes both the mask that was asked for and the word that came back.
    EXPECT_EQ(GPIO_Data.mask, 0xFFu);
    EXPECT_EQ(GPIO_Data.data, 0x81u);

    // The most fields 63 characters hold, and a reply whose payload fills
    // the padded frame: the word is its first four bytes.
    mark();
    // 505 payload bytes and the 7 of the header make exactly 512. The filler 0xEE would show up in
    // the text if bytes after the fourth were used.
    Bytes full(505, 0xEE);
    full[0] = 0xDE, full[1] = 0xAD, full[2] = 0xBE, full[3] = 0xEF;
    pin_word(32, full);
    std::string fields = "0x80000001";
    while (fields.size() + 2 <= 63) fields += "|9";
    // Ten characters for the mask and 26 times "|9" make 62; one more pair would give 64 and be
    // refused for its length.
    ASSERT_EQ(fields.size(), 62u);
    r = run(KXIF_GPIO_ReadData, fields);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "0xDEADBEEF");
    EXPECT_EQ(only_frame().payload, (Bytes{0x80, 0x00, 0x00, 0x01}));
}

// After a failed read the text is the word the record held before.
TEST_F(KxifWire, GpioReadFailuresShowTheLastPinWord) {
    // The script is a plain function pointer, so its lambdas capture nothing and can use only
    // static helpers of the fixture.
    struct Case {
        std::string what;
        void (*script)();
        int32_t rc;
    };
    // Each reply breaks one condition and keeps the others: status 33 with a full word, status 32
    // with one byte too few, and a correct frame of 11 bytes that is not padded to 512. A reply
    // that is missing or rejected gives -6, a request that could not be sent gives -5.
    const Case cases[] = {
        {"status 33",
         [] {
             pin_word(33, {0x00, 0x00, 0x00, 0x01});
         },
         -6},
        {"no reply", [] {}, -6},
        {"three payload bytes",
         [] {
             pin_word(32, {0x00, 0x00, 0x01});
         },
         -6},
        {"an unpadded reply",
         [] {
             reply(0x0605, 32, {0x00, 0x00, 0x00, 0x01});
         },
         -6},
        {"request not sent",
         [] {
             sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
         },
         -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts a known word into the record through a write, so the text after the failed read can
        // be told from a word in the reply.
        ASSERT_EQ(run(KXIF_GPIO_WriteData, "0xFF|0x12345678").rc, 0);
        mark();
        c.script();
        const kxif_test::Run r = run(KXIF_GPIO_ReadData, "0x0F");
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, "0x12345678");
        // The new mask is stored even though the read failed; only the data word stays as it was.
        EXPECT_EQ(GPIO_Data.mask, 0x0Fu);
        // Keeps a leftover fault from hitting the write that prepares the next case.
        sim::clear_faults(0);
    }
}

TEST_F(KxifWire, GpioInitAndWriteNotSentAreMinus5WithTheEmptyText) {
    for (kxif_test::Command command : {KXIF_GPIO_Init, KXIF_GPIO_WriteData}) {
        // Injected again for each command, as the first one uses it up or fails the test.
        sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
        const kxif_test::Run r = run(command, "1|1");
        EXPECT_EQ(r.rc, -5);
        // The output is emptied even on failure, which differs from leaving it untouched.
        EXPECT_EQ(r.out, "");
    }
}

// ---- both families ---------------------------------------------------------------

TEST_F(KxifWire, NullPointersAreMinus1AndWriteNothing) {
    const kxif_test::Command commands[] = {KXIF_GPIO_Init,         KXIF_GPIO_WriteData, KXIF_GPIO_ReadData,
                                           KXIF_GPIO_SelectDevice, KXIF_ADC_Init,       KXIF_ADC_ReadData,
                                           KXIF_ADC_SelectDevice};
    for (kxif_test::Command command : commands) {
        char in[] = "1|1";
        // A marker that would vanish if a command wrote even an empty text.
        char out[] = "~";
        EXPECT_EQ(command(nullptr, out), -1);
        EXPECT_EQ(command(in, nullptr), -1);
        EXPECT_STREQ(out, "~");
        // The input still has its separator, so the null check comes before any splitting in
        // place.
        EXPECT_STREQ(in, "1|1");
    }
    EXPECT_TRUE(nothing_sent());
}

TEST_F(KxifWire, SelectCommandsChangeOnlyTheirOwnRecord) {
    struct Case {
        kxif_test::Command command;
        std::string in;
        int32_t rc;
        std::string text;
        std::string input_after;  // the caller's text, split in place
    };
    // Numbers above 99 are cut to 99, which is why 150 is reported as device 99. Expected texts
    // with a NUL inside need an explicit length, and "2\0" is kept apart from "3" because \03
    // would be read as a single octal escape. Text made only of separators stays unchanged, as no
    // field is there to be ended.
    const Case cases[] = {
        {KXIF_GPIO_SelectDevice, "0|", 0, "Select device 0 success!", std::string("0\0", 2)},
        {KXIF_GPIO_SelectDevice, "150", -11, "Device 99 isn't exist or isn't opened!", "150"},
        {KXIF_GPIO_SelectDevice, "2|3", -2, "input data is too more!",
         std::string("2\0"
                     "3",
                     3)},
        {KXIF_GPIO_SelectDevice, "", -3, "please input data!", ""},
        {KXIF_ADC_SelectDevice, "0x0", 0, "Select device 0 success!", "0x0"},
        {KXIF_ADC_SelectDevice, "1", -11, "Device 1 isn't exist or isn't opened!", "1"},
        {KXIF_ADC_SelectDevice, "||", -3, "please input data!", "||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const kxif_test::Run r = run(c.command, c.in);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.text);
        // Compares the full length, NULs included, to show exactly which separators were
        // overwritten.
        EXPECT_EQ(r.input, c.input_after);
    }
    // A failed selection falls back to adapter 0 for that family only.
    GPIO_Data.deviceNumber = 7;
    // Different numbers, neither of them 0, so a fallback that touched the wrong record would
    // show.
    ADC_Data.deviceNumber = 5;
    EXPECT_EQ(run(KXIF_ADC_SelectDevice, "3").rc, -11);
    EXPECT_EQ(ADC_Data.deviceNumber, 0);
    EXPECT_EQ(GPIO_Data.deviceNumber, 7);
    // The cut works only at the upper end: a negative number is refused and printed as given.
    EXPECT_EQ(run(KXIF_GPIO_SelectDevice, "-1").out, "Device -1 isn't exist or isn't opened!");
    EXPECT_EQ(GPIO_Data.deviceNumber, 0);
    EXPECT_TRUE(nothing_sent());
}

// The driver calls are exported: a record without buffers is refused.
TEST_F(KxifWire, DriverCallsRefuseMissingRecordsAndBuffers) {
    // Zeroed records, so their buffer pointers are null; the calls have to notice this before they
    // build a frame.
    GPIO_DATA g = {};
    ADC_DATA a = {};
    EXPECT_EQ(GPIO_Init(nullptr), -1);
    EXPECT_EQ(GPIO_WriteData(&g), -1);
    EXPECT_EQ(GPIO_ReadData(&g), -1);
    EXPECT_EQ(ADC_Init(&a), -1);
    EXPECT_EQ(ADC_Read(nullptr), -1);
    EXPECT_EQ(ADC_Read(&a), -1);
    // A null record gives 0 here, not the -1 of the calls above.
    EXPECT_EQ(ADC_Control(nullptr), 0);
    EXPECT_TRUE(nothing_sent());
}

// A plain test without the fixture, since counting bits needs no adapter.
TEST(KxifBitCount, CountsTheBitsSet) {
    // Includes the highest bit, alone and with all the others, and bits spread over the four
    // bytes.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0}, {0x05, 2}, {0xFFFFFFFF, 32}, {0x80000000, 1}, {0xFF, 8}, {0x01010101, 4},
    };
    for (const auto& [data, bits] : cases) EXPECT_EQ(BitCount(data), bits) << std::hex << data;
}

// ---- ADC init --------------------------------------------------------------------

TEST_F(KxifWire, AdcInitSendsMaskAndPeriodAndAwaitsStatus36) {
    // The script queues the adapter's answer, and the payload is what the request must carry
    // whether or not the init is then accepted.
    struct Case {
        std::string in;
        void (*script)();
        int32_t rc;
        std::string text;
        Bytes payload;
    };
    // One byte of mask, then the period in four bytes, high byte first: 100 ends in 0x64. The mask
    // 0x1ff is narrowed to 0xFF. Success leaves the output untouched, while status 37 and silence
    // both end in -10 with the same text.
    const Case cases[] = {
        {"0x03|100", [] { status(36); }, 0, kUntouched, {0x03, 0x00, 0x00, 0x00, 0x64}},
        {"0x1ff|0x12345678", [] { status(36); }, 0, kUntouched, {0xFF, 0x12, 0x34, 0x56, 0x78}},
        {"0x05|7", [] { status(37); }, -10, "adc init error!", {0x05, 0x00, 0x00, 0x00, 0x07}},
        {"5|7", [] {}, -10, "adc init error!", {0x05, 0x00, 0x00, 0x00, 0x07}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        c.script();
        const kxif_test::Run r = run(KXIF_ADC_Init, c.in);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.text);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, 0x0A00u);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
        const auto reads = transfers(sim::Op::BulkRead);
        // Guards the index below. Only the first read is examined, so the test does not fix how
        // many reads a missing answer causes.
        ASSERT_FALSE(reads.empty());
        // The answer to an init is a bare status byte, not a frame with a header.
        EXPECT_EQ(reads[0].size, 1);
        EXPECT_EQ(reads[0].timeout, 3000);
    }
    // A refused init keeps its values in the record.
    EXPECT_EQ(ADC_Data.adcInitInfo.Channel, 0x05);
    EXPECT_EQ(ADC_Data.adcInitInfo.SampleCycle, 7u);

    mark();
    // When the request itself fails the code is -5 instead of -10, the text is the same, and no
    // answer is read.
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    const kxif_test::Run r = run(KXIF_ADC_Init, "1|1");
    EXPECT_EQ(r.rc, -5);
    EXPECT_EQ(r.out, "adc init error!");
    EXPECT_TRUE(transfers(sim::Op::BulkRead).empty());
}

TEST_F(KxifWire, AdcInitRefusalsSendNothing) {
    // Ends with a mark, so the single nothing_sent() after the loop covers every case.
    adc_mask("0x06");
    struct Case {
        std::string in;
        int32_t rc;
        std::string text;
        uint8_t mask_after;
    };
    // Each case starts from mask 0x06.
    const Case cases[] = {
        {"", -3, "please input data!", 0x06},
        {"|", -3, "please input data!", 0x06},
        {"3", -3, "please input data!", 0x06},
        {"1|2|3", -2, "input data is too more!", 0x06},
        {"0|100", -4, "please select channels!", 0x00},
        {"0", -4, "please select channels!", 0x00},
        {"0x100|100", -4, "please select channels!", 0x00},  // the low 8 bits are 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Set directly, because a case with an empty mask leaves 0x00 behind and the next one
        // would start from that.
        ADC_Data.adcInitInfo.Channel = 0x06;
        const kxif_test::Run r = run(KXIF_ADC_Init, c.in);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.text);
        // A wrong number of fields leaves the mask alone, but a mask of zero is stored before it
        // is refused. It is also refused before the missing period is noticed: "0" gives -4 where
        // "3" gives -3.
        EXPECT_EQ(ADC_Data.adcInitInfo.Channel, c.mask_after);
    }
    EXPECT_TRUE(nothing_sent());
    // The init splits the caller's text in place.
    status(36);
    // Five characters: '3', the NUL and "100". The literal is in two pieces because \010 would
    // otherwise be taken as one octal escape.
    EXPECT_EQ(run(KXIF_ADC_Init, "3|100").input, std::string("3\0"
                                                             "100",
                                                             5));
}

// ---- ADC read --------------------------------------------------------------------

// Sample words with every nibble in use, 0xF123 first.
std::vector<uint16_t> sample_words(size_t n) {
    std::vector<uint16_t> v(n);
    // The sum wraps at 16 bits: word 1 is 0xB357, and word 5 is 0x100B3 cut to 0x00B3. The varied
    // high nibbles show whether the read removes them.
    for (size_t i = 0; i < n; ++i) v[i] = i == 0 ? 0xF123 : uint16_t(i * 0x1357 + 0xA000);
    return v;
}

// What the read writes for them: each word's low 12 bits.
std::string sample_text(const std::vector<uint16_t>& words) {
    std::string s;
    char e[8];
    for (uint16_t w : words) {
        // The mask drops the highest nibble, so 0xF123 becomes "0x0123". Six characters and the
        // NUL fit into e.
        std::snprintf(e, sizeof e, "0x%04X", w & 0x0FFF);
        s += (s.empty() ? "" : "|") + std::string(e);
    }
    return s;
}

TEST_F(KxifWire, AdcReadOutputIsTheLow12BitsOfEachSample) {
    adc_mask("0x03");
    // Two samples of two channels are 8 bytes. The pair 0x23, 0xF1 is the word 0xF123 and gives
    // 0x0123; 0x00, 0x10 is 0x1000 and gives 0x0000.
    answer({0x23, 0xF1, 0xFF, 0x0F, 0x00, 0x10, 0x01, 0x00});
    const kxif_test::Run r = run(KXIF_ADC_ReadData, "2");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "0x0123|0x0FFF|0x0000|0x0001");
}

TEST_F(KxifWire, AdcReadRequestsTheCountAndReadsIn512ByteChunks) {
    // Keeps apart how the adapter delivers its bytes (transfers) and how the command must ask for
    // them (reads); the two need not match.
    struct Case {
        std::string mask;
        std::string in;
        std::vector<size_t> transfers;  // how the adapter's bytes arrive
        Bytes request;
        std::vector<int> reads;
    };
    const std::vector<int> sixteen(16, 512);
    // Bytes expected are 2 x channels in the mask x count: "0x81" selects two channels, so 0x20
    // samples take 128 bytes, and 300 samples of one channel take 600, read as 512 and 88. The
    // request carries the count itself, 0x012C for 300, not the bytes. 4096 samples of one channel
    // are 8192 bytes, sixteen full chunks.
    const Case cases[] = {
        {"0x03", "10", {40}, {0x00, 0x00, 0x00, 0x0A}, {40}},
        {"0x01", "300", {600}, {0x00, 0x00, 0x01, 0x2C}, {512, 88}},
        {"0x01", "300", {512, 88}, {0x00, 0x00, 0x01, 0x2C}, {512, 88}},
        {"0x01", "256", {512}, {0x00, 0x00, 0x01, 0x00}, {512}},
        {"0x81", " 0x20 samples", {128}, {0x00, 0x00, 0x00, 0x20}, {128}},
        {"0xFF", "3", {48}, {0x00, 0x00, 0x00, 0x03}, {48}},
        {"0x01", "4096", {8192}, {0x00, 0x00, 0x10, 0x00}, sixteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask + " " + c.in);
        adc_mask(c.mask);
        size_t total = 0;
        for (size_t t : c.transfers) total += t;
        // Two bytes to a word, so the text must have total / 2 elements.
        const std::vector<uint16_t> words = sample_words(total / 2);
        const Bytes bytes = raw(words);
        size_t at = 0;
        for (size_t t : c.transfers) {
            // Cuts one continuous byte stream at the given sizes, so the expected text does not
            // depend on where the transfers end.
            answer(Bytes(bytes.begin() + long(at), bytes.begin() + long(at + t)));
            at += t;
        }
        const kxif_test::Run r = run(KXIF_ADC_ReadData, c.in);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, sample_text(words));
        EXPECT_EQ(elements(r.out).size(), total / 2);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, 0x0A02u);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.request);
        // A short frame: header and count in one write, 500 ms.
        const auto writes = transfers(sim::Op::BulkWrite);
        ASSERT_EQ(writes.size(), 1u);
        // Seven header bytes and the four of the count.
        EXPECT_EQ(writes[0].size, 11);
        EXPECT_EQ(writes[0].timeout, 500);
        std::vector<int> sizes;
        // Collected in order, so the comparison below checks the number of chunks as well as their
        // sizes.
        for (const sim::LogEntry& e : transfers(sim::Op::BulkRead)) {
            sizes.push_back(e.size);
            EXPECT_EQ(e.timeout, 10000);
        }
        EXPECT_EQ(sizes, c.reads);
    }
}

TEST_F(KxifWire, AdcReadSizesOutsideTheResultBufferAreRefused) {
    struct Case {
        std::string mask;
        std::string in;
        std::string text;
    };
    // Both refusals return -4, so only the text tells them apart.
    const std::string zero = "number of requests to read data size is 0";
    const std::string large = "number of requests to read data size is too large";
    // The limit is 8192 bytes for all channels together: 4096 samples of one channel pass in the
    // test above, and 4097 do not. With eight channels 513 samples need 16 x 513 = 8208 bytes. A
    // product that wraps to a small number must still be refused, as in the case that comes to 4.
    const Case cases[] = {
        {"0x01", "0", zero},           {"0x01", "abc", zero},
        {"0x01", "0x80000000", zero},                                  // 2 x 2^31 wraps to 0
        {"0x01", "4097", large},                                       // 8194 bytes
        {"0xFF", "513", large},                                        // 8208 bytes
        {"0x01", "-1", large},         {"0x03", "0x80000001", large},  // 4 x (2^31 + 1) wraps to 4
        {"0x01", "0x7FFFFFFF", large},                                 // wraps to -2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask + " " + c.in);
        adc_mask(c.mask);
        const kxif_test::Run r = run(KXIF_ADC_ReadData, c.in);
        EXPECT_EQ(r.rc, -4);
        EXPECT_EQ(r.out, c.text);
        EXPECT_TRUE(nothing_sent());
    }
    // A refused mask-0 init leaves every read refused.
    EXPECT_EQ(run(KXIF_ADC_Init, "0|100").rc, -4);
    // With no channel in the mask the size is 0 whatever count is asked for.
    EXPECT_EQ(run(KXIF_ADC_ReadData, "10").out, zero);
}

TEST_F(KxifWire, AdcReadKeepsTheChunksThatCameBeforeAFailure) {
    struct Case {
        std::string what;
        size_t arrives;  // of the 600 bytes asked for, in one transfer
        bool sent;
        int32_t rc;
        size_t samples;
    };
    // 300 samples of one channel are 600 bytes, asked for as 512 and 88. When only the first chunk
    // arrives, its 256 samples are delivered with code 0, so the code alone does not reveal a
    // short result. 300 bytes do not fill the first chunk and are dropped altogether. A request
    // that cannot be sent gives -6 here, not the -5 of the other commands.
    const Case cases[] = {
        {"the last chunk missing", 512, true, 0, 256},
        {"the first chunk short", 300, true, -6, 0},
        {"nothing", 0, true, -6, 0},
        {"request not sent", 0, false, -6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        adc_mask("0x01");
        const std::vector<uint16_t> words = sample_words(c.arrives / 2);
        // Nothing is queued for a size of 0, so the read finds no answer at all.
        if (c.arrives > 0) answer(raw(words));
        // Injected after adc_mask(), whose own request has to get through.
        if (!c.sent) sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
        const kxif_test::Run r = run(KXIF_ADC_ReadData, "300");
        EXPECT_EQ(r.rc, c.rc);
        // When the first chunk comes short, words holds 150 samples, yet the error text is
        // expected in place of them.
        EXPECT_EQ(r.out, c.samples > 0 ? sample_text(words) : "data read error!");
        // The next case starts with an init that must reach the adapter.
        sim::clear_faults(0);
    }
}

}  // namespace
