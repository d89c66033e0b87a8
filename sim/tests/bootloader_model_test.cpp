// BootloaderModel driven directly with request frames through a recording
// port: firmware information, hex records, bin blocks, the commands, the
// bench section and the state file.
#include "../models/bootloader_model.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// One bulk IN transfer: a status byte or a reply frame.
using Answer = FakePort::Answer;

// A reply frame carries the request id plus one, such as 0x0803 for a hex record. A bin block is
// the exception: it is answered by a bare status byte.
constexpr uint32_t kInfo = 0x0800, kHex = 0x0802, kBin = 0x0804, kCmd = 0x0900;

// No terminating zero is added; the firmware information tests append it themselves.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Numbers in payloads are big-endian: 0x08000100 becomes 08 00 01 00.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A command payload: code, then the arguments.
Bytes cmd(uint32_t code, const Bytes& args = {}) { return cat(be32(code), args); }
// The second number is a count of bytes and not an end address: range(0x08000010, 4) covers
// 0x08000010 to 0x08000013.
Bytes range(uint32_t first, uint32_t count) { return cat(be32(first), be32(count)); }

void configure(BootloaderModel& m, const std::string& body) {
    // The body goes straight under the section header, so it may hold plain keys first and then
    // open a table of its own, such as adapters.bootloader.commands. What the model throws reaches
    // the caller.
    const toml::table doc = toml::parse("[adapters.bootloader]\n" + body);
    const toml::table* section = doc["adapters"]["bootloader"].as_table();
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

// The helpers check the form of an answer (its kind, padding and message id) and hand back the
// status or the whole answer, so the tests can compare just the outcome. The model keeps flash,
// write pointer and upper address between requests, so the order of calls within a test matters.
class BootloaderTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // One request; the single transfer the adapter answered (a failure when
    // it answered none or several).
    Answer send(uint32_t message, const Bytes& payload) {
        const std::vector<Answer> got = port.request_answers(m, message, payload);
        if (got.size() != 1) {
            ADD_FAILURE() << got.size() << " answers to 0x" << std::hex << message;
            // An empty answer lets the calling test go on after the failure is recorded.
            return {};
        }
        return got[0];
    }
    // Nothing is answered.
    void silent(uint32_t message, const Bytes& payload) {
        EXPECT_TRUE(port.request_answers(m, message, payload).empty()) << "answered 0x" << std::hex << message;
    }
    uint8_t hex(const std::string& record) {
        const Answer a = send(kHex, text_bytes(record));
        EXPECT_TRUE(a.kind == Answer::Reply && a.padded) << record;
        EXPECT_EQ(a.message, 0x0803u) << record;
        return a.status;
    }
    uint8_t bin(const Bytes& block) {
        const Answer a = send(kBin, block);
        EXPECT_NE(a.kind, Answer::Reply) << "a block is answered by a status byte";
        return a.status;
    }
    Answer command(uint32_t code, const Bytes& args = {}) {
        const Answer a = send(kCmd, cmd(code, args));
        EXPECT_TRUE(a.kind == Answer::Reply && a.padded);
        EXPECT_EQ(a.message, 0x0901u);
        return a;
    }
    // A fresh flash refuses writes with status 5, so tests that write call this first. It uses the
    // default erase code 1 without arguments, which covers the whole flash.
    void erase_all() { ASSERT_EQ(command(1).status, 2); }
    Bytes flash_at(uint32_t address, size_t n) {
        // The local copy makes both iterators below come from the same vector.
        const Bytes f = m.flash();
        // The base is the default one, so this helper fits only tests that keep it, and address +
        // n must stay within the flash: 0x08000100 reads from offset 0x100.
        const size_t at = address - 0x08000000;
        return Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
    }

    BootloaderModel m;
    FakePort port{{.allow = FakePort::kStatus | FakePort::kReply | FakePort::kPaddedReply}};
};

TEST_F(BootloaderTest, HandlesTheFourBootloaderRequestsOnly) {
    for (uint32_t id : {0x0800u, 0x0802u, 0x0804u, 0x0900u}) EXPECT_TRUE(m.handles(id)) << id;
    for (uint32_t id : {0x0801u, 0x0803u, 0x0805u, 0x0806u, 0x0901u, 0x0B00u}) EXPECT_FALSE(m.handles(id)) << id;
}

