// The USB bootloader; bootloader_model.h describes what it answers.
#include "bootloader_model.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "bench_table.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

// Simulates the flash behind a bootloader: frames erase, program, check and start it, while bench
// files, state files and tests set it up and inspect it. on_frame passes hex records and binary
// blocks to handlers that both end in write, which takes only erased bytes, so an erase has to
// come first. Hex records are placed by their own offset plus upper_, binary blocks by
// bin_pointer_. A start command sets in_app_, which silences the model until a reset. The frame
// handlers take no lock themselves; the test-facing calls, configure and the state functions take
// bench_lock.
constexpr uint32_t kInfo = 0x0800, kHex = 0x0802, kBin = 0x0804, kCommand = 0x0900;
constexpr uint8_t kAccepted = 2;
constexpr uint8_t kMalformed = 3;
constexpr uint8_t kOutside = 4;
constexpr uint8_t kNotErased = 5;
constexpr uint8_t kUnknownCommand = 6;

// Does no bounds check: on_command tests the payload length before each call. The bytes 08 00 01
// 00 give 0x08000100.
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320, all ones in and
// out), bit by bit: the flash is small.
uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is all ones for a set low bit and 0 otherwise, so the polynomial is mixed
        // in only when a 1 is shifted out. A crc of 1 becomes 0xEDB88320, a crc of 2 becomes 1.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of one ":..." record, or nothing when its characters or its
// checksum are wrong or its length byte does not match.
std::optional<std::vector<uint8_t>> record_bytes(const std::vector<uint8_t>& text) {
    // The shortest record is the colon and ten digits: length, two offset bytes, type and
    // checksum. The even count after the colon keeps text[i + 1] in range below.
    if (text.size() < 11 || text[0] != ':' || (text.size() - 1) % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 1; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    if (bytes.size() != size_t{bytes[0]} + 5) return std::nullopt;
    // The checksum byte makes all bytes add up to 0 modulo 256: 04 00 00 00 01 02 03 04 add up to
    // 0x0E, so a checksum of F2 brings the sum to 0x100, which is kept as 0.
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) return std::nullopt;
    return bytes;
}

// Why a setup cannot be taken, or empty.
std::string problem(const BootloaderInfo& i) {
    if (i.flash_size == 0 || i.flash_size > BootloaderModel::kMaxFlash) return "flash_size must be 1..16777216 bytes";
    // Added in 64 bits because the end may be exactly 2^32: a base of 0xFF000000 with 0x1000000
    // bytes is still accepted, where a 32-bit sum would wrap to 0.
    if (uint64_t{i.flash_base} + i.flash_size > (uint64_t{1} << 32))
        return "the flash must end within 32-bit addresses";
    if (i.product.empty() || i.product.size() > BootloaderModel::kMaxProduct)
        return "product must be 1..492 characters";
    // The info reply closes the product with a 0 byte, so a NUL inside it would end the name early
    // for a host that reads up to the first one.
    if (i.product.find('\0') != std::string::npos) return "product may not hold a NUL";
    const BootloaderCodes& c = i.codes;
    // on_command compares the codes one after another, so of two equal ones the later command
    // could never be reached.
    const uint32_t codes[] = {c.erase, c.set_address, c.verify, c.start};
    for (size_t a = 0; a < 4; ++a)
        for (size_t b = a + 1; b < 4; ++b)
            if (codes[a] == codes[b]) return "the command codes must all be different";
    // 2 means accepted, so a lower limit of 3 keeps an injected refusal from being taken for
    // success.
    if (i.refuse_status < 3) return "refuse_status must be 3..255";
    return {};
}

}  // namespace

BootloaderModel::BootloaderModel() { fresh(); }

// Has to follow every change of info_, because the other methods index flash_ and erased_ by its
// base and size. The flash starts as 0x00 and not erased, so programming is refused until an
// erase. Clearing touched_ makes save_state write nothing.
void BootloaderModel::fresh() {
    flash_.assign(info_.flash_size, 0x00);
    erased_.assign(info_.flash_size, false);
    touched_ = false;
    started_ = false;
    entry_ = 0;
    in_app_ = false;
    bin_pointer_ = info_.flash_base;
    upper_ = 0;
    pieces_.clear();
}

