// The follower's inotify watch, and how often it looks without one.
#include "folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace xq::reader {
namespace {

// A follower looks at the file at least this often, and more often where
// inotify cannot tell it of a change (no watch on the folder).
constexpr int kLookWithWatchMs = 1000;
constexpr int kLookWithoutWatchMs = 250;

}  // namespace

folder_watch::folder_watch(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const std::size_t length = slash == nullptr ? 0 : std::size_t(slash - path);
    if (slash == nullptr || length >= sizeof folder_) {
        std::snprintf(folder_, sizeof folder_, ".");
    } else {
        std::snprintf(folder_, sizeof folder_, "%.*s", static_cast<int>(length), path);
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    add();
}

folder_watch::~folder_watch() {
    if (fd_ >= 0) ::close(fd_);
}

void folder_watch::wait() {
    if (hushed_) {
        // The same watch, its mask widened again; or a new folder there.
        hushed_ = false;
        if (add_watch(true) != watch_) add();
        drain();
        return;
    }
    if (fd_ >= 0 && (watch_ < 0 || above_)) add();
    pollfd ready{fd_, POLLIN, 0};
    const int timeout = watch_ >= 0 && !above_ ? kLookWithWatchMs : kLookWithoutWatchMs;
    if (::poll(&ready, fd_ >= 0 ? 1 : 0, timeout) > 0) drain();
}

void folder_watch::hush() {
    if (hushed_ || watch_ < 0 || above_) return;
    if (add_watch(false) != watch_) {
        add();
        return;
    }
    hushed_ = true;
}

// A watch on the folder, or the folder's own watch given a new mask: the
// same descriptor while the folder at that path is the one watched.
int folder_watch::add_watch(bool writes) {
    return ::inotify_add_watch(fd_, folder_,
                               (writes ? IN_MODIFY : 0) | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR);
}

void folder_watch::add() {
    if (fd_ < 0) return;
    if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
    hushed_ = false;
    watch_ = add_watch(true);
    above_ = false;
    if (watch_ >= 0 || (errno != ENOENT && errno != ENOTDIR)) return;
    char above[xq::kPathCapacity];
    std::memcpy(above, folder_, sizeof above);
    while (watch_ < 0) {
        char *slash = std::strrchr(above, '/');
        if (slash == nullptr) return;
        *(slash == above ? slash + 1 : slash) = '\0';
        watch_ = ::inotify_add_watch(fd_, above, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (slash == above) break;
    }
    above_ = watch_ >= 0;
}

void folder_watch::drain() {
    alignas(inotify_event) char events[4096];
    bool rewatch = false;
    for (;;) {
        const ssize_t got = ::read(fd_, events, sizeof events);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            if (above_ || (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)))
                rewatch = true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    if (rewatch) add();
}

}  // namespace xq::reader
