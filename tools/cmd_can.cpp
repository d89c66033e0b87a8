// pelbin can: frames on an adapter's CAN channels. send transmits frames
// written as ID#DATA, dump prints the frames a channel receives, in the
// forms the Linux CAN utilities use where those fit: a column form and a
// log form whose frame text send takes back.
//
// The VCI calls answer 1 (success) or 0 (failure) and leave the reason in
// the library's error store, which VCI_ReadErrInfo reads (and empties).
//
// Within one process (a batch) the verbs share what they set up: an
// adapter is opened once, since VCI_OpenDevice empties the library's
// receive queues, and a dump keeps the setup an earlier verb left on its
// channel unless --rate or --mode asks for another, since a setup empties
// the adapter's receive buffer. So "can dump" after "can send --loop-back"
// in one batch prints the frame that came back, and a dump on adapter 1
// sees what adapter 0 sent once an earlier verb has set adapter 1 up.
//
// flash updates the firmware of a CAN node that runs a bootloader, through
// the bootloader client (CANBootloader.h); the image is an Intel HEX,
// S-record or raw binary file, read with the srecord library.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CANBootloader.h"
#include "ControlCAN.h"
#include "common.h"
#include "image.h"

namespace pelbin::tool {
namespace {

// The two-channel device type: channel index 0 or 1.
constexpr uint32_t kType = VCI_USBCAN2;
constexpr uint32_t kDefaultRate = 500;  // kbit/s
// Largest standard and extended identifiers.
constexpr uint32_t kMaxStdId = 0x7FF;
constexpr uint32_t kMaxExtId = 0x1FFFFFFF;
// Frames one send may carry; the library cuts them into writes itself.
constexpr size_t kMaxFrames = 100000;
// Frames taken from the receive queue per call, and the pause of a dump
// while the queue is empty.
constexpr uint32_t kReceiveChunk = 1000;
constexpr auto kIdlePause = std::chrono::milliseconds(2);
// The adapter's time stamps count 100 us.
constexpr uint32_t kStampsPerSecond = 10000;
constexpr uint32_t kMicrosecondsPerStamp = 100;

// Channel modes, with the numbers VCI_INIT_CONFIG.Mode gives them.
struct ModeName {
    const char* name;
    uint8_t mode;
};
constexpr ModeName kModes[] = {{"normal", 0}, {"silent", 1}, {"loopback", 2}};
constexpr uint8_t kModeNormal = 0;
constexpr uint8_t kModeSilent = 1;
constexpr uint8_t kModeLoopback = 2;
// The send type that brings a frame back to the sending channel.
constexpr uint8_t kSendLoopBack = 2;

uint8_t mode_number(const std::string& name) {
    for (const ModeName& m : kModes)
        if (name == m.name) return m.mode;
    return kModeNormal;
}

// ---- frames and filters as text ------------------------------------------------

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint32_t hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    return static_cast<uint32_t>(c - 'A' + 10);
}

// Hexadecimal digits only, at most 8 of them; no prefix, no sign.
std::optional<uint32_t> parse_hex(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (!is_hex(c)) return std::nullopt;
        value = value << 4 | hex_digit(c);
    }
    return value;
}

// An identifier of 3 hex digits is standard, one of 8 extended; `error`
// receives what is wrong with any other.
std::optional<uint32_t> parse_frame_id(std::string_view text, bool& extended, std::string& error) {
    auto value = parse_hex(text);
    if (!value || (text.size() != 3 && text.size() != 8)) {
        error = fmt::format("identifier '{}' is neither 3 hex digits (standard) nor 8 (extended)", text);
        return std::nullopt;
    }
    extended = text.size() == 8;
    const uint32_t highest = extended ? kMaxExtId : kMaxStdId;
    if (*value > highest) {
        error = fmt::format("identifier {} is beyond {:X}", text, highest);
        return std::nullopt;
    }
    return value;
}

// Parses ID#DATA, ID#R or ID#R<len>: data up to 8 bytes as pairs of hex
// digits, with optional dots between bytes. The frame goes to `frame`;
// on failure the text names the problem.
std::string parse_frame(std::string_view text, VCI_CAN_OBJ& frame) {
    frame = VCI_CAN_OBJ{};
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) return fmt::format("'{}' is not a frame: no '#' (ID#DATA)", text);
    const std::string_view id_text = text.substr(0, hash);
    std::string_view data = text.substr(hash + 1);
    if (!data.empty() && data.front() == '#')
        return fmt::format("'{}': CAN FD frames (ID##DATA) are not supported", text);
    bool extended = false;
    std::string error;
    auto id = parse_frame_id(id_text, extended, error);
    if (!id) return fmt::format("'{}': {}", text, error);
    frame.ID = *id;
    frame.ExternFlag = extended ? 1 : 0;
    if (!data.empty() && data.front() == 'R') {
        frame.RemoteFlag = 1;
        data.remove_prefix(1);
        if (data.empty()) return {};
        if (data.size() != 1 || data[0] < '0' || data[0] > '8')
            return fmt::format("'{}': the length of a remote frame is one digit, 0 to 8", text);
        frame.DataLen = static_cast<uint8_t>(data[0] - '0');
        return {};
    }
    size_t count = 0;
    for (size_t at = 0; at < data.size();) {
        if (data[at] == '.') {
            if (at == 0 || at + 1 == data.size() || data[at + 1] == '.')
                return fmt::format("'{}': a dot goes only between two bytes", text);
            ++at;
            continue;
        }
        if (!is_hex(data[at])) return fmt::format("'{}': '{}' is not a hex digit", text, data[at]);
        if (at + 1 == data.size() || !is_hex(data[at + 1]))
            return fmt::format("'{}': a data byte is two hex digits", text);
        if (count == 8) return fmt::format("'{}': more than 8 data bytes", text);
        frame.Data[count++] = static_cast<uint8_t>(hex_digit(data[at]) << 4 | hex_digit(data[at + 1]));
        at += 2;
    }
    frame.DataLen = static_cast<uint8_t>(count);
    return {};
}