bool BootloaderModel::handles(uint32_t message) const {
    return message == kInfo || message == kHex || message == kBin || message == kCommand;
}

void BootloaderModel::on_frame(AdapterPort& port, const Frame& frame) {
    if (in_app_) return;  // the application does not speak the bootloader's protocol
    switch (frame.message) {
        case kInfo: {
            // The reply holds three version bytes and a 0, the base, the size, and the product
            // with a closing 0; a product of 4 characters gives 17 bytes.
            std::vector<uint8_t> b{info_.version[0], info_.version[1], info_.version[2], 0};
            put_be32(b, info_.flash_base);
            put_be32(b, info_.flash_size);
            b.insert(b.end(), info_.product.begin(), info_.product.end());
            b.push_back(0);
            port.send_reply(kInfo + 1, kAccepted, b, true);
            break;
        }
        case kHex:
            on_hex(port, frame.payload);
            break;
        case kBin:
            on_bin(port, frame.payload);
            break;
        case kCommand:
            on_command(port, frame.payload);
            break;
        default:
            break;
    }
}

// Only the application mode and the two address registers go back. Flash contents, erase marks,
// logged pieces and the recorded start survive, so a test can still ask what was started.
void BootloaderModel::on_reset(AdapterPort& /*port*/) {
    in_app_ = false;
    bin_pointer_ = info_.flash_base;
    upper_ = 0;
}

bool BootloaderModel::in_flash(uint64_t address, uint64_t count) const {
    // The first comparison keeps the subtraction from wrapping for an address below the base, and
    // the 64-bit sum cannot overflow for 32-bit inputs. A count of 0 passes even at the address
    // just past the end, so callers that need a real byte test for 0 or ask for 1.
    return address >= info_.flash_base && address - info_.flash_base + count <= info_.flash_size;
}

// Programs all the bytes or none. The order of the checks decides which status wins: outside the
// flash, then not erased, then the injected refusal. Programmed bytes lose their erase mark, so a
// second write to them gives kNotErased until the next erase.
uint8_t BootloaderModel::write(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return kAccepted;
    if (!in_flash(address, bytes.size())) return kOutside;
    const size_t from = address - info_.flash_base, to = from + bytes.size();
    if (!std::all_of(erased_.begin() + static_cast<long>(from), erased_.begin() + static_cast<long>(to),
                     [](bool e) { return e; }))
        return kNotErased;
    // Refuses a piece that covers refuse_address. With 0x08000010 set there, 16 bytes at
    // 0x08000008 are refused (8 < 16), but 16 bytes at 0x08000000 end just before it and pass.
    if (info_.refuse_address && *info_.refuse_address >= address && *info_.refuse_address - address < bytes.size())
        return info_.refuse_status;
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + static_cast<long>(from));
    std::fill(erased_.begin() + static_cast<long>(from), erased_.begin() + static_cast<long>(to), false);
    touched_ = true;
    return kAccepted;
}

// Drops the oldest entries beyond kPiecesKept, so a long download cannot grow the log without
// limit.
void BootloaderModel::log_piece(BootloaderPiece piece) {
    pieces_.push_back(std::move(piece));
    while (pieces_.size() > kPiecesKept) pieces_.pop_front();
}

