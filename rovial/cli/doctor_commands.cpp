/*
 * Registers the doctor `check` and `log` subcommands, with every line of output going to the one
 * console. `check` gets the local Zenoh config choice first, because that step may prompt, and
 * then runs four diagnostics in a fixed order. Each diagnostic runs under its own spinner and adds
 * one row to a table that is printed only once all four have run. `log` either follows the newest
 * log file until Ctrl+C or fetches a number of recent lines and prints the non-blank ones.
 */
#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>

#include "rovial/cli/command.hpp"
#include "rovial/console/console.hpp"
#include "rovial/doctor/diagnostics.hpp"
#include "rovial/doctor/robot_doctor.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::cli {

namespace {

// Every line of the doctor goes here, errors included.
term::Console& console() { return term::Console::out(); }

// Runs one check while a spinner shows `description`. The inner block ends the spinner before the
// row is added, so nothing else is drawn while it spins. Rows appear in the order the checks are
// called.
template <typename Check>
void run_check(term::Table& table, std::string description, Check&& check) {
    DiagnosticRow row;
    {
        term::Spinner spinner(console(), std::move(description));
        row = check();
    }
    table.add_row({row.check, row.status, row.details});
}

void run_diagnostics() {
    RobotDoctor doctor;
    // Before any spinner: the choice may list files and ask for one.
    std::optional<std::string> local_zenoh_config = doctor.get_local_zenoh_config_name();

    term::Table table("Diagnostic Results");
    // The Check and Status columns have fixed widths of 30 and 15. Details gets no width
    // (nullopt).
    table.add_column({"Check", "cyan", 30});
    table.add_column({"Status", "", 15});
    table.add_column({"Details", "dim", std::nullopt});

    run_check(table, "[cyan]Checking MCU connectivity...", [&] { return connectivity_row(doctor.check_connectivity()); });
    run_check(table, "[cyan]Checking robot-server status...",
              [&] { return robot_server_row(doctor.check_robot_server_status()); });
    run_check(table, "[cyan]Checking Zenoh config consistency...",
              [&] { return zenoh_config_row(local_zenoh_config, doctor.get_soc_zenoh_config_name()); });
    run_check(table, "[cyan]Checking time synchronization...", [&] { return time_sync_row(doctor.check_time_sync()); });

    // The table is printed only after every check returns. If a check throws, the exception
    // reaches `run_command` and no table is printed.
    term::print(console(), table);
    console().print("");
}

void follow_logs(RobotDoctor& doctor) {
    console().print("[cyan]Following log output (Ctrl+C to stop)...[/cyan]\n");
    // Interrupted, raised by Ctrl+C, is the normal way out of following. Any other exception is
    // shown as one red line and not rethrown, so the command still ends normally.
    try {
        std::optional<std::string> log_file = doctor.find_latest_log_file();
        if (!log_file) {
            console().print("[red]No log files found[/red]");
            return;
        }
        // The file path goes through printable_markup before it is placed inside the dim markup
        // tags.
        console().print(fmt::format("[dim]Following: {}[/dim]\n", term::printable_markup(*log_file)));
        doctor.follow_log(*log_file,
                          [](const std::string& line) { console().print(RobotDoctor::render_log_line(line)); });
    } catch (const Interrupted&) {
        console().print("\n[yellow]Log following stopped[/yellow]");
    } catch (const std::exception& e) {
        // The exception text is escaped because it sits inside markup tags.
        console().print(fmt::format("[red]Failed to follow logs: {}[/red]", term::escape(e.what())));
    }
}

void list_logs(RobotDoctor& doctor, int lines) {
    std::optional<std::string> logs;
    {
        // The spinner's block ends before any log line is printed, so the spinner is gone first.
        term::Spinner spinner(console(), fmt::format("[bold cyan]Fetching last {} log lines...", lines));
        logs = doctor.get_recent_logs(lines);
    }
    // A failed fetch (nullopt) and an empty result get the same explanation.
    if (!logs || logs->empty()) {
        console().print("[yellow]No logs available or unable to retrieve logs[/yellow]");
        console().print("\n[dim]Possible reasons:[/dim]");
        console().print("  • Robot server has not generated any logs yet");
        console().print("  • Log directory does not exist");
        console().print("  • Insufficient permissions to read logs");
        return;
    }
    term::print(console(), term::Panel{"[bold]Most Recent Log Entries[/bold]", "", "cyan"});
    std::size_t start = 0;
    // `<=` lets the text after the last newline be printed too. For "a\nb" (size 3) the pieces are
    // "a", then "b" with end set to 3, then start becomes 4 and the loop stops. For "a\n" the last
    // piece is empty and is skipped by the blank check.
    while (start <= logs->size()) {
        std::size_t end = logs->find('\n', start);
        if (end == std::string::npos) end = logs->size();
        std::string piece = logs->substr(start, end - start);
        if (!strip_whitespace(piece).empty()) console().print(RobotDoctor::render_log_line(piece));
        start = end + 1;
    }
}

void get_logs(int lines, bool follow) {
    console().print("\n[bold cyan]📋 Robot Server Logs[/bold cyan]\n");
    RobotDoctor doctor;
    // When following, the `--lines` value is not used.
    if (follow)
        follow_logs(doctor);
    else
        list_logs(doctor, lines);
}

struct LogOptions {
    int lines = 100;
    bool follow = false;
};

}  // namespace

void set_doctor_commands(CLI::App& group) {
    CLI::App* check = group.add_subcommand("check");
    // run_diagnostics runs inside `run_command`, which is given the "Error: " prefix.
    check->callback([] { run_command("Error: ", run_diagnostics); });

    auto options = std::make_shared<LogOptions>();
    CLI::App* log = group.add_subcommand("log");
    // capture_default_str shows the default of 100 in the help.
    log->add_option("--lines,-n", options->lines, "Number of log lines to retrieve")->capture_default_str();
    log->add_flag("--follow,-f", options->follow, "Follow log output (live tail)");
    log->callback([options] { run_command("Error: ", [&] { get_logs(options->lines, options->follow); }); });
}

}  // namespace rovial::cli
