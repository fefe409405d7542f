/*
 * Builds a firmware package: a Zstandard-compressed tar holding a JSON manifest, a firmware
 * directory and the SOC and MCU images. create_package checks the image names, opens each image
 * once to record its size, and builds the manifest. It then writes the tar twice: once into a
 * counting sink without contents, to learn the exact archive size the Zstandard frame header must
 * carry, and once with contents through ZstdSink into an OutputFile committed at the end. Errors
 * raised inside libarchive's write callback are kept in a WriteContext and rethrown through
 * archive_failure.
 */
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
#include <ctime>
#include <exception>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/firmware/package_archive.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/json.hpp"

namespace rovial {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using std::chrono::system_clock;
using namespace package_io;

// Opening first and then running fstat on the same descriptor means the type checked is the type
// of the file actually read.
Fd package_io::open_regular_file(const fs::path& path, struct stat& st) {
    // O_NONBLOCK: opening a FIFO must not hang; regular files ignore it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw_os_error(path);
    if (::fstat(fd.get(), &st) != 0) throw_os_error(path);
    // A directory gets EISDIR as an OS error, and any other non-regular kind a plain error.
    if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw RuntimeError(fmt::format("Not a regular file: '{}'", path.string()));
    return fd;
}

// A callback's exception wins over libarchive's own text, which would only say that a write
// failed.
void package_io::archive_failure(archive* a, const std::exception_ptr& callback_error) {
    if (callback_error) std::rethrow_exception(callback_error);
    const char* text = archive_error_string(a);
    throw RuntimeError(text ? text : "tar archive error");
}

namespace {

mode_t current_umask() {
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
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
    // For 17:21:56.123456, seconds is 17:21:56 and micros is 123456. The fraction is zero-padded
    // to six digits, so 5 µs prints as .000005.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
    std::tm tm = local_tm(system_clock::to_time_t(seconds));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    if (micros == 0) return text;
    return fmt::format("{}.{:06}", text, micros);
}

// Where the version X.Y.Z (three runs of digits joined by dots, each run
// as long as it goes) that begins at `at` in `text` ends, or 0 when none
// begins there.
std::size_t version_end(std::string_view text, std::size_t at) {
    // Returns the index past the run of digits starting at from, which equals from when there is
    // none.
    auto digits_end = [&](std::size_t from) {
        std::size_t end = from;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        return end;
    };
    // Tracing "v1.20.3b" from at = 1: the parts end at 2, 5 and 7, and 7 is returned. "1.2" fails
    // at the third part and returns 0. A match ends at least five characters past at, so 0 never
    // means a real end.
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

// Holds an opened image, with size and mtime taken from the fstat at open; the descriptor stays
// open until the package is written.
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
    // st_mode & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    return Image{path, std::move(fd), st.st_size, perm.value_or(st.st_mode & 07777), st.st_mtime};
}

struct Owner {
    uid_t uid;
    gid_t gid;
    std::string user;
    std::string group;
};

// Takes the effective uid and gid of this process, with their names looked up; a name stays empty
// when the lookup fails or finds no entry.
Owner current_owner() {
    Owner owner{::geteuid(), ::getegid(), {}, {}};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pw_found = nullptr;
    if (::getpwuid_r(owner.uid, &pw, buf.data(), buf.size(), &pw_found) == 0 && pw_found) owner.user = pw.pw_name;
    group gr{};
    group* gr_found = nullptr;
    // Both lookups share buf, and owner.user was already copied out before getgrgid_r reuses it.
    if (::getgrgid_r(owner.gid, &gr, buf.data(), buf.size(), &gr_found) == 0 && gr_found) owner.group = gr.gr_name;
    return owner;
}

// Describes one tar entry: a regular file takes its content from text or from image, and a
// directory has neither.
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

// Discards the bytes and only counts them, for the first pass without contents.
class CountingSink : public ArchiveSink {
public:
    void write(const char*, std::size_t size) override { total += size; }
    std::uint64_t total = 0;
};

// One Zstandard frame at level 3 without checksum whose header records the
// content size, which must be known before the first byte.
class ZstdSink : public ArchiveSink {
public:
    // Zstandard fails the frame if the bytes written differ from the pledged size, which is why
    // the counting pass comes first.
    ZstdSink(OutputFile& file, std::uint64_t content_size)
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

