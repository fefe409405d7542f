// rovial-admin-hash: prints the administrator digest of a typed password, for
// the admin_hash setting of /etc/morvane/rovial.conf.
#include <CLI/CLI.hpp>

#include <sstream>

#include "rovial/cert/admin_auth.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/sys/interrupt.hpp"

namespace {

int run(int argc, char** argv) {
    CLI::App app("Asks for a password twice, hidden, and prints its SHA-256 digest as the admin_hash line of "
                 "/etc/morvane/rovial.conf.");
    app.name("rovial-admin-hash");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help ends with 0; anything else on the command line is a usage error.
        // Both go through the console, which keeps a write error for the end.
        std::ostringstream out, err;
        const int status = app.exit(e, out, err) == 0 ? 0 : 2;
        rovial::term::Console::out().write(out.str());
        rovial::term::Console::err().write(err.str());
        return status;
    }
    try {
        rovial::generate_hash_cli();
    } catch (const rovial::prompt::EndOfInput&) {
        return 1;
    } catch (const rovial::prompt::Unanswered& unanswered) {
        rovial::term::echo_err(unanswered.line);
        return 1;
    } catch (const rovial::Interrupted&) {
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    rovial::term::claim_standard_streams();
    return rovial::term::finish_output(run(argc, argv));
}
