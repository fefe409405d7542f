#include "rovial/firmware/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/json.hpp"
#include "rovial/sys/prefetch.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using std::chrono::system_clock;

namespace {

constexpr std::size_t IO_CHUNK = 1 << 20;
constexpr const char* ARCHIVE_TEMP_FILE = "temp.tar";

std::error_code last_error() { return {errno, std::generic_category()}; }

void check_interrupt() {
    if (interrupted()) throw Interrupted{};
}

mode_t current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// Local time as 2026-12-13T17:21:56.123456, the fraction left out when zero.
std::string iso_local_time(system_clock::time_point now) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
    std::tm tm = local_tm(system_clock::to_time_t(seconds));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    if (micros == 0) return text;
    return fmt::format("{}.{:06}", text, micros);
}

// Opens `path` for reading; it must be a regular file.
Fd open_regular_file(const fs::path& path, struct stat& st) {
    // O_NONBLOCK: opening a FIFO must not hang; regular files ignore it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw OsError(last_error(), path);
    if (::fstat(fd.get(), &st) != 0) throw OsError(last_error(), path);
    if (S_ISDIR(st.st_mode)) throw OsError({EISDIR, std::generic_category()}, path);
    if (!S_ISREG(st.st_mode)) throw RuntimeError(fmt::format("Not a regular file: '{}'", path.string()));
    return fd;
}

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

// Throws libarchive's error, or `callback_error`: libarchive's callbacks are
// C, so an error of ours is kept while libarchive returns, then thrown here.
[[noreturn]] void archive_failure(archive* a, const std::exception_ptr& callback_error = nullptr) {
    if (callback_error) std::rethrow_exception(callback_error);
    const char* text = archive_error_string(a);
    throw RuntimeError(text ? text : "tar archive error");
}

// Where the version X.Y.Z (three runs of digits joined by dots, each run
// as long as it goes) that begins at `at` in `text` ends, or 0 when none
// begins there.
std::size_t version_end(std::string_view text, std::size_t at) {
    auto digits_end = [&](std::size_t from) {
        std::size_t end = from;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        return end;
    };
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return 0;
            ++at;
        }
        std::size_t end = digits_end(at);
        if (end == at) return 0;
        at = end;
    }
    return at;
}

// ---- Creation ----

struct Image {
    fs::path source;
    Fd fd;
    std::int64_t size = 0;
    mode_t perm = 0;
    std::time_t mtime = 0;
};

// The image at `path`, opened for packing; `perm` replaces its own
// permission bits when given.
Image open_image(const fs::path& path, std::optional<mode_t> perm) {
    struct stat st {};
    Fd fd = open_regular_file(path, st);
    return Image{path, std::move(fd), st.st_size, perm.value_or(st.st_mode & 07777), st.st_mtime};
}

struct Owner {
    uid_t uid;
    gid_t gid;
    std::string user;
    std::string group;
};

Owner current_owner() {
    Owner owner{::geteuid(), ::getegid(), {}, {}};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pw_found = nullptr;
    if (::getpwuid_r(owner.uid, &pw, buf.data(), buf.size(), &pw_found) == 0 && pw_found) owner.user = pw.pw_name;
    group gr{};
    group* gr_found = nullptr;
    if (::getgrgid_r(owner.gid, &gr, buf.data(), buf.size(), &gr_found) == 0 && gr_found) owner.group = gr.gr_name;
    return owner;
}

struct Member {
    std::string name;
    mode_t type;  // AE_IFREG or AE_IFDIR
    mode_t perm;
    std::time_t mtime;
    std::int64_t size = 0;
    std::string_view text;         // the content of the manifest
    const Image* image = nullptr;  // the content of an image
};

// Where the tar archive's bytes go.
class ArchiveSink {
public:
    virtual ~ArchiveSink() = default;
    virtual void write(const char* data, std::size_t size) = 0;
};

class CountingSink : public ArchiveSink {
public:
    void write(const char*, std::size_t size) override { total += size; }
    std::uint64_t total = 0;
};

// One Zstandard frame at level 3 without checksum whose header records the
// content size, which must be known before the first byte.
class ZstdSink : public ArchiveSink {
public:
    ZstdSink(AtomicFile& file, std::uint64_t content_size)
        : file_(file), cctx_(ZSTD_createCCtx(), ZSTD_freeCCtx), out_(ZSTD_CStreamOutSize()) {
        if (!cctx_) throw std::bad_alloc();
        check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, 3));
        check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 0));
        check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_contentSizeFlag, 1));
        // One worker thread compresses while this one reads and writes, as
        // the zstd tool does; the frame is the same single frame.
        check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, 1));
        check(ZSTD_CCtx_setPledgedSrcSize(cctx_.get(), content_size));
    }

    void write(const char* data, std::size_t size) override {
        ZSTD_inBuffer in{data, size, 0};
        while (in.pos < in.size) step(in, ZSTD_e_continue);
    }

    void finish() {
        ZSTD_inBuffer in{nullptr, 0, 0};
        while (step(in, ZSTD_e_end) != 0) {
        }
    }

private:
    static std::size_t check(std::size_t result) {
        if (ZSTD_isError(result)) throw RuntimeError(fmt::format("Compression failed: {}", ZSTD_getErrorName(result)));
        return result;
    }

    std::size_t step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        std::size_t left = check(ZSTD_compressStream2(cctx_.get(), &out, &in, mode));
        file_.write({out_.data(), out.pos});
        return left;
    }

    AtomicFile& file_;
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> cctx_;
    std::vector<char> out_;
};

