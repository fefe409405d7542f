#include "rovial/robot/barcode_scanner.hpp"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "rovial/console/console.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"

namespace rovial {

namespace {

const std::string PADDING(20, ' ');

// A terminal in line mode hands over at most 4095 characters and the line
// end; a scanner line longer than this is no code.
constexpr std::size_t MAX_LINE_BYTES = 4096;

double wall_clock_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// True when standard input is readable within `seconds`. A signal ends the
// wait at once (select is never restarted) and counts as not readable.
bool stdin_readable(double seconds) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(STDIN_FILENO, &fds);
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    int n = ::select(STDIN_FILENO + 1, &fds, nullptr, nullptr, &tv);
    if (n < 0 && errno == EINTR) return false;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "select on standard input");
    return n > 0;
}

// The next byte of standard input, or nullopt when a signal cut the read.
std::optional<unsigned char> read_byte() {
    unsigned char byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) return std::nullopt;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read from standard input");
    if (n == 0) throw prompt::EndOfInput();
    return byte;
}

void draw(std::string_view text) { term::Console::out().rewrite_line(text); }

// The line read so far, drawn once per burst of input rather than after
// every byte, which would take time in the square of the line's length.
void draw_reading(const std::string& buffer) {
    if (term::Console::out().is_terminal()) draw(fmt::format("Reading: {}{}", buffer, PADDING));
}

bool is_line_end(unsigned char byte) { return byte == '\n' || byte == '\r'; }

}  // namespace

std::string clean_barcode(std::string_view line) {
    std::string code;
    for (char c : line)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') code += c;
    return code;
}

void BarcodeScanner::clear_input_buffer() {
    if (!::isatty(STDIN_FILENO)) return;
    char discard[1024];
    while (stdin_readable(0)) {
        ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
        if (n < 0 && errno == EINTR) return;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read from standard input");
        if (n == 0) return;
    }
}

std::optional<std::string> BarcodeScanner::read_barcode() {
    InterruptScope interrupt_scope;
    try {
        clear_input_buffer();
        // On a terminal that took what was left of a refused line.
        if (::isatty(STDIN_FILENO)) skip_rest_of_line_ = false;
        std::string buffer;
        std::size_t line_bytes = 0;  // of the line in `buffer`, the bytes it dropped included
        start_time = wall_clock_now();
        log::info("Ready to scan QR code.");
        log::info("After scanning, if nothing happens, scan again.");
        while (!interrupted() && wall_clock_now() - start_time < timeout) {
            const int remaining = static_cast<int>(timeout - (wall_clock_now() - start_time));
            draw(fmt::format("Waiting for scan: {}s remaining...{}", remaining, PADDING));
            if (!stdin_readable(0.1)) continue;
            bool drawn = true;
            while (!interrupted() && stdin_readable(0)) {
                const std::optional<unsigned char> byte = read_byte();
                if (!byte) break;
                if (skip_rest_of_line_) {
                    skip_rest_of_line_ = !is_line_end(*byte);
                    continue;
                }
                if (is_line_end(*byte)) {
                    if (!drawn) draw_reading(buffer);
                    drawn = true;
                    line_bytes = 0;
                    std::string code = clean_barcode(buffer);
                    if (!code.empty()) {
                        log::info("Read barcode: {}", code);
                        return code;
                    }
                    buffer.clear();
                    continue;
                }
                if (++line_bytes > MAX_LINE_BYTES) {
                    // The next scan starts after this line, not inside it.
                    skip_rest_of_line_ = true;
                    throw RuntimeError(fmt::format("the scanned line is longer than {} bytes", MAX_LINE_BYTES));
                }
                // A byte of a multi-byte character decodes to nothing on its own.
                if (*byte < 0x80) buffer += static_cast<char>(*byte);
                drawn = false;
            }
            if (!drawn) draw_reading(buffer);
        }
        if (interrupted()) {
            log::info("Barcode reading terminated by user");
            return std::nullopt;
        }
        log::warning("Timeout: No barcode scanned within {} seconds", timeout);
    } catch (const prompt::EndOfInput& e) {
        input_ended_ = true;
        log::error("Error reading barcode: {}", e.what());
    } catch (const std::exception& e) {
        log::error("Error reading barcode: {}", term::escape(e.what()));
    }
    return std::nullopt;
}

void barcode_scanner_main() {
    InterruptScope interrupt_scope;
    BarcodeScanner scanner(30);
    log::info("Ready to scan barcodes. Press Ctrl+C to exit.");
    for (;;) {
        std::optional<std::string> code = scanner.read_barcode();
        // Ctrl+C during a scan ends the loop too, not only between scans.
        if (interrupted()) break;
        if (code) {
            log::info("Scanned barcode: {}", *code);
            log::info("Waiting for next barcode...");
        } else {
            log::warning("Failed to read barcode. Try again.");
            // End of input would otherwise fail every scan at once, forever.
            if (scanner.input_ended()) break;
        }
    }
    log::info("Exiting...");
}

}  // namespace rovial
