// SPI family of the simulated adapter (see spi_model.h).
//
// What the adapter answers, by request identifier. Payload offsets; every
// number is big-endian; "ctl" is the controller index byte. A status is one
// byte on bulk IN: 17 init done / 18 init refused, 19 written / 20 write
// failed, 21 read done / 22 read failed, 23 write-read done / 24 failed.
//
//   0x0500  set up every controller: 0 mode (0..3), 1 CPOL, 2 CPHA,
//           3 master (1) or slave (0), 4 bits per frame (1..16), 5 LSB
//           first, 6 select polarity, 7-10 clock (1000..42000000 Hz); the
//           flags are 0 or 1. 11 bytes.                          17 / 18
//   0x0526  set up one controller: 0 ctl, 1 mode, 2 CPOL, 3 CPHA, 4 master,
//           5 bits, 6 LSB first, 7 select polarity, 8-11 clock
//           (1000..36000000 Hz). 12 bytes.                       17 / 18
//   0x0502  write: data, then ctl as the last byte.              19 / 20
//   0x0504  read: 0-1 length, 2 ctl.                             21 / 22
//   0x050C  write-read: data, 2-byte read length, ctl.           23 / 24
//   0x8000  long write-read (4-byte size field in the header): data,
//           4-byte read length, ctl.                             23 / 24
//   0x051E  block write: 0 ctl, 1-2 block size, 3-4 block count, 5-8
//           interval (us), then size x count bytes.              19 / 20
//   0x0520  block read: 0-1 block size, 2-3 block count, 4-7 interval, 8 ctl.
//                                                                21 / 22
//   0x0522  block write-read: 0-1 write block size, 2-3 read block size,
//           4-5 block count, 6-9 interval, 10 ctl, then write size x count
//           bytes.                                               23 / 24
//   0x050E  write bits: packed bits, 4-byte bit count, ctl.      19 / 20
//   0x0510  read bits: 0-3 bit count, 4 ctl.                     21 / 22
//   0x0512  write-read bits: packed bits, 4-byte write bit count, 4-byte
//           read bit count, ctl.                                 23 / 24
//   0x0518  flash setup: 0-3 page size, 4-7 page count, then six command
//           sequences, each a count (0..7) and that many bytes: write
//           enable, read status, chip erase, write data, read data, first
//           command; then busy bit, busy mask, address bytes, address shift.
//                                                                17 / 18
//   0x051A  flash page write: 0-3 page address, data.            19 / 20
//   0x051C  flash read: 0-3 page address, 4-7 length.            21 / 22
//   0x0528  Microwire setup: 0 erase-all, 1 write-disable, 2 write-enable,
//           3 write-all (control sub-codes), 4 control, 5 erase, 6 read,
//           7 write (operation codes), 8 address setting, 9 interface
//           (0..32), 10-13 size, 14 start setting, 15 organisation. 17 / 18
//   0x052A  Microwire write: 0-3 interface, 4-7 word address, 8-9 word
//           count, the words (high byte first).                  19 / 20
//   0x052C  Microwire read: 0-3 interface, 4-7 word address, 8-9 count.
//                                                                21 / 22
//   0x0516  slave send: the bytes the external master will clock out.
//                                                                19 / 20
//   0x0514  slave get (bare header): no status; the bytes the external
//           master wrote since the last get (at most 10240) as one raw
//           transfer, or nothing at all when there are none.
//
// A read does its transfers when the request arrives, but only the fetch
// step releases the data: one raw transfer without header of exactly the
// length asked for (words: 2 bytes each, high byte first), and none for a
// length of 0. The fetch is a bare header: 0x0506 after the reads
// 0x0504, 0x050C, 0x0520, 0x0522, 0x0510, 0x0512 and 0x051C; 0x8002 after
// 0x8000; 0x052E after 0x052C. A fetch with nothing pending, or of another
// kind than the pending read, produces nothing. Every read request replaces
// what was pending; a refused one leaves nothing.
//
// A transfer on a controller that does not exist, is not set up, or is set
// up as slave gets the failure status of its kind and does nothing, as does
// a payload whose lengths do not add up or a read above 16 MiB. Block
// transfers are block-count transactions of block-size bytes, the interval
// between their starts on the bench clock; the read blocks come back as one
// run. The flash engine works on the flash controller (whatever device is
// there; 20 / 22 with none or before its setup); the Microwire engine on
// the controller of the interface number (20 / 22 while the interface is
// not set up). The controller setup fields are checked and kept; the
// devices see bytes and bits as the host gave them.
#include "spi_model.h"

#include "bench_table.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pelbin::sim {

