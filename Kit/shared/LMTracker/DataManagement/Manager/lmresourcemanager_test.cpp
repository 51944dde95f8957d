// Offline bundles and archive extraction: a signed bundle installs once, an altered or unsigned one is refused
// with the old content kept, and hostile members write nothing outside; the small path helpers and unpacking.
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"

namespace {

namespace fs = std::filesystem;
using orvanta::lumora::testsupport::makeTar;
using orvanta::lumora::testsupport::TarMember;

std::string text(const std::string& path) { return lmtest::TestRoot::read(path); }

// Each test gets its own root folder, named after the test, and signs with the key that SetUp
// installs. The signature check of the installer has to accept that key before any good bundle
// here can install.
class LMResourceManagerTest : public ::testing::Test {
protected:
    void SetUp() override { m_key = &orvanta::lumora::testsupport::installTestContentKey(); }

    // A bundle of the payload members, signed and scrambled as the service makes them; flip alters one data byte.
    std::string writeBundle(const std::string& name, const std::vector<TarMember>& payloadMembers,
                            long flip = -1, bool emptySignature = false) {
        // The signature is taken over the plain payload and the XOR comes after it, so the
        // installer has to unscramble before it can verify. Signing the scrambled bytes instead
        // would make the good bundles here fail.
        auto payload = makeTar(payloadMembers);
        auto signature = m_key->sign(payload.data(), payload.size());
        auto data = payload;
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] ^= signature[i % signature.size()];
        // XOR with 1 changes the chosen byte whatever its value, so the altered bundle differs
        // from the signed one in exactly one bit. The default of -1 alters nothing; any other
        // index must lie below the payload's size.
        if (flip >= 0)
            data[static_cast<std::size_t>(flip)] ^= 0x01;
        // Only the stored signature is left empty: the data is still scrambled with the real one.
        std::string signatureText = emptySignature ? "" : std::string(signature.begin(), signature.end());
        auto bundle = makeTar({TarMember("signature", signatureText), TarMember("data", std::string(data.begin(), data.end()))});
        std::string path = (m_root.path() / name).string();
        // An EXPECT because the ASSERT macros return from the function without a value, which one
        // returning a string cannot do.
        EXPECT_TRUE(platform::writeFileAtomically(path, bundle, 0644));
        return path;
    }
    std::string offline(const std::string& name) const { return LMResourceManager::offlineResourceDir() + "/" + name; }

    // Initialised when the fixture is constructed, which googletest does once per test with that
    // test already current, so current_test_info is not null here.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    const orvanta::lumora::testsupport::SigningKey* m_key = nullptr;
};

// The type '5' is tar's mark for a folder. It comes before the file inside it, so this content
// also covers an explicit folder entry.
const std::vector<TarMember> kFirstContent = {
    TarMember("data.json", R"({"nimbos":[]})"),
    TarMember("overlay-data/", "", '5'),
    TarMember("overlay-data/aug-1", "first"),
};

