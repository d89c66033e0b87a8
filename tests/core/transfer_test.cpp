// Raw transfers: endpoint selection, the retry policy on the virtual clock,
// zero-length packets after bulk writes, and the board lookup.
#include <gtest/gtest.h>

#include <string>

#include "libusb_driver.h"
#include "sim_log.h"
#include "usb_driver.h"
#include "usb_list.h"

using namespace core_test;
using sim::Endpoint;
using sim::FaultKind;
using sim::Op;

namespace {

using TransferFn = int32_t (*)(uint32_t, int32_t, char*, int32_t, int32_t);

class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter(adapter("S1"));
        ASSERT_EQ(KX_EnumBoard(1), 1);
        sim::set_silent(0, true);
        sim::clear_log();
    }
    void TearDown() override { EXPECT_EQ(sim::handle_misuse(), 0); }
};

// Retry policy: up to 100 attempts with a 100 ms pause after each failed
// one; an I/O error ends it at once; the single-attempt read never retries.
struct RetryCase {
    const char* name;
    TransferFn fn;
    int pipe;
    Endpoint ep;
    FaultKind kind;
    int faults;
    int arg;
    int32_t expect;  // result of the call
    int attempts;
    int pauses;  // 100 ms sleeps
};

class Retry : public Transfer, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retry, AttemptsAndPauses) {
    const RetryCase& c = GetParam();
    const bool read = c.fn != LibUSBWriteData;
    Bytes buf = read ? Bytes(8) : frame(MSG_KX_REQUEST_PRODUCT_INFO, 1);
    if (read) sim::queue_in(0, c.ep, {1, 2, 3, 4, 5, 6, 7, 8});
    sim::inject(0, sim::Fault{c.ep, c.kind, c.faults, c.arg});
    EXPECT_EQ(c.fn(0, c.pipe, reinterpret_cast<char*>(buf.data()), 8, 250), c.expect);

    const Op op = c.ep == Endpoint::BulkIn    ? Op::BulkRead
                  : c.ep == Endpoint::IntIn   ? Op::IntRead
                  : c.ep == Endpoint::BulkOut ? Op::BulkWrite
                                              : Op::IntWrite;
    auto attempts = entries(op, 0);
    EXPECT_EQ(static_cast<int>(attempts.size()), c.attempts);
    for (const auto& e : attempts) EXPECT_EQ(e.timeout, 250);
    EXPECT_EQ(count(Op::Sleep), c.pauses);
    EXPECT_EQ(sim::slept_us(), static_cast<uint64_t>(c.pauses) * 100000u);
    for (const auto& e : entries(Op::Sleep)) EXPECT_EQ(e.timeout, 100000);
    // Interface 0 is claimed once around all attempts.
    EXPECT_EQ(count(Op::Claim), 1);
    EXPECT_EQ(count(Op::Release), 1);
    if (read && c.expect == 8) EXPECT_EQ(attempts.back().data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

constexpr int kT = sim::kErrTimeout;
constexpr int kPipe = -32;  // -EPIPE

INSTANTIATE_TEST_SUITE_P(
    Transfer, Retry,
    ::testing::Values(
        RetryCase{"ReadTimesOut100Times", LibUSBReadData, EP_BULK_IN, Endpoint::BulkIn, FaultKind::Timeout, 100, 0, kT,
                  100, 100},
        RetryCase{"ReadGivesUpAfter100", LibUSBReadData, EP_BULK_IN, Endpoint::BulkIn, FaultKind::Timeout, 150, 0, kT,
                  100, 100},
        RetryCase{"ReadTimesOut3ThenSucceeds", LibUSBReadData, EP_BULK_IN, Endpoint::BulkIn, FaultKind::Timeout, 3, 0,
                  8, 4, 3},
        RetryCase{"ReadSucceedsOnTheLastAttempt", LibUSBReadData, EP_BULK_IN, Endpoint::BulkIn, FaultKind::Timeout,
                  99, 0, 8, 100, 99},
        RetryCase{"ReadPipeErrorIsRetried", LibUSBReadData, EP_BULK_IN, Endpoint::BulkIn, FaultKind::Error, 2, kPipe,
                  8, 3, 2},
        RetryCase{"ReadIoErrorStopsAtOnce", LibUSBReadData, EP_BULK_IN, Endpoint::BulkIn, FaultKind::IoError, 5, 0,
                  sim::kErrIo, 1, 0},
        RetryCase{"ReadShortIsNotRetried", LibUSBReadData, EP_BULK_IN, Endpoint::BulkIn, FaultKind::Short, 1, 3, 3, 1, 0},
        RetryCase{"IntReadTimesOut3ThenSucceeds", LibUSBReadData, EP_INT_IN, Endpoint::IntIn, FaultKind::Timeout, 3,
                  0, 8, 4, 3},
        RetryCase{"WriteTimesOut3ThenSucceeds", LibUSBWriteData, 2, Endpoint::BulkOut, FaultKind::Timeout, 3, 0, 8, 4, 3},
        RetryCase{"WriteIoErrorStopsAtOnce", LibUSBWriteData, 2, Endpoint::BulkOut, FaultKind::IoError, 1, 0,
                  sim::kErrIo, 1, 0},
        RetryCase{"IntWriteTimesOut100Times", LibUSBWriteData, 1, Endpoint::IntOut, FaultKind::Timeout, 100, 0, kT,
                  100, 100},
        RetryCase{"FastReadOneAttempt", LibUSBReadDataFast, EP_BULK_IN, Endpoint::BulkIn, FaultKind::Timeout, 5, 0, kT,
                  1, 0},
        RetryCase{"FastIntReadOneAttempt", LibUSBReadDataFast, EP_INT_IN, Endpoint::IntIn, FaultKind::Error, 5, kPipe,
                  kPipe, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