struct WriteContext {
    ArchiveSink* sink;
    std::exception_ptr error;
};

la_ssize_t write_callback(archive*, void* context, const void* data, std::size_t size) {
    auto* ctx = static_cast<WriteContext*>(context);
    try {
        ctx->sink->write(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    } catch (...) {
        ctx->error = std::current_exception();
        return -1;
    }
}

void write_image_data(archive* a, const Image& image, const std::exception_ptr& callback_error) {
    std::vector<char> buf(IO_CHUNK);
    std::int64_t offset = 0;
    while (offset < image.size) {
        check_interrupt();
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(image.size - offset, IO_CHUNK));
        ssize_t n;
        do n = ::pread(image.fd.get(), buf.data(), want, offset);
        while (n < 0 && errno == EINTR);
        if (n < 0) throw OsError(last_error(), image.source);
        // The manifest already records the size it had when it was opened.
        if (n == 0) throw RuntimeError(fmt::format("File changed while it was packed: '{}'", image.source.string()));
        if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) != n) archive_failure(a, callback_error);
        offset += n;
    }
}

// Streams the tar archive of `members` into `sink`. Without `with_data` the
// contents are left out and libarchive pads each entry with zeros instead,
// which gives the archive's exact size cheaply.
void write_tar(const std::vector<Member>& members, const Owner& owner, ArchiveSink& sink, bool with_data) {
    WriteContext ctx{&sink, {}};
    ArchivePtr a(archive_write_new(), archive_write_free);
    // ustar headers; pax extended headers only where ustar cannot hold a value.
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) archive_failure(a.get(), ctx.error);
    if (archive_write_open2(a.get(), &ctx, nullptr, write_callback, nullptr, nullptr) != ARCHIVE_OK)
        archive_failure(a.get(), ctx.error);
    for (const Member& m : members) {
        EntryPtr e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_filetype(e.get(), m.type);
        archive_entry_set_perm(e.get(), m.perm);
        archive_entry_set_size(e.get(), m.size);
        archive_entry_set_mtime(e.get(), m.mtime, 0);
        archive_entry_set_uid(e.get(), owner.uid);
        archive_entry_set_gid(e.get(), owner.gid);
        archive_entry_set_uname(e.get(), owner.user.c_str());
        archive_entry_set_gname(e.get(), owner.group.c_str());
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) archive_failure(a.get(), ctx.error);
        if (with_data && m.image) write_image_data(a.get(), *m.image, ctx.error);
        if (with_data && !m.text.empty() &&
            archive_write_data(a.get(), m.text.data(), m.text.size()) != static_cast<la_ssize_t>(m.text.size()))
            archive_failure(a.get(), ctx.error);
        if (archive_write_finish_entry(a.get()) < ARCHIVE_WARN) archive_failure(a.get(), ctx.error);
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) archive_failure(a.get(), ctx.error);
}

// The image type of an MCU file: the first type (after "soc") whose prefix
// begins the name.
std::optional<std::string> mcu_type(std::string_view name) {
    for (const auto& [type, prefix] : FirmwarePackage::FIRMWARE_TYPES) {
        if (type == "soc") continue;
        if (name.starts_with(prefix)) return std::string(type);
    }
    return std::nullopt;
}

json image_entry(const std::string& name, std::int64_t size, std::string_view type, const std::string& version) {
    return json{{"filename", name}, {"size", size}, {"type", type}, {"version", version}};
}

// ---- Extraction ----

// A failure whose log line is the whole message.
class RejectedPackage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The decoded archive of a package, made while the caller reads it by two
// threads of its own, one reading the file and one decoding, the way
// `zstd -d | tar -x` share the work between cores. A few buffers go round
// between them, so memory stays the same whatever the size of the package.
class DecodedArchive {
public:
    // Opens the package and checks its frame header: one Zstandard frame
    // that records a content size within the bound.
    explicit DecodedArchive(const fs::path& package_path) : dctx_(ZSTD_createDCtx(), ZSTD_freeDCtx) {
        if (!dctx_) throw std::bad_alloc();
        struct stat st {};
        in_ = open_regular_file(package_path, st);
        file_.emplace(file_reader(in_.get(), package_path), IO_CHUNK);
        const std::string_view first = file_->next();
        unsigned long long declared = ZSTD_getFrameContentSize(first.data(), first.size());
        if (declared == ZSTD_CONTENTSIZE_ERROR) throw RuntimeError("Not a Zstandard frame");
        if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
            throw RuntimeError("The Zstandard frame header does not record the content size");
        if (declared > FirmwarePackage::MAX_ARCHIVE_SIZE)
            throw RuntimeError(fmt::format("The package declares {} bytes of content, more than the limit of {} MB",
                                           declared, FirmwarePackage::MAX_ARCHIVE_SIZE >> 20));
        zin_ = {first.data(), first.size(), 0};
        end_of_file_ = first.empty();
        decoder_.emplace([this](std::span<char> buffer) { return decode(buffer); }, IO_CHUNK);
    }

    DecodedArchive(const DecodedArchive&) = delete;
    DecodedArchive& operator=(const DecodedArchive&) = delete;

    // The next piece of the archive, valid until the next call; empty at the
    // end of the frame. Throws the decoder's error.
    std::string_view next() { return decoder_->next(); }

