// pelbin pmbus: PMBus commands on an adapter's two SMBus channels. read
// and write take a command code or the name of a common PMBus command
// (READ_VOUT); a name also picks how the value is shown: LINEAR11 and
// LINEAR16 values (the latter with the exponent of VOUT_MODE) with their
// unit, MFR_* blocks as text. send, group, alert and control cover the
// other PMBus transactions. Every verb first initialises the channel.
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ControlPMBus.h"
#include "common.h"

namespace pelbin::tool {

namespace {

constexpr int32_t kType = 1;  // the PMBus calls take device type 1 only
// Passed to open_adapter_once by with_channel, the one place where the verbs below open the
// adapter.
const BoardCalls kPMBusBoard{PMBus_ScanDevice, PMBus_OpenDevice, kType};

// read_block sizes its buffer with this before the call. The count comes back in a uint8_t, so the
// resize to it afterwards can only shrink the buffer.
constexpr size_t kMaxBlock = 255;      // a block read's count byte
constexpr size_t kMaxRecordData = 32;  // data bytes of one group record
// The number of records goes to PMBus_GroupCmd as a uint8_t, so 256 records would wrap to 0.
// gather_records enforces the limit before that cast.
constexpr size_t kMaxRecords = 255;    // records of one group command
// Read ahead of a LINEAR16 value, because the exponent is not part of the value's own word.
constexpr uint8_t kVoutMode = 0x20;

// How a command's data are read and shown.
enum class Format { Raw, Byte, Block, Ascii, Linear11, Linear16, Send };

// One row of the command table. It serves lookups in both directions, the default format of read,
// the choice of byte or word in write, and the list of names in the help footer.
struct Named {
    const char* name;
    uint8_t code;
    Format format;     // the default of read; also says byte or word for write
    const char* unit;  // of linear values; "" for none
};

// Common PMBus commands.
constexpr Named kNamed[] = {
    {"PAGE", 0x00, Format::Byte, ""},
    {"OPERATION", 0x01, Format::Byte, ""},
    {"ON_OFF_CONFIG", 0x02, Format::Byte, ""},
    {"CLEAR_FAULTS", 0x03, Format::Send, ""},
    {"WRITE_PROTECT", 0x10, Format::Byte, ""},
    {"CAPABILITY", 0x19, Format::Byte, ""},
    {"VOUT_MODE", 0x20, Format::Byte, ""},
    {"VOUT_COMMAND", 0x21, Format::Linear16, "V"},
    {"VOUT_MAX", 0x24, Format::Linear16, "V"},
    {"VOUT_OV_FAULT_LIMIT", 0x40, Format::Linear16, "V"},
    {"VOUT_UV_FAULT_LIMIT", 0x44, Format::Linear16, "V"},
    {"IOUT_OC_FAULT_LIMIT", 0x46, Format::Linear11, "A"},
    {"OT_FAULT_LIMIT", 0x4F, Format::Linear11, "degC"},
    {"VIN_OV_FAULT_LIMIT", 0x55, Format::Linear11, "V"},
    {"VIN_UV_FAULT_LIMIT", 0x59, Format::Linear11, "V"},
    {"STATUS_BYTE", 0x78, Format::Byte, ""},
    {"STATUS_WORD", 0x79, Format::Raw, ""},
    {"STATUS_VOUT", 0x7A, Format::Byte, ""},
    {"STATUS_IOUT", 0x7B, Format::Byte, ""},
    {"STATUS_INPUT", 0x7C, Format::Byte, ""},
    {"STATUS_TEMPERATURE", 0x7D, Format::Byte, ""},
    {"STATUS_CML", 0x7E, Format::Byte, ""},
    {"READ_VIN", 0x88, Format::Linear11, "V"},
    {"READ_IIN", 0x89, Format::Linear11, "A"},
    {"READ_VOUT", 0x8B, Format::Linear16, "V"},
    {"READ_IOUT", 0x8C, Format::Linear11, "A"},
    {"READ_TEMPERATURE_1", 0x8D, Format::Linear11, "degC"},
    {"READ_TEMPERATURE_2", 0x8E, Format::Linear11, "degC"},
    {"READ_FAN_SPEED_1", 0x90, Format::Linear11, "RPM"},
    {"READ_POUT", 0x96, Format::Linear11, "W"},
    {"READ_PIN", 0x97, Format::Linear11, "W"},
    {"PMBUS_REVISION", 0x98, Format::Byte, ""},
    {"MFR_ID", 0x99, Format::Ascii, ""},
    {"MFR_MODEL", 0x9A, Format::Ascii, ""},
    {"MFR_REVISION", 0x9B, Format::Ascii, ""},
    {"MFR_LOCATION", 0x9C, Format::Ascii, ""},
    {"MFR_DATE", 0x9D, Format::Ascii, ""},
    {"MFR_SERIAL", 0x9E, Format::Ascii, ""},
};

// A linear search that returns nullptr for a code without an entry. The parameter is wider than a
// code, so a number above 0xff matches nothing instead of being cut down to some other command.
const Named* named_by_code(uint32_t code) {
    for (const Named& n : kNamed)
        if (n.code == code) return &n;
    return nullptr;
}

// Only the typed name is raised to upper case, so "read_vout" finds READ_VOUT. The names in kNamed
// must therefore stay in upper case: an entry with a lower-case letter could not be found.
const Named* named_by_name(std::string_view name) {
    for (const Named& n : kNamed) {
        const std::string_view known = n.name;
        if (known.size() != name.size()) continue;
        bool same = true;
        // The size check above keeps known[i] in range. The cast matters because toupper is
        // undefined for negative values, which a plain char can hold.
        for (size_t i = 0; i < name.size() && same; ++i)
            same = std::toupper(static_cast<unsigned char>(name[i])) == known[i];
        if (same) return &n;
    }
    return nullptr;
}

// "READ_VOUT (0x8b)", "command 0x8b" for a code without a name, or
// "extended command 0xfe 0x10": the names are those of the plain command
// space, not of the spaces behind an extension code.
std::string command_text(uint32_t code, std::optional<uint32_t> ext = std::nullopt) {
    // The extension code is printed first, in the order in which the two codes go out on the bus.
    // The name table is not consulted on this path.
    if (ext) return fmt::format("extended command 0x{:02x} 0x{:02x}", *ext, code);
    const Named* n = named_by_code(code);
    return n ? fmt::format("{} (0x{:02x})", n->name, code) : fmt::format("command 0x{:02x}", code);
}

// The entry of the plain command space's code, none for an extended command.
const Named* named_for(uint32_t code, bool extended) { return extended ? nullptr : named_by_code(code); }

// A command code as a number 0..0xff or a name of the table.
std::optional<uint32_t> parse_command(std::string_view text, std::string& error) {
    // Names are tried before numbers. `error` is written only when the result is empty, so callers
    // look at it only then.
    if (const Named* n = named_by_name(text)) return n->code;
    if (const auto v = parse_number(text)) {
        if (*v <= 0xff) return static_cast<uint32_t>(*v);
        error = fmt::format("command code {} is beyond 0xff", text);
        return std::nullopt;
    }
    error = fmt::format("'{}' is neither a command code nor a known command name (such as READ_VOUT)", text);
    return std::nullopt;
}

// CLI11 transform for CMD: hands CLI11 the code in decimal.
CLI::Validator command_code() {
    // For CLI11 a returned empty string means success and any other string is the error message.
    // On success the text is rewritten in place: "READ_VOUT" becomes "139" (0x8b), which CLI11
    // then converts to the uint32_t behind CMD.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::string error;
            const auto code = parse_command(text, error);
            if (!code) return error;
            text = std::to_string(*code);
            return {};
        },
        "", "CMD");
}

