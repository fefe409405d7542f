#pragma once

// Whole-file reads, and writes that replace a file whole: readers see the
// old or the new content, never a part, and a failure leaves the old file.
// Only an output the operator names as a device or pipe (OutputFile) is
// written in place, as its reader takes it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/sys/fd.hpp"

namespace rovial {

// An operating-system failure on a path: "<system text>: '<path>'".
class OsError : public RuntimeError {
public:
    OsError(std::error_code code, const std::filesystem::path& path);
    OsError(int error_number, const std::filesystem::path& path)
        : OsError(std::error_code(error_number, std::generic_category()), path) {}
    const std::error_code& code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }

protected:
    OsError(std::error_code code, const std::filesystem::path& path, const std::string& text);

private:
    std::error_code code_;
    std::filesystem::path path_;
};

// A symbolic link met where a directory was to be opened without following
// links: "Refusing to follow the symbolic link '<path>'".
class SymlinkRefused : public OsError {
public:
    explicit SymlinkRefused(const std::filesystem::path& path);
};

// A path that can only name a directory ("dir/", "dir/..") where there is
// none: "No such directory: '<path>'".
class NoSuchDirectory : public OsError {
public:
    explicit NoSuchDirectory(const std::filesystem::path& path);
};

// Throws OsError for the current errno and `path`.
[[noreturn]] void throw_os_error(const std::filesystem::path& path);

// The text of `error` for the operator. A std::filesystem::filesystem_error
// names the step, the path and the cause ("Cannot create directory 'a/b':
// Permission denied") in place of the library's own form ("filesystem
// error: cannot create directories: Permission denied [a/b]"); any other
// error is its what().
std::string error_text(const std::exception& error);

// The names in `path` the way the operator means them: empty and "." parts
// carry no name ("dir/" is "dir", "." has no name at all).
std::vector<std::string> path_components(std::string_view path);

// `path` as the operator means it: repeated "/", "." parts and a final "/"
// dropped ("./a//b/" is "a/b", "" is ".").
std::filesystem::path tidy_path(std::string_view path);

// The last of path_components(path), or "" when there is none.
std::string last_component(const std::filesystem::path& path);

// True when `name` can only name an entry inside a directory: not empty,
// no "/" or NUL, and neither "." nor "..".
bool is_plain_name(std::string_view name);

// `path` made absolute, with symbolic links resolved as far as it exists.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Longest file read_file reads.
inline constexpr std::size_t MAX_WHOLE_FILE_SIZE = std::size_t{64} << 20;

// The whole content of `path`: read_regular_file with MAX_WHOLE_FILE_SIZE.
std::string read_file(const std::filesystem::path& path);

// The whole content of `path`, which must be a regular file of at most
// `max_size` bytes: a device, FIFO or directory, or a larger file, is
// refused with a RuntimeError naming it before anything is read. Throws
// OsError when it cannot be opened or read.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_size);
// The same; `check` sees the open file's status before any other test and
// throws to refuse the file (an owner or mode rule, worded by the caller).
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_size,
                              const std::function<void(const struct stat&)>& check);

// The same for the file open as `fd` (borrowed), read from its offset;
// `path` names it in errors.
std::string read_regular_file(int fd, const std::filesystem::path& path, std::size_t max_size);

// Adds `data` at the end of the file open as `fd` (O_APPEND) in one write,
// as the tools that share a file append to it, so that the lines they add
// meanwhile are kept. When only a part of it could be written, that part is
// cut off again: the file ends as it did, its earlier bytes untouched.
// Throws OsError naming `path` (ENOSPC for a part written).
void append_whole(int fd, std::string_view data, const std::filesystem::path& path);

// For a file that a library opens by its path itself: refuses one that is
// there and is no regular file (a FIFO would hold the open, a device be read
// without end) with the error read_regular_file gives; a missing one passes.
void require_regular_file_if_present(const std::filesystem::path& path);

// The same for a file whose last component must not be a symbolic link:
// a link is refused (SymlinkRefused) without being followed.
std::string read_regular_file_nofollow(const std::filesystem::path& path, std::size_t max_size);

// The directory `name` in the directory open as `parent`, opened without
// following a link: a symbolic link there is refused (SymlinkRefused naming
// `shown`). With `create_mode`, a missing directory is made with that mode
// (the umask applies) and `*created` says whether this call made it; one it
// made goes to `owner` when given (through its open descriptor, never a
// link), or is removed again when it cannot. Other failures are OsErrors
// naming `shown`.
Fd open_directory_at(int parent, const std::string& name, const std::filesystem::path& shown,
                     std::optional<mode_t> create_mode = std::nullopt, bool* created = nullptr,
                     const std::optional<FileOwner>& owner = std::nullopt);

