// The SPI string commands against a scripted adapter: field windows, texts
// and codes, the request payloads, the fetch step and the raw reads.
#include <cstring>
#include <string>
#include <vector>

#include "SPI_dllInterface.h"
#include "kxif_device.h"
#include "spi_driver.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

using Command = int32_t (*)(char*, char*);

// What a command answered: its code and the text left in out.
struct Answer {
    int32_t rc;
    std::string out;
};

// Preset into out before a command runs. Finding it afterwards means that the command wrote no
// text at all, which an empty string could not show.
constexpr const char* kUntouched = "<untouched>";

// Runs a command on a writable copy of `in`, with out large enough for the
// longest answer and preset so that an unwritten out shows.
Answer run(Command cmd, const std::string& in) {
    // A byte read of 102800 lists 5 characters a byte less the last separator, 513999 in all, and
    // a bit read of 822400 would take one character a bit, so both fit with the terminator.
    static std::vector<char> out(1000000);
    std::vector<char> text(in.begin(), in.end());
    text.push_back('\0');
    std::strcpy(out.data(), kUntouched);
    const int32_t rc = cmd(text.data(), out.data());
    return {rc, out.data()};
}

// The values wrap at 256: with start 0xF0, element 15 is 0xFF and element 16 is 0x00.
Bytes counting(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

// n fields of `field`, each followed by "|", then `last`.
std::string repeated(size_t n, const std::string& field, const std::string& last) {
    // The result has n + 1 fields when last is a single field: repeated(102800, "1", "0") is
    // 102801 fields. A last such as "1|2" adds two.
    std::string s;
    s.reserve(n * (field.size() + 1) + last.size());
    for (size_t i = 0; i < n; ++i) s += field + "|";
    return s + last;
}

class KxifSpiWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        std::memset(&SPI_Data, 0, sizeof SPI_Data);  // as at load
        start([] {
            // The arguments are arrays and not literals because the commands take char* and may
            // split their input in place. Success means exactly one board enumerated and then
            // device 0 opened.
            char n[] = "1", idx[] = "0", out[64];
            return KXIF_USB_EnumBoard(n, out) == 1 && KXIF_OpenDevice(idx, out) == 0;
        });
    }
    // Puts the record in the software-controlled mode the bit commands need.
    void soft_mode() {
        // The status is scripted before the command that will read it. The mark() at the end
        // leaves the init frame out of what the test then sees through frames(). A failed ASSERT
        // here returns from this helper alone, so the test body would still go on.
        status(17);
        ASSERT_EQ(run(KXIF_SPI_Init, "2|0|0|1|8|0|0|1000000").rc, 0);
        mark();
    }
    // The bulk IN reads since the last mark(), by the size each asked for.
    static std::vector<int> read_sizes() {
        std::vector<int> sizes;
        // Collects the size requested, not the size received, so a short answer still shows the
        // full request. The 1 that leads the expected lists is the read of the status byte.
        for (const sim::LogEntry& e : transfers(sim::Op::BulkRead)) sizes.push_back(e.size);
        return sizes;
    }
    // The request, then the bare fetch header 0x0506.
    void expect_request_and_fetch(uint32_t message, const Bytes& payload) {
        const auto f = frames();
        // Fatal, because the checks below index f[0] and f[1]. The exact count also catches a
        // missing fetch or an extra frame.
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].message, message);
        EXPECT_EQ(f[0].pack, 0);
        EXPECT_EQ(f[0].payload, payload);
        EXPECT_EQ(f[1].message, 0x0506u);
        EXPECT_EQ(f[1].pack, 0);
        EXPECT_TRUE(f[1].payload.empty());
    }
};

TEST_F(KxifSpiWire, NullPointersWriteNothing) {
    const Command commands[] = {KXIF_SPI_Init,      KXIF_SPI_WriteData, KXIF_SPI_ReadData,      KXIF_SPI_WriteReadData,
                                KXIF_SPI_WriteBits, KXIF_SPI_ReadBits,  KXIF_SPI_WriteReadBits, KXIF_SPI_SelectDevice};
    char in[] = "1|2";
    char out[32];
    for (size_t i = 0; i < std::size(commands); ++i) {
        SCOPED_TRACE(i);
        std::strcpy(out, kUntouched);
        // The two calls pass one null pointer each, with the other argument valid. Even with a
        // usable out the command returns -1 without writing a text to it.
        EXPECT_EQ(commands[i](nullptr, out), -1);
        EXPECT_EQ(commands[i](in, nullptr), -1);
        EXPECT_STREQ(out, kUntouched);
    }
    // There is no mark() in the loop, so this covers the calls of all the commands together.
    EXPECT_TRUE(frames().empty());
}

