// CAN family of the simulated adapter (see can_model.h).
//
// What the adapter answers, by request identifier. Payload offsets; "ch"
// is a wire channel number, 1 or 2. A status is one byte on bulk IN: 41
// set up / 42 refused, 43 written / 44 write refused.
//
//   0x0B00  set up a channel: 0 ch, 1 TTCM, 2 ABOM, 3 AWUM, 4 NART, 5 RFLM,
//           6 TXFP, 7 mode (0 normal, 1 loopback, 2 silent, 3 silent
//           loopback), 8 SJW (0..3), 9 BS1 (0..15), 10 BS2 (0..7), 11-12
//           prescaler (1..1024, big-endian), 13 relay. 14 bytes. SJW, BS1
//           and BS2 come minus one: the bit takes 3 + BS1 + BS2 time quanta
//           of prescaler / 36 MHz. The setup empties the receive buffer
//           and leaves every filter bank of the channel inactive.  41 / 42
//   0x0B02  filter bank: 0 ch, 1 bank (0..13 for channel 1, 14..27 for
//           channel 2), 2 mode (0 mask, other list), 3 scale, 4-5 id high,
//           6-7 id low, 8-9 mask high, 10-11 mask low, 12-13 FIFO, 14
//           activation (non-zero: active); big-endian. 15 bytes.  41 / 42
//   0x0B04, 0x0B0C  frame write: packed frames, one after the other. Byte 0
//           bits 7-4 length code (above 8: 8), bit 3 extended, bit 2
//           remote, bits 1-0 ch; then the identifier little-endian, 2 bytes
//           (standard) or 4 (extended); then as many data bytes as the
//           length code says, remote frames included (their bytes are
//           dropped). The packet number (frames the host could not fit) is
//           not looked at. A payload that does not parse, or a frame for a
//           channel not set up, refuses the whole write.       43 / 44
//   0x0B08  frame count: 0 ch. One status byte: 0 when the receive buffer
//           is empty (or ch is no channel), else the number of frames
//           waiting, 255 at most.
//   0x0B06  frame read: 0 ch. One transfer: the 7-byte header 0x0B07,
//           status 45, payload size (big-endian), then the oldest
//           received records, as many whole ones as fit 10233 bytes, which
//           leave the buffer. Nothing waiting (or no channel): status 46
//           and size 0. A record: byte 0 as in a write (channel bits: the
//           receiving channel), the identifier little-endian (2 or 4
//           bytes), the time stamp little-endian in 4 bytes (bench time /
//           100 us, the low 32 bits), and the data bytes (none for a
//           remote frame).
//   0x0B0E  status: 0 ch. A 25-byte reply: header 0x0B0F, status 50, size
//           18, then 0-1 free receive slots (big-endian, 65535 at most),
//           2-5 ESR, 6-9 TSR (big-endian), 10 error interrupt, 11
//           arbitration-lost capture, 12 error-code capture, 13 error
//           warning limit, 14 mode register, 15 receive error counter, 16
//           status register, 17 transmit error counter. ch not 1 or 2:
//           status 51 and 18 zero bytes.
//   0x0B12  channel reset: 0 ch. Empties the receive buffer. 41 / 42
//
// On the bus: a channel in mode 0 or 1 puts its frames on its bus at its
// rate; every other channel there at that rate in mode 0 or 2 receives
// them through its filter banks. Loopback modes (1, 3) hear only their own
// transmitter: their frames come back to their own receive buffer through
// the filters, and nothing from the bus reaches them. A silent channel
// (2, 3) sends nothing out. A channel whose scripted ESR says bus-off
// sends nothing at all (the write is still accepted). Acknowledgement is
// not modelled: a frame with nobody listening is carried all the same.
//
// A filter bank compares the frame word W = high << 16 | low, with high =
// (S & 0x7FF) << 5 | E >> 13 and low = (E & 0x1FFF) << 3 | IDE << 2 | RTR
// << 1 (S the 11-bit part, E the 18-bit extension, 0 for standard frames),
// with the bank's id word I and mask word M, bit 0 left out: mask mode
// passes W & M == I & M, list mode passes W == I or W == M. A frame enters
// when an active bank of the channel passes it, or when the channel has no
// active bank.
#include "can_model.h"

#include "can_boot_node.h"

#include "bench_table.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "pelbin_sim/sim.h"

