// pelbin spi: master transfers on an adapter's SPI controllers, and a serial
// flash programmer built on them. transfer and bits clock bytes or bit
// strings through one controller; the flash verbs identify, read, erase,
// program and verify a serial NOR flash: the instructions that stand alone
// (read-ID, status, write enable, chip erase) go out as plain transfers, the
// page data through the adapter's flash engine, which sends the read and
// page-program instructions, the address and the data, and waits out the
// busy time of each page itself.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ControlSPI.h"
#include "common.h"

namespace pelbin::tool {
namespace {

const BoardCalls kSPIBoard{VSI_ScanDevice, VSI_OpenDevice, VSI_USBSPI};

// Largest read of one transfer.
constexpr uint32_t kMaxRead = 16u << 20;
// Largest write of one transfer: what the long write-read frame carries.
constexpr size_t kMaxWrite = VSI_MAX_LONG_WRITE;

// The write-read calls print a "ReadLen: N" line of their own on stdout.
// What the tool prints is its own, so stdout goes to /dev/null for the
// length of such a call.
template <class Call>
int32_t without_library_output(Call call) {
    std::fflush(stdout);
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    bool diverted = false;
    if (saved >= 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            diverted = dup2(null, STDOUT_FILENO) >= 0;
            close(null);
        }
    }
    const int32_t rc = call();
    std::fflush(stdout);
    if (saved >= 0) {
        if (diverted) dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    return rc;
}

int32_t write_read(int32_t device, int32_t controller, uint8_t* out, uint16_t out_len, uint8_t* in, uint16_t in_len) {
    return without_library_output(
        [&] { return VSI_WriteReadBytes(VSI_USBSPI, device, controller, out, out_len, in, in_len); });
}

int32_t write_read_long(int32_t device, int32_t controller, uint8_t* out, uint32_t out_len, uint8_t* in,
                        uint32_t in_len) {
    return without_library_output(
        [&] { return VSI_WriteReadBytesEx(VSI_USBSPI, device, controller, out, out_len, in, in_len); });
}

// Options every spi verb takes: which adapter and controller, and how the
// controller is set up before the transfer.
struct ControllerOptions {
    int32_t device = 0;
    int32_t controller = 0;
    uint32_t clock = 1000000;
    uint32_t mode = 0;  // bit 1 CPOL, bit 0 CPHA
    uint32_t bits = 8;
    bool lsb_first = false;
    bool cs_high = false;
};

// The options of the controller setup; `framing` adds those of the frame
// format (bits per frame, bit order), which a flash must not change.
// `highest` is the largest controller index the verb's calls accept.
void add_controller_options(CLI::App& sub, ControllerOptions& ctl, int32_t highest, bool framing,
                            const char* controller_help = "SPI controller of the adapter") {
    sub.add_option("-d,--device", ctl.device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub.add_option("-c,--controller", ctl.controller, controller_help)
        ->transform(number_in(0, static_cast<uint64_t>(highest)))
        ->capture_default_str();
    sub.add_option("--clock", ctl.clock, "Clock in Hz")->transform(number_in(1000, 36000000))->capture_default_str();
    sub.add_option("--mode", ctl.mode, "SPI mode 0 to 3: clock polarity (CPOL) times 2 plus clock phase (CPHA)")
        ->transform(number_in(0, 3))
        ->capture_default_str();
    sub.add_flag("--cs-high", ctl.cs_high, "Chip select is active high");
    if (!framing) return;
    sub.add_option("--bits", ctl.bits, "Bits per frame, 1 to 16")->transform(number_in(1, 16))->capture_default_str();
    sub.add_flag("--lsb-first", ctl.lsb_first, "Send the least significant bit of each frame first");
}

// Opens the board and sets the controller up as master; on failure the
// error is printed and false returned.
bool open_controller(const char* verb, const ControllerOptions& ctl) {
    BoardGuard board(verb, ctl.device, kSPIBoard);
    if (!board.open()) return false;
    VSI_INIT_CONFIG_EX config{};
    config.SPIIndex = static_cast<uint8_t>(ctl.controller);
    config.ControlMode = 0;
    config.TranBits = static_cast<uint8_t>(ctl.bits);
    config.MasterMode = VSI_MASTER;
    config.CPOL = static_cast<uint8_t>(ctl.mode >> 1);
    config.CPHA = static_cast<uint8_t>(ctl.mode & 1);
    config.LSBFirst = ctl.lsb_first ? 1 : 0;
    config.SelPolarity = ctl.cs_high ? 1 : 0;
    config.ClockSpeed = ctl.clock;
    int32_t rc = VSI_InitSPIEx(VSI_USBSPI, ctl.device, &config);
    if (rc == ERR_EXECUTE_CMD)
        fail_adapter(verb,
                     fmt::format("controller {} refused the setup (it does not exist, or not with these settings)",
                                 ctl.controller),
                     rc);
    else if (rc != ERR_SUCCESS)
        fail_code(verb, rc);
    return rc == ERR_SUCCESS;
}

// Opens the board, sets the controller up and runs `body`, which returns a
// library code; an error of any step is reported with its text. A failed
// command (ERR_EXECUTE_CMD) means the adapter could not run the transfer on
// that controller.
template <class Body>
int with_controller(const char* verb, const ControllerOptions& ctl, Body body) {
    if (!open_controller(verb, ctl)) return kExitFailure;
    int32_t rc = body();
    if (rc == ERR_EXECUTE_CMD)
        return fail_adapter(verb, fmt::format("the transfer on controller {} did not run", ctl.controller), rc);
    if (rc != ERR_SUCCESS) return fail_code(verb, rc);
    return kExitOk;
}

// ---- transfer -----------------------------------------------------------------

struct TransferOptions {
    ControllerOptions ctl;
    std::vector<uint8_t> write;
    uint32_t read = 0;
};

// Chip select stays active from the first byte written to the last read.
// What the short calls cannot carry goes as a long write-read, which also
// writes alone (reading 0 bytes) and reads alone (writing 0 bytes); it
// wants both buffers all the same, so an empty one is a spare byte.
int32_t transfer(const TransferOptions& o, bool writes, bool reads) {
    const ControllerOptions& c = o.ctl;
    std::vector<uint8_t> out(o.write);
    std::vector<uint8_t> in(o.read);
    uint8_t spare_out = 0, spare_in = 0;
    uint8_t* out_data = out.empty() ? &spare_out : out.data();
    uint8_t* in_data = in.empty() ? &spare_in : in.data();
    const bool short_read = in.size() <= UINT16_MAX;
    const auto out_len = static_cast<uint16_t>(out.size());
    const auto in_len = static_cast<uint16_t>(in.size());
    int32_t rc;
    if (writes && reads && out.size() <= VSI_MAX_WRITE_READ && short_read)
        rc = write_read(c.device, c.controller, out_data, out_len, in_data, in_len);
    else if (writes && !reads && out.size() <= VSI_MAX_WRITE)
        rc = VSI_WriteBytes(VSI_USBSPI, c.device, c.controller, out_data, out_len);
    else if (!writes && short_read)
        rc = VSI_ReadBytes(VSI_USBSPI, c.device, c.controller, in_data, in_len);
    else
        rc = write_read_long(c.device, c.controller, out_data, static_cast<uint32_t>(out.size()), in_data,
                             static_cast<uint32_t>(in.size()));
    if (rc == ERR_SUCCESS && reads) print_bytes(in);
    return rc;
}

void register_transfer(CLI::App& spi, Invocation& invocation) {
    auto o = std::make_shared<TransferOptions>();
    auto* sub = spi.add_subcommand(
        "transfer",
        "Write bytes, then read bytes, with chip select held active throughout; with only --write a\n"
        "plain write, with only --read a plain read");
    add_controller_options(*sub, o->ctl, VSI_MAX_BYTE_CONTROLLER, true);
    auto* write = sub->add_option("--write", o->write, "Bytes to write")->transform(number_in(0, 0xff));
    auto* read = sub->add_option("--read", o->read, "Bytes to read")->transform(number_in(1, kMaxRead));
    sub->callback([&invocation, o, write, read] {
        const bool writes = write->count() > 0;
        const bool reads = read->count() > 0;
        if (!writes && !reads) throw CLI::RequiredError("--write or --read");
        if (o->write.size() > kMaxWrite)
            throw CLI::ValidationError("--write", fmt::format("at most {} bytes per transfer", kMaxWrite));
        if (!writes && o->read <= UINT16_MAX && o->ctl.controller > VSI_MAX_CONTROLLER)
            throw CLI::ValidationError(
                "--read", fmt::format("a read without --write reaches controllers 0 to {}", VSI_MAX_CONTROLLER));
        invocation.run = [o, writes, reads] {
            return with_controller("spi transfer", o->ctl, [&] { return transfer(*o, writes, reads); });
        };
    });
}

// ---- bits ---------------------------------------------------------------------

struct BitsOptions {
    ControllerOptions ctl;
    std::string write;
    uint32_t read = 0;
};

// CLI11 check of a bit string: '0' and '1' only, one character per bit in
// the order they go on the bus.
CLI::Validator bit_string() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (text.empty()) return "a bit string needs at least one bit";
            auto bad = text.find_first_not_of("01");
            if (bad != std::string::npos)
                return fmt::format("'{}' is not a bit string: '{}' at position {} is neither 0 nor 1", text, text[bad],
                                   bad + 1);
            return {};
        },
        "", "BITS");
}