// ---- number formats ---------------------------------------------------------------

// Sign-extends the low `bits` bits of v.
int32_t signed_bits(uint32_t v, int bits) {
    // Masks v to its low bits, then flips the sign bit and subtracts its weight. For the 5-bit
    // field 0x1e the sign is 0x10: 0x1e ^ 0x10 = 14, and 14 - 16 = -2. For 0x03 it is 0x13 - 0x10
    // = 3. Higher bits of v are dropped, so callers may pass a whole word.
    const uint32_t sign = uint32_t{1} << (bits - 1);
    v &= (sign << 1) - 1;
    return static_cast<int32_t>(v ^ sign) - static_cast<int32_t>(sign);
}

// LINEAR11: bits 15-11 a two's-complement exponent N, bits 10-0 a
// two's-complement mantissa Y; the value is Y * 2^N.
double linear11(uint16_t word) { return std::ldexp(signed_bits(word, 11), signed_bits(word >> 11, 5)); }

// LINEAR16: an unsigned mantissa; VOUT_MODE bits 4-0 hold the exponent.
double linear16(uint16_t word, uint8_t vout_mode) { return std::ldexp(word, signed_bits(vout_mode, 5)); }

std::string with_unit(double value, const char* unit) {
    // An empty unit leaves out the space as well. `unit` is dereferenced without a check, so it
    // must be "" and not null when there is none.
    return *unit ? fmt::format("{:.3f} {}", value, unit) : fmt::format("{:.3f}", value);
}

// A block as text; bytes outside printable ASCII as \xNN.
std::string ascii(const std::vector<uint8_t>& bytes) {
    std::string text;
    // The backslash is doubled so that the output stays unambiguous: a device that really sends
    // the four characters \x41 is shown as \\x41, while a raw byte 0x01 is shown as \x01. A zero
    // byte does not end the text; it prints as \x00.
    for (uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7f && b != '\\')
            text += static_cast<char>(b);
        else if (b == '\\')
            text += "\\\\";
        else
            text += fmt::format("\\x{:02x}", b);
    }
    return text;
}

