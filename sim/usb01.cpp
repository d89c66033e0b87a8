// The libusb 0.1 functions over the simulated bench, plus usleep/sleep for
// the virtual clock. Thin glue: handle bookkeeping, endpoint checks, faults
// and the call log; the adapter behaviour is in adapter.cpp.
#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "bench_internal.h"

#define PELBIN_SIM_EXPORT __attribute__((visibility("default")))

// Opaque to programs; the record it belongs to is kept in Bench::live.
struct usb_dev_handle {
    pelbin::sim::detail::DeviceRecord* rec = nullptr;
    // Opened without a usable device node (gone, or no access): every call
    // but usb_close fails with kErrBadHandle, as on a file descriptor of -1.
    bool no_node = false;
    std::set<int> claimed;  // interfaces claimed through this handle
};

PELBIN_SIM_EXPORT struct usb_bus* usb_busses = nullptr;

namespace {

using namespace pelbin::sim;
using namespace pelbin::sim::detail;

constexpr int kErrNoData = -61;  // -ENODATA: no kernel driver bound
constexpr int kVirtualSleepRestUs = 50;  // real time a virtual sleep rests
constexpr int kVirtualLongSleepRestUs = 5000;  // ... and a sleep of seconds

std::recursive_mutex& entered() {
    ensure_env();
    return bench().mu;
}

// The bench lock for a simulated call, with the events that fell due since
// the last call run first (scheduled unplugs take effect without a timer thread).
std::unique_lock<std::recursive_mutex> enter() {
    std::unique_lock<std::recursive_mutex> lk(entered());
    catch_up_locked();
    return lk;
}

// One libusb call: holds the bench lock and builds its log entry.
struct Call {
    explicit Call(Op op, int endpoint = 0, int size = 0, int timeout = 0) : lk(enter()) {
        e.op = op;
        e.endpoint = endpoint;
        e.size = size;
        e.timeout = timeout;
    }
    int done(int result) {
        e.result = result;
        add_log_locked(std::move(e));
        return result;
    }
    // The record of a live handle, or null (counted as misuse) for a handle
    // that is not open or whose device record has been freed.
    DeviceRecord* handle(usb_dev_handle* h) {
        DeviceRecord* rec = handle_of_any(h);
        if (rec && rec->freed) {
            ++bench().misuse;
            return nullptr;
        }
        return rec;
    }
    // The record of a live handle, freed or not; null (misuse) when not open.
    DeviceRecord* handle_of_any(usb_dev_handle* h) {
        Bench& b = bench();
        auto it = b.live.find(h);
        if (it == b.live.end()) {
            ++b.misuse;
            return nullptr;
        }
        e.adapter = adapter_of(it->second);
        return it->second;
    }
    // Stops here while a hold of the adapter of rec is armed for this kind of call.
    void hold(const DeviceRecord* rec) {
        if (const int id = adapter_of(rec); id >= 0) hold_locked(lk, id, e.op);
    }
    void hold(usb_dev_handle* h) {
        Bench& b = bench();
        if (auto it = b.live.find(h); it != b.live.end()) hold(it->second);
    }
    static int adapter_of(const DeviceRecord* rec) {
        return !rec->foreign && rec->epoch == bench().epoch ? rec->id : -1;
    }

