// SpiModel driven directly through a recording AdapterPort with its own
// clock; no USB. Built standalone: fake_port.h then also provides
// bench_lock() and with_port(), so it must not be linked with the simulator
// core.
#include "../models/spi_model.h"

#include <gtest/gtest.h>

#include <string>

#define FAKE_PORT_WITHOUT_SIM_CORE
#include "fake_port.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Sends the high of the low 16 bits first and drops whatever lies above bit 15. put32 relies on
// that: for 0x12345678 it passes 0x1234, then the whole value, of which 0x5678 is kept, giving 12
// 34 56 78.
void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v);
}
// Takes a by value, so a caller's payload stays as it was and can be extended several ways; tests
// use this to append a stray byte to an otherwise good request.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The three fetch codes are not interchangeable. Plain, bit, block and flash-engine reads are
// released by kFetch, kLongWriteRead by kLongFetch and kMwRead by kMwFetch; a test that pairs them
// wrongly gets no transfer back.
constexpr uint32_t kInit = 0x0500, kWrite = 0x0502, kRead = 0x0504, kFetch = 0x0506, kWriteRead = 0x050C,
                   kWriteBits = 0x050E, kReadBits = 0x0510, kWriteReadBits = 0x0512, kSlaveGet = 0x0514,
                   kSlaveSend = 0x0516, kFlashInit = 0x0518, kFlashWrite = 0x051A, kFlashRead = 0x051C,
                   kBlockWrite = 0x051E, kBlockRead = 0x0520, kBlockWriteRead = 0x0522, kInitOne = 0x0526,
                   kMwInit = 0x0528, kMwWrite = 0x052A, kMwRead = 0x052C, kMwFetch = 0x052E, kLongWriteRead = 0x8000,
                   kLongFetch = 0x8002;

// The fields after the controller index, in payload order.
struct CtlSetup {
    // The defaults form a setup the model accepts: a master with 8-bit transfers at 1 MHz. Tests
    // change single fields from here, so a refusal can be put down to the field they changed.
    uint8_t mode = 0, cpol = 0, cpha = 0, master = 1, bits = 8, lsb = 0, sel = 0;
    uint32_t clock = 1000000;
};
// Seven single bytes and a four-byte clock make 11 bytes. That is the whole payload of kInit,
// which sets up the controllers together; kInitOne needs one byte more for the index.
Bytes setup_fields(const CtlSetup& s) {
    Bytes b{s.mode, s.cpol, s.cpha, s.master, s.bits, s.lsb, s.sel};
    put32(b, s.clock);
    return b;
}
// The controller index leads here, while in the plain read and write payloads it comes last.
// Mixing the two up would shift the fields that follow.
Bytes init_one(uint8_t ctl, const CtlSetup& s = {}) { return cat({ctl}, setup_fields(s)); }

// No length is sent: what stands before the last byte is the data. An empty write is therefore a
// payload of one byte, the controller, and is valid.
Bytes write_payload(uint8_t ctl, const Bytes& data) { return cat(data, {ctl}); }
Bytes read_payload(uint8_t ctl, uint16_t len) {
    Bytes b;
    put16(b, len);
    b.push_back(ctl);
    return b;
}
// The count of bytes to write is implied by the payload size: whatever precedes the last three
// bytes goes out. With data {1}, length 2 and controller 0 the payload is 01 00 02 00.
Bytes write_read_payload(uint8_t ctl, const Bytes& data, uint16_t len) {
    Bytes b = data;
    put16(b, len);
    b.push_back(ctl);
    return b;
}
// Differs from the short form by a four-byte length, which lets a read exceed 65535 bytes. Its
// trailer is five bytes, so a four-byte payload is refused.
Bytes long_write_read_payload(uint8_t ctl, const Bytes& data, uint32_t len) {
    Bytes b = data;
    put32(b, len);
    b.push_back(ctl);
    return b;
}
// The controller stands first in this form, but after the interval in the two block forms below.
// The header is 9 bytes, and the data after it must be exactly size x count bytes.
Bytes block_write_payload(uint8_t ctl, uint16_t size, uint16_t count, uint32_t interval, const Bytes& data) {
    Bytes b{ctl};
    put16(b, size);
    put16(b, count);
    put32(b, interval);
    return cat(b, data);
}
// Has a fixed size of 9 bytes: two sizes, a four-byte interval and the controller.
// BlocksAreOneTransactionEachAnIntervalApart sends 8 bytes to check that a shorter one is refused.
Bytes block_read_payload(uint8_t ctl, uint16_t size, uint16_t count, uint32_t interval) {
    Bytes b;
    put16(b, size);
    put16(b, count);
    put32(b, interval);
    b.push_back(ctl);
    return b;
}
// An 11-byte header, then wsize x count data bytes. The read size adds nothing to the payload; it
// sets how much comes back, rsize x count bytes in one fetch.
Bytes block_write_read_payload(uint8_t ctl, uint16_t wsize, uint16_t rsize, uint16_t count, uint32_t interval,
                               const Bytes& data) {
    Bytes b;
    put16(b, wsize);
    put16(b, rsize);
    put16(b, count);
    put32(b, interval);
    b.push_back(ctl);
    return cat(b, data);
}
// Bit requests: packed write bits and their count, the read count.
Bytes write_bits_payload(uint8_t ctl, const Bytes& packed, uint32_t bits) {
    // Bits are packed from the top of the first byte, so the three bits 101 are {0xA0} with a
    // count of 3. The packed bytes must be just enough for the count: 8 bits take one byte and 9
    // take two, and other sizes are refused.
    Bytes b = packed;
    put32(b, bits);
    b.push_back(ctl);
    return b;
}
Bytes read_bits_payload(uint8_t ctl, uint32_t bits) {
    Bytes b;
    put32(b, bits);
    b.push_back(ctl);
    return b;
}
// Write count first, read count second, both in bits and four bytes wide. They need not be
// multiples of 8, nor equal.
Bytes write_read_bits_payload(uint8_t ctl, const Bytes& packed, uint32_t wbits, uint32_t rbits) {
    Bytes b = packed;
    put32(b, wbits);
    put32(b, rbits);
    b.push_back(ctl);
    return b;
}

// GoogleTest builds a new fixture object for each test, so the model and port start fresh and no
// setup, device or traffic carries over. Tests set port.now to move the clock.
class SpiModelTest : public ::testing::Test {
protected:
    // Sends one frame; returns the transfers the adapter answered with.
    std::vector<Bytes> transfers(uint32_t message, const Bytes& payload = {}) {
        // Checked without stopping, so a code the model does not claim is reported in hex and the
        // request still goes out.
        EXPECT_TRUE(m.handles(message)) << std::hex << message;
        return port.request(m, message, payload);
    }
    // The same, concatenated.
    Bytes send(uint32_t message, const Bytes& payload = {}) {
        // Joining the transfers loses their boundaries and makes no answer look like an empty one.
        // Tests that care about either, such as those on fetch, call transfers() directly.
        Bytes all;
        for (const Bytes& t : transfers(message, payload)) all.insert(all.end(), t.begin(), t.end());
        return all;
    }
    void reset() {
        // The lock is a named local so that it lasts through on_reset; as a temporary it would be
        // gone before the call. save_state is called under the same lock further down.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    // One write-read transaction through the adapter, its data fetched.
    Bytes exchange(uint8_t ctl, const Bytes& out, uint16_t len) {
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. The status must come before the fetch: the write-read makes the data pending
        // and the fetch collects them. With len 0 nothing is pending and the result is empty.
        EXPECT_EQ(send(kWriteRead, write_read_payload(ctl, out, len)), Bytes{23});
        return send(kFetch);
    }
    void write(uint8_t ctl, const Bytes& out) { EXPECT_EQ(send(kWrite, write_payload(ctl, out)), Bytes{19}); }

    SpiModel m;
    FakePort port;
};

TEST_F(SpiModelTest, InitChecksEveryFieldAndConfiguresOneOrAllControllers) {
    CtlSetup good;
    // Mode 3, 16 bits and 36 MHz are the highest values kInitOne takes, and 4 is the highest
    // controller index. Together with the bad cases one step further on, they pin the upper limits
    // from both sides.
    good.mode = 3, good.cpol = 1, good.cpha = 1, good.master = 1, good.bits = 16, good.lsb = 1, good.sel = 1;
    good.clock = 36000000;
    EXPECT_EQ(send(kInitOne, init_one(4, good)), Bytes{17});
    const auto c = m.controller_config(4);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->control_mode, 3);
    EXPECT_EQ(c->cpol, 1);
    EXPECT_EQ(c->cpha, 1);
    EXPECT_TRUE(c->master);
    EXPECT_EQ(c->tran_bits, 16);
    EXPECT_TRUE(c->lsb_first);
    EXPECT_EQ(c->sel_polarity, 1);
    EXPECT_EQ(c->clock_hz, 36000000u);
    EXPECT_FALSE(m.controller_config(3).has_value()) << "the others stay unconfigured";