TEST_F(LMResourceManagerTest, ASignedBundleInstallsOnceAndAnAlteredOneKeepsTheOldContent) {
    std::string first = writeBundle("first.bundle", kFirstContent);
    LMResourceManager::insertOfflineResourcesFromFile(first);
    EXPECT_EQ(text(offline("overlay-data/aug-1")), "first");
    EXPECT_EQ(LMResourceManager::offlineJSONURL(), offline("data.json"));
    EXPECT_EQ(LMResourceManager::dataURLForAugmentation("aug-1"), offline("overlay-data/aug-1"));
    EXPECT_TRUE(fs::is_regular_file(LMResourceManager::keyPath()));
    EXPECT_FALSE(fs::exists(offline("temp")));

    // The same bundle again is not extracted again.
    ASSERT_TRUE(platform::writeFileAtomically(offline("overlay-data/aug-1"), {'x'}, 0644));
    // The file was overwritten with "x" as a probe: a second extraction would bring back "first",
    // so finding "x" afterwards shows that the installed bundle was recognised and left alone.
    LMResourceManager::insertOfflineResourcesFromFile(first);
    EXPECT_EQ(text(offline("overlay-data/aug-1")), "x");

    // One altered byte anywhere in the data, and an empty signature, are refused; what was there stays.
    std::vector<TarMember> second = {TarMember("overlay-data/aug-1", "second"), TarMember("data.json", "{}")};
    // Tar works in blocks of 512 bytes. Byte 0 is in the first member's header, and byte 700 is
    // 188 bytes into its data block, past the six letters of "second" and so in the padding.
    // Extraction alone would not notice that second change; the signature has to.
    for (long flip : {0L, 700L}) {
        std::string altered = writeBundle("altered.bundle", second, flip);
        try {
            LMResourceManager::insertOfflineResourcesFromFile(altered);
            ADD_FAILURE() << "altered byte " << flip << " was accepted";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "Invalid offline bundle");
        }
    }
    // An empty signature gives no length to take the index modulo of, so it has to end in the
    // exception and not in an attempt to unscramble.
    std::string unsigned_ = writeBundle("unsigned.bundle", second, -1, true);
    EXPECT_THROW(LMResourceManager::insertOfflineResourcesFromFile(unsigned_), platform::Exception);
    // The probe "x" and the first data.json are both still there, so none of the three refused
    // bundles replaced even one of the files they name.
    EXPECT_EQ(text(offline("overlay-data/aug-1")), "x");
    EXPECT_EQ(text(offline("data.json")), R"({"nimbos":[]})");

    // A good second bundle replaces what it names.
    LMResourceManager::insertOfflineResourcesFromFile(writeBundle("second.bundle", second));
    EXPECT_EQ(text(offline("overlay-data/aug-1")), "second");
    // The second bundle brought a data.json of its own, so the missing path below is due to this
    // removal.
    LMResourceManager::removeOfflineJSONFile();
    EXPECT_FALSE(LMResourceManager::offlineJSONURL().has_value());
}

TEST_F(LMResourceManagerTest, HostileMembersWriteNothingOutside) {
    // Good content goes in first, so that each refusal below has something to preserve.
    LMResourceManager::insertOfflineResourcesFromFile(writeBundle("first.bundle", kFirstContent));
    const fs::path outside = m_root.path() / "outside";
    fs::create_directories(outside);
    struct Case {
        std::string label;
        std::vector<TarMember> members;
    };
    // The payloads are correctly signed, so only the check of the members can refuse them.
    // "parent" puts a harmless member first, to show that a late refusal also takes back what came
    // before it. "a/../../x" starts inside the folder but reduces to "../x". The link case would
    // reach the outside folder through a name that itself looks plain.
    std::vector<Case> cases = {
        {"parent", {TarMember("ok", "1"), TarMember("../x", "evil")}},
        {"deep parent", {TarMember("a/../../x", "evil")}},
        {"absolute", {TarMember("/etc/x", "evil")}},
        {"absolute into root", {TarMember((outside / "x").string(), "evil")}},
        {"symlink then through it", {TarMember("link", "", '2', outside.string()), TarMember("link/x", "evil")}},
        {"hard link", {TarMember("hard", "", '1', (outside / "victim").string())}},
        {"device", {TarMember("dev", "", '3')}},
    };
    for (const auto& c : cases) {
        std::string bundle = writeBundle("hostile.bundle", c.members);
        EXPECT_THROW(LMResourceManager::insertOfflineResourcesFromFile(bundle), platform::Exception) << c.label;
        EXPECT_TRUE(fs::is_empty(outside)) << c.label;
        EXPECT_FALSE(fs::exists(fs::path(LMResourceManager::appSupportDir()) / "x")) << c.label;
        // "ok" is acceptable by itself; it must be missing because the member after it was
        // refused.
        EXPECT_FALSE(fs::exists(offline("ok"))) << c.label;
        EXPECT_FALSE(fs::exists(offline("link"))) << c.label;
        EXPECT_EQ(text(offline("overlay-data/aug-1")), "first") << c.label;
    }
    EXPECT_FALSE(fs::exists("/etc/x"));

    // The bundle's own other members are never written, whatever their names.
    auto payload = makeTar(kFirstContent);
    // Scrambled by hand because writeBundle can only make a bundle with the two expected outer
    // members.
    auto signature = m_key->sign(payload.data(), payload.size());
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] ^= signature[i % signature.size()];
    // The odd members stand before and between the two real ones, so the reader has to pass over
    // them to reach "data". The payload is valid, so this call must return without throwing.
    auto bundle = makeTar({TarMember("../x", "evil"), TarMember("signature", std::string(signature.begin(), signature.end())),
                           TarMember("link", "", '2', outside.string()),
                           TarMember("data", std::string(payload.begin(), payload.end()))});
    std::string path = (m_root.path() / "outer.bundle").string();
    ASSERT_TRUE(platform::writeFileAtomically(path, bundle, 0644));
    LMResourceManager::insertOfflineResourcesFromFile(path);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(fs::path(LMResourceManager::appSupportDir()) / "x"));

    // Ids that are not plain names never become paths.
    for (const char* id : {"../LumoraKit Offline/data.json", "", "/etc/passwd", ".."})
        EXPECT_FALSE(LMResourceManager::dataURLForAugmentation(id).has_value()) << id;
}