    std::unique_lock<std::recursive_mutex> lk;
    LogEntry e{};
};

int clamp_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

usb_dev_handle* new_handle(DeviceRecord* rec, bool no_node) {
    Bench& b = bench();
    usb_dev_handle* h = nullptr;
    if (b.retired.size() > kHandleQuarantine) {
        h = b.retired.front();
        b.retired.pop_front();
    } else {
        h = new usb_dev_handle;  // kept for the life of the process (live or retired)
    }
    h->rec = rec;
    h->no_node = no_node;
    h->claimed.clear();
    b.live[h] = rec;
    return h;
}

// Why a call through a live handle cannot reach the device, or 0: no
// device node behind the handle, or the device left the bus.
int unreachable(const usb_dev_handle* h, const DeviceRecord* rec) {
    if (h->no_node) return kErrBadHandle;
    return rec->present ? 0 : kErrNoDevice;
}

// Overwrites the device record as the free() in libusb's usb_find_devices
// leaves it to the program: stale pointers now read kPoison bytes.
void free_record_locked(DeviceRecord* r) {
    std::memset(static_cast<void*>(&r->dev), kPoison, sizeof r->dev);
    r->freed = true;
}

void consume(std::deque<Fault>& q) {
    if (--q.front().count <= 0) q.pop_front();
}

bool fails(FaultKind k) { return k == FaultKind::Timeout || k == FaultKind::IoError || k == FaultKind::Error; }

// The fault at the head of the endpoint's queue if it makes this transfer
// fail; consumed.
std::optional<Fault> take_failure(std::deque<Fault>& q) {
    if (q.empty() || !fails(q.front().kind)) return std::nullopt;
    Fault f = q.front();
    consume(q);
    return f;
}

// The Short/Long fault at the head of the queue, for a transfer that moves data; consumed.
std::optional<Fault> take_shaping(std::deque<Fault>& q) {
    if (q.empty() || fails(q.front().kind)) return std::nullopt;
    Fault f = q.front();
    consume(q);
    return f;
}

int failure_result(Call& c, const Fault& f, int timeout) {
    switch (f.kind) {
        case FaultKind::Timeout: wait_timeout_locked(c.lk, timeout); return kErrTimeout;
        case FaultKind::IoError: return kErrIo;
        default: return f.arg;
    }
}

// Why a transfer cannot run at all (bad arguments, no device node, device
// gone, a foreign device), or 0.
int transfer_refusal(const usb_dev_handle* h, const DeviceRecord* rec, const void* bytes, int size) {
    if (!rec || size < 0 || (size > 0 && !bytes)) return kErrInvalid;
    if (const int r = unreachable(h, rec); r != 0) return r;
    if (rec->foreign) return kErrIo;
    return 0;
}

int write_transfer(Op op, usb_dev_handle* h, int ep, const char* bytes, int size, int timeout) {
    ep &= ~USB_ENDPOINT_IN;  // as libusb does for writes
    Call c(op, ep, size, timeout);
    DeviceRecord* rec = c.handle(h);
    if (const int refused = transfer_refusal(h, rec, bytes, size); refused != 0) return c.done(refused);
    // Bulk calls may address either OUT endpoint, interrupt calls only the interrupt one.
    if (ep != kEpIntOut && (ep != kEpBulkOut || op == Op::IntWrite)) return c.done(kErrInvalid);
    std::deque<Fault>& q = rec->owner->faults[ep];
    if (auto f = take_failure(q)) return c.done(failure_result(c, *f, timeout));
    size_t take = static_cast<size_t>(size);
    if (auto f = take_shaping(q)) take = std::min(take, static_cast<size_t>(f->arg));
    const auto* p = reinterpret_cast<const uint8_t*>(bytes);
    if (take > 0) c.e.data.assign(p, p + take);
    AdapterCore& core = *rec->owner->core;
    if (ep == kEpBulkOut)
        core.bulk_out(p, take);
    else
        core.interrupt_out(p, take);
    return c.done(static_cast<int>(take));
}

int read_transfer(Op op, usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
    ep |= USB_ENDPOINT_IN;  // as libusb does for reads
    Call c(op, ep, size, timeout);
    DeviceRecord* rec = c.handle(h);
    if (const int refused = transfer_refusal(h, rec, bytes, size); refused != 0) return c.done(refused);
    if (ep != kEpIntIn && (ep != kEpBulkIn || op == Op::IntRead)) return c.done(kErrInvalid);
    if (auto f = take_failure(rec->owner->faults[ep])) return c.done(failure_result(c, *f, timeout));
    // A read the unplug ends completes with what it got, nothing: libusb 0.1
    // returns the URB's byte count and ignores its status.
    if (const int w = wait_in_locked(c.lk, rec, ep, timeout); w != 0) return c.done(w == kErrNoDevice ? 0 : w);
    AdapterSlot& s = *rec->owner;  // still present: checked by the wait
    std::vector<uint8_t> t = s.core->pop_in(ep);
    bool shaped = false;
    if (auto f = take_shaping(s.faults[ep])) {
        const size_t arg = static_cast<size_t>(f->arg);
        if (f->kind == FaultKind::Short && t.size() > arg) t.resize(arg);
        if (f->kind == FaultKind::Long) t.insert(t.end(), arg, 0xEE);
        shaped = true;
    }
    // The kernel fills the buffer. A bulk read of whole packets ends on a
    // packet boundary and the packets after it stay in the adapter for the
    // next read; otherwise what does not fit is lost.
    if (t.size() > static_cast<size_t>(size)) {
        if (!shaped && ep == kEpBulkIn && size > 0 && size % kBulkPacket == 0)
            s.core->unread_in(ep, std::vector<uint8_t>(t.begin() + size, t.end()));
        t.resize(static_cast<size_t>(size));
    }
    if (!t.empty()) std::memcpy(bytes, t.data(), t.size());
    const int n = static_cast<int>(t.size());
    c.e.data = std::move(t);
    return c.done(n);
}

// Handle checks for the calls that are not logged.
int plain_check(usb_dev_handle* h, int ok) {
    std::unique_lock<std::recursive_mutex> lk(enter());
    Bench& b = bench();
    auto it = b.live.find(h);
    if (it == b.live.end() || it->second->freed) {
        ++b.misuse;
        return kErrInvalid;
    }
    const int r = unreachable(h, it->second);
    return r != 0 ? r : ok;
}

// ThreadSanitizer reaches usleep and sleep through interceptors of its own,
// inside which it does not see the bench mutex being taken; the bench state
// they touch would look unguarded. The hand-made acquire and release of the
// mutex tell it what the lock already ensures.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
struct SyncWithBench {
    SyncWithBench() { enter(); }
    ~SyncWithBench() { leave(); }
    void enter() {
        if (!inside) __tsan_acquire(&bench().mu);
        inside = true;
    }
    void leave() {
        if (inside) __tsan_release(&bench().mu);
        inside = false;
    }
    bool inside = false;
};
#else
struct SyncWithBench {
    void enter() {}
    void leave() {}
};
#endif

// Whether more than one thread has slept on the virtual clock since the
// bench was last set up; called under the bench lock by each sleeper.
bool others_sleep_too() {
    static std::thread::id first;
    static uint64_t epoch = 0;
    static bool shared = false;
    const std::thread::id me = std::this_thread::get_id();
    if (epoch != bench().epoch) {
        epoch = bench().epoch;
        first = me;
        shared = false;
    }
    if (me != first) shared = true;
    return shared;
}

void record_sleep(uint64_t us) {
    Bench& b = bench();
    LogEntry e{};
    e.op = Op::Sleep;
    e.timeout = us > INT_MAX ? INT_MAX : static_cast<int>(us);
    b.slept += us;
    add_log_locked(std::move(e));
}

// Real clock: sleeps for real; false when a signal cut it short.
bool real_sleep(uint64_t us, timespec* left) {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return nanosleep(&ts, left) == 0;
}

}  // namespace

