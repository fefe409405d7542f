#pragma once

// Shared by the probes that drive library code for the end-to-end tests:
// log records go to standard error as "LEVEL|message" lines, and an error
// is named by its kind.

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>
#include <system_error>

#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"

namespace {

struct StderrSink : rovial::log::Sink {
    StderrSink() : Sink(rovial::log::Level::debug) {}
    void write(const rovial::log::Record& record) override {
        std::cerr << rovial::log::level_name(record.level) << '|' << record.message << std::endl;
    }
};

void log_to_stderr() {
    std::vector<std::unique_ptr<rovial::log::Sink>> sinks;
    sinks.push_back(std::make_unique<StderrSink>());
    rovial::log::configure(std::move(sinks));
}

std::string kind_of(const std::exception& e) {
    if (dynamic_cast<const rovial::ValueError*>(&e)) return "ValueError";
    if (dynamic_cast<const rovial::NotFoundError*>(&e)) return "NotFoundError";
    if (dynamic_cast<const rovial::PermissionError*>(&e)) return "PermissionError";
    if (dynamic_cast<const std::system_error*>(&e) || dynamic_cast<const rovial::OsError*>(&e)) return "OSError";
    if (dynamic_cast<const rovial::RuntimeError*>(&e)) return "RuntimeError";
    return "Exception";
}

}  // namespace
