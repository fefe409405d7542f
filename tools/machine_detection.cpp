// Host-kind self-test: run by hand on a robot to see how it is classified.

#include <memory>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/robot/machine_detection.hpp"

int main() {
    rovial::term::claim_standard_streams();
    std::vector<std::unique_ptr<rovial::log::Sink>> sinks;
    sinks.push_back(std::make_unique<rovial::log::ConsoleSink>());
    rovial::log::configure(std::move(sinks));
    rovial::machine_detection_main();
    return rovial::term::finish_output(0);
}