    // Reads on to the end of the frame, so damage after the end of the tar
    // archive is seen too.
    void finish() {
        while (!next().empty()) check_interrupt();
    }

private:
    // The decoder thread's work: the first frame's next piece; anything
    // after the frame is ignored.
    std::size_t decode(std::span<char> buffer) {
        if (frame_done_) return 0;
        ZSTD_outBuffer zout{buffer.data(), buffer.size(), 0};
        while (zout.pos < zout.size) {
            if (zin_.pos == zin_.size && !end_of_file_) {
                const std::string_view piece = file_->next();
                end_of_file_ = piece.empty();
                zin_ = {piece.data(), piece.size(), 0};
            }
            std::size_t before = zout.pos;
            std::size_t left = ZSTD_decompressStream(dctx_.get(), &zout, &zin_);
            if (ZSTD_isError(left))
                throw RuntimeError(fmt::format("Cannot decode the package: {}", ZSTD_getErrorName(left)));
            if (left == 0) {
                frame_done_ = true;
                break;
            }
            if (end_of_file_ && zin_.pos == zin_.size && zout.pos == before)
                throw RuntimeError("The package ends inside its Zstandard frame");
        }
        return zout.pos;
    }

    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx_;
    Fd in_;
    ZSTD_inBuffer zin_{};  // within the file's piece last taken
    bool end_of_file_ = false;
    bool frame_done_ = false;
    std::optional<Prefetcher> file_;
    std::optional<Prefetcher> decoder_;  // last: its thread uses all the above
};

struct ReadContext {
    DecodedArchive* archive;
    std::exception_ptr error;
};

la_ssize_t read_callback(archive*, void* context, const void** buffer) {
    auto* ctx = static_cast<ReadContext*>(context);
    try {
        std::string_view piece = ctx->archive->next();
        *buffer = piece.data();
        return static_cast<la_ssize_t>(piece.size());
    } catch (...) {
        ctx->error = std::current_exception();
        return ARCHIVE_FATAL;
    }
}

// Longest link target the kernel stores (PATH_MAX less its terminating
// zero), and most links followed in one lookup, as the kernel counts them.
constexpr std::size_t MAX_LINK_TARGET = 4095;
constexpr int MAX_LINK_FOLLOWS = 40;

struct MemberInfo {
    std::string name;
    std::vector<std::string> parts;  // the name's components without "" and "."
    mode_t type = 0;
    bool sparse = false;
    std::optional<std::string> symlink;
    std::optional<std::string> hardlink;
};

std::string join_path(const std::vector<std::string>& parts, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += '/';
        text += parts[i];
    }
    return text;
}

std::string join_path(const std::vector<std::string>& parts) { return join_path(parts, parts.size()); }

const char* entry_name(archive_entry* e) {
    const char* name = archive_entry_pathname(e);
    return name ? name : archive_entry_pathname_utf8(e);
}

MemberInfo member_info(archive_entry* e) {
    const char* name = entry_name(e);
    if (!name) throw RuntimeError("A member's name cannot be read");
    MemberInfo m{name, path_components(name), archive_entry_filetype(e), archive_entry_sparse_count(e) > 0, {}, {}};
    if (const char* target = archive_entry_hardlink(e)) {
        m.hardlink = target;
    } else if (m.type == AE_IFLNK) {
        const char* target = archive_entry_symlink(e);
        if (!target) target = archive_entry_symlink_utf8(e);
        m.symlink = target ? target : "";
    }
    return m;
}

[[noreturn]] void refuse(const MemberInfo& m, std::string_view why) {
    throw RuntimeError(fmt::format("Refused member '{}': {}", m.name, why));
}

bool has_dot_dot(std::string_view text) {
    for (const auto& part : path_components(text))
        if (part == "..") return true;
    return false;
}

// The checks a member passes before it is written: it names a place inside
// the directory other than the directory itself, is a file, a directory or
// a link, holds its data whole, and leaves the package file alone (when it
// is written into `directory`). `files` holds the regular files stored so
// far, which hard links may name.
void check_member(const MemberInfo& m, std::set<std::string>& files, const fs::path* directory,
                  const struct stat& package) {
    if (m.name.empty()) refuse(m, "empty name");
    if (m.name.front() == '/') refuse(m, "absolute path");
    if (has_dot_dot(m.name)) refuse(m, "'..' in its path");
    if (!m.hardlink && m.type != AE_IFREG && m.type != AE_IFDIR && m.type != AE_IFLNK)
        refuse(m, "not a regular file, directory or link");
    if (m.parts.empty() && (m.hardlink || m.type != AE_IFDIR)) refuse(m, "it names the extraction directory itself");
    // Its real size would pass unseen: the archive holds only the data.
    if (m.sparse) refuse(m, "sparse file");
    if (m.symlink && m.symlink->size() > MAX_LINK_TARGET)
        refuse(m, fmt::format("link target longer than {} bytes", MAX_LINK_TARGET));
    const std::string path = join_path(m.parts);
    if (m.hardlink) {
        // Tar hard links always name a file stored before them.
        const std::string& target = *m.hardlink;
        if (target.empty() || target.front() == '/' || has_dot_dot(target) ||
            !files.count(join_path(path_components(target))))
            refuse(m, fmt::format("hard link to '{}', not a file of the package", *m.hardlink));
    }
    if (m.type == AE_IFREG && !m.hardlink)
        files.insert(path);
    else
        files.erase(path);
    struct stat st {};
    if (directory && ::lstat((*directory / path).c_str(), &st) == 0 && st.st_dev == package.st_dev &&
        st.st_ino == package.st_ino)
        refuse(m, "it would overwrite the package itself");
}

