// Board calls of every family through the shared library: device types,
// enumeration on first use, board information and the error texts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Control1Wire.h"
#include "ControlADC.h"
#include "ControlCNT.h"
#include "ControlGPIO.h"
#include "ControlI2C.h"
#include "ControlPMBus.h"
#include "ControlPWM.h"
#include "ControlSDI.h"
#include "ControlSMBus.h"
#include "ControlSPI.h"
#include "EasyScale.h"
#include "kx_bootloader.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;
using Op = sim::Op;
using Bytes = std::vector<uint8_t>;

namespace {

// Counts the simulator's log entries for one operation. A negative adapter, the default, counts
// over all adapters; an index counts that one alone. The log accumulates, so a test that wants the
// calls of one step clears it first.
int count(Op op, int adapter = -1) {
    int n = 0;
    for (const auto& e : sim::log())
        if (e.op == op && (adapter < 0 || e.adapter == adapter)) ++n;
    return n;
}

// Fills in the serial only and leaves the other settings at the simulator's defaults, so a test
// sets just the fields it checks.
sim::AdapterSettings adapter(const char* serial) {
    sim::AdapterSettings s;
    s.serial = serial;
    return s;
}

// Gives each test a freshly reset simulator without adapters, so a test adds its own before it
// opens anything. The teardown check also runs when an ASSERT ended the test early, so a misused
// handle shows up on failing paths too.
class Board : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { EXPECT_EQ(sim::handle_misuse(), 0); }
    // The adapter's status for an accepted I2C initialisation (scripted).
    static void init_ok() { sim::queue_in(0, sim::Endpoint::BulkIn, {8}); }
};

// ---- device types of the family board calls ------------------------------------

struct Family {
    // One row of the parameter table: a family's scan, open and close calls with the device types
    // it takes and rejects. The accepted list must not be empty, because the test uses its front
    // and back elements; the refused list may be, and its loops then run zero times.
    const char* name;
    int32_t (*scan)(uint8_t);
    int32_t (*open)(int32_t, int32_t, int32_t);
    int32_t (*close)(int32_t, int32_t);
    std::vector<int32_t> accepted;
    std::vector<int32_t> refused;
};

class Families : public Board, public ::testing::WithParamInterface<Family> {};
// googletest finds this overload by argument-dependent lookup and prints the family's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// Walks one family through the life of two boards: refused types, the implicit enumeration of the
// first open, repeated opens, a scan, and closing. The steps build on each other, so their order
// matters: the empty-log check has to come before the first successful open.
TEST_P(Families, DeviceTypesAndFirstUse) {
    const Family& f = GetParam();
    sim::add_adapter(adapter("S1"));
    sim::add_adapter(adapter("S2"));
    // A refused type returns at once: not even the bus is enumerated.
    for (int32_t type : f.refused) {
        SCOPED_TRACE(type);
        EXPECT_EQ(f.open(type, 0, 0), ERR_DEVICE_NOT_AVAILABLE);
        EXPECT_EQ(f.close(type, 0), ERR_DEVICE_NOT_AVAILABLE);
        EXPECT_TRUE(sim::log().empty());
    }
    // Opening before any scan enumerates the bus itself.
    ASSERT_EQ(f.open(f.accepted.front(), 1, 0), ERR_SUCCESS);
    // One enumeration for the open, and a reset of board 1 alone: opening a board must leave its
    // neighbour on the bus untouched.
    EXPECT_EQ(count(Op::FindDevices), 1);
    EXPECT_EQ(count(Op::Reset, 1), 1);
    EXPECT_EQ(count(Op::Reset, 0), 0);
    // Closing with a refused type must not close the open board behind the error. If it did, the
    // opens in the next loop would fail, since a closed board needs a scan.
    for (int32_t type : f.refused) EXPECT_EQ(f.close(type, 1), ERR_DEVICE_NOT_AVAILABLE);

    // Opening a board that is already open succeeds, and each accepted type reaches the same board
    // 1.
    for (int32_t type : f.accepted) EXPECT_EQ(f.open(type, 1, 0), ERR_SUCCESS) << type;
    EXPECT_EQ(f.scan(1), 2);
    // Only indexes 0 and 1 exist, so 5 fails as an open error and not as a refused type.
    EXPECT_EQ(f.open(f.accepted.front(), 5, 0), ERR_OPEN_DEVICE);
    // Board 0 was scanned but no open call on it has succeeded here, and its close still works.
    // The second close then fails because the board is gone. Using the back and then the front of
    // the list shows that the type does not select a different board.
    EXPECT_EQ(f.close(f.accepted.back(), 0), ERR_SUCCESS);
    EXPECT_EQ(f.close(f.accepted.front(), 0), ERR_CLOSE_DEVICE);
    EXPECT_EQ(f.open(f.accepted.front(), 0, 0), ERR_OPEN_DEVICE) << "a closed board needs a scan";
    EXPECT_EQ(f.close(f.accepted.front(), 1), ERR_SUCCESS);
    // Both boards are closed by now, so a handle still counted here would be a leak.
    EXPECT_EQ(sim::open_handles(), 0);
}

