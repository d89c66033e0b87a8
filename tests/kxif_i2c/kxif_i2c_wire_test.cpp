// The I2C string commands against a scripted adapter: the requests each
// sends, the statuses and replies it judges, its texts and codes, and the
// input it refuses before anything reaches the adapter.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "kxif_i2c_support.h"
#include "support/scripted_adapter.h"

namespace {

using namespace kxif_i2c_test;
using pelbin::test::Bytes;
namespace sim = pelbin::sim;

class KxifI2cWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        // The selection must be 0 before a test starts, because start() opens adapter 0 and the
        // commands go to the selected one.
        reset_record();
        start([] { return open_adapter("0", 1); });
    }
    // The fetch reply: identifier 0x0309, status, size, data.
    static void fetched(uint8_t status, const Bytes& data) {
        // The size goes high byte first and nothing is padded: a fetch asks for exactly seven
        // header bytes plus the count, so a short data list is a short reply.
        Bytes b{0, 0, 0x03, 0x09, status, uint8_t(data.size() >> 8), uint8_t(data.size())};
        b.insert(b.end(), data.begin(), data.end());
        answer(std::move(b));
    }
    static void fail_sends(int count) {
        // The next count sends fail with an I/O error and later ones work again. A failed send
        // shows in transfers() but not in frames().
        sim::inject(0, sim::Fault{sim::Endpoint::BulkOut, sim::FaultKind::IoError, count, 0});
    }
    // Refused input: the text and code, and nothing on the wire.
    void expect_refused(Command command, const std::string& in, int32_t rc, const std::string& out) {
        // mark() drops what earlier calls sent. Both views are then checked, since a send that was
        // tried and failed would leave no frame but would still be a bulk write.
        mark();
        const Result r = call(command, in);
        EXPECT_EQ(r.rc, rc);
        EXPECT_EQ(r.out, out);
        EXPECT_TRUE(frames().empty());
        EXPECT_TRUE(transfers(sim::Op::BulkWrite).empty());
    }
};

// ---- KXIF_I2C_Init -------------------------------------------------------------

TEST_F(KxifI2cWire, InitSendsTheNineSettingBytes) {
    struct Case {
        const char* in;
        Bytes payload;
    };
    // The payload is the control mode, the speed in four bytes with the high byte first, then
    // sub-address mode, sub-address width, slave address mode and channel. 400000 is 0x00061A80,
    // so it goes out as 00 06 1A 80. In the second row 0x1ff keeps its low byte and -1 becomes
    // four 0xFF. In the third, empty fields between bars are skipped and 010 is octal for 8.
    const Case cases[] = {
        {"1|400000|1|1|7|0", {0x01, 0x00, 0x06, 0x1A, 0x80, 0x01, 0x01, 0x07, 0x00}},
        // Values are narrowed, never range-checked.
        {"0x1ff|-1|2|0|10|3", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x0A, 0x03}},
        // Octal and hexadecimal; fields after the sixth are ignored.
        {"|010|0x12345678|1||2|7|0x21|99|98|", {0x08, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x07, 0x21}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        // The answer is queued before the call, because the command sends and reads its status
        // before it returns.
        status(8);
        const Result r = call(KXIF_I2C_Init, c.in);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "I2C Adapter initialize success!");
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, 0x0300u);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
    }
    // The record keeps the settings of the last case, narrowed as they were sent.
    EXPECT_EQ(I2C_Data.i2cInitInfo.controlMode, 0x08);
    EXPECT_EQ(I2C_Data.i2cInitInfo.speed, 0x12345678u);
    EXPECT_EQ(I2C_Data.i2cInitInfo.subAddrMode, 1);
    EXPECT_EQ(I2C_Data.i2cInitInfo.subAddrWidth, 2);
    EXPECT_EQ(I2C_Data.i2cInitInfo.slaveAddrMode, 7);
    EXPECT_EQ(I2C_Data.i2cInitInfo.channel, 0x21);
}

