// I2C family of the simulated adapter (see i2c_model.h).
#include "i2c_model.h"

#include "bench_table.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pelbin::sim {

using namespace table;
namespace {

// Request identifiers.
constexpr uint32_t kMsgInit = 0x0300;
// Each request listed here needs a case both in handles() and in the switch of on_frame(). One
// missing from the switch would be claimed and then dropped without an answer.
constexpr uint32_t kMsgTiming = 0x0302;
constexpr uint32_t kMsgWrite = 0x0304;
constexpr uint32_t kMsgRead = 0x0306;
constexpr uint32_t kMsgFetch = 0x0308;
constexpr uint32_t kMsgSlaveWrite = 0x030E;
constexpr uint32_t kMsgSlaveRead = 0x0310;
constexpr uint32_t kMsgSlaveRemain = 0x0312;
constexpr uint32_t kMsgWriteRead = 0x0316;
constexpr uint32_t kMsgEventRead = 0x0318;
constexpr uint32_t kMsgEventWrite = 0x031A;
// The two user data requests have adjacent numbers, so the plus-one rule for replies can't apply:
// it would give the write's reply the number of the read request. on_user_write() answers with a
// status and on_user_read() with raw bytes.
constexpr uint32_t kMsgUserWrite = 0x010C;
constexpr uint32_t kMsgUserRead = 0x010D;
constexpr uint32_t kMsgLog = 0x030A;

// Reply identifiers: the request's plus one.
constexpr uint32_t kReplyFetch = kMsgFetch + 1;
constexpr uint32_t kReplySlaveRead = kMsgSlaveRead + 1;
constexpr uint32_t kReplySlaveRemain = kMsgSlaveRemain + 1;
constexpr uint32_t kReplyLog = kMsgLog + 1;

// Status values.
constexpr uint8_t kDataTranOk = 2;
constexpr uint8_t kDataTranError = 3;
constexpr uint8_t kCrcError = 4;
constexpr uint8_t kSequenceError = 5;
constexpr uint8_t kExecutOk = 6;
constexpr uint8_t kExecutError = 7;
constexpr uint8_t kInitOk = 8;
constexpr uint8_t kInitError = 9;
constexpr uint8_t kWriteOk = 10;
constexpr uint8_t kWriteError = 11;
constexpr uint8_t kReadOk = 12;
constexpr uint8_t kReadError = 13;
// Sent by on_fetch() when nothing is pending. A successful read of length 0 is different: it
// leaves an empty buffer pending, which is fetched with status 12 and no bytes.
constexpr uint8_t kNoData = 14;
constexpr uint8_t kLogOk = 15;

// Channels whose counters a log reply carries.
constexpr size_t kLogChannels = 2;

constexpr uint16_t kMax7BitAddress = 0x7F;
// Also the highest address at which add_device() accepts a device, whatever address type the
// channel is later given.
constexpr uint16_t kMax10BitAddress = 0x3FF;

// Big-endian 16-bit field: bytes 01 2C give 300. There is no bounds check, so the caller must have
// tested the payload length first.
uint16_t be16(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
    // The upper bytes are widened to uint32_t before the shift; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
}

// 24C-family serial EEPROM. The address counter is shared by reads and
// writes: a write loads it from the first address bytes, data then roll
// over inside the current page; reads run on and wrap at the end of memory.
class Eeprom final : public I2cDevice {
public:
    // Fills the memory with 0xFF, as in an erased part. Size and page must be non-zero, since both
    // serve as divisors below; make_eeprom() checks that.
    Eeprom(size_t size, size_t page, int address_width)
        : mem_(size, 0xFF), page_(page), width_(static_cast<size_t>(address_width)) {}

    bool write(const uint8_t* data, size_t n) override {
        // An address-only write (a probe or acknowledge poll) changes nothing,
        // nor does an incomplete word address.
        if (n < width_) return true;
        size_t addr = 0;
        // The word address arrives most significant byte first: with width 2, bytes 01 20 give
        // 0x0120.
        for (size_t i = 0; i < width_; ++i) addr = (addr << 8) | data[i];
        // An address beyond the memory wraps: in a 128-byte part, 0x85 selects byte 5. With
        // exactly width_ bytes the call ends here, having moved the counter and stored nothing,
        // which is how bus_read() sets the start of a read.
        ptr_ = addr % mem_.size();
        for (size_t i = width_; i < n; ++i) {
            mem_[ptr_] = data[i];
            // Rolls over inside the page. With 16-byte pages, four bytes written from 0x1E land at
            // 0x1E, 0x1F, 0x10 and 0x11, and the counter is left at 0x12.
            const size_t base = ptr_ - ptr_ % page_;
            ptr_ = base + (ptr_ + 1 - base) % page_;
        }
        return true;
    }

    // Reads from wherever the last write or read left the counter, and ignores page borders. A
    // read without a sub-address therefore continues the previous one.
    bool read(uint8_t* out, size_t n) override {
        for (size_t i = 0; i < n; ++i) {
            out[i] = mem_[ptr_];
            ptr_ = (ptr_ + 1) % mem_.size();
        }
        return true;
    }

    std::vector<uint8_t> contents() const override { return mem_; }