namespace pelbin::sim {

using namespace table;
namespace {

// Request identifiers.
constexpr uint32_t kMsgInit = 0x0B00;
constexpr uint32_t kMsgFilter = 0x0B02;
constexpr uint32_t kMsgWrite = 0x0B04;
constexpr uint32_t kMsgRead = 0x0B06;
constexpr uint32_t kMsgReadReply = 0x0B07;
constexpr uint32_t kMsgCount = 0x0B08;
constexpr uint32_t kMsgWriteEx = 0x0B0C;
constexpr uint32_t kMsgStatus = 0x0B0E;
constexpr uint32_t kMsgStatusReply = 0x0B0F;
constexpr uint32_t kMsgReset = 0x0B12;

// Status values.
constexpr uint8_t kInitOk = 41;
constexpr uint8_t kInitError = 42;
constexpr uint8_t kWriteOk = 43;
constexpr uint8_t kWriteError = 44;
constexpr uint8_t kReadOk = 45;
constexpr uint8_t kReadEmpty = 46;
constexpr uint8_t kStatusOk = 50;
constexpr uint8_t kStatusError = 51;

constexpr uint32_t kEsrBusOff = 0x04;

uint16_t be16(const std::vector<uint8_t>& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
void put_be16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    put_be16(b, v >> 16);
    put_be16(b, v);
}
void put_le(std::vector<uint8_t>& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool is_channel(int ch) { return ch == 1 || ch == 2; }
void check_channel(int ch) {
    if (!is_channel(ch)) throw std::invalid_argument("pelbin-sim: CAN channel must be 1 or 2");
}

// A frame as the bus carries it: identifier cut to its width, data frames
// with as many bytes as their length code, remote frames without data.
void check_frame(CanFrame& f) {
    if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu))
        throw std::invalid_argument("pelbin-sim: CAN identifier too wide for its type");
    if (f.remote) {
        if (f.dlc > 8) throw std::invalid_argument("pelbin-sim: CAN length code above 8");
        f.data.clear();
    } else {
        if (f.data.size() > 8) throw std::invalid_argument("pelbin-sim: more than 8 CAN data bytes");
        f.dlc = static_cast<uint8_t>(f.data.size());
    }
}

// ---- bus registry ------------------------------------------------------------

struct BusRecord {
    CanBusEntry entry;
    const CanModel* owner = nullptr;  // the entry goes with this model
};

struct Registry {
    std::vector<CanModel*> models;  // in the order they were made
    std::deque<BusRecord> log;
};

// Never destroyed: models of the bench outlive static destruction order.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::string node_bus(CanModel& m, const CanModel::NodeState& n) {
    return n.node.bus.empty() ? m.bus(1) : n.node.bus;
}

std::string listener_bus(CanModel& m, const CanListener& l) { return l.bus().empty() ? m.bus(1) : l.bus(); }

bool rate_matches(uint32_t a, uint32_t b) { return a == 0 || b == 0 || a == b; }

// Where a frame came from, so that it does not come back there.
struct Origin {
    const CanModel* model = nullptr;
    int channel = 0;
    const CanModel::NodeState* node = nullptr;
    const CanListener* listener = nullptr;
};

void carry(const std::string& bus, const std::string& sender, uint32_t rate, const CanFrame& f, uint64_t at,
           const CanModel* owner, const Origin& from, int depth) {
    if (bus.empty()) return;
    Registry& r = registry();
    r.log.push_back({CanBusEntry{at, bus, sender, rate, f}, owner});
    while (r.log.size() > CanModel::kLogKept) r.log.pop_front();

    for (CanModel* m : r.models) {
        for (int ch = 1; ch <= CanModel::kChannels; ++ch) {
            if (m == from.model && ch == from.channel) continue;
            const CanModel::Channel& c = m->channel_ref(ch);
            if (!c.config.initialised || (c.config.mode != 0 && c.config.mode != 2)) continue;
            if (m->bus(ch) != bus || !rate_matches(rate, c.config.rate)) continue;
            m->deliver(ch, f, at);
        }
    }
    if (depth >= CanModel::kMaxReplyDepth) return;
    struct Reply {
        CanModel* model;
        CanNode node;
        const CanModel::NodeState* state;
    };
    std::vector<Reply> replies;
    for (CanModel* m : r.models)
        for (const CanModel::NodeState& n : m->node_states())
            if (&n != from.node && n.node.reply_to && *n.node.reply_to == f.id &&
                n.node.reply_extended == f.extended && rate_matches(rate, n.node.rate) && node_bus(*m, n) == bus)
                replies.push_back({m, n.node, &n});
    // Every listener hears the frame before any answer is carried, so that
    // none hears an answer ahead of the frame it answers.
    struct Answer {
        CanModel* model;
        const CanListener* listener;
        uint32_t rate;
        std::vector<CanFrame> frames;
    };
    std::vector<Answer> answers;
    for (CanModel* m : r.models)
        for (const std::unique_ptr<CanListener>& l : m->listeners()) {
            if (l.get() == from.listener || !rate_matches(rate, l->rate()) || listener_bus(*m, *l) != bus) continue;
            std::vector<CanFrame> frames = l->hear(f, at);
            if (!frames.empty()) answers.push_back({m, l.get(), l->rate(), std::move(frames)});
        }
    for (const Reply& rep : replies)
        carry(bus, "node:" + rep.node.name, rep.node.rate, rep.node.frame, at, rep.model, Origin{nullptr, 0, rep.state},
              depth + 1);
    for (Answer& a : answers)
        for (CanFrame& out : a.frames) {
            check_frame(out);
            carry(bus, "node:" + a.listener->name(), a.rate, out, at, a.model, Origin{nullptr, 0, nullptr, a.listener},
                  depth + 1);
        }
}