using namespace table;
namespace {

// Request identifiers.
constexpr uint32_t kMsgInit = 0x0500;
constexpr uint32_t kMsgWrite = 0x0502;
constexpr uint32_t kMsgRead = 0x0504;
constexpr uint32_t kMsgFetch = 0x0506;
constexpr uint32_t kMsgWriteRead = 0x050C;
constexpr uint32_t kMsgWriteBits = 0x050E;
constexpr uint32_t kMsgReadBits = 0x0510;
constexpr uint32_t kMsgWriteReadBits = 0x0512;
constexpr uint32_t kMsgSlaveGet = 0x0514;
constexpr uint32_t kMsgSlaveSend = 0x0516;
constexpr uint32_t kMsgFlashInit = 0x0518;
constexpr uint32_t kMsgFlashWrite = 0x051A;
constexpr uint32_t kMsgFlashRead = 0x051C;
constexpr uint32_t kMsgBlockWrite = 0x051E;
constexpr uint32_t kMsgBlockRead = 0x0520;
constexpr uint32_t kMsgBlockWriteRead = 0x0522;
constexpr uint32_t kMsgInitOne = 0x0526;
constexpr uint32_t kMsgMwInit = 0x0528;
constexpr uint32_t kMsgMwWrite = 0x052A;
constexpr uint32_t kMsgMwRead = 0x052C;
constexpr uint32_t kMsgMwFetch = 0x052E;
constexpr uint32_t kMsgLongWriteRead = 0x8000;
constexpr uint32_t kMsgLongFetch = 0x8002;

// Status values.
constexpr uint8_t kInitOk = 17;
constexpr uint8_t kInitError = 18;
constexpr uint8_t kWriteOk = 19;
constexpr uint8_t kWriteError = 20;
constexpr uint8_t kReadOk = 21;
constexpr uint8_t kReadError = 22;
constexpr uint8_t kWriteReadOk = 23;
constexpr uint8_t kWriteReadError = 24;

constexpr size_t kMaxCommandBytes = 7;

// Standard Microwire codes: operations, and the control sub-codes in the
// top address bits.
constexpr uint8_t kMwControl = 0, kMwWrite = 1, kMwRead = 2, kMwErase = 3;
constexpr uint8_t kMwDisable = 0, kMwWriteAll = 1, kMwEraseAll = 2, kMwEnable = 3;

// Serial flash instructions.
constexpr uint8_t kFlashWriteEnable = 0x06;
constexpr uint8_t kFlashWriteDisable = 0x04;
constexpr uint8_t kFlashReadStatus = 0x05;
constexpr uint8_t kFlashRead = 0x03;
constexpr uint8_t kFlashProgram = 0x02;
constexpr uint8_t kFlashSectorErase = 0x20;
constexpr uint8_t kFlashBlockErase = 0xD8;
constexpr uint8_t kFlashChipErase = 0xC7;
constexpr uint8_t kFlashChipEraseAlt = 0x60;
constexpr uint8_t kFlashReadId = 0x9F;
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;
constexpr size_t kSector = 4096;
constexpr size_t kBlock = 65536;
constexpr size_t kMaxFlashSize = size_t{64} << 20;
constexpr size_t kFourByteAbove = size_t{16} << 20;

uint16_t be16(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
    return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
}

size_t bytes_for(size_t bits) { return (bits + 7) / 8; }

bool bit_at(const std::vector<uint8_t>& packed, size_t i) { return (packed[i / 8] >> (7 - i % 8)) & 1; }

// Cuts packed bits to `bits`: whole bytes only, unused low bits 0.
void trim_bits(std::vector<uint8_t>& packed, size_t bits) {
    packed.resize(bytes_for(bits), 0xFF);
    if (bits % 8) packed.back() &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
}

// Reads the bits last written to it back, cycled to the length asked for.
class Loopback final : public SpiDevice {
public:
    std::vector<uint8_t> transact(const std::vector<uint8_t>& out, size_t out_bits, size_t in_bits,
                                  uint64_t /*now_us*/) override {
        if (out_bits > 0) {
            last_ = out;
            last_bits_ = out_bits;
        }
        std::vector<uint8_t> in(bytes_for(in_bits), last_bits_ ? 0 : 0xFF);
        if (last_bits_)
            for (size_t i = 0; i < in_bits; ++i)
                if (bit_at(last_, i % last_bits_)) in[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return in;
    }

private:
    std::vector<uint8_t> last_;
    size_t last_bits_ = 0;
};

// Answers every reading transaction with the next prepared reply.
class Script final : public SpiDevice {
public:
    explicit Script(std::vector<std::vector<uint8_t>> replies) : replies_(replies.begin(), replies.end()) {}

    std::vector<uint8_t> transact(const std::vector<uint8_t>& /*out*/, size_t /*out_bits*/, size_t in_bits,
                                  uint64_t /*now_us*/) override {
        if (in_bits == 0) return {};
        std::vector<uint8_t> in;
        if (!replies_.empty()) {
            in = std::move(replies_.front());
            replies_.pop_front();
        }
        in.resize(bytes_for(in_bits), 0xFF);
        return in;
    }

private:
    std::deque<std::vector<uint8_t>> replies_;
};

// Serial NOR flash. The first byte of a transaction is the instruction;
// reading instructions put their data out from the clock after their
// address, so out bytes beyond it skip data. Program and erase need the
// write-enable latch, clear it and leave the chip busy; a busy chip only
// answers read status. Transactions that do not end on a byte boundary
// are ignored.
class Flash final : public SpiDevice {
public:
    Flash(size_t size, size_t page, std::vector<uint8_t> id)
        : mem_(size, 0xFF), page_(page), id_(std::move(id)), addr_bytes_(size > kFourByteAbove ? 4 : 3) {}

    std::vector<uint8_t> transact(const std::vector<uint8_t>& out, size_t out_bits, size_t in_bits,
                                  uint64_t now_us) override {
        std::vector<uint8_t> in(bytes_for(in_bits), 0xFF);
        if (out_bits == 0 || out_bits % 8 || in_bits % 8) return in;
        const uint8_t op = out[0];
        const bool busy = busy_reads_ > 0 && now_us < busy_until_;
        if (busy_reads_ > 0 && !busy) busy_reads_ = 0;
        if (op == kFlashReadStatus) {
            const uint8_t status = static_cast<uint8_t>((busy ? kStatusBusy : 0) | (wel_ ? kStatusWel : 0));
            std::fill(in.begin(), in.end(), status);
            if (busy && !in.empty()) --busy_reads_;
            return in;
        }
        if (busy) return in;
        const size_t n = out.size();
        switch (op) {
        case kFlashWriteEnable: wel_ = true; break;
        case kFlashWriteDisable: wel_ = false; break;
        case kFlashReadId:
            for (size_t i = 0; i < in.size(); ++i)
                if (n - 1 + i < id_.size()) in[i] = id_[n - 1 + i];
            break;
        case kFlashRead:
            if (n > addr_bytes_) {
                const size_t at = address(out) + (n - 1 - addr_bytes_);
                for (size_t i = 0; i < in.size(); ++i) in[i] = mem_[(at + i) % mem_.size()];
            }
            break;
        case kFlashProgram:
            if (wel_ && n > 1 + addr_bytes_)
                program(address(out), out.data() + 1 + addr_bytes_, n - 1 - addr_bytes_, now_us);
            break;
        case kFlashSectorErase:
        case kFlashBlockErase:
            if (wel_ && n >= 1 + addr_bytes_) {
                const size_t unit = op == kFlashSectorErase ? kSector : kBlock;
                const size_t base = address(out) / unit * unit;
                std::fill(mem_.begin() + static_cast<std::ptrdiff_t>(base),
                          mem_.begin() + static_cast<std::ptrdiff_t>(std::min(base + unit, mem_.size())), 0xFF);
                go_busy(now_us, op == kFlashSectorErase ? SpiModel::kSectorEraseUs : SpiModel::kBlockEraseUs,
                        SpiModel::kEraseBusyReads);
            }
            break;
        case kFlashChipErase:
        case kFlashChipEraseAlt:
            if (wel_) {
                std::fill(mem_.begin(), mem_.end(), 0xFF);
                go_busy(now_us, SpiModel::kChipEraseUs, SpiModel::kChipEraseBusyReads);
            }
            break;
        default: break;
        }
        return in;
    }

    std::vector<uint8_t> contents() const override { return mem_; }

