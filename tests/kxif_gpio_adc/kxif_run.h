// Runs a string command the way a front end does: on a writable copy of the
// input, with an output buffer filled beforehand so that an untouched one
// shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxif_test {

using Command = int32_t (*)(char*, char*);

// What a command left: its code, the input after the call (commands that
// split in place change it) and the output text.
struct Run {
    int32_t rc = 0;
    std::string input;  // every byte of the copy, NULs included
    std::string out;    // up to the terminator; kUntouched when none was written
};

inline const std::string kUntouched = "<untouched>";

inline Run run(Command command, const std::string& in) {
    // Room for 4096 samples of 7 characters.
    std::string out(30000, '~');
    Run r;
    r.input = in;
    r.rc = command(r.input.data(), out.data());
    const size_t end = out.find('\0');
    r.out = end == std::string::npos ? kUntouched : out.substr(0, end);
    return r;
}

// The elements of a "|"-joined list.
inline std::vector<std::string> elements(const std::string& list) {
    std::vector<std::string> v;
    size_t at = 0;
    while (!list.empty()) {
        const size_t bar = list.find('|', at);
        v.push_back(list.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return v;
}

}  // namespace kxif_test
