#pragma once

// The HTTP client under the release client: libcurl with TLS verification
// on, a time-out per phase (connecting, each wait for data) rather than per
// request, and one connection pool per client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovial/errors.hpp"

namespace rovial::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

struct Response {
    long status = 0;
    std::string reason;
    std::string url;  // after any redirect that was followed
    Headers headers;
    std::string body;

    // The last header of that name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
    bool is_success() const { return status >= 200 && status < 300; }
};

// An answer outside 200 to 299; carries the response.
class StatusError : public RuntimeError {
public:
    explicit StatusError(Response response);
    const Response& response() const { return response_; }
    long status() const { return response_.status; }

private:
    Response response_;
};

// The most of one answer's body, decoded, that `send` keeps unless the
// request says otherwise: more than any API answer of ours needs, little
// enough to hold in memory whatever a server sends.
inline constexpr std::size_t MAX_ANSWER_SIZE = std::size_t{8} << 20;

// An answer whose decoded body goes beyond the request's bound; the transfer
// stops there.
class AnswerTooLarge : public RuntimeError {
public:
    explicit AnswerTooLarge(std::string_view url);
};

// No answer at all: connection, name resolution, TLS, time-out.
class TransportError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string_view body;  // sent with POST; must outlive the call
    std::optional<std::chrono::seconds> timeout;  // the client's default when unset
    bool follow_redirects = false;
    // Sent with POST instead of `body`, so a large body never sits in
    // memory: `read_body` fills the buffer with the next bytes and returns
    // how many (0 only once all `body_size` bytes were given); what it
    // throws ends the request and passes on.
    std::function<std::size_t(char* buffer, std::size_t size)> read_body = nullptr;
    std::uint64_t body_size = 0;
    // The bound on the body kept in the response (every answer of `send`, an
    // error answer of `stream`), after any content encoding is undone.
    std::size_t max_answer_size = MAX_ANSWER_SIZE;
};

// Throws StatusError unless the response is a success.
void raise_for_status(const Response& response);

// Percent-encodes everything but letters, digits and "-._~": safe as one
// path segment or one query value.
std::string escape(std::string_view text);

class Client {
public:
    explicit Client(std::chrono::seconds default_timeout = std::chrono::seconds(30));
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The whole answer, whatever its status. Throws TransportError,
    // AnswerTooLarge, or Interrupted on Ctrl+C inside an InterruptScope.
    Response send(const Request& request);

    // Streams the body of a successful answer: `on_head` sees the status and
    // headers before the first byte, `on_data` each piece as it arrives. An
    // answer outside 200 to 299 throws StatusError and reaches neither.
    // Errors thrown by the callbacks stop the transfer and pass on.
    Response stream(const Request& request, const std::function<void(const Response&)>& on_head,
                    const std::function<void(std::string_view)>& on_data);

    // Drops the connections; no request may follow.
    void close();

private:
    struct Transfer;
    void perform(const Request& request, Transfer& transfer);

    void* curl_ = nullptr;
    std::chrono::seconds default_timeout_;
    std::string error_text_;  // libcurl's error buffer, kept for the handle's life
};

}  // namespace rovial::http
