#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rovial {

enum class PartOfSpeech { adjective, noun };

// Random English words of one part of speech, picked uniformly among the
// words whose length lies within the bounds. Not for secrets.
class WordSource {
public:
    // Throws ValueError when no word of that kind has such a length.
    std::string random_word(PartOfSpeech kind, std::size_t min_length, std::size_t max_length);

    // The whole list of one kind, lower case.
    static const std::vector<std::string_view>& words(PartOfSpeech kind);
};

// "adjective-noun", each word of 4 to 8 letters.
std::string generate_random_name();

// `count` names one after the other (repeats possible); none for count <= 0.
std::vector<std::string> generate_random_names(int count);

// A random name, "-" and a number from 10 to 99.
std::string generate_random_name_with_number();

inline constexpr int MIN_PASSWORD_LENGTH = 12;

// `length` characters from the operating system's CSPRNG: at least one lower
// case letter, upper case letter, digit and special character, the rest from
// all four classes. Throws ValueError when `length` is below 12.
std::string generate_secure_password(int length = 16);

// The 88 password characters: lower case, upper case, digits, specials.
std::string_view password_alphabet();

}  // namespace rovial
