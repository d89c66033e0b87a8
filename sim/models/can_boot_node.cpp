// The bootloader node; can_boot_node.h describes what it answers.
#include "can_boot_node.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace pelbin::sim {
namespace {

// The four indexings are unchecked, so callers must test the payload length first; command() does
// so before each use. Bytes 08 00 10 00 give 0x08001000.
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    // The counter is signed because the loop ends when it reaches -8; an unsigned one would wrap
    // and never fall below 0.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

void check_config(const CanBootNodeConfig& c) {
    if (c.name.empty()) throw std::invalid_argument("pelbin-sim: CAN boot node needs a name");
    if (c.rate == 0 || c.rate > CanBootNode::kMaxRate)
        throw std::invalid_argument("pelbin-sim: CAN boot node rate must be 1..10000000");
    if (c.address < 1 || c.address > 0xFFFF)
        throw std::invalid_argument("pelbin-sim: CAN boot node address must be 1..0xFFFF");
    const CanBootCodes& k = c.codes;
    const std::array<uint8_t, 10> codes{k.erase_flash,     k.write_block_flash, k.read_block_flash, k.block_write_info,
                                        k.block_read_info, k.online_check,      k.cmd_success,      k.cmd_faild,
                                        k.set_baud_rate,   k.excute_app};
    uint32_t seen = 0;
    for (uint8_t code : codes) {
        // This range test has to come before the shift below, which is only defined for counts
        // under 32. With codes up to 15, one bit per code in seen is enough: a second code 2 finds
        // bit 2 (value 4) already set.
        if (code > 15) throw std::invalid_argument("pelbin-sim: CAN boot node codes must be 0..15");
        if (seen & (1u << code)) throw std::invalid_argument("pelbin-sim: CAN boot node code used twice");
        seen |= 1u << code;
    }
    if (c.flash_size == 0 || c.flash_size > CanModel::kMaxBootFlash ||
        uint64_t{c.flash_base} + c.flash_size > (uint64_t{1} << 32))
        throw std::invalid_argument("pelbin-sim: CAN boot node flash must hold 1..16 MiB within 32-bit addresses");
}

}  // namespace

// config_ is declared before rate_, so it is initialised first and rate_ can read it after the
// parameter was moved from. The checks run before the flash is allocated, so a refused size
// reserves nothing.
CanBootNode::CanBootNode(CanBootNodeConfig config) : config_(std::move(config)), rate_(config_.rate) {
    check_config(config_);
    flash_.assign(config_.flash_size, 0x00);
    erased_.assign(config_.flash_size, false);
}

CanBootNodeState CanBootNode::state() const {
    CanBootNodeState s;
    s.config = config_;
    s.rate = rate_;
    s.flash = flash_;
    s.app_started = app_started_;
    s.app_address = app_address_;
    return s;
}

void CanBootNode::restore(std::vector<uint8_t> flash, bool app_started, uint32_t app_address) {
    // Tested before any assignment, so a throw leaves the node as it was. The current rate and a
    // held acknowledgement are not touched by a restore.
    if (flash.size() != config_.flash_size)
        throw std::invalid_argument("pelbin-sim: CAN boot node flash of another size");
    flash_ = std::move(flash);
    erased_.assign(config_.flash_size, false);
    block_open_ = false;
    block_.clear();
    app_started_ = app_started;
    app_address_ = app_started ? app_address : 0;
}

CanFrame CanBootNode::ack(uint8_t code, std::vector<uint8_t> data) const {
    CanFrame f;
    // Address 0x12 with code 3 gives 0x123. Addresses end at 0xFFFF, so the result takes 20 bits
    // at most and fits a 29-bit identifier.
    f.id = config_.address << 4 | code;
    f.extended = true;
    // The length must be read before the next line moves the data away.
    f.dlc = static_cast<uint8_t>(data.size());
    f.data = std::move(data);
    return f;
}

CanFrame CanBootNode::refuse() const { return ack(config_.codes.cmd_faild); }

bool CanBootNode::in_flash(uint32_t first, uint64_t count) const {
    // The first comparison keeps the subtraction from wrapping, and 64 bits keep the sum from
    // doing so. With 65536 bytes of flash, offset 0xFFFF passes with a count of 1 but not 2.
    return first >= config_.flash_base && uint64_t{first} - config_.flash_base + count <= config_.flash_size;
}