// The settings go out again while the adapter answers anything but 8, six
// times at most.
TEST_F(KxifI2cWire, InitRetriesUntilTheAdapterAccepts) {
    struct Case {
        const char* what;
        std::function<void()> script;
        size_t sends;
        size_t answers;  // statuses read
        int32_t rc;
        const char* out;
    };
    // One send and up to five resends, each followed by one status read. 8 is the code that ends
    // the loop with success; 10, 12 and 15 mean acceptance elsewhere but count as refusals here.
    // Without an answer the six sends still go out, but no status is counted.
    const Case cases[] = {
        {"accepted at once", [] { status(8); }, 1, 1, 0, "I2C Adapter initialize success!"},
        {"refused once", [] { status(9), status(8); }, 2, 2, 0, "I2C Adapter initialize success!"},
        {"accepted at the sixth send",
         [] {
             for (int i = 0; i < 5; ++i) status(9);
             status(8);
         },
         6, 6, 0, "I2C Adapter initialize success!"},
        {"refused six times",
         [] {
             for (int i = 0; i < 6; ++i) status(9);
         },
         6, 6, -10, "I2C Adapter initialize faild!"},
        {"never answered", [] {}, 6, 0, -10, "I2C Adapter initialize faild!"},
        {"other statuses", [] { status(2), status(10), status(0), status(7), status(12), status(15); }, 6, 6, -10,
         "I2C Adapter initialize faild!"},
        // The seventh status is never read (it stays queued: keep this case last).
        {"refused, a success queued after six",
         [] {
             for (int i = 0; i < 6; ++i) status(9);
             status(8);
         },
         6, 6, -10, "I2C Adapter initialize faild!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.script();
        const Result r = call(KXIF_I2C_Init, "0|100000|1|1|7|0");
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        const auto f = frames();
        EXPECT_EQ(f.size(), c.sends);
        // A resend repeats the same nine bytes; 100000 is 0x000186A0.
        for (const sim::ReceivedFrame& fr : f) EXPECT_EQ(fr.payload, (Bytes{0, 0, 1, 0x86, 0xA0, 1, 1, 7, 0}));
        EXPECT_EQ(answers_read(), c.answers);
    }
}

TEST_F(KxifI2cWire, InitFirstSendFailureIsLeftToTheStatus) {
    // The first send is lost, the status read still decides.
    fail_sends(1);
    status(8);
    Result r = call(KXIF_I2C_Init, "0|100000|1|1|7|0");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "I2C Adapter initialize success!");
    EXPECT_TRUE(frames().empty());

    // A failed resend ends the call with -5 and the empty text.
    mark();
    // The first failure is passed over, the status 9 calls for a resend, and the second failure
    // hits that resend.
    fail_sends(2);
    status(9);
    r = call(KXIF_I2C_Init, "0|100000|1|1|7|0");
    EXPECT_EQ(r.rc, -5);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(transfers(sim::Op::BulkWrite).size(), 2u);
    // One read: the call ends at the failed resend and does not ask for another status.
    EXPECT_EQ(transfers(sim::Op::BulkRead).size(), 1u);
}

TEST_F(KxifI2cWire, InitRefusesInputOutsideItsWindow) {
    // The six settings and their bars take 17 characters; the nines form one seventh field that is
    // ignored, so the length is tested without changing the settings.
    const std::string long_ok = "0|100000|1|1|7|0|" + std::string(511 - 17, '9');
    ASSERT_EQ(long_ok.size(), 511u);
    expect_refused(KXIF_I2C_Init, "", -3, "please input data!");
    // Bars alone hold no field and are treated like empty input. One to five fields are too few,
    // with code -3; too many fields or characters give -2. The accepted edges are 62 fields and
    // 511 characters.
    expect_refused(KXIF_I2C_Init, "|||", -3, "please input data!");
    expect_refused(KXIF_I2C_Init, "1|2|3|4|5", -3, "input data error!");
    expect_refused(KXIF_I2C_Init, fields(63), -2, "input data error!");
    expect_refused(KXIF_I2C_Init, long_ok + "9", -2, "Input data is too long!");
    for (const std::string& in : {fields(62), long_ok}) {
        mark();
        status(8);
        EXPECT_EQ(call(KXIF_I2C_Init, in).rc, 0);
        EXPECT_EQ(frames().size(), 1u);
    }
}

