// The UART string commands against a scripted adapter: field windows,
// texts and codes, the init payload, the write's package countdown and the
// two-step read.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "USART_dllInterface.h"
#include "kxif_device.h"
#include "support/scripted_adapter.h"
#include "usart_driver.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// Leaves room for the longest text a read produces, 2524 characters and the NUL.
constexpr size_t kOutSize = 3000;

// Tests queue the adapter's answers first, then run the command and inspect the frames sent since
// the last mark(). The order matters, because a command looks for its status while it runs.
class UartWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        // The same "0" serves as input to the enumeration and as the index of the adapter to open.
        // The setup counts as good only if exactly one adapter is found.
        start([] {
            char in[] = "0", out[64];
            return KXIF_USB_EnumBoard(in, out) == 1 && KXIF_OpenDevice(in, out) == 0;
        });
    }
    // Runs a command on a copy of in; out holds its text, or stays all '~'
    // when the command wrote none.
    int32_t run(int32_t (*command)(char*, char*), const std::string& in) {
        std::string copy = in;
        // The whole buffer is compared with the fill, so a lone NUL already counts as written.
        // That separates a command that stores an empty text from one that leaves the buffer
        // alone.
        buf.assign(kOutSize, '~');
        const int32_t rc = command(copy.data(), buf.data());
        written = buf != std::string(kOutSize, '~');
        const size_t end = buf.find('\0');
        out = end == std::string::npos ? buf : buf.substr(0, end);
        return rc;
    }
    // A padded 512-byte reply frame, as the adapter sends the read's data.
    static void padded_reply(uint32_t message, uint8_t status, const Bytes& payload, size_t announced) {
        // The header is the message in four bytes, the status, then the length in two, high bytes
        // first. Message 0x0C07 with status 55 and three bytes announced starts 00 00 0C 07 37 00
        // 03.
        Bytes b{uint8_t(message >> 24),  uint8_t(message >> 16), uint8_t(message >> 8), uint8_t(message), status,
                uint8_t(announced >> 8), uint8_t(announced)};
        b.insert(b.end(), payload.begin(), payload.end());
        // The read command wants a full 512-byte frame; a shorter one counts as a failed fetch.
        // After the 7-byte header 505 bytes are left for data.
        b.resize(512, 0);
        answer(std::move(b));
    }
    // Announces the true payload length. The longer form lets a test announce more than the frame
    // holds.
    static void padded_reply(uint32_t message, uint8_t status, const Bytes& payload) {
        padded_reply(message, status, payload, payload.size());
    }
    std::string buf, out;
    bool written = false;
};

// n fields "0x%02X" of the bytes i & 0xFF.
std::string byte_fields(size_t n) {
    std::string s;
    char field[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(field, sizeof field, "%s0x%02X", i ? "|" : "", unsigned(i & 0xFF));
        s += field;
    }
    return s;
}

// ---- KXIF_USART_Init ---------------------------------------------------------

