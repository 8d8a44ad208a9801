// The cut of a data file back to its newest part, in place.
//
// The tail moves to the front of the same file, the note goes in front of
// it, and only then is the file truncated. At every step the newest bytes
// are somewhere in the file; a process killed mid-way, or a reset, leaves
// them there. A cut runs under the channel's lock and the lock that the
// file's processes share: no other process appends or cuts meanwhile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace xq {

// "... [Log rotated at <time>, kept <count> bytes] ...\n" with the longest
// time text and count fits with room to spare.
inline constexpr std::size_t kNoteCapacity = 160;

// A record that finds the filesystem full cuts its file to the newest half
// early, since the blocks it gives back may be all the room there is; a
// file smaller than this has too little to give.
inline constexpr off_t kSmallestEarlyCut = 8192;

// The file a channel writes, as the channel last found it at its path.
struct cut_target {
    const char *path;
    dev_t device;
    ino_t inode;
};

enum class cut_result {
    cut,
    failed,
    // The path names another file, or nothing: the channel must go over to
    // what is there now, and the old file is left to stop growing.
    file_replaced,
};

// Keeps the newest `keep` of the file's `size` bytes behind a note that
// carries `time`.
cut_result cut_file(const cut_target &file, off_t size, off_t keep, std::string_view time);

// The size of the file open at fd and the part of it an early cut keeps;
// false when the file is too small to give any room.
bool plan_early_cut(int fd, off_t &size, off_t &keep);

}  // namespace xq
