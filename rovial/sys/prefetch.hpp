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
    // Sees each piece, in order, before the caller gets it, on a second
    // thread of its own (a digest of the stream, say); what it throws
    // reaches the caller as a fill's error does.
    using Look = std::function<void(std::string_view piece)>;

    // Starts the threads at once. Throws RuntimeError "Cannot start a
    // thread: ..." when one cannot start, with none left running.
    Prefetcher(Fill fill, std::size_t buffer_size, std::size_t buffers = 4, Look look = {});
    // Stops the threads (a fill or look under way finishes first) and
    // waits for them.
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The next piece, valid until the next call; empty at the end. Throws
    // what the fill or the look threw.
    std::string_view next();

private:
    using Piece = std::pair<std::vector<char>*, std::size_t>;

    // Stops the threads that run (a fill or look under way finishes first)
    // and waits for them.
    void stop();
    void fill_all();
    void look_at_all();
    void fail(std::exception_ptr error);

    Fill fill_;
    Look look_;
    std::vector<std::vector<char>> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<char>*> free_;
    std::deque<Piece> filled_;  // waiting for the look
    std::deque<Piece> full_;    // ready for the caller
    std::vector<char>* handed_out_ = nullptr;
    bool filled_all_ = false;
    bool done_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread filler_;  // last: they start once everything above is ready
    std::thread looker_;
};

// The fill of a Prefetcher that reads the file open as `fd` (borrowed)
// front to back, at most `limit` bytes; a read error is an OsError naming
// `shown`.
Prefetcher::Fill file_reader(int fd, std::filesystem::path shown,
                             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace rovial
