// Firmware images for the verbs that update firmware: Intel HEX, S-record
// and raw binary files read with the srecord library into runs of
// contiguous bytes, and the progress bar of an update. Header only: every
// tool source is a family of verbs of its own.
#pragma once

#include <fmt/format.h>
#include <srecord/input/file/binary.h>
#include <srecord/input/file/intel.h>
#include <srecord/input/filter/offset.h>
#include <srecord/memory.h>
#include <srecord/quit.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"

// The S-record reader is in the srecord library, but the Debian package
// ships no header for it: this is its declaration there.
namespace srecord {
class input_file_motorola {
public:
    static input_file::pointer create(const std::string& file_name);
};
}  // namespace srecord

namespace pelbin::tool {

// One contiguous run of image bytes.
struct Run {
    uint32_t address;
    std::vector<uint8_t> bytes;
    uint64_t end() const { return uint64_t{address} + bytes.size(); }
};

enum class ImageFormat { Intel, SRecord, Binary };

// The format a file name's extension tells, if it tells one.
inline std::optional<ImageFormat> format_of_name(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* e : {"hex", "ihex", "ihx"})
        if (ext == e) return ImageFormat::Intel;
    for (const char* e : {"srec", "s19", "s28", "s37", "mot", "s"})
        if (ext == e) return ImageFormat::SRecord;
    if (ext == "bin") return ImageFormat::Binary;
    return std::nullopt;
}

// The names --format takes.
inline const std::vector<std::string>& format_names() {
    static const std::vector<std::string> names{"ihex", "srec", "bin"};
    return names;
}

// The format of FILE: the one --format names (empty: none given), else
// the one its extension tells. Throws CLI::ValidationError when neither
// tells one.
inline ImageFormat choose_format(const std::string& format, const std::string& file) {
    if (format == "ihex") return ImageFormat::Intel;
    if (format == "srec") return ImageFormat::SRecord;
    if (format == "bin") return ImageFormat::Binary;
    if (auto f = format_of_name(file)) return *f;
    throw CLI::ValidationError("FILE", fmt::format("cannot tell the format of {} from its name; give --format", file));
}

// srecord reports a bad file through a quit object that must not return;
// this one throws the message instead of ending the process, and prints
// warnings for the verb.
class ParseQuit : public srecord::quit {
public:
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    explicit ParseQuit(std::string verb) : verb_(std::move(verb)) {}

    void fatal_error_v(const char* format, va_list args) override { throw Failure(vformat(format, args)); }
    void fatal_error_errno_v(const char* format, va_list args) override {
        const int error = errno;
        std::string text = vformat(format, args);
        throw Failure(fmt::format("{}: {}", text, std::strerror(error)));
    }
    void warning_v(const char* format, va_list args) override { warn(verb_, vformat(format, args)); }
    void message_v(const char* format, va_list args) override { last_ = vformat(format, args); }
    void exit(int) override { throw Failure(last_.empty() ? "the file does not parse" : last_); }

private:
    static std::string vformat(const char* format, va_list args) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        return text;
    }
    std::string verb_;
    std::string last_;
};

// Reads an image into its runs, lowest address first; a binary file starts
// at base. On failure the text says why; `verb` names the verb in warnings.
inline std::string load_image(const std::string& path, ImageFormat format, uint32_t base, std::vector<Run>& runs,
                              std::string_view verb) {
    runs.clear();
    {
        // Opening and reading errors in the system's words.
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) return fmt::format("cannot open {}: {}", path, std::strerror(errno));
        std::fgetc(file);
        const bool bad = std::ferror(file) != 0;
        const int error = errno;
        std::fclose(file);
        if (bad) return fmt::format("cannot read {}: {}", path, std::strerror(error));
    }
    ParseQuit quit{std::string(verb)};
    srecord::memory memory;
    try {
        srecord::input::pointer file;
        switch (format) {
            case ImageFormat::Intel:
                file = srecord::input_file_intel::create(path);
                break;
            case ImageFormat::SRecord:
                file = srecord::input_file_motorola::create(path);
                break;
            case ImageFormat::Binary:
                file = srecord::input_file_binary::create(path);
                break;
        }
        file->set_quit(quit);
        srecord::input::pointer in = file;
        if (format == ImageFormat::Binary && base != 0) {
            in = srecord::input_filter_offset::create(file, static_cast<long>(base));
            in->set_quit(quit);
        }
        memory.reader(in, srecord::defcon_ignore, srecord::defcon_fatal_error);
    } catch (const ParseQuit::Failure& e) {
        return e.what();
    }
    std::vector<uint8_t> chunk(65536);
    unsigned long address = 0;
    for (;;) {
        size_t n = chunk.size();
        if (!memory.find_next_data(address, chunk.data(), n) || n == 0) break;
        if (uint64_t{address} + n > uint64_t{UINT32_MAX} + 1)
            return fmt::format("{}: data beyond the 32-bit address range (at 0x{:x})", path, address);
        if (runs.empty() || runs.back().end() != address) runs.push_back(Run{static_cast<uint32_t>(address), {}});
        runs.back().bytes.insert(runs.back().bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        address += n;
    }
    if (runs.empty()) return fmt::format("{} holds no data", path);
    return {};
}

// Draws "flashing [#####...............]  25% 2/8 steps, 1:00 left" on
// stderr, redrawn in place, when stderr is a terminal. `unit` names what
// is counted; with seconds_per_step the time left is shown, at that many
// seconds per step still to come.
class StepProgress {
public:
    StepProgress(uint32_t total, std::string unit, uint32_t seconds_per_step = 0)
        : total_(total), unit_(std::move(unit)), seconds_(seconds_per_step), shown_(isatty(STDERR_FILENO) == 1) {}
    ~StepProgress() { end(); }
    StepProgress(const StepProgress&) = delete;
    StepProgress& operator=(const StepProgress&) = delete;

    void update(uint32_t done) {
        if (!shown_ || total_ == 0) return;
        done = std::min(done, total_);
        constexpr uint32_t width = 20;
        const auto filled = static_cast<size_t>(uint64_t{done} * width / total_);
        std::string left;
        if (seconds_ > 0) {
            const uint64_t s = uint64_t{total_ - done} * seconds_;
            left = fmt::format(", {}:{:02} left", s / 60, s % 60);
        }
        fmt::print(stderr, "\rflashing [{}{}] {:3}% {}/{} {}{}", std::string(filled, '#'),
                   std::string(width - filled, '.'), uint64_t{done} * 100 / total_, done, total_, unit_, left);
        std::fflush(stderr);
        drawn_ = true;
    }

    // Ends the line, so that what follows on stderr starts on its own.
    void end() {
        if (drawn_) fmt::print(stderr, "\n");
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    uint32_t total_;
    std::string unit_;
    uint32_t seconds_;
    bool shown_;
    bool drawn_ = false;
};

}  // namespace pelbin::tool