    // Overwrites from offset 0. A shorter list leaves the rest of the memory as it was, an empty
    // one changes nothing, and the address counter doesn't move.
    void set_contents(const std::vector<uint8_t>& bytes) override {
        if (bytes.size() > mem_.size())
            throw std::invalid_argument("i2c: " + std::to_string(bytes.size()) + " bytes exceed the EEPROM size " +
                                        std::to_string(mem_.size()));
        std::copy(bytes.begin(), bytes.end(), mem_.begin());
    }

private:
    std::vector<uint8_t> mem_;
    size_t page_;
    // Number of leading bytes of a write taken as the word address, 1 or 2.
    size_t width_;
    // Address counter, kept below mem_.size() by the modulo steps in write() and read(), so
    // indexing needs no further check.
    size_t ptr_ = 0;
};

// File of 8-bit registers behind one address byte, auto-incrementing.
class RegisterFile final : public I2cDevice {
public:
    // Registers start at 0. The count must be non-zero because it is the divisor for the pointer;
    // make_registers() checks that.
    explicit RegisterFile(size_t count) : regs_(count, 0) {}

    bool write(const uint8_t* data, size_t n) override {
        // An empty write is acknowledged without touching the pointer, and the test also guards
        // data[0] below.
        if (n == 0) return true;
        // The first byte selects the register, modulo the count: with 16 registers, 0x12 selects
        // register 2. A one-byte write only moves the pointer, ready for a read.
        ptr_ = data[0] % regs_.size();
        for (size_t i = 1; i < n; ++i) {
            regs_[ptr_] = data[i];
            // Past the last register the pointer returns to 0, and read() wraps the same way.
            // There are no pages here.
            ptr_ = (ptr_ + 1) % regs_.size();
        }
        return true;
    }

    bool read(uint8_t* out, size_t n) override {
        for (size_t i = 0; i < n; ++i) {
            out[i] = regs_[ptr_];
            ptr_ = (ptr_ + 1) % regs_.size();
        }
        return true;
    }

    std::vector<uint8_t> contents() const override { return regs_; }

    // Same rule as for the EEPROM: values go in from register 0, missing ones keep their content,
    // too many throw before anything is copied.
    void set_contents(const std::vector<uint8_t>& bytes) override {
        if (bytes.size() > regs_.size())
            throw std::invalid_argument("i2c: " + std::to_string(bytes.size()) + " values exceed the register count " +
                                        std::to_string(regs_.size()));
        std::copy(bytes.begin(), bytes.end(), regs_.begin());
    }

private:
    std::vector<uint8_t> regs_;
    size_t ptr_ = 0;
};

// Checks the parameters that Eeprom itself takes on trust. Failures are std::invalid_argument with
// an "i2c: " prefix, which configure() strips when it reports them with the place in the bench
// file.
std::shared_ptr<I2cDevice> make_eeprom(size_t size, size_t page, int address_width) {
    if (address_width != 1 && address_width != 2)
        throw std::invalid_argument("i2c: EEPROM address width must be 1 or 2, not " + std::to_string(address_width));
    // One address byte reaches 256 locations, two reach 65536; a larger memory would have a part
    // that no word address could select.
    const size_t max = address_width == 1 ? 256 : 65536;
    if (size == 0 || size > max)
        throw std::invalid_argument("i2c: EEPROM size " + std::to_string(size) + " outside 1.." +
                                    std::to_string(max) + " for address width " + std::to_string(address_width));
    // The page must divide the size, otherwise the last page would extend past the end of the
    // memory and the roll-over in write() could index outside it.
    if (page == 0 || page > size || size % page != 0)
        throw std::invalid_argument("i2c: EEPROM page " + std::to_string(page) + " must divide the size " +
                                    std::to_string(size));
    return std::make_shared<Eeprom>(size, page, address_width);
}

// At most 256 registers, as many as the single address byte can select.
std::shared_ptr<I2cDevice> make_registers(size_t count) {
    if (count == 0 || count > 256)
        throw std::invalid_argument("i2c: register count " + std::to_string(count) + " outside 1..256");
    return std::make_shared<RegisterFile>(count);
}

}  // namespace

// Default for devices that don't override it: setting their memory is an error, not something
// silently ignored.
void I2cDevice::set_contents(const std::vector<uint8_t>& /*bytes*/) {
    throw std::logic_error("i2c: device has no memory to set");
}

// Usable without a bench file: the default number of channels, no devices, and a user data area
// filled with 0xFF.
I2cModel::I2cModel() : channels_(kDefaultChannels), user_data_(kUserDataSize, 0xFF) {}

I2cModel::~I2cModel() = default;

bool I2cModel::handles(uint32_t message) const {
    switch (message) {
    case kMsgInit: case kMsgTiming: case kMsgWrite: case kMsgRead: case kMsgFetch:
    case kMsgSlaveWrite: case kMsgSlaveRead: case kMsgSlaveRemain: case kMsgWriteRead:
    case kMsgEventRead: case kMsgEventWrite: case kMsgUserWrite: case kMsgUserRead: case kMsgLog:
        return true;
    default:
        return false;
    }
}

// The handlers check their own payload lengths, because nothing is validated here. Each one sends
// its own answer, or on purpose none.
void I2cModel::on_frame(AdapterPort& port, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    switch (frame.message) {
    case kMsgInit: on_init(port, p); break;
    case kMsgTiming: on_timing(port, p); break;
    case kMsgWrite: on_write(port, p); break;
    case kMsgRead: on_read(port, p); break;
    case kMsgFetch: on_fetch(port); break;
    case kMsgWriteRead: on_write_read(port, p); break;
    case kMsgSlaveWrite: on_slave_write(port, p); break;
    case kMsgSlaveRead: on_slave_read(port, p); break;
    case kMsgSlaveRemain: on_slave_remain(port, p); break;
    case kMsgEventRead: on_event_request(port, p, true); break;
    case kMsgEventWrite: on_event_request(port, p, false); break;
    case kMsgUserWrite: on_user_write(port, p); break;
    case kMsgUserRead: on_user_read(port, p); break;
    case kMsgLog: on_log(port, p); break;
    default: break;
    }
}

