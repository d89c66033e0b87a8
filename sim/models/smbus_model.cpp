// SMBus and PMBus family of the simulated adapter (see smbus_model.h).
//
// What the adapter answers, by request identifier. "ch" is the channel
// (0/1), "addr" the 7-bit device address, "cmd" the command code, "ext" the
// extension code of an extended command, "pec" nonzero to ask for a PEC.
// Words travel high byte first in requests. Every request gets one reply
// frame with its own identifier; the status byte is one of the outcome
// codes of SmbusModel.
//
//   0x0380 / 0x03A0  hard init: ch, clock (4 bytes, 10000..400000), own address.
//   0x0381  quick command: ch, addr.
//   0x0382  send byte: ch, addr, data, pec. Sets the plain byte.
//   0x0383  receive byte: ch, addr, pec. Answers the plain byte.
//   0x0384 / 0x03A1  write byte: ch, addr, cmd, data, pec.
//   0x0385 / 0x03A4  write word: ch, addr, cmd, data high, data low, pec.
//   0x0386 / 0x03A2  read byte: ch, addr, cmd, pec. Answers 1 byte.
//   0x0387 / 0x03A5  read word: ch, addr, cmd, pec. Answers 2 bytes, low first.
//   0x0388  process call: ch, addr, cmd, data high, data low, pec. Answers 2 bytes.
//   0x0389 / 0x03AA  block write: ch, addr, cmd, count, pec, count bytes
//           (PMBus: count at most 32).
//   0x038A / 0x03AB  block read: ch, addr, cmd, pec. Answers the block.
//   0x038B / 0x03AC  block process call: as block write; answers a block.
//   0x038C / 0x03AE  get alert: ch. Status 1 when a device asserts its alert.
//   0x03A3  send byte of a command: ch, addr, cmd, pec.
//   0x03A6 / 0x03A7 / 0x03A8 / 0x03A9  write byte, read byte, write word,
//           read word of an extended command: ext inserted before cmd.
//   0x03AD  group command: ch, record count, pec, then per record: L
//           (1..32), addr, cmd, L data bytes (bus order). All or nothing.
//   0x03AF  set control: ch, level.
//
// Checks run in this order: the request's form (kMalformed), the channel's
// hard init (kNotInitialised), the address (kNoAddressAck), the command and
// its kind and access (kNoDataAck), the PEC (kPecMismatch).
#include "smbus_model.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "bench_table.h"

