// What the three modules share: the line-buffer size, a checked reading of
// printf results, and RAII for descriptors and locks. Nothing here allocates
// or throws; the library runs on the C library alone.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstddef>

namespace xq {

// Every formatted text lives in a stack buffer of this size: at most 4095
// characters and a zero byte.
inline constexpr std::size_t kTextBufferSize = 4096;

// Length of what a snprintf-family call left in a buffer of `capacity`
// bytes: -1 when it failed, the cut length when it was truncated. A printf
// result is never used as a length without passing through here.
constexpr int stored_length(int formatted, std::size_t capacity) {
    if (formatted < 0 || capacity == 0) return -1;
    if (static_cast<std::size_t>(formatted) >= capacity) return static_cast<int>(capacity - 1);
    return formatted;
}

// Owns one descriptor; 0 is a valid descriptor, -1 is none.
class unique_fd {
  public:
    constexpr unique_fd() = default;
    explicit constexpr unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Holds a pthread mutex for one scope. std::mutex would pull in libstdc++'s
// error reporting; the library links against the C library only.
class mutex_guard {
  public:
    explicit mutex_guard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
    ~mutex_guard() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t &m_;
};

}  // namespace xq