// A reset returns the I2C controller to power-on state: channels must be
// initialised again and nothing is pending. Devices on the buses and the
// user data area (non-volatile) survive; the transaction log starts over.
// Scheduled events die with the reset on the port side; the sequence check
// in expire() covers the rest.
void I2cModel::on_reset(AdapterPort& /*port*/) {
    for (Channel& ch : channels_) {
        // With no configuration master_target() finds no device, so master requests on the channel
        // fail until the next init. The devices map isn't touched.
        ch.config.reset();
        ch.slave_tx.clear();
        ch.slave_rx.clear();
        ch.log = {};
    }
    log_sequence_ = 0;
    timing_.reset();
    pending_.reset();
    // arm_seq_ is deliberately left running. If it restarted, an expiry scheduled before the reset
    // could carry the number of a transfer armed after it and cancel that one.
    armed_.reset();
}

// ---- buses -----------------------------------------------------------------

I2cModel::Channel& I2cModel::channel_ref(int channel) {
    if (channel < 0 || static_cast<size_t>(channel) >= channels_.size())
        throw std::invalid_argument("i2c: channel " + std::to_string(channel) + " outside 0.." +
                                    std::to_string(channels_.size() - 1));
    return channels_[static_cast<size_t>(channel)];
}

const I2cModel::Channel& I2cModel::channel_ref(int channel) const {
    // The cast lets both overloads share one check; the non-const one modifies nothing, and the
    // result is const again.
    return const_cast<I2cModel*>(this)->channel_ref(channel);
}

// Null stands for every reason a master gets no acknowledge: bad channel, channel not initialised
// or in slave mode, address too large for the address type, or no device there. A non-null result
// also guarantees that the channel has a configuration, which bus_write() and bus_read()
// dereference without a test.
I2cDevice* I2cModel::master_target(int channel, uint16_t address) {
    if (channel < 0 || static_cast<size_t>(channel) >= channels_.size()) return nullptr;
    Channel& ch = channels_[static_cast<size_t>(channel)];
    if (!ch.config || !ch.config->master) return nullptr;
    // The limit follows the channel's current setup. A device attached at 0x150 is unreachable
    // while the channel uses 7-bit addresses and answers once it is initialised with type 10.
    const uint16_t limit = ch.config->addr_type == 10 ? kMax10BitAddress : kMax7BitAddress;
    if (address > limit) return nullptr;
    auto it = ch.devices.find(address);
    return it == ch.devices.end() ? nullptr : it->second.get();
}

// Counterpart of master_target() for slave requests: null for a bad channel or one not in slave
// mode.
I2cModel::Channel* I2cModel::slave_channel(int channel) {
    if (channel < 0 || static_cast<size_t>(channel) >= channels_.size()) return nullptr;
    Channel& ch = channels_[static_cast<size_t>(channel)];
    return ch.is_slave() ? &ch : nullptr;
}

namespace {
// The low `width` bytes of the sub-address field, most significant first.
std::vector<uint8_t> subaddr_bytes(uint32_t subaddr, uint8_t width) {
    std::vector<uint8_t> out;
    // Sub-address 0x12345678 with width 2 gives 56 78; width 0 gives nothing. The index is signed
    // so that the loop can end below 0, and on_init() limits the width to 4, which keeps the shift
    // under 32 bits.
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(subaddr >> (8 * i)));
    return out;
}
}  // namespace

void I2cModel::count(int channel, bool acknowledged, size_t written, size_t read) {
    // A channel number the adapter doesn't have is counted nowhere. An existing channel that isn't
    // initialised does count the attempt as not acknowledged.
    if (channel < 0 || static_cast<size_t>(channel) >= channels_.size()) return;
    I2cChannelLog& log = channels_[static_cast<size_t>(channel)].log;
    ++log.transactions;
    if (!acknowledged) {
        ++log.not_acknowledged;
        // A refused transaction adds no bytes, so the byte counters cover acknowledged transfers
        // only, and transactions equals the sum of the other two counts.
        return;
    }
    ++log.acknowledged;
    log.bytes_written += static_cast<uint32_t>(written);
    log.bytes_read += static_cast<uint32_t>(read);
}

// Performs one counted write: sub-address bytes and data go to the device as a single message. The
// device splits them by its own width, so with sub-address width 0 the first data bytes act as the
// EEPROM's word address.
bool I2cModel::bus_write(int channel, uint16_t address, uint32_t subaddr, const uint8_t* data, size_t n) {
    I2cDevice* dev = master_target(channel, address);
    if (!dev) {
        count(channel, false, 0, 0);
        return false;
    }
    std::vector<uint8_t> bytes = subaddr_bytes(subaddr, channels_[static_cast<size_t>(channel)].config->subaddr_width);
    bytes.insert(bytes.end(), data, data + n);
    const bool ok = dev->write(bytes.data(), bytes.size());
    // Counts n, the data bytes alone; the sub-address bytes are left out.
    count(channel, ok, n, 0);
    return ok;
}

// With a sub-address: a write of the sub-address bytes, then a repeated
// start and the read.
bool I2cModel::bus_read(int channel, uint16_t address, uint32_t subaddr, size_t n, std::vector<uint8_t>& out) {
    I2cDevice* dev = master_target(channel, address);
    if (!dev) {
        count(channel, false, 0, 0);
        return false;
    }
    const std::vector<uint8_t> sub =
        subaddr_bytes(subaddr, channels_[static_cast<size_t>(channel)].config->subaddr_width);
    // Sized before the device fills it. After a failure the content means nothing, and the request
    // handlers discard it.
    out.assign(n, 0);
    // A refused sub-address write skips the read. Without a sub-address the device reads on from
    // its own counter. Either way this counts as one transaction.
    const bool ok = (sub.empty() || dev->write(sub.data(), sub.size())) && dev->read(out.data(), n);
    count(channel, ok, 0, n);
    return ok;
}

