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
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/process.hpp"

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

// The descriptor loops of sys/fd, with errors that name the file.
void write_all(int fd, const char* data, std::size_t size, const fs::path& shown) {
    try {
        rovial::write_all(fd, std::string_view(data, size));
    } catch (const std::system_error& e) {
        throw OsError(e.code(), shown);
    }
}

std::size_t read_some(int fd, char* data, std::size_t size, const fs::path& shown) {
    ssize_t n = rovial::read_some(fd, data, size);
    if (n < 0) throw OsError(last_error(), shown);
    return static_cast<std::size_t>(n);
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

// Decodes the package's first Zstandard frame into "temp.tar" in
// `directory` and returns that file, already unlinked: nothing can leave it
// behind and no member can overwrite it.
Fd decode_archive(const fs::path& package_path, const fs::path& directory) {
    struct stat st {};
    Fd in = open_regular_file(package_path, st);
    std::vector<char> in_buf(IO_CHUNK);
    std::size_t got = read_some(in.get(), in_buf.data(), in_buf.size(), package_path);

    unsigned long long declared = ZSTD_getFrameContentSize(in_buf.data(), got);
    if (declared == ZSTD_CONTENTSIZE_ERROR) throw RuntimeError("Not a Zstandard frame");
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
        throw RuntimeError("The Zstandard frame header does not record the content size");
    if (declared > FirmwarePackage::MAX_ARCHIVE_SIZE)
        throw RuntimeError(fmt::format("The package declares {} bytes of content, more than the limit of {} MB",
                                       declared, FirmwarePackage::MAX_ARCHIVE_SIZE >> 20));

    fs::path temp = directory / ARCHIVE_TEMP_FILE;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) throw OsError(last_error(), temp);
    Fd out(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw OsError(last_error(), temp);
    if (::unlink(temp.c_str()) != 0) throw OsError(last_error(), temp);

    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx) throw std::bad_alloc();
    std::vector<char> out_buf(IO_CHUNK);
    ZSTD_inBuffer zin{in_buf.data(), got, 0};
    bool end_of_file = got == 0;
    for (;;) {
        check_interrupt();
        if (zin.pos == zin.size && !end_of_file) {
            got = read_some(in.get(), in_buf.data(), in_buf.size(), package_path);
            end_of_file = got == 0;
            zin = {in_buf.data(), got, 0};
        }
        ZSTD_outBuffer zout{out_buf.data(), out_buf.size(), 0};
        std::size_t left = ZSTD_decompressStream(dctx.get(), &zout, &zin);
        if (ZSTD_isError(left)) throw RuntimeError(fmt::format("Cannot decode the package: {}", ZSTD_getErrorName(left)));
        write_all(out.get(), out_buf.data(), zout.pos, temp);
        if (left == 0) break;  // the first frame is complete; anything after it is ignored
        if (end_of_file && zin.pos == zin.size && zout.pos < zout.size)
            throw RuntimeError("The package ends inside its Zstandard frame");
    }
    return out;
}

struct MemberInfo {
    std::string name;
    std::vector<std::string> parts;  // the name's components without "" and "."
    mode_t type = 0;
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

ArchivePtr open_tar(int fd, const fs::path& shown) {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw OsError(last_error(), shown);
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) archive_failure(a.get());
    return a;
}

// Every member's name, type and link, read from the headers alone.
std::vector<MemberInfo> list_members(int fd, const fs::path& shown) {
    ArchivePtr a = open_tar(fd, shown);
    std::vector<MemberInfo> members;
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        check_interrupt();
        const char* name = entry_name(e);
        if (!name) throw RuntimeError("A member's name cannot be read");
        MemberInfo m{name, path_components(name), archive_entry_filetype(e), {}, {}};
        if (const char* target = archive_entry_hardlink(e)) m.hardlink = target;
        else if (m.type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            if (!target) target = archive_entry_symlink_utf8(e);
            m.symlink = target ? target : "";
        }
        members.push_back(std::move(m));
        if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) archive_failure(a.get());
    }
    if (r != ARCHIVE_EOF) archive_failure(a.get());
    return members;
}

[[noreturn]] void refuse(const MemberInfo& m, std::string_view why) {
    throw RuntimeError(fmt::format("Refused member '{}': {}", m.name, why));
}