void BootloaderModel::on_hex(AdapterPort& port, const std::vector<uint8_t>& p) {
    // The status starts as malformed, so a break below that sets no other status is a refusal.
    BootloaderPiece piece{kHex, p, 0, kMalformed};
    std::vector<uint8_t> reply;
    const std::optional<std::vector<uint8_t>> rec = p.size() <= kMaxHexPiece ? record_bytes(p) : std::nullopt;
    if (rec) {
        const std::vector<uint8_t>& r = *rec;
        const uint8_t length = r[0], type = r[3];
        const uint32_t offset = uint32_t{r[1]} << 8 | r[2];
        const std::vector<uint8_t> data(r.begin() + 4, r.end() - 1);
        // Only the address records, types 0x02 and 0x04, use this; the length test keeps r[4] and
        // r[5] from being read as data in shorter records.
        const uint32_t value = length == 2 ? uint32_t{r[4]} << 8 | r[5] : 0;
        switch (type) {
            case 0x00:
                // An offset of 0xFFF0 with 16 bytes reaches exactly 0x10000 and is taken; with 17
                // bytes it is malformed.
                if (offset + length > 0x10000) break;  // a record never crosses a 64 KiB boundary
                if (length == 0) {
                    piece.status = kAccepted;
                    break;
                }
                piece.address = upper_ + offset;  // ends within 32 bits: upper is at most 0xFFFF0000
                piece.status = write(piece.address, data);
                // An accepted data record is answered with its byte count, any other accepted
                // record with 0 by the line after the switch, and a refusal with no payload.
                if (piece.status == kAccepted) reply.push_back(length);
                break;
            case 0x01:
                if (length != 0) break;
                // Clears the upper address so that the next hex file does not inherit it.
                upper_ = 0;
                piece.status = kAccepted;
                break;
            case 0x02:
            case 0x04:
                if (length != 2) break;
                // Type 0x02 carries a segment and type 0x04 the upper address half: 0x1000 becomes
                // 0x10000 and 0x0800 becomes 0x08000000. The result applies to later data records
                // until another address record, an end record or a reset.
                upper_ = type == 0x02 ? value << 4 : value << 16;
                piece.status = kAccepted;
                break;
            case 0x03:
            case 0x05:
                // Start address records are accepted for their length alone; their value is not
                // stored in entry_.
                if (length == 4) piece.status = kAccepted;
                break;
            default:
                break;
        }
        if (piece.status == kAccepted && reply.empty()) reply.push_back(0);
    }
    port.send_reply(kHex + 1, piece.status, reply, true);
    log_piece(std::move(piece));
}

void BootloaderModel::on_bin(AdapterPort& port, const std::vector<uint8_t>& p) {
    // Takes bin_pointer_ before it moves, so the log shows where the block was aimed.
    BootloaderPiece piece{kBin, p, bin_pointer_, kMalformed};
    if (!p.empty() && p.size() <= kMaxBinBlock) piece.status = write(bin_pointer_, p);
    // A refused block leaves the pointer alone and can be sent again. In a flash that ends at 2^32
    // the pointer wraps to 0 after the last byte, and in_flash then rejects the next block.
    if (piece.status == kAccepted) bin_pointer_ += static_cast<uint32_t>(p.size());
    port.send_status(piece.status);
    log_piece(std::move(piece));
}

void BootloaderModel::on_command(AdapterPort& port, const std::vector<uint8_t>& p) {
    const auto answer = [&port](uint8_t status, std::vector<uint8_t> payload = {}) {
        port.send_reply(kCommand + 1, status, payload, true);
    };
    if (p.size() < 4) return answer(kMalformed);
    const uint32_t code = be32(p, 0);
    const std::vector<uint8_t> args(p.begin() + 4, p.end());
    const BootloaderCodes& c = info_.codes;
    // The codes are set at run time through info_, so they cannot be case labels of a switch.
    if (code == c.erase) {
        // Without arguments the whole flash is erased; eight bytes give the first address and the
        // count instead.
        uint32_t first = info_.flash_base, count = info_.flash_size;
        if (args.size() == 8) {
            first = be32(args, 0);
            count = be32(args, 4);
        } else if (!args.empty()) {
            return answer(kMalformed);
        }
        if (count == 0) return answer(kMalformed);
        if (!in_flash(first, count)) return answer(kOutside);
        const auto from = static_cast<long>(first - info_.flash_base);
        // Contents and marks change together: 0xFF is what flash() and the CRC see, while write
        // looks only at erased_. A byte programmed with 0xFF therefore still counts as used.
        std::fill(flash_.begin() + from, flash_.begin() + from + count, 0xFF);
        std::fill(erased_.begin() + from, erased_.begin() + from + count, true);
        touched_ = true;
        return answer(kAccepted);
    }
    if (code == c.set_address) {
        if (args.size() != 4) return answer(kMalformed);
        const uint32_t address = be32(args, 0);
        // Only the address itself is checked here; write checks the full length of each block that
        // follows.
        if (!in_flash(address, 1)) return answer(kOutside);
        bin_pointer_ = address;
        return answer(kAccepted);
    }
    if (code == c.verify) {
        if (args.size() != 8) return answer(kMalformed);
        const uint32_t first = be32(args, 0), count = be32(args, 4);
        if (count == 0) return answer(kMalformed);
        if (!in_flash(first, count)) return answer(kOutside);
        std::vector<uint8_t> crc;
        put_be32(crc, crc32(flash_.data() + (first - info_.flash_base), count));
        return answer(kAccepted, std::move(crc));
    }
    if (code == c.start) {
        uint32_t address = info_.flash_base;
        if (args.size() == 4)
            address = be32(args, 0);
        else if (!args.empty())
            return answer(kMalformed);
        if (!in_flash(address, 1)) return answer(kOutside);
        started_ = true;
        entry_ = address;
        // on_frame tests this flag only on entry, so the start command still gets its answer and
        // the silence begins with the next frame.
        in_app_ = true;
        // Makes save_state record the start even when nothing was erased or programmed.
        touched_ = true;
        return answer(kAccepted);
    }
    answer(kUnknownCommand);
}