// ---- KXIF_I2C_SoftTimeSet --------------------------------------------------------

TEST_F(KxifI2cWire, SoftTimeSetSendsTheLowByteOfEachTimeInFieldOrder) {
    status(8);
    const Result r = call(KXIF_I2C_SoftTimeSet, "0x11|0x22|0x33|300|0x1FF|256|0x1234|7|8");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    const sim::ReceivedFrame f = only_frame();
    EXPECT_EQ(f.message, 0x0302u);
    EXPECT_EQ(f.pack, 0);
    // Each time takes two bytes, of which the first is 0 and the second the low byte of the value:
    // 300 (0x12C) gives 00 2C, 256 gives 00 00 and 0x1234 gives 00 34. The eighth field is
    // ignored.
    EXPECT_EQ(f.payload, (Bytes{0x00, 0x11, 0x00, 0x22, 0x00, 0x33, 0x00, 0x2C, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x34}));
    // The record keeps the whole value, so after the call it can differ from what the adapter was
    // sent.
    const IIC_TIME& t = I2C_Data.i2cTime;
    EXPECT_EQ(t.tSU_STA, 0x11);
    EXPECT_EQ(t.tHD_STA, 0x22);
    EXPECT_EQ(t.tLOW, 0x33);
    EXPECT_EQ(t.tHIGH, 300);
    EXPECT_EQ(t.tSU_DAT, 0x1FF);
    EXPECT_EQ(t.tSU_STO, 256);
    EXPECT_EQ(t.tBuf, 0x1234);
}

TEST_F(KxifI2cWire, SoftTimeSetPassesTheAdaptersAnswerOnWithTheEmptyText) {
    struct Case {
        const char* what;
        std::function<void()> script;
        int32_t rc;
    };
    // 8 is the accepting status here, as for the init command. 10, which accepts a write, counts
    // as a refusal, and so does silence; a failed send has its own code, -5. Whatever the outcome,
    // the text is empty, so a caller has to look at the code.
    const Case cases[] = {
        {"accepted", [] { status(8); }, 0},        {"refused", [] { status(9); }, -10},
        {"write status", [] { status(10); }, -10}, {"no answer", [] {}, -10},
        {"send fails", [] { fail_sends(1); }, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.script();
        const Result r = call(KXIF_I2C_SoftTimeSet, "1|2|3|4|5|6|7");
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, "");
        EXPECT_LE(answers_read(), 1u) << "no retry";
    }
}

TEST_F(KxifI2cWire, SoftTimeSetRefusesInputOutsideItsWindow) {
    expect_refused(KXIF_I2C_SoftTimeSet, "", -3, "please input data!");
    expect_refused(KXIF_I2C_SoftTimeSet, "|", -3, "please input data!");
    expect_refused(KXIF_I2C_SoftTimeSet, "1", -3, "input data error!");
    expect_refused(KXIF_I2C_SoftTimeSet, "1|2|3|4|5|6", -3, "input data error!");
    expect_refused(KXIF_I2C_SoftTimeSet, fields(63), -2, "input data is too more!");
    // Seven fields and a bar take 14 characters, and the zeros bring the input to 512. With eight
    // fields the count is within bounds, so it is the length that gets it refused.
    expect_refused(KXIF_I2C_SoftTimeSet, fields(7) + "|" + std::string(512 - 14, '0'), -2, "Input data is too long!");
    mark();
    status(8);
    EXPECT_EQ(call(KXIF_I2C_SoftTimeSet, fields(62)).rc, 0);
    EXPECT_EQ(frames().size(), 1u);
}

// ---- KXIF_I2C_WriteData ------------------------------------------------------------

