#include "rovial/firmware/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/firmware/package_archive.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/json.hpp"
#include "rovial/sys/prefetch.hpp"
#include "rovial/sys/process.hpp"

namespace rovial {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace package_io;

namespace {

constexpr const char* ARCHIVE_TEMP_FILE = "temp.tar";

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

// Names below names, node ROOT being the extraction directory: a child is
// found by its parent and its name, in time linear in the name, so a path
// costs time in its length alone however deep it goes.
template <class Node>
class NameTree {
public:
    static constexpr int ROOT = 0;

    explicit NameTree(Node root) : nodes_{std::move(root)} {}

    Node& operator[](int node) { return nodes_[node]; }
    const Node& operator[](int node) const { return nodes_[node]; }

    // The child `name` of `node`, or -1.
    int child(int node, std::string_view name) const {
        auto it = children_.find(key(node, name));
        return it == children_.end() ? -1 : it->second;
    }

    // The child `name` of `node`, made as `fresh` when missing (`*added`
    // then says so).
    int child_or_add(int node, std::string_view name, const Node& fresh, bool* added = nullptr) {
        auto [it, made] = children_.try_emplace(key(node, name), static_cast<int>(nodes_.size()));
        if (made) nodes_.push_back(fresh);
        if (added) *added = made;
        return it->second;
    }

private:
    static std::string key(int node, std::string_view name) {
        std::string k(reinterpret_cast<const char*>(&node), sizeof node);
        k += name;
        return k;
    }

    std::vector<Node> nodes_;
    std::unordered_map<std::string, int> children_;
};

// What the archive leaves at one path.
struct Stored {
    enum class Kind : char { file, link, directory } kind = Kind::directory;
    std::uint64_t size = 0;  // of a file, or of a hard link's file
    bool named = true;       // false for a directory that only holds other members
    bool written = true;     // false for a file, or a hard link's file, that extraction leaves out
};

// The paths the members take, each with what is left there.
class PathTree {
public:
    // Takes the member's path for `what`, and the places above it as
    // directories that hold other members. Refuses the member when a place
    // above is a file, or when its path is taken already, unless by a
    // directory that `what` repeats.
    void claim(const MemberInfo& m, Stored what) {
        int node = ROOT;
        for (std::size_t i = 0; i + 1 < m.parts.size(); ++i) {
            node = nodes_.child_or_add(node, m.parts[i], Stored{Stored::Kind::directory, 0, false});
            // A link on the way is the link check's to judge.
            if (nodes_[node].kind == Stored::Kind::file)
                refuse(m, fmt::format("inside the file '{}'", join_path(m.parts, i + 1)));
        }
        if (!m.parts.empty()) {
            bool added = false;
            node = nodes_.child_or_add(node, m.parts.back(), what, &added);
            if (added) return;
        }
        Stored& taken = nodes_[node];
        if (taken.kind == Stored::Kind::directory && what.kind == Stored::Kind::directory) {
            taken.named = true;
            return;
        }
        refuse(m, taken.named ? "a second member of that name" : "the name of a directory of other members");
    }

    // What the members left at `path`, if anything.
    const Stored* find(std::string_view path) const {
        int node = ROOT;
        for (const auto& part : path_components(path))
            if ((node = nodes_.child(node, part)) < 0) return nullptr;
        return &nodes_[node];
    }

private:
    static constexpr int ROOT = NameTree<Stored>::ROOT;
    NameTree<Stored> nodes_{Stored{Stored::Kind::directory, 0, false}};
};

// The checks a member passes before it is written: it names a place inside
// the directory other than the directory itself, is a file, a directory or
// a link, holds its data whole, and leaves the package file alone (when it
// is written into `directory`). A hard link must name a file that `paths`
// holds, as tar stores the file before its links.
void check_member(const MemberInfo& m, const PathTree& paths, const fs::path* directory, const struct stat& package) {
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
        const std::string& target = *m.hardlink;
        const bool inside = !target.empty() && target.front() != '/' && !has_dot_dot(target);
        const Stored* stored = inside ? paths.find(target) : nullptr;
        if (!stored || stored->kind != Stored::Kind::file)
            refuse(m, fmt::format("hard link to '{}', not a file of the package", *m.hardlink));
    }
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
    explicit LinkCheck(const std::vector<MemberInfo>& members) : nodes_(Node{}) {
        for (const auto& m : members) {
            int node = ROOT;
            for (const auto& part : m.parts) node = nodes_.child_or_add(node, part, Node{node, nullptr, State::unresolved, {}, 0});
            if (m.symlink && node != ROOT) nodes_[node].target = &*m.symlink;
        }
    }