// Carries every periodic node frame and every held-back listener answer due
// on the bus by now, in time order.
void catch_up(const std::string& bus, uint64_t now) {
    if (bus.empty()) return;
    struct Due {
        uint64_t at;
        size_t order;
        CanModel* model;
        CanModel::NodeState* state;  // or
        CanListener* listener;
    };
    std::vector<Due> due;
    size_t order = 0;
    for (CanModel* m : registry().models) {
        for (CanModel::NodeState& n : m->node_states()) {
            ++order;
            const uint64_t period = n.node.period_us;
            if (period == 0 || node_bus(*m, n) != bus) continue;
            if (n.next_us == 0) {
                n.next_us = (now / period + 1) * period;
                continue;
            }
            if (n.next_us > now) continue;
            const uint64_t count = (now - n.next_us) / period + 1;
            if (count > CanModel::kMaxNodeCatchUp) n.next_us += (count - CanModel::kMaxNodeCatchUp) * period;
            for (; n.next_us <= now; n.next_us += period) due.push_back({n.next_us, order, m, &n, nullptr});
        }
        for (const std::unique_ptr<CanListener>& l : m->listeners()) {
            ++order;
            const std::optional<uint64_t> at = l->next_due();
            if (at && *at <= now && listener_bus(*m, *l) == bus) due.push_back({*at, order, m, nullptr, l.get()});
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    for (const Due& d : due) {
        if (d.state) {
            carry(bus, "node:" + d.state->node.name, d.state->node.rate, d.state->node.frame, d.at, d.model,
                  Origin{nullptr, 0, d.state}, 0);
            continue;
        }
        for (CanFrame& out : d.listener->take_due(d.at)) {
            check_frame(out);
            carry(bus, "node:" + d.listener->name(), d.listener->rate(), out, d.at, d.model,
                  Origin{nullptr, 0, nullptr, d.listener}, 0);
        }
    }
}

void catch_up_model(const CanModel& m, uint64_t now) {
    const std::string b1 = m.bus(1), b2 = m.bus(2);
    catch_up(b1, now);
    if (b2 != b1) catch_up(b2, now);
    for (const CanModel::NodeState& n : const_cast<CanModel&>(m).node_states()) {
        if (!n.node.bus.empty() && n.node.bus != b1 && n.node.bus != b2) catch_up(n.node.bus, now);
    }
    for (const std::unique_ptr<CanListener>& l : const_cast<CanModel&>(m).listeners()) {
        if (!l->bus().empty() && l->bus() != b1 && l->bus() != b2) catch_up(l->bus(), now);
    }
}

}  // namespace

uint32_t can_filter_word(const CanFrame& f) {
    const uint32_t s = f.extended ? (f.id >> 18) & 0x7FF : f.id & 0x7FF;
    const uint32_t e = f.extended ? f.id & 0x3FFFF : 0;
    const uint32_t high = s << 5 | e >> 13;
    const uint32_t low = (e & 0x1FFF) << 3 | uint32_t{f.extended} << 2 | uint32_t{f.remote} << 1;
    return high << 16 | low;
}

// ---- model -----------------------------------------------------------------------

CanModel::CanModel() {
    auto lock = bench_lock();
    registry().models.push_back(this);
}

CanModel::~CanModel() {
    auto lock = bench_lock();
    Registry& r = registry();
    r.models.erase(std::remove(r.models.begin(), r.models.end(), this), r.models.end());
    std::erase_if(r.log, [this](const BusRecord& e) { return e.owner == this; });
}

bool CanModel::handles(uint32_t message) const {
    switch (message) {
        case kMsgInit:
        case kMsgFilter:
        case kMsgWrite:
        case kMsgRead:
        case kMsgCount:
        case kMsgWriteEx:
        case kMsgStatus:
        case kMsgReset:
            return true;
        default:
            return false;
    }
}

void CanModel::on_frame(AdapterPort& port, const Frame& frame) {
    adapter_ = port.id();
    catch_up_model(*this, port.now_us());
    const std::vector<uint8_t>& p = frame.payload;
    switch (frame.message) {
        case kMsgInit: on_init(port, p); break;
        case kMsgFilter: on_filter(port, p); break;
        case kMsgWrite:
        case kMsgWriteEx: on_write(port, p); break;
        case kMsgCount: on_count(port, p); break;
        case kMsgRead: on_read(port, p); break;
        case kMsgStatus: on_status(port, p); break;
        case kMsgReset: on_channel_reset(port, p); break;
        default: break;
    }
}

void CanModel::on_reset(AdapterPort& port) {
    adapter_ = port.id();
    for (int ch = 1; ch <= kChannels; ++ch) {
        Channel& c = channel_ref(ch);
        c = Channel{};
        c.regs = initial_regs_[ch - 1];
    }
    banks_ = {};
}

CanModel::Channel& CanModel::channel_ref(int channel) {
    check_channel(channel);
    return channels_[channel - 1];
}

const CanModel::Channel& CanModel::channel_ref(int channel) const {
    check_channel(channel);
    return channels_[channel - 1];
}

std::string CanModel::sender_name(int channel) const {
    return "adapter" + std::to_string(adapter_) + ".can" + std::to_string(channel);
}

std::string CanModel::bus(int channel) const {
    check_channel(channel);
    if (!bus_[channel - 1].empty()) return bus_[channel - 1];
    return adapter_ < 0 ? std::string() : "adapter" + std::to_string(adapter_);
}

bool CanModel::accepts(int channel, const CanFrame& f) const {
    const uint32_t w = can_filter_word(f) & ~1u;
    bool any = false;
    for (int i = 0; i < kBanksPerChannel; ++i) {
        const CanFilterBank& b = banks_[(channel - 1) * kBanksPerChannel + i];
        if (!b.active) continue;
        any = true;
        const uint32_t id = (uint32_t{b.id_high} << 16 | b.id_low) & ~1u;
        const uint32_t mask = (uint32_t{b.mask_high} << 16 | b.mask_low) & ~1u;
        if (b.mode == 0 ? (w & mask) == (id & mask) : (w == id || w == mask)) return true;
    }
    return !any;
}

bool CanModel::deliver(int channel, const CanFrame& frame, uint64_t at_us) {
    Channel& c = channel_ref(channel);
    if (!c.config.initialised || !accepts(channel, frame)) return false;
    if (c.rx.size() >= rx_buffer_) {
        ++c.overruns;
        return false;
    }
    c.rx.push_back({frame, at_us});
    return true;
}

void CanModel::clear_channel(int channel) {
    for (int i = 0; i < kBanksPerChannel; ++i) banks_[(channel - 1) * kBanksPerChannel + i] = CanFilterBank{};
}

// ---- requests ----------------------------------------------------------------------

void CanModel::on_init(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 14 || !is_channel(p[0])) return port.send_status(kInitError);
    for (size_t i = 1; i <= 6; ++i)
        if (p[i] > 1) return port.send_status(kInitError);
    const uint16_t prescaler = be16(p, 11);
    if (p[7] > 3 || p[8] > 3 || p[9] > 15 || p[10] > 7 || prescaler < 1 || prescaler > 1024)
        return port.send_status(kInitError);
    const int ch = p[0];
    Channel& c = channel_ref(ch);
    CanChannelConfig cfg;
    cfg.initialised = true;
    cfg.ttcm = p[1];
    cfg.abom = p[2];
    cfg.awum = p[3];
    cfg.nart = p[4];
    cfg.rflm = p[5];
    cfg.txfp = p[6];
    cfg.mode = p[7];
    cfg.sjw = p[8];
    cfg.bs1 = p[9];
    cfg.bs2 = p[10];
    cfg.prescaler = prescaler;
    const uint32_t clocks = uint32_t{prescaler} * (3u + cfg.bs1 + cfg.bs2);
    cfg.rate = (kClockHz + clocks / 2) / clocks;
    cfg.relay = p[13];
    cfg.init_us = port.now_us();
    c.config = cfg;
    c.rx.clear();
    c.overruns = 0;
    c.regs.reg_mode = cfg.mode;
    clear_channel(ch);
    port.send_status(kInitOk);
}