// ---- master requests ---------------------------------------------------------

// 0 control mode, 1-4 clock, 5 sub-address mode, 6 sub-address width,
// 7 address type, 8 channel, 9-10 own address, 11 master mode. The short
// form of the first nine bytes sets up a master (own address 0).
void I2cModel::on_init(AdapterPort& port, const std::vector<uint8_t>& p) {
    // The length test comes first because p[8] is read right after it. Only 9 or 12 bytes pass, so
    // the later fields are either all there or not used.
    if ((p.size() != 12 && p.size() != 9) || p[8] >= channels_.size()) return port.send_status(kInitError);
    const bool full = p.size() == 12;
    I2cChannelConfig c;
    c.control_mode = p[0];
    c.clock_hz = be32(p, 1);
    c.subaddr_mode = p[5];
    c.subaddr_width = p[6];
    c.addr_type = p[7];
    c.own_address = full ? be16(p, 9) : 0;
    // In the long form 1 means master and 0 slave. Any other value would look like a slave here,
    // so the check below refuses it.
    c.master = !full || p[11] == 1;
    // The own address is checked for a slave only, against the limit of its address type; a master
    // may send any value. Clock limits are inclusive, 1 kHz to 5 MHz.
    const bool valid = c.control_mode <= 2 && c.clock_hz >= 1000 && c.clock_hz <= 5000000 &&
                       (c.subaddr_mode == 1 || c.subaddr_mode == 2) && c.subaddr_width <= 4 &&
                       (c.addr_type == 7 || c.addr_type == 10) && (!full || p[11] <= 1) &&
                       (c.master || c.own_address <= (c.addr_type == 10 ? kMax10BitAddress : kMax7BitAddress));
    // Refused before the channel is touched, so a bad request leaves the earlier configuration in
    // force.
    if (!valid) return port.send_status(kInitError);
    Channel& ch = channels_[p[8]];
    ch.config = c;
    // Bytes queued under the earlier setup are dropped. The transaction counters and the devices
    // stay.
    ch.slave_tx.clear();
    ch.slave_rx.clear();
    port.send_status(kInitOk);
}

void I2cModel::on_timing(AdapterPort& port, const std::vector<uint8_t>& p) {
    // Seven big-endian 16-bit values, 14 bytes in all, stored as sent without a range check. A
    // wrong length keeps the earlier timing.
    if (p.size() != 14) return port.send_status(kInitError);
    std::array<uint16_t, 7> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = be16(p, 2 * i);
    timing_ = t;
    port.send_status(kInitOk);
}

// 0-1 address, 2-5 sub-address, 6 channel, data.
void I2cModel::on_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    // The length test must stay first, since the arguments index the payload. Exactly 7 bytes is a
    // valid write without data: it still sends the sub-address, which moves an EEPROM's counter.
    const bool ok = p.size() >= 7 && bus_write(p[6], be16(p, 0), be32(p, 2), p.data() + 7, p.size() - 7);
    port.send_status(ok ? kWriteOk : kWriteError);
}

// 0-1 address, 2-5 sub-address, 6 channel, 7-8 length.
void I2cModel::on_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> data;
    // The data don't go out with the status; they wait in pending_ for a fetch. There is one slot
    // for all channels, so a new read replaces data not yet fetched, and a failed or malformed one
    // clears it, so that a later fetch can't return old bytes.
    const bool ok = p.size() == 9 && bus_read(p[6], be16(p, 0), be32(p, 2), be16(p, 7), data);
    if (ok)
        pending_ = std::move(data);
    else
        pending_.reset();
    port.send_status(ok ? kReadOk : kReadError);
}

void I2cModel::on_fetch(AdapterPort& port) {
    if (!pending_) return port.send_reply(kReplyFetch, kNoData, {}, false);
    port.send_reply(kReplyFetch, kReadOk, *pending_, false);
    // Data can be fetched once; a second fetch gets status 14. The reset has to follow the reply,
    // which reads the buffer.
    pending_.reset();
}

// 0-1 address, 2-5 write sub-address, 6 channel, 7-10 read sub-address,
// 11-12 interval (no pause is simulated), 13-14 read length, write data.
void I2cModel::on_write_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> data;
    // Both halves use the same address and channel and count as separate transactions. If the
    // write fails the read isn't tried; if only the read fails, what was written remains.
    const bool ok = p.size() >= 15 && bus_write(p[6], be16(p, 0), be32(p, 2), p.data() + 15, p.size() - 15) &&
                    bus_read(p[6], be16(p, 0), be32(p, 7), be16(p, 13), data);
    if (ok)
        pending_ = std::move(data);
    else
        pending_.reset();
    port.send_status(ok ? kReadOk : kReadError);
}

// ---- slave requests ------------------------------------------------------------

void I2cModel::on_slave_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    Channel* ch = p.empty() ? nullptr : slave_channel(p[0]);
    if (!ch) return port.send_status(kWriteError);
    // Appends, so several requests queue up until master_read() takes the bytes out. A payload of
    // just the channel queues nothing and still succeeds.
    ch->slave_tx.insert(ch->slave_tx.end(), p.begin() + 1, p.end());
    port.send_status(kWriteOk);
}

