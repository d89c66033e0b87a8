// pelbin: command-line access to Pelbin USB interface adapters through the
// driver library's C API. Verbs come in families (cmd_<family>.cpp); each
// family registers its subcommands on the root application.
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "common.h"
#include "pelbin_families.h"

#ifndef PELBIN_TOOL_VERSION
#define PELBIN_TOOL_VERSION "0.0.0"
#endif

namespace pelbin::tool {

// The verb families, in the order their verbs appear in --help:
// PELBIN_TOOL_FAMILIES, which the build generates from the files
// cmd_<family>.cpp (see tools/CMakeLists.txt). Each defines register_<family>().
#define PELBIN_DECLARE_FAMILY(family) void register_##family(CLI::App& root, Invocation& invocation);
PELBIN_TOOL_FAMILIES(PELBIN_DECLARE_FAMILY)

namespace {

#define PELBIN_FAMILY_ENTRY(family) register_##family,
constexpr Registrar kFamilies[] = {PELBIN_TOOL_FAMILIES(PELBIN_FAMILY_ENTRY)};

// Help footers: verbs inherit the first, the root shows both.
constexpr const char* kFooter =
    "Numbers are decimal or 0x-prefixed hex. Exit status: 0 success, 1 adapter or\n"
    "library error, 2 usage error.\n";
constexpr const char* kBatchFooter =
    "Several verbs can run in one process with 'pelbin batch FILE' (FILE '-' reads\n"
    "stdin): one verb per line, as typed after 'pelbin', blank lines and lines\n"
    "starting with '#' skipped; it stops at the first verb that fails.\n";

void register_batch(CLI::App& root, Invocation& invocation);

// The whole command tree. Verbs read from a batch file are parsed with a tree
// built without the batch verb, so a batch cannot start another one.
std::unique_ptr<CLI::App> build_app(Invocation& invocation, bool with_batch) {
    auto app = std::make_unique<CLI::App>("Access Pelbin USB interface adapters.", "pelbin");
    app->set_version_flag("--version", std::string("pelbin ") + PELBIN_TOOL_VERSION);
    app->require_subcommand(1);
    app->footer(kFooter);
    for (Registrar family : kFamilies) family(*app, invocation);
    if (with_batch) {
        register_batch(*app, invocation);
        app->footer(std::string(kFooter) + "\n" + kBatchFooter);
    }
    return app;
}

// A word where a verb should be that names none: `group` is the path of the
// verbs it should have named ("" for the root, "i2c" for a family).
struct UnknownVerb {
    std::string group;
    std::string message;  // "unknown command 'W'; commands: a, b, ..."
};

// After a failed parse, finds the first group (the root or a family along
// the verbs parsed) whose first unparsed word is not an option: CLI11 left
// it there because no verb of that group has that name. Options and the
// arguments of verbs are left to CLI11's own messages.
std::optional<UnknownVerb> unknown_verb(CLI::App& app) {
    std::string group;
    for (CLI::App* level = &app; level != nullptr;) {
        auto verbs = level->get_subcommands([](const CLI::App*) { return true; });
        if (verbs.empty()) break;
        const auto words = level->remaining();
        if (!words.empty() && !words.front().empty() && words.front().front() != '-') {
            std::string names;
            for (const CLI::App* verb : verbs) names += (names.empty() ? "" : ", ") + verb->get_name();
            return UnknownVerb{group, fmt::format("unknown command '{}'; commands: {}", words.front(), names)};
        }
        const auto chosen = level->get_subcommands();
        level = chosen.empty() ? nullptr : chosen.front();
        if (level) group += (group.empty() ? "" : " ") + level->get_name();
    }
    return std::nullopt;
}

// Parses with `parse` (which throws CLI11's errors) and runs the selected
// verb. Help and version requests print and succeed; other parse errors
// are usage errors, printed by `on_usage` (or `on_unknown` for a word that
// names no verb).
template <class Parse, class OnUsage, class OnUnknown>
int parse_and_run(CLI::App& app, Invocation& invocation, Parse parse, OnUsage on_usage, OnUnknown on_unknown) {
    try {
        parse();
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        std::fflush(stdout);
        if (auto unknown = unknown_verb(app)) on_unknown(*unknown);
        else on_usage(e);
        return kExitUsage;
    }
    if (!invocation.run) return kExitOk;
    return invocation.run();
}

// Removes leading and trailing white space.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

int run_batch(const std::string& path) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) return fail("batch", fmt::format("cannot open {}", path));
        in = &file;
    }
    const std::string origin = path == "-" ? "<stdin>" : path;
    std::string line;
    for (int number = 1; std::getline(*in, line); ++number) {
        std::string_view verb = trim(line);
        if (verb.empty() || verb.front() == '#') continue;
        Invocation invocation;
        auto app = build_app(invocation, false);
        int status = parse_and_run(
            *app, invocation, [&] { app->parse(std::string(verb), false); },
            [&](const CLI::ParseError& e) {
                fmt::print(stderr, "pelbin: batch: {}:{}: {}\n", origin, number, e.what());
            },
            [&](const UnknownVerb& u) {
                fmt::print(stderr, "pelbin: batch: {}:{}: {}{}{}\n", origin, number, u.group,
                           u.group.empty() ? "" : ": ", u.message);
            });
        std::fflush(stdout);
        if (status != kExitOk) return status;
    }
    if (in->bad()) return fail("batch", fmt::format("read error on {}", origin));
    return kExitOk;
}

void register_batch(CLI::App& root, Invocation& invocation) {
    auto* sub = root.add_subcommand("batch", "Run the verbs listed in FILE, one per line, in one process");
    auto path = std::make_shared<std::string>();
    sub->add_option("FILE", *path, "File of verbs, or - for stdin")->required();
    sub->callback([&invocation, path] { invocation.run = [path] { return run_batch(*path); }; });
}

}  // namespace
}  // namespace pelbin::tool

int main(int argc, char** argv) {
    using namespace pelbin::tool;
    try {
        Invocation invocation;
        auto app = build_app(invocation, true);
        return parse_and_run(
            *app, invocation, [&] { app->parse(argc, argv); },
            [&](const CLI::ParseError& e) { app->exit(e); },
            [](const UnknownVerb& u) {
                fmt::print(stderr, "pelbin{}{}: {}\n", u.group.empty() ? "" : " ", u.group, u.message);
            });
    } catch (const std::exception& e) {
        std::fflush(stdout);
        fmt::print(stderr, "pelbin: {}\n", e.what());
        return kExitFailure;
    }
}
