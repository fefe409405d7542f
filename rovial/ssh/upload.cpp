// SSHManager::send: copies of files and directory trees to the SoC over SFTP.

#include <fcntl.h>
#include <libssh/sftp.h>  // for the protocol's numbers: the requests are our own
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/ssh/session_wait.hpp"
#include "rovial/ssh/sftp_requests.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/console.hpp"

namespace rovial {

namespace {

// Write requests in flight per file, as OpenSSH's sftp keeps them: 64 full
// packets are the 2 MiB channel window of OpenSSH's sshd.
constexpr std::size_t WRITES_IN_FLIGHT = 64;
// One write request fills one SSH channel packet (32 KiB at OpenSSH's sshd
// and at libssh), so no request leaves as a full packet and a small tail.
constexpr std::size_t CHANNEL_PACKET = 32768;
// Names taken from one remote directory's listing; a larger directory counts
// as not listed, and uploads into it ask for their target instead.
constexpr std::size_t MAX_LISTED_NAMES = 10000;
// Temporary files of an upload older than this were left by a run that
// ended without removing them.
constexpr long long STALE_SECONDS = 24 * 60 * 60;

// A command of the copy's own (its directories, the SoC's clock) is a step
// of setting up, as a request that looks up the destination is: the SoC
// answers it within the connect time-out, else the copy fails naming `step`.
// Then one request on the SFTP channel, with nothing else in flight: sshd
// lets go of a command's session only in a turn of its loop after the one
// that read its close, and a channel opened at once could find a SoC that
// allows two sessions (MaxSessions) still at its limit.
CommandResult run_set_up_command(SSHClient& client, sftp::Requests& requests, const std::string& command,
                                 const std::string& step) {
    CommandResult result =
        client.run(command, std::nullopt, SOC_ANSWER_LIMIT, {}, StepDeadline{connect_deadline(), step});
    try {
        (void)requests.ask(SSH_FXP_REALPATH, ".");
    } catch (const sftp::Failure& e) {
        throw RuntimeError(fmt::format("{}: {}", step, e.what()));
    }
    return result;
}

// A command that makes directories for the copy: its error output with
// surrounding white space removed, cut with the mark (standard output is
// not kept). Throws as run_set_up_command does, and RuntimeError when the
// error output is not UTF-8.
std::string run_remote(SSHClient& client, sftp::Requests& requests, const std::string& command,
                       const std::string& step) {
    CommandResult result = run_set_up_command(client, requests, command, step);
    std::string_view err = strip_whitespace(result.stderr_text);
    if (!is_valid_utf8(err)) throw RuntimeError("Error output of the remote command is not valid UTF-8");
    std::string shown(err);
    if (result.stderr_cut) shown += SOC_ANSWER_CUT_MARK;
    return shown;
}

std::string create_directory(const std::string& path) { return "Cannot create the directory " + path; }

// Fills `buffer` from `fd` as far as the file goes; `end` turns true when
// the file has no more.
std::size_t read_full(int fd, std::span<unsigned char> buffer, bool& end, const fs::path& local) {
    std::size_t size = 0;
    while (size < buffer.size()) {
        ssize_t n = read_some(fd, buffer.data() + size, buffer.size() - size);
        if (n < 0) throw RuntimeError(fmt::format("{}: '{}'", std::strerror(errno), local.string()));
        if (n == 0) {
            end = true;
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    return size;
}

// `mode` without the rights for group and others that a source of mode
// `source` lacks, so a file only its owner may read stays private on the
// SoC. A source that all may read leaves `mode` as it is.
std::uint32_t within_source_rights(std::uint32_t mode, mode_t source) {
    if (source & S_IROTH) return mode;
    return mode & ~(0077u & ~static_cast<std::uint32_t>(source));
}

// Writes the whole of `fd` into the open remote `handle` and closes it,
// WRITES_IN_FLIGHT requests at a time; the close goes right behind the last
// write, as the server handles the requests on one file in their order. The
// handle is closed on every way out but a lost connection. Throws
// Interrupted when a signal stopped the writes, else the first failure: a
// local read error, else the server's refusal.
void write_and_close(sftp::Requests& requests, const std::string& handle, int fd, const fs::path& local) {
    std::optional<sftp::Failure> refused;
    auto take_status = [&] {
        auto failure = sftp::status_failure(requests.take_reply());
        if (failure && !refused) refused = std::move(failure);
    };
    const std::size_t header = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
    std::vector<unsigned char> chunk(CHANNEL_PACKET - header);
    std::optional<RuntimeError> read_error;
    std::uint64_t offset = 0;
    bool stopped = false;
    for (bool end = false; !end && !refused;) {
        if (requests.stop_requested()) {
            stopped = true;
            break;
        }
        std::size_t size = 0;
        try {
            size = read_full(fd, chunk, end, local);
        } catch (const RuntimeError& e) {
            read_error = e;
            break;
        }
        if (size == 0) break;
        // Replies are taken while the window is short, so a write never
        // waits on the SoC: every wait is for a reply, in short slices.
        while (requests.pending() > 0 &&
               (requests.pending() >= WRITES_IN_FLIGHT || requests.window() < CHANNEL_PACKET) && !refused)
            take_status();
        if (refused) break;
        requests.begin(SSH_FXP_WRITE);
        requests.add_string(handle);
        requests.add_u64(offset);
        requests.add_string({reinterpret_cast<const char*>(chunk.data()), size});
        requests.send();
        offset += size;
    }
    requests.begin(SSH_FXP_CLOSE);
    requests.add_string(handle);
    requests.send();
    while (requests.pending() > 0) take_status();
    if (stopped) throw Interrupted{};
    if (read_error) throw *read_error;
    if (refused) throw *refused;
}

// `name` in the remote directory `dir`, spelt as the listings note it.
std::string entry_path(const std::string& dir, std::string_view name) {
    return (dir == "/" ? "" : dir) + "/" + std::string(name);
}

// A remote file's path spelt as entry_path spells it; "" for a path
// without a name.
std::string listed_path(const std::string& path) {
    const auto names = path_components(path);
    return names.empty() ? std::string() : entry_path(posix_parent(path), names.back());
}

// Whether `path` on the SoC is a directory; a missing one is not.
bool remote_is_dir(sftp::Requests& requests, const std::string& path) {
    try {
        const sftp::Reply reply = requests.ask(SSH_FXP_STAT, path);
        if (reply.type == SSH_FXP_STATUS) {
            const auto failure = sftp::status_failure(reply);
            if (!failure || failure->code == SSH_FX_NO_SUCH_FILE) return false;
            throw *failure;
        }
        if (reply.type != SSH_FXP_ATTRS) throw sftp::unexpected_reply();
        sftp::ReplyReader fields(reply.body);
        return sftp::is_directory(sftp::read_attributes(fields));
    } catch (const sftp::Failure& e) {
        throw RuntimeError(fmt::format("Cannot look up {}: {}", path, e.what()));
    }
}

// Uploads files one after the other. Each goes into a new temporary file
// beside its target, which then replaces the target whole: a failure or a
// dropped connection never leaves a cut-off target, and an existing target
// keeps its permissions. With OpenSSH's posix-rename the rename of one file
// is answered together with the opening of the next (finish() takes the
// last one), so the safety costs no round trip; a plain SFTP rename, which
// refuses to replace a file, needs the old file removed first. Every
// temporary file the run may have made is noted from the moment its request
// leaves, so that clean_up() can remove it or name it.
class FileUploader {
public:
    // Temporary files below `removed_by_caller` (none when empty) are the
    // caller's to name (ConnectOptions::removed_by_caller).
    FileUploader(sftp::Requests& requests, std::string removed_by_caller)
        : requests_(requests),
          posix_rename_(requests.posix_rename()),
          removed_by_caller_(std::move(removed_by_caller)) {}

    // Lists the remote directory `dir` once, so that uploads of `names` into
    // it need not ask for each target's mode, and notes the temporary files
    // of those names in it. Only what concerns `names` is kept, so a listing
    // costs no more memory than the targets, whatever the SoC lists. Nothing
    // may be in flight. False when it cannot be listed, or holds more than
    // MAX_LISTED_NAMES names (uploads into it then ask); throws
    // RuntimeError("Cannot list ...") when the SoC does not answer.
    bool list_directory(const std::string& dir, const std::set<std::string>& names);

    // Removes the temporary files of uploads to `targets`, found by the
    // listings, that are older than a day by the SoC's clock: a run that
    // ended without removing its own left them. Nothing may be in flight.
    void remove_stale_temporaries(SSHClient& client, const std::vector<std::string>& targets);

    // A missing local file or remote directory is a NotFoundError, which a
    // tree copy answers with one retry. Every other failure names its step
    // and the file ("Cannot create ...", "Cannot write ...", "Cannot replace
    // ...").
    void upload(const fs::path& local, const std::string& remote);
    // Takes the answer to the last rename; throws its failure.
    void finish();
    // Before a remote command between two files: with nothing in flight and
    // no temporary file on the SoC, a signal during it ends it at once
    // (sftp::Requests::let_signals_in).
    void let_signals_in() {
        if (requests_.pending() == 0 && made_.empty()) requests_.let_signals_in();
    }

    // After a failure or a signal: removes the temporary files this run may
    // have left on the SoC, as far as the channel and the clean-up time
    // allow, and names each one it did not remove ("The temporary file ...
    // may be left on the SoC", "... is left ..." when it is known to be
    // there). A temporary file that may hold the only copy of its target is
    // kept and named. No failure of the SoC's passes out of it.
    void clean_up();

private:
    struct Rename {
        std::uint32_t id;
        std::string temp;
        std::string target;
    };
    // A temporary file of this run on the SoC, from the moment the request
    // that makes it leaves until one that ends it is answered.
    struct Made {
        std::string path;
        std::string target;
        // Known to be there: made, and no request in flight may have
        // renamed or removed it.
        bool there = false;
        // The target's old file may be gone: this may be the only copy.
        bool holds_target = false;
    };

    void send_rename(const std::string& temp, const std::string& target);
    // The failure of the rename in flight when `reply` answers it; throws
    // RuntimeError("Cannot replace ...") when the requests that follow it
    // fail.
    std::optional<RuntimeError> judge_rename(const sftp::Reply& reply);
    // The note of the temporary file `path`; a throw-away one when it has
    // none.
    Made& made(const std::string& path);
    void forget(const std::string& path);
    // Removes `made` from the SoC; true when it is gone, or the SoC's
    // refusal was named.
    bool remove_made(const Made& made);

    sftp::Requests& requests_;
    bool posix_rename_;
    std::string removed_by_caller_;
    std::optional<Rename> rename_;
    std::vector<Made> made_;  // at most two: one renamed while the next is written
    Made unnoted_;
    std::set<std::string> listed_dirs_;
    std::map<std::string, std::uint32_t> regular_files_;  // path -> permission bits, of targets in listed directories
    struct Temporary {
        std::string path;
        std::uint32_t mtime;
    };
    std::map<std::string, std::vector<Temporary>> temporaries_;  // by the target they were written for
    std::size_t temporaries_kept_ = 0;
};

bool FileUploader::list_directory(const std::string& dir, const std::set<std::string>& names) {
    if (names.empty()) return false;
    const std::string parent = posix_parent(dir + "/x");
    // The targets by the part of their temporary files' names that stands
    // for them.
    std::map<std::string, std::string, std::less<>> by_base;
    for (const auto& name : names) by_base.emplace(temporary_name_base(name), name);
    try {
        const sftp::Reply opened = requests_.ask(SSH_FXP_OPENDIR, dir);
        if (opened.type == SSH_FXP_STATUS && sftp::status_failure(opened)) return false;
        const std::string handle = sftp::handle_of(opened);
        bool complete = false;
        // Replies without names count too: a server that sends only those
        // cannot hold the listing.
        std::size_t entries = 0;
        for (std::size_t replies = 0; entries <= MAX_LISTED_NAMES && replies <= MAX_LISTED_NAMES; ++replies) {
            const sftp::Reply reply = requests_.ask(SSH_FXP_READDIR, handle);
            if (reply.type == SSH_FXP_STATUS) {
                const auto failure = sftp::status_failure(reply);
                complete = failure && failure->code == SSH_FX_EOF;
                break;
            }
            if (reply.type != SSH_FXP_NAME) throw sftp::unexpected_reply();
            sftp::ReplyReader fields(reply.body);
            for (std::uint32_t count = fields.u32(); count > 0; --count, ++entries) {
                const std::string_view name = fields.string();
                fields.string();  // the long form, as ls -l shows it
                const sftp::Attributes attributes = sftp::read_attributes(fields);
                // No name in a directory holds either, nor is any longer.
                if (!sftp::is_regular(attributes) || name.size() > sftp::MAX_NAME ||
                    name.find_first_of(std::string_view("/\0", 2)) != name.npos)
                    continue;
                if (names.contains(std::string(name))) regular_files_[entry_path(parent, name)] = *attributes.mode & 07777;
                const auto base = temporary_name_base_of(name);
                const auto target = base ? by_base.find(*base) : by_base.end();
                if (target != by_base.end() && attributes.mtime && temporaries_kept_ < MAX_LISTED_NAMES) {
                    temporaries_[entry_path(parent, target->second)].push_back(
                        {entry_path(parent, name), *attributes.mtime});
                    ++temporaries_kept_;
                }
            }
        }
        requests_.begin(SSH_FXP_CLOSE);
        requests_.add_string(handle);
        (void)sftp::status_request(requests_);
        if (complete) listed_dirs_.insert(parent);
        return complete;
    } catch (const sftp::Failure& e) {
        throw RuntimeError(fmt::format("Cannot list {}: {}", dir, e.what()));
    }
}

void FileUploader::remove_stale_temporaries(SSHClient& client, const std::vector<std::string>& targets) {
    std::vector<const Temporary*> found;
    for (const auto& target : targets)
        if (auto it = temporaries_.find(listed_path(target)); it != temporaries_.end())
            for (const auto& temporary : it->second) found.push_back(&temporary);
    if (found.empty()) return;
    // The SoC's clock judges the age: it may be far from this one's. SFTP
    // gives times as unsigned 32-bit seconds; a clock outside them tells
    // nothing about their age.
    long long now = 0;
    const std::string clock(
        strip_whitespace(run_set_up_command(client, requests_, "date +%s", "Cannot read the SoC's clock").stdout_text));
    auto [end, ec] = std::from_chars(clock.data(), clock.data() + clock.size(), now);
    if (ec != std::errc() || end != clock.data() + clock.size() || now < 0 || now > UINT32_MAX) {
        log::debug("Cannot read the SoC's clock; stale temporary files stay");
        return;
    }
    for (const Temporary* temporary : found) {
        if (now - static_cast<long long>(temporary->mtime) < STALE_SECONDS) continue;
        try {
            requests_.begin(SSH_FXP_REMOVE);
            requests_.add_string(temporary->path);
            const auto failure = sftp::status_request(requests_);
            if (!failure)
                log::debug("Removed the stale temporary file {}", term::escape(temporary->path));
            else if (failure->code == SSH_FX_NO_SUCH_FILE)  // another send to the same target took it
                log::debug("The stale temporary file {} is gone already", term::escape(temporary->path));
            else
                log::warning("Cannot remove the stale temporary file {}: {}", term::escape(temporary->path),
                             term::escape(failure->what()));
        } catch (const sftp::Failure& e) {
            throw RuntimeError(fmt::format("Cannot remove the stale temporary file {}: {}", temporary->path, e.what()));
        }
    }
}

FileUploader::Made& FileUploader::made(const std::string& path) {
    auto it = std::find_if(made_.begin(), made_.end(), [&](const Made& m) { return m.path == path; });
    if (it != made_.end()) return *it;
    unnoted_ = Made{};
    return unnoted_;
}

void FileUploader::forget(const std::string& path) {
    std::erase_if(made_, [&](const Made& m) { return m.path == path; });
}

void FileUploader::send_rename(const std::string& temp, const std::string& target) {
    if (posix_rename_) {
        requests_.begin(SSH_FXP_EXTENDED);
        requests_.add_string("posix-rename@openssh.com");
    } else {
        requests_.begin(SSH_FXP_RENAME);
    }
    requests_.add_string(temp);
    requests_.add_string(target);
    try {
        requests_.send();
    } catch (const sftp::Failure& e) {
        throw RuntimeError(fmt::format("Cannot replace {}: {}", target, e.what()));
    }
    made(temp).there = false;
    rename_ = Rename{requests_.id(), temp, target};
}

std::optional<RuntimeError> FileUploader::judge_rename(const sftp::Reply& reply) {
    Rename rename = std::move(*rename_);
    rename_.reset();
    Made& temp = made(rename.temp);
    try {
        std::optional<sftp::Failure> failure = sftp::status_failure(reply);
        temp.there = failure.has_value();
        if (failure && !posix_rename_) {
            // Without the extension the old file has to go first; from then
            // on the temporary file may hold the only copy.
            temp.holds_target = true;
            requests_.begin(SSH_FXP_REMOVE);
            requests_.add_string(rename.target);
            if (auto refused = sftp::status_request(requests_)) {
                // The old target stays: its refusal says why it was not
                // replaced. Without an old target the rename's own does.
                temp.holds_target = false;
                if (refused->code != SSH_FX_NO_SUCH_FILE) failure = std::move(refused);
            } else {
                requests_.begin(SSH_FXP_RENAME);
                requests_.add_string(rename.temp);
                requests_.add_string(rename.target);
                requests_.send();
                temp.there = false;
                failure = sftp::status_failure(requests_.take_reply());
                temp.there = failure.has_value();
            }
        }
        if (!failure) {
            forget(rename.temp);
            return std::nullopt;
        }
        return RuntimeError(fmt::format("Cannot replace {}: {}", rename.target, failure->what()));
    } catch (const sftp::Failure& e) {
        throw RuntimeError(fmt::format("Cannot replace {}: {}", rename.target, e.what()));
    }
}

void FileUploader::finish() {
    if (!rename_) return;
    sftp::Reply reply;
    try {
        reply = requests_.take_reply();
        if (reply.id != rename_->id) throw sftp::unexpected_reply();
    } catch (const sftp::Failure& e) {
        std::string target = rename_->target;
        rename_.reset();
        throw RuntimeError(fmt::format("Cannot replace {}: {}", target, e.what()));
    }
    if (auto failure = judge_rename(reply)) throw *failure;
}

bool FileUploader::remove_made(const Made& made) {
    std::optional<sftp::Failure> refused;
    try {
        requests_.begin(SSH_FXP_REMOVE);
        requests_.add_string(made.path);
        requests_.send();
        const std::uint32_t id = requests_.id();
        // The server answers in order: the replies to what was in flight
        // before come first, and a stray one of a misbehaving server is
        // passed over, within the clean-up time.
        std::optional<sftp::Reply> reply;
        while (!reply) {
            try {
                if (sftp::Reply next = requests_.take_reply(); next.id == id) reply = std::move(next);
            } catch (const sftp::Failure& e) {
                if (e.code != SSH_FX_BAD_MESSAGE || !requests_.usable() || !requests_.clean_up_time_left()) throw;
            }
        }
        refused = sftp::status_failure(*reply);
    } catch (const std::exception&) {
        return false;
    } catch (const Interrupted&) {
        return false;
    }
    if (refused && refused->code != SSH_FX_NO_SUCH_FILE)
        log::warning("Cannot remove the temporary file {}: {}", term::escape(made.path), term::escape(refused->what()));
    return true;
}

void FileUploader::clean_up() {
    requests_.start_clean_up();
    rename_.reset();
    std::erase_if(made_, [&](const Made& made) {
        return !made.holds_target && requests_.usable() && remove_made(made);
    });
    for (const Made& made : made_) {
        const std::string_view left = made.there ? "is left" : "may be left";
        const bool callers = !removed_by_caller_.empty() && made.path.starts_with(removed_by_caller_ + "/");
        const log::Level level = callers ? log::Level::debug : log::Level::warning;
        if (made.holds_target)
            log::write(level, fmt::format("The temporary file {} {} on the SoC with the file sent to {}",
                                          term::escape(made.path), left, term::escape(made.target)));
        else
            log::write(level, fmt::format("The temporary file {} {} on the SoC", term::escape(made.path), left));
    }
    made_.clear();
}

void FileUploader::upload(const fs::path& local, const std::string& remote) {
    if (requests_.stop_requested()) {
        finish();
        throw Interrupted{};
    }
    // Non-blocking: a FIFO swapped in for the file must not hang the copy.
    int fd = ::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        std::string text = fmt::format("{}: '{}'", std::strerror(error), local.string());
        if (error == ENOENT) throw NotFoundError(text);
        throw RuntimeError(text);
    }
    std::unique_ptr<int, void (*)(int*)> local_guard(&fd, [](int* f) { ::close(*f); });
    struct stat source {};
    if (::fstat(fd, &source) != 0) throw RuntimeError(fmt::format("{}: '{}'", std::strerror(errno), local.string()));
    if (!S_ISREG(source.st_mode)) throw RuntimeError(fmt::format("Not a regular file: '{}'", local.string()));
    const std::string parent = posix_parent(remote);
    const auto names = path_components(remote);
    const std::string temp =
        (parent == "/" ? parent : parent + "/") + temporary_name(names.empty() ? "upload" : names.back());

    // The target's mode (unless its directory was listed) and the new file
    // travel together, with the answer to the previous file's rename: one
    // round trip.
    const bool listed = !names.empty() && listed_dirs_.contains(parent);
    std::optional<std::uint32_t> existing_mode;
    std::optional<sftp::Reply> stat_reply, open_reply;
    std::uint32_t stat_id = 0, open_id = 0;
    std::optional<RuntimeError> previous_failed;
    std::string handle;
    try {
        if (listed && !names.empty()) {
            auto known = regular_files_.find(entry_path(parent, names.back()));
            if (known != regular_files_.end()) existing_mode = known->second;
        } else {
            requests_.begin(SSH_FXP_STAT);
            requests_.add_string(remote);
            requests_.send();
            stat_id = requests_.id();
        }
        requests_.begin(SSH_FXP_OPEN);
        requests_.add_string(temp);
        requests_.add_u32(SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL);
        // Mode 0666 asks for nothing beyond the SoC's umask, as a plain copy
        // would, and for no right the source withholds.
        requests_.add_u32(SSH_FILEXFER_ATTR_PERMISSIONS);
        requests_.add_u32(within_source_rights(0666, source.st_mode));
        requests_.send();
        open_id = requests_.id();
        made_.push_back({temp, remote});
        // Every reply is taken before any is judged: none may be left on the
        // channel for a later request to take.
        while ((!listed && !stat_reply) || !open_reply) {
            sftp::Reply reply = requests_.take_reply();
            if (!listed && reply.id == stat_id)
                stat_reply = std::move(reply);
            else if (reply.id == open_id)
                open_reply = std::move(reply);
            else if (rename_ && reply.id == rename_->id)
                previous_failed = judge_rename(reply);
            else
                throw sftp::unexpected_reply();
        }
        // A refused open made nothing.
        if (open_reply->type == SSH_FXP_STATUS) {
            if (auto refused = sftp::status_failure(*open_reply)) {
                forget(temp);
                throw *refused;
            }
        }
        handle = sftp::handle_of(*open_reply);
        made(temp).there = true;
        if (stat_reply) existing_mode = sftp::regular_file_mode(*stat_reply);
        if (existing_mode) existing_mode = within_source_rights(*existing_mode, source.st_mode);
    } catch (const sftp::Failure& e) {
        if (previous_failed) throw *previous_failed;
        std::string text = fmt::format("Cannot create {}: {}", remote, e.what());
        if (e.code == SSH_FX_NO_SUCH_FILE) throw NotFoundError(text);
        throw RuntimeError(text);
    }
    if (previous_failed) throw *previous_failed;
    try {
        if (existing_mode) {
            // Its status is taken with the writes'.
            requests_.begin(SSH_FXP_FSETSTAT);
            requests_.add_string(handle);
            requests_.add_u32(SSH_FILEXFER_ATTR_PERMISSIONS);
            requests_.add_u32(*existing_mode);
            requests_.send();
        }
        write_and_close(requests_, handle, fd, local);
    } catch (const sftp::Failure& e) {
        throw RuntimeError(fmt::format("Cannot write {}: {}", remote, e.what()));
    }
    // Only now, with every byte written and the file closed, may it replace
    // the target.
    send_rename(temp, remote);
    if (!posix_rename_) finish();
}

void send_tree(SSHClient& client, sftp::Requests& requests, FileUploader& uploader, const fs::path& source,
               const std::string& remote_path) {
    std::string err = run_remote(client, requests, "mkdir -p " + shell_quote(remote_path), create_directory(remote_path));
    if (!err.empty()) log::warning("Warning creating destination directory: {}", term::escape(err));
    log::debug("Creating destination directory: {}", term::escape(remote_path));

    // Symlinked directories are listed but not entered.
    std::vector<fs::path> file_list;
    for (const auto& entry : fs::recursive_directory_iterator(source)) file_list.push_back(entry.path());

    std::set<std::string> dirs_to_create;
    for (const auto& path : file_list) {
        if (!fs::is_regular_file(path)) continue;
        fs::path parent = path.lexically_relative(source).parent_path();
        if (!parent.empty()) dirs_to_create.insert(parent.generic_string());
    }
    if (!dirs_to_create.empty()) {
        std::string line;
        for (const auto& dir : dirs_to_create) {
            if (!line.empty()) line += "; ";
            line += "mkdir -p " + shell_quote(remote_path + "/" + dir);
        }
        err = run_remote(client, requests, line, "Cannot create the directories below " + remote_path);
        if (!err.empty()) log::warning("Warning creating subdirectories: {}", term::escape(err));
    }

    std::vector<std::pair<fs::path, std::string>> items;
    for (const auto& path : file_list)
        if (fs::is_regular_file(path))
            items.emplace_back(path, remote_path + "/" + path.lexically_relative(source).generic_string());
    // Each destination directory listed once instead of one look-up per
    // file, for the names of the files it is to take.
    std::map<std::string, std::set<std::string>> wanted;
    for (const auto& item : items) wanted[posix_parent(item.second)].insert(last_component(item.second));
    uploader.list_directory(remote_path, wanted[posix_parent(remote_path + "/x")]);
    for (const auto& dir : dirs_to_create) {
        const std::string path = remote_path + "/" + dir;
        uploader.list_directory(path, wanted[posix_parent(path + "/x")]);
    }

    std::vector<std::string> targets;
    for (const auto& item : items) targets.push_back(item.second);
    uploader.remove_stale_temporaries(client, targets);

    for (const auto& [path, item] : items) {
        log::debug("Sending file to {}", term::escape(item));
        try {
            uploader.upload(path, item);
        } catch (const NotFoundError&) {
            std::string parent = posix_parent(item);
            log::debug("Retry creating directory: {}", term::escape(parent));
            uploader.let_signals_in();
            run_set_up_command(client, requests, "mkdir -p " + shell_quote(parent), create_directory(parent));
            uploader.upload(path, item);
        }
    }
    log::info("Directory transfer completed successfully");
}

}  // namespace

std::string posix_parent(std::string_view path) {
    bool absolute = path.starts_with('/');
    auto parts = path_components(path);
    if (!parts.empty()) parts.pop_back();
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

RemoteDestination remote_destination(const fs::path& source_path, const std::optional<std::string>& destination_path,
                                     const std::string& remote_user) {
    const std::string home = "/home/" + remote_user;
    if (!destination_path) return {home + "/" + last_component(source_path), false};
    const std::string& dest = *destination_path;
    RemoteDestination out;
    if (dest.starts_with('~'))
        out.remote_path = home + dest.substr(1);
    else if (dest.find('/') != std::string::npos)
        out.remote_path = dest;
    else
        out.remote_path = home + "/" + dest;
    out.is_dest_dir_path = out.remote_path.ends_with('/') || out.remote_path == home;
    return out;
}

bool SSHManager::send(const std::string& password, const fs::path& source_path,
                      const std::optional<std::string>& destination_path, const ConnectOptions& options) {
    const std::string source_text = source_path.string();
    log::debug("Preparing to send: {}", term::escape(source_text));
    std::error_code ec;
    if (!fs::exists(fs::status(source_path, ec))) {
        log::error("Source not found: {}", term::escape(source_text));
        throw NotFoundError("Source not found: " + source_text);
    }
    const std::string user = options.username.empty() ? REMOTE_SSH : options.username;
    RemoteDestination dest = remote_destination(source_path, destination_path, user);
    std::string remote_path = dest.remote_path;

    // Signals wait in the SFTP requests while a temporary file may stand
    // beside a target; they are let in before the scope ends.
    InterruptScope interrupts;
    SSHClient client;
    std::optional<sftp::Requests> requests;
    std::optional<FileUploader> uploader;
    bool result = false;
    bool stopped = false;
    try {
        // A name no file system holds: the SoC would only call it a bad message.
        for (const std::string& name : path_components(remote_path))
            if (name.size() > sftp::MAX_NAME) throw RuntimeError(fmt::format("File name too long: '{}'", remote_path));
        client = get_ssh_client(password, options);
        requests.emplace(client.session());

        bool is_existing_dir = remote_is_dir(*requests, remote_path);
        bool is_file = fs::is_regular_file(source_path);
        if (is_file && (dest.is_dest_dir_path || is_existing_dir)) {
            while (remote_path.ends_with('/')) remote_path.pop_back();
            remote_path.append("/").append(last_component(source_path));
        }
        log::debug("Remote destination path: {}", term::escape(remote_path));

        const std::string parent = posix_parent(remote_path);
        std::string err = run_remote(client, *requests, "mkdir -p " + shell_quote(parent), create_directory(parent));
        if (!err.empty()) log::warning("Warning creating parent directory: {}", term::escape(err));

        uploader.emplace(*requests, options.removed_by_caller);
        if (is_file) {
            log::debug("Sending file to {}", term::escape(remote_path));
            uploader->list_directory(posix_parent(remote_path), {last_component(remote_path)});
            uploader->remove_stale_temporaries(client, {remote_path});
            uploader->upload(source_path, remote_path);
            uploader->finish();
            log::info("File transfer completed successfully");
            result = true;
        } else if (fs::is_directory(source_path)) {
            send_tree(client, *requests, *uploader, source_path, remote_path);
            uploader->finish();
            result = true;
        } else {
            log::error("Source is neither a file nor a directory: {}", term::escape(source_text));
        }
    } catch (const Interrupted&) {
        stopped = true;
        if (uploader) uploader->clean_up();
    } catch (const std::exception& e) {
        // What the upload may have left on the SoC goes, or is named, first.
        if (uploader) uploader->clean_up();
        // A failure after a signal (a wait cut short, the SoC gave no answer
        // in time) ends the run as the signal would; one still waiting in
        // the requests comes in as they go.
        uploader.reset();
        requests.reset();
        stopped = interrupted();
        if (!stopped) log::error("Transfer failed: {}", term::escape(e.what()));
        result = false;
    }
    uploader.reset();
    requests.reset();
    if (client.is_open()) {
        client.close();
        log::debug("SSH connection closed");
    }
    if (stopped) throw Interrupted{};
    return result;
}

}  // namespace rovial
