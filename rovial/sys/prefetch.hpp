#pragma once

// Work done ahead of its reader: a thread of its own fills a few buffers
// while the caller uses the ones filled before, the way the two ends of a
// pipe share the work between two cores, without the pipe's copies. Memory
// stays at the buffers whatever the length of the stream.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace rovial {

class Prefetcher {
public:
    // Writes the next piece of the stream into the buffer and gives its
    // length, 0 at the end. Runs on the thread; what it throws reaches the
    // caller of next() in the place of the piece it would have made.
    using Fill = std::function<std::size_t(std::span<char> buffer)>;

    // Starts the thread at once.
    Prefetcher(Fill fill, std::size_t buffer_size, std::size_t buffers = 4);
    // Stops the thread (a fill under way finishes first) and waits for it.
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The next piece, valid until the next call; empty at the end. Throws
    // what the fill threw.
    std::string_view next();

private:
    void run();
    std::vector<char>* take_free_buffer();

    Fill fill_;
    std::vector<std::vector<char>> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>*> free_;
    std::deque<std::pair<std::vector<char>*, std::size_t>> full_;
    std::vector<char>* handed_out_ = nullptr;
    bool done_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once everything above is ready
};

// The fill of a Prefetcher that reads the file open as `fd` (borrowed)
// front to back, at most `limit` bytes; a read error is an OsError naming
// `shown`.
Prefetcher::Fill file_reader(int fd, std::filesystem::path shown,
                             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace rovial