    void set_contents(const std::vector<uint8_t>& bytes) override {
        if (bytes.size() > mem_.size())
            throw std::invalid_argument("spi: " + std::to_string(bytes.size()) + " bytes exceed the flash size " +
                                        std::to_string(mem_.size()));
        std::copy(bytes.begin(), bytes.end(), mem_.begin());
    }

private:
    // The address bytes after the instruction, wrapped to the memory.
    size_t address(const std::vector<uint8_t>& out) const {
        size_t a = 0;
        for (size_t i = 1; i <= addr_bytes_; ++i) a = (a << 8) | out[i];
        return a % mem_.size();
    }

    // The data run through a page buffer (wrapping inside the page, later
    // bytes replacing earlier ones) and then only clear bits.
    void program(size_t at, const uint8_t* data, size_t n, uint64_t now_us) {
        const size_t base = at - at % page_;
        std::vector<uint8_t> buffer(page_, 0xFF);
        for (size_t i = 0; i < n; ++i) buffer[(at - base + i) % page_] = data[i];
        for (size_t i = 0; i < page_ && base + i < mem_.size(); ++i) mem_[base + i] &= buffer[i];
        go_busy(now_us, SpiModel::kProgramUs, SpiModel::kProgramBusyReads);
    }

    void go_busy(uint64_t now_us, uint64_t duration_us, int reads) {
        wel_ = false;
        busy_until_ = now_us + duration_us;
        busy_reads_ = reads;
    }

    std::vector<uint8_t> mem_;
    size_t page_;
    std::vector<uint8_t> id_;
    size_t addr_bytes_;
    bool wel_ = false;
    uint64_t busy_until_ = 0;
    int busy_reads_ = 0;
};

// 93C-style Microwire EEPROM. It answers instruction frames only (raw SPI
// transactions find nothing driving the data line). Cells are words (org
// 16) or bytes (org 8); addresses wrap to the memory. Writing needs write
// enable (off at power-up); a write frame without data does nothing.
class Microwire final : public SpiDevice {
public:
    Microwire(size_t words, int org)
        : cells_(org == 8 ? 2 * words : words, org == 8 ? 0xFF : 0xFFFF), mask_(org == 8 ? 0xFF : 0xFFFF) {}

    std::vector<uint8_t> transact(const std::vector<uint8_t>& /*out*/, size_t /*out_bits*/, size_t in_bits,
                                  uint64_t /*now_us*/) override {
        return std::vector<uint8_t>(bytes_for(in_bits), 0xFF);
    }

    std::optional<uint16_t> microwire(uint8_t opcode, uint8_t control, uint32_t address,
                                      std::optional<uint16_t> data) override {
        const size_t at = address % cells_.size();
        switch (opcode) {
        case kMwRead: return cells_[at];
        case kMwWrite:
            if (enabled_ && data) cells_[at] = static_cast<uint16_t>(*data & mask_);
            return std::nullopt;
        case kMwErase:
            if (enabled_) cells_[at] = mask_;
            return std::nullopt;
        case kMwControl:
            if (control == kMwEnable) enabled_ = true;
            if (control == kMwDisable) enabled_ = false;
            if (control == kMwEraseAll && enabled_) std::fill(cells_.begin(), cells_.end(), mask_);
            if (control == kMwWriteAll && enabled_ && data)
                std::fill(cells_.begin(), cells_.end(), static_cast<uint16_t>(*data & mask_));
            return std::nullopt;
        default: return std::nullopt;
        }
    }

    std::vector<uint16_t> cells() const { return cells_; }

    void set_cells(const std::vector<uint16_t>& values) {
        if (values.size() > cells_.size())
            throw std::invalid_argument("spi: " + std::to_string(values.size()) + " values exceed the " +
                                        std::to_string(cells_.size()) + " cells of the Microwire memory");
        for (uint16_t v : values)
            if (v > mask_)
                throw std::invalid_argument("spi: value " + std::to_string(v) + " does not fit a cell of " +
                                            std::to_string(mask_ == 0xFF ? 8 : 16) + " bits");
        std::copy(values.begin(), values.end(), cells_.begin());
    }

    // Bytes of the cells, high byte first for word cells.
    std::vector<uint8_t> contents() const override {
        std::vector<uint8_t> out;
        for (uint16_t v : cells_) {
            if (mask_ == 0xFFFF) out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        }
        return out;
    }

    void set_contents(const std::vector<uint8_t>& bytes) override {
        const size_t per = mask_ == 0xFFFF ? 2 : 1;
        if (bytes.size() % per)
            throw std::invalid_argument("spi: " + std::to_string(bytes.size()) +
                                        " bytes are no whole number of 16-bit words");
        std::vector<uint16_t> values;
        for (size_t i = 0; i < bytes.size(); i += per)
            values.push_back(per == 2 ? static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]) : bytes[i]);
        set_cells(values);
    }

private:
    std::vector<uint16_t> cells_;
    uint16_t mask_;
    bool enabled_ = false;
};

std::shared_ptr<SpiDevice> make_flash(size_t size, size_t page, std::vector<uint8_t> id) {
    if (page == 0 || page > 65536)
        throw std::invalid_argument("spi: flash page " + std::to_string(page) + " outside 1..65536");
    if (size == 0 || size > kMaxFlashSize || size % page != 0)
        throw std::invalid_argument("spi: flash size " + std::to_string(size) + " must be a multiple of the page " +
                                    std::to_string(page) + " up to " + std::to_string(kMaxFlashSize));
    return std::make_shared<Flash>(size, page, std::move(id));
}

std::shared_ptr<SpiDevice> make_microwire(size_t words, int org) {
    if (words < 16 || words > 1024 || (words & (words - 1)) != 0)
        throw std::invalid_argument("spi: Microwire size " + std::to_string(words) +
                                    " words is no power of two in 16..1024");
    if (org != 8 && org != 16)
        throw std::invalid_argument("spi: Microwire org " + std::to_string(org) + " is not 8 or 16");
    return std::make_shared<Microwire>(words, org);
}

}  // namespace

std::optional<uint16_t> SpiDevice::microwire(uint8_t /*opcode*/, uint8_t /*control*/, uint32_t /*address*/,
                                             std::optional<uint16_t> /*data*/) {
    return std::nullopt;
}

void SpiDevice::set_contents(const std::vector<uint8_t>& /*bytes*/) {
    throw std::logic_error("spi: device has no memory to set");
}

SpiModel::SpiModel() : controllers_(kDefaultControllers), microwire_(kMicrowireInterfaces) {}

