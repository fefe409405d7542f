#pragma once

// White space held back until what comes after it is known (more text, or
// the end), at any length and without memory for its bytes: a run of one
// kind is held as its count, and once the runs fill a small buffer they go to
// a temporary file that has no name, so nothing of it outlives the process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rovial/sys/fd.hpp"

namespace rovial {

class HeldWhiteSpace {
public:
    // Adds `white`, made only of the bytes " \t\n\r\f\v". Throws
    // RuntimeError when the temporary file cannot be made or take more (a
    // full disk); what was held before stays held.
    void add(std::string_view white);

    bool empty() const { return run_count_ == 0 && records_.empty() && file_size_ == 0; }

    // Hands all that is held, in order, to `out` in pieces of at most 64 KiB,
    // then holds nothing. Throws RuntimeError when the temporary file cannot
    // be read; when that or `out` throws, the rest is dropped.
    void release(const std::function<void(std::string_view)>& out);

    // Drops all that is held.
    void clear() noexcept;

private:
    void close_run();
    void spill();

    // Runs before the current one, each a record: see held_white_space.cpp.
    std::string records_;
    Fd file_;
    std::uint64_t file_size_ = 0;
    // The run being added to.
    char run_kind_ = ' ';
    std::uint64_t run_count_ = 0;
};

}  // namespace rovial
