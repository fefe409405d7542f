#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rovial/sys/random.hpp"
#include "rovial/sys/secure_bytes.hpp"
#include "rovial/sys/text.hpp"

// libssh stays inside the SSH sources.
struct ssh_session_struct;
struct ssh_channel_struct;

namespace rovial {

// ---- connections ------------------------------------------------------------------

// What a remote command left behind. A stream that passed the reader's
// limit is cut there (`stdout_cut`, `stderr_cut`); the exit status is -1
// when reading stopped before the command ended.
struct CommandResult {
    std::string stdout_text;
    std::string stderr_text;
    int exit_status = -1;
    bool stdout_cut = false;
    bool stderr_cut = false;
};

inline constexpr std::size_t NO_OUTPUT_LIMIT = static_cast<std::size_t>(-1);

// Takes a remote command's output as it arrives (`stream` 0 is standard
// output, 1 standard error); false stops reading, the exit status then
// unknown.
using OutputSink = std::function<bool(int stream, std::string_view bytes)>;
// The most read of one answer from the SoC: each output stream of a command,
// each line of a followed one. What is shown or logged of a longer one ends
// with the mark.
inline constexpr std::size_t SOC_ANSWER_LIMIT = 64 * 1024;
inline constexpr std::string_view SOC_ANSWER_CUT_MARK = "… [answer cut at 64 KiB]";
// The line that opens what is shown of an answer that kept its end.
inline constexpr std::string_view SOC_ANSWER_START_CUT_MARK =
    "… [earlier lines left out: answer cut to its last 64 KiB]";

// Which part of a standard output longer than its limit is kept.
enum class KeptPart {
    // Its start, cut at the limit; SOC_ANSWER_CUT_MARK ends what is shown.
    start,
    // Its end, for an answer that is the end of something (`tail -n`,
    // `journalctl -n`): read to the end with only the last `limit` bytes
    // held, and shown as soc_answer_end() gives it.
    end,
};

// How much of each output stream of a remote command is kept. Standard
// error always keeps its start (sudo's and bash's own lines come first);
// `error_room` more bytes of it are read, for text the caller removes.
struct OutputBound {
    constexpr OutputBound(std::size_t limit = SOC_ANSWER_LIMIT, KeptPart kept = KeptPart::start)
        : limit(limit), kept(kept) {}
    std::size_t limit;
    KeptPart kept;
    std::size_t error_room = 0;
};

// The bound of an answer that is the end of something.
inline constexpr OutputBound SOC_ANSWER_END{SOC_ANSWER_LIMIT, KeptPart::end};

// Ends each stream of `result` that was cut at its end with
// SOC_ANSWER_CUT_MARK (a standard output that kept its end has its mark).
void mark_cut_streams(CommandResult& result, KeptPart stdout_kept = KeptPart::start);

// A text from the SoC, whole up to SOC_ANSWER_LIMIT bytes; a longer one is
// cut there (no UTF-8 sequence split) and ends with SOC_ANSWER_CUT_MARK.
std::string bounded_soc_answer(std::string_view text);

// What is shown of an answer of which only its last bytes, `end`, were
// kept: SOC_ANSWER_START_CUT_MARK on a line of its own, then the whole
// lines of `end` (the first counts as whole when `byte_before` is a line
// break). When `end` holds only a part of its last line, that part follows
// "…", from a character's start.
std::string soc_answer_end(std::string_view end, std::optional<char> byte_before);

// How much of a cut stream SSHClient::run reads on and drops, in multiples
// of the limit, waiting for the other stream to end.
inline constexpr std::size_t CUT_STREAM_DRAIN = 16;

// A bound on a command that is a step of setting up rather than a command
// of the operator's (the directories of a copy): the SoC answers it by
// `at`, else it fails as RuntimeError("{step}: the SoC did not answer in
// time").
struct StepDeadline {
    std::chrono::steady_clock::time_point at;
    std::string step;
};

// One open, authenticated SSH connection; closed when it goes out of scope.
class SSHClient {
public:
    SSHClient() = default;
    explicit SSHClient(ssh_session_struct* session) : session_(session) {}
    ~SSHClient() { close(); }
    SSHClient(SSHClient&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
    SSHClient& operator=(SSHClient&& other) noexcept;
    SSHClient(const SSHClient&) = delete;
    SSHClient& operator=(const SSHClient&) = delete;

    ssh_session_struct* session() const { return session_; }
    bool is_open() const { return session_ != nullptr; }
    void close() noexcept;

    // Runs `command` as one exec request, without a pseudo-terminal. Writes
    // `input`, if any, to the command's standard input and then closes that,
    // so a command that reads it never waits. Reads both output streams together,
    // so neither can stall the other, and waits for the exit status. Each
    // stream is bounded by itself: one that passes `bound.limit` bytes is
    // cut there (at a character boundary) and the rest of it is read and
    // dropped, so the other stream can still end. Reading stops early, the
    // channel closed and the exit status unknown, once both streams are cut
    // or CUT_STREAM_DRAIN times the limit has been dropped. Throws
    // RuntimeError when the channel fails (or cannot be opened within the
    // connect time-out), Interrupted as soon as SIGINT, SIGTERM or SIGHUP
    // is flagged, however long the command runs or its exit status takes.
    // A standard output that keeps its end (KeptPart::end) is read to its
    // end, holding only its last `limit` bytes, and nothing (standard error's
    // drops included) stops the reading;
    // once more came, it is given as soc_answer_end() shows it, its cut flag
    // set. With `sink`, every byte of output goes to it as it comes, nothing
    // is kept and no limit applies. With `deadline`, the whole command, its
    // exit status included, is bounded by it.
    CommandResult run(const std::string& command, std::optional<std::string_view> input = std::nullopt,
                      const OutputBound& bound = {}, const OutputSink& sink = {},
                      const std::optional<StepDeadline>& deadline = std::nullopt);

private:
    ssh_session_struct* session_ = nullptr;
};

// ~/.ssh/known_hosts of the user the run acts for, the file that ssh, ssh-copy-id
// and every connection here share. Refused (RuntimeError) when it is there
// and is no regular file: a FIFO would hold the tool or connection that
// opens it, a device would be read without end or take every host key as
// new.
std::filesystem::path known_hosts_file();

// The same test for each file of ~/.ssh that the ssh tools open (the known
// hosts and the client configuration), before a tool is run.
void require_ssh_tool_files();

// libssh's last error on `session`, or "unknown SSH error".
std::string session_error(ssh_session_struct* session);

// A new channel on the open `session` with `command` started on it as one
// exec request, without a pseudo-terminal; the caller closes and frees it.
// Throws RuntimeError when the channel cannot be opened or the command not
// started, also when the SoC does not answer within the connect time-out,
// and Interrupted as soon as SIGINT, SIGTERM or SIGHUP is flagged.
ssh_channel_struct* start_command_channel(ssh_session_struct* session, const std::string& command);

// How to reach the SoC. Empty hostname and username mean REMOTE_IP_ADDRESS
// and REMOTE_SSH. In key mode the password unlocks the stored key, or the
// temporary key in `temp_key_path` when that is set; with
// `use_password_auth` it is the SoC login password.
struct ConnectOptions {
    bool use_password_auth = false;
    std::string hostname;
    std::string username;
    std::filesystem::path temp_key_path;
    // Called by the command runs (execute_command*, execute_sudo_command)
    // once the connection is up, right before the command's request leaves
    // for the SoC: from then on it may run there, whether or not its answer
    // comes back. A run that failed before never ran it.
    std::function<void()> on_request_sent;
    // For send: a directory on the SoC that the caller removes whole after
    // the copy, and names when it cannot. A temporary file of a failed or
    // interrupted copy below it is removed as any other, but not named as
    // left: the caller's removal takes it along.
    std::string removed_by_caller;
};

// A temporary key made by generate_temp_ssh_key. Its directory is the parent
// of `private_key_path`; that file itself is already gone (only the
// encrypted copy beside it is kept), `public_key_path` is still there.
struct TempKeyPair {
    std::filesystem::path private_key_path;
    std::filesystem::path public_key_path;
    secure_string random_password;
};

// The time stamp T of a temporary key: the whole number that follows the
// first "rovial-temp-" in its public key line, up to the next white space.
std::optional<long long> temp_key_timestamp(std::string_view public_key_line);

// Whether a temporary key may be in the SoC's authorized keys: not at all,
// as its two whole lines, or perhaps in part (an append that failed
// part-way and could not be cut back, or whose end is not known), which
// the removal of whole lines may not find.
enum class KeyPlacement { none, possible, cut };

// What a removal of a temporary key got to: its command `sent` to the SoC
// (it may have run), `answered` (its exit status came back), the key line
// `found` there, and `gone` from the file sshd reads in the end (whatever
// else the removal said on standard error).
struct KeyRemoval {
    bool sent = false;
    bool answered = false;
    bool found = false;
    bool gone = false;
};

// Result of a command run under sudo: exit status 0, and both output texts.
// `answered` when its exit status came back (`exit_status`; else the
// connection failed or reading stopped first). `refused` when sudo asked for the password more
// than once (a wrong password, a sudo that asks twice) or ended on its line
// "sudo: N incorrect password attempt(s)" (one try allowed): it then took
// none and ran nothing, and `error` holds sudo's own lines.
struct SudoResult {
    bool success = false;
    std::string output;
    std::string error;
    bool answered = false;
    bool refused = false;
    int exit_status = -1;
};

// The one route to the SoC. Every operation opens its own connection and
// closes it before it returns; only get_ssh_client hands one to the caller.
// At most `max_attempts` connections start within any `attempt_window`.
class SSHManager {
public:
    // Seconds on any monotonic scale; tests put in their own.
    using Clock = std::function<double()>;