TEST_F(KxifI2cWire, WriteSendsTargetAndDataInOneRequest) {
    struct Case {
        const char* in;
        Bytes payload;
    };
    // The target takes seven bytes: slave address in two, sub-address in four, channel in one.
    // Each further field adds one data byte, its low eight bits, so 256 goes out as 00 and -2 as
    // FE. In the last row the slave address 0x10050 is cut to 16 bits and the channel 0x102 to
    // eight.
    const Case cases[] = {
        {"0x50|0x10|0|1|2|0xff|256", {0x00, 0x50, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x02, 0xFF, 0x00}},
        // No data bytes: the target alone.
        {"0x1A2|0x12345678|3", {0x01, 0xA2, 0x12, 0x34, 0x56, 0x78, 0x03}},
        {"0x10050|-1|0x102|-2", {0x00, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0xFE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        status(10);
        const Result r = call(KXIF_I2C_WriteData, c.in);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "");
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, 0x0304u);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
        // The record counts the data alone, without the seven target bytes.
        EXPECT_EQ(I2C_Data.dataLenght, c.payload.size() - 7);
    }
    // What the last case left, after narrowing: 0x10050 became 0x50, -1 became 0xFFFFFFFF and
    // 0x102 became 2.
    EXPECT_EQ(I2C_Data.i2cInitInfo.slaveAddr, 0x50);
    EXPECT_EQ(I2C_Data.subAddr, 0xFFFFFFFFu);
    EXPECT_EQ(I2C_Data.i2cInitInfo.channel, 0x02);
    EXPECT_EQ(I2C_Data.leaveDataPack, 0);
}