TEST_F(LMResourceManagerTest, UnreadableBundlesChangeNothing) {
    // Each answers NO with its reason, for the kit to pass on to the host.
    std::string why;
    // A bundle that cannot be read gives false and a reason, unlike one that fails verification,
    // which throws.
    EXPECT_FALSE(LMResourceManager::insertOfflineResourcesFromFile((m_root.path() / "missing.bundle").string(), &why));
    EXPECT_EQ(why, "it cannot be opened");
    std::string garbage = (m_root.path() / "garbage.bundle").string();
    // A thousand letters "A" do not form a tar header, so the file opens but cannot be read as an
    // archive. Only the presence of a reason is checked, not its wording.
    ASSERT_TRUE(platform::writeFileAtomically(garbage, std::vector<std::uint8_t>(1000, 0x41), 0644));
    EXPECT_FALSE(LMResourceManager::insertOfflineResourcesFromFile(garbage, &why));
    EXPECT_FALSE(why.empty());
    std::string noData = (m_root.path() / "nodata.bundle").string();
    ASSERT_TRUE(platform::writeFileAtomically(noData, makeTar({TarMember("signature", "abc")}), 0644));
    EXPECT_FALSE(LMResourceManager::insertOfflineResourcesFromFile(noData, &why));
    EXPECT_EQ(why, "it holds no data");
    // None of the three calls may create even the empty offline folder.
    EXPECT_FALSE(fs::exists(LMResourceManager::offlineResourceDir()));
}

// An old-GNU sparse member: the stored data (regions at the given offsets, in order) and the size it stands for.
std::vector<std::uint8_t> gnuSparseMember(const std::string& name, std::int64_t realSize,
                                          const std::vector<std::pair<std::int64_t, std::string>>& regions) {
    std::string stored;
    for (const auto& region : regions)
        stored += region.second;
    // Type 'S' is GNU tar's mark for a sparse file. The member's content is only the stored
    // regions, while its full size goes into a separate field further down.
    TarMember member(name, stored, 'S');
    auto header = orvanta::lumora::testsupport::makeTarHeader(member);
    auto put = [&](std::size_t at, const std::string& bytes) { std::copy(bytes.begin(), bytes.end(), header.begin() + long(at)); };
    // Tar writes numbers as octal text: eleven digits and a closing NUL fill a field of 12 bytes,
    // so 8192 becomes 00000020000. Values must stay below 8 GiB to fit the eleven digits.
    auto octal = [](std::int64_t value) {
        char text[13];
        std::snprintf(text, sizeof text, "%011llo", static_cast<long long>(value));
        return std::string(text, 12);
    };
    // GNU's magic is "ustar", two spaces and a NUL. The explicit length of 8 keeps that NUL, which
    // a plain C string conversion would drop.
    put(257, std::string("ustar  \0", 8));
    // The sparse map starts at byte 386 and has room for four entries of 24 bytes, ending at 482.
    // One entry is needed for the closing size, so at most three regions fit.
    std::size_t at = 386;
    for (const auto& region : regions) {
        put(at, octal(region.first));
        put(at + 12, octal(std::int64_t(region.second.size())));
        at += 24;
    }
    // The map ends with the size itself, which keeps a trailing hole.
    put(at, octal(realSize));
    put(at + 12, octal(0));
    // The full size once more, in the header's own field for it, directly after the map and its
    // one-byte continuation flag.
    put(483, octal(realSize));
    // The edits above made the earlier checksum stale. Tar defines the sum with the checksum field
    // itself read as eight spaces, so they must be in place before the bytes are added up.
    std::fill(header.begin() + 148, header.begin() + 156, ' ');
    unsigned sum = 0;
    for (auto byte : header)
        sum += byte;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    // Six octal digits and a NUL are copied; the eighth byte keeps its space, the usual form of
    // this field. The largest possible sum, 512 times 255, still fits six digits.
    put(148, std::string(checksum, 7));
    std::vector<std::uint8_t> out = header;
    out.insert(out.end(), stored.begin(), stored.end());
    // Rounds up to whole blocks: a header with 600 stored bytes, 1112 together, would grow to
    // 1536, while a header alone stays at 512.
    out.resize((out.size() + 511) / 512 * 512, 0);
    return out;
}

