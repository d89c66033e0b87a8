// SPI family of the simulated adapter: master transfers on up to 16
// controllers with one attached device each, bit strings, the adapter's
// serial flash and Microwire engines, and slave operation. The messages it
// answers are listed at the top of spi_model.cpp.
//
// A transaction is half duplex, as serial memories are driven: chip select
// asserted, bits clocked out, then bits clocked in, chip select released.
// Bits travel packed, the first bit in the most significant bit of the
// first byte. All state lives under the bench lock: protocol callbacks run
// under it and the test-facing methods below take it themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

// A device behind one SPI chip select.
class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    // One transaction at bench time now_us: out_bits bits of out (packed)
    // clocked out, then in_bits bits clocked in. Returns the bits read,
    // packed; missing bytes read as 0xFF (a line nobody drives), bits past
    // in_bits are ignored.
    virtual std::vector<uint8_t> transact(const std::vector<uint8_t>& out, size_t out_bits, size_t in_bits,
                                          uint64_t now_us) = 0;
    // One Microwire instruction frame (start bit, opcode, address, data for
    // the writing instructions). control: the sub-code carried in the top
    // address bits of a control instruction. Returns the word a read puts
    // on the data line, empty when the device drives nothing. Devices that
    // are no Microwire memory never answer.
    virtual std::optional<uint16_t> microwire(uint8_t opcode, uint8_t control, uint32_t address,
                                              std::optional<uint16_t> data);
    // Whole memory, for the state file; empty for devices without one.
    virtual std::vector<uint8_t> contents() const { return {}; }
    // Overwrites memory from offset 0. Throws std::invalid_argument when the
    // bytes do not fit and std::logic_error for devices without memory.
    virtual void set_contents(const std::vector<uint8_t>& bytes);
};

// What the last accepted initialisation of a controller stored.
struct SpiControllerConfig {
    uint8_t control_mode = 0;  // 0..3
    bool master = true;
    uint8_t cpol = 0;
    uint8_t cpha = 0;
    uint8_t tran_bits = 8;  // 1..16
    bool lsb_first = false;
    uint8_t sel_polarity = 0;  // chip-select active level
    uint32_t clock_hz = 0;
};

// One transaction as the device saw it.
struct SpiTransaction {
    std::vector<uint8_t> out;  // packed, unused bits of the last byte 0
    size_t out_bits = 0;
    std::vector<uint8_t> in;  // what the device returned, cut to in_bits
    size_t in_bits = 0;
    uint64_t time_us = 0;  // bench time, block intervals included
};

// The flash description of the last accepted flash initialisation. Each
// sequence holds the command bytes only (without their count).
struct SpiFlashConfig {
    uint32_t page_size = 0;
    uint32_t page_num = 0;
    std::vector<uint8_t> write_enable, read_status, chip_erase, write_data, read_data, first_cmd;
    uint8_t busy_bit = 0;
    uint8_t busy_mask = 0;
    uint8_t addr_bytes = 0;
    uint8_t addr_shift = 0;
};

// The Microwire setup of one interface.
struct SpiMicrowireConfig {
    // Control sub-codes and operation codes.
    uint8_t ew_disable = 0, write_all = 0, erase_all = 0, ew_enable = 0;
    uint8_t control = 0, write = 0, read = 0, erase = 0;
    uint8_t addr = 0;  // low byte of the address setting
    uint32_t size = 0;
    uint8_t start = 0;
    uint8_t org = 0;
};

class SpiModel : public Model {
public:
    static constexpr const char* kFamily = "spi";
    static constexpr int kDefaultControllers = 5;
    static constexpr int kMaxControllers = 16;
    static constexpr int kMicrowireInterfaces = 33;     // MWIndex 0..32
    static constexpr size_t kMaxReadBytes = 16u << 20;  // larger reads are refused
    static constexpr size_t kSlaveReadChunk = 10240;    // bytes per slave get
    static constexpr int kFlashMaxPolls = 100;          // busy polls of one page write
    static constexpr size_t kTrafficKept = 10000;       // transactions kept per controller

    // Busy times of the flash device: the chip is ready once the time has
    // passed on the bench clock or the status has been read this many
    // times while busy, whichever comes first.
    static constexpr uint64_t kProgramUs = 1000, kSectorEraseUs = 50000, kBlockEraseUs = 150000, kChipEraseUs = 500000;
    static constexpr int kProgramBusyReads = 2, kEraseBusyReads = 4, kChipEraseBusyReads = 8;

