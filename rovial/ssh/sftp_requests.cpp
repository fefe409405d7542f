/*
 * Builds SFTP version 3 packets by hand on a libssh channel and picks apart the replies. A request
 * is begun, filled with the add functions and sent: write_packet fills in the length and pushes
 * the whole packet through until_done, and only then is its id added to pending_. take_reply reads
 * a fixed head and then the body, and checks the id against pending_. While any write or read is
 * under way, broken_ is true, so a wait that throws part way leaves the channel marked out of
 * step. wait_deadline and look decide when a wait ends. The free functions decode status, handle
 * and attribute replies.
 */
#include "rovial/ssh/sftp_requests.hpp"

#include <libssh/libssh.h>
#include <libssh/sftp.h>  // for the protocol's numbers: the requests are our own

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "rovial/ssh/manager.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::sftp {

namespace {

// No SFTP packet is bigger at OpenSSH's sftp-server (a listing of 100 names
// included).
constexpr std::uint32_t MAX_REPLY = 256 * 1024;
// Handles are at most 256 bytes long.
constexpr std::size_t MAX_HANDLE = 256;
// The SFTP version spoken here.
constexpr std::uint32_t SFTP_VERSION = 3;

// Names are indexed by status code. Code 2 with detail "gone" gives "No such file (gone)". Code 12
// gives "SFTP error 12".
std::string status_text(std::uint32_t code, std::string_view detail) {
    static constexpr std::array<const char*, 9> names = {
        "OK", "End of file", "No such file", "Permission denied", "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    std::string text = code < names.size() ? names[code] : "SFTP error " + std::to_string(code);
    if (!detail.empty()) text.append(" (").append(detail).append(")");
    return text;
}

// Writes big-endian: k=3 gets the lowest byte, so 0x01020304 becomes 01 02 03 04.
void put_u32(unsigned char* out, std::uint32_t v) {
    for (int k = 3; k >= 0; --k, v >>= 8) out[k] = static_cast<unsigned char>(v);
}

}  // namespace

// The int tag picks the private constructor, which takes the finished text, over this one.
Failure::Failure(std::uint32_t code, std::string_view detail) : Failure(code, status_text(code, detail), 0) {}

// Goes through the private constructor, so the text carries no status name.
Failure Failure::no_answer() { return {SSH_FX_CONNECTION_LOST, "the SoC did not answer in time", 0}; }

Failure unexpected_reply() { return Failure(SSH_FX_BAD_MESSAGE, "unexpected reply from the SFTP server"); }

// Big-endian, the reverse of put_u32.
std::uint32_t ReplyReader::u32() {
    auto bytes = take(4);
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Length-prefixed. The view points into the reply's buffer and lives only as long as that buffer
// does.
std::string_view ReplyReader::string() {
    auto bytes = take(u32());
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Never reads past the reply: an overrun throws before any byte is taken.
std::span<const unsigned char> ReplyReader::take(std::size_t n) {
    if (n > rest_.size()) throw Failure(SSH_FX_BAD_MESSAGE, "short reply from the SFTP server");
    auto bytes = rest_.first(n);
    rest_ = rest_.subspan(n);
    return bytes;
}

// Version 3 fields come in a fixed order, so each field that is present is read even when unused
// (size as two u32 halves, uid and gid, atime). Skipping one would shift every field after it.
Attributes read_attributes(ReplyReader& fields) {
    Attributes attributes;
    const std::uint32_t flags = fields.u32();
    if (flags & SSH_FILEXFER_ATTR_SIZE) fields.u32(), fields.u32();
    if (flags & SSH_FILEXFER_ATTR_UIDGID) fields.u32(), fields.u32();
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) attributes.mode = fields.u32();
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        fields.u32();
        attributes.mtime = fields.u32();
    }
    if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
        // Each pair takes at least 8 bytes of the reply: the count cannot
        // make this loop outlast it.
        for (std::uint32_t count = fields.u32(); count > 0; --count) fields.string(), fields.string();
    }
    return attributes;
}

// 0170000 masks the POSIX file type bits. A reply without permissions is neither a regular file
// nor a directory.
bool is_regular(const Attributes& attributes) { return attributes.mode && (*attributes.mode & 0170000) == 0100000; }
bool is_directory(const Attributes& attributes) { return attributes.mode && (*attributes.mode & 0170000) == 0040000; }

// A constructor that throws runs no destructor, so both catch blocks close the channel themselves.
// Errors derived from std::exception get the "Cannot start SFTP" prefix; anything else is rethrown
// unchanged.
Requests::Requests(ssh_session session) : session_(session) {
    channel_ = start_channel(session_, "Cannot start SFTP", "Cannot start SFTP",
                             [](ssh_channel channel) { return ssh_channel_request_subsystem(channel, "sftp"); });
    try {
        agree_on_version();
    } catch (const std::exception& e) {
        close_channel(channel_);
        throw RuntimeError(fmt::format("Cannot start SFTP: {}", e.what()));
    } catch (...) {
        close_channel(channel_);
        throw;
    }
}

Requests::~Requests() { close_channel(channel_); }