    struct Case {
        const char* name;
        CtlSetup s;
    };
    // Starts from the valid defaults and applies one change, so a bad case has a single wrong
    // field. Without this a refusal could come from some other field and the named check would go
    // untested.
    auto with = [](auto change) {
        CtlSetup s;
        change(s);
        return s;
    };
    const Case bad[] = {
        {"mode 4", with([](CtlSetup& s) { s.mode = 4; })},       {"CPOL 2", with([](CtlSetup& s) { s.cpol = 2; })},
        {"CPHA 2", with([](CtlSetup& s) { s.cpha = 2; })},       {"master 2", with([](CtlSetup& s) { s.master = 2; })},
        {"0 bits", with([](CtlSetup& s) { s.bits = 0; })},       {"17 bits", with([](CtlSetup& s) { s.bits = 17; })},
        {"LSB first 2", with([](CtlSetup& s) { s.lsb = 2; })},   {"polarity 2", with([](CtlSetup& s) { s.sel = 2; })},
        {"clock 999", with([](CtlSetup& s) { s.clock = 999; })},
    };
    // Both init forms get the same bad fields: kInitOne on controller 0 alone and kInit on the
    // whole set. Controller 0 must still be unconfigured after both, which the check behind the
    // loop confirms.
    for (const Case& b : bad) {
        EXPECT_EQ(send(kInitOne, init_one(0, b.s)), Bytes{18}) << b.name;
        EXPECT_EQ(send(kInit, setup_fields(b.s)), Bytes{18}) << b.name;
    }
    EXPECT_FALSE(m.controller_config(0).has_value()) << "nothing refused is kept";
    // The clock limit depends on the message, not the controller: kInitOne stops at 36000000 Hz,
    // while kInit takes up to 42000000 Hz for the same controller 0, as the last refused and the
    // next accepted kInit show.
    EXPECT_EQ(send(kInitOne, init_one(0, with([](CtlSetup& s) { s.clock = 36000001; }))), Bytes{18});
    EXPECT_EQ(send(kInitOne, init_one(5)), Bytes{18}) << "controller 5 of 5";
    EXPECT_EQ(send(kInitOne, Bytes(11, 0)), Bytes{18}) << "11 bytes";
    EXPECT_EQ(send(kInit, cat(setup_fields({}), {0})), Bytes{18}) << "12 bytes";
    EXPECT_EQ(send(kInit, setup_fields(with([](CtlSetup& s) { s.clock = 42000001; }))), Bytes{18});

    // Makes all five controllers slaves in one go, replacing the setup controller 4 got at the
    // start of the test. Checking master as well as the clock shows that the other fields are
    // spread too.
    EXPECT_EQ(send(kInit, setup_fields(with([](CtlSetup& s) { s.clock = 42000000, s.master = 0; }))), Bytes{17});
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(m.controller_config(i).has_value()) << i;
        EXPECT_EQ(m.controller_config(i)->clock_hz, 42000000u) << i;
        EXPECT_FALSE(m.controller_config(i)->master) << i;
    }
    // A later init replaces an earlier one: controller 0 goes from a 42 MHz slave to a 1000 Hz
    // master. One hertz less is among the refused cases above.
    EXPECT_EQ(send(kInitOne, init_one(0, with([](CtlSetup& s) { s.clock = 1000; }))), Bytes{17}) << "lowest clock";
    EXPECT_EQ(m.controller_config(0)->clock_hz, 1000u);
}

// Every transfer kind on a controller that cannot act as master: failure
// status of its kind, no transaction, nothing for a fetch.
TEST_F(SpiModelTest, TransfersOnUnusableControllersFailWithTheirStatus) {
    // A loopback on each controller rules out a missing device as the cause of the failures, so
    // what is left is the missing, slave or out-of-range setup.
    for (int c = 0; c < 5; ++c) m.attach_loopback(c);
    ASSERT_EQ(send(kInitOne, init_one(2, CtlSetup{.master = 0})), Bytes{17});
    struct Target {
        const char* name;
        uint8_t ctl;
    };
    const Target targets[] = {{"unconfigured", 0}, {"slave", 2}, {"controller 5 of 5", 5}, {"controller 15", 15}};
    for (const Target& t : targets) {
        struct Request {
            uint32_t message;
            Bytes payload;
            uint8_t status;
        };
        // The payloads are well formed apart from the target, so the status can be traced to the
        // controller. Failures are reported by kind: 20 for writes, 22 for reads and 24 for
        // write-reads, whether plain, long, block or bit form.
        const Request requests[] = {
            {kWrite, write_payload(t.ctl, {1, 2}), 20},
            {kRead, read_payload(t.ctl, 2), 22},
            {kWriteRead, write_read_payload(t.ctl, {1}, 2), 24},
            {kLongWriteRead, long_write_read_payload(t.ctl, {1}, 2), 24},
            {kBlockWrite, block_write_payload(t.ctl, 1, 2, 0, {1, 2}), 20},
            {kBlockRead, block_read_payload(t.ctl, 1, 2, 0), 22},
            {kBlockWriteRead, block_write_read_payload(t.ctl, 1, 1, 2, 0, {1, 2}), 24},
            {kWriteBits, write_bits_payload(t.ctl, {0x80}, 1), 20},
            {kReadBits, read_bits_payload(t.ctl, 3), 22},
            {kWriteReadBits, write_read_bits_payload(t.ctl, {0x80}, 1, 3), 24},
        };
        for (const Request& r : requests) {
            EXPECT_EQ(send(r.message, r.payload), Bytes{r.status}) << t.name << " " << std::hex << r.message;
            EXPECT_TRUE(transfers(kFetch).empty()) << t.name << " " << std::hex << r.message;
            EXPECT_TRUE(transfers(kLongFetch).empty()) << t.name << " " << std::hex << r.message;
        }
    }
    // An empty traffic list shows that the requests were refused before the bus was touched; a
    // status alone could also come from a transaction that was made and then failed.
    for (int c = 0; c < 5; ++c) EXPECT_TRUE(m.traffic(c).empty()) << c;
    // Lengths below the minimum: a write needs at least the controller byte, and a read needs
    // three bytes where two are given.
    EXPECT_EQ(send(kWrite, {}), Bytes{20}) << "no controller byte";
    EXPECT_EQ(send(kRead, {0, 1}), Bytes{22}) << "short read";
}

// Controllers 0 and 1 are masters: a loopback on 0, a script on 1.
class SpiBusTest : public SpiModelTest {
protected:
    void SetUp() override {
        m.attach_loopback(0);
        // One reply serves one transaction that reads. A plain write takes none, so after write(1,
        // ...) the next read still gets {0x11, 0x12}. Replies are cut or padded to the length
        // asked for; what is cut off is not carried into the next one.
        m.attach_script(1, {{0x11, 0x12}, {0x21, 0x22}, {0x31}});
        // A fatal failure in SetUp keeps the test body from running, so the tests below can count
        // on both controllers being masters.
        ASSERT_EQ(send(kInitOne, init_one(0)), Bytes{17});
        ASSERT_EQ(send(kInitOne, init_one(1)), Bytes{17});
    }
};

TEST_F(SpiBusTest, LoopbackAnswersWhatWasLastWrittenToIt) {
    EXPECT_EQ(send(kRead, read_payload(0, 3)), Bytes{21});
    EXPECT_EQ(send(kFetch), (Bytes{0xFF, 0xFF, 0xFF})) << "nothing written yet";
    write(0, {1, 2, 3});
    // Byte i of the answer is written byte i mod 3 here, so five bytes read from {1, 2, 3} give 1,
    // 2, 3, 1, 2. A read starts again at the first byte.
    EXPECT_EQ(send(kRead, read_payload(0, 5)), Bytes{21});
    EXPECT_EQ(send(kFetch), (Bytes{1, 2, 3, 1, 2})) << "cycled to the length";
    EXPECT_EQ(exchange(0, {0xA5, 0x5A}, 3), (Bytes{0xA5, 0x5A, 0xA5})) << "the write phase is the latest write";
    // Both forms of empty write are covered, this one and the empty write phase of the exchange
    // that follows. Neither may clear the two bytes the loopback holds.
    write(0, {});
    EXPECT_EQ(exchange(0, {}, 2), (Bytes{0xA5, 0x5A})) << "an empty write changes nothing";

    // Bits 101 cycle as 10110110 11...
    EXPECT_EQ(send(kWriteBits, write_bits_payload(0, {0xA0}, 3)), Bytes{19});
    EXPECT_EQ(send(kReadBits, read_bits_payload(0, 10)), Bytes{21});
    // The ten bits 1011011011 are packed as 10110110 11000000.
    EXPECT_EQ(send(kFetch), (Bytes{0xB6, 0xC0})) << "unused bits of the last byte are 0";
    EXPECT_EQ(send(kRead, read_payload(0, 2)), Bytes{21});
    // The loopback still holds three bits, not a byte, so a byte read goes on cycling them: 16
    // bits are 10110110 11011011.
    EXPECT_EQ(send(kFetch), (Bytes{0xB6, 0xDB})) << "bytes read after bits";
    // Of 0xF7, 11110111, the five bits 11110 count. Reading seven gives 1111011, and the one bit
    // left over in the byte is 0, hence 0xF6.
    EXPECT_EQ(send(kWriteReadBits, write_read_bits_payload(0, {0xF7}, 5, 7)), Bytes{23}) << "low bits ignored";
    EXPECT_EQ(send(kFetch), Bytes{0xF6});
    // Asking for 0 bits succeeds with status 21 even though no data become pending, as with a
    // zero-length byte read.
    EXPECT_EQ(send(kReadBits, read_bits_payload(0, 0)), Bytes{21});
    ASSERT_TRUE(transfers(kFetch).empty()) << "0 bits: nothing to send";

    struct Case {
        const char* name;
        uint32_t message;
        Bytes payload;
        uint8_t status;
    };
    // Each case misses a rule on its own: packed bytes against the bit count, the fixed five bytes
    // of a bit read, or the size limit. 0x08000008 bits are 0x01000001 bytes, one byte more than
    // 16 MiB.
    const Case bad[] = {
        {"2 packed bytes for 8 bits", kWriteBits, write_bits_payload(0, {1, 2}, 8), 20},
        {"1 packed byte for 9 bits", kWriteBits, write_bits_payload(0, {1}, 9), 20},
        {"write-read, 0 packed bytes for 1 bit", kWriteReadBits, write_read_bits_payload(0, {}, 1, 8), 24},
        {"read with a stray byte", kReadBits, cat({0}, read_bits_payload(0, 8)), 22},
        {"read above 16 MiB", kReadBits, read_bits_payload(0, 0x08000008), 22},
    };
    // Counted after the good requests, so the comparison below covers the refused ones alone.
    const size_t made = m.traffic(0).size();
    for (const Case& c : bad) EXPECT_EQ(send(c.message, c.payload), Bytes{c.status}) << c.name;
    EXPECT_EQ(m.traffic(0).size(), made) << "refused requests make no transaction";
}

