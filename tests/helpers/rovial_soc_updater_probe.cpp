// Runs one SoC update for the end-to-end tests, with the updater's pauses
// shortened: every log record (debug included) goes to standard error as
// "LEVEL|message", the updater's own lines to where it prints them, and the
// outcome ("true", "false" or "interrupted") is the last line on standard
// output.

#include <iostream>
#include <string>
#include <vector>

#include "probe_support.hpp"
#include "rovial/robot_server/soc_updater.hpp"
#include "rovial/sys/interrupt.hpp"

int main(int argc, char** argv) {
    log_to_stderr();

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: rovial_soc_updater_probe PATH [--settle S] [--retry-delay S] [--retries N] [--lock-wait S]\n";
        return 2;
    }
    rovial::SOCUpdater updater;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--settle") updater.settle_delay = std::stod(args[i + 1]);
        else if (args[i] == "--retry-delay") updater.retry_delay = std::stod(args[i + 1]);
        else if (args[i] == "--retries") updater.max_retries = std::stoi(args[i + 1]);
        else if (args[i] == "--lock-wait") updater.lock_wait = std::stoi(args[i + 1]);
        else return 2;
    }
    try {
        bool result = updater.update_soc_firmware(args[0]);
        std::cout << (result ? "true" : "false") << std::endl;
        return result ? 0 : 1;
    } catch (const rovial::Interrupted&) {
        std::cout << "interrupted" << std::endl;
        return 1;
    }
}
