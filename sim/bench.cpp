// Bench state: adapters and foreign devices on virtual buses, device
// records, fault queues, the clock and scheduled events, the call log and
// the control functions of sim.h.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "bench_internal.h"

namespace pelbin::sim {

const char* op_name(Op op) {
    switch (op) {
        case Op::Init: return "init";
        case Op::FindBusses: return "find_busses";
        case Op::FindDevices: return "find_devices";
        case Op::Open: return "open";
        case Op::Close: return "close";
        case Op::Reset: return "reset";
        case Op::Claim: return "claim";
        case Op::Release: return "release";
        case Op::BulkWrite: return "bulk_write";
        case Op::BulkRead: return "bulk_read";
        case Op::IntWrite: return "int_write";
        case Op::IntRead: return "int_read";
        case Op::GetString: return "get_string";
        case Op::Sleep: return "sleep";
    }
    // There is no default case, so a compiler that checks enum switches can point out an Op added
    // without a name. Only a value outside the listed cases gets here.
    return "?";
}

namespace detail {
namespace {

// USB class code of vendor-defined devices and interfaces.
constexpr uint8_t kVendorClass = 0xFF;

using Clock = std::chrono::steady_clock;

// Descriptors shared by all records of a kind (libusb hands out mutable pointers).
usb_endpoint_descriptor g_adapter_eps[4] = {
    {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kEpBulkOut, USB_ENDPOINT_TYPE_BULK, 64, 0, 0, 0, nullptr, 0},
    {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kEpBulkIn, USB_ENDPOINT_TYPE_BULK, 64, 0, 0, 0, nullptr, 0},
    {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kEpIntOut, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1, 0, 0, nullptr, 0},
    {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, kEpIntIn, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1, 0, 0, nullptr, 0},
};
usb_interface_descriptor g_adapter_alt = {
    USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 4, kVendorClass, 0, 0, 0, g_adapter_eps, nullptr, 0};
usb_interface g_adapter_if = {&g_adapter_alt, 1};
// The total length has to cover the configuration, its interface and its endpoints: 9 + 9 + 4 * 7
// = 46 bytes. Adding an endpoint means changing the array, the endpoint count in g_adapter_alt and
// the factor here together.
usb_config_descriptor g_adapter_cfg = {
    USB_DT_CONFIG_SIZE, USB_DT_CONFIG,
    USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + 4 * USB_DT_ENDPOINT_SIZE,
    1, 1, 0, 0x80, 50, &g_adapter_if, nullptr, 0};

usb_endpoint_descriptor g_foreign_ep = {
    USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10, 0, 0, nullptr, 0};
usb_interface_descriptor g_foreign_alt = {
    USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 1, USB_CLASS_HID, 1, 2, 0, &g_foreign_ep, nullptr, 0};
usb_interface g_foreign_if = {&g_foreign_alt, 1};
usb_config_descriptor g_foreign_cfg = {
    USB_DT_CONFIG_SIZE, USB_DT_CONFIG, USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + USB_DT_ENDPOINT_SIZE,
    1, 1, 0, 0xA0, 50, &g_foreign_if, nullptr, 0};

// Real bench time is real_offset plus the microseconds passed since real_base. With an offset of
// 5000 and a base 2 ms ago the result is 7000. use_virtual_clock(false) sets both values.
uint64_t real_now(const Bench& b) {
    const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - b.real_base);
    return b.real_offset + static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
}

// Inverse of real_now, used to turn an event's due time into a wake-up time for the condition
// variable. A time at or before real_offset maps to real_base, which has already passed, so a wait
// on it ends at once.
Clock::time_point real_time_of(const Bench& b, uint64_t t) {
    if (t <= b.real_offset) return b.real_base;
    const uint64_t rel = std::min<uint64_t>(t - b.real_offset, uint64_t{1} << 60);
    return b.real_base + std::chrono::microseconds(static_cast<int64_t>(rel));
}

void run_event_locked(Bench& b, std::map<std::pair<uint64_t, uint64_t>, Event>::iterator it) {
    // The event leaves the map before its function runs, because the function may schedule or drop
    // events itself. The extracted node keeps the function object alive until the call returns.
    // The clock moves up to the event's time but never back, so an event that is run late leaves
    // virt_now as it is.
    auto node = b.events.extract(it);
    if (b.virtual_clock) b.virt_now = std::max(b.virt_now, node.key().first);
    node.mapped().fn(*node.mapped().core);
    b.cv.notify_all();
}

// Adapter ids are indexes into b.adapters, which grows at the end and is emptied only as a whole
// by reset_locked. The slots are held by pointer, so the reference stays good when adapters are
// added and ends with a reset.
AdapterSlot& slot_locked(int id) {
    Bench& b = bench();
    if (id < 0 || static_cast<size_t>(id) >= b.adapters.size())
        throw std::out_of_range("pelbin-sim: no adapter " + std::to_string(id));
    return *b.adapters[static_cast<size_t>(id)];
}

// A fresh record, or the oldest retired one that no open handle refers to
// and the bus lists no longer hold (libusb could reuse that memory too).
DeviceRecord* new_record_locked() {
    Bench& b = bench();
    // Reuse starts only when more than kRecordQuarantine records are retired, so a program holding
    // a stale device pointer keeps seeing an absent device for a while.
    if (b.graveyard.size() > kRecordQuarantine) {
        // The count is fixed at the start, so each retired record is looked at once at most. One
        // still in use goes to the back of the queue, and when all of them are in use a new record
        // is allocated below.
        for (size_t tries = b.graveyard.size(); tries > 0; --tries) {
            DeviceRecord* r = b.graveyard.front();
            b.graveyard.pop_front();
            const bool held = std::any_of(b.live.begin(), b.live.end(), [r](const auto& h) { return h.second == r; });
            const bool listed = std::find(b.listed_devices.begin(), b.listed_devices.end(), r) != b.listed_devices.end();
            if (held || listed) {
                b.graveyard.push_back(r);
                continue;
            }
            *r = DeviceRecord{};
            return r;
        }
    }
    b.records.push_back(std::make_unique<DeviceRecord>());
    DeviceRecord* r = b.records.back().get();
    // The key is the address of the dev member inside the record. A recycled record keeps its
    // address, so this entry stays right and is made only once per allocation.
    b.by_dev[&r->dev] = r;
    return r;
}

// Retiring never frees the memory, since handles and bus lists may still point at it. With present
// cleared, wait_in_locked answers kErrNoDevice for a handle on this record.
void retire_locked(DeviceRecord* r) {
    r->present = false;
    bench().graveyard.push_back(r);
}

DeviceRecord* plug_locked(int bus, uint16_t vendor, uint16_t product, bool foreign, bool serial) {
    Bench& b = bench();
    DeviceRecord* r = new_record_locked();
    int& counter = b.devnum_counter[bus];
    ++counter;
    // Device numbers count up per bus and wrap within the USB address range 1 to 127: the 127th
    // plug gets 127 and the 128th gets 1 again. A replugged adapter therefore normally shows up
    // under a new number.
    const int devnum = (counter - 1) % 127 + 1;
    std::snprintf(r->dev.filename, sizeof r->dev.filename, "%03d", devnum);
    r->dev.bus = bus_struct_locked(bus);
    r->dev.devnum = static_cast<uint8_t>(devnum);
    usb_device_descriptor& d = r->dev.descriptor;
    d.bLength = USB_DT_DEVICE_SIZE;
    d.bDescriptorType = USB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    d.bDeviceClass = foreign ? USB_CLASS_PER_INTERFACE : kVendorClass;
    d.bMaxPacketSize0 = 64;
    d.idVendor = vendor;
    d.idProduct = product;
    d.bcdDevice = 0x0100;
    d.iManufacturer = 1;
    d.iProduct = 2;
    // Index 0 is how a USB descriptor says that the device has no serial number string.
    d.iSerialNumber = serial ? 3 : 0;
    d.bNumConfigurations = 1;
    r->dev.config = foreign ? &g_foreign_cfg : &g_adapter_cfg;
    r->foreign = foreign;
    r->present = true;
    // The stamp ties the record to the current bench setup; open_handles leaves out records from
    // before the latest reset.
    r->epoch = b.epoch;
    return r;
}

// Links the record and the slot in both directions. The slot must have no record at this point, or
// the old one would lose its link without being retired; replug_locked checks this first.
void plug_adapter_locked(int id) {
    AdapterSlot& s = slot_locked(id);
    const AdapterSettings& settings = s.core->settings();
    DeviceRecord* r = plug_locked(settings.bus, kAdapterVendor, kAdapterProduct, false, settings.has_serial_string);
    r->owner = &s;
    r->id = id;
    s.rec = r;
}

// Does nothing if the adapter is already unplugged. Otherwise the old record stays absent for
// good: a later replug builds another one, so handles opened before the unplug do not come back to
// life and the program has to open the device again.
void unplug_locked(int id) {
    AdapterSlot& s = slot_locked(id);
    if (!s.rec) return;
    retire_locked(s.rec);
    s.rec = nullptr;
    // Losing power drops whatever the adapter was doing.
    s.core->usb_reset();
    bench().cv.notify_all();
}

void replug_locked(int id) {
    if (slot_locked(id).rec) return;
    plug_adapter_locked(id);
}

// Comparing b with the room left above a avoids overflowing in the check itself. For a >= 0,
// INT_MAX plus 1 stays INT_MAX instead of wrapping to a negative count.
int saturating_add(int a, int b) {
    return b > std::numeric_limits<int>::max() - a ? std::numeric_limits<int>::max() : a + b;
}

// Queues what a bench file asked for on a freshly added adapter. Scheduled
// actions are bench events: they run like model events (so the virtual
// clock stops at them and a waiting read sees the adapter go) but survive
// the USB resets, including the one their own unplug does.
void apply_staged_locked(int id, const StagedAdapter& a) {
    AdapterSlot& s = slot_locked(id);
    for (const Fault& f : a.faults) s.faults[static_cast<int>(f.endpoint)].push_back(f);
    s.fail_open = saturating_add(s.fail_open, a.fail_open);
    s.fail_claim = saturating_add(s.fail_claim, a.fail_claim);
    s.fail_close = saturating_add(s.fail_close, a.fail_close);
    s.fail_serial = saturating_add(s.fail_serial, a.fail_serial);
    s.deny_open = saturating_add(s.deny_open, a.deny_open);
    Bench& b = bench();
    const uint64_t base = now_locked();
    for (const StagedAction& act : a.schedule) {
        const bool unplug = act.unplug;
        const uint64_t due = base + act.at_us;
        // The function captures the id, not the slot, and looks the adapter up when it runs. It
        // keeps the due time for the trace because the event may run later than planned.
        auto fn = [id, unplug, due](AdapterPort&) {
            if (bench().trace)
                std::fprintf(stderr, "pelbin-sim %12" PRIu64 " us scheduled %s of adapter %d (due at %" PRIu64 " us)\n",
                             now_locked(), unplug ? "unplug" : "replug", id, due);
            if (unplug)
                unplug_locked(id);
            else
                replug_locked(id);
        };
        // The sequence number makes each key unique and runs events with equal due times in the
        // order they were added. The final true marks a bench event, which drop_events_locked
        // leaves in place.
        b.events.emplace(std::make_pair(due, b.event_seq++), Event{s.core.get(), std::move(fn), true});
    }
    b.cv.notify_all();
}

int add_adapter_locked(AdapterSettings settings, std::vector<std::unique_ptr<Model>> models) {
    // Checked before anything changes, so rejected settings leave the bench as it was. The slot
    // must then be in b.adapters before plug_adapter_locked runs, since that finds it by id.
    validate_settings(settings);
    Bench& b = bench();
    const int id = static_cast<int>(b.adapters.size());
    auto s = std::make_unique<AdapterSlot>();
    s->core = std::make_unique<AdapterCore>(id, std::move(settings), std::move(models));
    b.adapters.push_back(std::move(s));
    b.order.emplace_back(false, id);
    plug_adapter_locked(id);
    b.configured = true;
    return id;
}

int add_foreign_locked(uint16_t vendor, uint16_t product, int bus) {
    if (bus < 1 || bus > 999) throw std::invalid_argument("pelbin-sim: bus number must be 1..999");
    Bench& b = bench();
    // Foreign devices are numbered apart from adapters, so both kinds can have an id 0. The flag
    // stored in b.order, and the record's foreign field, tell them apart.
    const int id = static_cast<int>(b.foreign.size());
    ForeignDevice f;
    f.vendor = vendor;
    f.product = product;
    f.bus = bus;
    f.rec = plug_locked(bus, vendor, product, true, false);
    f.rec->id = id;
    b.foreign.push_back(f);
    b.order.emplace_back(true, id);
    b.configured = true;
    return id;
}

// Records, bus structures and open handles survive a reset, because programs may still hold
// pointers to them. Events go first: each one carries a plain pointer to an adapter core that
// b.adapters.clear() destroys.
void reset_locked() {
    Bench& b = bench();
    b.events.clear();
    for (auto& s : b.adapters) {
        if (s->rec) retire_locked(s->rec);
        s->rec = nullptr;
    }
    for (ForeignDevice& f : b.foreign) retire_locked(f.rec);
    // This covers records retired by earlier unplugs too. Their slots are about to be destroyed,
    // and a waiting read tests owner before it follows it.
    for (auto& r : b.records) r->owner = nullptr;
    b.adapters.clear();
    b.foreign.clear();
    b.order.clear();
    b.devnum_counter.clear();
    b.virtual_clock = true;
    b.virt_now = 0;
    b.log.clear();
    b.logging = true;
    b.slept = 0;
    b.misuse = 0;
    b.holds.clear();  // a call blocked in one sees the new epoch and goes on
    ++b.epoch;
    b.configured = true;
    b.cv.notify_all();
}

void print_trace(const LogEntry& e) {
    // The size is exact: 32 bytes at 3 characters each make 96, the " .." mark adds 3 and the
    // terminator 1, which gives 100. Raising the limit of 32 means changing it here and in the two
    // checks below.
    char hex[3 * 32 + 4] = "";
    size_t at = 0;
    for (size_t i = 0; i < e.data.size() && i < 32; ++i)
        at += static_cast<size_t>(std::snprintf(hex + at, sizeof hex - at, " %02x", e.data[i]));
    if (e.data.size() > 32) std::snprintf(hex + at, sizeof hex - at, " ..");
    std::fprintf(stderr, "pelbin-sim %12" PRIu64 " us %-12s adapter %d ep 0x%02x size %d timeout %d -> %d%s\n",
                 e.time_us, op_name(e.op), e.adapter, e.endpoint, e.size, e.timeout, e.result, hex);
}

}  // namespace

// The bench is created on first use and never destroyed, so calls made during program exit, such
// as from static destructors, still find it.
Bench& bench() {
    static Bench* const b = new Bench;
    return *b;
}

void ensure_env() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* trace = std::getenv("PELBIN_SIM_TRACE");
        const char* path = std::getenv("PELBIN_SIM_BENCH");
        const char* clock = std::getenv("PELBIN_SIM_CLOCK");
        const char* state = std::getenv("PELBIN_SIM_STATE");
        bool configured = false;
        {
            std::lock_guard<std::recursive_mutex> lk(bench().mu);
            bench().trace = trace && *trace && std::strcmp(trace, "0") != 0;
            configured = bench().configured;
        }
        // A bench already set up by code takes precedence: of the environment settings only the
        // trace switch, read above, applies then. The bench file, clock and state file are all
        // skipped.
        if (configured) return;
        if (path && *path) {
            try {
                load_bench_file(path);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "pelbin-sim: %s\n", e.what());
                std::exit(2);
            }
        }
        // Applied after the bench file, so the environment variable overrides the clock the file
        // chose. Any value other than the two names ends the process with status 2, as a bad bench
        // file does.
        if (clock && *clock) {
            if (std::strcmp(clock, "virtual") == 0) {
                use_virtual_clock(true);
            } else if (std::strcmp(clock, "real") == 0) {
                use_virtual_clock(false);
            } else {
                std::fprintf(stderr, "pelbin-sim: PELBIN_SIM_CLOCK must be \"virtual\" or \"real\", not \"%s\"\n", clock);
                std::exit(2);
            }
        }
        if (state && *state) use_state_file(state);
    });
}