// Read words arrive low byte first and are stored in arrival order.
uint16_t arrived_word(const uint16_t& stored) {
    // Looking at the bytes in memory order makes the result independent of the host's byte order:
    // bytes 0x34, 0x12 in memory give 0x1234 on any machine.
    uint8_t b[2];
    std::memcpy(b, &stored, sizeof b);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// ---- options and the channel -------------------------------------------------------

struct BusOptions {
    int32_t device = 0;
    int32_t channel = 0;
    uint32_t clock = 100000;
    // Stays false for the verbs that register no --pec option.
    bool pec = false;
};

void add_bus_options(CLI::App& sub, BusOptions& bus, bool pec) {
    // CLI11 keeps references to these fields and fills them during parsing, after this function
    // has returned. `bus` must live until then, which is why each verb holds its options in a
    // shared_ptr.
    sub.add_option("-d,--device", bus.device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub.add_option("-c,--channel", bus.channel, "SMBus channel of the adapter, 0 or 1")
        ->transform(number_in(0, 1))
        ->capture_default_str();
    sub.add_option("--clock", bus.clock, "Bus clock in Hz")->transform(number_in(10000, 400000))->capture_default_str();
    if (pec) sub.add_flag("--pec", bus.pec, "Add and check a packet error code (PEC)");
}

void add_address(CLI::App& sub, uint32_t& address) {
    // The range check is what makes the later casts of the address to uint8_t lossless.
    sub.add_option("ADDR", address, "7-bit device address")->required()->transform(number_in(0, 0x7f));
}

void add_command(CLI::App& sub, uint32_t& command) {
    // command_code lets only 0 to 0xff through, so the later casts of the command to uint8_t lose
    // nothing.
    sub.add_option("CMD", command, "Command code, or a command name such as READ_VOUT")
        ->required()
        ->transform(command_code());
}

// Opens the adapter, initialises the channel and runs `body`, which
// returns the exit status (reporting its own failures).
template <class Body>
int with_channel(const char* verb, const BusOptions& bus, Body body) {
    // `body` runs only when both the opening and the channel setup have succeeded, so code inside
    // it may use the channel at once. If either fails, the verb ends here with its exit status.
    if (!open_adapter_once(verb, bus.device, kPMBusBoard)) return kExitFailure;
    const int32_t rc = PMBus_HardInit(kType, bus.device, bus.channel, bus.clock, 0);
    // The -1 stands in the place of a device address: setting up the channel involves no
    // particular device. The alert and control verbs pass it for the same reason.
    if (rc != 0) return smbus_outcome(verb, rc, -1, fmt::format("init of channel {}", bus.channel));
    return body();
}

// The reads and writes of a command, extended (--ext) or not.
struct Target {
    // A reference, so the options must outlive the Target. In run_read they belong to the caller
    // and do.
    const BusOptions& bus;
    uint8_t address;
    uint8_t command;
    // Having a value is what selects the Ext calls below. The value itself cannot tell, since 0 is
    // an accepted extension code.
    std::optional<uint8_t> ext;
};

// Returns the adapter call's code unreported, so that the caller can name the command in its
// message. `data` is meaningful only when the result is 0.
int32_t read_byte(const Target& t, uint8_t& data) {
    const BusOptions& b = t.bus;
    return t.ext ? PMBus_ReadByteExt(kType, b.device, b.channel, t.address, *t.ext, t.command, &data, b.pec)
                 : PMBus_ReadByte(kType, b.device, b.channel, t.address, t.command, &data, b.pec);
}

int32_t read_word(const Target& t, uint16_t& data) {
    const BusOptions& b = t.bus;
    uint16_t stored = 0;
    const int32_t rc = t.ext
                           ? PMBus_ReadWordExt(kType, b.device, b.channel, t.address, *t.ext, t.command, &stored, b.pec)
                           : PMBus_ReadWord(kType, b.device, b.channel, t.address, t.command, &stored, b.pec);
    // Converted whether or not the read succeeded. `stored` starts at 0, so this is well defined
    // after a failure too, but callers use the word only when rc is 0.
    data = arrived_word(stored);
    return rc;
}

// There is no extended variant here and t.ext is not looked at. The read verb refuses --ext
// together with a block format while parsing, so an extended target does not get this far.
int32_t read_block(const Target& t, std::vector<uint8_t>& data) {
    const BusOptions& b = t.bus;
    data.assign(kMaxBlock, 0);
    uint8_t count = 0;
    const int32_t rc = PMBus_BlockRead(kType, b.device, b.channel, t.address, t.command, data.data(), &count, b.pec);
    // The count is used only after a successful read; on failure the vector ends up empty instead
    // of holding 255 filler bytes.
    data.resize(rc == 0 ? count : 0);
    return rc;
}

// ---- read -------------------------------------------------------------------------

struct FormatName {
    // The spellings --format accepts. Format::Send has no row, so it can enter only as a command's
    // default, and the read verb's callback rejects it there.
    const char* name;
    Format format;
};
constexpr FormatName kFormats[] = {{"raw", Format::Raw},           {"linear11", Format::Linear11},
                                   {"linear16", Format::Linear16}, {"byte", Format::Byte},
                                   {"block", Format::Block},       {"ascii", Format::Ascii}};

struct ReadOptions {
    BusOptions bus;
    uint32_t address = 0;
    uint32_t command = 0;
    std::string format_name;  // empty: the command's default
    uint32_t ext = 0;
    // Kept apart from the code because --ext 0 is valid and must differ from no --ext at all.
    bool has_ext = false;
    // The format and the unit are not bound to options. The callback in register_read derives them
    // from --format and the command table before the run.
    Format format = Format::Raw;
    const char* unit = "";
};

// Takes bits 7-5 of VOUT_MODE, already shifted down. Value 0 is linear mode, which run_read
// accepts before it gets here, so only 1 to 7 are passed.
const char* mode_name(uint8_t mode_bits) {
    switch (mode_bits) {
        case 1:
            return "VID";
        case 2:
            return "direct";
        case 3:
            return "half-precision";
        default:
            return "reserved";
    }
}

// Each case stores the result of its last adapter call in rc and prints only when that is 0; the
// return after the switch turns rc into the exit status. Failures that need another message return
// from inside the switch.
int run_read(const ReadOptions& o) {
    const char* verb = "pmbus read";
    return with_channel(verb, o.bus, [&] {
        const auto address = static_cast<int32_t>(o.address);
        // Built once from the codes as given, so that a failure names the extended command in
        // full.
        const std::string what = command_text(o.command, o.has_ext ? std::optional<uint32_t>(o.ext) : std::nullopt);
        std::optional<uint8_t> ext;
        if (o.has_ext) ext = static_cast<uint8_t>(o.ext);
        const Target t{o.bus, static_cast<uint8_t>(o.address), static_cast<uint8_t>(o.command), ext};
        int32_t rc = 0;
        switch (o.format) {
            case Format::Byte: {
                uint8_t data = 0;
                if ((rc = read_byte(t, data)) == 0) fmt::print("0x{:02x}\n", data);
                break;
            }
            case Format::Raw:
            case Format::Send: {  // not a read format: refused before the run
                uint16_t data = 0;
                if ((rc = read_word(t, data)) == 0) fmt::print("0x{:04x}\n", data);
                break;
            }
            case Format::Linear11: {
                uint16_t data = 0;
                // For example, word 0xf032 has exponent bits 11110, which is -2, and mantissa
                // 0x032, which is 50: 50 * 2^-2 = 12.5, printed as "12.500 V" for READ_VIN.
                if ((rc = read_word(t, data)) == 0) fmt::print("{}\n", with_unit(linear11(data), o.unit));
                break;
            }
            case Format::Linear16: {
                uint8_t mode = 0;
                // VOUT_MODE is read from the plain command space even when the value itself is an
                // extended command, hence no extension code here.
                const Target mode_target{o.bus, t.address, kVoutMode, std::nullopt};
                rc = read_byte(mode_target, mode);
                // Returns at once so that the message names VOUT_MODE, the command that failed,
                // and not the one the user asked for.
                if (rc != 0) return smbus_outcome(verb, rc, address, command_text(kVoutMode));
                // Bits 4-0 are an exponent only in linear mode, where bits 7-5 are 0. A mode of
                // 0x40 gives 0x40 >> 5 = 2, "direct", and is refused instead of printing a wrong
                // voltage.
                if (mode >> 5 != 0)
                    return fail(verb, fmt::format("VOUT_MODE is 0x{:02x}: mode bits {:03b} ({}), not linear", mode,
                                                  mode >> 5, mode_name(static_cast<uint8_t>(mode >> 5))));
                uint16_t data = 0;
                // For example, mode 0x17 has low bits 10111, which is -9, so word 0x1800 (6144)
                // gives 6144 / 512 = 12, printed as "12.000 V" for READ_VOUT.
                if ((rc = read_word(t, data)) == 0) fmt::print("{}\n", with_unit(linear16(data, mode), o.unit));
                break;
            }
            case Format::Block:
            case Format::Ascii: {
                std::vector<uint8_t> data;
                // The break leaves the switch with rc set, and the common return below reports it.
                if ((rc = read_block(t, data)) != 0) break;
                if (o.format == Format::Block)
                    print_bytes(data);
                else
                    fmt::print("{}\n", ascii(data));
                break;
            }
        }
        return smbus_outcome(verb, rc, address, what);
    });
}

void register_read(CLI::App& pmbus, Invocation& invocation) {
    // Shared between the option bindings, the callback and the stored run, since the last two
    // execute after this function has returned.
    auto o = std::make_shared<ReadOptions>();
    auto* sub = pmbus.add_subcommand(
        "read", "Read command CMD of ADDR and print it as the command's name implies, or as --format says");
    add_bus_options(*sub, o->bus, true);
    add_address(*sub, o->address);
    add_command(*sub, o->command);
    std::string formats;
    // Builds "raw|linear11|linear16|byte|block|ascii" from the table, so a new row shows up in the
    // help and in the error message without further edits.
    for (const FormatName& f : kFormats) formats += fmt::format("{}{}", formats.empty() ? "" : "|", f.name);
    sub->add_option("--format", o->format_name,
                    "raw (a word as 0x1234), linear11, linear16 (exponent from VOUT_MODE), byte, block (hex bytes),\n"
                    "ascii (a block as text); default: by the command's name, raw for others")
        ->type_name(formats)
        ->check(CLI::Validator(
            [formats](const std::string& text) -> std::string {
                // An exact comparison: unlike command names, format names must be typed in lower
                // case.
                for (const FormatName& f : kFormats)
                    if (text == f.name) return {};
                return fmt::format("'{}' is not one of {}", text, formats);
            },
            "", "FORMAT"));
    auto* ext = sub->add_option("--ext", o->ext, "Extended command: the extension code sent ahead of CMD")
                    ->transform(number_in(0, 0xff));
    // Runs once parsing has filled the options. It settles the format and the unit and throws
    // usage errors, all before the adapter is opened; the bus work is only stored in
    // invocation.run.
    sub->callback([&invocation, o, ext] {
        // Counts occurrences instead of testing the value, because 0 is a legal extension code.
        o->has_ext = ext->count() > 0;
        const Named* named = named_for(o->command, o->has_ext);
        if (o->format_name.empty()) {
            // An extended command gets no table entry, so without --format it is read as a raw
            // word even when its code equals that of a named command.
            o->format = named ? named->format : Format::Raw;
            if (o->format == Format::Send)
                throw CLI::ValidationError("CMD",
                                           fmt::format("{} carries no data: use pmbus send", command_text(o->command)));
        } else {
            // The validator on --format has already limited the text to this table, so one row
            // matches.
            for (const FormatName& f : kFormats)
                if (o->format_name == f.name) o->format = f.format;
        }
        const bool linear = o->format == Format::Linear11 || o->format == Format::Linear16;
        // The unit belongs to the command, not to the format: READ_VOUT forced to linear11 still
        // prints V, while STATUS_WORD forced to linear11 prints a bare number, as does any command
        // without a name.
        if (linear && named && (named->format == Format::Linear11 || named->format == Format::Linear16))
            o->unit = named->unit;
        // read_block could not pass the extension code on, so this combination has to stop here.
        if (o->has_ext && (o->format == Format::Block || o->format == Format::Ascii))
            throw CLI::ValidationError("--ext", "extended commands are read as bytes or words, not blocks");
        invocation.run = [o] { return run_read(*o); };
    });
}

// ---- write / send -----------------------------------------------------------------

struct WriteOptions {
    BusOptions bus;
    uint32_t address = 0;
    uint32_t command = 0;
    uint32_t value = 0;
    bool word = false;
    bool byte = false;
    uint32_t ext = 0;
    bool has_ext = false;
};

// Whether a write of VALUE to the command is a word write: --word and
// --byte say so, else the command's name, else the byte unless VALUE needs
// a word. Throws a usage error for a command that takes no byte or word.
bool resolve_word(const WriteOptions& o) {
    const std::string what = command_text(o.command);
    // Comes before the flags are honoured, because register_write casts the value to uint8_t once
    // this function has returned false.
    if (o.byte && o.value > 0xff)
        throw CLI::ValidationError("VALUE", fmt::format("0x{:x} does not fit in a byte", o.value));
    // An explicit flag wins over the table. At most one of the two is set, since --byte excludes
    // --word, so o.word alone answers the question.
    if (o.word || o.byte) return o.word;
    const Named* named = named_for(o.command, o.has_ext);
    if (!named) {
        // A large value does not widen the write by itself: 0x1234 to a command without a name is
        // a usage error until --word is given, and 0x12 goes out as a byte.
        if (o.value > 0xff)
            throw CLI::ValidationError("VALUE", fmt::format("0x{:x} does not fit in a byte: give --word", o.value));
        return false;
    }
    switch (named->format) {
        case Format::Byte:
            if (o.value > 0xff)
                throw CLI::ValidationError("VALUE", fmt::format("{} is a byte: 0x{:x} does not fit", what, o.value));
            return false;
        case Format::Send:
            throw CLI::ValidationError("CMD", fmt::format("{} carries no data: use pmbus send", what));
        case Format::Block:
        case Format::Ascii:
            throw CLI::ValidationError("CMD", fmt::format("{} is a block; pmbus write writes bytes and words", what));
        // What remains is Linear11, Linear16 and Raw, the formats that read handles as words too.
        default:
            return true;
    }
}

void register_write(CLI::App& pmbus, Invocation& invocation) {
    auto o = std::make_shared<WriteOptions>();
    auto* sub = pmbus.add_subcommand(
        "write", "Write VALUE to command CMD of ADDR, as a byte or a word (by the command's name, or --byte/--word)");
    add_bus_options(*sub, o->bus, true);
    add_address(*sub, o->address);
    add_command(*sub, o->command);
    // The value goes out as the raw byte or word, with no LINEAR encoding: 12 written to
    // VOUT_COMMAND sends the word 0x000c, not 12 V.
    sub->add_option("VALUE", o->value, "Byte or word to write")->required()->transform(number_in(0, 0xffff));
    auto* word = sub->add_flag("--word", o->word, "Write a word");
    sub->add_flag("--byte", o->byte, "Write a byte")->excludes(word);
    auto* ext = sub->add_option("--ext", o->ext, "Extended command: the extension code sent ahead of CMD")
                    ->transform(number_in(0, 0xff));
    sub->callback([&invocation, o, ext] {
        o->has_ext = ext->count() > 0;
        // Resolved here and captured by value, so that a value that does not fit is reported as a
        // usage error before any bus traffic.
        const bool as_word = resolve_word(*o);
        invocation.run = [o, as_word] {
            const char* verb = "pmbus write";
            const BusOptions& b = o->bus;
            return with_channel(verb, b, [&] {
                const auto addr = static_cast<uint8_t>(o->address);
                const auto cmd = static_cast<uint8_t>(o->command);
                // Computed in either case, but passed on only when has_ext is set.
                const auto ext_code = static_cast<uint8_t>(o->ext);
                int32_t rc;
                if (as_word) {
                    const auto v = static_cast<uint16_t>(o->value);
                    rc = o->has_ext ? PMBus_WriteWordExt(kType, b.device, b.channel, addr, ext_code, cmd, v, b.pec)
                                    : PMBus_WriteWord(kType, b.device, b.channel, addr, cmd, v, b.pec);
                } else {
                    // Loses nothing: each path on which resolve_word returns false has rejected
                    // values above 0xff.
                    const auto v = static_cast<uint8_t>(o->value);
                    rc = o->has_ext ? PMBus_WriteByteExt(kType, b.device, b.channel, addr, ext_code, cmd, v, b.pec)
                                    : PMBus_WriteByte(kType, b.device, b.channel, addr, cmd, v, b.pec);
                }
                return smbus_outcome(
                    verb, rc, addr,
                    command_text(o->command, o->has_ext ? std::optional<uint32_t>(o->ext) : std::nullopt));
            });
        };
    });
}

struct SendOptions {
    BusOptions bus;
    uint32_t address = 0;
    uint32_t command = 0;
};

void register_send(CLI::App& pmbus, Invocation& invocation) {
    auto o = std::make_shared<SendOptions>();
    auto* sub = pmbus.add_subcommand("send", "Send the command CMD (no data) to ADDR, such as CLEAR_FAULTS");
    add_bus_options(*sub, o->bus, true);
    add_address(*sub, o->address);
    add_command(*sub, o->command);
    // CMD is not compared with the table's format here, so the code of any command can be sent
    // without data, not only those marked Format::Send.
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            const char* verb = "pmbus send";
            const BusOptions& b = o->bus;
            return with_channel(verb, b, [&] {
                const int32_t rc = PMBus_SendByte(kType, b.device, b.channel, static_cast<uint8_t>(o->address),
                                                  static_cast<uint8_t>(o->command), b.pec);
                return smbus_outcome(verb, rc, static_cast<int32_t>(o->address), command_text(o->command));
            });
        };
    });
}