// A sparse member's holes, a trailing one included, come out as zeros up to its listed size: never a shorter
// file reported as extracted.
TEST_F(LMResourceManagerTest, SparseMembersAreWrittenToTheirFullSize) {
    const std::int64_t mebibyte = 1 << 20;
    // With no regions the whole file is one hole: a single header block in the archive stands for
    // a mebibyte of zeros.
    std::vector<std::uint8_t> archive = gnuSparseMember("zeros.bin", mebibyte, {});
    auto tail = gnuSparseMember("tail.bin", mebibyte + 4096, {{0, std::string(512, 'q')}, {8192, std::string(512, 'r')}});
    archive.insert(archive.end(), tail.begin(), tail.end());
    // Two zero blocks end a tar archive; they come after the last member, not after each one.
    archive.resize(archive.size() + 1024, 0);
    const std::string target = (m_root.path() / "sparse").string();
    std::string reason;
    ASSERT_TRUE(LMResourceManager::extractTarDataIntoDirectory(archive, target, &reason)) << reason;
    const std::string zeros = text(target + "/zeros.bin");
    EXPECT_EQ(zeros.size(), std::size_t(mebibyte));
    EXPECT_EQ(zeros.find_first_not_of('\0'), std::string::npos);
    const std::string tailText = text(target + "/tail.bin");
    // An ASSERT because the substr calls below throw when they start past the end of a shorter
    // string.
    ASSERT_EQ(tailText.size(), std::size_t(mebibyte + 4096));
    EXPECT_EQ(tailText.substr(0, 512), std::string(512, 'q'));
    // The hole between the regions runs from 512 to 8191, which makes 7680 zero bytes.
    EXPECT_EQ(tailText.substr(512, 8192 - 512), std::string(8192 - 512, '\0'));
    EXPECT_EQ(tailText.substr(8192, 512), std::string(512, 'r'));
    EXPECT_EQ(tailText.find_first_not_of('\0', 8192 + 512), std::string::npos);
}

// A bundle whose member announces more than the file still holds (cut short, or sparse) is refused before anything
// of the announced size is made: reading it costs what the file holds, not what it claims.
TEST_F(LMResourceManagerTest, BundleMembersLargerThanTheFileAreRefusedWithoutTheirSizeInMemory) {
    LMResourceManager::insertOfflineResourcesFromFile(writeBundle("first.bundle", kFirstContent));
    TarMember cut("data", "");
    // Sixteen bytes below the limit of 1 GiB, so the size limit alone does not turn it away even
    // with the four signature bytes added. The member has no content at all behind this claim.
    cut.declaredSize = (std::int64_t(1) << 30) - 16;
    auto cutBundle = makeTar({TarMember("signature", "sigs"), cut});
    auto sparseBundle = makeTar({TarMember("signature", "sigs")});
    sparseBundle.resize(sparseBundle.size() - 1024); // its end blocks go after the sparse member
    // 1000 MiB is also below the limit, and here the header is complete and valid: the size is
    // pure hole, with nothing stored.
    auto sparse = gnuSparseMember("data", std::int64_t(1000) << 20, {});
    sparseBundle.insert(sparseBundle.end(), sparse.begin(), sparse.end());
    sparseBundle.resize(sparseBundle.size() + 1024, 0);
    for (const auto& [label, bundle] : {std::pair<const char*, std::vector<std::uint8_t>>{"cut short", cutBundle},
                                        {"sparse", sparseBundle}}) {
        const std::string path = (m_root.path() / "large.bundle").string();
        ASSERT_TRUE(platform::writeFileAtomically(path, bundle, 0644));
        rusage before{};
        // The peak is a high-water mark for the whole process, so it is read again before each
        // bundle and only the growth is compared.
        getrusage(RUSAGE_SELF, &before);
        // Such bundles count as unreadable, not as wrongly signed, so the call answers without an
        // exception.
        EXPECT_NO_THROW(LMResourceManager::insertOfflineResourcesFromFile(path)) << label;
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // On Linux the peak is given in KiB, so the bound is 256 MiB, about a quarter of what
        // either member claims.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << label << ": peak resident grew by KiB";
        EXPECT_EQ(text(offline("overlay-data/aug-1")), "first") << label;
    }
}