// A channel that is not in slave mode answers an empty frame with status 13.
void I2cModel::on_slave_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    Channel* ch = p.size() == 1 ? slave_channel(p[0]) : nullptr;
    if (!ch) return port.send_reply(kReplySlaveRead, kReadError, {}, false);
    port.send_reply(kReplySlaveRead, kReadOk, ch->slave_rx, false);
    // Hands over everything master_write() has queued. An empty queue is answered with status 12
    // and no bytes, which tells it apart from a channel not in slave mode.
    ch->slave_rx.clear();
}

// A channel that is not in slave mode answers status 7 and a count of 0.
void I2cModel::on_slave_remain(AdapterPort& port, const std::vector<uint8_t>& p) {
    Channel* ch = p.size() == 1 ? slave_channel(p[0]) : nullptr;
    if (!ch) return port.send_reply(kReplySlaveRemain, kExecutError, {0, 0}, false);
    // The count field has two bytes, so a longer queue is reported as 65535. 300 bytes waiting
    // give 01 2C.
    const size_t n = std::min<size_t>(ch->slave_tx.size(), 0xFFFF);
    port.send_reply(kReplySlaveRemain, kDataTranOk, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, false);
}

// ---- pin events ------------------------------------------------------------------

// Read: 0-1 address, 2-5 sub-address, 6 channel, 7-8 length, 9-10 pin,
// 11-12 type, 13-16 time-out ms. Write: 0-1 address, 2-5 sub-address,
// 6 channel, 7-8 pin, 9-10 type, 11-14 time-out ms, data. One transfer is
// armed at a time; a new request replaces the armed one.
void I2cModel::on_event_request(AdapterPort& port, const std::vector<uint8_t>& p, bool read) {
    // A malformed request is answered at once and leaves an armed transfer in place. A valid one
    // gets no answer here; the status comes from fire(), or not at all.
    if (read ? p.size() != 17 : p.size() < 15) return port.send_status(read ? kReadError : kWriteError);
    Armed a;
    // Each armed transfer gets a new number, so that its expiry can tell whether it is still the
    // current one.
    a.seq = ++arm_seq_;
    a.port_id = port.id();
    a.read = read;
    a.address = be16(p, 0);
    a.subaddr = be32(p, 2);
    a.channel = p[6];
    // From here both layouts match: pin, type, then time-out. A read carries its length first,
    // which puts the pin at 9 instead of 7 and the time-out at 13 instead of 11.
    const size_t at = read ? 9 : 7;
    if (read) a.len = be16(p, 7);
    a.pin = be16(p, at);
    a.type = be16(p, at + 2);
    // Milliseconds to microseconds in 64 bits; in 32 bits anything above about 71 minutes would
    // overflow. A time-out of 0 gives a deadline of now, which no event can beat.
    a.deadline_us = port.now_us() + uint64_t{be32(p, at + 4)} * 1000;
    if (!read) a.data.assign(p.begin() + 15, p.end());
    armed_ = std::move(a);
    const uint64_t seq = arm_seq_;
    // The callback holds the number, not the transfer, because the transfer may have fired or been
    // replaced by then.
    port.schedule(armed_->deadline_us, [this, seq](AdapterPort&) { expire(seq); });
}

// The time-out passed without a matching event: the adapter stays silent.
void I2cModel::expire(uint64_t seq) {
    // Without the comparison, the expiry of a replaced transfer would cancel the newer one.
    if (armed_ && armed_->seq == seq) armed_.reset();
}

// An event counts strictly before the deadline.
void I2cModel::fire(AdapterPort& port, uint16_t pin, uint16_t type) {
    // Port, pin and type must all match. An event that doesn't match leaves the transfer armed for
    // a later one.
    if (!armed_ || armed_->port_id != port.id() || armed_->pin != pin || armed_->type != type ||
        port.now_us() >= armed_->deadline_us)
        return;
    const Armed a = std::move(*armed_);
    // Moving the content out leaves the optional engaged, so the reset is what makes the transfer
    // fire once only.
    armed_.reset();
    if (!a.read) {
        const bool ok = bus_write(a.channel, a.address, a.subaddr, a.data.data(), a.data.size());
        return port.send_status(ok ? kWriteOk : kWriteError);
    }
    std::vector<uint8_t> data;
    const bool ok = bus_read(a.channel, a.address, a.subaddr, a.len, data);
    if (ok)
        pending_ = std::move(data);
    else
        pending_.reset();
    port.send_status(ok ? kReadOk : kReadError);
}

// The event is matched when the delay has passed, not when this is called. A transfer armed in
// between can therefore still be triggered by it.
void I2cModel::pin_event(int adapter_id, uint16_t pin, uint16_t type, uint64_t delay_us) {
    with_port(adapter_id, [this, pin, type, delay_us](AdapterPort& port) {
        port.schedule(port.now_us() + delay_us, [this, pin, type](AdapterPort& p) { fire(p, pin, type); });
    });
}

// ---- user data --------------------------------------------------------------------

// 0-3 offset, data. A range beyond the area stores nothing.
void I2cModel::on_user_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() < 4) return port.send_status(kExecutError);
    const uint64_t offset = be32(p, 0);
    const uint64_t n = p.size() - 4;
    // The first test keeps the subtraction from going below zero. In the 2048-byte area, offset
    // 2040 has room for 8 bytes and a ninth is refused; offset 2048 is accepted only with no data.
    if (offset > kUserDataSize || n > kUserDataSize - offset) return port.send_status(kExecutError);
    std::copy(p.begin() + 4, p.end(), user_data_.begin() + static_cast<std::ptrdiff_t>(offset));
    port.send_status(kExecutOk);
}