SpiModel::~SpiModel() = default;

bool SpiModel::handles(uint32_t message) const {
    switch (message) {
    case kMsgInit: case kMsgInitOne: case kMsgWrite: case kMsgRead: case kMsgFetch: case kMsgWriteRead:
    case kMsgLongWriteRead: case kMsgLongFetch: case kMsgBlockWrite: case kMsgBlockRead: case kMsgBlockWriteRead:
    case kMsgWriteBits: case kMsgReadBits: case kMsgWriteReadBits: case kMsgFlashInit: case kMsgFlashWrite:
    case kMsgFlashRead: case kMsgMwInit: case kMsgMwWrite: case kMsgMwRead: case kMsgMwFetch: case kMsgSlaveSend:
    case kMsgSlaveGet:
        return true;
    default:
        return false;
    }
}

void SpiModel::on_frame(AdapterPort& port, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    switch (frame.message) {
    case kMsgInit: on_init(port, p, false); break;
    case kMsgInitOne: on_init(port, p, true); break;
    case kMsgWrite: on_write(port, p); break;
    case kMsgRead: on_read(port, p); break;
    case kMsgWriteRead: on_write_read(port, p, false); break;
    case kMsgLongWriteRead: on_write_read(port, p, true); break;
    case kMsgBlockWrite: on_block_write(port, p); break;
    case kMsgBlockRead: on_block_read(port, p); break;
    case kMsgBlockWriteRead: on_block_write_read(port, p); break;
    case kMsgWriteBits: on_bits(port, p, true, false); break;
    case kMsgReadBits: on_bits(port, p, false, true); break;
    case kMsgWriteReadBits: on_bits(port, p, true, true); break;
    case kMsgFetch: case kMsgLongFetch: case kMsgMwFetch: on_fetch(port, frame.message); break;
    case kMsgFlashInit: on_flash_init(port, p); break;
    case kMsgFlashWrite: on_flash_write(port, p); break;
    case kMsgFlashRead: on_flash_read(port, p); break;
    case kMsgMwInit: on_mw_init(port, p); break;
    case kMsgMwWrite: on_mw_write(port, p); break;
    case kMsgMwRead: on_mw_read(port, p); break;
    case kMsgSlaveSend: on_slave_send(port, p); break;
    case kMsgSlaveGet: on_slave_get(port); break;
    default: break;
    }
}

// A reset returns the SPI controllers to power-on state: every setup
// (controllers, flash and Microwire engines) must be made again, nothing
// is pending and the slave queues are empty. The devices and their memory
// are not touched, nor is the recorded traffic.
void SpiModel::on_reset(AdapterPort& /*port*/) {
    for (Controller& c : controllers_) {
        c.config.reset();
        c.slave_tx.clear();
        c.slave_rx.clear();
    }
    flash_.reset();
    for (auto& mw : microwire_) mw.reset();
    pending_.reset();
}

// ---- controllers ---------------------------------------------------------------

SpiModel::Controller& SpiModel::controller_ref(int controller) {
    if (controller < 0 || static_cast<size_t>(controller) >= controllers_.size())
        throw std::invalid_argument("spi: controller " + std::to_string(controller) + " outside 0.." +
                                    std::to_string(controllers_.size() - 1));
    return controllers_[static_cast<size_t>(controller)];
}

const SpiModel::Controller& SpiModel::controller_ref(int controller) const {
    return const_cast<SpiModel*>(this)->controller_ref(controller);
}

SpiModel::Controller* SpiModel::master(int controller) {
    if (controller < 0 || static_cast<size_t>(controller) >= controllers_.size()) return nullptr;
    Controller& c = controllers_[static_cast<size_t>(controller)];
    return c.config && c.config->master ? &c : nullptr;
}

SpiModel::Controller* SpiModel::slave() {
    for (Controller& c : controllers_)
        if (c.config && !c.config->master) return &c;
    return nullptr;
}

// One transaction with the controller's device, recorded; without a
// device nothing drives the data line.
std::vector<uint8_t> SpiModel::transact(Controller& c, const std::vector<uint8_t>& out, size_t out_bits,
                                        size_t in_bits, uint64_t at_us) {
    SpiTransaction t;
    t.out = out;
    trim_bits(t.out, out_bits);
    t.out_bits = out_bits;
    t.in = c.device ? c.device->transact(t.out, out_bits, in_bits, at_us) : std::vector<uint8_t>{};
    trim_bits(t.in, in_bits);
    t.in_bits = in_bits;
    t.time_us = at_us;
    if (c.traffic.size() >= kTrafficKept) c.traffic.pop_front();
    c.traffic.push_back(t);
    return t.in;
}

void SpiModel::hold(uint32_t fetch, std::vector<uint8_t> data) { pending_ = Pending{fetch, std::move(data)}; }

// ---- master requests -----------------------------------------------------------

// 0x0500: mode, CPOL, CPHA, master, bits, LSB first, polarity, clock.
// 0x0526: the controller first, then the same fields.
void SpiModel::on_init(AdapterPort& port, const std::vector<uint8_t>& p, bool one) {
    const size_t at = one ? 1 : 0;
    if (p.size() != at + 11 || (one && p[0] >= controllers_.size())) return port.send_status(kInitError);
    SpiControllerConfig c;
    c.control_mode = p[at];
    c.cpol = p[at + 1];
    c.cpha = p[at + 2];
    c.master = p[at + 3] == 1;
    c.tran_bits = p[at + 4];
    c.lsb_first = p[at + 5] == 1;
    c.sel_polarity = p[at + 6];
    c.clock_hz = be32(p, at + 7);
    const uint32_t max_clock = one ? 36000000 : 42000000;
    const bool valid = c.control_mode <= 3 && c.cpol <= 1 && c.cpha <= 1 && p[at + 3] <= 1 && c.tran_bits >= 1 &&
                       c.tran_bits <= 16 && p[at + 5] <= 1 && c.sel_polarity <= 1 && c.clock_hz >= 1000 &&
                       c.clock_hz <= max_clock;
    if (!valid) return port.send_status(kInitError);
    for (size_t i = 0; i < controllers_.size(); ++i) {
        if (one && i != p[0]) continue;
        controllers_[i].config = c;
        controllers_[i].slave_tx.clear();
        controllers_[i].slave_rx.clear();
    }
    port.send_status(kInitOk);
}

// Data, then the controller.
void SpiModel::on_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    Controller* c = p.empty() ? nullptr : master(p.back());
    if (!c) return port.send_status(kWriteError);
    transact(*c, std::vector<uint8_t>(p.begin(), p.end() - 1), 8 * (p.size() - 1), 0, port.now_us());
    port.send_status(kWriteOk);
}

