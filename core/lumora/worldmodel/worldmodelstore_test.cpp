/*
 * Runs the store against real files in a temporary directory, with a fake recognition database
 * that counts registrations and a resource store that can be told to fail. The fixture signs
 * whatever bytes a test adds, so signature failures appear only where a test passes a wrong or
 * empty signature itself. After each step the tests compare three views: the model returned by
 * get, the live count in the fake and the files on disk. Building a second store over the same
 * directory checks what survives a restart.
 */
#include "core/lumora/worldmodel/worldmodelstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/filesizelimit.h"
#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/serialisedrecords.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Bytes starting with "ok" make a model; "e<n>" a creation failure of kind n.
class FakeRecognition : public ModelRecognition {
public:
    // The first byte picks the outcome: 'o' with at least two bytes succeeds, 'e' throws the kind
    // given by the next digit, and anything else is a missing header. For "e3", '3' - '0' gives 3,
    // which the placeholder test expects to be OldVersion, so reordering that enum changes what
    // these strings mean.
    std::shared_ptr<const vision::tracking::VisualTrackingModel>
    createModel(const uint8_t* data, uint32_t size,
                const std::shared_ptr<vision::tracking::ModelMetaData>& metaData) override {
        if (size >= 2 && data[0] == 'e')
            throw ModelCreationError(ModelCreationFailure(data[1] - '0'), "cannot");
        if (size < 2 || data[0] != 'o')
            throw ModelCreationError(ModelCreationFailure::InvalidHeader, "no header");
        return std::make_shared<vision::tracking::VisualTrackingModel>(metaData);
    }
    // The store passes its location flag as the second argument; adding the bool counts 1 for a
    // located model and 0 otherwise.
    std::shared_ptr<RecognitionLookup> add(const std::shared_ptr<const vision::tracking::VisualTrackingModel>&,
                                           bool nonDatabase) override {
        ++live;
        nonDatabaseAdds += nonDatabase;
        return std::make_shared<RecognitionLookup>();
    }
    void removeModel(const std::shared_ptr<RecognitionLookup>&) override { --live; }

    // Adds minus removes, so a store that forgets to release a replaced model shows up as 2 where
    // a test expects 1.
    int live = 0;
    int nonDatabaseAdds = 0;
};

// A resource store whose group replacement fails on demand.
class FlakyResources : public FileResourceStore {
public:
    using FileResourceStore::FileResourceStore;
    // Throws before the base class runs, so the group already on disk is left as it was.
    void replaceGroup(const std::string& group, const std::vector<std::pair<int, ItemWriter>>& items) override {
        if (failing)
            throw std::runtime_error("disk full");
        FileResourceStore::replaceGroup(group, items);
    }
    bool failing = false;
};

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Members are initialised in order: the signing key is installed before a store can verify
// anything, and the directory exists before the resource store is given a path inside it.
// Destruction runs the other way round.
struct WorldModelFixture {
    const SigningKey& key = installTestContentKey();
    TempDirectory disk;
    std::shared_ptr<FlakyResources> resources =
        std::make_shared<FlakyResources>(disk / "worldmodels", worldModelItemSuffixes());
    std::shared_ptr<FakeRecognition> recognition = std::make_shared<FakeRecognition>();

    // Signs exactly the bytes it adds, so the signature check passes and the outcome depends on
    // id, revision and content. The metadata carries no location.
    void add(WorldModelStore& store, const std::string& id, const std::string& revision, const std::string& data) {
        const auto b = bytes(data);
        store.add(b.data(), uint32_t(b.size()), key.signBase64(b), WorldModelMetaData(id, revision));
    }
};