bool has_dot_dot(std::string_view text) {
    for (const auto& part : path_components(text))
        if (part == "..") return true;
    return false;
}

// Whether the symbolic link at `link_parts` with `target` stays inside the
// extraction directory once resolved from its place, through the
// archive's own links.
bool link_stays_inside(const std::vector<std::string>& link_parts, const std::string& target,
                       const std::map<std::string, std::string>& links) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> resolved(link_parts.begin(), link_parts.end() - 1);
    std::deque<std::string> pending;
    for (auto& part : path_components(target)) pending.push_back(std::move(part));
    int hops = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (resolved.empty()) return false;
            resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(part));
        auto link = links.find(join_path(resolved));
        if (link == links.end()) continue;
        if (++hops > 40 || link->second.empty() || link->second.front() == '/') return false;
        resolved.pop_back();
        auto next = path_components(link->second);
        pending.insert(pending.begin(), next.begin(), next.end());
    }
    return true;
}

// Refuses the package unless every member stays inside `directory`, is a
// file, a directory or a link, and leaves the package file alone.
void check_members(const std::vector<MemberInfo>& members, const fs::path& directory, const struct stat& package) {
    std::map<std::string, std::string> links;
    for (const auto& m : members)
        if (m.symlink) links[join_path(m.parts)] = *m.symlink;
    std::set<std::string> files;
    for (const auto& m : members) {
        if (m.name.empty()) refuse(m, "empty name");
        if (m.name.front() == '/') refuse(m, "absolute path");
        if (has_dot_dot(m.name)) refuse(m, "'..' in its path");
        if (!m.hardlink && m.type != AE_IFREG && m.type != AE_IFDIR && m.type != AE_IFLNK)
            refuse(m, "not a regular file, directory or link");
        for (std::size_t i = 1; i < m.parts.size(); ++i)
            if (links.count(join_path(m.parts, i)))
                refuse(m, fmt::format("inside the link '{}'", join_path(m.parts, i)));
        if (m.symlink && !link_stays_inside(m.parts, *m.symlink, links))
            refuse(m, fmt::format("link to '{}' outside the directory", *m.symlink));
        if (m.hardlink) {
            // Tar hard links always name a file stored before them.
            const std::string& target = *m.hardlink;
            if (target.empty() || target.front() == '/' || has_dot_dot(target) || !files.count(join_path(path_components(target))))
                refuse(m, fmt::format("hard link to '{}', not a file of the package", *m.hardlink));
        } else if (m.type == AE_IFREG) {
            files.insert(join_path(m.parts));
        }
        struct stat st {};
        if (!m.parts.empty() && ::lstat((directory / join_path(m.parts)).c_str(), &st) == 0 &&
            st.st_dev == package.st_dev && st.st_ino == package.st_ino)
            refuse(m, "it would overwrite the package itself");
    }
}

void copy_entry_data(archive* reader, archive* writer) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r;
    while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
        check_interrupt();
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) archive_failure(writer);
    }
    if (r != ARCHIVE_EOF) archive_failure(reader);
}

// Writes every member under `directory` (symlink-free and absolute) with its
// permission bits and modification time; owners are never restored.
void extract_members(int fd, const fs::path& directory, const fs::path& shown) {
    ArchivePtr reader = open_tar(fd, shown);
    ArchivePtr writer(archive_write_disk_new(), archive_write_free);
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(reader.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        check_interrupt();
        auto parts = path_components(entry_name(e));
        // A "./" entry names the extraction directory itself, which keeps its own mode.
        if (parts.empty()) continue;
        archive_entry_copy_pathname(e, (directory / join_path(parts)).c_str());
        if (const char* target = archive_entry_hardlink(e))
            archive_entry_copy_hardlink(e, (directory / join_path(path_components(target))).c_str());
        if (archive_write_header(writer.get(), e) < ARCHIVE_WARN) archive_failure(writer.get());
        if (archive_entry_size(e) > 0) copy_entry_data(reader.get(), writer.get());
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) archive_failure(writer.get());
    }
    if (r != ARCHIVE_EOF) archive_failure(reader.get());
    // Directory modes and times are set here, after their contents.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) archive_failure(writer.get());
}

