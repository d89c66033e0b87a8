// pelbin list: the adapters on the bus with their board information.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace pelbin::tool {
namespace {

struct ListOptions {
    bool json = false;
};

// One adapter as listed: either its board information or the error that
// reading it gave.
struct Row {
    int32_t board = 0;
    int32_t error = ERR_SUCCESS;
    std::string serial;
    std::string product;
    std::string firmware;
    std::string hardware;
};

// The bytes of a fixed-size text field up to the first NUL, never beyond
// the field (the product name fills all 32 bytes without a terminator).
template <size_t N>
std::string field_text(const uint8_t (&field)[N]) {
    const auto* begin = reinterpret_cast<const char*>(field);
    return std::string(begin, strnlen(begin, N));
}

std::string version_text(const uint8_t (&v)[4]) { return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]); }

// Text for the table: bytes outside printable ASCII shown as \xNN.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else out += fmt::format("\\x{:02x}", c);
    }
    return out;
}

// A JSON string literal. The board fields are raw bytes, not known to be
// UTF-8, so bytes from 0x7f up are written as the code points U+007F..U+00FF;
// the output is then valid JSON whatever the adapter reports.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

Row read_row(int32_t board) {
    Row row;
    row.board = board;
    VII_BOARD_INFO info{};
    row.error = VII_ReadBoardInfo(board, &info);
    if (row.error != ERR_SUCCESS) return row;
    row.serial = field_text(info.SerialNumber);
    row.product = field_text(info.ProductName);
    row.firmware = version_text(info.FirmwareVersion);
    row.hardware = version_text(info.HardwareVersion);
    return row;
}

std::string error_cell(const Row& row) { return fmt::format("{} ({})", error_text(row.error), row.error); }

void print_table(const std::vector<Row>& rows) {
    const std::array<std::string, 5> head = {"BOARD", "SERIAL", "PRODUCT", "FIRMWARE", "HARDWARE"};
    std::array<size_t, 5> width{};
    for (size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
    for (const Row& r : rows) {
        if (r.error != ERR_SUCCESS) continue;
        width[1] = std::max(width[1], printable(r.serial).size());
        width[2] = std::max(width[2], printable(r.product).size());
        width[3] = std::max(width[3], r.firmware.size());
        width[4] = std::max(width[4], r.hardware.size());
    }
    auto line = [&](const std::array<std::string, 5>& cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i + 1 < cells.size()) out += fmt::format("{:<{}}  ", cells[i], width[i]);
            else out += cells[i];
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        fmt::print("{}\n", out);
    };
    line(head);
    for (const Row& r : rows) {
        if (r.error != ERR_SUCCESS) {
            fmt::print("{:<{}}  error: {}\n", r.board, width[0], error_cell(r));
            continue;
        }
        line({std::to_string(r.board), printable(r.serial), printable(r.product), r.firmware, r.hardware});
    }
}

void print_json(const std::vector<Row>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out += i == 0 ? "\n  " : ",\n  ";
        if (r.error != ERR_SUCCESS) {
            out += fmt::format(R"({{"board": {}, "error": {}, "code": {}}})", r.board,
                               json_string(error_text(r.error)), r.error);
        } else {
            out += fmt::format(R"({{"board": {}, "serial": {}, "product": {}, "firmware": {}, "hardware": {}}})",
                               r.board, json_string(r.serial), json_string(r.product), json_string(r.firmware),
                               json_string(r.hardware));
        }
    }
    out += rows.empty() ? "]" : "\n]";
    fmt::print("{}\n", out);
}

int run_list(const ListOptions& options) {
    int32_t found = VII_ScanDevice(1);
    if (found <= 0) return fail("list", "no adapters found");
    std::vector<Row> rows;
    for (int32_t board = 0; board < found; ++board) rows.push_back(read_row(board));
    // Reading the information leaves the boards open; they stay open for
    // later verbs of a batch (see BoardGuard).
    if (options.json) print_json(rows);
    else print_table(rows);
    bool all_read = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.error == ERR_SUCCESS; });
    return all_read ? kExitOk : kExitFailure;
}

}  // namespace

void register_list(CLI::App& root, Invocation& invocation) {
    auto options = std::make_shared<ListOptions>();
    auto* sub = root.add_subcommand("list", "List the adapters with serial, product name and versions");
    sub->add_flag("--json", options->json, "Print a JSON array instead of a table");
    sub->callback([&invocation, options] { invocation.run = [options] { return run_list(*options); }; });
}

}  // namespace pelbin::tool