    // Loops until zstd has taken all the input, and each step writes out whatever output it
    // produced.
    void write(const char* data, std::size_t size) override {
        ZSTD_inBuffer in{data, size, 0};
        while (in.pos < in.size) step(in, ZSTD_e_continue);
    }

    void finish() {
        ZSTD_inBuffer in{nullptr, 0, 0};
        // ZSTD_e_end returns how much is still left to flush, so looping until 0 writes the whole
        // end of the frame.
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

    OutputFile& file_;
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> cctx_;
    std::vector<char> out_;
};

struct WriteContext {
    ArchiveSink* sink;
    std::exception_ptr error;
};

// Returning the full size tells libarchive that everything was taken. -1 makes the pending
// libarchive call fail, after which archive_failure rethrows the stored error.
la_ssize_t write_callback(archive*, void* context, const void* data, std::size_t size) {
    auto* ctx = static_cast<WriteContext*>(context);
    try {
        ctx->sink->write(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    } catch (...) {
        // libarchive writes on while it closes after a failure: the first
        // error is the cause.
        if (!ctx->error) ctx->error = std::current_exception();
        return -1;
    }
}

// Reads with pread at explicit offsets in IO_CHUNK pieces, so the descriptor's position is never
// used, and checks for an interrupt once per chunk.
void write_image_data(archive* a, const Image& image, const std::exception_ptr& callback_error) {
    std::vector<char> buf(IO_CHUNK);
    std::int64_t offset = 0;
    // Only the size seen at open is copied, so bytes appended later are left out and the entry
    // header stays true.
    while (offset < image.size) {
        check_interrupt();
        // With IO_CHUNK = c and an image of 2.5c bytes, the reads ask for c, c, then 0.5c.
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(image.size - offset, IO_CHUNK));
        ssize_t n;
        // A read cut short by a signal is retried.
        do n = ::pread(image.fd.get(), buf.data(), want, offset);
        while (n < 0 && errno == EINTR);
        if (n < 0) throw_os_error(image.source);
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
    // ctx lives on this stack frame until archive_write_close has run, the last point at which
    // libarchive calls write_callback.
    WriteContext ctx{&sink, {}};
    ArchivePtr a(archive_write_new(), archive_write_free);
    // ustar headers; pax extended headers only where ustar cannot hold a value.
    if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) archive_failure(a.get(), ctx.error);
    // No open or close callbacks are given; write_callback receives every block.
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
        // ARCHIVE_WARN is accepted, and only worse codes fail.
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) archive_failure(a.get(), ctx.error);
        if (with_data && m.image) write_image_data(a.get(), *m.image, ctx.error);
        if (with_data && !m.text.empty() &&
            archive_write_data(a.get(), m.text.data(), m.text.size()) != static_cast<la_ssize_t>(m.text.size()))
            archive_failure(a.get(), ctx.error);
        if (archive_write_finish_entry(a.get()) < ARCHIVE_WARN) archive_failure(a.get(), ctx.error);
    }
    // Closing writes the last block and the end padding through write_callback, so its failure is
    // checked too.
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
}  // namespace

// Tries each 'v' in turn, and the first one followed by a full X.Y.Z wins. In "dev_v1.2.3" the 'v'
// of "dev" fails, since '_' follows it, and the next gives "1.2.3"; with no match the result is
// "".
std::string FirmwarePackage::extract_version_from_filename(std::string_view filename) {
    for (std::size_t at = filename.find('v'); at != std::string_view::npos; at = filename.find('v', at + 1))
        if (std::size_t end = version_end(filename, at + 1)) return std::string(filename.substr(at + 1, end - at - 1));
    return "";
}

// Accepts exactly "robot-server", valid with no version, or "robot-server-v" followed by X.Y.Z up
// to the end. "robot-server-v1.2.3" gives {true, "1.2.3"}, while "robot-server-v1.2" and
// "robot-server.bak" both give {false, nullopt}.
std::pair<bool, std::optional<std::string>> FirmwarePackage::validate_soc_filename(std::string_view filename) {
    constexpr std::string_view base = "robot-server";
    constexpr std::string_view tag = "-v";
    if (!filename.starts_with(base)) return {false, std::nullopt};
    std::string_view rest = filename.substr(base.size());
    if (rest.empty()) return {true, std::nullopt};
    if (!rest.starts_with(tag) || version_end(rest, tag.size()) != rest.size()) return {false, std::nullopt};
    return {true, std::string(rest.substr(tag.size()))};
}

// Version 1.2.3 gives firmware_v1.2.3_ followed by the local date as YYYYMMDD and
// PACKAGE_EXTENSION.
std::string FirmwarePackage::generate_package_name(std::string_view version) {
    std::tm tm = local_tm(std::time(nullptr));
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &tm);
    return fmt::format("firmware_v{}_{}{}", version, date, PACKAGE_EXTENSION);
}

