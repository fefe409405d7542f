// rovial-admin-hash: prints the administrator digest of a typed password, for
// the admin_hash setting of /etc/morvane/rovial.conf.
#include "rovial/utils/admin_auth.hpp"
#include "rovial/utils/prompt_utils.hpp"

int main() {
    try {
        rovial::generate_hash_cli();
    } catch (const rovial::prompt::PromptAborted&) {
        return 1;
    }
    return 0;
}
