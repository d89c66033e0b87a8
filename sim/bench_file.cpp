// Bench description files (TOML).
//
//   clock = "real"                 # or "virtual"; default "real"
//
//   [[adapters]]                   # one table per adapter, in bus order
//   serial = "PB2026A00001"        # USB serial-number string (default "PB0000000001")
//   product = "Pelbin USB Adapter" # product name of the board information
//   firmware = [1, 2, 0, 0]        # four bytes each
//   hardware = [2, 1, 0, 0]
//   board_serial = "PB2026A00001"  # optional, at most 12 bytes; default: the serial string
//   serial_string = true           # optional; false: the device has no serial string
//   bus = 1                        # optional virtual bus number, 1..999
//
//   [adapters.i2c]                 # a table named after a device family is
//   channels = 2                   # handed to that family's model (configure())
//
//   [[adapters.faults]]            # queued when the bench loads, as inject() does
//   endpoint = "bulk_in"           # bulk_out | bulk_in | int_out | int_in
//   kind = "timeout"               # timeout | io_error | error | short | long
//   count = 3                      # optional, 1..1000000, default 1
//   arg = 0                        # error: the (negative) code; short/long: bytes
//   [[adapters.faults]]
//   kind = "open"                  # open | deny_open | claim | close | serial: the
//   count = 1                      # next `count` such calls fail (no endpoint, no arg);
//                                  # deny_open: usb_open gives a handle without access
//
//   [[adapters.schedule]]          # bench events, timed from the clock at load
//   at_ms = 2000
//   action = "unplug"              # unplug | replug
//
// "faults" and "schedule" are reserved: no family model may use them.
//
//   [[foreign]]                    # a device of another maker, skipped by drivers
//   vendor = 0x046d
//   product = 0xc077
//   bus = 1                        # optional
//
// Any other key is an error. Loading replaces the whole bench; a malformed
// description throws std::runtime_error("<origin>:<line>: <reason>") and
// leaves the bench as it was. A directory is not a bench file.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench_internal.h"

namespace pelbin::sim {
namespace {

using detail::StagedAction;
using detail::StagedAdapter;
using detail::StagedForeign;

// Turns the text of a bench description into staged adapters and foreign devices, then hands the
// result to install_bench() in one step. load_bench_file() reads the whole file and passes its
// bytes, with the path as origin, to load_bench_text(), which drives one Reader. Reader::read()
// walks the top-level keys and sends the tables to parsing methods that check while they convert
// and leave through fail() at the first problem. What they accept gathers in the Reader's public
// fields. install_bench() runs after read() has returned, so a description rejected while parsing
// does not reach it.
constexpr int64_t kMaxFaultCount = 1000000;
// Upper limit of arg for short and long faults. Like the other limits here it fits an int, so the
// casts after int_of() lose nothing.
constexpr int64_t kMaxFaultBytes = 65536;
// The largest 32-bit signed value, close to 25 days in milliseconds. action() multiplies by 1000
// in 64 bits, so the result stays far from overflow.
constexpr int64_t kMaxAtMs = 2147483647;

struct NamedEndpoint {
    const char* name;
    Endpoint endpoint;
};
// Spellings accepted for endpoint. The message in fault() repeats them by hand, so a new row needs
// a change there too.
constexpr NamedEndpoint kEndpoints[] = {
    {"bulk_out", Endpoint::BulkOut},
    {"bulk_in", Endpoint::BulkIn},
    {"int_out", Endpoint::IntOut},
    {"int_in", Endpoint::IntIn},
};

struct NamedKind {
    const char* name;
    FaultKind kind;
};
// Kinds that become a Fault on one endpoint. They must stay distinct from kCallKinds, which
// fault() tries first: a name in both tables would be taken as a failing call.
constexpr NamedKind kTransferKinds[] = {
    {"timeout", FaultKind::Timeout}, {"io_error", FaultKind::IoError}, {"error", FaultKind::Error},
    {"short", FaultKind::Short},     {"long", FaultKind::Long},
};
// Calls that fail outright, counted per adapter.
constexpr const char* kCallKinds[] = {"open", "deny_open", "claim", "close", "serial"};

// Serves a single text: read() appends to the vectors and does not clear them, so a second call on
// the same object would add to the first result.
class Reader {
public:
    explicit Reader(std::string origin) : origin_(std::move(origin)) {}

    // Does not return, which is why callers can dereference a pointer right after checking it. The
    // message reads like "bench.toml:12: clock must be a string".
    [[noreturn]] void fail(const toml::source_region& where, const std::string& why) const {
        std::string msg = origin_;
        // Line numbers start at 1; a region without a position has 0 and then gets just the
        // origin.
        if (where.begin.line > 0) msg += ":" + std::to_string(where.begin.line);
        throw std::runtime_error(msg + ": " + why);
    }

