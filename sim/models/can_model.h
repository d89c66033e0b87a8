// CAN family of the simulated adapter: two controllers (wire channels 1
// and 2) with their filter banks and receive buffers, on virtual CAN buses
// that connect channels of any adapters on the bench and external scripted
// nodes. The messages it answers are listed at the top of can_model.cpp.
//
// A bus is a name. Each adapter's channels sit on the bus of its
// [adapters.can] table (default "adapter<N>", N the adapter id: the two
// channels of one adapter see each other and nobody else). A frame passes
// between two points of a bus only when both run at the same bit rate.
// Buses keep no state of their own: the frames they carried are logged in a
// process-wide registry of the CAN models, and external nodes belong to the
// model whose bench table declared them (or to which a test added them).
//
// Node frames are produced lazily from the bench clock: whenever a CAN
// request reaches any adapter on a bus, or a test-facing method looks at a
// bus, every node frame due by then is carried first, with its own time.
// All state lives under the bench lock: protocol callbacks run under it and
// the test-facing methods below take it themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

struct CanFrame {
    uint32_t id = 0;  // 11 bits (standard) or 29 bits (extended)
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;            // 0..8; for data frames data.size() is used
    std::vector<uint8_t> data;  // at most 8 bytes; none for remote frames

    bool operator==(const CanFrame&) const = default;
};

// What the last accepted initialisation of a channel stored.
struct CanChannelConfig {
    bool initialised = false;
    uint8_t mode = 0;  // 0 normal, 1 loopback, 2 silent, 3 silent loopback
    uint8_t sjw = 0, bs1 = 0, bs2 = 0;  // minus-one encoding, as sent
    uint16_t prescaler = 0;
    uint32_t rate = 0;  // bit/s: 36 MHz / (prescaler x (3 + bs1 + bs2)), rounded
    uint8_t ttcm = 0, abom = 0, awum = 0, nart = 0, rflm = 0, txfp = 0;
    uint8_t relay = 0;
    uint64_t init_us = 0;  // bench time of the initialisation
};

// One filter bank (32-bit form) as the host set it.
struct CanFilterBank {
    bool active = false;
    uint8_t mode = 0;   // 0 mask, other list
    uint8_t scale = 0;  // stored; every bank is compared in 32-bit form
    uint16_t id_high = 0, id_low = 0, mask_high = 0, mask_low = 0;
    uint16_t fifo = 0;
};

// A frame in a channel's receive buffer.
struct CanReceived {
    CanFrame frame;
    uint64_t time_us = 0;  // bench time it arrived; the record carries time_us / 100
};

// One frame a bus carried.
struct CanBusEntry {
    uint64_t time_us = 0;
    std::string bus;
    // "adapter<N>.can<C>" for a channel, "node:<name>" for an external
    // node, "inject" for inject_frame on a bus.
    std::string sender;
    uint32_t rate = 0;  // bit/s it ran at (0: injected at every rate)
    CanFrame frame;
};

// The controller registers of the status reply (0x0B0E). regMode reads as
// the channel's mode after each initialisation; the rest is scripted.
struct CanStatusRegisters {
    uint32_t esr = 0, tsr = 0;
    uint8_t err_interrupt = 0, al_capture = 0, ec_capture = 0, ew_limit = 0;
    uint8_t reg_mode = 0, rec = 0, reg_status = 0, tec = 0;
};

// A readable way to script the error state; set_error_state() turns it
// into registers: ESR bit 0 warning, bit 1 passive, bit 2 bus-off, bits
// 6-4 last error code, bits 23-16 TEC, 31-24 REC; TSR bit 2 / 10 / 18 for
// arbitration lost on mailbox 0 / 1 / 2; the REC and TEC bytes.
struct CanErrorState {
    bool warning = false, passive = false, bus_off = false;
    uint8_t last_error = 0;        // 0..7
    uint8_t arbitration_lost = 0;  // mailbox bits 0..2
    uint8_t rec = 0, tec = 0;
};

