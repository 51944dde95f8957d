/*
 * Checks how a nimbo trades values with its trigger and its links, how it takes thumbnail data
 * from a sync reply, and what it shows on a map. The like-details parser is tested here too.
 * Objects are made in memory, partly from JSON text, and several tests run a table of named cases
 * whose name or text is traced on failure. For the exchanges both sides are inspected, because
 * setting a trigger or links also changes the objects handed in or stored. Expected values tell
 * none apart from empty.
 */
#include "Kit/shared/LMTracker/Models/lknimbo.h"

#include <gtest/gtest.h>

#include "platform/foundation/base64.h"
#include "platform/foundation/error.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Raises on malformed text, so a slip in a test's JSON fails that test instead of passing as an
// empty object.
nlohmann::json parseNimbo(const char* text) { return nlohmann::json::parse(text); }

TEST(LKNimboWorldTest, SettingATriggerReconcilesIdRevisionThumbnailAndPlace) {
    struct Side {
        std::optional<std::string> id, revision;
        std::optional<Bytes> thumbnail;
        std::optional<LKLocation> place;
    };
    struct Case {
        const char* name;
        Side nimbo, trigger, expected; // expected: both sides afterwards
    };
    const Bytes mine{1, 2}, theirs{3, 4};
    const LKLocation here{52.5, 13.4}, there{48.1, 11.6};
    // Each field is settled on its own: in the third row the id goes from nimbo to trigger while
    // the revision goes the other way. The fourth row shows that empty text and empty bytes do not
    // block the trigger's values.
    const Case cases[] = {
        {"the nimbo's values win", {"t", "r", mine, here}, {"u", "s", theirs, there}, {"t", "r", mine, here}},
        {"the nimbo takes what it lacks", {{}, {}, {}, {}}, {"u", "s", theirs, there}, {"u", "s", theirs, there}},
        {"an empty trigger id gets the nimbo's", {"t", {}, {}, {}}, {"", "s", {}, {}}, {"t", "s", {}, {}}},
        {"empty values count as none", {"", "", Bytes{}, {}}, {"u", "s", theirs, {}}, {"u", "s", theirs, {}}},
        {"neither has any", {{}, {}, {}, {}}, {{}, {}, {}, {}}, {{}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LKNimbo nimbo;
        nimbo.triggerId = c.nimbo.id;
        nimbo.worldRevId = c.nimbo.revision;
        nimbo.thumbnailData = c.nimbo.thumbnail;
        nimbo.location = c.nimbo.place;
        auto trigger = std::make_shared<LKTrigger>();
        trigger->uuid = c.trigger.id;
        trigger->revisionId = c.trigger.revision;
        trigger->thumbnailData = c.trigger.thumbnail;
        trigger->location = c.trigger.place;
        nimbo.setWorld(trigger);
        // Compares pointers: the nimbo keeps the very trigger it was given, which is why the
        // checks below can read the results from it.
        EXPECT_EQ(nimbo.world(), trigger);
        EXPECT_EQ(nimbo.triggerId, c.expected.id);
        EXPECT_EQ(trigger->uuid, c.expected.id);
        EXPECT_EQ(nimbo.worldRevId, c.expected.revision);
        EXPECT_EQ(trigger->revisionId, c.expected.revision);
        EXPECT_EQ(nimbo.thumbnailData, c.expected.thumbnail);
        EXPECT_EQ(trigger->thumbnailData, c.expected.thumbnail);
        EXPECT_EQ(nimbo.location, c.expected.place);
        EXPECT_EQ(trigger->location, c.expected.place);
    }
    // Without a trigger set, an empty one is made once and kept.
    LKNimbo plain;
    // Shows that a trigger made on demand does not receive the nimbo's id, unlike one passed to
    // setWorld.
    plain.triggerId = "t";
    auto made = plain.world();
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->uuid);
    EXPECT_EQ(plain.world(), made);
    plain.setWorld(nullptr);
    // The old trigger is still held by made, so its address cannot be reused and the comparison
    // proves that a new one was created. The nimbo's own id outlives the removal.
    EXPECT_NE(plain.world(), made);
    EXPECT_EQ(plain.triggerId, "t");
}

TEST(LKNimboWorldTest, ANimboFromLinksAndATrigger) {
    // Caught by hand because the exception's name is checked as well as its type.
    try {
        LKNimbo::nimboWithLinksWorld({}, std::make_shared<LKTrigger>());
        ADD_FAILURE() << "no exception for an empty links array";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "Tried to create an Nimbo with empty links array");
    }
    auto trigger = LKTrigger::triggerWithJSONDictionary(
        parseNimbo(R"({"id":"t1","rev":"tr","latitude":52.5,"longitude":13.4,"imageData":"AQI="})"));
    // The two links complement each other: the first brings the nimbo id and revision, the second
    // the trigger id and the name. Neither has a place or picture, so those can come from the
    // trigger alone.
    std::vector<LMAugmentationLink> links{
        LMAugmentationLink::augmentationWithJSONDictionary(parseNimbo(R"({"id":"l1","nimboId":"n1","rev":"nr"})")),
        LMAugmentationLink::augmentationWithJSONDictionary(parseNimbo(R"({"id":"l2","worlduuid":"t1","name":"N"})"))};
    auto nimbo = LKNimbo::nimboWithLinksWorld(links, trigger);
    EXPECT_EQ(nimbo->uuid, "n1");
    EXPECT_EQ(nimbo->revisionId, "nr");
    EXPECT_EQ(nimbo->name, "N");
    // The ids keep the order of the links.
    EXPECT_EQ(nimbo->linkIds, (std::vector<std::string>{"l1", "l2"}));
    EXPECT_EQ(nimbo->triggerId, "t1");
    EXPECT_EQ(nimbo->worldRevId, "tr"); // taken over from the trigger
    EXPECT_EQ(nimbo->thumbnailData, (Bytes{1, 2}));
    ASSERT_TRUE(nimbo->location);
    EXPECT_EQ(*nimbo->location, (LKLocation{52.5, 13.4}));
    EXPECT_EQ(nimbo->world(), trigger);
}