TEST_F(UartWire, InitRefusesBadFieldCountsBeforeSending) {
    struct Case {
        std::string in;
        int32_t rc;
        const char* text;
    };
    // Empty fields are dropped before counting, so "|1||9600|1|8|0|" has five. Six are required, a
    // seventh is tolerated and an eighth is refused. The 512-character input would be a single
    // field and give -3, so its -2 shows that the length is checked first.
    const Case cases[] = {
        {"", -3, "please input data!"},
        {"|||", -3, "please input data!"},
        {"1", -3, "input data error!"},
        {"1|9600|1|8|0", -3, "input data error!"},
        {"|1||9600|1|8|0|", -3, "input data error!"},
        {"1|9600|1|8|0|0|7|8", -2, "input data error!"},
        {std::string(512, '1'), -2, "Input data is too long!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 30));
        // Restarts the frame record, so frames() below covers this case alone.
        mark();
        EXPECT_EQ(run(KXIF_USART_Init, c.in), c.rc);
        EXPECT_EQ(out, c.text);
        EXPECT_TRUE(frames().empty());
    }
}

TEST_F(UartWire, InitPayloadPutsStopBitsBeforeWordLength) {
    struct Case {
        std::string in;
        Bytes payload;
    };
    // The payload holds the baud rate in four bytes, high byte first, then stop bits, word length,
    // parity, the mode in two bytes and the channel last. 115200 is 0x0001C200 and goes out as 00
    // 01 C2 00. In the last case "010" is octal 8, "4x" stops at 4 and "abc" converts to 0.
    const Case cases[] = {
        {"1|115200|1|8|0|0x0C", {0x00, 0x01, 0xC2, 0x00, 1, 8, 0, 0x00, 0x0C, 1}},
        // A seventh field is ignored.
        {"2|9600|2|9|1|0x1234|55", {0x00, 0x00, 0x25, 0x80, 2, 9, 1, 0x12, 0x34, 2}},
        // Low-order bits only: byte and 16-bit fields, base-0 conversion.
        {"0x1ff|-1|0x1203|0x0407|0x0502|0x12345", {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x07, 0x02, 0x23, 0x45, 0xFF}},
        {"010|0x10| 3|4x|abc|010", {0x00, 0x00, 0x00, 0x10, 3, 4, 0, 0x00, 0x08, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        mark();
        // Init succeeds on status 51; the failure test shows that 52 and 53 are refused.
        status(51);
        EXPECT_EQ(run(KXIF_USART_Init, c.in), 0);
        EXPECT_FALSE(written) << "success writes no text";
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, 0x0C00u);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
    }
    // The record keeps the settings of the last init.
    EXPECT_EQ(USART_Data.USART_Channel, 8);
    // These values come from the last case in the table: "0x10" is 16, " 3" skips its blank, "4x"
    // gives 4 and the mode "010" is octal 8.
    EXPECT_EQ(USART_Data.USART_InitData.USART_BaudRate, 16u);
    EXPECT_EQ(USART_Data.USART_InitData.USART_StopBits, 3);
    EXPECT_EQ(USART_Data.USART_InitData.USART_WordLength, 4);
    EXPECT_EQ(USART_Data.USART_InitData.USART_Mode, 8);
    EXPECT_EQ(USART_Data.deviceNumber, 0);
}

TEST_F(UartWire, InitFailuresReturnTheDriverCodeWithoutText) {
    struct Case {
        const char* what;
        std::function<void()> script;
        int32_t rc;
    };
    // A wrong or missing status gives -10, a request that could not be sent gives -5. Status 53 is
    // listed because a write accepts it and init must not.
    const Case cases[] = {
        {"status 52", [] { status(52); }, -10},
        {"status 53", [] { status(53); }, -10},
        {"no status", [] {}, -10},
        {"send fails",
         [] {
             sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
         },
         -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.script();
        EXPECT_EQ(run(KXIF_USART_Init, "0|9600|1|8|0|0"), c.rc);
        EXPECT_FALSE(written);
    }
}

TEST_F(UartWire, NullPointersAreMinus1WithNothingSent) {
    char in[] = "0|9600|1|8|0|0";
    // Two bytes are enough, since the commands must return before they write any text. The
    // untouched "~" proves it for the calls with a null input.
    char out[] = "~";
    EXPECT_EQ(KXIF_USART_Init(nullptr, out), -1);
    EXPECT_EQ(KXIF_USART_Init(in, nullptr), -1);
    EXPECT_EQ(KXIF_USART_WriteData(nullptr, out), -1);
    EXPECT_EQ(KXIF_USART_WriteData(in, nullptr), -1);
    // Only the output pointer is required here; a read accepts a null input.
    EXPECT_EQ(KXIF_USART_ReadData(in, nullptr), -1);
    EXPECT_STREQ(out, "~");
    EXPECT_TRUE(frames().empty());
}

// ---- KXIF_USART_WriteData ----------------------------------------------------

TEST_F(UartWire, WriteCutsPackagesOf510CountingDown) {
    struct Case {
        size_t bytes;
        std::vector<size_t> sizes;
        std::vector<uint8_t> packs;
    };
    // 20480 bytes are 40 full packages of 510 and one of 80, so the pack numbers run from 40 down
    // to 0.
    std::vector<size_t> sizes20480(40, 510), packs;
    sizes20480.push_back(80);
    std::vector<uint8_t> packs20480;
    for (int k = 40; k >= 0; --k) packs20480.push_back(uint8_t(k));
    // The sizes sit on both sides of the package limit. Exact multiples such as 510 and 1020 must
    // not be followed by an empty package, and 511 must spill a single byte into a second one.
    const Case cases[] = {
        {1, {1}, {0}},
        {509, {509}, {0}},
        {510, {510}, {0}},
        {511, {510, 1}, {1, 0}},
        {1020, {510, 510}, {1, 0}},
        {1021, {510, 510, 1}, {2, 1, 0}},
        {20480, sizes20480, packs20480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        mark();
        // Each package waits for its own status, so one 53 is queued per package; with fewer the
        // write would stop early with -10.
        for (size_t i = 0; i < c.sizes.size(); ++i) status(53);
        EXPECT_EQ(run(KXIF_USART_WriteData, byte_fields(c.bytes)), 0);
        EXPECT_FALSE(written) << "success leaves out untouched";
        const auto f = frames();
        ASSERT_EQ(f.size(), c.sizes.size());
        Bytes all;
        for (size_t i = 0; i < f.size(); ++i) {
            EXPECT_EQ(f[i].message, 0x0C02u);
            EXPECT_EQ(f[i].payload.size(), c.sizes[i]) << "package " << i;
            // The pack number is the count of packages still to come, so 1021 bytes go out as 2,
            // 1, 0.
            EXPECT_EQ(f[i].pack, c.packs[i]) << "package " << i;
            all.insert(all.end(), f[i].payload.begin(), f[i].payload.end());
        }
        ASSERT_EQ(all.size(), c.bytes);
        for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], uint8_t(i)) << "byte " << i;
        // The record describes the last package.
        EXPECT_EQ(USART_Data.dataLenght, c.sizes.back());
        // The countdown ends at 0 in the record too, whatever the number of packages.
        EXPECT_EQ(USART_Data.leaveDataPack, 0);
    }
}

TEST_F(UartWire, WriteRefusesBadInputBeforeSending) {
    struct Case {
        std::string what, in;
        int32_t rc;
        const char* text;
    };
    // 20481 fields take 102404 characters, which is still within the length limit, so that case is
    // refused for its count alone. The last case is one single field and is refused for its length
    // alone.
    const Case cases[] = {
        {"empty", "", -3, "please input data!"},
        {"separators only", "||", -3, "please input data!"},
        {"20481 fields", byte_fields(20481), -2, "input data error!"},
        {"102500 characters", std::string(102500, '7'), -2, "Input data is too long!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        EXPECT_EQ(run(KXIF_USART_WriteData, c.in), c.rc);
        EXPECT_EQ(out, c.text);
        EXPECT_TRUE(frames().empty());
    }
}

TEST_F(UartWire, WriteConvertsEachFieldToOneByte) {
    struct Case {
        std::string in;
        Bytes payload;
    };
    // Only the low eight bits of a number are kept, so "0x1ff" and "-1" both give 0xFF. Text
    // without digits gives 0 and "2x" stops at 2. Empty fields are skipped and do not become zero
    // bytes, so "|1||2|" sends just 1 and 2.
    const Case cases[] = {
        {"0x1ff|-1| 7|abc|010|0X41|2x", {0xFF, 0xFF, 0x07, 0x00, 0x08, 0x41, 0x02}},
        {"|1||2|", {1, 2}},
        // The longest input the copy takes: one field of 102499 characters
        // (octal, by its leading zeros).
        {std::string(102497, '0') + "17", {0x0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 30));
        mark();
        status(53);
        EXPECT_EQ(run(KXIF_USART_WriteData, c.in), 0);
        const sim::ReceivedFrame f = only_frame();
        EXPECT_EQ(f.message, 0x0C02u);
        EXPECT_EQ(f.pack, 0);
        EXPECT_EQ(f.payload, c.payload);
    }
}

TEST_F(UartWire, WriteStopsAtTheFirstFailedPackage) {
    struct Case {
        const char* what;
        std::function<void()> script;
        int32_t rc;
        size_t sent;  // packages the adapter received
    };
    // Each case writes 1021 bytes, which would take three packages. The write goes on only after
    // status 53, so a 54 in second place ends it with two frames sent. A package that got no
    // status was still received and counts in sent; one that failed to go out does not.
    const Case cases[] = {
        {"second refused", [] { status(53), status(54); }, -10, 2},
        {"first without status", [] {}, -10, 1},
        {"third status 0", [] { status(53), status(53), status(0); }, -10, 3},
        {"first not sent",
         [] {
             sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
         },
         -5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.script();
        EXPECT_EQ(run(KXIF_USART_WriteData, byte_fields(1021)), c.rc);
        // A failed write stores a lone NUL, where a failed init leaves the buffer as it was.
        EXPECT_TRUE(written);
        EXPECT_EQ(out, "") << "the empty text";
        EXPECT_EQ(frames().size(), c.sent);
    }
}

// ---- KXIF_USART_ReadData -----------------------------------------------------

TEST_F(UartWire, ReadAsksThenFetchesAndListsTheBytes) {
    // The first status answers the request 0x0C04 and lets the command go on to the fetch 0x0C06,
    // whose answer is the padded frame.
    status(55);
    padded_reply(0x0C07, 55, {0x12, 0xAB, 0x00});
    EXPECT_EQ(run(KXIF_USART_ReadData, "ignored|input"), 0);
    // The announced length of 3 decides what is listed. The third byte is a real zero and appears,
    // while the zeros of the padding do not.
    EXPECT_EQ(out, "0x12|0xAB|0x00");
    const auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].message, 0x0C04u);
    EXPECT_EQ(f[1].message, 0x0C06u);
    for (const auto& fr : f) {
        EXPECT_EQ(fr.pack, 0);
        EXPECT_TRUE(fr.payload.empty());
    }
    // Both requests go out as bare 7-byte headers; the reply is one
    // 512-byte read.
    const auto writes = transfers(sim::Op::BulkWrite);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].data, (Bytes{0, 0, 0x0C, 0x04, 0, 0, 0}));
    EXPECT_EQ(writes[1].data, (Bytes{0, 0, 0x0C, 0x06, 0, 0, 0}));
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 2u);
    // The first read takes the one-byte status, the second the whole reply frame.
    EXPECT_EQ(reads[0].size, 1);
    EXPECT_EQ(reads[1].size, 512);

    // The input is never looked at: null works too.
    mark();
    status(1);  // any nonzero status releases the data
    // The reply's own status byte is 0 here and the data is still listed, so that byte does not
    // decide the result.
    padded_reply(0x0C07, 0, {0x7F});
    buf.assign(kOutSize, '~');
    EXPECT_EQ(KXIF_USART_ReadData(nullptr, buf.data()), 0);
    EXPECT_STREQ(buf.c_str(), "0x7F");
}

