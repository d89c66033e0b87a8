// Message protocol: request frame layout, the reply and status readers, the
// short frame and the interrupt command exchange, against a scripted adapter
// that answers only what a test queues.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "libusb_driver.h"
#include "scripted_adapter.h"
#include "sim_log.h"
#include "kx_bootloader.h"
#include "usb_driver.h"

using namespace core_test;
using sim::Endpoint;
using sim::FaultKind;
using sim::Op;

namespace {

// Adds to the scripted adapter what the tests below share: queueing one bulk answer, building a
// request, and reading back what went over the wire. The adapter stays silent by itself, so a read
// without a queued answer runs into its timeout.
class Protocol : public ScriptedAdapter {
protected:

    static void answer(Bytes bytes) { sim::queue_in(0, Endpoint::BulkIn, std::move(bytes)); }
    // The message points into payload and does not own it, so the vector must outlive the message
    // and must not be resized in between. The non-const reference keeps temporaries out. An empty
    // payload gives a null pointer.
    static S_MSG request(int32_t message, Bytes& payload, uint8_t pack = 0) {
        S_MSG m = {};
        m.message = message;
        m.size = static_cast<int32_t>(payload.size());
        m.PackNum = pack;
        m.lParam = payload.empty() ? nullptr : payload.data();
        return m;
    }
    // Bytes of the first bulk write in the log.
    static Bytes wire() {
        // Without a write the result is empty, so a comparison fails cleanly where front() on an
        // empty log would be undefined. Clear the log first to get the frame of the latest send.
        auto w = entries(Op::BulkWrite);
        return w.empty() ? Bytes{} : w.front().data;
    }
};

// Produces consecutive byte values from start, wrapping after 255: counting(505, 1) has 255 at
// index 254 and 0 at index 255.
Bytes counting(int n, int start = 0) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(start + i);
    return b;
}