// ---- group ------------------------------------------------------------------------

// One write of a group command: ADDR:CMD:BYTES, the bytes in bus order
// (a word low byte first).
struct Record {
    uint8_t address = 0;
    uint8_t command = 0;
    // Holds 1 to kMaxRecordData bytes once parse_record has returned the record.
    std::vector<uint8_t> data;
};

std::optional<Record> parse_record(std::string_view text, std::string& error) {
    // The text must contain exactly two colons. If the first is missing, `second` becomes npos as
    // well, so the one test below catches too few colons as well as too many.
    const size_t first = text.find(':');
    const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) {
        error = fmt::format("'{}' is not a record ADDR:CMD:BYTES", text);
        return std::nullopt;
    }
    Record r;
    const auto address = parse_number(text.substr(0, first));
    if (!address || *address > 0x7f) {
        error = fmt::format("record '{}': '{}' is not a 7-bit address", text, text.substr(0, first));
        return std::nullopt;
    }
    r.address = static_cast<uint8_t>(*address);
    std::string command_error;
    // A command name works here as it does for CMD: 0x41:VOUT_COMMAND:0x00,0x0c is the same record
    // as 0x41:0x21:0x00,0x0c, and both write the word 0x0c00.
    const auto command = parse_command(text.substr(first + 1, second - first - 1), command_error);
    if (!command) {
        error = fmt::format("record '{}': {}", text, command_error);
        return std::nullopt;
    }
    r.command = static_cast<uint8_t>(*command);
    std::string_view bytes = text.substr(second + 1);
    // Takes one item per pass, up to the next comma. Without a comma, substr(0, npos) yields the
    // rest and the loop ends after storing it, so at least one byte is stored or the record is
    // refused.
    while (true) {
        const size_t comma = bytes.find(',');
        const std::string_view item = bytes.substr(0, comma);
        const auto b = parse_number(item);
        if (!b || *b > 0xff) {
            error = fmt::format("record '{}': '{}' is not a byte", text, item);
            return std::nullopt;
        }
        r.data.push_back(static_cast<uint8_t>(*b));
        if (comma == std::string_view::npos) break;
        bytes.remove_prefix(comma + 1);
    }
    // Checked after the whole list is parsed, so the message can give the actual number of bytes.
    if (r.data.size() > kMaxRecordData) {
        error = fmt::format("record '{}' has {} data bytes, more than {}", text, r.data.size(), kMaxRecordData);
        return std::nullopt;
    }
    return r;
}