TEST_F(BootloaderTest, FirmwareInformationCarriesVersionFlashAndProduct) {
    // Twelve fixed bytes come first: three of version, a zero, then flash base and flash size as
    // big-endian 32-bit numbers. The product name follows with a closing zero. Here that is 1.2.0,
    // 0x08000000 and 0x00010000.
    const Bytes want_default =
        cat({1, 2, 0, 0, 0x08, 0, 0, 0, 0, 0x01, 0, 0}, cat(text_bytes("Pelbin bootloader"), {0}));
    // The second request carries two stray bytes, which must not alter the answer.
    for (const Bytes& request : {Bytes{}, Bytes{0xAA, 0x55}}) {
        const Answer a = send(kInfo, request);
        EXPECT_TRUE(a.kind == Answer::Reply && a.padded);
        EXPECT_EQ(a.message, 0x0801u);
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.payload, want_default);
    }
    configure(m, "version = [3, 14, 159]\nflash_base = 0x00010000\nflash_size = 0x20000\nproduct = \"Lab board\"\n");
    EXPECT_EQ(send(kInfo, {}).payload,
              cat({3, 14, 159, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0}, cat(text_bytes("Lab board"), {0})));
}

// Records in order on an erased flash: each status, then what the flash holds.
TEST_F(BootloaderTest, HexRecordsWriteAtTheUpperAddressPlusTheirOffset) {
    erase_all();
    struct Step {
        const char* record;
        uint8_t status;
        Bytes reply;
    };
    // An accepted record is answered with the number of data bytes it wrote, so address, start and
    // end records give 0. The last byte of a record makes the sum of all its bytes zero modulo
    // 256: 04 + 10 + 01 + 02 + 03 + 04 = 1E, and 100 - 1E = E2.
    const Step steps[] = {
        {":020000040800F2", 2, {0}},                               // upper 0x0800
        {":0400100001020304E2", 2, {4}},                           // 0x08000010
        {":10002000000102030405060708090a0b0c0d0e0f58", 2, {16}},  // lower-case digits
        {":00003000D0", 2, {0}},                                   // no data
        {":0400000508000101ED", 2, {0}},                           // start linear address
        {":0400000300000000F9", 2, {0}},                           // start segment address
        {":00000001FF", 2, {0}},                                   // end of file: upper back to 0
        {":0100000055AA", 4, {}},                                  // so 0x00000000: outside
    };
    // The records depend on each other: the upper address set by the first one serves the data
    // records until the end record clears it.
    for (const Step& s : steps) {
        const Answer a = send(kHex, text_bytes(s.record));
        EXPECT_EQ(a.status, s.status) << s.record;
        EXPECT_EQ(a.payload, s.reply) << s.record;
    }
    // The window starts two bytes early and ends two bytes late, so a write that spills over on
    // either side would show.
    EXPECT_EQ(flash_at(0x0800000E, 8), (Bytes{0xFF, 0xFF, 1, 2, 3, 4, 0xFF, 0xFF}));
    EXPECT_EQ(flash_at(0x08000020, 16), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    // 0x08000014 to 0x0800001F is the gap between the two data records, and 0x08000013 is the last
    // byte of the first.
    EXPECT_TRUE(m.erased(0x08000014, 12));
    EXPECT_FALSE(m.erased(0x08000013, 1));
}

TEST_F(BootloaderTest, SegmentAddressRecordsShiftByFour) {
    BootloaderInfo i;
    i.flash_base = 0x00012000;
    i.flash_size = 0x1000;
    // The erase has to come after this, since it must cover the flash at its new place.
    m.set_info(i);
    erase_all();
    // The record's value 0x1200 is shifted left by four bits to give 0x12000, whereas a linear
    // address record shifts by sixteen. Offset 4 then lands at 0x12004, index 4 of the flash.
    EXPECT_EQ(hex(":020000021200EA"), 2);  // upper 0x12000
    EXPECT_EQ(hex(":02000400BEEF4D"), 2);
    EXPECT_EQ(m.flash()[4], 0xBE);
    EXPECT_EQ(m.flash()[5], 0xEF);
}

TEST_F(BootloaderTest, MalformedRecordsAreRefusedWithStatus3AndWriteNothing) {
    erase_all();
    // This puts the offsets of the bad records inside the flash, so one that was written in spite
    // of its fault would be seen by the erased check.
    ASSERT_EQ(hex(":020000040800F2"), 2);
    // The records with a wrong length byte, type or structure have checksums that add up, so it is
    // the structure that gets them refused. The limit on length comes from 1 + 2 * (5 + n)
    // characters for n data bytes: 24 bytes make 59, which is too long.
    const char* bad[] = {
        ":0400100001020304E3",                                          // checksum off by one
        ":04001000010203G4E2",                                          // not a hex digit
        ":0500100001020304E1",                                          // length byte 5, four bytes
        ":0300100001020304E3",                                          // length byte 3, four bytes
        "0400100001020304E2",                                           // no colon
        ":0400100001020304E",                                           // odd number of digits
        ":0400100001020304E2\r\n",                                      // a line end
        " :0400100001020304E2",                                         // leading blank
        ":00000001",                                                    // too short for a record
        "",                                                             // nothing
        ":18000000000102030405060708090A0B0C0D0E0F1011121314151617D4",  // 59 characters
        ":00000006FA",                                                  // unknown record type
        ":0100000100FE",                                                // end of file with data
        ":0100000408F3",                                                // upper address of one byte
        ":03000005080000F0",                                            // start address of three
        ":02FFFF000102FD",                                              // across a 64 KiB boundary
    };
    for (const char* record : bad) {
        const Answer a = send(kHex, text_bytes(record));
        EXPECT_EQ(a.status, 3) << record;
        EXPECT_TRUE(a.payload.empty()) << record;
    }
    // The range takes in offsets 0x00 and 0x10, where the short bad records aim.
    EXPECT_TRUE(m.erased(0x08000000, 0x100)) << "a refused record writes nothing";
    // The upper address survived the refusals: 0x08000010 is still the target.
    EXPECT_EQ(hex(":0400100001020304E2"), 2);
    EXPECT_EQ(flash_at(0x08000010, 4), (Bytes{1, 2, 3, 4}));
    // The longest record that fits a piece: 23 bytes in 57 characters.
    EXPECT_EQ(hex(":17004000000102030405060708090A0B0C0D0E0F10111213141516AC"), 2);
    // Index 22 is the last of the 23 data bytes and holds 0x16, so the record was written to its
    // end.
    EXPECT_EQ(flash_at(0x08000040, 23)[22], 22);
}

TEST_F(BootloaderTest, DataOutsideTheFlashIsRefusedWithStatus4) {
    erase_all();
    struct Case {
        const char* upper;
        const char* data;
        uint8_t status;
    };
    // The third case ends exactly at 2 to the power of 32, where an end address kept in 32 bits
    // would wrap to 0. The first ends right below the base, and the last fills the final byte at
    // 0x0800FFFF.
    const Case cases[] = {
        {":0200000407FFF4", ":02FFFE000102FE", 4},      // 0x07FFFFFE: just below the flash
        {":020000040801F1", ":0100000007F8", 4},        // 0x08010000: just past its end
        {":02000004FFFFFC", ":04FFFC0001020304F7", 4},  // the top of the address space
        {":020000040800F2", ":01FFFF0007FA", 2},        // the last byte
    };
    for (const Case& c : cases) {
        // An upper address outside the flash is accepted; the range is checked only when data
        // arrives.
        ASSERT_EQ(hex(c.upper), 2);
        EXPECT_EQ(hex(c.data), c.status) << c.upper << " " << c.data;
    }
    EXPECT_EQ(m.flash().back(), 7);
    EXPECT_EQ(m.flash().front(), 0xFF);
}

TEST_F(BootloaderTest, WritingBytesNotErasedSinceTheirLastWriteIsRefusedWithStatus5) {
    // The fresh flash counts as not erased.
    EXPECT_EQ(hex(":020000040800F2"), 2);
    EXPECT_EQ(hex(":0400100001020304E2"), 5);
    // The fresh flash holds zeros, not 0xFF, and the refused record left it so.
    EXPECT_EQ(m.flash()[0x10], 0x00);
    ASSERT_EQ(command(1, range(0x08000010, 4)).status, 2);
    EXPECT_EQ(hex(":0400100001020304E2"), 2);
    EXPECT_EQ(hex(":0400100001020304E2"), 5) << "a second write of the same bytes";
    // Overlapping one written byte is enough; nothing of the piece is written.
    ASSERT_EQ(command(1, range(0x08000014, 4)).status, 2);
    // The record covers 0x08000011 to 0x08000014: three bytes already written and one erased. The
    // last byte must stay 0xFF, so the whole piece is checked before its first byte is stored.
    EXPECT_EQ(hex(":0400110005060708D1"), 5);
    EXPECT_EQ(flash_at(0x08000010, 8), (Bytes{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(BootloaderTest, BinBlocksFollowTheWritePointer) {
    erase_all();
    EXPECT_EQ(m.bin_pointer(), 0x08000000u) << "the pointer starts at the flash base";
    ASSERT_EQ(command(2, be32(0x08000100)).status, 2);
    EXPECT_EQ(bin({0xA0, 0xA1, 0xA2}), 2);
    EXPECT_EQ(bin({0xB0}), 2);
    // Each accepted block moves the pointer by its own length: 0x100 + 3 + 1 = 0x104.
    EXPECT_EQ(m.bin_pointer(), 0x08000104u);
    EXPECT_EQ(flash_at(0x08000100, 5), (Bytes{0xA0, 0xA1, 0xA2, 0xB0, 0xFF}));
    // 512 bytes is the largest block; a refused block leaves the pointer.
    EXPECT_EQ(bin(Bytes(513, 0x11)), 3);
    EXPECT_EQ(bin(Bytes{}), 3);
    EXPECT_EQ(bin(Bytes(512, 0x22)), 2);
    // Only the block of 512 counts: 0x104 + 0x200 = 0x304. The two refused ones before it added
    // nothing.
    EXPECT_EQ(m.bin_pointer(), 0x08000304u);
    EXPECT_EQ(flash_at(0x08000303, 2), (Bytes{0x22, 0xFF}));
    // Rewriting without an erase, and running off the end.
    ASSERT_EQ(command(2, be32(0x08000100)).status, 2);
    EXPECT_EQ(bin({0x01}), 5);
    // The pointer stays on the refused block, so a sender can erase and send it again without a
    // new set_address.
    EXPECT_EQ(m.bin_pointer(), 0x08000100u);
    ASSERT_EQ(command(2, be32(0x0800FFFE)).status, 2);
    EXPECT_EQ(bin({1, 2, 3}), 4);
    EXPECT_EQ(bin({1, 2}), 2);
    // The pointer may come to rest one past the last byte after a block that ends there. The same
    // address given to set_address is refused with status 4, as the next test shows.
    EXPECT_EQ(m.bin_pointer(), 0x08010000u);
    EXPECT_EQ(bin({1}), 4);
}

TEST_F(BootloaderTest, CommandsCheckTheirArgumentsAndRanges) {
    struct Case {
        const char* what;
        Bytes payload;
        uint8_t status;
    };
    // Status 3 stands for a wrong argument length or a count of zero, 4 for a range outside the
    // flash and 6 for an unknown code. 0xFFFFFFFF + 0x08000002 would wrap to 0x08000001, an end
    // that looks valid in 32 bits, so the check must not rely on such a sum. Code 0x01000000 is 1
    // with its bytes reversed and pins the byte order.
    const Case cases[] = {
        {"erase all", cmd(1), 2},
        {"erase a range", cmd(1, range(0x08000000, 0x10000)), 2},
        {"erase of 4 argument bytes", cmd(1, be32(0x08000000)), 3},
        {"erase of nothing", cmd(1, range(0x08000000, 0)), 3},
        {"erase past the end", cmd(1, range(0x08000000, 0x10001)), 4},
        {"erase below the base", cmd(1, range(0x07FFFFFF, 2)), 4},
        {"erase wrapping 32 bits", cmd(1, range(0xFFFFFFFF, 0x08000002)), 4},
        {"set_address, last byte", cmd(2, be32(0x0800FFFF)), 2},
        {"set_address past the end", cmd(2, be32(0x08010000)), 4},
        {"set_address of 2 bytes", cmd(2, {0x08, 0x00}), 3},
        {"verify without a range", cmd(3), 3},
        {"verify of nothing", cmd(3, range(0x08000000, 0)), 3},
        {"verify past the end", cmd(3, range(0x0800FFFF, 2)), 4},
        {"start of 3 bytes", cmd(4, {0x08, 0, 0}), 3},
        {"start outside", cmd(4, be32(0x09000000)), 4},
        {"unknown code", cmd(5), 6},
        {"unknown code 0x01000000", cmd(0x01000000), 6},
        {"no code", {0, 0, 1}, 3},
    };
    for (const Case& c : cases) {
        const Answer a = send(kCmd, c.payload);
        EXPECT_TRUE(a.kind == Answer::Reply && a.padded) << c.what;
        EXPECT_EQ(a.message, 0x0901u) << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_TRUE(a.payload.empty()) << c.what;
    }
    EXPECT_FALSE(m.started()) << "refused starts record nothing";
    // This is the address of the one set_address that was accepted; the refused ones left the
    // pointer alone.
    EXPECT_EQ(m.bin_pointer(), 0x0800FFFFu);
}

TEST_F(BootloaderTest, EraseFillsTheRangeOnly) {
    // Contents put in place this way do not count as erased, even next to an erased range.
    m.set_flash(Bytes(65536, 0x5A));
    ASSERT_EQ(command(1, range(0x08000100, 0x100)).status, 2);
    EXPECT_EQ(flash_at(0x080000FF, 1), Bytes{0x5A});
    EXPECT_EQ(flash_at(0x08000100, 0x100), Bytes(0x100, 0xFF));
    EXPECT_EQ(flash_at(0x08000200, 1), Bytes{0x5A});
    EXPECT_TRUE(m.erased(0x08000100, 0x100));
    // The range holds one byte that is not erased and one that is; erased is true only when each
    // byte in it is.
    EXPECT_FALSE(m.erased(0x080000FF, 2));
    EXPECT_FALSE(m.erased(0x08000200, 1));
}

TEST_F(BootloaderTest, VerifyAnswersTheCrc32OfTheRange) {
    erase_all();
    // No set_address is needed, as the pointer still stands at the flash base.
    ASSERT_EQ(bin(text_bytes("123456789")), 2);
    struct Case {
        uint32_t first, count, crc;
    };
    // The erased ranges are computed over bytes of 0xFF, so verify reads the flash as it stands
    // and does not skip what was never written.
    const Case cases[] = {
        {0x08000000, 9, 0xCBF43926},  // the check value of "123456789"
        {0x08000009, 4, 0xFFFFFFFF},  // four erased bytes
        {0x08000000, 1, 0x83DCEFB7},  // "1"
        {0x0800FFFF, 1, 0xFF000000},  // one erased byte, the last one
    };
    for (const Case& c : cases) {
        const Answer a = command(3, range(c.first, c.count));
        EXPECT_EQ(a.status, 2);
        EXPECT_EQ(a.payload, be32(c.crc)) << std::hex << c.first << " " << c.count;
    }
}

TEST_F(BootloaderTest, StartRecordsTheEntryAndSilencesTheBootloaderUntilAReset) {
    erase_all();
    const Answer a = command(4);
    EXPECT_EQ(a.status, 2);
    EXPECT_TRUE(a.payload.empty());
    EXPECT_TRUE(m.started());
    EXPECT_EQ(m.entry(), 0x08000000u) << "no argument: the flash base";
    EXPECT_TRUE(m.in_application());
    silent(kInfo, {});
    silent(kHex, text_bytes(":020000040800F2"));
    silent(kBin, {1});
    silent(kCmd, cmd(1));
    // Had the bin block been taken, its byte would now count as written and this would fail.
    EXPECT_TRUE(m.erased(0x08000000, 0x10000)) << "the silent requests did nothing";
    EXPECT_TRUE(m.pieces().empty()) << "pieces the application never saw";

    // A USB reset brings the bootloader back; the record of the start stays.
    {
        // The lock is held for on_reset alone and released before the next request.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    EXPECT_FALSE(m.in_application());
    EXPECT_TRUE(m.started());
    EXPECT_EQ(send(kInfo, {}).status, 2);
    // A later start overwrites the recorded entry. The last byte of the flash is still a valid
    // address for it.
    const Answer again = command(4, be32(0x0800FFFF));
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(m.entry(), 0x0800FFFFu);
}

TEST_F(BootloaderTest, AUsbResetMovesThePointerAndUpperAddressBackButKeepsTheFlash) {
    erase_all();
    ASSERT_EQ(command(2, be32(0x08000800)).status, 2);
    ASSERT_EQ(hex(":020000040800F2"), 2);
    ASSERT_EQ(hex(":0400100001020304E2"), 2);
    {
        auto lock = bench_lock();
        m.on_reset(port);
    }
    EXPECT_EQ(m.bin_pointer(), 0x08000000u);
    // With the upper address at 0 the record aims at 0x00000000, outside the flash, hence status 4
    // and not 2.
    EXPECT_EQ(hex(":0100000055AA"), 4) << "the upper address is 0 again";
    EXPECT_EQ(flash_at(0x08000010, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(m.erased(0x08000000, 0x10)) << "erased bytes stay erased";
    // The block lands at the base without a set_address, and without a new erase, because the
    // erased marks outlive the reset.
    EXPECT_EQ(bin({0xC0}), 2);
    EXPECT_EQ(flash_at(0x08000000, 1), Bytes{0xC0});
}

TEST_F(BootloaderTest, TheBenchNamesTheCommandCodes) {
    // The codes are moved so that start takes over 1, the default of erase, and verify gets the
    // largest 32-bit value, which must not be read as negative.
    configure(m, "[adapters.bootloader.commands]\nerase = 0x10\nset_address = 0x20\nverify = 0xFFFFFFFF\nstart = 1\n");
    EXPECT_EQ(command(0x10).status, 2);
    EXPECT_EQ(command(0x20, be32(0x08000004)).status, 2);
    EXPECT_EQ(m.bin_pointer(), 0x08000004u);
    // Code 0x10 has just erased the flash, and the CRC-32 of four 0xFF bytes is 0xFFFFFFFF.
    EXPECT_EQ(command(0xFFFFFFFF, range(0x08000000, 4)).payload, be32(0xFFFFFFFF));
    EXPECT_EQ(command(2, be32(0x08000004)).status, 6) << "the default code of set_address is unknown now";
    EXPECT_EQ(command(3, range(0x08000000, 4)).status, 6);
    EXPECT_EQ(command(1).status, 2) << "1 is start here";
    EXPECT_TRUE(m.started());
}

TEST_F(BootloaderTest, ACellThatDoesNotProgramRefusesEveryPieceCoveringIt) {
    configure(m, "refuse_address = 0x08000102\nrefuse_status = 9\n");
    erase_all();
    ASSERT_EQ(hex(":020000040800F2"), 2);
    EXPECT_EQ(hex(":02010000AABB98"), 2) << "0x08000100..101";
    EXPECT_EQ(hex(":02010200CCDD52"), 9) << "0x08000102..103";
    // This write succeeds only because the refused piece before it stored nothing, not even at
    // 0x08000103, which comes after the bad cell.
    EXPECT_EQ(hex(":01010300EE0D"), 2) << "0x08000103";
    ASSERT_EQ(command(2, be32(0x080000F0)).status, 2);
    // The block covers both the written bytes at 0x08000100 and the bad cell at 0x08000102. Status
    // 5 wins over the 9 set for the cell.
    EXPECT_EQ(bin(Bytes(0x13, 0x11)), 5) << "0x080000F0..102: written bytes are checked first";
    EXPECT_EQ(bin(Bytes(0x10, 0x11)), 2);
    ASSERT_EQ(command(2, be32(0x08000102)).status, 2);
    EXPECT_EQ(bin({0x11}), 9);
    EXPECT_EQ(m.bin_pointer(), 0x08000102u);
    EXPECT_EQ(flash_at(0x08000100, 4), (Bytes{0xAA, 0xBB, 0xFF, 0xEE}));
    // The default status of such a cell is 3.
    configure(m, "refuse_address = 0x08000000\n");
    erase_all();
    // The block reaches the bad cell at the flash base, although the pointer last stood at
    // 0x08000102 and no set_address was sent since.
    EXPECT_EQ(bin({0}), 3);
}

TEST_F(BootloaderTest, PiecesAreLoggedWithTheirAddressAndStatus) {
    erase_all();
    ASSERT_EQ(hex(":020000040800F2"), 2);
    ASSERT_EQ(hex(":0400100001020304E3"), 3);
    ASSERT_EQ(hex(":0400100001020304E2"), 2);
    ASSERT_EQ(bin({9, 8}), 2);
    ASSERT_EQ(send(kInfo, {}).status, 2);
    ASSERT_EQ(command(3, range(0x08000000, 1)).status, 2);
    const std::vector<BootloaderPiece> p = m.pieces();
    // Refused pieces are logged like accepted ones, while the information request and the commands
    // leave no entry.
    ASSERT_EQ(p.size(), 4u) << "hex pieces and bin blocks only";
    EXPECT_EQ(p[0].message, 0x0802u);
    // An upper address record writes no data, so its entry has address 0; a data record is logged
    // with its full target, as p[2] shows.
    EXPECT_EQ(p[0].address, 0u);
    EXPECT_EQ(p[0].status, 2);
    EXPECT_EQ(p[1].payload, text_bytes(":0400100001020304E3"));
    EXPECT_EQ(p[1].status, 3);
    EXPECT_EQ(p[2].address, 0x08000010u);
    EXPECT_EQ(p[3].message, 0x0804u);
    EXPECT_EQ(p[3].address, 0x08000000u);
    EXPECT_EQ(p[3].payload, (Bytes{9, 8}));
    m.clear_pieces();
    EXPECT_TRUE(m.pieces().empty());
}

TEST_F(BootloaderTest, BenchSectionsAreCheckedWhole) {
    // Some cases clash only with a default: verify = 4 is the code start already has, and
    // refuse_status = 2 is the status of success. The flash size may not pass 0x1000000, and
    // 0xFFFF0000 + 0x10001 runs beyond 32 bits.
    const std::pair<const char*, const char*> cases[] = {
        {"colour = 1\n", "unknown key"},
        {"version = [1, 2]\n", "[major, minor, patch]"},
        {"version = [1, 2, 256]\n", "version"},
        {"flash_size = 0\n", "flash_size"},
        {"flash_size = 0x1000001\n", "flash_size"},
        {"flash_base = 0xFFFF0000\nflash_size = 0x10001\n", "32-bit"},
        {"flash_base = 0x100000000\n", "flash_base"},
        {"product = \"\"\n", "product"},
        {"refuse_status = 2\n", "refuse_status"},
        {"commands = 3\n", "'commands' must be a table"},
        {"[adapters.bootloader.commands]\nreset = 5\n", "unknown key"},
        {"[adapters.bootloader.commands]\nverify = 4\n", "different"},
        {"[adapters.bootloader.commands]\nerase = -1\n", "erase"},
    };
    for (const auto& [body, reason] : cases) {
        try {
            configure(m, body);
            ADD_FAILURE() << body << ": accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(reason), std::string::npos) << body << "\n -> " << what;
            EXPECT_EQ(what.rfind("adapters.bootloader", 0), 0u) << what;
        }
    }
    // One character above the limit: the information payload is 12 bytes, the name and a zero, so
    // 492 characters give 505.
    EXPECT_THROW(configure(m, "product = \"" + std::string(493, 'x') + "\"\n"), std::runtime_error);
    configure(m, "product = \"" + std::string(492, 'x') + "\"\n");
    EXPECT_EQ(send(kInfo, {}).payload.size(), 12u + 492 + 1) << "the longest product fills 505 bytes";
    EXPECT_EQ(m.info().flash_size, 65536u) << "a refused section changed nothing";
    BootloaderInfo i;
    i.codes.start = i.codes.erase;
    // set_info applies the rule of different codes as well, but throws invalid_argument where a
    // bench section gives runtime_error.
    EXPECT_THROW(m.set_info(i), std::invalid_argument);
    // The contents must match the flash size, which is 65536 here.
    EXPECT_THROW(m.set_flash(Bytes(100)), std::invalid_argument);
}

TEST_F(BootloaderTest, TheStateFileKeepsAWrittenFlashAndTheEntry) {
    toml::table untouched;
    // An empty table tells save_state_file to drop the model's section, so a run that never
    // touched the flash leaves no rows in the file.
    m.save_state(untouched);
    EXPECT_TRUE(untouched.empty()) << "a flash never erased or written is not kept";

    erase_all();
    ASSERT_EQ(bin({0xDE, 0xAD}), 2);
    ASSERT_EQ(command(4, be32(0x08000001)).status, 2);
    toml::table saved;
    m.save_state(saved);
    const toml::array* rows = saved["flash"].as_array();
    ASSERT_NE(rows, nullptr);
    // 65536 bytes / 32 = 2048 rows, each a string of lower-case hex digits; the first starts with
    // the two written bytes and then erased ones.
    EXPECT_EQ(rows->size(), 2048u) << "32 bytes a row";
    EXPECT_EQ((*rows)[0].value<std::string>()->substr(0, 8), "deadffff");
    EXPECT_EQ(saved["entry"].value<int64_t>(), 0x08000001);

    BootloaderModel other;
    other.load_state(saved);
    EXPECT_EQ(other.flash(), m.flash());
    EXPECT_TRUE(other.started());
    EXPECT_EQ(other.entry(), 0x08000001u);
    EXPECT_FALSE(other.in_application()) << "a new run starts in the bootloader";
    // This byte was erased in the saved model. Only the contents and the entry are restored, so a
    // new run has to erase before it can write.
    EXPECT_FALSE(other.erased(0x08000002, 1)) << "a restored flash counts as not erased";

    // Another flash size: the model starts fresh; so does an empty table.
    BootloaderModel small;
    configure(small, "flash_size = 1024\n");
    // The saved rows describe 65536 bytes and this flash has 1024. The mismatch is not an error:
    // nothing is thrown, and the saved entry is dropped along with the contents.
    small.load_state(saved);
    EXPECT_EQ(small.flash(), Bytes(1024, 0x00));
    EXPECT_FALSE(small.started());
    // Loading an empty table clears what was loaded before, and a save right after it is empty
    // again.
    other.load_state(toml::table{});
    EXPECT_EQ(other.flash(), Bytes(65536, 0x00));
    EXPECT_FALSE(other.started());
    toml::table none;
    other.save_state(none);
    EXPECT_TRUE(none.empty());
}

// load_state_file puts back only the models that had already accepted their tables, not the one
// that threw. A model must therefore check the whole table before it changes anything.
TEST_F(BootloaderTest, AMalformedStateIsRefusedAndChangesNothing) {
    erase_all();
    const Bytes before = m.flash();
    // In turn: a row that is not hex, a value that is not an array, entries just below and just
    // above the 32-bit range, and an unknown key.
    const char* bad[] = {
        "flash = ['zz']\n", "flash = 5\n", "entry = -1\n", "entry = 0x100000000\n", "memory = ['00']\n",
    };
    for (const char* text : bad) {
        const toml::table t = toml::parse(text);
        EXPECT_THROW(m.load_state(t), std::runtime_error) << text;
        EXPECT_EQ(m.flash(), before) << text;
        // The erased marks must survive too, since even a successful load would clear them.
        EXPECT_TRUE(m.erased(0x08000000, 0x10000)) << text;
    }
}

}  // namespace
}  // namespace pelbin::sim