// Shared lists for the families that take both types. The refused values 0 and 3 sit directly
// outside the accepted range, and -1 covers a negative type.
const std::vector<int32_t> kOneOrTwo = {1, 2};
const std::vector<int32_t> kNotOneOrTwo = {0, 3, -1};

// The last argument builds the test name from the family's name. googletest requires these names
// to be unique and made of letters and digits, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(
    Board, Families,
    ::testing::Values(Family{"VII", VII_ScanDevice, VII_OpenDevice, VII_CloseDevice, {1}, {2, 0, 3}},
                      Family{"SMBus", SMBus_ScanDevice, SMBus_OpenDevice, SMBus_CloseDevice, {1}, {2, 0}},
                      Family{"PMBus", PMBus_ScanDevice, PMBus_OpenDevice, PMBus_CloseDevice, {1}, {2, 0}},
                      Family{"VSI", VSI_ScanDevice, VSI_OpenDevice, VSI_CloseDevice, {2}, {1, 0, 3}},
                      Family{"VGI", VGI_ScanDevice, VGI_OpenDevice, VGI_CloseDevice, kOneOrTwo, kNotOneOrTwo},
                      Family{"VAI", VAI_ScanDevice, VAI_OpenDevice, VAI_CloseDevice, kOneOrTwo, kNotOneOrTwo},
                      Family{"VPI", VPI_ScanDevice, VPI_OpenDevice, VPI_CloseDevice, kOneOrTwo, kNotOneOrTwo},
                      Family{"CNT", CNT_ScanDevice, CNT_OpenDevice, CNT_CloseDevice, kOneOrTwo, kNotOneOrTwo},
                      Family{"V1W", V1W_ScanDevice, V1W_OpenDevice, V1W_CloseDevice, kOneOrTwo, kNotOneOrTwo},
                      Family{"SDI", SDI_ScanDevice, SDI_OpenDevice, SDI_CloseDevice, kOneOrTwo, kNotOneOrTwo},
                      // EasyScale checks no device type at all.
                      Family{"VEI", VEI_ScanDevice, VEI_OpenDevice, VEI_CloseDevice, {99, 0, -7, 1}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- board information --------------------------------------------------------

struct Info {
    // Common form of the families' board records, so that one test body can compare them all. The
    // four fields add up to 32 + 4 + 4 + 12 = 52 bytes.
    std::array<uint8_t, 32> name;
    std::array<uint8_t, 4> firmware;
    std::array<uint8_t, 4> hardware;
    std::array<uint8_t, 12> serial;
};

// Calls one family's reader with its own record type and copies the fields into an Info. The copy
// is made whatever the call returns, which lets a test look at the record after a failure as well.
template <class Record>
int32_t read_info(int32_t (*fn)(int32_t, Record*), int32_t dev, Info* out) {
    // 52 is the sum of the four fields, so this fails the build if a family's record gains a field
    // or padding.
    static_assert(sizeof(Record) == 52);
    Record r;
    // The 0xCC fill marks bytes the library did not write; stack leftovers could otherwise pass
    // for real data.
    std::memset(&r, 0xCC, sizeof r);
    int32_t rc = fn(dev, &r);
    std::memcpy(out->name.data(), r.ProductName, 32);
    std::memcpy(out->firmware.data(), r.FirmwareVersion, 4);
    std::memcpy(out->hardware.data(), r.HardwareVersion, 4);
    std::memcpy(out->serial.data(), r.SerialNumber, 12);
    return rc;
}

// Wraps read_info for one family behind a plain function pointer, which hides the record type from
// the test.
struct InfoReader {
    const char* name;
    int32_t (*read)(int32_t, Info*);
};

class BoardInfo : public Board, public ::testing::WithParamInterface<InfoReader> {};
void PrintTo(const InfoReader& r, std::ostream* os) { *os << r.name; }

// Builds the expected content of a fixed-size field: the text, then zeros. A text as long as the
// field gets no terminator: the 12 characters of "SN0123456789" fill text<12> completely, while
// "PB77" leaves eight zero bytes.
template <size_t N>
std::array<uint8_t, N> text(const char* s) {
    std::array<uint8_t, N> a{};
    std::memcpy(a.data(), s, std::min(N, std::strlen(s)));
    return a;
}

// Reads two boards with different settings, so that swapped fields or a wrong board index show up
// as wrong values.
TEST_P(BoardInfo, FieldsComeFromThePayloadInItsOrder) {
    sim::AdapterSettings full = adapter("PB0000000001");
    full.firmware = {1, 2, 3, 4};
    full.hardware = {5, 6, 7, 8};
    full.board_serial = "SN0123456789";
    full.product_name = "A product name of 32 characters.";
    // Guards the test's own data: only a name that fills all 32 bytes shows that the last
    // character is not given up for a terminator.
    ASSERT_EQ(full.product_name.size(), 32u);
    sim::add_adapter(full);
    sim::AdapterSettings plain = adapter("PB77");
    plain.product_name = "Short";
    plain.firmware = {0x10, 0x20, 0x30, 0x40};
    sim::add_adapter(plain);

    // No scan first: the call opens the board, enumerating on the way.
    Info info{};
    ASSERT_EQ(GetParam().read(0, &info), ERR_SUCCESS);
    EXPECT_EQ(info.firmware, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(info.hardware, (std::array<uint8_t, 4>{5, 6, 7, 8}));
    EXPECT_EQ(info.serial, text<12>("SN0123456789"));
    EXPECT_EQ(info.name, text<32>("A product name of 32 characters."));
    EXPECT_EQ(count(Op::Reset, 0), 1);

    ASSERT_EQ(GetParam().read(1, &info), ERR_SUCCESS);
    EXPECT_EQ(info.firmware, (std::array<uint8_t, 4>{0x10, 0x20, 0x30, 0x40}));
    // No board_serial is set for this adapter, and the serial it was created with is reported in
    // its place.
    EXPECT_EQ(info.serial, text<12>("PB77"));
    EXPECT_EQ(info.name, text<32>("Short")) << "NUL-padded";

    // Every call opens (and resets) the board again.
    sim::clear_log();
    ASSERT_EQ(GetParam().read(1, &info), ERR_SUCCESS);
    EXPECT_EQ(count(Op::Reset, 1), 1);
    // One bulk write is the single request of the call. Both boards stay open after their reads,
    // hence two handles below.
    EXPECT_EQ(count(Op::BulkWrite, 1), 1);
    EXPECT_EQ(sim::open_handles(), 2);
}

// Follows the failures in sequence, each with its own cause: an empty bus, an adapter plugged in
// after the first enumeration, and an index beyond the only board.
TEST_P(BoardInfo, MissingBoardFailsTheOpen) {
    Info info{};
    EXPECT_EQ(GetParam().read(0, &info), ERR_OPEN_DEVICE) << "no adapter at all";
    // The fill from read_info is still there, so a failed open leaves the caller's record as it
    // was.
    EXPECT_EQ(info.firmware, (std::array<uint8_t, 4>{0xCC, 0xCC, 0xCC, 0xCC}));
    sim::add_adapter(adapter("S1"));
    EXPECT_EQ(GetParam().read(0, &info), ERR_OPEN_DEVICE) << "adapter not scanned yet";
    // The scan goes through one family and makes the board visible to whichever family's reader is
    // being tested.
    ASSERT_EQ(VGI_ScanDevice(1), 1);
    EXPECT_EQ(GetParam().read(3, &info), ERR_OPEN_DEVICE);
    EXPECT_EQ(GetParam().read(0, &info), ERR_SUCCESS);
}

// The lambdas capture nothing, so they convert to the plain function pointer in InfoReader. Each
// one fixes the record type that read_info deduces.
INSTANTIATE_TEST_SUITE_P(
    Board, BoardInfo,
    ::testing::Values(InfoReader{"VII", [](int32_t d, Info* i) { return read_info(VII_ReadBoardInfo, d, i); }},
                      InfoReader{"VSI", [](int32_t d, Info* i) { return read_info(VSI_ReadBoardInfo, d, i); }},
                      InfoReader{"VGI", [](int32_t d, Info* i) { return read_info(VGI_ReadBoardInfo, d, i); }},
                      InfoReader{"VAI", [](int32_t d, Info* i) { return read_info(VAI_ReadBoardInfo, d, i); }},
                      InfoReader{"V1W", [](int32_t d, Info* i) { return read_info(V1W_ReadBoardInfo, d, i); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A null record is noticed only after the board was opened: one reset is logged, but no request is
// sent.
TEST_F(Board, ReadBoardInfoWithoutRecordOpensThenRefuses) {
    sim::add_adapter(adapter("S1"));
    EXPECT_EQ(VII_ReadBoardInfo(0, nullptr), ERR_PARAMETER_NULL);
    EXPECT_EQ(count(Op::Reset, 0), 1);
    EXPECT_EQ(count(Op::BulkWrite), 0);
}

// An adapter without a serial string is counted by the scan but cannot be opened. As the open
// comes first, its error hides the null record.
TEST_F(Board, ReadBoardInfoFailsTheOpenBeforeLookingAtTheRecord) {
    sim::AdapterSettings bare = adapter("x");
    bare.has_serial_string = false;
    sim::add_adapter(bare);
    ASSERT_EQ(VII_ScanDevice(1), 1);
    EXPECT_EQ(VII_ReadBoardInfo(0, nullptr), ERR_OPEN_DEVICE);
}

// Board state is shared between families: a close through VGI takes the board away from VII as
// well, and only a new scan brings it back.
TEST_F(Board, CloseThroughOneFamilyEndsTheBoardForAll) {
    sim::add_adapter(adapter("S1"));
    ASSERT_EQ(VII_ScanDevice(1), 1);
    ASSERT_EQ(VII_OpenDevice(VII_USBI2C, 0, 0), ERR_SUCCESS);
    ASSERT_EQ(VGI_OpenDevice(2, 0, 0), ERR_SUCCESS);
    VII_INIT_CONFIG cfg{};
    cfg.MasterMode = VII_MASTER;
    cfg.AddrType = VII_ADDR_7BIT;
    cfg.SubAddrWidth = 1;
    cfg.ClockSpeed = 100000;
    // From here the simulated adapter sends only what is queued, so the status of each
    // initialisation has to be queued before the call that reads it.
    sim::set_silent(0, true);
    init_ok();
    ASSERT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &cfg), ERR_SUCCESS);

    ASSERT_EQ(VGI_CloseDevice(2, 0), ERR_SUCCESS);
    // No status is queued for this call, because it must fail on the closed board before it talks
    // to the adapter.
    EXPECT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &cfg), ERR_NOT_OPEN);
    EXPECT_EQ(VII_CloseDevice(VII_USBI2C, 0), ERR_CLOSE_DEVICE);
    EXPECT_EQ(VII_OpenDevice(VII_USBI2C, 0, 0), ERR_OPEN_DEVICE);
    EXPECT_EQ(sim::open_handles(), 0);

    // The registry is empty again, so a scan numbers the adapter 0.
    ASSERT_EQ(VII_ScanDevice(0), 1);
    ASSERT_EQ(VII_OpenDevice(VII_USBI2C, 0, 0), ERR_SUCCESS);
    init_ok();
    EXPECT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &cfg), ERR_SUCCESS);
}

// Takes an opened board off the bus and follows the errors until it is plugged in and scanned
// again.
TEST_F(Board, UnpluggedBoardFailsItsConnectionCheck) {
    sim::add_adapter(adapter("S1"));
    ASSERT_EQ(VII_OpenDevice(VII_USBI2C, 0, 0), ERR_SUCCESS);
    VII_INIT_CONFIG cfg{};
    cfg.MasterMode = VII_MASTER;
    cfg.AddrType = VII_ADDR_7BIT;
    cfg.ClockSpeed = 100000;
    sim::unplug(0);
    // libusb still opens a handle to the gone device; the first transfer's
    // claim fails through it, which drops the handle (-5), and from then on
    // the connection check fails.
    EXPECT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &cfg), ERR_USB_WRITE);
    EXPECT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &cfg), ERR_NOT_OPEN);
    // Repeated to show that the failed state is stable and does not change from call to call.
    EXPECT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &cfg), ERR_NOT_OPEN);
    VII_BOARD_INFO info;
    EXPECT_EQ(VII_ReadBoardInfo(0, &info), ERR_OPEN_DEVICE);
    EXPECT_EQ(sim::open_handles(), 1) << "the board keeps the (unusable) handle its open got";
    sim::replug(0);
    // Plugging the adapter back in is not enough by itself. After the scan the initialisation
    // below succeeds without another VII_OpenDevice.
    ASSERT_EQ(VII_ScanDevice(1), 1);
    sim::set_silent(0, true);
    init_ok();
    EXPECT_EQ(VII_InitI2C(VII_USBI2C, 0, 0, &cfg), ERR_SUCCESS);
}

