#include "rovial/robot/environment_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace fs = std::filesystem;

const fs::path ROBOT_PROFILE_SCRIPT = "/etc/profile.d/10-morvane-robot.sh";

namespace {

// The mode as the octal digits chmod takes on the SoC.
std::string octal_mode(mode_t mode) { return fmt::format("{:o}", mode); }

// The next line of `rest` with its line end, and `rest` moved past it. A
// line ends at "\n", "\r\n" or a lone "\r" for every reader and writer of
// the file, so that no name line hides behind a carriage return.
std::string_view take_line(std::string_view& rest) {
    const auto end = rest.find_first_of("\r\n");
    const std::size_t length =
        end == std::string_view::npos ? rest.size() : end + (rest.substr(end, 2) == "\r\n" ? 2 : 1);
    const std::string_view line = rest.substr(0, length);
    rest.remove_prefix(length);
    return line;
}

std::string_view without_line_end(std::string_view line) {
    return line.substr(0, line.find_first_of("\r\n"));
}

// Steps that make the temporary file "$t" beside `target` with mktemp, fill
// it from `producer`, give it its mode and owner and rename it over
// `target`; on any failure "$t" is removed and the steps fail.
std::string replace_steps(const std::string& sudo, const fs::path& target, const std::string& producer,
                          const std::string& owner) {
    std::string temp_name = ".";
    temp_name += target.filename().string();
    temp_name += ".XXXXXX";
    const fs::path temp_pattern = target.parent_path() / temp_name;
    return fmt::format(
        "t=$({0} mktemp {1}) && {{ {2} | {0} tee \"$t\" && {0} chmod {3} \"$t\" && {0} chown {4} \"$t\" && "
        "{0} mv -f \"$t\" {5} || {{ {0} rm -f \"$t\"; false; }}; }}",
        sudo, single_quote(temp_pattern.string()), producer, octal_mode(Permissions::ROBOT_ENV_FILE),
        single_quote(owner), single_quote(target.string()));
}

// A sub-shell whose messages are dropped: only the final report may print.
// pipefail, so that a failed read of the old file is not taken for an empty one.
std::string quiet_group(const std::string& steps) { return "(set -o pipefail && " + steps + ") > /dev/null 2>&1"; }

std::string remote_setup_command(const std::string& env_content, const fs::path& env_file, const std::string& profile,
                                 std::string_view sudo_cmd, const std::string& remote_user) {
    const std::string sudo(sudo_cmd);
    const std::string e = single_quote(env_file.string());
    const std::string owner = remote_user + ":" + remote_user;
    // The kept lines as env_file_with_name_line makes them: grep ends the
    // last line (status 1 only for an empty file), sed and tr split at "\r\n"
    // and a lone "\r", sed trims and drops the name lines.
    const std::string kept_lines = fmt::format(
        "{{ LC_ALL=C grep -a -e '' {0} || [ $? -eq 1 ]; }} | LC_ALL=C sed -e {1} | LC_ALL=C tr '\\r' '\\n' | "
        "LC_ALL=C sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e {2}",
        e, single_quote("s/\r$//"), single_quote(fmt::format("/^{}/d", name_line_prefix())));
    const std::string env_lines =
        fmt::format("{{ if [ -f {} ]; then {}; fi && printf '%s\\n' {}; }}", e, kept_lines, single_quote(env_content));
    const std::string env_group =
        quiet_group(fmt::format("{} mkdir -p {} && ", sudo, single_quote(env_file.parent_path().string())) +
                    replace_steps(sudo, env_file, env_lines, owner));
    const std::string profile_group =
        quiet_group(replace_steps(sudo, ROBOT_PROFILE_SCRIPT, "printf '%s' " + single_quote(profile), owner));
    const std::string report = fmt::format(
        "echo 'Environment file contents:' && cat {} && echo 'Profile script contents:' && cat {}", e,
        single_quote(ROBOT_PROFILE_SCRIPT.string()));
    return env_group + " && " + profile_group + " && " + report;
}

}  // namespace

std::string name_line_prefix() { return ROBOT_NAME_ENV_VAR + "="; }

