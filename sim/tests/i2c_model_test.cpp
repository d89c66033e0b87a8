// I2cModel driven directly through a recording AdapterPort with its own
// clock; no USB. Built standalone: fake_port.h then also provides
// bench_lock() and with_port(), so it must not be linked with the simulator
// core.
#include "../models/i2c_model.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#define FAKE_PORT_WITHOUT_SIM_CORE
#include "fake_port.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// High byte first, the order the frames use. The casts drop everything above bit 15, which put32
// relies on when it passes the whole value for the low half: 0x12345678 becomes 12 34 56 78.
void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v);
}

// Builds the full 12-byte configuration: control at byte 0, clock at 1 to 4, sub-address mode at
// 5, width at 6, address type at 7, channel at 8, own address at 9 and 10, master flag at 11.
// Tests that shorten or patch the payload depend on these positions.
Bytes init_payload(uint8_t channel, uint8_t width, uint8_t addr_type = 7, uint8_t master = 1, uint16_t own = 0,
                   uint8_t control = 0, uint32_t clock = 100000) {
    Bytes b{control};
    put32(b, clock);
    // The mode byte follows from the width: 2 when there is no sub-address, 1 for any other width,
    // including the invalid width 5.
    b.push_back(width ? 1 : 2);
    b.push_back(width);
    b.push_back(addr_type);
    b.push_back(channel);
    put16(b, own);
    b.push_back(master);
    return b;
}

// The 7-byte header that starts the transfer payloads: address, 32-bit sub-address, channel. Sent
// alone as a write it is a transfer with no data, which the bus scan uses as a probe.
Bytes xfer(uint16_t addr, uint32_t sub, uint8_t channel) {
    Bytes b;
    put16(b, addr);
    put32(b, sub);
    b.push_back(channel);
    return b;
}

