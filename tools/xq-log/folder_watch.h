// The follower's inotify watch on the folder of its file.
#pragma once

#include <cstddef>

#include "xq_lock_file.h"

namespace xq::reader {

// The folder's inotify watch: its events wake the follower to look at its
// file, which tells whether it changed. A folder that does not exist yet
// (no process has made /data/log) is waited for through the nearest one
// above it that does.
class folder_watch {
  public:
    explicit folder_watch(const char *path);
    folder_watch(const folder_watch &) = delete;
    folder_watch &operator=(const folder_watch &) = delete;
    ~folder_watch();

    // Waits until the file may have changed, or the time between looks
    // has passed, or a signal came. After hush() it only tells of writes
    // again and returns at once: what was written while it was hushed is
    // for the caller to find by the file's size.
    void wait();
    // Stops telling of writes while the caller watches the size itself.
    // Each write to a watched folder costs its writer an event, and a
    // wakeup where the follower waits for one: a follower that gathers
    // records by the size costs a writer writing flat out next to nothing
    // (bench_xq_log_follow: 1.15-1.2 times its cost alone with the events,
    // about 1.0 without).
    void hush();

  private:
    void add();
    int add_watch(bool writes);
    // Takes the events queued; a folder on the way that came or went is
    // watched anew.
    void drain();

    char folder_[xq::kPathCapacity] = {};
    int fd_ = -1;
    int watch_ = -1;
    // The watch is on a folder above the file's, which does not exist yet.
    bool above_ = false;
    bool hushed_ = false;
};

}  // namespace xq::reader