// An external node on a bus. Every period_us (when non-zero) it sends
// `frame`, at the bench times that are multiples of period_us from the
// first look at its bus on; when reply_to is set it answers each frame with
// that identifier (and reply_extended type) carried at its rate with
// `frame`. With neither it stays silent.
struct CanNode {
    std::string name;
    std::string bus;  // empty: the bus of the model's channel 1
    uint32_t rate = 500000;
    CanFrame frame;
    uint64_t period_us = 0;
    std::optional<uint32_t> reply_to;
    bool reply_extended = false;
};

// An external participant that hears every frame carried on its bus at its
// rate (rate 0 injections included) and may answer. Its answers are carried
// like the replies of a CanNode: at once, at the rate it reports after
// hearing, sent by "node:<name>", and never back to itself. An answer it
// holds back (next_due) is carried at its rate when the bus is next looked
// at, time-stamped with its due time.
class CanListener {
public:
    virtual ~CanListener() = default;
    virtual const std::string& name() const = 0;
    virtual const std::string& bus() const = 0;  // empty: the bus of the model's channel 1
    virtual uint32_t rate() const = 0;
    // One frame the bus carried at bench time at_us; returns the frames to
    // send back, in order.
    virtual std::vector<CanFrame> hear(const CanFrame& frame, uint64_t at_us) = 0;
    // Bench time of the first frame held back, if any.
    virtual std::optional<uint64_t> next_due() const { return std::nullopt; }
    // The frames held back and due by at_us, in order; they are then sent.
    virtual std::vector<CanFrame> take_due(uint64_t /*at_us*/) { return {}; }
};

// The 4-bit command codes of a bootloader node (low nibble of the
// identifier; the address is the rest).
struct CanBootCodes {
    uint8_t erase_flash = 0, write_block_flash = 1, read_block_flash = 2, block_write_info = 3,
            block_read_info = 4, online_check = 5, cmd_success = 6, cmd_faild = 7, set_baud_rate = 8,
            excute_app = 9;
    bool operator==(const CanBootCodes&) const = default;
};

// A bootloader node: a flash it erases and writes in blocks on command, over
// extended data frames (address << 4) | code. can_boot_node.h tells how it
// answers.
struct CanBootNodeConfig {
    std::string name;  // empty: "boot<N>", N its index among the model's boot nodes
    std::string bus;   // empty: the bus of the model's channel 1
    uint32_t rate = 500000;
    uint32_t address = 1;  // 1..0xFFFF
    CanBootCodes codes;
    uint32_t flash_base = 0x08000000;
    uint32_t flash_size = 65536;  // 1..kMaxBootFlash, base + size within 32 bits
    uint32_t version = 0, type = 0;
    bool silent = false;  // executes commands, never sends a frame
    uint32_t switch_ms = 50;  // from a bit-rate command to its answer at the new rate
};

// What a bootloader node holds now.
struct CanBootNodeState {
    CanBootNodeConfig config;
    uint32_t rate = 0;           // its current bit rate
    std::vector<uint8_t> flash;  // flash_size bytes from flash_base
    bool app_started = false;
    uint32_t app_address = 0;    // valid when app_started
};

class CanModel : public Model {
public:
    static constexpr const char* kFamily = "can";
    static constexpr int kChannels = 2;
    static constexpr int kBanksPerChannel = 14;       // 0-13 channel 1, 14-27 channel 2
    static constexpr size_t kDefaultRxBuffer = 2048;  // frames per channel
    static constexpr size_t kMaxRxBuffer = 1u << 20;
    static constexpr size_t kReadPayload = 10233;  // record bytes per read reply
    static constexpr uint32_t kClockHz = 36000000;
    static constexpr size_t kLogKept = 100000;           // bus log entries, all buses
    static constexpr uint64_t kMaxNodeCatchUp = 65536;   // frames per node per catch-up
    static constexpr int kMaxReplyDepth = 8;             // node answers to node answers
    static constexpr uint32_t kMaxBootFlash = 16u << 20;  // bytes per bootloader node

    CanModel();
    ~CanModel() override;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    // Drops receive buffers, channel setups, filter banks and registers.
    void on_reset(AdapterPort& port) override;
    // [adapters.can]: bus, rx_buffer, [[adapters.can.nodes]],
    // [[adapters.can.boot_nodes]], [[adapters.can.status]]. Replaces all of them; leaves the model
    // unchanged when it throws.
    void configure(const toml::table& section) override;
    // The state file keeps each bootloader node's flash and started
    // application, by node name; a node whose flash size changed starts
    // fresh.
    void save_state(toml::table& out) const override;
    void load_state(const toml::table& in) override;