    SSHManager();
    explicit SSHManager(Clock clock);

    int max_attempts = 50;
    double attempt_window = 60;
    std::deque<double> attempts;  // start times of recent attempts, oldest first

    // True (and recorded) when one more connection may start now.
    bool _check_rate_limit();

    // An open, authenticated connection. Throws ValueError("Too many
    // connection attempts. Please try again later.") at the rate limit, and
    // every later failure (key store, host key, network, login) after
    // logging "SSH connection failed: {e}". An unknown host key is recorded
    // in ~/.ssh/known_hosts; a changed one is refused. Connecting and
    // logging in take at most 30 s together, and end with Interrupted as
    // soon as SIGINT, SIGTERM or SIGHUP is flagged.
    SSHClient get_ssh_client(const std::string& password, const ConnectOptions& options = {});

    // Runs `command` in `/bin/bash -ic`, unchanged (the login shell on the
    // SoC receives it quoted; bash runs it in a subshell), and returns its standard
    // output (bounded as `bound` says, with the mark), or nullopt after
    // logging when anything failed. Callers quote what they insert into the
    // command for bash alone.
    std::optional<std::string> execute_command(const std::string& password, const std::string& command,
                                               const ConnectOptions& options = {}, const OutputBound& bound = {});

    // execute_command with everything the command left: standard output
    // (valid UTF-8), standard error as the command wrote it (the wrapping
    // bash's job-control warnings removed), the exit
    // status, each stream bounded as `bound` says (SSHClient::run); a stream
    // cut at its end ends with SOC_ANSWER_CUT_MARK.
    std::optional<CommandResult> execute_command_result(const std::string& password, const std::string& command,
                                                        const ConnectOptions& options = {},
                                                        const OutputBound& bound = {});