    // Refuses the first member that lies inside a link, or is a link that
    // leads outside the directory, into a loop or through too many links.
    void check(const std::vector<MemberInfo>& members) {
        for (const auto& m : members) {
            int node = ROOT;
            for (std::size_t i = 0; i + 1 < m.parts.size(); ++i) {
                node = nodes_.child(node, m.parts[i]);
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
    static constexpr int ROOT = NameTree<int>::ROOT;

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
            } else if (int next = nodes_.child(at.node, part); next < 0) {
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

    NameTree<Node> nodes_;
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
        EntryPtr link(archive_entry_clone(e), archive_entry_free);
        if (!link) throw std::bad_alloc();
        archive_entry_copy_pathname(link.get(), (directory_ / path).c_str());
        links_.push_back(std::move(link));
    }

    // Makes the links, then sets the directories' modes and times, after
    // their contents.
    void finish() {
        for (const auto& link : links_) {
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
};

// One pass over the archive as it is decoded, shared by the extraction and
// the summary so both judge a package alike: each member is checked before
// anything of it is written; no two members hold one path (a directory may
// be repeated), and none lies inside a file; the manifest must be a plain
// file of at most MAX_MANIFEST_SIZE bytes, judged by its header; a file
// holds exactly the bytes its header declares (a header cannot claim more
// than the archive carries); and an image whose header declares another
// size than the manifest is refused before it is written. At the end, every
// image the manifest lists and the archive holds must be a file of the
// declared size. `out`, when given, receives what passed of the manifest,
// the images it lists, directories and links (a file it does not list, or a
// hard link to one, is checked but left out); returns the parsed manifest.
//
// Writing needs the manifest's sizes before the first file: a walk with
// `out` and without `known_manifest` stops with ManifestNotFirst at a file
// that comes before the manifest, before anything of it is written. A walk
// given `known_manifest` (the text a first pass read) judges every image by
// it from the start and refuses a manifest member of other bytes.
class MemberWalk {
public:
    struct ManifestNotFirst {};

    MemberWalk(DecodedArchive& decoded, const struct stat& package, DiskWriter* out,
               const std::string* known_manifest = nullptr)
        : decoded_(decoded), package_(package), out_(out), known_manifest_(known_manifest), ctx_{&decoded, {}},
          reader_(archive_read_new(), archive_read_free) {
        if (!reader_) throw std::bad_alloc();
        if (known_manifest_) declare_sizes(parse_outside_json(*known_manifest_, FirmwarePackage::MANIFEST_FILE));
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
            const Stored* stored = paths_.find(path);
            if (!stored) continue;  // the installation names what is missing
            if (stored->kind != Stored::Kind::file)
                refuse_path(path, "the manifest lists it as an image, but it is no file");
            if (stored->size != size) refuse_path(path, wrong_size(stored->size, size));
        }
        if (!manifest_.is_object() || !manifest_.contains("contents"))
            throw RejectedPackage("Invalid manifest: missing contents");
        if (out_) out_->finish();
        return std::move(manifest_);
    }

    // The manifest's bytes, once run() has returned.
    const std::string& manifest_text() const { return manifest_text_; }

private:
    static std::string wrong_size(std::uint64_t size, std::uint64_t declared) {
        return fmt::format("{} bytes, but the manifest declares {}", size, declared);
    }

    [[noreturn]] static void refuse_path(const std::string& path, std::string_view why) {
        throw RuntimeError(fmt::format("Refused member '{}': {}", path, why));
    }

    void declare_sizes(const json& manifest) {
        declared_.clear();
        for (auto& [image, declared] : declared_images(manifest)) declared_.try_emplace(image, declared);
        sizes_known_ = true;
    }

    void member(archive_entry* e) {
        MemberInfo m = member_info(e);
        check_member(m, paths_, out_ ? &out_->directory() : nullptr, package_);
        const std::string path = join_path(m.parts);
        const bool manifest = path == FirmwarePackage::MANIFEST_FILE;
        if (manifest && (m.hardlink || m.type != AE_IFREG)) refuse(m, "the manifest must be a plain file");
        if (m.symlink) {
            paths_.claim(m, Stored{Stored::Kind::link});
            if (out_) out_->link(e, path);
        } else if (m.hardlink) {
            const std::string target = join_path(path_components(*m.hardlink));
            const Stored file = *paths_.find(target);
            paths_.claim(m, file);
            if (out_ && file.written) {
                out_->begin(e, path, &target);
                out_->end();
            }
        } else if (m.type == AE_IFDIR) {
            paths_.claim(m, Stored{Stored::Kind::directory});
            // "./" names the directory itself, which keeps its own mode.
            if (out_ && !m.parts.empty()) {
                out_->begin(e, path, nullptr);
                out_->end();
            }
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
        // A file the manifest does not list is read and checked, but nothing
        // uses it and no size is declared for it: it is not written.
        const auto declared = declared_.find(path);
        const bool written = manifest || declared != declared_.end();
        paths_.claim(m, Stored{Stored::Kind::file, size, true, written});
        if (out_ && !manifest && !sizes_known_) throw ManifestNotFirst{};
        if (declared != declared_.end() && declared->second != size) refuse(m, wrong_size(size, declared->second));
        DiskWriter* const out = written ? out_ : nullptr;

        std::string text;
        if (out) out->begin(e, path, nullptr);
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
            if (out) out->data(block, length, offset);
            held += length;
        }
        if (r != ARCHIVE_EOF) archive_failure(reader_.get(), ctx_.error);
        // A header may claim more than the archive carries (a GNU real
        // size); the file would be padded out to the claim.
        if (held != size) refuse(m, fmt::format("its header declares {} bytes, but the archive holds {}", size, held));
        if (out) out->end();
        if (manifest) {
            // The package may have been replaced since the first pass.
            if (known_manifest_ && text != *known_manifest_) refuse(m, "it changed while the package was read");
            manifest_ = parse_outside_json(text, FirmwarePackage::MANIFEST_FILE);
            manifest_text_ = std::move(text);
            declare_sizes(manifest_);
        }
    }

    DecodedArchive& decoded_;
    const struct stat& package_;
    DiskWriter* out_;
    const std::string* known_manifest_;
    ReadContext ctx_;
    ArchivePtr reader_;
    std::vector<MemberInfo> members_;
    PathTree paths_;
    json manifest_;
    std::string manifest_text_;
    bool sizes_known_ = false;
    std::map<std::string, std::uint64_t> declared_;  // image path to size, once the manifest is known
};

// The manifest of the package at `package_path`, checked member by member
// and unpacked into `directory` when one is given. A package whose manifest
// comes before its files is written in the one pass that reads it; one
// whose files come first is read once without writing, to learn the sizes
// its manifest declares, and written in a second pass that holds each
// image to them.
json read_package(const fs::path& package_path, const fs::path* directory) {
    struct stat package {};
    if (::stat(package_path.c_str(), &package) != 0) throw_os_error(package_path);
    if (!directory) {
        DecodedArchive decoded(package_path);
        return MemberWalk(decoded, package, nullptr).run();
    }
    const fs::path target = fs::canonical(*directory);
    // The archive passes through no work file; one an older extraction left goes.
    const fs::path work_file = target / ARCHIVE_TEMP_FILE;
    if (::unlink(work_file.c_str()) != 0 && errno != ENOENT) throw_os_error(work_file);
    std::optional<json> manifest;
    try {
        DecodedArchive decoded(package_path);
        DiskWriter out(target);
        manifest = MemberWalk(decoded, package, &out).run();
    } catch (const MemberWalk::ManifestNotFirst&) {
    }
    if (!manifest) {
        std::string known;
        {
            DecodedArchive decoded(package_path);
            MemberWalk first(decoded, package, nullptr);
            first.run();
            known = first.manifest_text();
        }
        DecodedArchive decoded(package_path);
        DiskWriter out(target);
        manifest = MemberWalk(decoded, package, &out, &known).run();
    }
    log::debug("Package extracted with zstandard");
    return std::move(*manifest);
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

}  // namespace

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
}  // namespace rovial