// Pins the header byte by byte: four bytes of identifier, one of PackNum, then the size, high byte
// first. Up to 0x7FFF the size takes two bytes, above that four, so 300 is sent as 01 2C or as 00
// 00 01 2C. 0x80000001 is negative as an int32_t and therefore gets the short form.
TEST_F(Protocol, RequestFrameLayout) {
    const struct {
        int32_t message;
        int size;
        uint8_t pack;
        Bytes header;
    } cases[] = {
        {0x0304, 9, 0, {0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x09}},
        {0x7FFF, 300, 0, {0x00, 0x00, 0x7F, 0xFF, 0x00, 0x01, 0x2C}},
        {0x8000, 300, 0, {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C}},
        {0x8003, 0, 0, {0x00, 0x00, 0x80, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x0104, 0, 0x5A, {0x00, 0x00, 0x01, 0x04, 0x5A, 0x00, 0x00}},
        {0x12345678, 1, 0, {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00, 0x01}},
        // The identifier is compared as a signed number.
        {static_cast<int32_t>(0x80000001u), 1, 0, {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << std::dec << " size " << c.size);
        // Needed in each round, because wire() returns the first write in the log.
        sim::clear_log();
        Bytes payload = counting(c.size, 0xA0);
        S_MSG m = request(c.message, payload, c.pack);
        ASSERT_EQ(USB_SendMsg(0, &m), 0);
        Bytes expected = concat(c.header, payload);
        EXPECT_EQ(wire(), expected);
        auto w = entries(Op::BulkWrite);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.front().timeout, 5000);
    }
    // The adapter decodes the same frames.
    auto frames = sim::received_frames(0);
    // Clearing the log does not clear the decoded frames, so the front one still belongs to the
    // first case of the table.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().message, 0x0304u);
    EXPECT_EQ(frames.front().payload, counting(9, 0xA0));
}

// Checks the writes that follow a frame whose total length is a multiple of 64. With a 7-byte
// header, 57 payload bytes make 64 and 121 make 128; with the 9-byte header 55 are enough. The
// neighbours, 63 and 65 bytes, go out in a single write.
TEST_F(Protocol, WholePacketFramesEndWithZeroLengthPackets) {
    const struct {
        int32_t message;
        int payload;
        std::vector<int> wire;
        std::vector<int> timeouts;
    } cases[] = {
        // The transfer layer adds one after the frame; the sender then writes
        // a zero-length frame, which the transfer layer follows with another.
        {0x0304, 57, {64, 0, 0, 0}, {5000, 5000, 500, 500}},
        {0x8000, 55, {64, 0, 0, 0}, {5000, 5000, 500, 500}},
        {0x0304, 121, {128, 0, 0, 0}, {5000, 5000, 500, 500}},
        {0x0304, 56, {63}, {5000}},
        {0x0304, 58, {65}, {5000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << std::dec << " payload " << c.payload);
        sim::clear_log();
        Bytes payload = counting(c.payload);
        S_MSG m = request(c.message, payload);
        ASSERT_EQ(USB_SendMsg(0, &m), 0);
        EXPECT_EQ(bulk_write_sizes(), c.wire);
        // The timeouts tell the two pairs of writes apart: the frame and its empty packet use
        // 5000, the separate zero-length frame and its follower 500.
        std::vector<int> timeouts;
        for (const auto& e : entries(Op::BulkWrite)) timeouts.push_back(e.timeout);
        EXPECT_EQ(timeouts, c.timeouts);
    }
}

// The limit of 102800 bytes includes the header, so the payload may have 102793 bytes with the
// short header and 102791 with the long one. A null payload is accepted only with size 0.
TEST_F(Protocol, SendMsgRefusesPayloadsThatDoNotFit) {
    const int32_t max_short = 102800 - 7;
    const int32_t max_long = 102800 - 9;
    Bytes big(static_cast<size_t>(102800), 0x11);
    const struct {
        int32_t message;
        int32_t size;
        bool null_payload;
        uint8_t expect;
    } cases[] = {
        {0x0304, -1, false, 1},
        {0x0304, max_short + 1, false, 1},
        {0x8000, max_long + 1, false, 1},
        {0x8000, max_long, false, 0},
        {0x0304, 5, true, 1},
        {0x0304, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << std::dec << " size " << c.size);
        sim::clear_log();
        S_MSG m = {};
        m.message = c.message;
        m.size = c.size;
        // One large buffer serves the non-null cases. The size in the message, not the buffer's
        // length, decides what is sent.
        m.lParam = c.null_payload ? nullptr : big.data();
        EXPECT_EQ(USB_SendMsg(0, &m), c.expect);
        if (c.expect == 0) {
            const int header = c.message > 0x7FFF ? 9 : 7;
            // The largest long frame adds up to exactly the limit, 9 + 102791 = 102800.
            EXPECT_EQ(bulk_write_sizes().at(0), header + c.size);
        } else {
            // A refusal must come before any transfer, so that the adapter never sees part of a
            // frame.
            EXPECT_TRUE(sim::log().empty());
        }
    }
    EXPECT_EQ(USB_SendMsg(0, nullptr), 1);
}

// A write that moves only 5 of the 16 bytes counts as a failure just like an I/O error, and both
// give the same result, 1.
TEST_F(Protocol, SendMsgFailsOnAShortOrFailedWrite) {
    Bytes payload = counting(9);
    S_MSG m = request(0x0304, payload);
    sim::inject(0, {Endpoint::BulkOut, FaultKind::Short, 1, 5});
    EXPECT_EQ(USB_SendMsg(0, &m), 1);
    sim::clear_log();
    sim::inject(0, {Endpoint::BulkOut, FaultKind::IoError, 1, 0});
    EXPECT_EQ(USB_SendMsg(0, &m), 1);
    // One logged write means that the failed frame is not sent a second time.
    EXPECT_EQ(count(Op::BulkWrite), 1);
    EXPECT_EQ(USB_SendMsg(3, &m), 1) << "no such board";
}

// ---- readers ----------------------------------------------------------------

TEST_F(Protocol, GetMsgReadsAPaddedReply) {
    Bytes payload = counting(505, 1);
    Bytes r = reply(0x0105, 6, 600, payload);
    // Checks the test's own data: a 7-byte header and 505 payload bytes make the 512 that this
    // reader insists on.
    ASSERT_EQ(r.size(), 512u);
    answer(r);
    Bytes into(600, 0xCC);
    S_MSG m = {};
    m.lParam = into.data();
    ASSERT_EQ(USB_GetMsg(0, &m), 0);
    EXPECT_EQ(m.message, 0x0105);
    EXPECT_EQ(m.status, static_cast<MSG_STATE>(6));
    // The announced size is reported unchanged although only 505 bytes were copied, so size alone
    // does not tell a caller how much of the buffer is valid.
    EXPECT_EQ(m.size, 600);
    // The payload is cut to what the 512-byte reply holds.
    EXPECT_EQ(Bytes(into.begin(), into.begin() + 505), payload);
    EXPECT_EQ(Bytes(into.begin() + 505, into.end()), Bytes(95, 0xCC));
    auto reads = entries(Op::BulkRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].size, 512);
    EXPECT_EQ(reads[0].timeout, 5000);
}

TEST_F(Protocol, GetMsgCopiesOnlyTheAnnouncedPayload) {
    Bytes r = reply(0x0105, 2, 3, {7, 8, 9});
    // Fills the transfer up to 512 bytes with a value that must not turn up in the destination.
    r.resize(512, 0x55);
    answer(r);
    Bytes into(8, 0xCC);
    S_MSG m = {};
    m.lParam = into.data();
    ASSERT_EQ(USB_GetMsg(0, &m), 0);
    EXPECT_EQ(m.size, 3);
    EXPECT_EQ(into, (Bytes{7, 8, 9, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
}

// A reply that is not exactly 512 bytes long is an error even when its header and payload are
// complete. The message is then set to MSG_KX_EMPTY and the destination is left alone.
TEST_F(Protocol, GetMsgFailsOnAnyOtherLength) {
    for (size_t len : {511u, 7u, 1u}) {
        SCOPED_TRACE(len);
        Bytes r = reply(0x0105, 6, 3, {1, 2, 3});
        // The 10-byte reply is padded to 511, cut to its bare header at 7, or cut to a single
        // byte.
        r.resize(len, 0);
        answer(r);
        Bytes into(4, 0xCC);
        S_MSG m = {};
        // A preset identifier shows that the failing call overwrites the field and does not merely
        // leave it at zero.
        m.message = 0x1234;
        m.lParam = into.data();
        EXPECT_EQ(USB_GetMsg(0, &m), 1);
        EXPECT_EQ(m.message, MSG_KX_EMPTY);
        EXPECT_EQ(into, Bytes(4, 0xCC));
    }
    // Nothing at all: the read times out on every attempt.
    sim::clear_log();
    S_MSG m = {};
    m.message = 0x1234;
    EXPECT_EQ(USB_GetMsg(0, &m), 1);
    EXPECT_EQ(m.message, MSG_KX_EMPTY);
    EXPECT_EQ(count(Op::BulkRead), 100);
}

// Here the caller states the payload size in advance and the reader asks for that plus the 7-byte
// header. At most 512 bytes can be requested, so 505 is the largest size and 506 is refused
// without a read, as is -1.
TEST_F(Protocol, GetMsgWithSizeReadsExactly) {
    const struct {
        int32_t expected;  // size on entry
        size_t sent;       // reply bytes the adapter returns
        uint8_t result;
        int reads;         // bulk reads issued
    } cases[] = {
        {10, 17, 0, 1}, {0, 7, 0, 1}, {505, 512, 0, 1},
        {10, 16, 1, 1},  // short
        {506, 513, 1, 0}, {-1, 7, 1, 0},  // refused before reading
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "expected " << c.expected << " sent " << c.sent);
        sim::clear_log();
        // The announced size matches what is really sent, 17 - 7 = 10 for the first case, so the
        // short case fails on its length alone.
        const uint16_t announced = static_cast<uint16_t>(c.sent - 7);
        // Nothing is queued for the refused cases: no read would collect the reply, and it would
        // be left over for a later one.
        if (c.reads > 0) answer(reply(0x0301, 12, announced, counting(announced, 3)));
        Bytes into(520, 0xCC);
        S_MSG m = {};
        m.message = 0x1234;
        m.size = c.expected;
        m.lParam = into.data();
        EXPECT_EQ(USB_GetMsgWithSize(0, &m), c.result);
        EXPECT_EQ(count(Op::BulkRead), c.reads);
        if (c.reads > 0) {
            EXPECT_EQ(entries(Op::BulkRead)[0].size, c.expected + 7);
            EXPECT_EQ(entries(Op::BulkRead)[0].timeout, 1000);
        }
        if (c.result == 0) {
            EXPECT_EQ(m.message, 0x0301);
            EXPECT_EQ(m.status, static_cast<MSG_STATE>(12));
            EXPECT_EQ(m.size, announced);
            EXPECT_EQ(Bytes(into.begin(), into.begin() + announced), counting(announced, 3));
            // The first byte behind the payload still has its fill value, so the copy did not run
            // over.
            EXPECT_EQ(into[announced], 0xCC);
        } else {
            EXPECT_EQ(m.message, MSG_KX_EMPTY);
            EXPECT_EQ(into, Bytes(520, 0xCC));
        }
    }
}

TEST_F(Protocol, GetMsgWithSizeCutsAnOversizedAnnouncement) {
    // An earlier reply leaves its bytes in the reader's buffer.
    answer(reply(0x0105, 6, 505, Bytes(505, 0x77)));
    Bytes scratch(505);
    S_MSG first = {};
    first.lParam = scratch.data();
    // This read has to succeed, since it is what leaves the 0x77 bytes behind for the second part.
    ASSERT_EQ(USB_GetMsg(0, &first), 0);

    // A 17-byte reply whose size field claims 600: only the 10 payload bytes
    // that were asked for (and arrived) are copied; the caller's buffer
    // beyond them is left alone.
    Bytes r = reply(0x0301, 12, 600, counting(10, 1));
    answer(r);
    Bytes into(600, 0xCC);
    S_MSG m = {};
    // On entry size is the number of payload bytes to ask for, which makes this a 17-byte read. On
    // return the same field holds the announced 600.
    m.size = 10;
    m.lParam = into.data();
    ASSERT_EQ(USB_GetMsgWithSize(0, &m), 0);
    EXPECT_EQ(m.size, 600);
    EXPECT_EQ(Bytes(into.begin(), into.begin() + 10), counting(10, 1));
    // Neither the 0x77 bytes of the earlier reply nor anything else may show up in the remaining
    // 600 - 10 = 590 bytes.
    EXPECT_EQ(Bytes(into.begin() + 10, into.end()), Bytes(590, 0xCC));
}

// A lying size field never makes a reader write past the destination it was
// given, whichever reader and whatever the adapter announces.
TEST_F(Protocol, ReadersStopAtTheDestinationCapacity) {
    using Reader = uint8_t (*)(int32_t, S_MSG*, int32_t, int32_t*);
    // In these cases stored is the smallest of the announced size, the payload that arrived and
    // the capacity, with a negative capacity counting as 0. For the sized reader with 505
    // announced, 8 arrived and room for 4 that gives 4; with room for 100 it gives 8.
    const struct {
        const char* name;
        Reader read;
        // The split reader needs two transfers, one with the header and one with the payload; the
        // others take a single one.
        std::vector<Bytes> answers;  // IN transfers
        int32_t expected;            // msg.size on entry
        int32_t capacity;
        int32_t stored;
        int32_t announced;
    } cases[] = {
        {"padded, announced 600", USB_GetMsg, {reply(0x0105, 2, 600, counting(505, 1))}, 0, 4, 4, 600},
        {"padded, announced 3", USB_GetMsg, {reply(0x0105, 2, 3, counting(505, 1))}, 0, 4, 3, 3},
        {"padded, capacity 0", USB_GetMsg, {reply(0x0105, 2, 20, counting(505, 1))}, 0, 0, 0, 20},
        {"sized, announced 505", USB_GetMsgWithSize, {reply(0x0313, 2, 505, counting(8, 1))}, 8, 4, 4, 505},
        {"sized, capacity above what arrived", USB_GetMsgWithSize, {reply(0x0313, 2, 505, counting(8, 1))}, 8, 100,
         8, 505},
        {"split, announced 300", USB_GetMsgEx, {reply(0x0203, 2, 300, {}), counting(300, 1)}, 0, 4, 4, 300},
        {"split, negative capacity", USB_GetMsgEx, {reply(0x0203, 2, 9, {}), counting(9, 1)}, 0, -1, 0, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& a : c.answers) answer(a);
        // The destination is larger than the number of bytes stored in each case, so a write
        // beyond the permitted end hits fill bytes that are checked afterwards.
        Bytes into(64, 0xCC);
        S_MSG m = {};
        m.size = c.expected;
        m.lParam = into.data();
        // Starts at a value no case expects, so the reader has to set it, even when it stores
        // nothing.
        int32_t stored = -1;
        ASSERT_EQ(c.read(0, &m, c.capacity, &stored), 0);
        EXPECT_EQ(m.size, c.announced);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(Bytes(into.begin(), into.begin() + c.stored), counting(c.stored, 1));
        EXPECT_EQ(Bytes(into.begin() + c.stored, into.end()), Bytes(64 - static_cast<size_t>(c.stored), 0xCC));
    }
}

// This reader first fetches the 7-byte header and then, in a second transfer, as many bytes as the
// header announced. The blocks cover no payload, a full one, and a failure in either transfer.
TEST_F(Protocol, GetMsgExReadsHeaderThenPayload) {
    {
        SCOPED_TRACE("no payload");
        answer(reply(0x0203, 2, 0, {}));
        S_MSG m = {};
        // The preset 99 must be replaced by the announced 0. No destination is given, because
        // without a payload there is nothing to copy and no second read.
        m.size = 99;
        ASSERT_EQ(USB_GetMsgEx(0, &m), 0);
        EXPECT_EQ(m.message, 0x0203);
        EXPECT_EQ(m.size, 0);
        auto reads = entries(Op::BulkRead);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].size, 7);
        EXPECT_EQ(reads[0].timeout, 1000);
    }
    {
        SCOPED_TRACE("with payload");
        sim::clear_log();
        answer(reply(0x0203, 2, 600, {}));
        answer(counting(600, 5));
        // One byte more than the payload, to catch a copy that goes too far.
        Bytes into(601, 0xCC);
        S_MSG m = {};
        m.lParam = into.data();
        ASSERT_EQ(USB_GetMsgEx(0, &m), 0);
        EXPECT_EQ(m.size, 600);
        EXPECT_EQ(Bytes(into.begin(), into.begin() + 600), counting(600, 5));
        EXPECT_EQ(into[600], 0xCC);
        auto reads = entries(Op::BulkRead);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[1].size, 600);
    }
    {
        SCOPED_TRACE("short payload");
        answer(reply(0x0203, 2, 20, {}));
        answer(counting(19));
        Bytes into(20, 0xCC);
        S_MSG m = {};
        m.lParam = into.data();
        EXPECT_EQ(USB_GetMsgEx(0, &m), 1);
        EXPECT_EQ(m.message, MSG_KX_EMPTY);
        // Although 19 of 20 bytes arrived, none of them reach the destination: an incomplete
        // payload is dropped as a whole.
        EXPECT_EQ(into, Bytes(20, 0xCC));
    }
    {
        SCOPED_TRACE("short header");
        // Six bytes, one less than a header, so the size field cannot be complete.
        answer({0, 0, 2, 3, 2, 0});
        S_MSG m = {};
        m.message = 5;
        EXPECT_EQ(USB_GetMsgEx(0, &m), 1);
        EXPECT_EQ(m.message, MSG_KX_EMPTY);
    }
}

