// Shared helpers of the I2C string command tests: calling a command with a
// writable copy of its input and an output buffer that shows whether it was
// written, and building inputs of many fields.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "I2C_dllInterface.h"
#include "i2c_driver.h"
#include "kxif_device.h"
#include "pelbin_sim/sim.h"

namespace kxif_i2c_test {

using Command = int32_t (*)(char*, char*);

// What out holds before a command runs.
inline const std::string kUntouched = "<untouched>";

struct Result {
    int32_t rc;
    std::string out;
};

inline Result call(Command command, const std::string& in) {
    std::vector<char> input(in.begin(), in.end());
    input.push_back('\0');
    std::vector<char> out(4096, '\0');
    std::strcpy(out.data(), kUntouched.c_str());
    const int32_t rc = command(input.data(), out.data());
    return {rc, out.data()};
}

// n copies of field joined by "|".
inline std::string fields(size_t n, const std::string& field = "1") {
    std::string s;
    s.reserve(n * (field.size() + 1));
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) s += '|';
        s += field;
    }
    return s;
}

// Rescans the bus and opens adapter `index` through the string commands.
inline bool open_adapter(const std::string& index, int expected_adapters) {
    return call(KXIF_USB_EnumBoard, "0").rc == expected_adapters && call(KXIF_OpenDevice, index).rc == 0;
}

// Reads on bulk IN that delivered bytes since the log was last cleared (a
// read nothing answers is retried, and logged, many times).
inline size_t answers_read() {
    size_t n = 0;
    for (const pelbin::sim::LogEntry& e : pelbin::sim::log())
        if (e.op == pelbin::sim::Op::BulkRead && e.result > 0) ++n;
    return n;
}

// The record is process-wide: tests that share a process start from the
// same selection and sequence number.
inline void reset_record() {
    I2C_Data.deviceNumber = 0;
    I2C_Data.SerialNumber = 0;
}

}  // namespace kxif_i2c_test
