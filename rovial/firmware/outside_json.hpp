#pragma once

// JSON read from outside: a server's answer, a package's manifest. A parse
// error says what is wrong and where in the operator's words, never in the
// library's own, which quote the bytes it read.

#include <nlohmann/json.hpp>

#include <string_view>

namespace rovial {

// `text` as JSON. Throws ValueError "Invalid JSON from <source>: " and what
// is wrong ("it ends early", "syntax error at byte N", "a number out of
// range").
nlohmann::ordered_json parse_outside_json(std::string_view text, std::string_view source);

}  // namespace rovial
