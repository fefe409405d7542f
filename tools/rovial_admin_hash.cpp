// rovial-admin-hash: prints the administrator digest of a typed password, for
// the admin_hash setting of /etc/morvane/rovial.conf.
#include <CLI/CLI.hpp>

#include "rovial/cert/admin_auth.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/sys/interrupt.hpp"

int main(int argc, char** argv) {
    CLI::App app("Asks for a password twice, hidden, and prints its SHA-256 digest as the admin_hash line of "
                 "/etc/morvane/rovial.conf.");
    app.name("rovial-admin-hash");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help ends with 0; anything else on the command line is a usage error.
        return app.exit(e) == 0 ? 0 : 2;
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
