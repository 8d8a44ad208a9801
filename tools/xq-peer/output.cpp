/*
 * Moves buffers from a producer to a file descriptor through a queue drained by its own thread, so
 * slow writes don't stall the producer until the byte limit is reached. Emptied strings travel
 * back as spares for the producer to refill. One mutex guards the queue, byte count, spares and
 * error.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>

#include "stop.h"

namespace xq_peer {

OutputThread::OutputThread(int fd, std::size_t limit) : fd_(fd), limit_(limit) {
    thread_ = thread_without_stop_signals([this] { run(); });
}

OutputThread::~OutputThread() {
    finish();
}

void OutputThread::hand_over(std::string &buffer) {
    if (buffer.empty()) return;
    std::unique_lock hold(mutex_);
    // The limit is tested before adding: with limit 100 and 99 bytes waiting, a 50-byte buffer
    // still enters, making 149.
    wake_reader_.wait(hold, [&] { return waiting_bytes_ < limit_ || error_ != 0; });
    if (error_ != 0) {
        // Nothing more reaches the output; the caller sees error().
        buffer.clear();
        return;
    }
    waiting_bytes_ += buffer.size();
    // Read before the move, so a fresh replacement can reserve the same capacity.
    const std::size_t room = buffer.capacity();
    waiting_.push_back(std::move(buffer));
    if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    } else {
        buffer = std::string();
        buffer.reserve(room);
    }
    hold.unlock();
    wake_writer_.notify_one();
}

int OutputThread::finish() {
    std::unique_lock hold(mutex_);
    // After the join a repeated call, such as the destructor's, just returns the stored error.
    if (thread_.joinable()) {
        wake_reader_.wait(hold, [&] { return (waiting_.empty() && !writing_) || error_ != 0; });
        stopping_ = true;
        hold.unlock();
        wake_writer_.notify_one();
        thread_.join();
        hold.lock();
    }
    return error_;
}

int OutputThread::error() const {
    std::lock_guard hold(mutex_);
    return error_;
}

void OutputThread::run() {
    std::unique_lock hold(mutex_);
    for (;;) {
        wake_writer_.wait(hold, [&] { return stopping_ || !waiting_.empty(); });
        // Stopping ends the loop only once the queue is empty.
        if (waiting_.empty()) return;
        std::string buffer = std::move(waiting_.front());
        waiting_.pop_front();
        const std::size_t size = buffer.size();
        writing_ = true;
        hold.unlock();
        std::size_t written = 0;
        int failure = 0;
        while (written < buffer.size()) {
            const ssize_t n = ::write(fd_, buffer.data() + written, buffer.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                failure = errno;
                break;
            }
        }
        buffer.clear();
        hold.lock();
        writing_ = false;
        // Subtracted only now, so bytes being written still count against the limit.
        waiting_bytes_ -= size;
        if (failure != 0 && error_ == 0) error_ = failure;
        // A few buffers are kept for reuse; a long stall's many are freed.
        if (spare_.size() < 4) spare_.push_back(std::move(buffer));
        wake_reader_.notify_all();
    }
}

}  // namespace xq_peer