namespace pelbin::sim {
namespace {

// The highest 7-bit address. Requests above it are malformed rather than unacknowledged, and
// add_device and the bench file refuse it as well.
constexpr uint8_t kMaxAddress = 0x7F;

// CRC-8, polynomial x^8+x^2+x+1, initial value 0, most significant bit first.
uint8_t crc8(const std::vector<uint8_t>& bytes) {
    // Each byte is folded into the top of the remainder and shifted out bit by bit; the cast drops
    // the ninth bit. For the single byte 0x01, seven shifts give 0x80 and the eighth gives 0x100 ^
    // 0x07, cut to 0x07. No bytes at all give 0.
    uint8_t crc = 0;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
    }
    return crc;
}

// Bus order: low byte first.
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// Inverse of le16: {0x34, 0x12} gives 0x1234. It reads b[0] and b[1] unchecked, so callers must
// have made sure of two bytes.
uint16_t from_le(const std::vector<uint8_t>& b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

// Process registers hold a 16-bit value like word registers and take the same word operations;
// they differ only in what a process call does to them.
bool is_word(SmbusKind k) { return k == SmbusKind::Word || k == SmbusKind::Process; }

// Returns a pointer to the stored value, or null when the key is absent. The trailing return type
// follows the constness of the map, so a const device yields pointers to const registers.
template <class Map, class Key>
auto lookup(Map& map, const Key& key) -> decltype(&map.begin()->second) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Rejects register definitions that the bus operations could not represent: a byte answer carries
// 8 bits, a block's count travels in one byte, and block requests have no extended form.
void check_register(const SmbusRegister& r, bool ext) {
    if (r.kind == SmbusKind::Byte && r.value > 0xFF)
        throw std::invalid_argument("pelbin-sim: SMBus byte register value above 0xFF");
    if (r.kind == SmbusKind::Block && r.block.size() > SmbusModel::kMaxBlock)
        throw std::invalid_argument("pelbin-sim: SMBus block register above 255 bytes");
    if (r.kind == SmbusKind::Block && ext)
        throw std::invalid_argument("pelbin-sim: SMBus extended registers are byte or word registers");
}

}  // namespace

// What a request does on the bus, independent of its identifier. SMBus and PMBus requests with the
// same effect share one value, so run has no need to know which family asked.
enum class SmbusModel::Op {
    Quick,         // address only
    SendPlain,     // one data byte, no command
    ReceivePlain,  // one byte read, no command
    SendCommand,   // command only
    WriteByte,
    WriteWord,
    ReadByte,
    ReadWord,
    ProcessCall,  // word written, word read
    BlockWrite,
    BlockRead,
    BlockProcessCall,  // block written, block read
};

// A request after its form has been checked. command stays empty for the quick, send byte and
// receive byte operations, and ext is set only for extended commands; run uses this to pick the
// register map.
struct SmbusModel::Request {
    uint8_t channel = 0, address = 0;
    std::optional<uint8_t> ext, command;
    std::vector<uint8_t> data;  // bytes to write, bus order
    bool pec = false;
};

// What run hands back to on_transaction. A refusal carries an empty answer.
struct SmbusModel::Outcome {
    uint8_t status = kDone;
    std::vector<uint8_t> answer;  // reply payload when done
};

SmbusModel::SmbusModel() = default;
SmbusModel::~SmbusModel() = default;

bool SmbusModel::handles(uint32_t message) const {
    // Both ranges match the cases of on_frame exactly. A new identifier has to be added in both
    // places, because on_frame drops one it does not list without a reply.
    return (message >= 0x0380 && message <= 0x038C) || (message >= 0x03A0 && message <= 0x03AF);
}

void SmbusModel::on_frame(AdapterPort& port, const Frame& frame) {
    // The two flags passed to on_transaction are ext and pmbus. The first shifts the payload by
    // the extension byte, the second only limits block writes to the PMBus size.
    switch (frame.message) {
        case 0x0380:  // SMBus hard init
        case 0x03A0:  // PMBus hard init
            return on_hard_init(port, frame);
        case 0x038C:  // SMBus get alert
        case 0x03AE:  // PMBus get alert
            return on_get_alert(port, frame);
        case 0x03AF:
            return on_set_control(port, frame);
        case 0x03AD:
            return on_group(port, frame);
        case 0x0381:
            return on_transaction(port, frame, Op::Quick, false, false);
        case 0x0382:
            return on_transaction(port, frame, Op::SendPlain, false, false);
        case 0x0383:
            return on_transaction(port, frame, Op::ReceivePlain, false, false);
        case 0x0384:
            return on_transaction(port, frame, Op::WriteByte, false, false);
        case 0x0385:
            return on_transaction(port, frame, Op::WriteWord, false, false);
        case 0x0386:
            return on_transaction(port, frame, Op::ReadByte, false, false);
        case 0x0387:
            return on_transaction(port, frame, Op::ReadWord, false, false);
        case 0x0388:
            return on_transaction(port, frame, Op::ProcessCall, false, false);
        case 0x0389:
            return on_transaction(port, frame, Op::BlockWrite, false, false);
        case 0x038A:
            return on_transaction(port, frame, Op::BlockRead, false, false);
        case 0x038B:
            return on_transaction(port, frame, Op::BlockProcessCall, false, false);
        case 0x03A1:
            return on_transaction(port, frame, Op::WriteByte, false, true);
        case 0x03A2:
            return on_transaction(port, frame, Op::ReadByte, false, true);
        case 0x03A3:
            return on_transaction(port, frame, Op::SendCommand, false, true);
        case 0x03A4:
            return on_transaction(port, frame, Op::WriteWord, false, true);
        case 0x03A5:
            return on_transaction(port, frame, Op::ReadWord, false, true);
        case 0x03A6:
            return on_transaction(port, frame, Op::WriteByte, true, true);
        case 0x03A7:
            return on_transaction(port, frame, Op::ReadByte, true, true);
        case 0x03A8:
            return on_transaction(port, frame, Op::WriteWord, true, true);
        case 0x03A9:
            return on_transaction(port, frame, Op::ReadWord, true, true);
        case 0x03AA:
            return on_transaction(port, frame, Op::BlockWrite, false, true);
        case 0x03AB:
            return on_transaction(port, frame, Op::BlockRead, false, true);
        case 0x03AC:
            return on_transaction(port, frame, Op::BlockProcessCall, false, true);
        default:
            return;
    }
}

void SmbusModel::on_hard_init(AdapterPort& port, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    // Starts from the refusal and is overwritten once every check passes, so each path ends in the
    // single reply below. A refused init leaves an earlier configuration of the channel in force.
    uint8_t status = kMalformed;
    if (p.size() == 6 && p[0] < kChannels) {
        // The clock arrives high byte first: 00 01 86 A0 is 100000. Widening to 32 bits before the
        // shift keeps a high first byte from overflowing a signed int.
        const uint32_t clock = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
        if (clock >= kMinClock && clock <= kMaxClock) {
            // Filling the optional is what marks the channel as initialised. A repeated init
            // simply replaces the clock and own address; devices are untouched.
            channels_[p[0]] = SmbusChannelConfig{clock, p[5]};
            status = kDone;
        }
    }
    port.send_reply(frame.message, status, {}, false);
}

void SmbusModel::on_get_alert(AdapterPort& port, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    uint8_t status = kMalformed;
    if (p.size() == 1 && p[0] < kChannels) {
        status = kNotInitialised;
        if (channels_[p[0]]) {
            const auto& devs = devices_[p[0]];
            // Looks only at devices on the requested channel. Asking does not clear the alert;
            // that takes a clear faults command or set_alert.
            status = std::any_of(devs.begin(), devs.end(), [](const auto& d) { return d.second.alert; }) ? 1 : 0;
        }
    }
    port.send_reply(frame.message, status, {}, false);
}

void SmbusModel::on_set_control(AdapterPort& port, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    uint8_t status = kMalformed;
    if (p.size() == 2 && p[0] < kChannels) {
        status = kNotInitialised;
        if (channels_[p[0]]) {
            // The level is stored as received, with no range check, and read back through
            // control(). Transactions do not depend on it.
            control_[p[0]] = p[1];
            status = kDone;
        }
    }
    port.send_reply(frame.message, status, {}, false);
}

void SmbusModel::on_transaction(AdapterPort& port, const Frame& frame, Op op, bool ext, bool pmbus) {
    const std::vector<uint8_t>& p = frame.payload;
    // Index of the first payload byte after the command. For a plain write byte that is p[3] for
    // data and p[4] for the PEC flag; with an extension both move up by one.
    const size_t head = ext ? 4 : 3;  // ch, addr, [ext,] cmd
    Request r;
    // The size test has to come first, since p[0] and p[1] are read right after it. Each case
    // below then checks its exact length before touching further bytes.
    bool ok = p.size() >= 2 && p[0] < kChannels && p[1] <= kMaxAddress;
    bool has_command = true;
    if (ok) {
        switch (op) {
            case Op::Quick:
                has_command = false;
                ok = p.size() == 2;
                break;
            case Op::SendPlain:
                has_command = false;
                // Without a command byte the data sit where the command would be: ch, addr, data,
                // pec.
                ok = p.size() == 4;
                if (ok) {
                    r.data = {p[2]};
                    r.pec = p[3] != 0;
                }
                break;
            case Op::ReceivePlain:
                has_command = false;
                ok = p.size() == 3;
                if (ok) r.pec = p[2] != 0;
                break;
            case Op::SendCommand:
            case Op::ReadByte:
            case Op::ReadWord:
            case Op::BlockRead:
                // Nothing follows the command but the PEC flag, so the length is 4, or 5 with an
                // extension.
                ok = p.size() == head + 1;
                if (ok) r.pec = p[head] != 0;
                break;
            case Op::WriteByte:
                ok = p.size() == head + 2;
                if (ok) {
                    r.data = {p[head]};
                    r.pec = p[head + 1] != 0;
                }
                break;
            case Op::WriteWord:
            case Op::ProcessCall:
                ok = p.size() == head + 3;
                if (ok) {
                    // Swaps the request's high-first word into bus order: 0x12 0x34 in the payload
                    // becomes {0x34, 0x12}, which from_le later reads as 0x1234.
                    r.data = {p[head + 1], p[head]};
                    r.pec = p[head + 2] != 0;
                }
                break;
            case Op::BlockWrite:
            case Op::BlockProcessCall:
                // Block requests are never extended, so the indices are fixed. The length test
                // guards the read of p[3], and the count must match the remaining bytes exactly:
                // count 3 needs 8 bytes in all. A count of 0 is accepted and gives an empty block.
                ok = p.size() >= 5 && p.size() == 5u + p[3] && (!pmbus || p[3] <= kMaxPmbusBlock);
                if (ok) {
                    r.data.assign(p.begin() + 5, p.end());
                    r.pec = p[4] != 0;
                }
                break;
        }
    }
    // Malformed requests end here and leave no entry in the transaction log; the same holds for an
    // uninitialised channel below.
    if (!ok) return port.send_reply(frame.message, kMalformed, {}, false);
    r.channel = p[0];
    r.address = p[1];
    // The length checks above cover these indices, since every operation with a command requires
    // at least head + 1 bytes.
    if (has_command) {
        if (ext) r.ext = p[2];
        r.command = p[ext ? 3 : 2];
    }
    if (!channels_[r.channel]) return port.send_reply(frame.message, kNotInitialised, {}, false);

    // The log entry is prepared with what the host asked for; run adds the bus bytes, the data
    // read and the PEC, and the status follows once it is known.
    SmbusTransaction t;
    t.channel = r.channel;
    t.address = r.address;
    t.message = frame.message;
    t.command = r.command;
    t.ext = r.ext;
    t.written = r.data;
    t.pec_requested = r.pec;
    t.time_us = port.now_us();
    Outcome o = run(op, r, t);
    t.status = o.status;
    // The entry is moved away here, so the reply is built from the outcome alone. Requests refused
    // by run are logged too.
    log(std::move(t));
    // The payload goes out only with kDone; a refusal is a bare status.
    port.send_reply(frame.message, o.status, o.status == kDone ? o.answer : std::vector<uint8_t>{}, false);
}

SmbusModel::Outcome SmbusModel::run(Op op, const Request& r, SmbusTransaction& t) {
    // The process calls count as both reading and writing, so they need a register with read and
    // write access. A quick command is neither, which exempts it from the access and PEC rules.
    const bool reads = op == Op::ReceivePlain || op == Op::ReadByte || op == Op::ReadWord || op == Op::BlockRead ||
                       op == Op::ProcessCall || op == Op::BlockProcessCall;
    const bool writes = op == Op::SendPlain || op == Op::SendCommand || op == Op::WriteByte || op == Op::WriteWord ||
                        op == Op::ProcessCall || op == Op::BlockWrite || op == Op::BlockProcessCall;

    SmbusDevice* dev = find(r.channel, r.address);
    if (!dev) return {kNoAddressAck, {}};

    // The register the command names; clear faults needs none.
    SmbusRegister* reg = nullptr;
    // Clear faults is accepted by every device, even when no register is defined for that code. As
    // a send command it also skips the access check of a register that does have the code.
    if (r.command && !(op == Op::SendCommand && *r.command == kClearFaults)) {
        reg =
            r.ext ? lookup(dev->ext_registers, std::make_pair(*r.ext, *r.command)) : lookup(dev->registers, *r.command);
        if (!reg) return {kNoDataAck, {}};
        bool fits = true;
        // A send command reaches the default branch and fits a register of any kind. It still
        // counts as a write, so a read-only register refuses it.
        switch (op) {
            case Op::WriteByte:
            case Op::ReadByte:
                fits = reg->kind == SmbusKind::Byte;
                break;
            case Op::WriteWord:
            case Op::ReadWord:
            case Op::ProcessCall:
                fits = is_word(reg->kind);
                break;
            case Op::BlockWrite:
            case Op::BlockRead:
            case Op::BlockProcessCall:
                fits = reg->kind == SmbusKind::Block;
                break;
            default:
                break;
        }
        if (!fits || (reads && reg->access == SmbusAccess::WriteOnly) ||
            (writes && reg->access == SmbusAccess::ReadOnly))
            return {kNoDataAck, {}};
    }

    // The transaction's bytes on the bus, what the device answers and what
    // it takes once the PEC has passed.
    const uint8_t wr = static_cast<uint8_t>(r.address << 1), rd = static_cast<uint8_t>(wr | 1);
    std::vector<uint8_t>& bus = t.bus;
    // t.bus collects the bytes in the order they would travel, because the PEC is computed over
    // exactly this sequence. Moving a push_back changes the checksum.
    bus = {wr};
    if (r.ext) bus.push_back(*r.ext);
    if (r.command) bus.push_back(*r.command);
    const auto append = [&bus](const std::vector<uint8_t>& b) { bus.insert(bus.end(), b.begin(), b.end()); };
    // Cannot truncate: block data are sized by a one-byte count in the request.
    const auto count = static_cast<uint8_t>(r.data.size());
    std::vector<uint8_t> answer;
    // Changes to the device are deferred so that a PEC refusal leaves it untouched. The captured
    // pointers stay valid because commit runs before this call returns and nothing in between
    // alters the maps.
    std::function<void()> commit = [] {};
    switch (op) {
        case Op::Quick:
            break;
        case Op::SendPlain:
            append(r.data);
            commit = [dev, b = r.data[0]] { dev->plain = b; };
            break;
        case Op::ReceivePlain:
            answer = {dev->plain};
            // Replaces the sequence begun above: a receive byte has no write phase, so it starts
            // directly with the read address.
            bus = {rd, dev->plain};
            break;
        case Op::SendCommand:
            // Other commands sent this way are acknowledged and logged but change nothing in the
            // device.
            if (*r.command == kClearFaults) commit = [dev] { dev->alert = false; };
            break;
        case Op::WriteByte:
            append(r.data);
            commit = [reg, b = r.data[0]] { reg->value = b; };
            break;
        case Op::WriteWord:
            append(r.data);
            // r.data holds exactly two bytes here, as on_transaction checked the length of a word
            // write.
            commit = [reg, w = from_le(r.data)] { reg->value = w; };
            break;
        case Op::ReadByte:
            answer = {static_cast<uint8_t>(reg->value)};
            // A read turns the bus around after the command, so the read address comes between the
            // command and the answer and enters the PEC.
            bus.push_back(rd);
            append(answer);
            break;
        case Op::ReadWord:
            answer = le16(reg->value);
            bus.push_back(rd);
            append(answer);
            break;
        case Op::ProcessCall: {
            const uint16_t w = from_le(r.data);
            // A process register answers the complement of the word, a plain word register the
            // word itself: 0x1234 gives 0xEDCB or 0x1234. The cast is needed because ~ works on a
            // wider int. The answered value is also what the register keeps.
            const auto n = static_cast<uint16_t>(reg->kind == SmbusKind::Process ? ~w : w);
            answer = le16(n);
            append(r.data);
            bus.push_back(rd);
            append(answer);
            commit = [reg, n] { reg->value = n; };
            break;
        }
        case Op::BlockWrite:
            // The count byte travels before the data and so enters the PEC.
            bus.push_back(count);
            append(r.data);
            commit = [reg, b = r.data] { reg->block = b; };
            break;
        case Op::BlockRead:
            answer = reg->block;
            bus.push_back(rd);
            // Fits one byte because every path that fills a block limits it to 255 bytes.
            bus.push_back(static_cast<uint8_t>(answer.size()));
            append(answer);
            break;
        case Op::BlockProcessCall:
            // The device answers the written bytes in reverse, 01 02 03 giving 03 02 01, while the
            // register keeps them in the order written. Both directions therefore have the same
            // count.
            answer.assign(r.data.rbegin(), r.data.rend());
            bus.push_back(count);
            append(r.data);
            bus.push_back(rd);
            bus.push_back(count);
            append(answer);
            commit = [reg, b = r.data] { reg->block = b; };
            break;
    }
    // Recorded before the PEC decision, so the log shows the data read even when the host receives
    // only kPecMismatch.
    t.read = answer;
    // Covers the whole sequence, address bytes included. It stays unset in the log when no PEC was
    // asked for.
    if (r.pec) t.pec = crc8(bus);
    // A corrupting device fails only requests that use a PEC. A device that requires one refuses
    // writes without it but still answers plain reads.
    if ((r.pec && dev->corrupt_pec) || (!r.pec && writes && dev->require_pec)) return {kPecMismatch, {}};
    commit();
    return {kDone, std::move(answer)};
}

void SmbusModel::on_group(AdapterPort& port, const Frame& frame) {
    const std::vector<uint8_t>& p = frame.payload;
    struct Record {
        uint8_t address, command;
        std::vector<uint8_t> data;
    };
    std::vector<Record> records;
    bool ok = p.size() >= 3 && p[0] < kChannels;
    // Records start after channel, record count and PEC flag.
    size_t at = 3;
    for (size_t i = 0; ok && i < p[1]; ++i) {
        // at never passes the end, because each accepted record was checked to fit, so the
        // unsigned subtraction cannot wrap. Three bytes are needed before length, address and
        // command can be read.
        if (p.size() - at < 3) {
            ok = false;
            break;
        }
        const size_t n = p[at];
        // The three header bytes are known to be there, so the subtraction holds. The record 02 50
        // 21 34 12 has length 2, address 0x50, command 0x21 and two data bytes; at then moves on
        // by 5.
        ok = n >= 1 && n <= kMaxPmbusBlock && p.size() - at - 3 >= n && p[at + 1] <= kMaxAddress;
        if (!ok) break;
        const auto data = p.begin() + static_cast<std::ptrdiff_t>(at + 3);
        records.push_back({p[at + 1], p[at + 2], {data, data + static_cast<std::ptrdiff_t>(n)}});
        at += 3 + n;
    }
    // Bytes left over after the announced records make the whole request malformed, just as a
    // short record does.
    if (!ok || at != p.size()) return port.send_reply(frame.message, kMalformed, {}, false);
    const uint8_t ch = p[0];
    if (!channels_[ch]) return port.send_reply(frame.message, kNotInitialised, {}, false);

    // Every record is checked before any is applied; the first refusal is
    // the group's outcome.
    const bool pec = p[2] != 0;
    uint8_t status = kDone;
    std::vector<SmbusTransaction> entries;
    std::vector<SmbusRegister*> targets;
    // The loop goes on after a refusal so that every record gets its own log entry. A group with
    // no records is answered with kDone and logs nothing.
    for (const Record& rec : records) {
        SmbusTransaction t;
        t.channel = ch;
        t.address = rec.address;
        t.message = frame.message;
        t.command = rec.command;
        t.written = rec.data;
        t.pec_requested = pec;
        t.time_us = port.now_us();
        uint8_t s = kDone;
        SmbusDevice* dev = find(ch, rec.address);
        // Group records name plain commands only; the extended registers are not searched.
        SmbusRegister* reg = dev ? lookup(dev->registers, rec.command) : nullptr;
        const size_t n = rec.data.size();
        // The data length must suit the register: one byte for a byte register, two for word and
        // process registers. A block register takes whatever length the record form allowed.
        if (!dev) {
            s = kNoAddressAck;
        } else if (!reg || reg->access == SmbusAccess::ReadOnly || (reg->kind == SmbusKind::Byte && n != 1) ||
                   (is_word(reg->kind) && n != 2)) {
            s = kNoDataAck;
        } else {
            // Each record is checksummed on its own, starting from its write address. Records
            // refused above keep an empty bus and no PEC in the log.
            t.bus = {static_cast<uint8_t>(rec.address << 1), rec.command};
            t.bus.insert(t.bus.end(), rec.data.begin(), rec.data.end());
            if (pec) t.pec = crc8(t.bus);
            if ((pec && dev->corrupt_pec) || (!pec && dev->require_pec)) s = kPecMismatch;
        }
        if (status == kDone) status = s;
        entries.push_back(std::move(t));
        // Pushed even when null, to keep targets in step with records. The pointers are
        // dereferenced only if every record passed, and a passing record always has a register.
        targets.push_back(reg);
    }
    if (status == kDone) {
        // Applied in request order, so when two records name the same register the later one wins.
        for (size_t i = 0; i < records.size(); ++i) {
            const std::vector<uint8_t>& d = records[i].data;
            SmbusRegister& reg = *targets[i];
            if (reg.kind == SmbusKind::Block) {
                reg.block = d;
            } else {
                // A process register simply takes the word here; the complement belongs to the
                // process call.
                reg.value = reg.kind == SmbusKind::Byte ? d[0] : from_le(d);
            }
        }
    }
    for (SmbusTransaction& t : entries) {
        // Every entry carries the outcome of the group, so a record that was fine by itself is
        // still logged as refused when another one failed.
        t.status = status;
        log(std::move(t));
    }
    port.send_reply(frame.message, status, {}, false);
}

void SmbusModel::on_reset(AdapterPort& /*port*/) {
    // Channels need a new hard init after this. Devices, their register contents and the
    // transaction log survive the reset.
    channels_ = {};
    control_ = {};
}

SmbusDevice* SmbusModel::find(int channel, uint8_t address) {
    // The channel can come straight from test code, so it is checked before it indexes the array.
    // Null covers both a bad channel and an unused address. Takes no lock; the caller must hold
    // the bench lock.
    if (channel < 0 || channel >= kChannels) return nullptr;
    auto it = devices_[channel].find(address);
    return it == devices_[channel].end() ? nullptr : &it->second;
}

SmbusDevice& SmbusModel::device_ref(int channel, uint8_t address) {
    // The throwing form of find for the test-facing methods, which call it with the lock already
    // taken.
    SmbusDevice* d = find(channel, address);
    if (!d) throw std::out_of_range("pelbin-sim: no SMBus device at that channel and address");
    return *d;
}

const SmbusDevice& SmbusModel::device_ref(int channel, uint8_t address) const {
    // Repeats the lookup because find is not const and hands out a mutable device.
    if (channel >= 0 && channel < kChannels) {
        auto it = devices_[channel].find(address);
        if (it != devices_[channel].end()) return it->second;
    }
    throw std::out_of_range("pelbin-sim: no SMBus device at that channel and address");
}

void SmbusModel::log(SmbusTransaction t) {
    log_.push_back(std::move(t));
    // Trims only when the log has grown to twice the limit, so the costly erase at the front
    // happens once per kLogKept entries instead of on each one. transactions() hides the surplus.
    if (log_.size() >= 2 * kLogKept) log_.erase(log_.begin(), log_.end() - kLogKept);
}

// ---- test-facing ------------------------------------------------------------------------

void SmbusModel::add_device(int channel, uint8_t address, SmbusDevice device) {
    auto lock = bench_lock();
    if (channel < 0 || channel >= kChannels) throw std::invalid_argument("pelbin-sim: SMBus channel must be 0 or 1");
    if (address > kMaxAddress) throw std::invalid_argument("pelbin-sim: SMBus address above 0x7F");
    // emplace would silently keep the old device, so a taken address has to be reported here.
    if (devices_[channel].count(address)) throw std::invalid_argument("pelbin-sim: SMBus address already taken");
    // All registers are checked before the insertion, so a throw leaves the channel as it was.
    for (const auto& [command, reg] : device.registers) check_register(reg, false);
    for (const auto& [key, reg] : device.ext_registers) check_register(reg, true);
    devices_[channel].emplace(address, std::move(device));
}

void SmbusModel::remove_device(int channel, uint8_t address) {
    auto lock = bench_lock();
    // An unknown channel or address is ignored rather than reported.
    if (channel >= 0 && channel < kChannels) devices_[channel].erase(address);
}

std::optional<SmbusDevice> SmbusModel::device(int channel, uint8_t address) const {
    auto lock = bench_lock();
    if (channel < 0 || channel >= kChannels) return std::nullopt;
    auto it = devices_[channel].find(address);
    if (it == devices_[channel].end()) return std::nullopt;
    // Returns a copy made under the lock; later bus traffic does not show in it.
    return it->second;
}

namespace {

template <class Reg>
Reg& word_or_byte(Reg* r) {
    // Rejects an absent register and a block register alike, so the accessors below need no null
    // check. Process registers pass as word registers.
    if (!r || r->kind == SmbusKind::Block) throw std::out_of_range("pelbin-sim: no SMBus byte or word register there");
    return *r;
}

void put_value(SmbusRegister& r, uint16_t value) {
    // Keeps the limit that check_register set at creation, so a byte read never cuts off high
    // bits.
    if (r.kind == SmbusKind::Byte && value > 0xFF)
        throw std::invalid_argument("pelbin-sim: SMBus byte register value above 0xFF");
    r.value = value;
}

}  // namespace

uint16_t SmbusModel::value(int channel, uint8_t address, uint8_t command) const {
    auto lock = bench_lock();
    // The access mode governs the bus only: a test can read a write-only register here and set a
    // read-only one through set_value.
    return word_or_byte(lookup(device_ref(channel, address).registers, command)).value;
}

void SmbusModel::set_value(int channel, uint8_t address, uint8_t command, uint16_t value) {
    auto lock = bench_lock();
    put_value(word_or_byte(lookup(device_ref(channel, address).registers, command)), value);
}

uint16_t SmbusModel::ext_value(int channel, uint8_t address, uint8_t ext, uint8_t command) const {
    auto lock = bench_lock();
    return word_or_byte(lookup(device_ref(channel, address).ext_registers, std::make_pair(ext, command))).value;
}

void SmbusModel::set_ext_value(int channel, uint8_t address, uint8_t ext, uint8_t command, uint16_t value) {
    auto lock = bench_lock();
    put_value(word_or_byte(lookup(device_ref(channel, address).ext_registers, std::make_pair(ext, command))), value);
}

std::vector<uint8_t> SmbusModel::block(int channel, uint8_t address, uint8_t command) const {
    auto lock = bench_lock();
    const SmbusRegister* r = lookup(device_ref(channel, address).registers, command);
    // Block registers exist only among the plain commands, so there is no extended counterpart of
    // this accessor.
    if (!r || r->kind != SmbusKind::Block) throw std::out_of_range("pelbin-sim: no SMBus block register there");
    return r->block;
}

void SmbusModel::set_block(int channel, uint8_t address, uint8_t command, std::vector<uint8_t> bytes) {
    auto lock = bench_lock();
    SmbusRegister* r = lookup(device_ref(channel, address).registers, command);
    if (!r || r->kind != SmbusKind::Block) throw std::out_of_range("pelbin-sim: no SMBus block register there");
    // Checked before the assignment, so a refused block leaves the old contents. The limit keeps
    // the count of a block read within one byte.
    if (bytes.size() > kMaxBlock) throw std::invalid_argument("pelbin-sim: SMBus block register above 255 bytes");
    r->block = std::move(bytes);
}

uint8_t SmbusModel::plain_byte(int channel, uint8_t address) const {
    auto lock = bench_lock();
    return device_ref(channel, address).plain;
}

void SmbusModel::set_plain_byte(int channel, uint8_t address, uint8_t value) {
    auto lock = bench_lock();
    device_ref(channel, address).plain = value;
}

void SmbusModel::set_alert(int channel, uint8_t address, bool on) {
    auto lock = bench_lock();
    // The flag stays as set until it is changed here or a clear faults command reaches the device.
    device_ref(channel, address).alert = on;
}

void SmbusModel::set_corrupt_pec(int channel, uint8_t address, bool on) {
    auto lock = bench_lock();
    device_ref(channel, address).corrupt_pec = on;
}

void SmbusModel::set_require_pec(int channel, uint8_t address, bool on) {
    auto lock = bench_lock();
    device_ref(channel, address).require_pec = on;
}

std::vector<SmbusTransaction> SmbusModel::transactions() const {
    auto lock = bench_lock();
    // The log may hold up to almost twice kLogKept entries between trims; only the most recent
    // kLogKept are returned, oldest first.
    const size_t from = log_.size() > kLogKept ? log_.size() - kLogKept : 0;
    return std::vector<SmbusTransaction>(log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end());
}

void SmbusModel::clear_transactions() {
    auto lock = bench_lock();
    log_.clear();
}

std::optional<SmbusChannelConfig> SmbusModel::channel(int n) const {
    auto lock = bench_lock();
    if (n < 0 || n >= kChannels) return std::nullopt;
    // Empty as well for a valid channel that has had no hard init since the last reset.
    return channels_[n];
}

std::optional<uint8_t> SmbusModel::control(int n) const {
    auto lock = bench_lock();
    if (n < 0 || n >= kChannels) return std::nullopt;
    return control_[n];
}

// ---- bench file ---------------------------------------------------------------------------

namespace {

SmbusRegister read_register(const toml::table& t, const std::string& where, std::optional<uint8_t>& ext) {
    table::check_keys(t, where, {"command", "ext", "kind", "access", "value"});
    // ext is a second result: the caller uses it to choose between the two register maps. It is
    // cleared first so that a value from an earlier call cannot leak in.
    ext.reset();
    if (t.get("ext")) ext = static_cast<uint8_t>(table::integer(t, "ext", where, 0, 0xFF, std::nullopt));

    SmbusRegister r;
    const toml::node* kind = t.get("kind");
    // There is no default kind. The next statement dereferences the node, so table::fail must not
    // return.
    if (!kind) table::fail(where, "missing 'kind'", t);
    const std::string k = table::text(*kind, where, "kind");
    if (k == "byte") {
        r.kind = SmbusKind::Byte;
    } else if (k == "word") {
        r.kind = SmbusKind::Word;
    } else if (k == "block") {
        r.kind = SmbusKind::Block;
    } else if (k == "process") {
        r.kind = SmbusKind::Process;
    } else {
        table::fail(where, "'kind' must be \"byte\", \"word\", \"block\" or \"process\"", *kind);
    }
    // Without this key the register keeps the default access of SmbusRegister.
    if (const toml::node* access = t.get("access")) {
        const std::string a = table::text(*access, where, "access");
        if (a == "rw") {
            r.access = SmbusAccess::ReadWrite;
        } else if (a == "ro") {
            r.access = SmbusAccess::ReadOnly;
        } else if (a == "wo") {
            r.access = SmbusAccess::WriteOnly;
        } else {
            table::fail(where, "'access' must be \"rw\", \"ro\" or \"wo\"", *access);
        }
    }
    // The kind has to be known by now because it sets the upper limit of the value: 255 for a
    // byte, 65535 for word and process registers. A missing value means 0.
    if (r.kind != SmbusKind::Block) {
        r.value =
            static_cast<uint16_t>(table::integer(t, "value", where, 0, r.kind == SmbusKind::Byte ? 0xFF : 0xFFFF, 0));
        return r;
    }
    if (ext) table::fail(where, "a block register cannot have 'ext'", *t.get("ext"));
    if (const toml::node* value = t.get("value")) {
        // A block may be written as text, whose characters become the bytes with no terminator
        // added, or as a list of bytes.
        if (value->is_string()) {
            const std::string s = table::text(*value, where, "value");
            r.block.assign(s.begin(), s.end());
        } else {
            r.block = table::byte_list(t, where, "value");
        }
        if (r.block.size() > SmbusModel::kMaxBlock) table::fail(where, "'value' holds more than 255 bytes", *value);
    }
    return r;
}

}  // namespace

void SmbusModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.smbus";
    table::check_keys(section, where, {"devices"});
    // The new set is built aside and swapped in at the end, so an error in the section leaves the
    // present devices in place.
    std::array<std::map<uint8_t, SmbusDevice>, kChannels> devices;
    table::tables(section, "devices", where, [&](const toml::table& d, const std::string& at, size_t) {
        table::check_keys(d, at, {"channel", "address", "plain", "require_pec", "corrupt_pec", "alert", "registers"});
        const auto ch = static_cast<size_t>(table::integer(d, "channel", at, 0, kChannels - 1, 0));
        const auto address = static_cast<uint8_t>(table::integer(d, "address", at, 0, kMaxAddress, std::nullopt));
        // Looked up in the set being built, not in devices_, so a section may reuse addresses of
        // the devices it replaces.
        if (devices[ch].count(address))
            table::fail(at, "address " + std::to_string(address) + " already taken on channel " + std::to_string(ch),
                        *d.get("address"));
        SmbusDevice dev;
        dev.plain = static_cast<uint8_t>(table::integer(d, "plain", at, 0, 0xFF, 0));
        dev.require_pec = table::boolean(d, "require_pec", at, false);
        dev.corrupt_pec = table::boolean(d, "corrupt_pec", at, false);
        dev.alert = table::boolean(d, "alert", at, false);
        table::tables(d, "registers", at, [&](const toml::table& t, const std::string& rat, size_t) {
            std::optional<uint8_t> ext;
            SmbusRegister reg = read_register(t, rat, ext);
            const auto command = static_cast<uint8_t>(table::integer(t, "command", rat, 0, 0xFF, std::nullopt));
            // Plain and extended registers live in separate maps, so one command code may appear
            // once as a plain register and once under each extension. emplace does not overwrite,
            // and its flag reveals a duplicate.
            const bool fresh = ext ? dev.ext_registers.emplace(std::make_pair(*ext, command), std::move(reg)).second
                                   : dev.registers.emplace(command, std::move(reg)).second;
            if (!fresh) table::fail(rat, "command " + std::to_string(command) + " defined twice", *t.get("command"));
        });
        devices[ch].emplace(address, std::move(dev));
    });
    // Replaces the devices of both channels, including those from add_device. Channel setup,
    // control levels and the log are kept.
    devices_ = std::move(devices);
}

}  // namespace pelbin::sim
