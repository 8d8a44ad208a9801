// A record of the calls by which this process changes files, for tests that
// rebuild what a power cut could leave. The test program defines those calls
// itself (file_changes.cpp), so the library's calls bind to them; each passes
// the call on to the C library and, while a record is on, notes it. Stores
// through a shared mapping of a file make no call: at every recorded call,
// each file mapped shared (as /proc/self/maps lists them) is read back and
// compared with what the recorded calls left in it, and what differs counts
// as a write. Paths are noted as the library gives them: absolute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xq_test {

enum class ChangeKind : std::uint8_t {
    create,
    write,
    truncate,
    chmod,
    unlink,
    rename,
    link,
    link_file,
    mkdir,
    rmdir,
    sync,
    sync_all,
    synced_record
};

// One recorded change. Texts (written bytes, paths) live in the arena.
struct FileChange {
    ChangeKind kind;
    std::uint64_t file;     // inode of the file changed, synced or created
    std::int64_t value;     // write: offset; truncate: length; chmod/create/mkdir: mode;
                            // synced_record: channel
    std::uint32_t data_at;  // write: the bytes; synced_record: its text
    std::uint32_t data_length;
    std::uint32_t path_at;  // create, unlink, mkdir, rmdir; rename and link: the source
    std::uint32_t path_length;
    std::uint32_t to_at;  // rename and link: the destination
    std::uint32_t to_length;
};

constexpr std::size_t kMaxOps = 8192;
constexpr std::size_t kArenaSize = 16 << 20;
// Lives in memory shared with the recording process.
struct ChangeRecord {
    bool on;
    bool broken;
    char broken_why[256];
    std::size_t op_count;
    FileChange ops[kMaxOps];
    std::size_t arena_used;
    char arena[kArenaSize];
};

// Where the calls are noted; nullptr, or a record that is not on: nowhere.
extern ChangeRecord *recording;

// The next write through write() fails with ENOSPC, as on a full
// filesystem, and changes nothing.
void refuse_next_write();

// Notes a mark of the test's own (a synced record that returned).
void note_synced_record(int channel, std::string_view text);
// Looks at the mapped files once more: at the end of a session.
void note_mapped_stores();
// Ends the record as unusable, saying why.
void break_recording(const char *why, const char *detail = "");

inline std::string text_at(const ChangeRecord &r, std::uint32_t at, std::uint32_t length) {
    return std::string(r.arena + at, length);
}

}  // namespace xq_test