// The members' paths as a tree, in which each symbolic link is resolved the
// way the kernel will resolve it once it exists. A link is resolved once and
// its result kept, and the length and the links followed of a resolution
// are bounded as the kernel bounds them, so the whole check takes time
// linear in the size of the archive.
class LinkCheck {
public:
    explicit LinkCheck(const std::vector<MemberInfo>& members) : nodes_(1) {
        for (const auto& m : members) {
            int node = ROOT;
            for (const auto& part : m.parts) node = child_or_add(node, part);
            if (m.symlink && node != ROOT) nodes_[node].target = &*m.symlink;
        }
    }

    // Refuses the first member that lies inside a link, or is a link that
    // leads outside the directory, into a loop or through too many links.
    void check(const std::vector<MemberInfo>& members) {
        for (const auto& m : members) {
            int node = ROOT;
            for (std::size_t i = 0; i + 1 < m.parts.size(); ++i) {
                node = child(node, m.parts[i]);
                if (nodes_[node].target) refuse(m, fmt::format("inside the link '{}'", join_path(m.parts, i + 1)));
            }
            if (!m.symlink) continue;
            int follows = 1;
            too_many_links_ = false;
            if (!walk(node, *m.symlink, 1, follows))
                refuse(m, too_many_links_ ? fmt::format("link to '{}' that loops or follows more than {} links",
                                                        *m.symlink, MAX_LINK_FOLLOWS)
                                          : fmt::format("link to '{}' outside the directory", *m.symlink));
        }
    }

private:
    static constexpr int ROOT = 0;

    // A place a path leads to: a node of the tree, and how many levels
    // below it the path went through names that no member holds.
    struct Place {
        int node = ROOT;
        std::size_t below = 0;
    };

    enum class State : char { unresolved, resolving, resolved };

    struct Node {
        int parent = ROOT;
        const std::string* target = nullptr;  // for a link
        State state = State::unresolved;
        Place place;     // where the link leads, once resolved
        int follows = 0; // the links its resolution follows, itself included
    };

    static std::string key(int node, std::string_view name) {
        std::string k(reinterpret_cast<const char*>(&node), sizeof node);
        k += name;
        return k;
    }

    int child(int node, std::string_view name) const {
        auto it = children_.find(key(node, name));
        return it == children_.end() ? -1 : it->second;
    }

    int child_or_add(int node, const std::string& name) {
        auto [it, added] = children_.try_emplace(key(node, name), static_cast<int>(nodes_.size()));
        if (added) nodes_.push_back(Node{node, nullptr, State::unresolved, {}, 0});
        return it->second;
    }

    // Where `target` leads from the directory `from`; links met on the way
    // are resolved `depth` levels deep and add to `follows`. None when the
    // path leaves the directory, loops or follows too many links. A failure
    // refuses the package, so only successful resolutions are kept.
    std::optional<Place> walk(int from, std::string_view target, int depth, int& follows) {
        if (target.empty() || target.front() == '/' || target.size() > MAX_LINK_TARGET) return std::nullopt;
        Place at{from, 0};
        for (const auto& part : path_components(target)) {
            if (part == "..") {
                if (at.below > 0)
                    --at.below;
                else if (at.node == ROOT)
                    return std::nullopt;
                else
                    at.node = nodes_[at.node].parent;
            } else if (at.below > 0) {
                ++at.below;
            } else if (int next = child(at.node, part); next < 0) {
                at.below = 1;
            } else if (!nodes_[next].target) {
                at.node = next;
            } else {
                auto place = resolve(next, depth);
                if (!place) return std::nullopt;
                follows += nodes_[next].follows;
                if (follows > MAX_LINK_FOLLOWS) {
                    too_many_links_ = true;
                    return std::nullopt;
                }
                at = *place;
            }
        }
        return at;
    }

    // Where the link at `node` leads.
    std::optional<Place> resolve(int node, int depth) {
        Node& link = nodes_[node];
        if (link.state == State::resolved) return link.place;
        if (link.state == State::resolving || depth >= MAX_LINK_FOLLOWS) {
            too_many_links_ = true;
            return std::nullopt;
        }
        link.state = State::resolving;
        int follows = 1;
        auto place = walk(link.parent, *link.target, depth + 1, follows);
        if (!place) return std::nullopt;
        nodes_[node].state = State::resolved;
        nodes_[node].place = *place;
        nodes_[node].follows = follows;
        return place;
    }

    std::vector<Node> nodes_;
    std::unordered_map<std::string, int> children_;
    bool too_many_links_ = false;  // why the last walk failed, when it did
};