// A receive filter: a frame of the filter's kind (standard or extended,
// by the digits of its identifier) matches when (frame id & mask) ==
// (id & mask). An inverted filter drops the frames it matches.
struct Filter {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool extended = false;
    bool inverted = false;

    bool matches(const VCI_CAN_OBJ& f) const { return (f.ExternFlag != 0) == extended && (f.ID & mask) == (id & mask); }
};

// Parses id:mask, id~mask or ~id:mask (hex). An identifier of 1 to 3
// digits is standard, one of 8 digits extended.
std::string parse_filter(std::string_view text, Filter& filter) {
    filter = Filter{};
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '~') {
        filter.inverted = true;
        rest.remove_prefix(1);
    }
    const size_t sep = rest.find_first_of(":~");
    if (sep == std::string_view::npos)
        return fmt::format("'{}' is not a filter: no ':' or '~' between identifier and mask (ID:MASK)", text);
    if (rest[sep] == '~') {
        if (filter.inverted) return fmt::format("'{}': '~' twice", text);
        filter.inverted = true;
    }
    const std::string_view id_text = rest.substr(0, sep);
    const std::string_view mask_text = rest.substr(sep + 1);
    auto id = parse_hex(id_text);
    if (!id || (id_text.size() > 3 && id_text.size() != 8))
        return fmt::format("'{}': identifier '{}' is neither 1 to 3 hex digits (standard) nor 8 (extended)", text,
                           id_text);
    filter.extended = id_text.size() == 8;
    const uint32_t highest = filter.extended ? kMaxExtId : kMaxStdId;
    if (*id > highest) return fmt::format("'{}': identifier {} is beyond {:X}", text, id_text, highest);
    auto mask = parse_hex(mask_text);
    if (!mask) return fmt::format("'{}': mask '{}' is not 1 to 8 hex digits", text, mask_text);
    filter.id = *id;
    filter.mask = *mask;
    return {};
}

// Kept: frames that match one of the plain filters (any frame when there
// is none) and none of the inverted ones.
bool keep(const std::vector<Filter>& filters, const VCI_CAN_OBJ& f) {
    bool plain = false, matched = false;
    for (const Filter& filter : filters) {
        if (filter.inverted) {
            if (filter.matches(f)) return false;
        } else {
            plain = true;
            matched = matched || filter.matches(f);
        }
    }
    return !plain || matched;
}

std::string id_text(const VCI_CAN_OBJ& f) {
    return f.ExternFlag != 0 ? fmt::format("{:08X}", f.ID & kMaxExtId) : fmt::format("{:03X}", f.ID & kMaxStdId);
}

uint8_t data_length(const VCI_CAN_OBJ& f) { return std::min<uint8_t>(f.DataLen, 8); }

// "  can0  123   [4]  DE AD BE EF"; remote frames "remote request".
std::string column_form(const VCI_CAN_OBJ& f, int32_t channel) {
    std::string out = fmt::format("  can{}  {}   [{}]", channel, id_text(f), data_length(f));
    if (f.RemoteFlag != 0) return out + "  remote request";
    for (uint8_t i = 0; i < data_length(f); ++i) out += fmt::format("{}{:02X}", i == 0 ? "  " : " ", f.Data[i]);
    return out;
}

// "(seconds.microseconds) can0 123#DEADBEEF" from the adapter's time
// stamp; remote frames 123#R, or 123#R4 with a length. The frame text is
// what send takes.
std::string log_form(const VCI_CAN_OBJ& f, int32_t channel) {
    std::string out = fmt::format("({}.{:06}) can{} {}#", f.TimeStamp / kStampsPerSecond,
                                  f.TimeStamp % kStampsPerSecond * kMicrosecondsPerStamp, channel, id_text(f));
    if (f.RemoteFlag != 0) return data_length(f) == 0 ? out + "R" : out + fmt::format("R{}", data_length(f));
    for (uint8_t i = 0; i < data_length(f); ++i) out += fmt::format("{:02X}", f.Data[i]);
    return out;
}

// ---- bit rates ----------------------------------------------------------------------

// The row of the library's bit-rate table for a rate in kbit/s.
const CAN_BaudRate* rate_row(uint64_t kbit) {
    for (const CAN_BaudRate& row : CanBaudRateTable)
        if (row.BaudRate == kbit) return &row;
    return nullptr;
}

std::string rates_text() {
    std::string out;
    for (const CAN_BaudRate& row : CanBaudRateTable) out += fmt::format("{}{}", out.empty() ? "" : ", ", row.BaudRate);
    return out;
}

