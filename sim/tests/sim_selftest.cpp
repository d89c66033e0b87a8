// The simulator seen through the libusb 0.1 functions: enumeration, frame
// decoding, the adapter's own answers, IN queue semantics, faults, unplug,
// handle misuse, the clocks, bench files and the launcher.
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_internal.h"
#include "i2c_model.h"
#include "pelbin_sim/model.h"
#include "pelbin_sim/sim.h"

namespace {

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;
using sim::Endpoint;
using sim::FaultKind;
using sim::Op;

// A request frame: identifier, packet number, size (2 bytes, or 4 above
// 0x7FFF; `size` overrides the field), payload.
Bytes frame(uint32_t id, uint8_t pack, const Bytes& payload, std::optional<uint32_t> size = std::nullopt) {
    // The override exists for payloads whose length does not fit the field: 70000 is sent as 70000
    // & 0xFFFF, which is 4464.
    const uint32_t n = size ? *size : static_cast<uint32_t>(payload.size());
    Bytes b{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), pack};
    // The two upper size bytes are present just for identifiers above 0x7FFF, so the header has 7
    // bytes for 0x7FFF and 9 for 0x8001.
    if (id > 0x7FFF) b.insert(b.end(), {uint8_t(n >> 24), uint8_t(n >> 16)});
    b.insert(b.end(), {uint8_t(n >> 8), uint8_t(n)});
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes filler(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    // A step of 7 repeats only after 256 bytes, because 7 and 256 share no factor. A lost, doubled
    // or shifted byte therefore shows up in a comparison, and the seed tells different buffers
    // apart.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

sim::AdapterSettings adapter(const std::string& serial, int bus = 1) {
    sim::AdapterSettings s;
    s.serial = serial;
    s.bus = bus;
    return s;
}

// Base of the fixtures in this program. open() records its handles and TearDown closes them, so a
// test that closes such a handle itself has to call forget(); otherwise TearDown would close it a
// second time.
class Sim : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        for (usb_dev_handle* h : handles_) usb_close(h);
    }

    // Every device of the rescanned bus lists, in list order.
    static std::vector<struct usb_device*> scan() {
        usb_init();
        // Buses have to be searched before devices, because usb_find_devices looks only at the
        // buses already listed.
        usb_find_busses();
        usb_find_devices();
        return listed();
    }
    // Walks the lists as they stand, without a rescan, so that a test can see what the program
    // would still see after the bench has changed.
    static std::vector<struct usb_device*> listed() {
        std::vector<struct usb_device*> out;
        for (usb_bus* b = usb_get_busses(); b; b = b->next)
            for (struct usb_device* d = b->devices; d; d = d->next) out.push_back(d);
        return out;
    }
    // Opens the n-th listed device; closed at the end of the test.
    usb_dev_handle* open(size_t n = 0) {
        // Each call rescans, so n is a position in the current lists. The rescan also frees the
        // records of devices that have left, which matters to tests that hold on to older
        // pointers.
        std::vector<struct usb_device*> devs = scan();
        if (n >= devs.size()) return nullptr;
        usb_dev_handle* h = usb_open(devs[n]);
        if (h) handles_.push_back(h);
        return h;
    }
    void forget(usb_dev_handle* h) { std::erase(handles_, h); }

    static int write(usb_dev_handle* h, const Bytes& b, int ep = 0x02, int timeout = 100) {
        return usb_bulk_write(h, ep, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), timeout);
    }
    // {result, bytes delivered}
    static std::pair<int, Bytes> read(usb_dev_handle* h, int size = 512, int ep = 0x82, int timeout = 100) {
        // The buffer has one byte more than the size passed on. That guard byte must keep its
        // 0xA5, which shows that the read stayed within its limit even when a transfer was longer.
        Bytes buf(static_cast<size_t>(size) + 1, 0xA5);
        const int r = usb_bulk_read(h, ep, reinterpret_cast<char*>(buf.data()), size, timeout);
        EXPECT_EQ(buf[static_cast<size_t>(size)], 0xA5) << "read wrote past its buffer";
        // An error code is negative, so both errors and empty transfers come back with an empty
        // vector, and the pair can be compared as a whole.
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return {r, buf};
    }

    std::vector<usb_dev_handle*> handles_;
};

// ---- enumeration -------------------------------------------------------------

TEST_F(Sim, BusesAscendAndDevicesKeepInsertionOrder) {
    // The adapter on bus 3 is added first so that insertion order and bus order differ. Within bus
    // 1 the foreign device stands between two adapters and must stay there.
    sim::add_adapter(adapter("ON-BUS-3", 3));
    sim::add_adapter(adapter("ON-BUS-1A", 1));
    sim::add_foreign_device(0x046d, 0xc077, 1);
    sim::add_adapter(adapter("ON-BUS-1B", 1));
    usb_init();
    // As in libusb 0.1, the two find functions return the number of changes since the last call
    // and not the number of entries. This is why the repeated calls at the end of the test return
    // 0.
    EXPECT_EQ(usb_find_busses(), 2);
    EXPECT_EQ(usb_find_devices(), 4);
    std::vector<std::string> seen;
    for (usb_bus* b = usb_get_busses(); b; b = b->next) {
        // Checks the back link of the bus list. The last bus has no successor, so it is compared
        // with itself.
        EXPECT_EQ(b->next ? b->next->prev : b, b);
        for (struct usb_device* d = b->devices; d; d = d->next) {
            EXPECT_EQ(d->bus, b);
            seen.push_back(std::string(b->dirname) + "/" + d->filename + " " + std::to_string(d->descriptor.idVendor));
        }
    }
    // The vendor is printed in decimal: 1155 is 0x0483 and 1133 is 0x046d. Device numbers start
    // again at 001 on each bus.
    EXPECT_EQ(seen, (std::vector<std::string>{"001/001 1155", "001/002 1133", "001/003 1155", "003/001 1155"}));
    EXPECT_EQ(usb_find_busses(), 0) << "nothing changed";
    EXPECT_EQ(usb_find_devices(), 0);
}

TEST_F(Sim, DescriptorsOfAdaptersAndForeignDevices) {
    sim::AdapterSettings bare = adapter("X");
    // An adapter without a serial string is still a normal adapter; its descriptor says so by
    // string index 0, while the others use index 3.
    bare.has_serial_string = false;
    sim::add_adapter(adapter("PB1"));
    sim::add_adapter(bare);
    sim::add_foreign_device(0x1234, 0x0666, 1);
    std::vector<struct usb_device*> d = scan();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0]->descriptor.idVendor, sim::kAdapterVendor);
    EXPECT_EQ(d[0]->descriptor.idProduct, sim::kAdapterProduct);
    EXPECT_EQ(d[0]->descriptor.bDeviceClass, 0xFF);
    EXPECT_EQ(d[0]->descriptor.iManufacturer, 1);
    EXPECT_EQ(d[0]->descriptor.iProduct, 2);
    EXPECT_EQ(d[0]->descriptor.iSerialNumber, 3);
    EXPECT_EQ(d[1]->descriptor.iSerialNumber, 0);
    EXPECT_EQ(d[2]->descriptor.idVendor, 0x1234);
    EXPECT_NE(d[0]->devnum, d[1]->devnum);
    ASSERT_NE(d[0]->config, nullptr);
    // The four endpoints are the two directions of the interrupt pair 0x01 and 0x81 and of the
    // bulk pair 0x02 and 0x82.
    EXPECT_EQ(d[0]->config->interface->altsetting->bNumEndpoints, 4);
}

TEST_F(Sim, ListsChangeOnlyOnRescan) {
    sim::add_adapter(adapter("A"));
    ASSERT_EQ(scan().size(), 1u);
    sim::add_adapter(adapter("B"));
    // C goes on a bus of its own, so that finding it takes both functions: first the bus has to be
    // listed, then its devices.
    sim::add_adapter(adapter("C", 2));
    EXPECT_EQ(listed().size(), 1u) << "the list is rebuilt by usb_find_devices only";
    EXPECT_EQ(usb_find_devices(), 1) << "bus 2 is not listed before usb_find_busses";
    EXPECT_EQ(listed().size(), 2u);
    // Listing the new bus does not yet list its device; the usb_find_devices call after it adds
    // that one.
    EXPECT_EQ(usb_find_busses(), 1);
    EXPECT_EQ(usb_find_devices(), 1);
    EXPECT_EQ(listed().size(), 3u);
}

// ---- bulk OUT frame decoding -----------------------------------------------------

struct DecodeCase {
    // Each entry of transfers is one bulk write, so a case controls where a frame is cut. frames
    // is what the decoder must have put together from them.
    const char* name;
    std::vector<Bytes> transfers;
    std::vector<sim::ReceivedFrame> frames;
};

TEST_F(Sim, FrameDecoding) {
    const Bytes big = filler(70000, 3);
    // The size field holds 4464 while the single transfer carries 70000 payload bytes. The decoder
    // must return the whole payload and not stop at the field's value.
    Bytes big_frame = frame(0x0304, 0, big, 70000 & 0xFFFF);
    const Bytes payload = filler(300, 1);
    const Bytes whole = frame(0x0200, 5, payload);
    // With 600 payload bytes and an identifier above 0x7FFF, this frame needs the 9-byte header.
    // Cutting it after the first four bytes makes the decoder choose the header length before the
    // rest has arrived.
    const Bytes long_frame = frame(0x8001, 2, filler(600, 9));
    const std::vector<DecodeCase> cases = {
        {"7-byte header", {frame(0x0200, 1, {1, 2, 3})}, {{0x0200, 1, {1, 2, 3}}}},
        {"no payload", {frame(0x0308, 0, {})}, {{0x0308, 0, {}}}},
        {"9-byte header above 0x7FFF", {long_frame}, {{0x8001, 2, filler(600, 9)}}},
        {"0x7FFF still has a 2-byte size", {frame(0x7FFF, 0, {9})}, {{0x7FFF, 0, {9}}}},
        {"header and payload apart", {Bytes(whole.begin(), whole.begin() + 7), Bytes(whole.begin() + 7, whole.end())},
         {{0x0200, 5, payload}}},
        {"header cut in pieces",
         {Bytes(whole.begin(), whole.begin() + 3), Bytes(whole.begin() + 3, whole.begin() + 6),
          Bytes(whole.begin() + 6, whole.begin() + 100), Bytes(whole.begin() + 100, whole.end())},
         {{0x0200, 5, payload}}},
        {"long header cut after the identifier",
         {Bytes(long_frame.begin(), long_frame.begin() + 4), Bytes(long_frame.begin() + 4, long_frame.end())},
         {{0x8001, 2, filler(600, 9)}}},
        {"zero-length transfers are ignored",
         {{}, Bytes(whole.begin(), whole.begin() + 7), {}, Bytes(whole.begin() + 7, whole.end()), {}},
         {{0x0200, 5, payload}}},
        {"a payload above 65535 keeps only the low 16 bits of its size", {big_frame}, {{0x0304, 0, big}}},
        {"frames one after another", {frame(0x0200, 0, {1}), frame(0x0201, 1, {2, 3})},
         {{0x0200, 0, {1}}, {0x0201, 1, {2, 3}}}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset discards a frame left unfinished by the case before, so a failure cannot
        // spread into the next case.
        sim::reset();
        sim::add_adapter({});
        usb_dev_handle* h = open();
        ASSERT_NE(h, nullptr);
        // The write has to report the full length even when the transfer ends in the middle of a
        // header; an incomplete frame is not an error.
        for (const Bytes& t : c.transfers) EXPECT_EQ(write(h, t), static_cast<int>(t.size()));
        const std::vector<sim::ReceivedFrame> got = sim::received_frames(0);
        ASSERT_EQ(got.size(), c.frames.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].message, c.frames[i].message);
            EXPECT_EQ(got[i].pack, c.frames[i].pack);
            EXPECT_EQ(got[i].payload, c.frames[i].payload);
        }
        usb_close(h);
        // The handle is closed already, so it must leave the list that TearDown works through.
        forget(h);
    }
}

