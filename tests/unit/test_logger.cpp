/*
 * Exercises the rotating file log sink against a real temporary directory. It covers the line
 * format and level filter, appending when the sink is reopened, rotation of a week-old file into a
 * gzip archive, removal of old archives, and refusal of a symlink or FIFO in place of the log. It
 * also covers concurrent processes rotating one aged file and a record cut short by a file size
 * limit. The fixture routes the global logger into one RotatingFileSink for rovial_ssh.log and
 * resets it to no sinks after each test. Forked children keep process limits and races out of the
 * test process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace rovial;

namespace {

using test_support::TempDir;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The whole uncompressed content; a damaged file fails the test.
std::string gunzip(const fs::path& p) {
    gzFile z = gzopen(p.c_str(), "rb");
    EXPECT_NE(z, nullptr) << p;
    if (!z) return {};
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(z, buf, sizeof buf)) > 0) out.append(buf, n);
    // gzread returns 0 at a clean end and a negative value on a read error, so any nonzero n marks
    // damaged data.
    EXPECT_EQ(n, 0) << p;
    EXPECT_EQ(gzclose(z), Z_OK) << p;
    return out;
}

// Runs `body` in a child process and returns its exit status.
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    // The child leaves with _exit, so it never returns into the test framework running in the
    // parent.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal maps to 128 plus the signal number, as shells report it; SIGKILL, for
    // example, gives 137. This cannot be mistaken for the success status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Formats the local time `age` ago in the same layout as log lines, so a seeded file reads as if
// written then. The rotation tests use 8 and 6 days, one on each side of a week.
std::string old_stamp(std::chrono::hours age) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Moves only the modification time back; the file name and content stay the same.
void set_mtime(const fs::path& p, std::chrono::hours age) {
    fs::last_write_time(p, fs::last_write_time(p) - age);
}

// Everything in the directory except the live log, which is what rotation leaves behind.
std::vector<std::string> rotated_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "rovial_ssh.log") names.push_back(e.path().filename().string());
    return names;
}

class LoggerFile : public ::testing::Test {
protected:
    // An empty sink list detaches the file sink, so no test writes into the next test's directory.
    void TearDown() override { log::configure({}); }
    void use_file_sink() {
        std::vector<std::unique_ptr<log::Sink>> sinks;
        sinks.push_back(std::make_unique<log::RotatingFileSink>(dir.path.string(), "rovial_ssh.log"));
        log::configure(std::move(sinks));
    }
    TempDir dir;
};

}  // namespace

TEST_F(LoggerFile, WritesInfoAndAboveInTheFileFormat) {
    use_file_sink();
    log::debug("not stored");
    log::info("hello [bold]{}[/bold]", "robot");
    log::success("done");
    log::warning("careful");
    log::error("broken");
    std::string text = read_file(dir.path / "rovial_ssh.log");
    EXPECT_EQ(text.find("not stored"), std::string::npos);
    // ASSERT stops at the first line that does not match, so m[1] is only read after a successful
    // match.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (INFO|SUCCESS|WARNING|ERROR) \| .*)");
    std::istringstream lines(text);
    std::vector<std::string> levels;
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        levels.push_back(m[1]);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "SUCCESS", "WARNING", "ERROR"}));
    // Markup tags are written as plain text with the argument filled in, not rendered.
    EXPECT_NE(text.find("| INFO | hello [bold]robot[/bold]\n"), std::string::npos);
}

TEST_F(LoggerFile, AppendsAcrossRuns) {
    use_file_sink();
    log::info("first run");
    // A second sink on the same file must keep the first line, so opening appends rather than
    // truncates.
    use_file_sink();
    log::info("second run");
    std::string text = read_file(dir.path / "rovial_ssh.log");
    EXPECT_NE(text.find("first run"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
}

// The file was just written, so its mtime is current; the week-old age must come from the
// timestamp on its first line.
TEST_F(LoggerFile, WeekOldFileIsRotatedAndCompressed) {
    std::string old_line = old_stamp(std::chrono::hours(24 * 8)) + " | INFO | last week\n";
    std::ofstream(dir.path / "rovial_ssh.log") << old_line;
    use_file_sink();
    log::info("this week");
    auto rotated = rotated_files(dir.path);
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(rovial_ssh\..+\.log\.gz)"))) << rotated[0];
    EXPECT_EQ(gunzip(dir.path / rotated[0]), old_line);
    std::string current = read_file(dir.path / "rovial_ssh.log");
    EXPECT_EQ(current.find("last week"), std::string::npos);
    EXPECT_NE(current.find("this week"), std::string::npos);
}

TEST_F(LoggerFile, RecentFileIsKept) {
    std::string line = old_stamp(std::chrono::hours(24 * 6)) + " | INFO | six days ago\n";
    std::ofstream(dir.path / "rovial_ssh.log") << line;
    use_file_sink();
    EXPECT_TRUE(rotated_files(dir.path).empty());
    EXPECT_EQ(read_file(dir.path / "rovial_ssh.log"), line);
}

// Both archive names carry old dates, but only the one whose mtime is aged 40 days goes, so
// retention reads mtime, not the name. The unrelated name and the symlink stay, and so does the
// link's aged target.
TEST_F(LoggerFile, RetentionRemovesOnlyOldRegularRotatedFiles) {
    std::ofstream(dir.path / "rovial_ssh.2020-01-01_00-00-00_000000.log.gz") << "old";
    std::ofstream(dir.path / "rovial_ssh.2020-02-01_00-00-00_000000.log.gz") << "recent";
    std::ofstream(dir.path / "unrelated.log.gz") << "other";
    TempDir outside;
    std::ofstream(outside.path / "target") << "keep";
    fs::create_symlink(outside.path / "target", dir.path / "rovial_ssh.link.log.gz");
    set_mtime(dir.path / "rovial_ssh.2020-01-01_00-00-00_000000.log.gz", std::chrono::hours(24 * 40));
    set_mtime(dir.path / "unrelated.log.gz", std::chrono::hours(24 * 40));
    set_mtime(outside.path / "target", std::chrono::hours(24 * 40));
    use_file_sink();
    EXPECT_FALSE(fs::exists(dir.path / "rovial_ssh.2020-01-01_00-00-00_000000.log.gz"));
    EXPECT_TRUE(fs::exists(dir.path / "rovial_ssh.2020-02-01_00-00-00_000000.log.gz"));
    EXPECT_TRUE(fs::exists(dir.path / "unrelated.log.gz"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "rovial_ssh.link.log.gz"));
    EXPECT_TRUE(fs::exists(outside.path / "target"));
}

TEST_F(LoggerFile, RefusesSymlinkedLogFile) {
    TempDir outside;
    std::ofstream(outside.path / "victim") << "precious\n";
    fs::create_symlink(outside.path / "victim", dir.path / "rovial_ssh.log");
    // The constructor throws instead of following the link, and the target keeps its bytes.
    EXPECT_THROW(log::RotatingFileSink(dir.path.string(), "rovial_ssh.log"), std::system_error);
    EXPECT_EQ(read_file(outside.path / "victim"), "precious\n");
}

TEST_F(LoggerFile, KeepsOutsideTextAsItCame) {
    use_file_sink();
    const std::string banner = "SSH-1.5-a[b]c\\d[/]\\";
    log::info("Server banner: {}", term::escape(banner));
    // The message went through term::escape, yet the file must hold the banner byte for byte,
    // brackets and backslashes included.
    EXPECT_NE(read_file(dir.path / "rovial_ssh.log").find("| INFO | Server banner: " + banner + "\n"), std::string::npos);
}

// Construction must throw at once, not block the way opening a FIFO for writing with no reader
// does.
TEST_F(LoggerFile, AFifoInPlaceOfTheFileIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((dir.path / "rovial_ssh.log").c_str(), 0644), 0);
    EXPECT_THROW(log::RotatingFileSink(dir.path.string(), "rovial_ssh.log"), std::system_error);
}

// Runs started together over a week-old file each log one record: however
// their rotations interleave, every record is in the file or a rotated one.
TEST_F(LoggerFile, RunsSharingAnAgedFileLoseNoRecord) {
    constexpr int ROUNDS = 12, RUNS = 12;
    for (int round = 0; round < ROUNDS; ++round) {
        // Each round starts from nothing but the aged file.
        for (auto& e : fs::directory_iterator(dir.path)) fs::remove(e.path());
        std::ofstream(dir.path / "rovial_ssh.log") << old_stamp(std::chrono::hours(24 * 8)) + " | INFO | old\n";
        // The pipe is a start gate. Each child blocks in read until the parent closes both ends,
        // then all of them see end of file together.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> runs;
        for (int k = 0; k < RUNS; ++k) {
            pid_t pid = fork();
            if (pid == 0) {
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);
                try {
                    log::RotatingFileSink sink(dir.path.string(), "rovial_ssh.log");
                    sink.write({log::Level::info, std::chrono::system_clock::now(), "run " + std::to_string(k)});
                } catch (...) {
                    // Any exception exits with 1, which fails the status check in the parent.
                    _exit(1);
                }
                _exit(0);
            }
            runs.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);
        for (pid_t pid : runs) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::string all;
        for (auto& e : fs::directory_iterator(dir.path)) {
            const std::string name = e.path().filename().string();
            // Gathers the text of the live file and every archive, so a record counts wherever a
            // rotation put it.
            all += name.ends_with(".gz") ? gunzip(e.path()) : read_file(e.path());
        }
        for (int k = 0; k < RUNS; ++k)
            EXPECT_NE(all.find("| INFO | run " + std::to_string(k) + "\n"), std::string::npos) << "round " << round << ", run " << k;
        EXPECT_NE(all.find("| INFO | old\n"), std::string::npos) << "round " << round;
        // Stops after the first failing round, which keeps the output short.
        if (HasFailure()) break;
    }
}

// A disk that fills in the middle of a record: the record is taken back
// whole and the next one starts its own line.
TEST_F(LoggerFile, ARecordCutByAFullDiskLeavesNoTornLine) {
    use_file_sink();
    log::info("before");
    // Detaching the sink settles the file size before the child measures against it.
    log::configure({});
    const auto size = fs::file_size(dir.path / "rovial_ssh.log");
    EXPECT_EQ(in_child([&] {
                  // With SIGXFSZ ignored, a write past the limit fails with an error instead of
                  // killing the child.
                  signal(SIGXFSZ, SIG_IGN);
                  log::RotatingFileSink sink(dir.path.string(), "rovial_ssh.log");
                  rlimit limit{};
                  getrlimit(RLIMIT_FSIZE, &limit);
                  // Allows only 20 bytes past the current size, fewer than the record of over 100
                  // bytes, so the write is cut partway through.
                  const rlimit full{static_cast<rlim_t>(size + 20), limit.rlim_max};
                  // Status 2 separates a failed limit change from a logging failure or a crash.
                  if (setrlimit(RLIMIT_FSIZE, &full) != 0) return 2;
                  sink.write({log::Level::error, std::chrono::system_clock::now(), "Failed " + std::string(100, 'x')});
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
                  sink.write({log::Level::error, std::chrono::system_clock::now(), "after"});
                  return 0;
              }),
              0);
    const std::string text = read_file(dir.path / "rovial_ssh.log");
    EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (INFO|ERROR) \| (before|after))");
    std::istringstream lines(text);
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
    // Exactly two whole lines, "before" and "after", with nothing of the cut record between them.
    EXPECT_EQ(count, 2) << text;
}
