#pragma once

// rovial's C++ side of the Zenoh shim: sessions, subscribers, outgoing
// queries whose replies are polled, and, for stand-ins of the robot server,
// put and queryables. Every object owns what it declared and releases it
// when it ends; nothing here is static or global.
//
// Callbacks run on Zenoh's own threads, possibly several at once. They must
// be quick, never block, and touch only atomics or lock-protected state that
// they own (capture a shared_ptr to it). An exception leaving a callback is
// dropped. Never undeclare or close from inside a callback.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovial/errors.hpp"

struct rz_subscriber;
struct rz_queryable;
struct rz_get;
struct rz_query;

namespace rovial::zenoh {

// A failure reported by the Zenoh library; what() is the library's text.
class Error : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// A configuration file the library refuses (a field it does not know, a
// value of another type, broken syntax): it reads the same at every try.
// The text names the file and the line in one line.
class ConfigRefused : public Error {
public:
    using Error::Error;
};

using Bytes = std::span<const std::uint8_t>;

// Views into a sample, valid during the callback only.
struct SampleView {
    std::string_view key;
    Bytes payload;
};

using SampleCallback = std::function<void(const SampleView&)>;

class Session;

namespace detail {

// A subscriber or queryable: the library's handle and the callback it calls.
// Undeclared when destroyed.
template <typename Raw, typename Callback>
class Declaration {
public:
    Declaration() = default;
    Declaration(Declaration&& other) noexcept;
    Declaration& operator=(Declaration&& other) noexcept;
    ~Declaration();

    // When it returns no call of the callback is running or will start, and
    // the callback has been destroyed, even when it throws Error for a
    // failure the library reported.
    void undeclare();
    explicit operator bool() const { return raw_ != nullptr; }

private:
    friend class rovial::zenoh::Session;
    void drop() noexcept;
    Raw* raw_ = nullptr;
    std::unique_ptr<Callback> callback_;
};

}  // namespace detail

using Subscriber = detail::Declaration<rz_subscriber, SampleCallback>;

// One reply to an outgoing query, as views into what the library holds:
// they stay valid until the next poll of that query or its end. Nothing of
// a reply is copied here: copy what you keep.
struct Reply {
    bool is_error = false;   // an error reply: `payload` holds its text
    bool too_large = false;  // over the query's bound: let go unread, `size` tells its size
    std::string_view key;    // empty for an error reply and one too large
    Bytes payload;           // empty for one too large
    std::size_t size = 0;    // the payload's size, also of one too large
    std::string_view payload_text() const { return {reinterpret_cast<const char*>(payload.data()), payload.size()}; }
};

// An outgoing query (target all, no consolidation). A query that times out
// ends with one more error reply whose payload is "Timeout".
class Get {
public:
    Get() = default;
    Get(Get&& other) noexcept;
    Get& operator=(Get&& other) noexcept;
    ~Get();

    enum class Poll { pending, reply, end };
    // Waits at most `wait` for the next reply; fills `out` on Poll::reply.
    // The views of the reply before go.
    Poll poll(std::chrono::milliseconds wait, Reply& out);
    // The next reply, or nullopt once the query is complete; the views of
    // the reply before go. Waits in slices of `poll_interval` and throws
    // Interrupted when Ctrl+C was pressed.
    std::optional<Reply> next(std::chrono::milliseconds poll_interval = std::chrono::milliseconds(100));

private:
    friend class Session;
    rz_get* raw_ = nullptr;
};

// A query kept beyond its callback, to answer later from any thread, or
// never: its querier then waits for its time-out. Releasing it tells the
// querier that this queryable has finished.
class HeldQuery {
public:
    HeldQuery() = default;
    HeldQuery(HeldQuery&& other) noexcept;
    HeldQuery& operator=(HeldQuery&& other) noexcept;
    ~HeldQuery();
    void reply(Bytes payload) const;
    void reply_err(std::string_view text) const;

private:
    friend class Query;
    rz_query* raw_ = nullptr;
};

// An incoming query, lent to a queryable callback for the call only.
class Query {
public:
    std::string_view key() const { return key_; }
    // nullopt when the query carries no payload at all.
    std::optional<Bytes> payload() const { return payload_; }
    // A sample reply; without `key` it goes out on the query's own key
    // expression. Throws Error.
    void reply(Bytes payload, std::optional<std::string_view> key = std::nullopt) const;
    void reply(std::string_view text) const;
    void reply_err(std::string_view text) const;
    // Keeps the query beyond the callback. Throws Error.
    HeldQuery hold() const;

private:
    friend struct QueryAccess;
    Query(rz_query* raw, std::string_view key, std::optional<Bytes> payload)
        : raw_(raw), key_(key), payload_(payload) {}
    rz_query* raw_;
    std::string_view key_;
    std::optional<Bytes> payload_;
};

// When the callback returns without replying, the querier learns that this
// queryable has finished.
using QueryCallback = std::function<void(const Query&)>;

using Queryable = detail::Declaration<rz_queryable, QueryCallback>;

// An open Zenoh session. Copies share the one session; the last copy to go
// closes it (blocking) if nobody did.
class Session {
public:
    // Opens a session from the configuration file (the parser follows its
    // extension: .json5, .json, .yaml), or from the library's default
    // configuration (peer, multicast scouting on) without one. In peer mode
    // with multicast scouting this takes the scouting delay. Throws Error,
    // also when the process is short of the descriptors or threads a session
    // needs ("Cannot open a Zenoh session: too few ..."); the soft descriptor
    // limit is first raised toward the hard one as far as needed.
    static Session open(const std::optional<std::filesystem::path>& config_path);

    // Loads the configuration file as open() would, without opening a
    // session. Throws Error when it cannot be loaded, ConfigRefused when the
    // library refuses what it holds (open() too).
    static void check_config(const std::filesystem::path& config_path);

    // Closes the session and waits for the close (the library gives up after
    // about 10 s with an error containing "close operation timed out").
    // Subscribers left to the session are undeclared afterwards. Closing
    // again does nothing. Throws Error.
    void close() const;

    // Number of Zenoh nodes this session is connected to now.
    int connected_count() const;

    void put(std::string_view key, Bytes payload) const;
    void put(std::string_view key, std::string_view text) const;

    // Throws Error when the library refuses the subscription.
    [[nodiscard]] Subscriber subscribe(std::string_view key, SampleCallback callback) const;
    // A subscription that lasts until the session closes; the callback is
    // released after the close, so it must own everything it touches.
    void subscribe_until_close(std::string_view key, SampleCallback callback) const;

    // Sends a query with an optional payload and a time-out, without
    // waiting for the payload to go out: a failure to send it is thrown by
    // Get::next. A reply whose payload is over `max_reply_payload` bytes is
    // let go as it arrives, unread, and comes as `too_large`.
    [[nodiscard]] Get get(std::string_view key, std::optional<Bytes> payload, std::chrono::milliseconds timeout,
                          std::size_t max_reply_payload) const;

    [[nodiscard]] Queryable declare_queryable(std::string_view key, QueryCallback callback) const;

private:
    struct Handle;
    explicit Session(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<Handle> handle_;
};

// A close left running on a background thread after its time-out: the
// process must then end with std::_Exit, since Zenoh cannot run during the
// process's own exit.
void note_abandoned_close();
bool close_abandoned();

}  // namespace rovial::zenoh
