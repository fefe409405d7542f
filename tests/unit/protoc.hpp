#pragma once

// The Protocol Buffers compiler as an independent judge of the robot-server
// messages: it encodes and decodes text format with rovial's schema files.

#include <cstdlib>
#include <fstream>
#include <string>

#include "rovial/sys/process.hpp"
#include "test_support.hpp"

namespace protoc {

// The source tree: where scripts/test shows it to the tests, else where it
// was configured.
inline std::string source_dir() {
    const char* shown = std::getenv("ROVIAL_TEST_SOURCE_DIR");
    return shown && *shown ? shown : ROVIAL_SOURCE_DIR;
}

// `mode` is "--encode=TYPE" or "--decode=TYPE"; returns protoc's output.
inline std::string run(const std::string& mode, const std::string& input) {
    test_support::TempDir dir;
    const auto in = dir.path / "input";
    std::ofstream(in, std::ios::binary) << input;
    const std::string source = source_dir();
    const std::string proto_dir = source + "/rovial/proto/";
    auto result = rovial::check_process(
        {"sh", "-c", "exec \"$0\" -I\"$1\" \"$2\" \"$3\" \"$4\" < \"$5\"", ROVIAL_PROTOC, source, mode,
         proto_dir + "haskard_query.proto", proto_dir + "soc_internal.proto", in.string()},
        rovial::ProcessOutput::capture);
    return result.stdout_text;
}

inline std::string encode(const std::string& type, const std::string& text) { return run("--encode=" + type, text); }
inline std::string decode(const std::string& type, const std::string& bytes) { return run("--decode=" + type, bytes); }

}  // namespace protoc