// 0-3 offset, 4-7 count. The bytes go out raw; a range beyond the area
// gets no answer.
void I2cModel::on_user_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    // Since the answer is raw bytes without a status, a malformed request can only be met with
    // silence, like a range beyond the area.
    if (p.size() != 8) return;
    const uint64_t offset = be32(p, 0);
    const uint64_t n = be32(p, 4);
    if (offset > kUserDataSize || n > kUserDataSize - offset) return;
    const auto first = user_data_.begin() + static_cast<std::ptrdiff_t>(offset);
    port.send_raw(std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(n)));
}

std::vector<uint8_t> I2cModel::user_data() const {
    // Copies under the bench lock, so the caller gets a consistent snapshot that later requests
    // don't change.
    auto lock = bench_lock();
    return user_data_;
}

// ---- transaction log ------------------------------------------------------------

namespace {

// CRC-16, polynomial 0x1021, initial value 0, most significant bit first.
uint16_t log_crc(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // Each byte enters at the top of the register. The single byte 00 gives 0000 and 01 gives
        // 0x1021, so a log request for sequence 1 reads 01 10 21.
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

// Request: sequence number, its CRC (2). Every answer is a padded reply.
// A malformed request gets status 3, a bad CRC status 4 (the expected
// sequence stays), an unexpected sequence number status 5 (0 is expected
// next). Otherwise status 15 and: the sequence number, the number of
// channels reported (the first two the adapter has), per channel the five
// counters of I2cChannelLog (4 bytes each, in declaration order), then the
// CRC of those bytes (2); the expected sequence advances, wrapping at 255.
void I2cModel::on_log(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 3) return port.send_reply(kReplyLog, kDataTranError, {}, true);
    // The CRC is tested before the sequence number, so a damaged number can't reset the expected
    // sequence.
    if (log_crc(p.data(), 1) != be16(p, 1)) return port.send_reply(kReplyLog, kCrcError, {}, true);
    if (p[0] != log_sequence_) {
        // The host has to start again from 0. If 5 is expected and 0 arrives, that request still
        // gets status 5, but repeating it then succeeds.
        log_sequence_ = 0;
        return port.send_reply(kReplyLog, kSequenceError, {}, true);
    }
    const size_t n = std::min(channels_.size(), kLogChannels);
    // Each channel adds 20 bytes, so with two channels the body is 2 + 40 + 2 = 44 bytes, CRC
    // included. The counters are reported, not cleared.
    std::vector<uint8_t> body{p[0], static_cast<uint8_t>(n)};
    for (size_t c = 0; c < n; ++c) {
        const I2cChannelLog& log = channels_[c].log;
        for (uint32_t v : {log.transactions, log.acknowledged, log.not_acknowledged, log.bytes_written, log.bytes_read})
            put_be32(body, v);
    }
    // Computed before its own two bytes are appended, so it covers the sequence number, the
    // channel count and the counters.
    const uint16_t crc = log_crc(body.data(), body.size());
    body.push_back(static_cast<uint8_t>(crc >> 8));
    body.push_back(static_cast<uint8_t>(crc));
    // Advances only after a good request; the two earlier error returns for length and CRC leave
    // it alone.
    ++log_sequence_;
    port.send_reply(kReplyLog, kLogOk, body, true);
}

I2cChannelLog I2cModel::channel_log(int channel) const {
    auto lock = bench_lock();
    return channel_ref(channel).log;
}

uint8_t I2cModel::log_sequence() const {
    auto lock = bench_lock();
    return log_sequence_;
}

// ---- devices ------------------------------------------------------------------------

namespace {

std::string hex(uint64_t v) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    // The loop body runs at least once, so 0 becomes "0x0". There is no padding: 80 becomes
    // "0x50".
    do {
        s.insert(s.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v);
    return "0x" + s;
}

// Serves attach() on the live channels and configure() on the list it is still building. It
// doesn't lock; both callers already do.
template <class Channels>
void add_device(Channels& channels, int channel, uint64_t address, std::shared_ptr<I2cDevice> device) {
    if (channel < 0 || static_cast<size_t>(channel) >= channels.size())
        throw std::invalid_argument("i2c: channel " + std::to_string(channel) + " outside 0.." +
                                    std::to_string(channels.size() - 1));
    // Tested on the 64-bit value, before the cast to 16 bits below could cut off upper bits.
    if (address > kMax10BitAddress)
        throw std::invalid_argument("i2c: address " + hex(address) + " above " + hex(kMax10BitAddress));
    if (!device) throw std::invalid_argument("i2c: null device");
    auto& devices = channels[static_cast<size_t>(channel)].devices;
    // An occupied address throws and keeps its present device; to replace one, detach it first.
    if (!devices.emplace(static_cast<uint16_t>(address), std::move(device)).second)
        throw std::invalid_argument("i2c: channel " + std::to_string(channel) + " already has a device at " +
                                    hex(address));
}

}  // namespace

int I2cModel::channels() const {
    auto lock = bench_lock();
    return static_cast<int>(channels_.size());
}

void I2cModel::attach(int channel, uint16_t address, std::shared_ptr<I2cDevice> device) {
    auto lock = bench_lock();
    add_device(channels_, channel, address, std::move(device));
}

void I2cModel::attach_eeprom(int channel, uint16_t address, size_t size, size_t page, int address_width) {
    // Takes no lock of its own: attach() does, and the parameters are checked before that.
    attach(channel, address, make_eeprom(size, page, address_width));
}

void I2cModel::attach_registers(int channel, uint16_t address, size_t count) {
    attach(channel, address, make_registers(count));
}

void I2cModel::detach(int channel, uint16_t address) {
    auto lock = bench_lock();
    // A bad channel or an empty address is ignored, so detaching twice does no harm.
    if (channel >= 0 && static_cast<size_t>(channel) < channels_.size())
        channels_[static_cast<size_t>(channel)].devices.erase(address);
}

// Returns a copy of the device's contents. A missing device and a bad channel both throw
// std::out_of_range.
std::vector<uint8_t> I2cModel::memory(int channel, uint16_t address) const {
    auto lock = bench_lock();
    if (channel >= 0 && static_cast<size_t>(channel) < channels_.size()) {
        const auto& devices = channels_[static_cast<size_t>(channel)].devices;
        if (auto it = devices.find(address); it != devices.end()) return it->second->contents();
    }
    throw std::out_of_range("i2c: no device at channel " + std::to_string(channel) + " address " + hex(address));
}

void I2cModel::set_memory(int channel, uint16_t address, std::vector<uint8_t> bytes) {
    auto lock = bench_lock();
    if (channel >= 0 && static_cast<size_t>(channel) < channels_.size()) {
        const auto& devices = channels_[static_cast<size_t>(channel)].devices;
        // The device decides what fits: too many bytes throw from its set_contents(), fewer change
        // only the front.
        if (auto it = devices.find(address); it != devices.end()) return it->second->set_contents(bytes);
    }
    throw std::out_of_range("i2c: no device at channel " + std::to_string(channel) + " address " + hex(address));
}

// The bench plays the external master: the bytes wait in slave_rx until the host collects them
// with a slave read. False means the channel isn't in slave mode and nothing was stored.
bool I2cModel::master_write(int channel, std::vector<uint8_t> bytes) {
    auto lock = bench_lock();
    Channel* ch = slave_channel(channel);
    if (!ch) return false;
    ch->slave_rx.insert(ch->slave_rx.end(), bytes.begin(), bytes.end());
    return true;
}

std::vector<uint8_t> I2cModel::master_read(int channel, size_t n) {
    auto lock = bench_lock();
    Channel* ch = slave_channel(channel);
    if (!ch) return {};
    // Takes at most what is there: asking for 10 with 4 queued returns 4. An empty result can mean
    // no data or no slave channel.
    const auto end = ch->slave_tx.begin() + static_cast<std::ptrdiff_t>(std::min(n, ch->slave_tx.size()));
    std::vector<uint8_t> out(ch->slave_tx.begin(), end);
    // Bytes taken leave the queue, which lowers the count that on_slave_remain() reports.
    ch->slave_tx.erase(ch->slave_tx.begin(), end);
    return out;
}

std::optional<I2cChannelConfig> I2cModel::channel_config(int channel) const {
    auto lock = bench_lock();
    // Empty before the first init and after a reset; an invalid channel throws.
    return channel_ref(channel).config;
}

std::optional<std::array<uint16_t, 7>> I2cModel::timing() const {
    auto lock = bench_lock();
    return timing_;
}

// ---- bench file -------------------------------------------------------------------------

namespace {

std::vector<uint8_t> byte_values(const toml::table& t, const std::string& where) {
    const toml::node* node = t.get("values");
    // No 'values' key gives an empty list, and set_contents() then leaves the initial fill: 0xFF
    // for an EEPROM, 0 for registers.
    if (!node) return {};
    const toml::array* arr = node->as_array();
    if (!arr) fail(where, "'values' must be an array of bytes", *node);
    std::vector<uint8_t> out;
    for (const toml::node& e : *arr) {
        const auto* v = e.as_integer();
        // The range is checked before the cast, which would turn 256 into 0. The code relies on
        // fail() not returning, since the pointer is used right after.
        if (!v || v->get() < 0 || v->get() > 0xFF) fail(where, "'values' entries must be integers 0..255", e);
        out.push_back(static_cast<uint8_t>(v->get()));
    }
    return out;
}

}  // namespace

void I2cModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.i2c";
    check_keys(section, where, {"channels", "devices"});
    const int64_t count = integer(section, "channels", where, 1, kMaxChannels, kDefaultChannels);
    // The new channels are built on the side, so an error in any device leaves the running model
    // as it was.
    std::vector<Channel> channels(static_cast<size_t>(count));