// Rejected input sends nothing.
TEST_F(KxifSpiWire, FieldWindowsAndTheirTexts) {
    // Adding one character makes 512, the first length refused. That input is still a single
    // field, so the answer -2 instead of -3 shows that the length is checked before the fields are
    // counted.
    const std::string longest_short(511, '0');  // one field of 511 characters
    // The data byte limits follow from a 16-bit payload size. A write of 65535 bytes plus the
    // channel would be 65536, one too many. A write-read also carries a 2-byte count, so 65533 + 2
    // + 1 is 65536 as well. Both inputs are far below the character limit, so it is the field
    // count that refuses them.
    const struct {
        const char* name;
        Command cmd;
        std::string in;
        int32_t rc;
        const char* out;
    } cases[] = {
        {"init, empty", KXIF_SPI_Init, "", -3, "Data input too less!"},
        {"init, separators only", KXIF_SPI_Init, "|||", -3, "Data input too less!"},
        {"init, 7 fields", KXIF_SPI_Init, "0|0|0|1|8|0|0", -3, "Data input too less!"},
        {"init, 9 fields", KXIF_SPI_Init, "0|0|0|1|8|0|0|1000000|1", -2, "Data input too much!"},
        {"init, 512 characters", KXIF_SPI_Init, longest_short + "1", -2, "Input data is too long!"},
        {"write, empty", KXIF_SPI_WriteData, "|", -3, "Data input is too less!"},
        {"write, 102801 fields", KXIF_SPI_WriteData, repeated(102800, "1", "0"), -2, "Data input is too more!"},
        {"write, 65535 data bytes", KXIF_SPI_WriteData, repeated(65535, "1", "0"), -2, "Data input is too more!"},
        {"write, 514100 characters", KXIF_SPI_WriteData, std::string(514098, '0') + "|1", -2,
         "Input data is too long!"},
        {"read, empty", KXIF_SPI_ReadData, "", -3, "Data input is too less!"},
        {"read, count only", KXIF_SPI_ReadData, "4", -3, "Data input is too less!"},
        {"read, 3 fields", KXIF_SPI_ReadData, "4|0|1", -2, "Data input is too more!"},
        {"read, 512 characters", KXIF_SPI_ReadData, longest_short + "|", -2, "Input data is too long!"},
        {"write-read, empty", KXIF_SPI_WriteReadData, "", -3, "Data input is too less!"},
        {"write-read, one field", KXIF_SPI_WriteReadData, "|4|", -3, "Data input is too less!"},
        {"write-read, 65533 data bytes", KXIF_SPI_WriteReadData, repeated(65534, "1", "0"), -2,
         "Data input is too more!"},
        {"write-read, count 102801", KXIF_SPI_WriteReadData, "1|102801|7", -4, "Request read data is too more!"},
        {"read bits, empty", KXIF_SPI_ReadBits, "", -3, "Data input is too less!"},
        {"read bits, count only", KXIF_SPI_ReadBits, "8", -3, "Data input is too less!"},
        {"read bits, 3 fields", KXIF_SPI_ReadBits, "8|0|0", -2, "Data input is too more!"},
        {"select, empty", KXIF_SPI_SelectDevice, "", -3, "please input data!"},
        {"select, 2 fields", KXIF_SPI_SelectDevice, "2|3", -2, "input data is too more!"},
    };
    // The order of the rows matters for the check after the loop. The write-read row with count
    // 102801 stores channel 7, and the rows after it must leave it alone, even "8|0|0", which is
    // refused for its field count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        const Answer a = run(c.cmd, c.in);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_EQ(a.out, c.out);
        EXPECT_TRUE(frames().empty());
    }
    // The refused read count still set the channel.
    EXPECT_EQ(SPI_Data.channelNum, 7);
}