// Writes the members that passed their checks under `directory` (absolute
// and symlink-free), with their permission bits and modification times;
// owners are never restored. Symbolic links wait for finish(), when every
// member has been seen and every link judged, so nothing is written through
// one and a refused package leaves none.
class DiskWriter {
public:
    explicit DiskWriter(fs::path directory)
        : directory_(std::move(directory)), writer_(archive_write_disk_new(), archive_write_free) {
        if (!writer_) throw std::bad_alloc();
        archive_write_disk_set_options(writer_.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                          ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    }

    const fs::path& directory() const { return directory_; }

    // A file, directory or hard link at `path`; a file's data follows through
    // data() and end() closes it. The size in the header plays no part: the
    // file holds what data() wrote and nothing more, never padded out.
    void begin(archive_entry* e, const std::string& path, const std::string* hardlink_path) {
        drop_link(path);
        archive_entry_copy_pathname(e, (directory_ / path).c_str());
        if (hardlink_path) archive_entry_copy_hardlink(e, (directory_ / *hardlink_path).c_str());
        archive_entry_unset_size(e);
        if (archive_write_header(writer_.get(), e) < ARCHIVE_WARN) failure();
    }

    // A write that fails (a full disk) is only a warning to libarchive; here
    // it fails the extraction, which would otherwise leave a short file.
    void data(const void* block, std::size_t size, la_int64_t offset) {
        if (archive_write_data_block(writer_.get(), block, size, offset) != ARCHIVE_OK) failure();
    }

    void end() {
        if (archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) failure();
    }

    // A symbolic link to make at finish().
    void link(archive_entry* e, const std::string& path) {
        drop_link(path);
        EntryPtr link(archive_entry_clone(e), archive_entry_free);
        if (!link) throw std::bad_alloc();
        archive_entry_copy_pathname(link.get(), (directory_ / path).c_str());
        link_at_[path] = links_.size();
        links_.push_back(std::move(link));
    }

    // A later member of the same name replaces a link, as it would on disk.
    void drop_link(const std::string& path) {
        if (auto it = link_at_.find(path); it != link_at_.end()) {
            links_[it->second].reset();
            link_at_.erase(it);
        }
    }

    // Makes the links, then sets the directories' modes and times, after
    // their contents.
    void finish() {
        for (const auto& link : links_) {
            if (!link) continue;
            if (archive_write_header(writer_.get(), link.get()) < ARCHIVE_WARN) failure();
            end();
        }
        if (archive_write_close(writer_.get()) < ARCHIVE_WARN) failure();
    }

private:
    // libarchive's text, and the system's reason when it has one ("Write
    // failed: No space left on device").
    [[noreturn]] void failure() {
        const char* text = archive_error_string(writer_.get());
        const int error = archive_errno(writer_.get());
        std::string message = text ? text : "cannot write to the extraction directory";
        if (error > 0 && message.find(std::strerror(error)) == std::string::npos)
            message += fmt::format(": {}", std::strerror(error));
        throw RuntimeError(message);
    }

    fs::path directory_;
    ArchivePtr writer_;
    std::vector<EntryPtr> links_;
    std::map<std::string, std::size_t> link_at_;  // path to its place in `links_`
};

// Whether `value` is a number without fraction from `low` to `high`.
bool whole_number_within(const json& value, double low, double high) {
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>()) <= high;
    if (value.is_number_integer()) {
        auto n = static_cast<double>(value.get<std::int64_t>());
        return n >= low && n <= high;
    }
    if (!value.is_number_float()) return false;
    double n = value.get<double>();
    return std::isfinite(n) && std::trunc(n) == n && n >= low && n <= high;
}

// Whether `value` is a whole number of bytes an image may hold.
bool image_size(const json& value) {
    return whole_number_within(value, 0, static_cast<double>(FirmwarePackage::MAX_ARCHIVE_SIZE));
}

// The paths in the archive of the images a manifest lists, each with the
// size it declares. Entries that no installation could take (no plain file
// name, no whole size) are left to the manifest's own checks.
std::vector<std::pair<std::string, std::uint64_t>> declared_images(const json& manifest) {
    std::vector<std::pair<std::string, std::uint64_t>> images;
    if (!manifest.is_object() || !manifest.contains("contents") || !manifest["contents"].is_object()) return images;
    for (const auto& [type, entry] : manifest["contents"].items()) {
        if (!entry.is_object() || !entry.contains("filename") || !entry.contains("size")) continue;
        const json& name = entry["filename"];
        const json& size = entry["size"];
        if (!name.is_string() || !image_size(size)) continue;
        const std::string filename = name.get<std::string>();
        if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos)
            continue;
        images.emplace_back(std::string(FirmwarePackage::FIRMWARE_DIR) + "/" + filename,
                            static_cast<std::uint64_t>(size.get<double>()));
    }
    return images;
}

// What the archive leaves at one path.
struct Stored {
    bool file = false;  // a regular file or a hard link to one
    std::uint64_t size = 0;
};

// One pass over the archive as it is decoded, shared by the extraction and
// the summary so both judge a package alike: each member is checked before
// anything of it is written; the manifest must be a plain file of at most
// MAX_MANIFEST_SIZE bytes, judged by its header; a file holds exactly the
// bytes its header declares (a header cannot claim more than the archive
// carries); and once the manifest is read, an image whose header declares
// another size than the manifest is refused before it is written. At the
// end, every image the manifest lists and the archive holds must be a file
// of the declared size, wherever the manifest stood. `out`, when given,
// receives what passed; returns the parsed manifest.
class MemberWalk {
public:
    MemberWalk(DecodedArchive& decoded, const struct stat& package, DiskWriter* out)
        : decoded_(decoded), package_(package), out_(out), ctx_{&decoded, {}},
          reader_(archive_read_new(), archive_read_free) {
        if (!reader_) throw std::bad_alloc();
        archive_read_support_format_tar(reader_.get());
        if (archive_read_open(reader_.get(), &ctx_, nullptr, read_callback, nullptr) != ARCHIVE_OK)
            archive_failure(reader_.get(), ctx_.error);
    }