std::vector<CanFrame> CanBootNode::hear(const CanFrame& frame, uint64_t at_us) {
    if (!frame.extended || frame.remote) return {};
    const uint32_t address = frame.id >> 4;
    if (address != 0 && address != config_.address) return {};
    const uint8_t code = static_cast<uint8_t>(frame.id & 0xF);
    std::vector<CanFrame> out = command(code, frame.data);
    // Cleared only after command() has run, so broadcasts and silent nodes still change state.
    // Clearing before the rate-change test also means they never hold an acknowledgement.
    if (address == 0 || config_.silent) out.clear();
    // A bit-rate change is acknowledged later, at the new rate; a refusal
    // goes at once, at the old one.
    if (code == config_.codes.set_baud_rate && out.size() == 1 && (out[0].id & 0xF) == code) {
        // There is one slot: a second rate change before the first is due replaces its
        // acknowledgement. With switch_ms 50, a frame heard at 1000000 is answered at 1050000.
        held_.emplace(at_us + uint64_t{config_.switch_ms} * 1000, std::move(out[0]));
        out.clear();
    }
    return out;
}

std::optional<uint64_t> CanBootNode::next_due() const {
    if (!held_) return std::nullopt;
    return held_->first;
}

std::vector<CanFrame> CanBootNode::take_due(uint64_t at_us) {
    if (!held_ || held_->first > at_us) return {};
    std::vector<CanFrame> out{std::move(held_->second)};
    // Emptying the slot stops next_due() from reporting the same answer again.
    held_.reset();
    return out;
}

std::vector<CanFrame> CanBootNode::command(uint8_t code, const std::vector<uint8_t>& data) {
    const CanBootCodes& k = config_.codes;
    if (code == k.online_check) {
        std::vector<uint8_t> b;
        put_be32(b, config_.version);
        put_be32(b, config_.type);
        return {ack(code, std::move(b))};
    }
    if (code == k.erase_flash) {
        if (data.size() != 8) return {refuse()};
        const uint32_t first = be32(data, 0), last = be32(data, 4);
        // The order test keeps the difference from going negative. The last address is inclusive,
        // and the 64-bit count keeps a request for 0 to 0xFFFFFFFF from wrapping to 0 bytes.
        if (last < first || !in_flash(first, uint64_t{last} - first + 1)) return {refuse()};
        const size_t from = first - config_.flash_base, to = size_t{last} - config_.flash_base + 1;
        std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
        std::fill(erased_.begin() + from, erased_.begin() + to, true);
        return {ack(code)};
    }
    if (code == k.block_write_info) {
        // Done before the checks, so even a refused announcement drops the block in progress.
        block_open_ = false;
        block_.clear();
        if (data.size() != 8) return {refuse()};
        const uint32_t first = be32(data, 0), count = be32(data, 4);
        if (count == 0 || count > kMaxBlock || !in_flash(first, count)) return {refuse()};
        const size_t from = first - config_.flash_base;
        if (!std::all_of(erased_.begin() + from, erased_.begin() + from + count, [](bool e) { return e; }))
            return {refuse()};
        block_open_ = true;
        block_address_ = first;
        block_count_ = count;
        return {ack(code)};
    }
    if (code == k.write_block_flash) {
        // For a block of 10 bytes, frames of 8 and 2 complete it, while 8 and 3 would make 11 and
        // drop it.
        if (!block_open_ || data.empty() || data.size() > 8 || block_.size() + data.size() > block_count_) {
            block_open_ = false;
            block_.clear();
            return {refuse()};
        }
        block_.insert(block_.end(), data.begin(), data.end());
        // Nothing reaches the flash until the block is complete, so a dropped block leaves no
        // partial write.
        if (block_.size() < block_count_) return {};
        const size_t from = block_address_ - config_.flash_base;
        std::copy(block_.begin(), block_.end(), flash_.begin() + from);
        std::fill(erased_.begin() + from, erased_.begin() + from + block_count_, false);
        block_open_ = false;
        block_.clear();
        return {ack(code)};
    }
    if (code == k.excute_app) {
        if (data.size() != 4) return {refuse()};
        app_started_ = true;
        app_address_ = be32(data, 0);
        return {};
    }
    if (code == k.set_baud_rate) {
        if (data.size() != 4) return {refuse()};
        const uint32_t rate = be32(data, 0);
        if (rate == 0 || rate > kMaxRate) return {refuse()};
        // Changed before the answer is built; hear() holds that answer, and the bus reads rate()
        // when it is finally sent. The refusals above return first and keep the old rate.
        rate_ = rate;
        return {ack(code)};
    }
    return {};
}

}  // namespace pelbin::sim
