// Internal state of the simulated bench, shared by the adapter core, the
// bench control functions, the bench file reader and the libusb glue.
//
// Everything here is guarded by Bench::mu (recursive). Device records and
// handle objects are never freed: a program may keep stale pointers to
// them, so their memory must stay valid for the life of the process. A
// record that libusb would have freed (a device gone from the bus, once
// usb_find_devices has run) is poisoned instead, so that its use is caught.
#pragma once

#include <usb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pelbin_sim/model.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim::detail {

constexpr int kEpBulkOut = 0x02;
constexpr int kEpBulkIn = 0x82;
constexpr int kEpIntOut = 0x01;
constexpr int kEpIntIn = 0x81;
constexpr int kBulkPacket = 64;  // bulk endpoint packet size

constexpr uint32_t kMsgProductInfo = 0x0104;
constexpr uint32_t kMsgProductInfoReply = 0x0105;
constexpr uint8_t kStatusDataTranOk = 2;

constexpr size_t kMaxLog = 100000;       // most recent log entries kept
constexpr size_t kMaxRecorded = 10000;   // most recent frames / command blocks kept
constexpr size_t kRecordQuarantine = 4096;   // retired device records before reuse
constexpr size_t kHandleQuarantine = 65536;  // closed handles before reuse
constexpr uint8_t kPoison = 0x6B;            // fills the usb_device of a freed record

// The adapter as the host sees it through its endpoints: frame decoding,
// the core's own answers, IN queues and the family models. Reached only
// under the bench lock; knows nothing of libusb.
class AdapterCore final : public AdapterPort {
public:
    AdapterCore(int id, AdapterSettings settings, std::vector<std::unique_ptr<Model>> models);
    ~AdapterCore() override;

    // AdapterPort
    int id() const override { return id_; }
    void send_status(uint8_t status) override;
    void send_reply(uint32_t message, uint8_t status, const std::vector<uint8_t>& payload, bool padded) override;
    void send_split_reply(uint32_t message, uint8_t status, const std::vector<uint8_t>& payload) override;
    void send_raw(std::vector<uint8_t> bytes) override;
    uint64_t now_us() const override;
    void schedule(uint64_t at_us, std::function<void(AdapterPort&)> fn) override;

    const AdapterSettings& settings() const { return settings_; }

    // One bulk OUT transfer as it reached the adapter.
    void bulk_out(const uint8_t* data, size_t n);
    // One interrupt OUT transfer.
    void interrupt_out(const uint8_t* data, size_t n);

    bool has_in(int ep) const;
    // Takes the oldest transfer of an IN endpoint; has_in(ep) must be true.
    std::vector<uint8_t> pop_in(int ep);
    // Test-queued bytes, returned ahead of what the adapter produces.
    void queue_in(int ep, std::vector<uint8_t> bytes);
    // The rest of a transfer a read took only part of: read next.
    void unread_in(int ep, std::vector<uint8_t> rest);

    // USB reset (also done when the adapter is unplugged): drops the partial
    // OUT frame, the IN queues and scheduled events, and resets the models.
    void usb_reset();

    void set_silent(bool on) { silent_ = on; }
    void set_command_answer(std::array<uint8_t, 8> answer) { answer_ = answer; }
    std::vector<ReceivedFrame> frames() const { return {frames_.begin(), frames_.end()}; }
    std::vector<std::array<uint8_t, 8>> commands() const { return {commands_.begin(), commands_.end()}; }
    Model* find_model(const char* family) const;
    const std::vector<std::unique_ptr<Model>>& models() const { return models_; }

private:
    struct InQueue {
        std::deque<std::vector<uint8_t>> queued;    // queue_in, unread_in
        std::deque<std::vector<uint8_t>> produced;  // core and models
    };
    InQueue& in(int ep);
    const InQueue& in(int ep) const;
    void produce(int ep, std::vector<uint8_t> bytes);
    void dispatch(const Frame& frame);
    void answer_product_info();

    int id_;
    AdapterSettings settings_;
    std::vector<std::unique_ptr<Model>> models_;
    std::vector<uint8_t> partial_;  // bulk OUT bytes of an unfinished frame
    InQueue bulk_in_, int_in_;
    std::deque<ReceivedFrame> frames_;
    std::deque<std::array<uint8_t, 8>> commands_;
    std::optional<std::array<uint8_t, 8>> answer_;  // empty: echo
    bool silent_ = false;
};

struct AdapterSlot;

// One appearance of a device on a virtual bus (an adapter plug-in or a
// foreign device). `dev` is what programs see in the bus lists.
struct DeviceRecord {
    struct usb_device dev{};
    AdapterSlot* owner = nullptr;  // the adapter; null for foreign devices and after reset()
    bool foreign = false;
    bool present = false;  // still on the bus (not unplugged, not removed by reset)
    // Gone and dropped from the lists by usb_find_devices: `dev` holds
    // kPoison bytes and any use of it counts as misuse.
    bool freed = false;
    int id = -1;           // adapter id or foreign device id
    uint64_t epoch = 0;    // bench generation it belongs to
};

struct AdapterSlot {
    std::unique_ptr<AdapterCore> core;
    DeviceRecord* rec = nullptr;  // current plug-in; null while unplugged
    std::map<int, std::deque<Fault>> faults;  // by endpoint address
    int fail_open = 0, fail_claim = 0, fail_close = 0, fail_serial = 0;
    int deny_open = 0;  // opens that give a handle without access (every call but close fails)
};

struct ForeignDevice {
    uint16_t vendor = 0, product = 0;
    int bus = 1;
    DeviceRecord* rec = nullptr;
};

