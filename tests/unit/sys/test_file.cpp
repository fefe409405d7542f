/*
 * Unit tests for the file layer: atomic whole-file replacement and its temporary names, reading
 * that accepts only regular files up to a size limit, opening directories below a base without
 * following links or "..", OutputFile's writing to files, links, pipes, FIFOs and devices,
 * recognising standard output, and the text of filesystem errors. Each test builds its files in a
 * TempDir and checks both the bytes and the directory's listing, so a temporary file left behind
 * or a file created in the wrong place fails the test. Some tests change the process umask and set
 * it back to 022; the mknod cases run only as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/text.hpp"
#include "sys_support.hpp"

using namespace rovial;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// All permission bits, setuid, setgid and sticky included, of the path itself: lstat does not
// follow a link. A failed lstat is a test failure and yields 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Counts the entries directly in dir, not below it; the tests use it to show that no temporary
// file was left beside a target.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, ReplacesWholeWithItsModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path / "key.pem";
    write_file_atomic(target, "old", 0644);
    ::umask(022);
    // The replacement gets the mode given, 0600, not the old file's 0644.
    write_file_atomic(target, "secret", 0600);
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(mode_of(target), 0600u);
    // A single entry means the temporary file was renamed over the target and nothing else was
    // left.
    EXPECT_EQ(entries(dir.path), 1u);
}

TEST(AtomicFile, UncommittedOrFailedWriteKeepsTheOldFile) {
    TempDir dir;
    const fs::path target = dir.path / "conf";
    write_file_atomic(target, "old", 0644);
    {
        // The object goes out of scope without commit, so the bytes written to it must be thrown
        // away.
        AtomicFile file(target, 0644);
        file.write("half");
    }  // dropped without commit, as when an exception leaves the scope
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(dir.path), 1u);
    // A target that is a directory cannot be replaced: the error names it.
    fs::create_directory(dir.path / "sub");
    try {
        // A directory cannot be replaced; the OsError's path() is the target as it was given.
        write_file_atomic(dir.path / "sub", "x", 0644);
        ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.path(), dir.path / "sub");
    }
    // Two entries, conf and sub: the failed attempt left no temporary file.
    EXPECT_EQ(entries(dir.path), 2u);
}

TEST(AtomicFile, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    const fs::path victim = dir.path / "victim";
    write_file_atomic(victim, "keep me", 0644);
    fs::create_symlink(victim, dir.path / "link");
    // The link itself is replaced by a regular file; the file it pointed to keeps its bytes.
    write_file_atomic(dir.path / "link", "new", 0600);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path / "link")));
}

TEST(AtomicFile, NeverReplacesADeviceOrFifo) {
    TempDir dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Both the helper and a bare AtomicFile refuse a FIFO, and the FIFO is still a FIFO
    // afterwards.
    EXPECT_THROW(write_file_atomic(fifo, "data", 0600), std::runtime_error);
    EXPECT_THROW(AtomicFile(dir.path / "fifo", 0600), std::runtime_error);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    // Nothing else was left beside it.
    EXPECT_EQ(entries(dir.path), 1u);
    // Creating a character device needs root, so that part runs only then.
    if (::geteuid() == 0) {
        const fs::path null = dir.path / "null";
        ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        EXPECT_THROW(write_file_atomic(null, "data", 0600), std::runtime_error);
        EXPECT_TRUE(fs::is_character_file(fs::symlink_status(null)));
    }
}

TEST(AtomicFile, ReplacesATargetWhoseNameIsAsLongAsADirectoryHolds) {
    TempDir dir;
    // 255 bytes, the usual limit for a name in a directory: one name all ASCII, one of 253 bytes
    // plus a two-byte UTF-8 character, so the name ends inside a multi-byte sequence.
    for (const std::string name : {std::string(255, 'a'), std::string(253, 'b') + "\xc3\xa9"}) {
        const fs::path target = dir.path / name;
        write_file_atomic(target, "old", 0644);
        write_file_atomic(target, "new", 0644);
        EXPECT_EQ(read_file(target), "new");
    }
    // Two targets and no temporary files, so even at the longest names the temporary was renamed
    // away.
    EXPECT_EQ(entries(dir.path), 2u);
}

TEST(TemporaryName, IsMarkedAsOursFitsADirectoryAndTellsItsTarget) {
    const std::string long_start(250, 'n');
    // A character of two bytes where a long name's base is cut.
    std::string cut_in_two(216, 'u');
    for (int k = 0; k < 19; ++k) cut_in_two += "\xc3\xa9";
    for (const std::string name : {std::string("app.bin"), std::string(234, 'a'), std::string(235, 'a'),
                                   long_start + "1", long_start + "2", cut_in_two}) {
        const std::string temporary = temporary_name(name);
        // Every temporary name fits in 255 bytes, stays valid UTF-8 even when the base was cut in
        // a character, and gives back the same base as its target.
        EXPECT_LE(temporary.size(), 255u) << name;
        EXPECT_TRUE(is_valid_utf8(temporary)) << name;
        EXPECT_EQ(temporary_name_base_of(temporary), temporary_name_base(name)) << name;
        // Two calls for one target give different names, so the name has a part that changes.
        EXPECT_NE(temporary_name(name), temporary) << name;
    }
    // A short name is its own base, with nothing cut.
    EXPECT_EQ(temporary_name_base("app.bin"), "app.bin");
    // Two long names that share their first 250 bytes still get different bases, so cutting does
    // not make two targets share one base.
    EXPECT_NE(temporary_name_base(long_start + "1"), temporary_name_base(long_start + "2"));
    // Names that people and other tools give are not ours.
    for (const std::string_view other : {".app.bin.tmp20240611", ".app.bin.tmpab12cd34", "app.bin.rovial-tmp.ab12cd34",
                                         ".app.bin.rovial-tmp.AB12CD34", ".app.bin.rovial-tmp.ab12cd3",
                                         ".rovial-tmp.ab12cd34"})
        EXPECT_EQ(temporary_name_base_of(other), std::nullopt) << other;
}

TEST(ReadRegularFile, RefusesDevicesFifosDirectoriesAndLargeFiles) {
    TempDir dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One byte over the limit of 10 and exactly at it: the first is refused, the second read in
    // full.
    write_file_atomic(dir.path / "big", std::string(11, 'x'), 0644);
    write_file_atomic(dir.path / "ok", std::string(10, 'x'), 0644);
    struct Case {
        fs::path path;
        const char* error;
    } cases[] = {{"/dev/zero", "Not a regular file: '/dev/zero'"},
                 {fifo, "Not a regular file: "},
                 {dir.path, "Not a regular file: "},
                 {dir.path / "big", "File too large (over 10 bytes): "}};
    // Each case must throw a RuntimeError; only the start of the message is checked, since the
    // path follows it.
    for (const auto& c : cases) {
        try {
            read_regular_file(c.path, 10);
            ADD_FAILURE() << c.path << " was read";
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
    EXPECT_EQ(read_regular_file(dir.path / "ok", 10), std::string(10, 'x'));
    // A missing file is an OsError rather than a "Not a regular file" error.
    EXPECT_THROW(read_regular_file(dir.path / "missing", 10), OsError);
    // read_file is the same reader: nothing that never ends or never answers.
    for (const fs::path& path : {fs::path("/dev/zero"), fifo}) {
        try {
            // read_file is checked on the device and the FIFO, which must also be refused as not
            // regular files.
            read_file(path);
            ADD_FAILURE() << path << " was read";
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Not a regular file: ")) << e.what();
        }
    }
}

TEST(OpenDirectoryBelow, CreatesMissingPartsAndRefusesLinksAndDotsBelowTheBase) {
    TempDir dir;
    const fs::path victim = dir.path / "victim";
    fs::create_directory(victim);
    fs::create_directory_symlink(dir.path, dir.path / "base-link");

    // The base itself may be reached through a link; what lies below may not.
    std::vector<fs::path> created;
    // The base is reached through a link; the missing a and a/b are made with mode 0700 and
    // reported in creation order, spelled under the base as given.
    Fd made = open_directory_below(dir.path / "base-link", "a/b", 0700, &created);
    EXPECT_TRUE(made);
    EXPECT_EQ(created, (std::vector<fs::path>{dir.path / "base-link" / "a", dir.path / "base-link" / "a" / "b"}));
    EXPECT_EQ(mode_of(dir.path / "a" / "b"), 0700u);
    created.clear();
    // Both directories now exist, so the second call creates nothing and reports nothing.
    EXPECT_TRUE(open_directory_below(dir.path, "a/b", 0700, &created));
    EXPECT_TRUE(created.empty());

    // A link and a regular file below the base, each of which must stop the walk.
    fs::create_directory_symlink(victim, dir.path / "a" / "link");
    write_file_atomic(dir.path / "a" / "file", "", 0644);
    struct Case {
        fs::path below;
        std::string error;
    } cases[] = {
        {"a/link/c", "Refusing to follow the symbolic link '" + (dir.path / "a" / "link").string() + "'"},
        {"a/link", "Refusing to follow the symbolic link '" + (dir.path / "a" / "link").string() + "'"},
        {"a/../victim", "Refusing the path component '" + (dir.path / "a" / "..").string() + "'"},
        {"a/file/c", "Not a directory: '" + (dir.path / "a" / "file").string() + "'"},
        {"a/missing", "No such file or directory: '" + (dir.path / "a" / "missing").string() + "'"},
    };
    for (const auto& c : cases) {
        try {
            // With no mode, missing parts are not created, so a/missing must fail; the other cases
            // pass 0700 so their refusal is not about a missing part.
            open_directory_below(dir.path, c.below, c.below == "a/missing" ? std::nullopt : std::optional<mode_t>(0700));
            ADD_FAILURE() << c.below << " was opened";
        } catch (const RuntimeError& e) {
            // The message must match whole, naming the exact component that was refused.
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // The victim is still empty: nothing was made through the link or through "..".
    EXPECT_EQ(entries(victim), 0u);
}

namespace {

// Every entry of `dir`, by name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Sorted so that a comparison does not depend on the order in which the directory lists its
    // entries.
    std::sort(names.begin(), names.end());
    return names;
}

// Opens, writes and commits in one call; a mode of 0644 and a widest mode of 0777 unless given.
void write_output(const fs::path& path, std::string_view data, mode_t mode = 0644, mode_t widest = 0777) {
    OutputFile file(path, mode, widest);
    file.write(data);
    file.commit();
}

}  // namespace

TEST(OutputFile, WritesWhereAFileOrALinkPointsAndReplacesOnlyTheFile) {
    TempDir dir;
    const fs::path& d = dir.path;
    fs::create_directories(d / "a" / "b");
    write_file_atomic(d / "existing", "old", 0640);
    write_file_atomic(d / "a" / "real", "old", 0640);
    // Relative link targets, each resolved from the directory that holds the link.
    fs::create_symlink("a/real", d / "link");
    // A chain of relative links, each read from its own directory, to a new
    // name: made there, as a shell's ">" would.
    fs::create_symlink("a/b/next", d / "chain");
    fs::create_symlink("../made", d / "a" / "b" / "next");
    fs::create_symlink("loop", d / "loop");
    fs::create_symlink("missing/file", d / "dangling");
    ::umask(077);
    struct Case {
        fs::path path;        // as the operator names it
        fs::path written;     // where the bytes land
        mode_t mode, widest;  // given
        mode_t expected;      // the file's mode afterwards
    } cases[] = {
        {d / "new", d / "new", 0644, 0777, 0644},  // a new file has its mode, whatever the umask
        {d / "existing", d / "existing", 0644, 0777, 0640},
        {d / "link", d / "a" / "real", 0644, 0777, 0640},
        {d / "chain", d / "a" / "made", 0600, 0777, 0600},
        {d / "existing", d / "existing", 0600, 0600, 0600},  // secrets: never more than given
    };
    // A round number makes each case's data distinct, so the checks cannot pass on bytes an
    // earlier case wrote.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string data = "round " + std::to_string(++round);
        OutputFile file(c.path, c.mode, c.widest);
        // Every case here is a regular file, written through a temporary and not in place.
        EXPECT_FALSE(file.in_place());
        file.write("round ");
        file.write(data.substr(6));
        // size() is the total of both writes, 6 + data.size() - 6.
        EXPECT_EQ(file.size(), data.size());
        // Nothing shows before the commit.
        EXPECT_FALSE(fs::exists(c.written) && read_file(c.written) == data);
        file.commit();
        EXPECT_EQ(read_file(c.written), data);
        // Example: "existing" is 0640, so given 0644 and widest 0777 it stays 0640; given 0600 and
        // widest 0600 it becomes 0600.
        EXPECT_EQ(mode_of(c.written), c.expected);
    }
    // The links are still links: the bytes went to their targets.
    for (const char* link : {"link", "chain", "a/b/next"}) EXPECT_TRUE(fs::is_symlink(d / link)) << link;
    // No temporary file remains, and the chain's new file was made in a, not here.
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"a", "chain", "dangling", "existing", "link", "loop", "new"}));
    EXPECT_EQ(names_in(d / "a"), (std::vector<std::string>{"b", "made", "real"}));
    ::umask(022);

    struct Refused {
        fs::path path;
        std::string error;
    } refused[] = {
        {d / "loop", "Too many levels of symbolic links: '" + (d / "loop").string() + "'"},
        {d / "dangling", "No such file or directory: '" + (d / "dangling").string() + "'"},
        {d / "a", "Is a directory: '" + (d / "a").string() + "'"},
        {d / "gone" / "", "No such directory: '" + (d / "gone" / "").string() + "'"},
        {d / "new" / "x", "Not a directory: '" + (d / "new" / "x").string() + "'"},
    };
    // Each bad path must throw an OsError with exactly that text, and the listing after the loop
    // shows nothing was added.
    for (const auto& r : refused) {
        try {
            write_output(r.path, "x");
            ADD_FAILURE() << r.path << " was written";
        } catch (const OsError& e) {
            EXPECT_EQ(e.what(), r.error);
        }
    }
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"a", "chain", "dangling", "existing", "link", "loop", "new"}));
}

TEST(OutputFile, WritesAPipeOrFifoInPlaceWithNothingBesideIt) {
    TempDir dir;
    // A pipe reached by its path, as /dev/stdout reaches the pipe of a shell.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd read_end(fds[0]), write_end(fds[1]);
    // The pipe's write end reached by a path, as a shell's pipe is reached through /dev/stdout.
    const fs::path pipe_path = "/proc/self/fd/" + std::to_string(write_end.get());
    EXPECT_FALSE(is_standard_output(pipe_path));
    {
        OutputFile file(pipe_path, 0644);
        // A pipe cannot be replaced, so it is written in place.
        EXPECT_TRUE(file.in_place());
        file.write("through the pipe");
        file.commit();
    }
    // Closing the write end lets read_all see end of file.
    write_end.reset();
    EXPECT_EQ(read_all(read_end.get()), "through the pipe");

    // A FIFO, through a link, read by another thread: the reader gets the
    // whole, more than the FIFO holds at once.
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("fifo", dir.path / "to-fifo");
    // 1 MiB, more than a FIFO holds at once, so writing only finishes while the other thread keeps
    // reading.
    const std::string data(1 << 20, 'f');
    std::string received;
    // Opening a FIFO for writing blocks until a reader opens it, so the reader must run in its own
    // thread.
    std::thread reader([&] {
        Fd in(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
        received = read_all(in.get());
    });
    // The thread is joined on every path, since destroying a joinable std::thread calls
    // std::terminate.
    try {
        write_output(dir.path / "to-fifo", data);
    } catch (...) {
        reader.join();
        throw;
    }
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    // Only the FIFO and its link: nothing was written beside the FIFO.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"fifo", "to-fifo"}));
}

TEST(OutputFile, WritesADeviceInPlaceAndADeviceThatRefusesFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    TempDir dir;
    const fs::path null = dir.path / "null", full = dir.path / "full";
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
    // Writing to the null device succeeds and leaves it a character device.
    write_output(null, "gone");
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(null)));
    OutputFile file(full, 0644);
    try {
        // The full device fails at write, not later, with an error naming the path.
        file.write("x");
        ADD_FAILURE() << "written";
    } catch (const OsError& e) {
        EXPECT_EQ(e.what(), "No space left on device: '" + full.string() + "'");
    }
    // Once failed, it stays failed with that cause.
    EXPECT_THROW(file.commit(), OsError);
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(full)));
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"full", "null"}));
}

TEST(OutputFile, NeverWritesThroughADescriptorOfTheProgramsOwn) {
    TempDir dir;
    write_file_atomic(dir.path / "own", "kept", 0644);
    // Opened as the program opens its files (the log file, the log
    // directory): none of them is an output the operator can name.
    Fd file(::open((dir.path / "own").c_str(), O_RDWR | O_CLOEXEC));
    Fd directory(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(file && directory);
    const std::string by_file = std::to_string(file.get());
    fs::create_symlink("/proc/self/fd/" + by_file, dir.path / "link");
    // A descriptor reached through /proc/self/fd, through /dev/fd, through a link to it, and a new
    // name below a directory descriptor: each must fail as a bad file descriptor.
    for (const fs::path& path : {fs::path("/proc/self/fd") / by_file, fs::path("/dev/fd") / by_file, dir.path / "link",
                                 fs::path("/proc/self/fd") / std::to_string(directory.get()) / "new"}) {
        try {
            write_output(path, "written");
            ADD_FAILURE() << path << " was written";
        } catch (const OsError& e) {
            EXPECT_EQ(e.what(), "Bad file descriptor: '" + path.string() + "'");
        }
    }
    // The file kept its bytes, and only the link was added beside it.
    EXPECT_EQ(read_file(dir.path / "own"), "kept");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"link", "own"}));
}

TEST(OutputFile, KnowsStandardOutputByTheFileItIsOpenOn) {
    TempDir dir;
    write_file_atomic(dir.path / "file", "", 0644);
    bool named = false, other = true;
    // with_stdio puts a pipe on standard output, so fd 1 is standard output while a regular file
    // or a missing path is not.
    test_support::with_stdio("", [&] {
        named = is_standard_output("/proc/self/fd/1");
        other = is_standard_output(dir.path / "file") || is_standard_output(dir.path / "missing");
    });
    EXPECT_TRUE(named);
    EXPECT_FALSE(other);
}

TEST(ErrorText, AFilesystemErrorNamesTheStepThePathAndTheCause) {
    TempDir dir;
    const fs::path d = dir.path;
    write_file_atomic(d / "file", "x", 0644);
    fs::create_directory(d / "full");
    write_file_atomic(d / "full" / "x", "x", 0644);
    fs::create_symlink("loop", d / "loop");
    fs::create_directories(d / "cannot create symlink" / "x");
    struct Case {
        std::function<void()> step;
        std::string text;
    } cases[] = {
        {[&] { fs::create_directories(d / "file" / "sub"); },
         "Cannot create directory '" + (d / "file" / "sub").string() + "': Not a directory"},
        {[&] { fs::create_directory(d / "missing" / "sub"); },
         "Cannot create directory '" + (d / "missing" / "sub").string() + "': No such file or directory"},
        {[&] { fs::rename(d / "missing", d / "other"); },
         "Cannot rename '" + (d / "missing").string() + "' to '" + (d / "other").string() +
             "': No such file or directory"},
        {[&] { fs::remove(d / "full"); }, "Cannot remove '" + (d / "full").string() + "': Directory not empty"},
        {[&] { fs::directory_iterator{d / "file"}; }, "Cannot list '" + (d / "file").string() + "': Not a directory"},
        {[&] { (void)fs::file_size(d / "full"); }, "Cannot read the size of '" + (d / "full").string() + "': Is a directory"},
        {[&] { fs::create_symlink("x", d / "file"); },
         "Cannot create the link '" + (d / "file").string() + "' to 'x': File exists"},
        {[&] { (void)fs::is_directory(d / "loop"); },
         "Cannot look at '" + (d / "loop").string() + "': Too many levels of symbolic links"},
        // A path that holds the words of another step.
        {[&] { fs::remove(d / "cannot create symlink"); },
         "Cannot remove '" + (d / "cannot create symlink").string() + "': Directory not empty"},
    };
    // Each step must throw; error_text must name the step, the path and the cause, even where the
    // path holds the words of another step.
    for (const auto& c : cases) {
        try {
            c.step();
            ADD_FAILURE() << c.text << ": no error";
        } catch (const std::exception& e) {
            // The text must match whole.
            EXPECT_EQ(error_text(e), c.text);
        }
    }
    // Any other error is its own text.
    EXPECT_EQ(error_text(OsError(ENOENT, "a")), "No such file or directory: 'a'");
}