int32_t bits(const BitsOptions& o, bool writes, bool reads) {
    const ControllerOptions& c = o.ctl;
    std::vector<uint8_t> out(o.write.begin(), o.write.end());
    out.push_back('\0');
    std::vector<uint8_t> in(o.read + 1, '\0');
    const auto count = static_cast<int32_t>(o.read);
    int32_t rc;
    if (writes && reads)
        rc = VSI_WriteReadBits(VSI_USBSPI, c.device, c.controller, out.data(), in.data(), count);
    else if (writes)
        rc = VSI_WriteBits(VSI_USBSPI, c.device, c.controller, out.data());
    else
        rc = VSI_ReadBits(VSI_USBSPI, c.device, c.controller, in.data(), count);
    if (rc == ERR_SUCCESS && reads) fmt::print("{}\n", std::string(in.begin(), in.begin() + count));
    return rc;
}

void register_bits(CLI::App& spi, Invocation& invocation) {
    auto o = std::make_shared<BitsOptions>();
    auto* sub = spi.add_subcommand(
        "bits",
        "Write a bit string, then read NBITS bits, with chip select held active throughout; the bits\n"
        "read are printed as a string of 0 and 1 in the order they came");
    add_controller_options(*sub, o->ctl, VSI_MAX_CONTROLLER, false);
    auto* write =
        sub->add_option("--write", o->write, "Bits to write, e.g. 0110")->check(bit_string())->type_name("BITS");
    auto* read = sub->add_option("--read", o->read, "Bits to read")->transform(number_in(1, VSI_MAX_READ_BITS));
    sub->callback([&invocation, o, write, read] {
        const bool writes = write->count() > 0;
        const bool reads = read->count() > 0;
        if (!writes && !reads) throw CLI::RequiredError("--write or --read");
        const size_t most = reads ? VSI_MAX_WRITE_READ_BITS : VSI_MAX_WRITE_BITS;
        if (o->write.size() > most)
            throw CLI::ValidationError("--write", fmt::format("at most {} bits{}", most, reads ? " with --read" : ""));
        invocation.run = [o, writes, reads] {
            return with_controller("spi bits", o->ctl, [&] { return bits(*o, writes, reads); });
        };
    });
}