uint64_t now_locked() {
    const Bench& b = bench();
    return b.virtual_clock ? b.virt_now : real_now(b);
}

void run_due_locked() {
    Bench& b = bench();
    while (!b.events.empty() && b.events.begin()->first.first <= now_locked()) run_event_locked(b, b.events.begin());
}

// Called where time has not moved but staged unplugs must take effect. On the virtual clock only
// bench events run; model events that are due stay queued for a wait or an advance. With virt_now
// 5000, a model event at 3000 and an unplug at 4000, the unplug runs, and its reset drops the
// model event if it belongs to the same adapter.
void catch_up_locked() {
    Bench& b = bench();
    if (!b.virtual_clock) return run_due_locked();
    // An event may drop others (an unplug resets the adapter): look again from the start after each.
    for (bool ran = true; ran;) {
        ran = false;
        for (auto it = b.events.begin(); it != b.events.end() && it->first.first <= b.virt_now; ++it) {
            if (it->second.bench_event) {
                run_event_locked(b, it);
                ran = true;
                break;
            }
        }
    }
}

void advance_locked(uint64_t us) {
    Bench& b = bench();
    if (!b.virtual_clock) {
        run_due_locked();
        return;
    }
    // The addition stops at the largest value instead of wrapping. Events up to and including the
    // target run in time order, along with any they add in that span: from 1000, advancing by 500
    // runs events at 1200 and 1500 but not one at 1501.
    const uint64_t target = b.virt_now + std::min(us, std::numeric_limits<uint64_t>::max() - b.virt_now);
    while (!b.events.empty() && b.events.begin()->first.first <= target) run_event_locked(b, b.events.begin());
    b.virt_now = std::max(b.virt_now, target);
}