// CLI11 transform of a bit rate: one of the library's table, in kbit/s.
CLI::Validator bit_rate() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto value = parse_number(text);
            if (!value) return fmt::format("'{}' is not a number (decimal or 0x hex)", text);
            if (rate_row(*value) == nullptr)
                return fmt::format("{} kbit/s is not a rate of the adapter; rates: {} kbit/s", text, rates_text());
            text = std::to_string(*value);
            return {};
        },
        "", "KBIT");
}

// ---- adapters and channels -----------------------------------------------------------

// Options every can verb takes: which adapter and channel, and the setup.
struct ChannelOptions {
    int32_t device = 0;
    int32_t channel = 0;
    uint32_t rate = kDefaultRate;
    std::string mode = "normal";
    bool setup_given = false;  // --rate or --mode on the command line
};

// Adds the options; the returned options are --rate and --mode, whose
// presence the verb's callback stores in setup_given.
std::pair<CLI::Option*, CLI::Option*> add_channel_options(CLI::App& sub, ChannelOptions& ch, const char* mode_help) {
    sub.add_option("-d,--device", ch.device, "Adapter number")
        ->transform(number_in(0, VCI_MAX_DEVICES - 1))
        ->capture_default_str();
    sub.add_option("-c,--channel", ch.channel, "CAN channel of the adapter, 0 or 1 (interface can0, can1)")
        ->transform(number_in(0, VCI_MAX_CHANNELS - 1))
        ->capture_default_str();
    auto* rate = sub.add_option("--rate", ch.rate, fmt::format("Bit rate in kbit/s: {}", rates_text()))
                     ->transform(bit_rate())
                     ->capture_default_str();
    std::vector<std::string> names;
    for (const ModeName& m : kModes) names.emplace_back(m.name);
    auto* mode = sub.add_option("--mode", ch.mode, mode_help)->check(CLI::IsMember(names))->capture_default_str();
    return {rate, mode};
}

// What the verbs of this process have set up, by adapter and channel.
struct Setup {
    uint32_t rate = 0;
    uint8_t mode = 0;
    bool operator==(const Setup&) const = default;
};
using ChannelKey = std::pair<int32_t, int32_t>;
struct ProcessState {
    std::set<int32_t> opened;
    std::map<ChannelKey, Setup> setups;
    std::map<ChannelKey, uint32_t> lost_reported;  // overwrite count already reported
};
ProcessState& process_state() {
    static ProcessState state;
    return state;
}

// Empties the error store of a channel, so that a failure reads its own reason.
void clear_errors(int32_t device, int32_t channel) {
    VCI_ERR_INFO info{};
    VCI_ReadErrInfo(kType, static_cast<uint32_t>(device), static_cast<uint32_t>(channel), &info);
}

// An error store entry in words, with its code.
std::string reason_text(const VCI_ERR_INFO& info) {
    if (info.ErrCode == 0) return "the library gave no reason (is the adapter still connected?)";
    static constexpr struct {
        uint32_t code;
        const char* text;
    } kCodes[] = {
        {ERR_DEVICEOPEN, "the adapter could not be opened"},
        {ERR_DEVICENOTEXIST, "no such adapter or channel"},
        {ERR_CMDFAILED, "the adapter reported a failure"},
        {ERR_CAN_OVERFLOW, "receive overflow"},
        {ERR_CAN_ERRALARM, "error warning"},
        {ERR_CAN_PASSIVE, "error passive"},
        {ERR_CAN_LOSE, "arbitration lost"},
        {ERR_CAN_BUSERR, "bus error"},
        {ERR_CAN_BUSOFF, "bus off"},
    };
    std::string text;
    uint32_t named = 0;
    for (const auto& c : kCodes) {
        if ((info.ErrCode & c.code) == 0) continue;
        text += fmt::format("{}{}", text.empty() ? "" : ", ", c.text);
        named |= c.code;
    }
    if (text.empty() || named != info.ErrCode) text += fmt::format("{}unknown error bits", text.empty() ? "" : ", ");
    return fmt::format("{} (error 0x{:04x})", text, info.ErrCode);
}

// The reason the error store holds for a channel (which the read empties).
std::string reason(int32_t device, int32_t channel) {
    VCI_ERR_INFO info{};
    if (VCI_ReadErrInfo(kType, static_cast<uint32_t>(device), static_cast<uint32_t>(channel), &info) != 1)
        info = VCI_ERR_INFO{};
    return reason_text(info);
}

