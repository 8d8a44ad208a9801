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
    name_ = slash == nullptr ? path : slash + 1;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    add();
}

folder_watch::~folder_watch() {
    if (fd_ >= 0) ::close(fd_);
}

bool folder_watch::wait() {
    if (fd_ >= 0 && (watch_ < 0 || above_)) add();
    pollfd ready{fd_, POLLIN, 0};
    const int timeout = watch_ >= 0 && !above_ ? kLookWithWatchMs : kLookWithoutWatchMs;
    const int result = ::poll(&ready, fd_ >= 0 ? 1 : 0, timeout);
    if (result <= 0) return result == 0;
    return drain();
}

void folder_watch::add() {
    if (fd_ < 0) return;
    if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
    watch_ = ::inotify_add_watch(fd_, folder_,
                                 IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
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

bool folder_watch::drain() {
    alignas(inotify_event) char events[4096];
    bool ours = false;
    bool rewatch = false;
    for (;;) {
        const ssize_t got = ::read(fd_, events, sizeof events);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            if (above_ || (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
                rewatch = true;
                ours = true;
            } else if (event->mask & IN_Q_OVERFLOW) {
                ours = true;
            } else if (event->len > 0 && std::strcmp(event->name, name_) == 0) {
                ours = true;
            }
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    if (rewatch) add();
    return ours;
}

}  // namespace xq::reader