// 0-1 length, 2 controller.
void SpiModel::on_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    pending_.reset();
    Controller* c = p.size() == 3 ? master(p[2]) : nullptr;
    if (!c) return port.send_status(kReadError);
    hold(kMsgFetch, transact(*c, {}, 0, 8 * size_t{be16(p, 0)}, port.now_us()));
    port.send_status(kReadOk);
}

// Data, read length (2 bytes; 4 in the long form), controller.
void SpiModel::on_write_read(AdapterPort& port, const std::vector<uint8_t>& p, bool long_form) {
    pending_.reset();
    const size_t tail = long_form ? 5 : 3;
    Controller* c = p.size() >= tail ? master(p.back()) : nullptr;
    const size_t data = p.size() - tail;
    const size_t len = !c ? 0 : long_form ? be32(p, data) : be16(p, data);
    if (!c || len > kMaxReadBytes) return port.send_status(kWriteReadError);
    std::vector<uint8_t> out(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(data));
    hold(long_form ? kMsgLongFetch : kMsgFetch, transact(*c, out, 8 * data, 8 * len, port.now_us()));
    port.send_status(kWriteReadOk);
}

// 0 controller, 1-2 block size, 3-4 block count, 5-8 interval, data.
void SpiModel::on_block_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    Controller* c = p.size() >= 9 ? master(p[0]) : nullptr;
    const size_t size = c ? be16(p, 1) : 0, count = c ? be16(p, 3) : 0;
    if (!c || count == 0 || p.size() - 9 != size * count) return port.send_status(kWriteError);
    const uint64_t interval = be32(p, 5), start = port.now_us();
    for (size_t b = 0; b < count; ++b) {
        const auto first = p.begin() + static_cast<std::ptrdiff_t>(9 + b * size);
        transact(*c, std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(size)), 8 * size, 0,
                 start + b * interval);
    }
    port.send_status(kWriteOk);
}

// 0-1 block size, 2-3 block count, 4-7 interval, 8 controller.
void SpiModel::on_block_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    pending_.reset();
    Controller* c = p.size() == 9 ? master(p[8]) : nullptr;
    const size_t size = c ? be16(p, 0) : 0, count = c ? be16(p, 2) : 0;
    if (!c || count == 0 || size * count > kMaxReadBytes) return port.send_status(kReadError);
    const uint64_t interval = be32(p, 4), start = port.now_us();
    std::vector<uint8_t> data;
    for (size_t b = 0; b < count; ++b) {
        const std::vector<uint8_t> in = transact(*c, {}, 0, 8 * size, start + b * interval);
        data.insert(data.end(), in.begin(), in.end());
    }
    hold(kMsgFetch, std::move(data));
    port.send_status(kReadOk);
}

// 0-1 write block size, 2-3 read block size, 4-5 block count, 6-9
// interval, 10 controller, write data.
void SpiModel::on_block_write_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    pending_.reset();
    Controller* c = p.size() >= 11 ? master(p[10]) : nullptr;
    const size_t wsize = c ? be16(p, 0) : 0, rsize = c ? be16(p, 2) : 0, count = c ? be16(p, 4) : 0;
    if (!c || count == 0 || p.size() - 11 != wsize * count || rsize * count > kMaxReadBytes)
        return port.send_status(kWriteReadError);
    const uint64_t interval = be32(p, 6), start = port.now_us();
    std::vector<uint8_t> data;
    for (size_t b = 0; b < count; ++b) {
        const auto first = p.begin() + static_cast<std::ptrdiff_t>(11 + b * wsize);
        const std::vector<uint8_t> in = transact(
            *c, std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(wsize)), 8 * wsize, 8 * rsize,
            start + b * interval);
        data.insert(data.end(), in.begin(), in.end());
    }
    hold(kMsgFetch, std::move(data));
    port.send_status(kWriteReadOk);
}

// Write: packed bits, 4-byte count, controller. Read: 4-byte count,
// controller. Write-read: packed bits, write count, read count, controller.
// The packed bytes must be exactly those of the write count.
void SpiModel::on_bits(AdapterPort& port, const std::vector<uint8_t>& p, bool write, bool read) {
    const uint8_t fail = write && read ? kWriteReadError : write ? kWriteError : kReadError;
    if (read) pending_.reset();
    const size_t tail = (write ? 4 : 0) + (read ? 4 : 0) + 1;
    Controller* c = p.size() >= tail ? master(p.back()) : nullptr;
    if (!c) return port.send_status(fail);
    const size_t packed = p.size() - tail;
    const size_t out_bits = write ? be32(p, packed) : 0;
    const size_t in_bits = read ? be32(p, p.size() - 5) : 0;
    if (bytes_for(out_bits) != packed || bytes_for(in_bits) > kMaxReadBytes) return port.send_status(fail);
    const std::vector<uint8_t> in = transact(
        *c, std::vector<uint8_t>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(packed)), out_bits, in_bits,
        port.now_us());
    if (read) hold(kMsgFetch, in);
    port.send_status(write && read ? kWriteReadOk : write ? kWriteOk : kReadOk);
}

// A read of nothing leaves nothing to send: the host reads no data then.
void SpiModel::on_fetch(AdapterPort& port, uint32_t message) {
    if (!pending_ || pending_->fetch != message) return;
    if (!pending_->data.empty()) port.send_raw(std::move(pending_->data));
    pending_.reset();
}

// ---- flash engine ----------------------------------------------------------------

namespace {

// The address of a page: page << shift, as `count` bytes, most significant
// first (bytes above 64 bits are 0).
std::vector<uint8_t> page_address(uint32_t page, uint8_t shift, uint8_t count) {
    const uint64_t a = shift < 64 ? uint64_t{page} << shift : 0;
    std::vector<uint8_t> out;
    for (int i = count - 1; i >= 0; --i) out.push_back(i < 8 ? static_cast<uint8_t>(a >> (8 * i)) : 0);
    return out;
}

}  // namespace

