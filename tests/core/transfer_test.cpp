// Raw transfers: endpoint selection, the retry policy on the virtual clock,
// zero-length packets after bulk writes, and the board lookup.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "libusb_driver.h"
#include "scripted_adapter.h"
#include "sim_log.h"
#include "usb_driver.h"
#include "usb_list.h"

using namespace core_test;
using sim::Endpoint;
using sim::FaultKind;
using sim::Op;

namespace {

using TransferFn = int32_t (*)(uint32_t, int32_t, char*, int32_t, int32_t);

// The raw transfer calls LibUSBWriteData, LibUSBReadData and LibUSBReadDataFast run here against
// simulated adapters, with no real USB traffic. The fixture registers one adapter as board 0 and
// silences it, so a read gets only what a test queues and a transfer fails only as a test injects.
// After each call the tests check its result and then the simulator's log, which holds the claims,
// transfers, sleeps and releases with their sizes, endpoints and timeouts. The log grows over a
// whole test, so loops clear it before each call they count.
class Transfer : public ScriptedAdapter {};

// Retry policy: up to 100 attempts with a 100 ms pause after each failed
// one; an I/O error ends it at once; the single-attempt read never retries.
struct RetryCase {
    const char* name;
    TransferFn fn;
    int pipe;
    Endpoint ep;
    FaultKind kind;
    // How many transfers in a row the fault hits. A number above the retry limit, such as 150,
    // leaves the call no attempt that can succeed.
    int faults;
    // Depends on the kind: for Error it is the negative code the transfer returns, for Short the
    // number of bytes that still arrive. The other kinds take 0 here.
    int arg;
    int32_t expect;  // result of the call
    // Transfers logged on the endpoint, the successful one included: 3 timeouts and a success make
    // 4.
    int attempts;
    // One per failed attempt that may be retried, the hundredth included: 100 timeouts give 100
    // pauses, while 99 timeouts and a success give 99. Errors that end the call at once give none.
    int pauses;  // 100 ms sleeps
};

class Retry : public Transfer, public ::testing::WithParamInterface<RetryCase> {};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

// Each case makes one call of 8 bytes. A write of that length is no multiple of 64, so no
// zero-length packet follows it and the number of bulk writes equals the number of attempts. For
// reads the eight bytes are queued before the faults, ready for the first attempt that is let
// through.
TEST_P(Retry, AttemptsAndPauses) {
    const RetryCase& c = GetParam();
    const bool read = c.fn != LibUSBWriteData;
    Bytes buf = read ? Bytes(8) : frame(MSG_KX_REQUEST_PRODUCT_INFO, 1);
    if (read) sim::queue_in(0, c.ep, {1, 2, 3, 4, 5, 6, 7, 8});
    sim::inject(0, sim::Fault{c.ep, c.kind, c.faults, c.arg});
    EXPECT_EQ(c.fn(0, c.pipe, reinterpret_cast<char*>(buf.data()), 8, 250), c.expect);

    // The log is searched for the operation that belongs to the expected endpoint, so a transfer
    // sent through the wrong pipe shows up as a wrong number of attempts.
    const Op op = c.ep == Endpoint::BulkIn    ? Op::BulkRead
                  : c.ep == Endpoint::IntIn   ? Op::IntRead
                  : c.ep == Endpoint::BulkOut ? Op::BulkWrite
                                              : Op::IntWrite;
    auto attempts = entries(op, 0);
    EXPECT_EQ(static_cast<int>(attempts.size()), c.attempts);
    for (const auto& e : attempts) EXPECT_EQ(e.timeout, 250);
    EXPECT_EQ(count(Op::Sleep), c.pauses);
    // The simulator counts sleep in microseconds: 3 pauses must add up to 300000.
    EXPECT_EQ(sim::slept_us(), static_cast<uint64_t>(c.pauses) * 100000u);
    for (const auto& e : entries(Op::Sleep)) EXPECT_EQ(e.timeout, 100000);
    // Interface 0 is claimed once around all attempts.
    EXPECT_EQ(count(Op::Claim), 1);
    EXPECT_EQ(count(Op::Release), 1);
    // Only a full read is compared. Its data sits in the last log entry, because the failed
    // attempts come before it.
    if (read && c.expect == 8) {
        EXPECT_EQ(attempts.back().data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    }
}

constexpr int kT = sim::kErrTimeout;
constexpr int kPipe = -32;  // -EPIPE

// The cases come in groups: timeouts below, at and above the limit of 100, errors that are retried
// (-EPIPE) or end the call (I/O error, -ENODEV), a short read that counts as success, and the fast
// read, which gives up after one failure of either kind.
INSTANTIATE_TEST_SUITE_P(
    Transfer, Retry,
    ::testing::Values(
        RetryCase{"ReadTimesOut100Times", LibUSBReadData, 0x82, Endpoint::BulkIn, FaultKind::Timeout, 100, 0, kT,
                  100, 100},
        RetryCase{"ReadGivesUpAfter100", LibUSBReadData, 0x82, Endpoint::BulkIn, FaultKind::Timeout, 150, 0, kT,
                  100, 100},
        RetryCase{"ReadTimesOut3ThenSucceeds", LibUSBReadData, 0x82, Endpoint::BulkIn, FaultKind::Timeout, 3, 0,
                  8, 4, 3},
        RetryCase{"ReadSucceedsOnTheLastAttempt", LibUSBReadData, 0x82, Endpoint::BulkIn, FaultKind::Timeout,
                  99, 0, 8, 100, 99},
        RetryCase{"ReadPipeErrorIsRetried", LibUSBReadData, 0x82, Endpoint::BulkIn, FaultKind::Error, 2, kPipe,
                  8, 3, 2},
        RetryCase{"ReadIoErrorStopsAtOnce", LibUSBReadData, 0x82, Endpoint::BulkIn, FaultKind::IoError, 5, 0,
                  sim::kErrIo, 1, 0},
        RetryCase{"ReadShortIsNotRetried", LibUSBReadData, 0x82, Endpoint::BulkIn, FaultKind::Short, 1, 3, 3, 1, 0},
        RetryCase{"IntReadTimesOut3ThenSucceeds", LibUSBReadData, 0x81, Endpoint::IntIn, FaultKind::Timeout, 3,
                  0, 8, 4, 3},
        RetryCase{"WriteTimesOut3ThenSucceeds", LibUSBWriteData, 2, Endpoint::BulkOut, FaultKind::Timeout, 3, 0, 8, 4, 3},
        RetryCase{"WriteIoErrorStopsAtOnce", LibUSBWriteData, 2, Endpoint::BulkOut, FaultKind::IoError, 1, 0,
                  sim::kErrIo, 1, 0},
        // usbfs answers -ENODEV to a device pulled after the claim: retrying
        // would hold the caller for ten seconds.
        RetryCase{"WriteToGoneDeviceStopsAtOnce", LibUSBWriteData, 2, Endpoint::BulkOut, FaultKind::Error, 5, -19,
                  -19, 1, 0},
        RetryCase{"ReadFromGoneDeviceStopsAtOnce", LibUSBReadData, 0x82, Endpoint::BulkIn, FaultKind::Error, 5,
                  -19, -19, 1, 0},
        RetryCase{"IntWriteTimesOut100Times", LibUSBWriteData, 1, Endpoint::IntOut, FaultKind::Timeout, 100, 0, kT,
                  100, 100},
        RetryCase{"FastReadOneAttempt", LibUSBReadDataFast, 0x82, Endpoint::BulkIn, FaultKind::Timeout, 5, 0, kT,
                  1, 0},
        RetryCase{"FastIntReadOneAttempt", LibUSBReadDataFast, 0x81, Endpoint::IntIn, FaultKind::Error, 5, kPipe,
                  kPipe, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// libusb waits without limit for 0; every wait reaching it is bounded.
TEST_F(Transfer, TimeOutsReachLibusbPositive) {
    char byte = 0;
    // Zero, negative values and even the smallest int32_t must all arrive as 1 ms. The fast read
    // makes one attempt, so exactly one log entry has to be checked.
    for (int waittime : {0, -1, -5000, INT32_MIN}) {
        SCOPED_TRACE(waittime);
        sim::clear_log();
        EXPECT_EQ(LibUSBReadDataFast(0, 0x82, &byte, 1, waittime), sim::kErrTimeout);
        auto reads = entries(Op::BulkRead);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].timeout, 1);
    }
    // The status call goes through the same bound. With the adapter silent it reports
    // MSG_NO_STATE, and its first bulk read shows the timeout that was used.
    for (int waittime : {0, -1}) {
        SCOPED_TRACE(waittime);
        sim::clear_log();
        EXPECT_EQ(USB_GetStatusWithTimeOut(0, waittime), MSG_NO_STATE);
        EXPECT_EQ(entries(Op::BulkRead).at(0).timeout, 1);
    }
}

// A bulk transfer ends at a packet shorter than 64 bytes, so a length that is a multiple of 64
// needs an empty packet to mark its end. 128 goes out as 128 and 0, while 65 ends with a 1-byte
// packet and needs nothing more. Length 0 counts as a multiple too and gives two empty writes.
TEST_F(Transfer, ZeroLengthPacketEndsBulkWritesOfWholePackets) {
    const struct {
        int pipe;
        int len;
        std::vector<int> wire;  // bulk OUT transfer sizes
        std::vector<Op> ops;
    } cases[] = {
        {2, 64, {64, 0}, {Op::Claim, Op::BulkWrite, Op::BulkWrite, Op::Release}},
        {2, 0, {0, 0}, {Op::Claim, Op::BulkWrite, Op::BulkWrite, Op::Release}},
        {2, 128, {128, 0}, {Op::Claim, Op::BulkWrite, Op::BulkWrite, Op::Release}},
        {2, 63, {63}, {Op::Claim, Op::BulkWrite, Op::Release}},
        {2, 65, {65}, {Op::Claim, Op::BulkWrite, Op::Release}},
        // Only bulk writes are followed by one.
        {1, 64, {}, {Op::Claim, Op::IntWrite, Op::Release}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pipe " << c.pipe << " len " << c.len);
        sim::clear_log();
        // The 7-byte header counts towards the length, so 64 means 57 bytes of payload. For length
        // 0 a small buffer still provides a valid pointer.
        Bytes f = c.len >= 7 ? frame(MSG_KX_REQUEST_PRODUCT_INFO, c.len - 7) : Bytes(8);
        // The result counts the caller's bytes alone; the empty packet adds nothing to it. It does
        // get the same timeout, as the loop below checks.
        EXPECT_EQ(LibUSBWriteData(0, c.pipe, reinterpret_cast<char*>(f.data()), c.len, 321), c.len);
        EXPECT_EQ(bulk_write_sizes(), c.wire);
        EXPECT_EQ(ops(), c.ops);
        for (const auto& e : entries(Op::BulkWrite)) EXPECT_EQ(e.timeout, 321);
    }
}

TEST_F(Transfer, ZeroLengthPacketFollowsFailedAttemptsToo) {
    Bytes f = frame(MSG_KX_REQUEST_PRODUCT_INFO, 57);
    sim::inject(0, {Endpoint::BulkOut, FaultKind::Timeout, 1, 0});
    EXPECT_EQ(LibUSBWriteData(0, 2, reinterpret_cast<char*>(f.data()), 64, 100), 64);
    auto writes = entries(Op::BulkWrite);
    // Two attempts of two writes each: 64 (timed out), 0, 64, 0. The check also protects the
    // indexing below.
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[0].size, 64);
    EXPECT_EQ(writes[0].result, sim::kErrTimeout);
    for (size_t i = 0; i < writes.size(); ++i)
        EXPECT_EQ(writes[i].size, i % 2 == 0 ? 64 : 0) << i;
    EXPECT_EQ(writes.back().size, 0);
    // The last write is the empty packet, so the data write that succeeded is the one before it.
    EXPECT_EQ(writes[writes.size() - 2].result, 64);
}

// Just one value per direction picks the interrupt endpoint: 1 for writes and 0x81 for reads. The
// other values tried here fall back to the bulk endpoint, even 1 for a read and 0x81 for a write.
TEST_F(Transfer, PipeSelectsTheEndpoint) {
    const struct {
        TransferFn fn;
        int pipe;
        Op op;
        int endpoint;
    } cases[] = {
        {LibUSBWriteData, 1, Op::IntWrite, 0x01},       {LibUSBWriteData, 2, Op::BulkWrite, 0x02},
        {LibUSBWriteData, 0, Op::BulkWrite, 0x02},      {LibUSBWriteData, 0x81, Op::BulkWrite, 0x02},
        {LibUSBReadData, 0x81, Op::IntRead, 0x81},      {LibUSBReadData, 0x82, Op::BulkRead, 0x82},
        {LibUSBReadData, 1, Op::BulkRead, 0x82},        {LibUSBReadData, 0x01, Op::BulkRead, 0x82},
        {LibUSBReadDataFast, 0x81, Op::IntRead, 0x81},  {LibUSBReadDataFast, 0x82, Op::BulkRead, 0x82},
        {LibUSBReadDataFast, 2, Op::BulkRead, 0x82},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pipe " << c.pipe << " op " << sim::op_name(c.op));
        sim::clear_log();
        const bool read = c.fn != LibUSBWriteData;
        // The bytes are queued on the expected endpoint alone, so a read from the other one would
        // not return them.
        if (read) sim::queue_in(0, c.endpoint == 0x81 ? Endpoint::IntIn : Endpoint::BulkIn, {9, 8, 7});
        Bytes buf = read ? Bytes(3) : frame(MSG_KX_REQUEST_PRODUCT_INFO, 0);
        const int len = read ? 3 : 7;
        EXPECT_EQ(c.fn(0, c.pipe, reinterpret_cast<char*>(buf.data()), len, 100), len);
        auto done = entries(c.op, 0);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].endpoint, c.endpoint);
        EXPECT_EQ(ops(), (std::vector<Op>{Op::Claim, c.op, Op::Release}));
        if (read) {
            EXPECT_EQ(buf, (Bytes{9, 8, 7}));
        }
    }
}

TEST_F(Transfer, UnknownBoardOrNoHandleSendsNothing) {
    Bytes f = frame(MSG_KX_REQUEST_PRODUCT_INFO, 0);
    char* p = reinterpret_cast<char*>(f.data());
    for (TransferFn fn : {LibUSBWriteData, LibUSBReadData, LibUSBReadDataFast}) {
        // Board 1 is one past the single registered board, and 0xFFFFFFFF would pass as -1 in a
        // signed comparison.
        EXPECT_EQ(fn(1, 2, p, 7, 100), -1);
        EXPECT_EQ(fn(0xFFFFFFFFu, 2, p, 7, 100), -1);
    }
    EXPECT_EQ(pPelbinBoardHandle, nullptr);
    // A board registered without a handle (its open failed in the scan).
    sim::fail_open(0, 1);
    // The adapter is still counted and listed when its open fails, but its entry has no handle.
    // Transfers must therefore check the handle as well as the index.
    ASSERT_EQ(KX_EnumBoard(1), 1);
    ASSERT_NE(list_post(0), nullptr);
    ASSERT_EQ(list_post(0)->pDevHandle, nullptr);
    sim::clear_log();
    for (TransferFn fn : {LibUSBWriteData, LibUSBReadData, LibUSBReadDataFast}) EXPECT_EQ(fn(0, 2, p, 7, 100), -1);
    // Not even a claim may be logged.
    EXPECT_TRUE(sim::log().empty());
}

TEST_F(Transfer, EachTransferSetsTheCurrentHandle) {
    sim::add_adapter(adapter("S2"));
    ASSERT_EQ(KX_EnumBoard(1), 2);
    Bytes f = frame(MSG_KX_REQUEST_PRODUCT_INFO, 0);
    char* p = reinterpret_cast<char*>(f.data());
    // Board 1 goes first and board 0 second, so the current handle has to move both ways.
    ASSERT_EQ(LibUSBWriteData(1, 2, p, 7, 100), 7);
    EXPECT_EQ(pPelbinBoardHandle, list_post(1)->pDevHandle);
    sim::queue_in(0, Endpoint::BulkIn, {1});
    ASSERT_EQ(LibUSBReadDataFast(0, 0x82, p, 1, 100), 1);
    EXPECT_EQ(pPelbinBoardHandle, list_post(0)->pDevHandle);
    EXPECT_NE(list_post(0)->pDevHandle, list_post(1)->pDevHandle);
    set_current_board(1);
    EXPECT_EQ(pPelbinBoardHandle, list_post(1)->pDevHandle);
    // An index without a board clears the handle instead of keeping the previous one.
    set_current_board(7);
    EXPECT_EQ(pPelbinBoardHandle, nullptr);
}

}  // namespace
