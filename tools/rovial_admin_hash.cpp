// rovial-admin-hash: prints the administrator digest of a typed password, for
// the admin_hash setting of /etc/morvane/rovial.conf.
#include "rovial/cert/admin_auth.hpp"
#include "rovial/console/prompt.hpp"

int main() {
    try {
        rovial::generate_hash_cli();
    } catch (const rovial::prompt::PromptAborted&) {
        return 1;
    }
    return 0;
}