// The manifest of the package at `package_path`, unpacked into `directory`.
json unpack(const fs::path& package_path, const fs::path& directory) {
    Fd archive_fd = decode_archive(package_path, directory);
    fs::path shown = directory / ARCHIVE_TEMP_FILE;
    auto members = list_members(archive_fd.get(), shown);
    bool has_manifest = false;
    for (const auto& m : members) has_manifest = has_manifest || m.name == FirmwarePackage::MANIFEST_FILE;
    if (!has_manifest) throw RejectedPackage("Invalid package: missing manifest.json");

    struct stat package {};
    if (::stat(package_path.c_str(), &package) != 0) throw OsError(last_error(), package_path);
    fs::path target = fs::canonical(directory);
    check_members(members, target, package);
    extract_members(archive_fd.get(), target, shown);
    archive_fd.reset();
    log::debug("Package extracted with zstandard");

    json manifest = json::parse(read_file(directory / FirmwarePackage::MANIFEST_FILE));
    if (!manifest.is_object() || !manifest.contains("contents"))
        throw RejectedPackage("Invalid manifest: missing contents");
    return manifest;
}

// `bytes` in MB rounded to the nearest hundredth, an exact tie to even
// (bytes * 100 / 2^20 is exact in a double for any real image size).
double size_in_mb(double bytes) { return std::nearbyint(bytes * 100.0 / 1048576.0) / 100.0; }

json summary_entry(const std::string& type, const json& entry) {
    if (!entry.is_object()) throw ValueError(fmt::format("Invalid manifest: the '{}' entry is not an object", type));
    if (!entry.contains("filename")) throw ValueError(fmt::format("Invalid manifest: the '{}' entry has no filename", type));
    if (!entry.contains("size") || !entry["size"].is_number())
        throw ValueError(fmt::format("Invalid manifest: the '{}' entry has no numeric size", type));
    return json{{"filename", entry["filename"]},
                {"size", entry["size"]},
                {"size_mb", size_in_mb(entry["size"].get<double>())},
                {"version", entry.contains("version") ? entry["version"] : json("")}};
}

json summarise(const json& manifest) {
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
    const json& contents = manifest["contents"];
    if (!contents.is_object()) throw ValueError("Invalid manifest: contents is not an object");
    for (const auto& [type, entry] : contents.items()) summary["contents"][type] = summary_entry(type, entry);
    return summary;
}

}  // namespace

std::string FirmwarePackage::extract_version_from_filename(std::string_view filename) {
    static const std::regex pattern(R"(v([0-9]+\.[0-9]+\.[0-9]+))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(filename.begin(), filename.end(), match, pattern)) return "";
    return match[1].str();
}

std::pair<bool, std::optional<std::string>> FirmwarePackage::validate_soc_filename(std::string_view filename) {
    static const std::regex pattern(R"(robot-server(-v([0-9]+\.[0-9]+\.[0-9]+))?)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(filename.begin(), filename.end(), match, pattern)) return {false, std::nullopt};
    if (!match[2].matched) return {true, std::nullopt};
    return {true, match[2].str()};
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

        const std::string manifest_text = manifest.dump(2, ' ', true);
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
    std::error_code ec;
    if (!fs::exists(package_path, ec)) {
        log::error("Package file not found: {}", term::escape(package_path.string()));
        return std::nullopt;
    }
    InterruptScope interrupt_scope;
    std::optional<TempDirectory> temp;
    fs::path directory;
    try {
        if (extract_dir) {
            fs::create_directories(*extract_dir);
            directory = *extract_dir;
        } else {
            temp.emplace("morvane_extract_");
            directory = temp->path();
        }
        json manifest = unpack(package_path, directory);
        log::debug("Extracted package to: {}", term::escape(directory.string()));
        if (temp) temp->release();
        return ExtractedPackage{std::move(manifest), directory};
    } catch (const RejectedPackage& e) {
        log::error("{}", e.what());
    } catch (const std::exception& e) {
        log::error("Failed to extract package: {}", term::escape(e.what()));
    }
    return std::nullopt;
}

std::optional<json> FirmwarePackage::list_contents(const fs::path& package_path) {
    auto extracted = extract_package(package_path);
    if (!extracted) return std::nullopt;
    struct RemoveOnExit {
        fs::path path;
        ~RemoveOnExit() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove{extracted->directory};
    return summarise(extracted->manifest);
}

std::string path_extension(const fs::path& path) {
    std::string name = last_component(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

}  // namespace rovial