// One channel of one adapter for the length of a verb: opened, set up and
// started on demand; its reader thread is stopped (VCI_ResetCAN) when the
// verb ends. The adapter stays open for the rest of the process (see the
// top of this file, and BoardGuard).
class Channel {
public:
    Channel(const char* verb, const ChannelOptions& o) : verb_(verb), o_(o), key_(o.device, o.channel) {}
    ~Channel() {
        if (started_) VCI_ResetCAN(kType, device(), channel());
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool open() {
        const auto found = static_cast<int32_t>(VCI_ScanDevice(1));
        if (found <= o_.device) {
            if (found <= 0)
                fail(verb_, "no adapters found");
            else
                fail(verb_, fmt::format("no adapter {} ({} found)", o_.device, found));
            return false;
        }
        ProcessState& state = process_state();
        if (state.opened.count(o_.device) != 0) return true;
        clear_errors(o_.device, 0);
        if (VCI_OpenDevice(kType, device(), 0) != 1) {
            fail(verb_, fmt::format("cannot open adapter {}: {}", o_.device, reason(o_.device, 0)));
            return false;
        }
        state.opened.insert(o_.device);
        // The open emptied both receive queues.
        state.lost_reported.erase({o_.device, 0});
        state.lost_reported.erase({o_.device, 1});
        return true;
    }

    // Sets the channel up with the options' rate and mode; a new setup
    // starts with empty receive buffers (the adapter's and the library's).
    bool set_up() {
        ProcessState& state = process_state();
        state.setups.erase(key_);
        const CAN_BaudRate* row = rate_row(o_.rate);
        VCI_INIT_CONFIG config{};
        config.AccCode = 0;
        config.AccMask = 0xFFFFFFFF;
        config.Filter = 0;  // accept every frame; dump filters itself
        config.Timing0 = row->Timer0;
        config.Timing1 = row->Timer1;
        config.Mode = mode_number(o_.mode);
        clear_errors(o_.device, o_.channel);
        if (VCI_InitCAN(kType, device(), channel(), &config) != 1)
            return failed(
                fmt::format("cannot set up channel {} at {} kbit/s in {} mode", o_.channel, o_.rate, o_.mode));
        clear_errors(o_.device, o_.channel);
        if (VCI_ClearBuffer(kType, device(), channel()) != 1)
            return failed(fmt::format("cannot empty the receive queue of channel {}", o_.channel));
        state.setups[key_] = Setup{o_.rate, config.Mode};
        state.lost_reported[key_] = 0;
        return true;
    }

    // A dump keeps a setup this process made unless the command line asks
    // for another one.
    bool set_up_unless_kept() {
        const ProcessState& state = process_state();
        auto it = state.setups.find(key_);
        if (it != state.setups.end() && (!o_.setup_given || it->second == Setup{o_.rate, mode_number(o_.mode)}))
            return true;
        return set_up();
    }

    // Starts the reader thread, which moves received frames into the queue.
    bool start() {
        clear_errors(o_.device, o_.channel);
        if (VCI_StartCAN(kType, device(), channel()) != 1)
            return failed(fmt::format("cannot start channel {}", o_.channel));
        started_ = true;
        return true;
    }

    // Reports a failed call with the reason the library stored.
    bool failed(const std::string& what) {
        fail(verb_, fmt::format("{}: {}", what, reason(o_.device, o_.channel)));
        return false;
    }

    void set_mode(uint8_t mode) {
        auto it = process_state().setups.find(key_);
        if (it != process_state().setups.end()) it->second.mode = mode;
    }

    uint32_t device() const { return static_cast<uint32_t>(o_.device); }
    uint32_t channel() const { return static_cast<uint32_t>(o_.channel); }
    const ChannelKey& key() const { return key_; }
    const char* verb() const { return verb_; }

private:
    const char* verb_;
    const ChannelOptions& o_;
    ChannelKey key_;
    bool started_ = false;
};

// ---- send -------------------------------------------------------------------------------

struct SendOptions {
    ChannelOptions ch;
    std::vector<std::string> texts;
    std::vector<VCI_CAN_OBJ> frames;
    bool loop_back = false;
};

// Sends every frame in one VCI_Transmit. The channel is set up anew first:
// the library re-initialises a channel for the loop-back send type from
// the adapter's last setup, which must be this one. In loopback mode the
// frames go with the loop-back send type too, since the library would set
// the channel back to normal mode for a normal send. Either way the channel
// is in loopback mode afterwards.
int send(const SendOptions& o) {
    Channel channel("can send", o.ch);
    if (!channel.open() || !channel.set_up() || !channel.start()) return kExitFailure;
    const bool loop_back = o.loop_back || mode_number(o.ch.mode) == kModeLoopback;
    std::vector<VCI_CAN_OBJ> frames(o.frames);
    for (VCI_CAN_OBJ& f : frames) f.SendType = loop_back ? kSendLoopBack : 0;
    const auto count = static_cast<uint32_t>(frames.size());
    clear_errors(o.ch.device, o.ch.channel);
    const uint32_t sent = VCI_Transmit(kType, channel.device(), channel.channel(), frames.data(), count);
    if (loop_back) channel.set_mode(kModeLoopback);
    if (sent != count) {
        channel.failed(
            fmt::format("sending {} frame{} on channel {} failed", count, count == 1 ? "" : "s", o.ch.channel));
        return kExitFailure;
    }
    return kExitOk;
}

void register_send(CLI::App& can, Invocation& invocation) {
    auto o = std::make_shared<SendOptions>();
    auto* sub =
        can.add_subcommand("send",
                           "Send frames written as ID#DATA, in order; the channel is set up anew, which empties its\n"
                           "receive buffer");
    auto [rate, mode] =
        add_channel_options(*sub, o->ch,
                            "Channel mode: normal, or loopback (the frames come back to this channel and do not go on\n"
                            "the bus); silent channels do not send");
    sub->add_option("FRAME", o->texts,
                    "Frames: ID#DATA with a standard identifier of 3 hex digits (123#DEADBEEF) or an\n"
                    "extended one of 8 (12345678#00), up to 8 data bytes as hex pairs, optionally with dots\n"
                    "between bytes (123#DE.AD.BE.EF); ID#R is a remote frame, ID#R4 one with a length")
        ->required();
    sub->add_flag("--loop-back", o->loop_back,
                  "Send with the loop-back send type: the frames come back to this channel (which then\n"
                  "stays in loopback mode)");
    sub->callback([&invocation, o, rate = rate, mode = mode] {
        o->ch.setup_given = rate->count() + mode->count() > 0;
        if (mode_number(o->ch.mode) == kModeSilent)
            throw CLI::ValidationError("--mode", "a silent channel does not send (use normal or loopback)");
        if (o->texts.size() > kMaxFrames)
            throw CLI::ValidationError("FRAME", fmt::format("at most {} frames per send", kMaxFrames));
        o->frames.clear();
        for (const std::string& text : o->texts) {
            VCI_CAN_OBJ frame{};
            std::string error = parse_frame(text, frame);
            if (!error.empty()) throw CLI::ValidationError("FRAME", error);
            o->frames.push_back(frame);
        }
        invocation.run = [o] { return send(*o); };
    });
}

// ---- dump -------------------------------------------------------------------------------

struct DumpOptions {
    ChannelOptions ch;
    uint64_t count = 0;    // 0: no limit
    uint32_t timeout = 0;  // ms without a kept frame; 0: no limit
    bool log = false;
    std::vector<std::string> texts;
    std::vector<Filter> filters;
};

// The signal that interrupted a dump (SIGINT or SIGTERM), 0 while none has.
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int signal) { interrupted = signal; }