// ---- bench file -----------------------------------------------------------------

void BootloaderModel::configure(const toml::table& section) {
    using namespace table;
    const std::string where = "adapters.bootloader";
    check_keys(section, where,
               {"version", "flash_base", "flash_size", "product", "commands", "refuse_address", "refuse_status"});
    // Gathers the values in a local object, so a throw leaves the model as it was. Its defaults
    // serve as fallbacks: a key left out gets the default, not the value of an earlier configure.
    BootloaderInfo i;
    if (const toml::node* v = section.get("version")) {
        const std::vector<int64_t> parts = integers(*v, where, "version", 255);
        if (parts.size() != 3) fail(where, "'version' must be [major, minor, patch]", *v);
        for (size_t n = 0; n < 3; ++n) i.version[n] = static_cast<uint8_t>(parts[n]);
    }
    i.flash_base = static_cast<uint32_t>(integer(section, "flash_base", where, 0, 0xFFFFFFFF, i.flash_base));
    i.flash_size = static_cast<uint32_t>(integer(section, "flash_size", where, 1, kMaxFlash, i.flash_size));
    if (const toml::node* v = section.get("product")) i.product = text(*v, where, "product");
    // Read only when present, since it has no fallback; an empty refuse_address means that write
    // injects no refusal.
    if (section.get("refuse_address"))
        i.refuse_address = static_cast<uint32_t>(integer(section, "refuse_address", where, 0, 0xFFFFFFFF, {}));
    i.refuse_status = static_cast<uint8_t>(integer(section, "refuse_status", where, 3, 255, i.refuse_status));
    if (const toml::node* node = section.get("commands")) {
        const toml::table* t = node->as_table();
        const std::string at = where + ".commands";
        if (!t) fail(where, "'commands' must be a table", *node);
        check_keys(*t, at, {"erase", "set_address", "verify", "start"});
        BootloaderCodes& c = i.codes;
        c.erase = static_cast<uint32_t>(integer(*t, "erase", at, 0, 0xFFFFFFFF, c.erase));
        c.set_address = static_cast<uint32_t>(integer(*t, "set_address", at, 0, 0xFFFFFFFF, c.set_address));
        c.verify = static_cast<uint32_t>(integer(*t, "verify", at, 0, 0xFFFFFFFF, c.verify));
        c.start = static_cast<uint32_t>(integer(*t, "start", at, 0, 0xFFFFFFFF, c.start));
    }
    // integer has checked each number alone; this catches bad combinations, such as a flash that
    // runs past 2^32 or two equal codes.
    const std::string why = problem(i);
    if (!why.empty()) fail(where, why, section);
    auto lock = bench_lock();
    info_ = std::move(i);
    fresh();
}