void CanModel::on_filter(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 15 || !is_channel(p[0])) return port.send_status(kInitError);
    const int ch = p[0];
    const int first = (ch - 1) * kBanksPerChannel;
    if (p[1] < first || p[1] >= first + kBanksPerChannel) return port.send_status(kInitError);
    CanFilterBank& b = banks_[p[1]];
    b.mode = p[2];
    b.scale = p[3];
    b.id_high = be16(p, 4);
    b.id_low = be16(p, 6);
    b.mask_high = be16(p, 8);
    b.mask_low = be16(p, 10);
    b.fifo = be16(p, 12);
    b.active = p[14] != 0;
    port.send_status(kInitOk);
}

void CanModel::on_write(AdapterPort& port, const std::vector<uint8_t>& p) {
    struct Out {
        int channel;
        CanFrame frame;
    };
    std::vector<Out> out;
    for (size_t at = 0; at < p.size();) {
        const uint8_t head = p[at];
        const int ch = head & 3;
        CanFrame f;
        f.dlc = std::min<uint8_t>(static_cast<uint8_t>(head >> 4), 8);
        f.extended = (head & 0x08) != 0;
        f.remote = (head & 0x04) != 0;
        const size_t id_bytes = f.extended ? 4 : 2;
        if (at + 1 + id_bytes + f.dlc > p.size() || !is_channel(ch) || !channel_ref(ch).config.initialised)
            return port.send_status(kWriteError);
        uint32_t id = 0;
        for (size_t i = 0; i < id_bytes; ++i) id |= uint32_t{p[at + 1 + i]} << (8 * i);
        f.id = id & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
        const auto data = p.begin() + static_cast<std::ptrdiff_t>(at + 1 + id_bytes);
        if (!f.remote) f.data.assign(data, data + f.dlc);
        at += 1 + id_bytes + f.dlc;
        out.push_back({ch, std::move(f)});
    }
    const uint64_t now = port.now_us();
    for (const Out& o : out) {
        Channel& c = channel_ref(o.channel);
        if (c.regs.esr & kEsrBusOff) continue;
        const uint8_t mode = c.config.mode;
        if (mode == 0 || mode == 1)
            carry(bus(o.channel), sender_name(o.channel), c.config.rate, o.frame, now, this,
                  Origin{this, o.channel, nullptr}, 0);
        if (mode == 1 || mode == 3) deliver(o.channel, o.frame, now);
    }
    port.send_status(kWriteOk);
}

