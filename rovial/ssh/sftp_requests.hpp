#pragma once

// The SFTP request layer of the copies to the SoC, for the sources of this
// folder alone: packets of our own on an SFTP channel, many in flight at
// once, and the fields of their replies. What a copy does with them is
// upload.cpp's.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/ssh/session_wait.hpp"
#include "rovial/sys/interrupt.hpp"

// libssh stays inside the SSH sources.
struct ssh_session_struct;
struct ssh_channel_struct;

namespace rovial::sftp {

// Time the SoC gets, once the run was interrupted, to close and remove the
// temporary file before the run ends without.
inline constexpr auto CLEAN_UP_TIME = std::chrono::seconds(3);

// The longest name of one entry that a file system holds (NAME_MAX).
inline constexpr std::size_t MAX_NAME = 255;

// A request or reply cannot be carried out; the text says why, without
// naming the file: "Failure (SFTP server: ...)", an SFTP status code by its
// name and what the server or the SSH connection said about it.
class Failure : public RuntimeError {
public:
    Failure(std::uint32_t code, std::string_view detail);
    // The SoC gave no answer in the time it had.
    static Failure no_answer();
    std::uint32_t code;

private:
    Failure(std::uint32_t code, const std::string& text, int) : RuntimeError(text), code(code) {}
};

// A reply out of the protocol's shape or order.
Failure unexpected_reply();

// The fields of one reply, read front to back; a field that runs past the
// reply is a Failure ("short reply").
class ReplyReader {
public:
    explicit ReplyReader(std::span<const unsigned char> body) : rest_(body) {}

    std::uint8_t u8() { return take(1)[0]; }
    std::uint32_t u32();
    std::string_view string();
    bool empty() const { return rest_.empty(); }

private:
    std::span<const unsigned char> take(std::size_t n);
    std::span<const unsigned char> rest_;
};

// What the upload needs of a file's attributes.
struct Attributes {
    std::optional<std::uint32_t> mode;   // type and permission bits
    std::optional<std::uint32_t> mtime;  // seconds since 1970 by the SoC's clock
};

Attributes read_attributes(ReplyReader& fields);

bool is_regular(const Attributes& attributes);
bool is_directory(const Attributes& attributes);

// Requests on an SFTP channel of our own, many in flight at once: libssh
// 0.10's SFTP calls wait for each reply before the next request leaves, and
// inside, without end and deaf to Ctrl+C, for a SoC that went silent. Every
// wait here goes through until_done. While the upload is being set up, up to
// the first byte of data, each wait for a reply ends after the connect
// time-out. Until a temporary file is opened a signal ends a wait at once;
// from then on signals wait on this thread until a look lets them in
// (libssh drops the whole connection when a signal cuts its wait short), so
// the connection survives them and the file is removed before the run ends.
class Requests {
public:
    struct Reply {
        std::uint8_t type = 0;
        std::uint32_t id = 0;  // of the request it answers
        std::vector<unsigned char> body;  // what follows the id
    };

    // Opens the SFTP subsystem on a new channel of `session` and agrees on
    // the version. Throws RuntimeError("Cannot start SFTP: ...") when that
    // fails or the SoC does not answer within the connect time-out.
    explicit Requests(ssh_session_struct* session);
    ~Requests();
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    // With nothing in flight and no temporary file open: a signal ends a
    // wait at once again, until the next file is opened. Throws Interrupted
    // when one came meanwhile.
    void let_signals_in();

    // Whether the SoC's server renames over an existing file
    // (posix-rename@openssh.com).
    bool posix_rename() const { return posix_rename_; }

    // True once a signal came: from then on the SoC has CLEAN_UP_TIME to
    // answer, after which a wait fails as a lost connection.
    bool stop_requested();

    // A new request of `type`, filled by the add functions and sent by send().
    void begin(std::uint8_t type);
    void add_u32(std::uint32_t v);
    void add_u64(std::uint64_t v);
    void add_string(std::string_view text);
    void send();

    // A request of `type` whose one field is `text`, and its reply, with
    // nothing else in flight.
    Reply ask(std::uint8_t type, std::string_view text);

    // Requests sent whose replies are still to be taken.
    std::size_t pending() const { return pending_.size(); }
    // Bytes the SoC takes before a write has to wait.
    std::uint32_t window() const;
    // The id of the request begun last.
    std::uint32_t id() const { return id_; }

    // The next reply, to any pending request: the server may answer in any
    // order. A reply to no pending request is read whole, so the channel
    // stays in step, and thrown as unexpected_reply().
    Reply take_reply();

    // False once the channel is out of step or gone: it was lost or closed,
    // a reply was out of shape, or a wait ended (a signal, no answer in
    // time) part way through a request or reply. No request leaves then.
    bool usable() const { return !broken_; }

    // From now on the requests are the clean-up after a failure or a
    // signal: together they get the connect time-out, as a step of setting
    // up would, or CLEAN_UP_TIME from a signal, whichever ends first.
    void start_clean_up();
    // Whether the clean-up has time left (a signal that came is let in).
    bool clean_up_time_left();

private:
    std::optional<SteadyClock::time_point> wait_deadline() const;
    // INIT, answered by VERSION with the server's extensions.
    void agree_on_version();
    void write_packet();
    void read_all(unsigned char* p, std::size_t size, std::optional<SteadyClock::time_point> deadline);
    // Between two steps of a wait for the SoC.
    void look(std::optional<SteadyClock::time_point> deadline);
    [[noreturn]] void connection_lost();

    ssh_session_struct* session_;
    ssh_channel_struct* channel_ = nullptr;
    std::optional<DeferredSignals> deferred_;
    bool posix_rename_ = false;
    bool setting_up_ = true;
    std::optional<SteadyClock::time_point> clean_up_until_;
    bool file_opened_ = false;
    bool broken_ = false;
    std::optional<SteadyClock::time_point> give_up_at_;
    std::uint32_t id_counter_ = 0;
    std::uint32_t id_ = 0;
    std::vector<unsigned char> out_;
    std::deque<std::uint32_t> pending_;
};

using Reply = Requests::Reply;

// A status reply as a failure, or nothing for SSH_FX_OK.
std::optional<Failure> status_failure(const Reply& reply);

// The handle of an open request's reply.
std::string handle_of(const Reply& reply);

// The permission bits of a regular file from a stat request's reply; none
// for anything else, a missing file included.
std::optional<std::uint32_t> regular_file_mode(const Reply& reply);

// A request whose reply is a status; the failure it reports, if any.
std::optional<Failure> status_request(Requests& requests);

}  // namespace rovial::sftp