TEST_F(LMResourceManagerTest, ArchivesOverTheMemberLimitAreRefusedWhole) {
    std::vector<TarMember> many;
    // Names run from f0 to f10000, one member more than the limit allows.
    for (int i = 0; i < 10001; ++i)
        many.emplace_back("f" + std::to_string(i), "");
    auto data = makeTar(many);
    std::string reason;
    std::string target = (m_root.path() / "many").string();
    EXPECT_FALSE(LMResourceManager::extractTarDataIntoDirectory(data, target, &reason));
    EXPECT_EQ(reason, "more than 10000 members");
    // The refusal comes only at the last member, yet not even the target folder may remain.
    EXPECT_FALSE(fs::exists(target));
    // Without f10000 there are exactly 10000 members, which is still allowed; f9999 is then the
    // last one.
    many.pop_back();
    EXPECT_TRUE(LMResourceManager::extractTarDataIntoDirectory(makeTar(many), target));
    EXPECT_TRUE(fs::exists(fs::path(target) / "f9999"));
}

TEST_F(LMResourceManagerTest, ResourcesUnpackOnceForTheirCheckString) {
    auto& options = LMGlobalOptions::sharedOptions();
    options.setShouldUnpackResources(false);
    // With unpacking switched off the resources count as unpacked although the folder does not
    // exist, and the call below has nothing to do.
    EXPECT_TRUE(LMResourceManager::hasUnpackedResources());
    LMResourceManager::unpackResources();
    EXPECT_FALSE(fs::exists(LMResourceManager::resourceDir()));

    options.setShouldUnpackResources(true);
    auto archive = makeTar({TarMember("LumoraKit Resources.bundle/strings.txt", "hello")});
    options.setResourcesData(std::make_shared<const LMBytes>(archive.begin(), archive.end()));
    // The check string is a marker that is stored beside the resources. It need not be the
    // archive's digest: "v1" is accepted here.
    options.setResourcesMD5(std::string("v1"));
    EXPECT_FALSE(LMResourceManager::hasUnpackedResources());
    LMResourceManager::unpackResources();
    EXPECT_TRUE(LMResourceManager::hasUnpackedResources());
    EXPECT_EQ(text(LMResourceManager::bundlePath() + "/strings.txt"), "hello");
    EXPECT_EQ(text(LMResourceManager::md5Path()), "v1");
    // The options are shared by the whole process, so they are put back for the tests that follow.
    options.setShouldUnpackResources(false);
    options.setResourcesData(nullptr);
    options.setResourcesMD5(std::nullopt);
}