std::string profile_script_text(const fs::path& env_file) {
    const std::string e = env_file.string();
    return "# Source robot environment variables\n"
           "if [ -f \"" + e + "\" ]; then\n"
           "    while IFS= read -r line; do\n"
           "        # Skip comments and empty lines\n"
           "        if [ -z \"$line\" ]; then\n"
           "            continue  # Skip empty lines\n"
           "        elif [[ \"$line\" == '#'* ]]; then\n"
           "            continue  # Skip comment lines\n"
           "        else\n"
           "            export \"$line\"\n"
           "        fi\n"
           "    done < \"" + e + "\"\n"
           "fi\n";
}

void check_storable_name(std::string_view robot_name) {
    if (robot_name.size() > MAX_ROBOT_NAME_BYTES)
        throw ValueError(fmt::format("The robot name must be at most {} bytes long", MAX_ROBOT_NAME_BYTES));
    if (const std::optional<char32_t> c = first_control_character(robot_name))
        throw ValueError(fmt::format(
            "The robot name must not contain a control character such as a line break or escape (U+{:04X})",
            static_cast<std::uint32_t>(*c)));
}

std::string env_file_with_name_line(std::string_view content, std::string_view name_line) {
    const std::string prefix = name_line_prefix();
    std::string out;
    while (!content.empty()) {
        // Tested after trimming: an indented old name line would be one now.
        const std::string_view line = strip_whitespace(take_line(content));
        if (line.starts_with(prefix)) continue;
        out += line;
        out += '\n';
    }
    out += name_line;
    out += '\n';
    return out;
}

std::optional<std::string> env_file_without_name_lines(std::string_view content) {
    const std::string prefix = name_line_prefix();
    std::string out;
    bool removed = false;
    while (!content.empty()) {
        const std::string_view line = take_line(content);
        if (line.starts_with(prefix))
            removed = true;
        else
            out += line;
    }
    if (!removed) return std::nullopt;
    return out;
}

std::optional<std::string> find_name_line(std::string_view text) {
    const std::string prefix = name_line_prefix();
    while (!text.empty()) {
        const std::string_view line = without_line_end(take_line(text));
        if (line.starts_with(prefix)) return std::string(line);
    }
    return std::nullopt;
}

std::string name_value(std::string_view name_line) {
    auto first = name_line.find('=');
    if (first == std::string_view::npos) return {};
    std::string_view value = name_line.substr(first + 1);
    value = value.substr(0, value.find('='));
    const char* blanks = " \t\r\n";
    auto start = value.find_first_not_of(blanks);
    value = start == std::string_view::npos ? std::string_view{} : value.substr(start, value.find_last_not_of(blanks) - start + 1);
    start = value.find_first_not_of('"');
    if (start == std::string_view::npos) return {};
    return std::string(value.substr(start, value.find_last_not_of('"') - start + 1));
}

std::string read_env_file(const fs::path& env_file) { return read_regular_file(env_file, MAX_ENV_FILE_BYTES); }

void write_env_file(const fs::path& env_file, std::string_view content) {
    struct stat old {};
    std::optional<FileOwner> owner;
    if (::stat(env_file.c_str(), &old) == 0) owner = FileOwner{old.st_uid, old.st_gid};
    commit_step([&] { write_file_atomic(env_file, content, Permissions::ROBOT_ENV_FILE, owner); });
}

void store_name_line(const fs::path& env_file, std::string_view name_line) {
    fs::create_directories(env_file.parent_path());
    std::string old_content;
    if (fs::exists(env_file)) old_content = read_env_file(env_file);
    write_env_file(env_file, env_file_with_name_line(old_content, name_line));
}

std::string _setup_robot_env_and_profile(std::string_view robot_name, const fs::path& env_file, EnvSetupForm form,
                                         std::string_view sudo_cmd, const std::string& remote_user) {
    check_storable_name(robot_name);
    const std::string env_content = name_line_prefix() + std::string(robot_name);
    const std::string profile = profile_script_text(env_file);
    if (form == EnvSetupForm::remote) return remote_setup_command(env_content, env_file, profile, sudo_cmd, remote_user);

    // The name and the script that exports it at login go together.
    commit_step([&] {
        store_name_line(env_file, env_content);
        write_file_atomic(ROBOT_PROFILE_SCRIPT, profile, Permissions::ROBOT_ENV_FILE);
    });
    return {};
}

}  // namespace rovial
