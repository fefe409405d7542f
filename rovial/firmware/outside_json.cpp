/*
 * Parses JSON from outside sources and turns the library's exceptions into a ValueError naming the
 * source and a short cause, in place of the library's own message.
 */
#include "rovial/firmware/outside_json.hpp"

#include <fmt/format.h>

#include <string>

#include "rovial/errors.hpp"

namespace rovial {

namespace {

std::string what_is_wrong(const nlohmann::json::exception& error, std::string_view text) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
        // The library places an early end on the byte after the last.
        if (parse->byte > text.size()) return "it ends early";
        return fmt::format("syntax error at byte {}", parse->byte);
    }
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&error)) return "a number out of range";
    // Any other kind of json exception gets this text.
    return "no JSON document";
}

}  // namespace

nlohmann::ordered_json parse_outside_json(std::string_view text, std::string_view source) {
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(fmt::format("Invalid JSON from {}: {}", source, what_is_wrong(e, text)));
    }
}

}  // namespace rovial