bool FirmwarePackage::create_package(const CreatePackageArgs& args) {
    // At least one SOC or MCU path is needed, and an empty MCU list counts as none.
    if (!args.robot_server_path && (!args.mcu_firmware_paths || args.mcu_firmware_paths->empty())) {
        log::error("No firmware files provided");
        return false;
    }
    // The scope stays open for the whole build, during which write_image_data checks for an
    // interrupt on each chunk.
    InterruptScope interrupt_scope;
    try {
        // ordered_json keeps insertion order, so the manifest's keys are written in the order set
        // here.
        json manifest = json::object();
        manifest["package_version"] = PACKAGE_VERSION;
        manifest["created_at"] = iso_local_time(system_clock::now());
        manifest["version"] = args.version;
        manifest["minimal_hardware_version"] = args.minimal_hardware_version;
        manifest["contents"] = json::object();
        // Absent or empty metadata becomes an empty object.
        manifest["metadata"] = args.metadata && !args.metadata->empty() ? *args.metadata : json::object();
        json& contents = manifest["contents"];

        // By file name: a later image of the same name replaces the earlier one.
        std::map<std::string, Image> images;
        // With ec, exists does not throw, so a path that cannot be looked at counts as absent.
        std::error_code ec;
        // A SOC path that does not exist is skipped without a message, while a missing MCU path
        // logs a warning.
        if (args.robot_server_path && fs::exists(*args.robot_server_path, ec)) {
            std::string name = last_component(*args.robot_server_path);
            auto [valid, file_version] = validate_soc_filename(name);
            if (!valid) {
                log::error("Invalid SOC firmware filename: {}. Must be 'robot-server' or 'robot-server-vX.Y.Z'",
                           term::escape(name));
                return false;
            }
            // A version in the file name must equal the given version when both are present, so
            // robot-server-v1.2.3 with version 1.2.4 fails.
            if (file_version && !args.version.empty() && *file_version != args.version) {
                log::error("Version mismatch: SOC filename version '{}' does not match provided package version '{}'",
                           *file_version, term::escape(args.version));
                return false;
            }
            // The file name's version wins, then the given one, which may be empty.
            std::string version = file_version.value_or(args.version);
            // The SOC image is always packed as 0755, whatever its own mode.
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
        // The manifest and the directory take default modes under the umask: with umask 022 they
        // get 0644 and 0755.
        members.push_back({MANIFEST_FILE, AE_IFREG, 0666 & ~mask, built,
                           static_cast<std::int64_t>(manifest_text.size()), manifest_text, nullptr});
        // The trailing slash marks the entry as a directory name in the tar.
        members.push_back({std::string(FIRMWARE_DIR) + "/", AE_IFDIR, 0777 & ~mask, built, 0, {}, nullptr});
        // Map iteration lists the images in name order. The Image pointers stay valid because the
        // map is not changed after this.
        for (const auto& [name, image] : images)
            members.push_back({std::string(FIRMWARE_DIR) + "/" + name, AE_IFREG, image.perm, image.mtime, image.size,
                               {}, &image});

        const Owner owner = current_owner();
        CountingSink counter;
        // This first pass measures the exact tar size that ZstdSink must pledge.
        write_tar(members, owner, counter, false);
        OutputFile file(args.output_path, 0666 & ~mask);
        ZstdSink compressed(file, counter.total);
        write_tar(members, owner, compressed, true);
        compressed.finish();
        // commit comes only after the whole frame is written, so any exception thrown earlier
        // skips it.
        file.commit();
        if (args.written_size) *args.written_size = file.size();
        log::debug("Package compressed with zstandard");
        return true;
    } catch (const std::exception& e) {
        log::error("Failed to create package: {}", term::escape(e.what()));
        return false;
    }
}
// Returns the last dot of the last component, dot included: "pkg.tar.morvane" gives ".morvane",
// while ".hidden", "name." and "name" give an empty string.
std::string path_extension(const fs::path& path) {
    std::string name = last_component(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

}  // namespace rovial
