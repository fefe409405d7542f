// Drives the release client for the end-to-end tests: one operation per
// run against the API base given, its result as JSON on standard output,
// every log record as "LEVEL|message" lines on standard error.

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "probe_support.hpp"
#include "rovial/firmware/client.hpp"

namespace {

// Prints the usage text and returns 2, the status main gives for a missing operation, an unknown
// operation or a wrong count of positional arguments; this keeps usage errors apart from 1, a
// failed operation.
int usage() {
    std::cerr << "usage: rovial_release_probe API_BASE OP [ARGS] [--token T] [--timeout SECONDS]\n"
                 "  list | info VERSION | latest | cache-dir PATH\n"
                 "  download [--version V] [--output P] [--latest]\n"
                 "  upload FILE VERSION CHANGELOG CREATED_AT [--robot R]... [--type T]...\n";
    return 2;
}

// Gives a found release as its JSON object and no release as JSON null, so "info" and "latest" put
// a value under "result" in both cases.
nlohmann::ordered_json record(const std::optional<rovial::FirmwareInfo>& info) {
    return info ? info->to_json() : nlohmann::ordered_json(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    log_to_stderr();

    std::vector<std::string> args(argv + 1, argv + argc);
    // Without both an API base and an operation there is nothing to run, so no option is parsed.
    if (args.size() < 2) return usage();
    rovial::ReleaseRepository repo;
    repo.api_base = args[0];
    const std::string op = args[1];
    std::optional<std::string> token, version, output;
    bool latest = false;
    std::chrono::seconds timeout = rovial::FirmwareClient::DEFAULT_TIMEOUT;
    std::vector<std::string> positional, robots, types;
    // Options may follow the operation in any order; anything not a known option is kept in
    // "positional", in order, as the operation's own arguments. Repeated --robot and --type
    // accumulate, while a repeated --token, --version, --output or --timeout keeps its last value.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the option and moves i past it, so that value is never also
        // read as an option; an option given last throws std::invalid_argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument("missing value for " + a);
            return args[++i];
        };
        if (a == "--token") token = value();
        else if (a == "--version") version = value();
        else if (a == "--output") output = value();
        else if (a == "--latest") latest = true;
        else if (a == "--timeout") timeout = std::chrono::seconds(std::stoi(value()));
        else if (a == "--robot") robots.push_back(value());
        else if (a == "--type") types.push_back(value());
        else positional.push_back(a);
    }

    nlohmann::ordered_json out;
    try {
        // The client is built inside the try, so an error from its constructor is reported as JSON
        // like an error of the operation.
        rovial::FirmwareClient client(token, repo, timeout);
        if (op == "list") {
            out["result"] = nlohmann::ordered_json::array();
            for (const auto& info : client.list_firmwares()) out["result"].push_back(info.to_json());
        } else if (op == "info" && positional.size() == 1) {
            out["result"] = record(client.get_firmware_info(positional[0]));
        } else if (op == "latest") {
            out["result"] = record(client.get_latest_firmware_info());
        } else if (op == "download") {
            std::optional<std::filesystem::path> target;
            if (output) target = *output;
            // Options not given stay nullopt and --latest stays false, so the client sees exactly
            // what the command line said.
            out["result"] = client.download_firmware(version, target, latest);
        } else if (op == "upload" && positional.size() == 4) {
            out["result"] =
                client.upload_firmware(positional[0], positional[1], positional[2], positional[3], robots, types);
        } else if (op == "cache-dir" && positional.size() == 1) {
            rovial::prepare_firmware_cache_dir(positional[0]);
            out["result"] = true;
        } else {
            // A wrong operation or argument count returns here, before any JSON is printed.
            return usage();
        }
    } catch (const rovial::http::StatusError& e) {
        out["error"] = {{"type", "HTTPStatusError"}, {"message", e.what()}, {"status", e.status()}};
    } catch (const std::exception& e) {
        out["error"] = {{"type", kind_of(e)}, {"message", e.what()}};
    }
    // One line of JSON; "replace" makes nlohmann substitute invalid UTF-8 in messages instead of
    // throwing while dumping.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    // The exit status follows the JSON: 1 whenever an error was recorded, else 0.
    return out.contains("error") ? 1 : 0;
}
