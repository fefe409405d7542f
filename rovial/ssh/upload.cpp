// SSHManager::send: copies of files and directory trees to the SoC over SFTP.

#include <fcntl.h>
#include <libssh/sftp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/console/console.hpp"

namespace rovial {

namespace {

constexpr std::size_t CHUNK = 32768;

struct SftpDeleter {
    void operator()(sftp_session sftp) const { sftp_free(sftp); }
};
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpDeleter>;

std::string sftp_error_text(sftp_session sftp, ssh_session session) {
    static constexpr std::array<const char*, 9> names = {
        "OK", "End of file", "No such file", "Permission denied", "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    int code = sftp_get_error(sftp);
    std::string text = code >= 0 && code < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(code)]
                                                                           : "SFTP error " + std::to_string(code);
    const char* detail = ssh_get_error(session);
    if (detail && *detail) text += std::string(" (") + detail + ")";
    return text;
}

bool remote_is_dir(sftp_session sftp, ssh_session session, const std::string& path) {
    sftp_attributes attrs = sftp_stat(sftp, path.c_str());
    if (!attrs) {
        if (sftp_get_error(sftp) == SSH_FX_NO_SUCH_FILE) return false;
        throw RuntimeError(fmt::format("Cannot look up {}: {}", path, sftp_error_text(sftp, session)));
    }
    bool dir = (attrs->permissions & 0040000) != 0;
    sftp_attributes_free(attrs);
    return dir;
}

// Uploads one file. A missing local file or remote directory is a
// NotFoundError, which a tree copy answers with one retry.
void upload(sftp_session sftp, ssh_session session, const fs::path& local, const std::string& remote) {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::string text = fmt::format("{}: '{}'", std::strerror(errno), local.string());
        if (errno == ENOENT) throw NotFoundError(text);
        throw RuntimeError(text);
    }
    std::unique_ptr<int, void (*)(int*)> local_guard(&fd, [](int* f) { ::close(*f); });
    // Mode 0666 asks for nothing beyond the SoC's umask, as a plain copy would.
    sftp_file file = sftp_open(sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) {
        std::string text = fmt::format("Cannot create {}: {}", remote, sftp_error_text(sftp, session));
        if (sftp_get_error(sftp) == SSH_FX_NO_SUCH_FILE) throw NotFoundError(text);
        throw RuntimeError(text);
    }
    std::unique_ptr<sftp_file_struct, int (*)(sftp_file)> remote_guard(file, sftp_close);
    std::array<char, CHUNK> buf{};
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw RuntimeError(fmt::format("{}: '{}'", std::strerror(errno), local.string()));
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = sftp_write(file, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) throw RuntimeError(fmt::format("Cannot write {}: {}", remote, sftp_error_text(sftp, session)));
            done += w;
        }
    }
    if (sftp_close(remote_guard.release()) != SSH_OK)
        throw RuntimeError(fmt::format("Cannot write {}: {}", remote, sftp_error_text(sftp, session)));
}

void send_tree(SSHClient& client, sftp_session sftp, const fs::path& source, const std::string& remote_path) {
    ssh_session session = client.session();
    std::string err = run_remote(client, "mkdir -p " + shell_quote(remote_path));
    if (!err.empty()) log::warning("Warning creating destination directory: {}", term::escape(err));
    log::debug("Creating destination directory: {}", term::escape(remote_path));

    // Symlinked directories are listed but not entered.
    std::vector<fs::path> file_list;
    for (const auto& entry : fs::recursive_directory_iterator(source)) file_list.push_back(entry.path());

    std::set<std::string> dirs_to_create;
    for (const auto& path : file_list) {
        if (!fs::is_regular_file(path)) continue;
        fs::path parent = path.lexically_relative(source).parent_path();
        if (!parent.empty()) dirs_to_create.insert(parent.generic_string());
    }
    if (!dirs_to_create.empty()) {
        std::string line;
        for (const auto& dir : dirs_to_create) {
            if (!line.empty()) line += "; ";
            line += "mkdir -p " + shell_quote(remote_path + "/" + dir);
        }
        err = run_remote(client, line);
        if (!err.empty()) log::warning("Warning creating subdirectories: {}", term::escape(err));
    }

    for (const auto& path : file_list) {
        if (!fs::is_regular_file(path)) continue;
        std::string item = remote_path + "/" + path.lexically_relative(source).generic_string();
        log::debug("Sending file to {}", term::escape(item));
        try {
            upload(sftp, session, path, item);
        } catch (const NotFoundError&) {
            std::string parent = posix_parent(item);
            log::debug("Retry creating directory: {}", term::escape(parent));
            client.run("mkdir -p " + shell_quote(parent));
            upload(sftp, session, path, item);
        }
    }
    log::info("Directory transfer completed successfully");
}

}  // namespace