// ---- the adapter's own answers ------------------------------------------------------

TEST_F(Sim, ProductInformationReply) {
    // want_serial and want_product are what the fixed-width fields should show. They differ from
    // the input where a text is cut or the board serial takes precedence.
    struct Case {
        const char* name;
        std::string serial, board_serial, product;
        std::string want_serial, want_product;  // NUL-padded to 12 / 32 below
    };
    const std::vector<Case> cases = {
        {"serial string", "PB2026A00001", "", "Pelbin USB Adapter", "PB2026A00001", "Pelbin USB Adapter"},
        {"long serial string and name are cut", "PB2026A0000123", "", std::string(40, 'N'), "PB2026A00001",
         std::string(32, 'N')},
        {"board serial wins", "USB-SERIAL", "BOARD7", "P", "BOARD7", "P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::AdapterSettings s = adapter(c.serial);
        s.board_serial = c.board_serial;
        s.product_name = c.product;
        s.firmware = {1, 2, 3, 4};
        s.hardware = {5, 6, 7, 8};
        sim::add_adapter(s);
        usb_dev_handle* h = open();
        ASSERT_NE(h, nullptr);
        // The request has no payload, so the 7 bytes written are the header alone.
        ASSERT_EQ(write(h, frame(0x0104, 0, {})), 7);
        auto [r, b] = read(h, 512);
        ASSERT_EQ(r, 512);
        // The header names identifier 0x0105, packet number 2 and a size of 52: 4 bytes of
        // firmware, 4 of hardware, 12 of serial number and 32 of product name.
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 7), (Bytes{0, 0, 1, 5, 2, 0, 52}));
        EXPECT_EQ(Bytes(b.begin() + 7, b.begin() + 15), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        std::string serial = c.want_serial, product = c.want_product;
        // Padding with NUL bytes makes the comparison cover the whole field, so leftovers after a
        // short text would be noticed.
        serial.resize(12, '\0');
        product.resize(32, '\0');
        // The fields follow one another: the serial number starts at 7 + 8 = 15, the name at 15 +
        // 12 = 27, and the payload ends at 27 + 32 = 59.
        EXPECT_EQ(std::string(b.begin() + 15, b.begin() + 27), serial);
        EXPECT_EQ(std::string(b.begin() + 27, b.begin() + 59), product);
        // The transfer has 512 bytes although the frame ends at 59. The remainder has to be zero.
        EXPECT_EQ(Bytes(b.begin() + 59, b.end()), Bytes(512 - 59, 0));
        usb_close(h);
        forget(h);
    }
}

TEST_F(Sim, UnknownRequestsAndSilentAdaptersAnswerNothing) {
    sim::add_adapter({});
    usb_dev_handle* h = open();
    // An identifier that nothing handles is still accepted in full, 7 + 1 bytes. The sender learns
    // of it by the missing answer and not by an error of the write.
    ASSERT_EQ(write(h, frame(0x0777, 0, {1})), 8);
    EXPECT_EQ(read(h).first, sim::kErrTimeout);

    // Silence concerns the adapter's own answers. Bytes put in with queue_in are still delivered,
    // and incoming frames and command blocks are still recorded.
    sim::set_silent(0, true);
    sim::queue_in(0, Endpoint::BulkIn, {7, 7});
    ASSERT_EQ(write(h, frame(0x0104, 0, {})), 7);
    EXPECT_EQ(read(h), (std::pair<int, Bytes>{2, {7, 7}})) << "queued bytes still come";
    EXPECT_EQ(read(h).first, sim::kErrTimeout);
    ASSERT_EQ(usb_interrupt_write(h, 0x01, "\1\2\3\4\5\6\7\10", 8, 100), 8);
    char ans[8];
    EXPECT_EQ(usb_interrupt_read(h, 0x81, ans, 8, 100), sim::kErrTimeout);
    // The two frames are the unknown 0x0777 from before the silence and the 0x0104 sent during it.
    EXPECT_EQ(sim::received_frames(0).size(), 2u) << "a silent adapter still decodes";
    EXPECT_EQ(sim::received_commands(0).size(), 1u);
}

// ---- IN queues ------------------------------------------------------------------

TEST_F(Sim, ReadsTakeWholeTransfers) {
    // A read takes exactly one queued transfer, whatever its length. Bytes that do not fit are
    // dropped and not kept for the next read, so the buffer size given to a read matters.
    sim::add_adapter({});
    usb_dev_handle* h = open();
    sim::queue_in(0, Endpoint::BulkIn, filler(10));
    sim::queue_in(0, Endpoint::BulkIn, {1, 2, 3});
    sim::queue_in(0, Endpoint::BulkIn, {});
    sim::queue_in(0, Endpoint::BulkIn, {4});
    const Bytes ten = filler(10);
    EXPECT_EQ(read(h, 8), (std::pair<int, Bytes>{8, Bytes(ten.begin(), ten.begin() + 8)}))
        << "longer than asked for: the bytes that fit";
    EXPECT_EQ(read(h, 8), (std::pair<int, Bytes>{3, {1, 2, 3}})) << "the rest of the long one was lost; short is normal";
    EXPECT_EQ(read(h, 8).first, 0) << "a zero-length transfer";
    EXPECT_EQ(read(h, 0).first, 0) << "nothing fits, the byte is lost";
    EXPECT_EQ(read(h, 8).first, -110);
}

TEST_F(Sim, QueuedBytesGoAheadOfTheAdaptersAnswers) {
    sim::add_adapter({});
    usb_dev_handle* h = open();
    ASSERT_EQ(write(h, frame(0x0104, 0, {})), 7);
    // These bytes are queued after the adapter has already answered the request, and still they
    // are read first.
    sim::queue_in(0, Endpoint::BulkIn, {9});
    EXPECT_EQ(read(h), (std::pair<int, Bytes>{1, {9}}));
    EXPECT_EQ(read(h).first, 512);
}