// The largest inputs and transfers each command takes go out whole.
TEST_F(KxifSpiWire, LargestAcceptedInputs) {
    // 511 characters: leading zeros keep the count 4 (octal 04).
    status(21);
    answer({1, 2, 3, 4});
    const Answer read = run(KXIF_SPI_ReadData, std::string(508, '0') + "4|1");
    EXPECT_EQ(read.rc, 0);
    EXPECT_EQ(read.out, "0x01|0x02|0x03|0x04");
    expect_request_and_fetch(0x0504, {0x00, 0x04, 0x01});

    // 514099 characters: one data byte on channel 1.
    mark();
    status(19);
    // 514096 zeros and "1|1" make 514099 characters, one below the refused length. The zeros and
    // the 1 are one octal number with the value 1.
    EXPECT_EQ(run(KXIF_SPI_WriteData, std::string(514096, '0') + "1|1").rc, 0);
    EXPECT_EQ(only_frame().payload, (Bytes{0x01, 0x01}));

    // 65534 data bytes and the channel fill the 16-bit size field.
    mark();
    status(19);
    // 65534 + 1 = 65535, the largest value 16 bits can hold.
    EXPECT_EQ(run(KXIF_SPI_WriteData, repeated(65534, "0xA5", "3")).rc, 0);
    Bytes payload = only_frame().payload;
    ASSERT_EQ(payload.size(), 65535u);
    EXPECT_EQ(payload.front(), 0xA5);
    EXPECT_EQ(payload.back(), 0x03);

    // 65532 write bytes, the 2-byte count and the channel.
    mark();
    status(23);
    answer({0x5A});
    EXPECT_EQ(run(KXIF_SPI_WriteReadData, repeated(65532, "0x11", "1|2")).out, "0x5A");
    // Takes the first frame because the fetch header follows the request, so there are two frames
    // here.
    payload = frames().front().payload;
    ASSERT_EQ(payload.size(), 65535u);
    EXPECT_EQ(Bytes(payload.end() - 4, payload.end()), (Bytes{0x11, 0x00, 0x01, 0x02}));
}