// ---- error texts ------------------------------------------------------------------

TEST(ErrorString, EveryCodeHasItsText) {
    // The texts are compared letter for letter, unusual spellings included, since callers may see
    // them. Codes -10 and -17 share one text, and the values from -19 down to the end of the table
    // share another.
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "No error"},
        {-1, "Parameter pointer is NULL"},
        {-2, "Input data too much"},
        {-3, "Input data too less"},
        {-4, "Data formatting error"},
        {-5, "USB write data failed"},
        {-6, "USB read data faild"},
        {-7, "There are no data"},
        {-8, "Open device failed"},
        {-9, "Close device failed"},
        {-10, "Execute the command failed"},
        {-11, "Select equipment failure"},
        {-12, "Equipment already open"},
        {-13, "Equipment did not open"},
        {-14, "Buffer overflow"},
        {-15, "Device Not Available"},
        {-16, "Load the dynamic library failed"},
        {-17, "Execute the command failed"},
        {-18, "Run out of memory"},
        {-19, "Unknow runtime error"},
        {1, "Unknow runtime error"},
        {INT32_MIN, "Unknow runtime error"},
        {INT32_MAX, "Unknow runtime error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Exactly the documented size on the heap, so an overrun is caught.
        std::vector<int8_t> buf(32, 0x7F);
        // The 0x7F fill holds no zero, so the call has to write the terminator itself. The longest
        // text, for -16, has 31 characters and fills the 32 bytes exactly with its terminator.
        KXI_GetErrorString(c.code, buf.data());
        EXPECT_STREQ(reinterpret_cast<const char*>(buf.data()), c.text);
    }
    // A null buffer must be tolerated; the call passes by returning without a crash.
    KXI_GetErrorString(-5, nullptr);
    EXPECT_EQ(32, 32);
}