extern "C" {

PELBIN_SIM_EXPORT void usb_init(void) {
    Call c(Op::Init);
    c.done(0);
}

PELBIN_SIM_EXPORT void usb_set_debug(int /*level*/) {}

PELBIN_SIM_EXPORT char* usb_strerror(void) {
    static char text[] = "simulated USB error";
    return text;
}

// Lists every bus that has a device of the bench, in ascending order.
// Returns the number of buses added and removed since the last call.
PELBIN_SIM_EXPORT int usb_find_busses(void) {
    Call c(Op::FindBusses);
    Bench& b = bench();
    std::set<int> wanted;
    for (const auto& s : b.adapters) wanted.insert(s->core->settings().bus);
    for (const ForeignDevice& f : b.foreign) wanted.insert(f.bus);
    const std::vector<int> now(wanted.begin(), wanted.end());
    std::vector<int> changed;
    std::set_symmetric_difference(b.listed_buses.begin(), b.listed_buses.end(), now.begin(), now.end(),
                                  std::back_inserter(changed));
    usb_bus* head = nullptr;
    usb_bus* prev = nullptr;
    for (int n : now) {
        usb_bus* bus = bus_struct_locked(n);
        bus->prev = prev;
        bus->next = nullptr;
        (prev ? prev->next : head) = bus;
        prev = bus;
    }
    usb_busses = head;
    b.listed_buses = now;
    return c.done(static_cast<int>(changed.size()));
}

// Fills the device list of each listed bus with the devices present on it,
// in insertion order, and frees (poisons) the records of listed devices
// that have left the bus. Returns the number of devices added and removed
// since the last call.
PELBIN_SIM_EXPORT int usb_find_devices(void) {
    Call c(Op::FindDevices);
    Bench& b = bench();
    std::vector<DeviceRecord*> now;
    for (int n : b.listed_buses) {
        struct usb_device* head = nullptr;
        struct usb_device* prev = nullptr;
        for (const auto& [foreign, idx] : b.order) {
            DeviceRecord* rec = nullptr;
            int bus = 0;
            if (foreign) {
                rec = b.foreign[static_cast<size_t>(idx)].rec;
                bus = b.foreign[static_cast<size_t>(idx)].bus;
            } else {
                rec = b.adapters[static_cast<size_t>(idx)]->rec;
                bus = b.adapters[static_cast<size_t>(idx)]->core->settings().bus;
            }
            if (!rec || !rec->present || bus != n) continue;
            rec->dev.prev = prev;
            rec->dev.next = nullptr;
            (prev ? prev->next : head) = &rec->dev;
            prev = &rec->dev;
            now.push_back(rec);
        }
        bus_struct_locked(n)->devices = head;
    }
    int changes = 0;
    for (DeviceRecord* r : now)
        if (std::find(b.listed_devices.begin(), b.listed_devices.end(), r) == b.listed_devices.end()) ++changes;
    for (DeviceRecord* r : b.listed_devices) {
        if (std::find(now.begin(), now.end(), r) != now.end()) continue;
        ++changes;
        if (!r->present) free_record_locked(r);
    }
    b.listed_devices = std::move(now);
    return c.done(changes);
}

PELBIN_SIM_EXPORT struct usb_bus* usb_get_busses(void) {
    std::unique_lock<std::recursive_mutex> lk(enter());
    return usb_busses;
}

// A device that is gone from the bus but not yet from the program's lists
// still gets a handle: Debian's libusb 0.1 keeps the handle when opening
// the device node fails, and calls through it then fail with -EBADF.
PELBIN_SIM_EXPORT usb_dev_handle* usb_open(struct usb_device* dev) {
    Call c(Op::Open);
    Bench& b = bench();
    if (auto it = b.by_dev.find(dev); it != b.by_dev.end()) c.hold(it->second);
    auto it = b.by_dev.find(dev);  // again: the hold let other threads change the bench
    if (it == b.by_dev.end() || it->second->freed) {
        if (it != b.by_dev.end()) c.e.adapter = Call::adapter_of(it->second);
        ++b.misuse;
        c.done(0);
        return nullptr;
    }
    DeviceRecord* rec = it->second;
    c.e.adapter = Call::adapter_of(rec);
    bool no_node = !rec->present;
    if (!no_node && rec->owner && rec->owner->fail_open > 0) {
        --rec->owner->fail_open;
        c.done(0);
        return nullptr;
    }
    if (!no_node && rec->owner && rec->owner->deny_open > 0) {
        --rec->owner->deny_open;
        no_node = true;
    }
    usb_dev_handle* h = new_handle(rec, no_node);
    c.done(1);
    return h;
}

// Closing only gives up the handle (libusb closes the descriptor and frees
// the handle, not the device record), so it is legitimate after the record
// was freed, and it succeeds on a handle without a device node.
PELBIN_SIM_EXPORT int usb_close(usb_dev_handle* h) {
    Call c(Op::Close);
    c.hold(h);
    DeviceRecord* rec = c.handle_of_any(h);
    if (!rec) return c.done(kErrInvalid);
    Bench& b = bench();
    b.live.erase(h);
    h->rec = nullptr;
    h->claimed.clear();
    b.retired.push_back(h);
    if (!h->no_node && !rec->freed && rec->owner && rec->owner->fail_close > 0) {
        --rec->owner->fail_close;
        return c.done(kErrIo);
    }
    return c.done(0);
}

PELBIN_SIM_EXPORT int usb_reset(usb_dev_handle* h) {
    Call c(Op::Reset);
    c.hold(h);
    DeviceRecord* rec = c.handle(h);
    if (!rec) return c.done(kErrInvalid);
    if (const int r = unreachable(h, rec); r != 0) return c.done(r);
    if (!rec->foreign) {
        rec->owner->core->usb_reset();
        bench().cv.notify_all();
    }
    return c.done(0);
}

// An interface belongs to one handle at a time, as to one open file of the
// device node; the same handle may claim it again.
PELBIN_SIM_EXPORT int usb_claim_interface(usb_dev_handle* h, int interface) {
    Call c(Op::Claim, interface);
    DeviceRecord* rec = c.handle(h);
    if (!rec) return c.done(kErrInvalid);
    if (const int r = unreachable(h, rec); r != 0) return c.done(r);
    if (rec->owner && rec->owner->fail_claim > 0) {
        --rec->owner->fail_claim;
        return c.done(kErrBusy);
    }
    for (const auto& [other, other_rec] : bench().live)
        if (other != h && other_rec == rec && other->claimed.count(interface) > 0) return c.done(kErrBusy);
    h->claimed.insert(interface);
    return c.done(0);
}

PELBIN_SIM_EXPORT int usb_release_interface(usb_dev_handle* h, int interface) {
    Call c(Op::Release, interface);
    DeviceRecord* rec = c.handle(h);
    if (!rec) return c.done(kErrInvalid);
    if (h->no_node) return c.done(kErrBadHandle);
    h->claimed.erase(interface);
    return c.done(rec->present ? 0 : kErrNoDevice);
}

PELBIN_SIM_EXPORT int usb_bulk_write(usb_dev_handle* h, int ep, const char* bytes, int size, int timeout) {
    return write_transfer(Op::BulkWrite, h, ep, bytes, size, timeout);
}

PELBIN_SIM_EXPORT int usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
    return read_transfer(Op::BulkRead, h, ep, bytes, size, timeout);
}