// 0-3 page size, 4-7 page count, six sequences (count, bytes), busy bit,
// busy mask, address bytes, address shift. The first command goes out at
// once when it has bytes.
void SpiModel::on_flash_init(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() < 8) return port.send_status(kInitError);
    SpiFlashConfig f;
    f.page_size = be32(p, 0);
    f.page_num = be32(p, 4);
    size_t at = 8;
    for (std::vector<uint8_t>* seq : {&f.write_enable, &f.read_status, &f.chip_erase, &f.write_data, &f.read_data,
                                      &f.first_cmd}) {
        if (at >= p.size() || p[at] > kMaxCommandBytes || p.size() - at - 1 < p[at])
            return port.send_status(kInitError);
        seq->assign(p.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    p.begin() + static_cast<std::ptrdiff_t>(at + 1 + p[at]));
        at += 1 + p[at];
    }
    if (p.size() != at + 4) return port.send_status(kInitError);
    f.busy_bit = p[at];
    f.busy_mask = p[at + 1];
    f.addr_bytes = p[at + 2];
    f.addr_shift = p[at + 3];
    flash_ = f;
    if (!f.first_cmd.empty())
        transact(controller_ref(flash_controller_), f.first_cmd, 8 * f.first_cmd.size(), 0, port.now_us());
    port.send_status(kInitOk);
}

// 0-3 page address, data: write enable, then the write command with the
// address and the data, then read status (one byte) until the busy bit
// clears, at most kFlashMaxPolls times.
void SpiModel::on_flash_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    Controller& c = controller_ref(flash_controller_);
    if (p.size() < 4 || !flash_ || !c.device) return port.send_status(kWriteError);
    const uint64_t now = port.now_us();
    if (!flash_->write_enable.empty()) transact(c, flash_->write_enable, 8 * flash_->write_enable.size(), 0, now);
    std::vector<uint8_t> out = flash_->write_data;
    const std::vector<uint8_t> addr = page_address(be32(p, 0), flash_->addr_shift, flash_->addr_bytes);
    out.insert(out.end(), addr.begin(), addr.end());
    out.insert(out.end(), p.begin() + 4, p.end());
    transact(c, out, 8 * out.size(), 0, now);
    if (flash_->read_status.empty()) return port.send_status(kWriteOk);
    for (int poll = 0; poll < kFlashMaxPolls; ++poll) {
        const uint8_t status = transact(c, flash_->read_status, 8 * flash_->read_status.size(), 8, now)[0];
        if ((status & flash_->busy_mask & flash_->busy_bit) == 0) return port.send_status(kWriteOk);
    }
    port.send_status(kWriteError);
}

// 0-3 page address, 4-7 length: the read command with the address, then
// the data.
void SpiModel::on_flash_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    pending_.reset();
    Controller& c = controller_ref(flash_controller_);
    if (p.size() != 8 || !flash_ || !c.device || be32(p, 4) > kMaxReadBytes) return port.send_status(kReadError);
    std::vector<uint8_t> out = flash_->read_data;
    const std::vector<uint8_t> addr = page_address(be32(p, 0), flash_->addr_shift, flash_->addr_bytes);
    out.insert(out.end(), addr.begin(), addr.end());
    hold(kMsgFetch, transact(c, out, 8 * out.size(), 8 * size_t{be32(p, 4)}, port.now_us()));
    port.send_status(kReadOk);
}

// ---- Microwire engine ---------------------------------------------------------------

namespace {
constexpr uint8_t kNoSubCode = 0xFF;  // operation frames carry no control sub-code
}  // namespace

// 0 erase-all, 1 write-disable, 2 write-enable, 3 write-all, 4 control,
// 5 erase, 6 read, 7 write, 8 address setting, 9 interface, 10-13 size,
// 14 start, 15 organisation.
void SpiModel::on_mw_init(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 16 || p[9] >= kMicrowireInterfaces) return port.send_status(kInitError);
    SpiMicrowireConfig m;
    m.erase_all = p[0];
    m.ew_disable = p[1];
    m.ew_enable = p[2];
    m.write_all = p[3];
    m.control = p[4];
    m.erase = p[5];
    m.read = p[6];
    m.write = p[7];
    m.addr = p[8];
    m.size = be32(p, 10);
    m.start = p[14];
    m.org = p[15];
    microwire_[p[9]] = m;
    port.send_status(kInitOk);
}

// 0-3 interface, 4-7 word address, 8-9 count, words: write enable, one
// write frame per word at successive addresses, write disable. Nothing
// acknowledges Microwire frames, so a memory that is absent or does not
// know the codes goes unnoticed.
void SpiModel::on_mw_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    const uint32_t index = p.size() >= 10 ? be32(p, 0) : kMicrowireInterfaces;
    if (index >= kMicrowireInterfaces || !microwire_[index] || p.size() != 10 + 2 * size_t{be16(p, 8)})
        return port.send_status(kWriteError);
    const SpiMicrowireConfig& m = *microwire_[index];
    SpiDevice* dev = index < controllers_.size() ? controllers_[index].device.get() : nullptr;
    if (dev) {
        const uint32_t addr = be32(p, 4);
        dev->microwire(m.control, m.ew_enable, 0, std::nullopt);
        for (size_t i = 0; i < be16(p, 8); ++i)
            dev->microwire(m.write, kNoSubCode, static_cast<uint32_t>(addr + i), be16(p, 10 + 2 * i));
        dev->microwire(m.control, m.ew_disable, 0, std::nullopt);
    }
    port.send_status(kWriteOk);
}

// 0-3 interface, 4-7 word address, 8-9 count: one read frame per word;
// words nobody drives read as 0xFFFF. Released by the 0x052E fetch.
void SpiModel::on_mw_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    pending_.reset();
    const uint32_t index = p.size() == 10 ? be32(p, 0) : kMicrowireInterfaces;
    if (index >= kMicrowireInterfaces || !microwire_[index]) return port.send_status(kReadError);
    const SpiMicrowireConfig& m = *microwire_[index];
    SpiDevice* dev = index < controllers_.size() ? controllers_[index].device.get() : nullptr;
    const uint32_t addr = be32(p, 4);
    std::vector<uint8_t> data;
    for (size_t i = 0; i < be16(p, 8); ++i) {
        const std::optional<uint16_t> w =
            dev ? dev->microwire(m.read, kNoSubCode, static_cast<uint32_t>(addr + i), std::nullopt) : std::nullopt;
        data.push_back(static_cast<uint8_t>(w.value_or(0xFFFF) >> 8));
        data.push_back(static_cast<uint8_t>(w.value_or(0xFFFF)));
    }
    hold(kMsgMwFetch, std::move(data));
    port.send_status(kReadOk);
}

// ---- slave ------------------------------------------------------------------------

void SpiModel::on_slave_send(AdapterPort& port, const std::vector<uint8_t>& p) {
    Controller* s = slave();
    if (!s) return port.send_status(kWriteError);
    s->slave_tx.insert(s->slave_tx.end(), p.begin(), p.end());
    port.send_status(kWriteOk);
}