// The records of a file: white-space separated, '#' starts a comment.
void read_record_file(const std::string& path, std::vector<Record>& records) {
    std::ifstream file(path);
    if (!file) throw CLI::ValidationError("RECORDS", fmt::format("'{}' is no record and no readable file", path));
    std::string line;
    // `number` exists only for the error message, which points at path and line.
    for (int number = 1; std::getline(file, line); ++number) {
        // Without a '#', find returns npos and substr keeps the whole line. A line that is blank
        // or only a comment yields no words and is skipped.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        while (words >> word) {
            std::string error;
            const auto r = parse_record(word, error);
            if (!r) throw CLI::ValidationError("RECORDS", fmt::format("{}:{}: {}", path, number, error));
            records.push_back(*r);
        }
    }
    // The loop ends in the same way at the end of the file and on an I/O error. Only bad() tells
    // them apart, and without this test a partly read file would pass as a shorter list.
    if (file.bad()) throw CLI::ValidationError("RECORDS", fmt::format("read error on {}", path));
}

std::vector<Record> gather_records(const std::vector<std::string>& args) {
    std::vector<Record> records;
    for (const std::string& arg : args) {
        // The colon alone decides: an argument without one is taken as a file name, and one with a
        // colon is parsed as a record, so a path that contains a colon cannot be given.
        if (arg.find(':') == std::string::npos) {
            read_record_file(arg, records);
            continue;
        }
        std::string error;
        const auto r = parse_record(arg, error);
        if (!r) throw CLI::ValidationError("RECORDS", error);
        records.push_back(*r);
    }
    // Reached with an empty list when the files named hold nothing but blanks and comments.
    if (records.empty()) throw CLI::ValidationError("RECORDS", "no records");
    if (records.size() > kMaxRecords)
        throw CLI::ValidationError("RECORDS", fmt::format("{} records, more than {}", records.size(), kMaxRecords));
    return records;
}