TEST(LKNimboLinksTest, FieldsPassBetweenTheNimboAndItsLinks) {
    // No name of its own: the first link with one gives it, the links after that one receive it.
    auto unnamed = LKNimbo::nimboWithJSONDictionary(parseNimbo(R"({"id":"n","links":[
        {"id":"l1"},{"id":"l2","name":"second","creatorUsername":"ann"},{"id":"l3","name":"third"}]})"));
    const auto& links = unnamed->links();
    EXPECT_EQ(unnamed->name, "second");
    EXPECT_EQ(unnamed->owner, "ann");
    // The links are gone through once, in order: the first was handled while the nimbo had no name
    // and is not visited again. The second then gives "second", which replaces "third" in the last
    // link.
    EXPECT_FALSE(links[0].name);
    EXPECT_EQ(links[1].name, "second");
    EXPECT_EQ(links[2].name, "second");
    EXPECT_EQ(links[2].owner, "ann");
    for (const auto& link : links)
        EXPECT_EQ(link.nimboId, "n"); // the nimbo's id reaches every link

    // A name of its own reaches every link.
    auto named = LKNimbo::nimboWithJSONDictionary(
        parseNimbo(R"({"name":"own","channelId":"c","links":[{"id":"l1","name":"a","channelId":"x"},{"id":"l2"}]})"));
    // The first link had a name and channel of its own and loses both to the nimbo's; the second
    // had none and is filled.
    for (const auto& link : named->links()) {
        EXPECT_EQ(link.name, "own");
        EXPECT_EQ(link.channelId, "c");
    }
}

TEST(LKNimboTest, ThumbnailEntriesOfTheSyncReply) {
    struct Case {
        const char* name;
        nlohmann::json entry;
        std::optional<Bytes> expected;
    };
    // Not empty and unlike the decoded bytes, so a thumbnail that was kept can be told from one
    // that was cleared or replaced.
    const Bytes before{9, 9};
    const Case cases[] = {
        {"data", {{"id", "n"}, {"data", platform::base64Encode({1, 2, 3})}}, Bytes{1, 2, 3}},
        {"no data", {{"id", "n"}}, before},
        {"data not text", {{"data", 5}}, before},
        {"data not Base64", {{"data", "%%%"}}, before},
        {"not an object", nlohmann::json::array({"data"}), before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LKNimbo nimbo;
        nimbo.thumbnailData = before;
        ::testing::internal::CaptureStderr();
        // What is logged to stderr during the call is captured and dropped; the log text is not
        // checked.
        nimbo.addThumbnailFromDict(c.entry);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(nimbo.thumbnailData, c.expected);
    }
}

TEST(LKNimboTest, AsAMapAnnotation) {
    LKNimbo nimbo;
    EXPECT_EQ(nimbo.title(), "Nimbo");
    EXPECT_FALSE(nimbo.coordinate().isValidCoordinate());
    EXPECT_FALSE(nimbo.subtitle());
    // Without a place the distance is 0, so it cannot be told from being right there;
    // isLocationNimbo() makes that difference.
    EXPECT_EQ(nimbo.distanceFromLocation(LKLocation{1, 1}), 0);
    nimbo.name = "";
    EXPECT_EQ(nimbo.title(), "Nimbo");
    nimbo.name = "Gallery";
    nimbo.location = LKLocation{0, 0}; // a real place, though a zero one
    nimbo.channel = LKChannel::channelWithNameAndId("Walls", "c");
    EXPECT_EQ(nimbo.title(), "Gallery");
    EXPECT_TRUE(nimbo.coordinate().isValidCoordinate());
    EXPECT_EQ(nimbo.coordinate(), (LKLocation{0, 0}));
    EXPECT_EQ(nimbo.subtitle(), "Walls");
}

TEST(LMLikeDetailsTest, ScoreAndLike) {
    struct Case {
        const char* json;
        std::uint32_t likes;
        bool liked;
    };
    // Numbers may come as text and the like as 0 or 1. Scores that do not fit an unsigned 32-bit
    // count, such as -1 and 1e20, become 0 instead of wrapping round.
    const Case cases[] = {
        {R"({"score":3,"liked":true})", 3, true},
        {R"({})", 0, false},
        {R"({"score":"7","liked":1})", 7, true},
        {R"({"score":-1,"liked":false})", 0, false},
        {R"({"score":1e20})", 0, false},
        {R"({"score":"seven","liked":"nonsense"})", 0, false},
        {R"([1,2])", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto details = LMLikeDetails::detailsWithJSONDictionary(parseNimbo(c.json));
        // Even an array in place of an object gives details with default values, not null.
        ASSERT_TRUE(details);
        EXPECT_EQ(details->numberOfLikes, c.likes);
        EXPECT_EQ(details->likedByUser, c.liked);
    }
}

} // namespace
