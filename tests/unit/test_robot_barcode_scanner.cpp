/*
 * Drives BarcodeScanner through standard input to check that a line past the scanner's byte bound
 * reads as no code with a single error record, and that reading then resumes on a later line.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rovial/robot/barcode_scanner.hpp"
#include "test_support.hpp"

using rovial::BarcodeScanner;
using test_support::CaptureLog;

TEST(BarcodeScanner, LineOverTheBoundIsRefusedAndTheNextScanStartsAfterIt) {
    CaptureLog log;
    std::vector<std::optional<std::string>> codes;
    test_support::with_stdio(std::string(5000, 'x') + "\n\nAB/C\n", [&] {
        BarcodeScanner scanner(5);
        codes.push_back(scanner.read_barcode());
        codes.push_back(scanner.read_barcode());
    });
    // The slash in the later line is dropped, so the second read yields ABC.
    EXPECT_EQ(codes, (std::vector<std::optional<std::string>>{std::nullopt, "ABC"}));
    std::vector<std::string> errors;
    for (const auto& record : log.records())
        if (record.level == rovial::log::Level::error) errors.push_back(record.message);
    EXPECT_EQ(errors, std::vector<std::string>{"Error reading barcode: the scanned line is longer than 4096 bytes"});
}