TEST_F(Sim, CommandBlocksAreAnsweredOnInterruptIn) {
    sim::add_adapter({});
    usb_dev_handle* h = open();
    // A command block has exactly 8 bytes and travels on the interrupt endpoints, apart from the
    // bulk frames.
    const char block[8] = {0, 0, 0x0B, 0x00, 0, 0, 0, 1};
    char ans[8] = {};
    ASSERT_EQ(usb_interrupt_write(h, 0x01, block, 8, 500), 8);
    ASSERT_EQ(usb_interrupt_read(h, 0x81, ans, 8, 500), 8);
    EXPECT_EQ(std::memcmp(ans, block, 8), 0) << "echoed by default";
    // From here on, the answer set replaces the echo of the block.
    sim::set_command_answer(0, {0, 0, 0x0B, 0x01, 0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(usb_interrupt_write(h, 0x01, block, 8, 500), 8);
    ASSERT_EQ(usb_bulk_read(h, 0x81, ans, 8, 500), 8) << "a bulk read may take an interrupt endpoint";
    EXPECT_EQ(static_cast<uint8_t>(ans[7]), 0x78);
    ASSERT_EQ(sim::received_commands(0).size(), 2u);
    EXPECT_EQ(sim::received_commands(0)[0][2], 0x0B);
    // The transfer itself succeeds with 5 bytes, but a block of the wrong length is neither
    // recorded nor answered, as the next two checks show.
    EXPECT_EQ(usb_interrupt_write(h, 0x01, block, 5, 500), 5) << "not a command block";
    EXPECT_EQ(sim::received_commands(0).size(), 2u);
    EXPECT_EQ(usb_interrupt_read(h, 0x81, ans, 8, 10), sim::kErrTimeout);
    EXPECT_TRUE(sim::received_frames(0).empty());
}

TEST_F(Sim, EndpointsAreChecked) {
    sim::add_adapter({});
    usb_dev_handle* h = open();
    char buf[8] = {};
    // The check works in one direction: interrupt calls are refused on a bulk endpoint, while bulk
    // calls on an interrupt endpoint are accepted, as the command block test relies on.
    EXPECT_EQ(usb_interrupt_read(h, 0x82, buf, 8, 10), sim::kErrInvalid) << "bulk endpoint";
    EXPECT_EQ(usb_interrupt_write(h, 0x02, buf, 8, 10), sim::kErrInvalid);
    EXPECT_EQ(usb_bulk_read(h, 0x83, buf, 8, 10), sim::kErrInvalid);
    EXPECT_EQ(usb_bulk_write(h, 0x05, buf, 8, 10), sim::kErrInvalid);
    // 0x02 is turned into 0x82, which is valid but empty, so the result is a time-out and not an
    // invalid argument.
    EXPECT_EQ(usb_bulk_read(h, 0x02, buf, 8, 10), sim::kErrTimeout) << "reads set the IN bit, as libusb does";
    EXPECT_EQ(usb_bulk_write(h, 0x82, buf, 1, 10), 1) << "writes clear it";
    EXPECT_EQ(usb_bulk_read(h, 0x82, nullptr, 8, 10), sim::kErrInvalid);
    // Wrong endpoints and a null buffer are bad arguments on a valid handle; the misuse counter is
    // meant for the handles themselves.
    EXPECT_EQ(sim::handle_misuse(), 0);
}

// ---- faults ----------------------------------------------------------------------

TEST_F(Sim, TransferFaults) {
    // The length of want also decides how many calls are made. The last entry usually shows that
    // the fault has been used up and the queued data is delivered.
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        Bytes queued;          // one IN transfer ready before the read
        int read_size;
        std::vector<int> want;  // results of consecutive reads (IN) or writes of 10 bytes (OUT)
        uint64_t clock_us;      // virtual clock afterwards
    };
    // Only time-outs move the clock, by the 100 ms the read helper passes; the other errors return
    // at once. In the case with the full buffer, 9 + 2 bytes are cut to 10, and the second read
    // finds the queue empty and waits out its 100 ms.
    const std::vector<Case> in_cases = {
        {"timeout keeps the data", {{Endpoint::BulkIn, FaultKind::Timeout, 1, 0}}, filler(4), 64,
         {sim::kErrTimeout, 4}, 100000},
        {"count applies to that many transfers", {{Endpoint::BulkIn, FaultKind::IoError, 2, 0}}, filler(4), 64,
         {sim::kErrIo, sim::kErrIo, 4}, 0},
        {"error code of choice", {{Endpoint::BulkIn, FaultKind::Error, 1, -32}}, filler(4), 64, {-32, 4}, 0},
        {"short cuts the reply", {{Endpoint::BulkIn, FaultKind::Short, 1, 3}}, filler(9), 64, {3}, 0},
        {"short leaves a shorter reply alone", {{Endpoint::BulkIn, FaultKind::Short, 1, 10}}, filler(4), 64, {4}, 0},
        {"long appends bytes", {{Endpoint::BulkIn, FaultKind::Long, 1, 2}}, filler(9), 64, {11}, 0},
        {"long beyond the buffer gives what fits", {{Endpoint::BulkIn, FaultKind::Long, 1, 2}}, filler(9), 10,
         {10, -110}, 100000},
        {"short waits for a transfer that moves data",
         {{Endpoint::BulkIn, FaultKind::Short, 1, 1}, {Endpoint::BulkIn, FaultKind::IoError, 1, 0}}, {}, 64,
         {sim::kErrTimeout}, 100000},
        {"faults run in order",
         {{Endpoint::BulkIn, FaultKind::IoError, 1, 0}, {Endpoint::BulkIn, FaultKind::Short, 1, 2}}, filler(9), 64,
         {sim::kErrIo, 2}, 0},
        {"other endpoints are not affected", {{Endpoint::IntIn, FaultKind::IoError, 1, 0}}, filler(4), 64, {4}, 0},
    };
    for (const Case& c : in_cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::add_adapter({});
        usb_dev_handle* h = open();
        for (const sim::Fault& f : c.faults) sim::inject(0, f);
        // An empty vector means that nothing is queued. Without this test it would queue a
        // zero-length transfer, and the read would return 0 instead of timing out.
        if (!c.queued.empty()) sim::queue_in(0, Endpoint::BulkIn, c.queued);
        std::vector<int> got;
        for (size_t i = 0; i < c.want.size(); ++i) got.push_back(read(h, c.read_size).first);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(sim::now_us(), c.clock_us);
        usb_close(h);
        forget(h);
    }
}

TEST_F(Sim, LongAndShortShapeTheBytes) {
    sim::add_adapter({});
    usb_dev_handle* h = open();
    // The faults are used up in the order they were injected, one per transfer: the first transfer
    // gains two bytes of 0xEE and the second is cut to one.
    sim::inject(0, {Endpoint::BulkIn, FaultKind::Long, 1, 2});
    sim::inject(0, {Endpoint::BulkIn, FaultKind::Short, 1, 1});
    sim::queue_in(0, Endpoint::BulkIn, {1, 2});
    sim::queue_in(0, Endpoint::BulkIn, {3, 4});
    EXPECT_EQ(read(h).second, (Bytes{1, 2, 0xEE, 0xEE}));
    EXPECT_EQ(read(h).second, (Bytes{3}));
}

TEST_F(Sim, OutFaults) {
    sim::add_adapter({});
    usb_dev_handle* h = open();
    // The frame has 7 header bytes and 3 of payload, 10 in total. This is the basis of the 4 and 6
    // bytes below.
    const Bytes f = frame(0x0200, 0, {1, 2, 3});
    // Three different faults wait on one endpoint, and the three writes that follow meet them in
    // this order.
    sim::inject(0, {Endpoint::BulkOut, FaultKind::IoError, 1, 0});
    sim::inject(0, {Endpoint::BulkOut, FaultKind::Timeout, 1, 0});
    sim::inject(0, {Endpoint::BulkOut, FaultKind::Short, 1, 4});
    EXPECT_EQ(write(h, f, 0x02, 500), sim::kErrIo);
    EXPECT_EQ(write(h, f, 0x02, 500), sim::kErrTimeout);
    EXPECT_EQ(sim::now_us(), 500000u) << "a timeout takes its time";
    EXPECT_TRUE(sim::received_frames(0).empty()) << "failed writes move no data";
    EXPECT_EQ(write(h, f), 4) << "only 4 bytes taken";
    EXPECT_TRUE(sim::received_frames(0).empty());
    // A short write has really handed over its 4 bytes, so the sender has to continue at byte 4.
    // Sending the whole frame again would put the decoder out of step.
    EXPECT_EQ(write(h, Bytes(f.begin() + 4, f.end())), 6) << "the rest completes the frame";
    ASSERT_EQ(sim::received_frames(0).size(), 1u);
    EXPECT_EQ(sim::received_frames(0)[0].payload, (Bytes{1, 2, 3}));
    // A lengthened transfer makes sense for data coming in, and a fault has to apply to at least
    // one transfer; both rules are enforced at the time of injection.
    EXPECT_THROW(sim::inject(0, {Endpoint::BulkOut, FaultKind::Long, 1, 1}), std::invalid_argument);
    EXPECT_THROW(sim::inject(0, {Endpoint::BulkIn, FaultKind::Timeout, 0, 0}), std::invalid_argument);
}

TEST_F(Sim, OpenClaimCloseAndSerialFaults) {
    sim::add_adapter(adapter("PB7"));
    std::vector<struct usb_device*> d = scan();
    // Without a count the fault applies to one call, so the second usb_open succeeds.
    sim::fail_open(0);
    EXPECT_EQ(usb_open(d[0]), nullptr);
    usb_dev_handle* h = usb_open(d[0]);
    ASSERT_NE(h, nullptr);
    // A count of 2 makes two claims fail before the third one succeeds.
    sim::fail_claim(0, 2);
    EXPECT_EQ(usb_claim_interface(h, 0), sim::kErrBusy);
    EXPECT_EQ(usb_claim_interface(h, 0), sim::kErrBusy);
    EXPECT_EQ(usb_claim_interface(h, 0), 0);
    EXPECT_EQ(usb_release_interface(h, 0), 0);
    char s[32];
    sim::fail_serial(0);
    EXPECT_EQ(usb_get_string_simple(h, 3, s, sizeof s), sim::kErrIo);
    // The result is the length of "PB7" without the closing NUL.
    EXPECT_EQ(usb_get_string_simple(h, 3, s, sizeof s), 3);
    sim::fail_close(0);
    EXPECT_EQ(usb_close(h), sim::kErrIo);
    EXPECT_EQ(sim::open_handles(), 0) << "a failed close still frees the handle";
    // The failed close has already given up the handle, so closing it again is use of a dead
    // handle and is counted as misuse.
    EXPECT_EQ(usb_close(h), sim::kErrInvalid);
    EXPECT_EQ(sim::handle_misuse(), 1);
    sim::clear_misuse();

    sim::fail_open(0, 5);
    // Five failures are armed, yet the next open succeeds, because clear_faults drops what is
    // still pending.
    sim::clear_faults(0);
    h = usb_open(d[0]);
    EXPECT_NE(h, nullptr);
    usb_close(h);
}

TEST_F(Sim, SerialString) {
    sim::AdapterSettings bare = adapter("NOSTRING");
    bare.has_serial_string = false;
    sim::add_adapter(adapter("PB2026A00001"));
    sim::add_adapter(bare);
    usb_dev_handle* h = open(0);
    char s[16];
    // Filling the buffer with a visible character makes sure that the NUL found by the string
    // comparisons was written by the call.
    std::memset(s, 'x', sizeof s);
    EXPECT_EQ(usb_get_string_simple(h, 3, s, sizeof s), 12);
    EXPECT_STREQ(s, "PB2026A00001");
    EXPECT_EQ(usb_get_string_simple(h, 3, s, 5), 4) << "buflen - 1 characters and a NUL";
    EXPECT_STREQ(s, "PB20");
    EXPECT_EQ(usb_get_string_simple(h, 2, s, sizeof s), sim::kErrIo) << "not the serial index";
    EXPECT_EQ(usb_get_string_simple(h, 3, s, 0), sim::kErrInvalid);
    usb_dev_handle* bare_h = open(1);
    // An adapter without a serial string fails for index 3 as well as for the index 0 its
    // descriptor gives.
    EXPECT_LT(usb_get_string_simple(bare_h, 3, s, sizeof s), 0);
    EXPECT_LT(usb_get_string_simple(bare_h, 0, s, sizeof s), 0);
}

// ---- unplug and handles ------------------------------------------------------------

TEST_F(Sim, UnplugAndReplug) {
    sim::add_adapter(adapter("A"));
    sim::add_adapter(adapter("B"));
    // These pointers are kept to show later which record survives the rescan and which one is
    // replaced.
    std::vector<struct usb_device*> before = scan();
    usb_dev_handle* h = open(0);
    ASSERT_NE(h, nullptr);
    // One byte is queued before the unplug, to show further down that it does not reach the device
    // after the replug.
    sim::queue_in(0, Endpoint::BulkIn, {1});
    sim::unplug(0);
    EXPECT_FALSE(sim::plugged(0));
    char s[16];
    EXPECT_EQ(write(h, {1, 2}), -19);
    EXPECT_EQ(read(h).first, -19);
    EXPECT_EQ(usb_claim_interface(h, 0), -19);
    EXPECT_EQ(usb_reset(h), -19);
    EXPECT_EQ(usb_get_string_simple(h, 3, s, sizeof s), -19);
    // A replugged adapter is a new device to the program: it needs a rescan and a new handle, as
    // it would on a real bus.
    sim::replug(0);
    EXPECT_TRUE(sim::plugged(0));
    EXPECT_EQ(write(h, {1, 2}), -19) << "old handles do not come back";
    EXPECT_EQ(usb_find_devices(), 2) << "one device gone, one new";
    std::vector<struct usb_device*> after = listed();
    ASSERT_EQ(after.size(), 2u);
    // A new record at a different address means that a program still holding the old pointer does
    // not reach the new device by accident. The adapter that stayed keeps its record.
    EXPECT_NE(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[0]->descriptor.idVendor, 0x0483);
    usb_dev_handle* h2 = usb_open(after[0]);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(read(h2).first, sim::kErrTimeout) << "unplugging dropped the queued bytes";
    // The dead handle still counts as open until the program closes it, so a leaked handle would
    // be found here.
    EXPECT_EQ(sim::open_handles(0), 2);
    EXPECT_EQ(usb_close(h), 0) << "closing is legitimate after the rescan freed its record";
    forget(h);
    EXPECT_EQ(usb_close(h2), 0);
    EXPECT_EQ(sim::open_handles(), 0);
    EXPECT_EQ(sim::handle_misuse(), 0);
}

TEST_F(Sim, HandleMisuseIsCounted) {
    sim::add_adapter({});
    sim::add_foreign_device(0x046d, 0xc077);
    std::vector<struct usb_device*> d = scan();
    // The handle is opened directly and not with open(), because the test closes it itself and
    // TearDown must leave it alone.
    usb_dev_handle* h = usb_open(d[0]);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sim::open_handles(0), 1);
    EXPECT_EQ(usb_close(h), 0);
    EXPECT_EQ(sim::handle_misuse(), 0);
    char buf[8] = {};
    EXPECT_EQ(usb_close(h), sim::kErrInvalid);
    EXPECT_EQ(usb_bulk_write(h, 0x02, buf, 1, 10), sim::kErrInvalid);
    EXPECT_EQ(usb_bulk_read(h, 0x82, buf, 8, 10), sim::kErrInvalid);
    EXPECT_EQ(usb_claim_interface(h, 0), sim::kErrInvalid);
    EXPECT_EQ(usb_get_string_simple(h, 3, buf, sizeof buf), sim::kErrInvalid);
    EXPECT_EQ(usb_reset(nullptr), sim::kErrInvalid);
    // The address of a plain int stands for a pointer that never was a handle. It has to be
    // recognised by its address alone, without reading what it points to as a handle.
    int not_a_handle = 0;
    EXPECT_EQ(usb_interrupt_read(reinterpret_cast<usb_dev_handle*>(&not_a_handle), 0x81, buf, 8, 10),
              sim::kErrInvalid);
    // A record that was not taken from the lists cannot be opened, even though it is a valid,
    // zeroed struct.
    struct usb_device fake {};
    EXPECT_EQ(usb_open(&fake), nullptr);
    // The eight are close, write, read, claim and get-string on the closed handle, the reset of a
    // null handle, the read through the int, and the open of the made-up record.
    EXPECT_EQ(sim::handle_misuse(), 8);

    usb_dev_handle* f = usb_open(d[1]);
    ASSERT_NE(f, nullptr) << "foreign devices open";
    // Transfers to a foreign device fail as an I/O error, which is a result of the device and not
    // misuse, so the counter stays at 8 below.
    EXPECT_EQ(usb_bulk_write(f, 0x02, buf, 1, 10), sim::kErrIo);
    EXPECT_EQ(usb_bulk_read(f, 0x82, buf, 8, 10), sim::kErrIo);
    // Without an argument the count covers foreign devices too; with an adapter number it covers
    // that adapter alone.
    EXPECT_EQ(sim::open_handles(), 1);
    EXPECT_EQ(sim::open_handles(0), 0);
    EXPECT_EQ(usb_close(f), 0);
    EXPECT_EQ(sim::handle_misuse(), 8);
    sim::clear_misuse();
    EXPECT_EQ(sim::handle_misuse(), 0);
}

TEST_F(Sim, ResetKeepsStaleRecordsAndHandlesSafe) {
    sim::add_adapter({});
    usb_dev_handle* h = open();
    // The old records are fetched before the reset so that they can be looked at afterwards
    // without a rescan.
    std::vector<struct usb_device*> d = listed();
    sim::reset();
    sim::add_adapter(adapter("NEW"));
    EXPECT_EQ(sim::open_handles(), 0) << "handles of an earlier bench are not counted";
    EXPECT_EQ(write(h, {1}), -19);
    EXPECT_EQ(d[0]->descriptor.idVendor, 0x0483) << "not freed before a rescan";
    // A record of a device that has gone can still be opened as long as it is listed, and the
    // handle then fails with -9 at its first real use.
    usb_dev_handle* stale = usb_open(d[0]);
    ASSERT_NE(stale, nullptr) << "gone from the bus, not from the lists";
    EXPECT_EQ(usb_claim_interface(stale, 0), -9);
    EXPECT_EQ(usb_close(stale), 0);
    EXPECT_EQ(usb_close(h), 0) << "closing it is still legitimate";
    forget(h);
    EXPECT_EQ(sim::handle_misuse(), 0);
}