// Catches SIGINT and SIGTERM for the length of a dump, so that it stops
// its channel before the process ends; a signal that was ignored stays
// ignored.
class InterruptCatcher {
public:
    InterruptCatcher() {
        interrupted = 0;
        catch_signal(SIGINT, old_int_);
        catch_signal(SIGTERM, old_term_);
    }
    ~InterruptCatcher() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    static void catch_signal(int signal, struct sigaction& old) {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signal, &action, &old);
        if (old.sa_handler == SIG_IGN) sigaction(signal, &old, nullptr);
    }

    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

// Warns of frames the receive queue overwrote since the last warning.
void report_lost(const Channel& channel) {
    const uint32_t lost = VCI_GetOverwriteNum(kType, channel.device(), channel.channel());
    if (lost == UINT32_MAX) return;
    uint32_t& reported = process_state().lost_reported[channel.key()];
    if (lost < reported) reported = 0;  // the queue was emptied meanwhile
    if (lost == reported) return;
    const uint32_t now_lost = lost - reported;
    warn(channel.verb(),
         fmt::format("{} frame{} lost: the receive queue overflowed", now_lost, now_lost == 1 ? "" : "s"));
    reported = lost;
}

int dump(const DumpOptions& o) {
    using Clock = std::chrono::steady_clock;
    Channel channel("can dump", o.ch);
    if (!channel.open() || !channel.set_up_unless_kept() || !channel.start()) return kExitFailure;
    std::vector<VCI_CAN_OBJ> frames(kReceiveChunk);
    uint64_t kept = 0;
    auto last = Clock::now();
    const auto timeout = std::chrono::milliseconds(o.timeout);
    while (interrupted == 0) {
        report_lost(channel);
        // With a count, no frame beyond it is taken out of the queue.
        uint32_t want = kReceiveChunk;
        if (o.count != 0) want = static_cast<uint32_t>(std::min<uint64_t>(want, o.count - kept));
        clear_errors(o.ch.device, o.ch.channel);
        const uint32_t n = VCI_Receive(kType, channel.device(), channel.channel(), frames.data(), want, 0);
        if (n == UINT32_MAX || n > want) {
            channel.failed(fmt::format("reading channel {} failed", o.ch.channel));
            return kExitFailure;
        }
        if (n == 0) {
            // An empty answer from an adapter that has gone says so in the store.
            VCI_ERR_INFO info{};
            if (VCI_ReadErrInfo(kType, channel.device(), channel.channel(), &info) == 1 && info.ErrCode != 0) {
                fail(channel.verb(), fmt::format("reading channel {} failed: {}", o.ch.channel, reason_text(info)));
                return kExitFailure;
            }
            if (o.timeout != 0 && Clock::now() - last >= timeout) break;
            std::this_thread::sleep_for(kIdlePause);
            continue;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (!keep(o.filters, frames[i])) continue;
            fmt::print("{}\n", o.log ? log_form(frames[i], o.ch.channel) : column_form(frames[i], o.ch.channel));
            ++kept;
            last = Clock::now();
        }
        std::fflush(stdout);
        if (o.count != 0 && kept >= o.count) break;
    }
    report_lost(channel);
    return kExitOk;
}

// A dump that a signal ended stops its channel, then ends the process by
// that signal, as an interrupted program does (a batch stops there too).
int dump_until_interrupted(const DumpOptions& o) {
    int status;
    int signal;
    {
        InterruptCatcher catcher;
        status = dump(o);
        signal = interrupted;
    }
    if (signal != 0) {
        std::fflush(stdout);
        std::raise(signal);
    }
    return status;
}

