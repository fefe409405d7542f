// Drives the SSH library for the end-to-end tests: one operation per run,
// its result as JSON on standard output, every log record (debug included)
// as "LEVEL|message" lines on standard error.

#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/text.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/ssh/key_store.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/users.hpp"
#include "rovial/console/ssh_log.hpp"
#include "probe_support.hpp"

namespace {

// Returns 2, the status main gives for too few arguments, an unknown operation or a wrong count of
// positional arguments, apart from 1 for a failed operation.
int usage() {
    std::cerr << "usage: rovial_ssh_probe encrypt PASSWORD < key\n"
                 "       rovial_ssh_probe decrypt PASSWORD\n"
                 "       rovial_ssh_probe exec PASSWORD COMMAND [OPTIONS]\n"
                 "       rovial_ssh_probe sudo PASSWORD COMMAND [--sudo-password P] [OPTIONS]\n"
                 "       rovial_ssh_probe send PASSWORD SOURCE [--dest D] [OPTIONS]\n"
                 "       rovial_ssh_probe temp-gen -\n"
                 "       rovial_ssh_probe temp-install SOC_PASSWORD PUBLIC_KEY_PATH [--host H] [--user U]\n"
                 "       rovial_ssh_probe temp-remove SOC_PASSWORD TIMESTAMP PUBLIC_KEY_PATH [--host H] [--user U]\n"
                 "OPTIONS: --password-auth --host H --user U --temp-key DIR --output-limit BYTES\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    log_to_stderr();

    std::vector<std::string> args(argv + 1, argv + argc);
    // The password is always the second argument, so even temp-gen, which does not use it, needs
    // something there (its usage shows "-").
    if (args.size() < 2) return usage();
    const std::string op = args[0], password = args[1];
    std::vector<std::string> positional;
    rovial::ConnectOptions options;
    std::string sudo_password;
    std::optional<std::string> dest;
    std::optional<std::size_t> output_limit;
    // Options after the password may come in any order; the rest are positional, in order.
    // --password-auth is the one flag that takes no value.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and moves i past it; an option given last
        // throws std::invalid_argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument("missing value for " + a);
            return args[++i];
        };
        if (a == "--password-auth") options.use_password_auth = true;
        else if (a == "--host") options.hostname = value();
        else if (a == "--user") options.username = value();
        else if (a == "--temp-key") options.temp_key_path = value();
        else if (a == "--sudo-password") sudo_password = value();
        else if (a == "--dest") dest = value();
        else if (a == "--output-limit") output_limit = std::stoull(value());
        else positional.push_back(a);
    }

    nlohmann::json out;
    // The manager is built inside the try, so a failure while constructing it is reported as JSON
    // too.
    try {
        rovial::SSHManager manager;
        if (op == "encrypt") {
            // The whole of standard input, up to end of file, is the key to encrypt.
            std::string key(std::istreambuf_iterator<char>(std::cin), {});
            rovial::encrypt_ssh_key(key, password);
            out["result"] = true;
        } else if (op == "decrypt") {
            out["result"] = rovial::decrypt_ssh_key(password).get();
        } else if (op == "exec" && positional.size() == 1) {
            std::optional<std::string> text;
            // Without --output-limit the plain call is used; with it, the result call with that
            // limit, taking its standard output. A command that yields no text gives JSON null.
            if (!output_limit) {
                text = manager.execute_command(password, positional[0], options);
            } else if (auto r = manager.execute_command_result(password, positional[0], options, *output_limit)) {
                text = std::move(r->stdout_text);
            }
            out["result"] = text ? nlohmann::json(*text) : nlohmann::json(nullptr);
        } else if (op == "sudo" && positional.size() == 1) {
            // The sudo call always has a limit: SOC_ANSWER_LIMIT unless --output-limit was given.
            auto r = manager.execute_sudo_command(password, positional[0], sudo_password, options,
                                                  output_limit.value_or(rovial::SOC_ANSWER_LIMIT));
            out["result"] = {{"success", r.success}, {"output", r.output}, {"error", r.error}};
        } else if (op == "send" && positional.size() == 1) {
            // Without --dest the destination stays nullopt and the manager decides where the file
            // goes.
            out["result"] = manager.send(password, positional[0], dest, options);
        } else if (op == "temp-gen") {
            rovial::TempKeyPair pair = manager.generate_temp_ssh_key();
            out["result"] = {{"private_key_path", pair.private_key_path.string()},
                             {"public_key_path", pair.public_key_path.string()},
                             {"random_password", pair.random_password.get()}};
        } else if (op == "temp-install" && positional.size() == 1) {
            // Here the second argument is the SoC password and positional[0] the public key path,
            // per the usage text.
            out["result"] = manager.install_temp_public_key(positional[0], password, options.hostname, options.username);
        } else if (op == "temp-remove" && positional.size() == 2) {
            // Whitespace is stripped from the key file so that a trailing newline does not make
            // its line differ from the installed one; the timestamp goes through std::stoll, whose
            // errors are caught below and reported as JSON.
            const std::string key_line(rovial::strip_whitespace(rovial::read_file(positional[1])));
            out["result"] = manager.remove_temp_public_key(std::stoll(positional[0]), key_line, password,
                                                           options.hostname, options.username);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        // Every error of the operation, including a bad timestamp, ends up as type and message; no
        // HTTP status exists here.
        out["error"] = {{"type", kind_of(e)}, {"message", e.what()}};
    }
    // One line of JSON, with invalid UTF-8 in messages replaced rather than making the dump throw.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return out.contains("error") ? 1 : 0;
}
