// I2C family of the simulated adapter: master transfers on virtual buses
// with attached slave devices, slave operation, pin-event transfers, the
// user data area and a log of the master transactions per channel.
//
// Each channel has its own bus. Devices are keyed by address; 7-bit and
// 10-bit mode share one address space per channel (7-bit mode reaches
// 0x00-0x7F, 10-bit mode 0x000-0x3FF). All state lives under the bench
// lock: protocol callbacks run under it and the test-facing methods below
// take it themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

// A slave on a virtual I2C bus. It sees bus-level transactions only: a
// write carries the bytes after the address, a read asks for n bytes after
// a (repeated) start. Returning false NACKs the address.
class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    virtual bool write(const uint8_t* data, size_t n) = 0;
    virtual bool read(uint8_t* out, size_t n) = 0;
    // Whole memory of the device; empty for devices without one.
    virtual std::vector<uint8_t> contents() const { return {}; }
    // Overwrites memory from offset 0. Throws std::invalid_argument when the
    // bytes do not fit and std::logic_error for devices without memory.
    virtual void set_contents(const std::vector<uint8_t>& bytes);
};

// What the last accepted initialisation of a channel stored.
struct I2cChannelConfig {
    uint8_t control_mode = 0;
    uint32_t clock_hz = 0;
    uint8_t subaddr_mode = 0;   // 1: sub-address bytes in use, 2: none
    uint8_t subaddr_width = 0;  // 0..4 sub-address bytes put on the bus
    uint8_t addr_type = 7;      // 7 or 10 bit addressing
    uint16_t own_address = 0;   // address answered in slave mode
    bool master = true;
};

// Counters of one channel's master transactions since power-on or the
// last USB reset (each wraps at 2^32). A transaction is one bus write or
// one bus read (a write-then-read is two); it is acknowledged when the
// addressed device took it, otherwise (no device, a NACK, or a channel not
// set up as master) it is not. Bytes count the data of acknowledged
// transactions, without sub-address bytes.
struct I2cChannelLog {
    uint32_t transactions = 0;
    uint32_t acknowledged = 0;
    uint32_t not_acknowledged = 0;
    uint32_t bytes_written = 0;
    uint32_t bytes_read = 0;
};

class I2cModel : public Model {
public:
    static constexpr const char* kFamily = "i2c";
    static constexpr int kDefaultChannels = 2;
    static constexpr int kMaxChannels = 256;  // the channel travels as one byte
    static constexpr size_t kUserDataSize = 2048;

    I2cModel();
    ~I2cModel() override;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    void on_reset(AdapterPort& port) override;
    // [adapters.i2c]: channels, [[adapters.i2c.devices]]. Replaces channel
    // count and devices; leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;
    // Device state for the state file: the user data area and the memory of
    // every device that has one, by channel and address (not the channel
    // configuration, which the host sets up again in every run). Memory of
    // a device this bench lacks, or of another size, is not restored.
    void save_state(toml::table& out) const override;
    void load_state(const toml::table& in) override;

    // ---- test-facing (thread-safe) --------------------------------------

    int channels() const;
    // Attach throws std::invalid_argument for a channel the adapter does not
    // have, an address above 0x3FF, an address already taken or bad geometry.
    void attach(int channel, uint16_t address, std::shared_ptr<I2cDevice> device);
    // 24C-style EEPROM: size bytes, page-wrapped writes, address_width 1 or 2
    // (size at most 256 or 65536), size a multiple of page. Erased: 0xFF.
    void attach_eeprom(int channel, uint16_t address, size_t size, size_t page, int address_width);
    // count (1..256) 8-bit registers, one address byte, auto-increment with
    // wrap; a register address beyond count wraps modulo count. Initially 0.
    void attach_registers(int channel, uint16_t address, size_t count);
    // Removes a device (its address NACKs afterwards); no-op when absent.
    void detach(int channel, uint16_t address);
    // Device memory; throws std::out_of_range when no device is attached.
    std::vector<uint8_t> memory(int channel, uint16_t address) const;
    void set_memory(int channel, uint16_t address, std::vector<uint8_t> bytes);

    // An external master on a slave channel. master_write appends to what
    // the next SLAVE_READ returns (false: not a slave channel, NACK);
    // master_read takes up to n bytes queued by SLAVE_WRITE.
    bool master_write(int channel, std::vector<uint8_t> bytes);
    std::vector<uint8_t> master_read(int channel, size_t n);

    // An event on an adapter pin at bench time now + delay_us. It fires the
    // armed pin-event transfer if pin and type match and its time-out has
    // not passed; otherwise it is ignored.
    void pin_event(int adapter_id, uint16_t pin, uint16_t type, uint64_t delay_us);

    std::vector<uint8_t> user_data() const;

    // Configuration of a channel, empty while it is not initialised.
    std::optional<I2cChannelConfig> channel_config(int channel) const;
    // The seven timing fields of the last timing request, in payload order
    // (tSU_STA, tHD_STA, tLOW, tHIGH, tSU_DAT, tSU_STO, tBuf).
    std::optional<std::array<uint16_t, 7>> timing() const;

    // Transaction log of a channel (std::invalid_argument for a channel the
    // adapter does not have), and the sequence number the next log query
    // must carry (0 after a reset and after a sequence error).
    I2cChannelLog channel_log(int channel) const;
    uint8_t log_sequence() const;

private:
    struct Channel {
        std::optional<I2cChannelConfig> config;
        std::map<uint16_t, std::shared_ptr<I2cDevice>> devices;
        std::vector<uint8_t> slave_tx;  // queued for the external master
        std::vector<uint8_t> slave_rx;  // written by the external master
        I2cChannelLog log;
        bool is_slave() const { return config && !config->master; }
    };

    struct Armed {
        uint64_t seq = 0;
        int port_id = -1;
        bool read = true;
        uint16_t address = 0;
        uint32_t subaddr = 0;
        uint8_t channel = 0;
        uint16_t len = 0;
        uint16_t pin = 0;
        uint16_t type = 0;
        uint64_t deadline_us = 0;
        std::vector<uint8_t> data;
    };

    // Bus operations; false: NACK or the channel cannot act as master.
    bool bus_write(int channel, uint16_t address, uint32_t subaddr, const uint8_t* data, size_t n);
    bool bus_read(int channel, uint16_t address, uint32_t subaddr, size_t n, std::vector<uint8_t>& out);
    I2cDevice* master_target(int channel, uint16_t address);
    Channel* slave_channel(int channel);
    Channel& channel_ref(int channel);
    const Channel& channel_ref(int channel) const;

    void on_init(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_timing(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_write(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_fetch(AdapterPort& port);
    void on_write_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_slave_write(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_slave_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_slave_remain(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_event_request(AdapterPort& port, const std::vector<uint8_t>& p, bool read);
    void on_user_write(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_user_read(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_log(AdapterPort& port, const std::vector<uint8_t>& p);
    void count(int channel, bool acknowledged, size_t written, size_t read);
    void fire(AdapterPort& port, uint16_t pin, uint16_t type);
    void expire(uint64_t seq);

    std::vector<Channel> channels_;
    std::optional<std::array<uint16_t, 7>> timing_;
    std::optional<std::vector<uint8_t>> pending_;  // read data awaiting the fetch
    std::optional<Armed> armed_;
    uint64_t arm_seq_ = 0;
    std::vector<uint8_t> user_data_;
    uint8_t log_sequence_ = 0;
};

}  // namespace pelbin::sim