void CanModel::on_count(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 1 || !is_channel(p[0])) return port.send_status(0);
    const size_t n = channel_ref(p[0]).rx.size();
    port.send_status(static_cast<uint8_t>(std::min<size_t>(n, 255)));
}

void CanModel::on_read(AdapterPort& port, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> records;
    if (p.size() == 1 && is_channel(p[0])) {
        const int ch = p[0];
        std::deque<CanReceived>& rx = channel_ref(ch).rx;
        while (!rx.empty()) {
            const CanReceived& r = rx.front();
            const CanFrame& f = r.frame;
            const size_t size = (f.extended ? 9 : 7) + (f.remote ? 0 : f.data.size());
            if (records.size() + size > kReadPayload) break;
            records.push_back(static_cast<uint8_t>(f.dlc << 4 | uint8_t{f.extended} << 3 | uint8_t{f.remote} << 2 | ch));
            put_le(records, f.id, f.extended ? 4 : 2);
            put_le(records, static_cast<uint32_t>(r.time_us / 100), 4);
            if (!f.remote) records.insert(records.end(), f.data.begin(), f.data.end());
            rx.pop_front();
        }
    }
    std::vector<uint8_t> reply;
    put_be32(reply, kMsgReadReply);
    reply.push_back(records.empty() ? kReadEmpty : kReadOk);
    put_be16(reply, static_cast<uint32_t>(records.size()));
    reply.insert(reply.end(), records.begin(), records.end());
    port.send_raw(std::move(reply));
}

void CanModel::on_status(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 1 || !is_channel(p[0])) return port.send_reply(kMsgStatusReply, kStatusError, std::vector<uint8_t>(18, 0), false);
    const Channel& c = channel_ref(p[0]);
    const CanStatusRegisters& r = c.regs;
    std::vector<uint8_t> b;
    const size_t free_slots = rx_buffer_ > c.rx.size() ? rx_buffer_ - c.rx.size() : 0;
    put_be16(b, static_cast<uint32_t>(std::min<size_t>(free_slots, 0xFFFF)));
    put_be32(b, r.esr);
    put_be32(b, r.tsr);
    for (uint8_t v : {r.err_interrupt, r.al_capture, r.ec_capture, r.ew_limit, r.reg_mode, r.rec, r.reg_status, r.tec})
        b.push_back(v);
    port.send_reply(kMsgStatusReply, kStatusOk, b, false);
}

void CanModel::on_channel_reset(AdapterPort& port, const std::vector<uint8_t>& p) {
    if (p.size() != 1 || !is_channel(p[0])) return port.send_status(kInitError);
    channel_ref(p[0]).rx.clear();
    port.send_status(kInitOk);
}

// ---- test-facing -----------------------------------------------------------------------

void CanModel::set_bus(const std::string& name) {
    auto lock = bench_lock();
    bus_ = {name, name};
}

void CanModel::set_bus(int channel, const std::string& name) {
    auto lock = bench_lock();
    check_channel(channel);
    bus_[channel - 1] = name;
}

size_t CanModel::rx_buffer() const {
    auto lock = bench_lock();
    return rx_buffer_;
}

void CanModel::set_rx_buffer(size_t frames) {
    auto lock = bench_lock();
    if (frames < 1 || frames > kMaxRxBuffer) throw std::invalid_argument("pelbin-sim: CAN rx_buffer out of range");
    rx_buffer_ = frames;
}

CanChannelConfig CanModel::channel_config(int channel) const {
    auto lock = bench_lock();
    return channel_ref(channel).config;
}

CanFilterBank CanModel::bank(int bank) const {
    auto lock = bench_lock();
    if (bank < 0 || bank >= kChannels * kBanksPerChannel)
        throw std::invalid_argument("pelbin-sim: CAN filter bank must be 0..27");
    return banks_[static_cast<size_t>(bank)];
}

std::vector<CanReceived> CanModel::pending(int channel) const {
    auto lock = bench_lock();
    check_channel(channel);
    catch_up_model(*this, now_us());
    const auto& rx = channel_ref(channel).rx;
    return {rx.begin(), rx.end()};
}

uint64_t CanModel::overruns(int channel) const {
    auto lock = bench_lock();
    check_channel(channel);
    catch_up_model(*this, now_us());
    return channel_ref(channel).overruns;
}

CanStatusRegisters CanModel::status_registers(int channel) const {
    auto lock = bench_lock();
    return channel_ref(channel).regs;
}

void CanModel::set_status_registers(int channel, const CanStatusRegisters& regs) {
    auto lock = bench_lock();
    channel_ref(channel).regs = regs;
}

namespace {

void apply_error_state(CanStatusRegisters& r, const CanErrorState& s) {
    r.esr = uint32_t{s.rec} << 24 | uint32_t{s.tec} << 16 | uint32_t(s.last_error & 7) << 4 |
            uint32_t{s.bus_off} << 2 | uint32_t{s.passive} << 1 | uint32_t{s.warning};
    r.tsr = 0;
    for (int mb = 0; mb < 3; ++mb)
        if (s.arbitration_lost & (1 << mb)) r.tsr |= 1u << (2 + 8 * mb);
    r.rec = s.rec;
    r.tec = s.tec;
}

}  // namespace

