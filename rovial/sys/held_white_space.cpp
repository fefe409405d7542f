#include "rovial/sys/held_white_space.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "rovial/errors.hpp"

namespace rovial {

namespace {

namespace fs = std::filesystem;

// A record is one run: a byte with the kind's index in its low 3 bits and a
// count of 1 to 31 in the others, or 0 there and the count after it in 7-bit
// groups, lowest first, each but the last with its top bit set.
constexpr std::string_view KINDS = " \t\n\r\f\v";
constexpr unsigned SHORT_RUN = 32;
// Records beyond this go to the file.
constexpr std::size_t RECORD_BUFFER = 64 * 1024;
constexpr std::size_t PIECE = 64 * 1024;

void append_record(std::string& records, char kind, std::uint64_t count) {
    const auto index = static_cast<unsigned>(KINDS.find(kind));
    if (count < SHORT_RUN) {
        records += static_cast<char>(index | count << 3);
        return;
    }
    records += static_cast<char>(index);
    for (; count >= 0x80; count >>= 7) records += static_cast<char>(0x80 | (count & 0x7f));
    records += static_cast<char>(count);
}

// Runs written out in pieces of at most PIECE bytes.
class PieceWriter {
public:
    explicit PieceWriter(const std::function<void(std::string_view)>& out) : out_(out) {}

    void run(char kind, std::uint64_t count) {
        while (count > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, PIECE - piece_.size()));
            piece_.append(take, kind);
            count -= take;
            if (piece_.size() == PIECE) flush();
        }
    }

    void flush() {
        if (piece_.empty()) return;
        out_(piece_);
        piece_.clear();
    }

private:
    const std::function<void(std::string_view)>& out_;
    std::string piece_;
};

// Records decoded as their bytes come, a count split across two reads too.
class RecordReader {
public:
    explicit RecordReader(PieceWriter& writer) : writer_(writer) {}

    void feed(std::string_view bytes) {
        for (const char byte : bytes) {
            const auto b = static_cast<unsigned char>(byte);
            if (!in_count_) {
                kind_ = KINDS[std::min<std::size_t>(b & 7u, KINDS.size() - 1)];
                if ((b >> 3) != 0) {
                    writer_.run(kind_, b >> 3);
                } else {
                    in_count_ = true;
                    count_ = 0;
                    shift_ = 0;
                }
                continue;
            }
            if (shift_ < 64) count_ |= static_cast<std::uint64_t>(b & 0x7fu) << shift_;
            shift_ += 7;
            if ((b & 0x80u) == 0) {
                in_count_ = false;
                writer_.run(kind_, count_);
            }
        }
    }

private:
    PieceWriter& writer_;
    char kind_ = ' ';
    bool in_count_ = false;
    std::uint64_t count_ = 0;
    unsigned shift_ = 0;
};

std::string spill_error(const fs::path& directory, int error) {
    return fmt::format("Cannot hold back white space in '{}': {}", directory.string(),
                       std::generic_category().message(error));
}

fs::path spill_directory() {
    std::error_code error;
    fs::path directory = fs::temp_directory_path(error);
    if (error) {
        const char* named = std::getenv("TMPDIR");
        throw RuntimeError(spill_error(named ? named : "/tmp", error.value()));
    }
    return directory;
}

}  // namespace

void HeldWhiteSpace::add(std::string_view white) {
    while (!white.empty()) {
        const char kind = white.front();
        const std::size_t length = std::min(white.find_first_not_of(kind), white.size());
        if (run_count_ > 0 && kind != run_kind_) close_run();
        run_kind_ = kind;
        run_count_ += length;
        white.remove_prefix(length);
    }
}

void HeldWhiteSpace::close_run() {
    if (run_count_ == 0) return;
    append_record(records_, run_kind_, run_count_);
    run_count_ = 0;
    if (records_.size() >= RECORD_BUFFER) spill();
}

void HeldWhiteSpace::spill() {
    const fs::path directory = spill_directory();
    if (!file_) {
        // No name from the start: a kill at any instant leaves nothing.
        file_.reset(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!file_) throw RuntimeError(spill_error(directory, errno));
    }
    // Written at the end of what is known to be there, so a write cut short
    // by a full disk leaves the held runs as they were.
    std::string_view rest = records_;
    std::uint64_t at = file_size_;
    while (!rest.empty()) {
        const ssize_t n = ::pwrite(file_.get(), rest.data(), rest.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw RuntimeError(spill_error(directory, n < 0 ? errno : ENOSPC));
        rest.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    file_size_ = at;
    records_.clear();
}

void HeldWhiteSpace::release(const std::function<void(std::string_view)>& out) {
    if (empty()) return;
    struct ClearAtEnd {
        HeldWhiteSpace& held;
        ~ClearAtEnd() { held.clear(); }
    } clear_at_end{*this};
    PieceWriter writer(out);
    RecordReader reader(writer);
    if (file_size_ > 0) {
        std::string buffer(PIECE, '\0');
        for (std::uint64_t at = 0; at < file_size_;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, file_size_ - at));
            const ssize_t n = ::pread(file_.get(), buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw RuntimeError(spill_error(spill_directory(), n < 0 ? errno : EIO));
            reader.feed(std::string_view(buffer).substr(0, static_cast<std::size_t>(n)));
            at += static_cast<std::uint64_t>(n);
        }
    }
    reader.feed(records_);
    writer.run(run_kind_, run_count_);
    writer.flush();
}

void HeldWhiteSpace::clear() noexcept {
    records_.clear();
    file_.reset();
    file_size_ = 0;
    run_count_ = 0;
}

}  // namespace rovial