// ---- flash: the chip --------------------------------------------------------

// Instructions of a serial NOR flash and its status bits.
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kChipErase = 0xc7;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kReadData = 0x03;
constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWriteEnabled = 0x02;

// Pause between two status reads while the chip erases.
constexpr useconds_t kErasePollUs = 10000;
// Largest page: the flash engine's lengths are 16 bits, and a page is a power of two.
constexpr uint32_t kMaxPage = 32768;
// Largest chip read into memory.
constexpr uint64_t kMaxSize = uint64_t{256} << 20;
// Page counts above this get a progress bar (on a terminal).
constexpr uint32_t kProgressPages = 16;

// Sizes by the capacity code, the third byte of the read-ID answer: the
// code is the base-2 logarithm of the size in bytes. Codes above 0x18 are
// not read the same way by every maker, so larger chips need --size.
struct CapacityCode {
    uint8_t code;
    uint64_t size;
};
constexpr CapacityCode kCapacityCodes[] = {
    {0x10, 64u << 10}, {0x11, 128u << 10}, {0x12, 256u << 10}, {0x13, 512u << 10}, {0x14, 1u << 20},
    {0x15, 2u << 20},  {0x16, 4u << 20},   {0x17, 8u << 20},   {0x18, 16u << 20},
};

// A read-ID answer of all ones or all zeros is a bus without a chip.
bool id_is_blank(const std::vector<uint8_t>& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0xff; }) ||
           std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0x00; });
}