PELBIN_SIM_EXPORT int usb_interrupt_write(usb_dev_handle* h, int ep, const char* bytes, int size, int timeout) {
    return write_transfer(Op::IntWrite, h, ep, bytes, size, timeout);
}

PELBIN_SIM_EXPORT int usb_interrupt_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
    return read_transfer(Op::IntRead, h, ep, bytes, size, timeout);
}

// Only the serial-number string exists (index 3 when the adapter has one).
// Copies at most buflen - 1 characters and a NUL; returns the length.
PELBIN_SIM_EXPORT int usb_get_string_simple(usb_dev_handle* h, int index, char* buf, size_t buflen) {
    Call c(Op::GetString, index, clamp_int(buflen));
    c.hold(h);
    DeviceRecord* rec = c.handle(h);
    if (!rec || !buf || buflen == 0) return c.done(kErrInvalid);
    if (const int r = unreachable(h, rec); r != 0) return c.done(r);
    if (rec->foreign) return c.done(kErrIo);
    AdapterSlot& s = *rec->owner;
    if (s.fail_serial > 0) {
        --s.fail_serial;
        return c.done(kErrIo);
    }
    const AdapterSettings& settings = s.core->settings();
    if (!settings.has_serial_string || index != 3) return c.done(kErrIo);
    const size_t n = std::min(settings.serial.size(), buflen - 1);
    std::memcpy(buf, settings.serial.data(), n);
    buf[n] = '\0';
    c.e.data.assign(settings.serial.begin(), settings.serial.begin() + static_cast<std::ptrdiff_t>(n));
    return c.done(static_cast<int>(n));
}

