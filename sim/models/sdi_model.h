// SDI-12 family of the simulated adapter: two SDI-12 ports, each a line
// with sensors on it. The messages it answers are listed at the top of
// sdi_model.cpp.
//
// The host sends a command as characters with even parity (bit 7 set when
// bits 0-6 hold an odd number of ones). The model checks every character,
// strips bit 7 and offers the command to the sensors of the port; a
// command with a parity error is heard by nobody. Responses come back as
// 7-bit characters ending in CR LF. Sensors answer the usual commands:
//
//   a!          acknowledge active      a CR LF
//   ?!          address query           a CR LF (only with one sensor answering)
//   aI!         identify                a 14 vendor(8) model(6) version(3) serial(0..13)
//   aAb!        change address          b CR LF, the sensor now has address b
//   aM! aM1!..aM9!      measurement     a ttt n    (up to 9 values)
//   aMC! aMC1!..aMC9!   the same, data later with a CRC
//   aC! aC1!..aC9!      concurrent      a ttt nn   (up to 99 values)
//   aCC! aCC1!..aCC9!   the same, data later with a CRC
//   aV!         verification            a 000 1, data "+0"
//   aD0!..aD9!  send data               a values [CRC] CR LF
//   aR0!..aR9!  continuous              a values CR LF (aRC0!..: with a CRC)
//
// Every measurement (additional ones included) takes the sensor's current
// values and is ready ready_s seconds later on the bench clock; any command
// to the sensor before then aborts it. Data come in groups: as many whole
// values as fit 35 characters (M, V) or 75 characters (C, R) per group,
// group n answering Dn (or Rn); a group past the last answers just the
// address (and the CRC, if asked for). Before any measurement, or after an
// aborted one, D0 answers a CR LF. The CRC (16 bits, reflected polynomial
// 0xA001, initial 0) covers the response before it and travels as three
// characters 0x40 | bits 15-12, 0x40 | bits 11-6, 0x40 | bits 5-0.
//
// No answer at all (the adapter reports a time-out) for an unknown command,
// an address nobody has, a silent sensor, or two sensors answering at once
// (a query with several on the line, or two sensors given one address).
// A silent sensor ignores every command, address changes included.
//
// All state lives under the bench lock: protocol callbacks run under it and
// the test-facing methods below take it themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

struct SdiSensorConfig {
    char address = '0';              // '0'-'9', 'a'-'z', 'A'-'Z'
    std::string vendor = "PELBIN";   // up to 8 characters, space-padded
    std::string model = "SIM012";    // up to 6 characters, space-padded
    std::string version = "100";     // up to 3 characters, space-padded
    std::string serial;              // up to 13 characters
    // Measured values as sent: a sign, 1 to 7 digits and at most one
    // decimal point, e.g. "+3.14", "-2.718", "+0". At most 99.
    std::vector<std::string> values{"+3.14", "-2.718", "+1.414"};
    int ready_s = 1;                 // 0..999: seconds until data are ready
    bool silent = false;             // present, but never answers
    bool corrupt_crc = false;        // sends CRCs one off the right value
};

// A measurement the sensor started.
struct SdiMeasurement {
    std::vector<std::string> values;  // taken at the start
    bool crc = false;                 // data carry a CRC
    size_t group_chars = 35;          // value characters per data group
    uint64_t ready_us = 0;            // bench time the data are ready
};

struct SdiSensor {
    SdiSensorConfig config;                    // address: the current one
    std::optional<SdiMeasurement> measurement;  // none before any, or aborted
};

// One command as the line carried it.
struct SdiCommand {
    int port = 0;
    std::string text;       // characters with bit 7 stripped
    bool parity_ok = true;  // every character had even parity
    std::string response;   // what a sensor answered (CR LF included); empty: none
    uint64_t time_us = 0;   // bench clock
};

class SdiModel : public Model {
public:
    static constexpr const char* kFamily = "sdi12";
    static constexpr int kPorts = 2;
    static constexpr size_t kMaxValues = 99;
    static constexpr size_t kLogKept = 100000;  // commands() keeps the most recent

    SdiModel();
    ~SdiModel() override;

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    // Forgets which ports were initialised; the sensors keep their
    // addresses and measurements.
    void on_reset(AdapterPort& port) override;
    // [adapters.sdi12]: [[adapters.sdi12.sensors]] with port, address,
    // vendor, model, version, serial, values, ready_s, silent, corrupt_crc.
    // Replaces the sensors; leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------

    // Throws std::invalid_argument for a port other than 0 or 1, an
    // address taken on the port or not a valid one, a text too long or
    // outside printable ASCII, a malformed value, more than 99 values or
    // ready_s outside 0..999.
    void add_sensor(int port, const SdiSensorConfig& config);
    void clear_sensors();
    // The sensors of a port, in the order they were added.
    std::vector<SdiSensor> sensors(int port) const;
    // The (first) sensor that has the address now; std::out_of_range if none.
    SdiSensor sensor(int port, char address) const;
    // Throw std::out_of_range when the port has no sensor at the address;
    // set_values std::invalid_argument as add_sensor does. New values apply
    // to measurements started from now on.
    void set_values(int port, char address, const std::vector<std::string>& values);
    void set_silent(int port, char address, bool silent);
    void set_corrupt_crc(int port, char address, bool corrupt);

    bool initialised(int port) const;
    // Commands sent on initialised ports, oldest first.
    std::vector<SdiCommand> commands() const;
    void clear_commands();

private:
    void on_init(AdapterPort& port, const std::vector<uint8_t>& p);
    void on_command(AdapterPort& port, const std::vector<uint8_t>& p);
    // The response of the port's sensors to a command; empty: silence.
    std::string respond(int port, const std::string& text, uint64_t now_us);
    SdiSensor& find(int port, char address);

    std::array<bool, kPorts> initialised_{};
    std::array<std::vector<SdiSensor>, kPorts> sensors_;
    std::vector<SdiCommand> log_;
};

}  // namespace pelbin::sim
