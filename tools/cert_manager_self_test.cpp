// Certificate store self-test: run by hand in a scratch directory; it makes
// "test_ca", "ca" and "rovial_output/certs" there.

#include <memory>
#include <vector>

#include "rovial/cert/store.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"

int main() {
    rovial::term::claim_standard_streams();
    std::vector<std::unique_ptr<rovial::log::Sink>> sinks;
    sinks.push_back(std::make_unique<rovial::log::ConsoleSink>());
    rovial::log::configure(std::move(sinks));
    rovial::run_cert_manager_self_test();
    return rovial::term::finish_output(0);
}
