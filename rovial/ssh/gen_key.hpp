#pragma once

// `remote gen-key`: an Ed25519 key pair made with ssh-keygen, its private key
// kept in the encrypted key store, its public key installed on the SoC with
// ssh-copy-id and the login tested with ssh.

#include <string>

namespace rovial {

// The SSH login of the SoC: user@address.
std::string login_target();

// Makes the key pair and stores the private key under `password`, then
// prints the manual steps; with `install`, installs the public key and tests
// a login with the new key first, and stores the private key only once that
// login succeeded: a failed or interrupted installation leaves the previous
// store byte for byte as it was, and the new key is gone (its line taken
// off the SoC again by a login with it, or named whole on standard error
// when that cannot be done within a few seconds). Without `install`
// the store is replaced only once the public key and the manual steps were
// written to standard output; output that failed leaves it as it was.
// Ctrl+C, also one typed while a tool holds the terminal, ends it with
// Interrupted: before the store is written it is left as it was; once its
// write has begun, the write and the lines that go with it (the public key
// without `install`) are completed first. The plain private key is on disk
// only while ssh-keygen makes it, and never outlives the call, whatever
// signal comes.
// Throws on failure (after printing the fallback when installing failed).
void create_remote_ssh_key(const std::string& password, bool install);

}  // namespace rovial
