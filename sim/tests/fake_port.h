// A recording AdapterPort for tests that drive a device model directly with
// request frames. Every answer is kept twice: as the bulk IN transfers the
// adapter would put on the wire (out) and as the model gave it (answers).
// An answer of a kind the test does not allow is a test failure and is not
// recorded; so is a scheduled event unless allowed.
//
// Built with the simulator core, the port reads the bench clock. A test built
// without it defines FAKE_PORT_WITHOUT_SIM_CORE before including this header
// (once per program): the header then defines the core's bench_lock() and
// with_port() over the live ports by id, and each port keeps its own clock
// `now`, which the test sets or moves with advance_to().
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "pelbin_sim/model.h"
#ifndef FAKE_PORT_WITHOUT_SIM_CORE
#include "pelbin_sim/sim.h"
#endif

namespace pelbin::sim {

class FakePort final : public AdapterPort {
public:
    using Bytes = std::vector<uint8_t>;

    // What a model may do through the port.
    enum Allow : unsigned {
        kStatus = 1u << 0,
        kReply = 1u << 1,  // reply frames of exactly 7 + payload bytes
        kPaddedReply = 1u << 2,
        kSplitReply = 1u << 3,
        kRaw = 1u << 4,
        kSchedule = 1u << 5,  // without the core only: events run by advance_to()
        kAnyAnswer = kStatus | kReply | kPaddedReply | kSplitReply | kRaw,
    };
    struct Options {
        int id = 0;
        unsigned allow = kAnyAnswer;
    };

    // One answer as the model gave it.
    struct Answer {
        enum Kind { Status, Reply, SplitReply, Raw };
        Kind kind = Status;
        uint32_t message = 0;  // reply frames
        uint8_t status = 0;    // status bytes and reply frames
        Bytes payload;         // reply payload, or the raw bytes
        bool padded = false;
    };

    FakePort() : FakePort(Options{}) {}
    explicit FakePort(Options options) : id_(options.id), allow_(options.allow) {
#ifdef FAKE_PORT_WITHOUT_SIM_CORE
        registry()[id_] = this;
#endif
    }
    ~FakePort() override {
#ifdef FAKE_PORT_WITHOUT_SIM_CORE
        auto it = registry().find(id_);
        if (it != registry().end() && it->second == this) registry().erase(it);
#endif
    }
    FakePort(const FakePort&) = delete;
    FakePort& operator=(const FakePort&) = delete;

    int id() const override { return id_; }

    void send_status(uint8_t status) override {
        if (!allowed(kStatus, "a status byte")) return;
        out.push_back({status});
        answers.push_back({Answer::Status, 0, status, {}, false});
    }
    // Padded: zero-filled to 512 bytes; the size field keeps the payload's.
    void send_reply(uint32_t message, uint8_t status, const Bytes& payload, bool padded) override {
        if (!allowed(padded ? kPaddedReply : kReply, padded ? "a padded reply" : "an unpadded reply")) return;
        Bytes b = header(message, status, payload.size());
        b.insert(b.end(), payload.begin(), payload.end());
        if (padded) b.resize(512, 0);
        out.push_back(std::move(b));
        answers.push_back({Answer::Reply, message, status, payload, padded});
    }
    // The header, then the payload unless it is empty, as two transfers.
    void send_split_reply(uint32_t message, uint8_t status, const Bytes& payload) override {
        if (!allowed(kSplitReply, "a split reply")) return;
        out.push_back(header(message, status, payload.size()));
        if (!payload.empty()) out.push_back(payload);
        answers.push_back({Answer::SplitReply, message, status, payload, false});
    }
    void send_raw(Bytes bytes) override {
        if (!allowed(kRaw, "raw bytes")) return;
        out.push_back(bytes);
        answers.push_back({Answer::Raw, 0, 0, std::move(bytes), false});
    }

#ifdef FAKE_PORT_WITHOUT_SIM_CORE
    uint64_t now_us() const override { return now; }
    void schedule(uint64_t at_us, std::function<void(AdapterPort&)> fn) override {
        if (allowed(kSchedule, "a scheduled event")) events_.emplace(at_us, std::move(fn));
    }
    // Runs due events in time order (same time: order of scheduling), each
    // at its own time, and leaves the clock at t.
    void advance_to(uint64_t t) {
        while (!events_.empty() && events_.begin()->first <= t) {
            auto node = events_.extract(events_.begin());
            now = node.key();
            node.mapped()(*this);
        }
        now = t;
    }
    void drop_events() { events_.clear(); }
    // The port of adapter id (with_port() finds it here).
    static FakePort& with_id(int id) { return *registry().at(id); }