void drop_events_locked(const AdapterCore* core) {
    Bench& b = bench();
    // Also reached from inside a running event, through an unplug's usb_reset. That event has
    // already been taken out of the map, so it cannot be erased here while it executes.
    std::erase_if(b.events, [core](const auto& e) { return e.second.core == core && !e.second.bench_event; });
}

void schedule_locked(AdapterCore* core, uint64_t at_us, std::function<void(AdapterPort&)> fn) {
    Bench& b = bench();
    b.events.emplace(std::make_pair(at_us, b.event_seq++), Event{core, std::move(fn)});
    b.cv.notify_all();
}

int wait_in_locked(std::unique_lock<std::recursive_mutex>& lk, DeviceRecord* rec, int ep, int timeout_ms) {
    Bench& b = bench();
    // 0: data there; kErrNoDevice: gone; 1: keep waiting.
    auto state = [&]() -> int {
        if (!rec->present || !rec->owner) return kErrNoDevice;
        return rec->owner->core->has_in(ep) ? 0 : 1;
    };
    // libusb 0.1 passes the time-out to the kernel as it is: 0 waits without
    // a limit, a negative one has run out before the read starts.
    const bool limited = timeout_ms != 0;
    // A negative time-out gives a deadline equal to the present. Events already due still run and
    // data already there is still returned before the time-out is reported.
    const uint64_t limit_us = timeout_ms > 0 ? static_cast<uint64_t>(timeout_ms) * 1000 : 0;
    if (b.virtual_clock) {
        const uint64_t deadline = limited ? b.virt_now + limit_us : std::numeric_limits<uint64_t>::max();
        // The clock jumps from event to event until one brings data. From 10000 with a 5 ms
        // time-out the deadline is 15000: an answer produced at 12000 ends the wait at 12000,
        // while a next event at 16000 sets the clock to 15000 and reports a time-out. The lock is
        // not released here, so an unlimited wait with no events left also returns kErrTimeout
        // instead of hanging.
        for (;;) {
            const int s = state();
            if (s <= 0) return s;
            if (b.events.empty() || b.events.begin()->first.first > deadline) break;
            run_event_locked(b, b.events.begin());
        }
        if (limited) b.virt_now = std::max(b.virt_now, deadline);
        return kErrTimeout;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(limit_us);
    for (;;) {
        // Order matters here: due events run first, then the queue is checked, and only then the
        // deadline. Data that arrives right at the deadline is therefore delivered instead of
        // being reported as a time-out.
        run_due_locked();
        const int s = state();
        if (s <= 0) return s;
        if (limited && Clock::now() >= deadline) return kErrTimeout;
        std::optional<Clock::time_point> wake;
        if (limited) wake = deadline;
        if (!b.events.empty()) {
            const Clock::time_point t = real_time_of(b, b.events.begin()->first.first);
            wake = wake ? std::min(*wake, t) : t;
        }
        // Sleeps until the nearer of the deadline and the next event, or until notified if there
        // is neither. The wait releases one level of the recursive mutex, so the calling thread
        // must hold it exactly once or no other thread can get in to supply data.
        if (wake)
            b.cv.wait_until(lk, *wake);
        else
            b.cv.wait(lk);
    }
}

void wait_timeout_locked(std::unique_lock<std::recursive_mutex>& lk, int timeout_ms) {
    if (timeout_ms <= 0) return;  // no limit to wait out, or one already expired
    Bench& b = bench();
    // On the virtual clock the whole time-out passes at once, with the events in it run on the
    // way. The real clock loop below keeps running events while it sleeps, and a notification does
    // not shorten the wait.
    if (b.virtual_clock) {
        advance_locked(static_cast<uint64_t>(timeout_ms) * 1000);
        return;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        run_due_locked();
        if (Clock::now() >= deadline) return;
        Clock::time_point wake = deadline;
        if (!b.events.empty()) wake = std::min(wake, real_time_of(b, b.events.begin()->first.first));
        b.cv.wait_until(lk, wake);
    }
}

void hold_locked(std::unique_lock<std::recursive_mutex>& lk, int id, Op op) {
    Bench& b = bench();
    auto it = b.holds.find(id);
    if (it == b.holds.end() || it->second.next != op) return;
    // Clearing next makes the hold apply to one call only, and blocked is what held() reports to
    // the controlling thread. The number of releases is noted before waiting, so ended() can tell
    // a real release from any other notification.
    it->second.next.reset();
    it->second.blocked = true;
    b.cv.notify_all();
    const uint64_t epoch = b.epoch;
    const uint64_t releases = it->second.releases;
    // Re-looked up after each wake: reset() clears the map.
    auto ended = [&] {
        if (b.epoch != epoch) return true;
        auto h = b.holds.find(id);
        return h == b.holds.end() || h->second.releases != releases;
    };
    // The limit of 10 seconds is wall-clock time even when the bench runs on the virtual clock.
    // Other threads can change the bench during this wait, so the catch-up below lets a staged
    // unplug that became due take effect before the held call continues.
    if (!b.cv.wait_until(lk, Clock::now() + std::chrono::seconds(10), ended))
        std::fprintf(stderr, "pelbin-sim: %s of adapter %d held for 10 s without release_hold(); going on\n",
                     op_name(op), id);
    if (b.epoch == epoch)
        if (auto h = b.holds.find(id); h != b.holds.end()) h->second.blocked = false;
    catch_up_locked();
}

void add_log_locked(LogEntry entry) {
    Bench& b = bench();
    // The time is stamped here, replacing whatever the caller put in. Tracing does not depend on
    // logging, so entries are printed even while the log is switched off; a full log loses its
    // oldest entry.
    entry.time_us = now_locked();
    if (b.trace) print_trace(entry);
    if (!b.logging) return;
    if (b.log.size() >= kMaxLog) b.log.pop_front();
    b.log.push_back(std::move(entry));
}

usb_bus* bus_struct_locked(int number) {
    Bench& b = bench();
    auto it = b.buses.find(number);
    if (it != b.buses.end()) return it->second;
    auto* bus = new usb_bus{};  // lives as long as the process: programs keep these pointers
    std::snprintf(bus->dirname, sizeof bus->dirname, "%03d", number);
    bus->location = static_cast<uint32_t>(number);
    b.buses.emplace(number, bus);
    return bus;
}

void validate_settings(const AdapterSettings& settings) {
    if (settings.bus < 1 || settings.bus > 999) throw std::invalid_argument("pelbin-sim: bus number must be 1..999");
    // A string descriptor holds at most 126 UTF-16 characters.
    if (settings.serial.size() > 126) throw std::invalid_argument("pelbin-sim: serial string longer than 126 characters");
}

// Returns an empty string when the fault can be used, otherwise the reason it cannot. The byte
// count in arg is checked only for short and long faults.
std::string fault_problem(const Fault& fault) {
    const int ep = static_cast<int>(fault.endpoint);
    if (ep != kEpBulkOut && ep != kEpBulkIn && ep != kEpIntOut && ep != kEpIntIn) return "fault on an unknown endpoint";
    if (fault.count < 1) return "fault count must be at least 1";
    if (fault.kind == FaultKind::Long && (ep & USB_ENDPOINT_IN) == 0)
        return "a long fault applies to IN endpoints only";
    if ((fault.kind == FaultKind::Long || fault.kind == FaultKind::Short) && fault.arg < 0)
        return "a short or long fault needs a byte count >= 0";
    return {};
}

void install_bench(bool virtual_clock, std::vector<StagedAdapter> adapters, std::vector<StagedForeign> foreign) {
    // Adapter settings and faults are checked before reset_locked, so a mistake in one of them
    // throws while the current bench is still intact.
    for (const StagedAdapter& a : adapters) {
        validate_settings(a.settings);
        for (const Fault& f : a.faults)
            if (const std::string why = fault_problem(f); !why.empty())
                throw std::invalid_argument("pelbin-sim: " + why);
    }
    auto lk = bench_lock();
    reset_locked();
    // The clock first, so that scheduled actions count from the load in its terms.
    use_virtual_clock(virtual_clock);
    for (StagedAdapter& a : adapters) {
        const int id = add_adapter_locked(std::move(a.settings), std::move(a.models));
        apply_staged_locked(id, a);
    }
    for (const StagedForeign& f : foreign) add_foreign_locked(f.vendor, f.product, f.bus);
}

}  // namespace detail

