// Runs a benchmark program's body in the test sandbox: its own root (so
// nothing touches the machine's /dev/log or /data), a drained /dev/log whose
// records are not kept, and whatever else the options add.
#pragma once

#include <cstdio>
#include <functional>

#include "sandbox.h"

namespace xq_bench {

// The program's exit code: the body's, or 1 without the privileges a
// sandbox needs.
inline int run_in_sandbox(const char *program, xq_test::SandboxOptions options,
                          const std::function<int()> &body) {
    if (!xq_test::have_privileges()) {
        std::fprintf(stderr, "%s: needs root for its sandbox (chroot, namespaces)\n", program);
        return 1;
    }
    options.keep_syslog = false;
    xq_test::Sandbox sandbox(options);
    const xq_test::Outcome outcome = sandbox.run(body);
    if (!outcome.ok()) std::fprintf(stderr, "%s", outcome.describe().c_str());
    return outcome.exit_code;
}

}  // namespace xq_bench
