// EasyScale family of the simulated adapter: single-line EasyScale channels,
// each with one device (say, a backlight driver) that takes data bytes.
// The messages it answers are listed at the top of easyscale_model.cpp.
//
// A write to an initialised channel always reaches the line and is logged.
// The device acknowledges it when its request-for-acknowledge bit (RFA,
// bit 7 of the data byte) asks for that and the device address is its own;
// a write for another address asks for an acknowledge nobody gives and is
// refused, one without RFA is answered as sent. A write the device takes
// (its own address, or any address for a device of address 0) stores the
// 5 data bits in the register its sub-address names. A test or the bench
// can make one write fail on purpose (fail_at).
//
// All state lives under the bench lock: protocol callbacks run under it and
// the test-facing methods below take it themselves.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

// What the last accepted initialisation of a channel sent.
struct EasyScaleChannelConfig {
    uint16_t channel = 0;
    uint16_t init_pin = 0;  // idle level of the line
    uint16_t es_delay = 0, es_detect = 0, es_win = 0;
    uint16_t high_bit_thigh = 0, high_bit_tlow = 0;  // a 1 bit
    uint16_t low_bit_thigh = 0, low_bit_tlow = 0;    // a 0 bit
    uint16_t tackn = 0, teos = 0, tstart = 0, tvalack = 0, tshutdown = 0;
};

// One write as the line carried it.
struct EasyScaleWrite {
    uint16_t channel = 0;
    uint8_t address = 0;
    uint8_t byte = 0;         // data byte as sent
    bool rfa = false;         // bit 7
    uint8_t sub_address = 0;  // bits 6-5
    uint8_t data = 0;         // bits 4-0
    uint8_t mode = 0;
    bool accepted = false;  // answered with success
    uint64_t time_us = 0;   // bench clock
};

class EasyScaleModel : public Model {
public:
    static constexpr const char* kFamily = "easyscale";
    static constexpr uint8_t kDefaultAddress = 0x72;
    static constexpr size_t kLogKept = 100000;  // received() keeps the most recent

    EasyScaleModel();
    ~EasyScaleModel() override;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    // Forgets the channel setups; keeps the log, the registers and fail_at.
    void on_reset(AdapterPort& port) override;
    // [adapters.easyscale]: address (0..255, default 0x72; 0 takes every
    // address), fail_at (0..: the k-th write fails, 0 never). Leaves the
    // model unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------

    std::optional<EasyScaleChannelConfig> channel_config(uint16_t channel) const;
    // Writes that reached the line, oldest first.
    std::vector<EasyScaleWrite> received() const;
    // Empties the log.
    void clear();
    // The k-th write reaching the line from now on (1: the next) is refused
    // whatever its address and RFA; once. 0 disarms.
    void fail_at(int k);
    void set_address(uint8_t address);
    uint8_t address() const;
    // The device's registers by sub-address (0 until written).
    std::array<uint8_t, 4> registers() const;

private:
    void on_init(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_write(AdapterPort& port, const std::vector<uint8_t>& p);

    std::map<uint16_t, EasyScaleChannelConfig> channels_;
    std::vector<EasyScaleWrite> log_;
    std::array<uint8_t, 4> registers_{};
    uint8_t address_ = kDefaultAddress;
    int fail_countdown_ = 0;  // writes until the one that fails; 0: none
};

}  // namespace pelbin::sim