TEST_F(KxifSpiWire, InitSendsTheSettingsInInputOrder) {
    status(17);
    const Answer a = run(KXIF_SPI_Init, "3|1|0|1|16|0|1|0x989680");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, kUntouched);
    sim::ReceivedFrame f = only_frame();
    EXPECT_EQ(f.message, 0x0500u);
    EXPECT_EQ(f.pack, 0);
    // The first seven settings take one byte each. The clock takes four, high byte first: 0x989680
    // is 10000000 and goes out as 00 98 96 80.
    EXPECT_EQ(f.payload, (Bytes{3, 1, 0, 1, 16, 0, 1, 0x00, 0x98, 0x96, 0x80}));
    EXPECT_EQ(SPI_Data.spiInitInfo.TranBits, 16);
    EXPECT_EQ(SPI_Data.spiInitInfo.MasterMode, 1);
    EXPECT_EQ(SPI_Data.spiInitInfo.ClockSpeed, 10000000u);

    // Narrowed to the field's width, never range-checked; octal and
    // fields without digits convert as strtol does.
    mark();
    status(17);
    // By field: 0x1ff keeps 0xFF, -1 becomes 0xFF, 010 is octal 8, x has no digits and gives 0, "2
    // " stops at the space and gives 2. The clock of -1 fills all four bytes with 0xFF.
    EXPECT_EQ(run(KXIF_SPI_Init, "0x1ff|-1|7|010|x|2 |0|-1").rc, 0);
    EXPECT_EQ(only_frame().payload, (Bytes{0xFF, 0xFF, 7, 8, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Another status: its value in the text.
    mark();
    status(18);
    Answer refused = run(KXIF_SPI_Init, "2|0|0|1|8|0|0|1000");
    EXPECT_EQ(refused.rc, -10);
    EXPECT_EQ(refused.out, "status 18");
    // The mode was stored before sending: the bit commands now run.
    mark();
    status(19);
    // In any mode but the software-controlled one this would return -4, so a 0 proves that the
    // refused init left mode 2 in the record.
    EXPECT_EQ(run(KXIF_SPI_WriteBits, "1|0").rc, 0);

    // A failed send reports the status of the previous exchange.
    mark();
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    // No status is scripted for this exchange. The 19 in the text comes from the bit write just
    // above, so that write has to stay directly before it.
    refused = run(KXIF_SPI_Init, "0|0|0|1|8|0|0|1000");
    EXPECT_EQ(refused.rc, -5);
    EXPECT_EQ(refused.out, "status 19");
}

TEST_F(KxifSpiWire, WriteDataPayloads) {
    // The last field is the channel and the rest is data. Empty fields are dropped, so "|1||2|" is
    // data 1 on channel 2. Values keep their low byte: the channel 300 is 0x12C and goes out as
    // 0x2C. The prefix selects the base, so 010 is 8 while 0x10 and 16 are both 16.
    const struct {
        const char* in;
        Bytes payload;
    } cases[] = {
        {"2", {0x02}},  // the channel alone: no data
        {"0x01|0x02|1", {0x01, 0x02, 0x01}},
        {"|1||2|", {0x01, 0x02}},
        {"0x1ff|-1|300", {0xFF, 0xFF, 0x2C}},
        {"010|0x10|16|abc|3", {8, 16, 16, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        status(19);
        const Answer a = run(KXIF_SPI_WriteData, c.in);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.out, kUntouched);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, 0x0502u);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
    }
    EXPECT_EQ(SPI_Data.channelNum, 3);
    // Counts the data alone: the last row sent 5 payload bytes, of which 4 are data and 1 is the
    // channel.
    EXPECT_EQ(SPI_Data.dataLenght, 4u);

    mark();
    status(20);
    Answer a = run(KXIF_SPI_WriteData, "1|0");
    EXPECT_EQ(a.rc, -10);
    // A refusal by the adapter and a failed transfer give the same text, so the code is what tells
    // them apart: -10 here and -5 below.
    EXPECT_EQ(a.out, "spi send data error!");
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    a = run(KXIF_SPI_WriteData, "1|0");
    EXPECT_EQ(a.rc, -5);
    EXPECT_EQ(a.out, "spi send data error!");
}

TEST_F(KxifSpiWire, ReadDataFetchesRawBytes) {
    status(21);
    answer({0x12, 0xAB, 0x00});
    const Answer a = run(KXIF_SPI_ReadData, "3|1");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, "0x12|0xAB|0x00");
    // The request is the count in two bytes, high byte first, and then the channel.
    expect_request_and_fetch(0x0504, {0x00, 0x03, 0x01});
    // The status byte, then the whole block in one read.
    EXPECT_EQ(read_sizes(), (std::vector<int>{1, 3}));

    // The count keeps its low 16 bits.
    const struct {
        const char* in;
        Bytes payload;
        Bytes data;
        const char* out;
    } counts[] = {
        {"0x10000|0", {0x00, 0x00, 0x00}, {}, "data size is 0!"},
        {"0x10002|0x102", {0x00, 0x02, 0x02}, {0x77, 0x88}, "0x77|0x88"},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.in);
        mark();
        status(21);
        if (!c.data.empty()) answer(c.data);
        EXPECT_EQ(run(KXIF_SPI_ReadData, c.in).out, c.out);
        expect_request_and_fetch(0x0504, c.payload);
    }
}

// A count of 0: request and fetch go out, nothing is read.
TEST_F(KxifSpiWire, ReadDataOfNothing) {
    status(21);
    const Answer a = run(KXIF_SPI_ReadData, "0|4");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, "data size is 0!");
    expect_request_and_fetch(0x0504, {0x00, 0x00, 0x04});
    EXPECT_EQ(read_sizes(), std::vector<int>{1});
}

TEST_F(KxifSpiWire, ReadDataFailures) {
    // Refused request: no fetch.
    status(22);
    Answer a = run(KXIF_SPI_ReadData, "2|0");
    EXPECT_EQ(a.rc, -10);
    EXPECT_EQ(a.out, "request read data error!");
    EXPECT_EQ(frames().size(), 1u);

    mark();
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    a = run(KXIF_SPI_ReadData, "2|0");
    EXPECT_EQ(a.rc, -5);
    EXPECT_EQ(a.out, "request read data error!");

    // Some of the block, or none of it.
    for (const Bytes& data : {Bytes{0x01}, Bytes{}}) {
        SCOPED_TRACE(data.size());
        mark();
        status(21);
        if (!data.empty()) answer(data);
        a = run(KXIF_SPI_ReadData, "2|0");
        EXPECT_EQ(a.rc, -6);
        EXPECT_EQ(a.out, "data read error!");
        // The request itself was answered with 21. The 22 is stored when the data fails to arrive,
        // so the record shows the failed read and not the accepted request.
        EXPECT_EQ(SPI_Data.msg.status, 22);
    }
}

