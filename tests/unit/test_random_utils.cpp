/*
 * Tests the password generator and the random name generator with their word lists. The password
 * tests check the length floor of 12, the default of 16, the alphabet, and that every character
 * class appears. The name tests check the adjective-noun shape and that each part comes from
 * WordSource's list for its kind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "rovial/errors.hpp"
#include "rovial/robot/random_names.hpp"

using namespace rovial;

namespace {

// Linear search of the full word list for that kind.
bool listed(PartOfSpeech kind, const std::string& word) {
    const auto& words = WordSource::words(kind);
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

TEST(SecurePassword, LengthBelowTwelveIsRefused) {
    // Just below the floor, zero and a negative length all give the same message.
    for (int length : {11, 0, -5}) {
        try {
            generate_secure_password(length);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "length " << length << " accepted";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Password length should be at least 12 characters for security");
        }
    }
}

TEST(SecurePassword, HasTheAskedLengthAndEveryClass) {
    EXPECT_EQ(generate_secure_password().size(), 16u);
    const std::string alphabet(password_alphabet());
    ASSERT_EQ(alphabet.size(), 88u);
    const std::string special = "!@#$%^&*()-_=+[]{}|;:,.<>?";
    std::set<char> seen;
    int classes_in_front = 0;
    const int draws = 300;
    for (int i = 0; i < draws; ++i) {
        // Alternating lengths give 150 passwords of 12 and 150 of 16, so 1,800 plus 2,400 makes
        // 4,200 characters.
        int length = i % 2 ? 12 : 16;
        std::string password = generate_secure_password(length);
        ASSERT_EQ(password.size(), static_cast<std::size_t>(length));
        EXPECT_TRUE(std::any_of(password.begin(), password.end(), ::islower)) << password;
        EXPECT_TRUE(std::any_of(password.begin(), password.end(), ::isupper)) << password;
        EXPECT_TRUE(std::any_of(password.begin(), password.end(), ::isdigit)) << password;
        EXPECT_NE(password.find_first_of(special), std::string::npos) << password;
        EXPECT_EQ(password.find_first_not_of(alphabet), std::string::npos) << password;
        seen.insert(password.begin(), password.end());
        // Counts passwords whose first four characters are lowercase, uppercase, digit and special
        // in that order.
        if (islower(password[0]) && isupper(password[1]) && isdigit(password[2]) &&
            special.find(password[3]) != std::string::npos)
            ++classes_in_front;
    }
    // Some 4,200 draws reach every one of the 88 characters, and the shuffle
    // moves the four guaranteed characters away from the front.
    EXPECT_EQ(seen.size(), 88u);
    EXPECT_LT(classes_in_front, draws / 10);
}

TEST(RandomName, IsAnAdjectiveAndANounOfFourToEightLetters) {
    // Both parts are 4 to 8 lowercase letters, joined by one hyphen.
    const std::regex shape("([a-z]{4,8})-([a-z]{4,8})");
    for (int i = 0; i < 200; ++i) {
        std::string name = generate_random_name();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
        EXPECT_TRUE(listed(PartOfSpeech::adjective, m[1])) << name;
        EXPECT_TRUE(listed(PartOfSpeech::noun, m[2])) << name;
    }
}

TEST(RandomName, WithNumberEndsInTwoDigitsFromTenToNinetyNine) {
    // The first digit is 1 to 9 and the second 0 to 9, which limits the suffix to 10 through 99.
    const std::regex shape("[a-z]{4,8}-[a-z]{4,8}-([1-9][0-9])");
    for (int i = 0; i < 50; ++i) {
        std::string name = generate_random_name_with_number();
        EXPECT_TRUE(std::regex_match(name, shape)) << name;
    }
}

TEST(RandomName, ListsHoldTheAskedCount) {
    // Zero and negative counts give an empty list rather than an error.
    EXPECT_TRUE(generate_random_names(0).empty());
    EXPECT_TRUE(generate_random_names(-1).empty());
    EXPECT_EQ(generate_random_names(3).size(), 3u);
}

TEST(WordSource, PicksOnlyWordsOfTheAskedKindAndLength) {
    WordSource source;
    for (auto kind : {PartOfSpeech::adjective, PartOfSpeech::noun}) {
        for (std::size_t length : {3u, 5u, 8u}) {
            // Equal bounds force an exact length. The length of 3 here lies below the range the
            // name generator uses.
            std::string word = source.random_word(kind, length, length);
            EXPECT_EQ(word.size(), length) << word;
            EXPECT_TRUE(listed(kind, word)) << word;
        }
        // No listed word has 30 to 40 letters, and a minimum above the maximum is refused the same
        // way.
        EXPECT_THROW(source.random_word(kind, 30, 40), ValueError);
        EXPECT_THROW(source.random_word(kind, 6, 5), ValueError);
    }
}
