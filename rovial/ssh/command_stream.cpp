#include "rovial/ssh/command_stream.hpp"

#include <libssh/libssh.h>

#include <array>

#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"

namespace rovial {

namespace {

constexpr int POLL_MILLISECONDS = 100;

}  // namespace

RemoteCommandStream::RemoteCommandStream(SSHClient& client, const std::string& command, std::size_t line_limit)
    : session_(client.session()), channel_(start_command_channel(session_, command)), line_limit_(line_limit) {}

void RemoteCommandStream::close() noexcept {
    if (!channel_) return;
    if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
    channel_ = nullptr;
}

std::string RemoteCommandStream::read_line() {
    std::array<char, 16384> buf{};
    cut_ = false;
    for (;;) {
        auto newline = pending_.find('\n');
        if (skipping_) {
            pending_.erase(0, newline == std::string::npos ? pending_.size() : newline + 1);
            skipping_ = newline == std::string::npos;
            if (!skipping_) continue;
        } else if (newline != std::string::npos && newline <= line_limit_) {
            std::string line = pending_.substr(0, newline + 1);
            pending_.erase(0, newline + 1);
            return line;
        } else if (pending_.size() > line_limit_) {
            cut_ = true;
            std::string line = pending_.substr(0, utf8_prefix_length(pending_, line_limit_));
            pending_.erase(0, newline == std::string::npos ? pending_.size() : newline + 1);
            skipping_ = newline == std::string::npos;
            return line;
        }
        if (eof_ || !channel_) return std::exchange(pending_, {});
        if (interrupted()) throw Interrupted{};
        while (ssh_channel_read_nonblocking(channel_, buf.data(), buf.size(), 1) > 0) {
        }
        int available = ssh_channel_poll_timeout(channel_, POLL_MILLISECONDS, 0);
        // Ctrl+C breaks libssh's poll, which then reports an error.
        if (available == SSH_ERROR && interrupted()) throw Interrupted{};
        if (available == SSH_ERROR)
            throw RuntimeError("Cannot read the remote command's output: " + session_error(session_));
        if (available == SSH_EOF) {
            eof_ = true;
            continue;
        }
        if (available == 0) continue;
        int n = ssh_channel_read_nonblocking(channel_, buf.data(), buf.size(), 0);
        if (n == SSH_EOF)
            eof_ = true;
        else if (n < 0 && interrupted())
            throw Interrupted{};
        else if (n < 0)
            throw RuntimeError("Cannot read the remote command's output: " + session_error(session_));
        else
            pending_.append(buf.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace rovial