TEST_F(UartWire, ReadListsAtMost505Bytes) {
    Bytes data(505);
    // Wraps at 256, which makes the last byte a check on the position: 504 * 7 is 3528, and its
    // low byte is 0xC8.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    struct Case {
        const char* what;
        size_t announced;
    };
    // The length field can announce up to 65535, but the frame holds only 505 data bytes. Larger
    // counts must be cut to that, or the command would list bytes beyond the frame.
    for (const Case& c : {Case{"505 announced", 505}, Case{"600 announced", 600}, Case{"65535 announced", 65535}}) {
        SCOPED_TRACE(c.what);
        mark();
        status(55);
        padded_reply(0x0C07, 55, data, c.announced);
        EXPECT_EQ(run(KXIF_USART_ReadData, ""), 0);
        // 505 bytes at five characters each, less the separator missing at the end.
        EXPECT_EQ(out.size(), 2524u);
        EXPECT_EQ(out.substr(0, 15), "0x00|0x07|0x0E|");
        EXPECT_EQ(out.substr(out.size() - 5), "|0xC8") << "byte 504 is 504 * 7 & 0xFF";
    }
}

TEST_F(UartWire, ReadFailuresWriteNoData) {
    struct Case {
        const char* what;
        std::function<void()> script;
        int32_t rc;
        size_t sent;
    };
    // The code tells how far the read came. A missing or zero status, or a reply announcing no
    // bytes, gives -7; a fetch that fails or returns less than a full frame gives 1. Without a
    // nonzero status the fetch is never sent, hence a single frame in the first two cases.
    const Case cases[] = {
        {"no status", [] {}, -7, 1},
        {"status 0", [] { status(0); }, -7, 1},
        {"reply without data", [] { status(55), padded_reply(0x0C07, 57, {}); }, -7, 2},
        {"no reply", [] { status(55); }, 1, 2},
        {"short reply",
         [] {
             status(55), reply(0x0C07, 55, {1, 2, 3});
         },
         1, 2},
        {"fetch not sent",
         [] {
             status(55);
             // The read request goes through whole, the fetch fails.
             sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::Short, 1, 7});
             // The fault before this one lets 7 bytes through, the whole bare header, so it uses
             // up the first write without harming it. This one then hits the second write, the
             // fetch.
             sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
         },
         1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark();
        c.script();
        EXPECT_EQ(run(KXIF_USART_ReadData, ""), c.rc);
        // Every failure gives the same text, so only the return code tells an empty line from a
        // failed fetch.
        EXPECT_EQ(out, "no data");
        EXPECT_EQ(frames().size(), c.sent);
        // Drops a fault that was not used up, which would otherwise hit the next case.
        sim::clear_faults(0);
    }
}

}  // namespace