TEST(LMResourceManagerPathsTest, RelativePathsDeviceNamesAndOverrides) {
    struct Relative {
        const char* path;
        const char* base;
        const char* expected;
    } relatives[] = {
        {"/a/b/c/img.png", "/a/b/d", "../c/img.png"},
        {"/a/b/d", "/a/b/d", ""},
        {"/a/x.png", "/a/b/c", "../../x.png"},
    };
    // Shared leading folders are dropped, then each remaining folder of the base becomes "..". For
    // "/a/x.png" from "/a/b/c" only "/a" is shared, and b and c give "../../x.png". Equal paths
    // give an empty string.
    for (const auto& r : relatives)
        EXPECT_EQ(LMResourceManager::stringForPathRelativeToPath(r.path, r.base), r.expected) << r.path;

    struct Device {
        const char* name;
        int idiom;
        const char* expected;
    } devices[] = {{"button.png", 1, "button-iPad.png"}, {"button", 1, "button-iPad"}, {"button.png", 0, "button.png"}};
    for (const auto& d : devices)
        EXPECT_EQ(LMResourceManager::deviceSpecificResourceIPadSuffix(d.name, "-iPad", d.idiom), d.expected);

    EXPECT_FALSE(LMResourceManager::getStringOverride("title").has_value());
    LMResourceManager::setStringOverrides(std::map<std::string, std::string>{{"title", "Hello"}});
    EXPECT_EQ(LMResourceManager::getStringOverride("title"), "Hello");
    // A key missing from an installed map gives no value, the same answer as having no map.
    EXPECT_FALSE(LMResourceManager::getStringOverride("other").has_value());
    // The overrides are static state and outlive this test, so they are cleared.
    LMResourceManager::setStringOverrides(std::nullopt);
}

} // namespace

namespace {

// Images come from the unpacked bundle, or from the application's own bundle when the kit is told to use it; both
// through the one loader that reads names relative to the application's resources.
TEST_F(LMResourceManagerTest, ImagesComeFromTheBundleInUse) {
    const std::string appResources = (m_root.path() / "Application").string();
    fs::create_directories(appResources + "/LumoraKit Resources.bundle");
    // The main bundle is one object for the process; its path is kept so that it can be put back
    // at the end.
    const std::string previousResources = platform::Bundle::mainBundle().resourcePath();
    platform::Bundle::mainBundle().setResourcePath(appResources);
    // The lambda returns nothing, which the ASSERT inside needs; a failure there leaves only the
    // lambda, not the test.
    auto writeImage = [](const std::string& path, int width) {
        fs::create_directories(fs::path(path).parent_path());
        auto image = platform::ui::Image::create(width, 4, platform::ui::Image::Format::Premultiplied);
        ASSERT_TRUE(image->writePNG(path));
    };
    // The same names in both places, told apart by their width.
    writeImage(LMResourceManager::bundlePath() + "/button.png", 10);
    writeImage(LMResourceManager::bundlePath() + "/button~ipad.png", 11);
    // The application's copy gets no tablet variant, which the cases below rely on.
    writeImage(appResources + "/LumoraKit Resources.bundle/button.png", 20);

    struct Case {
        std::string name;
        bool mainBundle;
        int idiom;
        int width; // 0: no image
    };
    // The width tells which file was loaded. A tablet name asked of the application's bundle gives
    // no image: there is no fallback to the plain name or to the unpacked bundle. The ending
    // ".png" may be given or left out, and an empty name gives nothing.
    const Case cases[] = {
        {"button", false, 0, 10}, {"button.png", false, 0, 10}, {"button", false, 1, 11}, {"missing", false, 0, 0},
        {"button", true, 0, 20},  {"button", true, 1, 0},       {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.mainBundle ? " from the application" : " from the unpacked bundle") + " idiom " +
                     std::to_string(c.idiom));
        // This switch changes what bundlePath answers, so the checks below follow the bundle of
        // the current case.
        LMGlobalOptions::sharedOptions().setUseMainBundle(c.mainBundle);
        auto image = c.idiom ? LMResourceManager::imageNamedIPadSuffix(c.name, "~ipad", c.idiom)
                             : LMResourceManager::imageNamed(c.name);
        EXPECT_EQ(image ? image->pixelWidth() : 0, c.width);
        auto bundle = LMResourceManager::resourceBundle();
        ASSERT_NE(bundle, nullptr);
        EXPECT_EQ(bundle->bundlePath(), LMResourceManager::bundlePath());
        EXPECT_EQ(bundle->pathForResourceOfType("button", "png").has_value(), true);
    }
    // Switched back before the removal below, where bundlePath has to mean the unpacked folder and
    // not the application's copy.
    LMGlobalOptions::sharedOptions().setUseMainBundle(false);
    platform::Bundle::mainBundle().setResourcePath(previousResources);
    // No bundle while nothing is unpacked.
    fs::remove_all(LMResourceManager::bundlePath());
    EXPECT_EQ(LMResourceManager::resourceBundle(), nullptr);
}

} // namespace