// ---- control functions of sim.h / model.h ------------------------------------

using detail::bench;
using detail::Bench;
using detail::slot_locked;

std::unique_lock<std::recursive_mutex> bench_lock() { return std::unique_lock<std::recursive_mutex>(bench().mu); }

// The function runs with the bench locked, so it must not wait for another thread that needs the
// bench.
void with_port(int id, const std::function<void(AdapterPort&)>& fn) {
    auto lk = bench_lock();
    fn(*slot_locked(id).core);
    bench().cv.notify_all();
}

void reset() {
    auto lk = bench_lock();
    detail::reset_locked();
}

int add_adapter(const AdapterSettings& settings) {
    auto lk = bench_lock();
    return detail::add_adapter_locked(settings, make_models());
}

int add_foreign_device(uint16_t vendor, uint16_t product, int bus) {
    auto lk = bench_lock();
    return detail::add_foreign_locked(vendor, product, bus);
}

int adapter_count() {
    auto lk = bench_lock();
    return static_cast<int>(bench().adapters.size());
}

// The returned reference outlives the lock taken here. It belongs to the adapter, so it must not
// be used after reset().
const AdapterSettings& adapter_settings(int id) {
    auto lk = bench_lock();
    return slot_locked(id).core->settings();
}

void unplug(int id) {
    auto lk = bench_lock();
    detail::unplug_locked(id);
}

