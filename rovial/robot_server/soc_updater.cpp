#include "rovial/robot_server/soc_updater.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/robot_server/soc_password.hpp"
#include "rovial/ssh/command_stream.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/random.hpp"
#include "rovial/sys/sha256.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t MIN_EXECUTABLE_SIZE = 1048576;
// Time the SoC gets, from Ctrl+C, SIGTERM or SIGHUP, to have its unit
// started again and what the update made there removed.
constexpr auto CLEAN_UP_TIME = std::chrono::seconds(6);
constexpr std::array<char, 4> ELF_MAGIC = {'\x7f', 'E', 'L', 'F'};
// Made by the SoC user in their own home: no other user of the SoC can swap
// the file between the copy and the move into place.
constexpr std::string_view STAGING_NAME = ".robot-server-staging.";
// Letters of this run's own in the names it has the SoC make.
constexpr std::size_t NAME_MARK_LENGTH = 8;
// Letters mktemp puts in place of the X's of the staging directory and of
// the copy beside the server.
constexpr std::size_t STAGING_LETTERS = 8;
constexpr std::size_t REPLACEMENT_LETTERS = 6;
// Every update of the SoC user holds this lock file in their home shared,
// from before it makes anything there until its clean-up is done, through
// a connection of its own: the SoC lets go of it when that connection
// ends, the run's process killed or its computer off. Whoever holds it
// alone knows that no update runs, and that what earlier ones made is left.
constexpr std::string_view UPDATE_LOCK = ".robot-server-update.lock";
// Lines of the lock's connection: the listing of what earlier updates left
// follows the first, the second says the lock is held; the third that the
// wait for it ran out.
constexpr std::string_view LEFT_LISTED = "rovial-update-left-listed";
constexpr std::string_view LOCK_HELD = "rovial-update-lock-held";
constexpr std::string_view LOCK_BUSY = "rovial-update-lock-busy";
// What the SoC gets, beyond its own wait for the lock, to answer that it
// holds it.
constexpr auto LOCK_ANSWER_TIME = std::chrono::seconds(30);
// The most of the listing that is read, and of what is removed in one run.
constexpr std::size_t MAX_LISTED_LINES = 4096;
constexpr std::size_t MAX_SWEPT = 256;

std::string soc_password() { return _validate_config(_get_protocol_prefix, _get_protocol_suffix); }

bool is_plain_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A path as the SoC printed it, when it is a plain absolute path that can
// enter a command line as it stands.
std::optional<std::string> plain_remote_path(std::string_view output) {
    std::string path(strip_whitespace(output));
    if (path.size() < 2 || path.front() != '/' || path.find("..") != std::string::npos) return std::nullopt;
    for (char c : path) {
        if (!is_plain_letter(c) && c != '.' && c != '_' && c != '-' && c != '/') return std::nullopt;
    }
    return path;
}

// The path mktemp printed for the template `directory`/`prefix` followed by
// `letters` X's, when it is exactly that name with letters in place of the
// X's. Anything else (a function of the SoC's shell, a tool that answers out
// of shape) names nothing this run made, and nothing is removed by it.
std::optional<std::string> made_name(std::string_view answer, const std::string& directory,
                                     const std::string& prefix, std::size_t letters) {
    const std::string_view path = strip_whitespace(answer);
    const std::string expected = directory + (directory.ends_with('/') ? "" : "/") + prefix;
    if (!path.starts_with(expected) || path.size() != expected.size() + letters) return std::nullopt;
    for (char c : path.substr(expected.size())) {
        if (!is_plain_letter(c)) return std::nullopt;
    }
    return std::string(path);
}

// The mark in `name` when it is `prefix`, a mark of this program's
// (NAME_MARK_LENGTH plain letters), "." and `letters` plain letters: a name
// mktemp made for an update. Anything else is none of this program's.
std::optional<std::string> made_mark(std::string_view name, std::string_view prefix, std::size_t letters) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + NAME_MARK_LENGTH + 1 + letters ||
        name[prefix.size() + NAME_MARK_LENGTH] != '.')
        return std::nullopt;
    const std::string_view mark = name.substr(prefix.size(), NAME_MARK_LENGTH);
    const std::string_view made = name.substr(prefix.size() + NAME_MARK_LENGTH + 1);
    if (!std::all_of(mark.begin(), mark.end(), is_plain_letter) ||
        !std::all_of(made.begin(), made.end(), is_plain_letter))
        return std::nullopt;
    return std::string(mark);
}

