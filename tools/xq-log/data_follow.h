// The file that the reader follows, and what the follower's files and the
// copy share: the copy opens a file, refuses one and prints as the follower
// does, and the follower's place in a file that took the place of the one
// it followed is found in data_place.cpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include "data_text.h"
#include "xq_lock_file.h"

namespace xq::reader {

struct followed_file {
    const char *name = nullptr;
    const char *path = nullptr;
    bool raw = false;
    // The writers' shared state, mapped read-only; detached where there is
    // none this user may read.
    xq::lock_file state;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // The cut's note at the file's front, with its newline (0: none), and
    // the count of bytes it says the cut kept.
    off_t note_end = 0;
    off_t note_kept = 0;
    // The next byte to read.
    off_t offset = 0;
    // The counts that belong to the file, as read around its open, and the
    // state they were read from.
    bool counted = false;
    xq::file_counts counts;
    ino_t counts_state = 0;
    // A file was followed before this one: its place comes from that one.
    bool followed_before = false;
    // The last lines printed, as the file holds them.
    byte_buffer tail;
    // What fstat gave at the last look, so that a wake-up for nothing reads
    // nothing.
    off_t seen_size = -1;
    timespec seen_change = {};
};

// Says what the path holds where it is not a data file that may be read.
void tell_refusal(const followed_file &f, int error);

// The file at the path, opened for reading on the library's rules (no link
// followed, a regular file of this user or root, with one link). A file
// that a cut or a clear replaced between the open and the look at it has
// no link left: the path then names a newer one, which is opened instead.
int open_data_file(const char *path, struct stat &st);

// Output that cannot be written (a full disk, a closed pipe) ends the
// reader, and says so.
bool print(const followed_file &f, const byte_buffer &out);

// Prints the file as it grows, through cuts and clears, until SIGINT,
// SIGTERM or SIGHUP: the exit status.
int follow(followed_file &f);

// The whole records of the file from `from` on, the end of its note: the
// fragment of a cut record in front of them passed over. -1 when the file
// cannot be read.
off_t after_fragment(const followed_file &f, off_t from, byte_buffer &scratch);

// ---- the place in a file that took the place of the one followed ---------

// Counts read from one state, in order: the later replaced the file as
// often as it cleared it or more, and cut no less. A state made anew
// starts its counts again.
bool counts_follow(const xq::file_counts &was, const xq::file_counts &now);

// The place by the counts: without a clear, a byte at old_end of the old
// file is at old_end minus what was cut since; in front of the note, it
// was cut away unread. A clear began a file anew.
bool place_by_counts(followed_file &f, const xq::file_counts &was, off_t old_end, off_t size,
                     byte_buffer &out, byte_buffer &scratch);

// The place found by what was printed last, where no counts tell what
// happened between: a file without a note was begun anew (a clear), and
// all of it is new; in a cut one, the last lines printed are looked for
// behind the note.
bool place_by_content(followed_file &f, off_t size, byte_buffer &out, byte_buffer &scratch);

}  // namespace xq::reader
