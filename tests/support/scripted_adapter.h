// A fixture for wire tests: one simulated adapter that, once the family has
// opened it, answers nothing by itself. Each test queues the status bytes,
// reply frames and raw data the adapter returns, and checks the request
// frames and USB transfers the library made.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "pelbin_sim/sim.h"

namespace pelbin::test {

using Bytes = std::vector<uint8_t>;

class ScriptedAdapter : public ::testing::Test {
protected:
    // A fresh bench with one adapter; open() scans and opens it with the
    // family's calls and returns whether that worked.
    template <class Open>
    void start(Open open) {
        sim::reset();
        sim::add_adapter({});
        ASSERT_TRUE(open());
        sim::set_silent(0, true);
        mark();
    }
    // Forgets the frames and log entries so far.
    void mark() {
        frames_before = sim::received_frames(0).size();
        sim::clear_log();
    }
    static void answer(Bytes bytes) { sim::queue_in(0, sim::Endpoint::BulkIn, std::move(bytes)); }
    static void status(uint8_t s) { answer({s}); }
    // A reply frame: identifier and status, payload size (big-endian), payload.
    static void reply(uint32_t message, uint8_t status, const Bytes& payload) {
        Bytes b{uint8_t(message >> 24), uint8_t(message >> 16), uint8_t(message >> 8), uint8_t(message), status,
                uint8_t(payload.size() >> 8), uint8_t(payload.size())};
        b.insert(b.end(), payload.begin(), payload.end());
        answer(std::move(b));
    }
    // Frames the adapter received since the last mark().
    std::vector<sim::ReceivedFrame> frames() const {
        auto all = sim::received_frames(0);
        return {all.begin() + static_cast<long>(frames_before), all.end()};
    }
    sim::ReceivedFrame only_frame() const {
        auto f = frames();
        EXPECT_EQ(f.size(), 1u);
        return f.empty() ? sim::ReceivedFrame{} : f.front();
    }
    // Log entries of one kind since the last mark(), in order.
    static std::vector<sim::LogEntry> transfers(sim::Op op) {
        std::vector<sim::LogEntry> out;
        for (const sim::LogEntry& e : sim::log())
            if (e.op == op) out.push_back(e);
        return out;
    }
    size_t frames_before = 0;
};

}  // namespace pelbin::test
