#include "rovial/ssh/key_store.hpp"
#include "rovial/ssh/known_hosts.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/ssh/session_wait.hpp"
#include "rovial/sys/users.hpp"
#include "rovial/console/ssh_log.hpp"

#include <libssh/libssh.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/console/console.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/tail_ring.hpp"

namespace rovial {

// ---- connections ------------------------------------------------------------------

namespace {

constexpr unsigned SSH_PORT = 22;

struct ChannelDeleter {
    void operator()(ssh_channel channel) const { close_channel(channel); }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

void require_utf8(std::string_view text, const char* stream) {
    if (!is_valid_utf8(text)) throw RuntimeError(fmt::format("{} of the remote command is not valid UTF-8", stream));
}

// The command line that runs `command` in an interactive bash (which reads
// the SoC user's ~/.bashrc first), whatever the login shell: that shell only
// starts bash with two single-quoted words. The command runs in a subshell,
// which is not interactive: its `exit` leaves without the "exit" an
// interactive shell prints. It reaches eval as bash's first argument, never
// spliced into other text, and with no argument left for it to see.
std::string interactive_bash(const std::string& command) {
    return "/bin/bash -ic " + single_quote("(eval \"set --; $1\")") + " /bin/bash " + single_quote(command);
}

// Lines of the interactive bash that wraps a command, not of the command:
// without a terminal it first says that it has no job control. Takes
// standard error as it comes and passes on the rest, holding back only
// what may still turn out to be one of those lines.
class WrapperLineFilter {
public:
    explicit WrapperLineFilter(std::function<bool(std::string_view)> out) : out_(std::move(out)) {}

    bool add(std::string_view bytes) {
        if (!in_head_) return out_(bytes);
        held_.append(bytes);
        if (!drop_head(false)) return true;
        return pass_on();
    }

    // The end of the stream.
    bool finish() {
        if (in_head_) drop_head(true);
        return pass_on();
    }

private:
    static constexpr std::string_view WARNINGS[] = {"bash: cannot set terminal process group (",
                                                    "bash: no job control in this shell\n"};
    static constexpr std::size_t MAX_WARNING_LINE = 1024;

    // Drops the lines that open the stream with the warnings, each at most
    // once and in their order; false while more must come to tell.
    bool drop_head(bool at_end) {
        for (; warning_ < std::size(WARNINGS); ++warning_) {
            const std::string_view warning = WARNINGS[warning_];
            const std::string_view start = std::string_view(held_).substr(0, warning.size());
            if (!warning.starts_with(start)) continue;
            if (start.size() < warning.size()) {
                if (at_end) break;
                return false;
            }
            const std::size_t end = held_.find('\n');
            if (end == std::string::npos && !at_end) {
                // bash's own line is short: a longer one is the command's.
                if (held_.size() <= MAX_WARNING_LINE) return false;
                break;
            }
            held_.erase(0, end == std::string::npos ? held_.size() : end + 1);
        }
        in_head_ = false;
        return true;
    }

    bool pass_on() {
        if (held_.empty()) return true;
        const bool more = out_(held_);
        held_.clear();
        return more;
    }

