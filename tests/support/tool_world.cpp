/*
 * Fills a sandbox root with the machine's own system directories and runs real programs inside it.
 * run_in_tool_world hooks bind_system_into into the sandbox's prepare step, so the binds are made
 * in the child before its chroot, and the scenario then starts programs by their usual paths. A
 * Program sends its two output streams to files under /tmp named after its label; those files are
 * read back by path, while the exit status is collected once and kept.
 */
#include "tool_world.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "sandbox.h"

namespace xq_test {
namespace {

// Called while the child's world is being prepared, so a failure here shows up as exit code 121 in
// the Outcome.
void fail(const std::string &what) {
    std::perror(what.c_str());
    _exit(121);
}

// Takes two mounts, because the kernel ignores the read-only flag on the call that creates a bind;
// the remount then sets it.
void bind_read_only(const std::string &from, const std::string &to) {
    if (shell("mkdir -p '" + to + "'") != 0) fail("mkdir " + to);
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail("bind " + from);
    if (::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        fail("read-only " + to);
}

// Follows the shell's convention: a program killed by SIGKILL (9) gives 137.
int status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Without upper layer an overlay is read-only; its lowest layer is the
// machine's /etc.
void overlay_etc(const std::string &root, const EtcFiles &etc_files) {
    const std::string extra = root + "/.etc-extra";
    if (shell("mkdir -p '" + extra + "' '" + root + "/etc'") != 0) fail("mkdir " + extra);
    for (const auto &[name, content] : etc_files) {
        // Only the top directory exists, so a name with a subdirectory in it fails here.
        FILE *file = std::fopen((extra + "/" + name).c_str(), "w");
        if (file == nullptr || std::fputs(content.c_str(), file) < 0 || std::fclose(file) != 0)
            fail("write " + name);
    }
    // The leftmost layer is on top, so a file given here hides the one of the same name in /etc.
    const std::string layers = "lowerdir=" + extra + ":/etc";
    if (::mount("overlay", (root + "/etc").c_str(), "overlay", MS_RDONLY, layers.c_str()) != 0)
        fail("overlay /etc");
}

}  // namespace

void bind_system_into(const std::string &root, const std::string &build_dir,
                      const EtcFiles &etc_files) {
    bind_read_only("/usr", root + "/usr");
    if (etc_files.empty()) {
        bind_read_only("/etc", root + "/etc");
    } else {
        overlay_etc(root, etc_files);
    }
    // Bound at the same absolute path as outside, so paths into the build directory hold on both
    // sides of the chroot.
    bind_read_only(build_dir, root + build_dir);
    // Copied by the shell, not read here: under qemu-user this process's
    // own readlink("/lib") reads the emulator's -L folder in its place.
    if (shell("cd / && for link in bin lib lib64 sbin; do [ ! -L $link ] || cp -P $link '" + root +
              "/' || exit 1; done") != 0)
        fail("links of /bin, /lib, /lib64, /sbin");
    // Daemons and shells open /dev/null.
    const std::string null = root + "/dev/null";
    // A bind mount needs a target that exists; this empty file is only the mount point.
    const int fd = ::open(null.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    if (::mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind /dev/null");
    ::mkdir((root + "/tmp").c_str(), 01777);
    ::chmod((root + "/tmp").c_str(), 01777);
}

// The label names the files, so two programs running at once need different labels.
Program::Program(const std::string &label, const std::vector<std::string> &argv)
    : out_path_("/tmp/" + label + ".out"), err_path_("/tmp/" + label + ".err") {
    std::fflush(nullptr);
    // Emptied before the fork: a program run before under the same label
    // left its text there, and a wait for this one's text must not find it.
    const int out = ::open(out_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    const int err = ::open(err_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        // dup2 leaves 1 and 2 without close-on-exec, so they survive the exec while the
        // descriptors they came from close.
        if (out < 0 || err < 0) _exit(126);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        // execv finds the end of the list by this null. It does not search PATH, so argv[0] must
        // be a path.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
}

Program::~Program() {
    stop(SIGKILL);
}

bool Program::wait_for_error_text(const std::string &text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (error().find(text) != std::string::npos) return true;
        // The program may have written the text between the read above and its end, so the file is
        // read once more.
        if (ended()) return error().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Does not block. waitpid hands out a status only once, so it is stored for later calls and for
// wait().
bool Program::ended() {
    int status = 0;
    if (pid_ > 0 && !status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
}

int Program::stop(int signal) {
    // ended() comes first because a reaped pid may already belong to another process, which must
    // not get the signal.
    if (pid_ > 0 && !ended()) ::kill(pid_, signal);
    return wait();
}

int Program::wait() {
    // The fork failed, so there is nothing to wait for.
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!status_) {
        while (::waitpid(pid_, &status, 0) < 0) {
        }
        status_ = status;
    }
    return status_of(*status_);
}

std::string Program::output() const {
    return read_file(out_path_);
}

std::string Program::output_end(std::size_t bytes) const {
    std::string end;
    const int fd = ::open(out_path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return end;
    if (::fstat(fd, &st) == 0) {
        // For a file of 1000 bytes and bytes = 100, reading starts at 900; a file no longer than
        // bytes is read from 0.
        const off_t from = st.st_size > off_t(bytes) ? st.st_size - off_t(bytes) : 0;
        end.resize(static_cast<std::size_t>(st.st_size - from));
        const ssize_t got = ::pread(fd, end.data(), end.size(), from);
        // Cut to what was really read, in case the file shrank after fstat; a failed read gives an
        // empty string.
        end.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    ::close(fd);
    return end;
}

std::string Program::error() const {
    return read_file(err_path_);
}

Finished run_program(const std::string &label, const std::vector<std::string> &argv) {
    Program program(label, argv);
    Finished finished;
    // Waiting comes first, so the files hold all that the program wrote before it ended.
    finished.status = program.wait();
    finished.output = program.output();
    finished.error = program.error();
    return finished;
}

Outcome run_in_tool_world(const std::string &build_dir, const std::function<int()> &scenario,
                          const EtcFiles &etc_files, bool second_pair) {
    SandboxOptions options;
    options.network = true;
    options.veths = {{"xa", 300, "xb", 301}};
    if (second_pair) options.veths.push_back({"ya", 302, "yb", 303});
    // Runs in the forked child with the host's tree still in view, which the binds need.
    options.prepare = [build_dir, etc_files](const std::string &root) {
        bind_system_into(root, build_dir, etc_files);
    };
    Sandbox sandbox(options);
    return sandbox.run(scenario);
}

std::vector<std::string> output_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\nb\n" gives two lines, while an empty line in the
    // middle is kept.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace xq_test
