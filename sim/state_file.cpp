// The state file: device state of the models (EEPROM contents, user data
// areas, ...) shared by separate runs through the launcher.
//
//   # Device state of simulated adapters, written by pelbin-sim.
//   version = 1
//
//   [adapters."PB2026A00001".i2c]      # adapter serial, then model family
//   ...                                # whatever that model's save_state wrote
//
// Adapters are matched by serial and models by family; when several
// adapters share a serial only the first takes part. Entries this bench
// has no use for (other serials, families this build lacks) are kept from
// the file last loaded and written back. A malformed file is rejected as a
// whole: every model stays as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_internal.h"

namespace pelbin::sim {
namespace {

constexpr int64_t kStateVersion = 1;

// The adapters table of the file last loaded (guarded by the bench lock).
toml::table& carried() {
    static toml::table* const t = new toml::table;  // used at exit: never destroyed
    return *t;
}

[[noreturn]] void fail(const std::string& path, const toml::node* where, const std::string& why) {
    std::string msg = path;
    if (where && where->source().begin.line > 0) msg += ":" + std::to_string(where->source().begin.line);
    throw std::runtime_error(msg + ": " + why);
}

// A serial as a quoted TOML key, for messages.
std::string quoted(const std::string& serial) {
    std::string out = "\"";
    for (const char c : serial) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The first adapter of each serial, in bench order.
std::vector<detail::AdapterCore*> stateful_adapters_locked() {
    std::vector<detail::AdapterCore*> out;
    std::set<std::string> seen;
    for (const auto& slot : detail::bench().adapters)
        if (seen.insert(slot->core->settings().serial).second) out.push_back(slot->core.get());
    return out;
}

std::string read_file(const std::string& path, bool& missing) {
    missing = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    return text.str();
}

void write_all(int fd, const std::string& text, const std::string& tmp) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(tmp + ": cannot write: " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// Writes text to a temporary file next to path and renames it over path,
// so a reader (or a crash) never sees half a file.
void replace_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(tmp + ": cannot create: " + std::strerror(errno));
    try {
        write_all(fd, text, tmp);
        if (::fsync(fd) != 0) throw std::runtime_error(tmp + ": cannot sync: " + std::strerror(errno));
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(tmp + ": cannot write: " + std::strerror(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error(path + ": cannot replace: " + std::strerror(err));
    }
}

// What use_state_file registered for process exit.
std::string* g_exit_path = nullptr;
pid_t g_exit_pid = 0;

void save_at_exit() {
    // A forked child that exits leaves the file to the process that owns it.
    if (!g_exit_path || getpid() != g_exit_pid) return;
    try {
        save_state_file(*g_exit_path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelbin-sim: device state not saved: %s\n", e.what());
    }
}

}  // namespace

void save_state_file(const std::string& path) {
    std::string text;
    {
        auto lk = bench_lock();
        toml::table adapters = carried();
        for (detail::AdapterCore* core : stateful_adapters_locked()) {
            const std::string& serial = core->settings().serial;
            if (!adapters.contains(serial) || !adapters.get(serial)->is_table())
                adapters.insert_or_assign(serial, toml::table{});
            toml::table& entry = *adapters.get(serial)->as_table();
            for (const auto& model : core->models()) {
                toml::table state;
                model->save_state(state);
                if (state.empty())
                    entry.erase(model->family());
                else
                    entry.insert_or_assign(model->family(), std::move(state));
            }
            if (entry.empty()) adapters.erase(serial);
        }
        toml::table root;
        root.insert("version", kStateVersion);
        if (!adapters.empty()) root.insert("adapters", std::move(adapters));
        std::ostringstream out;
        out << "# Device state of simulated adapters, written by pelbin-sim at the end of a run.\n"
            << toml::toml_formatter(root) << "\n";
        text = out.str();
    }
    replace_file(path, text);
}

bool load_state_file(const std::string& path) {
    bool missing = false;
    const std::string text = read_file(path, missing);
    if (missing) return false;
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        std::string msg = path;
        if (e.source().begin.line > 0) msg += ":" + std::to_string(e.source().begin.line);
        throw std::runtime_error(msg + ": " + std::string(e.description()));
    }

    const toml::table* adapters = nullptr;
    bool versioned = false;
    for (auto&& [key, node] : root) {
        if (key.str() == "version") {
            const auto* v = node.as_integer();
            if (!v || v->get() != kStateVersion)
                fail(path, &node,
                     "version must be " + std::to_string(kStateVersion) + " (a state file of another format)");
            versioned = true;
        } else if (key.str() == "adapters") {
            adapters = node.as_table();
            if (!adapters) fail(path, &node, "adapters must be a table of adapter serials");
        } else {
            fail(path, &node, "unknown key \"" + std::string(key.str()) + "\"");
        }
    }
    if (!versioned) fail(path, nullptr, "no version: not a state file of pelbin-sim");
    if (adapters) {
        for (auto&& [serial, node] : *adapters) {
            const toml::table* entry = node.as_table();
            if (!entry) fail(path, &node, "adapters." + quoted(std::string(serial.str())) + " must be a table");
            for (auto&& [family, section] : *entry)
                if (!section.is_table())
                    fail(path, &section,
                         "adapters." + quoted(std::string(serial.str())) + "." + std::string(family.str()) +
                             " must be a table");
        }
    }

    auto lk = bench_lock();
    // Every model is restored or none: the ones done so far are put back
    // from a snapshot when a later one rejects its table.
    std::vector<std::pair<Model*, toml::table>> undo;
    try {
        for (detail::AdapterCore* core : stateful_adapters_locked()) {
            const std::string& serial = core->settings().serial;
            const toml::table* entry = adapters ? adapters->get_as<toml::table>(serial) : nullptr;
            if (!entry) continue;
            for (const auto& model : core->models()) {
                const toml::table* section = entry->get_as<toml::table>(model->family());
                if (!section) continue;
                toml::table snapshot;
                model->save_state(snapshot);
                try {
                    model->load_state(*section);
                } catch (const std::exception& e) {
                    // Model messages name their own section (e.g. "i2c.devices[0]: ...").
                    throw std::runtime_error(path + ": adapters." + quoted(serial) + ": " + e.what());
                }
                undo.emplace_back(model.get(), std::move(snapshot));
            }
        }
    } catch (...) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            try {
                it->first->load_state(it->second);
            } catch (const std::exception&) {
                // A model's own snapshot is always acceptable to it.
            }
        }
        throw;
    }
    carried() = adapters ? *adapters : toml::table{};
    return true;
}

namespace detail {

void use_state_file(const std::string& path) {
    static std::once_flag once;
    std::call_once(once, [&path] {
        try {
            load_state_file(path);
        } catch (const std::exception& e) {
            std::fprintf(stderr,
                         "pelbin-sim: ignoring the state file: %s\n"
                         "pelbin-sim: the devices start with fresh state; %s is replaced at exit\n",
                         e.what(), path.c_str());
        }
        g_exit_path = new std::string(path);  // read at exit: never freed
        g_exit_pid = getpid();
        std::atexit(save_at_exit);
    });
}

}  // namespace detail
}  // namespace pelbin::sim
