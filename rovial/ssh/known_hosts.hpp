#pragma once

// The SoC's host key, pinned in the known-hosts file that every connection
// here, ssh and ssh-copy-id share (known_hosts_file()). A key is added as
// ssh adds one, its line appended in place, and said to be recorded only
// once that line was written whole; when it cannot be, one warning says so
// with the cause, on every first contact, and the connection goes on, as
// ssh's accept-new does.

#include <filesystem>
#include <string>

#include "rovial/sys/fd.hpp"
#include "rovial/sys/process.hpp"

struct ssh_session_struct;

namespace rovial {

// ~/.ssh in the home directory `home`, where ssh and ssh-copy-id keep their
// files; made (mode 0700) when missing, for the invoking user in their own
// home under sudo (home_owner). Throws OsError.
Fd open_ssh_directory(const std::filesystem::path& home);

// Checks the host key that the connected `session` presents for `host`:
// a host whose recorded key differs, or whose key a line marks @revoked, is
// refused (RuntimeError naming the host and the file); a host that the file
// does not name is recorded ("Recorded the host key of ...", a warning) and
// the connection goes on. Lines are read as ssh reads them: fields apart by
// blanks or tabs, a CR LF line end, @cert-authority lines left to ssh. A
// line that names the host but holds no readable key (cut short by a full
// disk) is passed over, as ssh does, and hides no other line. A file that
// cannot be read is refused (RuntimeError).
void verify_host_key(ssh_session_struct* session, const std::string& host);

// The host keys that ssh and ssh-copy-id accept on first contact (the
// operator answering their question) go to a file in memory, not to the
// known-hosts file, whose write ssh does not check; record() then adds them
// to the known-hosts file as verify_host_key does.
class AcceptedHostKeys {
public:
    AcceptedHostKeys();

    // "UserKnownHostsFile=<the file in memory> <the known-hosts file>", for
    // ssh's -o: ssh reads both and writes a new key to the first.
    std::string ssh_option() const;

    // Records each key for `host` that ssh accepted since.
    void record(const std::string& host);

private:
    MemoryFile accepted_;
};

}  // namespace rovial