// No status: the collected bytes as one raw transfer, or silence.
void SpiModel::on_slave_get(AdapterPort& port) {
    Controller* s = slave();
    if (!s || s->slave_rx.empty()) return;
    const auto end = s->slave_rx.begin() + static_cast<std::ptrdiff_t>(std::min(s->slave_rx.size(), kSlaveReadChunk));
    std::vector<uint8_t> out(s->slave_rx.begin(), end);
    s->slave_rx.erase(s->slave_rx.begin(), end);
    port.send_raw(std::move(out));
}

// ---- test-facing ----------------------------------------------------------------------

namespace {

void add_device(std::vector<std::shared_ptr<SpiDevice>>& devices, int controller, std::shared_ptr<SpiDevice> device) {
    if (controller < 0 || static_cast<size_t>(controller) >= devices.size())
        throw std::invalid_argument("spi: controller " + std::to_string(controller) + " outside 0.." +
                                    std::to_string(devices.size() - 1));
    if (!device) throw std::invalid_argument("spi: null device");
    if (devices[static_cast<size_t>(controller)])
        throw std::invalid_argument("spi: controller " + std::to_string(controller) + " already has a device");
    devices[static_cast<size_t>(controller)] = std::move(device);
}

template <class D>
D* device_as(const std::shared_ptr<SpiDevice>& device, int controller, const char* what) {
    if (D* d = dynamic_cast<D*>(device.get())) return d;
    throw std::out_of_range("spi: no " + std::string(what) + " at controller " + std::to_string(controller));
}

}  // namespace

int SpiModel::controllers() const {
    auto lock = bench_lock();
    return static_cast<int>(controllers_.size());
}

int SpiModel::flash_controller() const {
    auto lock = bench_lock();
    return flash_controller_;
}

void SpiModel::set_flash_controller(int controller) {
    auto lock = bench_lock();
    controller_ref(controller);
    flash_controller_ = controller;
}

void SpiModel::attach(int controller, std::shared_ptr<SpiDevice> device) {
    auto lock = bench_lock();
    std::vector<std::shared_ptr<SpiDevice>> devices;
    for (const Controller& c : controllers_) devices.push_back(c.device);
    add_device(devices, controller, std::move(device));
    controllers_[static_cast<size_t>(controller)].device = devices[static_cast<size_t>(controller)];
}

void SpiModel::attach_loopback(int controller) { attach(controller, std::make_shared<Loopback>()); }

void SpiModel::attach_script(int controller, std::vector<std::vector<uint8_t>> replies) {
    attach(controller, std::make_shared<Script>(std::move(replies)));
}

void SpiModel::attach_flash(int controller, size_t size, size_t page, std::vector<uint8_t> id) {
    attach(controller, make_flash(size, page, std::move(id)));
}

void SpiModel::attach_microwire(int controller, size_t words, int org) {
    attach(controller, make_microwire(words, org));
}

void SpiModel::detach(int controller) {
    auto lock = bench_lock();
    if (controller >= 0 && static_cast<size_t>(controller) < controllers_.size())
        controllers_[static_cast<size_t>(controller)].device.reset();
}

std::optional<SpiControllerConfig> SpiModel::controller_config(int controller) const {
    auto lock = bench_lock();
    return controller_ref(controller).config;
}

std::optional<SpiFlashConfig> SpiModel::flash_config() const {
    auto lock = bench_lock();
    return flash_;
}

std::optional<SpiMicrowireConfig> SpiModel::microwire_config(int index) const {
    auto lock = bench_lock();
    if (index < 0 || index >= kMicrowireInterfaces)
        throw std::invalid_argument("spi: Microwire interface " + std::to_string(index) + " outside 0..32");
    return microwire_[static_cast<size_t>(index)];
}

std::vector<SpiTransaction> SpiModel::traffic(int controller) const {
    auto lock = bench_lock();
    const Controller& c = controller_ref(controller);
    return {c.traffic.begin(), c.traffic.end()};
}

void SpiModel::clear_traffic(int controller) {
    auto lock = bench_lock();
    controller_ref(controller).traffic.clear();
}

std::vector<uint8_t> SpiModel::flash_memory(int controller) const {
    auto lock = bench_lock();
    return device_as<Flash>(controller_ref(controller).device, controller, "flash")->contents();
}

void SpiModel::set_flash_memory(int controller, std::vector<uint8_t> bytes) {
    auto lock = bench_lock();
    device_as<Flash>(controller_ref(controller).device, controller, "flash")->set_contents(bytes);
}

std::vector<uint16_t> SpiModel::microwire_words(int controller) const {
    auto lock = bench_lock();
    return device_as<Microwire>(controller_ref(controller).device, controller, "Microwire memory")->cells();
}

void SpiModel::set_microwire_words(int controller, std::vector<uint16_t> words) {
    auto lock = bench_lock();
    device_as<Microwire>(controller_ref(controller).device, controller, "Microwire memory")->set_cells(words);
}

bool SpiModel::master_write(std::vector<uint8_t> bytes) {
    auto lock = bench_lock();
    Controller* s = slave();
    if (!s) return false;
    s->slave_rx.insert(s->slave_rx.end(), bytes.begin(), bytes.end());
    return true;
}

std::vector<uint8_t> SpiModel::master_read(size_t n) {
    auto lock = bench_lock();
    Controller* s = slave();
    if (!s) return {};
    std::vector<uint8_t> out(n, 0xFF);
    for (size_t i = 0; i < n && !s->slave_tx.empty(); ++i) {
        out[i] = s->slave_tx.front();
        s->slave_tx.pop_front();
    }
    return out;
}

// ---- bench file ---------------------------------------------------------------------------

void SpiModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.spi";
    check_keys(section, where, {"controllers", "flash_controller", "devices"});
    const int64_t count = integer(section, "controllers", where, 1, kMaxControllers, kDefaultControllers);
    const int64_t flash_at = integer(section, "flash_controller", where, 0, count - 1, 0);
    std::vector<std::shared_ptr<SpiDevice>> devices(static_cast<size_t>(count));

    if (const toml::node* node = section.get("devices")) {
        const toml::array* list = node->as_array();
        if (!list) fail(where, "'devices' must be an array of tables ([[adapters.spi.devices]])", *node);
        for (size_t i = 0; i < list->size(); ++i) {
            const std::string at = where + ".devices[" + std::to_string(i) + "]";
            const toml::table* dev = (*list)[i].as_table();
            if (!dev) fail(at, "a device must be a table", (*list)[i]);
            const auto* type = dev->get("type") ? dev->get("type")->as_string() : nullptr;
            const char* types = "(\"loopback\", \"script\", \"flash\" or \"microwire\")";
            if (!type) fail(at, std::string("missing string 'type' ") + types, *dev);
            const int64_t controller = integer(*dev, "controller", at, 0, count - 1, 0);
            std::shared_ptr<SpiDevice> device;
            try {
                if (type->get() == "loopback") {
                    check_keys(*dev, at, {"type", "controller"});
                    device = std::make_shared<Loopback>();
                } else if (type->get() == "script") {
                    check_keys(*dev, at, {"type", "controller", "replies"});
                    std::vector<std::vector<uint8_t>> replies;
                    if (const toml::node* r = dev->get("replies")) {
                        const toml::array* arr = r->as_array();
                        if (!arr) fail(at, "'replies' must be an array of byte arrays", *r);
                        for (const toml::node& e : *arr) {
                            std::vector<uint8_t> reply;
                            for (int64_t v : integers(e, at, "replies", 0xFF)) reply.push_back(static_cast<uint8_t>(v));
                            replies.push_back(std::move(reply));
                        }
                    }
                    device = std::make_shared<Script>(std::move(replies));
                } else if (type->get() == "flash") {
                    check_keys(*dev, at, {"type", "controller", "size", "page", "id", "values"});
                    const int64_t size =
                        integer(*dev, "size", at, 1, static_cast<int64_t>(kMaxFlashSize), std::nullopt);
                    const int64_t page = integer(*dev, "page", at, 1, 65536, 256);
                    device =
                        make_flash(static_cast<size_t>(size), static_cast<size_t>(page), byte_list(*dev, at, "id"));
                    device->set_contents(byte_list(*dev, at, "values"));
                } else if (type->get() == "microwire") {
                    check_keys(*dev, at, {"type", "controller", "words", "org", "values"});
                    const int64_t words = integer(*dev, "words", at, 16, 1024, std::nullopt);
                    const int64_t org = integer(*dev, "org", at, 8, 16, 16);
                    auto mw = make_microwire(static_cast<size_t>(words), static_cast<int>(org));
                    std::vector<uint16_t> values;
                    if (const toml::node* v = dev->get("values"))
                        for (int64_t x : integers(*v, at, "values", org == 8 ? 0xFF : 0xFFFF))
                            values.push_back(static_cast<uint16_t>(x));
                    static_cast<Microwire&>(*mw).set_cells(values);
                    device = std::move(mw);
                } else {
                    fail(at, "unknown device type '" + type->get() + "' " + types, *type);
                }
                add_device(devices, static_cast<int>(controller), device);
            } catch (const std::invalid_argument& e) {
                std::string_view why = e.what();
                if (why.rfind("spi: ", 0) == 0) why.remove_prefix(5);
                fail(at, std::string(why), *dev);
            }
        }
    }
    std::vector<Controller> controllers(static_cast<size_t>(count));
    for (size_t i = 0; i < controllers.size(); ++i) controllers[i].device = devices[i];
    controllers_ = std::move(controllers);
    flash_controller_ = static_cast<int>(flash_at);
}

}  // namespace pelbin::sim

// ---- state file ---------------------------------------------------------------------------
//
//   [[devices]]
//   controller = 0
//   type = "flash"                   # or "microwire"
//   memory = ["0011...", ...]        # contents(), from offset 0; Microwire
//                                    # words high byte first
//
// Bytes are hex strings of 32 bytes each (any split, or one string, is read).

namespace pelbin::sim {
namespace {

// The state-file type name of a device that keeps memory; null otherwise.
const char* stateful_type(const SpiDevice* device) {
    if (dynamic_cast<const Flash*>(device)) return "flash";
    if (dynamic_cast<const Microwire*>(device)) return "microwire";
    return nullptr;
}

}  // namespace

void SpiModel::save_state(toml::table& out) const {
    auto lock = bench_lock();
    toml::array devices;
    for (size_t c = 0; c < controllers_.size(); ++c) {
        const SpiDevice* device = controllers_[c].device.get();
        const char* type = stateful_type(device);
        if (!type) continue;
        toml::table entry;
        entry.insert("controller", static_cast<int64_t>(c));
        entry.insert("type", type);
        entry.insert("memory", hex_rows(device->contents()));
        devices.push_back(std::move(entry));
    }
    if (!devices.empty()) out.insert_or_assign("devices", std::move(devices));
}

// Everything is checked before anything changes.
void SpiModel::load_state(const toml::table& in) {
    auto lock = bench_lock();
    const std::string where = "spi";
    check_keys(in, where, {"devices"});
    std::vector<std::pair<SpiDevice*, std::vector<uint8_t>>> restore;
    std::map<int64_t, bool> listed;
    if (const toml::node* node = in.get("devices")) {
        const toml::array* list = node->as_array();
        if (!list) fail(where, "'devices' must be an array of tables", *node);
        for (size_t i = 0; i < list->size(); ++i) {
            const std::string at = where + ".devices[" + std::to_string(i) + "]";
            const toml::table* dev = (*list)[i].as_table();
            if (!dev) fail(at, "a device must be a table", (*list)[i]);
            check_keys(*dev, at, {"controller", "type", "memory"});
            const int64_t controller = integer(*dev, "controller", at, 0, kMaxControllers - 1, std::nullopt);
            const auto* type = dev->get("type") ? dev->get("type")->as_string() : nullptr;
            if (!type || (type->get() != "flash" && type->get() != "microwire"))
                fail(at, "'type' must be \"flash\" or \"microwire\"",
                     type ? static_cast<const toml::node&>(*type) : *dev);
            const toml::node* mem = dev->get("memory");
            if (!mem) fail(at, "missing 'memory'", *dev);
            std::vector<uint8_t> bytes = hex_bytes(*mem, at, "memory");
            if (!listed.emplace(controller, true).second)
                fail(at, "controller " + std::to_string(controller) + " is listed twice", *dev);
            if (static_cast<size_t>(controller) >= controllers_.size()) continue;
            SpiDevice* device = controllers_[static_cast<size_t>(controller)].device.get();
            const char* have = stateful_type(device);
            if (!have || type->get() != have || device->contents().size() != bytes.size()) continue;
            restore.emplace_back(device, std::move(bytes));
        }
    }
    for (auto& [device, bytes] : restore) device->set_contents(bytes);
}

}  // namespace pelbin::sim