    json run() {
        archive_entry* e = nullptr;
        int r;
        while ((r = archive_read_next_header(reader_.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
            check_interrupt();
            member(e);
        }
        if (r != ARCHIVE_EOF) archive_failure(reader_.get(), ctx_.error);
        decoded_.finish();

        bool has_manifest = false;
        for (const auto& m : members_) has_manifest = has_manifest || m.name == FirmwarePackage::MANIFEST_FILE;
        if (!has_manifest) throw RejectedPackage("Invalid package: missing manifest.json");
        LinkCheck(members_).check(members_);
        for (const auto& [path, size] : declared_images(manifest_)) {
            auto it = stored_.find(path);
            if (it == stored_.end()) continue;  // the installation names what is missing
            if (!it->second.file) refuse_path(path, "the manifest lists it as an image, but it is no file");
            if (it->second.size != size) refuse_path(path, wrong_size(it->second.size, size));
        }
        if (!manifest_.is_object() || !manifest_.contains("contents"))
            throw RejectedPackage("Invalid manifest: missing contents");
        if (out_) out_->finish();
        return std::move(manifest_);
    }

private:
    static std::string wrong_size(std::uint64_t size, std::uint64_t declared) {
        return fmt::format("{} bytes, but the manifest declares {}", size, declared);
    }

    [[noreturn]] static void refuse_path(const std::string& path, std::string_view why) {
        throw RuntimeError(fmt::format("Refused member '{}': {}", path, why));
    }

    void member(archive_entry* e) {
        MemberInfo m = member_info(e);
        check_member(m, files_, out_ ? &out_->directory() : nullptr, package_);
        const std::string path = join_path(m.parts);
        const bool manifest = path == FirmwarePackage::MANIFEST_FILE;
        if (manifest && (m.hardlink || m.type != AE_IFREG)) refuse(m, "the manifest must be a plain file");
        if (m.symlink) {
            if (out_) out_->link(e, path);
            stored_[path] = Stored{};
        } else if (m.hardlink) {
            const std::string target = join_path(path_components(*m.hardlink));
            if (out_) out_->begin(e, path, &target);
            if (out_) out_->end();
            stored_[path] = stored_.at(target);
        } else if (m.type == AE_IFDIR) {
            // "./" names the directory itself, which keeps its own mode.
            if (out_ && !m.parts.empty()) {
                out_->begin(e, path, nullptr);
                out_->end();
            } else if (out_) {
                out_->drop_link(path);
            }
            stored_[path] = Stored{};
        } else {
            file(e, m, path, manifest);
        }
        members_.push_back(std::move(m));
    }

    void file(archive_entry* e, const MemberInfo& m, const std::string& path, bool manifest) {
        const la_int64_t header_size = archive_entry_size(e);
        if (header_size < 0) refuse(m, "no size in its header");
        const auto size = static_cast<std::uint64_t>(header_size);
        if (manifest && size > FirmwarePackage::MAX_MANIFEST_SIZE)
            refuse(m, fmt::format("a manifest of {} bytes, more than {}", size, FirmwarePackage::MAX_MANIFEST_SIZE));
        if (auto it = declared_.find(path); it != declared_.end() && it->second != size)
            refuse(m, wrong_size(size, it->second));

        std::string text;
        if (out_) out_->begin(e, path, nullptr);
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        std::uint64_t held = 0;
        int r;
        while ((r = archive_read_data_block(reader_.get(), &block, &length, &offset)) == ARCHIVE_OK) {
            check_interrupt();
            if (length == 0) continue;
            if (offset < 0 || static_cast<std::uint64_t>(offset) != held || length > size - held)
                refuse(m, fmt::format("its data does not match the {} bytes its header declares", size));
            if (manifest) text.append(static_cast<const char*>(block), length);
            if (out_) out_->data(block, length, offset);
            held += length;
        }
        if (r != ARCHIVE_EOF) archive_failure(reader_.get(), ctx_.error);
        // A header may claim more than the archive carries (a GNU real
        // size); the file would be padded out to the claim.
        if (held != size) refuse(m, fmt::format("its header declares {} bytes, but the archive holds {}", size, held));
        if (out_) out_->end();
        stored_[path] = Stored{true, size};
        if (manifest) {
            manifest_ = parse_outside_json(text, FirmwarePackage::MANIFEST_FILE);
            declared_.clear();
            for (auto& [image, declared] : declared_images(manifest_)) declared_.try_emplace(image, declared);
        }
    }

    DecodedArchive& decoded_;
    const struct stat& package_;
    DiskWriter* out_;
    ReadContext ctx_;
    ArchivePtr reader_;
    std::vector<MemberInfo> members_;
    std::set<std::string> files_;
    std::unordered_map<std::string, Stored> stored_;
    json manifest_;
    std::map<std::string, std::uint64_t> declared_;  // image path to size, once the manifest is read
};

// The manifest of the package at `package_path`, read in one pass that
// unpacks it into `directory` when one is given.
json read_package(const fs::path& package_path, const fs::path* directory) {
    DecodedArchive decoded(package_path);
    struct stat package {};
    if (::stat(package_path.c_str(), &package) != 0) throw OsError(last_error(), package_path);
    if (!directory) return MemberWalk(decoded, package, nullptr).run();
    const fs::path target = fs::canonical(*directory);
    // The archive passes through no work file; one an older extraction left goes.
    const fs::path work_file = target / ARCHIVE_TEMP_FILE;
    if (::unlink(work_file.c_str()) != 0 && errno != ENOENT) throw OsError(last_error(), work_file);
    DiskWriter out(target);
    json manifest = MemberWalk(decoded, package, &out).run();
    log::debug("Package extracted with zstandard");
    return manifest;
}

// Logs a failure to read the package the way both readers report it.
template <class Read>
std::optional<json> logging_failures(Read read) {
    try {
        return read();
    } catch (const RejectedPackage& e) {
        log::error("{}", e.what());
    } catch (const std::exception& e) {
        // The reason may quote the archive's names or the manifest's bytes.
        log::error("Failed to extract package: {}", term::escape(e.what()));
    }
    return std::nullopt;
}

bool package_exists(const fs::path& package_path) {
    std::error_code ec;
    if (fs::exists(package_path, ec)) return true;
    log::error("Package file not found: {}", term::escape(package_path.string()));
    return false;
}

// `bytes` in MB rounded to the nearest hundredth, an exact tie to even
// (bytes * 100 / 2^20 is exact in a double for any real image size).
double size_in_mb(double bytes) { return std::nearbyint(bytes * 100.0 / 1048576.0) / 100.0; }

json summary_entry(const json& entry) {
    return json{{"filename", entry["filename"]},
                {"size", entry["size"]},
                {"size_mb", size_in_mb(entry["size"].get<double>())},
                {"version", entry.contains("version") ? entry["version"] : json("")}};
}

}  // namespace

std::string FirmwarePackage::extract_version_from_filename(std::string_view filename) {
    for (std::size_t at = filename.find('v'); at != std::string_view::npos; at = filename.find('v', at + 1))
        if (std::size_t end = version_end(filename, at + 1)) return std::string(filename.substr(at + 1, end - at - 1));
    return "";
}

std::pair<bool, std::optional<std::string>> FirmwarePackage::validate_soc_filename(std::string_view filename) {
    constexpr std::string_view base = "robot-server";
    constexpr std::string_view tag = "-v";
    if (!filename.starts_with(base)) return {false, std::nullopt};
    std::string_view rest = filename.substr(base.size());
    if (rest.empty()) return {true, std::nullopt};
    if (!rest.starts_with(tag) || version_end(rest, tag.size()) != rest.size()) return {false, std::nullopt};
    return {true, std::string(rest.substr(tag.size()))};
}

std::string FirmwarePackage::generate_package_name(std::string_view version) {
    std::tm tm = local_tm(std::time(nullptr));
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &tm);
    return fmt::format("firmware_v{}_{}{}", version, date, PACKAGE_EXTENSION);
}