    std::function<bool(std::string_view)> out_;
    std::string held_;
    bool in_head_ = true;
    std::size_t warning_ = 0;
};

// The error output of a command read whole loses bash's own lines.
void drop_wrapper_lines(CommandResult& result) {
    std::string kept;
    WrapperLineFilter filter([&](std::string_view bytes) {
        kept.append(bytes);
        return true;
    });
    filter.add(result.stderr_text);
    filter.finish();
    result.stderr_text = std::move(kept);
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// True when `error` ends with the line sudo writes as it gives up on the
// password ("sudo: 1 incorrect password attempt"). It may have asked only
// once, as it does before running the command: with one try allowed
// (passwd_tries=1), or with a prompt of PAM's own, which carries no mark.
bool gave_up_on_password(std::string_view error) {
    error = strip_whitespace(error);
    const std::size_t start = error.rfind('\n');
    std::string_view line = strip_whitespace(start == std::string_view::npos ? error : error.substr(start + 1));
    constexpr std::string_view SUDO = "sudo: ";
    if (!line.starts_with(SUDO)) return false;
    line.remove_prefix(SUDO.size());
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return false;
    line.remove_prefix(digits);
    return line == " incorrect password attempt" || line == " incorrect password attempts";
}

}  // namespace

void mark_cut_streams(CommandResult& result, KeptPart stdout_kept) {
    if (result.stdout_cut && stdout_kept == KeptPart::start) result.stdout_text += SOC_ANSWER_CUT_MARK;
    if (result.stderr_cut) result.stderr_text += SOC_ANSWER_CUT_MARK;
}

std::string bounded_soc_answer(std::string_view text) {
    if (text.size() <= SOC_ANSWER_LIMIT) return std::string(text);
    std::string cut(text.substr(0, utf8_prefix_length(text, SOC_ANSWER_LIMIT)));
    cut += SOC_ANSWER_CUT_MARK;
    return cut;
}

std::string soc_answer_end(std::string_view end, std::optional<char> byte_before) {
    std::size_t from = 0;
    bool whole = byte_before == '\n';
    if (!whole) {
        // A line break that ends the text starts no line of it.
        const std::size_t line_end = end.find('\n');
        whole = line_end != std::string_view::npos && line_end + 1 < end.size();
        if (whole) from = line_end + 1;
    }
    std::string shown(SOC_ANSWER_START_CUT_MARK);
    shown += '\n';
    if (!whole) {
        // No character is longer than four bytes.
        while (from < end.size() && from < 3 && (static_cast<unsigned char>(end[from]) & 0xC0) == 0x80) ++from;
        shown += "…";
    }
    shown += end.substr(from);
    return shown;
}

std::string session_error(ssh_session_struct* session) {
    const char* text = ssh_get_error(session);
    return text && *text ? text : "unknown SSH error";
}

std::filesystem::path known_hosts_file() {
    std::filesystem::path path = effective_user_home() / ".ssh" / "known_hosts";
    require_regular_file_if_present(path);
    return path;
}

void require_ssh_tool_files() {
    require_regular_file_if_present(known_hosts_file().parent_path() / "config");
}

SSHClient& SSHClient::operator=(SSHClient&& other) noexcept {
    if (this != &other) {
        close();
        session_ = std::exchange(other.session_, nullptr);
    }
    return *this;
}

void SSHClient::close() noexcept {
    if (!session_) return;
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
}

ssh_channel_struct* start_channel(ssh_session_struct* session, const std::string& open_failure,
                                  const std::string& request_failure,
                                  const std::function<int(ssh_channel_struct*)>& request) {
    if (!session) throw RuntimeError(open_failure + ": the connection is closed");
    ChannelPtr channel(ssh_channel_new(session));
    if (!channel) throw RuntimeError(open_failure + ": " + session_error(session));
    const auto deadline = connect_deadline();
    if (until_done(session, SSH_AGAIN, [&] { return ssh_channel_open_session(channel.get()); }, deadline,
                   open_failure + ": the SoC did not answer in time") != SSH_OK)
        throw RuntimeError(open_failure + ": " + session_error(session));
    if (until_done(session, SSH_AGAIN, [&] { return request(channel.get()); }, deadline,
                   request_failure + ": the SoC did not answer in time") != SSH_OK)
        throw RuntimeError(request_failure + ": " + session_error(session));
    return channel.release();
}

ssh_channel_struct* start_command_channel(ssh_session_struct* session, const std::string& command) {
    return start_channel(session, "Cannot open an SSH channel", "Cannot start the remote command",
                         [&](ssh_channel channel) { return ssh_channel_request_exec(channel, command.c_str()); });
}

CommandResult SSHClient::run(const std::string& command, std::optional<std::string_view> input,
                             const OutputBound& bound, const OutputSink& sink,
                             const std::optional<StepDeadline>& deadline) {
    ChannelPtr channel(start_command_channel(session_, command));
    // A command may run for long (a unit that takes its time to stop): its
    // waits have no deadline but a step's, and each ends at Ctrl+C, SIGTERM
    // or SIGHUP.
    const std::optional<SteadyClock::time_point> until =
        deadline ? std::optional(deadline->at) : std::nullopt;
    const std::string timed_out = deadline ? deadline->step + ": the SoC did not answer in time" : std::string();
    auto wait = [&](const std::function<int()>& step) { return until_done(session_, SSH_AGAIN, step, until, timed_out); };
    // A command given no input gets the end of it at once, as ssh gives a
    // command whose input is not a terminal: one that reads it (a start-up
    // file that ends in `exec zsh`) then ends instead of waiting for ever.
    std::string_view rest = input.value_or(std::string_view());
    const int written = wait([&] {
        if (rest.empty()) return SSH_OK;
        const int n = ssh_channel_write(channel.get(), rest.data(), static_cast<uint32_t>(rest.size()));
        if (n < 0) return SSH_ERROR;
        rest.remove_prefix(static_cast<std::size_t>(n));
        return rest.empty() ? SSH_OK : SSH_AGAIN;
    });
    if (written != SSH_OK || wait([&] { return ssh_channel_send_eof(channel.get()); }) == SSH_ERROR)
        throw RuntimeError("Cannot write to the remote command: " + session_error(session_));

    CommandResult result;
    std::array<char, 32768> buf{};
    bool done[2] = {false, false};
    std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
    bool* cut[2] = {&result.stdout_cut, &result.stderr_cut};
    const std::size_t limits[2] = {
        bound.limit, bound.limit > NO_OUTPUT_LIMIT - bound.error_room ? NO_OUTPUT_LIMIT : bound.limit + bound.error_room};
    // An answer that is the end of something is read to its end, holding
    // no more of it than is kept.
    std::optional<TailRing> stdout_end;
    if (bound.kept == KeptPart::end && !sink) stdout_end.emplace(bound.limit);
    auto take_end = [&] {
        if (!stdout_end) return;
        result.stdout_text = stdout_end->text();
        result.stdout_cut = stdout_end->byte_before().has_value();
        if (result.stdout_cut) result.stdout_text = soc_answer_end(result.stdout_text, stdout_end->byte_before());
    };
    const std::size_t drop_limit =
        bound.limit > NO_OUTPUT_LIMIT / CUT_STREAM_DRAIN ? NO_OUTPUT_LIMIT : bound.limit * CUT_STREAM_DRAIN;
    std::size_t dropped = 0;
    // A round reads each stream once, so neither can hold up the other, and
    // the flag is looked at between rounds however much output comes.
    constexpr int READ_MORE = 1;
    constexpr int STOP_READING = 2;
    auto read_round = [&] {
        bool got = false;
        for (int stream = 0; stream < 2; ++stream) {
            if (done[stream]) continue;
            const int n = ssh_channel_read_nonblocking(channel.get(), buf.data(), buf.size(), stream);
            if (n == SSH_EOF) {
                done[stream] = true;
            } else if (n < 0) {
                return SSH_ERROR;
            } else if (n > 0) {
                got = true;
                if (sink) {
                    if (!sink(stream, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return STOP_READING;
                    continue;
                }
                if (stream == 0 && stdout_end) {
                    stdout_end->append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                    continue;
                }
                std::string& text = *sinks[stream];
                if (*cut[stream]) {
                    dropped += static_cast<std::size_t>(n);
                    continue;
                }
                text.append(buf.data(), static_cast<std::size_t>(n));
                if (text.size() > limits[stream]) {
                    *cut[stream] = true;
                    dropped += text.size() - limits[stream];
                    text.resize(utf8_prefix_length(text, limits[stream]));
                }
            }
        }
        // An answer that keeps its end is read to its end, whatever the
        // error output drops meanwhile.
        if (!stdout_end && ((result.stdout_cut && result.stderr_cut) || dropped > drop_limit)) return STOP_READING;
        if (done[0] && done[1]) return SSH_OK;
        // A channel closed without an end of file has no more to give.
        if (!got && ssh_channel_is_closed(channel.get())) return SSH_OK;
        return got ? READ_MORE : SSH_AGAIN;
    };
    for (int rc = READ_MORE; rc != SSH_OK;) {
        rc = wait(read_round);
        if (rc == SSH_ERROR) throw RuntimeError("Cannot read the remote command's output: " + session_error(session_));
        if (rc == STOP_READING) {
            take_end();
            return result;
        }
    }
    take_end();
    // The status follows the output; a channel closed without one has none.
    wait([&] {
        result.exit_status = ssh_channel_get_exit_status(channel.get());
        if (result.exit_status != -1 || ssh_channel_is_closed(channel.get()) ||
            (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
            return SSH_OK;
        return SSH_AGAIN;
    });
    return result;
}

SSHManager::SSHManager() : SSHManager(steady_seconds) {}

SSHManager::SSHManager(Clock clock) : clock_(std::move(clock)) {}

bool SSHManager::_check_rate_limit() {
    double now = clock_();
    while (!attempts.empty() && now - attempts.front() >= attempt_window) attempts.pop_front();
    if (static_cast<int>(attempts.size()) >= max_attempts) {
        log::warning("SSH rate limit exceeded");
        return false;
    }
    attempts.push_back(now);
    return true;
}

SSHClient SSHManager::get_ssh_client(const std::string& password, const ConnectOptions& options) {
    if (!_check_rate_limit()) {
        log::error("Rate limit exceeded - SSH connection denied");
        throw ValueError("Too many connection attempts. Please try again later.");
    }
    const std::string host = options.hostname.empty() ? REMOTE_IP_ADDRESS : options.hostname;
    const std::string user = options.username.empty() ? REMOTE_SSH : options.username;
    try {
        SSHClient client(ssh_new());
        ssh_session session = client.session();
        if (!session) throw RuntimeError("Cannot create an SSH session");
        unsigned port = SSH_PORT;
        long timeout = CONNECT_TIMEOUT.count();
        bool process_config = false;
        // Small packets (a request's tail, a reply) leave at once instead of
        // waiting for the peer's delayed acknowledgement.
        int no_delay = 1;
        // The known hosts that verify_host_key checks: libssh asks the SoC
        // first for the kind of host key recorded there.
        const std::string known_hosts = known_hosts_file().string();
        if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_PORT, &port) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_NODELAY, &no_delay) != SSH_OK ||
            ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK)
            throw RuntimeError("Invalid SSH connection settings: " + session_error(session));

        KeyPtr key;
        if (options.use_password_auth) {
            log::debug("Connecting to {} with password authentication", term::escape(host));
        } else {
            secure_bytes key_text =
                options.temp_key_path.empty()
                    ? decrypt_ssh_key(password)
                    : decrypt_temp_ssh_key(options.temp_key_path / "temp_key.encrypted",
                                           options.temp_key_path / "temp_key.salt", password);
            if (!is_valid_utf8(key_text.view())) throw ValueError("The private key is not UTF-8 text");
            ssh_key raw = nullptr;
            if (ssh_pki_import_privkey_base64(key_text.get().c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK)
                throw ValueError("The private key is not a readable OpenSSH key");
            key.reset(raw);
            if (ssh_key_type(key.get()) != SSH_KEYTYPE_ED25519) throw ValueError("The private key is not an Ed25519 key");
        }

        // One time-out for the connection and the login, as one blocking
        // connect with SSH_OPTIONS_TIMEOUT had.
        const auto deadline = connect_deadline();
        const std::string timed_out = "Timeout connecting to " + host;
        if (until_done(session, SSH_AGAIN, [&] { return ssh_connect(session); }, deadline, timed_out) != SSH_OK)
            throw RuntimeError(session_error(session));
        verify_host_key(session, host);
        int rc = until_done(
            session, SSH_AUTH_AGAIN,
            [&] {
                return options.use_password_auth ? ssh_userauth_password(session, nullptr, password.c_str())
                                                 : ssh_userauth_publickey(session, nullptr, key.get());
            },
            deadline, timed_out);
        if (rc != SSH_AUTH_SUCCESS)
            throw RuntimeError(fmt::format("Authentication failed for {}@{}: {}", user, host, session_error(session)));
        return client;
    } catch (const std::exception& e) {
        log::error("SSH connection failed: {}", term::escape(e.what()));
        throw;
    }
}

std::optional<std::string> SSHManager::execute_command(const std::string& password, const std::string& command,
                                                       const ConnectOptions& options, const OutputBound& bound) {
    std::optional<CommandResult> result = execute_command_result(password, command, options, bound);
    if (!result) return std::nullopt;
    return std::move(result->stdout_text);
}

std::optional<CommandResult> SSHManager::execute_command_result(const std::string& password,
                                                                const std::string& command,
                                                                const ConnectOptions& options,
                                                                const OutputBound& bound) {
    log::debug("Attempting to execute command (redacted for security)");
    try {
        SSHClient client = get_ssh_client(password, options);
        if (options.on_request_sent) options.on_request_sent();
        // Quoted for the login shell, so bash receives exactly the text given.
        CommandResult result = client.run(interactive_bash(command), std::nullopt, bound);
        require_utf8(result.stdout_text, "Standard output");
        drop_wrapper_lines(result);
        mark_cut_streams(result, bound.kept);
        log::debug("Command executed successfully");
        return result;
    } catch (const std::exception& e) {
        log::error("Command execution failed: {}", term::escape(e.what()));
        return std::nullopt;
    }
}

std::optional<int> SSHManager::execute_command_streamed(const std::string& password, const std::string& command,
                                                       const OutputSink& sink, const std::function<void()>& cut_short,
                                                       const ConnectOptions& options) {
    log::debug("Attempting to execute command (redacted for security)");
    try {
        SSHClient client = get_ssh_client(password, options);
        if (options.on_request_sent) options.on_request_sent();
        bool reading = true;
        auto pass_on = [&](int stream, std::string_view bytes) {
            reading = sink(stream, bytes);
            return reading;
        };
        WrapperLineFilter errors([&](std::string_view bytes) { return pass_on(1, bytes); });
        CommandResult result = client.run(interactive_bash(command), std::nullopt, NO_OUTPUT_LIMIT,
                                          [&](int stream, std::string_view bytes) {
                                              if (stream == 1) return errors.add(bytes);
                                              return pass_on(0, bytes);
                                          });
        if (reading) errors.finish();
        log::debug("Command executed successfully");
        return reading ? result.exit_status : -1;
    } catch (const std::exception& e) {
        cut_short();
        log::error("Command execution failed: {}", term::escape(e.what()));
        return std::nullopt;
    } catch (...) {
        cut_short();
        throw;
    }
}

SudoResult SSHManager::execute_sudo_command(const std::string& password, const std::string& command,
                                            const std::string& sudo_password, const ConnectOptions& options,
                                            const OutputBound& bound) {
    try {
        SSHClient client = get_ssh_client(password, options);
        const std::string& secret =
            !sudo_password.empty() ? sudo_password : options.use_password_auth ? password : sudo_password;
        CommandResult result;
        bool refused = false;
        if (options.on_request_sent) options.on_request_sent();
        // Standard input is closed after the password: with it left open, a
        // wrong password would have sudo wait for the next try forever.
        if (!secret.empty()) {
            std::string line;
            line.reserve(secret.size() + 1);
            line.append(secret).append("\n");
            secure_string input(std::move(line));
            // sudo writes its prompt to the error output each time it asks:
            // a mark of this call's own is told apart from the command's
            // lines and removed, and a second one means the password was
            // not taken ("%" is the one character sudo expands in it), as
            // does sudo's last line when it gives up.
            const std::string prompt = "[rovial-sudo-" + secure_random_word(12) + "]";
            // The error output is read with room for the prompts sudo may
            // print (it asks at most a few times), then cut to the limit as
            // the caller asked.
            OutputBound read = bound;
            read.error_room = 4 * prompt.size();
            result = client.run("sudo -S -p " + single_quote(prompt) + " " + command, input.view(), read);
            std::size_t prompts = 0;
            for (std::size_t at = result.stderr_text.find(prompt); at != std::string::npos;
                 at = result.stderr_text.find(prompt, at)) {
                result.stderr_text.erase(at, prompt.size());
                ++prompts;
            }
            refused = result.exit_status != 0 && (prompts > 1 || gave_up_on_password(result.stderr_text));
            if (result.stderr_text.size() > bound.limit) {
                result.stderr_text.resize(utf8_prefix_length(result.stderr_text, bound.limit));
                result.stderr_cut = true;
            }
        } else {
            result = client.run("sudo " + command, std::string_view(), bound);
        }
        require_utf8(result.stdout_text, "Standard output");
        require_utf8(result.stderr_text, "Standard error");
        mark_cut_streams(result, bound.kept);
        bool success = result.exit_status == 0;
        if (!success) log::debug("Sudo command failed with exit status: {}", result.exit_status);
        return {success, std::move(result.stdout_text), std::move(result.stderr_text), result.exit_status != -1,
                refused, result.exit_status};
    } catch (const std::exception& e) {
        log::error("Sudo command execution failed: {}", term::escape(e.what()));
        return {false, "", e.what()};
    }
}

}  // namespace rovial