TEST_F(KxifI2cWire, WriteFailuresAndTheirTexts) {
    struct Case {
        const char* what;
        std::function<void()> script;
        int32_t rc;
        const char* out;
    };
    // A write is accepted with 10; the other statuses and silence give -10 with the error text. A
    // failed send gives -5 and an empty text, the same text as success, so the text cannot tell
    // the two apart. The last case shows that a failure does not spoil the next write.
    const Case cases[] = {
        {"refused", [] { status(11); }, -10, "Write data error!"},
        {"read status", [] { status(12); }, -10, "Write data error!"},
        {"no answer", [] {}, -10, "Write data error!"},
        {"send fails", [] { fail_sends(1); }, -5, ""},
        {"accepted after a failure", [] { status(10); }, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.script();
        const Result r = call(KXIF_I2C_WriteData, "0x50|0|0|1");
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(KxifI2cWire, WriteRefusesInputOutsideItsWindow) {
    expect_refused(KXIF_I2C_WriteData, "", -3, "please input data!");
    // With one or two fields the output buffer is not written at all, so a caller that prints it
    // shows whatever was there before.
    expect_refused(KXIF_I2C_WriteData, "1|2", -3, kUntouched);
    expect_refused(KXIF_I2C_WriteData, "|1||2|", -3, kUntouched);
    expect_refused(KXIF_I2C_WriteData, fields(102801), -2, "input data error!");
    // 65529 data bytes do not fit the 16-bit size field with the target.
    expect_refused(KXIF_I2C_WriteData, fields(3 + 65529), -2, "input data error!");
    // The first nine characters are the target, and the rest is a single data field padded with
    // zeros, read as octal 7. Adding a bar makes the input one character longer without adding a
    // field, so the refusal is about length.
    std::string longest = "0x50|0|0|" + std::string(514099 - 10, '0') + "7";
    ASSERT_EQ(longest.size(), 514099u);
    expect_refused(KXIF_I2C_WriteData, longest + "|", -2, "Input data is too long!");

    mark();
    status(10);
    EXPECT_EQ(call(KXIF_I2C_WriteData, longest).rc, 0);
    EXPECT_EQ(only_frame().payload, (Bytes{0, 0x50, 0, 0, 0, 0, 0, 7}));
}

TEST_F(KxifI2cWire, WriteOfTheLargestBlockFillsTheSizeField) {
    status(10);
    // 65528 data bytes and the seven of the target make 65535, or 0xFFFF, the largest size the
    // field can carry.
    const Result r = call(KXIF_I2C_WriteData, "0x50|0|1|" + fields(65528, "0xA5"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    const sim::ReceivedFrame f = only_frame();
    ASSERT_EQ(f.payload.size(), 65535u);
    EXPECT_EQ(Bytes(f.payload.begin(), f.payload.begin() + 8), (Bytes{0, 0x50, 0, 0, 0, 0, 1, 0xA5}));
    EXPECT_EQ(f.payload.back(), 0xA5);
    const auto writes = transfers(sim::Op::BulkWrite);
    ASSERT_FALSE(writes.empty());
    // The frame header of seven bytes comes in front of the payload in the same transfer. It holds
    // the message number, the pack number 0 and the size FF FF.
    EXPECT_EQ(writes[0].size, 7 + 65535);
    EXPECT_EQ(Bytes(writes[0].data.begin(), writes[0].data.begin() + 7), (Bytes{0, 0, 0x03, 0x04, 0, 0xFF, 0xFF}));
}

// ---- KXIF_I2C_ReadData ---------------------------------------------------------------

TEST_F(KxifI2cWire, ReadRequestsFetchesAndListsTheBytes) {
    // A read takes two exchanges, so two answers are queued in this order: the status of the
    // request, then the reply to the fetch.
    status(12);
    fetched(12, {0xDE, 0xAD, 0x0B, 0x00});
    const Result r = call(KXIF_I2C_ReadData, "0x50|0x10|1|4");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "0xDE|0xAD|0x0B|0x00");
    const auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].message, 0x0306u);
    EXPECT_EQ(f[0].pack, 0);
    // The seven target bytes as in a write, then the count in two bytes, high byte first.
    EXPECT_EQ(f[0].payload, (Bytes{0x00, 0x50, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x04}));
    EXPECT_EQ(f[1].message, 0x0308u);
    EXPECT_EQ(f[1].pack, 0);
    EXPECT_TRUE(f[1].payload.empty());
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].size, 1) << "the status";
    // The reply read is sized from the count asked for, so the tests below can make a reply short
    // of it or give it a size field that disagrees with it.
    EXPECT_EQ(reads[1].size, 11) << "exactly 7 + 4 bytes";
    EXPECT_EQ(reads[1].timeout, 1000);
    EXPECT_EQ(I2C_Data.dataLenght, 4);
    EXPECT_EQ(I2C_Data.subAddr, 0x10u);
}

TEST_F(KxifI2cWire, ReadRequestRefusedGivesTheEmptyTextAndNoFetch) {
    struct Case {
        const char* what;
        std::function<void()> script;
        int32_t rc;
    };
    // 12 is the status that lets a read go on. With any of these outcomes the call stops before
    // the fetch, so no second answer is queued. The text stays empty, unlike the error text of a
    // refused write.
    const Case cases[] = {
        {"refused", [] { status(13); }, -10},
        {"no data status", [] { status(14); }, -10},
        {"no answer", [] {}, -10},
        {"send fails", [] { fail_sends(1); }, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.script();
        const Result r = call(KXIF_I2C_ReadData, "0x50|0|0|4");
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, "");
        // A fetch after a refused request would ask for data the adapter did not announce.
        for (const sim::ReceivedFrame& f : frames()) EXPECT_NE(f.message, 0x0308u);
    }
}