// usb_find_devices frees the records of devices that have left the bus, as
// libusb 0.1 does; the simulator poisons them and counts each later use.
TEST_F(Sim, RescanFreesTheRecordsOfDevicesThatLeft) {
    // The second adapter stays plugged in throughout and serves as the control: its record must
    // come through the rescan unharmed.
    sim::add_adapter(adapter("A"));
    sim::add_adapter(adapter("B"));
    std::vector<struct usb_device*> d = scan();
    usb_dev_handle* h = usb_open(d[0]);
    ASSERT_NE(h, nullptr);
    sim::unplug(0);
    EXPECT_EQ(d[0]->descriptor.idVendor, 0x0483) << "kept until the program rescans";
    EXPECT_EQ(usb_find_devices(), 1);
    // The freed record is overwritten completely with 0x6B, so a program that reads on gets values
    // that stand out instead of plausible old ones.
    const Bytes poison(sizeof(struct usb_device), 0x6B);
    EXPECT_EQ(std::memcmp(d[0], poison.data(), poison.size()), 0);
    EXPECT_EQ(d[1]->descriptor.idVendor, 0x0483) << "a device still there keeps its record";
    EXPECT_EQ(sim::handle_misuse(), 0);

    char buf[16];
    EXPECT_EQ(usb_open(d[0]), nullptr);
    EXPECT_EQ(usb_claim_interface(h, 0), -22);
    EXPECT_EQ(write(h, {1}), -22);
    EXPECT_EQ(read(h).first, -22);
    EXPECT_EQ(usb_reset(h), -22);
    EXPECT_EQ(usb_get_string_simple(h, 3, buf, sizeof buf), -22);
    EXPECT_EQ(usb_device(h), nullptr);
    // The seven are the open of the freed record and six calls through h: claim, write, read,
    // reset, get-string and usb_device. The close that follows is not among them.
    EXPECT_EQ(sim::handle_misuse(), 7);
    EXPECT_EQ(usb_close(h), 0) << "closing only gives up the handle";
    EXPECT_EQ(sim::handle_misuse(), 7);
    sim::clear_misuse();

    usb_dev_handle* b = usb_open(d[1]);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(usb_close(b), 0);
}

// Every call but usb_close through a handle that cannot reach its device:
// -9 when there was no device node to open, -19 when the device left after.
TEST_F(Sim, HandlesThatCannotReachTheDevice) {
    // before_open and after_open place the event on either side of usb_open, since that side
    // decides the code. Plain function pointers are enough because the lambdas capture nothing.
    struct Case {
        const char* name;
        void (*before_open)();
        void (*after_open)();
        int code;
    };
    const std::vector<Case> cases = {
        {"unplugged, still in the lists", [] { sim::unplug(0); }, [] {}, -9},
        {"open denied", [] { sim::deny_open(0); }, [] {}, -9},
        {"unplugged after the open", [] {}, [] { sim::unplug(0); }, -19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::reset();
        sim::add_adapter(adapter("A"));
        std::vector<struct usb_device*> d = scan();
        c.before_open();
        usb_dev_handle* h = usb_open(d[0]);
        ASSERT_NE(h, nullptr);
        c.after_open();
        char buf[64] = {};
        // Elements of a braced list are evaluated from left to right, so the calls run in the
        // order written.
        const std::vector<int> got = {
            usb_claim_interface(h, 0),
            usb_release_interface(h, 0),
            usb_bulk_write(h, 0x02, buf, 8, 100),
            usb_bulk_read(h, 0x82, buf, 8, 100),
            usb_interrupt_write(h, 0x01, buf, 8, 100),
            usb_interrupt_read(h, 0x81, buf, 8, 100),
            usb_reset(h),
            usb_get_string_simple(h, 3, buf, sizeof buf),
            usb_get_string(h, 3, 0x0409, buf, sizeof buf),
            usb_set_configuration(h, 1),
        };
        // One code has to come back from the whole list, including the calls that would otherwise
        // wait for data.
        EXPECT_EQ(got, std::vector<int>(got.size(), c.code));
        EXPECT_EQ(sim::now_us(), 0u) << "they fail at once";
        EXPECT_EQ(sim::open_handles(0), 1);
        EXPECT_EQ(usb_close(h), 0);
        EXPECT_EQ(sim::open_handles(0), 0);
    }

    // Denied opens are counted like failed ones, which still give no handle.
    sim::reset();
    sim::add_adapter(adapter("A"));
    std::vector<struct usb_device*> d = scan();
    // Both faults are armed for one open each. The first open meets the failure and gives no
    // handle, the second gets a handle that fails with -9, and the third works.
    sim::fail_open(0);
    sim::deny_open(0);
    std::vector<int> claims;
    for (int i = 0; i < 3; ++i) {
        usb_dev_handle* h = usb_open(d[0]);
        claims.push_back(h ? usb_claim_interface(h, 0) : 1);
        if (h) usb_close(h);
    }
    EXPECT_EQ(claims, (std::vector<int>{1, -9, 0})) << "1: no handle";
    EXPECT_EQ(sim::handle_misuse(), 0);
}

// An interface claimed through one handle is busy for the other handles of
// the device until it is released or its handle closed.
TEST_F(Sim, AnInterfaceBelongsToOneHandleAtATime) {
    sim::add_adapter(adapter("A"));
    sim::add_adapter(adapter("B"));
    std::vector<struct usb_device*> d = scan();
    // Two handles on the same device and one on another separate the two questions: who holds the
    // interface, and of which device.
    usb_dev_handle* first = usb_open(d[0]);
    usb_dev_handle* second = usb_open(d[0]);
    usb_dev_handle* other = usb_open(d[1]);
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(usb_claim_interface(first, 0), 0);
    EXPECT_EQ(usb_claim_interface(first, 0), 0) << "again through the same handle";
    EXPECT_EQ(usb_claim_interface(second, 0), -16);
    EXPECT_EQ(usb_claim_interface(other, 0), 0) << "another device";
    EXPECT_EQ(usb_release_interface(first, 0), 0);
    EXPECT_EQ(usb_claim_interface(second, 0), 0) << "released";
    EXPECT_EQ(usb_claim_interface(first, 0), -16);
    // The second handle is closed without a release first, so the claim that follows depends on
    // the close giving the interface up.
    EXPECT_EQ(usb_close(second), 0);
    EXPECT_EQ(usb_claim_interface(first, 0), 0) << "closing gave it up";
    EXPECT_EQ(usb_close(first), 0);
    EXPECT_EQ(usb_close(other), 0);
}

// ---- device models, events and the clocks ----------------------------------------

// Answers 0x0200 with status 6 at once and, payload[0] ms later, with a
// reply frame carrying the payload back.
class EchoModel final : public sim::Model {
public:
    static constexpr const char* kFamily = "echo";
    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override { return message == 0x0200; }
    void on_frame(sim::AdapterPort& port, const sim::Frame& f) override {
        port.send_status(6);
        // The multiplication is done in 64 bits and turns milliseconds into the microseconds of
        // the clock: a first byte of 5 gives 5000. An empty payload has no first byte to read and
        // means no delay.
        const uint64_t delay = f.payload.empty() ? 0 : f.payload[0] * uint64_t{1000};
        // The event runs after on_frame has returned, so it keeps its own copy of the payload and
        // does not refer to the frame.
        port.schedule(port.now_us() + delay,
                      [payload = f.payload](sim::AdapterPort& p) { p.send_reply(0x0201, 2, payload, false); });
    }
    // Counting the resets lets a test tell that the reset reached the model, apart from what it
    // did to the queues.
    void on_reset(sim::AdapterPort&) override { ++resets; }
    int resets = 0;
};

class Models : public Sim {
protected:
    void SetUp() override {
        // Replaces the set-up of the base. The adapter is staged with its model already attached,
        // which lets the fixture hand in a model defined in this program.
        std::vector<sim::detail::StagedAdapter> staged(1);
        staged[0].models.push_back(std::make_unique<EchoModel>());
        sim::detail::install_bench(true, std::move(staged), {});
        h_ = open();
        ASSERT_NE(h_, nullptr);
    }
    usb_dev_handle* h_ = nullptr;
};

TEST_F(Models, FramesReachTheModelAndEventsRunWhileReadsWait) {
    ASSERT_NE(sim::model<EchoModel>(0), nullptr);
    EXPECT_EQ(sim::find_model(0, "i2c"), nullptr);
    ASSERT_EQ(write(h_, frame(0x0200, 0, {5})), 8);
    // The status is ready as soon as the write returns, so this read does not move the clock.
    EXPECT_EQ(read(h_), (std::pair<int, Bytes>{1, {6}}));
    EXPECT_EQ(sim::now_us(), 0u);
    // The reply has the 7-byte header, with identifier 0x0201, packet number 2 and size 1,
    // followed by the byte 5. The read was allowed 1000 ms but ends as soon as the reply is there.
    EXPECT_EQ(read(h_, 512, 0x82, 1000), (std::pair<int, Bytes>{8, {0, 0, 2, 1, 2, 0, 1, 5}}));
    EXPECT_EQ(sim::now_us(), 5000u) << "the clock stops at the event that answered";

    // Sent at 5 ms with a delay of 200 ms, so the reply is due at 205 ms. The first waiting read
    // gives up at 105 ms; the second has its limit at exactly 205 ms and still receives the reply.
    ASSERT_EQ(write(h_, frame(0x0200, 0, {200})), 8);
    EXPECT_EQ(read(h_).first, 1);
    EXPECT_EQ(read(h_, 512, 0x82, 100).first, sim::kErrTimeout);
    EXPECT_EQ(sim::now_us(), 105000u) << "an empty endpoint costs the whole timeout";
    EXPECT_EQ(read(h_, 512, 0x82, 100).first, 8);
    EXPECT_EQ(sim::now_us(), 205000u);
}

TEST_F(Models, UsbResetDropsPendingWork) {
    // Three things are pending when the reset comes: an unread status, a scheduled reply and a
    // frame of which 5 bytes have arrived.
    ASSERT_EQ(write(h_, frame(0x0200, 0, {5})), 8);
    ASSERT_EQ(write(h_, Bytes{0, 0, 2, 0, 0}), 5) << "an unfinished frame";
    EXPECT_EQ(usb_reset(h_), 0);
    EXPECT_EQ(sim::model<EchoModel>(0)->resets, 1);
    EXPECT_EQ(read(h_, 512, 0x82, 1000).first, sim::kErrTimeout) << "status and the scheduled reply are gone";
    // If the 5 bytes had stayed in the decoder, they would be taken as the beginning of this
    // request and it would not be recognised.
    ASSERT_EQ(write(h_, frame(0x0104, 0, {})), 7) << "decoding starts afresh";
    EXPECT_EQ(read(h_).first, 512);
}

TEST_F(Models, SleepsAndAdvanceRunEvents) {
    ASSERT_EQ(write(h_, frame(0x0200, 0, {3})), 8);
    EXPECT_EQ(read(h_).first, 1);
    // Clearing the log also sets the sum of the slept time back to zero, as the check further down
    // confirms.
    sim::clear_log();
    EXPECT_EQ(usleep(1500), 0);
    EXPECT_EQ(sim::now_us(), 1500u);
    EXPECT_EQ(sleep(2), 0u);
    // The second sleep adds its 2,000,000 microseconds to the 1500 of the first. The reply due at
    // 3000 falls inside it.
    EXPECT_EQ(sim::now_us(), 2001500u);
    EXPECT_EQ(sim::slept_us(), 2001500u);
    const std::vector<sim::LogEntry> log = sim::log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].op, Op::Sleep);
    // For a sleep, the timeout field of the log entry holds the length in microseconds, also when
    // it was asked for in seconds.
    EXPECT_EQ(log[0].timeout, 1500);
    EXPECT_EQ(log[1].timeout, 2000000);
    EXPECT_EQ(read(h_, 512, 0x82, 0).first, 8) << "the event ran during the sleep";
    sim::clear_log();
    EXPECT_EQ(sim::slept_us(), 0u);

    ASSERT_EQ(write(h_, frame(0x0200, 0, {10})), 8);
    EXPECT_EQ(read(h_).first, 1);
    // The first payload byte is 10, so the reply is due after 10000 microseconds; this stops one
    // short of it.
    sim::advance_us(9999);
    // The raw byte marks the state of the queue. Had the reply been sent too early, it would be
    // ahead of this byte and the read would return it.
    sim::with_port(0, [](sim::AdapterPort& p) { p.send_raw({0x42}); });
    EXPECT_EQ(read(h_, 1, 0x82, 0), (std::pair<int, Bytes>{1, {0x42}})) << "the reply is still due";
    sim::advance_us(1);
    EXPECT_EQ(read(h_, 512, 0x82, 0).first, 8);
}

