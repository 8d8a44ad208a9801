// xq-log's reader of the data logs, on the library's rules: no exceptions,
// no C++ runtime, the C library's heap.
//
// It takes nothing that a writer waits for, so that a reader stopped,
// killed or starved at any instant costs no writer a record or a wait. It
// needs nothing of the sort: a cut or a clear replaces the file at the path
// (a new file renamed over it, or the old one removed and a new one made),
// so a descriptor holds one whole file, never a half-cut one. A copy is the
// file that the path named at the open, read to its end, without the
// trailing partial line that a record being written may show. Nothing is
// created anywhere: a read-only /data, or another user's files, are read.
//
// The bytes and their text are in data_text.cpp, the follower in
// data_follow.cpp and the place it takes up after a cut or a clear in
// data_place.cpp. Every loss the reader knows of is told in one form,
// "... [xq-log: missed N bytes: REASON] ...", N "?" where it is not known.
#include "data_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "data_follow.h"
#include "data_text.h"
#include "xq_file_cut.h"
#include "xq_internal.h"
#include "xq_lock_file.h"

namespace xq::reader {
namespace {

// One copy: the file that the path names, read to its end, up to its last
// whole line.
int print_copy(followed_file &f) {
    struct stat st;
    const xq::unique_fd fd(open_data_file(f.path, st));
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR) {
            std::fprintf(stderr, "xq-log: %s: no file at %s\n", f.name, f.path);
        } else {
            tell_refusal(f, errno);
        }
        return 1;
    }
    byte_buffer copy;
    if (read_from(fd.get(), 0, std::numeric_limits<off_t>::max(), copy) < 0) {
        std::fprintf(stderr, "xq-log: %s: reading %s failed: %s\n", f.name, f.path,
                     std::strerror(errno));
        return 1;
    }
    const std::string_view bytes = copy.view();
    const std::size_t newline = bytes.rfind('\n');
    const std::string_view lines =
        part(bytes, 0, newline == std::string_view::npos ? 0 : newline + 1);
    byte_buffer out;
    if (f.raw) {
        out.append(lines);
    } else {
        off_t note_end = 0;
        off_t kept = 0;
        if (!xq::read_front_note(fd.get(), note_end, kept) || std::size_t(note_end) > lines.size())
            note_end = 0;
        out.append(part(lines, 0, std::size_t(note_end)));
        const std::string_view rest =
            part(lines, std::size_t(note_end), lines.size() - std::size_t(note_end));
        std::size_t fragment = fragment_length(rest);
        if (fragment == std::string_view::npos) fragment = rest.size();
        cook_lines(part(rest, fragment, rest.size() - fragment), true, out);
    }
    return print(f, out) ? 0 : 1;
}

}  // namespace
}  // namespace xq::reader

extern "C" {

void xq_tool_open_only_data_log(int channel) {
    xq::open_only_data_log(channel);
}

int xq_tool_lock_wait_seconds(void) {
    return static_cast<int>(xq::wait_budget::kSeconds);
}

int xq_tool_read_data_log(const char *name, const char *path, int follow_it, int raw) {
    xq::reader::followed_file f;
    f.name = name;
    f.path = path;
    f.raw = raw != 0;
    const int status = follow_it ? xq::reader::follow(f) : xq::reader::print_copy(f);
    if (f.fd >= 0) ::close(f.fd);
    xq::detach_lock_file(f.state);
    return status;
}

}  // extern "C"
