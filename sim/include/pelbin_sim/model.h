// Extension point of the simulated adapter: one device model per family.
//
// The adapter core decodes request frames from bulk OUT and offers each to
// its models in turn; the model whose handles() accepts the identifier acts
// on it and answers through the AdapterPort. Models run under the bench
// lock; test-facing methods of a model take it themselves (bench_lock()).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <toml++/toml.h>

namespace pelbin::sim {

struct Frame {
    uint32_t message = 0;
    uint8_t pack = 0;
    std::vector<uint8_t> payload;
};

// The adapter's side of the link, as seen by a model during a callback.
class AdapterPort {
public:
    virtual ~AdapterPort() = default;
    virtual int id() const = 0;
    // One status byte on bulk IN.
    virtual void send_status(uint8_t status) = 0;
    // A reply frame on bulk IN: 7-byte header (identifier, status, payload
    // size, big-endian) and the payload. padded: zero-filled to 512 bytes
    // (the payload is cut to 505); otherwise exactly 7 + payload bytes.
    virtual void send_reply(uint32_t message, uint8_t status, const std::vector<uint8_t>& payload,
                            bool padded) = 0;
    // A reply whose 7-byte header and payload travel as two transfers.
    virtual void send_split_reply(uint32_t message, uint8_t status, const std::vector<uint8_t>& payload) = 0;
    // Bytes without a header on bulk IN, as one transfer.
    virtual void send_raw(std::vector<uint8_t> bytes) = 0;
    // Bench clock in microseconds.
    virtual uint64_t now_us() const = 0;
    // Runs fn at bench time at_us (under the bench lock) unless the adapter
    // is reset or unplugged first. A read waiting on an empty endpoint lets
    // the clock run to the next event.
    virtual void schedule(uint64_t at_us, std::function<void(AdapterPort&)> fn) = 0;
};

class Model {
public:
    virtual ~Model() = default;
    virtual const char* family() const = 0;
    virtual bool handles(uint32_t message) const = 0;
    virtual void on_frame(AdapterPort& port, const Frame& frame) = 0;
    // USB reset of the adapter.
    virtual void on_reset(AdapterPort& /*port*/) {}
    // The adapter's [adapters.<family>] table of the bench file, if present.
    // Throws std::runtime_error on a malformed table. "faults" and
    // "schedule" belong to the bench: no family may have those names.
    virtual void configure(const toml::table& /*section*/) {}
    // Device state kept between runs (the state file): save_state puts what
    // must survive into out (nothing: the model keeps no state); load_state
    // restores it from a table save_state wrote, possibly with another bench
    // configuration. load_state throws std::runtime_error on a malformed
    // table and then leaves the model unchanged. Called under the bench lock.
    virtual void save_state(toml::table& /*out*/) const {}
    virtual void load_state(const toml::table& /*in*/) {}
};

// Every family model, one instance per adapter (sim/models/models.cpp).
std::vector<std::unique_ptr<Model>> make_models();

// The bench lock (recursive). Test-facing model methods hold it.
std::unique_lock<std::recursive_mutex> bench_lock();
// Runs fn with the port of adapter id under the bench lock and wakes readers.
void with_port(int id, const std::function<void(AdapterPort&)>& fn);

}  // namespace pelbin::sim