TEST_F(KxifSpiWire, WriteReadDataAppendsCountAndChannel) {
    // The last two fields are the read count and the channel, and what comes before them is
    // written. The payload keeps that order with the count widened to two bytes: "0x9F|3|0"
    // becomes 9F, 00 03, 00. With two fields there are no write bytes and the payload is just
    // count and channel.
    const struct {
        const char* in;
        Bytes payload;
        Bytes data;
        const char* out;
    } cases[] = {
        {"0x9F|3|0", {0x9F, 0x00, 0x03, 0x00}, {0xEF, 0x40, 0x11}, "0xEF|0x40|0x11"},
        {"2|1", {0x00, 0x02, 0x01}, {0xAA, 0x55}, "0xAA|0x55"},  // nothing to write
        {"0x03|0|0|0x10|1|0x1ff", {0x03, 0x00, 0x00, 0x10, 0x00, 0x01, 0xFF}, {0xDE}, "0xDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        status(23);
        answer(c.data);
        const Answer a = run(KXIF_SPI_WriteReadData, c.in);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.out, c.out);
        expect_request_and_fetch(0x050C, c.payload);
        EXPECT_EQ(read_sizes(), (std::vector<int>{1, static_cast<int>(c.data.size())}));
    }

    mark();
    status(23);
    const Answer none = run(KXIF_SPI_WriteReadData, "0x06|0|2");
    // A count of 0 is a success: the write byte still goes out, and the fetch follows although no
    // data is read.
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.out, "data size is 0!");
    expect_request_and_fetch(0x050C, {0x06, 0x00, 0x00, 0x02});
    EXPECT_EQ(read_sizes(), std::vector<int>{1});
}

// 102800 bytes, the most a read can return: the request carries the
// count's low 16 bits, the read asks for the whole count.
TEST_F(KxifSpiWire, WriteReadDataLargestRead) {
    status(23);
    const Bytes data = counting(102800, 0xF0);
    answer(data);
    const Answer a = run(KXIF_SPI_WriteReadData, "0xA1|102800|0");
    EXPECT_EQ(a.rc, 0);
    // 102800 bytes at 5 characters each, less the separator that the last one lacks.
    ASSERT_EQ(a.out.size(), 513999u);
    EXPECT_EQ(a.out.substr(0, 20), "0xF0|0xF1|0xF2|0xF3|");
    // The last index is 102799, which is 143 modulo 256, and 0xF0 + 143 wraps to 0x7F.
    EXPECT_EQ(a.out.substr(a.out.size() - 9), "0x7E|0x7F");
    // 102800 is 0x19190, so its low 16 bits are 0x9190.
    expect_request_and_fetch(0x050C, {0xA1, 0x91, 0x90, 0x00});
    EXPECT_EQ(read_sizes(), (std::vector<int>{1, 102800}));
}

TEST_F(KxifSpiWire, WriteReadDataFailures) {
    // Another status: the driver wrote no text, so out is emptied.
    status(24);
    Answer a = run(KXIF_SPI_WriteReadData, "1|2|0");
    EXPECT_EQ(a.rc, -10);
    // Empty and not the preset marker: the command did write to out here, if only a terminator.
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(frames().size(), 1u);

    mark();
    status(23);
    // One byte of the two requested, so the read falls short and the code is repeated in the text.
    answer({0x01});
    a = run(KXIF_SPI_WriteReadData, "1|2|0");
    EXPECT_EQ(a.rc, -6);
    EXPECT_EQ(a.out, "data send error! -6");

    // A negative count asks the adapter for its low 16 bits but never
    // counts as read, and nothing is listed.
    for (const char* count : {"-1", "-2"}) {
        SCOPED_TRACE(count);
        mark();
        status(23);
        a = run(KXIF_SPI_WriteReadData, std::string("1|") + count + "|0");
        EXPECT_EQ(a.rc, -6);
        EXPECT_EQ(a.out, "data send error! -6");
    }
}