TEST_F(Models, LogRecordsEachCall) {
    sim::clear_log();
    ASSERT_EQ(write(h_, frame(0x0200, 0, {})), 7);
    EXPECT_EQ(read(h_, 64, 0x82, 250).first, 1);
    // The echoed payload is empty, so the reply consists of the 7-byte header. With no delay it is
    // there without the clock moving.
    EXPECT_EQ(read(h_, 64, 0x82, 250).first, 7);
    EXPECT_EQ(read(h_, 64, 0x82, 250).first, sim::kErrTimeout);
    const std::vector<sim::LogEntry> log = sim::log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].op, Op::BulkWrite);
    EXPECT_EQ(log[0].adapter, 0);
    EXPECT_EQ(log[0].endpoint, 0x02);
    EXPECT_EQ(log[0].size, 7);
    EXPECT_EQ(log[0].timeout, 100);
    EXPECT_EQ(log[0].result, 7);
    EXPECT_EQ(log[0].data, frame(0x0200, 0, {}));
    EXPECT_EQ(log[1].op, Op::BulkRead);
    EXPECT_EQ(log[1].endpoint, 0x82);
    EXPECT_EQ(log[1].size, 64);
    EXPECT_EQ(log[1].data, (Bytes{6}));
    EXPECT_EQ(log[3].result, sim::kErrTimeout);
    // The read began at 0 and gave up after its 250 ms, so an entry carries the time at which the
    // call ended.
    EXPECT_EQ(log[3].time_us, 250000u);
    sim::set_logging(false);
    EXPECT_EQ(read(h_, 64, 0x82, 250).first, sim::kErrTimeout);
    // The read took place as usual; with logging off the four earlier entries remain and no new
    // one is added.
    EXPECT_EQ(sim::log().size(), 4u);
    EXPECT_STREQ(sim::op_name(Op::BulkRead), "bulk_read");
}

// A time-out of 0 waits without a limit; a negative one has run out already.
TEST_F(Models, ZeroTimeoutWaitsAndNegativeExpires) {
    ASSERT_EQ(write(h_, frame(0x0200, 0, {5})), 8);
    EXPECT_EQ(read(h_, 512, 0x82, -1), (std::pair<int, Bytes>{1, {6}})) << "what is there is taken";
    EXPECT_EQ(read(h_, 512, 0x82, -1).first, -110) << "the reply is 5 ms away";
    // The two reads with a negative limit have not moved the clock, so the reply is still a full 5
    // ms away for the next one.
    EXPECT_EQ(sim::now_us(), 0u);
    EXPECT_EQ(read(h_, 512, 0x82, 0).first, 8);
    EXPECT_EQ(sim::now_us(), 5000u) << "waited for the reply";
    // With a virtual clock and no event pending, nothing could end an unlimited wait, so the call
    // returns instead of hanging.
    EXPECT_EQ(read(h_, 512, 0x82, 0).first, -110) << "nothing left that could answer";
    // The count covers the two reads that follow, one with a negative limit and one with none.
    sim::inject(0, {Endpoint::BulkIn, FaultKind::Timeout, 2, 0});
    EXPECT_EQ(read(h_, 512, 0x82, -1000).first, -110);
    EXPECT_EQ(read(h_, 512, 0x82, 0).first, -110);
    EXPECT_EQ(sim::now_us(), 5000u) << "injected time-outs without a positive limit take no time";
}

class RealClock : public Sim {
protected:
    void SetUp() override {
        Sim::SetUp();
        sim::add_adapter({});
        // The clock is switched before the first libusb call, so these tests wait in real time
        // throughout. Their upper limits are wide to allow for a slow machine.
        sim::use_virtual_clock(false);
        h_ = open();
        ASSERT_NE(h_, nullptr);
    }
    // Uses the steady clock, which does not jump when the time of day is set.
    static double ms_since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    }
    usb_dev_handle* h_ = nullptr;
};

TEST_F(RealClock, ReadsWaitForOtherThreads) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read(h_, 64, 0x82, 40).first, sim::kErrTimeout);
    // The limit is a little below the 40 ms asked for, to leave room for rounding.
    EXPECT_GE(ms_since(t0), 39.0);

    // Timed from before the producer starts: its sleeps count from there.
    t0 = std::chrono::steady_clock::now();
    std::thread producer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sim::queue_in(0, Endpoint::BulkIn, {1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The event is scheduled about 60 ms after the start and due 20 ms later, at about 80 ms.
        // No call is made when it falls due, so the waiting read has to wake up for it by itself.
        sim::with_port(0, [](sim::AdapterPort& p) {
            p.schedule(p.now_us() + 20000, [](sim::AdapterPort& q) { q.send_status(9); });
        });
    });
    EXPECT_EQ(read(h_, 64, 0x82, 5000), (std::pair<int, Bytes>{2, {1, 2}}));
    EXPECT_EQ(read(h_, 64, 0x82, 5000), (std::pair<int, Bytes>{1, {9}})) << "a due event wakes the reader";
    // The two sleeps and the delay add up to 80 ms, and 75 leaves some tolerance. The upper limit
    // is below the 5000 ms of a read, so a read that slept to its end would be noticed.
    EXPECT_GE(ms_since(t0), 75.0);
    EXPECT_LT(ms_since(t0), 4000.0);
    producer.join();
}

TEST_F(RealClock, UnplugEndsAWaitingRead) {
    std::thread t([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sim::unplug(0);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read(h_, 64, 0x82, 5000), (std::pair<int, Bytes>{0, {}})) << "0 bytes, not an error";
    // Well below the 5 seconds the read was given, so it was the unplug that ended it.
    EXPECT_LT(ms_since(t0), 4000.0);
    t.join();
    // The interrupted read ended with 0 bytes; a read begun after the unplug gets the error.
    EXPECT_EQ(read(h_, 64, 0x82, 5000).first, -19);
}

TEST_F(RealClock, SleepsTakeRealTime) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(usleep(20000), 0);
    EXPECT_GE(ms_since(t0), 19.0);
    // The sum holds the time asked for, exactly 20000, while the clock shows what really passed
    // and is compared with a lower limit.
    EXPECT_EQ(sim::slept_us(), 20000u);
    EXPECT_GE(sim::now_us(), 19000u);
}

TEST_F(RealClock, ZeroTimeoutWaitsAndNegativeExpires) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read(h_, 64, 0x82, -1).first, -110);
    // The limit is generous because the point is that the call returns at all without data, not
    // how fast.
    EXPECT_LT(ms_since(t0), 1000.0);
    std::thread producer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sim::queue_in(0, Endpoint::BulkIn, {7});
    });
    // Measured from after the thread was started, so part of its 50 ms may have gone already; 45
    // allows for that.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read(h_, 64, 0x82, 0), (std::pair<int, Bytes>{1, {7}}));
    EXPECT_GE(ms_since(t0), 45.0);
    producer.join();
}

// ---- holds -------------------------------------------------------------------------