std::string_view strip_whitespace(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string run_remote(SSHClient& client, const std::string& command) {
    CommandResult result = client.run(command);
    std::string_view err = strip_whitespace(result.stderr_text);
    if (!is_valid_utf8(err)) throw RuntimeError("Error output of the remote command is not valid UTF-8");
    return std::string(err);
}

std::string shell_quote(std::string_view text) {
    if (text.empty()) return "''";
    bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("@%+=:,./-_", c) != nullptr;
    });
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    return out + "'";
}

std::string posix_parent(std::string_view path) {
    bool absolute = path.starts_with('/');
    auto parts = path_components(path);
    if (!parts.empty()) parts.pop_back();
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

RemoteDestination remote_destination(const fs::path& source_path, const std::optional<std::string>& destination_path,
                                     const std::string& remote_user) {
    const std::string home = "/home/" + remote_user;
    if (!destination_path) return {home + "/" + last_component(source_path), false};
    const std::string& dest = *destination_path;
    RemoteDestination out;
    if (dest.starts_with('~'))
        out.remote_path = home + dest.substr(1);
    else if (dest.find('/') != std::string::npos)
        out.remote_path = dest;
    else
        out.remote_path = home + "/" + dest;
    out.is_dest_dir_path = out.remote_path.ends_with('/') || out.remote_path == home;
    return out;
}

bool SSHManager::send(const std::string& password, const fs::path& source_path,
                      const std::optional<std::string>& destination_path, const ConnectOptions& options) {
    const std::string source_text = source_path.string();
    log::debug("Preparing to send: {}", term::escape(source_text));
    std::error_code ec;
    if (!fs::exists(fs::status(source_path, ec))) {
        log::error("Source not found: {}", term::escape(source_text));
        throw NotFoundError("Source not found: " + source_text);
    }
    const std::string user = options.username.empty() ? REMOTE_SSH : options.username;
    RemoteDestination dest = remote_destination(source_path, destination_path, user);
    std::string remote_path = dest.remote_path;

    SSHClient client;
    SftpPtr sftp;
    bool result = false;
    try {
        client = get_ssh_client(password, options);
        ssh_session session = client.session();
        sftp.reset(sftp_new(session));
        if (!sftp) throw RuntimeError("Cannot open an SFTP channel: " + std::string(ssh_get_error(session)));
        if (sftp_init(sftp.get()) != SSH_OK)
            throw RuntimeError("Cannot open an SFTP channel: " + sftp_error_text(sftp.get(), session));

        bool is_existing_dir = remote_is_dir(sftp.get(), session, remote_path);
        bool is_file = fs::is_regular_file(source_path);
        if (is_file && (dest.is_dest_dir_path || is_existing_dir)) {
            while (remote_path.ends_with('/')) remote_path.pop_back();
            remote_path.append("/").append(last_component(source_path));
        }
        log::debug("Remote destination path: {}", term::escape(remote_path));

        std::string err = run_remote(client, "mkdir -p " + shell_quote(posix_parent(remote_path)));
        if (!err.empty()) log::warning("Warning creating parent directory: {}", term::escape(err));

        if (is_file) {
            log::debug("Sending file to {}", term::escape(remote_path));
            upload(sftp.get(), session, source_path, remote_path);
            log::info("File transfer completed successfully");
            result = true;
        } else if (fs::is_directory(source_path)) {
            send_tree(client, sftp.get(), source_path, remote_path);
            result = true;
        } else {
            log::error("Source is neither a file nor a directory: {}", term::escape(source_text));
        }
    } catch (const std::exception& e) {
        log::error("Transfer failed: {}", term::escape(e.what()));
        result = false;
    }
    sftp.reset();
    if (client.is_open()) {
        client.close();
        log::debug("SSH connection closed");
    }
    return result;
}

}  // namespace rovial