// Drops the deferral held since the first OPEN, so the next OPEN takes a new one.
void Requests::let_signals_in() {
    deferred_.reset();
    file_opened_ = false;
    if (interrupted()) throw Interrupted{};
}

// With a deferral, it asks the deferral whether to let a signal in; otherwise it reads the
// interrupt flag. The first true result fixes give_up_at_ at now plus 3 s, and later calls keep
// it.
bool Requests::stop_requested() {
    if (deferred_ ? !deferred_->let_in() : !interrupted()) return false;
    if (!give_up_at_) give_up_at_ = SteadyClock::now() + CLEAN_UP_TIME;
    return true;
}

// The packet's head is 4 length bytes (filled in by write_packet), the type and a 4-byte id. Ids
// start at 1. The first WRITE ends setting_up_, so replies after it wait without the connect
// deadline.
void Requests::begin(std::uint8_t type) {
    if (type == SSH_FXP_OPEN && !file_opened_) {
        if (!deferred_) deferred_.emplace();
        file_opened_ = true;
    }
    if (type == SSH_FXP_WRITE) setting_up_ = false;
    out_.assign(9, 0);
    out_[4] = type;
    id_ = ++id_counter_;
    put_u32(out_.data() + 5, id_);
}

void Requests::add_u32(std::uint32_t v) {
    std::size_t at = out_.size();
    out_.resize(at + 4);
    put_u32(out_.data() + at, v);
}

// High half first, as SFTP's uint64 is big-endian.
void Requests::add_u64(std::uint64_t v) {
    add_u32(static_cast<std::uint32_t>(v >> 32));
    add_u32(static_cast<std::uint32_t>(v));
}

void Requests::add_string(std::string_view text) {
    add_u32(static_cast<std::uint32_t>(text.size()));
    out_.insert(out_.end(), text.begin(), text.end());
}

// The id is recorded only after the write succeeded, so pending_ never holds a request that did
// not leave.
void Requests::send() {
    write_packet();
    pending_.push_back(id_);
}

Requests::Reply Requests::ask(std::uint8_t type, std::string_view text) {
    begin(type);
    add_string(text);
    send();
    return take_reply();
}

std::uint32_t Requests::window() const { return ssh_channel_window_size(channel_); }

// The head is length, type and id. The length counts type, id and body, so a length of 14 leaves a
// 5-byte body. Checking for less than 5 first keeps length - 5 from wrapping. An oversize length
// marks the channel broken because its body cannot be skipped. An unknown id is thrown only after
// its body was read, so the channel stays in step.
Requests::Reply Requests::take_reply() {
    if (broken_) throw Failure(SSH_FX_CONNECTION_LOST, "the SFTP channel is out of step");
    const auto deadline = wait_deadline();
    unsigned char head[4 + 1 + 4];
    read_all(head, sizeof head, deadline);
    ReplyReader fields({head, sizeof head});
    std::uint32_t length = fields.u32();
    if (length < 5 || length - 5 > MAX_REPLY) {
        broken_ = true;
        throw unexpected_reply();
    }
    Reply reply;
    reply.type = fields.u8();
    reply.id = fields.u32();
    reply.body.resize(length - 5);
    read_all(reply.body.data(), reply.body.size(), deadline);
    auto it = std::find(pending_.begin(), pending_.end(), reply.id);
    if (it == pending_.end()) throw unexpected_reply();
    pending_.erase(it);
    return reply;
}

// Each call outside clean-up takes a fresh connect_deadline, so every wait gets its own 30 s while
// the upload is set up.
std::optional<SteadyClock::time_point> Requests::wait_deadline() const {
    if (clean_up_until_) return clean_up_until_;
    if (setting_up_) return connect_deadline();
    return std::nullopt;
}

// Fixed once: later calls keep the first deadline.
void Requests::start_clean_up() {
    if (!clean_up_until_) clean_up_until_ = connect_deadline();
}

// stop_requested is called for its side effect: it sets give_up_at_ once a signal came.
bool Requests::clean_up_time_left() {
    stop_requested();
    const auto now = SteadyClock::now();
    return (!clean_up_until_ || now < *clean_up_until_) && (!give_up_at_ || now < *give_up_at_);
}

// INIT and VERSION carry no request id, so the head here is 5 bytes and the body is length - 1
// bytes. It holds the version and then name/data pairs until the reply ends; a half pair throws as
// a short reply.
void Requests::agree_on_version() {
    out_.assign(4 + 1 + 4, 0);
    out_[4] = SSH_FXP_INIT;
    put_u32(out_.data() + 5, SFTP_VERSION);
    write_packet();
    const auto deadline = wait_deadline();
    unsigned char head[4 + 1];
    read_all(head, sizeof head, deadline);
    ReplyReader fields({head, sizeof head});
    const std::uint32_t length = fields.u32();
    if (length < 5 || length - 1 > MAX_REPLY || fields.u8() != SSH_FXP_VERSION) throw unexpected_reply();
    std::vector<unsigned char> body(length - 1);
    read_all(body.data(), body.size(), deadline);
    ReplyReader version(body);
    if (const std::uint32_t spoken = version.u32(); spoken < SFTP_VERSION)
        throw RuntimeError(fmt::format("the SoC's SFTP server speaks version {} only", spoken));
    while (!version.empty()) {
        const std::string_view name = version.string();
        const std::string_view data = version.string();
        if (name == "posix-rename@openssh.com" && data == "1") posix_rename_ = true;
    }
}

