// EasyScale family of the simulated adapter (see easyscale_model.h).
//
// What the adapter answers, by request identifier; every value big-endian,
// 2 bytes. A status is one byte on bulk IN.
//
//   0x0D00  init: 0 channel, 2 initial pin level, then the timings ESDelay,
//           ESDetect, ESWin, HighBit THigh, HighBit TLow, LowBit THigh,
//           LowBit TLow, TACKN, TEos, TStart, TValACK, TShutDown.
//           28 bytes. Replaces the channel's setup.            58 / 59
//   0x0D02  write data: 0 channel, 2 device address, 3 data byte (RFA bit
//           7, sub-address bits 6-5, data bits 4-0), 4 mode. 5 bytes.
//           Refused for another length or a channel never set up (neither
//           is logged), and as the header file says.           60 / 61
#include "easyscale_model.h"

#include <cstddef>
#include <string>

#include "bench_table.h"

namespace pelbin::sim {
namespace {

constexpr uint32_t kInit = 0x0D00, kWrite = 0x0D02;
constexpr uint8_t kInitOk = 58, kInitFailed = 59, kWriteOk = 60, kWriteFailed = 61;
constexpr size_t kInitSize = 28, kWriteSize = 5;

uint16_t be16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

}  // namespace

EasyScaleModel::EasyScaleModel() = default;
EasyScaleModel::~EasyScaleModel() = default;

bool EasyScaleModel::handles(uint32_t message) const { return message == kInit || message == kWrite; }

void EasyScaleModel::on_frame(AdapterPort& port, const Frame& frame) {
    if (frame.message == kInit) on_init(port, frame.payload);
    if (frame.message == kWrite) on_write(port, frame.payload);
}

void EasyScaleModel::on_init(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != kInitSize) {
        port.send_status(kInitFailed);
        return;
    }
    EasyScaleChannelConfig c;
    c.channel = be16(p, 0);
    c.init_pin = be16(p, 2);
    c.es_delay = be16(p, 4);
    c.es_detect = be16(p, 6);
    c.es_win = be16(p, 8);
    c.high_bit_thigh = be16(p, 10);
    c.high_bit_tlow = be16(p, 12);
    c.low_bit_thigh = be16(p, 14);
    c.low_bit_tlow = be16(p, 16);
    c.tackn = be16(p, 18);
    c.teos = be16(p, 20);
    c.tstart = be16(p, 22);
    c.tvalack = be16(p, 24);
    c.tshutdown = be16(p, 26);
    channels_[c.channel] = c;
    port.send_status(kInitOk);
}

void EasyScaleModel::on_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != kWriteSize || channels_.count(be16(p, 0)) == 0) {
        port.send_status(kWriteFailed);
        return;
    }
    EasyScaleWrite w;
    w.channel = be16(p, 0);
    w.address = p[2];
    w.byte = p[3];
    w.rfa = (p[3] & 0x80) != 0;
    w.sub_address = static_cast<uint8_t>(p[3] >> 5 & 3);
    w.data = static_cast<uint8_t>(p[3] & 0x1F);
    w.mode = p[4];
    w.time_us = port.now_us();

    const bool mine = address_ == 0 || w.address == address_;
    const bool fail = fail_countdown_ > 0 && --fail_countdown_ == 0;
    w.accepted = !fail && (mine || !w.rfa);
    if (w.accepted && mine) registers_[w.sub_address] = w.data;

    log_.push_back(w);
    if (log_.size() >= 2 * kLogKept) log_.erase(log_.begin(), log_.end() - kLogKept);
    port.send_status(w.accepted ? kWriteOk : kWriteFailed);
}

void EasyScaleModel::on_reset(AdapterPort& /*port*/) { channels_.clear(); }

// ---- test-facing ------------------------------------------------------------------------

std::optional<EasyScaleChannelConfig> EasyScaleModel::channel_config(uint16_t channel) const {
    auto lock = bench_lock();
    auto it = channels_.find(channel);
    if (it == channels_.end()) return std::nullopt;
    return it->second;
}

std::vector<EasyScaleWrite> EasyScaleModel::received() const {
    auto lock = bench_lock();
    const size_t from = log_.size() > kLogKept ? log_.size() - kLogKept : 0;
    return std::vector<EasyScaleWrite>(log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end());
}

void EasyScaleModel::clear() {
    auto lock = bench_lock();
    log_.clear();
}

void EasyScaleModel::fail_at(int k) {
    auto lock = bench_lock();
    fail_countdown_ = k > 0 ? k : 0;
}

void EasyScaleModel::set_address(uint8_t address) {
    auto lock = bench_lock();
    address_ = address;
}

uint8_t EasyScaleModel::address() const {
    auto lock = bench_lock();
    return address_;
}

std::array<uint8_t, 4> EasyScaleModel::registers() const {
    auto lock = bench_lock();
    return registers_;
}

// ---- bench file ---------------------------------------------------------------------------

void EasyScaleModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.easyscale";
    table::check_keys(section, where, {"address", "fail_at"});
    const int64_t address = table::integer(section, "address", where, 0, 0xFF, kDefaultAddress);
    const int64_t fail = table::integer(section, "fail_at", where, 0, 1000000000, 0);
    address_ = static_cast<uint8_t>(address);
    fail_countdown_ = static_cast<int>(fail);
}

}  // namespace pelbin::sim
