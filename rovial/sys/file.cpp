#include "rovial/sys/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <utility>

namespace rovial {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool UniqueFd::close() { return ::close(std::exchange(fd_, -1)) == 0; }

OsError::OsError(std::error_code code, const fs::path& path)
    : RuntimeError(fmt::format("{}: '{}'", code.message(), path.string())), code_(code) {}

std::string read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw OsError(last_error(), path);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw OsError(last_error(), path);
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

AtomicFileWriter::AtomicFileWriter(fs::path path, mode_t mode) : path_(std::move(path)) {
    fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
    std::string temp = (dir / fmt::format(".{}.XXXXXX", path_.filename().string())).string();
    // mkostemp creates the file with mode 0600, never wider.
    fd_ = UniqueFd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd_.valid()) throw OsError(last_error(), path_);
    temp_path_ = std::move(temp);
    if (::fchmod(fd_.get(), mode) != 0) throw OsError(last_error(), path_);
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void AtomicFileWriter::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw OsError(last_error(), path_);
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void AtomicFileWriter::commit() {
    if (::fsync(fd_.get()) != 0) throw OsError(last_error(), path_);
    if (!fd_.close()) throw OsError(last_error(), path_);
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) throw OsError(last_error(), path_);
    temp_path_.clear();
}

void write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
    AtomicFileWriter writer(path, mode);
    writer.write(data);
    writer.commit();
}

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

fs::path tidy_path(std::string_view path) {
    fs::path tidy = path.starts_with('/') ? fs::path("/") : fs::path();
    for (const auto& part : path_components(path)) tidy /= part;
    return tidy.empty() ? fs::path(".") : tidy;
}

std::string last_component(const fs::path& path) {
    auto parts = path_components(path.string());
    return parts.empty() ? std::string() : parts.back();
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace rovial