struct Event {
    AdapterCore* core;
    std::function<void(AdapterPort&)> fn;
    // Bench events (the schedule of a bench file) act on the bus, not inside
    // the adapter, so USB resets and unplugs do not drop them.
    bool bench_event = false;
};

// hold_next() of one adapter.
struct Hold {
    std::optional<Op> next;  // the kind of call to stop; empty: none armed
    bool blocked = false;    // a call waits in the hold
    uint64_t releases = 0;   // counts release_hold(), which ends a wait
};

struct Bench {
    std::recursive_mutex mu;
    std::condition_variable_any cv;

    uint64_t epoch = 1;
    bool configured = false;  // set up programmatically (or from a bench file)

    std::vector<std::unique_ptr<AdapterSlot>> adapters;
    std::vector<ForeignDevice> foreign;
    // Devices in insertion order: {foreign, index}.
    std::vector<std::pair<bool, int>> order;

    // Every record ever made; retired ones wait in `graveyard` before reuse.
    std::vector<std::unique_ptr<DeviceRecord>> records;
    std::deque<DeviceRecord*> graveyard;
    std::unordered_map<const struct usb_device*, DeviceRecord*> by_dev;
    std::map<int, usb_bus*> buses;  // by number, never freed
    std::map<int, int> devnum_counter;
    std::vector<int> listed_buses;               // what usb_busses lists
    std::vector<DeviceRecord*> listed_devices;   // what the bus lists hold

    // Open handles and the record each belongs to; closed ones are kept
    // (allocated) in `retired` until reused so their address is not reused early.
    std::unordered_map<usb_dev_handle*, DeviceRecord*> live;
    std::deque<usb_dev_handle*> retired;

    // Scheduled device events by (bench time, sequence).
    std::map<std::pair<uint64_t, uint64_t>, Event> events;
    uint64_t event_seq = 0;

    bool virtual_clock = true;
    uint64_t virt_now = 0;
    std::chrono::steady_clock::time_point real_base{};
    uint64_t real_offset = 0;

    std::deque<LogEntry> log;
    bool logging = true;
    bool trace = false;  // PELBIN_SIM_TRACE: also print each entry to stderr
    uint64_t slept = 0;
    int misuse = 0;

    std::map<int, Hold> holds;  // by adapter id; cleared by reset()
};

// The bench; created on first use and never destroyed (programs may still
// call libusb from static destructors).
Bench& bench();

// Reads PELBIN_SIM_BENCH / PELBIN_SIM_CLOCK once, before the first libusb
// call is served. Must not be called with the bench lock held.
void ensure_env();

// ---- under the bench lock --------------------------------------------------

uint64_t now_locked();
// Runs the events due at the current time (real clock).
void run_due_locked();
// At the start of every simulated call: real clock, runs the events that
// are due; virtual clock, the bench events the clock has reached (model
// events keep waiting for a read or a sleep).
void catch_up_locked();
// Virtual clock: runs events due up to now + us and moves the clock there.
// Real clock: runs the events that are due.
void advance_locked(uint64_t us);
// Drops the pending model events of one adapter (bench events stay).
void drop_events_locked(const AdapterCore* core);
void schedule_locked(AdapterCore* core, uint64_t at_us, std::function<void(AdapterPort&)> fn);

// Waits until IN endpoint ep of the adapter of rec has a transfer. Returns
// 0 when one is there, kErrTimeout, or kErrNoDevice when the adapter left
// the bus meanwhile. timeout_ms 0: no limit (virtual clock: until the
// pending events are exhausted); negative: the limit has passed, only
// what is there (or due now) is taken.
int wait_in_locked(std::unique_lock<std::recursive_mutex>& lk, DeviceRecord* rec, int ep, int timeout_ms);
// Lets a transfer time out: the virtual clock advances by timeout_ms, the
// real clock waits it out (running due events). Returns at once for 0 (no
// limit, so nothing to wait out) and for a negative (expired) limit.
void wait_timeout_locked(std::unique_lock<std::recursive_mutex>& lk, int timeout_ms);

// A call of kind op on adapter id: when hold_next(id, op) armed a hold,
// waits on the bench condition variable (the lock is released meanwhile,
// so lk must hold it once) until release_hold(id), reset() or 10 s of real
// time; then runs the events that fell due.
void hold_locked(std::unique_lock<std::recursive_mutex>& lk, int id, Op op);

// Appends to the log, stamping the bench time.
void add_log_locked(LogEntry entry);

usb_bus* bus_struct_locked(int number);

// ---- bench files --------------------------------------------------------------

// An unplug or replug at a bench time relative to the load.
struct StagedAction {
    uint64_t at_us = 0;
    bool unplug = true;  // false: replug
};
struct StagedAdapter {
    AdapterSettings settings;
    std::vector<std::unique_ptr<Model>> models;
    std::vector<Fault> faults;  // transfer faults in file order
    int fail_open = 0, fail_claim = 0, fail_close = 0, fail_serial = 0, deny_open = 0;
    std::vector<StagedAction> schedule;
};
struct StagedForeign {
    uint16_t vendor = 0, product = 0;
    int bus = 1;
};
// Replaces the whole bench with a parsed description.
void install_bench(bool virtual_clock, std::vector<StagedAdapter> adapters, std::vector<StagedForeign> foreign);
// Throws std::invalid_argument when the settings cannot describe a USB device.
void validate_settings(const AdapterSettings& settings);
// Why inject() would refuse the fault; empty when it is acceptable.
std::string fault_problem(const Fault& fault);

// ---- state file -----------------------------------------------------------------

// PELBIN_SIM_STATE: restores the models from path (a corrupt file is
// reported on stderr and ignored) and saves them there at process exit.
// Must not be called with the bench lock held.
void use_state_file(const std::string& path);

}  // namespace pelbin::sim::detail
