/*
 * Decides whether the caller is the administrator by hashing a password with SHA-256 and comparing
 * its hex digest with one that is passed in or read from the installation settings. The password
 * comes first from an environment variable, then from a hidden prompt tried a bounded number of
 * times. The member require_admin throws ExitRequest{1} when both fail. The free require_admin
 * wraps a Command so that a fresh AdminAuth is built and checked on each call. is_admin_user turns
 * a missing or untrusted digest into a plain false.
 */
#include "rovial/cert/admin_auth.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/cert/settings.hpp"
#include "rovial/sys/sha256.hpp"
#include "rovial/console/console.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace {

// Exactly 64 lower-case hex digits, the form get_admin_hash produces: an upper-case digest is
// refused here, since the comparison is byte for byte and it could never match.
bool is_digest(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

using term::echo;
using term::echo_err;

}  // namespace

std::string AdminAuth::DEFAULT_ADMIN_HASH() {
    // A SettingsFileError from reading the file propagates unchanged; only a missing or malformed
    // value becomes this ValueError.
    auto value = InstallationSettings::get().value(ADMIN_HASH_SETTING);
    if (!value || !is_digest(*value))
        throw ValueError(fmt::format("Administrator access is not configured: set {} in {} to the 64 lower-case "
                                     "hexadecimal digits printed by rovial-admin-hash",
                                     ADMIN_HASH_SETTING, INSTALLATION_SETTINGS_FILE.string()));
    return *value;
}

// The settings file is consulted only when no non-empty digest is given, so a caller passing its
// own digest never depends on it.
AdminAuth::AdminAuth(std::optional<std::string> admin_hash, std::optional<std::string> env_var_name,
                     int max_attempts)
    : admin_hash_(admin_hash && !admin_hash->empty() ? *admin_hash : DEFAULT_ADMIN_HASH()),
      env_var_name_(env_var_name && !env_var_name->empty() ? *env_var_name : ENV_VAR_NAME),
      max_attempts_(max_attempts) {}

bool AdminAuth::verify_password(std::string_view password) const {
    // Returning false before hashing means an unset variable, which check_env_var turns into "",
    // never matches any configured digest.
    if (password.empty()) return false;
    std::string digest = get_admin_hash(password);
    // Constant time, so the digest cannot be guessed digit by digit.
    return digest.size() == admin_hash_.size() &&
           CRYPTO_memcmp(digest.data(), admin_hash_.data(), digest.size()) == 0;
}

bool AdminAuth::check_env_var() const {
    // The variable is read on every call, so changing it between checks takes effect.
    const char* value = std::getenv(env_var_name_.c_str());
    return verify_password(value ? value : "");
}

bool AdminAuth::is_admin() const { return check_env_var(); }

bool AdminAuth::prompt_for_password(bool silent) const {
    if (!silent) echo("This command requires administrative access.");
    // Without a terminal the password can only come from the variable: say
    // whether to set it or that the one it holds is wrong.
    const char* given = std::getenv(env_var_name_.c_str());
    // With ROVIAL_ADMIN_KEY set to a wrong value this reads "the key given in ROVIAL_ADMIN_KEY is
    // wrong"; unset or empty, "set ROVIAL_ADMIN_KEY to give it".
    const std::string instead = given && *given ? fmt::format("the key given in {} is wrong", env_var_name_)
                                                : fmt::format("set {} to give it", env_var_name_);
    // A max_attempts_ of zero or less skips the loop and refuses without prompting.
    for (int attempt = 0; attempt < max_attempts_; ++attempt) {
        std::string answer;
        try {
            answer = prompt::hidden("Enter admin password", false, instead);
        } catch (const Interrupted&) {
            echo_err("\nOperation cancelled.");
            // Returning false lets require_admin print the refusal and exit with 1; Unanswered is
            // instead rethrown to the caller.
            return false;
        } catch (const prompt::Unanswered&) {
            // No terminal and no answer: cancelled, then how to give the password instead.
            echo_err("\nOperation cancelled.");
            throw;
        }
        bool ok = verify_password(answer);
        // The answer is wiped before branching, so the plaintext does not outlive either outcome.
        std::fill(answer.begin(), answer.end(), '\0');
        if (ok) {
            if (!silent) echo("✓ Admin access granted.\n");
            return true;
        }
        // With 3 attempts, a wrong first answer (attempt 0) leaves 2; a wrong third leaves 0 and
        // denies access.
        int remaining = max_attempts_ - attempt - 1;
        if (remaining > 0)
            echo_err(fmt::format("Invalid password. {} attempt(s) remaining.", remaining));
        else
            echo_err("Invalid password. Access denied.");
    }
    return false;
}

void AdminAuth::require_admin(bool silent) const {
    if (check_env_var()) return;
    // Read again only to tell a wrong key from an unset or empty one, which gets no warning.
    const char* value = std::getenv(env_var_name_.c_str());
    if (value && *value && !silent) {
        echo_err("Warning: Invalid admin key in environment variable.");
        echo("Falling back to password prompt...\n");
    }
    if (prompt_for_password(silent)) return;
    if (!silent) {
        echo_err("\nAdmin access denied.");
        echo_err(fmt::format("Tip: You can also set the {} environment variable.", env_var_name_));
    }
    throw ExitRequest{1};
}

Command require_admin(Command command, AdminGuard guard) {
    // The AdminAuth is built inside the lambda, so a missing digest is reported when the command
    // runs, not when it is wrapped.
    return [command = std::move(command), guard = std::move(guard)] {
        std::optional<AdminAuth> auth;
        try {
            auth.emplace(guard.admin_hash, guard.env_var_name, guard.max_attempts);
        } catch (const std::exception& e) {
            // No digest, or a settings file that cannot be trusted.
            echo_err(printable_text(error_text(e)));
            // Any construction failure ends the run with status 1 before the command runs.
            throw ExitRequest{1};
        }
        auth->require_admin(guard.silent);
        command();
    };
}

bool is_admin_user(std::optional<std::string> env_var_name, std::optional<std::string> admin_hash) {
    try {
        // The argument order differs from the constructor's: the digest goes first there. is_admin
        // never prompts, so the attempt count is unused.
        return AdminAuth(std::move(admin_hash), std::move(env_var_name), 3).is_admin();
    } catch (const std::exception&) {
        return false;  // no trusted digest: nobody is an administrator
    }
}

std::string get_admin_hash(std::string_view password) { return sha256_hex(password); }

void generate_hash_cli() {
    std::string password = prompt::hidden("Enter password to hash", true);
    std::string digest = get_admin_hash(password);
    // The password is wiped once hashed; only the digest is printed.
    std::fill(password.begin(), password.end(), '\0');
    echo("\nSHA256 Hash: " + digest);
    echo("\nAdd this to your admin_auth or configuration:");
    // The line exactly as the settings file takes it.
    echo(fmt::format("{} = {}", ADMIN_HASH_SETTING, digest));
}

}  // namespace rovial
