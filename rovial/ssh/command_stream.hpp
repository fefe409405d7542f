#pragma once

#include <string>

#include "rovial/ssh/manager.hpp"

struct ssh_channel_struct;

namespace rovial {

// One command started on an open connection (an exec request as it stands,
// no shell wrapper added), whose standard output is read line by line as it
// arrives. The channel is closed when the object goes, which ends a command
// such as `tail -f` on the remote side.
class RemoteCommandStream {
public:
    // Lines longer than `line_limit` bytes are cut there (line_cut()) and
    // the rest of them is skipped. Throws as start_command_channel does.
    RemoteCommandStream(SSHClient& client, const std::string& command,
                        std::size_t line_limit = SOC_ANSWER_LIMIT);
    ~RemoteCommandStream() { close(); }
    RemoteCommandStream(const RemoteCommandStream&) = delete;
    RemoteCommandStream& operator=(const RemoteCommandStream&) = delete;

    // The next line with its line break; a last line without one as it is;
    // "" once the stream has ended. Waits in short steps: throws Interrupted
    // when Ctrl+C is flagged meanwhile, RuntimeError when the channel fails.
    // Standard error is read and dropped, so it never stalls the output.
    std::string read_line();
    // Whether the line read last was cut.
    bool line_cut() const { return cut_; }

    void close() noexcept;

private:
    ssh_session_struct* session_;
    ssh_channel_struct* channel_ = nullptr;
    std::size_t line_limit_;
    std::string pending_;
    bool eof_ = false;
    bool cut_ = false;
    bool skipping_ = false;  // through the end of a line already cut
};

}  // namespace rovial
