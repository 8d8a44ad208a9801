// Programs run inside a scenario's private root: the machine's /usr and
// /etc, read-only, and this build's tree at its own path, so the built tools
// and Debian's daemons can run there while /tmp, /data and /dev stay the
// sandbox's own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"

namespace xq_test {

// Files a scenario's /etc holds beyond the machine's: name to content.
using EtcFiles = std::map<std::string, std::string>;

// For SandboxOptions::prepare: binds /usr, /etc and build_dir read-only
// into root and links /bin, /lib, /lib64 and /sbin as the machine does.
// etc_files lie over the machine's /etc in a read-only overlay, so that
// the machine's own files stay untouched.
void bind_system_into(const std::string &root, const std::string &build_dir,
                      const EtcFiles &etc_files = {});

// Runs scenario in a sandbox whose root has the system and build_dir bound
// in, with a network namespace holding the veth pair xa (300) / xb (301)
// and, with second_pair, ya (302) / yb (303).
Outcome run_in_tool_world(const std::string &build_dir, const std::function<int()> &scenario,
                          const EtcFiles &etc_files = {}, bool second_pair = false);

// A program's output split into lines, without their "\n".
std::vector<std::string> output_lines(const std::string &text);

// One program started in the background, its standard output and error in
// files under /tmp named after label.
class Program {
  public:
    Program(const std::string &label, const std::vector<std::string> &argv);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return pid_; }
    // Waits until its standard error holds text; false after timeout_ms.
    bool wait_for_error_text(const std::string &text, int timeout_ms = 10000);
    // True once it has ended (it is reaped then).
    bool ended();
    // Sends signal and reaps it: its exit status, or 128 + signal.
    int stop(int signal);
    // Reaps it once it ends by itself.
    int wait();
    std::string output() const;
    // The last `bytes` of its output, read without the rest.
    std::string output_end(std::size_t bytes) const;
    std::string error() const;

  private:
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;  // wait status, once reaped
};

// Runs a program to its end: its exit status, output and error.
struct Finished {
    int status = -1;
    std::string output;
    std::string error;
};
Finished run_program(const std::string &label, const std::vector<std::string> &argv);

}  // namespace xq_test