// What the fetched reply makes of a read of four bytes (or of none).
TEST_F(KxifI2cWire, ReadJudgesTheFetchedReply) {
    struct Case {
        const char* what;
        const char* in;
        std::function<void()> reply;
        int32_t rc;
        const char* out;
    };
    // The reply's status is judged first: 14 gives -7, and the other statuses here that are not 12
    // give -10, even with all the data present. Then the length: fewer bytes than asked for give
    // -6. After that the size field decides how many bytes are listed, so 2 of 4 lists two, and 0
    // gives code 0 with a text that is not data.
    const Case cases[] = {
        {"no data", "0x50|0|0|4",
         [] {
             fetched(14, {0, 0, 0, 0});
         },
         -7, "data send error!"},
        {"no data for a count of 0", "0x50|0|0|0", [] { fetched(14, {}); }, -7, "data send error!"},
        {"read error", "0x50|0|0|4",
         [] {
             fetched(13, {1, 2, 3, 4});
         },
         -10, "data send error!"},
        {"another status", "0x50|0|0|4",
         [] {
             fetched(2, {1, 2, 3, 4});
         },
         -10, "data send error!"},
        {"header only", "0x50|0|0|4", [] { fetched(12, {}); }, -6, "data send error!"},
        {"two bytes short", "0x50|0|0|4",
         [] {
             fetched(12, {1, 2});
         },
         -6, "data send error!"},
        {"count 0", "0x50|0|0|0", [] { fetched(12, {}); }, 0, "data size is 0!"},
        {"full length, size field 0", "0x50|0|0|4",
         [] {
             answer({0, 0, 0x03, 0x09, 12, 0, 0, 1, 2, 3, 4});
         },
         0, "data size is 0!"},
        {"size field 2 of 4", "0x50|0|0|4",
         [] {
             answer({0, 0, 0x03, 0x09, 12, 0, 2, 0xA1, 0xA2, 0xA3, 0xA4});
         },
         0, "0xA1|0xA2"},
        // A size above 505 asks for a next reply no read can take: the
        // bytes that arrived are kept, never more than were asked for.
        {"size field 600", "0x50|0|0|4",
         [] {
             answer({0, 0, 0x03, 0x09, 12, 0x02, 0x58, 9, 8, 7, 6});
         },
         0, "0x09|0x08|0x07|0x06"},
        {"size field 600 for a count of 0", "0x50|0|0|0",
         [] {
             answer({0, 0, 0x03, 0x09, 12, 0x02, 0x58});
         },
         -6, "data send error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        // The request is accepted in each case, so the fetched reply alone decides the result.
        status(12);
        c.reply();
        const Result r = call(KXIF_I2C_ReadData, c.in);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(answers_read(), 2u) << "the status and one reply";
    }
    // The request is accepted but nothing answers the fetch, which ends like a short reply, with
    // -6.
    mark();
    status(12);
    const Result r = call(KXIF_I2C_ReadData, "0x50|0|0|4");
    EXPECT_EQ(r.rc, -6) << "no reply";
    EXPECT_EQ(r.out, "data send error!");
}

TEST_F(KxifI2cWire, ReadOf505BytesIsOneReply) {
    Bytes data(505);
    // Steps of 7 make neighbouring bytes differ and repeat after 256, so a shifted or dropped byte
    // shows. Byte 503 is 3521, whose low byte is 0xC1, and byte 504 is 3528, giving 0xC8.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    status(12);
    fetched(12, data);
    const Result r = call(KXIF_I2C_ReadData, "0x50|0|0|505");
    EXPECT_EQ(r.rc, 0);
    // 505 bytes at five characters each, less the bar after the last.
    ASSERT_EQ(r.out.size(), 2524u);
    EXPECT_EQ(r.out.substr(0, 15), "0x00|0x07|0x0E|");
    EXPECT_EQ(r.out.substr(2524 - 9), "0xC1|0xC8") << "bytes 503 and 504";
    // 505 is 0x01F9, the last two bytes of the request.
    EXPECT_EQ(frames()[0].payload, (Bytes{0, 0x50, 0, 0, 0, 0, 0, 0x01, 0xF9}));
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 2u);
    // The header and 505 data bytes fill 512 exactly, which is where the limit on the count lies.
    EXPECT_EQ(reads[1].size, 512);
}