    if (const toml::node* node = section.get("devices")) {
        const toml::array* list = node->as_array();
        if (!list) fail(where, "'devices' must be an array of tables ([[adapters.i2c.devices]])", *node);
        for (size_t i = 0; i < list->size(); ++i) {
            const std::string at = where + ".devices[" + std::to_string(i) + "]";
            const toml::table* dev = (*list)[i].as_table();
            if (!dev) fail(at, "a device must be a table", (*list)[i]);
            const auto* type = dev->get("type") ? dev->get("type")->as_string() : nullptr;
            if (!type) fail(at, "missing string 'type' (\"eeprom\" or \"registers\")", *dev);
            // The upper limit is the channel count read above, not that of the model in use.
            const int64_t channel = integer(*dev, "channel", at, 0, count - 1, 0);
            const int64_t address = integer(*dev, "address", at, 0, kMax10BitAddress, std::nullopt);
            std::shared_ptr<I2cDevice> device;
            try {
                if (type->get() == "eeprom") {
                    check_keys(*dev, at, {"type", "channel", "address", "size", "page", "address_width", "values"});
                    const int64_t size = integer(*dev, "size", at, 1, 65536, std::nullopt);
                    const int64_t page = integer(*dev, "page", at, 1, size, std::nullopt);
                    // The default follows the size: 256 bytes or fewer use one address byte, 512
                    // use two. An explicit 1 with a larger size is refused by make_eeprom().
                    const int64_t width = integer(*dev, "address_width", at, 1, 2, size > 256 ? 2 : 1);
                    device = make_eeprom(static_cast<size_t>(size), static_cast<size_t>(page), static_cast<int>(width));
                } else if (type->get() == "registers") {
                    check_keys(*dev, at, {"type", "channel", "address", "count", "values"});
                    device = make_registers(static_cast<size_t>(integer(*dev, "count", at, 1, 256, std::nullopt)));
                } else {
                    fail(at, "unknown device type '" + type->get() + "' (\"eeprom\" or \"registers\")", *type);
                }
                // Done inside the try block, so too many 'values' are reported with the device's
                // position, like a duplicate address from add_device().
                device->set_contents(byte_values(*dev, at));
                add_device(channels, static_cast<int>(channel), static_cast<uint64_t>(address), device);
            } catch (const std::invalid_argument& e) {
                std::string_view why = e.what();
                // Drops the five characters of "i2c: ", since the message is reported under the
                // device's own path.
                if (why.rfind("i2c: ", 0) == 0) why.remove_prefix(5);
                fail(at, std::string(why), *dev);
            }
        }
    }
    // Replaces everything held per channel: configurations, slave queues, counters, and devices
    // added earlier by attach(). Channels need a new init afterwards; the user data area stays.
    channels_ = std::move(channels);
}

}  // namespace pelbin::sim