struct GroupOptions {
    BusOptions bus;
    // The arguments as typed; the callback turns them into `records`, the only form the run uses.
    std::vector<std::string> args;
    std::vector<Record> records;
};

void register_group(CLI::App& pmbus, Invocation& invocation) {
    auto o = std::make_shared<GroupOptions>();
    auto* sub = pmbus.add_subcommand(
        "group", "Group command: the writes RECORDS, one per device, in one transaction (they take effect together)");
    add_bus_options(*sub, o->bus, true);
    sub->add_option("RECORDS", o->args,
                    "Records ADDR:CMD:BYTES, BYTES 1 to 32 bytes separated by commas in bus order (a word low\n"
                    "byte first), such as 0x40:0x01:0x80 0x41:0x21:0x00,0x0c; or files of such records")
        ->required();
    sub->callback([&invocation, o] {
        // Files are read and all records checked during parsing, so a bad record stops the command
        // before the adapter is opened and no part of the group is sent.
        o->records = gather_records(o->args);
        invocation.run = [o] {
            const char* verb = "pmbus group";
            const BusOptions& b = o->bus;
            return with_channel(verb, b, [&] {
                std::vector<uint8_t> laid_out;
                for (const Record& r : o->records) {
                    // Each record is laid out as length, address, command, data, and the length
                    // counts the data bytes only. Records 0x40:0x01:0x80 and 0x41:0x21:0x00,0x0c
                    // become 01 40 01 80 02 41 21 00 0c.
                    laid_out.push_back(static_cast<uint8_t>(r.data.size()));
                    laid_out.push_back(r.address);
                    laid_out.push_back(r.command);
                    laid_out.insert(laid_out.end(), r.data.begin(), r.data.end());
                }
                // The call gets the number of records, not the size of the buffer; the length
                // bytes are what separate one record from the next.
                const int32_t rc = PMBus_GroupCmd(kType, b.device, b.channel, laid_out.data(),
                                                  static_cast<uint8_t>(o->records.size()), b.pec);
                // With several records a failure cannot be pinned on one device, so an address is
                // given only when there is a single record.
                const int32_t address = o->records.size() == 1 ? o->records.front().address : -1;
                return smbus_outcome(verb, rc, address, "");
            });
        };
    });
}

