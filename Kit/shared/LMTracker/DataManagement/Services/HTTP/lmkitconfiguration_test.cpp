// The kit's configuration file: read when only its owner can read it and it names all three values.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmkitconfiguration.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

// Gives each case its own file and mode, then compares only whether a configuration came back. The
// refused modes use the same text as the accepted case, so nothing but the permission bits can
// cause their refusal.
TEST(LMKitConfiguration, ReadsOnlyAPrivateCompleteFile) {
    platform::testing::TemporaryDirectory folder;
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        bool read;
    };
    // The password is a distinctive text so that the check on error messages below can search for
    // it.
    const std::string good = R"({"domain":"lumora.test","clientId":"kit","clientPassword":"s3cret"})";
    const std::vector<Case> cases = {
        {"private and complete", good, 0600, true},
        {"readable by the group", good, 0640, false},
        {"readable by everyone", good, 0644, false},
        {"no password", R"({"domain":"lumora.test","clientId":"kit"})", 0600, false},
        {"password not text", R"({"domain":"lumora.test","clientId":"kit","clientPassword":1})", 0600, false},
        {"domain with a path", R"({"domain":"lumora.test/x","clientId":"kit","clientPassword":"p"})", 0600, false},
        {"not JSON", "domain=lumora.test", 0600, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = folder / ("config" + std::to_string(i++) + ".json");
        // The file is written private first; chmod then sets the case's mode exactly, since it is
        // not filtered by the umask as a creation mode is.
        platform::writeFileAtomically(path, std::vector<std::uint8_t>(c.text.begin(), c.text.end()), 0600);
        ::chmod(path.c_str(), c.mode);
        platform::Error error;
        auto configuration = LMKitConfiguration::readFromFile(path, &error);
        EXPECT_EQ(configuration.has_value(), c.read) << c.what;
        if (configuration) {
            EXPECT_EQ(configuration->domain, "lumora.test");
            EXPECT_EQ(configuration->clientId, "kit");
            EXPECT_EQ(configuration->clientPassword, "s3cret");
        } else {
            EXPECT_FALSE(error.localizedDescription().empty());
            // Matters for the two cases refused by mode, whose files do contain this password: the
            // message may name the path but not the contents.
            EXPECT_EQ(error.localizedDescription().find("s3cret"), std::string::npos);
        }
    }
    // Covers a path that was never written, and the call that leaves out the error argument.
    EXPECT_FALSE(LMKitConfiguration::readFromFile(folder / "missing.json"));
}

} // namespace
