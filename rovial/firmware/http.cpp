/*
 * Sends HTTP requests through one libcurl easy handle per Client, either collecting the whole
 * answer or streaming a successful body to callbacks. send and stream each build a Transfer, the
 * per-request state that libcurl's C callbacks reach through a void pointer, and hand it to
 * perform. perform resets the handle, sets its options, runs the transfer, and turns libcurl codes
 * and exceptions caught in callbacks into C++ exceptions. The callbacks record headers, cap or
 * forward body bytes, feed a streamed POST body and watch progress to enforce a per-wait time-out.
 * The handle and its error buffer belong to the Client, so one Client carries one transfer at a
 * time.
 */
#include "rovial/firmware/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"
#include "rovial/version.hpp"

namespace rovial::http {

namespace {

// Compares byte by byte after std::tolower, so "Accept" equals "accept", but any difference in
// length returns false at once.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The header keeps the handle as void* and does not include curl.h; this casts it back.
CURL* handle(void* p) { return static_cast<CURL*>(p); }

// Lets unique_ptr free a whole curl_slist header list when perform returns or throws.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Builds the StatusError message from the status class, the code and the URL. For example, status
// 404 with reason "Not Found" at url u gives: Client error '404 Not Found' for url 'u'. Anything
// under 300 falls into the last label.
std::string status_text(const Response& r) {
    std::string_view kind = r.status >= 500   ? "Server error"
                            : r.status >= 400 ? "Client error"
                            : r.status >= 300 ? "Redirect response"
                                              : "Informational response";
    // An empty reason, as HTTP/2 sends, leaves only the number.
    std::string code = r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
    return fmt::format("{} '{}' for url '{}'", kind, code, r.url);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    std::optional<std::string> found;
    // There is no early return: each match overwrites found, which is how the last one wins.
    for (const auto& h : headers)
        if (iequals(h.name, name)) found = h.value;
    return found;
}

AnswerTooLarge::AnswerTooLarge(std::string_view url) : RuntimeError(fmt::format("answer too large from {}", url)) {}

// The base class is initialised before response_, so status_text reads the response before it is
// moved from.
StatusError::StatusError(Response response) : RuntimeError(status_text(response)), response_(std::move(response)) {}

void raise_for_status(const Response& response) {
    if (!response.is_success()) throw StatusError(response);
}

// Each byte outside the unreserved set becomes %XY in upper-case hex, so UTF-8 text is encoded
// byte by byte. For example, a space (0x20) gives %20.
std::string escape(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Taking bytes as unsigned char keeps isalnum defined above 127 and the nibble arithmetic
    // non-negative.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // c >> 4 is the high nibble and c & 15 the low one; for '/' (0x2F) this appends '2'
            // then 'F'.
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// Holds the state of one request, shared by perform and libcurl's callbacks, which reach it
// through the user pointer. It lives on the caller's stack for the length of curl_easy_perform.
// The callbacks never let an exception cross into libcurl: they store it in error and make libcurl
// stop.
struct Client::Transfer {
    Response response;
    // These stay null unless stream or a streamed POST sets them; they point at caller objects
    // that outlive perform.
    const std::function<void(const Response&)>* on_head = nullptr;
    const std::function<void(std::string_view)>* on_data = nullptr;
    const std::function<std::size_t(char*, std::size_t)>* read_body = nullptr;
    // perform overwrites this with the request's own bound.
    std::size_t max_body = MAX_ANSWER_SIZE;
    bool head_seen = false;
    bool pass_body = false;  // streaming a successful answer
    // Holds the first exception thrown in a callback; perform rethrows it after curl_easy_perform
    // returns.
    std::exception_ptr error;
    CURL* curl = nullptr;
    bool follow_redirects = false;

    // Each wait for data has its own time-out, however long the whole
    // transfer takes; connecting has libcurl's own.
    std::chrono::steady_clock::duration wait_limit{};
    // Marks the last sign of progress; on_progress stops the transfer once now - last_moved
    // reaches wait_limit.
    std::chrono::steady_clock::time_point last_moved{};
    // Holds the byte counts from the last progress call, compared with the next call's to tell
    // whether anything moved.
    curl_off_t received = 0, sent = 0;
    bool connected = false;  // the current request's connection is up
    bool tells_connected = true;  // libcurl calls on_connected
    // Lets perform tell its own time-out abort apart from an interrupt, since both give the same
    // libcurl code.
    bool timed_out = false;

    void moved() { last_moved = std::chrono::steady_clock::now(); }

    // Called once the final answer's head is complete.
    void see_head() {
        // Runs on the first body byte, or after curl_easy_perform for an answer without a body;
        // head_seen keeps it from running twice.
        head_seen = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        char* url = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.url = url;
        // Only a 2xx answer is streamed. Any other answer leaves pass_body false, so on_body
        // buffers it under max_body for the StatusError.
        if (on_head && response.is_success()) {
            pass_body = true;
            (*on_head)(response);
        }
    }

    // libcurl calls this once per header line, line ending included, for every answer in a
    // redirect chain or after a 1xx.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::string_view line(data, size * count);
        // Header bytes count as progress too.
        t->moved();
        if (strip_whitespace(line).empty() && t->follow_redirects && t->tells_connected) {
            // The end of a head: a redirect that is followed connects anew.
            long status = 0;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
            // A 3xx with a Location header is the one that gets followed. Clearing connected makes
            // on_progress treat the time until on_connected fires again as connecting, which
            // CURLOPT_CONNECTTIMEOUT bounds rather than wait_limit.
            if (status >= 300 && status < 400 && t->response.header("Location")) t->connected = false;
        } else if (line.starts_with("HTTP/")) {
            // A new answer (after a redirect or an interim 1xx): its headers only.
            t->response.headers.clear();
            t->response.reason.clear();
            auto first = line.find(' ');
            auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            // The reason is everything after the second space, trimmed. "HTTP/1.1 404 Not
            // Found\r\n" gives "Not Found", and a line with a single space gives none.
            if (second != std::string_view::npos) t->response.reason = std::string(strip_whitespace(line.substr(second + 1)));
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Names and values are trimmed, and repeated names are all kept in arrival order.
            t->response.headers.push_back({std::string(strip_whitespace(line.substr(0, colon))),
                                           std::string(strip_whitespace(line.substr(colon + 1)))});
        }
        // Returning the full length tells libcurl the line was taken; any other value aborts the
        // transfer.
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        std::string_view piece(data, size * count);
        try {
            // A first body byte means the final head is complete.
            if (!t->head_seen) t->see_head();
            if (t->pass_body) {
                (*t->on_data)(piece);
            } else {
                // libcurl hands over decoded bytes: a small compressed answer
                // that inflates without end is stopped here too.
                if (piece.size() > t->max_body - t->response.body.size()) throw AnswerTooLarge(t->response.url);
                t->response.body.append(piece);
            }
        } catch (...) {
            t->error = std::current_exception();
            return 0;  // ends the transfer with a write error
        }
        return piece.size();
    }

    // Asks read_body for up to size*count bytes and passes its count to libcurl unchanged, so 0
    // ends the upload.
    static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        try {
            return (*t->read_body)(buffer, size * count);
        } catch (...) {
            t->error = std::current_exception();
            // CURL_READFUNC_ABORT makes curl_easy_perform fail, and perform rethrows the stored
            // error ahead of that code.
            return CURL_READFUNC_ABORT;
        }
    }

