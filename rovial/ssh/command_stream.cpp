/*
 * Runs one remote command on the client's SSH session and hands back its standard output a line at
 * a time. The constructor opens the channel and, unless input is held open, sends end-of-input.
 * read_line fills pending_ until it holds a whole line, an over-long one or the end, and meanwhile
 * keeps the start of standard error in error_. close, also run by the destructor, hands the
 * channel to close_channel and clears it, so later reads return what is pending, then "".
 */
#include "rovial/ssh/command_stream.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <array>

#include "rovial/errors.hpp"
#include "rovial/ssh/session_wait.hpp"

namespace rovial {

RemoteCommandStream::RemoteCommandStream(SSHClient& client, const std::string& command, std::size_t line_limit,
                                         StreamInput input)
    : session_(client.session()), channel_(start_command_channel(session_, command)), line_limit_(line_limit) {
    if (input == StreamInput::held_open) return;
    if (until_done(session_, SSH_AGAIN, [&] { return ssh_channel_send_eof(channel_); }, connect_deadline(),
                   "Cannot end the remote command's input: the SoC did not answer in time") == SSH_ERROR) {
        const std::string error = session_error(session_);
        // A throwing constructor runs no destructor, so the channel is closed here.
        close();
        throw RuntimeError("Cannot end the remote command's input: " + error);
    }
}

void RemoteCommandStream::close() noexcept {
    close_channel(std::exchange(channel_, nullptr));
}

std::string RemoteCommandStream::read_line(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::array<char, 16384> buf{};
    cut_ = false;
    for (;;) {
        auto newline = pending_.find('\n');
        if (skipping_) {
            pending_.erase(0, newline == std::string::npos ? pending_.size() : newline + 1);
            skipping_ = newline == std::string::npos;
            // The skipped tail ended inside pending_: look for the next line before reading more.
            if (!skipping_) continue;
        } else if (newline != std::string::npos && newline <= line_limit_) {
            std::string line = pending_.substr(0, newline + 1);
            pending_.erase(0, newline + 1);
            return line;
        } else if (pending_.size() > line_limit_) {
            cut_ = true;
            std::string line = pending_.substr(0, utf8_prefix_length(pending_, line_limit_));
            // The cut line's rest is dropped; with no break yet, skipping_ carries on through
            // later reads.
            pending_.erase(0, newline == std::string::npos ? pending_.size() : newline + 1);
            skipping_ = newline == std::string::npos;
            return line;
        }
        // After the end, the unterminated leftover comes out once, then "".
        if (eof_ || !channel_) return std::exchange(pending_, {});
        int n = 0;
        constexpr int READ_MORE = 1;
        auto keep_error = [&](int e) {
            if (e > 0 && error_.size() < line_limit_)
                error_.append(buf.data(), std::min(static_cast<std::size_t>(e), line_limit_ - error_.size()));
        };
        const int rc = until_done(session_, SSH_AGAIN, [&] {
            // Standard error is read as it comes, its start kept, so it
            // never stalls the output; one read a step, so endless error
            // output still lets the flag be seen.
            const int e = ssh_channel_read_nonblocking(channel_, buf.data(), buf.size(), 1);
            keep_error(e);
            n = ssh_channel_read_nonblocking(channel_, buf.data(), buf.size(), 0);
            // A closed channel with nothing on either stream counts as the end.
            if (n == 0 && e <= 0 && ssh_channel_is_closed(channel_)) n = SSH_EOF;
            if (n != 0) return SSH_OK;
            return e > 0 ? READ_MORE : SSH_AGAIN;
        }, deadline, "the SoC did not answer in time");
        // Only standard error arrived; pending_ is unchanged, so read again.
        if (rc == READ_MORE) continue;
        if (n == SSH_EOF) {
            eof_ = true;
            // The error output came before the end: what libssh holds of it
            // is all there is to keep.
            for (int e = 1; e > 0 && error_.size() < line_limit_;) {
                e = ssh_channel_read_nonblocking(channel_, buf.data(), buf.size(), 1);
                keep_error(e);
            }
        }
        else if (n < 0)
            throw RuntimeError("Cannot read the remote command's output: " + session_error(session_));
        else
            pending_.append(buf.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace rovial