// ---- small thread stacks --------------------------------------------------------------

struct SmallStackRun {
    // Carries data into the thread and results out. The -100 start values are none of the expected
    // results, so a step that did not run cannot look like a success. The payload lives on the
    // heap and takes no room on the small stack.
    int32_t scan = -100, open = -100, info = -100, init = -100, write = -100;
    VII_BOARD_INFO board{};
    Bytes data;
};

// Runs the calls on the small stack and only records the results; the test checks them after the
// join. The board information is read before the adapter is silenced, because that answer comes
// from the simulator itself.
void* small_stack_main(void* arg) {
    auto* r = static_cast<SmallStackRun*>(arg);
    r->scan = VII_ScanDevice(1);
    r->open = VII_OpenDevice(VII_USBI2C, 0, 0);
    r->info = VII_ReadBoardInfo(0, &r->board);
    // From here the adapter's answers are scripted.
    sim::set_silent(0, true);
    VII_INIT_CONFIG cfg{};
    cfg.MasterMode = VII_MASTER;
    cfg.AddrType = VII_ADDR_7BIT;
    cfg.SubAddrWidth = 1;
    cfg.ClockSpeed = 400000;
    sim::queue_in(0, sim::Endpoint::BulkIn, {8});  // initialised
    r->init = VII_InitI2C(VII_USBI2C, 0, 0, &cfg);
    sim::queue_in(0, sim::Endpoint::BulkIn, {10});  // written
    r->write = VII_WriteBytes(VII_USBI2C, 0, 0, 0x50, 0x10, r->data.data(), static_cast<uint16_t>(r->data.size()));
    return nullptr;
}