// A status is a single byte read from the bulk endpoint. Both readers return MSG_NO_STATE when
// none arrives, but they differ in timeout and in how many attempts they make.
TEST_F(Protocol, StatusReaders) {
    answer({MSG_I2C_WRITE_DATA_OK});
    EXPECT_EQ(USB_GetStatus(0), MSG_I2C_WRITE_DATA_OK);
    ASSERT_EQ(count(Op::BulkRead), 1);
    EXPECT_EQ(entries(Op::BulkRead)[0].size, 1);
    EXPECT_EQ(entries(Op::BulkRead)[0].timeout, 3000);

    answer({0xFE});
    // A value without a name of its own is handed through unchanged, and the caller's timeout
    // reaches the transfer as given.
    EXPECT_EQ(USB_GetStatusWithTimeOut(0, 77), static_cast<MSG_STATE>(0xFE));
    EXPECT_EQ(entries(Op::BulkRead).back().timeout, 77);

    // No byte: the plain reader waits through all its attempts, the timed
    // one gives up after one.
    sim::clear_log();
    EXPECT_EQ(USB_GetStatus(0), MSG_NO_STATE);
    EXPECT_EQ(count(Op::BulkRead), 100);
    sim::clear_log();
    EXPECT_EQ(USB_GetStatusWithTimeOut(0, 50), MSG_NO_STATE);
    EXPECT_EQ(count(Op::BulkRead), 1);
    // The single attempt does not add a pause after its timeout.
    EXPECT_EQ(sim::slept_us(), 0u);

    // An empty transfer is no status either.
    answer({});
    EXPECT_EQ(USB_GetStatusWithTimeOut(0, 50), MSG_NO_STATE);
    // The fault hits the first read while a good status is already queued. A reader that tried
    // again after an I/O error would return that status, so MSG_NO_STATE shows that it stops at
    // once.
    sim::inject(0, {Endpoint::BulkIn, FaultKind::IoError, 1, 0});
    answer({MSG_I2C_WRITE_DATA_OK});
    EXPECT_EQ(USB_GetStatus(0), MSG_NO_STATE);
    EXPECT_EQ(USB_GetStatus(4), MSG_NO_STATE) << "no such board";
}

