// A bootloader node on a virtual CAN bus: a CanListener that keeps a flash
// and answers the host over extended data frames. Every frame for it has
// the identifier (address << 4) | code, the code from its CanBootCodes;
// values are big-endian. It acknowledges a command from its own address
// with the command's code, and refuses with (address << 4) | cmd_faild (no
// data). Frames of other addresses, standard and remote frames and codes
// it has no command for (cmd_success, cmd_faild, read_block_flash,
// block_read_info) are ignored. Address 0 is a broadcast: every node
// executes it and none answers, refusals included.
//
//   online_check       any data. Answers 8 bytes: version, type.
//   erase_flash        8 bytes: first, last address. Fills [first, last]
//                      with 0xFF and marks it erased; refused unless
//                      flash_base <= first <= last < flash_base + flash_size.
//   block_write_info   8 bytes: address, count (1..kMaxBlock). Announces a
//                      block (dropping one in progress); refused unless the
//                      whole range is in the flash and erased since the last
//                      write there.
//   write_block_flash  1..8 bytes, appended to the announced block. Answers
//                      only the frame that completes it, after writing it
//                      (the range is then no longer erased). Refused without
//                      an announced block, or for bytes beyond its count
//                      (the block is dropped).
//   excute_app         4 bytes: address. Never answers; records that the
//                      application runs from there (the node keeps serving
//                      commands).
//   set_baud_rate      4 bytes: rate (1..10000000 bit/s). The node moves to
//                      the new rate at once and acknowledges at it
//                      switch_ms later, so that the host has time to follow.
//
// Wrong data lengths are refused. A silent node executes all of it and
// sends nothing. The fresh flash holds 0x00 and counts as not erased.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "can_model.h"

namespace pelbin::sim {

class CanBootNode final : public CanListener {
public:
    static constexpr uint32_t kMaxBlock = 1026;  // bytes per announced block
    static constexpr uint32_t kMaxRate = 10000000;

    // Throws std::invalid_argument for an empty name, a rate of 0, an
    // address outside 1..0xFFFF, codes above 15 or used twice, or a flash
    // that is empty, above CanModel::kMaxBootFlash or past 32 bits.
    explicit CanBootNode(CanBootNodeConfig config);

    const std::string& name() const override { return config_.name; }
    const std::string& bus() const override { return config_.bus; }
    uint32_t rate() const override { return rate_; }
    std::vector<CanFrame> hear(const CanFrame& frame, uint64_t at_us) override;
    std::optional<uint64_t> next_due() const override;
    std::vector<CanFrame> take_due(uint64_t at_us) override;

    const CanBootNodeConfig& config() const { return config_; }
    CanBootNodeState state() const;
    // Puts back a flash of flash_size bytes (none of it erased) and the
    // application state, as state() gave them.
    void restore(std::vector<uint8_t> flash, bool app_started, uint32_t app_address);

private:
    // The answer to one command; refuse() and ack() build them.
    std::vector<CanFrame> command(uint8_t code, const std::vector<uint8_t>& data);
    CanFrame ack(uint8_t code, std::vector<uint8_t> data = {}) const;
    CanFrame refuse() const;
    bool in_flash(uint32_t first, uint64_t count) const;

    CanBootNodeConfig config_;
    uint32_t rate_;
    std::vector<uint8_t> flash_;
    std::vector<bool> erased_;  // per byte: erased since its last write
    bool block_open_ = false;
    uint32_t block_address_ = 0, block_count_ = 0;
    std::vector<uint8_t> block_;
    bool app_started_ = false;
    uint32_t app_address_ = 0;
    // The answer to a bit-rate change, held until its due time.
    std::optional<std::pair<uint64_t, CanFrame>> held_;
};

}  // namespace pelbin::sim