TEST_F(SpiBusTest, TransactionsAreRecordedAsTheDeviceSawThem) {
    // Transactions are stamped from the port's clock, which stands still unless a test moves it. A
    // fixed value makes the recorded time exact.
    port.now = 777;
    write(1, {0x9F});
    EXPECT_EQ(exchange(1, {0x03, 0, 0x10}, 3), (Bytes{0x11, 0x12, 0xFF})) << "padded with 0xFF";
    // Unequal bit counts show both sides being trimmed. Out, 0xFF keeps its top 4 bits and is
    // recorded as 0xF0; in, the reply 0x21 0x22 keeps 12 bits and becomes 0x21 0x20.
    EXPECT_EQ(send(kWriteReadBits, write_read_bits_payload(1, {0xFF}, 4, 12)), Bytes{23});
    EXPECT_EQ(send(kFetch), (Bytes{0x21, 0x20})) << "cut to 12 bits";
    EXPECT_EQ(exchange(1, {}, 1), Bytes{0x31});
    // Running out of replies is no failure: the write-read still reports 23 and the line reads as
    // ones.
    EXPECT_EQ(exchange(1, {}, 1), Bytes{0xFF}) << "replies used up";
    const std::vector<SpiTransaction> t = m.traffic(1);
    // One plain write and four write-reads. The fetches are not counted, since they hand over data
    // already read and make no transaction.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].out, Bytes{0x9F});
    EXPECT_EQ(t[0].out_bits, 8u);
    EXPECT_EQ(t[0].in_bits, 0u);
    EXPECT_EQ(t[0].time_us, 777u);
    EXPECT_EQ(t[1].out, (Bytes{0x03, 0, 0x10}));
    EXPECT_EQ(t[1].in, (Bytes{0x11, 0x12, 0xFF}));
    EXPECT_EQ(t[1].in_bits, 24u);
    EXPECT_EQ(t[2].out, Bytes{0xF0});
    EXPECT_EQ(t[2].out_bits, 4u);
    EXPECT_EQ(t[2].in, (Bytes{0x21, 0x20}));
    EXPECT_EQ(t[2].in_bits, 12u);
    m.clear_traffic(1);
    EXPECT_TRUE(m.traffic(1).empty());
}

TEST_F(SpiBusTest, FetchReleasesTheDataOfItsOwnReadOnce) {
    write(0, {7, 8, 9});
    EXPECT_TRUE(transfers(kFetch).empty()) << "nothing pending";
    // Compared as a list of transfers, so the check also fails if data come along with the status
    // or in a second transfer.
    EXPECT_EQ(transfers(kRead, read_payload(0, 2)), std::vector<Bytes>{Bytes{21}}) << "status only, data wait";
    // A fetch of the wrong kind leaves the pending data alone; the kFetch after these two still
    // gets {7, 8}.
    EXPECT_TRUE(transfers(kLongFetch).empty()) << "another kind of fetch";
    EXPECT_TRUE(transfers(kMwFetch).empty()) << "another kind of fetch";
    EXPECT_EQ(transfers(kFetch), std::vector<Bytes>{(Bytes{7, 8})}) << "one raw transfer";
    EXPECT_TRUE(transfers(kFetch).empty()) << "released once";

    // 70000 does not fit a 16-bit length, so a model that read two bytes of the field would return
    // a different size. The loopback cycles {4, 5}, so the last byte, at odd index 69999, is 5.
    EXPECT_EQ(send(kLongWriteRead, long_write_read_payload(0, {4, 5}, 70000)), Bytes{23});
    EXPECT_TRUE(transfers(kFetch).empty()) << "the long form has its own fetch";
    const std::vector<Bytes> got = transfers(kLongFetch);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 70000u) << "exactly the length, a 4-byte length field";
    EXPECT_EQ(got[0][69999], 5);

    EXPECT_EQ(send(kRead, read_payload(0, 0)), Bytes{21});
    EXPECT_TRUE(transfers(kFetch).empty()) << "a zero-length read leaves nothing to send";

    // The first read succeeds and leaves a byte pending. The second goes to controller 3, which
    // was not set up, and its failure must discard that byte so that a host cannot take old data
    // for the answer to the failed read.
    EXPECT_EQ(send(kRead, read_payload(0, 1)), Bytes{21});
    EXPECT_EQ(send(kRead, read_payload(3, 1)), Bytes{22});
    EXPECT_TRUE(transfers(kFetch).empty()) << "a refused read drops what was pending";
    EXPECT_EQ(send(kRead, read_payload(0, 1)), Bytes{21});
    // Data are taken when the read is made, not when they are fetched. The loopback holds 0x42 by
    // the time of the fetch, yet the answer is 4, the first byte of the {4, 5} it held at the
    // read.
    write(0, {0x42});
    EXPECT_EQ(send(kFetch), Bytes{4}) << "a write between read and fetch leaves the data";

    // 0x01000001 is 16 MiB plus one byte. The refusal must come from the length itself, since
    // controller 0 is a usable master.
    EXPECT_EQ(send(kLongWriteRead, long_write_read_payload(0, {}, 0x01000001)), Bytes{24}) << "above 16 MiB";
    EXPECT_EQ(send(kLongWriteRead, {0, 0, 0, 0}), Bytes{24}) << "no room for length and controller";
}

TEST_F(SpiBusTest, BlocksAreOneTransactionEachAnIntervalApart) {
    port.now = 1000;
    // Three blocks of two bytes out and two in. Each takes its own reply, so padding is applied
    // block by block: the third reply, {0x31}, becomes 0x31 0xFF before the blocks are joined for
    // the fetch.
    EXPECT_EQ(send(kBlockWriteRead, block_write_read_payload(1, 2, 2, 3, 250, {0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2})),
              Bytes{23});
    EXPECT_EQ(send(kFetch), (Bytes{0x11, 0x12, 0x21, 0x22, 0x31, 0xFF})) << "the read blocks as one run";
    std::vector<SpiTransaction> t = m.traffic(1);
    ASSERT_EQ(t.size(), 3u);
    const Bytes outs[] = {{0xA1, 0xA2}, {0xB1, 0xB2}, {0xC1, 0xC2}};
    // Block i is stamped at start + i x interval: 1000, 1250 and 1500. The first goes out at once,
    // with no interval before it.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t[i].out, outs[i]) << i;
        EXPECT_EQ(t[i].in_bits, 16u) << i;
        EXPECT_EQ(t[i].time_us, 1000 + 250 * i) << i;
    }

    // The earlier block request did not move the port's clock. This one starts at 1000 again, so
    // its second block is stamped 1010.
    EXPECT_EQ(send(kBlockWrite, block_write_payload(0, 3, 2, 10, {1, 2, 3, 4, 5, 6})), Bytes{19});
    t = m.traffic(0);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].out, (Bytes{1, 2, 3}));
    EXPECT_EQ(t[1].out, (Bytes{4, 5, 6}));
    EXPECT_EQ(t[1].time_us, 1010u);
    // Every block is a transaction of its own, so the loopback starts over at the first byte. One
    // long read of six bytes would have given 4, 5, 6, 4, 5, 6 instead.
    EXPECT_EQ(send(kBlockRead, block_read_payload(0, 2, 3, 0)), Bytes{21});
    EXPECT_EQ(send(kFetch), (Bytes{4, 5, 4, 5, 4, 5})) << "each block reads the last block written";
    EXPECT_EQ(m.traffic(0).size(), 5u);

    struct Case {
        const char* name;
        uint32_t message;
        Bytes payload;
        uint8_t status;
    };
    // The data must match size x count exactly, a count of 0 is refused even when the data agree
    // with it, and short headers fail. 65535 x 65535 still fits 32 bits, so that case tests the 16
    // MiB limit and not overflow.
    const Case bad[] = {
        {"write, data short of size x count", kBlockWrite, block_write_payload(0, 3, 2, 0, {1, 2, 3, 4, 5}), 20},
        {"write, data beyond size x count", kBlockWrite, block_write_payload(0, 1, 2, 0, {1, 2, 3}), 20},
        {"write, no blocks", kBlockWrite, block_write_payload(0, 1, 0, 0, {}), 20},
        {"read, no blocks", kBlockRead, block_read_payload(0, 1, 0, 0), 22},
        {"read, 8 bytes", kBlockRead, Bytes(8, 0), 22},
        {"read, above 16 MiB", kBlockRead, block_read_payload(0, 65535, 65535, 0), 22},
        {"write-read, data short", kBlockWriteRead, block_write_read_payload(0, 2, 1, 2, 0, {1, 2, 3}), 24},
        {"write-read, no blocks", kBlockWriteRead, block_write_read_payload(0, 0, 1, 0, 0, {}), 24},
        {"write-read, 10 bytes", kBlockWriteRead, Bytes(10, 0), 24},
    };
    for (const Case& c : bad) EXPECT_EQ(send(c.message, c.payload), Bytes{c.status}) << c.name;
    EXPECT_EQ(m.traffic(0).size(), 5u) << "refused requests make no transaction";
}

