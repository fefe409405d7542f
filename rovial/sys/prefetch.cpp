/*
 * Runs a fill thread, and optionally a look thread, that pass a fixed set of buffers to the caller
 * of next() in stream order. Each buffer moves from free_ to filled_ (only with a look), then to
 * full_, then to handed_out_, and back to free_. All of these are guarded by mutex_, and every
 * move wakes changed_. The stream ends with done_: the filler sets it when there is no look, the
 * looker sets it once all is seen, and fail() sets it on an error.
 */
#include "rovial/sys/prefetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "rovial/errors.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"

namespace rovial {

Prefetcher::Prefetcher(Fill fill, std::size_t buffer_size, std::size_t buffers, Look look)
    : fill_(std::move(fill)), look_(std::move(look)), buffers_(buffers, std::vector<char>(buffer_size)) {
    // Every buffer starts free, so the filler can begin as soon as it starts.
    for (auto& buffer : buffers_) free_.push_back(&buffer);
    try {
        filler_ = std::thread([this] { fill_all(); });
        if (look_) looker_ = std::thread([this] { look_at_all(); });
    } catch (const std::system_error& e) {
        // The destructor will not run: the thread that did start must not
        // outlive the members it uses.
        stop();
        throw RuntimeError(fmt::format("Cannot start a thread: {}", e.code().message()));
    } catch (...) {
        stop();
        throw;
    }
}

Prefetcher::~Prefetcher() { stop(); }

void Prefetcher::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (filler_.joinable()) filler_.join();
    if (looker_.joinable()) looker_.join();
}

std::string_view Prefetcher::next() {
    std::unique_lock lock(mutex_);
    // The piece handed out by the last call is finished with, so its buffer returns to the filler;
    // this is why a view lasts only until the next call.
    if (handed_out_) {
        free_.push_back(std::exchange(handed_out_, nullptr));
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !full_.empty() || done_; });
    // Pieces already in full_ are handed out first, so an error reaches the caller only after
    // them; empty with done_ set means the end or a failure.
    if (full_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return {};
    }
    auto [buffer, size] = full_.front();
    full_.pop_front();
    handed_out_ = buffer;
    return {buffer->data(), size};
}

void Prefetcher::fill_all() {
    try {
        for (;;) {
            std::vector<char>* buffer;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !free_.empty() || stop_; });
                if (stop_) return;
                buffer = free_.back();
                free_.pop_back();
            }
            // The fill runs without the lock, so the caller and the look can go on meanwhile.
            const std::size_t size = fill_(std::span(*buffer));
            std::lock_guard lock(mutex_);
            // A fill of zero bytes ends the stream, and its unused buffer goes back to free_.
            if (size == 0) {
                free_.push_back(buffer);
                break;
            }
            (look_ ? filled_ : full_).emplace_back(buffer, size);
            changed_.notify_all();
        }
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    std::lock_guard lock(mutex_);
    filled_all_ = true;
    // Without a look the stream ends here; with one, once it has seen all.
    if (!look_) done_ = true;
    changed_.notify_all();
}

void Prefetcher::look_at_all() {
    try {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !filled_.empty() || filled_all_ || done_ || stop_; });
                // A done_ already set here comes from fail(), and the look ends at once.
                if (stop_ || done_) return;
                // The filler has finished and every filled piece has been seen, so the stream is
                // complete.
                if (filled_.empty()) {
                    done_ = true;
                    changed_.notify_all();
                    return;
                }
                piece = filled_.front();
                filled_.pop_front();
            }
            look_(std::string_view(piece.first->data(), piece.second));
            std::lock_guard lock(mutex_);
            full_.push_back(piece);
            changed_.notify_all();
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

// The first error ends the stream; the pieces ready before it still reach
// the caller.
void Prefetcher::fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    done_ = true;
    changed_.notify_all();
}

Prefetcher::Fill file_reader(int fd, std::filesystem::path shown, std::uint64_t limit) {
    return [fd, shown = std::move(shown), left = limit](std::span<char> buffer) mutable -> std::size_t {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        if (want == 0) return 0;
        const ssize_t got = read_some(fd, buffer.data(), want);
        if (got < 0) throw OsError(errno, shown);
        // A read of 0 marks end of file, so later calls return 0 at once; with limit 10 and 4-byte
        // buffers the reads ask for 4, 4, then 2.
        left = got == 0 ? 0 : left - static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    };
}

}  // namespace rovial
