// SMBus and PMBus family of the simulated adapter: two SMBus channels with
// register devices at 7-bit addresses, packet error checking, the PMBus
// extended commands, group command, alert line and CONTROL signal. PMBus
// devices are SMBus devices: both identifier ranges reach the same
// channels and devices. The messages it answers are listed at the top of
// smbus_model.cpp.
//
// Every request is answered with one reply frame carrying the request's
// identifier, an outcome code (below) and, for reads that succeed, the
// data: 1 byte for byte reads, 2 bytes low byte first (bus order) for word
// reads and the process call, the data bytes without a count byte for
// block reads. Refused transactions carry no payload.
//
// Devices. The SlaveAddr byte of a request is the 7-bit address (0x40 is
// device 0x40, put on the bus as 0x80 / 0x81); above 0x7F is malformed.
// A device has registers by command code, each a byte, word, block (0..255
// bytes) or process register (a word register whose process call answers
// the written word bit-inverted and keeps that answer), readable and
// writable, read-only or write-only; a second register space keyed by
// (extension code, command code) for the extended commands; and a "plain
// byte" for the transactions without a command code (send byte sets it,
// receive byte reads it). The protocol must match the register's kind.
// Every device takes the send byte of command 0x03 (clear faults), which
// drops its alert. A word process call on a word register stores and
// answers the written word; a block process call stores the written block
// and answers it reversed. Both need a readable and writable register.
// A quick command only asks whether the address answers. A group command
// record is a write: 1 data byte to a byte register, 2 (low byte first) to
// a word or process register, 1..32 to a block register; every record is
// checked before any is applied, and the first refusal is the outcome.
//
// Packet error checking. A nonzero PEC byte in a request asks for a PEC:
// CRC-8 (x^8+x^2+x+1, initial 0) over the transaction's bus bytes, address
// bytes with R/W bit and the repeated-start address of reads included. A
// device with corrupt_pec gets it wrong, so such a transaction answers
// kPecMismatch. A device with require_pec refuses every write (send byte,
// write byte/word, block write, process calls, group records) made without
// PEC with kPecMismatch. A transaction answering anything but kDone changes
// nothing.
//
// All state lives under the bench lock: protocol callbacks run under it and
// the test-facing methods below take it themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

enum class SmbusKind { Byte, Word, Block, Process };
enum class SmbusAccess { ReadWrite, ReadOnly, WriteOnly };

struct SmbusRegister {
    SmbusKind kind = SmbusKind::Byte;
    SmbusAccess access = SmbusAccess::ReadWrite;
    uint16_t value = 0;          // byte (0..0xFF), word and process registers
    std::vector<uint8_t> block;  // block registers
};

struct SmbusDevice {
    std::map<uint8_t, SmbusRegister> registers;                          // by command code
    std::map<std::pair<uint8_t, uint8_t>, SmbusRegister> ext_registers;  // by (extension, command)
    uint8_t plain = 0;                                                   // send byte / receive byte
    bool require_pec = false;
    bool corrupt_pec = false;
    bool alert = false;
};

// What the last accepted hard init of a channel stored.
struct SmbusChannelConfig {
    uint32_t clock_hz = 0;
    uint8_t own_address = 0;
};

// One transaction to a device as the adapter ran it (group command: one
// per record).
struct SmbusTransaction {
    uint8_t channel = 0;
    uint8_t address = 0;   // 7-bit
    uint32_t message = 0;  // request identifier
    std::optional<uint8_t> command, ext;
    std::vector<uint8_t> written;  // data bytes sent, bus order (words low byte first)
    std::vector<uint8_t> read;     // data bytes the device returned
    // Bus bytes of the whole transaction in order (address bytes, command,
    // count bytes of block transfers, data), without the PEC byte; empty
    // when the device did not acknowledge (kNoAddressAck, kNoDataAck).
    std::vector<uint8_t> bus;
    bool pec_requested = false;
    uint8_t pec = 0;  // CRC-8 of bus the adapter computed; 0 without PEC
    uint8_t status = 0;
    uint64_t time_us = 0;
};