void CanModel::set_error_state(int channel, const CanErrorState& state) {
    auto lock = bench_lock();
    if (state.last_error > 7 || state.arbitration_lost > 7)
        throw std::invalid_argument("pelbin-sim: CAN last error 0..7, arbitration-lost mailboxes 0..7");
    apply_error_state(channel_ref(channel).regs, state);
}

void CanModel::inject_frame(int channel, const CanFrame& frame) {
    auto lock = bench_lock();
    const Channel& c = channel_ref(channel);
    CanFrame f = frame;
    check_frame(f);
    const std::string name = bus(channel);
    const uint64_t now = now_us();
    catch_up(name, now);
    carry(name, "inject", c.config.initialised ? c.config.rate : 0, f, now, this, Origin{}, 0);
}

void CanModel::inject_frame(const std::string& bus, const CanFrame& frame, uint32_t rate) {
    auto lock = bench_lock();
    CanFrame f = frame;
    check_frame(f);
    // The entry goes with the first model on the bus; without one nobody hears it.
    const CanModel* owner = nullptr;
    for (const CanModel* m : registry().models)
        if (m->bus(1) == bus || m->bus(2) == bus) {
            owner = m;
            break;
        }
    if (!owner) return;
    const uint64_t now = now_us();
    catch_up(bus, now);
    carry(bus, "inject", rate, f, now, owner, Origin{}, 0);
}

std::vector<CanBusEntry> CanModel::bus_log(const std::string& bus) {
    auto lock = bench_lock();
    catch_up(bus, now_us());
    std::vector<CanBusEntry> out;
    for (const BusRecord& e : registry().log)
        if (e.entry.bus == bus) out.push_back(e.entry);
    return out;
}

void CanModel::clear_bus_log(const std::string& bus) {
    auto lock = bench_lock();
    std::erase_if(registry().log, [&](const BusRecord& e) { return e.entry.bus == bus; });
}

namespace {

CanNode checked_node(CanNode node) {
    check_frame(node.frame);
    if (node.rate == 0) throw std::invalid_argument("pelbin-sim: CAN node rate must be above 0");
    if (node.reply_to && *node.reply_to > (node.reply_extended ? 0x1FFFFFFFu : 0x7FFu))
        throw std::invalid_argument("pelbin-sim: CAN node reply_to too wide for its type");
    return node;
}

}  // namespace

void CanModel::add_node(CanNode node) {
    auto lock = bench_lock();
    NodeState n{checked_node(std::move(node)), 0};
    if (n.node.name.empty()) n.node.name = "node" + std::to_string(nodes_.size());
    const uint64_t now = now_us();
    const std::string b = node_bus(*this, n);
    catch_up(b, now);  // frames due before the node came are not its own
    if (n.node.period_us) n.next_us = (now / n.node.period_us + 1) * n.node.period_us;
    nodes_.push_back(std::move(n));
}

void CanModel::clear_nodes() {
    auto lock = bench_lock();
    nodes_.clear();
}

std::vector<CanNode> CanModel::nodes() const {
    auto lock = bench_lock();
    std::vector<CanNode> out;
    for (const NodeState& n : nodes_) out.push_back(n.node);
    return out;
}

void CanModel::add_boot_node(CanBootNodeConfig node) {
    auto lock = bench_lock();
    if (node.name.empty()) node.name = "boot" + std::to_string(listeners_.size());
    for (const std::unique_ptr<CanListener>& l : listeners_)
        if (l->name() == node.name) throw std::invalid_argument("pelbin-sim: CAN boot node '" + node.name + "' twice");
    auto boot = std::make_unique<CanBootNode>(std::move(node));
    catch_up(listener_bus(*this, *boot), now_us());  // frames due before the node came are not for it
    listeners_.push_back(std::move(boot));
}

void CanModel::clear_boot_nodes() {
    auto lock = bench_lock();
    listeners_.clear();
}

std::vector<CanBootNodeConfig> CanModel::boot_nodes() const {
    auto lock = bench_lock();
    std::vector<CanBootNodeConfig> out;
    for (const std::unique_ptr<CanListener>& l : listeners_)
        if (const auto* b = dynamic_cast<const CanBootNode*>(l.get())) out.push_back(b->config());
    return out;
}

CanBootNodeState CanModel::boot_node(const std::string& name) const {
    auto lock = bench_lock();
    for (const std::unique_ptr<CanListener>& l : listeners_)
        if (const auto* b = dynamic_cast<const CanBootNode*>(l.get()); b && b->name() == name) return b->state();
    throw std::out_of_range("pelbin-sim: no CAN boot node '" + name + "'");
}

// ---- bench file --------------------------------------------------------------------------