// The raw string descriptor: index 0 lists US English, the serial index
// holds the serial number in UTF-16LE. Logged as GetString.
PELBIN_SIM_EXPORT int usb_get_string(usb_dev_handle* h, int index, int /*langid*/, char* buf, size_t buflen) {
    Call c(Op::GetString, index, clamp_int(buflen));
    c.hold(h);
    DeviceRecord* rec = c.handle(h);
    if (!rec || (!buf && buflen > 0)) return c.done(kErrInvalid);
    if (const int r = unreachable(h, rec); r != 0) return c.done(r);
    if (rec->foreign) return c.done(kErrIo);
    AdapterSlot& s = *rec->owner;
    const AdapterSettings& settings = s.core->settings();
    std::vector<uint8_t> d;
    if (index == 0) {
        d = {4, USB_DT_STRING, 0x09, 0x04};
    } else if (settings.has_serial_string && index == 3) {
        if (s.fail_serial > 0) {
            --s.fail_serial;
            return c.done(kErrIo);
        }
        d = {static_cast<uint8_t>(2 + 2 * settings.serial.size()), USB_DT_STRING};
        for (char ch : settings.serial) {
            d.push_back(static_cast<uint8_t>(ch));
            d.push_back(0);
        }
    } else {
        return c.done(kErrIo);
    }
    const size_t n = std::min(d.size(), buflen);
    if (n > 0) std::memcpy(buf, d.data(), n);
    c.e.data.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    return c.done(static_cast<int>(n));
}