void register_dump(CLI::App& can, Invocation& invocation) {
    auto o = std::make_shared<DumpOptions>();
    auto* sub =
        can.add_subcommand("dump",
                           "Print the frames the channel receives, until COUNT frames (-n), MS milliseconds without\n"
                           "one (-T), or an interrupt; a setup made earlier in a batch is kept unless --rate or\n"
                           "--mode asks for another one");
    auto [rate, mode] =
        add_channel_options(*sub, o->ch,
                            "Channel mode: normal; silent (listen only: receives, never acknowledges or sends); or\n"
                            "loopback (hears only this channel's own frames)");
    sub->add_option("-n,--count", o->count, "Stop after COUNT frames")->transform(number_in(1, UINT32_MAX));
    sub->add_option("-T,--timeout", o->timeout, "Stop after MS milliseconds without a frame")
        ->transform(number_in(1, UINT32_MAX))
        ->type_name("MS");
    sub->add_flag("-L,--log", o->log,
                  "Log form: (SECONDS.MICROSECONDS) can0 123#DEADBEEF, the time the adapter's time\n"
                  "stamp (100 us units, from the adapter's start) gives; the frame text is what send takes");
    sub->add_option("FILTER", o->texts,
                    "ID:MASK (hex) passes frames of the identifier's kind (standard with 1 to 3 digits,\n"
                    "extended with 8) whose identifier ANDed with MASK equals ID ANDed with MASK; ~ID:MASK\n"
                    "or ID~MASK drops them. Printed: frames that pass one ID:MASK (any, without one) and\n"
                    "are dropped by no inverted filter");
    sub->callback([&invocation, o, rate = rate, mode = mode] {
        o->ch.setup_given = rate->count() + mode->count() > 0;
        o->filters.clear();
        for (const std::string& text : o->texts) {
            Filter filter;
            std::string error = parse_filter(text, filter);
            if (!error.empty()) throw CLI::ValidationError("FILTER", error);
            o->filters.push_back(filter);
        }
        invocation.run = [o] { return dump_until_interrupted(*o); };
    });
}

// ---- flash --------------------------------------------------------------------------------

// The bootloader client looks for each acknowledgement in steps of this
// many seconds.
constexpr uint32_t kWaitStepS = 10;
constexpr uint32_t kDefaultFlashTimeout = 100;  // s per acknowledgement

// Bit timings of the bootloader channel: 36 MHz / (BRP x (1 + BS1 + BS2)).
struct BootTiming {
    uint32_t kbit;
    uint32_t brp;
};
constexpr BootTiming kBootTimings[] = {{1000, 6}, {500, 12}, {250, 24}, {125, 48}};
constexpr uint8_t kBootSjw = 1;
constexpr uint8_t kBootBs1 = 3;
constexpr uint8_t kBootBs2 = 2;

std::string boot_rates_text() {
    std::string out;
    for (const BootTiming& t : kBootTimings) out += fmt::format("{}{}", out.empty() ? "" : ", ", t.kbit);
    return out;
}

CLI::Validator boot_rate() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto value = parse_number(text);
            if (!value) return fmt::format("'{}' is not a number (decimal or 0x hex)", text);
            for (const BootTiming& t : kBootTimings)
                if (t.kbit == *value) {
                    text = std::to_string(*value);
                    return {};
                }
            return fmt::format("{} kbit/s is not a bootloader rate; rates: {} kbit/s", text, boot_rates_text());
        },
        "", "KBIT");
}

// The command codes by name, and their defaults.
constexpr NamedField<CBL_CMD_LIST, uint8_t> kCodeFields[] = {
    {"EraseFlash", &CBL_CMD_LIST::EraseFlash},   {"WriteBlockFlash", &CBL_CMD_LIST::WriteBlockFlash},
    {"ReadBlockFlash", &CBL_CMD_LIST::ReadBlockFlash}, {"BlockWriteInfo", &CBL_CMD_LIST::BlockWriteInfo},
    {"BlockReadInfo", &CBL_CMD_LIST::BlockReadInfo},   {"OnlineCheck", &CBL_CMD_LIST::OnlineCheck},
    {"CmdSuccess", &CBL_CMD_LIST::CmdSuccess},         {"CmdFaild", &CBL_CMD_LIST::CmdFaild},
    {"SetBaudRate", &CBL_CMD_LIST::SetBaudRate},       {"ExcuteApp", &CBL_CMD_LIST::ExcuteApp},
};
constexpr uint32_t kMaxCode = 15;

// Parses NAME=VALUE,... over the defaults 0, 1, 2, ... in table order; the
// text names the problem.
std::string parse_codes(std::string_view text, CBL_CMD_LIST& codes) {
    codes = CBL_CMD_LIST{};
    uint8_t next = 0;
    for (const auto& f : kCodeFields) codes.*f.field = next++;
    return parse_named_codes(text, codes, kCodeFields, kMaxCode, "command code", "codes", "0..15");
}

// ---- the update

struct FlashOptions {
    int32_t device = 0;
    int32_t channel = 0;
    uint32_t rate = kDefaultRate;
    uint32_t node = 0;
    std::string codes_text;
    CBL_CMD_LIST codes{};
    uint32_t timeout = kDefaultFlashTimeout;
    std::string format;
    uint32_t base = 0;
    uint32_t start = 0;
    bool start_given = false;
    std::string file;
    ImageFormat image_format = ImageFormat::Intel;
};