// A 128 KiB flash with 256-byte pages on controller 0, driven by raw
// transactions.
class SpiFlashTest : public SpiModelTest {
protected:
    // 128 KiB is 0x20000 bytes, so addresses run to 0x1FFFF and fit the three address bytes that
    // read() and program() send.
    static constexpr size_t kSize = 128 * 1024;
    void SetUp() override {
        // The device must be attached and the controller made a master before exchange() can
        // succeed. The last argument is the answer to instruction 0x9F.
        m.attach_flash(0, kSize, 256, {0xEF, 0x40, 0x11});
        ASSERT_EQ(send(kInitOne, init_one(0)), Bytes{17});
    }
    // at(0) throws if the exchange returned nothing, so a failed status read ends the test instead
    // of reading past an empty vector.
    uint8_t status() { return exchange(0, {0x05}, 1).at(0); }
    // Status reads until the chip is ready; how many said busy.
    int busy_reads() {
        // Reading the status is what moves the chip towards ready, besides the clock. Calling this
        // twice after one program gives 0 the second time, and a test that wants to see the busy
        // state must look before calling it.
        int n = 0;
        while (status() & 0x01) ++n;
        return n;
    }
    Bytes read(uint32_t addr, uint16_t n) {
        return exchange(0, {0x03, uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}, n);
    }
    // The write enable has to be a transaction of its own before the program. The chip is left
    // busy, and callers must poll with busy_reads() before they read back, or the read is ignored
    // and gives 0xFF.
    void program(uint32_t addr, const Bytes& data) {
        write(0, {0x06});
        write(0, cat({0x02, uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}, data));
    }
};

TEST_F(SpiFlashTest, AnswersIdStatusAndReads) {
    // The id is three bytes long, and bytes read after it are 0xFF. It does not repeat, unlike the
    // status below.
    EXPECT_EQ(exchange(0, {0x9F}, 4), (Bytes{0xEF, 0x40, 0x11, 0xFF}));
    EXPECT_EQ(status(), 0x00);
    // Instruction 0x06 sets bit 0x02 of the status and 0x04 clears it. Bit 0x01, the busy bit,
    // stays 0 because no program or erase was started.
    write(0, {0x06});
    EXPECT_EQ(exchange(0, {0x05}, 2), (Bytes{0x02, 0x02})) << "write-enable latch, status repeated";
    write(0, {0x04});
    EXPECT_EQ(status(), 0x00);

    Bytes mem(kSize);
    // Neighbouring bytes differ by 7, so an answer shifted by one address is noticed. At 0x1234
    // the bytes are 0x6C, 0x73 and 0x7A.
    for (size_t i = 0; i < kSize; ++i) mem[i] = uint8_t(i * 7);
    m.set_flash_memory(0, mem);
    EXPECT_EQ(read(0x1234, 3), (Bytes{mem[0x1234], mem[0x1235], mem[0x1236]}));
    EXPECT_EQ(exchange(0, {0x03, 0x00, 0x12, 0x34, 0x00}, 2), (Bytes{mem[0x1235], mem[0x1236]}))
        << "an extra out byte clocks one data byte away";
    EXPECT_EQ(read(0x1FFFF, 2), (Bytes{mem[0x1FFFF], mem[0]})) << "wraps at the end";
    EXPECT_EQ(exchange(0, {0x03, 0x00, 0x12}, 2), (Bytes{0xFF, 0xFF})) << "incomplete address";
    EXPECT_EQ(exchange(0, {0xAB}, 2), (Bytes{0xFF, 0xFF})) << "unknown instruction";
    // Reads, an incomplete address and an unknown instruction must leave the memory untouched.
    EXPECT_EQ(m.flash_memory(0), mem);
}

TEST_F(SpiFlashTest, ProgramNeedsTheLatchWrapsInThePageAndOnlyClearsBits) {
    write(0, {0x02, 0x00, 0x00, 0x10, 0x12});
    EXPECT_EQ(m.flash_memory(0)[0x10], 0xFF) << "no write-enable latch";

    // The page ends at 0xFF, so 0xA1 and 0xA2 land at 0xFE and 0xFF, and 0xA3 goes back to 0x00 of
    // the same page instead of on to 0x100.
    program(0x0000FE, {0xA1, 0xA2, 0xA3});
    EXPECT_EQ(read(0xFE, 2), (Bytes{0xFF, 0xFF})) << "busy: reads are ignored";
    // Sent while the chip is still busy. Had it been accepted, the latch bit 0x02 would be set in
    // the status read after the polling, which is expected to be 0x00.
    write(0, {0x06});
    EXPECT_EQ(busy_reads(), SpiModel::kProgramBusyReads);
    EXPECT_EQ(status(), 0x00) << "the latch cleared, the write enable while busy ignored";
    EXPECT_EQ(read(0xFE, 3), (Bytes{0xA1, 0xA2, 0xFF}));
    EXPECT_EQ(read(0x00, 1), Bytes{0xA3}) << "wrapped inside page 0";

    // Two programs of one byte without an erase in between. Bits can go from 1 to 0 but not back,
    // so the cell holds 0xF0 & 0x3C = 0x30.
    program(0x10, {0xF0});
    busy_reads();
    program(0x10, {0x3C});
    busy_reads();
    EXPECT_EQ(read(0x10, 1), Bytes{0x30});

    // 258 bytes into a 256-byte page: 0xAA and 0xBB take the places of data[0] = 0 and data[1] =
    // 1. Reading 0xAA and not 0 shows that the earlier bytes are dropped before programming; if
    // both were programmed, 0 & 0xAA would leave 0.
    Bytes data(258);
    for (size_t i = 0; i < 256; ++i) data[i] = uint8_t(i);
    data[256] = 0xAA, data[257] = 0xBB;
    program(0x200, data);
    busy_reads();
    EXPECT_EQ(read(0x200, 3), (Bytes{0xAA, 0xBB, 0x02})) << "the last 256 bytes of a long program";
    EXPECT_EQ(read(0x300, 1), Bytes{0xFF}) << "nothing beyond the page";
}

