#include "rovial/zenoh/session.hpp"

#include <fmt/format.h>
#include <rovial_zenoh.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::zenoh {

namespace {

// ---- the library's own words ----------------------------------------------------
//
// The library's errors carry its internals: where in its sources each one
// was made (" at /root/.cargo/registry/src/.../tcp.rs:61."), the system's
// error number (" (os error 98)"), and the causes of an endpoint it could
// not take as a debug list, each naming the address again:
//   Can not create a new TCP listener bound to tcp/127.0.0.1:7447: [127.0.0.1:7447: Address already in use (os error 98) at /.../tcp.rs:61.]
// Shown as the sentences alone:
//   Can not create a new TCP listener bound to tcp/127.0.0.1:7447: Address already in use

bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void drop_source_places(std::string& text) {
    for (std::size_t at = text.find(" at "); at != std::string::npos; at = text.find(" at ", at + 1)) {
        const std::size_t end = std::min(text.find_first_of(" \t\n\"]", at + 4), text.size());
        std::string_view place = std::string_view(text).substr(at + 4, end - at - 4);
        if (!place.ends_with('.')) continue;
        place.remove_suffix(1);
        const std::size_t line = place.rfind(".rs:");
        if (line != std::string_view::npos && is_digits(place.substr(line + 4))) text.erase(at, end - at);
    }
}

void drop_error_numbers(std::string& text) {
    constexpr std::string_view OS_ERROR = " (os error ";
    for (std::size_t at = text.find(OS_ERROR); at != std::string::npos; at = text.find(OS_ERROR, at + 1)) {
        const std::size_t close = text.find(')', at);
        if (close != std::string::npos && is_digits(std::string_view(text).substr(at + OS_ERROR.size(),
                                                                                  close - at - OS_ERROR.size())))
            text.erase(at, close + 1 - at);
    }
}

// "...bound to tcp/ADDR: [ADDR: cause]" as "...bound to tcp/ADDR: cause".
void unwrap_cause_list(std::string& text) {
    if (!text.ends_with(']')) return;
    // The "[" that the last "]" closes (an IPv6 address holds brackets too).
    std::size_t depth = 0, open = text.size();
    while (open-- > 0) {
        if (text[open] == ']') ++depth;
        if (text[open] == '[' && --depth == 0) break;
    }
    if (open == std::string::npos || open < 2 || text.compare(open - 2, 2, ": ") != 0) return;
    std::string outer = text.substr(0, open - 2);
    std::string inner = text.substr(open + 1, text.size() - open - 2);
    if (const std::size_t named = inner.find(": "); named != std::string::npos && named > 0 &&
                                                    inner.find(' ') == named + 1 &&
                                                    outer.ends_with("/" + inner.substr(0, named)))
        inner.erase(0, named + 2);
    text = outer + ": " + inner;
}

std::string last_error() {
    std::string text = rz_last_error();
    drop_source_places(text);
    drop_error_numbers(text);
    unwrap_cause_list(text);
    return text;
}

[[noreturn]] void fail() { throw Error(last_error()); }

const char* const CANNOT_OPEN = "Cannot open a Zenoh session: ";

// ---- a configuration the library refuses ----------------------------------------
//
// The library says what it refuses in a configuration file in its readers'
// own forms, with their escapes and text of the file in them:
//   JSON error: Message { msg: "unknown field `x`, expected one of `a`, ...", location: Some(Location { line: 6, column: 5 }) }
//   YAML error: Error("unknown field `x`, expected one of `a`, ...", line: 6, column: 5)
//    --> 6:5\n  |\n6 | <the line>\n  |     ^---\n  |\n  = expected null
// Shown instead as the line and what is wrong, without the list of every
// field there is, and a reason of the file's text cut at a bound. What it
// refuses of the whole file comes without a line: empty, not UTF-8, a name
// whose ending it does not read, or values its checks refuse, said with a
// dump of every setting, which is left out.

constexpr std::size_t MAX_REASON = 200;
// What is read of a quoted reason: enough for the cut and the bound.
constexpr std::size_t MAX_REASON_READ = 4096;

struct Refusal {
    std::optional<unsigned long> line;
    std::string reason;
};

// The decimal number at the start of `text`, if any.
std::optional<unsigned long> number_at(std::string_view text) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + std::min<std::size_t>(text.size(), 19), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// The quoted text at `at` (just past its opening quote) in the reader's
// escapes: \" and \\ read as the characters, every other escape stays as
// written, so the text stays on one line. `at` ends past the closing quote.
std::optional<std::string> quoted_text(std::string_view text, std::size_t& at) {
    std::string out;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return out;
        }
        if (c == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) c = text[++at];
        if (out.size() < MAX_REASON_READ) out += c;
    }
    return std::nullopt;
}