namespace {

CanNode node_from(const toml::table& t, const std::string& where, size_t index) {
    check_keys(t, where, {"name", "bus", "rate", "id", "extended", "remote", "dlc", "data", "period_us",
                          "reply_to", "reply_extended"});
    CanNode n;
    n.name = t.get("name") ? text(*t.get("name"), where, "name") : "node" + std::to_string(index);
    if (const toml::node* b = t.get("bus")) n.bus = text(*b, where, "bus");
    n.rate = static_cast<uint32_t>(integer(t, "rate", where, 1, 10000000, 500000));
    n.frame.extended = boolean(t, "extended", where, false);
    n.frame.remote = boolean(t, "remote", where, false);
    n.frame.id = static_cast<uint32_t>(integer(t, "id", where, 0, n.frame.extended ? 0x1FFFFFFF : 0x7FF, {}));
    if (const toml::node* d = t.get("data")) {
        const toml::array* arr = d->as_array();
        if (!arr || arr->size() > 8) fail(where, "'data' must be an array of at most 8 bytes", *d);
        for (const toml::node& e : *arr) {
            const auto* v = e.as_integer();
            if (!v || v->get() < 0 || v->get() > 255) fail(where, "'data' must be an array of bytes 0..255", e);
            n.frame.data.push_back(static_cast<uint8_t>(v->get()));
        }
        if (n.frame.remote && !arr->empty()) fail(where, "a remote frame carries no 'data' (use 'dlc')", *d);
    }
    if (t.get("dlc") && !n.frame.remote) fail(where, "'dlc' is for remote frames; data frames take the data length", t);
    n.frame.dlc = static_cast<uint8_t>(integer(t, "dlc", where, 0, 8, 0));
    n.period_us = static_cast<uint64_t>(integer(t, "period_us", where, 0, int64_t{1} << 40, 0));
    n.reply_extended = boolean(t, "reply_extended", where, n.frame.extended);
    if (t.get("reply_to"))
        n.reply_to = static_cast<uint32_t>(
            integer(t, "reply_to", where, 0, n.reply_extended ? 0x1FFFFFFF : 0x7FF, {}));
    try {
        return checked_node(std::move(n));
    } catch (const std::invalid_argument& e) {
        fail(where, e.what(), t);
    }
}

std::unique_ptr<CanBootNode> boot_node_from(const toml::table& t, const std::string& where, size_t index) {
    check_keys(t, where, {"name", "bus", "rate", "address", "codes", "flash_base", "flash_size", "version", "type",
                          "silent", "switch_ms"});
    CanBootNodeConfig n;
    n.name = t.get("name") ? text(*t.get("name"), where, "name") : "boot" + std::to_string(index);
    if (const toml::node* b = t.get("bus")) n.bus = text(*b, where, "bus");
    n.rate = static_cast<uint32_t>(integer(t, "rate", where, 1, CanBootNode::kMaxRate, 500000));
    n.address = static_cast<uint32_t>(integer(t, "address", where, 1, 0xFFFF, {}));
    if (const toml::node* c = t.get("codes")) {
        const toml::table* codes = c->as_table();
        if (!codes) fail(where, "'codes' must be a table of command codes", *c);
        const std::string at = where + ".codes";
        check_keys(*codes, at, {"EraseFlash", "WriteBlockFlash", "ReadBlockFlash", "BlockWriteInfo", "BlockReadInfo",
                                "OnlineCheck", "CmdSuccess", "CmdFaild", "SetBaudRate", "ExcuteApp"});
        const auto code = [&](std::string_view key, uint8_t& v) {
            v = static_cast<uint8_t>(integer(*codes, key, at, 0, 15, v));
        };
        CanBootCodes& k = n.codes;
        code("EraseFlash", k.erase_flash);
        code("WriteBlockFlash", k.write_block_flash);
        code("ReadBlockFlash", k.read_block_flash);
        code("BlockWriteInfo", k.block_write_info);
        code("BlockReadInfo", k.block_read_info);
        code("OnlineCheck", k.online_check);
        code("CmdSuccess", k.cmd_success);
        code("CmdFaild", k.cmd_faild);
        code("SetBaudRate", k.set_baud_rate);
        code("ExcuteApp", k.excute_app);
    }
    n.flash_base = static_cast<uint32_t>(integer(t, "flash_base", where, 0, 0xFFFFFFFF, 0x08000000));
    n.flash_size = static_cast<uint32_t>(integer(t, "flash_size", where, 1, CanModel::kMaxBootFlash, 65536));
    n.version = static_cast<uint32_t>(integer(t, "version", where, 0, 0xFFFFFFFF, 0));
    n.type = static_cast<uint32_t>(integer(t, "type", where, 0, 0xFFFFFFFF, 0));
    n.silent = boolean(t, "silent", where, false);
    n.switch_ms = static_cast<uint32_t>(integer(t, "switch_ms", where, 0, 60000, 50));
    try {
        return std::make_unique<CanBootNode>(std::move(n));  // codes used twice, a flash past 32 bits
    } catch (const std::invalid_argument& e) {
        fail(where, e.what(), t);
    }
}

}  // namespace

void CanModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "can";
    check_keys(section, where, {"bus", "rx_buffer", "nodes", "boot_nodes", "status"});
    std::array<std::string, kChannels> buses{};
    if (const toml::node* b = section.get("bus")) {
        if (const toml::array* arr = b->as_array()) {
            if (arr->size() != kChannels) fail(where, "'bus' must be a name or an array of 2 names", *b);
            for (size_t i = 0; i < kChannels; ++i) buses[i] = text((*arr)[i], where, "bus");
        } else {
            buses[0] = buses[1] = text(*b, where, "bus");
        }
    }
    const size_t rx = static_cast<size_t>(
        integer(section, "rx_buffer", where, 1, static_cast<int64_t>(kMaxRxBuffer), static_cast<int64_t>(kDefaultRxBuffer)));
    std::vector<NodeState> nodes;
    tables(section, "nodes", where, [&](const toml::table& t, const std::string& at, size_t i) {
        nodes.push_back({node_from(t, at, i), 0});
    });
    std::vector<std::unique_ptr<CanListener>> listeners;
    tables(section, "boot_nodes", where, [&](const toml::table& t, const std::string& at, size_t i) {
        std::unique_ptr<CanBootNode> n = boot_node_from(t, at, i);
        for (const std::unique_ptr<CanListener>& l : listeners)
            if (l->name() == n->name()) fail(at, "boot node name '" + n->name() + "' used twice", t);
        listeners.push_back(std::move(n));
    });
    std::array<CanStatusRegisters, kChannels> regs{};
    tables(section, "status", where, [&](const toml::table& t, const std::string& at, size_t) {
        check_keys(t, at, {"channel", "warning", "passive", "bus_off", "last_error", "arbitration_lost", "rec", "tec"});
        const int ch = static_cast<int>(integer(t, "channel", at, 1, 2, {}));
        CanErrorState s;
        s.warning = boolean(t, "warning", at, false);
        s.passive = boolean(t, "passive", at, false);
        s.bus_off = boolean(t, "bus_off", at, false);
        s.last_error = static_cast<uint8_t>(integer(t, "last_error", at, 0, 7, 0));
        s.arbitration_lost = static_cast<uint8_t>(integer(t, "arbitration_lost", at, 0, 7, 0));
        s.rec = static_cast<uint8_t>(integer(t, "rec", at, 0, 255, 0));
        s.tec = static_cast<uint8_t>(integer(t, "tec", at, 0, 255, 0));
        apply_error_state(regs[ch - 1], s);
    });
    bus_ = buses;
    rx_buffer_ = rx;
    nodes_ = std::move(nodes);
    listeners_ = std::move(listeners);
    initial_regs_ = regs;
    for (int ch = 1; ch <= kChannels; ++ch) {
        Channel& c = channel_ref(ch);
        const uint8_t mode = c.regs.reg_mode;
        c.regs = regs[ch - 1];
        c.regs.reg_mode = mode;
    }
}

// ---- state file ---------------------------------------------------------------------------
//
//   [[boot_nodes]]
//   name = "main"
//   flash = ["ffff...", ...]          # flash_size bytes from flash_base
//   app_address = 0x08000000          # only when its application was started

void CanModel::save_state(toml::table& out) const {
    auto lock = bench_lock();
    toml::array nodes;
    for (const std::unique_ptr<CanListener>& l : listeners_) {
        const auto* b = dynamic_cast<const CanBootNode*>(l.get());
        if (!b) continue;
        const CanBootNodeState st = b->state();
        toml::table entry;
        entry.insert("name", st.config.name);
        entry.insert("flash", hex_rows(st.flash));
        if (st.app_started) entry.insert("app_address", static_cast<int64_t>(st.app_address));
        nodes.push_back(std::move(entry));
    }
    if (!nodes.empty()) out.insert_or_assign("boot_nodes", std::move(nodes));
}

// Everything is checked before anything changes.
void CanModel::load_state(const toml::table& in) {
    auto lock = bench_lock();
    const std::string where = "can";
    check_keys(in, where, {"boot_nodes"});
    struct Restore {
        CanBootNode* node;
        std::vector<uint8_t> flash;
        std::optional<int64_t> app;
    };
    std::vector<Restore> restore;
    std::vector<std::string> names;
    tables(in, "boot_nodes", where, [&](const toml::table& t, const std::string& at, size_t) {
        check_keys(t, at, {"name", "flash", "app_address"});
        const toml::node* name = t.get("name");
        if (!name) fail(at, "missing 'name'", t);
        const std::string n = text(*name, at, "name");
        if (std::find(names.begin(), names.end(), n) != names.end()) fail(at, "node '" + n + "' is listed twice", t);
        names.push_back(n);
        const toml::node* mem = t.get("flash");
        if (!mem) fail(at, "missing 'flash'", t);
        std::vector<uint8_t> flash = hex_bytes(*mem, at, "flash");
        std::optional<int64_t> app;
        if (t.get("app_address")) app = integer(t, "app_address", at, 0, 0xFFFFFFFF, {});
        for (const std::unique_ptr<CanListener>& l : listeners_) {
            auto* b = dynamic_cast<CanBootNode*>(l.get());
            if (b && b->name() == n && b->config().flash_size == flash.size())
                restore.push_back({b, std::move(flash), app});
        }
    });
    for (Restore& r : restore) r.node->restore(std::move(r.flash), r.app.has_value(), static_cast<uint32_t>(r.app.value_or(0)));
}

}  // namespace pelbin::sim
