// Scanner self-test: run by hand with a scanner attached; logs every code
// until Ctrl+C.

#include <memory>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/robot/barcode_scanner.hpp"

int main() {
    rovial::term::claim_standard_streams();
    std::vector<std::unique_ptr<rovial::log::Sink>> sinks;
    sinks.push_back(std::make_unique<rovial::log::ConsoleSink>());
    rovial::log::configure(std::move(sinks));
    rovial::barcode_scanner_main();
    return rovial::term::finish_output(0);
}
