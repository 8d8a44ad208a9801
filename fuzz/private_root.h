// A fuzz target that writes the library's fixed files runs in a root of its
// own: a private mount namespace, a tmpfs as /, and in it only what the run
// needs from the machine (the programs and libraries, read-only, for the
// sanitizers' symbolizer; the working directory, the corpus directories and
// the artifact directory, at their own paths). The machine's /data, /tmp
// and /dev/log are never reached.
//
// Under -jobs, -fork and the other modes in which libFuzzer only starts
// processes of the same binary that run the inputs, the starting process
// stays where it is: its processes find the binary at the path it was
// started by, and each one makes a root of its own (they would share the
// library's files in one, and a root cannot be made again from inside
// one).
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz_support {

inline void make_dirs(const std::string &path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) return;
    }
}

// The directory a libFuzzer argument needs: a corpus directory itself, the
// directory of an input file or of an artifact prefix.
inline std::string directory_for(const std::string &path, bool is_prefix) {
    std::string dir = path;
    if (is_prefix && !dir.empty() && dir.back() != '/') {
        const std::size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
    } else {
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            const std::size_t slash = dir.rfind('/');
            dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
        }
    }
    char resolved[PATH_MAX];
    return ::realpath(dir.c_str(), resolved) != nullptr ? resolved : "";
}

[[noreturn]] inline void give_up(const char *what) {
    std::fprintf(stderr, "private root: %s: %s\n", what, std::strerror(errno));
    // Without privileges there is no safe place to run: skip, unless CI
    // says the run must happen.
    const char *ci = std::getenv("CI");
    std::exit(errno == EPERM && (ci == nullptr || std::strcmp(ci, "true") != 0) ? 77 : 1);
}

inline void bind(int source, const std::string &target, bool read_only) {
    const std::string from = "/proc/self/fd/" + std::to_string(source);
    if (::mount(from.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        give_up(target.c_str());
    if (read_only &&
        ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        give_up(target.c_str());
}

// True for a flag by which libFuzzer runs no input itself but starts
// processes that do (-jobs=2, -fork=2, -merge=1, ...).
inline bool starts_processes(const std::string &arg) {
    const char *flags[] = {"jobs",           "workers",      "fork", "merge", "set_cover_merge",
                           "minimize_crash", "cleanse_crash"};
    for (const char *flag : flags) {
        const std::string name = std::string("-") + flag + "=";
        if (arg.rfind(name, 0) == 0 && arg.substr(name.size()) != "0") return true;
    }
    return false;
}

inline void enter_private_root(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (starts_processes(argv[i])) return;
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) give_up("getcwd");
    std::vector<std::string> kept = {cwd};
    const auto keep = [&kept](const std::string &dir) {
        if (!dir.empty()) kept.push_back(dir);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        if (arg.rfind("-artifact_prefix=", 0) == 0) {
            keep(directory_for(arg.substr(17), true));
        } else if (arg.rfind("-exact_artifact_path=", 0) == 0) {
            keep(directory_for(arg.substr(21), true));
        } else if (arg.rfind("-", 0) != 0) {
            keep(directory_for(arg, false));
        } else if (equals != std::string::npos) {
            // Paths that a starting process hands its own, in its temporary
            // folder: a fork's -features_dir=DIR and -seed_inputs=@FILE, a
            // merge's -merge_control_file=FILE; their folders.
            std::string value = arg.substr(equals + 1);
            if (value.rfind('@', 0) == 0) value.erase(0, 1);
            for (std::size_t at = 0; at < value.size();) {
                const std::size_t comma = std::min(value.find(',', at), value.size());
                if (value[at] == '/') keep(directory_for(value.substr(at, comma - at), false));
                at = comma + 1;
            }
        }
    }
    const char *system_dirs[] = {"/usr", "/lib", "/lib64", "/lib32", "/bin", "/sbin"};
    const char *devices[] = {"/dev/null", "/dev/zero", "/dev/urandom"};

    if (::unshare(CLONE_NEWNS) != 0) give_up("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("private /");
    // Held open before anything is mounted over them, and opened in the new
    // namespace: a bind takes its source from the namespace it is made in.
    std::vector<int> kept_fds;
    for (const std::string &dir : kept)
        kept_fds.push_back(::open(dir.c_str(), O_PATH | O_CLOEXEC));
    std::vector<int> system_fds;
    for (const char *dir : system_dirs)
        system_fds.push_back(::open(dir, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    std::vector<int> device_fds;
    for (const char *device : devices)
        device_fds.push_back(::open(device, O_PATH | O_CLOEXEC));

    // The new root lives on a tmpfs mounted over /tmp of this namespace.
    const std::string root = "/tmp/xq_fuzz_root";
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m,mode=0755") != 0) give_up("tmpfs");
    make_dirs(root);
    for (std::size_t i = 0; i < std::size(system_dirs); ++i) {
        struct stat st;
        if (system_fds[i] < 0 || ::lstat(system_dirs[i], &st) != 0) continue;
        const std::string target = root + system_dirs[i];
        if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX] = {};
            if (::readlink(system_dirs[i], link, sizeof link - 1) > 0)
                ::symlink(link, target.c_str());
            continue;
        }
        make_dirs(target);
        bind(system_fds[i], target, true);
    }
    make_dirs(root + "/dev");
    for (std::size_t i = 0; i < std::size(devices); ++i) {
        if (device_fds[i] < 0) continue;
        const std::string target = root + devices[i];
        ::close(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
        bind(device_fds[i], target, false);
    }
    make_dirs(root + "/proc");
    if (::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) give_up("proc");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept_fds[i] < 0) continue;
        make_dirs(root + kept[i]);
        bind(kept_fds[i], root + kept[i], false);
    }
    for (int fd : kept_fds)
        if (fd >= 0) ::close(fd);
    for (int fd : system_fds)
        if (fd >= 0) ::close(fd);
    for (int fd : device_fds)
        if (fd >= 0) ::close(fd);
    if (::chroot(root.c_str()) != 0) give_up("chroot");
    if (::chdir(cwd) != 0) give_up("chdir");
}

}  // namespace fuzz_support