Bytes write_payload(uint16_t addr, uint32_t sub, uint8_t channel, const Bytes& data) {
    Bytes b = xfer(addr, sub, channel);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Nine bytes in all; the requested length comes after the header, so a payload of eight bytes is
// too short to be a read.
Bytes read_payload(uint16_t addr, uint32_t sub, uint8_t channel, uint16_t len) {
    Bytes b = xfer(addr, sub, channel);
    put16(b, len);
    return b;
}

// The write phase uses the header's sub-address and the read phase has its own, so the two may
// start at different places in the device. The fixed fields take 15 bytes and the data to write
// fills the rest.
Bytes write_read_payload(uint16_t addr, uint32_t wsub, uint8_t channel, uint32_t rsub, uint16_t rlen,
                         const Bytes& data) {
    Bytes b = xfer(addr, wsub, channel);
    put32(b, rsub);
    put16(b, 7);  // interval
    put16(b, rlen);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Expected answer to a fetch: the identifier 0x0309, a status, a 16-bit length and the data. For
// 600 bytes the length field is 0x02 0x58.
Bytes fetch_reply(uint8_t status, const Bytes& data) {
    Bytes b{0, 0, 0x03, 0x09, status, uint8_t(data.size() >> 8), uint8_t(data.size())};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Answers that carry data name themselves with the request's number plus one, for example 0x0310
// is answered with 0x0311. Plain transfers and configuration are answered with a single status
// byte instead.
constexpr uint32_t kInit = 0x0300, kTiming = 0x0302, kWrite = 0x0304, kRead = 0x0306, kFetch = 0x0308,
                   kSlaveWrite = 0x030E, kSlaveRead = 0x0310, kSlaveRemain = 0x0312, kWriteRead = 0x0316,
                   kEventRead = 0x0318, kEventWrite = 0x031A, kUserWrite = 0x010C, kUserRead = 0x010D;

// GoogleTest builds a new fixture object for each test, so model, port and clock start fresh and
// no device or channel setup leaks from one test into the next.
class I2cModelTest : public ::testing::Test {
protected:
    // Sends one frame; returns what the adapter answered.
    Bytes send(uint32_t message, const Bytes& payload = {}) {
        EXPECT_TRUE(m.handles(message));
        return port.request_bytes(m, message, payload);
    }
    // Reading takes two requests: the read leaves its bytes pending in the model and answers 12,
    // then the fetch hands them over behind a 7-byte header that is cut off here. A shorter answer
    // records a failure and yields an empty result rather than iterators past the end.
    Bytes read_fetched(uint16_t addr, uint32_t sub, uint8_t channel, uint16_t len) {
        EXPECT_EQ(send(kRead, read_payload(addr, sub, channel, len)), Bytes{12});
        Bytes r = send(kFetch);
        EXPECT_GE(r.size(), 7u);
        return r.size() >= 7 ? Bytes(r.begin() + 7, r.end()) : Bytes{};
    }
    void reset() {
        // The lock is held across both steps, as it is in at() when the clock moves, so the event
        // queue and the model change together.
        auto lock = bench_lock();
        port.drop_events();
        m.on_reset(port);
    }

    I2cModel m;
    FakePort port{{.allow = FakePort::kAnyAnswer | FakePort::kSchedule}};
};

TEST_F(I2cModelTest, InitValidatesEveryFieldAndKeepsTheLastGoodConfig) {
    // Gives channel 1 distinctive values in every field. The checks at the end compare against
    // these, so a refused request that altered even one field would show.
    EXPECT_EQ(send(kInit, init_payload(1, 2, 10, 1, 0x123, 2, 400000)), Bytes{8});
    struct Case {
        const char* name;
        Bytes payload;
    };
    // One byte short of the full form, which cuts off the master flag. The model also accepts a
    // 9-byte form, so a length in between has to be refused rather than filled with defaults.
    Bytes short_payload = init_payload(1, 0);
    short_payload.pop_back();
    // Every entry spoils one thing in an otherwise valid request. Apart from the missing channel
    // 2, all of them aim at channel 1, whose earlier configuration must survive.
    const Case bad[] = {
        {"channel the adapter lacks", init_payload(2, 0)},
        {"control mode 3", init_payload(1, 0, 7, 1, 0, 3)},
        {"clock 999", init_payload(1, 0, 7, 1, 0, 0, 999)},
        {"clock 5000001", init_payload(1, 0, 7, 1, 0, 0, 5000001)},
        {"sub-address width 5", init_payload(1, 5)},
        {"address type 8", init_payload(1, 0, 8)},
        {"master mode 2", init_payload(1, 0, 7, 2)},
        {"slave address 0x80 in 7-bit mode", init_payload(1, 0, 7, 0, 0x80)},
        {"11-byte payload", short_payload},
    };
    for (const Case& c : bad) EXPECT_EQ(send(kInit, c.payload), Bytes{9}) << c.name;
    // 1000 and 5000000 are accepted where 999 and 5000001 were refused, so both limits are
    // inclusive. These use channel 0 because a successful request for channel 1 would replace the
    // configuration checked below.
    EXPECT_EQ(send(kInit, init_payload(0, 0, 7, 1, 0, 0, 1000)), Bytes{8}) << "lowest clock";
    EXPECT_EQ(send(kInit, init_payload(0, 0, 7, 1, 0, 0, 5000000)), Bytes{8}) << "highest clock";

    const auto c = m.channel_config(1);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->control_mode, 2);
    EXPECT_EQ(c->clock_hz, 400000u);
    EXPECT_EQ(c->subaddr_mode, 1);
    EXPECT_EQ(c->subaddr_width, 2);
    EXPECT_EQ(c->addr_type, 10);
    EXPECT_EQ(c->own_address, 0x123);
    EXPECT_TRUE(c->master);

    // Seven different 16-bit values, 0x11 to 0x77, make a swapped or shifted field visible.
    // Together they fill 14 bytes; with one removed the request is refused with 9.
    Bytes t;
    for (uint16_t v = 1; v <= 7; ++v) put16(t, v * 0x11);
    EXPECT_EQ(send(kTiming, t), Bytes{8});
    EXPECT_EQ(m.timing(), (std::array<uint16_t, 7>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    t.pop_back();
    EXPECT_EQ(send(kTiming, t), Bytes{9});
}

// Channel 0: master, 7-bit, one sub-address byte, EEPROM at 0x50 and
// registers at 0x48. Channel 1 starts uninitialised.
class I2cBusTest : public I2cModelTest {
protected:
    void SetUp() override {
        // The EEPROM has 256 bytes in pages of 16 and takes one address byte; the register device
        // has 16 registers. Devices belong to the bus rather than to the channel configuration, so
        // they can be attached before the channel is initialised.
        m.attach_eeprom(0, 0x50, 256, 16, 1);
        m.attach_registers(0, 0x48, 16);
        ASSERT_EQ(send(kInit, init_payload(0, 1)), Bytes{8});
    }
};

TEST_F(I2cBusTest, TransferStatusesFollowAcknowledge) {
    struct Case {
        const char* name;
        uint16_t addr;
        uint8_t channel;
        uint8_t write_status, read_status;
    };
    // Writes answer 10 or 11, reads 12 or 13. Masking 0xD0 to seven bits would give 0x50 and hit
    // the EEPROM, so that row proves the address is refused instead of shortened.
    const Case cases[] = {
        {"EEPROM", 0x50, 0, 10, 12},
        {"registers", 0x48, 0, 10, 12},
        {"no device", 0x51, 0, 11, 13},
        {"0xD0 in 7-bit mode, no alias of 0x50", 0xD0, 0, 11, 13},
        {"channel not initialised", 0x50, 1, 11, 13},
        {"channel the adapter lacks", 0x50, 7, 11, 13},
    };
    // With a device present at 0x50 on channel 1, the refusal there can come only from the missing
    // initialisation, not from an empty bus.
    m.attach_eeprom(1, 0x50, 128, 8, 1);
    for (const Case& c : cases) {
        EXPECT_EQ(send(kWrite, write_payload(c.addr, 0, c.channel, {1})), Bytes{c.write_status}) << c.name;
        EXPECT_EQ(send(kRead, read_payload(c.addr, 0, c.channel, 1)), Bytes{c.read_status}) << c.name;
        // A combined write and read reports with the read codes, even when it is the write phase
        // that finds no device.
        EXPECT_EQ(send(kWriteRead, write_read_payload(c.addr, 0, c.channel, 0, 1, {})), Bytes{c.read_status})
            << c.name;
    }
    // The channel is now initialised and the EEPROM is still attached, yet transfers fail, because
    // a slave channel cannot start them.
    ASSERT_EQ(send(kInit, init_payload(1, 1, 7, 0, 0x50)), Bytes{8});
    EXPECT_EQ(send(kWrite, write_payload(0x50, 0, 1, {1})), Bytes{11}) << "slave channel";
    EXPECT_EQ(send(kRead, read_payload(0x50, 0, 1, 1)), Bytes{13}) << "slave channel";
    // Six bytes, one less than the transfer header. The read after it has eight where nine are
    // needed. Both get the ordinary failure code of their kind, so the host always receives an
    // answer.
    EXPECT_EQ(send(kWrite, Bytes{0, 0x50, 0, 0, 0, 0}), Bytes{11}) << "short write";
    EXPECT_EQ(send(kRead, write_payload(0x50, 0, 0, {0})), Bytes{13}) << "short read";
}

TEST_F(I2cBusTest, ScanFindsExactlyTheAttachedDevices) {
    // Width 0 takes the sub-address out of the transfer, so a frame holding just the header
    // addresses the device and carries nothing else.
    ASSERT_EQ(send(kInit, init_payload(0, 0)), Bytes{8});
    std::vector<uint16_t> found;
    for (uint16_t a = 0; a <= 0x7F; ++a)
        if (send(kWrite, xfer(a, 0, 0)) == Bytes{10}) found.push_back(a);
    EXPECT_EQ(found, (std::vector<uint16_t>{0x48, 0x50}));
    EXPECT_EQ(m.memory(0, 0x50), Bytes(256, 0xFF)) << "a probe writes nothing";
}

TEST_F(I2cBusTest, TenBitAddressesNeedTenBitMode) {
    m.attach_registers(0, 0x150, 4);
    // Cut to seven bits, 0x150 would be 0x50 and reach the EEPROM. It must fail here, and register
    // 0 of the new device still being 0 at the end confirms that nothing was stored.
    EXPECT_EQ(send(kWrite, write_payload(0x150, 0, 0, {0xAB})), Bytes{11});
    ASSERT_EQ(send(kInit, init_payload(0, 1, 10)), Bytes{8});
    EXPECT_EQ(send(kWrite, write_payload(0x150, 1, 0, {0xAB})), Bytes{10});
    // Ten-bit mode still reaches a device whose address fits in seven bits. 0x400 in the next
    // request is the first value beyond ten bits and is refused.
    EXPECT_EQ(send(kWrite, write_payload(0x48, 1, 0, {0xCD})), Bytes{10});
    EXPECT_EQ(send(kWrite, write_payload(0x400, 0, 0, {})), Bytes{11});
    EXPECT_EQ(m.memory(0, 0x150), (Bytes{0, 0xAB, 0, 0}));
    EXPECT_EQ(m.memory(0, 0x48)[1], 0xCD);
}

TEST_F(I2cBusTest, EepromWrapsWritesInThePageAndReadsAtTheEnd) {
    // Every cell holds its own address, so a wrong start or wrap in the reads below shows up as a
    // wrong value.
    Bytes mem(256);
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = uint8_t(i);
    m.set_memory(0, 0x50, mem);

    EXPECT_EQ(send(kWrite, write_payload(0x50, 0x1E, 0, {0xA1, 0xA2, 0xA3, 0xA4})), Bytes{10});
    // The page of 16 bytes that contains 0x1E runs from 0x10 to 0x1F. The first two bytes fill its
    // end and the other two wrap to its start instead of going on to 0x20.
    mem[0x1E] = 0xA1, mem[0x1F] = 0xA2, mem[0x10] = 0xA3, mem[0x11] = 0xA4;
    Bytes eighteen;
    for (uint8_t i = 0; i < 18; ++i) eighteen.push_back(0xC0 + i);
    EXPECT_EQ(send(kWrite, write_payload(0x50, 0x40, 0, eighteen)), Bytes{10});
    // Bytes 16 and 17 (0xD0 and 0xD1) land on 0x40 and 0x41 over 0xC0 and 0xC1, which leaves the
    // counter at 0x42.
    for (size_t i = 0; i < 18; ++i) mem[0x40 + i % 16] = eighteen[i];  // the first two are overwritten
    EXPECT_EQ(m.memory(0, 0x50), mem);

    // The address counter stays after the last byte written (0x42, in page).
    ASSERT_EQ(send(kInit, init_payload(0, 0)), Bytes{8});
    // With width 0 the sub-address argument is ignored and the read starts at the device's own
    // counter. That counter belongs to the device, so initialising the channel again does not move
    // it.
    EXPECT_EQ(read_fetched(0x50, 0, 0, 2), (Bytes{mem[0x42], mem[0x43]}));
    ASSERT_EQ(send(kInit, init_payload(0, 1)), Bytes{8});
    // Reads wrap at the end of the memory, not at the page: 0xFE, 0xFF, then 0x00 and 0x01. The
    // counter is left at 0x02, where the next bare read picks up.
    EXPECT_EQ(read_fetched(0x50, 0xFE, 0, 4), (Bytes{0xFE, 0xFF, 0x00, 0x01}));
    ASSERT_EQ(send(kInit, init_payload(0, 0)), Bytes{8});
    EXPECT_EQ(read_fetched(0x50, 0, 0, 3), (Bytes{0x02, 0x03, 0x04})) << "a bare read continues";
}

TEST_F(I2cBusTest, TwoByteEepromUsesTheLowSubAddressBytes) {
    m.attach_eeprom(0, 0x57, 4096, 32, 2);
    ASSERT_EQ(send(kInit, init_payload(0, 2)), Bytes{8});
    // Two address bytes carry 0x0123 and the upper half 0xABCD is dropped. In the next write
    // 0x1FFF modulo 4096 gives 0xFFF.
    EXPECT_EQ(send(kWrite, write_payload(0x57, 0xABCD0123, 0, {0x5A, 0x5B})), Bytes{10});
    EXPECT_EQ(send(kWrite, write_payload(0x57, 0x1FFF, 0, {0x77})), Bytes{10}) << "beyond the size: wraps";
    const Bytes mem = m.memory(0, 0x57);
    ASSERT_EQ(mem.size(), 4096u);
    EXPECT_EQ(mem[0x123], 0x5A);
    EXPECT_EQ(mem[0x124], 0x5B);
    EXPECT_EQ(mem[0xFFF], 0x77);
    // Three single bytes were stored, none of them 0xFF, so every other cell must still be erased.
    // This catches stray writes that the spot checks above would miss.
    EXPECT_EQ(std::count(mem.begin(), mem.end(), 0xFF), 4096 - 3) << "erased content is 0xFF";
    EXPECT_EQ(read_fetched(0x57, 0x0123, 0, 2), (Bytes{0x5A, 0x5B}));
}

TEST_F(I2cBusTest, RegisterFileAutoIncrementsAndWraps) {
    EXPECT_EQ(send(kWrite, write_payload(0x48, 0x0E, 0, {0xA, 0xB, 0xC})), Bytes{10});
    EXPECT_EQ(send(kWrite, write_payload(0x48, 0x13, 0, {0x77})), Bytes{10}) << "register 0x13 of 16 is 3";
    Bytes regs(16, 0);
    // Writing from 0x0E fills 14 and 15 and then wraps to 0. Unlike the EEPROM, the registers have
    // no pages, so the wrap comes at the register count.
    regs[14] = 0xA, regs[15] = 0xB, regs[0] = 0xC, regs[3] = 0x77;
    EXPECT_EQ(m.memory(0, 0x48), regs);
    EXPECT_EQ(read_fetched(0x48, 0x0F, 0, 5), (Bytes{0xB, 0xC, 0, 0, 0x77}));

    // Writes 0x11 to register 4 and 0x22 to register 5, then reads from 5. Getting 0x22 back shows
    // that the write phase finishes before the read phase starts.
    EXPECT_EQ(send(kWriteRead, write_read_payload(0x48, 0x04, 0, 0x05, 3, {0x11, 0x22})), Bytes{12});
    EXPECT_EQ(send(kFetch), fetch_reply(12, {0x22, 0, 0})) << "read phase starts at its own sub-address";
    EXPECT_EQ(m.memory(0, 0x48)[4], 0x11);
}

TEST_F(I2cBusTest, FetchReleasesPendingDataOnce) {
    EXPECT_EQ(send(kFetch), fetch_reply(14, {})) << "nothing pending";
    m.set_memory(0, 0x48, {1, 2, 3});
    EXPECT_EQ(send(kRead, read_payload(0x48, 0, 0, 3)), Bytes{12});
    EXPECT_EQ(send(kFetch), fetch_reply(12, {1, 2, 3}));
    EXPECT_EQ(send(kFetch), fetch_reply(14, {}));

    // A read of no bytes still leaves a result pending: the fetch answers 12 with length 0, which
    // the host can tell from 14, nothing pending.
    EXPECT_EQ(send(kRead, read_payload(0x48, 0, 0, 0)), Bytes{12});
    EXPECT_EQ(send(kFetch), fetch_reply(12, {})) << "zero-length read";

    // The first read leaves two bytes pending and the failed one at the empty address 0x49
    // discards them. Otherwise the host could take old data for the result of the later read.
    EXPECT_EQ(send(kRead, read_payload(0x48, 0, 0, 2)), Bytes{12});
    EXPECT_EQ(send(kRead, read_payload(0x49, 0, 0, 2)), Bytes{13});
    EXPECT_EQ(send(kFetch), fetch_reply(14, {})) << "a failed read drops earlier data";

    EXPECT_EQ(send(kRead, read_payload(0x50, 0, 0, 600)), Bytes{12});
    EXPECT_EQ(send(kFetch), fetch_reply(12, Bytes(600, 0xFF))) << "exact size, not cut to one packet";
}

TEST_F(I2cModelTest, SlaveChannelExchangesWithAnExternalMaster) {
    ASSERT_EQ(send(kInit, init_payload(1, 0, 7, 0, 0x30)), Bytes{8});
    // Reply with identifier 0x0313, status 2 and a length of 2, followed by the 16-bit count of
    // bytes the external master has yet to collect.
    auto remain = [](uint16_t n) { return Bytes{0, 0, 0x03, 0x13, 2, 0, 2, uint8_t(n >> 8), uint8_t(n)}; };

    EXPECT_EQ(send(kSlaveRemain, {1}), remain(0));
    EXPECT_EQ(send(kSlaveWrite, {1, 0xA, 0xB, 0xC}), Bytes{10});
    EXPECT_EQ(send(kSlaveRemain, {1}), remain(3));
    // The master takes bytes in the order they were queued. Asking for more than is left returns
    // what there is, so five requested with one left gives one, and an empty queue gives none.
    EXPECT_EQ(m.master_read(1, 2), (Bytes{0xA, 0xB}));
    EXPECT_EQ(send(kSlaveRemain, {1}), remain(1));
    EXPECT_EQ(m.master_read(1, 5), Bytes{0xC});
    EXPECT_EQ(m.master_read(1, 5), Bytes{});

    // Two separate writes by the master come back joined in one slave read; the boundary between
    // them is not kept.
    EXPECT_TRUE(m.master_write(1, {9, 8}));
    EXPECT_TRUE(m.master_write(1, {7}));
    EXPECT_EQ(send(kSlaveRead, {1}), (Bytes{0, 0, 0x03, 0x11, 12, 0, 3, 9, 8, 7}));
    EXPECT_EQ(send(kSlaveRead, {1}), (Bytes{0, 0, 0x03, 0x11, 12, 0, 0})) << "collected bytes are cleared";

    // Channel 0 is not a slave (uninitialised, then master).
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(send(kSlaveWrite, {0, 1}), Bytes{11});
        EXPECT_FALSE(m.master_write(0, {1}));
        EXPECT_EQ(send(kSlaveRead, {0}), (Bytes{0, 0, 0x03, 0x11, 13, 0, 0}));
        EXPECT_EQ(send(kSlaveRemain, {0}), (Bytes{0, 0, 0x03, 0x13, 7, 0, 2, 0, 0}));
        ASSERT_EQ(send(kInit, init_payload(0, 0)), Bytes{8});
    }
}

TEST_F(I2cModelTest, ExternalMasterRunsConcurrentlyWithTheLink) {
    ASSERT_EQ(send(kInit, init_payload(1, 0, 7, 0, 0x30)), Bytes{8});
    constexpr int kBytes = 2000;
    // The external master runs on its own thread and calls the model directly, while the main
    // thread goes through the port. The model therefore has to guard its slave buffers itself.
    std::thread master([&] {
        for (int i = 0; i < kBytes; ++i) m.master_write(1, {uint8_t(i)});
    });
    Bytes got;
    // Polling may outrun the master, so an answer with the bare 7-byte header is normal. The loop
    // ends when all 2000 bytes have arrived, and the comparison afterwards shows any loss, repeat
    // or change of order.
    while (got.size() < size_t(kBytes)) {
        const Bytes r = send(kSlaveRead, {1});
        ASSERT_GE(r.size(), 7u);
        got.insert(got.end(), r.begin() + 7, r.end());
    }
    master.join();
    for (int i = 0; i < kBytes; ++i) ASSERT_EQ(got[size_t(i)], uint8_t(i)) << i;
}

// Registers at 0x48 on channel 0; events armed for pin 3, type 1, 100 ms.
class I2cPinEventTest : public I2cBusTest {
protected:
    // Arms a read from sub-address 2. Pin, type and timeout follow the read fields as 2, 2 and 4
    // bytes. The returned bytes are expected to be empty, as the status comes later, when the
    // event fires.
    Bytes event_read(uint16_t addr, uint16_t len, uint32_t timeout_ms = 100) {
        Bytes b = read_payload(addr, 2, 0, len);
        put16(b, 3);
        put16(b, 1);
        put32(b, timeout_ms);
        return send(kEventRead, b);
    }
    // Here the event fields sit between the header and the data, so the data runs to the end of
    // the payload and needs no length field.
    Bytes event_write(uint16_t addr, const Bytes& data, uint32_t timeout_ms = 100) {
        Bytes b = xfer(addr, 2, 0);
        put16(b, 3);
        put16(b, 1);
        put32(b, timeout_ms);
        b.insert(b.end(), data.begin(), data.end());
        return send(kEventWrite, b);
    }
    // Runs the clock to t and returns what the adapter sent meanwhile.
    Bytes at(uint64_t t_us) {
        auto lock = bench_lock();
        port.advance_to(t_us);
        return port.take_bytes();
    }
};

TEST_F(I2cPinEventTest, ReadFiresOnlyOnAMatchingEventBeforeTheTimeOut) {
    m.set_memory(0, 0x48, {0, 0, 0x21, 0x22});
    struct Case {
        const char* name;
        uint16_t pin, type;
        uint64_t delay_us;
        Bytes answer;
    };
    // The timeout of 100 ms is 100000 us. An event at exactly that moment is already too late, so
    // the deadline itself is excluded.
    const Case cases[] = {
        {"match", 3, 1, 40000, {12}},
        {"other pin", 4, 1, 40000, {}},
        {"other type", 3, 2, 40000, {}},
        {"at the deadline", 3, 1, 100000, {}},
        {"after the deadline", 3, 1, 150000, {}},
    };
    uint64_t t = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(event_read(0x48, 2), Bytes{}) << c.name << ": nothing before the event";
        m.pin_event(0, c.pin, c.type, c.delay_us);
        // Stopping 1 us before the event and then on it shows that the answer comes at the event's
        // own time, neither earlier nor at some later poll.
        EXPECT_EQ(at(t + c.delay_us - 1), Bytes{}) << c.name;
        EXPECT_EQ(at(t + c.delay_us), c.answer) << c.name;
        // Moves 200 ms past the start of the case, beyond the 100 ms deadline, so a request that
        // did not fire has expired before the next one is armed.
        t += 200000;
        EXPECT_EQ(at(t), Bytes{}) << c.name;
        // A matching event without delay would trigger anything still armed. Silence shows that
        // both a fired and an expired request are gone.
        m.pin_event(0, 3, 1, 0);
        EXPECT_EQ(at(t), Bytes{}) << c.name << ": disarmed afterwards";
        EXPECT_EQ(send(kFetch), fetch_reply(c.answer.empty() ? 14 : 12, c.answer.empty() ? Bytes{} : Bytes{0x21, 0x22}))
            << c.name;
    }
}

TEST_F(I2cPinEventTest, WriteFiresAndNacksAtTheEventTime) {
    EXPECT_EQ(event_write(0x48, {0x5A, 0x5B}), Bytes{});
    m.pin_event(0, 3, 1, 1000);
    EXPECT_EQ(at(1000), Bytes{10});
    EXPECT_EQ(m.memory(0, 0x48)[2], 0x5A);
    EXPECT_EQ(m.memory(0, 0x48)[3], 0x5B);

    // No device answers at 0x49, but arming gives no error. The failure is reported when the event
    // runs the transfer, with 11 for a write and 13 for a read.
    EXPECT_EQ(event_write(0x49, {1}), Bytes{});
    m.pin_event(0, 3, 1, 1000);
    EXPECT_EQ(at(2000), Bytes{11});
    EXPECT_EQ(event_read(0x49, 1), Bytes{});
    m.pin_event(0, 3, 1, 1000);
    EXPECT_EQ(at(3000), Bytes{13});
}

TEST_F(I2cPinEventTest, NewRequestReplacesTheArmedOneAndResetDisarms) {
    EXPECT_EQ(event_write(0x48, {0x01}, 100), Bytes{});
    EXPECT_EQ(at(10000), Bytes{});
    // Armed at 10 ms with a timeout of 1000 ms, so it stays valid until 1010 ms. The event falls
    // at 510 ms, and the single answer shows that the first request neither fired as well nor
    // cancelled this one through its own deadline at 100 ms.
    EXPECT_EQ(event_write(0x48, {0x02}, 1000), Bytes{});
    m.pin_event(0, 3, 1, 500000);  // after the first request's deadline
    EXPECT_EQ(at(510000), Bytes{10});
    EXPECT_EQ(m.memory(0, 0x48)[2], 0x02);

    EXPECT_EQ(event_write(0x48, {0x03}), Bytes{});
    reset();
    // The reset also cleared the channel. Without this the silence below could be due to the
    // missing configuration rather than to the disarmed request.
    ASSERT_EQ(send(kInit, init_payload(0, 1)), Bytes{8});
    m.pin_event(0, 3, 1, 10);
    EXPECT_EQ(at(520000), Bytes{});
    EXPECT_EQ(m.memory(0, 0x48)[2], 0x02);
}

TEST_F(I2cModelTest, UserDataStaysInsideTheAreaAndSurvivesReset) {
    Bytes expect(2048, 0xFF);
    EXPECT_EQ(m.user_data(), expect);
    struct Case {
        uint32_t offset;
        size_t n;
        uint8_t status;
    };
    // 2044 + 4 ends exactly at 2048 and fits, 2045 + 4 does not. An empty write is accepted at the
    // very end but not beyond it. 0xFFFFFFFF + 2 would wrap to 1 in 32-bit arithmetic, so the
    // range check must not be fooled by the overflow.
    const Case writes[] = {{0, 4, 6}, {2044, 4, 6}, {2045, 4, 7}, {2048, 0, 6}, {2049, 0, 7}, {0xFFFFFFFF, 2, 7}};
    uint8_t v = 0;
    for (const Case& c : writes) {
        Bytes p;
        put32(p, c.offset);
        for (size_t i = 0; i < c.n; ++i) p.push_back(++v);
        EXPECT_EQ(send(kUserWrite, p), Bytes{c.status}) << c.offset << "+" << c.n;
        // Skips the 4-byte offset and mirrors just the accepted writes, so the full comparison
        // below also shows that refused ones stored nothing, not even the part that would have
        // fitted.
        if (c.status == 6) std::copy(p.begin() + 4, p.end(), expect.begin() + c.offset);
    }
    EXPECT_EQ(send(kUserWrite, {0, 0, 0}), Bytes{7}) << "no offset";
    EXPECT_EQ(m.user_data(), expect);

    reset();
    const Case reads[] = {{0, 4, 1}, {2040, 8, 1}, {2048, 0, 1}, {0, 0, 1}, {2041, 8, 0}, {3000, 0, 0}};
    for (const Case& c : reads) {
        Bytes p;
        put32(p, c.offset);
        put32(p, uint32_t(c.n));
        // Uses the port's list of transfers instead of send(), because joined bytes could not tell
        // an empty transfer from no answer at all. A refused read sends nothing.
        const std::vector<Bytes> out = port.request(m, kUserRead, p);
        if (c.status) {
            ASSERT_EQ(out.size(), 1u) << c.offset << "+" << c.n << ": one transfer, even when empty";
            EXPECT_EQ(out[0], Bytes(expect.begin() + c.offset, expect.begin() + c.offset + c.n));
        } else {
            EXPECT_TRUE(out.empty()) << c.offset << "+" << c.n;
        }
    }
    EXPECT_EQ(send(kUserRead, {0, 0, 0, 0}), Bytes{}) << "no count";
}

TEST_F(I2cBusTest, ResetForgetsChannelsAndPendingDataButKeepsDevices) {
    EXPECT_EQ(send(kWrite, write_payload(0x48, 1, 0, {0x42})), Bytes{10});
    ASSERT_EQ(send(kInit, init_payload(1, 0, 7, 0, 0x30)), Bytes{8});
    EXPECT_TRUE(m.master_write(1, {1}));
    EXPECT_EQ(send(kRead, read_payload(0x48, 1, 0, 1)), Bytes{12});
    // Seven zero timing values: a stored configuration of zeros still counts as present, so its
    // absence after the reset is meaningful.
    Bytes t(14, 0);
    EXPECT_EQ(send(kTiming, t), Bytes{8});

    reset();
    EXPECT_EQ(send(kFetch), fetch_reply(14, {}));
    EXPECT_FALSE(m.channel_config(0).has_value());
    EXPECT_FALSE(m.timing().has_value());
    // Refused because channel 0 is no longer initialised. Register 1 therefore keeps 0x42, which
    // the last line reads back after a new initialisation.
    EXPECT_EQ(send(kWrite, write_payload(0x48, 1, 0, {0x43})), Bytes{11});
    EXPECT_EQ(send(kSlaveRead, {1}), (Bytes{0, 0, 0x03, 0x11, 13, 0, 0}));
    ASSERT_EQ(send(kInit, init_payload(0, 1)), Bytes{8});
    EXPECT_EQ(read_fetched(0x48, 1, 0, 1), Bytes{0x42});
}

// Parses the text and passes on just the i2c section. Exceptions from the model travel through to
// the caller, which the rejection test relies on. It returns void because ASSERT_NE may be used
// only in such functions.
void configure(I2cModel& m, const std::string& text) {
    const toml::table doc = toml::parse(text);
    const toml::table* section = doc["adapters"]["i2c"].as_table();
    ASSERT_NE(section, nullptr);
    m.configure(*section);
}

TEST_F(I2cModelTest, BenchSectionBuildsChannelsAndDevices) {
    configure(m, R"(
[adapters.i2c]
channels = 3
[[adapters.i2c.devices]]
type = "eeprom"
channel = 2
address = 0x50
size = 8192
page = 32
[[adapters.i2c.devices]]
type = "registers"
address = 0x48
count = 4
values = [0x01, 0x02]
)");
    EXPECT_EQ(m.channels(), 3);
    // The entry names no channel and lands on channel 0. Two values were given for four registers,
    // and the rest start at 0.
    EXPECT_EQ(m.memory(0, 0x48), (Bytes{1, 2, 0, 0}));
    ASSERT_EQ(m.memory(2, 0x50).size(), 8192u);
    ASSERT_EQ(send(kInit, init_payload(2, 2)), Bytes{8});
    EXPECT_EQ(send(kWrite, write_payload(0x50, 0x1234, 2, {0x99})), Bytes{10}) << "two address bytes by default";
    EXPECT_EQ(m.memory(2, 0x50)[0x1234], 0x99);
}

TEST_F(I2cModelTest, MalformedBenchSectionIsRejectedWithItsReason) {
    // A device that exists before any of the bad sections, to show at the end that none of them
    // removed or replaced it.
    m.attach_registers(0, 0x20, 1);
    struct Case {
        const char* toml;
        const char* reason;
    };
    // Each text is placed below the section header, and the reason need only occur somewhere in
    // the message. The last case has a valid first device and a clash in the second, so the whole
    // section must be checked before anything is applied.
    const Case cases[] = {
        {"channels = 0", "'channels' = 0 outside 1..256"},
        {"channels = \"two\"", "'channels' must be an integer"},
        {"chanels = 2", "unknown key 'chanels'"},
        {"devices = 1", "'devices' must be an array"},
        {"[[adapters.i2c.devices]]\naddress = 0x50", "missing string 'type'"},
        {"[[adapters.i2c.devices]]\ntype = \"flash\"\naddress = 0x50", "unknown device type 'flash'"},
        {"[[adapters.i2c.devices]]\ntype = \"registers\"\ncount = 4", "missing 'address'"},
        {"[[adapters.i2c.devices]]\ntype = \"registers\"\naddress = 0x400\ncount = 4", "'address' = 1024 outside"},
        {"[[adapters.i2c.devices]]\ntype = \"registers\"\nchannel = 2\naddress = 1\ncount = 4", "'channel' = 2"},
        {"[[adapters.i2c.devices]]\ntype = \"registers\"\naddress = 1\ncount = 257", "'count' = 257"},
        {"[[adapters.i2c.devices]]\ntype = \"registers\"\naddress = 1\ncount = 2\nvalues = [1, 2, 3]",
         "3 values exceed the register count 2"},
        {"[[adapters.i2c.devices]]\ntype = \"registers\"\naddress = 1\ncount = 2\nvalues = [256]", "integers 0..255"},
        {"[[adapters.i2c.devices]]\ntype = \"registers\"\naddress = 1\ncount = 2\npage = 1", "unknown key 'page'"},
        {"[[adapters.i2c.devices]]\ntype = \"eeprom\"\naddress = 1\nsize = 256\npage = 24", "page 24 must divide"},
        {"[[adapters.i2c.devices]]\ntype = \"eeprom\"\naddress = 1\nsize = 512\npage = 16\naddress_width = 1",
         "size 512 outside 1..256"},
        {"[[adapters.i2c.devices]]\ntype = \"eeprom\"\naddress = 1\nsize = 1.5\npage = 1", "'size' must be an integer"},
        {"[[adapters.i2c.devices]]\ntype = \"registers\"\naddress = 5\ncount = 1\n"
         "[[adapters.i2c.devices]]\ntype = \"registers\"\naddress = 5\ncount = 1",
         "devices[1]: channel 0 already has a device at 0x5"},
    };
    for (const Case& c : cases) {
        try {
            configure(m, std::string("[adapters.i2c]\n") + c.toml);
            ADD_FAILURE() << c.toml << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.toml << "\n -> " << e.what();
            // The message must also say where in the text the problem is, whatever the reason.
            EXPECT_NE(std::string(e.what()).find("(line "), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(m.channels(), 2) << "a rejected section changes nothing";
    EXPECT_EQ(m.memory(0, 0x20), Bytes{0});
}

TEST_F(I2cModelTest, AttachRejectsWhatTheBusCannotHold) {
    // 0x3FF is the highest ten-bit address and is accepted once. The same address again, channel 2
    // of two, address 0x400 and an address width of 3 are all refused.
    m.attach_registers(1, 0x3FF, 1);
    EXPECT_THROW(m.attach_registers(1, 0x3FF, 1), std::invalid_argument);
    EXPECT_THROW(m.attach_registers(2, 0x10, 1), std::invalid_argument);
    EXPECT_THROW(m.attach_registers(0, 0x400, 1), std::invalid_argument);
    EXPECT_THROW(m.attach_eeprom(0, 0x50, 256, 16, 3), std::invalid_argument);
    // Two bytes do not fit into one register. Shorter contents are allowed, as other tests load a
    // few registers of a larger device.
    EXPECT_THROW(m.set_memory(1, 0x3FF, {1, 2}), std::invalid_argument);
    // The device sits on channel 1, so looking it up on channel 0 fails: addresses are separate
    // per channel.
    EXPECT_THROW(m.memory(0, 0x3FF), std::out_of_range);
    m.detach(1, 0x3FF);
    EXPECT_THROW(m.memory(1, 0x3FF), std::out_of_range);
}

TEST_F(I2cModelTest, ShortInitSetsUpAMaster) {
    Bytes nine = init_payload(1, 1);
    // Keeps everything up to and including the channel byte. The own address and master flag are
    // missing and take the values 0 and master.
    nine.resize(9);
    m.attach_eeprom(1, 0x50, 256, 8, 1);
    ASSERT_EQ(send(kInit, nine), Bytes{8});
    const auto c = m.channel_config(1);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->master);
    EXPECT_EQ(c->own_address, 0);
    EXPECT_EQ(c->subaddr_width, 1);
    EXPECT_EQ(send(kWrite, write_payload(0x50, 0x10, 1, {0xAB})), Bytes{10});
    EXPECT_EQ(m.memory(1, 0x50)[0x10], 0xAB);
    Bytes ten = init_payload(1, 1);
    // Ten bytes end in the middle of the own address and are refused.
    ten.resize(10);
    EXPECT_EQ(send(kInit, ten), Bytes{9});
    nine[8] = 2;
    EXPECT_EQ(send(kInit, nine), Bytes{9}) << "channel the adapter lacks";
}

constexpr uint32_t kLog = 0x030A;

// A log answer: padded to 512 bytes, identifier 0x030B; returns the status
// and the payload its size field announces.
std::pair<uint8_t, Bytes> log_answer(const Bytes& r) {
    EXPECT_EQ(r.size(), 512u);
    if (r.size() != 512) return {0, {}};
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0, 0, 0x03, 0x0B}));
    // The header takes 7 of the 512 bytes and leaves 505 for the payload. The copy is capped at
    // that, so a wrong size field fails the test instead of reading past the buffer.
    const size_t n = size_t(r[5]) << 8 | r[6];
    EXPECT_LE(n, 505u);
    return {r[4], Bytes(r.begin() + 7, r.begin() + 7 + std::min<size_t>(n, 505))};
}

TEST_F(I2cModelTest, LogQueryChecksCrcAndSequence) {
    EXPECT_EQ(m.log_sequence(), 0);
    struct Step {
        const char* what;
        Bytes request;
        uint8_t status;
        uint8_t expected_next;
    };
    // A request is a sequence number and its CRC: 3 means wrong length, 4 bad CRC, 5 wrong
    // sequence, 15 accepted. The steps share the model's state, so their order matters. A bad CRC
    // or length leaves the expected number alone, while a wrong sequence sends it back to 0, which
    // is why 0 is accepted in the last step.
    const Step steps[] = {
        {"sequence 1 while 0 is expected", {0x01, 0x10, 0x21}, 5, 0},
        {"bad CRC", {0x00, 0x12, 0x34}, 4, 0},
        {"two bytes", {0x00, 0x00}, 3, 0},
        {"four bytes", {0x00, 0x00, 0x00, 0x00}, 3, 0},
        {"sequence 0", {0x00, 0x00, 0x00}, 15, 1},
        {"sequence 1", {0x01, 0x10, 0x21}, 15, 2},
        {"bad CRC keeps the expected sequence", {0x02, 0x20, 0x43}, 4, 2},
        {"sequence 5 while 2 is expected", {0x05, 0x50, 0xA5}, 5, 0},
        {"back to 0", {0x00, 0x00, 0x00}, 15, 1},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        const auto [status, payload] = log_answer(send(kLog, st.request));
        EXPECT_EQ(status, st.status);
        EXPECT_EQ(payload.empty(), st.status != 15);
        if (st.status == 15) {
            EXPECT_EQ(payload[0], st.request[0]) << "the sequence answered";
        }
        EXPECT_EQ(m.log_sequence(), st.expected_next);
    }
    // A fresh log: sequence, two channels, 40 zero bytes, CRC 0x61E1.
    reset();
    EXPECT_EQ(m.log_sequence(), 0);
    Bytes fresh{0x00, 0x02};
    // Two leading bytes plus 20 bytes of counters for each of two channels make 42; the CRC brings
    // the payload to 44.
    fresh.resize(42, 0);
    fresh.push_back(0x61);
    fresh.push_back(0xE1);
    EXPECT_EQ(log_answer(send(kLog, {0, 0, 0})), std::make_pair(uint8_t{15}, fresh));
}

TEST_F(I2cModelTest, LogSequenceWrapsAfter255) {
    // Sequence numbers 0..254 with a CRC computed here the slow way.
    for (int seq = 0; seq < 255; ++seq) {
        // CRC-16 with polynomial 0x1021 and a zero start, over one byte. Sequence 1 is shifted up
        // to 0x8000 in seven steps and becomes 0x1021 in the eighth, matching the bytes 0x10 0x21
        // used elsewhere.
        uint16_t crc = uint16_t(seq << 8);
        for (int bit = 0; bit < 8; ++bit) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        ASSERT_EQ(log_answer(send(kLog, {uint8_t(seq), uint8_t(crc >> 8), uint8_t(crc)})).first, 15) << seq;
    }
    EXPECT_EQ(m.log_sequence(), 255);
    EXPECT_EQ(log_answer(send(kLog, {0xFF, 0x1E, 0xF0})).first, 15);
    EXPECT_EQ(m.log_sequence(), 0);
}

TEST_F(I2cBusTest, LogCountsTransactionsPerChannel) {
    // Channel 0 ends with five transactions: this write, the read, the failed write to 0x51, and
    // two for the combined request, whose phases count separately. That gives 3 + 1 bytes written
    // and 4 + 2 read. Fetches are not counted.
    ASSERT_EQ(send(kWrite, write_payload(0x50, 0x00, 0, {1, 2, 3})), Bytes{10});
    EXPECT_EQ(read_fetched(0x48, 0x00, 0, 4).size(), 4u);
    EXPECT_EQ(send(kWrite, write_payload(0x51, 0x00, 0, {1})), Bytes{11}) << "no device";
    EXPECT_EQ(send(kRead, read_payload(0x50, 0x00, 1, 1)), Bytes{13}) << "channel 1 not set up";
    EXPECT_EQ(send(kWrite, write_payload(0x50, 0x00, 9, {1})), Bytes{11}) << "no channel 9: not counted";
    ASSERT_EQ(send(kWriteRead, write_read_payload(0x50, 0x10, 0, 0x00, 2, {0x77})), Bytes{12});
    send(kFetch);

    const I2cChannelLog c0 = m.channel_log(0), c1 = m.channel_log(1);
    EXPECT_EQ((std::array<uint32_t, 5>{c0.transactions, c0.acknowledged, c0.not_acknowledged, c0.bytes_written,
                                       c0.bytes_read}),
              (std::array<uint32_t, 5>{5, 4, 1, 4, 6}));
    // The refused read on the uninitialised channel 1 still counts as one transaction without
    // acknowledge.
    EXPECT_EQ((std::array<uint32_t, 5>{c1.transactions, c1.acknowledged, c1.not_acknowledged, c1.bytes_written,
                                       c1.bytes_read}),
              (std::array<uint32_t, 5>{1, 0, 1, 0, 0}));
    EXPECT_THROW(m.channel_log(2), std::invalid_argument);

    // Uses up sequence 0 so that the next query carries 1. The counters checked there are
    // unchanged, so a query does not clear them.
    ASSERT_EQ(log_answer(send(kLog, {0, 0, 0})).first, 15);
    // The counters are 32-bit, high byte first, in the order transactions, acknowledged, not
    // acknowledged, written, read. The last two bytes are the CRC.
    const Bytes expected{0x01, 0x02,                                          // sequence 1, two channels
                         0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 6,  // channel 0
                         0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,  // channel 1
                         0x74, 0xA4};
    EXPECT_EQ(log_answer(send(kLog, {0x01, 0x10, 0x21})), std::make_pair(uint8_t{15}, expected));

    reset();
    EXPECT_EQ(m.channel_log(0).transactions, 0u) << "a reset starts the log over";
}

TEST_F(I2cModelTest, LogOfAOneChannelAdapterReportsOneChannel) {
    configure(m, "[adapters.i2c]\nchannels = 1");
    const auto [status, payload] = log_answer(send(kLog, {0, 0, 0}));
    EXPECT_EQ(status, 15);
    // 2 leading bytes, 20 for the one channel and 2 for the CRC; the payload shrinks with the
    // channel count instead of keeping room for two.
    ASSERT_EQ(payload.size(), 24u);
    EXPECT_EQ(payload[1], 1);
}

}  // namespace
}  // namespace pelbin::sim