void Requests::write_packet() {
    if (broken_) throw Failure(SSH_FX_CONNECTION_LOST, "the SFTP channel is out of step");
    // The length field excludes its own 4 bytes.
    put_u32(out_.data(), static_cast<std::uint32_t>(out_.size() - 4));
    const auto deadline = wait_deadline();
    std::size_t done = 0;
    // Out of step until the whole request has left: a wait that ends part
    // way leaves it so.
    broken_ = true;
    // Whole, where the window allows: the request leaves as one channel
    // packet.
    const int rc = until_done(
        session_, SSH_AGAIN,
        [&] {
            // Partial writes add up in done; SSH_AGAIN asks until_done for another step.
            const int n = ssh_channel_write(channel_, out_.data() + done,
                                            static_cast<std::uint32_t>(out_.size() - done));
            if (n < 0) return SSH_ERROR;
            done += static_cast<std::size_t>(n);
            return done == out_.size() ? SSH_OK : SSH_AGAIN;
        },
        [&] { look(deadline); });
    if (rc != SSH_OK) connection_lost();
    broken_ = false;
}

void Requests::read_all(unsigned char* p, std::size_t size, std::optional<SteadyClock::time_point> deadline) {
    // Returns at once, leaving broken_ untouched.
    if (size == 0) return;
    broken_ = true;
    const int rc = until_done(
        session_, SSH_AGAIN,
        [&] {
            const int n = ssh_channel_read_nonblocking(channel_, p, static_cast<std::uint32_t>(size), 0);
            // Zero bytes on an open channel just means no data yet; on a closed one, the data will
            // never come.
            if (n < 0 || (n == 0 && ssh_channel_is_closed(channel_))) return SSH_ERROR;
            p += n;
            size -= static_cast<std::size_t>(n);
            return size == 0 ? SSH_OK : SSH_AGAIN;
        },
        [&] { look(deadline); });
    if (rc != SSH_OK) connection_lost();
    broken_ = false;
}

// Once a signal is in: before any file was opened it ends the wait at once; after that, the SoC
// has until give_up_at_. Without a signal, only the wait's own deadline applies.
void Requests::look(std::optional<SteadyClock::time_point> deadline) {
    if (stop_requested()) {
        // Before the first temporary file there is nothing to remove.
        if (!file_opened_) throw Interrupted{};
        if (SteadyClock::now() >= *give_up_at_) throw Failure::no_answer();
    } else if (deadline && SteadyClock::now() >= *deadline) {
        throw Failure::no_answer();
    }
}

void Requests::connection_lost() {
    const char* detail = ssh_get_error(session_);
    // Falls back to a fixed text when libssh gives no text or an empty one.
    throw Failure(SSH_FX_CONNECTION_LOST, detail && *detail ? detail : "the SFTP channel was closed");
}

// Any other reply type here breaks the protocol's order.
std::optional<Failure> status_failure(const Reply& reply) {
    if (reply.type != SSH_FXP_STATUS) throw unexpected_reply();
    ReplyReader fields(reply.body);
    std::uint32_t code = fields.u32();
    if (code == SSH_FX_OK) return std::nullopt;
    // The message field may be absent, so an empty reply tail gives an empty detail.
    std::string_view message = fields.empty() ? std::string_view() : fields.string();
    // Kept as the SoC's other answers are, on one line; no NUL reaches a
    // C string that would end the line there.
    return Failure(code, fmt::format("SFTP server: {}", printable_text(bounded_soc_answer(message))));
}

std::string handle_of(const Reply& reply) {
    // A status of OK goes on to the type check and is thrown as unexpected, since an open must
    // answer with a handle.
    if (reply.type == SSH_FXP_STATUS) {
        if (auto failure = status_failure(reply)) throw *failure;
    }
    if (reply.type != SSH_FXP_HANDLE) throw unexpected_reply();
    std::string handle(ReplyReader(reply.body).string());
    if (handle.size() > MAX_HANDLE) throw Failure(SSH_FX_BAD_MESSAGE, "file handle too long");
    return handle;
}

std::optional<std::uint32_t> regular_file_mode(const Reply& reply) {
    if (reply.type != SSH_FXP_ATTRS) return std::nullopt;
    ReplyReader fields(reply.body);
    const Attributes attributes = read_attributes(fields);
    if (!is_regular(attributes)) return std::nullopt;
    // 07777 keeps the permission bits together with setuid, setgid and sticky.
    return *attributes.mode & 07777;
}

// The caller has already begun and filled the request.
std::optional<Failure> status_request(Requests& requests) {
    requests.send();
    return status_failure(requests.take_reply());
}

}  // namespace rovial::sftp
