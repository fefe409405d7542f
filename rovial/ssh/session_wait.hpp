#pragma once

// Waits for the SoC, for the sources of this folder alone. libssh's own waits
// look at no interrupt flag and run to the session's time-out however often a
// signal cuts them short, some of them without any end; so every libssh call
// that may wait for the SoC runs through until_done, in non-blocking steps.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// libssh stays inside the SSH sources.
struct ssh_session_struct;
struct ssh_channel_struct;

namespace rovial {

using SteadyClock = std::chrono::steady_clock;

// What one step of setting up may take: connecting and logging in together,
// opening a channel and starting a command or SFTP on it, each request that
// looks up the destination of a copy.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};

// Now plus CONNECT_TIMEOUT.
SteadyClock::time_point connect_deadline();

// Runs `step`, a libssh call on `session` that would block, in non-blocking
// steps until it answers anything but `again`, and returns that answer.
// Between two steps it waits a short slice for the session's socket (to be
// readable, or writable while libssh holds output), then calls `look`, which
// ends the wait by throwing. The session's blocking mode is as before
// afterwards.
int until_done(ssh_session_struct* session, int again, const std::function<int()>& step,
               const std::function<void()>& look);

// until_done that throws Interrupted as soon as SIGINT, SIGTERM or SIGHUP is
// flagged, before or after any step (libssh reports a wait that a signal cut
// short as an error), and RuntimeError(`timeout_text`) once `deadline` has
// passed; without a deadline it waits for as long as the SoC takes.
int until_done(ssh_session_struct* session, int again, const std::function<int()>& step,
               std::optional<SteadyClock::time_point> deadline = std::nullopt, const std::string& timeout_text = {});

// A new session channel on `session` with `request` (an exec or a subsystem
// request) made on it; the caller closes it with close_channel. Throws
// RuntimeError("{open_failure}: ...") when the channel cannot be opened,
// RuntimeError("{request_failure}: ...") when the request is refused, also
// when the SoC does not answer both within the connect time-out, and
// Interrupted as soon as SIGINT, SIGTERM or SIGHUP is flagged.
ssh_channel_struct* start_channel(ssh_session_struct* session, const std::string& open_failure,
                                  const std::string& request_failure,
                                  const std::function<int(ssh_channel_struct*)>& request);

// Closes and frees `channel` without waiting: what the socket does not take
// at once leaves with the connection, or not at all.
void close_channel(ssh_channel_struct* channel) noexcept;

}  // namespace rovial
