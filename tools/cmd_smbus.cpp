// pelbin smbus: SMBus transactions on an adapter's two SMBus channels, in
// the manner of i2cget/i2cset: ADDRESS COMMAND [VALUE], words printed as
// 0x1234, bytes as 0xab, blocks as hex bytes on one line. Every verb first
// initialises the channel (--clock); --pec asks the adapter to add and check
// the packet error code.
//
// This file also holds what the smbus and pmbus verbs share: the words for
// the adapter's status byte.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ControlSMBus.h"
#include "common.h"

namespace pelbin::tool {

namespace {

constexpr int32_t kType = 1;  // the SMBus calls take device type 1 only
const BoardCalls kSMBusBoard{SMBus_ScanDevice, SMBus_OpenDevice, kType};

constexpr size_t kMaxBlock = 255;  // the block count byte

struct BusOptions {
    int32_t device = 0;
    int32_t channel = 0;
    uint32_t clock = 100000;
    bool pec = false;
};

// What a verb's transaction takes from the command line.
struct Xfer {
    BusOptions bus;
    uint32_t address = 0;
    uint32_t command = 0;
    uint32_t value = 0;
    std::vector<uint8_t> bytes;
};

uint8_t u8(uint32_t v) { return static_cast<uint8_t>(v); }

// Read words arrive low byte first and are stored in arrival order.
uint16_t arrived_word(const uint16_t& stored) {
    uint8_t b[2];
    std::memcpy(b, &stored, sizeof b);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

// Positional arguments a verb takes, in this order.
enum Arg : unsigned {
    kAddr = 1,
    kCmd = 2,
    kByteValue = 4,  // VALUE 0..0xff
    kWordValue = 8,  // VALUE 0..0xffff
    kBytes = 16,     // BYTES... (block data)
    kPec = 32,       // the verb takes --pec
};

// Runs the verb's transaction and prints what it read; returns the call's
// result (0, a status byte or a library error).
using Transaction = int32_t (*)(const Xfer&);

// Opens the adapter, initialises the channel and runs the transaction.
int run_verb(const std::string& verb, const Xfer& x, int32_t address, Transaction transaction) {
    if (!open_adapter_once(verb, x.bus.device, kSMBusBoard)) return kExitFailure;
    const int32_t rc = SMBus_HardInit(kType, x.bus.device, x.bus.channel, x.bus.clock, 0);
    if (rc != 0) return smbus_outcome(verb, rc, -1, fmt::format("init of channel {}", x.bus.channel));
    return smbus_outcome(verb, transaction(x), address, "");
}

void add_verb(CLI::App& smbus, Invocation& invocation, const char* name, const char* help, unsigned args,
              Transaction transaction) {
    auto x = std::make_shared<Xfer>();
    auto* sub = smbus.add_subcommand(name, help);
    sub->add_option("-d,--device", x->bus.device, "Adapter number")
        ->transform(number_in(0, INT32_MAX))
        ->capture_default_str();
    sub->add_option("-c,--channel", x->bus.channel, "SMBus channel of the adapter, 0 or 1")
        ->transform(number_in(0, 1))
        ->capture_default_str();
    sub->add_option("--clock", x->bus.clock, "Bus clock in Hz")
        ->transform(number_in(10000, 400000))
        ->capture_default_str();
    if (args & kPec) sub->add_flag("--pec", x->bus.pec, "Add and check a packet error code (PEC)");
    if (args & kAddr)
        sub->add_option("ADDR", x->address, "7-bit device address")->required()->transform(number_in(0, 0x7f));
    if (args & kCmd) sub->add_option("CMD", x->command, "Command code")->required()->transform(number_in(0, 0xff));
    if (args & kByteValue)
        sub->add_option("VALUE", x->value, "Byte to write")->required()->transform(number_in(0, 0xff));
    if (args & kWordValue)
        sub->add_option("VALUE", x->value, "Word to write")->required()->transform(number_in(0, 0xffff));
    if (args & kBytes)
        sub->add_option("BYTES", x->bytes, "Bytes of the block, 1 to 255")->required()->transform(number_in(0, 0xff));
    const std::string verb = std::string("smbus ") + name;
    sub->callback([&invocation, x, args, verb, transaction] {
        if (x->bytes.size() > kMaxBlock)
            throw CLI::ValidationError("BYTES", fmt::format("at most {} bytes per block", kMaxBlock));
        invocation.run = [x, args, verb, transaction] {
            const int32_t address = args & kAddr ? static_cast<int32_t>(x->address) : -1;
            return run_verb(verb, *x, address, transaction);
        };
    });
}

// ---- the transactions -----------------------------------------------------------

#define SMBUS_TARGET kType, x.bus.device, x.bus.channel, u8(x.address)

int32_t quick(const Xfer& x) { return SMBus_QuickCommand(SMBUS_TARGET); }

int32_t send(const Xfer& x) { return SMBus_WriteByte(SMBUS_TARGET, u8(x.value), x.bus.pec); }

int32_t receive(const Xfer& x) {
    uint8_t data = 0;
    const int32_t rc = SMBus_ReadByte(SMBUS_TARGET, &data, x.bus.pec);
    if (rc == 0) fmt::print("0x{:02x}\n", data);
    return rc;
}

int32_t write_byte(const Xfer& x) {
    return SMBus_WriteByteProtocol(SMBUS_TARGET, u8(x.command), u8(x.value), x.bus.pec);
}

int32_t read_byte(const Xfer& x) {
    uint8_t data = 0;
    const int32_t rc = SMBus_ReadByteProtocol(SMBUS_TARGET, u8(x.command), &data, x.bus.pec);
    if (rc == 0) fmt::print("0x{:02x}\n", data);
    return rc;
}

int32_t write_word(const Xfer& x) {
    return SMBus_WriteWordProtocol(SMBUS_TARGET, u8(x.command), static_cast<uint16_t>(x.value), x.bus.pec);
}

int32_t read_word(const Xfer& x) {
    uint16_t data = 0;
    const int32_t rc = SMBus_ReadWordProtocol(SMBUS_TARGET, u8(x.command), &data, x.bus.pec);
    if (rc == 0) fmt::print("0x{:04x}\n", arrived_word(data));
    return rc;
}

int32_t process_call(const Xfer& x) {
    uint16_t data = 0;
    const int32_t rc = SMBus_ProcessCall(SMBUS_TARGET, u8(x.command), static_cast<uint16_t>(x.value), &data, x.bus.pec);
    if (rc == 0) fmt::print("0x{:04x}\n", arrived_word(data));
    return rc;
}

int32_t block_write(const Xfer& x) {
    std::vector<uint8_t> bytes = x.bytes;
    return SMBus_BlockWrite(SMBUS_TARGET, u8(x.command), bytes.data(), static_cast<uint8_t>(bytes.size()), x.bus.pec);
}

int32_t block_read(const Xfer& x) {
    std::vector<uint8_t> data(kMaxBlock);
    uint8_t count = 0;
    const int32_t rc = SMBus_BlockRead(SMBUS_TARGET, u8(x.command), data.data(), &count, x.bus.pec);
    if (rc != 0) return rc;
    data.resize(count);
    print_bytes(data);
    return rc;
}

#undef SMBUS_TARGET

// The alert flag comes back as the status byte: 0 clear, 1 asserted; any
// other value is a status the adapter reports about the request.
int32_t alert(const Xfer& x) {
    uint8_t flag = 0;
    const int32_t rc = SMBus_GetAlert(kType, x.bus.device, x.bus.channel, &flag);
    if (rc != 0) return rc;
    if (flag > 1) return flag;
    fmt::print("alert: {}\n", flag == 1 ? "yes" : "no");
    return 0;
}

}  // namespace

void register_smbus(CLI::App& root, Invocation& invocation) {
    auto* smbus = root.add_subcommand("smbus", "SMBus transactions (quick, send, receive, read-/write-byte, ...)");
    smbus->require_subcommand(1);
    add_verb(*smbus, invocation, "quick", "Quick command (write) to ADDR; succeeds when the device acknowledges", kAddr,
             quick);
    add_verb(*smbus, invocation, "send", "Send byte: write the byte VALUE to ADDR, no command code",
             kAddr | kByteValue | kPec, send);
    add_verb(*smbus, invocation, "receive", "Receive byte: read one byte from ADDR, no command code", kAddr | kPec,
             receive);
    add_verb(*smbus, invocation, "write-byte", "Write the byte VALUE to command CMD of ADDR",
             kAddr | kCmd | kByteValue | kPec, write_byte);
    add_verb(*smbus, invocation, "read-byte", "Read a byte from command CMD of ADDR", kAddr | kCmd | kPec, read_byte);
    add_verb(*smbus, invocation, "write-word", "Write the word VALUE to command CMD of ADDR",
             kAddr | kCmd | kWordValue | kPec, write_word);
    add_verb(*smbus, invocation, "read-word", "Read a word from command CMD of ADDR", kAddr | kCmd | kPec, read_word);
    add_verb(*smbus, invocation, "process-call", "Write the word VALUE to command CMD of ADDR and read a word back",
             kAddr | kCmd | kWordValue | kPec, process_call);
    add_verb(*smbus, invocation, "block-write", "Write the block BYTES... to command CMD of ADDR",
             kAddr | kCmd | kBytes | kPec, block_write);
    add_verb(*smbus, invocation, "block-read", "Read a block from command CMD of ADDR", kAddr | kCmd | kPec,
             block_read);
    add_verb(*smbus, invocation, "alert", "Print whether a device of the channel asserts SMBALERT#: alert: yes|no", 0,
             alert);
}

}  // namespace pelbin::tool
