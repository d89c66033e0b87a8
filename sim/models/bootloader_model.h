// The adapter's own USB bootloader: a virtual application flash that the
// host fills with Intel HEX records or raw blocks and then starts. Values
// are big-endian.
//
//   0x0800 firmware information  any payload. Padded reply 0x0801, status 2:
//                                version (major, minor, patch, 0), flash
//                                base (4), flash size (4), the product text
//                                and a NUL.
//   0x0802 hex-file piece        one Intel HEX record as ASCII, ":LLAAAATT
//                                <data>CC" without a line end, at most 58
//                                characters. Padded reply 0x0803: status 2
//                                and one byte, the number of data bytes
//                                written (0 for the other records); a
//                                refusal has an empty payload.
//   0x0804 bin-file block        1..512 bytes, written at the bin write
//                                pointer, which then moves past them.
//                                Answered by one status byte.
//   0x0900 command               the code (4), then its arguments. Padded
//                                reply 0x0901; only verify has a payload.
//
// Records: 00 data (written at the upper address + its offset; refused
// when offset + length passes 0x10000: a record never crosses into the
// next 64 KiB, whose upper address needs a record of its own), 01 end of
// file (the upper address goes back to 0), 02 extended segment address
// (upper address = segment << 4), 04 extended linear address (upper address
// = value << 16), 03 and 05 start addresses (taken and ignored). The codes
// of the commands are the application's; the bench names them:
//
//   erase        no arguments: the whole flash; or first address, length.
//                Fills the range with 0xFF and marks it erased.
//   set_address  address: the bin write pointer (within the flash).
//   verify       first address, length. Payload: the CRC-32 of the range
//                (the IEEE 802.3 / zlib one), 4 bytes.
//   start        no arguments (the flash base) or the entry address, within
//                the flash. Records the start, answers status 2 and from
//                then on answers nothing until a USB reset (the adapter has
//                jumped into its application).
//
// Statuses: 2 accepted; 3 a malformed request (bad record: characters,
// length, checksum, record type, a 64 KiB boundary crossed; wrong payload
// or argument length; a length of 0); 4 an address range outside the flash; 5 data for bytes
// not erased since their last write; 6 an unknown command code. A refused
// request changes nothing. Bytes written by a piece are no longer erased
// until the next erase of them.
//
// The fresh flash holds 0x00 and counts as not erased, so an update must
// erase first. A USB reset brings the bootloader back (answering again),
// sets the bin write pointer to the flash base and the upper address to 0;
// the flash and what it erased stay. A refuse_address of the bench makes
// every piece or block that writes that byte fail with refuse_status
// after the other checks (a cell that does not program).
// All state lives under the bench lock: protocol callbacks run under it and
// the test-facing methods below take it themselves.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

// The command codes of the bootloader.
struct BootloaderCodes {
    uint32_t erase = 1;
    uint32_t set_address = 2;
    uint32_t verify = 3;
    uint32_t start = 4;
};

// What the bootloader reports and how it is set up.
struct BootloaderInfo {
    std::array<uint8_t, 3> version{1, 2, 0};  // major, minor, patch
    uint32_t flash_base = 0x08000000;
    uint32_t flash_size = 65536;                // 1..kMaxFlash, base + size within 32 bits
    std::string product = "Pelbin bootloader";  // 1..kMaxProduct characters, no NUL
    BootloaderCodes codes;                      // all different
    std::optional<uint32_t> refuse_address;     // a byte that never programs
    uint8_t refuse_status = 3;                  // 3..255: what such a piece gets
};

// One hex piece or bin block as the bootloader took it.
struct BootloaderPiece {
    uint32_t message = 0;  // 0x0802 or 0x0804
    std::vector<uint8_t> payload;
    uint32_t address = 0;  // first byte it writes (or would); 0 for records without data
    uint8_t status = 0;    // the status answered
};

class BootloaderModel : public Model {
public:
    static constexpr const char* kFamily = "bootloader";
    static constexpr uint32_t kMaxFlash = 16u << 20;
    static constexpr size_t kMaxProduct = 492;  // the reply payload holds 505 bytes
    static constexpr size_t kMaxHexPiece = 58;  // characters of one record
    static constexpr size_t kMaxBinBlock = 512;
    static constexpr size_t kPiecesKept = 100000;  // most recent pieces in pieces()

    BootloaderModel();

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    void on_reset(AdapterPort& port) override;
    // [adapters.bootloader]: version, flash_base, flash_size, product,
    // refuse_address, refuse_status and [adapters.bootloader.commands]
    // (erase, set_address, verify, start). Absent keys take the defaults;
    // the flash starts fresh. Leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;
    // flash (flash_size bytes from flash_base) and entry (when a start was
    // recorded); nothing while the flash was never erased, written or
    // restored. A flash of another size is not restored (the model starts
    // fresh); a restored flash counts as not erased.
    void save_state(toml::table& out) const override;
    void load_state(const toml::table& in) override;

    // ---- test-facing (thread-safe) --------------------------------------

    BootloaderInfo info() const;
    // Throws std::invalid_argument for a setup configure() would refuse.
    // The flash starts fresh.
    void set_info(const BootloaderInfo& info);

    std::vector<uint8_t> flash() const;
    // The whole flash (flash_size bytes, none of it erased afterwards);
    // throws std::invalid_argument for another size.
    void set_flash(std::vector<uint8_t> bytes);
    // Whether every byte of the range is in the flash and erased.
    bool erased(uint32_t address, uint32_t count) const;

    // Whether a start command was taken (since configure or as restored),
    // and its entry address.
    bool started() const;
    uint32_t entry() const;
    // True from a start until the next USB reset: nothing is answered.
    bool in_application() const;
    uint32_t bin_pointer() const;

    std::vector<BootloaderPiece> pieces() const;
    void clear_pieces();

private:
    void on_hex(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_bin(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_command(AdapterPort& port, const std::vector<uint8_t>& p);
    // Checks a write of bytes at address and does it; returns the status.
    uint8_t write(uint32_t address, const std::vector<uint8_t>& bytes);
    bool in_flash(uint64_t address, uint64_t count) const;
    void log_piece(BootloaderPiece piece);
    void fresh();

    BootloaderInfo info_;
    std::vector<uint8_t> flash_;
    std::vector<bool> erased_;  // per byte: erased since its last write
    bool touched_ = false;      // erased, written or restored: kept in the state
    bool started_ = false;
    uint32_t entry_ = 0;
    bool in_app_ = false;
    uint32_t bin_pointer_ = 0;
    uint32_t upper_ = 0;  // base of the data records, from records 02 and 04
    std::deque<BootloaderPiece> pieces_;
};

}  // namespace pelbin::sim
