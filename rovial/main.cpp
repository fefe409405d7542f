#include "rovial/manager_cli.hpp"

int main(int argc, char** argv) { return rovial::run(argc, argv); }