class BootSession {
public:
    BootSession(const FlashOptions& o, StepProgress& progress) : o_(o), progress_(progress) {}
    ~BootSession() {
        if (open_) CBL_CloseDevice(o_.device);
        forget();
    }
    BootSession(const BootSession&) = delete;
    BootSession& operator=(const BootSession&) = delete;

    bool open() {
        const int32_t found = CBL_ScanDevice(1);
        if (found <= o_.device) {
            if (found <= 0)
                fail("no adapters found");
            else
                fail(fmt::format("no adapter {} ({} found)", o_.device, found));
            return false;
        }
        forget();
        const int32_t rc = CBL_OpenDevice(o_.device);
        if (rc != 0) return fail(fmt::format("cannot open adapter {} ({})", o_.device, rc)), false;
        open_ = true;
        return true;
    }

    bool close() {
        open_ = false;
        const int32_t rc = CBL_CloseDevice(o_.device);
        forget();
        if (rc != 0) return fail(fmt::format("cannot close adapter {} ({})", o_.device, rc)), false;
        return true;
    }

    // Reports a result code of the step `what` (a noun phrase: "the node
    // check", "the block at 0x08000400") unless it is 0.
    bool check(int32_t rc, const std::string& what) {
        if (rc == 0) return true;
        const std::string node = fmt::format("node 0x{:02x}", o_.node);
        switch (rc) {
            case CBL_ERR_PARAMETER:
                fail(fmt::format("the bootloader client refused the arguments of {} ({})", what, rc));
                break;
            case CBL_ERR_CONFIG:
                fail(fmt::format("cannot set up channel {} of adapter {} at {} kbit/s ({})", o_.channel, o_.device,
                                 o_.rate, rc));
                break;
            case CBL_ERR_TRANSFER:
                fail(fmt::format("{}: the transfer to {} failed ({})", what, node, rc));
                break;
            case CBL_ERR_TIMEOUT:
                fail(fmt::format("{}: no answer from {} within {} s ({})", what, node, o_.timeout, rc));
                break;
            case CBL_ERR_REFUSED:
                fail(fmt::format("{} refused {} ({})", node, what, rc));
                break;
            case ERR_OPEN_DEVICE:
                fail(fmt::format("cannot open adapter {} ({})", o_.device, rc));
                break;
            case ERR_CLOSE_DEVICE:
                fail(fmt::format("cannot close adapter {} ({})", o_.device, rc));
                break;
            default:
                fail(fmt::format("{}: the bootloader client failed ({})", what, rc));
                break;
        }
        return false;
    }

    void step_done(uint32_t steps) { progress_.update(done_ += steps); }

private:
    void fail(const std::string& message) {
        progress_.end();
        pelbin::tool::fail("can flash", message);
    }

    // The client opens, sets up and closes the adapter itself: later verbs
    // of a batch start afresh.
    void forget() {
        ProcessState& state = process_state();
        state.opened.erase(o_.device);
        for (int32_t ch = 0; ch < VCI_MAX_CHANNELS; ++ch) {
            state.setups.erase({o_.device, ch});
            state.lost_reported.erase({o_.device, ch});
        }
    }

    const FlashOptions& o_;
    StepProgress& progress_;
    bool open_ = false;
    uint32_t done_ = 0;
};

std::string hex32(uint64_t value) { return fmt::format("0x{:08x}", value); }

int flash(const FlashOptions& o) {
    std::vector<Run> runs;
    std::string error = load_image(o.file, o.image_format, o.base, runs, "can flash");
    if (!error.empty()) return fail("can flash", error);
    const uint32_t lowest = runs.front().address;
    const auto highest = static_cast<uint32_t>(runs.back().end() - 1);
    uint64_t bytes = 0;
    uint32_t blocks = 0;
    for (const Run& r : runs) {
        bytes += r.bytes.size();
        blocks += static_cast<uint32_t>((r.bytes.size() + CBL_MAX_BLOCK - 1) / CBL_MAX_BLOCK);
    }
    // Acknowledged: the node check, the erase, and each block's header and data.
    const uint32_t steps = 2 + 2 * blocks;
    const uint32_t minutes = (steps * kWaitStepS + 59) / 60;
    fmt::print(stderr,
               "pelbin: can flash: {} bytes in {} block{} to node 0x{:02x}, {} acknowledged steps; each step waits "
               "{} s for the node: about {} minute{}\n",
               bytes, blocks, blocks == 1 ? "" : "s", o.node, steps, kWaitStepS, minutes, minutes == 1 ? "" : "s");
    std::fflush(stderr);

    StepProgress progress(steps, "steps", kWaitStepS);
    BootSession session(o, progress);
    const auto node = static_cast<uint16_t>(o.node);
    if (!session.open()) return kExitFailure;
    progress.update(0);
    VCI_INIT_CONFIG_EX timing{};
    for (const BootTiming& t : kBootTimings)
        if (t.kbit == o.rate) timing.CAN_BRP = t.brp;
    timing.CAN_SJW = kBootSjw;
    timing.CAN_BS1 = kBootBs1;
    timing.CAN_BS2 = kBootBs2;
    CBL_CMD_LIST codes = o.codes;
    if (!session.check(CBL_Config(o.device, o.channel, &timing, &codes), "the channel setup")) return kExitFailure;

    uint32_t version = 0, type = 0;
    if (!session.check(CBL_NodeCheck(o.device, o.channel, node, &version, &type, o.timeout), "the node check"))
        return kExitFailure;
    session.step_done(1);
    progress.end();
    fmt::print("node 0x{:02x}: version 0x{:08x}, type 0x{:02x}\n", o.node, version, type);
    std::fflush(stdout);

    if (!session.check(CBL_EraseFlash(o.device, o.channel, node, lowest, highest, o.timeout),
                       fmt::format("the erase of {}..{}", hex32(lowest), hex32(highest))))
        return kExitFailure;
    session.step_done(1);
    for (const Run& r : runs) {
        for (size_t at = 0; at < r.bytes.size(); at += CBL_MAX_BLOCK) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(CBL_MAX_BLOCK, r.bytes.size() - at));
            const auto address = static_cast<uint32_t>(r.address + at);
            std::vector<uint8_t> block(r.bytes.begin() + static_cast<long>(at),
                                       r.bytes.begin() + static_cast<long>(at + n));
            if (!session.check(CBL_WriteBlock(o.device, o.channel, node, address, block.data(), n, o.timeout),
                               fmt::format("the block at {}", hex32(address))))
                return kExitFailure;
            session.step_done(2);
        }
    }
    const uint32_t start = o.start_given ? o.start : lowest;
    if (!session.check(CBL_ExcuteApp(o.device, o.channel, node, start),
                       fmt::format("the start of the application at {}", hex32(start))))
        return kExitFailure;
    progress.end();
    if (!session.close()) return kExitFailure;
    fmt::print("flashed {} bytes at {}..{}; application started at {}\n", bytes, hex32(lowest), hex32(highest),
               hex32(start));
    return kExitOk;
}