TEST_F(SpiFlashTest, EraseNeedsTheLatchAndKeepsTheChipBusy) {
    struct Case {
        const char* name;
        Bytes instruction;
        size_t from, to;  // erased range
        int busy_reads;
        uint64_t busy_us;
    };
    // Sector and block addresses are given inside the range to show that they are rounded down:
    // 0x1234 erases 0x1000 up to 0x2000, and 0x18000 erases 0x10000 up to 0x20000. The end is
    // exclusive.
    const Case cases[] = {
        {"sector", {0x20, 0x00, 0x12, 0x34}, 0x1000, 0x2000, SpiModel::kEraseBusyReads, 50000},
        {"block", {0xD8, 0x01, 0x80, 0x00}, 0x10000, 0x20000, SpiModel::kEraseBusyReads, 150000},
        {"chip 0xC7", {0xC7}, 0, kSize, SpiModel::kChipEraseBusyReads, 500000},
        {"chip 0x60", {0x60}, 0, kSize, SpiModel::kChipEraseBusyReads, 500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with zeros because an erase sets bits: the bytes it reaches turn to 0xFF and
        // stand out from the rest.
        m.set_flash_memory(0, Bytes(kSize, 0x00));
        write(0, c.instruction);
        EXPECT_EQ(m.flash_memory(0), Bytes(kSize, 0x00)) << "no latch";
        write(0, {0x06});
        write(0, c.instruction);
        Bytes want(kSize, 0x00);
        std::fill(want.begin() + c.from, want.begin() + c.to, 0xFF);
        // Compared before any status read: the memory holds the erased state at once, and busy
        // only governs what the chip answers in the meantime.
        EXPECT_EQ(m.flash_memory(0), want);
        // The polling also brings the chip back to ready, without which the second write enable
        // and erase below would be ignored.
        EXPECT_EQ(busy_reads(), c.busy_reads);

        // Busy ends on the bench clock too.
        write(0, {0x06});
        write(0, c.instruction);
        // One microsecond before the end the status is 0x01: busy, with the latch already cleared.
        // At the full time it is ready after a single poll, so the change comes from the clock as
        // long as the read count is above 1.
        port.now += c.busy_us - 1;
        EXPECT_EQ(status(), 0x01);
        port.now += 1;
        EXPECT_EQ(status(), 0x00);
    }
}

TEST_F(SpiModelTest, FlashAboveSixteenMegabytesTakesFourAddressBytes) {
    m.attach_flash(2, 32u << 20);
    ASSERT_EQ(send(kInitOne, init_one(2)), Bytes{17});
    // Just long enough to reach past 16 MiB, and shorter than the 32 MiB chip. With three address
    // bytes the same request would mean address 0x010000 and one extra byte, and would read 0xFF
    // from 0x010001 instead of 0x5A.
    Bytes mem(0x1000010, 0xFF);
    mem[0x1000005] = 0x5A;
    m.set_flash_memory(2, mem);
    EXPECT_EQ(exchange(2, {0x03, 0x01, 0x00, 0x00, 0x05}, 1), Bytes{0x5A});
    EXPECT_EQ(exchange(2, {0x9F}, 2), (Bytes{0xFF, 0xFF})) << "no id given";
}

// The adapter's flash engine: the description a host would give for a
// standard serial flash, 256-byte pages addressed by page number.
struct FlashSetup {
    // 512 pages of 256 bytes are 131072 bytes, the size of the flash on controller 0 in
    // SpiFlashTest.
    uint32_t page_size = 256, page_num = 512;
    // An empty entry means the command is not used: without a first command the setup makes no
    // transaction, and without a status command the engine writes without polling.
    Bytes seq[6] = {{0x06}, {0x05}, {0xC7}, {0x02}, {0x03}, {}};  // we, rs, ce, wd, rd, first
    // The address sent is the page number shifted left by addr_shift, cut to addr_bytes. With
    // shift 8, page 2 becomes 00 02 00.
    uint8_t busy_bit = 0x01, busy_mask = 0x01, addr_bytes = 3, addr_shift = 8;
};
// The payload names no controller; the engine works on the one chosen with set_flash_controller.
// The length varies with the commands: the default takes 8 bytes of sizes, 11 of commands and 4 of
// settings, 23 in all.
Bytes flash_init_payload(const FlashSetup& f) {
    Bytes b;
    put32(b, f.page_size);
    put32(b, f.page_num);
    for (const Bytes& s : f.seq) {
        // The length byte goes out even for an empty command, as a 0, since the model finds the
        // next command by it.
        b.push_back(uint8_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    return cat(b, {f.busy_bit, f.busy_mask, f.addr_bytes, f.addr_shift});
}
// Page number, then data up to the end of the payload. No count is sent, so fewer bytes than a
// page can be written.
Bytes page_payload(uint32_t page, const Bytes& data) {
    Bytes b;
    put32(b, page);
    return cat(b, data);
}
Bytes flash_read_payload(uint32_t page, uint32_t len) {
    Bytes b;
    put32(b, page);
    put32(b, len);
    return b;
}

// Takes over the flash on controller 0 and its helpers unchanged, so results of the engine can be
// checked with raw transactions and the other way round.
class SpiFlashEngineTest : public SpiFlashTest {};

TEST_F(SpiFlashEngineTest, WritesAPageAndReadsItBack) {
    ASSERT_EQ(send(kFlashInit, flash_init_payload({})), Bytes{17});
    const auto f = m.flash_config();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->page_size, 256u);
    EXPECT_EQ(f->page_num, 512u);
    EXPECT_EQ(f->write_enable, Bytes{0x06});
    EXPECT_EQ(f->chip_erase, Bytes{0xC7});
    EXPECT_EQ(f->read_data, Bytes{0x03});
    EXPECT_TRUE(f->first_cmd.empty());
    EXPECT_EQ(f->addr_shift, 8);
    EXPECT_TRUE(m.traffic(0).empty()) << "no first command, no transaction";

    EXPECT_EQ(send(kFlashWrite, page_payload(2, {0xD0, 0xD1, 0xD2, 0xD3})), Bytes{19});
    const std::vector<SpiTransaction> t = m.traffic(0);
    // Write enable, program and three polls. The engine sends the write enable and waits for ready
    // by itself, which the raw tests have to do by hand.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].out, Bytes{0x06});
    EXPECT_EQ(t[1].out, (Bytes{0x02, 0x00, 0x02, 0x00, 0xD0, 0xD1, 0xD2, 0xD3}));
    EXPECT_EQ(t[1].in_bits, 0u);
    const uint8_t polled[] = {0x01, 0x01, 0x00};  // polls until the busy bit clears
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t[2 + i].out, Bytes{0x05}) << i;
        EXPECT_EQ(t[2 + i].in, Bytes{polled[i]}) << i;
    }
    const Bytes mem = m.flash_memory(0);
    // The range takes in one byte after the data. It is still 0xFF, so the engine does not fill up
    // the rest of the page.
    EXPECT_EQ(Bytes(mem.begin() + 0x200, mem.begin() + 0x205), (Bytes{0xD0, 0xD1, 0xD2, 0xD3, 0xFF}));

    m.clear_traffic(0);
    EXPECT_EQ(send(kFlashRead, flash_read_payload(2, 3)), Bytes{21});
    // A single transaction: the engine does not poll before it reads. It relies on the chip being
    // ready, which holds after its own write because that ends with polling.
    ASSERT_EQ(m.traffic(0).size(), 1u);
    EXPECT_EQ(m.traffic(0)[0].out, (Bytes{0x03, 0x00, 0x02, 0x00}));
    EXPECT_EQ(m.traffic(0)[0].in_bits, 24u);
    EXPECT_TRUE(transfers(kLongFetch).empty());
    EXPECT_EQ(transfers(kFetch), std::vector<Bytes>{(Bytes{0xD0, 0xD1, 0xD2})});

    // The whole chip erased by raw transactions, read back through the engine.
    write(0, {0x06});
    write(0, {0xC7});
    // Needed for the result to mean anything. The engine reads without polling, and a busy chip
    // ignores the read and gives 0xFF, which would look just like erased memory.
    busy_reads();
    EXPECT_EQ(send(kFlashRead, flash_read_payload(2, 4)), Bytes{21});
    EXPECT_EQ(send(kFetch), Bytes(4, 0xFF));
    EXPECT_EQ(m.flash_memory(0), Bytes(kSize, 0xFF));
}