TEST(WorldModelStore, FactoryFailuresBecomePlaceholders) {
    WorldModelFixture f;
    WorldModelStore store(f.resources, f.recognition, false);
    f.add(store, "ok", "1", "ok-model");
    f.add(store, "invalid-header", "1", "e0");
    f.add(store, "unknown-type", "1", "e1");
    f.add(store, "invalid-training", "1", "e2");
    f.add(store, "old", "1", "e3");
    f.add(store, "new", "1", "e4");
    EXPECT_TRUE(std::dynamic_pointer_cast<WorldModelVisualTracking>(store.get("ok")));
    EXPECT_TRUE(std::dynamic_pointer_cast<WorldModelMissingHeader>(store.get("invalid-header")));
    EXPECT_TRUE(std::dynamic_pointer_cast<WorldModelUnknown>(store.get("unknown-type")));
    EXPECT_TRUE(std::dynamic_pointer_cast<WorldModelBadSerialization>(store.get("invalid-training")));
    EXPECT_TRUE(std::dynamic_pointer_cast<WorldModelOldVersion>(store.get("old")));
    EXPECT_TRUE(std::dynamic_pointer_cast<WorldModelNewVersion>(store.get("new")));
    // Six models were added but only "ok" was registered; the five placeholders never reach the
    // database.
    EXPECT_EQ(f.recognition->live, 1);

    struct Ids : WorldModelStore::IterationCallback {
        std::vector<std::string> ids;
        void operator()(const std::shared_ptr<WorldModel>& m) override { ids.push_back(m->getWorldId()); }
    } visited;
    store.iterate(visited);
    // The map's string order, not the order of adding: "ok" comes before "old" because 'k' sorts
    // before 'l'.
    EXPECT_EQ(visited.ids,
              (std::vector<std::string>{"invalid-header", "invalid-training", "new", "ok", "old", "unknown-type"}));
}

TEST(WorldModelStore, RevisionsSignaturesAndFailedWrites) {
    WorldModelFixture f;
    WorldModelStore store(f.resources, f.recognition, false);
    // Location is set by hand because the fixture's add cannot do it; it is what makes the store
    // pass true as the second argument of the database's add.
    WorldModelMetaData located("w", "5");
    located.setLocation(51.5, -0.1);
    const auto model = bytes("ok-5");
    store.add(model.data(), uint32_t(model.size()), f.key.signBase64(model), located);
    EXPECT_EQ(f.recognition->nonDatabaseAdds, 1);

    LogCapture log;
    f.add(store, "w", "5", "ok-other"); // same revision
    f.add(store, "w", "4", "ok-older");
    EXPECT_EQ(store.get("w")->getRevisionId(), "5");
    // One log record for each ignored add. Both return before the signature is checked, so no
    // validation line is logged.
    EXPECT_EQ(log.records().size(), 2u);

    // A bad signature, an empty one, or a failed write keep the model in use.
    const auto newer = bytes("ok-6");
    // The signature belongs to "ok-5" while the bytes are "ok-6", so it is well formed but does
    // not match.
    EXPECT_THROW(store.add(newer.data(), uint32_t(newer.size()), f.key.signBase64(model), WorldModelMetaData("w", "6")),
                 std::runtime_error);
    EXPECT_THROW(store.add(newer.data(), uint32_t(newer.size()), "", WorldModelMetaData("w", "6")), std::runtime_error);
    f.resources->failing = true;
    // This signature is valid, so the add gets as far as the write. The failure is only logged,
    // which is why no exception is expected here.
    f.add(store, "w", "6", "ok-6");
    f.resources->failing = false;
    EXPECT_EQ(store.get("w")->getRevisionId(), "5");
    EXPECT_EQ(f.recognition->live, 1);
    // Validly signed, so it is the id check alone that throws.
    EXPECT_THROW(f.add(store, "../w", "1", "ok"), std::invalid_argument);

    // The same revision that just failed is accepted now, because the failed attempts left
    // revision 5 in the map.
    f.add(store, "w", "6", "ok-6");
    EXPECT_EQ(store.get("w")->getRevisionId(), "6");
    // Registering revision 6 raised the count to 2, and releasing revision 5 brought it back to 1.
    EXPECT_EQ(f.recognition->live, 1);
    // The metadata is replaced along with the model, so the location set for revision 5 does not
    // carry over.
    EXPECT_FALSE(store.get("w")->isLocationAvailable());

    store.remove("w");
    EXPECT_FALSE(store.get("w"));
    EXPECT_EQ(f.recognition->live, 0);
    EXPECT_FALSE(fs::exists(f.disk / "worldmodels/w"));
}