void replug(int id) {
    auto lk = bench_lock();
    detail::replug_locked(id);
}

bool plugged(int id) {
    auto lk = bench_lock();
    return slot_locked(id).rec != nullptr;
}

void inject(int id, const Fault& fault) {
    if (const std::string why = detail::fault_problem(fault); !why.empty())
        throw std::invalid_argument("pelbin-sim: " + why);
    auto lk = bench_lock();
    slot_locked(id).faults[static_cast<int>(fault.endpoint)].push_back(fault);
}

// Counts add up across calls: 1 and then 2 leaves three failures pending. clear_faults sets them
// back to zero.
void fail_open(int id, int count) {
    auto lk = bench_lock();
    slot_locked(id).fail_open += count;
}

void fail_claim(int id, int count) {
    auto lk = bench_lock();
    slot_locked(id).fail_claim += count;
}

void fail_close(int id, int count) {
    auto lk = bench_lock();
    slot_locked(id).fail_close += count;
}

void fail_serial(int id, int count) {
    auto lk = bench_lock();
    slot_locked(id).fail_serial += count;
}

void deny_open(int id, int count) {
    auto lk = bench_lock();
    slot_locked(id).deny_open += count;
}

void clear_faults(int id) {
    auto lk = bench_lock();
    detail::AdapterSlot& s = slot_locked(id);
    s.faults.clear();
    s.fail_open = s.fail_claim = s.fail_close = s.fail_serial = s.deny_open = 0;
}