// The directory `below` inside `base`, opened one component at a time
// without following any link, so a link planted on the way cannot redirect
// what is written there: a component that is a symbolic link is refused
// (SymlinkRefused), and "." and ".." with a RuntimeError naming them. `base` itself is opened
// as given (empty: the working directory). With `create_mode`, missing
// components are made with that mode (the umask applies), given to `owner`
// as open_directory_at does, and appended to `created`, outermost first.
// Other failures are OsErrors.
Fd open_directory_below(const std::filesystem::path& base, const std::filesystem::path& below,
                        std::optional<mode_t> create_mode = std::nullopt,
                        std::vector<std::filesystem::path>* created = nullptr,
                        const std::optional<FileOwner>& owner = std::nullopt);

// A fresh name for a temporary file beside `name`: ".",
// temporary_name_base(name), ".rovial-tmp." and eight random letters or
// digits. Hidden, marked as this program's own so that no person or other
// tool picks it, and no longer than NAME_MAX for any `name` that is not.
std::string temporary_name(std::string_view name);

// The part of `name`'s temporary names that stands for it: `name` itself, or,
// when that would make the temporary name too long, its start (cut between
// UTF-8 characters), "~" and 16 hexadecimal digits of `name`'s SHA-256, which
// tell it from other long names of the same start.
std::string temporary_name_base(std::string_view name);

// The temporary_name_base that `entry` was made with, when `entry` has the
// form of a temporary_name.
std::optional<std::string_view> temporary_name_base_of(std::string_view entry);

// A new file that replaces its target only when committed. It starts as a
// temporary file in the target's directory, created without following any
// link and given its owner and final mode (exactly, whatever the umask)
// before a byte is written, so a secret is never readable by others. A file
// not committed is removed. Every failure is an OsError naming the target;
// once one has failed, every later write or commit fails with that same
// cause, not with the closed descriptor's.
class AtomicFile {
public:
    AtomicFile(const std::filesystem::path& path, mode_t mode, std::optional<FileOwner> owner = std::nullopt);
    // The target is `name` in the directory open as `dir_fd` (borrowed), so
    // no link in the directory path can redirect it; `shown` names it in
    // errors.
    AtomicFile(int dir_fd, std::string name, mode_t mode, std::optional<FileOwner> owner,
               std::filesystem::path shown);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return shown_; }
    void write(std::string_view data);
    // Flushes to disk and renames over the target.
    void commit();

private:
    void open_temporary(mode_t mode, const std::optional<FileOwner>& owner);
    // The first failure (errno) closes and removes the temporary file, and
    // stays the cause that every later call reports.
    [[noreturn]] void fail();

    // Write-back of large files starts every 8 MiB, so the final fsync has
    // little left to do.
    static constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;

    Fd own_dir_;
    int dir_fd_;
    std::string name_;
    std::string tmp_;
    std::filesystem::path shown_;
    Fd fd_;
    int failure_ = 0;  // errno of the first failure
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;
};

// A file that the operator named as an output, written where its path
// points, as a shell's ">" would write it, but never left half-written:
// links are followed (each relative one from its own directory; a dangling
// one names the file to make). A regular file, or a name not there yet, is
// written as an AtomicFile beside it that replaces it when committed: a
// link stays a link, and an existing file keeps its mode. Anything else (a
// device, a FIFO, a terminal, the pipe of standard output) is written in
// place, with no temporary file and nothing to rename: a FIFO is waited for
// until a reader opens it, and each write waits for room. So is the file
// that standard output is open on (-o /dev/stdout > file), through that
// descriptor, which the shell opened to truncate or append. Every failure is
// an OsError naming `path` as given ("Is a directory" for a directory, "No
// such directory" for "dir/" where there is none, "Too many levels of
// symbolic links" for a loop); a wait that Ctrl+C ends, or a
// reader gone (SIGPIPE, inside an InterruptScope), throws Interrupted.
class OutputFile {
public:
    // `mode` is a new file's; an existing file keeps its own, cut to
    // `widest` (a file of secrets never ends open to others).
    OutputFile(const std::filesystem::path& path, mode_t mode, mode_t widest = 0777);
    // A file that the program keeps itself at a path of its own choosing (a
    // cache), written as an AtomicFile there: a link is replaced, never
    // followed, and a device or FIFO refused.
    struct KeptByProgram {};
    OutputFile(const std::filesystem::path& path, mode_t mode, KeptByProgram);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view data);
    // A file replaces its target; written in place, the output is closed.
    void commit();
    // True when written in place: what was written is there already, and
    // stays whatever follows.
    bool in_place() const { return !atomic_; }
    // The bytes written so far.
    std::uint64_t size() const { return written_; }