    // ---- test-facing (thread-safe) --------------------------------------
    // channel: the wire channel number, 1 or 2; others throw
    // std::invalid_argument.

    // The bus name of a channel ("adapter<N>" until set; before the model
    // has seen its adapter, "" for a default bus).
    std::string bus(int channel) const;
    // Puts both channels (or one) on a bus.
    void set_bus(const std::string& name);
    void set_bus(int channel, const std::string& name);
    size_t rx_buffer() const;
    void set_rx_buffer(size_t frames);  // 1..kMaxRxBuffer, else std::invalid_argument

    CanChannelConfig channel_config(int channel) const;
    // bank 0..27, else std::invalid_argument.
    CanFilterBank bank(int bank) const;
    // The receive buffer, oldest first.
    std::vector<CanReceived> pending(int channel) const;
    // Frames dropped on a full receive buffer since the last setup or reset.
    uint64_t overruns(int channel) const;

    CanStatusRegisters status_registers(int channel) const;
    void set_status_registers(int channel, const CanStatusRegisters& regs);
    void set_error_state(int channel, const CanErrorState& state);

    // Carries a frame on the bus of the channel at its rate (any rate when
    // it is not set up) as if an external node sent it.
    void inject_frame(int channel, const CanFrame& frame);
    // Carries a frame on a named bus; rate 0 reaches every set-up channel.
    static void inject_frame(const std::string& bus, const CanFrame& frame, uint32_t rate = 0);
    // Frames carried on a bus, oldest first (the last kLogKept of all buses).
    static std::vector<CanBusEntry> bus_log(const std::string& bus);
    static void clear_bus_log(const std::string& bus);

    // Adds an external node (its bus empty: the bus of channel 1). Throws
    // std::invalid_argument for a bad frame or a rate of 0.
    void add_node(CanNode node);
    void clear_nodes();
    std::vector<CanNode> nodes() const;

    // Adds a bootloader node, its flash unerased and filled with 0x00.
    // Throws std::invalid_argument for a bad configuration or a name the
    // model already has.
    void add_boot_node(CanBootNodeConfig node);
    void clear_boot_nodes();
    // Configurations as added (names filled in).
    std::vector<CanBootNodeConfig> boot_nodes() const;
    // Throws std::out_of_range for a name the model does not have.
    CanBootNodeState boot_node(const std::string& name) const;

    // For the bus registry (can_model.cpp); callers hold the bench lock.
    struct Channel {
        CanChannelConfig config;
        std::deque<CanReceived> rx;
        uint64_t overruns = 0;
        CanStatusRegisters regs;
    };
    struct NodeState {
        CanNode node;
        uint64_t next_us = 0;  // 0: not started
    };
    bool deliver(int channel, const CanFrame& frame, uint64_t at_us);
    Channel& channel_ref(int channel);
    const Channel& channel_ref(int channel) const;
    std::vector<NodeState>& node_states() { return nodes_; }
    std::vector<std::unique_ptr<CanListener>>& listeners() { return listeners_; }
    std::string sender_name(int channel) const;

private:
    void on_init(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_filter(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_write(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_count(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_status(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_channel_reset(AdapterPort& port, const std::vector<uint8_t>& p);
    bool accepts(int channel, const CanFrame& frame) const;
    void clear_channel(int channel);

    int adapter_ = -1;  // learnt from the first callback
    std::array<std::string, kChannels> bus_;  // empty: the default bus
    size_t rx_buffer_ = kDefaultRxBuffer;
    std::array<Channel, kChannels> channels_;
    std::array<CanFilterBank, kChannels * kBanksPerChannel> banks_{};
    std::vector<NodeState> nodes_;
    std::vector<std::unique_ptr<CanListener>> listeners_;
    // From the bench table: registers each channel starts with.
    std::array<CanStatusRegisters, kChannels> initial_regs_{};
};

// The filter words of a frame, as the host computes them for a bank:
// high << 16 | low (bit 0 clear).
uint32_t can_filter_word(const CanFrame& frame);

}  // namespace pelbin::sim
