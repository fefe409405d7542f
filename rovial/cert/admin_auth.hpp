#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rovial {

// Name of the installation setting that holds the administrator digest.
inline constexpr const char* ADMIN_HASH_SETTING = "admin_hash";

// The administrator check: the password comes from ROVIAL_ADMIN_KEY or a
// hidden prompt and is compared by SHA-256 digest; it is never stored.
class AdminAuth {
public:
    static constexpr const char* ENV_VAR_NAME = "ROVIAL_ADMIN_KEY";
    static constexpr int MAX_PASSWORD_ATTEMPTS = 3;
    // The installation's digest from its settings file. Throws ValueError
    // naming the setting and the file when it is missing or malformed.
    static std::string DEFAULT_ADMIN_HASH();

    // An absent or empty admin_hash takes DEFAULT_ADMIN_HASH (and may throw
    // as it does); an absent or empty env_var_name takes ENV_VAR_NAME.
    explicit AdminAuth(std::optional<std::string> admin_hash = {}, std::optional<std::string> env_var_name = {},
                       int max_attempts = MAX_PASSWORD_ATTEMPTS);

    bool verify_password(std::string_view password) const;
    bool check_env_var() const;
    bool is_admin() const;
    bool prompt_for_password(bool silent = false) const;
    // Returns when access is granted; otherwise prints the refusal and
    // throws ExitRequest{1}.
    void require_admin(bool silent = false) const;

    const std::string& admin_hash() const { return admin_hash_; }
    const std::string& env_var_name() const { return env_var_name_; }
    int max_attempts() const { return max_attempts_; }

private:
    std::string admin_hash_;
    std::string env_var_name_;
    int max_attempts_;
};

struct AdminGuard {
    std::optional<std::string> admin_hash;
    std::optional<std::string> env_var_name;
    int max_attempts = AdminAuth::MAX_PASSWORD_ATTEMPTS;
    bool silent = false;
};

using Command = std::function<void()>;

// The guarded command: a fresh check before every call of `command`.
Command require_admin(Command command, AdminGuard guard = {});

bool is_admin_user(std::optional<std::string> env_var_name = {}, std::optional<std::string> admin_hash = {});

// Lower-case hexadecimal SHA-256 of the password's bytes.
std::string get_admin_hash(std::string_view password);

// Companion tool: asks for a password twice and prints its digest.
void generate_hash_cli();

}  // namespace rovial