    void read(const std::string& text) {
        toml::table root;
        try {
            root = toml::parse(text, origin_);
        } catch (const toml::parse_error& e) {
            // The parser's description holds the reason without the position, so fail() adds
            // origin and line in the same form as for the errors found below.
            fail(e.source(), std::string(e.description()));
        }
        // The table yields its keys sorted by name, not in file order, so no branch may rely on
        // another having run. Absent keys leave the field defaults: an empty text gives the real
        // clock and no devices.
        for (auto&& [key, node] : root) {
            const std::string k(key.str());
            if (k == "clock") {
                const std::string c = string_of(node, "clock");
                if (c == "virtual")
                    virtual_clock = true;
                else if (c == "real")
                    virtual_clock = false;
                else
                    fail(node.source(), "clock must be \"real\" or \"virtual\", not \"" + c + "\"");
            } else if (k == "adapters") {
                for_each_table(node, "adapters", "adapters", [this](const toml::table& t, size_t i) { adapter(t, i); });
            } else if (k == "foreign") {
                for_each_table(node, "foreign", "foreign", [this](const toml::table& t, size_t i) { foreign(t, i); });
            } else {
                // Reported at the key rather than its value, since the name is what is wrong.
                fail(key.source(), "unknown key \"" + k + "\"");
            }
        }
    }

    // What was read.
    bool virtual_clock = false;
    // In array order, so the index used in messages such as "adapters[1]" is also the position
    // here.
    std::vector<StagedAdapter> adapters;
    std::vector<StagedForeign> foreign_devices;

private:
    // what: the name in messages; header: how the tables are written.
    template <class Fn>
    void for_each_table(const toml::node& node, const std::string& what, const std::string& header, Fn fn) {
        // Built before any check because both failures share it: a value that is no array, such as
        // a single [adapters] table, and an array element that is no table. An empty array passes
        // and calls fn zero times.
        const std::string why = what + " must be an array of tables ([[" + header + "]])";
        const toml::array* arr = node.as_array();
        if (!arr) fail(node.source(), why);
        for (size_t i = 0; i < arr->size(); ++i) {
            const toml::table* t = (*arr)[i].as_table();
            if (!t) fail((*arr)[i].source(), why);
            fn(*t, i);
        }
    }

    std::string string_of(const toml::node& node, const std::string& what) const {
        const toml::value<std::string>* s = node.as_string();
        if (!s) fail(node.source(), what + " must be a string");
        return s->get();
    }

    // Both bounds are inclusive. Only TOML integers pass, so 1.0 is refused instead of rounded,
    // and callers may narrow the result to any type that holds lo..hi.
    int64_t int_of(const toml::node& node, const std::string& what, int64_t lo, int64_t hi) const {
        const toml::value<int64_t>* v = node.as_integer();
        if (!v) fail(node.source(), what + " must be an integer");
        if (v->get() < lo || v->get() > hi)
            fail(node.source(), what + " must be " + std::to_string(lo) + ".." + std::to_string(hi));
        return v->get();
    }

