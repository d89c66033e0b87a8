// Feeds arbitrary IN transfers to the library's internal message readers
// (usb_driver.h) and to the reply readers the families build on
// (family_call.h). Whatever the adapter sends, a reader must not crash, hang
// or write outside its destination: each destination is followed by a guard
// area that must stay untouched, the count a reader reports stored is the
// payload cut to the destination (never more than it holds), and the bytes
// it stored are the ones the adapter sent at the place the frame puts them.
//
// Input: byte 0 picks the call (low 6 bits; bit 6 a null destination where a
// reader accepts one, bit 7 a single read attempt for the family readers),
// bytes 1-2 and 3-4 two little-endian parameters P and Q (capacity, expected
// size, length, time-out); the rest is a sequence of IN transfers, each a
// 2-byte little-endian length and its bytes. The command call's transfers go
// to interrupt IN, every other call's to bulk IN. A length of 0xFFF0 + k
// stands for a transfer fault instead, with one argument byte (see
// add_fault). Once a fault is in play the adapter's bytes no longer map to
// reads one to one, and only the bounds are checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "family_call.h"
#include "pelbin_sim/sim.h"
#include "usb_driver.h"

namespace sim = pelbin::sim;

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;
constexpr int32_t kDev = 0;
constexpr uint16_t kFaultMark = 0xFFF0;

// False once a fault was injected: the checks of what arrived where are off.
bool exact = true;

void require(bool ok) {
    if (!ok) std::abort();
}

struct Guarded {
    explicit Guarded(int32_t n) : size(n > 0 ? static_cast<size_t>(n) : 0), bytes(size + kGuard, kFill) {}
    uint8_t* data() { return bytes.data(); }
    void check() const {
        for (size_t i = size; i < bytes.size(); ++i) require(bytes[i] == kFill);
    }
    // The first n bytes are those of `from` starting at `offset`.
    void check_copy(int32_t n, const std::vector<std::vector<uint8_t>>& in, size_t which, size_t offset) const {
        require(n <= 0 || static_cast<size_t>(n) <= size);
        if (n <= 0 || !exact) return;
        require(which < in.size());
        const std::vector<uint8_t>& from = in[which];
        require(offset + static_cast<size_t>(n) <= from.size());
        require(std::memcmp(bytes.data(), from.data() + offset, static_cast<size_t>(n)) == 0);
    }
    size_t size;
    std::vector<uint8_t> bytes;
};

