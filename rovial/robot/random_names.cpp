/*
 * Draws robot names and passwords. Names come from two compiled-in word lists: WordSource filters
 * a list by length and picks one word with a per-thread Mersenne Twister, and the name functions
 * join an adjective and a noun with "-". Passwords draw every character through
 * secure_random_below, include one character of each class and are then shuffled.
 */
#include "rovial/robot/random_names.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "rovial/errors.hpp"
#include "rovial/sys/random.hpp"

namespace rovial {

namespace {

// Names need no secrecy: the ordinary generator of the process serves.
std::mt19937& name_rng() {
    // thread_local gives each thread its own generator, seeded once from std::random_device, so no
    // lock is needed.
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}


constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";
constexpr std::string_view SPECIAL = "!@#$%^&*()-_=+[]{}|;:,.<>?";
constexpr std::string_view ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{}|;:,.<>?";
// Checks only the sizes (26 + 26 + 10 + 26 = 88); the characters themselves must be kept in step
// with the four class strings by hand.
static_assert(ALPHABET.size() == LOWER.size() + UPPER.size() + DIGITS.size() + SPECIAL.size());

char secure_pick(std::string_view chars) { return chars[secure_random_below(static_cast<std::uint32_t>(chars.size()))]; }

}  // namespace

// Built on the first call and kept for the whole program; the views point at the string literals
// of the included files.
const std::vector<std::string_view>& WordSource::words(PartOfSpeech kind) {
    static const std::vector<std::string_view> adjectives = {
#include "rovial/robot/words/adjectives.inc"
    };
    static const std::vector<std::string_view> nouns = {
#include "rovial/robot/words/nouns.inc"
    };
    return kind == PartOfSpeech::adjective ? adjectives : nouns;
}

std::string WordSource::random_word(PartOfSpeech kind, std::size_t min_length, std::size_t max_length) {
    std::vector<std::string_view> fitting;
    for (auto word : words(kind))
        if (word.size() >= min_length && word.size() <= max_length) fitting.push_back(word);
    if (fitting.empty())
        throw ValueError(fmt::format("No {} of {} to {} letters", kind == PartOfSpeech::adjective ? "adjective" : "noun",
                                     min_length, max_length));
    std::uniform_int_distribution<std::size_t> pick(0, fitting.size() - 1);
    return std::string(fitting[pick(name_rng())]);
}

std::string generate_random_name() {
    WordSource source;
    std::string adjective = source.random_word(PartOfSpeech::adjective, 4, 8);
    std::string noun = source.random_word(PartOfSpeech::noun, 4, 8);
    return adjective + "-" + noun;
}

std::vector<std::string> generate_random_names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(generate_random_name());
    return names;
}

std::string generate_random_name_with_number() {
    std::uniform_int_distribution<int> number(10, 99);
    return fmt::format("{}-{}", generate_random_name(), number(name_rng()));
}

std::string generate_secure_password(int length) {
    if (length < MIN_PASSWORD_LENGTH)
        throw ValueError("Password length should be at least 12 characters for security");
    std::string password;
    password.reserve(static_cast<std::size_t>(length));
    // One character of each class comes first, then the rest from ALPHABET: for length 12 that is
    // 4 fixed-class characters plus 8 free ones.
    for (auto chars : {LOWER, UPPER, DIGITS, SPECIAL}) password += secure_pick(chars);
    while (password.size() < static_cast<std::size_t>(length)) password += secure_pick(ALPHABET);
    // Fisher–Yates shuffle, swapping position i with one of positions 0 to i; without it the first
    // four characters would always be lower, upper, digit and special in that order. Length is at
    // least 12 here, so size() - 1 cannot wrap.
    for (std::size_t i = password.size() - 1; i > 0; --i)
        std::swap(password[i], password[secure_random_below(static_cast<std::uint32_t>(i + 1))]);
    return password;
}

std::string_view password_alphabet() { return ALPHABET; }

}  // namespace rovial
