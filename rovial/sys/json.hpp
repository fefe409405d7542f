#pragma once

// JSON text exchanged with the outside: read from a server's answer or a
// package's manifest, written to files and requests. JSON holds Unicode text
// only, so a path or name that is not UTF-8 is refused with a message that
// names it, never written with bytes replaced.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace rovial {

// `doc` as JSON text in ASCII (`indent` spaces per level, or one line when
// negative; characters beyond ASCII written as \u escapes). Throws
// ValueError "Cannot write <what>: '<text>' is not valid UTF-8" for the
// first key or string in `doc` that is not, the text shown safely for a
// terminal and shortened.
std::string dump_json(const nlohmann::ordered_json& doc, std::string_view what, int indent = -1);

// The most arrays and objects a document from outside may hold one inside
// another: far more than any document of ours, few enough that code may walk
// a value level by level (copy, compare, write it) without exhausting the
// stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// `text` as JSON. A parse error says what is wrong and where in the
// operator's words, never in the library's own, which quote the bytes it
// read: throws ValueError "Invalid JSON from <source>: " and "it ends early",
// "syntax error at byte N" (a NUL byte anywhere is one), "a number out of
// range" or "nested too deeply" (more than MAX_JSON_DEPTH levels, refused
// before any value is made). Every JSON text read from outside comes in
// through here.
nlohmann::ordered_json parse_outside_json(std::string_view text, std::string_view source);

}  // namespace rovial