std::optional<Refusal> refusal_in(std::string_view text) {
    Refusal refusal;
    if (text == "Empty config file") {
        refusal.reason = "empty";
    } else if (text == "stream did not contain valid UTF-8") {
        refusal.reason = "not UTF-8 text";
    } else if (text.starts_with("Invalid configuration: ")) {
        refusal.reason = "a value that Zenoh's checks refuse";
    } else if (text.starts_with("Unsupported file type")) {
        refusal.reason = std::string(text.substr(0, MAX_REASON_READ));
    } else if (text.starts_with(" --> ")) {
        // Broken syntax: the line, then the reader's last word on it.
        refusal.line = number_at(text.substr(5));
        const std::size_t said = text.rfind("\n  = ");
        if (!refusal.line || said == std::string_view::npos) return std::nullopt;
        const std::string_view last = text.substr(said + 5);
        refusal.reason = std::string(last.substr(0, std::min(last.find('\n'), MAX_REASON_READ)));
    } else {
        std::size_t at = std::string_view::npos;
        for (std::string_view start : {"JSON error: Message { msg: \"", "YAML error: Error(\""})
            if (text.starts_with(start)) at = start.size();
        if (at == std::string_view::npos) return std::nullopt;
        auto reason = quoted_text(text, at);
        if (!reason) return std::nullopt;
        refusal.reason = std::move(*reason);
        if (const std::size_t line = text.find("line: ", at); line != std::string_view::npos)
            refusal.line = number_at(text.substr(line + 6));
    }
    if (const std::size_t list = refusal.reason.find(", expected one of "); list != std::string::npos)
        refusal.reason.resize(list);
    if (refusal.reason.size() > MAX_REASON)
        refusal.reason = refusal.reason.substr(0, utf8_prefix_length(refusal.reason, MAX_REASON)) + "…";
    return refusal;
}

// Throws the shim's last error for loading `config_path`: ConfigRefused,
// one line with the way to a current file, when the library refused what it
// holds, else an Error that starts with `step`.
[[noreturn]] void fail_config(const std::filesystem::path& config_path, std::string_view step = {}) {
    std::string error = last_error();
    if (std::optional<Refusal> refusal = refusal_in(error))
        throw ConfigRefused(fmt::format("Zenoh configuration {}{}: {}; `rovial cfg gen` writes a current configuration",
                                        config_path.string(),
                                        refusal->line ? fmt::format(", line {}", *refusal->line) : "",
                                        refusal->reason));
    throw Error(std::string(step) + error);
}

// Set while a shim callback runs on this thread: undeclaring or closing from
// there would wait for the very call that asks.
thread_local int t_callback_depth = 0;

struct CallbackDepth {
    CallbackDepth() { ++t_callback_depth; }
    ~CallbackDepth() { --t_callback_depth; }
};

void refuse_inside_callback(const char* what) {
    if (t_callback_depth > 0) throw Error(std::string("cannot ") + what + " from inside a callback");
}

int undeclare_raw(rz_subscriber_t* raw) { return rz_subscriber_undeclare(raw); }
int undeclare_raw(rz_queryable_t* raw) { return rz_queryable_undeclare(raw); }

Bytes bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

std::string_view text_of(const char* data, std::size_t size) { return {data, size}; }

Bytes bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

void on_sample(void* ctx, const rz_sample_t* sample) noexcept {
    CallbackDepth depth;
    try {
        (*static_cast<SampleCallback*>(ctx))(
            SampleView{text_of(sample->key, sample->key_len), bytes_of(sample->payload, sample->payload_len)});
    } catch (...) {
        // Nothing may unwind into Zenoh's threads.
    }
}