std::optional<uint64_t> size_from_id(const std::vector<uint8_t>& id) {
    if (id.size() < 3 || id_is_blank(id)) return std::nullopt;
    for (const CapacityCode& c : kCapacityCodes)
        if (c.code == id[2]) return c.size;
    return std::nullopt;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
    return out;
}

std::string size_text(uint64_t size) {
    if (size >= (1u << 20) && size % (1u << 20) == 0) return fmt::format("{} MiB", size >> 20);
    if (size >= (1u << 10) && size % (1u << 10) == 0) return fmt::format("{} KiB", size >> 10);
    return fmt::format("{} bytes", size);
}

struct FlashOptions {
    ControllerOptions ctl;
    uint64_t size = 0;  // 0: from the read-ID answer
    uint32_t page = 256;
    uint32_t id_cmd = 0x9f;
    uint32_t id_bytes = 3;
    uint32_t addr_bytes = 3;
    uint32_t timeout = 400;  // seconds a chip erase may take
    bool no_verify = false;
    std::string file;
};

// Base-2 logarithm of a power of two.
uint8_t log2_of(uint32_t power) {
    uint8_t shift = 0;
    while ((uint32_t{1} << shift) < power) ++shift;
    return shift;
}

// Draws "writing [#####...............]  25% 1024/4096 pages" on stderr,
// redrawn in place, when stderr is a terminal and there are enough pages
// to wait for.
class Progress {
public:
    Progress(const char* label, uint32_t total)
        : label_(label), total_(total), shown_(total > kProgressPages && isatty(STDERR_FILENO)) {}
    ~Progress() { end(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(uint32_t done) {
        if (!shown_) return;
        const uint32_t percent = static_cast<uint32_t>(uint64_t{done} * 100 / total_);
        if (drawn_ && percent == percent_ && done != total_) return;
        constexpr uint32_t width = 20;
        const auto filled = static_cast<size_t>(uint64_t{done} * width / total_);
        fmt::print(stderr, "\r{} [{}{}] {:3}% {}/{} pages", label_, std::string(filled, '#'),
                   std::string(width - filled, '.'), percent, done, total_);
        std::fflush(stderr);
        percent_ = percent;
        drawn_ = true;
    }

    // Ends the line, so that what follows on stderr starts on its own.
    void end() {
        if (drawn_) fmt::print(stderr, "\n");
        drawn_ = false;
        shown_ = false;
    }

private:
    const char* label_;
    uint32_t total_;
    bool shown_;
    bool drawn_ = false;
    uint32_t percent_ = 0;
};

// One flash chip on a controller, for the length of a verb. The calls print
// their error and return false when a step fails.
class Flash {
public:
    Flash(const char* verb, const FlashOptions& o) : verb_(verb), o_(o) {}

    bool open() { return open_controller(verb_, o_.ctl); }

    bool read_id(std::vector<uint8_t>& id) {
        uint8_t command = static_cast<uint8_t>(o_.id_cmd);
        id.assign(o_.id_bytes, 0);
        return check(
            write_read(o_.ctl.device, o_.ctl.controller, &command, 1, id.data(), static_cast<uint16_t>(id.size())),
            fmt::format("read-ID 0x{:02x}", o_.id_cmd));
    }

    // The chip's size: --size, else by the capacity code of its read-ID answer.
    bool find_size() {
        if (o_.size != 0) {
            size_ = o_.size;
            return true;
        }
        std::vector<uint8_t> id;
        if (!read_id(id)) return false;
        if (id_is_blank(id)) return none_answers(id);
        auto size = size_from_id(id);
        if (!size)
            return fail_false(fmt::format("the size of a flash with ID {} is not known: give --size", hex_bytes(id)));
        if (*size > address_room())
            return fail_false(
                fmt::format("the flash with ID {} holds {}, more than {} address bytes reach (--addr-bytes)",
                            hex_bytes(id), size_text(*size), o_.addr_bytes));
        if (*size % o_.page != 0)
            return fail_false(fmt::format("the flash with ID {} holds {}, not a whole number of {}-byte pages (--page)",
                                          hex_bytes(id), size_text(*size), o_.page));
        size_ = *size;
        return true;
    }

    uint64_t size() const { return size_; }
    uint32_t pages() const { return static_cast<uint32_t>(size_ / o_.page); }

    // Describes the chip to the adapter's flash engine. Its page address is
    // the page number: the engine shifts it by log2(page) to form the byte
    // address it sends.
    bool init_engine() {
        VSI_FLASH_INIT_CONFIG config{};
        config.page_size = o_.page;
        config.page_num = pages();
        const auto sequence = [](uint8_t(&field)[8], uint8_t command) {
            field[0] = 1;
            field[1] = command;
        };
        sequence(config.write_enable, kWriteEnable);
        sequence(config.read_status, kReadStatus);
        sequence(config.chip_erase, kChipErase);
        sequence(config.write_data, kPageProgram);
        sequence(config.read_data, kReadData);
        config.busy_bit = kStatusBusy;
        config.busy_mask = kStatusBusy;
        config.addr_bytes = static_cast<uint8_t>(o_.addr_bytes);
        config.addr_shift = log2_of(o_.page);
        return check(VSI_FlashInit(VSI_USBSPI, o_.ctl.device, &config), "setting up the flash engine");
    }

    bool read_status(uint8_t& status) {
        uint8_t command = kReadStatus;
        return check(write_read(o_.ctl.device, o_.ctl.controller, &command, 1, &status, 1), "status read");
    }

    // Write enable, then chip erase, then status reads until the busy bit
    // clears. The wait is counted both in time passed and in the pauses
    // slept, whichever is more, so it is bounded on any clock.
    bool erase() {
        uint8_t command = kWriteEnable;
        if (!check(VSI_WriteBytes(VSI_USBSPI, o_.ctl.device, o_.ctl.controller, &command, 1), "write enable"))
            return false;
        uint8_t status = 0;
        if (!read_status(status)) return false;
        if ((status & kStatusWriteEnabled) == 0 || (status & kStatusBusy) != 0)
            return fail_false(
                fmt::format("write enable did not take (status 0x{:02x}): no chip answers, or it is "
                            "write-protected or busy",
                            status));
        command = kChipErase;
        if (!check(VSI_WriteBytes(VSI_USBSPI, o_.ctl.device, o_.ctl.controller, &command, 1), "chip erase"))
            return false;
        const auto start = std::chrono::steady_clock::now();
        const auto limit = std::chrono::microseconds(uint64_t{o_.timeout} * 1000000);
        std::chrono::microseconds slept{0};
        for (;;) {
            if (!read_status(status)) return false;
            if ((status & kStatusBusy) == 0) return true;
            const auto passed = std::chrono::steady_clock::now() - start;
            if (passed >= limit || slept >= limit)
                return fail_false(
                    fmt::format("chip erase not finished after {} s (status 0x{:02x}; --timeout)", o_.timeout, status));
            usleep(kErasePollUs);
            slept += std::chrono::microseconds(kErasePollUs);
        }
    }

    bool read_page(uint32_t page, uint8_t* data, uint32_t len) {
        return check(
            VSI_FlashReadBytes(VSI_USBSPI, o_.ctl.device, static_cast<int32_t>(page), data, static_cast<uint16_t>(len)),
            page_text("reading", page));
    }

    bool write_page(uint32_t page, uint8_t* data, uint32_t len) {
        return check(VSI_FlashWriteBytes(VSI_USBSPI, o_.ctl.device, static_cast<int32_t>(page), data,
                                         static_cast<uint16_t>(len)),
                     page_text("writing", page));
    }

    // Reads the first data.size() bytes of the chip into `data`.
    bool read_into(std::vector<uint8_t>& data, const char* label) {
        const uint32_t count = page_count(data.size());
        Progress progress(label, count);
        Showing showing(*this, progress);
        for (uint32_t p = 0; p < count; ++p) {
            if (!read_page(p, data.data() + uint64_t{p} * o_.page, page_length(data.size(), p))) return false;
            progress.update(p + 1);
        }
        return true;
    }

    // Writes `data` from address 0. Pages that are all 0xff are skipped:
    // the chip was just erased and holds 0xff there already.
    bool write_from(std::vector<uint8_t>& data) {
        const uint32_t count = page_count(data.size());
        Progress progress("writing", count);
        Showing showing(*this, progress);
        for (uint32_t p = 0; p < count; ++p) {
            uint8_t* first = data.data() + uint64_t{p} * o_.page;
            const uint32_t len = page_length(data.size(), p);
            if (std::any_of(first, first + len, [](uint8_t b) { return b != 0xff; }) && !write_page(p, first, len))
                return false;
            progress.update(p + 1);
        }
        return true;
    }

    // Compares the chip with `data` from address 0; a difference is reported
    // with its address and both bytes.
    bool verify(const std::vector<uint8_t>& data, const std::string& file) {
        std::vector<uint8_t> chip(data.size());
        if (!read_into(chip, "verifying")) return false;
        auto [at_chip, at_file] = std::mismatch(chip.begin(), chip.end(), data.begin());
        if (at_chip == chip.end()) return true;
        const auto address = static_cast<uint64_t>(at_chip - chip.begin());
        return fail_false(fmt::format("{} differs from the flash at 0x{:06x}: flash 0x{:02x}, file 0x{:02x}", file,
                                      address, *at_chip, *at_file));
    }

    bool none_answers(const std::vector<uint8_t>& id) {
        return fail_false(fmt::format("no flash answers read-ID 0x{:02x} (it read {})", o_.id_cmd, hex_bytes(id)));
    }

    bool fail_false(const std::string& message) {
        if (progress_) progress_->end();
        fail(verb_, message);
        return false;
    }

private:
    // Makes `progress` the bar that an error message first ends.
    class Showing {
    public:
        Showing(Flash& flash, Progress& progress) : flash_(flash) { flash_.progress_ = &progress; }
        ~Showing() { flash_.progress_ = nullptr; }
        Showing(const Showing&) = delete;
        Showing& operator=(const Showing&) = delete;

    private:
        Flash& flash_;
    };

    // A failed command (ERR_EXECUTE_CMD) is a step the adapter ran and
    // answered with its failure status; for a page, the chip may have stayed
    // busy, or the adapter's flash engine has no chip on its controller.
    bool check(int32_t rc, const std::string& what) {
        if (rc == ERR_SUCCESS) return true;
        if (rc == ERR_EXECUTE_CMD)
            return fail_false(fmt::format("{}: the adapter reported a failure ({}, {})", what, error_text(rc), rc));
        return fail_false(fmt::format("{}: {} ({})", what, error_text(rc), rc));
    }

    std::string page_text(const char* doing, uint32_t page) const {
        return fmt::format("{} page {} at 0x{:06x}", doing, page, uint64_t{page} * o_.page);
    }

    uint64_t address_room() const { return uint64_t{1} << (8 * o_.addr_bytes); }
    uint32_t page_count(uint64_t bytes) const { return static_cast<uint32_t>((bytes + o_.page - 1) / o_.page); }
    uint32_t page_length(uint64_t bytes, uint32_t page) const {
        return static_cast<uint32_t>(std::min<uint64_t>(o_.page, bytes - uint64_t{page} * o_.page));
    }

    const char* verb_;
    const FlashOptions& o_;
    uint64_t size_ = 0;
    Progress* progress_ = nullptr;
};

// ---- flash: files ---------------------------------------------------------------

// Reads FILE whole into `data`; false with the error printed when it cannot.
bool load_file(const char* verb, const std::string& path, std::vector<uint8_t>& data) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fail(verb, fmt::format("cannot open {}: {}", path, std::strerror(errno)));
        return false;
    }
    data.clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && data.size() <= kMaxSize)
        data.insert(data.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) {
        fail(verb, fmt::format("cannot read {}: {}", path, std::strerror(error)));
        return false;
    }
    if (data.size() > kMaxSize) {
        fail(verb,
             fmt::format("{} is larger than {}, more than any flash this tool handles", path, size_text(kMaxSize)));
        return false;
    }
    if (data.empty()) {
        fail(verb, fmt::format("{} is empty", path));
        return false;
    }
    return true;
}