void register_flash(CLI::App& can, Invocation& invocation) {
    auto o = std::make_shared<FlashOptions>();
    auto* sub = can.add_subcommand(
        "flash",
        "Update the firmware of a node that runs the bootloader: node check, erase of the image's\n"
        "address range, its blocks, then the start of the application. Each acknowledged step waits\n"
        "10 s for the node. FILE is Intel HEX (.hex), S-record (.srec, .s19, .s28, .s37, .mot) or raw\n"
        "binary (.bin, with --base)");
    sub->add_option("-d,--device", o->device, "Adapter number")
        ->transform(number_in(0, CBL_MAX_DEVICES - 1))
        ->capture_default_str();
    sub->add_option("-c,--channel", o->channel, "CAN channel of the adapter, 0 or 1")
        ->transform(number_in(0, VCI_MAX_CHANNELS - 1))
        ->capture_default_str();
    sub->add_option("--rate", o->rate, fmt::format("Bit rate in kbit/s: {}", boot_rates_text()))
        ->transform(boot_rate())
        ->capture_default_str();
    sub->add_option("--node", o->node, "Node address, 1..0xffff")->transform(number_in(1, 0xFFFF))->required();
    sub->add_option("--codes", o->codes_text,
                    "Command codes of the node's bootloader, NAME=VALUE,... (0..15, all different) over the\n"
                    "defaults EraseFlash=0, WriteBlockFlash=1, ReadBlockFlash=2, BlockWriteInfo=3,\n"
                    "BlockReadInfo=4, OnlineCheck=5, CmdSuccess=6, CmdFaild=7, SetBaudRate=8, ExcuteApp=9")
        ->type_name("CODES");
    sub->add_option("--timeout", o->timeout, "Seconds to wait for each acknowledgement")
        ->transform(number_in(1, 86400))
        ->type_name("S")
        ->capture_default_str();
    sub->add_option("--format", o->format, "File format, instead of the one the extension names")
        ->check(CLI::IsMember(format_names()));
    auto* base = sub->add_option("--base", o->base, "Address of the first byte of a binary file")
                     ->transform(number_in(0, UINT32_MAX))
                     ->type_name("ADDR");
    auto* start =
        sub->add_option("--start", o->start, "Start the application here (default: the image's lowest address)")
            ->transform(number_in(0, UINT32_MAX))
            ->type_name("ADDR");
    sub->add_option("FILE", o->file, "The image")->required();
    sub->callback([&invocation, o, base, start] {
        o->start_given = start->count() > 0;
        std::string error = parse_codes(o->codes_text, o->codes);
        if (!error.empty()) throw CLI::ValidationError("--codes", error);
        o->image_format = choose_format(o->format, o->file);
        const bool binary = o->image_format == ImageFormat::Binary;
        if (binary && base->count() == 0) throw CLI::ValidationError("--base", "a binary file needs --base ADDR");
        if (!binary && base->count() > 0)
            throw CLI::ValidationError("--base", "only a binary file takes --base; the others carry their addresses");
        if (!binary) o->base = 0;
        invocation.run = [o] { return flash(*o); };
    });
}

}  // namespace

void register_can(CLI::App& root, Invocation& invocation) {
    auto* can = root.add_subcommand("can", "CAN frames (send, dump) and node firmware updates (flash)");
    can->require_subcommand(1);
    register_send(*can, invocation);
    register_dump(*can, invocation);
    register_flash(*can, invocation);
}

}  // namespace pelbin::tool