void hold_next(int id, Op op) {
    if (op != Op::Open && op != Op::Reset && op != Op::GetString && op != Op::Close)
        throw std::invalid_argument(std::string("pelbin-sim: hold_next takes open, reset, get_string or close, not ") +
                                    op_name(op));
    auto lk = bench_lock();
    slot_locked(id);  // the id must name an adapter
    // Each adapter has one pending hold at most; a second call before the first is reached
    // replaces the operation.
    bench().holds[id].next = op;
}

void release_hold(int id) {
    auto lk = bench_lock();
    Bench& b = bench();
    auto it = b.holds.find(id);
    if (it == b.holds.end()) return;
    // This also cancels a hold that no call has reached yet. A release with nothing blocked does
    // not carry over, because hold_locked notes the counter only when a call starts to wait.
    it->second.next.reset();
    ++it->second.releases;
    b.cv.notify_all();
}

bool held(int id) {
    auto lk = bench_lock();
    const Bench& b = bench();
    auto it = b.holds.find(id);
    return it != b.holds.end() && it->second.blocked;
}

void use_virtual_clock(bool on) {
    auto lk = bench_lock();
    Bench& b = bench();
    if (b.virtual_clock == on) return;
    if (on) {
        // Bench time continues across a switch. Going real at 7000 makes 7000 the offset; 3 ms
        // later the time is 10000, and going back to virtual starts from there. real_now must be
        // read while real_base and real_offset still describe the running clock.
        b.virt_now = detail::real_now(b);
    } else {
        b.real_base = std::chrono::steady_clock::now();
        b.real_offset = b.virt_now;
    }
    b.virtual_clock = on;
    b.cv.notify_all();
}