    // Runs once a connection is up and before the request goes out, so the wait clock starts from
    // here.
    static int on_connected(void* user, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(user);
        t->connected = true;
        t->moved();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl calls it often while data moves and about once a second while
    // none does.
    static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* t = static_cast<Transfer*>(user);
        // An interrupt aborts at the next progress call, and perform turns that into Interrupted.
        if (interrupted()) return 1;
        // The clock restarts while not yet connected or whenever either count changes. Only a
        // connected transfer whose counts stand still for wait_limit is stopped. With a 30 s limit
        // and counts stuck since time t, the first call at or after t+30 s returns 1.
        if (!t->connected || down != t->received || up != t->sent) {
            t->received = down;
            t->sent = up;
            t->moved();
        } else if (std::chrono::steady_clock::now() - t->last_moved >= t->wait_limit) {
            t->timed_out = true;
            // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
            return 1;
        }
        return 0;
    }
};

Client::Client(std::chrono::seconds default_timeout)
    : default_timeout_(default_timeout), error_text_(CURL_ERROR_SIZE, '\0') {
    static std::once_flag global_init;
    // curl_global_init runs once per process, before the first easy handle, however many Clients
    // are made and from however many threads.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    if (!curl_) throw TransportError("Could not start the HTTP client");
}

Client::~Client() { close(); }

// The null check and the reset let the destructor run this again after an explicit close.
void Client::close() {
    if (curl_) curl_easy_cleanup(handle(curl_));
    curl_ = nullptr;
}

void Client::perform(const Request& request, Transfer& transfer) {
    if (!curl_) throw std::logic_error("HTTP client used after close");
    CURL* curl = handle(curl_);
    // Resetting keeps the connection pool, so requests reuse connections.
    curl_easy_reset(curl);
    // The callbacks need the handle to read the status and the final URL.
    transfer.curl = curl;
    transfer.max_body = request.max_answer_size;
    transfer.follow_redirects = request.follow_redirects;
    // The buffer is cleared each time so that an old message never stands for a new failure; the
    // error path reads it only when its first byte is set.
    error_text_.assign(CURL_ERROR_SIZE, '\0');
    // A request time-out of 10 s overrides a 30 s default, and both the connect limit and the
    // per-wait limit become 10.
    const std::chrono::seconds wait_limit = request.timeout.value_or(default_timeout_);
    const long timeout = static_cast<long>(wait_limit.count());
    transfer.wait_limit = wait_limit;
    // Starts the clock, so a wait before the first callback is measured from here.
    transfer.moved();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // On failure the old list stays owned and is freed. On success the grown list may be the same
    // pointer, so it is released first, which keeps reset from freeing the list it is about to
    // own.
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(grown);
    };
    bool has_accept = false;
    for (const auto& h : request.headers) {
        add(h.name + ": " + h.value);
        // The check ignores letter case, so a caller's "accept" also suppresses the blank Accept
        // line.
        has_accept = has_accept || iequals(h.name, "Accept");
    }
    // No Accept header unless the caller sets one, and no 100-continue wait.
    if (!has_accept) add("Accept:");
    add("Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only http and https are allowed, for the first URL and for every redirect target.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // NOSIGNAL keeps libcurl from using signals, for example for name-resolution time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, fmt::format("rovial/{}", RELEASE_VERSION).c_str());
    // An empty string offers every encoding libcurl supports and makes it decode the body, so
    // on_body sees decoded bytes.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // Following stops after 10 redirects.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // The time-out applies to each phase: connecting, and each wait for data
    // (on_progress), never to the whole. A slow but steady transfer goes on.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    // setopt fails on a libcurl without CURLOPT_PREREQFUNCTION, and then on_connected never runs.
    transfer.tells_connected = curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::on_connected) == CURLE_OK;
    // A libcurl too old to say so: every wait counts, connecting included.
    transfer.connected = !transfer.tells_connected;
    // error_text_ is a Client member, so the buffer outlives this call.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text_.data());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024);
    // Progress reporting is off by default; without this, on_progress would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // In a streamed POST, libcurl pulls the body through on_read, with body_size declared up
    // front.
    if (request.method == "POST" && request.read_body) {
        transfer.read_body = &request.read_body;
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
        // A streamed body cannot be sent twice, and libcurl sends again when
        // a reused connection turns out closed: a connection of its own
        // leaves no such resend to fail.
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the bytes, which is why Request::body must
        // outlive the call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        // Any other method goes out by name, with no body set here.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(curl);
    // A callback's own exception comes first, so AnswerTooLarge or a caller's error is not hidden
    // behind libcurl's write or abort code.
    if (transfer.error) std::rethrow_exception(transfer.error);
    // An interrupt is tested before the time-out, and an abort caused by neither falls through to
    // the generic error below.
    if (code == CURLE_ABORTED_BY_CALLBACK && interrupted()) throw Interrupted{};
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.timed_out)
        throw TransportError(
            fmt::format("Operation too slow. Less than 1 bytes/sec transferred the last {} seconds", timeout));
    if (code == CURLE_GOT_NOTHING) throw TransportError("The server closed the connection without an answer");
    if (code != CURLE_OK) {
        // Uses libcurl's detailed text when it wrote one, and otherwise the generic text for the
        // code.
        std::string text = error_text_[0] ? std::string(error_text_.c_str()) : curl_easy_strerror(code);
        throw TransportError(text);
    }
    // An answer with an empty body never reaches on_body, so its head is read here; for stream
    // this can still call on_head.
    if (!transfer.head_seen) transfer.see_head();
}

// With no on_head set, every answer's body is collected whatever its status.
Response Client::send(const Request& request) {
    Transfer transfer;
    perform(request, transfer);
    return std::move(transfer.response);
}

// The callbacks are stored by address, since these references outlive perform.
Response Client::stream(const Request& request, const std::function<void(const Response&)>& on_head,
                        const std::function<void(std::string_view)>& on_data) {
    Transfer transfer;
    transfer.on_head = &on_head;
    transfer.on_data = &on_data;
    perform(request, transfer);
    // A non-2xx answer was buffered rather than streamed, and here it becomes a StatusError
    // carrying that body.
    raise_for_status(transfer.response);
    return std::move(transfer.response);
}

}  // namespace rovial::http