// At load the mode is 0: both bit writers refuse before reading the input.
TEST_F(KxifSpiWire, BitWritersNeedSoftControlMode) {
    // The rows with "" and "12" would fail for other reasons in mode 2, with -3 and too few
    // fields. Getting -4 and the mode text for them shows that the mode is checked first.
    const struct {
        Command cmd;
        const char* in;
    } cases[] = {
        {KXIF_SPI_WriteBits, "101|0"},
        {KXIF_SPI_WriteBits, ""},
        {KXIF_SPI_WriteReadBits, "101|8|0"},
        {KXIF_SPI_WriteReadBits, "12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Answer a = run(c.cmd, c.in);
        EXPECT_EQ(a.rc, -4);
        EXPECT_EQ(a.out, "SPI is not soft control mode!");
    }
    status(17);
    // Mode 3 is refused as well, so it is not enough that the mode is nonzero.
    ASSERT_EQ(run(KXIF_SPI_Init, "3|0|0|1|8|0|0|1000000").rc, 0);
    EXPECT_EQ(run(KXIF_SPI_WriteBits, "101|0").rc, -4);
    EXPECT_EQ(frames().size(), 1u) << "only the init";
}

TEST_F(KxifSpiWire, WriteBitsPacksFirstBitHighest) {
    soft_mode();
    // The payload is the packed bits, the bit count in four bytes with the high byte first, and
    // the channel. The last byte is padded with zeros on the right: 101 becomes 1010 0000, or
    // 0xA0, with count 3. Nine bits need a second byte, so 100000001 gives 0x80 0x80 with count 9.
    const struct {
        const char* in;
        Bytes payload;
    } cases[] = {
        {"101|0", {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00}},
        {"0|1", {0x00, 0x00, 0x00, 0x00, 0x01, 0x01}},
        {"11110000|2", {0xF0, 0x00, 0x00, 0x00, 0x08, 0x02}},
        {"100000001|0x103", {0x80, 0x80, 0x00, 0x00, 0x00, 0x09, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        status(19);
        const Answer a = run(KXIF_SPI_WriteBits, c.in);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.out, kUntouched);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, 0x050Eu);
        EXPECT_EQ(f.payload, c.payload);
    }
    // The packed bytes start at zero in every command.
    mark();
    status(19);
    run(KXIF_SPI_WriteBits, "1111111111111111|0");
    mark();
    status(19);
    run(KXIF_SPI_WriteBits, "0000000001|0");
    // The tenth bit is the second one of byte 1, hence 0x40. Ones left over from the 16-bit write
    // before it would turn these bytes into 0xFF 0xFF.
    EXPECT_EQ(only_frame().payload, (Bytes{0x00, 0x40, 0x00, 0x00, 0x00, 0x0A, 0x00}));
}

TEST_F(KxifSpiWire, WriteBitsRefusals) {
    soft_mode();
    // A character other than 0 or 1 in the bit field is refused, including a space or the b of a
    // 0b prefix. It shares the code -4 with the mode refusal, so a caller needs the text to tell
    // them apart.
    const struct {
        const char* in;
        int32_t rc;
        const char* out;
    } cases[] = {
        {"12|0", -4, "In put data error!"},    {"10 1|0", -4, "In put data error!"},
        {"0b101|0", -4, "In put data error!"}, {"101", -3, "Data input is too less!"},
        {"", -3, "Data input is too less!"},   {"101|0|0", -2, "Data input is too more!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Answer a = run(KXIF_SPI_WriteBits, c.in);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_EQ(a.out, c.out);
    }
    EXPECT_TRUE(frames().empty());

    status(20);
    const Answer a = run(KXIF_SPI_WriteBits, "1|0");
    EXPECT_EQ(a.rc, -10);
    EXPECT_EQ(a.out, "spi send data error!");
}

TEST_F(KxifSpiWire, ReadBitsInChunksOf512Bytes) {
    // No mode check: the record is still in mode 0.
    status(21);
    Bytes first(512, 0xA5);
    // A first byte that differs from the rest shows that the output starts with the first byte
    // received, and 0x80 shows that its highest bit comes first.
    first[0] = 0x80;
    answer(first);
    answer({0xC0});
    // 4100 bits are 513 bytes: a full chunk of 512 (4096 bits) and one more byte, of which the
    // upper 4 bits are used. That is why two answers are queued.
    const Answer a = run(KXIF_SPI_ReadBits, "4100|0");
    EXPECT_EQ(a.rc, 0);
    ASSERT_EQ(a.out.size(), 4100u);
    EXPECT_EQ(a.out.substr(0, 16), "1000000010100101");
    EXPECT_EQ(a.out.substr(4088), "101001011100");  // last byte of the first chunk, then 1100
    expect_request_and_fetch(0x0510, {0x00, 0x00, 0x10, 0x04, 0x00});
    EXPECT_EQ(read_sizes(), (std::vector<int>{1, 512, 1}));

    // Bits are taken from the top of each byte and the surplus is dropped: 0xBF is 10111111 and
    // gives 101 for three bits. Nine bits take all of 0xFF and then the top 0 of 0x7F.
    const struct {
        const char* in;
        Bytes payload;
        Bytes data;
        const char* out;
    } cases[] = {
        {"3|2", {0x00, 0x00, 0x00, 0x03, 0x02}, {0xBF}, "101"},
        {"0x10008|1", {0x00, 0x00, 0x00, 0x08, 0x01}, {0x3C}, "00111100"},  // cut to 16 bits
        {"9|0", {0x00, 0x00, 0x00, 0x09, 0x00}, {0xFF, 0x7F}, "111111110"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        status(21);
        answer(c.data);
        const Answer r = run(KXIF_SPI_ReadBits, c.in);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.out);
        expect_request_and_fetch(0x0510, c.payload);
    }
}

TEST_F(KxifSpiWire, ReadBitsShortOrNothing) {
    status(21);
    Answer a = run(KXIF_SPI_ReadBits, "0|0");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, "data size is 0!");
    expect_request_and_fetch(0x0510, {0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(read_sizes(), std::vector<int>{1});

    // The second chunk never comes: the bits of the first, with 0.
    mark();
    status(21);
    answer(Bytes(512, 0x0F));
    a = run(KXIF_SPI_ReadBits, "4100|0");
    // The code is 0 although 4 bits are missing, so a caller can notice the short read just by the
    // length of the text, 4096 instead of 4100.
    EXPECT_EQ(a.rc, 0);
    ASSERT_EQ(a.out.size(), 4096u);
    EXPECT_EQ(a.out.substr(0, 8), "00001111");

    // Nothing arrives.
    mark();
    status(21);
    a = run(KXIF_SPI_ReadBits, "16|0");
    // With not even a first chunk there are no bits to list, and the read becomes an error.
    EXPECT_EQ(a.rc, -6);
    EXPECT_EQ(a.out, "data send error!");

    mark();
    status(22);
    a = run(KXIF_SPI_ReadBits, "16|0");
    EXPECT_EQ(a.rc, -10);
    EXPECT_EQ(a.out, "request read data error!");
    EXPECT_EQ(frames().size(), 1u) << "no fetch";
}

TEST_F(KxifSpiWire, WriteReadBits) {
    soft_mode();
    status(23);
    // 0xB4 is 10110100, and the first six bits are the answer 101101.
    answer({0xB4});
    Answer a = run(KXIF_SPI_WriteReadBits, "1100|6|1");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, "101101");
    // One packed byte, the write count 4 and the read count 6 in four bytes each, then the
    // channel.
    expect_request_and_fetch(0x0512, {0xC0, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06, 0x01});

    // 4024 bits fill the 512-byte request; 822400 bits is the largest read.
    mark();
    status(23);
    a = run(KXIF_SPI_WriteReadBits, std::string(4024, '1') + "|822400|0");
    EXPECT_EQ(a.rc, -6) << "no data was queued";
    EXPECT_EQ(a.out, "data send error!");
    const Bytes payload = frames().front().payload;
    ASSERT_EQ(payload.size(), 512u);
    // 4024 bits pack into 503 bytes; two 4-byte counts and the channel bring that to 512. The tail
    // holds 4024 as 0x0FB8 and 822400, which is 102800 * 8, as 0x0C8C80.
    EXPECT_EQ(Bytes(payload.end() - 9, payload.end()), (Bytes{0x00, 0x00, 0x0F, 0xB8, 0x00, 0x0C, 0x8C, 0x80, 0x00}));

    // The first two rows are one above the limits just accepted. A read count of -1 is refused
    // before sending, while the byte command KXIF_SPI_WriteReadData sends the low 16 bits of such
    // a count.
    const struct {
        std::string in;
        int32_t rc;
        const char* out;
    } refused[] = {
        {std::string(4025, '1') + "|8|0", -2, "Data input is too more!"},
        {"1|822401|0", -2, "Data input is too more!"},
        {"1|-1|0", -2, "Data input is too more!"},
        {"12|8|0", -4, "In put data error!"},
        {"1", -3, "Data input is too less!"},
        {"1|8", -3, "Data input is too less!"},
        {"1|8|0|0", -2, "Data input is too more!"},
    };
    for (const auto& c : refused) {
        // Cut to 20 characters so that a failure does not print the row of 4025 digits in full.
        SCOPED_TRACE(c.in.substr(0, 20));
        mark();
        a = run(KXIF_SPI_WriteReadBits, c.in);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_EQ(a.out, c.out);
        EXPECT_TRUE(frames().empty());
    }

    mark();
    status(24);
    a = run(KXIF_SPI_WriteReadBits, "1|8|0");
    EXPECT_EQ(a.rc, -10);
    EXPECT_EQ(a.out, "spi write read data error!");
    EXPECT_EQ(frames().size(), 1u);

    mark();
    status(23);
    a = run(KXIF_SPI_WriteReadBits, "1|0|0");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.out, "data size is 0!");
    EXPECT_EQ(read_sizes(), std::vector<int>{1});
}

TEST_F(KxifSpiWire, SelectDevice) {
    const struct {
        const char* in;
        int32_t rc;
        const char* out;
        int32_t selected;
    } cases[] = {
        {"0", 0, "Select device 0 success!", 0},
        {"3", -11, "Device 3 isn't exist or isn't opened!", 0},
        {"150", -11, "Device 99 isn't exist or isn't opened!", 0},
        {"0x0|", 0, "Select device 0 success!", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // A value that none of the rows expects, so the check below shows that the command stored
        // a number. A refused index leaves 0 there, not the previous selection.
        SPI_Data.deviceNumber = 5;
        const Answer a = run(KXIF_SPI_SelectDevice, c.in);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_EQ(a.out, c.out);
        EXPECT_EQ(SPI_Data.deviceNumber, c.selected);
    }
    // The input is split in place.
    char in[] = "0|";
    char out[64];
    ASSERT_EQ(KXIF_SPI_SelectDevice(in, out), 0);
    EXPECT_EQ(in[1], '\0');
    EXPECT_TRUE(frames().empty());
}

// The driver calls' own limits, which the commands never reach.
TEST_F(KxifSpiWire, DriverLimits) {
    // Static, because the global SPI_Data keeps these pointers after the test body has ended,
    // until the next SetUp clears them.
    static uint8_t send[102800];
    static char text[64];
    SPI_Data.p_sendDataBuff = send;
    // The write-read calls put their error text in the receive buffer, while the two plain writes
    // return -2 and leave it empty.
    SPI_Data.p_getDataBuff = reinterpret_cast<uint8_t*>(text);
    const struct {
        const char* name;
        int32_t (*call)(SPI_DATA*);
        uint32_t length;
        const char* text;
    } cases[] = {
        {"write", SPI_WriteData, 102800, ""},
        {"bit write", SPI_WriteDataBin, 102800, ""},
        {"write-read", SPI_WriteReadData, 102800, "Request read data is too more!"},
        {"bit write-read", SPI_WriteReadBits, 512, "Request read data is too more!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text[0] = '\0';
        SPI_Data.dataLenght = c.length;
        EXPECT_EQ(c.call(&SPI_Data), -2);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(c.call(nullptr), -1);
    }
    EXPECT_TRUE(frames().empty());

    // One byte less goes out.
    status(23);
    // The length excludes the channel, which is added as the last byte: 511 + 1 = 512.
    SPI_Data.dataLenght = 511;
    SPI_Data.channelNum = 9;
    EXPECT_EQ(SPI_WriteReadBits(&SPI_Data), 0);
    EXPECT_EQ(only_frame().message, 0x0512u);
    EXPECT_EQ(only_frame().payload.size(), 512u);
    EXPECT_EQ(only_frame().payload.back(), 9);

    // A read of nothing transfers nothing.
    mark();
    SPI_Data.msg.size = 0;
    EXPECT_EQ(SPI_ReadData(&SPI_Data), 0);
    // The driver stores the 21 itself: the exchange before this one was answered with 23, and no
    // transfer took place here.
    EXPECT_EQ(SPI_Data.msg.status, 21);
    EXPECT_TRUE(read_sizes().empty());
    EXPECT_EQ(SPI_SoftTimeSet(&SPI_Data), 0);
}

}  // namespace