TEST_F(KxifI2cWire, ReadRefusesInputOutsideItsWindow) {
    expect_refused(KXIF_I2C_ReadData, "", -3, "please input data!");
    expect_refused(KXIF_I2C_ReadData, "1|2|3", -3, kUntouched);
    // Four fields are required and a fifth is refused, while init and the time command ignore
    // extra fields up to their limit.
    expect_refused(KXIF_I2C_ReadData, "1|2|3|4|5", -2, "input data error!");
    expect_refused(KXIF_I2C_ReadData, "0x50|0|0|506", -4, "read data is too long!");
    // A negative count does not pass as a small one; it is refused like 506, before anything is
    // sent.
    expect_refused(KXIF_I2C_ReadData, "0x50|0|0|-1", -4, "read data is too long!");
    // The count is padded with zeros to bring the input to 199 characters and still reads as 4, so
    // the same string serves as the longest accepted input below. The bar added here makes it too
    // long without adding a field.
    const std::string longest = "0x50|0|0|" + std::string(199 - 10, '0') + "4";
    ASSERT_EQ(longest.size(), 199u);
    expect_refused(KXIF_I2C_ReadData, longest + "|", -2, "Input data is too long!");

    // The count is 16 bits wide: 0x10004 reads four bytes.
    for (const std::string& in : {std::string("0x50|0|0|0x10004"), longest}) {
        SCOPED_TRACE(in.substr(0, 20));
        mark();
        status(12);
        fetched(12, {1, 2, 3, 4});
        const Result r = call(KXIF_I2C_ReadData, in);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, "0x01|0x02|0x03|0x04");
    }
}

// ---- KXIF_I2C_SelectDevice -------------------------------------------------------------

TEST_F(KxifI2cWire, SelectChangesTheI2cSelectionOnly) {
    Result r = call(KXIF_I2C_SelectDevice, "0");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Select device 0 success!");
    // The selection is set to 3 first, so that the fall back to 0 after a failed select shows.
    I2C_Data.deviceNumber = 3;
    r = call(KXIF_I2C_SelectDevice, "150");
    EXPECT_EQ(r.rc, -11);
    // The text names 99, not 150: a larger number is cut to 99 before the device is looked up.
    EXPECT_EQ(r.out, "Device 99 isn't exist or isn't opened!");
    EXPECT_EQ(I2C_Data.deviceNumber, 0);
    r = call(KXIF_I2C_SelectDevice, "2|3");
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.out, "input data is too more!");
    r = call(KXIF_I2C_SelectDevice, "");
    EXPECT_EQ(r.rc, -3);
    EXPECT_EQ(r.out, "please input data!");
}

// ---- the library lock -------------------------------------------------------------------