bool virtual_clock() {
    auto lk = bench_lock();
    return bench().virtual_clock;
}

uint64_t now_us() {
    auto lk = bench_lock();
    return detail::now_locked();
}

void advance_us(uint64_t us) {
    auto lk = bench_lock();
    detail::advance_locked(us);
    bench().cv.notify_all();
}

std::vector<LogEntry> log() {
    auto lk = bench_lock();
    return {bench().log.begin(), bench().log.end()};
}

void clear_log() {
    auto lk = bench_lock();
    bench().log.clear();
    bench().slept = 0;
}

void set_logging(bool on) {
    auto lk = bench_lock();
    bench().logging = on;
}

int open_handles(int id) {
    auto lk = bench_lock();
    const Bench& b = bench();
    int n = 0;
    // A negative id counts handles on all devices, foreign ones included. For an adapter id the
    // foreign check is needed because a foreign device can have the same number.
    for (const auto& [h, rec] : b.live)
        if (rec->epoch == b.epoch && (id < 0 || (!rec->foreign && rec->id == id))) ++n;
    return n;
}

int handle_misuse() {
    auto lk = bench_lock();
    return bench().misuse;
}

void clear_misuse() {
    auto lk = bench_lock();
    bench().misuse = 0;
}

uint64_t slept_us() {
    auto lk = bench_lock();
    return bench().slept;
}

