#include <cstdio>
#include <cstdlib>

#include "rovial/manager_cli.hpp"
#include "rovial/zenoh/session.hpp"

int main(int argc, char** argv) {
    int status = rovial::run(argc, argv);
    // A Zenoh close still running on a background thread must not meet the
    // process's own exit (destructors, atexit): leave at once.
    if (rovial::zenoh::close_abandoned()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