PELBIN_SIM_EXPORT struct usb_device* usb_device(usb_dev_handle* h) {
    std::unique_lock<std::recursive_mutex> lk(enter());
    Bench& b = bench();
    auto it = b.live.find(h);
    if (it == b.live.end() || it->second->freed) {
        ++b.misuse;
        return nullptr;
    }
    return &it->second->dev;
}

PELBIN_SIM_EXPORT int usb_set_configuration(usb_dev_handle* h, int /*configuration*/) { return plain_check(h, 0); }
PELBIN_SIM_EXPORT int usb_set_altinterface(usb_dev_handle* h, int /*alternate*/) { return plain_check(h, 0); }
PELBIN_SIM_EXPORT int usb_clear_halt(usb_dev_handle* h, unsigned int /*ep*/) { return plain_check(h, 0); }
PELBIN_SIM_EXPORT int usb_resetep(usb_dev_handle* h, unsigned int /*ep*/) { return plain_check(h, 0); }

// The adapters answer no control requests of their own.
PELBIN_SIM_EXPORT int usb_control_msg(usb_dev_handle* h, int /*requesttype*/, int /*request*/, int /*value*/,
                                      int /*index*/, char* /*bytes*/, int /*size*/, int /*timeout*/) {
    return plain_check(h, kErrIo);
}

PELBIN_SIM_EXPORT int usb_get_descriptor(usb_dev_handle* h, unsigned char /*type*/, unsigned char /*index*/,
                                         void* /*buf*/, int /*size*/) {
    return plain_check(h, kErrIo);
}

PELBIN_SIM_EXPORT int usb_get_descriptor_by_endpoint(usb_dev_handle* h, int /*ep*/, unsigned char /*type*/,
                                                     unsigned char /*index*/, void* /*buf*/, int /*size*/) {
    return plain_check(h, kErrIo);
}

PELBIN_SIM_EXPORT int usb_get_driver_np(usb_dev_handle* h, int /*interface*/, char* /*name*/,
                                        unsigned int /*namelen*/) {
    return plain_check(h, kErrNoData);
}

PELBIN_SIM_EXPORT int usb_detach_kernel_driver_np(usb_dev_handle* h, int /*interface*/) {
    return plain_check(h, kErrNoData);
}

// Virtual clock: the bench clock advances at once (running the events that
// fall due). Real clock: the caller really sleeps.
PELBIN_SIM_EXPORT int usleep(useconds_t us) {
    std::unique_lock<std::recursive_mutex> lk(enter());
    SyncWithBench sync;
    if (bench().virtual_clock) {
        advance_locked(us);
        record_sleep(us);
        const bool rest = others_sleep_too();
        sync.leave();
        lk.unlock();
        // Once several threads sleep, a sleeper gives the others their
        // turn, as a real sleep would: it rests for a moment of real time.
        // Without that a polling thread could take every turn of the
        // library lock while the clock runs on. A lone sleeper (a retry
        // loop) does not rest.
        if (rest) std::this_thread::sleep_for(std::chrono::microseconds(kVirtualSleepRestUs));
        return 0;
    }
    sync.leave();
    lk.unlock();
    const bool whole = real_sleep(us, nullptr);
    lk.lock();
    sync.enter();
    run_due_locked();
    record_sleep(us);
    if (whole) return 0;
    errno = EINTR;
    return -1;
}

PELBIN_SIM_EXPORT unsigned int sleep(unsigned int seconds) {
    const uint64_t us = uint64_t{seconds} * 1000000;
    std::unique_lock<std::recursive_mutex> lk(enter());
    SyncWithBench sync;
    if (bench().virtual_clock) {
        advance_locked(us);
        record_sleep(us);
        sync.leave();
        lk.unlock();
        // A sleep of whole seconds always lets the other threads (a CAN
        // reader delivering what arrived meanwhile) catch up: it rests
        // longer, whether or not they have slept yet.
        std::this_thread::sleep_for(std::chrono::microseconds(kVirtualLongSleepRestUs));
        return 0;
    }
    sync.leave();
    lk.unlock();
    timespec left{};
    const bool whole = real_sleep(us, &left);
    lk.lock();
    sync.enter();
    run_due_locked();
    record_sleep(us);
    return whole ? 0 : static_cast<unsigned int>(left.tv_sec + (left.tv_nsec > 0 ? 1 : 0));
}

}  // extern "C"