TEST_F(SpiFlashEngineTest, FollowsTheDescriptionItWasGiven) {
    m.attach_script(1, {});
    // Controller 1 gets no init message in this test. The engine works on it all the same, so it
    // does not depend on a master setup as raw transfers do.
    m.set_flash_controller(1);
    struct Case {
        const char* name;
        uint8_t addr_bytes, addr_shift;
        uint32_t page;
        Bytes address;
    };
    // Page 0x0102 shifted by 8 is 0x010200: three bytes send 01 02 00, and two keep 02 00. A shift
    // of 64 must yield zeros, although C++ leaves shifting a 64-bit value by 64 undefined, so the
    // model cannot simply apply the operator.
    const Case cases[] = {
        {"3 bytes, shift 8", 3, 8, 0x0102, {0x01, 0x02, 0x00}},
        {"2 bytes keep the low ones", 2, 8, 0x0102, {0x02, 0x00}},
        {"4 bytes, no shift", 4, 0, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {"no address", 0, 8, 7, {}},
        {"shift 64", 2, 64, 0xFFFF, {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashSetup f;
        f.seq[0] = {0x50, 0x06};  // two-byte write enable
        f.seq[3] = {0x32};
        f.seq[4] = {0x0B, 0x00};
        f.seq[5] = {0xAB};  // first command
        f.busy_bit = 0x02;  // busy while status & mask & bit
        f.busy_mask = 0x03;
        f.addr_bytes = c.addr_bytes, f.addr_shift = c.addr_shift;
        // Cleared before the setup and not after it, so that the first command sent by kFlashInit
        // is recorded as t[0].
        m.clear_traffic(1);
        ASSERT_EQ(send(kFlashInit, flash_init_payload(f)), Bytes{17});
        // A controller holds one device, so the old script has to go before new replies can be
        // attached. Recorded traffic belongs to the controller and outlives the change: t[0] is
        // still the first command.
        m.detach(1);
        // Three status answers, then the data. With mask 0x03 and bit 0x02, 0x03 and 0x02 count as
        // busy, and 0x01 ends the polling because 0x01 & 0x03 & 0x02 is 0.
        m.attach_script(1, {{0x03}, {0x02}, {0x01}, {0xAA, 0xBB}});
        EXPECT_EQ(send(kFlashWrite, page_payload(c.page, {0x77})), Bytes{19});
        EXPECT_EQ(send(kFlashRead, flash_read_payload(c.page, 2)), Bytes{21});
        EXPECT_EQ(send(kFetch), (Bytes{0xAA, 0xBB}));
        const std::vector<SpiTransaction> t = m.traffic(1);
        // One first command, write enable, program, three polls and one read.
        ASSERT_EQ(t.size(), 7u);
        EXPECT_EQ(t[0].out, Bytes{0xAB}) << "first command at init";
        EXPECT_EQ(t[1].out, (Bytes{0x50, 0x06}));
        EXPECT_EQ(t[2].out, cat(cat({0x32}, c.address), {0x77}));
        for (size_t i = 3; i < 6; ++i) EXPECT_EQ(t[i].out, Bytes{0x05}) << "polled until status & mask & bit is 0";
        EXPECT_EQ(t[6].out, cat({0x0B, 0x00}, c.address));
        EXPECT_EQ(t[6].in_bits, 16u);
    }
    EXPECT_TRUE(m.traffic(0).empty()) << "controller 0 is not the flash controller";
}

TEST_F(SpiFlashEngineTest, RefusesWhatItCannotCarryOut) {
    EXPECT_EQ(send(kFlashWrite, page_payload(0, {1})), Bytes{20}) << "before the setup";
    EXPECT_EQ(send(kFlashRead, flash_read_payload(0, 1)), Bytes{22}) << "before the setup";
    FlashSetup eight;
    // The length byte and the total size agree with each other here, so what is refused is the
    // command length of 8.
    eight.seq[2] = Bytes(8, 0xC7);
    EXPECT_EQ(send(kFlashInit, flash_init_payload(eight)), Bytes{18}) << "8 command bytes";
    Bytes good = flash_init_payload({});
    EXPECT_EQ(send(kFlashInit, cat(good, {0})), Bytes{18}) << "a byte too many";
    good.pop_back();
    EXPECT_EQ(send(kFlashInit, good), Bytes{18}) << "a byte short";
    EXPECT_EQ(send(kFlashInit, Bytes(7, 0)), Bytes{18}) << "no page count";
    // None of the refused setups may leave a partial description behind.
    EXPECT_FALSE(m.flash_config().has_value());

    ASSERT_EQ(send(kFlashInit, flash_init_payload({})), Bytes{17});
    EXPECT_EQ(send(kFlashRead, flash_read_payload(0, 0x01000001)), Bytes{22}) << "above 16 MiB";
    EXPECT_EQ(send(kFlashRead, Bytes(7, 0)), Bytes{22}) << "7 bytes";
    EXPECT_EQ(send(kFlashWrite, Bytes(3, 0)), Bytes{20}) << "no page address";

    // With no device the engine reports a failure. The Microwire requests differ: with no memory
    // behind them they still report success.
    m.detach(0);
    EXPECT_EQ(send(kFlashWrite, page_payload(0, {1})), Bytes{20}) << "no device";
    EXPECT_EQ(send(kFlashRead, flash_read_payload(0, 1)), Bytes{22}) << "no device";

    m.attach_script(0, {});  // reads 0xFF: busy for ever
    m.clear_traffic(0);
    EXPECT_EQ(send(kFlashWrite, page_payload(0, {1})), Bytes{20});
    // Write enable and program are sent, then the engine gives up after kFlashMaxPolls polls and
    // reports 20, so a chip that stays busy cannot hang the request.
    EXPECT_EQ(m.traffic(0).size(), 2u + SpiModel::kFlashMaxPolls);

    FlashSetup no_status;
    no_status.seq[1] = {};
    ASSERT_EQ(send(kFlashInit, flash_init_payload(no_status)), Bytes{17});
    m.clear_traffic(0);
    EXPECT_EQ(send(kFlashWrite, page_payload(0, {1})), Bytes{19}) << "no status command: no polling";
    EXPECT_EQ(m.traffic(0).size(), 2u);
}

// Instruction codes of a Microwire setup, the memory's standard ones by default.
struct MwCodes {
    uint8_t ew_disable = 0, write_all = 1, erase_all = 2, ew_enable = 3;
    // control accompanies the codes of the row above. Changing it alone keeps the write enable
    // from being understood, so writes are lost, while reads, which use their own code, still
    // work.
    uint8_t control = 0, write = 1, read = 2, erase = 3;
};
Bytes mw_init_payload(uint8_t index, const MwCodes& c = {}, uint8_t addr = 0, uint32_t size = 64, uint8_t start = 0,
                      uint8_t org = 16) {
    // The order on the wire is not that of the struct. Ten single bytes, a four-byte size and two
    // more bytes make 16; a payload of 15 is refused.
    Bytes b{c.erase_all, c.ew_disable, c.ew_enable, c.write_all, c.control, c.erase, c.read, c.write, addr, index};
    put32(b, size);
    return cat(b, {start, org});
}
// The interface index is four bytes wide here but one byte in the setup. The word count must match
// the words that follow, or the request is refused.
Bytes mw_write_payload(uint32_t index, uint32_t addr, const std::vector<uint16_t>& words) {
    Bytes b;
    put32(b, index);
    put32(b, addr);
    put16(b, uint32_t(words.size()));
    for (uint16_t w : words) put16(b, w);
    return b;
}
// Exactly 10 bytes, and the count is in words: a count of 3 brings back 6 bytes.
Bytes mw_read_payload(uint32_t index, uint32_t addr, uint16_t count) {
    Bytes b;
    put32(b, index);
    put32(b, addr);
    put16(b, count);
    return b;
}

// A 64-word memory on controller 2, a byte-organised one on controller 3.
class SpiMicrowireTest : public SpiModelTest {
protected:
    void SetUp() override {
        // Attaching does not set the interfaces up. Tests have to send kMwInit first, and need no
        // controller init for Microwire requests.
        m.attach_microwire(2, 64);
        m.attach_microwire(3, 64, 8);
    }
};

TEST_F(SpiMicrowireTest, WordsAreWrittenAndReadWithTheStandardCodes) {
    ASSERT_EQ(send(kMwInit, mw_init_payload(2, {}, 0x5A, 1024, 1, 16)), Bytes{17});
    const auto c = m.microwire_config(2);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->ew_enable, 3);
    EXPECT_EQ(c->erase_all, 2);
    EXPECT_EQ(c->read, 2);
    EXPECT_EQ(c->erase, 3);
    // Address, size and start are stored as given, and they do not steer the transfers below: the
    // memory has 64 words although 1024 are declared, and a write to 0x10 lands in word 0x10.
    EXPECT_EQ(c->addr, 0x5A);
    EXPECT_EQ(c->size, 1024u);
    EXPECT_EQ(c->start, 1);
    EXPECT_EQ(c->org, 16);
    EXPECT_FALSE(m.microwire_config(3).has_value());

    EXPECT_EQ(m.microwire_words(2), std::vector<uint16_t>(64, 0xFFFF)) << "erased";
    EXPECT_EQ(send(kMwWrite, mw_write_payload(2, 0x10, {0x1234, 0xABCD})), Bytes{19});
    EXPECT_EQ(m.microwire_words(2)[0x10], 0x1234);
    EXPECT_EQ(m.microwire_words(2)[0x11], 0xABCD);
    EXPECT_EQ(send(kMwRead, mw_read_payload(2, 0x10, 3)), Bytes{21});
    EXPECT_TRUE(transfers(kFetch).empty()) << "Microwire data have their own fetch";
    EXPECT_EQ(transfers(kMwFetch), std::vector<Bytes>{(Bytes{0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF})});
    EXPECT_TRUE(transfers(kMwFetch).empty());

    // 0x3F is the last of 64 words, so the second word of the request goes to address 0.
    EXPECT_EQ(send(kMwWrite, mw_write_payload(2, 0x3F, {0x1111, 0x2222})), Bytes{19});
    EXPECT_EQ(m.microwire_words(2)[0x3F], 0x1111);
    EXPECT_EQ(m.microwire_words(2)[0x00], 0x2222) << "the address wraps";

    // The engine disables writing after each write: with a write-enable code
    // the memory does not know, nothing more is written.
    ASSERT_EQ(send(kMwInit, mw_init_payload(2, {.ew_enable = 7})), Bytes{17});
    // The status is still 19. The engine gets no word back from the memory, so a write that was
    // not enabled looks like any other.
    EXPECT_EQ(send(kMwWrite, mw_write_payload(2, 0x10, {0x0000})), Bytes{19});
    EXPECT_EQ(m.microwire_words(2)[0x10], 0x1234);

    ASSERT_EQ(send(kMwInit, mw_init_payload(3)), Bytes{17});
    EXPECT_EQ(send(kMwWrite, mw_write_payload(3, 5, {0x1234})), Bytes{19});
    EXPECT_EQ(m.microwire_words(3).size(), 128u) << "org 8: 2 x 64 byte cells";
    // An 8-bit cell keeps the low byte of 0x1234. On reading, a cell still takes a 16-bit word on
    // the wire, with a high byte of 0.
    EXPECT_EQ(m.microwire_words(3)[5], 0x34);
    EXPECT_EQ(send(kMwRead, mw_read_payload(3, 5, 1)), Bytes{21});
    EXPECT_EQ(send(kMwFetch), (Bytes{0x00, 0x34}));
}

TEST_F(SpiMicrowireTest, CodesTheMemoryDoesNotKnowReachNothing) {
    struct Case {
        const char* name;
        MwCodes codes;
        uint16_t read;  // the word read back at address 5
    };
    // The expected word tells how far a request got: 0x0505 means the read code worked and found
    // the old content, 0xFFFF that nothing answered it.
    const Case cases[] = {
        {"operation codes 5 and 6", {.write = 5, .read = 6}, 0xFFFF},
        {"write-enable code 7", {.ew_enable = 7}, 0x0505},
        {"control code 1", {.control = 1}, 0x0505},
        {"write and read swapped", {.write = 2, .read = 1}, 0xFFFF},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> words(64);
        // Word i holds its address in both bytes, so address 5 reads 0x0505, which differs from
        // the 0x1234 written and from the 0xFFFF of an unanswered read.
        for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(i * 0x0101);
        // Loaded again for each case, so one case cannot influence the next.
        m.set_microwire_words(2, words);
        ASSERT_EQ(send(kMwInit, mw_init_payload(2, c.codes)), Bytes{17}) << c.name;
        EXPECT_EQ(send(kMwWrite, mw_write_payload(2, 5, {0x1234})), Bytes{19}) << c.name;
        EXPECT_EQ(m.microwire_words(2), words) << c.name << ": nothing written";
        EXPECT_EQ(send(kMwRead, mw_read_payload(2, 5, 1)), Bytes{21}) << c.name;
        EXPECT_EQ(send(kMwFetch), (Bytes{uint8_t(c.read >> 8), uint8_t(c.read)})) << c.name;
    }
}

TEST_F(SpiMicrowireTest, InterfacesNeedTheirSetup) {
    EXPECT_EQ(send(kMwWrite, mw_write_payload(2, 0, {1})), Bytes{20}) << "not set up";
    EXPECT_EQ(send(kMwRead, mw_read_payload(2, 0, 1)), Bytes{22}) << "not set up";
    // Index 32 is accepted further down, so 33 is the first value outside the range. The getter
    // treats it differently from an interface merely not set up: that gives an empty optional,
    // this an exception.
    EXPECT_EQ(send(kMwInit, mw_init_payload(33)), Bytes{18});
    EXPECT_EQ(send(kMwInit, Bytes(15, 0)), Bytes{18});
    EXPECT_THROW(m.microwire_config(33), std::invalid_argument);

    ASSERT_EQ(send(kMwInit, mw_init_payload(2)), Bytes{17});
    // The count still says two words, but three bytes are left for them. The first word is
    // complete, and it must not be written either.
    Bytes odd = mw_write_payload(2, 0, {1, 2});
    odd.pop_back();
    EXPECT_EQ(send(kMwWrite, odd), Bytes{20}) << "count and words disagree";
    // The low byte of 0x01000002 is 2. A model looking at that byte alone would write to the
    // memory on controller 2, which the check of its words below would reveal.
    EXPECT_EQ(send(kMwWrite, mw_write_payload(0x01000002, 0, {1})), Bytes{20}) << "a 4-byte interface field";
    EXPECT_EQ(send(kMwRead, cat(mw_read_payload(2, 0, 1), {0})), Bytes{22}) << "11 bytes";
    EXPECT_EQ(m.microwire_words(2), std::vector<uint16_t>(64, 0xFFFF));

    // Set up, but no memory behind: unnoticed on writes, all ones on reads.
    for (uint8_t index : {0, 32}) {
        ASSERT_EQ(send(kMwInit, mw_init_payload(index)), Bytes{17}) << int(index);
        EXPECT_EQ(send(kMwWrite, mw_write_payload(index, 0, {1})), Bytes{19}) << int(index);
        EXPECT_EQ(send(kMwRead, mw_read_payload(index, 0, 2)), Bytes{21}) << int(index);
        EXPECT_EQ(send(kMwFetch), Bytes(4, 0xFF)) << int(index);
    }
}

TEST_F(SpiModelTest, SlaveControllerExchangesWithAnExternalMaster) {
    EXPECT_EQ(send(kSlaveSend, {1}), Bytes{20}) << "no slave controller";
    EXPECT_FALSE(m.master_write({1}));
    EXPECT_TRUE(m.master_read(3).empty());
    EXPECT_TRUE(transfers(kSlaveGet).empty());

    ASSERT_EQ(send(kInitOne, init_one(3, CtlSetup{.master = 0})), Bytes{17});
    // Sends are queued one after the other, and the master's reads take from the front regardless
    // of where a send ended: 1, 2, then 3, 4.
    EXPECT_EQ(send(kSlaveSend, {1, 2, 3}), Bytes{19});
    EXPECT_EQ(send(kSlaveSend, {4}), Bytes{19});
    EXPECT_EQ(m.master_read(2), (Bytes{1, 2}));
    EXPECT_EQ(m.master_read(4), (Bytes{3, 4, 0xFF, 0xFF})) << "0xFF once the queue is empty";

    EXPECT_TRUE(transfers(kSlaveGet).empty()) << "nothing written: no answer at all";
    // Two writes by the master are gathered into one answer, so the boundaries between them are
    // not kept.
    EXPECT_TRUE(m.master_write({9, 8}));
    EXPECT_TRUE(m.master_write({7}));
    EXPECT_EQ(transfers(kSlaveGet), std::vector<Bytes>{(Bytes{9, 8, 7})}) << "one raw transfer, no status";
    EXPECT_TRUE(transfers(kSlaveGet).empty()) << "collected bytes are gone";

    // One kSlaveGet hands out at most 10240 bytes. The remaining 10 wait for the next one and are
    // not lost.
    Bytes many(10250);
    for (size_t i = 0; i < many.size(); ++i) many[i] = uint8_t(i);
    EXPECT_TRUE(m.master_write(many));
    EXPECT_EQ(transfers(kSlaveGet), std::vector<Bytes>{Bytes(many.begin(), many.begin() + 10240)});
    EXPECT_EQ(transfers(kSlaveGet), std::vector<Bytes>{Bytes(many.begin() + 10240, many.end())});

    // A byte is left uncollected on purpose. Once controller 3 is a master again, kSlaveGet has no
    // slave to answer for and must not deliver it.
    EXPECT_TRUE(m.master_write({5}));
    ASSERT_EQ(send(kInitOne, init_one(3)), Bytes{17});
    EXPECT_EQ(send(kSlaveSend, {1}), Bytes{20}) << "back to master";
    EXPECT_TRUE(transfers(kSlaveGet).empty());
}

TEST_F(SpiModelTest, ResetForgetsEverySetupButKeepsTheDevices) {
    m.attach_loopback(0);
    m.attach_flash(1, 4096);
    m.attach_microwire(2, 16);
    m.set_flash_controller(1);
    // kInit has to come first, since it sets up every controller as a master and would undo the
    // slave setup of controller 4.
    ASSERT_EQ(send(kInit, setup_fields({})), Bytes{17});
    ASSERT_EQ(send(kInitOne, init_one(4, CtlSetup{.master = 0})), Bytes{17});
    ASSERT_EQ(send(kFlashInit, flash_init_payload({})), Bytes{17});
    ASSERT_EQ(send(kMwInit, mw_init_payload(2)), Bytes{17});
    ASSERT_EQ(send(kMwWrite, mw_write_payload(2, 1, {0x4242})), Bytes{19});
    ASSERT_EQ(send(kFlashWrite, page_payload(0, {0x11})), Bytes{19});
    write(0, {0x33});
    ASSERT_TRUE(m.master_write({1}));
    // Left unfetched, so that the reset has pending data to drop.
    ASSERT_EQ(send(kRead, read_payload(0, 1)), Bytes{21});

    reset();
    EXPECT_TRUE(transfers(kFetch).empty()) << "nothing pending";
    for (int c = 0; c < 5; ++c) EXPECT_FALSE(m.controller_config(c).has_value()) << c;
    EXPECT_FALSE(m.flash_config().has_value());
    EXPECT_FALSE(m.microwire_config(2).has_value());
    EXPECT_FALSE(m.master_write({1})) << "no slave controller";
    // Requests that worked before the reset now fail, with the devices still attached: the engine,
    // the Microwire interface and the controller each need their setup again.
    EXPECT_EQ(send(kFlashRead, flash_read_payload(0, 1)), Bytes{22});
    EXPECT_EQ(send(kMwRead, mw_read_payload(2, 1, 1)), Bytes{22});
    EXPECT_EQ(send(kRead, read_payload(0, 1)), Bytes{22});

    EXPECT_EQ(m.flash_controller(), 1);
    EXPECT_EQ(m.flash_memory(1)[0], 0x11);
    EXPECT_EQ(m.microwire_words(2)[1], 0x4242);
    ASSERT_EQ(send(kInitOne, init_one(0)), Bytes{17});
    // Controller 0 was set up again just before, since the loopback can be reached only through a
    // master. Its content comes from the write before the reset.
    EXPECT_EQ(exchange(0, {}, 1), Bytes{0x33}) << "the loopback keeps its last write";
}

void configure(SpiModel& m, const std::string& text) {
    const toml::table doc = toml::parse(text);
    const toml::table* section = doc["adapters"]["spi"].as_table();
    // In a helper a fatal assertion returns from the helper alone; the calling test goes on.
    // section points into doc, so doc must live until configure has returned.
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

TEST_F(SpiModelTest, BenchSectionBuildsControllersAndDevices) {
    // The first device names no controller and ends up on 0, as the exchange with the loopback
    // there shows.
    configure(m, R"(
[adapters.spi]
controllers = 4
flash_controller = 2
[[adapters.spi.devices]]
type = "loopback"
[[adapters.spi.devices]]
type = "script"
controller = 1
replies = [[0x01, 0x02], [0x03]]
[[adapters.spi.devices]]
type = "flash"
controller = 2
size = 65536
page = 128
id = [0xC2, 0x20, 0x10]
values = [0xAA, 0xBB]
[[adapters.spi.devices]]
type = "microwire"
controller = 3
words = 128
org = 8
values = [0x11, 0x22]
)");
    EXPECT_EQ(m.controllers(), 4);
    EXPECT_EQ(m.flash_controller(), 2);
    ASSERT_EQ(send(kInit, setup_fields({})), Bytes{17});
    write(0, {0x5C});
    EXPECT_EQ(exchange(0, {}, 2), (Bytes{0x5C, 0x5C}));
    EXPECT_EQ(exchange(1, {}, 2), (Bytes{0x01, 0x02}));
    EXPECT_EQ(exchange(1, {}, 2), (Bytes{0x03, 0xFF}));
    EXPECT_EQ(exchange(2, {0x9F}, 3), (Bytes{0xC2, 0x20, 0x10}));
    // The given values fill the memory from address 0, and the rest is as erased.
    Bytes flash(65536, 0xFF);
    flash[0] = 0xAA, flash[1] = 0xBB;
    EXPECT_EQ(m.flash_memory(2), flash);
    write(2, {0x06});
    // 0x7F is the last byte of a 128-byte page, so the second byte wraps to 0x00. That cell held
    // 0xAA, and 0xAA & 0x02 is 0x02, so the written value can be read unchanged without an erase.
    write(2, {0x02, 0x00, 0x00, 0x7F, 0x01, 0x02});
    EXPECT_EQ(m.flash_memory(2)[0x00], 0x02) << "128-byte pages";
    // With org 8, 128 words are 256 byte cells, and an erased cell is 0xFF, not 0xFFFF.
    std::vector<uint16_t> cells(256, 0xFF);
    cells[0] = 0x11, cells[1] = 0x22;
    EXPECT_EQ(m.microwire_words(3), cells);
    // Asking a controller for memory its device does not have throws out_of_range, while attaching
    // to a taken or missing controller throws invalid_argument.
    EXPECT_THROW(m.flash_memory(0), std::out_of_range) << "a loopback has no flash memory";
    EXPECT_THROW(m.microwire_words(2), std::out_of_range);
    EXPECT_THROW(m.attach_loopback(3), std::invalid_argument) << "one device per controller";
    EXPECT_THROW(m.attach_loopback(4), std::invalid_argument);
}

TEST_F(SpiModelTest, MalformedBenchSectionIsRejectedWithItsReason) {
    // Put there to see that a rejected section does not detach devices; the last check of the test
    // tries to attach to controller 4 again.
    m.attach_loopback(4);
    const std::string dev = "[[adapters.spi.devices]]\n";
    auto list = [](int n, const char* v) {  // a TOML array of n entries v
        std::string s = "[";
        for (int i = 0; i < n; ++i) s += std::string(i ? ", " : "") + v;
        return s + "]";
    };
    // Each reason is a part of the expected message. Some limits follow other keys: with
    // controllers = 2 the flash controller may be 0 or 1, and with org = 8 a value may not exceed
    // 255.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"controllers = 0", "'controllers' = 0 outside 1..16"},
        {"controllers = 17", "'controllers' = 17 outside 1..16"},
        {"controller = 2", "unknown key 'controller'"},
        {"flash_controller = 5", "'flash_controller' = 5 outside 0..4"},
        {"controllers = 2\nflash_controller = 2", "'flash_controller' = 2 outside 0..1"},
        {"devices = 1", "'devices' must be an array"},
        {dev + "controller = 0", "missing string 'type'"},
        {dev + "type = \"eeprom\"", "unknown device type 'eeprom'"},
        {dev + "type = \"loopback\"\ncontroller = 5", "'controller' = 5 outside 0..4"},
        {dev + "type = \"loopback\"\nsize = 4", "unknown key 'size'"},
        {dev + "type = \"loopback\"\n" + dev + "type = \"script\"", "devices[1]: controller 0 already has a device"},
        {dev + "type = \"script\"\nreplies = [1]", "'replies' must be an array of integers 0..255"},
        {dev + "type = \"script\"\nreplies = [[256]]", "'replies' must be an array of integers 0..255"},
        {dev + "type = \"script\"\nreplies = 1", "'replies' must be an array of byte arrays"},
        {dev + "type = \"flash\"", "missing 'size'"},
        {dev + "type = \"flash\"\nsize = 1000", "flash size 1000 must be a multiple of the page 256"},
        {dev + "type = \"flash\"\nsize = 4096\npage = 0", "'page' = 0 outside 1..65536"},
        {dev + "type = \"flash\"\nsize = 134217728", "'size' = 134217728 outside 1..67108864"},
        {dev + "type = \"flash\"\nsize = 256\nid = [-1]", "'id' must be an array of integers 0..255"},
        {dev + "type = \"flash\"\nsize = 256\nvalues = " + list(257, "0"), "257 bytes exceed the flash size 256"},
        {dev + "type = \"microwire\"", "missing 'words'"},
        {dev + "type = \"microwire\"\nwords = 100", "Microwire size 100 words is no power of two in 16..1024"},
        {dev + "type = \"microwire\"\nwords = 64\norg = 12", "Microwire org 12 is not 8 or 16"},
        {dev + "type = \"microwire\"\nwords = 16\norg = 8\nvalues = [256]",
         "'values' must be an array of integers 0..255"},
        {dev + "type = \"microwire\"\nwords = 16\nvalues = " + list(17, "1"), "17 values exceed the 16 cells"},
    };
    for (const auto& [body, reason] : cases) {
        try {
            configure(m, "[adapters.spi]\n" + body);
            ADD_FAILURE() << body << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << body << "\n -> " << e.what();
            // rfind with position 0 matches at the start alone, so this checks that the message
            // begins with the section name.
            EXPECT_EQ(std::string(e.what()).rfind("adapters.spi", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("(line "), std::string::npos) << e.what();
        }
    }
    // Several bodies name another controller count, such as 2, so a section applied in part would
    // show here.
    EXPECT_EQ(m.controllers(), 5) << "a rejected section changes nothing";
    EXPECT_THROW(m.attach_loopback(4), std::invalid_argument) << "the device is still there";
}

TEST_F(SpiModelTest, ShippedDefaultBenchHasAFlashToTry) {
    const toml::table doc = toml::parse_file(PELBIN_SIM_DEFAULT_BENCH);
    // The shipped bench lists adapters as an array with a table for each, unlike the single
    // [adapters.spi] table that configure() above looks up.
    const toml::array* adapters = doc["adapters"].as_array();
    ASSERT_NE(adapters, nullptr);
    ASSERT_EQ(adapters->size(), 2u);
    EXPECT_EQ((*adapters)[1].as_table()->get("spi"), nullptr) << "adapter 1 has no SPI devices";
    const toml::table* section = (*adapters)[0].as_table()->get_as<toml::table>("spi");
    ASSERT_NE(section, nullptr);
    m.configure(*section);

    EXPECT_EQ(m.controllers(), 5);
    EXPECT_EQ(m.flash_controller(), 0);
    EXPECT_EQ(m.flash_memory(0), Bytes(131072, 0xFF));
    EXPECT_EQ(m.microwire_words(2), std::vector<uint16_t>(64, 0xFFFF));
    ASSERT_EQ(send(kInit, setup_fields({})), Bytes{17});
    EXPECT_EQ(exchange(0, {0x9F}, 3), (Bytes{0xEF, 0x40, 0x11}));
    write(1, {0x42});
    EXPECT_EQ(exchange(1, {}, 1), Bytes{0x42});
    ASSERT_EQ(send(kFlashInit, flash_init_payload({})), Bytes{17});
    EXPECT_EQ(send(kFlashWrite, page_payload(511, {0x12, 0x34})), Bytes{19}) << "the last page";
    // Page 511 shifted by 8 is 130816, which is 131071 - 255, the first byte of the last page. It
    // shows that the default flash setup covers this chip to its end.
    EXPECT_EQ(m.flash_memory(0)[131071 - 255], 0x12);
}

// Flash on controller 0, a loopback on 1, Microwire on 2.
void stateful_bench(SpiModel& m, size_t flash = 4096, size_t words = 16) {
    m.attach_flash(0, flash);
    m.attach_loopback(1);
    m.attach_microwire(2, words);
}

TEST_F(SpiModelTest, StateKeepsFlashAndMicrowireMemoryByController) {
    stateful_bench(m);
    Bytes flash(4096, 0xFF);
    flash[0] = 0x01, flash[4095] = 0xFE;
    m.set_flash_memory(0, flash);
    m.set_microwire_words(2, {0x1234, 0xABCD});
    toml::table saved;
    {
        // Held for save_state alone; the block ends the lock before the checks.
        auto lock = bench_lock();
        m.save_state(saved);
    }
    const toml::array* devices = saved["devices"].as_array();
    ASSERT_NE(devices, nullptr);
    ASSERT_EQ(devices->size(), 2u) << "the loopback keeps nothing";
    const toml::table& mw = *(*devices)[1].as_table();
    EXPECT_EQ(mw["controller"].value<int64_t>(), 2);
    EXPECT_EQ(mw["type"].value<std::string>(), "microwire");
    // Words are saved high byte first as hex. Sixteen words are 64 digits: 8 from the two words
    // set and 56 from the erased ones.
    EXPECT_EQ(mw["memory"][0].value<std::string>(), "1234abcd" + std::string(56, 'f'));
    EXPECT_EQ((*devices)[0].as_table()->get("memory")->as_array()->size(), 128u) << "32 bytes a row";

    SpiModel same;
    stateful_bench(same);
    same.load_state(saved);
    EXPECT_EQ(same.flash_memory(0), flash);
    EXPECT_EQ(same.microwire_words(2)[1], 0xABCD);

    // Another size, or another type at the controller: left fresh.
    SpiModel other;
    other.attach_flash(0, 8192);
    // The size matches the 16 saved words in bytes, so the type is the one thing that tells this
    // device from the saved one.
    other.attach_flash(2, 32, 32);  // as many bytes as the Microwire memory
    // An entry that does not fit is passed over without an exception, so a changed bench can still
    // load an old state. Malformed entries are another matter and reject the whole state.
    other.load_state(saved);
    EXPECT_EQ(other.flash_memory(0), Bytes(8192, 0xFF));
    EXPECT_EQ(other.flash_memory(2), Bytes(32, 0xFF));
}

TEST_F(SpiModelTest, MalformedStateIsRejectedWholeWithItsReason) {
    stateful_bench(m);
    // 8192 digits are 4096 zero bytes, the exact size of the flash on controller 0. If the entry
    // were applied before the later one is checked, the flash would change from 0xFF to 0x00.
    const std::string entry = "[[devices]]\ncontroller = 0\ntype = \"flash\"\nmemory = \"" + std::string(8192, '0') +
                              "\"\n";  // a good entry: must not be applied when a later one fails
    // The controller range here is 0 to 15, not the 0 to 4 of this model: the check covers what a
    // bench may have at most, not what it has now.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"flash = 1", "spi: unknown key 'flash'"},
        {"devices = 1", "spi: 'devices' must be an array of tables"},
        {"[[devices]]\ncontroller = 2\ntype = \"microwire\"", "spi.devices[0]: missing 'memory'"},
        {"[[devices]]\ntype = \"flash\"\nmemory = \"00\"", "spi.devices[0]: missing 'controller'"},
        {"[[devices]]\ncontroller = 16\ntype = \"flash\"\nmemory = \"00\"", "'controller' = 16 outside 0..15"},
        {"[[devices]]\ncontroller = 0\ntype = \"eeprom\"\nmemory = \"00\"",
         "'type' must be \"flash\" or \"microwire\""},
        {"[[devices]]\ncontroller = 0\nmemory = \"00\"", "'type' must be \"flash\" or \"microwire\""},
        {entry + "[[devices]]\ncontroller = 2\ntype = \"microwire\"\nmemory = \"0g\"",
         "spi.devices[1]: 'memory' holds a character that is not a hex digit"},
        {entry + "[[devices]]\ncontroller = 2\ntype = \"microwire\"\nmemory = \"000\"",
         "spi.devices[1]: 'memory' has a hex string of odd length"},
        {entry + entry, "spi.devices[1]: controller 0 is listed twice"},
    };
    for (const auto& [text, reason] : cases) {
        try {
            m.load_state(toml::parse(text));
            ADD_FAILURE() << text.substr(0, 200) << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos)
                << text.substr(0, 200) << "\n -> " << e.what();
        }
        // Checked after each case, so the first text that changes the flash is the one reported.
        EXPECT_EQ(m.flash_memory(0), Bytes(4096, 0xFF)) << "nothing restored";
    }
}

}  // namespace
}  // namespace pelbin::sim