bool FirmwarePackage::create_package(const CreatePackageArgs& args) {
    if (!args.robot_server_path && (!args.mcu_firmware_paths || args.mcu_firmware_paths->empty())) {
        log::error("No firmware files provided");
        return false;
    }
    InterruptScope interrupt_scope;
    try {
        json manifest = json::object();
        manifest["package_version"] = PACKAGE_VERSION;
        manifest["created_at"] = iso_local_time(system_clock::now());
        manifest["version"] = args.version;
        manifest["minimal_hardware_version"] = args.minimal_hardware_version;
        manifest["contents"] = json::object();
        manifest["metadata"] = args.metadata && !args.metadata->empty() ? *args.metadata : json::object();
        json& contents = manifest["contents"];

        // By file name: a later image of the same name replaces the earlier one.
        std::map<std::string, Image> images;
        std::error_code ec;
        if (args.robot_server_path && fs::exists(*args.robot_server_path, ec)) {
            std::string name = last_component(*args.robot_server_path);
            auto [valid, file_version] = validate_soc_filename(name);
            if (!valid) {
                log::error("Invalid SOC firmware filename: {}. Must be 'robot-server' or 'robot-server-vX.Y.Z'",
                           term::escape(name));
                return false;
            }
            if (file_version && !args.version.empty() && *file_version != args.version) {
                log::error("Version mismatch: SOC filename version '{}' does not match provided package version '{}'",
                           *file_version, term::escape(args.version));
                return false;
            }
            std::string version = file_version.value_or(args.version);
            Image image = open_image(*args.robot_server_path, 0755);
            contents["soc"] = image_entry(name, image.size, "soc", version);
            log::debug("Added SOC firmware: {} (version: {})", term::escape(name),
                       version.empty() ? "not specified" : term::escape(version));
            images[name] = std::move(image);
        }
        for (const auto& path : args.mcu_firmware_paths.value_or(std::vector<fs::path>{})) {
            if (!fs::exists(path, ec)) {
                log::warning("Firmware file not found: {}", term::escape(path.string()));
                continue;
            }
            std::string name = last_component(path);
            auto type = mcu_type(name);
            if (!type) {
                log::warning("Unknown firmware type: {}", term::escape(name));
                continue;
            }
            Image image = open_image(path, std::nullopt);
            contents[*type] = image_entry(name, image.size, *type, extract_version_from_filename(name));
            log::debug("Added {} firmware: {}", *type, term::escape(name));
            images[name] = std::move(image);
        }

        const std::string manifest_text = dump_json(manifest, "the package manifest", 2);
        const mode_t mask = current_umask();
        const std::time_t built = system_clock::to_time_t(system_clock::now());
        std::vector<Member> members;
        members.push_back({MANIFEST_FILE, AE_IFREG, 0666 & ~mask, built,
                           static_cast<std::int64_t>(manifest_text.size()), manifest_text, nullptr});
        members.push_back({std::string(FIRMWARE_DIR) + "/", AE_IFDIR, 0777 & ~mask, built, 0, {}, nullptr});
        for (const auto& [name, image] : images)
            members.push_back({std::string(FIRMWARE_DIR) + "/" + name, AE_IFREG, image.perm, image.mtime, image.size,
                               {}, &image});

        const Owner owner = current_owner();
        CountingSink counter;
        write_tar(members, owner, counter, false);
        AtomicFile file(args.output_path, 0666 & ~mask);
        ZstdSink compressed(file, counter.total);
        write_tar(members, owner, compressed, true);
        compressed.finish();
        file.commit();
        log::debug("Package compressed with zstandard");
        return true;
    } catch (const std::exception& e) {
        log::error("Failed to create package: {}", term::escape(e.what()));
        return false;
    }
}