    // execute_command for output that the caller passes on as it comes
    // rather than reads whole: `sink` takes both streams (standard error
    // without bash's own lines), unbounded. When the output ends before the
    // command did (a failure, an interrupt), `cut_short` is called first,
    // before anything is logged. Returns the exit status (-1 when the sink
    // stopped reading or the command ended without one), or nullopt after
    // logging when anything failed.
    std::optional<int> execute_command_streamed(const std::string& password, const std::string& command,
                                                const OutputSink& sink, const std::function<void()>& cut_short,
                                                const ConnectOptions& options = {});

    // Runs "sudo -S -p <mark> <command>" with the sudo password
    // (`sudo_password`, else in password mode `password`) on standard input,
    // or "sudo <command>" without one. The prompt is a mark of this call's
    // own, counted and removed from the error output: sudo's prompt never
    // mixes with the command's lines, and a second one tells that sudo did
    // not take the password.
    // Each output text is bounded as `bound` says, and one cut at its end
    // ends with SOC_ANSWER_CUT_MARK. Never throws: a failure gives
    // (false, "", its text).
    SudoResult execute_sudo_command(const std::string& password, const std::string& command,
                                    const std::string& sudo_password = {}, const ConnectOptions& options = {},
                                    const OutputBound& bound = {});

    // Copies a local file or directory tree to the SoC over SFTP, each file
    // with no right for group and others that its source lacks (unless all
    // may read it); stale temporary files of earlier sends to the same
    // targets go first. Throws NotFoundError("Source not found: ...") before
    // connecting when the source is missing, and Interrupted when SIGINT,
    // SIGTERM or SIGHUP came during the upload (the temporary file on the
    // SoC removed first); every other failure is logged and gives false.
    bool send(const std::string& password, const std::filesystem::path& source_path,
              const std::optional<std::string>& destination_path = std::nullopt,
              const ConnectOptions& options = {});

