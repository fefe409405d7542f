#include "rovial/cli/command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "rovial/console/prompt.hpp"
#include "rovial/constants.hpp"
#include "rovial/zenoh/config_choice.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::cli {

void require_root(std::string_view command_line, std::string_view sudo) {
    if (::geteuid() == 0) return;
    term::echo("This command requires root privileges.");
    term::echo(fmt::format("Please run: {} `which rovial` {}", sudo, command_line));
    throw ExitRequest{1};
}

void keep_lines_out_of(const std::filesystem::path& output) {
    if (is_standard_output(output)) term::Console::leave_out_to_data();
}

std::string positional_words(const std::vector<std::string>& arguments) {
    std::string words;
    const bool looks_like_option =
        std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a.starts_with('-'); });
    if (looks_like_option) words = "--";
    for (const std::string& argument : arguments) {
        if (!words.empty()) words += ' ';
        words += pasteable_shell_word(argument);
    }
    return words;
}

namespace {

// The type CLI11 records for an option, before any validator's description:
// "INT", "UINT" and "FLOAT" for the number types (also inside std::optional).
std::string number_type(const CLI::Option& option) {
    const std::string type = option.get_type_name();
    return type.substr(0, type.find(':'));
}

// CLI11 reads an integer with strtoll (strtoull), which gives the nearest
// value for one beyond the type's range: refused here as CLI11 refuses any
// other text it cannot convert.
CLI::Validator integer_in_range(std::string option_name, bool is_unsigned) {
    return CLI::Validator(
        [option_name = std::move(option_name), is_unsigned](const std::string& value) -> std::string {
            errno = 0;
            if (is_unsigned)
                (void)std::strtoull(value.c_str(), nullptr, 0);
            else
                (void)std::strtoll(value.c_str(), nullptr, 0);
            if (errno == ERANGE) throw CLI::ConversionError(option_name, std::vector<std::string>{value});
            return "";
        },
        "");
}

}  // namespace

void refuse_unusable_numbers(CLI::App& app) {
    // No description: the type shown in the help stays as it is.
    static const CLI::Validator number_given(
        [](const std::string& value) -> std::string {
            return value.empty() ? "a number is needed, not an empty value" : "";
        },
        "");
    for (CLI::Option* option : app.get_options()) {
        if (option->get_items_expected_max() == 0) continue;
        const std::string type = number_type(*option);
        if (type != "INT" && type != "UINT" && type != "FLOAT") continue;
        option->check(number_given);
        if (type != "FLOAT") option->check(integer_in_range(option->get_name(), type == "UINT"));
    }
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) refuse_unusable_numbers(*command);
}

std::string give_with(const CLI::Option& option) { return "give it with " + option.get_name(); }

void PasswordOption::add_to(CLI::App& command, const std::string& help) {
    option = command.add_option("--password", value, help);
}

std::string PasswordOption::get(const char* prompt_text, bool confirm) const {
    return option->count() > 0 ? value : prompt::hidden(prompt_text, confirm, give_with(*option));
}

std::optional<std::filesystem::path> choose_zenoh_config(const std::optional<std::string>& config) {
    namespace fs = std::filesystem;
    if (config) return fs::path(*config);
    std::optional<fs::path> default_config = get_default_zenoh_config_file();
    std::error_code ec;
    if (default_config && fs::exists(*default_config, ec)) return default_config;
    // Without a file from the lookup, name the place it searched.
    term::echo(fmt::format("Warning: No config file found at {}, proceeding without config",
                           printable_text(default_config ? default_config->string() : DEFAULT_INSTALL_DIR.string())));
    return std::nullopt;
}

}  // namespace rovial::cli
