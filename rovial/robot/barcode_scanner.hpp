#pragma once

// One code from a keyboard-emulating QR or barcode scanner: it types the
// code into standard input and ends it with Enter. The terminal stays in the
// mode it was found in; input is read unbuffered, one byte at a time, so the
// read stops right at the end of the first complete line.

#include <optional>
#include <string>
#include <string_view>

namespace rovial {

class BarcodeScanner {
public:
    explicit BarcodeScanner(int timeout = 30) : timeout(timeout) {}

    // Seconds one scan may wait; 0 or less times out at once.
    const int timeout;
    // Wall-clock seconds at the start of the last scan, 0 before the first.
    double start_time = 0;

    // Discards complete lines already waiting on a terminal; does nothing
    // when standard input is not a terminal. Throws std::system_error.
    void clear_input_buffer();

    // Waits for one line whose letters, digits and hyphens are not empty and
    // returns them. Nullopt on time-out, Ctrl+C (the interrupt flag stays
    // set for the caller), end of input, a line longer than 4096 bytes (the
    // next scan starts after it) or any error, each logged once.
    // Shows a count-down on standard output when that is a terminal.
    std::optional<std::string> read_barcode();

    // True once a scan met the end of standard input.
    bool input_ended() const { return input_ended_; }

private:
    bool input_ended_ = false;
    bool skip_rest_of_line_ = false;
};

// `line` with every character other than A-Z, a-z, 0-9 and "-" removed.
std::string clean_barcode(std::string_view line);

// Scans one code after another, logging each, until Ctrl+C.
void barcode_scanner_main();

}  // namespace rovial