TEST(WorldModelStore, LoadingVerifiesAndSkipsBadGroups) {
    WorldModelFixture f;
    {
        WorldModelStore store(f.resources, f.recognition, false);
        f.add(store, "a", "1", "ok-a");
        f.add(store, "b", "1", "ok-b");
        f.add(store, "c", "1", "ok-c");
    }
    // The first store is gone by now, so the files can be damaged without a live store holding the
    // models in memory.
    fs::remove(f.disk / "worldmodels/b/b.sig");
    // Model and signature of "c" still match each other; only the world id differs from the group
    // name, so this reaches the id check and not the signature check.
    fs::copy_file(f.disk / "worldmodels/a/a.meta", f.disk / "worldmodels/c/c.meta",
                  fs::copy_options::overwrite_existing); // names world "a" in group "c"
    LogCapture log;
    // A fresh fake starts at 0, so its count covers the reload alone.
    auto recognition = std::make_shared<FakeRecognition>();
    WorldModelStore store(f.resources, recognition, false);
    EXPECT_TRUE(store.get("a"));
    EXPECT_FALSE(store.get("b"));
    EXPECT_FALSE(store.get("c"));
    EXPECT_TRUE(log.contains("Error recreating WorldModel b from disk: Resource item does not exist in group: b"));
    EXPECT_TRUE(log.contains("Error recreating WorldModel c from disk"));
    EXPECT_TRUE(log.contains("Loaded world models from disk: 1"));
    // Skipping a group does not delete it: the model file of "b" is still there.
    EXPECT_TRUE(fs::exists(f.disk / "worldmodels/b/b"));
    EXPECT_EQ(recognition->live, 1);

    WorldModelStore cleared(f.resources, std::make_shared<FakeRecognition>(), true);
    EXPECT_TRUE(fs::is_empty(f.disk / "worldmodels"));
}

// A model update whose group write fails at any byte keeps the stored
// revision, on disk and in use; no staging directory is left.
TEST(WorldModelStore, AnUpdateFailingAtEveryOffsetKeepsTheModelInUse) {
    WorldModelFixture f;
    const std::vector<uint8_t> newer = bytes("ok-" + std::string(60, 'n'));
    const std::string signature = f.key.signBase64(newer);
    const WorldModelMetaData metaData("w", "2");
    std::ostringstream meta;
    saveWorldModelMetaData(metaData, meta);
    // The limit applies to each file separately, so the write succeeds once the largest of the
    // three items fits, not their sum.
    const size_t largest = std::max({newer.size(), signature.size(), meta.str().size()});
    // The bound is inclusive because offset == largest is the one pass in which the update
    // succeeds; each smaller offset must fail.
    for (size_t offset = 0; offset <= largest; ++offset) {
        // Each pass starts from an empty directory, so the outcome of one offset cannot affect the
        // next.
        fs::remove_all(f.disk / "worldmodels");
        f.resources = std::make_shared<FlakyResources>(f.disk / "worldmodels", worldModelItemSuffixes());
        auto recognition = std::make_shared<FakeRecognition>();
        bool updated = false;
        {
            WorldModelStore store(f.resources, recognition, false);
            f.add(store, "w", "1", "ok-old");
            {
                // Scoped to the single add, so revision 1 is written before the limit applies and
                // later file work is not held to it.
                FileSizeLimit limit(offset);
                store.add(newer.data(), uint32_t(newer.size()), signature, metaData);
            }
            updated = store.get("w")->getRevisionId() == "2";
            // Holds either way: a failed write returns before the new model is created, and a
            // successful one releases the old model.
            EXPECT_EQ(recognition->live, 1) << offset;
        }
        EXPECT_EQ(updated, offset >= largest) << offset; // every item fits only from there on
        // The one entry is the group "w".
        EXPECT_EQ(std::distance(fs::directory_iterator(f.disk / "worldmodels"), fs::directory_iterator()), 1) << offset;
        // Reads the group back through the signature check, so a mix of old and new items would be
        // rejected and get would return null.
        WorldModelStore rebuilt(f.resources, std::make_shared<FakeRecognition>(), false);
        EXPECT_EQ(rebuilt.get("w")->getRevisionId(), updated ? "2" : "1") << offset;
    }
}

} // namespace
} // namespace orvanta::lumora