// Refuses a file the chip cannot hold.
bool fits(const char* verb, const std::string& path, size_t bytes, uint64_t size) {
    if (bytes <= size) return true;
    fail(verb, fmt::format("{} is {} bytes, more than the flash holds ({} bytes)", path, bytes, size));
    return false;
}

// The file a read stores the chip in. It is checked to be writable before
// the chip is read, and written only once the whole chip has been read, so
// a failed read leaves an existing file as it was (and removes a new one).
class OutputFile {
public:
    OutputFile(const char* verb, std::string path) : verb_(verb), path_(std::move(path)) {}
    ~OutputFile() {
        if (created_ && !kept_) std::remove(path_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool check() {
        created_ = access(path_.c_str(), F_OK) != 0;
        std::FILE* file = std::fopen(path_.c_str(), "ab");
        if (file == nullptr) {
            created_ = false;
            fail(verb_, fmt::format("cannot write {}: {}", path_, std::strerror(errno)));
            return false;
        }
        std::fclose(file);
        return true;
    }

    bool write(const std::vector<uint8_t>& data) {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        bool ok = file != nullptr && std::fwrite(data.data(), 1, data.size(), file) == data.size();
        int error = errno;
        if (file != nullptr && std::fclose(file) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            fail(verb_, fmt::format("cannot write {}: {}", path_, std::strerror(error)));
            return false;
        }
        kept_ = true;
        return true;
    }

private:
    const char* verb_;
    std::string path_;
    bool created_ = false;
    bool kept_ = false;
};

// ---- flash: the verbs -------------------------------------------------------------

int flash_id(const FlashOptions& o) {
    const char* verb = "spi flash id";
    Flash flash(verb, o);
    std::vector<uint8_t> id;
    if (!flash.open() || !flash.read_id(id)) return kExitFailure;
    if (id_is_blank(id)) {
        flash.none_answers(id);
        return kExitFailure;
    }
    fmt::print("ID: {}\n", hex_bytes(id));
    if (auto size = size_from_id(id))
        fmt::print("Size: {} ({} bytes)\n", size_text(*size), *size);
    else
        fmt::print("Size: not known from the ID (give --size to the other flash verbs)\n");
    return kExitOk;
}

int flash_read(const FlashOptions& o) {
    const char* verb = "spi flash read";
    OutputFile out(verb, o.file);
    if (!out.check()) return kExitFailure;
    Flash flash(verb, o);
    if (!flash.open() || !flash.find_size() || !flash.init_engine()) return kExitFailure;
    std::vector<uint8_t> data(flash.size());
    if (!flash.read_into(data, "reading") || !out.write(data)) return kExitFailure;
    fmt::print("read {} bytes into {}\n", data.size(), o.file);
    return kExitOk;
}

int flash_write(const FlashOptions& o) {
    const char* verb = "spi flash write";
    std::vector<uint8_t> data;
    if (!load_file(verb, o.file, data)) return kExitFailure;
    if (o.size != 0 && !fits(verb, o.file, data.size(), o.size)) return kExitFailure;
    Flash flash(verb, o);
    if (!flash.open() || !flash.find_size()) return kExitFailure;
    if (!fits(verb, o.file, data.size(), flash.size())) return kExitFailure;
    if (!flash.init_engine() || !flash.erase() || !flash.write_from(data)) return kExitFailure;
    if (o.no_verify) {
        fmt::print("wrote {} bytes (not verified)\n", data.size());
        return kExitOk;
    }
    if (!flash.verify(data, o.file)) return kExitFailure;
    fmt::print("wrote {} bytes, verified\n", data.size());
    return kExitOk;
}

int flash_verify(const FlashOptions& o) {
    const char* verb = "spi flash verify";
    std::vector<uint8_t> data;
    if (!load_file(verb, o.file, data)) return kExitFailure;
    if (o.size != 0 && !fits(verb, o.file, data.size(), o.size)) return kExitFailure;
    Flash flash(verb, o);
    if (!flash.open() || !flash.find_size()) return kExitFailure;
    if (!fits(verb, o.file, data.size(), flash.size())) return kExitFailure;
    if (!flash.init_engine() || !flash.verify(data, o.file)) return kExitFailure;
    fmt::print("verified {} bytes\n", data.size());
    return kExitOk;
}

int flash_erase(const FlashOptions& o) {
    Flash flash("spi flash erase", o);
    if (!flash.open() || !flash.erase()) return kExitFailure;
    fmt::print("erased\n");
    return kExitOk;
}

// What a flash verb takes besides the controller options.
enum FlashNeeds : unsigned {
    kNeedsId = 1,        // --id-cmd, --id-bytes
    kNeedsGeometry = 2,  // --size, --page, --addr-bytes
    kNeedsErase = 4,     // --timeout
    kNeedsFile = 8,      // FILE
    kNeedsNoVerify = 16  // --no-verify
};

void check_geometry(const FlashOptions& o) {
    if ((o.page & (o.page - 1)) != 0)
        throw CLI::ValidationError("--page", fmt::format("{} is not a power of two", o.page));
    if (o.size == 0) return;
    if (o.size % o.page != 0)
        throw CLI::ValidationError("--size",
                                   fmt::format("{} is not a whole number of {}-byte pages (--page)", o.size, o.page));
    if (o.size > uint64_t{1} << (8 * o.addr_bytes))
        throw CLI::ValidationError(
            "--size", fmt::format("{} bytes are more than {} address byte{} reach (--addr-bytes)", o.size, o.addr_bytes,
                                  o.addr_bytes == 1 ? "" : "s"));
}

void register_flash_verb(CLI::App& flash, Invocation& invocation, const char* name, const char* help, unsigned needs,
                         int (*run)(const FlashOptions&)) {
    auto o = std::make_shared<FlashOptions>();
    auto* sub = flash.add_subcommand(name, help);
    add_controller_options(*sub, o->ctl, VSI_MAX_BYTE_CONTROLLER, false,
                           "SPI controller the flash is on; the one the adapter's flash engine works on, which\n"
                           "moves the page data (0 unless the adapter is set up otherwise)");
    if (needs & kNeedsFile) sub->add_option("FILE", o->file, "Image file")->required();
    if (needs & kNeedsGeometry) {
        sub->add_option("--size", o->size,
                        "Flash size in bytes (default: from the capacity code of the read-ID answer)")
            ->transform(number_in(1, kMaxSize));
        sub->add_option("--page", o->page, "Page size in bytes, a power of two")
            ->transform(number_in(1, kMaxPage))
            ->capture_default_str();
        sub->add_option("--addr-bytes", o->addr_bytes, "Address bytes of a read or page program, 1 to 4")
            ->transform(number_in(1, 4))
            ->capture_default_str();
    }
    if (needs & kNeedsId) {
        sub->add_option("--id-cmd", o->id_cmd, "Read-ID instruction")
            ->transform(number_in(0, 0xff))
            ->default_str("0x9f");
        sub->add_option("--id-bytes", o->id_bytes, "Bytes of the read-ID answer")
            ->transform(number_in(1, 16))
            ->capture_default_str();
    }
    if (needs & kNeedsErase)
        sub->add_option("--timeout", o->timeout, "Longest wait for the chip erase, in seconds")
            ->transform(number_in(1, 3600))
            ->capture_default_str();
    if (needs & kNeedsNoVerify) sub->add_flag("--no-verify", o->no_verify, "Do not read the flash back after writing");
    sub->callback([&invocation, o, needs, run] {
        if (needs & kNeedsGeometry) check_geometry(*o);
        invocation.run = [o, run] { return run(*o); };
    });
}

void register_flash(CLI::App& spi, Invocation& invocation) {
    auto* flash = spi.add_subcommand("flash", "Serial NOR flash on a controller (id, read, write, erase, verify)");
    flash->require_subcommand(1);
    register_flash_verb(*flash, invocation, "id", "Print the read-ID answer of the flash, and its size when known",
                        kNeedsId, flash_id);
    register_flash_verb(*flash, invocation, "read", "Read the whole flash, page by page, into FILE",
                        kNeedsId | kNeedsGeometry | kNeedsFile, flash_read);
    register_flash_verb(*flash, invocation, "write",
                        "Erase the whole flash, write FILE from address 0 page by page, then read it back to\n"
                        "verify",
                        kNeedsId | kNeedsGeometry | kNeedsErase | kNeedsFile | kNeedsNoVerify, flash_write);
    register_flash_verb(*flash, invocation, "erase", "Erase the whole flash (chip erase)", kNeedsErase, flash_erase);
    register_flash_verb(*flash, invocation, "verify",
                        "Compare the flash from address 0 with FILE and report the first address that differs",
                        kNeedsId | kNeedsGeometry | kNeedsFile, flash_verify);
}

}  // namespace

void register_spi(CLI::App& root, Invocation& invocation) {
    auto* spi = root.add_subcommand("spi", "SPI master transfers and serial flash (transfer, bits, flash)");
    spi->require_subcommand(1);
    register_transfer(*spi, invocation);
    register_bits(*spi, invocation);
    register_flash(*spi, invocation);
}

}  // namespace pelbin::tool
