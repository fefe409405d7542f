#pragma once

#include <stdexcept>
#include <string>

namespace rovial {

// Ends the run with a status. Deliberately not a std::exception, so that
// catch-all handlers written as `catch (const std::exception&)` let it pass.
struct ExitRequest {
    int status = 0;
};

// A failure whose message is meant for the operator.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something the operator named (a file, a directory) does not exist.
class NotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A ValueError whose text is lines of the program's own, a message and the
// steps that mend it, with nothing from outside in them: shown as lines,
// where the text of any other error is kept to its line.
class ValueErrorWithSteps : public ValueError {
public:
    using ValueError::ValueError;
};

// The operator lacks the rights for something; the text names the remedy.
class PermissionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other failure reported with an operator-facing message.
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace rovial