std::atomic<bool> g_close_abandoned{false};

// The library reads the configuration file itself, whatever it is: only a
// regular file of a sane size goes to it (a device would be read forever).
constexpr std::size_t MAX_CONFIG_SIZE = 1024 * 1024;

void require_config_file(const std::filesystem::path& path) {
    try {
        (void)read_regular_file(path, MAX_CONFIG_SIZE);
    } catch (const std::exception& e) {
        throw Error(error_text(e));
    }
}

// ---- resources a session needs ---------------------------------------------------
//
// zenoh starts its runtimes (five, about three descriptors and one or two
// threads each) with the first session of the process, then opens sockets.
// The shim turns a refusal inside zenoh into an error, but one in zenoh's
// own terms; checked here first, the error says what is short.

constexpr rlim_t SESSION_DESCRIPTORS = 32;
constexpr int RUNTIME_THREADS = 8;

// Set once a session opened: zenoh's runtimes, and their threads, then stay
// for the life of the process.
std::atomic<bool> g_runtimes_started{false};

// Descriptors open below `limit`, the numbers new ones compete for; nullopt
// when /proc cannot tell, and `limit` when not even the count can open one.
std::optional<rlim_t> descriptors_in_use(rlim_t limit) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        if (errno == EMFILE || errno == ENFILE) return limit;
        return std::nullopt;
    }
    const int own = dirfd(dir);
    rlim_t used = 0;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        errno = 0;
        const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || errno != 0) continue;  // "." and ".."
        if (fd != static_cast<unsigned long>(own) && fd < limit) ++used;
    }
    closedir(dir);
    return used;
}

// Raises the soft limit as far as the session needs, when the hard limit
// lets it; refuses when the descriptors would still be too few.
void require_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const std::optional<rlim_t> used = descriptors_in_use(limit.rlim_cur);
    if (!used || *used + SESSION_DESCRIPTORS <= limit.rlim_cur) return;
    const rlim_t wanted = *used + SESSION_DESCRIPTORS;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted) {
        rlimit raised{wanted, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    throw Error(fmt::format("{}too few file descriptors (limit {})", CANNOT_OPEN, limit.rlim_cur));
}

// Starts the threads zenoh's runtimes will take, all at once, then lets
// them end: a refusal here is one clear error instead of one deep inside
// zenoh.
void require_threads() {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::vector<std::thread> probes;
    std::error_code refused;
    probes.reserve(RUNTIME_THREADS);  // a started thread must never be lost to a failed growth
    try {
        for (int i = 0; i < RUNTIME_THREADS; ++i)
            probes.emplace_back([&] {
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return done; });
            });
    } catch (const std::system_error& e) {
        refused = e.code();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
    for (auto& probe : probes) probe.join();
    if (!refused) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        throw Error(fmt::format("{}too few threads (limit {})", CANNOT_OPEN, limit.rlim_cur));
    throw Error(fmt::format("{}too few threads ({})", CANNOT_OPEN, refused.message()));
}

}  // namespace

struct QueryAccess {
    static Query make(rz_query_t* raw, const rz_sample_t* request) {
        std::optional<Bytes> payload;
        if (request->payload) payload = bytes_of(request->payload, request->payload_len);
        return Query(raw, text_of(request->key, request->key_len), payload);
    }
};

namespace {

void on_query(void* ctx, rz_query_t* query, const rz_sample_t* request) noexcept {
    CallbackDepth depth;
    try {
        (*static_cast<QueryCallback*>(ctx))(QueryAccess::make(query, request));
    } catch (...) {
    }
}

}  // namespace

void note_abandoned_close() { g_close_abandoned = true; }
bool close_abandoned() { return g_close_abandoned; }

// ---- subscribers and queryables ------------------------------------------------

namespace detail {

template <typename Raw, typename Callback>
Declaration<Raw, Callback>::Declaration(Declaration&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)), callback_(std::move(other.callback_)) {}

