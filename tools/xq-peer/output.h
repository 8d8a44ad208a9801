// Standard output written from a thread of its own: a file that stalls the
// writer for a moment (the kernel throttling a fast writer's dirty pages)
// must not stall the capture, whose ring fills meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xq_peer {

class OutputThread {
  public:
    // limit: bytes handed over and not yet written before hand_over waits.
    OutputThread(int fd, std::size_t limit);
    ~OutputThread();
    OutputThread(const OutputThread &) = delete;
    OutputThread &operator=(const OutputThread &) = delete;

    // Takes buffer's bytes to be written in order; buffer comes back empty,
    // with room. Waits while more than the limit is waiting.
    void hand_over(std::string &buffer);
    // Waits until all handed over is written; the first error, or 0.
    int finish();
    // Set once a write failed (errno value), from any thread.
    int error() const;

  private:
    void run();

    const int fd_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_writer_;
    std::condition_variable wake_reader_;
    std::deque<std::string> waiting_;
    std::vector<std::string> spare_;
    std::size_t waiting_bytes_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace xq_peer
