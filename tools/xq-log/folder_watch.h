// The follower's inotify watch on the folder of its file.
#pragma once

#include <cstddef>

#include "xq_lock_file.h"

namespace xq::reader {

// The folder's inotify watch: its events name the file that changed. A
// folder that does not exist yet (no process has made /data/log) is waited
// for through the nearest one above it that does.
class folder_watch {
  public:
    explicit folder_watch(const char *path);
    folder_watch(const folder_watch &) = delete;
    folder_watch &operator=(const folder_watch &) = delete;
    ~folder_watch();

    // Waits until the file may have changed, or the time between looks
    // has passed, or a signal came. True when it is time to look.
    bool wait();

  private:
    void add();
    // True when an event concerns the file, or a folder on its way.
    bool drain();

    char folder_[xq::kPathCapacity] = {};
    const char *name_ = nullptr;
    int fd_ = -1;
    int watch_ = -1;
    // The watch is on a folder above the file's, which does not exist yet.
    bool above_ = false;
};

}  // namespace xq::reader