// ---- state file -----------------------------------------------------------------
//
//   [adapters.<serial>.bootloader]
//   flash = ['ffff...', ...]      # flash_size bytes from flash_base
//   entry = 0x08000000            # only when a start was recorded

void BootloaderModel::save_state(toml::table& out) const {
    auto lock = bench_lock();
    if (!touched_) return;
    out.insert_or_assign("flash", table::hex_rows(flash_));
    if (started_) out.insert_or_assign("entry", static_cast<int64_t>(entry_));
}

// Everything is checked before anything changes. An empty table (what
// save_state gives for an untouched flash) brings back the fresh flash.
void BootloaderModel::load_state(const toml::table& in) {
    using namespace table;
    auto lock = bench_lock();
    const std::string where = "bootloader";
    check_keys(in, where, {"flash", "entry"});
    std::vector<uint8_t> bytes;
    if (const toml::node* mem = in.get("flash")) bytes = hex_bytes(*mem, where, "flash");
    std::optional<int64_t> entry;
    if (in.get("entry")) entry = integer(in, "entry", where, 0, 0xFFFFFFFF, {});
    fresh();
    if (bytes.size() != info_.flash_size) return;
    flash_ = std::move(bytes);
    touched_ = true;
    // Only the record of a start comes back. in_app_ stays false from fresh(), so the restored
    // model answers frames, and the erase marks stay clear, so the restored flash needs an erase
    // before programming.
    started_ = entry.has_value();
    entry_ = static_cast<uint32_t>(entry.value_or(0));
}

// ---- test-facing ----------------------------------------------------------------

BootloaderInfo BootloaderModel::info() const {
    auto lock = bench_lock();
    return info_;
}

// Throws before anything changes. An accepted setup discards the flash contents, the logged pieces
// and the recorded start through fresh().
void BootloaderModel::set_info(const BootloaderInfo& info) {
    const std::string why = problem(info);
    if (!why.empty()) throw std::invalid_argument("bootloader: " + why);
    auto lock = bench_lock();
    info_ = info;
    fresh();
}

std::vector<uint8_t> BootloaderModel::flash() const {
    auto lock = bench_lock();
    return flash_;
}

// Replaces the contents only; addresses, logged pieces and a recorded start stay. The new bytes
// count as not erased, even those of 0xFF.
void BootloaderModel::set_flash(std::vector<uint8_t> bytes) {
    auto lock = bench_lock();
    if (bytes.size() != info_.flash_size)
        throw std::invalid_argument("bootloader: the flash holds " + std::to_string(info_.flash_size) + " bytes");
    flash_ = std::move(bytes);
    erased_.assign(info_.flash_size, false);
    touched_ = true;
}

// False when any part of the range lies outside the flash. A count of 0 inside it gives true, as
// all_of does for an empty range.
bool BootloaderModel::erased(uint32_t address, uint32_t count) const {
    auto lock = bench_lock();
    if (!in_flash(address, count)) return false;
    const auto from = static_cast<long>(address - info_.flash_base);
    return std::all_of(erased_.begin() + from, erased_.begin() + from + count, [](bool e) { return e; });
}

bool BootloaderModel::started() const {
    auto lock = bench_lock();
    return started_;
}

// 0 when no start is recorded, but 0 can also be a real entry, so started() has to tell the two
// apart.
uint32_t BootloaderModel::entry() const {
    auto lock = bench_lock();
    return entry_;
}

bool BootloaderModel::in_application() const {
    auto lock = bench_lock();
    return in_app_;
}

uint32_t BootloaderModel::bin_pointer() const {
    auto lock = bench_lock();
    return bin_pointer_;
}

// Copies the log under the lock, oldest piece first, so the caller can walk through it while
// further frames arrive.
std::vector<BootloaderPiece> BootloaderModel::pieces() const {
    auto lock = bench_lock();
    return {pieces_.begin(), pieces_.end()};
}

void BootloaderModel::clear_pieces() {
    auto lock = bench_lock();
    pieces_.clear();
}

}  // namespace pelbin::sim