private:
    void open_atomic(mode_t mode);
    void open_in_place();
    [[noreturn]] void fail(int error);

    std::filesystem::path shown_;
    Fd dir_;
    std::optional<AtomicFile> atomic_;
    Fd fd_;
    int failure_ = 0;  // errno of the first failure in place
    std::uint64_t written_ = 0;
};

// True when `path`, links followed, is the very file that standard output
// is open on (the pipe or terminal of /dev/stdout, its file).
bool is_standard_output(const std::filesystem::path& path);

// Replaces `path` with `data` through an AtomicFile.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                       std::optional<FileOwner> owner = std::nullopt);

// An exclusive lock (flock), held while alive, so that runs which read,
// change and write back one store take turns: a second run waits until the
// first one is done. Throws OsError, and Interrupted when Ctrl+C ends the
// wait.
class FileLock {
public:
    // Locks the file `path`, made (mode 0600) when missing and opened
    // without following a link (SymlinkRefused); it stays.
    explicit FileLock(const std::filesystem::path& path);
    // Locks the directory open as `dir_fd` (borrowed) itself, through a
    // descriptor of its own: a store needs no lock file of its own then, and
    // whoever may read the directory may take the lock. `shown` names it in
    // errors.
    FileLock(int dir_fd, const std::filesystem::path& shown);

    // The locked file, for a caller that checks it is still the one at its
    // path.
    int fd() const { return fd_.get(); }

private:
    FileLock(Fd fd, const std::filesystem::path& shown);

    Fd fd_;
};

// Files that take the place of their namesakes in one directory together,
// beside other files of that directory, which stay: a kill at any instant
// leaves the earlier files or the new ones. They are written whole into a
// hidden directory inside it, which, complete, takes another hidden name in
// one rename; only then do they go into place, each earlier file stepping
// aside into a third hidden directory just before. What a run
// cut short leaves there, settle_pending_files puts right: whoever reads the
// directory calls it first. The caller holds the directory's lock (a
// FileLock on it) while this lives.
class PendingFiles {
public:
    // Settles the directory open as `dir_fd` (borrowed) first. The hidden
    // directories go to `owner` when given, as the files should.
    PendingFiles(int dir_fd, const std::filesystem::path& shown, const std::optional<FileOwner>& owner = std::nullopt);
    // Files never put in place are removed with their directory.
    ~PendingFiles();
    PendingFiles(const PendingFiles&) = delete;
    PendingFiles& operator=(const PendingFiles&) = delete;

    // Where the files are written, each committed there (AtomicFile).
    int fd() const { return fd_.get(); }
    // Puts them in place; a failure halfway puts the earlier files back.
    void commit();

private:
    int dir_fd_;
    std::filesystem::path shown_;
    std::optional<FileOwner> owner_;
    Fd fd_;
    bool complete_ = false;
};

// Puts in place the files that a run cut short left complete in the
// directory open as `dir_fd` (its lock held), and removes those it left
// unfinished (or had taken back). RuntimeError, with nothing moved, when an
// entry there is no file or one of the same name in the directory is a
// directory.
void settle_pending_files(int dir_fd, const std::filesystem::path& shown);
// The same for the directory `dir`, under its lock, taken only when there
// is something to settle; nothing when `dir` is no directory.
void settle_pending_files(const std::filesystem::path& dir);
// Whether `name` is that of a hidden directory of PendingFiles.
bool is_pending_files_name(std::string_view name);

// Flushes a directory's entries to disk, so that the names made or renamed
// in it outlast a power loss: the directory open as `fd` (`shown` names it
// in errors), or `dir`, links followed. Throws OsError.
void sync_directory(int fd, const std::filesystem::path& shown);
void sync_directory(const std::filesystem::path& dir);

// Creates `path` with mode 0700 when missing; refuses (RuntimeError) a path that
// is a symbolic link, not a directory, owned by another user or writable by
// group or others: a fixed name in a shared directory such as /tmp may have
// been planted by someone, and others could swap the files inside.
void ensure_private_directory(const std::filesystem::path& path);

}  // namespace rovial
