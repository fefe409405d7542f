#include "rovial/sys/json.hpp"

#include <fmt/format.h>

#include <optional>

#include "rovial/errors.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace {

// The first key or string value of `value`, in document order, that is not
// valid UTF-8.
std::optional<std::string> first_invalid_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!is_valid_utf8(text)) return text;
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (!is_valid_utf8(key)) return key;
            if (auto found = first_invalid_text(member)) return found;
        }
    } else if (value.is_array()) {
        for (const auto& member : value)
            if (auto found = first_invalid_text(member)) return found;
    }
    return std::nullopt;
}

std::string what_is_wrong(const nlohmann::json::exception& error, std::string_view text) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
        // The library places an early end on the byte after the last.
        if (parse->byte > text.size()) return "it ends early";
        return fmt::format("syntax error at byte {}", parse->byte);
    }
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&error)) return "a number out of range";
    return "no JSON document";
}

// Whether arrays and objects in `text` go more than MAX_JSON_DEPTH deep.
// Brackets inside strings are text; in a document that parses, this reads
// the strings exactly as the parser does, and in one that does not, the part
// the parser reads before it fails.
bool nested_too_deeply(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Enough of a path or a name to recognise it.
constexpr std::size_t SHOWN_BYTES = 200;

}  // namespace

std::string dump_json(const nlohmann::ordered_json& doc, std::string_view what, int indent) {
    if (std::optional<std::string> invalid = first_invalid_text(doc)) {
        std::string shown = printable_text(*invalid);
        if (shown.size() > SHOWN_BYTES) shown = shown.substr(0, utf8_prefix_length(shown, SHOWN_BYTES)) + "…";
        throw ValueError(fmt::format("Cannot write {}: '{}' is not valid UTF-8", what, shown));
    }
    return doc.dump(indent, ' ', true);
}

nlohmann::ordered_json parse_outside_json(std::string_view text, std::string_view source) {
    // The library ends its input at a NUL byte, where the depth check reads
    // on; no JSON text holds one, in a string or outside.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        throw ValueError(fmt::format("Invalid JSON from {}: syntax error at byte {}", source, nul + 1));
    if (nested_too_deeply(text)) throw ValueError(fmt::format("Invalid JSON from {}: nested too deeply", source));
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(fmt::format("Invalid JSON from {}: {}", source, what_is_wrong(e, text)));
    }
}

}  // namespace rovial
