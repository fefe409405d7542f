#include "rovial/ssh/session_wait.hpp"

#include <libssh/libssh.h>
#include <poll.h>

#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"

namespace rovial {

namespace {

// How long one wait for the SoC may take between two looks.
constexpr int SLICE_MILLISECONDS = 20;

// The session in non-blocking mode while alive, then as it was.
class NonBlocking {
public:
    explicit NonBlocking(ssh_session session) : session_(session), was_blocking_(ssh_is_blocking(session)) {
        ssh_set_blocking(session_, 0);
    }
    ~NonBlocking() { ssh_set_blocking(session_, was_blocking_); }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    ssh_session session_;
    int was_blocking_;
};

}  // namespace

SteadyClock::time_point connect_deadline() { return SteadyClock::now() + CONNECT_TIMEOUT; }

int until_done(ssh_session session, int again, const std::function<int()>& step, const std::function<void()>& look) {
    NonBlocking non_blocking(session);
    for (;;) {
        const int rc = step();
        if (rc != again) return rc;
        look();
        pollfd pfd{ssh_get_fd(session), POLLIN, 0};
        // Output libssh could not hand to the socket leaves at the next step.
        if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) pfd.events |= POLLOUT;
        if (pfd.fd >= 0)
            ::poll(&pfd, 1, SLICE_MILLISECONDS);
        else
            sleep_interruptible(std::chrono::milliseconds(SLICE_MILLISECONDS));
    }
}

int until_done(ssh_session session, int again, const std::function<int()>& step,
               std::optional<SteadyClock::time_point> deadline, const std::string& timeout_text) {
    if (interrupted()) throw Interrupted{};
    const int rc = until_done(session, again, step, [&] {
        if (interrupted()) throw Interrupted{};
        if (deadline && SteadyClock::now() >= *deadline) throw RuntimeError(timeout_text);
    });
    // The signal may land on another thread, or cut a wait of libssh's short.
    if (interrupted()) throw Interrupted{};
    return rc;
}

void close_channel(ssh_channel channel) noexcept {
    if (!channel) return;
    NonBlocking non_blocking(ssh_channel_get_session(channel));
    if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
    ssh_channel_free(channel);
}

}  // namespace rovial
