#pragma once

// `remote gen-key`: an Ed25519 key pair made with ssh-keygen, its private key
// kept in the encrypted key store, its public key installed on the SoC with
// ssh-copy-id and the login tested with ssh.

#include <string>

namespace rovial {

// The SSH login of the SoC: user@address.
std::string login_target();

// Makes the key pair, stores the private key under `password` and, with
// `install`, installs and tests it (else prints the manual steps). The plain
// private key never outlives the call, Ctrl+C included. Throws on failure
// (after printing the manual fallback when installing failed).
void create_remote_ssh_key(const std::string& password, bool install);

}  // namespace rovial