class SmbusModel : public Model {
public:
    static constexpr const char* kFamily = "smbus";
    static constexpr int kChannels = 2;
    static constexpr uint32_t kMinClock = 10000, kMaxClock = 400000;
    static constexpr size_t kMaxBlock = 255;       // bytes of a block register
    static constexpr size_t kMaxPmbusBlock = 32;   // PMBus block writes and group records
    static constexpr uint8_t kClearFaults = 0x03;  // send byte that drops the alert
    static constexpr size_t kLogKept = 100000;     // transactions() keeps the most recent

    // Outcome codes in the reply's status byte.
    static constexpr uint8_t kDone = 0;
    static constexpr uint8_t kNoAddressAck = 1;    // no device at the address
    static constexpr uint8_t kNoDataAck = 2;       // command missing, wrong kind or access
    static constexpr uint8_t kPecMismatch = 3;     // PEC wrong, or missing where required
    static constexpr uint8_t kNotInitialised = 4;  // no hard init on the channel since reset
    static constexpr uint8_t kMalformed = 5;       // length, channel, address or clock
    // Get-alert answers 1 when a device of the channel asserts its alert, else 0.

    SmbusModel();
    ~SmbusModel() override;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    // Forgets channel setups and CONTROL levels; keeps devices, registers,
    // alerts and the transaction log.
    void on_reset(AdapterPort& port) override;
    // [adapters.smbus]: [[adapters.smbus.devices]] with their registers.
    // Replaces every device; leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------

    // Throws std::invalid_argument for a channel other than 0/1, an address
    // above 0x7F or already taken, a byte value above 0xFF, a block above
    // 255 bytes or a block register in the extended space.
    void add_device(int channel, uint8_t address, SmbusDevice device);
    // No-op when absent.
    void remove_device(int channel, uint8_t address);
    std::optional<SmbusDevice> device(int channel, uint8_t address) const;

    // Register values. Throw std::out_of_range when the device or register
    // is absent or the register is of the other sort (value: byte, word,
    // process; block: block), std::invalid_argument for a value that does
    // not fit.
    uint16_t value(int channel, uint8_t address, uint8_t command) const;
    void set_value(int channel, uint8_t address, uint8_t command, uint16_t value);
    uint16_t ext_value(int channel, uint8_t address, uint8_t ext, uint8_t command) const;
    void set_ext_value(int channel, uint8_t address, uint8_t ext, uint8_t command, uint16_t value);
    std::vector<uint8_t> block(int channel, uint8_t address, uint8_t command) const;
    void set_block(int channel, uint8_t address, uint8_t command, std::vector<uint8_t> bytes);
    uint8_t plain_byte(int channel, uint8_t address) const;
    void set_plain_byte(int channel, uint8_t address, uint8_t value);

    // Throw std::out_of_range when the device is absent.
    void set_alert(int channel, uint8_t address, bool on);
    void set_corrupt_pec(int channel, uint8_t address, bool on);
    void set_require_pec(int channel, uint8_t address, bool on);

    // Transactions that reached a device's address, oldest first.
    std::vector<SmbusTransaction> transactions() const;
    void clear_transactions();

    // Setup of a channel, empty until its hard init (and after a reset).
    std::optional<SmbusChannelConfig> channel(int n) const;
    // Last CONTROL level set on a channel, empty until set.
    std::optional<uint8_t> control(int n) const;

private:
    enum class Op;
    struct Request;
    struct Outcome;

    void on_hard_init(AdapterPort& port, const Frame& frame);
    void on_get_alert(AdapterPort& port, const Frame& frame);
    void on_set_control(AdapterPort& port, const Frame& frame);
    void on_group(AdapterPort& port, const Frame& frame);
    void on_transaction(AdapterPort& port, const Frame& frame, Op op, bool ext, bool pmbus);
    Outcome run(Op op, const Request& r, SmbusTransaction& t);
    SmbusDevice* find(int channel, uint8_t address);
    const SmbusDevice& device_ref(int channel, uint8_t address) const;
    SmbusDevice& device_ref(int channel, uint8_t address);
    void log(SmbusTransaction t);

    std::array<std::map<uint8_t, SmbusDevice>, kChannels> devices_;
    std::array<std::optional<SmbusChannelConfig>, kChannels> channels_;
    std::array<std::optional<uint8_t>, kChannels> control_;
    std::vector<SmbusTransaction> log_;
};

}  // namespace pelbin::sim