    SpiModel();
    ~SpiModel() override;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    void on_reset(AdapterPort& port) override;
    // [adapters.spi]: controllers, flash_controller, [[adapters.spi.devices]].
    // Replaces all three; leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;
    // Flash and Microwire memory, by controller and type (not the
    // controller, flash or Microwire setup, which the host makes again in
    // every run). Memory of a device this bench lacks at that controller,
    // or of another size, is not restored.
    void save_state(toml::table& out) const override;
    void load_state(const toml::table& in) override;

    // ---- test-facing (thread-safe) --------------------------------------

    int controllers() const;
    int flash_controller() const;
    // Throws std::invalid_argument for a controller the adapter lacks.
    void set_flash_controller(int controller);

    // Attach throws std::invalid_argument for a controller the adapter
    // lacks, a controller that already has a device, or bad geometry.
    void attach(int controller, std::shared_ptr<SpiDevice> device);
    // Reads return the bits last written to it, cycled to the length asked
    // for (all ones before the first write).
    void attach_loopback(int controller);
    // Each transaction that reads takes the next reply, cut or padded with
    // 0xFF to the length; all 0xFF once the replies are used up.
    void attach_script(int controller, std::vector<std::vector<uint8_t>> replies);
    // Serial NOR flash: size bytes (a multiple of page, at most 64 MiB),
    // erased (0xFF); id: the read-ID answer. 4 address bytes above 16 MiB.
    void attach_flash(int controller, size_t size, size_t page = 256, std::vector<uint8_t> id = {});
    // 93C-style Microwire EEPROM of `words` 16-bit words (a power of two,
    // 16..1024), org 16 (word cells) or 8 (2 x words byte cells); erased
    // (all ones).
    void attach_microwire(int controller, size_t words, int org = 16);
    // Removes the device of a controller; no-op when there is none.
    void detach(int controller);

    // Setups, empty while not made. Controller (and traffic) accessors
    // throw std::invalid_argument for a controller the adapter lacks,
    // microwire_config for an index outside 0..32.
    std::optional<SpiControllerConfig> controller_config(int controller) const;
    std::optional<SpiFlashConfig> flash_config() const;
    std::optional<SpiMicrowireConfig> microwire_config(int index) const;

    // Transactions of a controller's device, oldest first (the most recent
    // kTrafficKept), including those the flash engine made.
    std::vector<SpiTransaction> traffic(int controller) const;
    void clear_traffic(int controller);

    // Throw std::out_of_range when the controller has no device of that type.
    std::vector<uint8_t> flash_memory(int controller) const;
    void set_flash_memory(int controller, std::vector<uint8_t> bytes);
    // Cells of the Microwire memory (org 8: one byte per cell).
    std::vector<uint16_t> microwire_words(int controller) const;
    void set_microwire_words(int controller, std::vector<uint16_t> words);

    // An external master on the slave controller (the first one set up with
    // MasterMode 0). master_write: bytes the master clocks in, collected by
    // the next slave gets (false: no slave controller). master_read: the
    // master clocks n bytes out: what slave sends queued, then 0xFF (empty
    // without a slave controller).
    bool master_write(std::vector<uint8_t> bytes);
    std::vector<uint8_t> master_read(size_t n);

private:
    struct Controller {
        std::optional<SpiControllerConfig> config;
        std::shared_ptr<SpiDevice> device;
        std::deque<SpiTransaction> traffic;
        std::deque<uint8_t> slave_tx;  // queued for the external master
        std::deque<uint8_t> slave_rx;  // written by the external master
    };
    struct Pending {
        uint32_t fetch = 0;  // the fetch identifier that releases the data
        std::vector<uint8_t> data;
    };

    Controller& controller_ref(int controller);
    const Controller& controller_ref(int controller) const;
    // The controller's device when the controller can act as master.
    Controller* master(int controller);
    Controller* slave();
    std::vector<uint8_t> transact(Controller& c, const std::vector<uint8_t>& out, size_t out_bits, size_t in_bits,
                                  uint64_t at_us);

    void on_init(AdapterPort& port, const std::vector<uint8_t>& p, bool one);
    void on_write(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_write_read(AdapterPort& port, const std::vector<uint8_t>& p, bool long_form);
    void on_block_write(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_block_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_block_write_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_bits(AdapterPort& port, const std::vector<uint8_t>& p, bool write, bool read);
    void on_fetch(AdapterPort& port, uint32_t message);
    void on_flash_init(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_flash_write(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_flash_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_mw_init(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_mw_write(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_mw_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_slave_send(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_slave_get(AdapterPort& port);
    void hold(uint32_t fetch, std::vector<uint8_t> data);

    std::vector<Controller> controllers_;
    int flash_controller_ = 0;
    std::optional<SpiFlashConfig> flash_;
    std::vector<std::optional<SpiMicrowireConfig>> microwire_;
    std::optional<Pending> pending_;  // read data awaiting the fetch
};

}  // namespace pelbin::sim