    // A new Ed25519 key pair for one SoC update, in a new directory
    // "rovial_temp_ssh_*" (mode 0700) in the system's temporary directory:
    // "temp_key.pub" (comment "rovial-temp-T", T the Unix time), and
    // "temp_key.encrypted" and "temp_key.salt", the private key encrypted
    // under the returned random password. The plain private key is wiped as
    // soon as its encrypted copy is written. The caller removes the
    // directory; on any failure it is already removed. A failing ssh-keygen
    // is logged ("Failed to generate SSH key: {e}") and thrown as
    // ProcessError; Ctrl+C during its run (inside an InterruptScope) throws
    // Interrupted; other failures pass on unlogged. Opens no connection.
    TempKeyPair generate_temp_ssh_key();

    // Appends "# ROVIAL_TEMP_KEY_T" and the key line of `public_key_path` to
    // the SoC user's ~/.ssh/authorized_keys (a missing final line break is
    // added first), logging in with the SoC password. False, after logging
    // "Failed to install public key: {e}", on any failure (a key file that
    // is not one line included), any error output of the append or another
    // exit status than 0. Never throws but Interrupted. Install and removal
    // take turns with those of other runs under the lock file
    // ~/.ssh/.rovial-authorized_keys.lock on the SoC (flock, waiting at most
    // 30 seconds), so that no rewrite drops an appended line; a missing
    // flock is named by the SoC's shell. An append that fails part-way (a
    // full disk) cuts the file back to its size before. `placed`, when
    // given, tells on every way out whether the key may be on the SoC:
    // `cut` from the moment the append is sent, `possible` once both lines
    // are whole, `none` before and once the SoC reported that the append
    // never began or was cut back.
    bool install_temp_public_key(const std::filesystem::path& public_key_path, const std::string& ssh_password,
                                 const std::string& hostname = {}, const std::string& username = {},
                                 KeyPlacement* placed = nullptr);

    // Deletes from the SoC user's authorized keys every pair of the tag line
    // "# ROVIAL_TEMP_KEY_" + `key_timestamp` and `key_line` right below it;
    // every other line stays as it was, another key of the same second
    // included. A key that is not there is no failure. False, after logging
    // "Failed to remove public key: {e}", on any failure, error output or
    // another exit status than 0. Never throws but Interrupted. `report`,
    // when given, tells how far the removal got, also when it failed.
    bool remove_temp_public_key(long long key_timestamp, std::string_view key_line, const std::string& ssh_password,
                                const std::string& hostname = {}, const std::string& username = {},
                                KeyRemoval* report = nullptr);

    // The private key in an encrypted copy (token file and salt file). Every
    // failure is a ValueError "Failed to decrypt key: {e}".
    static secure_bytes decrypt_temp_ssh_key(const std::filesystem::path& encrypted_key_path,
                                             const std::filesystem::path& salt_path, std::string_view password);

private:
    Clock clock_;
};

// Where `send` puts `source_path` for `destination_path` before looking at
// the SoC, and whether the destination names a directory by its form.
struct RemoteDestination {
    std::string remote_path;
    bool is_dest_dir_path = false;
};
RemoteDestination remote_destination(const std::filesystem::path& source_path,
                                     const std::optional<std::string>& destination_path,
                                     const std::string& remote_user);

// The parent of a remote path by the usual rules: "a/b/" gives "a", "/x"
// gives "/", "x" gives ".".
std::string posix_parent(std::string_view path);

}  // namespace rovial