template <typename Raw, typename Callback>
Declaration<Raw, Callback>& Declaration<Raw, Callback>::operator=(Declaration&& other) noexcept {
    if (this != &other) {
        drop();
        raw_ = std::exchange(other.raw_, nullptr);
        callback_ = std::move(other.callback_);
    }
    return *this;
}

template <typename Raw, typename Callback>
Declaration<Raw, Callback>::~Declaration() {
    drop();
}

// Asked from inside a callback, the declaration stays and its callback is
// leaked on purpose: the library may still call it.
template <typename Raw, typename Callback>
void Declaration<Raw, Callback>::drop() noexcept {
    try {
        undeclare();
    } catch (const std::exception&) {
    }
    if (raw_) (void)callback_.release();
    raw_ = nullptr;
}

// Outside a callback the shim frees the handle and waits for running calls
// whatever the library answers, so the callback can go in every case.
template <typename Raw, typename Callback>
void Declaration<Raw, Callback>::undeclare() {
    if (!raw_) return;
    refuse_inside_callback("undeclare");
    int rc = undeclare_raw(std::exchange(raw_, nullptr));
    std::string error = rc != 0 ? last_error() : std::string();
    callback_.reset();
    if (rc != 0) throw Error(error);
}

template class Declaration<rz_subscriber, SampleCallback>;
template class Declaration<rz_queryable, QueryCallback>;

}  // namespace detail

// ---- outgoing queries ----------------------------------------------------------

