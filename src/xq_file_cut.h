// The cut of a data file back to its newest part, by replacement.
//
// The note and the newest bytes go into a new file beside the old one
// ("<path>.cut"), which reaches storage and is then renamed over the old.
// The rename is atomic on every filesystem: every reader, and the file
// after a reset, holds either the old file whole or the cut one whole,
// never a file half-moved. A cut needs room for what it keeps; one that
// cannot have it (a full filesystem, which on flash and copy-on-write
// filesystems an overwrite in place would need as well) leaves the old
// file as it was. A cut stopped before its rename leaves its new file
// behind, which the next start, or the next cut, removes.
//
// A cut runs under the channel's lock and the lock that the file's
// processes share: no other process appends or cuts meanwhile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace xq {

struct lock_file;

// "... [Log rotated at <time>, kept <count> bytes] ...\n" with the longest
// time text and count fits with room to spare.
inline constexpr std::size_t kNoteCapacity = 160;

// A record that finds the filesystem full cuts its file to about its
// newest half early, since the blocks it gives back may be the room its
// records need; a file smaller than this has too little to give.
inline constexpr off_t kSmallestEarlyCut = 8192;

// The file a channel writes, as the channel last found it at its path.
struct cut_target {
    const char *path;
    int fd;
    dev_t device;
    ino_t inode;
    mode_t mode;
};

// Replaces the file with the newest `keep` of its `size` bytes behind a
// note that carries `time` (keep < 0: an early cut, which keeps half of
// what follows its note), and counts the replacement in the shared state
// for readers. The new file's descriptor, open for appending; or -1 with
// errno set and the file at the path as it was (ESTALE: the path no longer
// names the channel's file).
int cut_file(const cut_target &file, lock_file &shared, off_t size, off_t keep,
             std::string_view time);

// The note at the front of the file open at fd: its length with its
// newline, and its kept count. False when the file does not begin with one.
bool read_front_note(int fd, off_t &note_length, off_t &kept);

// The new file of a cut that stopped before its rename, removed.
void remove_cut_leftover(const char *path);

}  // namespace xq