// True when `listing`, a line of sha256sum, starts with the digest `expected`.
bool digest_matches(std::string_view listing, std::string_view expected) {
    std::string_view actual = strip_whitespace(listing);
    return actual.substr(0, actual.find_first_of(" \t")) == expected;
}

// The lines of `text` (from the SoC) on one line.
std::string joined_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = strip_whitespace(text.substr(0, end));
        if (!line.empty()) out.append(out.empty() ? "" : "; ").append(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

void stop_if_interrupted() {
    if (interrupted()) throw Interrupted{};
}

// What a step may have made or changed on the SoC: nothing, possibly (its
// request left, and what it did is not known), or certainly.
enum class Effect { none, possible, certain };

// Where a request records its effect: `what` takes `sent` from the moment
// the request leaves for the SoC, whether or not its answer comes back.
struct Mark {
    Effect& what;
    Effect sent;
};

// What is left on the SoC, in the words of what is known of it.
std::string left_line(Effect effect, std::string_view what, std::string_view where) {
    return fmt::format("{} {} left on the SoC: {}", what, effect == Effect::certain ? "is" : "may be", where);
}

// One update: the temporary key and what the SoC went through so far.
class UpdateRun {
public:
    UpdateRun(SOCUpdater& updater, const fs::path& firmware_path)
        : u_(updater),
          firmware_path_(firmware_path),
          key_timestamp_(std::time(nullptr)),
          name_mark_(secure_random_word(NAME_MARK_LENGTH)) {}

    void run();
    void restart_if_stopped(bool interrupted) noexcept;
    void clean_up() noexcept;

private:
    ConnectOptions key_login(const std::optional<Mark>& mark) const {
        ConnectOptions options;
        options.hostname = REMOTE_IP_ADDRESS;
        options.username = REMOTE_SSH;
        options.temp_key_path = temp_key_dir_.value_or(fs::path());
        if (mark) options.on_request_sent = [mark] { mark->what = mark->sent; };
        return options;
    }
    // A command under sudo. One that sudo refused ran nothing: its mark is
    // put back, and the refusal ends the step as its cause.
    SudoResult sudo(const std::string& command, const std::optional<Mark>& mark = std::nullopt,
                    const OutputBound& bound = {}) {
        const Effect before = mark ? mark->what : Effect::none;
        SudoResult result = u_.ssh_manager.execute_sudo_command(temp_password_.get(), command, soc_password_.get(),
                                                                key_login(mark), bound);
        // Logged on one line: the line end that closes a tool's message is none of it.
        result.error = std::string(strip_whitespace(result.error));
        if (result.refused) {
            if (mark) mark->what = before;
            throw RuntimeError("sudo on the SoC did not accept the SoC login password: " + joined_lines(result.error));
        }
        return result;
    }
    std::optional<CommandResult> execute(const std::string& command, const std::optional<Mark>& mark = std::nullopt) {
        return u_.ssh_manager.execute_command_result(temp_password_.get(), command, key_login(mark));
    }
    void require(const std::string& line, const std::optional<Mark>& mark = std::nullopt) {
        SudoResult result = sudo(line, mark);
        if (!result.success) {
            log::error("Command '{}' failed: {}", term::escape(line), term::escape(result.error));
            throw RuntimeError("Failed to execute: " + line);
        }
    }
    void hold_update_lock();
    void remove_earlier_leftovers(const std::vector<std::string>& staging, const std::vector<std::string>& copies);
    void release_update_lock() noexcept {
        lock_stream_.reset();
        lock_client_.close();
    }
    void stage();
    void prepare_replacement();
    void back_up();
    void stop_service();
    void replace();
    void wait_until_running();
    // `systemctl is-active` of the unit, trimmed; empty without an answer.
    std::string unit_state() {
        std::optional<CommandResult> state = execute("systemctl is-active " + u_.service_name);
        return state ? std::string(strip_whitespace(state->stdout_text)) : std::string();
    }
    bool undo(const std::string& command, Effect& made, const std::string& failure);
    void remove_replacement();
    void remove_staging();

    SOCUpdater& u_;
    fs::path firmware_path_;
    secure_string soc_password_;
    std::optional<fs::path> temp_key_dir_;
    secure_string temp_password_;
    long long key_timestamp_;
    // What the removal looks for below the tag: keys of one second share it.
    std::string key_line_;
    KeyPlacement key_placed_ = KeyPlacement::none;
    // Names the SoC makes carry name_mark_, so the clean-up finds them by
    // their pattern (set before the SoC is asked) while the name itself,
    // on its way back, is not known (a signal, a lost connection).
    std::string name_mark_;
    Effect staging_made_ = Effect::none;
    std::optional<std::string> staging_pattern_;
    std::optional<std::string> staging_dir_;
    std::string temp_path_;
    // The new executable beside the old one, until the rename puts it in place.
    Effect replacement_made_ = Effect::none;
    std::optional<std::string> replacement_pattern_;
    std::optional<std::string> replacement_;
    bool replaced_ = false;
    Effect unit_stopped_ = Effect::none;
    // The connection that holds UPDATE_LOCK, and its command.
    SSHClient lock_client_;
    std::unique_ptr<RemoteCommandStream> lock_stream_;
    // What the clean-up could not put right, for the operator.
    std::vector<std::string> left_;
};

void UpdateRun::run() {
    // Read first: without it nothing is made, here or on the SoC.
    soc_password_ = secure_string(soc_password());
    log::debug("Generating temporary SSH key pair for secure connection");
    TempKeyPair pair = u_.ssh_manager.generate_temp_ssh_key();
    temp_key_dir_ = pair.private_key_path.parent_path();
    temp_password_ = std::move(pair.random_password);
    key_line_ = std::string(strip_whitespace(read_file(pair.public_key_path)));
    if (auto stamp = temp_key_timestamp(key_line_)) key_timestamp_ = *stamp;
    stop_if_interrupted();

    log::debug("Installing temporary public key on remote host");
    if (!u_.ssh_manager.install_temp_public_key(pair.public_key_path, soc_password_.get(), REMOTE_IP_ADDRESS,
                                                REMOTE_SSH, &key_placed_))
        throw RuntimeError("Failed to install temporary SSH key");
    stop_if_interrupted();

    hold_update_lock();
    stop_if_interrupted();
    stage();
    stop_if_interrupted();
    prepare_replacement();
    stop_if_interrupted();
    back_up();
    stop_if_interrupted();

    // Everything that can fail for want of space or rights is done: only
    // now is the robot without its running server.
    stop_service();
    sleep_seconds(u_.settle_delay);

    replace();
    stop_if_interrupted();

    log::debug("Restarting {}", u_.service_name);
    const Effect stopped = unit_stopped_;
    SudoResult restart = sudo("systemctl restart " + u_.service_name, Mark{unit_stopped_, Effect::possible});
    // Whatever the answer, the unit is now as the restart left it.
    if (restart.answered) unit_stopped_ = Effect::none;
    if (!restart.success) {
        log::error("Service restart failed: {}", term::escape(restart.error));
        // sudo may have refused it (the SoC user no longer in sudoers) and
        // run nothing: a unit still inactive is stopped, and named so.
        if (restart.answered && stopped != Effect::none) {
            unit_stopped_ = Effect::possible;
            const std::string state = unit_state();
            if (state == "inactive")
                unit_stopped_ = Effect::certain;
            else if (!state.empty())
                unit_stopped_ = Effect::none;
        }
        throw RuntimeError("Failed to restart service");
    }

    wait_until_running();
    term::echo("✓ SOC firmware updated and service restarted successfully");
}

// Takes the update lock for the whole run, before anything is made. Taken
// alone first, when no other update runs: what earlier updates left (killed,
// or their computer off) is listed under it and removed, by the names this
// program gives (the staging directories in the home, the copies beside the
// server of those same runs). While another update runs, nothing is taken.
void UpdateRun::hold_update_lock() {
    const fs::path target(u_.remote_path);
    const std::string copy_prefix = fmt::format("{}/.{}.", target.parent_path().string(), target.filename().string());
    const std::string lock(UPDATE_LOCK);
    // bash runs it, as every other command of the update, whatever the login
    // shell: its patterns match nothing without failing, and a name that
    // holds a line break is no line of the listing. The lock is held until
    // the connection ends, which ends `cat`.
    const std::string script =
        "cd ~ || exit\n"
        "exec 9>>" + lock + " || exit\n"
        "if flock -n -x 9; then\n"
        "  shopt -s nullglob\n"
        "  echo " + std::string(LEFT_LISTED) + "\n"
        "  for f in " + std::string(STAGING_NAME) + "*.*; do [[ $f == *$'\\n'* ]] || printf 'home %s\\n' \"$f\"; done\n"
        "  for f in " + shell_quote(copy_prefix) + "*.*; do [[ $f == *$'\\n'* ]] || printf 'copy %s\\n' \"$f\"; done\n"
        "fi\n"
        "flock -s -w " + std::to_string(u_.lock_wait) + " 9 || { s=$?; [ $s -ne 1 ] || echo " +
        std::string(LOCK_BUSY) + "; exit $s; }\n"
        "echo " + std::string(LOCK_HELD) + "\n"
        "exec cat >/dev/null\n";
    log::debug("Taking the update lock on the SoC");
    const std::string failure = "Failed to take the update lock ~/" + lock + " on the SoC";
    std::vector<std::string> staging;
    std::vector<std::string> copies;
    std::set<std::string> dead_marks;
    try {
        lock_client_ = u_.ssh_manager.get_ssh_client(temp_password_.get(), key_login(std::nullopt));
        lock_stream_ = std::make_unique<RemoteCommandStream>(lock_client_, "/bin/bash -c " + single_quote(script),
                                                             SOC_ANSWER_LIMIT, StreamInput::held_open);
        bool listed = false;
        bool busy = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(u_.lock_wait) + LOCK_ANSWER_TIME;
        for (std::size_t lines = 0;; ++lines) {
            if (lines > MAX_LISTED_LINES) throw RuntimeError("the SoC listed too much");
            std::string line = lock_stream_->read_line(deadline);
            if (line.empty()) {
                // The command ended before it held the lock: its own words say why.
                if (busy) throw RuntimeError("another update of this SoC holds the lock");
                const std::string said = joined_lines(lock_stream_->error_text());
                throw RuntimeError(said.empty() ? std::string("the lock's command ended") : said);
            }
            // A line cut at the limit is no name of this program's.
            if (lock_stream_->line_cut() || !line.ends_with('\n')) continue;
            line.pop_back();
            if (line == LOCK_HELD) break;
            if (line == LOCK_BUSY) busy = true;
            if (line == LEFT_LISTED) listed = true;
            if (!listed || staging.size() + copies.size() >= MAX_SWEPT) continue;
            if (line.starts_with("home ")) {
                const std::string name = line.substr(5);
                if (auto mark = made_mark(name, STAGING_NAME, STAGING_LETTERS); mark && *mark != name_mark_) {
                    staging.push_back(name);
                    dead_marks.insert(*mark);
                }
            } else if (line.starts_with("copy ")) {
                // A copy counts only with a staging directory of its run in
                // this home: another SoC user's update may be running.
                const std::string path = line.substr(5);
                if (auto mark = made_mark(path, copy_prefix, REPLACEMENT_LETTERS); mark && *mark != name_mark_)
                    copies.push_back(path);
            }
        }
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        log::error("{}: {}", term::escape(failure), term::escape(e.what()));
        throw RuntimeError(failure);
    }
    std::erase_if(copies, [&](const std::string& path) {
        return !dead_marks.contains(*made_mark(path, copy_prefix, REPLACEMENT_LETTERS));
    });
    if (!staging.empty()) remove_earlier_leftovers(staging, copies);
}

// What earlier updates left is theirs for good: no run comes back to it.
// `staging` are names in the SoC user's home, `copies` whole paths. What
// cannot be removed is named, and only that.
void UpdateRun::remove_earlier_leftovers(const std::vector<std::string>& staging,
                                         const std::vector<std::string>& copies) {
    auto joined = [](const std::vector<std::string>& paths, std::string_view prefix = {}) {
        std::string out;
        for (const std::string& path : paths) out.append(out.empty() ? "" : " ").append(prefix).append(path);
        return out;
    };
    // Of `paths` that a removal could not take, the ones `ls -d` still
    // finds: it lists those, and fails with 2 for the others. All of them
    // when the SoC did not tell.
    auto still_there = [](const std::vector<std::string>& paths, std::optional<std::string_view> listing) {
        if (!listing) return paths;
        std::set<std::string_view> listed;
        for (std::string_view rest = *listing; !rest.empty();) {
            const std::size_t end = rest.find('\n');
            listed.insert(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        std::vector<std::string> there;
        for (const std::string& path : paths)
            if (listed.contains(path)) there.push_back(path);
        return there;
    };
    auto name_left = [&](const std::vector<std::string>& paths, std::string_view what, std::string_view prefix) {
        for (const std::string& path : paths)
            left_.push_back(left_line(Effect::possible, fmt::format("{} of an earlier update", what),
                                      fmt::format("{}{}", prefix, path)));
    };
    log::debug("Removing what earlier updates left on the SoC: {}", term::escape(joined(staging, "~/")));
    if (!copies.empty()) {
        log::debug("Removing copies of the new server that earlier updates left: {}", term::escape(joined(copies)));
        SudoResult removed = sudo("rm -f " + joined(copies));
        if (!removed.success) {
            log::warning("Failed to remove copies of the new server that earlier updates left: {}",
                         term::escape(removed.error));
            SudoResult listed = sudo("ls -d -- " + joined(copies));
            const bool told = listed.answered && (listed.exit_status == 0 || listed.exit_status == 2);
            name_left(still_there(copies, told ? std::optional<std::string_view>(listed.output) : std::nullopt),
                      "A copy of the new server", "");
        }
    }
    std::optional<CommandResult> removed = execute("cd ~ && rm -rf -- " + joined(staging));
    if (!removed || removed->exit_status != 0) {
        std::optional<CommandResult> listed = execute("cd ~ && ls -d -- " + joined(staging));
        const bool told = listed && (listed->exit_status == 0 || listed->exit_status == 2);
        name_left(still_there(staging, told ? std::optional<std::string_view>(listed->stdout_text) : std::nullopt),
                  "The staging directory", "~/");
    }
}

void UpdateRun::stage() {
    const std::string prefix = std::string(STAGING_NAME) + name_mark_ + ".";
    staging_pattern_ = "~/" + prefix + "*";
    // The home first, so that the answer can be held to the directory asked for.
    std::optional<CommandResult> made =
        execute("printf '%s\\n' ~ && mktemp -d ~/" + prefix + std::string(STAGING_LETTERS, 'X'),
                Mark{staging_made_, Effect::possible});
    if (made && made->exit_status == 0) {
        const std::string_view out = made->stdout_text;
        const std::size_t home_end = out.find('\n');
        const std::optional<std::string> home =
            home_end == std::string_view::npos ? std::nullopt : plain_remote_path(out.substr(0, home_end));
        if (home) staging_dir_ = made_name(out.substr(home_end + 1), *home, prefix, STAGING_LETTERS);
    }
    if (!staging_dir_) throw RuntimeError("Failed to create a private staging directory on the SoC");
    staging_made_ = Effect::certain;
    temp_path_ = *staging_dir_ + "/robot-server";

    log::debug("Transferring new firmware to {}", term::escape(temp_path_));
    // What the copy leaves in the staging directory goes with it.
    ConnectOptions copy_login = key_login(std::nullopt);
    copy_login.removed_by_caller = *staging_dir_;
    if (!u_.ssh_manager.send(temp_password_.get(), firmware_path_, temp_path_, copy_login))
        throw RuntimeError("Failed to transfer firmware file");
}

// The staged file is copied beside the target (the staging directory may be
// on another file system), so the final step is one rename. A failure here
// leaves the old executable untouched; clean_up removes the copy.
void UpdateRun::prepare_replacement() {
    const fs::path target(u_.remote_path);
    const std::string directory = target.parent_path().string();
    const std::string prefix = fmt::format(".{}.{}.", target.filename().string(), name_mark_);
    replacement_pattern_ = directory + "/" + prefix + "*";
    SudoResult made = sudo("mktemp " + directory + "/" + prefix + std::string(REPLACEMENT_LETTERS, 'X'),
                           Mark{replacement_made_, Effect::possible});
    if (made.success) replacement_ = made_name(made.output, directory, prefix, REPLACEMENT_LETTERS);
    if (!replacement_) throw RuntimeError("Failed to create a temporary file beside " + u_.remote_path);
    replacement_made_ = Effect::certain;

    log::debug("Copying firmware to {}", term::escape(*replacement_));
    require("cp " + temp_path_ + " " + *replacement_);
    SudoResult listed = sudo("sha256sum " + *replacement_);
    if (!listed.success || !digest_matches(listed.output, sha256_file_hex(firmware_path_)))
        throw RuntimeError("Transferred firmware does not match the local file (SHA-256)");
    require("chmod 755 " + *replacement_);
    require("chown root:root " + *replacement_);
}

// A hard link: made whole or not at all, and it needs no space. The rename
// later gives the target a new file and leaves the link the old one.
void UpdateRun::back_up() {
    const std::string backup_path = u_.remote_path + ".backup";
    log::debug("Creating backup of existing robot-server at {}", term::escape(backup_path));
    constexpr std::string_view MISSING = "No existing file to backup";
    SudoResult present = sudo("test -e " + u_.remote_path + " || echo '" + std::string(MISSING) + "'");
    if (!present.success) throw RuntimeError("Failed to look for " + u_.remote_path);
    if (strip_whitespace(present.output) == MISSING) {
        log::debug("{}", MISSING);
        return;
    }
    require("ln -fT " + u_.remote_path + " " + backup_path);
}

// The unit counts as stopped for certain only once the stop said so; from
// the moment either request leaves, it may be.
void UpdateRun::stop_service() {
    log::debug("Stopping {}", u_.service_name);
    SudoResult stopped = sudo("systemctl stop " + u_.service_name, Mark{unit_stopped_, Effect::possible});
    if (stopped.success) unit_stopped_ = Effect::certain;
    log::debug("Killing any remaining robot-server processes");
    sudo("pkill -9 robot-server || true", Mark{unit_stopped_, std::max(unit_stopped_, Effect::possible)});
}

void UpdateRun::replace() {
    log::debug("Moving firmware to {}", term::escape(u_.remote_path));
    const std::string line = "mv -T " + *replacement_ + " " + u_.remote_path;
    SudoResult moved = sudo(line, Mark{replacement_made_, Effect::possible});
    if (!moved.success) {
        // A rename that failed moved nothing.
        if (moved.answered) replacement_made_ = Effect::certain;
        log::error("Command '{}' failed: {}", term::escape(line), term::escape(moved.error));
        throw RuntimeError("Failed to execute: " + line);
    }
    replacement_made_ = Effect::none;
    replaced_ = true;
    SudoResult listing = sudo("ls -la " + u_.remote_path);
    if (!listing.success) log::error("File verification failed: {}", term::escape(listing.error));
}

void UpdateRun::wait_until_running() {
    log::debug("Checking service status (may take a moment for large executables)");
    std::string svc_status;
    // The unit's state decides; a process counts only while the unit is
    // coming up, and only one whose name is the installed server's: another
    // command line that names it (`tail -f robot-server.log`, a restart left
    // from an earlier run) is no server.
    const std::string server_name = fs::path(u_.remote_path).filename().string();
    for (int attempt = 1; attempt <= u_.max_retries; ++attempt) {
        sleep_seconds(u_.retry_delay);
        svc_status = unit_state();
        if (svc_status == "active") {
            log::debug("Service is active according to systemctl");
            return;
        }
        if (svc_status == "activating" || svc_status == "reloading") {
            std::optional<CommandResult> processes = execute("pgrep -x " + server_name);
            if (processes && processes->exit_status == 0 && !strip_whitespace(processes->stdout_text).empty())
                return;
            log::debug("Service is {}, will check again...", term::escape(svc_status));
        } else {
            log::debug("Service status: {}", term::escape(svc_status));
        }
        log::debug("Service status check attempt {}/{}: unknown", attempt, u_.max_retries);
    }

    // A restart that was accepted is no proof that the server runs: show
    // why it does not, and leave the backup for the operator.
    SudoResult status = sudo("systemctl status " + u_.service_name);
    // The journal's newest lines are the ones that tell why.
    SudoResult journal = sudo("journalctl -u " + u_.service_name + " -n 20 --no-pager", std::nullopt, SOC_ANSWER_END);
    if (auto text = strip_whitespace(status.output); !text.empty()) {
        log::error("systemctl status {}:", u_.service_name);
        log::write_lines(log::Level::error, text);
    }
    if (auto text = strip_whitespace(journal.output); !text.empty()) {
        log::error("Last log lines of {}:", u_.service_name);
        log::write_lines(log::Level::error, text);
    }
    throw RuntimeError(u_.service_name + " is not running after the restart (state: " +
                       (svc_status.empty() ? std::string("unknown") : svc_status) + ")");
}

// Runs one step of the clean-up; false when it failed or was cut short (the
// clean-up time ran out, or a further signal came), after logging why.
template <typename Step>
bool clean_up_step(std::string_view failure, Step&& step) noexcept {
    try {
        return step();
    } catch (const Interrupted&) {
        log::warning("{}: interrupted", failure);
    } catch (const std::exception& e) {
        log::warning("{}: {}", failure, term::escape(e.what()));
    }
    return false;
}

// Runs `command`, which undoes what `made` records, in the clean-up: `made`
// is none once it succeeded, as it was when it answered a failure (it
// undid nothing), possible when its answer was lost. False when it did not
// succeed, after logging why as `failure`.
bool UpdateRun::undo(const std::string& command, Effect& made, const std::string& failure) {
    const Effect before = made;
    return clean_up_step(failure, [&] {
        SudoResult done = sudo(command, Mark{made, Effect::possible});
        if (done.success) {
            made = Effect::none;
        } else {
            if (done.answered) made = before;
            log::warning("{}: {}", term::escape(failure), term::escape(done.error));
        }
        return done.success;
    });
}

// After Ctrl+C or SIGTERM, or a failure before the new executable was in
// place: a stopped unit is started again with whichever executable is in
// place, so the robot is never left without its server.
void UpdateRun::restart_if_stopped(bool interrupted) noexcept {
    const std::string& unit = u_.service_name;
    if (unit_stopped_ != Effect::none && (interrupted || !replaced_)) {
        log::warning("Update {}: starting {} again", interrupted ? "interrupted" : "failed", unit);
        undo("systemctl start " + unit, unit_stopped_, "Failed to start " + unit);
    }
    if (unit_stopped_ == Effect::certain)
        left_.push_back(fmt::format("{} is stopped on the SoC: start it with 'sudo systemctl start {}'", unit, unit));
    else if (unit_stopped_ == Effect::possible)
        left_.push_back(fmt::format("{} may be stopped on the SoC: see 'systemctl status {}', and start it with "
                                    "'sudo systemctl start {}'",
                                    unit, unit, unit));
}

void UpdateRun::remove_replacement() {
    const std::string copy = replacement_.value_or(*replacement_pattern_);
    // A pattern (the name is not known) is bash's to expand, as root, whatever
    // the login shell: zsh would fail on one that matches nothing.
    const std::string removal =
        replacement_ ? "rm -f " + copy : "/bin/bash -c " + single_quote("rm -f -- " + copy);
    undo(removal, replacement_made_, "Failed to remove " + copy);
    if (replacement_made_ != Effect::none) left_.push_back(left_line(replacement_made_, "A copy of the new server", copy));
}

void UpdateRun::remove_staging() {
    const std::string staging = staging_dir_.value_or(*staging_pattern_);
    const Effect before = staging_made_;
    clean_up_step("Failed to remove the staging directory", [&] {
        std::optional<CommandResult> removed = execute("rm -rf " + staging, Mark{staging_made_, Effect::possible});
        const bool answered = removed && removed->exit_status != -1;
        if (answered && removed->exit_status == 0) {
            staging_made_ = Effect::none;
            return true;
        }
        if (answered) staging_made_ = before;
        return false;
    });
    if (staging_made_ != Effect::none) left_.push_back(left_line(staging_made_, "The staging directory", staging));
}

void UpdateRun::clean_up() noexcept {
    if (replacement_made_ != Effect::none) remove_replacement();
    if (staging_made_ != Effect::none) remove_staging();
    // Only a key that may have reached the SoC is looked for there.
    if (key_placed_ != KeyPlacement::none) {
        log::debug("Removing temporary SSH key from remote host");
        KeyRemoval removal;
        const bool removed = clean_up_step("Failed to remove temporary SSH key", [&] {
            return u_.ssh_manager.remove_temp_public_key(key_timestamp_, key_line_, soc_password_.get(),
                                                         REMOTE_IP_ADDRESS, REMOTE_SSH, &removal);
        });
        // A removal that failed (its error output: a start-up file's line)
        // may still have seen the key line gone.
        if (!removed && !removal.gone) {
            // Whole lines that no removal may have touched are there for certain.
            const bool there = key_placed_ == KeyPlacement::possible && (!removal.sent || removal.answered);
            left_.push_back(fmt::format("The temporary SSH key rovial-temp-{} {} authorised for {}@{}: "
                                        "remove its lines from ~/.ssh/authorized_keys there",
                                        key_timestamp_, there ? "is still" : "may still be", REMOTE_SSH,
                                        REMOTE_IP_ADDRESS));
        }
        // A piece of a line is no key the removal finds.
        else if (key_placed_ == KeyPlacement::cut && !removal.found)
            left_.push_back(fmt::format("Part of the temporary SSH key rovial-temp-{} may be left in "
                                        "~/.ssh/authorized_keys of {}@{}: remove the line '# ROVIAL_TEMP_KEY_{}' "
                                        "there and the piece of a key line after it",
                                        key_timestamp_, REMOTE_SSH, REMOTE_IP_ADDRESS, key_timestamp_));
    }
    if (temp_key_dir_) {
        std::error_code ec;
        if (fs::exists(*temp_key_dir_, ec)) {
            log::debug("Cleaning up temporary key files");
            fs::remove_all(*temp_key_dir_, ec);
            if (ec) log::warning("Failed to remove temporary key directory: {}", term::escape(ec.message()));
        }
    }
    // Held until here: what this run made is its own until removed or named.
    release_update_lock();
    for (const std::string& line : left_) log::warning("{}", term::escape(line));
}

}  // namespace

bool SOCUpdater::validate_executable(const fs::path& file_path) {
    if (!fs::exists(file_path)) {
        log::error("File does not exist: {}", term::escape(file_path.string()));
        return false;
    }
    if (!fs::is_regular_file(file_path)) {
        log::error("Path is not a file: {}", term::escape(file_path.string()));
        return false;
    }
    const std::uintmax_t size = fs::file_size(file_path);
    if (size < MIN_EXECUTABLE_SIZE) {
        log::error("File size too small for executable: {} bytes", size);
        return false;
    }
    Fd fd(::open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::array<char, 4> header{};
    ssize_t got = fd ? read_some(fd.get(), header.data(), header.size()) : -1;
    if (got < 0) {
        log::error("Failed to read file header: {}: {}", std::strerror(errno), term::escape(file_path.string()));
        return false;
    }
    if (got != static_cast<ssize_t>(header.size()) || header != ELF_MAGIC) {
        log::error("File does not appear to be a valid Linux executable (ELF)");
        return false;
    }
    return true;
}

bool SOCUpdater::update_soc_firmware(const fs::path& firmware_path) {
    if (!validate_executable(firmware_path)) return false;

    // Ctrl+C, SIGTERM and SIGHUP only raise a flag from here on, so the unit
    // and the temporary key are always put right before the program leaves.
    InterruptScope interrupts;
    UpdateRun update(*this, firmware_path);
    bool result = false;
    bool stopped_by_operator = false;
    try {
        update.run();
        result = true;
    } catch (const Interrupted&) {
        stopped_by_operator = true;
    } catch (const std::exception& e) {
        if (interrupted()) {
            stopped_by_operator = true;
        } else {
            log::error("SOC firmware update failed: {}", term::escape(e.what()));
            term::echo_err("✗ SOC firmware update failed: " + printable_text(e.what()));
        }
    }
    {
        // However the update ended, the first signal lets the clean-up go
        // on, for a short time from that signal (at once after an
        // interrupted update); a stuck SoC cannot hold the run, a second
        // signal cuts it short, and what is left is named.
        CleanUpTime clean_up_time(CLEAN_UP_TIME, CleanUpTime::Start::at_first_signal);
        if (!result) update.restart_if_stopped(stopped_by_operator);
        update.clean_up();
    }
    // A signal during the clean-up ends the run as interrupted, after the
    // line that told how the update itself ended.
    if (stopped_by_operator || interrupted()) throw Interrupted{};
    return result;
}

}  // namespace rovial
