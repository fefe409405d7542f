#include <cstdio>
#include <cstdlib>

#include "rovial/manager_cli.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/zenoh/session.hpp"

int main(int argc, char** argv) {
    int status = rovial::run(argc, argv);
    // SIGTERM or SIGHUP was caught so the run could clean up; now end by it,
    // as the sender expects.
    if (int signal = rovial::termination_signal()) {
        std::fflush(nullptr);
        rovial::die_by_signal(signal);
    }
    // A Zenoh close still running on a background thread must not meet the
    // process's own exit (destructors, atexit): leave at once.
    if (rovial::zenoh::close_abandoned()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