// ---- state file ---------------------------------------------------------------------------
//
//   user_data = ["ffff...", ...]     # the 2048-byte area
//   [[devices]]
//   channel = 0
//   address = 0x50
//   memory = ["0011...", ...]        # contents(), from offset 0
//
// Bytes are hex strings of 32 bytes each (any split, or one string, is read).

namespace pelbin::sim {
// Saves only the user data area and the device contents. Channel setup, counters, queues and the
// devices' address counters aren't written.
void I2cModel::save_state(toml::table& out) const {
    auto lock = bench_lock();
    out.insert_or_assign("user_data", hex_rows(user_data_));
    toml::array devices;
    for (size_t c = 0; c < channels_.size(); ++c) {
        for (const auto& [address, device] : channels_[c].devices) {
            std::vector<uint8_t> memory = device->contents();
            // A device that reports no contents has nothing to restore and gets no entry.
            if (memory.empty()) continue;
            toml::table entry;
            entry.insert("channel", static_cast<int64_t>(c));
            entry.insert("address", static_cast<int64_t>(address));
            entry.get("address")->as_integer()->flags(toml::value_flags::format_as_hexadecimal);
            entry.insert("memory", hex_rows(memory));
            devices.push_back(std::move(entry));  // moved: a copy would lose the hex format
        }
    }
    if (!devices.empty()) out.insert_or_assign("devices", std::move(devices));
}

// Everything is checked before anything changes.
void I2cModel::load_state(const toml::table& in) {
    auto lock = bench_lock();
    const std::string where = "i2c";
    check_keys(in, where, {"user_data", "devices"});
    std::optional<std::vector<uint8_t>> user;
    if (const toml::node* node = in.get("user_data")) {
        user = hex_bytes(*node, where, "user_data");
        if (user->size() != kUserDataSize)
            fail(where,
                 "'user_data' holds " + std::to_string(user->size()) + " bytes, not " + std::to_string(kUserDataSize),
                 *node);
    }
    // Plain pointers are enough, because the lock is held to the end and the channels keep the
    // devices alive meanwhile.
    std::vector<std::pair<I2cDevice*, std::vector<uint8_t>>> restore;
    std::map<std::pair<int64_t, int64_t>, bool> listed;
    if (const toml::node* node = in.get("devices")) {
        const toml::array* list = node->as_array();
        if (!list) fail(where, "'devices' must be an array of tables", *node);
        for (size_t i = 0; i < list->size(); ++i) {
            const std::string at = where + ".devices[" + std::to_string(i) + "]";
            const toml::table* dev = (*list)[i].as_table();
            if (!dev) fail(at, "a device must be a table", (*list)[i]);
            check_keys(*dev, at, {"channel", "address", "memory"});
            // Checked against the largest possible channel count, not the current one, so a file
            // saved with more channels is still valid.
            const int64_t channel = integer(*dev, "channel", at, 0, kMaxChannels - 1, std::nullopt);
            const int64_t address = integer(*dev, "address", at, 0, kMax10BitAddress, std::nullopt);
            const toml::node* mem = dev->get("memory");
            if (!mem) fail(at, "missing 'memory'", *dev);
            std::vector<uint8_t> bytes = hex_bytes(*mem, at, "memory");
            // Comes before the skips below, so a double entry is reported even for a device the
            // bench doesn't have.
            if (!listed.emplace(std::make_pair(channel, address), true).second)
                fail(at,
                     "channel " + std::to_string(channel) + " address " + hex(static_cast<uint64_t>(address)) +
                         " is listed twice",
                     *dev);
            if (static_cast<size_t>(channel) >= channels_.size()) continue;
            const auto& devices = channels_[static_cast<size_t>(channel)].devices;
            const auto it = devices.find(static_cast<uint16_t>(address));
            // Contents are restored only at the same size. 256 saved bytes don't go into a
            // 512-byte EEPROM that has since taken the address.
            if (it == devices.end() || it->second->contents().size() != bytes.size()) continue;
            restore.emplace_back(it->second.get(), std::move(bytes));
        }
    }
    // Without a 'user_data' key the present area is kept.
    if (user) user_data_ = std::move(*user);
    // The sizes were matched above, so the length checks in Eeprom and RegisterFile pass here.
    for (auto& [device, bytes] : restore) device->set_contents(bytes);
}

}  // namespace pelbin::sim
