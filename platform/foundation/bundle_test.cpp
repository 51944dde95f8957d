// Localised strings: the strings-table format, good and bad, and a bundle's lookup through its localisations.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/foundation/application.h"
#include "platform/foundation/locale.h"
#include "platform/foundation/stringstable.h"
#include "platform/testsupport/foundationtesting.h"

namespace platform {
namespace {

std::vector<std::uint8_t> bundleBytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Encodes the text as UTF-16 with its byte-order mark in front, FE FF for big-endian and FF FE for
// little-endian. The unit 0x00E9 becomes E9 00 in little-endian order; a character beyond 0xFFFF
// arrives as two units, which are written one after the other.
std::vector<std::uint8_t> utf16(const std::u16string& text, bool bigEndian) {
    std::vector<std::uint8_t> bytes = bigEndian ? std::vector<std::uint8_t>{0xFE, 0xFF} : std::vector<std::uint8_t>{0xFF, 0xFE};
    for (char16_t unit : text) {
        const auto high = static_cast<std::uint8_t>(unit >> 8), low = static_cast<std::uint8_t>(unit & 0xFF);
        bytes.push_back(bigEndian ? high : low);
        bytes.push_back(bigEndian ? low : high);
    }
    return bytes;
}

// The cases also settle what the format leaves open: of two entries with the same key the later
// one wins, a key without a value stands for itself, and an unknown escape such as \z gives the
// bare character. Two \U escapes that form a surrogate pair, \UD83D\UDE00, join into one
// character.
TEST(StringsTableTest, WellFormedTablesGiveTheirEntries) {
    using Entries = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Entries entries;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"comments only", bundleBytesOf("/* a\n b */ // c\n"), {}},
        {"entries and comments",
         bundleBytesOf("/* greeting */\n\"Hello\" = \"Hallo\";\n// next\n\"Bye\"=\"Tschüss\" ; \"Hello\" = \"Servus\";"),
         {{"Hello", "Servus"}, {"Bye", "Tschüss"}}},
        {"escapes", bundleBytesOf(R"("a" = "q\"uote\\ \'s\n\t\r";  "b" = "\U00e9\u20AC\UD83D\UDE00 \z";)"),
         {{"a", "q\"uote\\ 's\n\t\r"}, {"b", "é€😀 z"}}},
        {"unquoted and key only", bundleBytesOf("ok_1 = done.v2;\n\"Same\";"), {{"ok_1", "done.v2"}, {"Same", "Same"}}},
        {"a line break inside a value", bundleBytesOf("\"k\" = \"two\nlines\";"), {{"k", "two\nlines"}}},
        {"UTF-8 with a byte-order mark", [] { auto b = bundleBytesOf("\"k\" = \"v\";"); b.insert(b.begin(), {0xEF, 0xBB, 0xBF}); return b; }(),
         {{"k", "v"}}},
        {"UTF-16 little-endian", utf16(u"\"k\" = \"\u00e9\U0001F600\";", false), {{"k", "é😀"}}},
        {"UTF-16 big-endian", utf16(u"\"k\" = \"v\";", true), {{"k", "v"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto table = parseStringsTable(c.bytes, &error);
        // Stops here on failure, since the next line dereferences the table.
        ASSERT_TRUE(table) << error;
        EXPECT_EQ(*table, c.entries);
    }
}

TEST(StringsTableTest, MalformedTablesAreRefusedWithTheReasonAndLine) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string reason; // found in the error text
    };
    // One byte over the limit. Blanks alone would otherwise make a table without entries, so the
    // size is the one reason to refuse it.
    std::vector<std::uint8_t> oversized(kMaxStringsTableBytes + 1, ' ');
    // The byte cases each break one encoding rule: C3 opens a two-byte sequence that 28 cannot
    // continue, C0 AF is an overlong form of '/', three bytes after the UTF-16 mark leave half a
    // unit, and 3D D8 is the high surrogate D83D followed by a quote instead of a low one.
    const std::vector<Case> cases = {
        {"no semicolon", bundleBytesOf("\"a\" = \"b\"\n\"c\" = \"d\";"), "line 2: expected ';' after a value"},
        {"no equals sign", bundleBytesOf("\"a\" \"b\";"), "line 1: expected '=' or ';' after a key"},
        {"ends after the key", bundleBytesOf("\"a\" ="), "line 1: unexpected end of the table"},
        {"unterminated string", bundleBytesOf("\n\n\"a\" = \"b;\n"), "line 3: unterminated string"},
        {"unterminated comment", bundleBytesOf("\"a\" = \"b\";\n/* open"), "line 2: unterminated comment"},
        {"stray character", bundleBytesOf("\"a\" = \"b\";\n{"), "line 2: unexpected character '{'"},
        {"short \\U escape", bundleBytesOf(R"("a" = "\U12";)"), "four hexadecimal digits"},
        {"lone high surrogate", bundleBytesOf(R"("a" = "\UD83Dx";)"), "unpaired surrogate"},
        {"lone low surrogate", bundleBytesOf(R"("a" = "\UDE00";)"), "unpaired surrogate"},
        {"NUL escape", bundleBytesOf(R"("a" = "\U0000";)"), "\\U0000"},
        {"invalid UTF-8", {'"', 'a', '"', '=', '"', 0xC3, 0x28, '"', ';'}, "not valid UTF-8"},
        {"overlong UTF-8", {'"', 0xC0, 0xAF, '"', ';'}, "not valid UTF-8"},
        {"odd UTF-16", {0xFF, 0xFE, '"', 0, 'a'}, "not valid UTF-16"},
        {"UTF-16 lone surrogate", [] { auto b = utf16(u"\"a\" = \"", false); b.insert(b.end(), {0x3D, 0xD8, '"', 0}); return b; }(), "not valid UTF-16"},
        {"oversized", oversized, "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(parseStringsTable(c.bytes, &error));
        // The reason is searched for as a part of the message, so wording around it may change
        // without breaking the test.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Gives each test its own temporary folder to fill with localisations. The preferred languages are
// a static setting of Locale that would outlast a test, so TearDown clears the override, also
// after a failed assertion.
class BundleStringsTest : public ::testing::Test {
protected:
    void TearDown() override { Locale::setPreferredLanguagesForTesting(std::nullopt); }
    // Replaces the file if it exists. The stream is a temporary that closes at the end of the
    // statement, so the text is in the file before the next lookup reads it.
    void write(const std::string& relative, const std::string& text) {
        const std::filesystem::path file = std::filesystem::path(folder.path()) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    testing::TemporaryDirectory folder;
};

TEST_F(BundleStringsTest, LookupGoesThroughTheUsersLanguagesThenTheDevelopmentOneThenTheDefault) {
    write("en.lproj/Localizable.strings", "\"Hello\" = \"Hello!\";\n\"Only English\" = \"English text\";");
    write("de.lproj/Localizable.strings", "\"Hello\" = \"Hallo!\";");
    write("fr.lproj/Localizable.strings", "\"Hello\" = \"Bonjour!\"\n"); // no ';': not well formed
    write("pt_BR.lproj/Localizable.strings", "\"Hello\" = \"Olá!\";");
    write("Base.lproj/Localizable.strings", "\"Base only\" = \"from Base\";");
    write("Localizable.strings", "\"Unlocalised\" = \"from the folder\";");
    // Shares the key "Hello" with the Localizable tables but has another text, which shows which
    // table a lookup used.
    write("en.lproj/Errors.strings", "\"Hello\" = \"Error hello\";");
    auto bundle = Bundle::bundleWithPath(folder.path());
    ASSERT_TRUE(bundle);

    struct Case {
        std::vector<std::string> languages;
        std::string key, value, table;
        std::string text;
    };
    // "de-AT" has no folder of its own and falls back to "de", while "pt-BR" has to find the
    // folder spelled "pt_BR". From inside a localisation folder, "../en.lproj/Errors" would lead
    // to a table that exists and holds "Hello", so getting "x" shows that the path was not
    // followed.
    const std::vector<Case> cases = {
        {{"de"}, "Hello", "", "", "Hallo!"},
        {{"de-AT"}, "Hello", "", "", "Hallo!"},
        {{"pt-BR"}, "Hello", "", "", "Olá!"},
        {{"fr", "de"}, "Hello", "", "", "Hallo!"},         // the malformed French table holds nothing
        {{"fr"}, "Hello", "", "", "Hello!"},               // on to the development language
        {{"de"}, "Only English", "", "", "English text"},  // a key missing in German is taken from English
        {{}, "Base only", "", "", "from Base"},
        {{"de"}, "Unlocalised", "", "", "from the folder"},
        {{"de"}, "Missing", "Fallback", "", "Fallback"},
        {{"de"}, "Missing", "", "", "Missing"},           // no default: the key itself
        {{"en"}, "Hello", "", "Errors", "Error hello"},
        {{"en"}, "Hello", "x", "../en.lproj/Errors", "x"}, // a table is a name, not a path
        {{"en"}, "Hello", "", "Nonexistent", "Hello"},
    };
    for (const auto& c : cases) {
        // The first language is read only when there is one; the "Base only" case has an empty
        // list.
        SCOPED_TRACE(c.key + " in " + (c.languages.empty() ? "-" : c.languages[0]) + " table " + c.table);
        Locale::setPreferredLanguagesForTesting(c.languages);
        EXPECT_EQ(bundle->localizedStringForKeyValueTable(c.key, c.value, c.table), c.text);
    }

    // The development language from the bundle's information.
    Locale::setPreferredLanguagesForTesting(std::vector<std::string>{});
    // With no preferred languages set, German can come only from this entry. Under the earlier
    // development language the same key gave "Hello!".
    bundle->setInfoDictionary({{"CFBundleDevelopmentRegion", "de"}});
    EXPECT_EQ(bundle->localizedStringForKeyValueTable("Hello", ""), "Hallo!");

    // A table changed on disk is read again; one made unreadable counts as empty.
    write("de.lproj/Localizable.strings", "\"Hello\" = \"Guten Tag, du!\";");
    // This bundle has already read the German table, so a stale copy would show up as "Hallo!".
    EXPECT_EQ(bundle->localizedStringForKeyValueTable("Hello", ""), "Guten Tag, du!");
    write("de.lproj/Localizable.strings", "\"Hello\" = ");
    // English still holds "Hello!", but it is neither preferred nor the development language now,
    // so the lookup ends at the default "d".
    EXPECT_EQ(bundle->localizedStringForKeyValueTable("Hello", "d"), "d");
}

} // namespace
} // namespace platform
