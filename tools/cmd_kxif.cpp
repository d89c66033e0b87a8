// pelbin cmd and pelbin shell: run the library's string commands by hand.
// `pelbin cmd NAME [TEXT]` calls KXIF_<NAME> with TEXT as its input and
// prints its output text; `pelbin shell` reads "NAME TEXT" lines from
// standard input and prints "<code> <output>" for each, for scripts and
// pipes. Commands are found by name among the library's exports, so every
// family's commands are there without a table here.
#include <dlfcn.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace pelbin::tool {
namespace {

using Command = int32_t (*)(char*, char*);

// Room for the longest output text a command writes: 5 characters per
// byte of the largest reads, with margin.
constexpr size_t kOutSize = 4u << 20;

struct CmdOptions {
    std::string name;
    std::string text;
    bool code = false;
};

// "I2C_Init", "i2c_init" or "KXIF_I2C_Init" name KXIF_I2C_Init. Only
// exported KXIF_ commands are reached.
Command find_command(std::string name, std::string& symbol) {
    if (name.rfind("KXIF_", 0) == 0 || name.rfind("kxif_", 0) == 0) name = name.substr(5);
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return nullptr;
    symbol = "KXIF_" + name;
    if (void* f = dlsym(RTLD_DEFAULT, symbol.c_str())) return reinterpret_cast<Command>(f);
    const std::string asked = symbol;
    // Upper-case family prefix: i2c_init -> KXIF_I2C_init is rarely right;
    // try the family part in capitals, the rest as written.
    const size_t bar = name.find('_');
    std::string upper = name.substr(0, bar);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (bar != std::string::npos) upper += name.substr(bar);
    if (void* f = dlsym(RTLD_DEFAULT, ("KXIF_" + upper).c_str())) {
        symbol = "KXIF_" + upper;
        return reinterpret_cast<Command>(f);
    }
    symbol = asked;  // named as the user wrote it
    return nullptr;
}

// Runs one command on a private copy of the text (some commands split their
// input in place). Returns false when no such command exists.
bool run_command(const std::string& name, const std::string& text, int32_t& rc, std::string& output,
                 std::string& symbol) {
    const Command command = find_command(name, symbol);
    if (command == nullptr) return false;
    static std::vector<char> out(kOutSize);
    std::vector<char> in(text.begin(), text.end());
    in.push_back('\0');
    out[0] = '\0';
    rc = command(in.data(), out.data());
    out[kOutSize - 1] = '\0';
    output = out.data();
    return true;
}

int run_cmd(const CmdOptions& o) {
    int32_t rc = 0;
    std::string output, symbol;
    if (!run_command(o.name, o.text, rc, output, symbol))
        return fail("cmd", fmt::format("no string command {} in the library", symbol.empty() ? o.name : symbol));
    if (!output.empty()) fmt::print("{}\n", output);
    if (o.code) fmt::print("code {}\n", rc);
    if (rc < 0) return fail("cmd", fmt::format("{} returned {} ({})", symbol, rc, error_text(rc)));
    return kExitOk;
}

int run_shell() {
    std::string line;
    int status = kExitOk;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t end = line.find_first_of(" \t", start);
        const std::string name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string text;
        if (end != std::string::npos) {
            const size_t from = line.find_first_not_of(" \t", end);
            if (from != std::string::npos) text = line.substr(from);
        }
        int32_t rc = 0;
        std::string output, symbol;
        if (!run_command(name, text, rc, output, symbol)) {
            fmt::print("? no string command {}\n", symbol.empty() ? name : symbol);
            status = kExitFailure;
            continue;
        }
        fmt::print("{} {}\n", rc, output);
        std::fflush(stdout);
        if (rc < 0) status = kExitFailure;
    }
    return status;
}

}  // namespace

void register_kxif(CLI::App& root, Invocation& invocation) {
    auto options = std::make_shared<CmdOptions>();
    auto* cmd = root.add_subcommand("cmd", "Run one string command: pelbin cmd I2C_ReadData '0x50|0|0|4'");
    cmd->add_option("name", options->name, "The command, with or without its KXIF_ prefix")->required();
    cmd->add_option("text", options->text, "Its input text (fields separated by |)");
    cmd->add_flag("--code", options->code, "Also print the command's result code");
    cmd->callback([&invocation, options] { invocation.run = [options] { return run_cmd(*options); }; });

    auto* shell = root.add_subcommand("shell", "Run string commands read as 'NAME TEXT' lines from standard input");
    shell->callback([&invocation] { invocation.run = [] { return run_shell(); }; });
}

}  // namespace pelbin::tool