    std::array<uint8_t, 4> version_of(const toml::node& node, const std::string& what) const {
        const toml::array* arr = node.as_array();
        // The size is tested first, so the indexing below stays inside the array.
        if (!arr || arr->size() != 4) fail(node.source(), what + " must be an array of 4 bytes");
        std::array<uint8_t, 4> out{};
        // The range check comes before the cast, so 256 is an error and does not wrap to 0.
        for (size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(int_of((*arr)[i], what + " bytes", 0, 255));
        return out;
    }

    void adapter(const toml::table& t, size_t index) {
        const std::string where = "adapters[" + std::to_string(index) + "]";
        StagedAdapter a;
        // Made before the key loop because family tables are matched against this list. Each
        // adapter gets its own set, as configure() changes the model it is called on.
        a.models = make_models();
        for (auto&& [key, node] : t) {
            const std::string k(key.str());
            if (k == "serial") {
                a.settings.serial = string_of(node, k);
                // size() counts UTF-8 bytes, so a character outside ASCII uses up more than one of
                // the 126.
                if (a.settings.serial.size() > 126) fail(node.source(), "serial must be at most 126 characters");
            } else if (k == "product") {
                a.settings.product_name = string_of(node, k);
            } else if (k == "firmware") {
                a.settings.firmware = version_of(node, k);
            } else if (k == "hardware") {
                a.settings.hardware = version_of(node, k);
            } else if (k == "board_serial") {
                a.settings.board_serial = string_of(node, k);
                if (a.settings.board_serial.size() > 12) fail(node.source(), "board_serial must be at most 12 bytes");
            } else if (k == "serial_string") {
                const toml::value<bool>* b = node.as_boolean();
                if (!b) fail(node.source(), "serial_string must be true or false");
                a.settings.has_serial_string = b->get();
            } else if (k == "bus") {
                a.settings.bus = static_cast<int>(int_of(node, k, 1, 999));
            } else if (k == "faults") {
                // Tested before the family lookup, which is what reserves the names faults and
                // schedule. The same holds for the scalar keys above.
                for_each_table(node, where + ".faults", "adapters.faults", [&](const toml::table& f, size_t i) {
                    fault(f, where + ".faults[" + std::to_string(i) + "]", a);
                });
            } else if (k == "schedule") {
                for_each_table(node, where + ".schedule", "adapters.schedule", [&](const toml::table& e, size_t i) {
                    action(e, where + ".schedule[" + std::to_string(i) + "]", a);
                });
            } else if (const toml::table* section = node.as_table()) {
                // Stays null when no family has this name. A value that is no table does not get
                // here: i2c = 3 ends as an unknown key.
                Model* model = nullptr;
                for (const auto& m : a.models)
                    if (k == m->family()) model = m.get();
                if (!model) fail(key.source(), where + ": no device family \"" + k + "\"");
                try {
                    // The model does its own checks and may throw after changing part of its
                    // state. That does no harm, since the model belongs to the local a, which is
                    // dropped as the error leaves this method.
                    model->configure(*section);
                } catch (const std::exception& e) {
                    // Gives the model's message the line of its section and the adapter's index,
                    // neither of which the model was passed.
                    fail(section->source(), where + "." + k + ": " + e.what());
                }
            } else {
                fail(key.source(), where + ": unknown key \"" + k + "\"");
            }
        }
        // Reached once every key has been accepted, so the vector holds complete adapters.
        adapters.push_back(std::move(a));
    }

    // One [[adapters.faults]] entry: a transfer fault (endpoint, kind, count,
    // arg) or a failing call (kind open/deny_open/claim/close/serial, count).
    void fault(const toml::table& t, const std::string& where, StagedAdapter& a) {
        // The nodes are collected first and judged after the loop, because whether endpoint and
        // arg are allowed depends on kind, and arg and endpoint are visited before it.
        const toml::node* kind_node = nullptr;
        const toml::node* endpoint_node = nullptr;
        const toml::node* arg_node = nullptr;
        int64_t count = 1;
        for (auto&& [key, node] : t) {
            const std::string k(key.str());
            if (k == "kind")
                kind_node = &node;
            else if (k == "endpoint")
                endpoint_node = &node;
            else if (k == "arg")
                arg_node = &node;
            else if (k == "count")
                count = int_of(node, where + ": count", 1, kMaxFaultCount);
            else
                fail(key.source(), where + ": unknown key \"" + k + "\"");
        }
        if (!kind_node) fail(t.source(), where + " needs a kind");
        const std::string kind = string_of(*kind_node, where + ": kind");

        // A match ends in the return below, so these kinds add to a counter of the adapter and
        // leave no entry in its fault list.
        for (const char* call : kCallKinds) {
            if (kind != call) continue;
            if (endpoint_node) fail(endpoint_node->source(), where + ": kind \"" + kind + "\" takes no endpoint");
            if (arg_node) fail(arg_node->source(), where + ": kind \"" + kind + "\" takes no arg");
            const int n = static_cast<int>(count);
            // The last branch takes whatever is left, today "serial". A name added to kCallKinds
            // needs its own branch here, or it would count as a serial failure.
            int& counter = kind == "open"        ? a.fail_open
                           : kind == "deny_open" ? a.deny_open
                           : kind == "claim"     ? a.fail_claim
                           : kind == "close"     ? a.fail_close
                                                 : a.fail_serial;
            // Entries of the same kind add up: counts 3 and 4 for "open" give 7. The sum stops at
            // the largest int; comparing against max - n avoids the overflow that adding first
            // could cause.
            counter = counter > std::numeric_limits<int>::max() - n ? std::numeric_limits<int>::max() : counter + n;
            return;
        }

        Fault f;
        f.count = static_cast<int>(count);
        const NamedKind* named = nullptr;
        for (const NamedKind& nk : kTransferKinds)
            if (kind == nk.name) named = &nk;
        // The kind is checked before the endpoint is asked for, so a misspelled kind is reported
        // as such and not as a missing endpoint.
        if (!named)
            fail(kind_node->source(), where +
                                          ": kind must be one of timeout, io_error, error, short, long, open, "
                                          "deny_open, claim, close, serial; not \"" +
                                          kind + "\"");
        f.kind = named->kind;
        if (!endpoint_node) fail(t.source(), where + ": kind \"" + kind + "\" needs an endpoint");
        const std::string ep = string_of(*endpoint_node, where + ": endpoint");
        const NamedEndpoint* named_ep = nullptr;
        for (const NamedEndpoint& ne : kEndpoints)
            if (ep == ne.name) named_ep = &ne;
        if (!named_ep)
            fail(endpoint_node->source(),
                 where + ": endpoint must be bulk_out, bulk_in, int_out or int_in, not \"" + ep + "\"");
        f.endpoint = named_ep->endpoint;

        // An error needs its code, while short and long may omit arg and keep the default of
        // Fault. The remaining kinds, timeout and io_error, refuse it.
        if (f.kind == FaultKind::Error) {
            if (!arg_node) fail(t.source(), where + ": kind \"error\" needs arg, the negative error code to return");
            f.arg = static_cast<int>(int_of(*arg_node, where + ": arg", -4095, -1));
        } else if (f.kind == FaultKind::Short || f.kind == FaultKind::Long) {
            if (arg_node) f.arg = static_cast<int>(int_of(*arg_node, where + ": arg", 0, kMaxFaultBytes));
        } else if (arg_node) {
            fail(arg_node->source(), where + ": kind \"" + kind + "\" takes no arg");
        }
        // Applies the same rules as inject(), so a file cannot queue a fault that the call would
        // refuse. It runs last, when all fields are set.
        if (const std::string why = detail::fault_problem(f); !why.empty()) fail(t.source(), where + ": " + why);
        a.faults.push_back(f);
    }

    // One [[adapters.schedule]] entry.
    void action(const toml::table& t, const std::string& where, StagedAdapter& a) {
        // Optionals tell a missing key from a valid zero or false: at_ms = 0 and "replug" are both
        // legal values.
        std::optional<int64_t> at_ms;
        std::optional<bool> unplug;
        for (auto&& [key, node] : t) {
            const std::string k(key.str());
            if (k == "at_ms") {
                at_ms = int_of(node, where + ": at_ms", 0, kMaxAtMs);
            } else if (k == "action") {
                const std::string v = string_of(node, where + ": action");
                if (v != "unplug" && v != "replug")
                    fail(node.source(), where + ": action must be \"unplug\" or \"replug\", not \"" + v + "\"");
                unplug = v == "unplug";
            } else {
                fail(key.source(), where + ": unknown key \"" + k + "\"");
            }
        }
        if (!at_ms || !unplug) fail(t.source(), where + " needs at_ms and action");
        // Milliseconds become microseconds, widened before multiplying: at_ms = 2000 is stored as
        // 2000000.
        a.schedule.push_back(StagedAction{static_cast<uint64_t>(*at_ms) * 1000, *unplug});
    }

    void foreign(const toml::table& t, size_t index) {
        const std::string where = "foreign[" + std::to_string(index) + "]";
        StagedForeign f;
        // Separate flags are needed because 0 is an accepted id and so cannot mark a missing key.
        bool vendor = false, product = false;
        for (auto&& [key, node] : t) {
            const std::string k(key.str());
            if (k == "vendor") {
                f.vendor = static_cast<uint16_t>(int_of(node, k, 0, 0xFFFF));
                vendor = true;
            } else if (k == "product") {
                f.product = static_cast<uint16_t>(int_of(node, k, 0, 0xFFFF));
                product = true;
            } else if (k == "bus") {
                f.bus = static_cast<int>(int_of(node, k, 1, 999));
            } else {
                fail(key.source(), where + ": unknown key \"" + k + "\"");
            }
        }
        if (!vendor || !product) fail(t.source(), where + " needs vendor and product");
        foreign_devices.push_back(f);
    }

    // Prefix of each message and the source name given to the parser; a path when the text came
    // from a file.
    std::string origin_;
};

}  // namespace

void load_bench_text(const std::string& text, const std::string& origin) {
    Reader r(origin);
    r.read(text);
    // The vectors are moved because the staged adapters own their models through unique_ptr and
    // cannot be copied. The Reader is not used afterwards.
    detail::install_bench(r.virtual_clock, std::move(r.adapters), std::move(r.foreign_devices));
}

void load_bench_file(const std::string& path) {
    // A directory opens and reads as empty, which would pass for an empty bench.
    std::error_code ec;
    // With ec the test does not throw; a path that does not exist yields false and is reported by
    // the open below.
    if (std::filesystem::is_directory(path, ec))
        throw std::runtime_error(path + ": is a directory, not a bench file");
    // Binary mode hands the parser the bytes as stored, without line-end translation on platforms
    // that do it.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    std::ostringstream text;
    // An empty file inserts nothing and sets the fail bit of text, not of in; str() is then empty
    // and loads as a bench without devices.
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    load_bench_text(text.str(), path);
}

}  // namespace pelbin::sim
