// The UART channels; uart_model.h describes what the adapter answers.
#include "uart_model.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "bench_table.h"

namespace pelbin::sim {
namespace {

// Turns the host's UART messages into status codes and replies while keeping one partial transfer
// and one receive queue. Packages gather in partial_ until their countdown ends; complete_transfer
// then lets the configured peer answer into rx_, which the host polls with a read and drains with
// fetches. A line setting must come before the first write because served_ gates the packages,
// while reads and fetches work without one.
constexpr uint32_t kInit = 0x0C00, kWrite = 0x0C02, kRead = 0x0C04, kFetch = 0x0C06;
constexpr uint32_t kFetchReply = 0x0C07;  // the fetch's reply identifier
constexpr uint8_t kInitOk = 51, kInitError = 52;
constexpr uint8_t kWriteOk = 53, kWriteError = 54;
constexpr uint8_t kReadOk = 55, kReadError = 56;
constexpr uint8_t kNoData = 57;
constexpr uint8_t kNothingWaits = 0;  // read status when no byte waits
constexpr size_t kInitSize = 10;

// Does no bounds check, so the caller must make sure that four bytes exist from at on. Bytes 00 01
// C2 00 give 115200. Widening to uint32_t before the shift keeps a top byte of 0x80 or more out of
// the sign bit of int.
uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

}  // namespace

bool UartModel::handles(uint32_t message) const {
    return message == kInit || message == kWrite || message == kRead || message == kFetch;
}

void UartModel::on_frame(AdapterPort& port, const Frame& frame) {
    switch (frame.message) {
        case kInit:
            port.send_status(on_init(frame.payload));
            break;
        case kWrite:
            port.send_status(on_package(frame));
            break;
        case kRead:
            // A read only reports whether bytes wait and takes none from rx_; the fetch removes
            // them.
            if (!frame.payload.empty())
                port.send_status(kReadError);
            else
                port.send_status(rx_.empty() ? kNothingWaits : kReadOk);
            break;
        case kFetch:
            on_fetch(port, frame);
            break;
        default:
            break;
    }
}

void UartModel::on_reset(AdapterPort& /*port*/) {
    // Fills in place so that lines_ keeps one entry per channel. The log of completed transfers
    // and the sequence error count are left alone and survive the reset.
    std::fill(lines_.begin(), lines_.end(), UartLine{});
    served_ = -1;
    in_transfer_ = false;
    partial_ = UartTransfer{};
    rx_.clear();
}

uint8_t UartModel::on_init(const std::vector<uint8_t>& p) {
    // The length check comes first because the fixed offsets below are read unchecked, and every
    // check precedes the first store, so a refused request leaves the old settings in place.
    if (p.size() != kInitSize) return kInitError;
    const uint32_t baud = be32(p, 0);
    const int channel = p[9];
    if (baud == 0 || channel >= count_) return kInitError;
    UartLine& l = lines_[static_cast<size_t>(channel)];
    l.configured = true;
    l.baud_rate = baud;
    l.stop_bits = p[4];
    l.word_length = p[5];
    l.parity = p[6];
    l.mode = static_cast<uint16_t>(p[7] << 8 | p[8]);
    // A transfer in progress is not dropped here; its remaining packages continue it, and it is
    // recorded under the new channel.
    served_ = channel;
    return kInitOk;
}

uint8_t UartModel::on_package(const Frame& frame) {
    if (served_ < 0 || frame.payload.empty() || frame.payload.size() > kMaxPackage) return kWriteError;
    // A package continues the transfer only when its number is one below
    // the previous package's.
    if (in_transfer_) {
        // packages is never empty here, since in_transfer_ is set only where a package is appended
        // right after. The subtraction is done in int, so it does not wrap.
        const uint8_t previous = partial_.packages.back().pack;
        if (frame.pack != previous - 1) {
            ++sequence_errors_;
            in_transfer_ = false;
        }
    }
    // The first package of a transfer may carry any number. Numbers 2, 1, 0 with 512, 512 and 100
    // bytes join into 1124 bytes. With 2 then 0, the first package is discarded, one error is
    // counted, and the package numbered 0 completes a transfer of its own.
    if (!in_transfer_) {
        partial_ = UartTransfer{};
        in_transfer_ = true;
    }
    partial_.bytes.insert(partial_.bytes.end(), frame.payload.begin(), frame.payload.end());
    partial_.packages.push_back({frame.payload.size(), frame.pack});
    if (frame.pack == 0) complete_transfer();
    return kWriteOk;
}

void UartModel::complete_transfer() {
    in_transfer_ = false;
    partial_.channel = served_;
    switch (peer_) {
        case UartPeer::Loopback:
            receive(partial_.bytes);
            break;
        case UartPeer::Script:
            for (const UartReply& r : replies_) {
                if (r.match == partial_.bytes) {
                    receive(r.reply);
                    break;
                }
            }
            break;
        case UartPeer::Silent:
            break;
    }
    // The move comes after the peer has used the bytes, and partial_ is reassigned because a
    // moved-from object has no dependable contents. The transfer is logged whether or not the peer
    // answered.
    transfers_.push_back(std::move(partial_));
    partial_ = UartTransfer{};
    if (transfers_.size() > kTransfersKept) transfers_.pop_front();
}

void UartModel::on_fetch(AdapterPort& port, const Frame& frame) {
    if (!frame.payload.empty()) {
        port.send_reply(kFetchReply, kReadError, {}, true);
        return;
    }
    if (rx_.empty()) {
        port.send_reply(kFetchReply, kNoData, {}, true);
        return;
    }
    // With 1200 bytes waiting, successive fetches return 505, 505 and 190 bytes, and the next one
    // reports kNoData.
    const size_t n = std::min(rx_.size(), kFetchMax);
    std::vector<uint8_t> bytes(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
    port.send_reply(kFetchReply, kReadOk, bytes, true);
}

void UartModel::receive(const std::vector<uint8_t>& bytes) {
    // The inner min keeps the unsigned subtraction from wrapping. With 1048570 bytes queued, room
    // is 6, so of 10 new bytes the first 6 are kept.
    const size_t room = kMaxPending - std::min(rx_.size(), kMaxPending);
    rx_.insert(rx_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
}

void UartModel::configure(const toml::table& section) {
    auto lock = bench_lock();
    const std::string where = "adapters.uart";
    table::check_keys(section, where, {"channels", "peer", "replies"});
    const int count = static_cast<int>(table::integer(section, "channels", where, 1, kMaxChannels, kDefaultChannels));
    UartPeer peer = UartPeer::Loopback;
    if (const toml::node* node = section.get("peer")) {
        const std::string name = table::text(*node, where, "peer");
        if (name == "loopback")
            peer = UartPeer::Loopback;
        else if (name == "silent")
            peer = UartPeer::Silent;
        else if (name == "script")
            peer = UartPeer::Script;
        else
            table::fail(where, "'peer' must be \"loopback\", \"silent\" or \"script\"", *node);
    }
    // Settings are parsed into locals and stored only after the last check, so a bad entry cannot
    // leave the model half configured.
    std::vector<UartReply> replies;
    table::tables(section, "replies", where, [&](const toml::table& t, const std::string& at, size_t /*i*/) {
        table::check_keys(t, at, {"match", "reply"});
        UartReply r{table::byte_list(t, at, "match"), table::byte_list(t, at, "reply")};
        if (r.match.empty()) table::fail(at, "'match' must be a non-empty array of bytes", t);
        if (r.reply.empty()) table::fail(at, "'reply' must be a non-empty array of bytes", t);
        replies.push_back(std::move(r));
    });
    // An empty list passes with any peer. A non-empty one proves that the key exists, so the get
    // below cannot return null.
    if (!replies.empty() && peer != UartPeer::Script)
        table::fail(where, "'replies' need peer = \"script\"", *section.get("replies"));

    count_ = count;
    peer_ = peer;
    replies_ = std::move(replies);
    // lines_ must hold exactly count_ entries, because on_init and line check a channel against
    // count_ before indexing.
    lines_.assign(static_cast<size_t>(count_), UartLine{});
    served_ = -1;
    in_transfer_ = false;
    partial_ = UartTransfer{};
    rx_.clear();
}

int UartModel::channels() const {
    auto lock = bench_lock();
    return count_;
}

UartPeer UartModel::peer() const {
    auto lock = bench_lock();
    return peer_;
}

UartLine UartModel::line(int channel) const {
    auto lock = bench_lock();
    if (channel < 0 || channel >= count_)
        throw std::invalid_argument("uart: no channel " + std::to_string(channel) + " (the adapter has " +
                                    std::to_string(count_) + ")");
    return lines_[static_cast<size_t>(channel)];
}

int UartModel::served_channel() const {
    auto lock = bench_lock();
    return served_;
}

std::vector<UartTransfer> UartModel::transfers() const {
    auto lock = bench_lock();
    return {transfers_.begin(), transfers_.end()};
}

uint64_t UartModel::sequence_errors() const {
    auto lock = bench_lock();
    return sequence_errors_;
}

void UartModel::inject_rx(const std::vector<uint8_t>& bytes) {
    auto lock = bench_lock();
    // Shares the queue and its limit with the peer's answers, and needs no line setting first.
    receive(bytes);
}

std::vector<uint8_t> UartModel::pending_rx() const {
    auto lock = bench_lock();
    return {rx_.begin(), rx_.end()};
}

}  // namespace pelbin::sim
