// rovial-admin-hash: prints the administrator digest of a typed password, for
// the admin_hash setting of /etc/morvane/rovial.conf.
#include "rovial/cert/admin_auth.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/sys/interrupt.hpp"

int main() {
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
