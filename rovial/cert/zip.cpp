/*
 * Writes and reads zip archives through libarchive. write_archive reads each source file whole
 * into memory, gives it a regular-file entry with its permission bits and modification time, and
 * streams the deflated bytes through write_to_sink into an OutputFile. The file is committed only
 * after the archive has closed without error. Sink keeps the first exception the file threw, so a
 * failed write is reported with the file's own cause rather than libarchive's generic text.
 * read_plain_archive walks the entries once, refuses any member that is not a uniquely named
 * regular file within the size bound, and keeps in memory only the members it was asked for.
 */
#include "rovial/cert/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"

namespace rovial::zip {

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

// Carries libarchive's last error text for `a`, or a fixed message when libarchive has none to
// give.
std::runtime_error archive_failure(archive* a) {
    const char* msg = archive_error_string(a);
    return std::runtime_error(msg ? msg : "zip archive error");
}

ArchivePtr open_reader(const std::filesystem::path& path) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(a.get());
    // Reads in 64 KiB blocks; a file that is missing, unreadable or not a zip throws here with
    // libarchive's reason.
    if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) throw archive_failure(a.get());
    return a;
}

// Where the archive's bytes go: the output file, whose own error names the
// cause and the path (libarchive would only say "Write error"). libarchive
// writes on while it closes the archive after a failure: the first error
// is the cause.
struct Sink {
    OutputFile& file;
    std::exception_ptr error;
};

// libarchive's write callback. It returns `length` when the whole buffer was written and -1 when
// the file threw, which libarchive takes as a failed write.
la_ssize_t write_to_sink(archive*, void* data, const void* buffer, size_t length) {
    auto* sink = static_cast<Sink*>(data);
    try {
        sink->file.write({static_cast<const char*>(buffer), length});
        return static_cast<la_ssize_t>(length);
    } catch (...) {
        // Only the first exception is kept. libarchive keeps writing while it closes after a
        // failure, and a later error must not hide the cause.
        if (!sink->error) sink->error = std::current_exception();
        return -1;
    }
}

}  // namespace

void write_archive(const std::filesystem::path& path, const std::vector<Member>& members, mode_t mode,
                   std::size_t max_member_size) {
    OutputFile file(path, mode, mode);
    Sink sink{file, nullptr};
    ArchivePtr a(archive_write_new(), archive_write_free);
    // A stored sink exception is rethrown as it is, so its type may differ from runtime_error.
    // Only a failure with no file error falls back to libarchive's message.
    auto failure = [&]() -> std::runtime_error {
        if (sink.error) std::rethrow_exception(sink.error);
        return archive_failure(a.get());
    };
    archive_write_set_format_zip(a.get());
    archive_write_set_options(a.get(), "zip:compression=deflate");
    // No padding after the last byte: the archive is a plain file.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    // `sink` is passed as the client data that write_to_sink receives. There are no open or close
    // callbacks, because the OutputFile owns the descriptor.
    if (archive_write_open(a.get(), &sink, nullptr, write_to_sink, nullptr) != ARCHIVE_OK) throw failure();
    for (const auto& m : members) {
        // The member is read whole before its header is written, so the header can carry the exact
        // size.
        std::string data = read_regular_file(m.source, max_member_size);
        struct stat st {};
        ::stat(m.source.c_str(), &st);
        EntryPtr e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // Only the permission bits are kept: a source with mode 0100640 is stored as 0640, with no
        // setuid, sticky or type bits.
        archive_entry_set_perm(e.get(), st.st_mode & 0777);
        archive_entry_set_mtime(e.get(), st.st_mtime, 0);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) throw failure();
        // An empty member gets a header and no data call. A write that falls short of data.size()
        // counts as a failure.
        if (!data.empty() &&
            archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
            throw failure();
        // Zeroes the member's bytes before the string is destroyed at the end of this iteration,
        // since packs can hold private keys.
        std::fill(data.begin(), data.end(), '\0');
    }
    // Closing writes the zip's central directory. The file is committed only after that succeeds,
    // so a failure at any step leaves no committed archive.
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw failure();
    file.commit();
}

PlainArchive read_plain_archive(const std::filesystem::path& path, const std::set<std::string>& wanted,
                                std::size_t max_member_size) {
    auto a = open_reader(path);
    PlainArchive out;
    std::set<std::string> seen;
    archive_entry* e;
    int r;
    // Entries that only carry a warning are still read. The loop stops at end of file or at any
    // worse status, which is checked after the loop.
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        const char* n = archive_entry_pathname(e);
        // An entry with no name is treated as the empty name, so it is still checked and counted.
        std::string name = n ? n : "";
        auto refuse = [&](std::string_view why) {
            return ValueError(fmt::format("Invalid package: member '{}' {}", name, why));
        };
        switch (archive_entry_filetype(e)) {
            case AE_IFREG: break;
            case AE_IFLNK: throw refuse("is a symbolic link");
            case AE_IFDIR: throw refuse("is a directory");
            default: throw refuse("is not a regular file");
        }
        // A second entry with a name already seen is refused, even when both are regular files.
        if (!seen.insert(name).second) throw refuse("appears more than once");
        const std::string too_large = fmt::format("is larger than {} bytes", max_member_size);
        // The recorded size is checked only when the entry has one, since a streamed entry may
        // not. The read loop below enforces the bound in either case.
        if (archive_entry_size_is_set(e) && archive_entry_size(e) > static_cast<la_int64_t>(max_member_size))
            throw refuse(too_large);
        // Every accepted member is listed, including ones that are not wanted and are skipped
        // unread.
        out.names.push_back(name);
        if (!wanted.count(name)) {
            archive_read_data_skip(a.get());
            continue;
        }
        // The recorded size may lie: the bound holds for the bytes inflated.
        std::string data;
        char buf[65536];
        la_ssize_t got;
        while ((got = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
            // The bound is checked before appending. With max_member_size 100, 90 bytes held and a
            // 20-byte chunk, 110 > 100 is refused.
            if (data.size() + static_cast<size_t>(got) > max_member_size) throw refuse(too_large);
            data.append(buf, static_cast<size_t>(got));
        }
        // A negative result means the member's data could not be inflated or read.
        if (got < 0) throw archive_failure(a.get());
        out.contents[name] = std::move(data);
    }
    // Anything but a clean end of archive, such as a damaged central directory, is reported as a
    // runtime_error.
    if (r != ARCHIVE_EOF) throw archive_failure(a.get());
    return out;
}

}  // namespace rovial::zip