// True when another thread can take the library lock (its I2C select takes
// it) within a few seconds.
bool lock_is_free() {
    // The promise is shared because the thread is detached: if the lock is held, the thread
    // outlives this function and may still set the promise later. Its input and output buffers
    // live in the thread for the same reason.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // A separate thread is needed, since a lock that its owner may take again would let the test's
    // own thread through. Joining it would hang the whole test on a held lock; the timed wait
    // below reports false instead.
    std::thread([done] {
        char in[] = "0";
        char out[64];
        KXIF_I2C_SelectDevice(in, out);
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST_F(KxifI2cWire, EveryWayOutReleasesTheLock) {
    struct Case {
        const char* what;
        std::function<int32_t()> run;
        int32_t rc;
    };
    // Shared by the cases that pass a null pointer for the input; it has to outlive the table,
    // whose functions hold a reference to it.
    char out[64];
    // The cases walk the return codes of each command, from the null checks through the refused
    // inputs to failed and accepted transfers, because each is a separate way out that must
    // release the lock. Where no status is queued, as in "init, refused", the silence of the
    // adapter brings the -10. 65532 fields are three for the target and 65529 data bytes, one too
    // many.
    const Case cases[] = {
        {"init, null in", [&] { return KXIF_I2C_Init(nullptr, out); }, -1},
        {"init, null out",
         [&] {
             char in[] = "1|2|3|4|5|6";
             return KXIF_I2C_Init(in, nullptr);
         },
         -1},
        {"init, too long", [] { return call(KXIF_I2C_Init, std::string(600, '1')).rc; }, -2},
        {"init, no field", [] { return call(KXIF_I2C_Init, "").rc; }, -3},
        {"init, refused", [] { return call(KXIF_I2C_Init, "1|2|3|4|5|6").rc; }, -10},
        {"init, resend fails",
         [] {
             fail_sends(2);
             status(9);
             return call(KXIF_I2C_Init, "1|2|3|4|5|6").rc;
         },
         -5},
        {"init, accepted",
         [] {
             status(8);
             return call(KXIF_I2C_Init, "1|2|3|4|5|6").rc;
         },
         0},
        {"time, null in", [&] { return KXIF_I2C_SoftTimeSet(nullptr, out); }, -1},
        {"time, too few", [] { return call(KXIF_I2C_SoftTimeSet, "1|2").rc; }, -3},
        {"time, too many", [] { return call(KXIF_I2C_SoftTimeSet, fields(63)).rc; }, -2},
        {"time, accepted",
         [] {
             status(8);
             return call(KXIF_I2C_SoftTimeSet, fields(7)).rc;
         },
         0},
        {"write, null in", [&] { return KXIF_I2C_WriteData(nullptr, out); }, -1},
        {"write, too few", [] { return call(KXIF_I2C_WriteData, "1|2").rc; }, -3},
        {"write, too much data", [] { return call(KXIF_I2C_WriteData, fields(65532)).rc; }, -2},
        {"write, refused",
         [] {
             status(11);
             return call(KXIF_I2C_WriteData, "1|2|3|4").rc;
         },
         -10},
        {"write, accepted",
         [] {
             status(10);
             return call(KXIF_I2C_WriteData, "1|2|3|4").rc;
         },
         0},
        {"read, null out",
         [&] {
             char in[] = "1|2|3|4";
             return KXIF_I2C_ReadData(in, nullptr);
         },
         -1},
        {"read, too many", [] { return call(KXIF_I2C_ReadData, "1|2|3|4|5").rc; }, -2},
        {"read, count too big", [] { return call(KXIF_I2C_ReadData, "1|2|3|506").rc; }, -4},
        {"read, refused",
         [] {
             status(13);
             return call(KXIF_I2C_ReadData, "1|2|3|4").rc;
         },
         -10},
        {"read, nothing fetched",
         [] {
             status(12);
             return call(KXIF_I2C_ReadData, "1|2|3|4").rc;
         },
         -6},
        {"read, fetched",
         [] {
             status(12);
             fetched(12, {5});
             return call(KXIF_I2C_ReadData, "1|2|3|1").rc;
         },
         0},
        {"select, null in", [&] { return KXIF_I2C_SelectDevice(nullptr, out); }, -1},
        {"select, refused", [] { return call(KXIF_I2C_SelectDevice, "7").rc; }, -11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        EXPECT_EQ(c.run(), c.rc);
        // ASSERT, not EXPECT: with the lock still held, the next command could block for good, so
        // the test stops at the case that kept it.
        ASSERT_TRUE(lock_is_free());
    }
}

TEST_F(KxifI2cWire, NullPointersSendNothing) {
    // The commands return -1 for a null input without writing to the output, so the caller's text
    // stays as it was.
    std::string out = "kept";
    for (Command command :
         {KXIF_I2C_Init, KXIF_I2C_SoftTimeSet, KXIF_I2C_WriteData, KXIF_I2C_ReadData, KXIF_I2C_SelectDevice}) {
        EXPECT_EQ(command(nullptr, out.data()), -1);
        EXPECT_EQ(out, "kept");
    }
    // The driver functions take the record itself and make their own null check, so they are
    // called here without going through the string commands.
    for (int32_t (*driver)(I2C_DATA*) :
         {I2C_Init, I2C_SoftTimeSet, I2C_WriteData, I2C_RequestReadData, I2C_ReadData, I2C_GetLogData})
        EXPECT_EQ(driver(nullptr), -1);
    EXPECT_TRUE(frames().empty());
}

}  // namespace
