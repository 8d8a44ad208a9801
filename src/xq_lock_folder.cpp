// Where the data logs' shared locks live, and the trust rules for the files
// and folders at their fixed paths. /tmp and /dev/shm are shared with every
// local user: a link, FIFO or another user's file planted there must never
// make this process write, cut or map what is not its own, and nothing
// another user can do there may stop or delay this process's records.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "xq_internal.h"
#include "xq_lock_file.h"

namespace xq {

namespace {

// root's folder: /run is root's own tmpfs on Debian and on most embedded
// root filesystems. Everyone else's, and root's without such a /run, in a
// sticky, memory-backed folder that all may write.
constexpr const char *kRootFolder = "/run/xq_log";
constexpr const char *kSharedFolders[] = {"/dev/shm", "/tmp"};

bool in_memory(const struct statfs &fs) {
    // A signed word on 32-bit targets, where RAMFS_MAGIC does not fit it.
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// A memory-backed folder in which no other user can take a name from under
// this one: root's alone, or sticky where all may write. A link to it
// (/dev/shm -> /run/shm) is followed; it is root's.
bool folder_usable(const char *dir, bool roots_alone) {
    struct statfs fs;
    struct stat st;
    if (::statfs(dir, &fs) != 0 || !in_memory(fs) || ::stat(dir, &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != 0)
        return false;
    if (roots_alone) return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return (st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// This user's lock folder, as a path. False (ENOLCK) where there is no
// memory-backed folder to hold it; the path then names the first place
// looked at, for the diagnostic.
bool lock_folder(char (&folder)[kPathCapacity]) {
    const uid_t uid = ::geteuid();
    if (uid == 0 && folder_usable("/run", true)) {
        std::snprintf(folder, sizeof folder, "%s", kRootFolder);
        return true;
    }
    for (const char *dir : kSharedFolders) {
        if (!folder_usable(dir, false)) continue;
        std::snprintf(folder, sizeof folder, "%s/xq_log.%u", dir, static_cast<unsigned>(uid));
        return true;
    }
    if (uid == 0) {
        std::snprintf(folder, sizeof folder, "%s", kRootFolder);
    } else {
        std::snprintf(folder, sizeof folder, "%s/xq_log.%u", kSharedFolders[0],
                      static_cast<unsigned>(uid));
    }
    errno = ENOLCK;
    return false;
}

// Anything a path may hold that a file name may not, or that would make two
// paths share a name, is written as %XX: letters, digits, '.', '_' and '-'
// stay as they are, '/' becomes %2F.
bool append_encoded(char (&name)[kPathCapacity], std::size_t length, const char *data_path) {
    constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::string_view kSuffix = ".lock";
    for (const char *c = data_path; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' ||
                           byte == '-';
        if (length + 3 + kSuffix.size() >= sizeof name) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (plain) {
            name[length++] = static_cast<char>(byte);
        } else {
            name[length++] = '%';
            name[length++] = kHex[byte >> 4];
            name[length++] = kHex[byte & 15];
        }
    }
    std::memcpy(name + length, kSuffix.data(), kSuffix.size());
    name[length + kSuffix.size()] = '\0';
    return true;
}

}  // namespace

// The folder, opened, when it is this user's and no one else may enter
// it: EPERM for another owner's, EACCES for one open to others, ENOTDIR
// for what is not a folder (a symbolic link included).
int open_own_folder(const char *folder, bool make) {
    if (make && ::mkdir(folder, 0700) != 0 && errno != EEXIST) return -1;
    unique_fd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || xq::stat_of(fd.get(), st) != 0) return -1;
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        errno = EACCES;
        return -1;
    }
    return fd.release();
}

// What another user put at root's folder's name, in a shared folder where
// any user may take a name first, moved into a new folder of root's alone
// (no one can then reach it by its path, nor stop the move), and removed
// there where it is a file or an empty folder. Root only: another user's
// name taken first cannot be had back, and its channels are refused.
__attribute__((cold)) void move_aside(const char *folder) {
    char aside[kPathCapacity];
    const char *slash = std::strrchr(folder, '/');
    if (stored_length(std::snprintf(aside, sizeof aside, "%.*s/xq_log.aside.XXXXXX",
                                    static_cast<int>(slash - folder), folder),
                      sizeof aside) < 0 ||
        ::mkdtemp(aside) == nullptr)
        return;
    char taken[kPathCapacity];
    if (stored_length(std::snprintf(taken, sizeof taken, "%s/taken", aside), sizeof taken) >= 0 &&
        ::rename(folder, taken) == 0 && ::unlink(taken) != 0) {
        ::rmdir(taken);
    }
    ::rmdir(aside);
}

int open_lock_folder(const char *folder, bool make) {
    const int fd = open_own_folder(folder, make);
    if (fd >= 0 || !make || ::geteuid() != 0 || std::strcmp(folder, kRootFolder) == 0 ||
        (errno != EPERM && errno != EACCES && errno != ENOTDIR && errno != ELOOP))
        return fd;
    move_aside(folder);
    return open_own_folder(folder, make);
}

__attribute__((noinline)) int stat_of(int fd, struct stat &st) {
    return ::fstatat(fd, "", &st, AT_EMPTY_PATH);
}

__attribute__((noinline)) int stat_of_link(const char *path, struct stat &st) {
    return ::fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW);
}

// O_NOFOLLOW: a symbolic link planted at the path is refused. O_NONBLOCK: a
// FIFO planted there must not hang the open (it means nothing for a regular
// file). A hard link is not stopped by the open: where the kernel does not
// protect hard links, a user can link the path to any file that root may
// write.
__attribute__((cold)) int open_trusted_file(const char *path, int flags, mode_t mode,
                                            struct stat &st) {
    unique_fd fd(::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid() || xq::stat_of(fd.get(), st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (st.st_nlink != 1) {
        errno = EMLINK;
        return -1;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

__attribute__((cold)) bool lock_file_path(const char *data_path, char (&lock_path)[kPathCapacity]) {
    const bool found = lock_folder(lock_path);
    const int error = errno;
    const std::size_t length = std::strlen(lock_path);
    lock_path[length] = '/';
    if (!append_encoded(lock_path, length + 1, data_path)) return false;
    errno = error;
    return found;
}

}  // namespace xq
