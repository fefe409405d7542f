// Drives the firmware package library for the benchmark:
//   rovial_package_probe create OUTPUT ROBOT_SERVER [MCU_IMAGE...]
//   rovial_package_probe extract PACKAGE DIRECTORY
// Exit status 0 on success; the library's errors go to standard error.

#include <iostream>
#include <string>
#include <vector>

#include "rovial/console/logger.hpp"
#include "rovial/firmware/package.hpp"

namespace {

struct StderrSink : rovial::log::Sink {
    StderrSink() : Sink(rovial::log::Level::warning) {}
    void write(const rovial::log::Record& record) override { std::cerr << record.message << std::endl; }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::unique_ptr<rovial::log::Sink>> sinks;
    sinks.push_back(std::make_unique<StderrSink>());
    rovial::log::configure(std::move(sinks));
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "create") {
        std::vector<std::filesystem::path> mcu(args.begin() + 3, args.end());
        return rovial::FirmwarePackage::create_package(
                   {.output_path = args[1], .robot_server_path = args[2], .mcu_firmware_paths = mcu})
                   ? 0
                   : 1;
    }
    if (args.size() == 3 && args[0] == "extract")
        return rovial::FirmwarePackage::extract_package(args[1], std::filesystem::path(args[2])) ? 0 : 1;
    std::cerr << "usage: rovial_package_probe create OUTPUT ROBOT_SERVER [MCU_IMAGE...] | extract PACKAGE DIRECTORY\n";
    return 2;
}