Get::Get(Get&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

Get& Get::operator=(Get&& other) noexcept {
    if (this != &other) {
        rz_get_free(raw_);
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

Get::~Get() { rz_get_free(raw_); }

Get::Poll Get::poll(std::chrono::milliseconds wait, Reply& out) {
    if (!raw_) return Poll::end;
    rz_sample_t view{};
    int rc = rz_get_next(raw_, static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count(), 0)), &view);
    switch (rc) {
        case RZ_GET_PENDING: return Poll::pending;
        case RZ_GET_END: return Poll::end;
        case RZ_GET_SAMPLE:
        case RZ_GET_ERROR:
        case RZ_GET_SAMPLE_TOO_LARGE:
        case RZ_GET_ERROR_TOO_LARGE:
            out.is_error = rc == RZ_GET_ERROR || rc == RZ_GET_ERROR_TOO_LARGE;
            out.too_large = rc == RZ_GET_SAMPLE_TOO_LARGE || rc == RZ_GET_ERROR_TOO_LARGE;
            out.key = text_of(view.key, view.key_len);
            out.payload = out.too_large ? Bytes{} : bytes_of(view.payload, view.payload_len);
            out.size = view.payload_len;
            return Poll::reply;
        default: fail();
    }
}

std::optional<Reply> Get::next(std::chrono::milliseconds poll_interval) {
    Reply reply;
    for (;;) {
        if (interrupted()) throw Interrupted{};
        switch (poll(poll_interval, reply)) {
            case Poll::reply: return reply;
            case Poll::end: return std::nullopt;
            case Poll::pending: break;
        }
    }
}

// ---- queryables ------------------------------------------------------------------

namespace {

void reply_raw(rz_query_t* raw, Bytes payload, std::optional<std::string_view> key) {
    int rc = key ? rz_query_reply(raw, key->data(), key->size(), payload.data(), payload.size())
                 : rz_query_reply(raw, nullptr, 0, payload.data(), payload.size());
    if (rc != 0) fail();
}

void reply_err_raw(rz_query_t* raw, std::string_view text) {
    Bytes payload = bytes_of(text);
    if (rz_query_reply_err(raw, payload.data(), payload.size()) != 0) fail();
}

}  // namespace

void Query::reply(Bytes payload, std::optional<std::string_view> key) const { reply_raw(raw_, payload, key); }

void Query::reply(std::string_view text) const { reply(bytes_of(text)); }

void Query::reply_err(std::string_view text) const { reply_err_raw(raw_, text); }

HeldQuery Query::hold() const {
    HeldQuery held;
    held.raw_ = rz_query_detach(raw_);
    if (!held.raw_) fail();
    return held;
}

HeldQuery::HeldQuery(HeldQuery&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

HeldQuery& HeldQuery::operator=(HeldQuery&& other) noexcept {
    if (this != &other) {
        rz_query_free(raw_);
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

HeldQuery::~HeldQuery() { rz_query_free(raw_); }

void HeldQuery::reply(Bytes payload) const { reply_raw(raw_, payload, std::nullopt); }

void HeldQuery::reply_err(std::string_view text) const { reply_err_raw(raw_, text); }

// ---- sessions ----------------------------------------------------------------------

struct Session::Handle {
    rz_session_t* raw;
    std::mutex mutex;
    std::vector<Subscriber> kept;  // declared until the close

    explicit Handle(rz_session_t* r) : raw(r) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    ~Handle() {
        int rc = rz_close(raw);
        (void)rc;  // nobody is left to tell
        release_kept();
        rz_session_free(raw);
    }

    void release_kept() {
        std::vector<Subscriber> gone;
        {
            std::lock_guard lock(mutex);
            gone.swap(kept);
        }
        for (auto& subscriber : gone) {
            try {
                subscriber.undeclare();
            } catch (const std::exception&) {
                // the session is closed; the callback is released regardless
            }
        }
    }
};

Session Session::open(const std::optional<std::filesystem::path>& config_path) {
    if (config_path) require_config_file(*config_path);
    require_descriptors();
    if (!g_runtimes_started) require_threads();
    rz_session_t* raw = nullptr;
    if (config_path) {
        const std::string path = config_path->string();
        raw = rz_open(path.data(), path.size());
        if (!raw) fail_config(*config_path, CANNOT_OPEN);
    } else {
        raw = rz_open(nullptr, 0);
    }
    if (!raw) throw Error(CANNOT_OPEN + last_error());
    g_runtimes_started = true;
    return Session(std::make_shared<Handle>(raw));
}

void Session::check_config(const std::filesystem::path& config_path) {
    require_config_file(config_path);
    const std::string path = config_path.string();
    if (rz_config_check(path.data(), path.size()) != 0) fail_config(config_path);
}

void Session::close() const {
    refuse_inside_callback("close a session");
    int rc = rz_close(handle_->raw);
    std::string error = rc != 0 ? last_error() : std::string();
    handle_->release_kept();
    if (rc != 0) throw Error(error);
}

int Session::connected_count() const {
    int n = rz_connected_count(handle_->raw);
    if (n < 0) fail();
    return n;
}

void Session::put(std::string_view key, Bytes payload) const {
    if (rz_put(handle_->raw, key.data(), key.size(), payload.data(), payload.size()) != 0) fail();
}

void Session::put(std::string_view key, std::string_view text) const { put(key, bytes_of(text)); }

Subscriber Session::subscribe(std::string_view key, SampleCallback callback) const {
    Subscriber subscriber;
    subscriber.callback_ = std::make_unique<SampleCallback>(std::move(callback));
    subscriber.raw_ = rz_subscribe(handle_->raw, key.data(), key.size(), on_sample, subscriber.callback_.get());
    if (!subscriber.raw_) fail();
    return subscriber;
}

void Session::subscribe_until_close(std::string_view key, SampleCallback callback) const {
    Subscriber subscriber = subscribe(key, std::move(callback));
    std::lock_guard lock(handle_->mutex);
    handle_->kept.push_back(std::move(subscriber));
}

Get Session::get(std::string_view key, std::optional<Bytes> payload, std::chrono::milliseconds timeout,
                 std::size_t max_reply_payload) const {
    static const std::uint8_t empty = 0;  // a non-NULL pointer sends an empty payload
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (payload) {
        data = payload->empty() ? &empty : payload->data();
        size = payload->size();
    }
    Get get;
    get.raw_ = rz_get(handle_->raw, key.data(), key.size(), data, size,
                      static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)), max_reply_payload);
    if (!get.raw_) fail();
    return get;
}

Queryable Session::declare_queryable(std::string_view key, QueryCallback callback) const {
    Queryable queryable;
    queryable.callback_ = std::make_unique<QueryCallback>(std::move(callback));
    queryable.raw_ = rz_declare_queryable(handle_->raw, key.data(), key.size(), on_query, queryable.callback_.get());
    if (!queryable.raw_) fail();
    return queryable;
}

}  // namespace rovial::zenoh