// Unlike USB_SendMsg, this sender uses the 7-byte header for large identifiers too, and it limits
// the frame to 512 bytes: 505 payload bytes are accepted and 506 are not. Identifier 0 is refused
// as well, as is a size above 0 with a null payload.
TEST_F(Protocol, SendStatusWritesTheShortFrame) {
    const struct {
        int32_t message;
        int size;
        bool null_payload;
        int32_t expect;
        std::vector<int> wire;
    } cases[] = {
        {0, 0, false, ERR_DATA_FORMAT, {}},
        {0x0301, 3, true, ERR_DATA_FORMAT, {}},
        {0x0301, 506, false, ERR_DATA_FORMAT, {}},
        {0x0301, 0, true, 0, {7}},
        {0x8001, 4, false, 0, {11}},  // the 2-byte size field always
        {0x0301, 57, false, 0, {64, 0}},  // no zero-length frame of its own
        {0x0301, 505, false, 0, {512, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << std::dec << " size " << c.size);
        sim::clear_log();
        Bytes payload = counting(c.size, 0x40);
        S_MSG m = {};
        m.message = c.message;
        m.size = c.size;
        m.PackNum = 3;
        m.lParam = c.null_payload ? nullptr : payload.data();
        EXPECT_EQ(USB_SendStatus(0, m), c.expect);
        // A 64-byte frame is followed by one empty write here, where USB_SendMsg produces three.
        EXPECT_EQ(bulk_write_sizes(), c.wire);
        if (c.expect != 0) {
            EXPECT_TRUE(sim::log().empty()) << "refused without touching the bus";
            continue;
        }
        // Builds the expected frame by hand, high bytes first. For 0x8001 with 4 bytes of payload
        // that is 7 + 4 = 11 bytes, not the 13 a long header would need.
        Bytes expected = concat({uint8_t(c.message >> 24), uint8_t(c.message >> 16), uint8_t(c.message >> 8),
                                 uint8_t(c.message), 3, uint8_t(c.size >> 8), uint8_t(c.size)},
                                payload);
        EXPECT_EQ(wire(), expected);
        EXPECT_EQ(entries(Op::BulkWrite)[0].timeout, 500);
    }
    // A failed write gives its result.
    S_MSG m = {};
    m.message = 0x0301;
    sim::inject(0, {Endpoint::BulkOut, FaultKind::IoError, 1, 0});
    EXPECT_EQ(USB_SendStatus(0, m), sim::kErrIo);
    sim::inject(0, {Endpoint::BulkOut, FaultKind::Short, 1, 4});
    // A short write returns the number of bytes that were moved, 4 of the 7-byte header. A
    // positive result is therefore a failure too, and callers must compare with 0.
    EXPECT_EQ(USB_SendStatus(0, m), 4);
    EXPECT_EQ(USB_SendStatus(9, m), -1);
}

// ---- interrupt command exchange ------------------------------------------------

using Block = std::array<uint8_t, 8>;

// Follows one command over the interrupt endpoints: an 8-byte block goes out, made of the command
// and its parameter with four bytes each, and an 8-byte answer comes back to the caller unchanged.
TEST_F(Protocol, CommandBlockIsBigEndianAndAnswered) {
    // Lets the simulated adapter answer commands by itself again, using the block set below, so
    // nothing has to be queued.
    sim::set_silent(0, false);
    const Block answer_block{0xA0, 0xA1, 0xA2, 0xA3, 0x00, 0x00, 0x01, 0x02};
    sim::set_command_answer(0, answer_block);
    Block result{};
    ASSERT_EQ(KX_ExecuteCommand(KX_CMD_CAN_GET_DATA_FLAG, 0x12345678, 0, result.data()), 0);
    ASSERT_FALSE(sim::received_commands(0).empty());
    EXPECT_EQ(sim::received_commands(0).back(), (Block{0x00, 0x00, 0x0B, 0x01, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(result, answer_block);
    auto writes = entries(Op::IntWrite);
    ASSERT_EQ(writes.size(), 1u);
    // In USB endpoint addresses the top bit gives the direction: 0x01 is the outgoing interrupt
    // endpoint and 0x81 the incoming one.
    EXPECT_EQ(writes[0].endpoint, 0x01);
    EXPECT_EQ(writes[0].timeout, 500);
    auto reads = entries(Op::IntRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].endpoint, 0x81);
    EXPECT_EQ(reads[0].size, 8);
    EXPECT_EQ(reads[0].timeout, 500);

    ASSERT_EQ(KX_ExecuteCommand(KX_CMD_GET_PELBIN_VN, -2, 0, result.data()), 0);
    // A negative parameter is sent as its two's complement bit pattern, so -2 becomes FF FF FF FE.
    EXPECT_EQ(sim::received_commands(0).back(), (Block{0x00, 0x00, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFE}));
}

// After the command is sent, up to ten reads are made until one returns the full eight bytes. Nine
// short answers are therefore survived, while a tenth ends the call with an error.
TEST_F(Protocol, CommandAnswerNeedsEightBytesInTenReads) {
    const Block good{1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char* name;
        int short_answers;  // 4-byte answers queued ahead of the good one
        bool good_answer;
        int32_t expect;
        int reads;
    } cases[] = {
        {"first read", 0, true, 0, 1},
        {"tenth read", 9, true, 0, 10},
        {"never", 10, true, 4, 10},  // the good answer stays unread
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clear_log();
        for (int i = 0; i < c.short_answers; ++i) sim::queue_in(0, Endpoint::IntIn, {9, 9, 9, 9});
        if (c.good_answer) sim::queue_in(0, Endpoint::IntIn, Bytes(good.begin(), good.end()));
        // A fill that differs from both the good and the short answers shows whether a failed call
        // wrote anything to the caller's block.
        const Block untouched{0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
        Block result = untouched;
        EXPECT_EQ(KX_ExecuteCommand(KX_CMD_GET_PELBIN_VN, 0, 0, result.data()), c.expect);
        EXPECT_EQ(count(Op::IntRead), c.reads);
        EXPECT_EQ(result, c.expect == 0 ? good : untouched)
            << "only a whole answer is copied";
    }
    // Drain the answer left by the last case.
    Block result{};
    // The next command picks up the old answer, as answers are taken in queue order and not
    // matched to a command. Without this step the block would stay queued for the reads that
    // follow.
    EXPECT_EQ(KX_ExecuteCommand(KX_CMD_NONE, 0, 0, result.data()), 0);
    EXPECT_EQ(result, good);

    // Failed reads: each is itself an I/O error, so ten reads and no pause.
    sim::clear_log();
    // Ten faults cover all ten attempts; with fewer, a later read would end differently. The
    // result is the error of the read itself, not the 4 returned after short answers.
    sim::inject(0, {Endpoint::IntIn, FaultKind::IoError, 10, 0});
    EXPECT_EQ(KX_ExecuteCommand(KX_CMD_NONE, 0, 0, result.data()), sim::kErrIo);
    EXPECT_EQ(count(Op::IntRead), 10);
    EXPECT_EQ(sim::slept_us(), 0u);
}

// If the command block does not go out completely, the call returns 2 and does not wait for an
// answer. A write cut to 4 of 8 bytes is treated like an I/O error.
TEST_F(Protocol, CommandBlockNotWritten) {
    for (FaultKind kind : {FaultKind::IoError, FaultKind::Short}) {
        sim::clear_log();
        sim::inject(0, {Endpoint::IntOut, kind, 1, 4});
        // An answer is waiting on purpose: a read made in spite of the failed write would find it
        // and fill the result.
        sim::queue_in(0, Endpoint::IntIn, Bytes(8, 1));
        Block result{};
        EXPECT_EQ(KX_ExecuteCommand(KX_CMD_GET_PELBIN_VN, 1, 0, result.data()), 2);
        EXPECT_EQ(count(Op::IntRead), 0);
        EXPECT_EQ(result, Block{});
        // Take the queued answer off again.
        char drain[8];
        // Receiving all 8 bytes proves that the answer was still queued, and it leaves the queue
        // empty for the next round.
        EXPECT_EQ(LibUSBReadDataFast(0, 0x81, drain, 8, 10), 8);
    }
    Block result{};
    EXPECT_EQ(KX_ExecuteCommand(KX_CMD_GET_PELBIN_VN, 1, 7, result.data()), 2) << "no such board";
}

}  // namespace
