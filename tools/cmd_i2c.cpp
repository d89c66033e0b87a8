// pelbin i2c: master transfers on an adapter's I2C channels. The verbs and
// their output follow the i2c-tools programs where those fit: scan prints
// the address grid, get/set read and write registers, dump prints a hex and
// ASCII table, transfer writes then reads in one adapter operation.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

namespace pelbin::tool {
namespace {

// Largest count one read may ask for; dump reads in chunks of this size.
constexpr uint32_t kDumpChunk = 256;
// Largest dump, enough for a 64 KiB EEPROM with two address bytes.
constexpr uint32_t kMaxDump = 0x10000;
// Largest write: the library's length argument is 16 bits.
constexpr size_t kMaxWrite = UINT16_MAX;

// Options every i2c verb takes: which adapter and channel, and how the
// channel is initialised.
struct BusOptions {
    int32_t device = 0;
    int32_t channel = 0;
    uint32_t clock = 100000;
    uint32_t width = 1;  // sub-address bytes put on the bus
    bool ten_bit = false;
};

// Binds the shared options to one verb. CLI11 keeps references to the fields of bus and fills them
// while parsing, so bus must live at least that long; the verbs ensure this by holding their
// options in a shared_ptr that their callbacks capture.
void add_bus_options(CLI::App& sub, BusOptions& bus, uint32_t default_width) {
    // This has to come before the -w option is added below, because capture_default_str copies the
    // current value into the help text. Set later, the help would show 1 for verbs whose default
    // is 0.
    bus.width = default_width;
    sub.add_option("-d,--device", bus.device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub.add_option("-c,--channel", bus.channel, "I2C channel of the adapter")
        ->transform(number_in(0, VII_MAX_CHANNEL))
        ->capture_default_str();
    sub.add_option("--clock", bus.clock, "Bus clock in Hz")->transform(number_in(1000, 5000000))->capture_default_str();
    sub.add_option("-w,--subaddr-width", bus.width, "Sub-address (register address) bytes sent, 0 to 4")
        ->transform(number_in(0, 4))
        ->capture_default_str();
    sub.add_flag("--10bit", bus.ten_bit, "Use 10-bit slave addresses");
}

// Checks run once the whole command line is parsed; a failure is a usage error.
void check_address(const BusOptions& bus, uint32_t address) {
    // ADDR itself accepts up to 0x3ff, since --10bit may follow it on the command line and the
    // limit is known only after parsing. For example, 0x80 is refused here without the flag and
    // accepted with it.
    uint32_t highest = bus.ten_bit ? 0x3ff : 0x7f;
    if (address > highest)
        throw CLI::ValidationError("ADDR", fmt::format("address 0x{:x} is beyond 0x{:x}{}", address, highest,
                                                       bus.ten_bit ? "" : " (use --10bit for 10-bit addresses)"));
}

// Gives 0 for no bytes, 0xff for one, 0xffff for two and 0xffffffff for four. The shift is done in
// 64 bits because a width of 4 shifts by 32, which is undefined on a 32-bit value. Width 0 allows
// only sub-address 0, as none is sent.
uint64_t highest_subaddr(uint32_t width) { return width == 0 ? 0 : (uint64_t{1} << (8 * width)) - 1; }

// Takes the sub-address in 64 bits so that a sum such as the end of a dump range arrives
// unwrapped. With a width of 1, 0xff passes and 0x100 throws; name is the option or argument the
// usage error is reported against.
void check_subaddr(const char* name, uint64_t subaddr, uint32_t width) {
    if (subaddr > highest_subaddr(width))
        throw CLI::ValidationError(name, fmt::format("sub-address 0x{:x} does not fit in {} sub-address byte{} (-w)",
                                                     subaddr, width, width == 1 ? "" : "s"));
}

// Opens the board, initialises the channel as bus master and runs `body`,
// which returns a library code. An error of any step is reported with its
// text. When the body transfers with one slave, `address`, a failed command
// (ERR_EXECUTE_CMD) means the adapter ran the transfer and answered with its
// failure status: the slave did not acknowledge, or the bus failed. That is
// said in words.
template <class Body>
int with_channel(const char* verb, const BusOptions& bus, std::optional<uint32_t> address, Body body) {
    // The guard lives until this function returns, so the channel setup and the whole of body run
    // within its scope.
    BoardGuard board(verb, bus.device);
    if (!board.open()) return kExitFailure;
    // The braces zero the structure, so a field not assigned below holds 0 rather than stack
    // contents.
    VII_INIT_CONFIG config{};
    config.MasterMode = VII_MASTER;
    config.ControlMode = 0;
    config.AddrType = bus.ten_bit ? VII_ADDR_10BIT : VII_ADDR_7BIT;
    config.SubAddrWidth = static_cast<uint8_t>(bus.width);
    config.ClockSpeed = bus.clock;
    // The channel is initialised on every run, so the clock, address size and sub-address width
    // given to this verb are in force before body transfers anything. body has to use the same
    // device and channel.
    int32_t rc = VII_InitI2C(VII_USBI2C, bus.device, bus.channel, &config);
    if (rc != ERR_SUCCESS) return fail_code(verb, rc);
    rc = body();
    // Only the result of body is read as a missing acknowledge. The same code from the
    // initialisation above goes to fail_code, since no slave had been addressed yet.
    if (rc == ERR_EXECUTE_CMD && address)
        return fail_adapter(verb, fmt::format("no acknowledge from address 0x{:02x}, or a bus error", *address), rc);
    if (rc != ERR_SUCCESS) return fail_code(verb, rc);
    return kExitOk;
}

// ---- scan -----------------------------------------------------------------

struct ScanOptions {
    BusOptions bus;
    bool all = false;
};

// Probes every address with an empty write. The adapter reports a NACK as a
// failed command; any other error ends the scan.
int32_t scan(const ScanOptions& o) {
    // Both counts, 128 and 1024, are multiples of 16, so the print loop below can index a full row
    // of 16 without a bounds check.
    const uint32_t count = o.bus.ten_bit ? 0x400 : 0x80;
    // By default a 7-bit scan covers 0x03 to 0x77. A 10-bit scan covers the full range whether or
    // not --all is given.
    const uint32_t first = o.bus.ten_bit || o.all ? 0 : 0x03;
    const uint32_t last = o.bus.ten_bit || o.all ? count - 1 : 0x77;
    // Gives the zero-length write a valid buffer to point at; no byte of it is meant to be sent.
    uint8_t none = 0;
    std::vector<int> answered(count, -1);  // -1 not probed, 0 no answer, 1 answered
    for (uint32_t a = first; a <= last; ++a) {
        int32_t rc = VII_WriteBytes(VII_USBI2C, o.bus.device, o.bus.channel, static_cast<uint16_t>(a), 0, &none, 0);
        if (rc == ERR_EXECUTE_CMD) answered[a] = 0;
        else if (rc == ERR_SUCCESS) answered[a] = 1;
        else return rc;
    }
    // Cells as wide as the row labels, so a 10-bit grid shows whole addresses.
    const int digits = o.bus.ten_bit ? 3 : 2;
    // One space per label digit plus one for the colon, so that the column heads start where the
    // cells of each row do.
    std::string head(static_cast<size_t>(digits) + 1, ' ');
    for (int col = 0; col < 16; ++col) head += fmt::format(" {:>{}x}", col, digits);
    fmt::print("{}\n", head);
    const std::string silent(static_cast<size_t>(digits), '-');
    for (uint32_t row = 0; row < count; row += 16) {
        // The digit count is passed as a nested width: row 16 prints as 10: on a 7-bit grid and as
        // 010: on a 10-bit one. The colon also stops the trimming of trailing spaces below, so a
        // row without probed cells keeps its label and line never becomes empty.
        std::string line = fmt::format("{:0{}x}:", row, digits);
        for (uint32_t a = row; a < row + 16; ++a) {
            // An address that was not probed gets blanks of the full cell width, which keeps later
            // cells in their columns and sets it apart from the dashes of one that was probed and
            // stayed silent.
            if (answered[a] < 0) line += fmt::format(" {:{}}", "", digits);
            else if (answered[a] == 0) line += " " + silent;
            else line += fmt::format(" {:0{}x}", a, digits);
        }
        while (line.back() == ' ') line.pop_back();
        fmt::print("{}\n", line);
    }
    return ERR_SUCCESS;
}

void register_scan(CLI::App& i2c, Invocation& invocation) {
    auto o = std::make_shared<ScanOptions>();
    auto* sub = i2c.add_subcommand("scan", "Probe every address and print the grid of those that answer");
    // With a default width of 0 a probe carries no sub-address byte, only the slave address.
    add_bus_options(*sub, o->bus, 0);
    sub->add_flag("-a,--all", o->all, "Also probe the reserved addresses 0x00-0x02 and 0x78-0x7f");
    sub->callback([&invocation, o] {
        // No single slave is involved, so no address is passed. The outer lambda holds o by value
        // because it runs after this function has returned; the inner one may capture by
        // reference, as with_channel calls it before returning.
        invocation.run = [o] { return with_channel("i2c scan", o->bus, std::nullopt, [&] { return scan(*o); }); };
    });
}

// ---- get / set ----------------------------------------------------------------

struct GetOptions {
    BusOptions bus;
    uint32_t address = 0;
    uint64_t reg = 0;
    uint32_t count = 1;
};

void register_get(CLI::App& i2c, Invocation& invocation) {
    auto o = std::make_shared<GetOptions>();
    auto* sub = i2c.add_subcommand("get", "Read COUNT bytes from register REG of the slave at ADDR (alias: read)");
    sub->alias("read");
    add_bus_options(*sub, o->bus, 1);
    sub->add_option("ADDR", o->address, "Slave address")->required()->transform(number_in(0, 0x3ff));
    sub->add_option("REG", o->reg, "Register (sub-address)")->required()->transform(number_in(0, UINT32_MAX));
    sub->add_option("COUNT", o->count, "Bytes to read")->transform(number_in(1, VII_MAX_READ_LEN))->capture_default_str();
    // The checks sit in the parse callback and not in run, so a bad address or register ends as a
    // usage error before an adapter is opened.
    sub->callback([&invocation, o] {
        check_address(o->bus, o->address);
        check_subaddr("REG", o->reg, o->bus.width);
        invocation.run = [o] {
            std::vector<uint8_t> data(o->count);
            return with_channel("i2c get", o->bus, o->address, [&] {
                int32_t rc = VII_ReadBytes(VII_USBI2C, o->bus.device, o->bus.channel, static_cast<uint16_t>(o->address),
                                           static_cast<uint32_t>(o->reg), data.data(), static_cast<uint16_t>(data.size()));
                // Printing only on success keeps the zero-filled buffer of a failed read off the
                // output. The code is returned either way, and with_channel reports it.
                if (rc == ERR_SUCCESS) print_bytes(data);
                return rc;
            });
        };
    });
}

struct SetOptions {
    BusOptions bus;
    uint32_t address = 0;
    uint64_t reg = 0;
    std::vector<uint8_t> values;
};

void register_set(CLI::App& i2c, Invocation& invocation) {
    auto o = std::make_shared<SetOptions>();
    auto* sub = i2c.add_subcommand(
        "set", "Write the bytes VALUE... to register REG of the slave at ADDR, in one transfer (an EEPROM\n"
               "write should stay within one page; alias: write)");
    sub->alias("write");
    add_bus_options(*sub, o->bus, 1);
    sub->add_option("ADDR", o->address, "Slave address")->required()->transform(number_in(0, 0x3ff));
    sub->add_option("REG", o->reg, "Register (sub-address)")->required()->transform(number_in(0, UINT32_MAX));
    sub->add_option("VALUE", o->values, "Bytes to write")->required()->transform(number_in(0, 0xff));
    sub->callback([&invocation, o] {
        check_address(o->bus, o->address);
        check_subaddr("REG", o->reg, o->bus.width);
        // The length is cast to 16 bits in the call below, so 65536 values would turn into a
        // length of 0 without this limit.
        if (o->values.size() > kMaxWrite)
            throw CLI::ValidationError("VALUE", fmt::format("at most {} bytes per write", kMaxWrite));
        invocation.run = [o] {
            return with_channel("i2c set", o->bus, o->address, [&] {
                return VII_WriteBytes(VII_USBI2C, o->bus.device, o->bus.channel, static_cast<uint16_t>(o->address),
                                      static_cast<uint32_t>(o->reg), o->values.data(),
                                      static_cast<uint16_t>(o->values.size()));
            });
        };
    });
}

// ---- dump -----------------------------------------------------------------------

struct DumpOptions {
    BusOptions bus;
    uint32_t address = 0;
    // Held in 64 bits so that start plus length cannot wrap before it is checked: 0xffffffff plus
    // 256 stays a large number and is refused.
    uint64_t start = 0;
    uint32_t length = 256;
};

// The i2cdump table: rows of 16 aligned to multiples of 16, a hex column
// per byte and the bytes as ASCII ('.' for unprintable ones). Positions of
// the first and last row outside the range are left blank.
void print_dump(uint64_t start, const std::vector<uint8_t>& data) {
    // One past the last byte. data must not be empty, or end - 1 below would wrap when start is 0;
    // --length guarantees at least one byte.
    const uint64_t end = start + data.size();
    // Labels are as wide as the last address needs, with at least two digits. A dump of 32 bytes
    // from 0xf0 ends at 0x10f, so each label has three digits.
    const int digits = std::max(2, static_cast<int>(fmt::formatted_size("{:x}", end - 1)));
    // A row label takes digits + 2 characters with its colon and space. The one extra space here
    // puts each column head over the second hex digit of its three-character cell.
    std::string head(static_cast<size_t>(digits) + 3, ' ');
    for (int col = 0; col < 16; ++col) head += fmt::format("{}{:x}", col == 0 ? "" : "  ", col);
    fmt::print("{}    0123456789abcdef\n", head);
    // Clearing the low four bits starts the table on a multiple of 16. A start of 0x1c gives a
    // first row at 0x10 with twelve blank positions before the first byte.
    for (uint64_t row = start & ~uint64_t{0xf}; row < end; row += 16) {
        std::string hex = fmt::format("{:0{}x}: ", row, digits);
        std::string text;
        for (uint64_t a = row; a < row + 16; ++a) {
            if (a < start || a >= end) {
                hex += "   ";
                text += ' ';
                continue;
            }
            // data begins at start, not at the row boundary, so the offset is taken from start.
            // The range test above keeps it within the vector.
            uint8_t b = data[a - start];
            hex += fmt::format("{:02x} ", b);
            text += b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // The hex part keeps its full width, blanks included, so the ASCII column lines up in a
        // short last row too. Only the text is trimmed, and that drops trailing 0x20 bytes as well
        // as positions out of range.
        fmt::print("{}   {}\n", hex, text);
    }
}

// Reads the whole range into memory before printing, so an error in a later chunk gives no partial
// table.
int32_t dump(const DumpOptions& o) {
    std::vector<uint8_t> data(o.length);
    for (uint32_t done = 0; done < o.length;) {
        // The last chunk is whatever remains: 600 bytes are read as 256, 256 and 88.
        uint32_t n = std::min(kDumpChunk, o.length - done);
        // Without sub-address bytes the slave continues from where it is.
        uint32_t subaddr = o.bus.width == 0 ? 0 : static_cast<uint32_t>(o.start + done);
        int32_t rc = VII_ReadBytes(VII_USBI2C, o.bus.device, o.bus.channel, static_cast<uint16_t>(o.address), subaddr,
                                   data.data() + done, static_cast<uint16_t>(n));
        if (rc != ERR_SUCCESS) return rc;
        done += n;
    }
    print_dump(o.start, data);
    return ERR_SUCCESS;
}

void register_dump(CLI::App& i2c, Invocation& invocation) {
    auto o = std::make_shared<DumpOptions>();
    auto* sub = i2c.add_subcommand("dump", "Print LENGTH bytes of the slave at ADDR from sub-address START as a table");
    // With one sub-address byte, the default start of 0 and length of 256 cover exactly 0x00 to
    // 0xff.
    add_bus_options(*sub, o->bus, 1);
    sub->add_option("ADDR", o->address, "Slave address")->required()->transform(number_in(0, 0x3ff));
    sub->add_option("--start", o->start, "First sub-address")->transform(number_in(0, UINT32_MAX))->capture_default_str();
    sub->add_option("--length", o->length, "Bytes to read")->transform(number_in(1, kMaxDump))->capture_default_str();
    sub->callback([&invocation, o] {
        check_address(o->bus, o->address);
        // Without sub-address bytes a start cannot be sent, so only 0 is accepted and the length
        // is not checked against the width. Otherwise the last address must fit: with one byte,
        // start 0x80 and length 0x80 end at 0xff and pass, while the default length of 256 ends at
        // 0x17f and is refused.
        if (o->bus.width == 0) check_subaddr("--start", o->start, 0);
        else check_subaddr("--start", o->start + o->length - 1, o->bus.width);
        invocation.run = [o] { return with_channel("i2c dump", o->bus, o->address, [&] { return dump(*o); }); };
    });
}

// ---- transfer -----------------------------------------------------------------

struct TransferOptions {
    BusOptions bus;
    uint32_t address = 0;
    std::vector<uint8_t> write;
    uint32_t read = 0;
    uint64_t write_sub = 0;
    uint64_t read_sub = 0;
    uint16_t interval = 0;
};

// At least one of writes and reads must be true, because the final branch below reads without
// testing; register_transfer refuses the command when both are false.
int32_t transfer(const TransferOptions& o, bool writes, bool reads) {
    const BusOptions& b = o.bus;
    const auto address = static_cast<uint16_t>(o.address);
    // o is const, so its own vector would yield only a const pointer. The copy supplies the
    // writable one that out.data() passes to the library.
    std::vector<uint8_t> out(o.write);
    std::vector<uint8_t> in(o.read);
    // The narrowing loses nothing, as register_transfer limits the write to kMaxWrite bytes.
    const auto write_len = static_cast<uint16_t>(out.size());
    const auto read_len = static_cast<uint16_t>(in.size());
    const auto write_sub = static_cast<uint32_t>(o.write_sub);
    const auto read_sub = static_cast<uint32_t>(o.read_sub);
    int32_t rc;
    if (writes && reads)
        rc = VII_WriteReadBytes(VII_USBI2C, b.device, b.channel, address, write_sub, out.data(), write_len, read_sub,
                                in.data(), read_len, o.interval);
    else if (writes)
        rc = VII_WriteBytes(VII_USBI2C, b.device, b.channel, address, write_sub, out.data(), write_len);
    else
        rc = VII_ReadBytes(VII_USBI2C, b.device, b.channel, address, read_sub, in.data(), read_len);
    // Input is printed only when a read took place and succeeded; after a plain write in is empty.
    if (rc == ERR_SUCCESS && reads) print_bytes(in);
    return rc;
}

void register_transfer(CLI::App& i2c, Invocation& invocation) {
    auto o = std::make_shared<TransferOptions>();
    auto* sub = i2c.add_subcommand(
        "transfer",
        "Write bytes to the slave at ADDR, then read from it, in one adapter operation; with only\n"
        "--write a plain write, with only --read a plain read. -w (default 0) sets how many bytes of\n"
        "--write-sub and --read-sub go on the bus ahead of the data (alias: write-read)");
    sub->alias("write-read");
    // The default width is 0 here, so plain data goes out unless -w is given. A nonzero
    // --write-sub or --read-sub therefore needs -w, or the checks in the callback refuse it.
    add_bus_options(*sub, o->bus, 0);
    sub->add_option("ADDR", o->address, "Slave address")->required()->transform(number_in(0, 0x3ff));
    auto* write = sub->add_option("--write", o->write, "Bytes to write")->transform(number_in(0, 0xff));
    auto* read = sub->add_option("--read", o->read, "Bytes to read")->transform(number_in(1, VII_MAX_READ_LEN));
    sub->add_option("--write-sub", o->write_sub, "Sub-address of the write")
        ->transform(number_in(0, UINT32_MAX))
        ->needs(write);
    sub->add_option("--read-sub", o->read_sub, "Sub-address of the read")
        ->transform(number_in(0, UINT32_MAX))
        ->needs(read);
    // The pause is passed only to the combined call, hence the need for both --write and --read.
    sub->add_option("--interval", o->interval, "Pause between write and read, in the adapter's unit")
        ->transform(number_in(0, UINT16_MAX))
        ->needs(write)
        ->needs(read);
    sub->callback([&invocation, o, write, read] {
        // Whether a part was asked for is taken from the option counts, and run keeps the two
        // results by value so that it need not go back to the parser's option objects.
        const bool writes = write->count() > 0;
        const bool reads = read->count() > 0;
        if (!writes && !reads) throw CLI::RequiredError("--write or --read");
        check_address(o->bus, o->address);
        // One width serves both sub-addresses. One that was not given is still 0 and passes at any
        // width.
        check_subaddr("--write-sub", o->write_sub, o->bus.width);
        check_subaddr("--read-sub", o->read_sub, o->bus.width);
        if (o->write.size() > kMaxWrite)
            throw CLI::ValidationError("--write", fmt::format("at most {} bytes per write", kMaxWrite));
        invocation.run = [o, writes, reads] {
            return with_channel("i2c transfer", o->bus, o->address, [&] { return transfer(*o, writes, reads); });
        };
    });
}

}  // namespace

// Each verb's callback, run when that verb is parsed, checks the options and stores the work in
// invocation.run; no adapter is touched until run is called. The callbacks hold invocation by
// reference, so it must outlive the parse.
void register_i2c(CLI::App& root, Invocation& invocation) {
    auto* i2c = root.add_subcommand("i2c", "I2C master transfers (scan, get, set, dump, transfer)");
    // Naming i2c without a verb is thus a usage error, and one command line runs one verb.
    i2c->require_subcommand(1);
    register_scan(*i2c, invocation);
    register_get(*i2c, invocation);
    register_set(*i2c, invocation);
    register_dump(*i2c, invocation);
    register_transfer(*i2c, invocation);
}

}  // namespace pelbin::tool