void queue_in(int id, Endpoint ep, std::vector<uint8_t> bytes) {
    const int e = static_cast<int>(ep);
    if (e != detail::kEpBulkIn && e != detail::kEpIntIn)
        throw std::invalid_argument("pelbin-sim: queue_in needs an IN endpoint");
    auto lk = bench_lock();
    // Bytes queued here are read ahead of anything the adapter produced itself, and they arrive
    // even when the adapter is silent, since only produce() checks that flag.
    slot_locked(id).core->queue_in(e, std::move(bytes));
}

std::vector<ReceivedFrame> received_frames(int id) {
    auto lk = bench_lock();
    return slot_locked(id).core->frames();
}

std::vector<std::array<uint8_t, 8>> received_commands(int id) {
    auto lk = bench_lock();
    return slot_locked(id).core->commands();
}

void set_silent(int id, bool silent) {
    auto lk = bench_lock();
    // A silent adapter still records the frames and command blocks it receives, but does not pass
    // frames to its models, and whatever it would send is dropped, not delayed.
    slot_locked(id).core->set_silent(silent);
}

void set_command_answer(int id, std::array<uint8_t, 8> answer) {
    auto lk = bench_lock();
    // Replaces the default behaviour, in which a command block is answered with a copy of itself.
    slot_locked(id).core->set_command_answer(answer);
}

Model* find_model(int id, const char* family) {
    auto lk = bench_lock();
    // The model belongs to the adapter, so the pointer ends with reset(). It is null when the
    // family is null or no model has that name.
    return slot_locked(id).core->find_model(family);
}

}  // namespace pelbin::sim
