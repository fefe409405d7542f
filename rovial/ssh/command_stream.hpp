#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "rovial/ssh/manager.hpp"

struct ssh_channel_struct;

namespace rovial {

// What a streamed command's standard input gets: its end at once, or
// nothing until the stream goes (a command that holds something for as long
// as this run is connected waits on it: `cat >/dev/null`).
enum class StreamInput { ended, held_open };

// One command started on an open connection (an exec request as it stands,
// no shell wrapper added), whose standard output is read line by line as it
// arrives. The channel is closed when the object goes, which ends a command
// such as `tail -f` on the remote side.
class RemoteCommandStream {
public:
    // Lines longer than `line_limit` bytes are cut there (line_cut()) and
    // the rest of them is skipped. Throws as start_command_channel does, and
    // RuntimeError when the end of input cannot be sent.
    RemoteCommandStream(SSHClient& client, const std::string& command,
                        std::size_t line_limit = SOC_ANSWER_LIMIT, StreamInput input = StreamInput::ended);
    ~RemoteCommandStream() { close(); }
    RemoteCommandStream(const RemoteCommandStream&) = delete;
    RemoteCommandStream& operator=(const RemoteCommandStream&) = delete;

    // The next line with its line break; a last line without one as it is;
    // "" once the stream has ended. Waits in short steps: throws Interrupted
    // when Ctrl+C is flagged meanwhile, RuntimeError when the channel fails
    // or `deadline` passes ("the SoC did not answer in time").
    // Standard error is read as it comes, so it never stalls the output;
    // its first `line_limit` bytes are kept (error_text()).
    std::string read_line(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Whether the line read last was cut.
    bool line_cut() const { return cut_; }
    // The start of what the command wrote on standard error so far.
    const std::string& error_text() const { return error_; }

    void close() noexcept;

private:
    ssh_session_struct* session_;
    ssh_channel_struct* channel_ = nullptr;
    std::size_t line_limit_;
    std::string pending_;
    std::string error_;
    bool eof_ = false;
    bool cut_ = false;
    bool skipping_ = false;  // through the end of a line already cut
};

}  // namespace rovial
