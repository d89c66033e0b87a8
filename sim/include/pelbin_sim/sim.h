// Control interface of the simulated adapter bench.
//
// The simulator provides the libusb 0.1 functions over a virtual USB bus.
// Programs linked with libpelbin_sim.so (tests) or started through the
// pelbin-sim launcher (LD_PRELOAD) drive the unmodified driver library
// against the virtual adapters described here. Every function is
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelbin::sim {

class Model;

constexpr uint16_t kAdapterVendor = 0x0483;
constexpr uint16_t kAdapterProduct = 0x0666;

// libusb 0.1 error results the virtual bus produces.
constexpr int kErrIo = -5;          // -EIO
constexpr int kErrBadHandle = -9;   // -EBADF: a handle whose device node could not be opened
constexpr int kErrNoDevice = -19;   // -ENODEV
constexpr int kErrBusy = -16;       // -EBUSY
constexpr int kErrTimeout = -110;   // -ETIMEDOUT
constexpr int kErrInvalid = -22;    // -EINVAL

struct AdapterSettings {
    std::string serial = "PB0000000001";  // USB serial-number string
    bool has_serial_string = true;        // false: iSerialNumber is 0
    std::string product_name = "Pelbin USB Adapter";
    std::array<uint8_t, 4> firmware{1, 0, 0, 0};
    std::array<uint8_t, 4> hardware{1, 0, 0, 0};
    // Serial number bytes of the board information; empty: the first 12
    // bytes of `serial`, NUL-padded.
    std::string board_serial;
    int bus = 1;  // virtual USB bus number (buses are listed in ascending order)
};

// Which transfer a fault applies to.
enum class Endpoint : int { BulkOut = 0x02, BulkIn = 0x82, IntOut = 0x01, IntIn = 0x81 };

enum class FaultKind {
    Timeout,   // the transfer returns kErrTimeout and moves no data
    IoError,   // the transfer returns kErrIo and moves no data
    Error,     // the transfer returns `arg` (any negative code) and moves no data
    Short,     // IN: the next reply is cut to `arg` bytes; OUT: only `arg` bytes are taken
    Long,      // IN: `arg` extra bytes (0xEE) are appended to the next reply
};

struct Fault {
    Endpoint endpoint = Endpoint::BulkIn;
    FaultKind kind = FaultKind::Timeout;
    int count = 1;  // number of transfers it applies to
    int arg = 0;
};

enum class Op {
    Init, FindBusses, FindDevices, Open, Close, Reset, Claim, Release,
    BulkWrite, BulkRead, IntWrite, IntRead, GetString, Sleep,
};
const char* op_name(Op op);

struct LogEntry {
    Op op;
    int adapter = -1;     // adapter id, -1 when the call addressed none
    int endpoint = 0;
    int size = 0;         // bytes asked for or offered
    int timeout = 0;      // ms; for Sleep the microseconds slept
    int result = 0;       // what the call returned (Open: 1 handle, 0 null)
    std::vector<uint8_t> data;  // bytes written, or bytes delivered by a read
    uint64_t time_us = 0;       // bench clock when the call returned
};

// ---- bench --------------------------------------------------------------

// Removes every device, fault, log entry and pending event and resets the
// clock to virtual time 0. Device records handed out earlier stay allocated
// (as unplugged devices, freed by the program's next usb_find_devices) so
// that stale pointers held by a program never dangle.
void reset();

// Adds an adapter at the end of its bus; returns its id (0, 1, ...).
int add_adapter(const AdapterSettings& settings);
// Adds a device with another vendor/product id that drivers must skip.
int add_foreign_device(uint16_t vendor, uint16_t product, int bus = 1);

// Loads a bench description (TOML). Throws std::runtime_error with the
// file, line and reason on a malformed description. A description replaces
// the whole bench (as reset() does) and sets the clock: its `clock` key,
// real when absent. Its faults are queued and its scheduled unplugs and
// replugs are timed from the bench clock at load. The format is described
// in sim/benches/default.toml and sim/README.md.
void load_bench_file(const std::string& path);
void load_bench_text(const std::string& text, const std::string& origin = "<text>");

int adapter_count();
const AdapterSettings& adapter_settings(int id);

// Unplug removes the adapter from the bus: its open handles fail with
// kErrNoDevice (a read already waiting returns 0 bytes) and it is no longer
// listed after the next usb_find_devices, which also frees its device
// record as libusb does: the record is poisoned and any later use of it
// (usb_open, or a call other than usb_close through a handle opened on
// it) is counted by handle_misuse(). Until that rescan usb_open of the
// record still returns a handle, on which every call but usb_close fails
// with kErrBadHandle. Replug puts the adapter back as a new USB device (a
// program must rescan).
void unplug(int id);
void replug(int id);
bool plugged(int id);

// ---- faults ---------------------------------------------------------------

void inject(int id, const Fault& fault);
void fail_open(int id, int count = 1);     // usb_open returns null
// usb_open returns a handle without access to the device (as for a device
// node the program may not open): usb_close returns 0, every other call
// through it kErrBadHandle.
void deny_open(int id, int count = 1);
void fail_claim(int id, int count = 1);    // usb_claim_interface returns kErrBusy
void fail_close(int id, int count = 1);    // usb_close returns kErrIo (the handle is still freed)
void fail_serial(int id, int count = 1);   // usb_get_string_simple returns kErrIo
void clear_faults(int id);

// ---- clock ------------------------------------------------------------------

// Virtual clock (default in a fresh bench): sleeps and transfer timeouts
// advance the bench clock at once. Real clock: they take real time and
// device models may produce traffic from other threads.
void use_virtual_clock(bool on);
bool virtual_clock();
uint64_t now_us();
// Advances the virtual clock, running device events that fall due.
void advance_us(uint64_t us);

// ---- observation ---------------------------------------------------------------

std::vector<LogEntry> log();
void clear_log();
// Turns the recording of log entries off or back on (reset() turns it on);
// everything else keeps counting. For long runs such as fuzzing. The log
// keeps the most recent 100000 entries.
void set_logging(bool on);
// Handles currently open (usb_open without usb_close), for one adapter or all.
int open_handles(int id = -1);
// Calls made with a handle that is closed or was never opened (a use after
// close or a double close by the program under test), and uses of a freed
// device record (see unplug()).
int handle_misuse();
// Sets the misuse count to 0 (for tests that provoke misuse on purpose).
void clear_misuse();
// Total microseconds slept through usleep/sleep since the last clear_log.
uint64_t slept_us();

// ---- holds (concurrency tests) ----------------------------------------------------

// Makes the next call of kind `op` (Op::Open, Op::Reset, Op::GetString or
// Op::Close; std::invalid_argument otherwise) on adapter id block, without
// holding the bench lock, until release_hold(id), or until 10 s of real
// time have passed (so a faulty test cannot hang), on either clock. Other
// adapters' calls, and other calls on this adapter, keep running
// meanwhile. One hold per adapter is armed at a time; reset() ends them all.
void hold_next(int id, Op op);
// Ends the blocked call of adapter id, or disarms a hold no call reached yet.
void release_hold(int id);
// True while a call of adapter id is blocked in a hold.
bool held(int id);

// ---- raw adapter queue (protocol tests) ------------------------------------------

// Queues bytes that the adapter returns for the next read on an IN endpoint,
// ahead of anything its models produce.
void queue_in(int id, Endpoint ep, std::vector<uint8_t> bytes);
// Frames the adapter decoded from bulk OUT, oldest first, as
// {identifier, packet number, payload}.
struct ReceivedFrame {
    uint32_t message;
    uint8_t pack;
    std::vector<uint8_t> payload;
};
std::vector<ReceivedFrame> received_frames(int id);
// Command blocks received on the interrupt OUT endpoint.
std::vector<std::array<uint8_t, 8>> received_commands(int id);
// When set, the adapter answers nothing by itself (no status, no replies);
// only bytes queued with queue_in are returned.
void set_silent(int id, bool silent);
// Answer of the adapter to an 8-byte command block (default: the block echoed).
void set_command_answer(int id, std::array<uint8_t, 8> answer);

// ---- device state -------------------------------------------------------------

// Writes the state of every adapter's models (Model::save_state) to a TOML
// file, atomically: a temporary file in the same directory renamed over
// path. Adapters are keyed by serial (the first adapter of a serial only);
// entries of the file last loaded that this bench did not use (other
// serials, other families) are written back unchanged. Throws
// std::runtime_error when the file cannot be written.
void save_state_file(const std::string& path);
// Restores the models of the adapters on the bench from a file written by
// save_state_file, matched by adapter serial and model family. Returns
// false when the file does not exist. Throws std::runtime_error("<path>:
// <reason>") for a malformed file and then leaves every model unchanged.
bool load_state_file(const std::string& path);

// ---- device models ------------------------------------------------------------

// The family model of an adapter by type, e.g. model<I2cModel>(0); null if absent.
Model* find_model(int id, const char* family);
template <class M>
M* model(int id) {
    return dynamic_cast<M*>(find_model(id, M::kFamily));
}

}  // namespace pelbin::sim
