// The cut of a data file back to its newest part, in place.
//
// The note goes to the front of the file and reaches storage first; then
// the tail moves in behind it, reaches storage, and only then is the file
// truncated. At every step the newest bytes are somewhere in the file; a
// process killed mid-way, or a reset, leaves them there. A cut that stopped
// before its truncation is told by its note: an early cut always keeps
// `kept` bytes of a file between note + 2 * kept and 2 bytes more, so that
// the tail it moves never overlaps its new place, and a file that begins
// with a note and is that long is finished by moving its newest `kept`
// bytes behind the note again and truncating. A file that merely grew back
// to that size since the cut is cut to its newest `kept` bytes by this:
// nothing is held twice, and nothing newer is lost. A cut at the limit
// needs no such telling: the file stays at its limit, and the next record
// cuts it.
//
// A cut runs under the channel's lock and the lock that the file's
// processes share: no other process appends or cuts meanwhile.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace xq {

// "... [Log rotated at <time>, kept <count> bytes] ...\n" with the longest
// time text and count fits with room to spare.
inline constexpr std::size_t kNoteCapacity = 160;

// A record that finds the filesystem full cuts its file to about its
// newest half early, since the blocks it gives back may be all the room
// there is; a file smaller than this has too little to give.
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

struct cut_outcome {
    cut_result result = cut_result::failed;
    // Not 0: a sync of the cut failed with this errno. The cut goes on to
    // its truncation all the same: once the tail has moved, stopping would
    // leave it in the file twice for good, and the file past its limit. The
    // file every reader sees is then whole and within its limit; what a
    // reset could lose of it is what storage failed to take, as much at
    // risk uncut.
    int sync_error = 0;
};

// Keeps the newest `keep` of the file's `size` bytes behind a note that
// carries `time`. keep < 0: an early cut, which chooses what it keeps.
cut_outcome cut_file(const cut_target &file, off_t size, off_t keep, std::string_view time);

// The note at the front of the file open at fd: its length with its
// newline, and its kept count. False when the file does not begin with one.
bool read_front_note(int fd, off_t &note_length, off_t &kept);

// Whether a file of `size` bytes that begins with this note is one an
// early cut left before its truncation.
constexpr bool cut_left_unfinished(off_t size, off_t note_length, off_t kept) {
    const off_t beyond = size - note_length - 2 * kept;
    return beyond >= 0 && beyond <= 2;
}

// Finishes such a cut: the newest `kept` bytes behind the note, then the
// truncation.
cut_outcome finish_cut(const cut_target &file, off_t size, off_t note_length, off_t kept);

}  // namespace xq
