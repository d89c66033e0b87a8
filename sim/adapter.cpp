// Adapter core: the bulk OUT frame decoder, the product information answer,
// the interrupt command block and the IN queues. Independent of how the
// endpoints are reached (the libusb glue lives in usb01.cpp).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "bench_internal.h"

namespace pelbin::sim::detail {
namespace {

constexpr uint32_t kLongHeaderAbove = 0x7FFF;  // identifiers above use a 4-byte size field
constexpr size_t kShortHeader = 7;
constexpr size_t kLongHeader = 9;
constexpr size_t kPaddedReply = 512;
constexpr size_t kMaxPaddedPayload = kPaddedReply - kShortHeader;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::vector<uint8_t> reply_header(uint32_t message, uint8_t status, size_t size) {
    return {static_cast<uint8_t>(message >> 24), static_cast<uint8_t>(message >> 16),
            static_cast<uint8_t>(message >> 8),  static_cast<uint8_t>(message),
            status,
            static_cast<uint8_t>(size >> 8),     static_cast<uint8_t>(size)};
}

template <class T>
void push_bounded(std::deque<T>& q, T value) {
    if (q.size() >= kMaxRecorded) q.pop_front();
    q.push_back(std::move(value));
}

}  // namespace

AdapterCore::AdapterCore(int id, AdapterSettings settings, std::vector<std::unique_ptr<Model>> models)
    : id_(id), settings_(std::move(settings)), models_(std::move(models)) {}

AdapterCore::~AdapterCore() = default;

AdapterCore::InQueue& AdapterCore::in(int ep) {
    if (ep == kEpBulkIn) return bulk_in_;
    if (ep == kEpIntIn) return int_in_;
    throw std::invalid_argument("not an IN endpoint of the adapter");
}

const AdapterCore::InQueue& AdapterCore::in(int ep) const {
    return const_cast<AdapterCore*>(this)->in(ep);
}

// ---- what the adapter sends ----------------------------------------------

void AdapterCore::produce(int ep, std::vector<uint8_t> bytes) {
    if (silent_) return;
    in(ep).produced.push_back(std::move(bytes));
    bench().cv.notify_all();
}

void AdapterCore::send_status(uint8_t status) { produce(kEpBulkIn, {status}); }

void AdapterCore::send_reply(uint32_t message, uint8_t status, const std::vector<uint8_t>& payload, bool padded) {
    const size_t n = padded ? std::min(payload.size(), kMaxPaddedPayload) : payload.size();
    std::vector<uint8_t> bytes = reply_header(message, status, n);
    bytes.insert(bytes.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    if (padded) bytes.resize(kPaddedReply, 0);
    produce(kEpBulkIn, std::move(bytes));
}

void AdapterCore::send_split_reply(uint32_t message, uint8_t status, const std::vector<uint8_t>& payload) {
    produce(kEpBulkIn, reply_header(message, status, payload.size()));
    if (!payload.empty()) produce(kEpBulkIn, payload);
}

void AdapterCore::send_raw(std::vector<uint8_t> bytes) { produce(kEpBulkIn, std::move(bytes)); }

uint64_t AdapterCore::now_us() const { return now_locked(); }

void AdapterCore::schedule(uint64_t at_us, std::function<void(AdapterPort&)> fn) {
    schedule_locked(this, at_us, std::move(fn));
}

// ---- what the host sends ----------------------------------------------------

// A frame is identifier (4), packet number (1), size (2, or 4 for
// identifiers above 0x7FFF, except in a bare header) and payload, all
// big-endian. It normally comes
// in one transfer; a shorter transfer is completed by the following ones,
// and every transfer that contributes belongs to the frame as a whole (a
// payload above 65535 bytes under a 2-byte size field carries only the low
// 16 bits there, so the transfer length is what counts).
void AdapterCore::bulk_out(const uint8_t* data, size_t n) {
    if (n == 0) return;
    // A transfer of exactly 7 bytes that starts a frame is a bare header
    // (a fetch step), whatever its identifier: fetch steps always come with
    // the 2-byte size field, 0x8002 after the long write-read included.
    const bool bare = partial_.empty() && n == kShortHeader;
    partial_.insert(partial_.end(), data, data + n);
    if (partial_.size() < 4) return;
    const uint32_t message = be32(partial_.data());
    const size_t header = message > kLongHeaderAbove && !bare ? kLongHeader : kShortHeader;
    if (partial_.size() < header) return;
    const size_t size = header == kLongHeader ? be32(partial_.data() + 5) : be16(partial_.data() + 5);
    if (partial_.size() - header < size) return;

    Frame frame;
    frame.message = message;
    frame.pack = partial_[4];
    frame.payload.assign(partial_.begin() + static_cast<std::ptrdiff_t>(header), partial_.end());
    partial_.clear();
    push_bounded(frames_, ReceivedFrame{frame.message, frame.pack, frame.payload});
    dispatch(frame);
}

void AdapterCore::dispatch(const Frame& frame) {
    if (silent_) return;
    if (frame.message == kMsgProductInfo) {
        answer_product_info();
        return;
    }
    for (const auto& m : models_) {
        if (m->handles(frame.message)) {
            m->on_frame(*this, frame);
            return;
        }
    }
    // Unknown identifier: the adapter stays quiet.
}

// Payload: firmware (4), hardware (4), serial number (12), product name
// (32), NUL-padded; sent as a 512-byte padded reply.
void AdapterCore::answer_product_info() {
    std::vector<uint8_t> payload(52, 0);
    std::copy(settings_.firmware.begin(), settings_.firmware.end(), payload.begin());
    std::copy(settings_.hardware.begin(), settings_.hardware.end(), payload.begin() + 4);
    const std::string& serial = settings_.board_serial.empty() ? settings_.serial : settings_.board_serial;
    std::memcpy(payload.data() + 8, serial.data(), std::min<size_t>(serial.size(), 12));
    std::memcpy(payload.data() + 20, settings_.product_name.data(), std::min<size_t>(settings_.product_name.size(), 32));
    send_reply(kMsgProductInfoReply, kStatusDataTranOk, payload, true);
}

// An 8-byte command block is answered by one 8-byte transfer on interrupt
// IN; other lengths are not command blocks and are ignored.
void AdapterCore::interrupt_out(const uint8_t* data, size_t n) {
    if (n != 8) return;
    std::array<uint8_t, 8> block{};
    std::memcpy(block.data(), data, 8);
    push_bounded(commands_, block);
    const std::array<uint8_t, 8>& answer = answer_ ? *answer_ : block;
    produce(kEpIntIn, std::vector<uint8_t>(answer.begin(), answer.end()));
}

// ---- IN queues ------------------------------------------------------------------

bool AdapterCore::has_in(int ep) const {
    const InQueue& q = in(ep);
    return !q.queued.empty() || !q.produced.empty();
}

std::vector<uint8_t> AdapterCore::pop_in(int ep) {
    InQueue& q = in(ep);
    std::deque<std::vector<uint8_t>>& from = q.queued.empty() ? q.produced : q.queued;
    std::vector<uint8_t> t = std::move(from.front());
    from.pop_front();
    return t;
}

void AdapterCore::queue_in(int ep, std::vector<uint8_t> bytes) {
    in(ep).queued.push_back(std::move(bytes));
    bench().cv.notify_all();
}

void AdapterCore::unread_in(int ep, std::vector<uint8_t> rest) {
    // Ahead of everything else, queued bytes included: it was at the head.
    in(ep).queued.push_front(std::move(rest));
}

void AdapterCore::usb_reset() {
    partial_.clear();
    bulk_in_ = {};
    int_in_ = {};
    drop_events_locked(this);
    for (const auto& m : models_) m->on_reset(*this);
}

Model* AdapterCore::find_model(const char* family) const {
    if (!family) return nullptr;
    for (const auto& m : models_)
        if (std::strcmp(m->family(), family) == 0) return m.get();
    return nullptr;
}

}  // namespace pelbin::sim::detail