// A call blocked in a hold leaves the bench lock free: the other adapter's
// transfers, and other calls on the held adapter, run meanwhile.
TEST_F(Sim, AHeldCallBlocksOnlyItself) {
    sim::add_adapter(adapter("A"));
    sim::add_adapter(adapter("B"));
    std::vector<struct usb_device*> d = scan();
    usb_dev_handle* a = usb_open(d[0]);
    usb_dev_handle* b = usb_open(d[1]);
    ASSERT_TRUE(a && b);
    // A bulk write is not among the operations that can be held, and adapter 2 does not exist,
    // since the two adapters here are 0 and 1.
    EXPECT_THROW(sim::hold_next(0, Op::BulkWrite), std::invalid_argument);
    EXPECT_THROW(sim::hold_next(2, Op::Open), std::out_of_range);

    // call gets both an open handle and a device record, because the open and close cases need a
    // handle of their own while the others work on the shared one.
    struct Case {
        Op op;
        int (*call)(usb_dev_handle* a, struct usb_device* dev);
        int want;
    };
    const std::vector<Case> cases = {
        {Op::Open, [](usb_dev_handle*, struct usb_device* dev) { return usb_close(usb_open(dev)); }, 0},
        {Op::Reset, [](usb_dev_handle* h, struct usb_device*) { return usb_reset(h); }, 0},
        {Op::GetString,
         [](usb_dev_handle* h, struct usb_device*) {
             char s[8];
             return usb_get_string_simple(h, 3, s, sizeof s);
         },
         1},
        {Op::Close, [](usb_dev_handle*, struct usb_device* dev) { return usb_close(usb_open(dev)); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::op_name(c.op));
        sim::hold_next(0, c.op);
        // 99 is returned by none of the calls, so it shows that the thread is still inside its
        // call.
        std::atomic<int> result{99};
        std::thread caller([&] { result = c.call(a, d[0]); });
        const auto t0 = std::chrono::steady_clock::now();
        // The loop waits until the thread has really reached the hold. The limit of 5 seconds
        // turns a hold that is not reached into a failed check instead of a test that hangs.
        while (!sim::held(0) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(sim::held(0));
        EXPECT_EQ(write(b, frame(0x0104, 0, {})), 7);
        EXPECT_EQ(read(b).first, 512) << "the other adapter's transfers run";
        char s[8];
        // A hold stops the one call that ran into it. In the get-string case this is even the same
        // call on the same handle, and it still passes.
        EXPECT_EQ(usb_get_string_simple(a, 3, s, sizeof s), 1) << "other calls on this adapter run";
        EXPECT_EQ(result.load(), 99);
        EXPECT_TRUE(sim::held(0));
        // The release has to come before the join, because the thread cannot end while its call is
        // held.
        sim::release_hold(0);
        caller.join();
        EXPECT_FALSE(sim::held(0));
        EXPECT_EQ(result.load(), c.want);
    }

    // A hold no call reached is disarmed by the release; and a hold is for one call.
    const auto t0 = std::chrono::steady_clock::now();
    // The hold is armed and released before a call meets it. If the release did not disarm it, the
    // open below would block.
    sim::hold_next(0, Op::Open);
    sim::release_hold(0);
    EXPECT_EQ(usb_close(usb_open(d[0])), 0);
    sim::hold_next(0, Op::Open);
    std::thread caller([&] { usb_close(usb_open(d[0])); });
    while (!sim::held(0) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim::release_hold(0);
    caller.join();
    // The hold was used up by the call in the thread, so this open passes without a release.
    EXPECT_EQ(usb_close(usb_open(d[0])), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "no call waited out the 10 s";
    EXPECT_EQ(usb_close(a), 0);
    EXPECT_EQ(usb_close(b), 0);
}

// ---- bench files -------------------------------------------------------------------

TEST_F(Sim, BenchTextDescribesAdaptersAndForeignDevices) {
    sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026A00001"
product = "Pelbin USB Adapter"
firmware = [1, 2, 0, 0]
hardware = [2, 1, 0, 0]
[[adapters]]
serial = "PB2026A00002"
board_serial = "BOARD2"
serial_string = false
bus = 2
[[foreign]]
vendor = 0x046d
product = 0xc077
)");
    EXPECT_TRUE(sim::virtual_clock());
    ASSERT_EQ(sim::adapter_count(), 2);
    const sim::AdapterSettings& a = sim::adapter_settings(0);
    EXPECT_EQ(a.serial, "PB2026A00001");
    EXPECT_EQ(a.product_name, "Pelbin USB Adapter");
    EXPECT_EQ(a.firmware, (std::array<uint8_t, 4>{1, 2, 0, 0}));
    EXPECT_EQ(a.hardware, (std::array<uint8_t, 4>{2, 1, 0, 0}));
    EXPECT_EQ(a.bus, 1);
    const sim::AdapterSettings& b = sim::adapter_settings(1);
    // The second adapter sets its board serial and drops its serial string, two settings that are
    // independent of the serial itself.
    EXPECT_EQ(b.board_serial, "BOARD2");
    EXPECT_FALSE(b.has_serial_string);
    EXPECT_EQ(b.bus, 2);
    std::vector<struct usb_device*> d = scan();
    // Two adapters and one foreign device. The foreign one names no bus and is listed on bus 1,
    // ahead of the adapter on bus 2.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1]->descriptor.idVendor, 0x046d) << "bus 1 first, then bus 2";
    EXPECT_EQ(d[1]->descriptor.idProduct, 0xc077);
    EXPECT_EQ(d[2]->descriptor.iSerialNumber, 0);

    // Loading a bench replaces the old one as a whole, including the choice of clock, so one
    // adapter is left and the virtual clock is off.
    sim::load_bench_text("[[adapters]]\n");
    EXPECT_FALSE(sim::virtual_clock()) << "the real clock is the default of bench files";
    EXPECT_EQ(sim::adapter_count(), 1);
}

TEST_F(Sim, BenchTextErrorsNameOriginLineAndReason) {
    struct Case {
        const char* text;
        const char* want;  // the message starts with "bench.toml:" and contains this
    };
    // An error about a value or an unknown key names the line it stands on. A missing key has no
    // line of its own, so the line of the table header is given instead.
    const std::vector<Case> cases = {
        {"clock = \"fast\"", ":1: clock must be \"real\" or \"virtual\""},
        {"colour = 1", ":1: unknown key \"colour\""},
        {"[[adapters]]\nserial = 5", ":2: serial must be a string"},
        {"[[adapters]]\nfirmware = [1, 2, 3]", ":2: firmware must be an array of 4 bytes"},
        {"[[adapters]]\n\nhardware = [1, 2, 3, 256]", ":3: hardware bytes must be 0..255"},
        {"[[adapters]]\nbus = 0", ":2: bus must be 1..999"},
        {"[[adapters]]\nserial_string = 1", ":2: serial_string must be true or false"},
        {"[[adapters]]\nboard_serial = \"1234567890123\"", ":2: board_serial must be at most 12 bytes"},
        {"[[adapters]]\n[[adapters]]\nshape = \"round\"", ":3: adapters[1]: unknown key \"shape\""},
        {"[[adapters]]\n[adapters.nosuch]\nmode = 1", ":2: adapters[0]: no device family \"nosuch\""},
        {"[adapters]\nserial = \"A\"", ":1: adapters must be an array of tables"},
        {"[[foreign]]\nvendor = 1", ":1: foreign[0] needs vendor and product"},
        {"[[foreign]]\nvendor = 0x10000\nproduct = 1", ":2: vendor must be 0..65535"},
        {"[[foreign]]\nvendor = 1\nproduct = 2\nclass = 3", ":4: foreign[0]: unknown key \"class\""},
        {"[[adapters]\n", ":1: "},
        {"x = \n", ":1: "},
        // faults
        {"[[adapters]]\n[[adapters.faults]]\nendpoint = \"bulk_in\"", ":2: adapters[0].faults[0] needs a kind"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = 3", ":3: adapters[0].faults[0]: kind must be a string"},
        {"[[adapters]]\n[[adapters.faults]]\nendpoint = \"bulk_in\"\nkind = \"slow\"",
         ":4: adapters[0].faults[0]: kind must be one of timeout, io_error, error, short, long, open"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"timeout\"\nendpoint = \"ep3\"",
         ":4: adapters[0].faults[0]: endpoint must be bulk_out, bulk_in, int_out or int_in, not \"ep3\""},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"timeout\"",
         ":2: adapters[0].faults[0]: kind \"timeout\" needs an endpoint"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"open\"\nendpoint = \"bulk_in\"",
         ":4: adapters[0].faults[0]: kind \"open\" takes no endpoint"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"claim\"\narg = 1",
         ":4: adapters[0].faults[0]: kind \"claim\" takes no arg"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"io_error\"\nendpoint = \"int_in\"\narg = 1",
         ":5: adapters[0].faults[0]: kind \"io_error\" takes no arg"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"timeout\"\nendpoint = \"bulk_in\"\ncount = 0",
         ":5: adapters[0].faults[0]: count must be 1..1000000"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"serial\"\ncount = 1.5",
         ":4: adapters[0].faults[0]: count must be an integer"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"long\"\nendpoint = \"bulk_out\"\narg = 2",
         ":2: adapters[0].faults[0]: a long fault applies to IN endpoints only"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"error\"\nendpoint = \"bulk_in\"",
         ":2: adapters[0].faults[0]: kind \"error\" needs arg"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"error\"\nendpoint = \"bulk_in\"\narg = 5",
         ":5: adapters[0].faults[0]: arg must be -4095..-1"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"short\"\nendpoint = \"bulk_in\"\narg = -1",
         ":5: adapters[0].faults[0]: arg must be 0..65536"},
        {"[[adapters]]\n[[adapters.faults]]\nkind = \"open\"\nwhen = 1",
         ":4: adapters[0].faults[0]: unknown key \"when\""},
        {"[[adapters]]\n[[adapters]]\n[adapters.faults]\nkind = \"open\"",
         ":3: adapters[1].faults must be an array of tables ([[adapters.faults]])"},
        // schedule
        {"[[adapters]]\n[[adapters.schedule]]\nat_ms = 5", ":2: adapters[0].schedule[0] needs at_ms and action"},
        {"[[adapters]]\n[[adapters.schedule]]\nat_ms = 5\naction = \"explode\"",
         ":4: adapters[0].schedule[0]: action must be \"unplug\" or \"replug\", not \"explode\""},
        {"[[adapters]]\n[[adapters.schedule]]\nat_ms = -1\naction = \"unplug\"",
         ":3: adapters[0].schedule[0]: at_ms must be 0..2147483647"},
        {"[[adapters]]\n[[adapters.schedule]]\nat_ms = \"2s\"\naction = \"unplug\"",
         ":3: adapters[0].schedule[0]: at_ms must be an integer"},
        {"[[adapters]]\n[[adapters.schedule]]\nat = 5", ":3: adapters[0].schedule[0]: unknown key \"at\""},
        {"[[adapters]]\nschedule = 5", ":2: adapters[0].schedule must be an array of tables ([[adapters.schedule]])"},
    };
    // This adapter is there to be preserved: after the long row of rejected texts it must still be
    // the whole bench.
    sim::add_adapter(adapter("KEEP"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            sim::load_bench_text(c.text, "bench.toml");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            // The message must begin with the origin given to the loader; the second check looks
            // for the line number and reason behind it.
            EXPECT_EQ(msg.rfind("bench.toml:", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
        }
    }
    ASSERT_EQ(sim::adapter_count(), 1) << "a failed load leaves the bench alone";
    EXPECT_EQ(sim::adapter_settings(0).serial, "KEEP");
}

TEST_F(Sim, BenchFiles) {
    EXPECT_THROW(sim::load_bench_file("/nonexistent/bench.toml"), std::runtime_error);
    try {
        // A directory can be opened like a file on some systems, so it gets a message of its own.
        sim::load_bench_file(testing::TempDir());
        ADD_FAILURE() << "a directory loaded as a bench";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is a directory"), std::string::npos) << e.what();
    }
    sim::load_bench_file(PELBIN_SIM_DEFAULT_BENCH);
    EXPECT_FALSE(sim::virtual_clock());
    ASSERT_EQ(sim::adapter_count(), 2);
    EXPECT_EQ(sim::adapter_settings(0).serial, "PB2026A00001");
    EXPECT_EQ(sim::adapter_settings(1).serial, "PB2026A00002");
    EXPECT_NE(sim::adapter_settings(0).firmware, sim::adapter_settings(1).firmware);
    // The two adapters and a foreign device, which adapter_count() does not include.
    EXPECT_EQ(scan().size(), 3u);
    auto* i2c = sim::model<sim::I2cModel>(0);
    ASSERT_NE(i2c, nullptr);
    // The two kinds of device start differently: an EEPROM with 0xFF in each byte, registers with
    // 0.
    EXPECT_EQ(i2c->memory(0, 0x50), Bytes(256, 0xFF)) << "an erased 256-byte EEPROM";
    EXPECT_EQ(i2c->memory(0, 0x48), Bytes(16, 0));
    EXPECT_THROW(sim::model<sim::I2cModel>(1)->memory(0, 0x50), std::out_of_range) << "adapter 1 has no devices";
}

// Every bench file shipped in sim/benches loads; the unplug example does what it says.
TEST_F(Sim, ShippedBenchFilesLoad) {
    // The directory is taken from the path of the default bench, so new bench files next to it are
    // tested without a change here.
    const std::filesystem::path dir = std::filesystem::path(PELBIN_SIM_DEFAULT_BENCH).parent_path();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".toml") continue;
        names.push_back(entry.path().filename().string());
        SCOPED_TRACE(names.back());
        EXPECT_NO_THROW(sim::load_bench_file(entry.path().string()));
        EXPECT_GE(scan().size(), 1u);
    }
    // The loop above would also pass over a directory with other contents, so the files that have
    // to be there are asked for by name.
    for (const char* want : {"default.toml", "faults.toml", "unplug.toml"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

    sim::load_bench_file((dir / "unplug.toml").string());
    // Loading sets the clock the file asks for, so the switch to virtual time has to come after
    // it; otherwise the sleeps below would take five real seconds.
    sim::use_virtual_clock(true);
    ASSERT_EQ(sim::adapter_count(), 2);
    // The test depends on the unplug being due by 2.1 seconds and the replug after that but by 5.1
    // seconds, the sum of both sleeps.
    EXPECT_EQ(usleep(2100000), 0);
    EXPECT_FALSE(sim::plugged(0));
    EXPECT_TRUE(sim::plugged(1));
    EXPECT_EQ(usleep(3000000), 0);
    EXPECT_TRUE(sim::plugged(0));
}

// ---- faults and schedules of bench files ---------------------------------------------

TEST_F(Sim, BenchFileFaultsTakeEffect) {
    // Names the call a case repeats. The three that open a device inside the loop are told apart
    // by what they report: whether a handle came, what a claim on it gives, or what closing it
    // gives.
    enum class Do { BulkRead, IntRead, BulkWrite, IntWrite, Open, OpenClaim, Claim, Close, Serial };
    struct Case {
        const char* faults;  // [[adapters.faults]] entries of adapter 1
        Do op;
        std::vector<int> results;  // of successive calls on adapter 1; the last one is the clean result
    };
    const std::vector<Case> cases = {
        {"endpoint = \"bulk_in\"\nkind = \"timeout\"\ncount = 2",
         Do::BulkRead,
         {sim::kErrTimeout, sim::kErrTimeout, 8}},
        {"endpoint = \"bulk_in\"\nkind = \"io_error\"", Do::BulkRead, {sim::kErrIo, 8}},
        {"endpoint = \"bulk_in\"\nkind = \"error\"\narg = -32", Do::BulkRead, {-32, 8}},
        {"endpoint = \"bulk_in\"\nkind = \"short\"\narg = 3", Do::BulkRead, {3, 8}},
        {"endpoint = \"bulk_in\"\nkind = \"long\"\narg = 2", Do::BulkRead, {10, 8}},
        {"endpoint = \"bulk_in\"\nkind = \"timeout\"\n[[adapters.faults]]\nendpoint = \"bulk_in\"\nkind = "
         "\"short\"\narg = 1",
         Do::BulkRead,
         {sim::kErrTimeout, 1, 8}},
        {"endpoint = \"bulk_out\"\nkind = \"short\"\narg = 4", Do::BulkWrite, {4, 7}},
        {"endpoint = \"int_out\"\nkind = \"io_error\"\ncount = 2", Do::IntWrite, {sim::kErrIo, sim::kErrIo, 8}},
        {"endpoint = \"int_in\"\nkind = \"timeout\"", Do::IntRead, {sim::kErrTimeout, 8}},
        {"endpoint = \"bulk_out\"\nkind = \"timeout\"", Do::BulkRead, {8}},
        {"kind = \"open\"\ncount = 2", Do::Open, {0, 0, 1}},
        {"kind = \"claim\"", Do::Claim, {sim::kErrBusy, 0}},
        {"kind = \"close\"", Do::Close, {sim::kErrIo, 0}},
        {"kind = \"serial\"\ncount = 3", Do::Serial, {sim::kErrIo, sim::kErrIo, sim::kErrIo, 1}},
        {"kind = \"open\"\n[[adapters.faults]]\nkind = \"open\"", Do::Open, {0, 0, 1}},
        {"kind = \"deny_open\"\ncount = 2", Do::OpenClaim, {-9, -9, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        // The faults header is part of the common text, so a case begins with the keys of its
        // first fault. It follows the second adapter and therefore belongs to that one.
        sim::load_bench_text(
            std::string("clock = \"virtual\"\n[[adapters]]\nserial = \"A\"\n[[adapters]]\nserial = \"B\"\n"
                        "[[adapters.faults]]\n") +
            c.faults + "\n");
        const std::vector<struct usb_device*> devs = scan();
        ASSERT_EQ(devs.size(), 2u);
        // Adapter 0 has no faults; adapter 1 fails as listed.
        for (int id : {0, 1}) {
            const bool opens = c.op == Do::Open || c.op == Do::OpenClaim;
            // In the two open cases no handle may be opened ahead of the loop, because that open
            // would use up the first fault.
            usb_dev_handle* h = opens ? nullptr : usb_open(devs[static_cast<size_t>(id)]);
            // Adapter 0 is called once and must give the undisturbed result, which shows that
            // faults stay with the adapter they were written for.
            const std::vector<int> want = id == 0 ? std::vector<int>{c.results.back()} : c.results;
            std::vector<int> got;
            for (size_t i = 0; i < want.size(); ++i) {
                char buf[512];
                switch (c.op) {
                    case Do::BulkRead:
                        // Eight new bytes are queued before each read, so the last read finds a
                        // full transfer even after earlier ones were cut or lengthened.
                        sim::queue_in(id, Endpoint::BulkIn, filler(8));
                        got.push_back(usb_bulk_read(h, 0x82, buf, sizeof buf, 100));
                        break;
                    case Do::IntRead:
                        sim::queue_in(id, Endpoint::IntIn, filler(8));
                        got.push_back(usb_interrupt_read(h, 0x81, buf, sizeof buf, 100));
                        break;
                    case Do::BulkWrite:
                        // The frame has no payload and an identifier that nothing answers, so the
                        // undisturbed result is the 7 bytes of its header.
                        got.push_back(write(h, frame(0x0999, 0, {})));
                        break;
                    case Do::IntWrite:
                        got.push_back(usb_interrupt_write(h, 0x01, "12345678", 8, 100));
                        break;
                    case Do::Open: {
                        usb_dev_handle* o = usb_open(devs[static_cast<size_t>(id)]);
                        got.push_back(o ? 1 : 0);
                        if (o) usb_close(o);
                        break;
                    }
                    case Do::OpenClaim: {
                        usb_dev_handle* o = usb_open(devs[static_cast<size_t>(id)]);
                        // A claim returns 0 or a negative code, so 1 can stand for an open that
                        // gave no handle.
                        got.push_back(o ? usb_claim_interface(o, 0) : 1);
                        if (o) {
                            EXPECT_EQ(usb_close(o), 0);
                        }
                        break;
                    }
                    case Do::Claim:
                        got.push_back(usb_claim_interface(h, 0));
                        break;
                    case Do::Close:
                        // A handle of its own is opened and closed here; the one opened ahead of
                        // the loop stays open until the case is over and does not meet the fault.
                        got.push_back(usb_close(usb_open(devs[static_cast<size_t>(id)])));
                        break;
                    case Do::Serial:
                        // The serial numbers are "A" and "B", so a successful call returns a
                        // length of 1.
                        got.push_back(usb_get_string_simple(h, 3, buf, sizeof buf));
                        break;
                }
            }
            EXPECT_EQ(got, want) << "adapter " << id;
            if (h) usb_close(h);
        }
    }
}

TEST_F(Sim, ScheduledUnplugAndReplugFollowTheVirtualClock) {
    // The replug is written before the unplug on purpose: the events must run in order of their
    // time and not of their place in the text.
    sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "A"
[[adapters.schedule]]
at_ms = 3000
action = "replug"
[[adapters.schedule]]
at_ms = 2000
action = "unplug"
[[adapters]]
serial = "B"
)");
    usb_dev_handle* h = open(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(usleep(1000000), 0);
    EXPECT_EQ(usb_reset(h), 0) << "a USB reset does not cancel bench events";
    // The two sleeps add up to 1,999,000 microseconds, 1 ms before the unplug at 2000 ms.
    EXPECT_EQ(usleep(999000), 0);
    EXPECT_TRUE(sim::plugged(0));
    ASSERT_EQ(write(h, frame(0x0104, 0, {})), 7);
    // Fetching the answer empties the queue, so the next read has to wait and is the one the
    // unplug interrupts.
    EXPECT_EQ(read(h).first, 512) << "still on the bus 1 ms before the unplug";
    EXPECT_EQ(read(h, 64, 0x82, 5000), (std::pair<int, Bytes>{0, {}})) << "a waiting read ends empty at the unplug";
    EXPECT_EQ(sim::now_us(), 2000000u) << "the clock stops at the unplug";
    EXPECT_EQ(read(h, 64, 0x82, 5000).first, -19) << "a read on a device already gone";
    EXPECT_FALSE(sim::plugged(0));
    EXPECT_TRUE(sim::plugged(1));
    EXPECT_EQ(scan().size(), 1u);
    // This stops at 2,999,999 microseconds, one short of the replug. The sleep of one microsecond
    // after it reaches 3000 ms exactly.
    EXPECT_EQ(usleep(999999), 0);
    EXPECT_FALSE(sim::plugged(0));
    EXPECT_EQ(usleep(1), 0);
    EXPECT_TRUE(sim::plugged(0)) << "the replug survived the reset the unplug did";
    // The adapter that came back needs a new handle; open() rescans first and so finds it.
    usb_dev_handle* again = open(0);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(write(again, frame(0x0104, 0, {})), 7);
    EXPECT_EQ(read(again).first, 512);

    // At 0 ms the adapter is gone before the program's first call sees it.
    sim::load_bench_text("clock = \"virtual\"\n[[adapters]]\n[[adapters.schedule]]\nat_ms = 0\naction = \"unplug\"\n");
    // The event is due at the very time the bench starts, so it has to be run before the first
    // scan builds its list.
    EXPECT_EQ(scan().size(), 0u);
}

TEST_F(Sim, ScheduledUnplugsInRealTimeNeedNoTimerThread) {
    sim::load_bench_text(R"(
clock = "real"
[[adapters]]
serial = "A"
[[adapters.schedule]]
at_ms = 30
action = "unplug"
[[adapters]]
serial = "B"
[[adapters.schedule]]
at_ms = 150
action = "unplug"
)");
    usb_dev_handle* a = open(0);
    ASSERT_NE(a, nullptr);
    // The standard library sleep gives the simulator no chance to act, so the unplug due at 30 ms
    // is still waiting when the write comes at about 60 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // not through the simulator
    EXPECT_EQ(write(a, frame(0x0104, 0, {})), sim::kErrNoDevice) << "the next libusb call runs the due unplug";
    // This sleep does go through the simulator. It ends after about 260 ms, past the 150 ms at
    // which the second adapter leaves.
    EXPECT_EQ(usleep(200000), 0);
    EXPECT_FALSE(sim::plugged(1)) << "a program that only sleeps sees it too";
}

// ---- the state file ------------------------------------------------------------------

// A fresh, empty directory under the test temporary directory.
std::string fresh_dir(const std::string& name) {
    // mkdtemp replaces the six X in place, so it needs a buffer it may write to, and the string
    // then holds the final name. On failure the result is an empty string, which callers check
    // for.
    std::string tmpl = testing::TempDir() + "/pelbin_sim_" + name + "_XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorting makes the result comparable with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// Two adapters with different serial numbers and different devices give state that can be told
// apart. load() installs a bench, change_both() alters what it keeps, and the tests then save,
// load and compare.
class State : public Sim {
protected:
    static constexpr const char* kAdapterA = R"(
[[adapters]]
serial = "PB-STATE-A"
[adapters.i2c]
[[adapters.i2c.devices]]
type = "eeprom"
address = 0x50
size = 64
page = 8
[[adapters.i2c.devices]]
type = "registers"
address = 0x48
count = 16
)";
    // This EEPROM has the same address and size as the one of adapter A but sits on channel 1, so
    // a mix-up of the two adapters or of the channels is noticed.
    static constexpr const char* kAdapterB = R"(
[[adapters]]
serial = "PB-STATE-B"
[adapters.i2c]
[[adapters.i2c.devices]]
type = "eeprom"
channel = 1
address = 0x50
size = 64
page = 8
)";

    void SetUp() override {
        Sim::SetUp();
        dir_ = fresh_dir("state");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/state.toml";
    }
    void TearDown() override {
        // The handles are closed by the base before the directory with the state file is removed.
        Sim::TearDown();
        std::filesystem::remove_all(dir_);
    }
    // The clock line has to come first, because a key written after a table header would belong to
    // that table.
    static void load(const std::string& adapters) { sim::load_bench_text("clock = \"virtual\"\n" + adapters); }
    // The pointer is not checked, so id must be an adapter whose bench text has an i2c section.
    static sim::I2cModel& i2c(int id) { return *sim::model<sim::I2cModel>(id); }
    // Writes bytes into the user data area through the adapter's own request.
    void write_user_data(size_t device, uint32_t offset, const Bytes& bytes) {
        usb_dev_handle* h = open(device);
        ASSERT_NE(h, nullptr);
        // The request starts with the offset as four bytes, highest first, and the data follows
        // directly.
        Bytes payload{uint8_t(offset >> 24), uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset)};
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        // A fatal assertion ends only this helper; the calling test continues and fails at its
        // later comparisons.
        ASSERT_EQ(write(h, frame(0x010C, 0, payload)), static_cast<int>(7 + payload.size()));
        EXPECT_EQ(read(h), (std::pair<int, Bytes>{1, {6}}));
    }
    // Changes every piece of state adapters A and B keep.
    void change_both() {
        i2c(0).set_memory(0, 0x50, filler(64, 1));
        i2c(0).set_memory(0, 0x48, filler(16, 2));
        i2c(1).set_memory(1, 0x50, filler(64, 3));
        write_user_data(0, 16, {0xAA, 0xBB});
        // 2047 is the last byte of the 2048-byte area, so this also covers the upper end of the
        // range.
        write_user_data(1, 2047, {0x5A});
    }
    // The expected area of adapter A after change_both(): erased bytes of 0xFF with the two
    // written ones at 16 and 17.
    static Bytes user_a() {
        Bytes u(2048, 0xFF);
        u[16] = 0xAA;
        u[17] = 0xBB;
        return u;
    }

    std::string dir_, path_;
};

TEST_F(State, RoundTripsDeviceMemoryAndUserDataByAdapterSerial) {
    load(std::string(kAdapterA) + kAdapterB);
    change_both();
    sim::save_state_file(path_);
    EXPECT_EQ(files_in(dir_), std::vector<std::string>{"state.toml"}) << "no temporary file left behind";

    // B listed first: state follows the serial, not the position.
    load(std::string(kAdapterB) + kAdapterA);
    EXPECT_EQ(i2c(1).memory(0, 0x50), Bytes(64, 0xFF)) << "a new bench starts fresh";
    EXPECT_TRUE(sim::load_state_file(path_));
    // A was adapter 0 when the file was saved and is adapter 1 now, so the numbers are swapped in
    // this block.
    EXPECT_EQ(i2c(1).memory(0, 0x50), filler(64, 1));
    EXPECT_EQ(i2c(1).memory(0, 0x48), filler(16, 2));
    EXPECT_EQ(i2c(1).user_data(), user_a());
    EXPECT_EQ(i2c(0).memory(1, 0x50), filler(64, 3));
    EXPECT_EQ(i2c(0).user_data()[2047], 0x5A);
    EXPECT_FALSE(i2c(1).channel_config(0)) << "channel configuration is not state";

    // A bench without A keeps A's entry for later runs.
    load(kAdapterB);
    ASSERT_TRUE(sim::load_state_file(path_));
    // B gets new contents before the file is written again, so the check afterwards can tell a
    // renewed entry for B from one merely carried along for A.
    i2c(0).set_memory(1, 0x50, filler(64, 4));
    sim::save_state_file(path_);
    load(std::string(kAdapterA) + kAdapterB);
    ASSERT_TRUE(sim::load_state_file(path_));
    EXPECT_EQ(i2c(0).memory(0, 0x50), filler(64, 1)) << "carried over";
    EXPECT_EQ(i2c(1).memory(1, 0x50), filler(64, 4));

    // A device whose size changed, or that moved, starts fresh; the rest is restored.
    std::string resized = kAdapterA;
    // The lengths 9 and 14 are those of the texts searched for. After the change the EEPROM has
    // another size and the registers another address, while the serial number still matches.
    resized.replace(resized.find("size = 64"), 9, "size = 128");
    resized.replace(resized.find("address = 0x48"), 14, "address = 0x49");
    load(resized);
    ASSERT_TRUE(sim::load_state_file(path_));
    // An entry that no longer fits is passed over without an error, and the device has its initial
    // contents: 0xFF for the EEPROM, 0 for the moved registers.
    EXPECT_EQ(i2c(0).memory(0, 0x50), Bytes(128, 0xFF));
    EXPECT_EQ(i2c(0).memory(0, 0x49), Bytes(16, 0));
    EXPECT_EQ(i2c(0).user_data(), user_a());

    EXPECT_FALSE(sim::load_state_file(dir_ + "/none.toml")) << "a missing file is no error";
    EXPECT_THROW(sim::save_state_file(dir_ + "/no/such/dir/state.toml"), std::runtime_error);
}

TEST_F(State, MalformedFilesAreRejectedWholeWithTheirReason) {
    const std::string a = "version = 1\n[adapters.\"PB-STATE-A\".i2c]\n";
    const std::string dev = "version = 1\n[[adapters.\"PB-STATE-A\".i2c.devices]]\n";
    struct Case {
        std::string text;
        std::string want;  // after "<path>"
    };
    const std::vector<Case> cases = {
        {"version = 1\nadapters = [", ":2: "},
        {"", ": no version"},
        {"version = 2", ":1: version must be 1"},
        {"version = 1\nextra = 1", ":2: unknown key \"extra\""},
        {"version = 1\nadapters = 5", ":2: adapters must be a table"},
        {"version = 1\n[adapters]\nPB = 1", ":3: adapters.\"PB\" must be a table"},
        {"version = 1\n[adapters.PB]\ni2c = 1", ":3: adapters.\"PB\".i2c must be a table"},
        {a + "user_data = \"abc\"",
         ": adapters.\"PB-STATE-A\": i2c: 'user_data' has a hex string of odd length (line 3)"},
        {a + "user_data = [\"00\", \"zz\"]", "i2c: 'user_data' holds a character that is not a hex digit (line 3)"},
        {a + "user_data = 7", "i2c: 'user_data' must be a hex string or an array of hex strings"},
        {a + "user_data = \"00ff\"", "i2c: 'user_data' holds 2 bytes, not 2048"},
        {a + "eeprom = 1", "i2c: unknown key 'eeprom'"},
        {a + "devices = 1", "i2c: 'devices' must be an array of tables"},
        {dev + "channel = 0\naddress = 0x50", "i2c.devices[0]: missing 'memory'"},
        {dev + "channel = 0\nmemory = \"00\"", "i2c.devices[0]: missing 'address'"},
        {dev + "channel = 0\naddress = 0x400\nmemory = \"00\"", "i2c.devices[0]: 'address' = 1024 outside 0..1023"},
        {dev + "channel = 0\naddress = 0x50\nmemory = \"00\"\n[[adapters.\"PB-STATE-A\".i2c.devices]]\n"
               "channel = 0\naddress = 0x50\nmemory = \"00\"",
         "i2c.devices[1]: channel 0 address 0x50 is listed twice"},
        // A's table is good, B's is not: A must not be left restored.
        {a + "user_data = \"" + std::string(4096, '0') + "\"\n[adapters.\"PB-STATE-B\".i2c]\nuser_data = \"00\"",
         ": adapters.\"PB-STATE-B\": i2c: 'user_data' holds 1 bytes"},
    };
    load(std::string(kAdapterA) + kAdapterB);
    // The models must hold something other than their initial contents, or a wrongly cleared
    // memory would look the same as an untouched one.
    change_both();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 200));
        // The stream is a temporary and is closed at the end of this statement, so the text is on
        // disk before the file is loaded.
        std::ofstream(path_, std::ios::trunc) << c.text;
        try {
            sim::load_state_file(path_);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind(path_, 0), 0u) << msg;
            EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
        }
        EXPECT_EQ(i2c(0).memory(0, 0x50), filler(64, 1));
        // The last case decides here: its table for A is valid, with 4096 hex digits for 2048 zero
        // bytes, and must still not be applied because the table for B is faulty. The file
        // therefore has to be checked in full before a model is changed.
        EXPECT_EQ(i2c(0).user_data(), user_a()) << "models unchanged";
    }
}

// ---- the launcher ----------------------------------------------------------------------

struct Launched {
    // The exit status, or -1 when the command could not be started or did not end by itself, for
    // example because of a signal.
    int status;
    std::string output;  // stdout and stderr
};

// env: assignments put before the launcher, e.g. "PELBIN_SIM_STATE=/tmp/s.toml".
Launched launch(const std::string& args, const std::string& env = "") {
    // The sanitizer runtimes would object to the preloaded (instrumented) library coming first.
    const std::string cmd = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " + env + " " +
                            std::string(PELBIN_SIM_LAUNCHER) + " " + args + " 2>&1";
    Launched r{-1, {}};
    // The command runs through a shell, which handles the assignments in front and the joining of
    // stderr with stdout. Arguments with spaces would need quoting by the caller.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    const int st = pclose(p);
    // The exit code is meaningful only for a process that ended normally, so that is tested first.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Launcher, RunsAProgramAgainstTheBench) {
    const auto t0 = std::chrono::steady_clock::now();
    const Launched r = launch(std::string("--virtual-clock --bench ") + PELBIN_SIM_DEFAULT_BENCH + " -- " PELBIN_SIM_PROBE);
    EXPECT_EQ(r.status, 0) << r.output;
    // The whole output is compared, so it also shows that the launcher itself prints nothing in a
    // normal run. The foreign device has no serial number or name because the probe opens adapters
    // alone.
    EXPECT_EQ(r.output,
              "001/001 0483:0666 PB2026A00001 \"Pelbin USB Adapter\"\n"
              "001/002 0483:0666 PB2026A00002 \"Pelbin USB Adapter Pro\"\n"
              "001/003 046d:c077\n");
    // The limit lies below the 2 seconds the probe sleeps, so a real sleep would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900))
        << "the probe's 2 s sleep is virtual";
}

TEST(Launcher, ExitStatuses) {
    const std::string bad = testing::TempDir() + "/pelbin_sim_bad.toml";
    std::ofstream(bad) << "[[adapters]]\nbus = \"one\"\n";
    struct Case {
        std::string args;
        int status;
        std::string want;
    };
    // Errors found by the launcher itself give 2, whereas a program that cannot be started gives
    // 127, as a shell would. In the "--state=" case a space follows directly, so the file name is
    // empty.
    const std::vector<Case> cases = {
        {"", 2, "no program to run"},
        {"--frobnicate " PELBIN_SIM_PROBE, 2, "unknown option '--frobnicate'"},
        {"--bench", 2, "--bench needs a file name"},
        {"--bench /nonexistent/b.toml " PELBIN_SIM_PROBE, 2, "cannot read bench file"},
        {"--bench " + testing::TempDir() + " " PELBIN_SIM_PROBE, 2, "is a directory"},
        {"/nonexistent/program", 127, "cannot run '/nonexistent/program'"},
        {"--bench " + bad + " " PELBIN_SIM_PROBE, 2, "pelbin_sim_bad.toml:2: bus must be an integer"},
        {"--state", 2, "--state needs a file name"},
        {"--state= " PELBIN_SIM_PROBE, 2, "--state needs a file name"},
        {"--state /nonexistent/dir/s.toml " PELBIN_SIM_PROBE, 2, "cannot write state file '/nonexistent/dir/s.toml'"},
        {"--help", 0, "usage: pelbin-sim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Launched r = launch(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
    }
}

// Separate runs share device memory through the state file; the probe
// writes and reads the user data area of the first adapter.
TEST(Launcher, StateFileCarriesDeviceMemoryAcrossRuns) {
    const std::string dir = fresh_dir("launch");
    ASSERT_FALSE(dir.empty());
    const std::string state = dir + "/state.toml";
    const std::string bench = std::string("--virtual-clock --bench ") + PELBIN_SIM_DEFAULT_BENCH;
    // A launcher run: its arguments, the assignments in front of it and the exact output expected.
    struct Step {
        std::string args;
        std::string env;
        std::string output;
    };
    // The steps build on one another and must keep their order. The first read finds erased bytes,
    // the write leaves 12 34 in the state file, and later reads see them whether the file is named
    // by an option or by the environment. The last step names no file and starts erased again.
    const std::vector<Step> steps = {
        {bench + " --state " + state + " -- " PELBIN_SIM_PROBE " user-read 3", "", "ffffff\n"},
        {bench + " --state=" + state + " -- " PELBIN_SIM_PROBE " user-write 12 34", "", "status 6\n"},
        {bench + " --state " + state + " -- " PELBIN_SIM_PROBE " user-read 3", "", "1234ff\n"},
        {bench + " -- " PELBIN_SIM_PROBE " user-read 3", "PELBIN_SIM_STATE=" + state, "1234ff\n"},
        {bench + " -- " PELBIN_SIM_PROBE " user-read 3", "", "ffffff\n"},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.env + " " + st.args);
        const Launched r = launch(st.args, st.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, st.output);
    }
    // Several runs have written the file by now, and none may leave a temporary file beside it.
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"state.toml"});

    // A corrupt file: reported, the run goes on fresh, and the file is valid again afterwards.
    std::ofstream(state, std::ios::trunc) << "version = 1\nadapters = [1, 2";
    Launched r = launch(bench + " --state " + state + " -- " PELBIN_SIM_PROBE " user-write 56", "");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("pelbin-sim: ignoring the state file: " + state + ":2: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("status 6\n"), std::string::npos) << r.output;
    r = launch(bench + " --state " + state + " -- " PELBIN_SIM_PROBE " user-read 3", "");
    // The 34 written earlier is gone from the second byte, so the run after the bad file started
    // from an erased area and saved only its own byte.
    EXPECT_EQ(r.output, "56ffff\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
