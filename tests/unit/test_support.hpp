#pragma once

// Helpers of the unit tests above the system layer: those of every layer,
// and the logger's records kept for a scope.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rovial/console/logger.hpp"
#include "rovial/console/prompt.hpp"
#include "sys/sys_support.hpp"

namespace test_support {

// The line of the prompt that `body`, with `input` on a standard input that
// is no terminal, left unanswered; a failure when none was.
inline std::string unanswered_line(const std::string& input, const std::function<void()>& body) {
    try {
        with_stdio(input, body);
    } catch (const rovial::prompt::Unanswered& unanswered) {
        return unanswered.line;
    }
    ADD_FAILURE() << "no prompt was left unanswered";
    return {};
}

// Replaces the logger's sinks with one that keeps every record, for the
// scope; the logger has no sinks afterwards.
class CaptureLog {
public:
    CaptureLog() {
        std::vector<std::unique_ptr<rovial::log::Sink>> sinks;
        sinks.push_back(std::make_unique<Keep>(records_));
        rovial::log::configure(std::move(sinks));
    }
    ~CaptureLog() { rovial::log::configure({}); }
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;
    const std::vector<rovial::log::Record>& records() const { return records_; }

private:
    struct Keep : rovial::log::Sink {
        explicit Keep(std::vector<rovial::log::Record>& into) : Sink(rovial::log::Level::debug), into_(into) {}
        void write(const rovial::log::Record& record) override { into_.push_back(record); }
        std::vector<rovial::log::Record>& into_;
    };
    std::vector<rovial::log::Record> records_;
};

}  // namespace test_support