// ---- alert / control ----------------------------------------------------------------

void register_alert(CLI::App& pmbus, Invocation& invocation) {
    auto o = std::make_shared<BusOptions>();
    auto* sub = pmbus.add_subcommand("alert", "Print whether a device of the channel asserts SMBALERT#: alert: yes|no");
    // No --pec here or for control, as neither of their adapter calls takes such an argument.
    add_bus_options(*sub, *o, false);
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            const char* verb = "pmbus alert";
            return with_channel(verb, *o, [&] {
                uint8_t flag = 0;
                const int32_t rc = PMBus_GetAlert(kType, o->device, o->channel, &flag);
                // Two results are checked in turn: first whether the call itself worked, then the
                // flag it delivered.
                if (rc != 0) return smbus_outcome(verb, rc, -1, "");
                // The flag is the status byte: 0 clear, 1 asserted, others
                // a status about the request.
                if (flag > 1) return smbus_outcome(verb, flag, -1, "");
                // Only 0 and 1 get here. Either answer is a success, so scripts must read the
                // printed word and not the exit status.
                fmt::print("alert: {}\n", flag == 1 ? "yes" : "no");
                return kExitOk;
            });
        };
    });
}

struct ControlOptions {
    BusOptions bus;
    uint32_t value = 0;
};