std::optional<ExtractedPackage> FirmwarePackage::extract_package(const fs::path& package_path,
                                                                 const std::optional<fs::path>& extract_dir) {
    if (!package_exists(package_path)) return std::nullopt;
    InterruptScope interrupt_scope;
    std::shared_ptr<TempDirectory> temp;
    fs::path directory;
    std::optional<json> manifest = logging_failures([&] {
        if (extract_dir) {
            fs::create_directories(*extract_dir);
            directory = *extract_dir;
        } else {
            temp = std::make_shared<TempDirectory>("morvane_extract_");
            directory = temp->path();
        }
        return read_package(package_path, &directory);
    });
    if (!manifest) return std::nullopt;
    log::debug("Extracted package to: {}", term::escape(directory.string()));
    return ExtractedPackage{std::move(*manifest), directory, std::move(temp)};
}

std::optional<json> FirmwarePackage::list_contents(const fs::path& package_path) {
    if (!package_exists(package_path)) return std::nullopt;
    InterruptScope interrupt_scope;
    std::optional<json> manifest = logging_failures([&] { return read_package(package_path, nullptr); });
    if (!manifest) return std::nullopt;
    return package_summary(*manifest);
}

void validate_manifest(const json& manifest) {
    const json* contents = manifest.is_object() && manifest.contains("contents") ? &manifest["contents"] : nullptr;
    if (!contents || !contents->is_object()) throw ValueError("Invalid manifest: contents is not an object");
    for (const char* key : {"minimal_hardware_version", "minimal_mcu_hardware_version"}) {
        auto it = manifest.find(key);
        if (it != manifest.end() && it->is_number() &&
            !whole_number_within(*it, static_cast<double>(std::numeric_limits<std::int64_t>::min()),
                                 static_cast<double>(std::numeric_limits<std::int64_t>::max())))
            throw ValueError(fmt::format("Invalid manifest: {} is not a whole number", key));
    }
    for (const auto& [key, entry] : contents->items()) {
        const std::string type = printable_text(key);
        if (!entry.is_object()) throw ValueError(fmt::format("Invalid manifest: the '{}' entry is not an object", type));
        if (!entry.contains("filename") || !entry["filename"].is_string())
            throw ValueError(fmt::format("Invalid manifest: the '{}' entry has no filename", type));
        if (!entry.contains("size") || !entry["size"].is_number())
            throw ValueError(fmt::format("Invalid manifest: the '{}' entry has no numeric size", type));
        if (!image_size(entry["size"]))
            throw ValueError(fmt::format("Invalid manifest: the '{}' entry's size is not a whole number of bytes up to {} MB",
                                         type, FirmwarePackage::MAX_ARCHIVE_SIZE >> 20));
    }
}

void validate_installable_manifest(const json& manifest) {
    validate_manifest(manifest);
    const json& contents = manifest["contents"];
    for (const auto& [type, prefix] : FirmwarePackage::FIRMWARE_TYPES)
        if (contents.contains(type)) return;
    throw ValueError("The package holds no firmware to install");
}

json package_summary(const json& manifest) {
    validate_manifest(manifest);
    json summary = json::object();
    summary["version"] = manifest.contains("version") ? manifest["version"] : json("Unknown");
    summary["created_at"] = manifest.contains("created_at") ? manifest["created_at"] : json("Unknown");
    if (manifest.contains("minimal_hardware_version"))
        summary["minimal_hardware_version"] = manifest["minimal_hardware_version"];
    else if (manifest.contains("minimal_mcu_hardware_version"))
        summary["minimal_hardware_version"] = manifest["minimal_mcu_hardware_version"];
    else
        summary["minimal_hardware_version"] = 1;
    summary["contents"] = json::object();
    if (manifest.contains("metadata") && manifest["metadata"].is_object() &&
        manifest["metadata"].contains("supported_robots"))
        summary["supported_robots"] = manifest["metadata"]["supported_robots"];
    for (const auto& [type, entry] : manifest["contents"].items()) summary["contents"][type] = summary_entry(entry);
    return summary;
}


namespace {

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string text_or_unknown(const json& summary, const char* key) {
    auto it = summary.find(key);
    return it == summary.end() || it->is_null() ? "Unknown" : text_of(*it);
}

}  // namespace

PackageFacts package_facts(const json& summary) {
    PackageFacts facts;
    facts.version = text_or_unknown(summary, "version");
    facts.created_at = text_or_unknown(summary, "created_at");
    facts.minimal_hardware_version = text_of(summary.value("minimal_hardware_version", json(1)));
    if (auto robots = summary.find("supported_robots"); robots != summary.end()) {
        if (robots->is_array())
            for (const json& robot : *robots) facts.supported_robots.push_back(text_of(robot));
        else if (!robots->empty())
            facts.supported_robots.push_back(text_of(*robots));
    }
    if (auto contents = summary.find("contents"); contents != summary.end() && contents->is_object()) {
        for (const auto& [type, entry] : contents->items()) {
            facts.content_types.push_back(type);
            facts.total_mb += entry.value("size_mb", 0.0);
        }
    }
    return facts;
}

std::string shown_robots(const std::vector<std::string>& robots) {
    return printable_text(fmt::format("{}", fmt::join(robots, ", ")));
}

std::string path_extension(const fs::path& path) {
    std::string name = last_component(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

}  // namespace rovial
