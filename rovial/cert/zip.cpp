#include "rovial/cert/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "rovial/sys/file.hpp"

namespace rovial::zip {

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

std::runtime_error archive_failure(archive* a) {
    const char* msg = archive_error_string(a);
    return std::runtime_error(msg ? msg : "zip archive error");
}

ArchivePtr open_reader(const std::filesystem::path& path) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) throw archive_failure(a.get());
    return a;
}

}  // namespace

void write_archive(const std::filesystem::path& path, const std::vector<Member>& members, mode_t mode) {
    AtomicFile file(path, mode);
    ArchivePtr a(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(a.get());
    archive_write_set_options(a.get(), "zip:compression=deflate");
    if (archive_write_open_fd(a.get(), file.fd()) != ARCHIVE_OK) throw archive_failure(a.get());
    for (const auto& m : members) {
        std::string data = read_file(m.source);
        struct stat st {};
        ::stat(m.source.c_str(), &st);
        EntryPtr e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), st.st_mode & 0777);
        archive_entry_set_mtime(e.get(), st.st_mtime, 0);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) throw archive_failure(a.get());
        if (!data.empty() &&
            archive_write_data(a.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))
            throw archive_failure(a.get());
        std::fill(data.begin(), data.end(), '\0');
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw archive_failure(a.get());
    file.commit();
}

std::vector<std::string> member_names(const std::filesystem::path& path) {
    auto a = open_reader(path);
    std::vector<std::string> names;
    archive_entry* e;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        if (const char* n = archive_entry_pathname(e)) names.emplace_back(n);
        archive_read_data_skip(a.get());
    }
    if (r != ARCHIVE_EOF) throw archive_failure(a.get());
    return names;
}

std::map<std::string, std::string> read_members(const std::filesystem::path& path, const std::set<std::string>& names) {
    auto a = open_reader(path);
    std::map<std::string, std::string> out;
    archive_entry* e;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        const char* n = archive_entry_pathname(e);
        if (!n || !names.count(n)) {
            archive_read_data_skip(a.get());
            continue;
        }
        std::string data;
        char buf[65536];
        la_ssize_t got;
        while ((got = archive_read_data(a.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(got));
        if (got < 0) throw archive_failure(a.get());
        out[n] = std::move(data);
    }
    if (r != ARCHIVE_EOF) throw archive_failure(a.get());
    return out;
}

}  // namespace rovial::zip