void register_control(CLI::App& pmbus, Invocation& invocation) {
    auto o = std::make_shared<ControlOptions>();
    auto* sub = pmbus.add_subcommand("control", "Set the CONTROL signal of the channel to VALUE (0 low, 1 high)");
    add_bus_options(*sub, o->bus, false);
    // The range check leaves 0 and 1 only, so the cast to uint8_t below keeps the value.
    sub->add_option("VALUE", o->value, "Level")->required()->transform(number_in(0, 1));
    sub->callback([&invocation, o] {
        invocation.run = [o] {
            const char* verb = "pmbus control";
            const BusOptions& b = o->bus;
            return with_channel(verb, b, [&] {
                return smbus_outcome(verb, PMBus_SetControl(kType, b.device, b.channel, static_cast<uint8_t>(o->value)),
                                     -1, "");
            });
        };
    });
}

std::string names_footer() {
    std::string text = "Command names (read shows LINEAR values with their unit, MFR_* as text):";
    // Starts beyond the limit of 78 so that the first name already opens a new line below the
    // heading.
    size_t column = 80;
    for (const Named& n : kNamed) {
        const std::string item = fmt::format(" {}=0x{:02x}", n.name, n.code);
        if (column + item.size() > 78) {
            text += "\n ";
            // Counts the one space just added. Each item brings a leading space of its own, so
            // names are indented by two.
            column = 1;
        }
        text += item;
        column += item.size();
    }
    return text + "\n";
}

}  // namespace

void register_pmbus(CLI::App& root, Invocation& invocation) {
    auto* pmbus = root.add_subcommand("pmbus", "PMBus commands (read, write, send, group, alert, control)");
    // Exactly one verb is required, so `pelbin pmbus` alone is a usage error.
    pmbus->require_subcommand(1);
    // The root's footer is copied at this moment, so it has to be set before this function is
    // called to appear in the pmbus help.
    pmbus->footer(root.get_footer() + "\n" + names_footer());
    register_read(*pmbus, invocation);
    register_write(*pmbus, invocation);
    register_send(*pmbus, invocation);
    register_group(*pmbus, invocation);
    register_alert(*pmbus, invocation);
    register_control(*pmbus, invocation);
}

}  // namespace pelbin::tool