void setup() {
    sim::reset();
    sim::add_adapter({});
    KX_EnumBoard(1);
    sim::set_silent(0, true);
    sim::set_logging(false);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A reply header the reader decoded matches the first 7 bytes it was sent.
void check_header(const S_MSG& msg, const std::vector<std::vector<uint8_t>>& in) {
    if (!exact) return;
    require(!in.empty() && in[0].size() >= static_cast<size_t>(MSG_HEADER_SIZE));
    require(msg.message == static_cast<int32_t>(get_be32(in[0].data())));
    require(static_cast<int>(msg.status) == in[0][4]);
    require(msg.size == get_be16(in[0].data() + 5));
}

// The most payload a reader of this kind delivers: a padded reply 505
// bytes, a sized one the expected size, a split one 65535.
int32_t reader_limit(family::ReplyKind kind, int32_t expected) {
    switch (kind) {
        case family::ReplyKind::Padded: return MSG_PADDED_PAYLOAD_MAX;
        case family::ReplyKind::Sized: return expected;
        default: return MSG_SPLIT_PAYLOAD_MAX;
    }
}

// A reply that fits is stored whole; a longer one fills the room there is.
void check_stored(int32_t stored, int32_t announced, int32_t limit, int32_t capacity) {
    const int32_t room = std::min(limit, std::max(capacity, 0));
    if (announced > room)
        require(stored == room);
    else
        require(stored == announced);
}

// Where a reply's payload arrived: split replies in the transfer after the
// header, the others in the same transfer after it.
void check_payload(const Guarded& dest, int32_t stored, family::ReplyKind kind,
                   const std::vector<std::vector<uint8_t>>& in) {
    if (kind == family::ReplyKind::Split)
        dest.check_copy(stored, in, 1, 0);
    else
        dest.check_copy(stored, in, 0, MSG_HEADER_SIZE);
}

// A reader of the S_MSG family with a destination of `capacity` bytes.
template <class Reader>
void sized_read(Reader read, family::ReplyKind kind, int32_t capacity, int32_t expected, bool null_dest,
                const std::vector<std::vector<uint8_t>>& in) {
    Guarded dest(capacity);
    S_MSG msg = {};
    msg.size = expected;
    msg.lParam = null_dest ? nullptr : dest.data();
    int32_t stored = -12345;
    const uint8_t failed = read(kDev, &msg, capacity, &stored);
    dest.check();
    require(stored >= 0 && stored <= std::max(capacity, 0));
    if (failed != 0 || null_dest) {
        require(stored == 0);
        return;
    }
    check_header(msg, in);
    check_stored(stored, msg.size, reader_limit(kind, expected), capacity);
    check_payload(dest, stored, kind, in);
}

void check_status(MSG_STATE got, const std::vector<std::vector<uint8_t>>& in) {
    if (exact) require(got == (!in.empty() && !in[0].empty() ? static_cast<MSG_STATE>(in[0][0]) : MSG_NO_STATE));
}

// Fault k (0 .. 15) with argument byte a on the call's IN endpoint, or with
// k & 8 on its OUT endpoint.
void add_fault(unsigned k, uint8_t a, bool command) {
    sim::Fault f;
    const bool out = (k & 8) != 0;
    f.endpoint = command ? (out ? sim::Endpoint::IntOut : sim::Endpoint::IntIn)
                         : (out ? sim::Endpoint::BulkOut : sim::Endpoint::BulkIn);
    f.count = 1 + (a & 3);
    switch ((k & 7) % 6) {
        case 0: f.kind = sim::FaultKind::Timeout; break;
        case 1: f.kind = sim::FaultKind::IoError; break;
        case 2: f.kind = sim::FaultKind::Error; f.arg = sim::kErrNoDevice; break;
        case 3: f.kind = sim::FaultKind::Error; f.arg = -1 - a; break;
        case 4: f.kind = sim::FaultKind::Short; f.arg = a * 4; f.count = 1; break;
        default:
            f.kind = out ? sim::FaultKind::Short : sim::FaultKind::Long;
            f.arg = a;
            f.count = 1;
            break;
    }
    sim::inject(0, f);
    exact = false;
}

void execute_command(uint16_t p, uint16_t q, bool null_result, const std::vector<std::vector<uint8_t>>& in) {
    static const KX_CMD_ENUM cmds[] = {KX_CMD_NONE, KX_CMD_GET_PELBIN_VN, KX_CMD_CAN_GET_DATA_FLAG};
    Guarded result(8);
    const int32_t parameter = static_cast<int32_t>((static_cast<uint32_t>(q) << 16) | p);
    const int32_t rc = KX_ExecuteCommand(cmds[p % 3], parameter, kDev, null_result ? nullptr : result.data());
    result.check();
    // The answer is the first of the reads that brought 8 bytes (a longer
    // transfer is cut to 8); queued transfers come ahead of the adapter's own.
    for (size_t i = 0; exact && i < in.size() && i < static_cast<size_t>(KX_COMMAND_READS); ++i) {
        if (in[i].size() < 8) continue;
        require(rc == 0);
        if (!null_result) result.check_copy(8, in, i, 0);
        return;
    }
    if (rc != 0 || null_result)
        for (size_t i = 0; i < 8; ++i) require(result.bytes[i] == kFill);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    setup();
    const unsigned call = (data[0] & 0x3F) % 12;
    const bool null_dest = (data[0] & 0x40) != 0;
    const family::Attempts attempts = (data[0] & 0x80) != 0 ? family::Attempts::Once : family::Attempts::Retried;
    const uint16_t p = le16(data + 1);
    const uint16_t q = le16(data + 3);
    // Capacities from -16 (none) up to beyond the largest payload; expected
    // sizes a little past both ends of 0 .. 505; lengths up to beyond the
    // frame buffer; time-outs of either sign.
    const int32_t capacity = static_cast<int32_t>(p) - 16;
    const int32_t expected = static_cast<int32_t>((q >> 2) % 516) - 5;
    const int32_t length = static_cast<int32_t>(p) * 2 - 16 + (q & 1);
    const int timeout = static_cast<int16_t>(q);

    const bool command = call == 8;
    const sim::Endpoint ep = command ? sim::Endpoint::IntIn : sim::Endpoint::BulkIn;
    std::vector<std::vector<uint8_t>> in;
    exact = true;
    for (size_t i = 5; i + 2 <= size;) {
        size_t n = le16(data + i);
        i += 2;
        if (n >= kFaultMark) {
            if (i < size) add_fault(static_cast<unsigned>(n - kFaultMark), data[i++], command);
            continue;
        }
        n = std::min(n, size - i);
        in.emplace_back(data + i, data + i + n);
        sim::queue_in(0, ep, in.back());
        i += n;
    }

    switch (call) {
        case 0:
            sized_read([](int32_t d, S_MSG* m, int32_t c, int32_t* s) { return USB_GetMsg(d, m, c, s); },
                       family::ReplyKind::Padded, capacity, expected, null_dest, in);
            break;
        case 1:
            sized_read([](int32_t d, S_MSG* m, int32_t c, int32_t* s) { return USB_GetMsgWithSize(d, m, c, s); },
                       family::ReplyKind::Sized, capacity, expected, null_dest, in);
            break;
        case 2:
            sized_read([](int32_t d, S_MSG* m, int32_t c, int32_t* s) { return USB_GetMsgEx(d, m, c, s); },
                       family::ReplyKind::Split, capacity, expected, null_dest, in);
            break;
        case 3: {
            Guarded dest(MSG_PADDED_PAYLOAD_MAX);
            S_MSG msg = {};
            msg.lParam = dest.data();
            if (USB_GetMsg(kDev, &msg) == 0) check_header(msg, in);
            dest.check();
            break;
        }
        case 4: {
            Guarded dest(expected);
            S_MSG msg = {};
            msg.size = expected;
            msg.lParam = dest.data();
            if (USB_GetMsgWithSize(kDev, &msg) == 0) check_header(msg, in);
            dest.check();
            break;
        }
        case 5: {
            Guarded dest(MSG_SPLIT_PAYLOAD_MAX);
            S_MSG msg = {};
            msg.lParam = dest.data();
            if (USB_GetMsgEx(kDev, &msg) == 0) check_header(msg, in);
            dest.check();
            break;
        }
        case 6:
            check_status(USB_GetStatus(kDev), in);
            break;
        case 7:
            check_status(USB_GetStatusWithTimeOut(kDev, timeout), in);
            break;
        case 8:
            execute_command(p, q, null_dest, in);
            break;
        case 9: {
            static const family::ReplyKind kinds[] = {family::ReplyKind::Padded, family::ReplyKind::Sized,
                                                      family::ReplyKind::Split, family::ReplyKind::Padded};
            const family::ReplyKind kind = kinds[q & 3];
            Guarded dest(capacity);
            family::Reply reply;
            reply.stored = -12345;
            const int32_t rc =
                family::read_reply(kDev, kind, null_dest ? nullptr : dest.data(), capacity, &reply, expected);
            dest.check();
            require(rc == ERR_SUCCESS || rc == ERR_USB_READ);
            if (rc != ERR_SUCCESS) break;
            if (null_dest) {
                require(reply.stored == 0);
                break;
            }
            S_MSG header = {};
            header.message = reply.message;
            header.status = reply.status;
            header.size = reply.size;
            check_header(header, in);
            check_stored(reply.stored, reply.size, reader_limit(kind, expected), capacity);
            check_payload(dest, reply.stored, kind, in);
            break;
        }
        case 10: {
            Guarded dest(length);
            const int32_t got = family::read_frame_data(kDev, dest.data(), length, timeout, attempts);
            dest.check();
            require(got == ERR_USB_READ || (got >= 0 && got <= length));
            dest.check_copy(got, in, 0, MSG_HEADER_SIZE);
            // The data bytes of a frame that came are stored; lengths beyond
            // the read buffer may be refused.
            if (exact && length >= 0 && length <= MSG_FRAME_BUFFER_SIZE - MSG_HEADER_SIZE) {
                if (!in.empty() && in[0].size() >= static_cast<size_t>(MSG_HEADER_SIZE))
                    require(got == std::min(static_cast<int32_t>(in[0].size()) - MSG_HEADER_SIZE, length));
                else
                    require(got == ERR_USB_READ);
            }
            break;
        }
        default: {
            Guarded dest(length);
            const int32_t got = family::read_raw(kDev, dest.data(), length, timeout, attempts);
            dest.check();
            require(got <= std::max(length, 0));
            dest.check_copy(got, in, 0, 0);
            if (exact) {
                if (length >= 0 && !in.empty())
                    require(got == std::min(static_cast<int32_t>(in[0].size()), length));
                else
                    require(got < 0);
            }
            break;
        }
    }
    return 0;
}