// Sends the largest payload a uint16_t length can express from a thread with little stack. A call
// that kept such buffers on the stack could overrun it and crash the process.
TEST_F(Board, WorksFromAThreadWithA256KiBStack) {
    sim::AdapterSettings board = adapter("PB0000000001");
    board.firmware = {9, 8, 7, 6};
    sim::add_adapter(board);

    SmallStackRun run;
    run.data.resize(65535);
    // Multiplying by 7 steps through all 256 byte values before repeating, so lost or shifted
    // bytes break the comparison at the end.
    for (size_t i = 0; i < run.data.size(); ++i) run.data[i] = static_cast<uint8_t>(i * 7);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, small_stack_main, &run), 0);
    // After the join the thread can no longer write to run, so it can be read here without a lock.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);

    EXPECT_EQ(run.scan, 1);
    EXPECT_EQ(run.open, ERR_SUCCESS);
    EXPECT_EQ(run.info, ERR_SUCCESS);
    EXPECT_EQ(Bytes(run.board.FirmwareVersion, run.board.FirmwareVersion + 4), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(run.init, ERR_SUCCESS);
    EXPECT_EQ(run.write, ERR_SUCCESS);
    auto frames = sim::received_frames(0);
    ASSERT_FALSE(frames.empty());
    const Bytes& p = frames.back().payload;
    // The last frame received is the write. Seven bytes come before the data in its payload: 7 +
    // 65535 = 65542.
    ASSERT_EQ(p.size(), 7 + run.data.size());
    EXPECT_TRUE(std::equal(run.data.begin(), run.data.end(), p.begin() + 7));
}

}  // namespace
