// pelbin firmware: the adapter's own firmware, through its USB bootloader
// (the KX_BL_ calls of dllmain.h). info prints what the bootloader reports;
// update writes an Intel HEX, S-record or binary image into its flash.
//
// The bootloader answers four requests: the firmware information, one
// Intel HEX record as text (a hex piece), one raw block written at its
// write pointer (a bin block), and commands whose codes are the
// application's. The information is the version (major, minor, patch, 0),
// the flash base and size (4 bytes each, big-endian) and the product text,
// NUL-terminated. The commands: erase (first address, length), set_address
// (the write pointer of bin blocks), verify (first address, length; answers
// the CRC-32 of the range) and start (no arguments: the application at the
// flash base). Status 2 accepts; anything else refuses.
//
// An update: the information (the image must fit the flash it reports,
// checked before anything is erased), the erase of the image's range, the
// image as hex pieces (the tool writes the records itself, at most 16 data
// bytes each, with extended linear address records) or as bin blocks of
// 512 bytes after a set_address per run, the verify of each run, then the
// start. A started adapter runs its application and no longer answers the
// bootloader's requests, so later firmware verbs of a batch find no
// bootloader.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ControlI2C.h"
#include "common.h"
#include "dllmain.h"
#include "image.h"

namespace pelbin::tool {
namespace {

constexpr size_t kInfoSize = 12;    // version, base, size, before the product
constexpr size_t kRecordData = 16;  // data bytes per hex record the tool writes
constexpr size_t kBinBlock = BL_BIN_BLOCK_MAX;
constexpr size_t kReplyRoom = 505;  // payload bytes of a padded reply

// ---- the bootloader's commands

struct Codes {
    uint32_t erase = 1, set_address = 2, verify = 3, start = 4;
};

constexpr NamedField<Codes, uint32_t> kCodeFields[] = {
    {"erase", &Codes::erase}, {"set_address", &Codes::set_address}, {"verify", &Codes::verify}, {"start", &Codes::start}};

// Parses NAME=VALUE,... over the defaults; the text names the problem.
std::string parse_codes(std::string_view text, Codes& codes) {
    codes = Codes{};
    return parse_named_codes(text, codes, kCodeFields, UINT32_MAX, "command", "commands", "0..0xffffffff");
}

// ---- helpers

std::string hex32(uint64_t value) { return fmt::format("0x{:08x}", value); }

// first..last of count bytes from first.
std::string span(uint64_t first, uint64_t count) {
    return fmt::format("{}..{}", hex32(first), hex32(first + count - 1));
}

// CRC-32 of IEEE 802.3 (the one of zlib).
uint32_t crc32(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// One Intel HEX record as text, without a line end.
std::string hex_record(uint8_t type, uint16_t offset, const uint8_t* data, size_t n) {
    std::string text = fmt::format(":{:02X}{:04X}{:02X}", n, offset, type);
    uint32_t sum = static_cast<uint32_t>(n) + (offset >> 8) + (offset & 0xFF) + type;
    for (size_t i = 0; i < n; ++i) {
        text += fmt::format("{:02X}", data[i]);
        sum += data[i];
    }
    return text + fmt::format("{:02X}", static_cast<uint8_t>(0x100 - (sum & 0xFF)));
}

// What the bootloader reports.
struct Info {
    uint8_t major = 0, minor = 0, patch = 0;
    uint32_t base = 0;
    uint32_t size = 0;
    std::string product;
    uint64_t end() const { return uint64_t{base} + size; }
};

int32_t open_board(int32_t /*type*/, int32_t index, int32_t /*reserved*/) {
    BL_DATA d{};
    d.deviceNumber = index;
    return KX_BL_OpenDevice(&d);
}

// The board is found with the I2C scan (every family's scan lists the same
// adapters) and opened with the bootloader's own open.
constexpr BoardCalls kBootBoard{VII_ScanDevice, open_board, 0};

// The exchanges with the bootloader of one adapter; each reports its
// failure (through the verb's name) and returns false.
class Bootloader {
public:
    Bootloader(std::string verb, int32_t device) : verb_(std::move(verb)) {
        d_.deviceNumber = device;
        d_.p_getDataBuff = reply_;
    }

    // Called before a failure is printed (to end a progress bar).
    void on_failure(std::function<void()> fn) { before_failure_ = std::move(fn); }

    bool open() { return open_adapter_once(verb_, d_.deviceNumber, kBootBoard); }

    bool info(Info& info) {
        d_.p_sendDataBuff = nullptr;
        d_.dataLenght = 0;
        d_.msg.PackNum = 0;
        if (!check(KX_BL_GetFirmware(&d_), "the firmware information")) return false;
        const auto n = static_cast<size_t>(std::clamp<int32_t>(d_.msg.size, 0, static_cast<int32_t>(kReplyRoom)));
        if (n < kInfoSize)
            return fail(fmt::format("the firmware information holds {} bytes, fewer than {}", n, kInfoSize));
        info.major = reply_[0];
        info.minor = reply_[1];
        info.patch = reply_[2];
        info.base = be32(reply_ + 4);
        info.size = be32(reply_ + 8);
        info.product.clear();
        for (size_t i = kInfoSize; i < n && reply_[i] != 0; ++i)
            info.product += reply_[i] >= 0x20 && reply_[i] < 0x7F ? static_cast<char>(reply_[i]) : '?';
        return true;
    }

    // One hex record; `what` names it in a failure ("the piece at 0x...").
    bool hex_piece(const std::string& record, const std::string& what) {
        std::memcpy(send_, record.data(), record.size());
        d_.p_sendDataBuff = send_;
        d_.dataLenght = static_cast<int32_t>(record.size());
        d_.msg.PackNum = 0;
        return check(KX_BL_TranHexFile(&d_), what);
    }

    bool bin_block(const uint8_t* data, size_t n, const std::string& what) {
        std::memcpy(send_, data, n);
        d_.p_sendDataBuff = send_;
        d_.dataLenght = static_cast<int32_t>(n);
        d_.msg.PackNum = 0;
        return check(KX_BL_TranBinFile(&d_), what, true);
    }

    // A command; its reply's payload in `out` when given.
    bool command(uint32_t code, const std::vector<uint8_t>& args, const std::string& what,
                 std::vector<uint8_t>* out = nullptr) {
        std::copy(args.begin(), args.end(), send_);
        d_.p_sendDataBuff = send_;
        d_.dataLenght = static_cast<int32_t>(args.size());
        d_.CmdID = code;
        if (!check(KX_BL_ExecuteCmd(&d_), what)) return false;
        if (out) out->assign(reply_, reply_ + std::clamp<int32_t>(d_.msg.size, 0, static_cast<int32_t>(kReplyRoom)));
        return true;
    }

    bool fail(const std::string& message) {
        if (before_failure_) before_failure_();
        pelbin::tool::fail(verb_, message);
        return false;
    }

private:
    // A result of the KX_BL_ calls: 0 is success; 2 is no valid answer (a
    // reply read leaves the identifier 0, a missing status byte reads as
    // 0), an unsent request (the status still the initial 1) or a refusal
    // (the status the bootloader answered).
    bool check(int32_t rc, const std::string& what, bool status_answer = false) {
        if (rc == BL_OK) return true;
        if (rc == BL_TOO_LONG) return fail(fmt::format("{} is too long for the bootloader client", what));
        const int32_t status = d_.msg.status;
        if ((!status_answer && d_.msg.message == 0) || (status_answer && status == MSG_NO_STATE))
            return fail(fmt::format("no answer from the bootloader to {}", what));
        if (status == MSG_INIT_STATE) return fail(fmt::format("{} could not be sent to the adapter", what));
        return fail(fmt::format("the bootloader refused {} (status {})", what, status));
    }

    std::string verb_;
    BL_DATA d_{};
    uint8_t send_[kBinBlock] = {};
    uint8_t reply_[kReplyRoom] = {};
    std::function<void()> before_failure_;
};

std::string flash_text(const Info& i) {
    return fmt::format("{} ({} bytes)", i.size == 0 ? hex32(i.base) : span(i.base, i.size), i.size);
}

// ---- info

int info(int32_t device) {
    Bootloader bl("firmware info", device);
    Info i;
    if (!bl.open() || !bl.info(i)) return kExitFailure;
    fmt::print("product: {}\nversion: {}.{}.{}\nflash: {}\n", i.product, i.major, i.minor, i.patch, flash_text(i));
    return kExitOk;
}

void register_info(CLI::App& firmware, Invocation& invocation) {
    auto device = std::make_shared<int32_t>(0);
    auto* sub = firmware.add_subcommand(
        "info", "Print what the adapter's bootloader reports: product, version, application flash");
    sub->add_option("-d,--device", *device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub->callback([&invocation, device] { invocation.run = [device] { return info(*device); }; });
}

// ---- update

struct UpdateOptions {
    int32_t device = 0;
    std::string file;
    std::string format;
    ImageFormat image_format = ImageFormat::Intel;
    uint32_t base = 0;
    bool base_given = false;
    bool bin = false;
    bool no_verify = false;
    bool no_start = false;
    std::string codes_text;
    Codes codes;
};

// Sends the runs as hex records: an extended linear address record
// wherever the upper 16 address bits change (and first), data records of
// at most 16 bytes that never cross a 64 KiB boundary, and the end-of-file
// record.
bool send_hex(Bootloader& bl, const std::vector<Run>& runs, StepProgress& progress, uint32_t& pieces) {
    std::optional<uint32_t> upper;
    uint32_t done = 0;
    for (const Run& r : runs) {
        for (size_t at = 0; at < r.bytes.size();) {
            const auto address = static_cast<uint32_t>(r.address + at);
            const std::string where = fmt::format("the piece at {}", hex32(address));
            if (upper != address >> 16) {
                upper = address >> 16;
                const uint8_t value[2] = {static_cast<uint8_t>(*upper >> 8), static_cast<uint8_t>(*upper)};
                if (!bl.hex_piece(hex_record(0x04, 0, value, 2), where)) return false;
                ++pieces;
            }
            const size_t room = 0x10000 - (address & 0xFFFF);
            const size_t n = std::min({kRecordData, r.bytes.size() - at, room});
            if (!bl.hex_piece(hex_record(0x00, static_cast<uint16_t>(address & 0xFFFF), r.bytes.data() + at, n), where))
                return false;
            ++pieces;
            at += n;
            progress.update(done += static_cast<uint32_t>(n));
        }
    }
    if (!bl.hex_piece(hex_record(0x01, 0, nullptr, 0), "the end-of-file piece")) return false;
    ++pieces;
    return true;
}

// Sends each run as 512-byte blocks after pointing the bootloader at it.
bool send_bin(Bootloader& bl, const Codes& codes, const std::vector<Run>& runs, StepProgress& progress,
              uint32_t& pieces) {
    uint32_t done = 0;
    for (const Run& r : runs) {
        std::vector<uint8_t> args;
        put_be32(args, r.address);
        if (!bl.command(codes.set_address, args, fmt::format("the write address {}", hex32(r.address)))) return false;
        for (size_t at = 0; at < r.bytes.size(); at += kBinBlock) {
            const size_t n = std::min(kBinBlock, r.bytes.size() - at);
            const std::string where = fmt::format("the block at {}", hex32(r.address + at));
            if (!bl.bin_block(r.bytes.data() + at, n, where)) return false;
            ++pieces;
            progress.update(done += static_cast<uint32_t>(n));
        }
    }
    return true;
}

int update(const UpdateOptions& o) {
    const char* verb = "firmware update";
    std::vector<Run> runs;
    // A binary file without --base goes to the flash base, known once the
    // bootloader told it: it is read from 0 and moved there.
    const std::string error = load_image(o.file, o.image_format, o.base, runs, verb);
    if (!error.empty()) return fail(verb, error);

    Bootloader bl(verb, o.device);
    Info i;
    if (!bl.open() || !bl.info(i)) return kExitFailure;
    fmt::print("bootloader: {} {}.{}.{}, flash {}\n", i.product, i.major, i.minor, i.patch, flash_text(i));
    std::fflush(stdout);
    if (o.image_format == ImageFormat::Binary && !o.base_given) {
        if (runs.back().end() + i.base > uint64_t{UINT32_MAX} + 1)
            return fail(verb, fmt::format("{} does not fit the flash {} at its base", o.file, span(i.base, i.size)));
        for (Run& r : runs) r.address += i.base;
    }
    const uint32_t lowest = runs.front().address;
    const uint64_t end = runs.back().end();
    if (i.size == 0) return fail(verb, "the bootloader reports no application flash");
    if (lowest < i.base || end > i.end())
        return fail(verb, fmt::format("the image at {} does not fit the flash {}; nothing was erased",
                                      span(lowest, end - lowest), span(i.base, i.size)));
    uint64_t bytes = 0;
    for (const Run& r : runs) bytes += r.bytes.size();

    std::vector<uint8_t> args;
    put_be32(args, lowest);
    put_be32(args, static_cast<uint32_t>(end - lowest));
    if (!bl.command(o.codes.erase, args, fmt::format("the erase of {}", span(lowest, end - lowest))))
        return kExitFailure;
    fmt::print("erased {}\n", span(lowest, end - lowest));
    std::fflush(stdout);

    uint32_t pieces = 0;
    {
        StepProgress progress(static_cast<uint32_t>(bytes), "bytes");
        bl.on_failure([&progress] { progress.end(); });
        progress.update(0);
        const bool sent = o.bin ? send_bin(bl, o.codes, runs, progress, pieces) : send_hex(bl, runs, progress, pieces);
        bl.on_failure({});
        if (!sent) return kExitFailure;
    }
    fmt::print("wrote {} bytes in {} {}{}\n", bytes, pieces, o.bin ? "bin block" : "hex piece", pieces == 1 ? "" : "s");
    std::fflush(stdout);

    if (!o.no_verify) {
        for (const Run& r : runs) {
            const std::string range = span(r.address, r.bytes.size());
            std::vector<uint8_t> reply;
            args.clear();
            put_be32(args, r.address);
            put_be32(args, static_cast<uint32_t>(r.bytes.size()));
            if (!bl.command(o.codes.verify, args, fmt::format("the verify of {}", range), &reply)) return kExitFailure;
            if (reply.size() < 4)
                return bl.fail(fmt::format("the verify of {} answered {} bytes, not a CRC-32", range, reply.size())),
                       kExitFailure;
            const uint32_t flash = be32(reply.data()), image = crc32(r.bytes);
            if (flash != image)
                return bl.fail(fmt::format("the flash at {} does not hold the image: its CRC-32 is 0x{:08x}, the "
                                           "image's 0x{:08x}",
                                           range, flash, image)),
                       kExitFailure;
        }
        fmt::print("verified {} bytes in {} run{} (CRC-32)\n", bytes, runs.size(), runs.size() == 1 ? "" : "s");
        std::fflush(stdout);
    }
    if (!o.no_start) {
        if (!bl.command(o.codes.start, {}, "the start of the application")) return kExitFailure;
        fmt::print("started the application\n");
    }
    return kExitOk;
}

void register_update(CLI::App& firmware, Invocation& invocation) {
    auto o = std::make_shared<UpdateOptions>();
    auto* sub = firmware.add_subcommand(
        "update",
        "Write an image into the application flash of the adapter's bootloader: the firmware\n"
        "information, the erase of the image's range, the image (as hex pieces, or as bin blocks\n"
        "with --bin), the verify of each run (CRC-32), then the start of the application. FILE is\n"
        "Intel HEX (.hex), S-record (.srec, .s19, .s28, .s37, .mot) or raw binary (.bin)");
    sub->add_option("-d,--device", o->device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub->add_option("--format", o->format, "File format, instead of the one the extension names")
        ->check(CLI::IsMember(format_names()));
    auto* base =
        sub->add_option("--base", o->base, "Address of the first byte of a binary file (default: the flash base)")
            ->transform(number_in(0, UINT32_MAX))
            ->type_name("ADDR");
    sub->add_flag("--bin", o->bin, "Send the image as 512-byte bin blocks instead of hex pieces");
    sub->add_flag("--no-verify", o->no_verify, "Skip the CRC-32 verify of the written runs");
    sub->add_flag("--no-start", o->no_start, "Leave the adapter in its bootloader");
    sub->add_option("--codes", o->codes_text,
                    "Command codes of the bootloader, NAME=VALUE,... (0..0xffffffff, all different) over\n"
                    "the defaults erase=1, set_address=2, verify=3, start=4")
        ->type_name("CODES");
    sub->add_option("FILE", o->file, "The image")->required();
    sub->callback([&invocation, o, base] {
        o->base_given = base->count() > 0;
        const std::string error = parse_codes(o->codes_text, o->codes);
        if (!error.empty()) throw CLI::ValidationError("--codes", error);
        o->image_format = choose_format(o->format, o->file);
        if (o->image_format != ImageFormat::Binary && o->base_given)
            throw CLI::ValidationError("--base", "only a binary file takes --base; the others carry their addresses");
        if (!o->base_given) o->base = 0;
        invocation.run = [o] { return update(*o); };
    });
}

}  // namespace

void register_firmware(CLI::App& root, Invocation& invocation) {
    auto* firmware =
        root.add_subcommand("firmware", "The adapter's own firmware, through its USB bootloader (info, update)");
    firmware->require_subcommand(1);
    register_info(*firmware, invocation);
    register_update(*firmware, invocation);
}

}  // namespace pelbin::tool