    uint64_t now = 0;
#else
    uint64_t now_us() const override { return pelbin::sim::now_us(); }
    // A port on the bench clock cannot run events.
    void schedule(uint64_t, std::function<void(AdapterPort&)>) override { ADD_FAILURE() << "a scheduled event"; }
#endif

    // Offers one request frame to model under the bench lock, as the
    // adapter core does.
    void offer(Model& model, uint32_t message, const Bytes& payload = {}, uint8_t pack = 0) {
        auto lock = bench_lock();
        model.on_frame(*this, Frame{message, pack, payload});
    }

    // What was answered since the last take (or clear), then forgotten.
    std::vector<Bytes> take() {
        answers.clear();
        return std::exchange(out, {});
    }
    Bytes take_bytes() {
        Bytes all;
        for (const Bytes& t : take()) all.insert(all.end(), t.begin(), t.end());
        return all;
    }
    std::vector<Answer> take_answers() {
        out.clear();
        return std::exchange(answers, {});
    }
    void clear() {
        out.clear();
        answers.clear();
    }

    // offer() and take: one request and what was answered, as transfers,
    // as their bytes concatenated, or as the answers.
    std::vector<Bytes> request(Model& model, uint32_t message, const Bytes& payload = {}, uint8_t pack = 0) {
        offer(model, message, payload, pack);
        return take();
    }
    Bytes request_bytes(Model& model, uint32_t message, const Bytes& payload = {}, uint8_t pack = 0) {
        offer(model, message, payload, pack);
        return take_bytes();
    }
    std::vector<Answer> request_answers(Model& model, uint32_t message, const Bytes& payload = {}, uint8_t pack = 0) {
        offer(model, message, payload, pack);
        return take_answers();
    }

    std::vector<Bytes> out;
    std::vector<Answer> answers;

private:
    static Bytes header(uint32_t message, uint8_t status, size_t size) {
        return {uint8_t(message >> 24), uint8_t(message >> 16), uint8_t(message >> 8), uint8_t(message), status,
                uint8_t(size >> 8),     uint8_t(size)};
    }
    bool allowed(unsigned kind, const char* what) const {
        if (allow_ & kind) return true;
        ADD_FAILURE() << "the model sent " << what << " (port " << id_ << ")";
        return false;
    }
#ifdef FAKE_PORT_WITHOUT_SIM_CORE
    static std::map<int, FakePort*>& registry() {
        static std::map<int, FakePort*> ports;
        return ports;
    }
    std::multimap<uint64_t, std::function<void(AdapterPort&)>> events_;
#endif

    int id_;
    unsigned allow_;
};

#ifdef FAKE_PORT_WITHOUT_SIM_CORE
// The core's bench lock and with_port(), for a test program built without it.
std::unique_lock<std::recursive_mutex> bench_lock() {
    static std::recursive_mutex m;
    return std::unique_lock<std::recursive_mutex>(m);
}

void with_port(int id, const std::function<void(AdapterPort&)>& fn) {
    auto lock = bench_lock();
    fn(FakePort::with_id(id));
}
#endif

}  // namespace pelbin::sim
