// pelbin-sim: runs a program against the simulated adapter bench.
//
// Sets PELBIN_SIM_BENCH to the bench file (and PELBIN_SIM_STATE to the
// state file), puts libpelbin_sim.so first in LD_PRELOAD and executes the
// program, so its libusb calls (and usleep/sleep) reach the simulator
// instead of real USB.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Options are read up to the first word that is not one, and the rest of the command line is left
// for the program. The bench file, state file and library are then settled as paths that do not
// depend on the working directory where that can be done, exported through the environment, and
// the process replaces itself with the program. No launcher remains afterwards, so the program's
// exit status goes straight to the caller. Failures before that point exit with 2 for bad usage or
// files named in options, and 127 when the library, the environment or the program itself is the
// problem.
constexpr const char* kLibrary = "libpelbin_sim.so";

void usage(std::FILE* to) {
    std::fputs(
        "usage: pelbin-sim [--bench FILE] [--state FILE] [--virtual-clock] [--] PROGRAM [ARGS...]\n"
        "\n"
        "Runs PROGRAM with its libusb 0.1 calls served by simulated adapters.\n"
        "\n"
        "  --bench FILE     bench description (TOML); default: the installed default.toml\n"
        "  --state FILE     device memory shared between runs: restored from FILE if it\n"
        "                   exists, written back when PROGRAM exits\n"
        "  --virtual-clock  sleeps and USB timeouts take no real time\n"
        "  -h, --help       show this help\n"
        "\n"
        "Environment: PELBIN_SIM_LIBRARY overrides the simulator library,\n"
        "PELBIN_SIM_TRACE=1 prints every simulated USB call to stderr.\n",
        to);
}

[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "pelbin-sim: %s\n", why.c_str());
    std::fputs("Try 'pelbin-sim --help'.\n", stderr);
    std::exit(2);
}

// readlink writes no terminating NUL, so the string is built from the returned length.
// "/usr/bin/pelbin-sim" gives "/usr/bin"; for a binary directly in the root the slash itself is
// kept, giving "/" instead of an empty string.
std::string self_dir() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// On failure errno is left set by access, and main puts it into its messages. A directory also
// passes this test, which is why main asks is_directory separately.
bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// realpath needs an existing file and also resolves symbolic links; when it fails, the path comes
// back as given.
std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// An absolute form of a path that need not exist yet.
std::string absolute_new(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

// "/tmp/s.toml" gives "/tmp", "/s.toml" gives "/", and a bare "s.toml" gives ".".
std::string parent_dir(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The order of candidates is their priority. An empty result means that none was readable, so
// callers must test for it.
std::string find_first(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates)
        if (!c.empty() && readable(c)) return absolute(c);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::string bench;
    std::string state;
    bool virtual_clock = false;
    int i = 1;
    // When the loop ends, i is the index of the program. In "pelbin-sim --bench b.toml prog -x"
    // the option consumes index 2, the loop stops at 3, and "-x" is passed to prog untouched.
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // Needed to run a program whose name starts with a dash.
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--virtual-clock") {
            virtual_clock = true;
        } else if (a == "--bench") {
            if (i + 1 >= argc) usage_error("--bench needs a file name");
            bench = argv[++i];
        } else if (a.rfind("--bench=", 0) == 0) {
            bench = a.substr(8);
            if (bench.empty()) usage_error("--bench needs a file name");
        } else if (a == "--state") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') usage_error("--state needs a file name");
            state = argv[++i];
        } else if (a.rfind("--state=", 0) == 0) {
            state = a.substr(8);
            if (state.empty()) usage_error("--state needs a file name");
        } else if (a.size() > 1 && a[0] == '-') {
            usage_error("unknown option '" + a + "'");
        } else {
            // A lone "-" also ends up here and is taken as the program name.
            break;
        }
    }
    if (i >= argc) usage_error("no program to run");

    const std::string dir = self_dir();
    if (bench.empty()) {
        // Paths are tried relative to the launcher's own directory first, so an installed tree
        // works wherever it is placed; the fixed path from the build is the fallback.
        bench = find_first({dir + "/" PELBIN_SIM_BIN_TO_DATA "/default.toml", PELBIN_SIM_SOURCE_BENCH});
        if (bench.empty()) usage_error("no default bench file found; use --bench FILE");
    } else if (!readable(bench)) {
        usage_error("cannot read bench file '" + bench + "': " + std::strerror(errno));
    } else if (is_directory(bench)) {
        // It would read as an empty bench: no adapters at all.
        usage_error("bench file '" + bench + "' is a directory");
    } else {
        bench = absolute(bench);
    }

    if (!state.empty()) {
        // The program may change directory; and a file that cannot be
        // written back is better reported now than at its exit.
        state = absolute_new(state);
        const std::string dir = parent_dir(state);
        // The directory is tested, not the file: the file may not exist yet, and saving creates a
        // temporary file beside it and renames that over it, which needs write access to the
        // directory.
        if (access(dir.c_str(), W_OK) != 0)
            usage_error("cannot write state file '" + state + "' in '" + dir + "': " + std::strerror(errno));
    }

    std::string library;
    // A library named here is the only one considered: if it is unreadable the launcher stops
    // instead of searching on. An empty value counts as unset.
    if (const char* env = std::getenv("PELBIN_SIM_LIBRARY"); env && *env) {
        if (!readable(env)) {
            std::fprintf(stderr, "pelbin-sim: cannot read PELBIN_SIM_LIBRARY '%s': %s\n", env, std::strerror(errno));
            return 127;
        }
        library = absolute(env);
    } else {
        library = find_first({dir + "/" + kLibrary, dir + "/" PELBIN_SIM_BIN_TO_LIB "/" + kLibrary,
                              dir + "/../lib/" + kLibrary, PELBIN_SIM_BUILD_LIBRARY});
        if (library.empty()) {
            std::fprintf(stderr, "pelbin-sim: cannot find %s (set PELBIN_SIM_LIBRARY)\n", kLibrary);
            return 127;
        }
    }

    std::string preload = library;
    // The dynamic linker searches preloaded libraries in list order, so the simulator must come
    // first for its functions to win. Entries already there are kept: "libfoo.so" becomes
    // "/path/libpelbin_sim.so:libfoo.so".
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    // The chain stops at the first setenv that fails, so errno in the message belongs to that
    // call.
    if (setenv("PELBIN_SIM_BENCH", bench.c_str(), 1) != 0 || setenv("LD_PRELOAD", preload.c_str(), 1) != 0 ||
        (virtual_clock && setenv("PELBIN_SIM_CLOCK", "virtual", 1) != 0) ||
        (!state.empty() && setenv("PELBIN_SIM_STATE", state.c_str(), 1) != 0)) {
        std::fprintf(stderr, "pelbin-sim: cannot set the environment: %s\n", std::strerror(errno));
        return 127;
    }

#if defined(__SANITIZE_ADDRESS__)
    // A sanitized simulator preloaded ahead of the program puts the sanitizer
    // runtime second in the library list; the runtime still interposes
    // correctly, so its start-up order check is turned off.
    std::string asan = "verify_asan_link_order=0";
    // Later options override earlier ones, so the caller's own go first and cannot undo this
    // setting.
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
    // Searches PATH like a shell when the name has no slash. argv ends with a null pointer, so
    // argv + i is already a complete argument list. Control comes back only if the program could
    // not be started.
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "pelbin-sim: cannot run '%s': %s\n", argv[i], std::strerror(errno));
    return 127;
}
