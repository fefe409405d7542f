#pragma once

// The encrypted SSH key store: the SoC key's private half under an operator
// password (PBKDF2 and Fernet), in a directory only the operator may read.

#include <functional>
#include <string>
#include <string_view>

#include "rovial/sys/secure_bytes.hpp"

namespace rovial {

// The Fernet key for `password` and `salt`: PBKDF2-HMAC-SHA256, 600000
// rounds, 32 bytes, as 44 characters of URL-safe base64.
secure_bytes generate_key_from_password(std::string_view password, std::string_view salt);

// The Fernet token of `private_key` with the program's marker put after its
// first line, under `key` (from generate_key_from_password).
std::string encrypt_marked_key(std::string_view private_key, const secure_bytes& key);

// The private key inside a token made by encrypt_marked_key, marker removed.
// Throws fernet::InvalidToken, or ValueError("Invalid key format") when the
// plaintext lacks the OpenSSH first line or the marker.
secure_bytes decrypt_marked_key(std::string_view token, const secure_bytes& key);

// Replaces the store under SSH_KEYS_DIR with `private_key` (OpenSSH text)
// encrypted under `password` and a fresh salt. Once both new files are
// written in full, and before either replaces its old one, prints
// "Encrypted SSH key saved successfully" and runs `before_replacing`: the
// lines that must reach the reader together with the new store; when it
// throws, the store stays as it was. Both directories (0700) and both files
// (0600) go to the invoking user. Never follows a symlink on the way to the
// store or inside it, and each file is replaced whole. Runs that write at
// once take turns (an exclusive lock on the key directory itself, which
// readers take too), so the stored pair is always one run's. Throws
// ValueError("Invalid SSH key format") before writing anything; any later
// failure passes on, with no rollback.
void encrypt_ssh_key(std::string_view private_key, std::string_view password,
                     const std::function<void()>& before_replacing = {});

// Makes REMOTE_SSH_KEYS_DIR (0700) and its missing parents, each component
// opened without following a link, so nothing is made through a planted
// one (SymlinkRefused). An existing directory is left as it is.
void create_key_store_directory();

// The private key kept in the store, its two files read under the key
// directory's lock. Throws PermissionError, NotFoundError or ValueError with
// a text that names the remedy; read errors pass on (a store file that is a
// link, not a regular file, or over 16 KiB is refused before it is read).
secure_bytes decrypt_ssh_key(std::string_view password);

}  // namespace rovial
