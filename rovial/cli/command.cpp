#include "rovial/cli/command.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "rovial/console/prompt.hpp"
#include "rovial/constants.hpp"
#include "rovial/zenoh/config_choice.hpp"

namespace rovial::cli {

void require_root(std::string_view command_line, std::string_view sudo) {
    if (::geteuid() == 0) return;
    term::echo("This command requires root privileges.");
    term::echo(fmt::format("Please run: {} `which rovial` {}", sudo, command_line));
    throw ExitRequest{1};
}

namespace {

// The type CLI11 records for an option, before any validator's description:
// "INT", "UINT" and "FLOAT" for the number types (also inside std::optional).
bool takes_number(const CLI::Option& option) {
    const std::string type = option.get_type_name();
    const std::string base = type.substr(0, type.find(':'));
    return base == "INT" || base == "UINT" || base == "FLOAT";
}

}  // namespace

void refuse_empty_numbers(CLI::App& app) {
    // No description: the type shown in the help stays as it is.
    static const CLI::Validator number_given(
        [](const std::string& value) -> std::string {
            return value.empty() ? "a number is needed, not an empty value" : "";
        },
        "");
    for (CLI::Option* option : app.get_options())
        if (option->get_items_expected_max() > 0 && takes_number(*option)) option->check(number_given);
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) refuse_empty_numbers(*command);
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
                           default_config ? default_config->string() : DEFAULT_INSTALL_DIR.string()));
    return std::nullopt;
}

}  // namespace rovial::cli
