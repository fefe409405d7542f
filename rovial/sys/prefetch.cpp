#include "rovial/sys/prefetch.hpp"

#include <algorithm>
#include <cerrno>

#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"

namespace rovial {

Prefetcher::Prefetcher(Fill fill, std::size_t buffer_size, std::size_t buffers)
    : fill_(std::move(fill)), buffers_(buffers, std::vector<char>(buffer_size)) {
    for (auto& buffer : buffers_) free_.push_back(&buffer);
    thread_ = std::thread([this] { run(); });
}

Prefetcher::~Prefetcher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::string_view Prefetcher::next() {
    std::unique_lock lock(mutex_);
    if (handed_out_) {
        free_.push_back(std::exchange(handed_out_, nullptr));
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !full_.empty() || done_; });
    if (full_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return {};
    }
    auto [buffer, size] = full_.front();
    full_.pop_front();
    handed_out_ = buffer;
    return {buffer->data(), size};
}

void Prefetcher::run() {
    try {
        while (std::vector<char>* buffer = take_free_buffer()) {
            const std::size_t size = fill_(std::span(*buffer));
            std::lock_guard lock(mutex_);
            if (size == 0) {
                free_.push_back(buffer);
                break;
            }
            full_.emplace_back(buffer, size);
            changed_.notify_all();
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

// A buffer to fill, or none once the caller has stopped the thread.
std::vector<char>* Prefetcher::take_free_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || stop_; });
    if (stop_) return nullptr;
    std::vector<char>* buffer = free_.back();
    free_.pop_back();
    return buffer;
}

Prefetcher::Fill file_reader(int fd, std::filesystem::path shown, std::uint64_t limit) {
    return [fd, shown = std::move(shown), left = limit](std::span<char> buffer) mutable -> std::size_t {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        if (want == 0) return 0;
        const ssize_t got = read_some(fd, buffer.data(), want);
        if (got < 0) throw OsError(errno, shown);
        left = got == 0 ? 0 : left - static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    };
}

}  // namespace rovial
