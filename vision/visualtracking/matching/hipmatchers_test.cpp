#include "vision/visualtracking/matching/hipmatchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/matching/pointfeaturemodeldetection.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/features/fast9.h"

namespace orvanta::vision::tracking {
namespace {

using namespace testsupport;

const Camera kCamera{600, 600, 319.5, 239.5};

// A detector that reports fixed corners.
class FixedCorners : public PointFeatureDetector {
public:
    std::vector<CornerPoint> corners;
    void detect(const imageprocessing::ViewF<8>&, PointFeatureDetectorCallback& callback) const override {
        for (const CornerPoint& c : corners)
            callback(&c, 0.25f, 1);
    }
};

TEST(HIPFeatureExtraction, BorderAndLevelScale) {
    std::vector<uint8_t> pixels(64 * 48, 100);
    const imageprocessing::ViewF<8> image(imageprocessing::ImageDimensions{64, 48, 0, 0}, 64, pixels.data());
    FixedCorners detector;
    detector.corners = {{10, 20}, {11, 20}, {64 - 11, 20}, {64 - 12, 20}, {20, 10}, {20, 48 - 12}};
    std::vector<HIPImageFeature> out;
    extractFeaturesFromImage(out, image, kCamera, detector, HIPFeatureExtractor(), 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[0].position[0], float((11.0 - 319.5) / 600.0));
    EXPECT_FLOAT_EQ(out[1].position[0], float((52.0 - 319.5) / 600.0));
    EXPECT_EQ(out[0].darkCorner, 1);
    EXPECT_FLOAT_EQ(out[0].orientation, 0.25f);

    // On a coarser level the corner sits at the centre of its level pixel,
    // which covers level-0 pixels 2x and 2x + 1 (4x to 4x + 3 two levels up).
    for (const auto& [scale, centre] : {std::pair{2u, 22.5}, std::pair{4u, 45.5}}) {
        out.clear();
        detector.corners = {{11, 11}};
        extractFeaturesFromImage(out, image, kCamera, detector, HIPFeatureExtractor(), scale);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FLOAT_EQ(out[0].position[0], float((centre - 319.5) / 600.0));
        EXPECT_FLOAT_EQ(out[0].position[1], float((centre - 239.5) / 600.0));
    }

    // Rows too wide for the 16-bit sample offsets are refused.
    std::vector<uint8_t> wide(size_t(kHIPMaxRowStride + 1) * 24, 100);
    const imageprocessing::ViewF<8> wideImage(imageprocessing::ImageDimensions{kHIPMaxRowStride + 1, 24, 0, 0},
                                              kHIPMaxRowStride + 1, wide.data());
    EXPECT_THROW(extractFeaturesFromImage(out, wideImage, kCamera, detector, HIPFeatureExtractor(), 1),
                 std::invalid_argument);
}

// One image with fixed features per level.
class FixedProvider : public PointFeatureProvider<HIPFeatureWithIndex> {
public:
    std::vector<std::vector<HIPImageFeature>> levels;
    unsigned images = 1;
    unsigned numImages() const override { return images; }
    unsigned numLevels() const override { return static_cast<unsigned>(levels.size()); }
    unsigned levelOffset(unsigned) const override { return 1; }
    ScaleOption scaleOption(unsigned) const override { return {0, 1}; }
    ContiguousRange<const HIPImageFeature> features(unsigned, unsigned level) const override {
        const auto& f = levels[level];
        return f.empty() ? ContiguousRange<const HIPImageFeature>()
                         : ContiguousRange<const HIPImageFeature>(f.data(), f.data() + f.size());
    }
};

struct AnyModel : DetectionPredicate {
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return true; }
};

struct CountingCallback : DatabaseMatchesCallback<HIPFeatureWithIndex> {
    int calls = 0;
    size_t lastMatches = 0;
    int answer = 0;
    int operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned,
                   PointFeatureModelAccessor<HIPFeatureWithIndex>&, unsigned) override {
        ++calls;
        lastMatches = matches.size();
        return answer;
    }
};

struct Picture {
    lumora::tools::GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    std::vector<uint8_t> trained = trainPictureModel(picture, false);
    std::shared_ptr<WorldModelHIP> model = loadPictureModel(trained);
    RenderedFrame frame = renderFrame(picture, lumora::tools::makeTestPicture(640, 480, 99), 1.2, 0.0, 0.0, 3);
};

const Picture& picture() {
    static const Picture p;
    return p;
}

// The features of the rendered frame at levels 1 and 2 of the camera image.
FixedProvider frameFeatures() {
    const Picture& p = picture();
    ImagePyramid pyramid;
    pyramid.setImage(
        imageprocessing::ViewF<8>(imageprocessing::ImageDimensions{640, 480, 0, 0}, 640, p.frame.image.pixels.data()),
        1);
    const Fast9FeatureDetector fast(40, 400);
    FixedProvider provider;
    provider.levels.resize(2);
    for (unsigned l = 0; l < 2; ++l)
        extractFeaturesFromImage(provider.levels[l], pyramid.getLevel(l), kCamera, fast, HIPFeatureExtractor(),
                                 2u << l);
    return provider;
}

TEST(HIPDatabaseMatcher, ConfigurationErrors) {
    EXPECT_THROW(HIPDatabaseMatcher(0), std::runtime_error);
    HIPDatabaseMatcher unset(2);
    FixedProvider provider;
    CountingCallback callback;
    EXPECT_THROW(unset.match(provider, callback, AnyModel(), 1), std::logic_error);

    HIPDatabase database(HIPDatabaseConstruction{});
    HIPDatabaseMatcher matcher(2);
    matcher.setDatabase(database);
    EXPECT_TRUE(matcher.isDatabaseEmpty());
    provider.images = 0;
    matcher.match(provider, callback, AnyModel(), 1); // no images: nothing to do
    provider.images = 1;
    provider.levels.resize(2);
    EXPECT_THROW(matcher.match(provider, callback, AnyModel(), 0), std::runtime_error);
    EXPECT_THROW(matcher.match(provider, callback, AnyModel(), 3), std::runtime_error);
    matcher.match(provider, callback, AnyModel(), 2); // equal to the level count: accepted

    HIPDatabaseMatcher fewer(1);
    fewer.setDatabase(database);
    EXPECT_THROW(fewer.match(provider, callback, AnyModel(), 1), std::runtime_error);
    HIPDatabaseMatcher wide(32);
    wide.setDatabase(database);
    provider.images = 16; // 4 bits of images and 5 of levels
    EXPECT_THROW(wide.match(provider, callback, AnyModel(), 1), std::runtime_error);
    EXPECT_EQ(callback.calls, 0);
}

TEST(HIPDatabaseMatcher, OffersEachCandidateUntilTheImageIsDone) {
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*picture().model);
    database.add(*picture().model); // a second slot with the same features
    HIPDatabaseMatcher matcher(2);
    matcher.setDatabase(database);
    const FixedProvider provider = frameFeatures();
    CountingCallback callback;
    matcher.match(provider, callback, AnyModel(), 1);
    EXPECT_EQ(callback.calls, 2);
    EXPECT_GT(callback.lastMatches, 20u);

    callback.calls = 0;
    callback.answer = 1; // the first model ends the image
    matcher.match(provider, callback, AnyModel(), 1);
    EXPECT_EQ(callback.calls, 1);

    struct NoModel : DetectionPredicate {
        bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return false; }
    };
    callback.calls = 0;
    matcher.match(provider, callback, NoModel(), 1);
    EXPECT_EQ(callback.calls, 0);
}

// A callback that scripts the second look: whether it wants one, each
// candidate's evidence in the order they are offered, and its answers.
struct SecondLookScript : DatabaseMatchesCallback<HIPFeatureWithIndex> {
    int firstAnswer = 0;
    bool wants = false;
    std::vector<unsigned> evidence;
    int lookAnswer = 0;

    int firstOffers = 0;
    std::vector<const CommonModelData*> offered; // by evidence offer
    std::vector<size_t> offeredMatches;
    std::vector<size_t> looks; // the candidates looked at again, by their evidence offer

    int operator()(ContiguousRange<const PointFeatureMatch>, unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>&,
                   unsigned) override {
        ++firstOffers;
        return firstAnswer;
    }
    bool wantsSecondLook(unsigned image) const override { return wants && image == 0; }
    unsigned secondLookEvidence(ContiguousRange<const PointFeatureMatch> matches, unsigned,
                                PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor, unsigned) override {
        offered.push_back(&accessor.commonModelData());
        offeredMatches.push_back(matches.size());
        return offered.size() <= evidence.size() ? evidence[offered.size() - 1] : 0;
    }
    int secondLook(ContiguousRange<const PointFeatureMatch> matches, unsigned,
                   PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor, unsigned) override {
        EXPECT_FALSE(matches.empty());
        const auto at = std::find(offered.begin(), offered.end(), &accessor.commonModelData());
        looks.push_back(static_cast<size_t>(at - offered.begin()));
        return lookAnswer;
    }
    // What the matcher told of the image's partial evidence.
    int evidenceReports = 0;
    std::vector<const CommonModelData*> evidenced;
    bool allWeighed = false;
    void partialEvidence(unsigned, const std::vector<const CommonModelData*>& candidates, bool all) override {
        ++evidenceReports;
        evidenced = candidates;
        allWeighed = all;
    }
    // A candidate's data the search leaves out.
    const CommonModelData* refused = nullptr;
    bool considersCandidate(unsigned, const CommonModelData& data) const override { return &data != refused; }
};

// An image its candidates left without a picture offers them once more when
// the callback asks: all for their evidence, then the strongest two with any,
// strongest first (equal evidence: the one with more first-stage matches),
// until one ends the image.
TEST(HIPDatabaseMatcher, SecondLookGoesToTheStrongestCandidates) {
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*picture().model);
    for (uint32_t seed : {11u, 13u})
        database.add(*loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(320, 240, seed), false)));
    HIPDatabaseMatcher matcher(2);
    matcher.setDatabase(database);
    const FixedProvider provider = frameFeatures();
    const auto none = std::vector<size_t>{};
    struct Case {
        const char* what;
        int firstAnswer;
        bool wants;
        std::vector<unsigned> evidence;
        int lookAnswer;
        size_t evidenceOffers;
        std::vector<size_t> looks;
    };
    const Case cases[] = {
        {"not wanted", 0, false, {6, 6, 6}, 0, 0, none},
        {"the image was ended", 1, true, {6, 6, 6}, 0, 0, none},
        {"no evidence", 0, true, {0, 0, 0}, 0, 3, none},
        {"one with evidence", 0, true, {0, 1, 0}, 0, 3, {1}},
        {"strongest two, strongest first", 0, true, {1, 4, 3}, 0, 3, {1, 2}},
        {"equal evidence: more matches first", 0, true, {6, 6, 6}, 0, 3, {}},
        {"the first look ends the image", 0, true, {1, 0, 5}, 1, 3, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SecondLookScript script;
        script.firstAnswer = c.firstAnswer;
        script.wants = c.wants;
        script.evidence = c.evidence;
        script.lookAnswer = c.lookAnswer;
        matcher.match(provider, script, AnyModel(), 1);
        EXPECT_EQ(script.firstOffers, c.firstAnswer == 1 ? 1 : 3);
        ASSERT_EQ(script.offered.size(), c.evidenceOffers);
        std::vector<size_t> looks = c.looks;
        if (c.evidenceOffers == 3 && c.evidence == std::vector<unsigned>{6, 6, 6}) {
            // The shown picture has the most matches; the other two have fewer, and differ.
            ASSERT_NE(script.offeredMatches[1], script.offeredMatches[2]);
            ASSERT_GT(script.offeredMatches[0], std::max(script.offeredMatches[1], script.offeredMatches[2]));
            looks = {0, script.offeredMatches[1] > script.offeredMatches[2] ? 1u : 2u};
        }
        EXPECT_EQ(script.looks, looks);
    }
}

// With more candidates than the second look's budget, only those with the
// most first-stage matches are weighed for it, in their database order. The
// database: two other pictures first, then the shown one in enough slots to
// fill the budget (its slots have the most matches).
TEST(HIPDatabaseMatcher, SecondLookWeighsTheCandidatesWithTheMostMatches) {
    HIPDatabase database(HIPDatabaseConstruction{});
    for (uint32_t seed : {11u, 13u})
        database.add(*loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(320, 240, seed), false)));
    for (unsigned k = 0; k < kMaxSecondLookEvidencePerImage; ++k)
        database.add(*picture().model);
    HIPDatabaseMatcher matcher(2);
    matcher.setDatabase(database);
    SecondLookScript script;
    script.wants = true;
    matcher.match(frameFeatures(), script, AnyModel(), 1);
    EXPECT_EQ(script.firstOffers, int(kMaxSecondLookEvidencePerImage) + 2);
    EXPECT_EQ(script.offered, std::vector<const CommonModelData*>(kMaxSecondLookEvidencePerImage,
                                                                   &picture().model->modelData().commonData));
}

// Partial evidence: with every candidate weighed (few of them), the strongest
// two with any evidence are looked at again; with more candidates than the
// look weighs, chance gives several a little evidence, and only one whose
// evidence is more than twice every other weighed candidate's is looked at.
// The candidates looked at are reported before the looks, as worth the finer
// level: with every candidate weighed all of them, else only evidence of at
// least kMinFinerLevelEvidence (chance leaves a lone candidate less in frames
// without a picture). The databases: the
// shown picture and two others (all weighed); two others first, then the
// shown picture in every slot the look weighs (more than it weighs).
TEST(HIPDatabaseMatcher, SecondLookGoesOnlyToPartialEvidence) {
    HIPDatabase few(HIPDatabaseConstruction{});
    HIPDatabase many(HIPDatabaseConstruction{});
    few.add(*picture().model);
    for (uint32_t seed : {11u, 13u}) {
        const auto other = loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(320, 240, seed), false));
        few.add(*other);
        many.add(*other);
    }
    for (unsigned k = 0; k < kMaxSecondLookEvidencePerImage; ++k)
        many.add(*picture().model);
    struct Case {
        const char* what;
        HIPDatabase* database;
        std::vector<unsigned> evidence;
        size_t looks;
        size_t finer; // reported as worth the finer level
    };
    const Case cases[] = {
        {"few: strongest two", &few, {1, 4, 3}, 2, 2},
        {"few: a single evidence", &few, {0, 1, 0}, 1, 1},
        {"few: none", &few, {0, 0, 0}, 0, 0},
        {"many: one more than twice the next", &many, {5, 2, 0, 0, 0, 0, 0, 0}, 1, 1},
        {"many: the strongest last", &many, {2, 0, 0, 0, 0, 0, 0, 7}, 1, 1},
        {"many: alone with a single one", &many, {0, 0, 1, 0, 0, 0, 0, 0}, 1, 0},
        {"many: alone, just below the finer level's bar", &many, {0, 4, 0, 0, 0, 0, 0, 0}, 1, 0},
        {"many: alone, at the finer level's bar", &many, {0, 5, 0, 0, 0, 0, 0, 0}, 1, 1},
        {"many: exactly twice the next", &many, {4, 2, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"many: two alike", &many, {3, 0, 3, 0, 0, 0, 0, 0}, 0, 0},
        {"many: spread thin", &many, {1, 1, 2, 1, 1, 2, 1, 1}, 0, 0},
        {"many: none", &many, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HIPDatabaseMatcher matcher(2);
        matcher.setDatabase(*c.database);
        SecondLookScript script;
        script.wants = true;
        script.evidence = c.evidence;
        matcher.match(frameFeatures(), script, AnyModel(), 1);
        ASSERT_EQ(script.offered.size(), c.evidence.size());
        EXPECT_EQ(script.looks.size(), c.looks);
        EXPECT_EQ(script.evidenceReports, 1);
        EXPECT_EQ(script.evidenced.size(), c.finer);
        EXPECT_EQ(script.allWeighed, c.database == &few);
    }
}

// Counts each candidate's first-stage offer and its matches.
struct OfferCounter : DatabaseMatchesCallback<HIPFeatureWithIndex> {
    std::vector<size_t> matches; // per offer
    std::vector<const CommonModelData*> offered;
    int operator()(ContiguousRange<const PointFeatureMatch> m, unsigned,
                   PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor, unsigned) override {
        matches.push_back(m.size());
        offered.push_back(&accessor.commonModelData());
        return 0;
    }
};

// A frame feature that matches stored features of more than half of a large
// database's pictures (and more than kMinSharedFeaturePictures) is dropped:
// with the shown picture in every slot, each of its matching features
// matches every picture. At the bound all are offered with all their
// matches; one picture more and none is. Another picture keeps the matches of
// the features that do not match the shown one.
TEST(HIPDatabaseMatcher, FeaturesSharedByMostPicturesAreDropped) {
    const auto other = loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(320, 240, 11), false));
    const FixedProvider provider = frameFeatures();
    HIPDatabase small(HIPDatabaseConstruction{});
    small.add(*picture().model);
    small.add(*other);
    OfferCounter alone;
    {
        HIPDatabaseMatcher matcher(2);
        matcher.setDatabase(small);
        matcher.match(provider, alone, AnyModel(), 1);
    }
    ASSERT_EQ(alone.offered.size(), 2u);
    ASSERT_GT(alone.matches[0], 0u);
    const size_t otherAlone = alone.matches[1];

    for (const unsigned slots : {kMinSharedFeaturePictures, kMinSharedFeaturePictures + 1}) {
        SCOPED_TRACE(slots);
        HIPDatabase database(HIPDatabaseConstruction{});
        for (unsigned k = 0; k < slots; ++k)
            database.add(*picture().model);
        HIPDatabaseMatcher matcher(2);
        matcher.setDatabase(database);
        OfferCounter counter;
        matcher.match(provider, counter, AnyModel(), 1);
        if (slots == kMinSharedFeaturePictures)
            EXPECT_EQ(counter.matches, std::vector<size_t>(slots, alone.matches[0]));
        else
            EXPECT_TRUE(counter.matches.empty());
    }

    HIPDatabase mixed(HIPDatabaseConstruction{});
    mixed.add(*other);
    for (unsigned k = 0; k <= kMinSharedFeaturePictures; ++k)
        mixed.add(*picture().model);
    HIPDatabaseMatcher matcher(2);
    matcher.setDatabase(mixed);
    OfferCounter counter;
    matcher.match(provider, counter, AnyModel(), 1);
    ASSERT_EQ(counter.offered.size(), otherAlone > 0 ? 1u : 0u);
    if (otherAlone > 0) {
        EXPECT_EQ(counter.offered[0], &other->modelData().commonData);
        EXPECT_LE(counter.matches[0], otherAlone);
    }
}

// The results of one lookup lose those of each feature that matched more
// than the limit's pictures, counted once a picture however many of its
// features matched, and in any group of 64 features; the rest keep their
// order, and results before the lookup's are not touched.
TEST(HIPDatabaseMatcher, SharedFeaturesAreCountedByPicturesWithinOneLookup) {
    constexpr unsigned kLimit = 5;
    constexpr unsigned kStart = 100;
    std::vector<HIPMatchResult> results{{7, 0, 0, 3, 0}}; // an earlier lookup's
    const auto add = [&](unsigned feature, unsigned picture) {
        results.push_back(
            {static_cast<uint16_t>(picture), 0, 0, static_cast<uint16_t>(kStart + feature), uint16_t(results.size())});
    };
    struct Case {
        unsigned feature;
        unsigned pictures; // distinct pictures, each matched twice
        bool kept;
    };
    const Case cases[] = {{0, kLimit, true},  {1, kLimit + 1, false},  {63, kLimit + 1, false},
                          {64, kLimit, true}, {66, kLimit + 1, false}, {69, 1, true}};
    // Interleaved as a lookup appends them: block by block, feature by feature.
    for (unsigned round = 0; round < 2; ++round)
        for (unsigned p = 0; p < kLimit + 1; ++p)
            for (const Case& c : cases)
                if (p < c.pictures)
                    add(c.feature, 2 * p + c.feature % 2);
    for (unsigned k = 0; k < 2 * kLimit; ++k)
        add(69, 9); // one picture, many matches
    const std::vector<HIPMatchResult> all = results;

    SharedFeatureCount scratch;
    for (unsigned pass = 0; pass < 2; ++pass) { // the scratch is left clean
        SCOPED_TRACE(pass);
        results = all;
        dropSharedFeatures(results, 1, kStart, 70, kLimit, scratch);
        std::vector<HIPMatchResult> expected{all[0]};
        for (size_t k = 1; k < all.size(); ++k)
            for (const Case& c : cases)
                if (all[k].queryIndex == kStart + c.feature && c.kept)
                    expected.push_back(all[k]);
        ASSERT_EQ(results.size(), expected.size());
        for (size_t k = 0; k < results.size(); ++k)
            EXPECT_EQ(results[k].modelFeatureIndex, expected[k].modelFeatureIndex) << k;
    }
}

// A candidate the callback does not consider gets no first stage and is not
// weighed for the second look.
TEST(HIPDatabaseMatcher, CandidatesNotConsideredAreNotSearched) {
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*picture().model);
    database.add(*loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(320, 240, 11), false)));
    HIPDatabaseMatcher matcher(2);
    matcher.setDatabase(database);
    SecondLookScript script;
    script.wants = true;
    script.refused = &picture().model->modelData().commonData;
    matcher.match(frameFeatures(), script, AnyModel(), 1);
    EXPECT_EQ(script.firstOffers, 1);
    ASSERT_EQ(script.offered.size(), 1u);
    EXPECT_NE(script.offered[0], script.refused);
}

// A picture trained from another test picture, which the frame does not show:
// its features match the frame by chance only.
const std::shared_ptr<WorldModelHIP>& otherPicture() {
    static const std::shared_ptr<WorldModelHIP> model =
        loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(320, 240, 11), false));
    return model;
}

// Makes the database large with more than kMinSharedFeaturePictures copies of
// a picture the frame does not show: a frame feature that matches one copy
// matches them all, more pictures than the bound and than half of the
// database, and is dropped, so the copies are never candidates.
void makeLarge(HIPDatabase& database) {
    for (unsigned k = 0; k <= kMinSharedFeaturePictures; ++k)
        database.add(*otherPicture());
}

// Lookups spread over several threads offer the same candidates, in the same
// order, with the same matches as one thread does, call after call.
TEST(HIPDatabaseMatcher, WorkerThreadsOfferWhatOneThreadOffers) {
    struct Offers : DatabaseMatchesCallback<HIPFeatureWithIndex> {
        std::vector<std::pair<const CommonModelData*, std::vector<PointFeatureMatch>>> offered;
        int operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned,
                       PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor, unsigned) override {
            // The database compacts its buckets in the background after models are added, which reorders a
            // bucket's features (and so a candidate's matches) between calls, with one thread as with many: the
            // matches are compared in one order of their own.
            std::vector<PointFeatureMatch> sorted(matches.begin(), matches.end());
            std::sort(sorted.begin(), sorted.end(), [](const PointFeatureMatch& a, const PointFeatureMatch& b) {
                return std::tie(a.imagePoint[0], a.imagePoint[1], a.modelPoint[0], a.modelPoint[1], a.error,
                                a.pyramidLevel, a.viewpointBin) < std::tie(b.imagePoint[0], b.imagePoint[1],
                                                                           b.modelPoint[0], b.modelPoint[1], b.error,
                                                                           b.pyramidLevel, b.viewpointBin);
            });
            offered.emplace_back(&accessor.commonModelData(), std::move(sorted));
            return 0;
        }
    };
    const auto same = [](const PointFeatureMatch& a, const PointFeatureMatch& b) {
        return a.imagePoint[0] == b.imagePoint[0] && a.imagePoint[1] == b.imagePoint[1] &&
               a.modelPoint[0] == b.modelPoint[0] && a.modelPoint[1] == b.modelPoint[1] && a.error == b.error &&
               a.pyramidLevel == b.pyramidLevel && a.viewpointBin == b.viewpointBin;
    };
    HIPDatabase database(HIPDatabaseConstruction{});
    for (int k = 0; k < 3; ++k)
        database.add(*otherPicture());
    database.add(*picture().model);
    const FixedProvider provider = frameFeatures();
    HIPDatabaseMatcher serial(2);
    serial.setDatabase(database);
    Offers expected;
    serial.match(provider, expected, AnyModel(), 1);
    ASSERT_EQ(expected.offered.size(), 4u);
    for (const unsigned threads : {2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        HIPDatabaseMatcher parallel(2);
        parallel.setWorkerThreads(threads);
        ASSERT_EQ(parallel.workerThreads(), threads);
        parallel.setDatabase(database);
        for (int call = 0; call < 3; ++call) {
            Offers offers;
            parallel.match(provider, offers, AnyModel(), 1);
            ASSERT_EQ(offers.offered.size(), expected.offered.size());
            for (size_t k = 0; k < offers.offered.size(); ++k) {
                EXPECT_EQ(offers.offered[k].first, expected.offered[k].first);
                const auto& got = offers.offered[k].second;
                const auto& want = expected.offered[k].second;
                ASSERT_EQ(got.size(), want.size()) << k;
                EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), same)) << k;
            }
        }
    }
}

// A callback whose first stages score as scripted, by offer, and that takes
// no candidate whole.
struct ScriptedFirstStages : DatabaseMatchesCallback<HIPFeatureWithIndex> {
    std::vector<unsigned> scores;
    unsigned offers = 0;
    std::vector<unsigned> passed; // the offers that passed their first stage, in order
    int operator()(ContiguousRange<const PointFeatureMatch>, unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>&,
                   unsigned) override {
        ADD_FAILURE() << "a staged candidate was taken whole";
        return 0;
    }
    unsigned firstStage(ContiguousRange<const PointFeatureMatch>, unsigned,
                        PointFeatureModelAccessor<HIPFeatureWithIndex>&, unsigned) override {
        if (scores[offers] > 0)
            passed.push_back(offers);
        return scores[offers++];
    }
};

// A callback that stages its candidates: each first stage scores as scripted
// (by offer). In a large database the strongest few, at most
// kMaxSecondStagesPerImage (ties to the earlier), get their second stage in
// database order, and the others are reported skipped; in a small one every
// candidate that passed gets its second stage. A second stage that ends the
// image ends the offers. The same holds where the callback takes the first
// stages apart on a pool of workers: they may run in any order, and their
// scores are handed on in candidate order.
TEST(HIPDatabaseMatcher, SecondStagesGoToTheStrongestFirstStages) {
    const unsigned slots = kMaxSecondStagesPerImage + 3;
    HIPDatabase small(HIPDatabaseConstruction{});
    // Each a model of its own, to tell the candidates apart.
    for (unsigned k = 0; k < slots; ++k)
        small.add(*loadPictureModel(picture().trained));
    HIPDatabase large(HIPDatabaseConstruction{});
    for (unsigned k = 0; k < slots; ++k)
        large.add(*loadPictureModel(picture().trained));
    makeLarge(large);
    const FixedProvider provider = frameFeatures();
    constexpr unsigned kWorkers = 3;

    struct Staging : ScriptedFirstStages {
        // With candidates, the first stages are taken apart: computed by
        // the candidate's place among these, handed on in their order.
        std::vector<const CommonModelData*> candidates;
        std::vector<const CommonModelData*> offered; // by firstStage, in order
        std::mutex mutex;
        std::vector<unsigned> workers; // of every computed first stage
        unsigned firstStage(ContiguousRange<const PointFeatureMatch> matches, unsigned image,
                            PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor, unsigned levels) override {
            offered.push_back(&accessor.commonModelData());
            return ScriptedFirstStages::firstStage(matches, image, accessor, levels);
        }
        unsigned firstStageWorkers() const override { return candidates.empty() ? 0 : kWorkers; }
        unsigned computeFirstStage(unsigned worker, ContiguousRange<const PointFeatureMatch>, unsigned,
                                   PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor, unsigned) override {
            const std::lock_guard<std::mutex> lock(mutex);
            workers.push_back(worker);
            return scores[placeOf(accessor)];
        }
        void finishFirstStage(unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor,
                              unsigned score) override {
            EXPECT_EQ(placeOf(accessor), offers) << "handed on out of candidate order";
            EXPECT_EQ(score, scores[offers]);
            if (score > 0)
                passed.push_back(offers);
            ++offers;
        }
        size_t placeOf(PointFeatureModelAccessor<HIPFeatureWithIndex>& accessor) const {
            return size_t(std::find(candidates.begin(), candidates.end(), &accessor.commonModelData()) -
                          candidates.begin());
        }

        int endAt = -1;                        // the second stage (by offer) that ends the image
        std::vector<unsigned> second, skipped; // by first-stage offer
        int secondStage(unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>&, unsigned) override {
            second.push_back(next());
            return int(second.back()) == endAt ? 1 : 0;
        }
        void secondStageSkipped(unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>&) override {
            skipped.push_back(next());
        }
        // Second stages and skips come in first-stage order over the passes.
        unsigned next() {
            while (scores[cursor] == 0)
                ++cursor;
            return cursor++;
        }
        unsigned cursor = 0;
    };
    struct Case {
        const char* what;
        std::vector<unsigned> scores;
        int endAt;
        std::vector<unsigned> second, skipped;           // in the large database
        std::vector<unsigned> secondSmall, skippedSmall; // in the small one
    };
    const Case cases[] = {
        {"none passes", {0, 0, 0, 0, 0, 0, 0}, -1, {}, {}, {}, {}},
        {"fewer than the budget", {0, 3, 0, 5, 0, 0, 1}, -1, {1, 3, 6}, {}, {1, 3, 6}, {}},
        {"the strongest four", {2, 9, 4, 4, 1, 7, 3}, -1, {1, 2, 3, 5}, {0, 4, 6}, {0, 1, 2, 3, 4, 5, 6}, {}},
        {"ties to the earlier", {5, 5, 5, 5, 5, 5, 5}, -1, {0, 1, 2, 3}, {4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}, {}},
        {"an ending second stage", {2, 9, 4, 4, 1, 7, 3}, 2, {1, 2}, {0}, {0, 1, 2}, {}},
    };
    ASSERT_EQ(kMaxSecondStagesPerImage, 4u);
    for (HIPDatabase* database : {&large, &small}) {
        const bool isLarge = database == &large;
        HIPDatabaseMatcher serial(2);
        serial.setDatabase(*database);
        HIPDatabaseMatcher pooled(2);
        pooled.setWorkerThreads(kWorkers);
        pooled.setDatabase(*database);
        std::vector<const CommonModelData*> candidates;
        for (const bool apart : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message()
                             << c.what << (isLarge ? ", large" : ", small") << (apart ? ", apart" : ""));
                Staging script;
                script.scores = c.scores;
                script.endAt = c.endAt;
                script.candidates = apart ? candidates : std::vector<const CommonModelData*>{};
                (apart ? pooled : serial).match(provider, script, AnyModel(), 1);
                EXPECT_EQ(script.offers, slots);
                EXPECT_EQ(script.second, isLarge ? c.second : c.secondSmall);
                EXPECT_EQ(script.skipped, isLarge ? c.skipped : c.skippedSmall);
                if (!apart) {
                    EXPECT_TRUE(script.workers.empty());
                    candidates = script.offered;
                    continue;
                }
                // Every candidate was computed once, on a worker of the pool, and none through firstStage.
                EXPECT_TRUE(script.offered.empty());
                EXPECT_EQ(script.workers.size(), size_t(slots));
                for (const unsigned worker : script.workers)
                    EXPECT_LT(worker, kWorkers);
            }
            ASSERT_EQ(candidates.size(), size_t(slots));
        }
    }
}

// Second stages taken apart: the candidates above the chance level run
// first. Where one of them finds its picture, those at or below it get none in
// a large database and are reported skipped, in candidate order with the
// others' outcomes; in a small one they run one by one as they are handed on,
// so that an image ended before them costs none of theirs.
TEST(HIPDatabaseMatcher, ChanceCandidatesGetNoSecondStageWhereAStrongerOneFindsItsPicture) {
    const unsigned models = kMaxSecondStagesPerImage;
    HIPDatabase small(HIPDatabaseConstruction{});
    for (unsigned k = 0; k < models; ++k)
        small.add(*picture().model);
    HIPDatabase large(HIPDatabaseConstruction{});
    for (unsigned k = 0; k < models; ++k)
        large.add(*picture().model);
    makeLarge(large);
    const FixedProvider provider = frameFeatures();

    // Slot k holds the k-th candidate that passed its first stage.
    struct Apart : ScriptedFirstStages {
        std::vector<unsigned> finding;  // first-stage offers whose second stage finds the picture
        int endAt = -1;                 // the offer whose outcome ends the image
        std::vector<unsigned> computed; // by offer, in the order they ran
        std::vector<unsigned> finished; // by offer, as handed on
        unsigned skipped = 0;
        int secondStage(unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>&, unsigned) override {
            ADD_FAILURE() << "a second stage was not taken apart";
            return 0;
        }
        unsigned secondStageSlots() const override { return kMaxSecondStagesPerImage; }
        void computeSecondStage(unsigned slot, unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>&,
                                unsigned) override {
            computed.push_back(passed[slot]);
        }
        bool secondStageFoundPicture(unsigned slot) const override {
            return std::find(finding.begin(), finding.end(), passed[slot]) != finding.end();
        }
        int finishSecondStage(unsigned slot, unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>&) override {
            finished.push_back(passed[slot]);
            return int(passed[slot]) == endAt ? 1 : 0;
        }
        void secondStageSkipped(unsigned, PointFeatureModelAccessor<HIPFeatureWithIndex>&) override { ++skipped; }
    };
    struct Case {
        const char* what;
        std::vector<unsigned> scores, finding;
        int endAt;
        std::vector<unsigned> computed, finished;           // in the large database
        std::vector<unsigned> computedSmall, finishedSmall; // in the small one
    };
    ASSERT_EQ(kChanceFirstStageInliers, 5u);
    const Case cases[] = {
        {"a stronger one finds its picture", {4, 40, 3, 5}, {1}, -1, {1}, {1}, {1, 0, 2, 3}, {0, 1, 2, 3}},
        {"a stronger one finds nothing", {4, 40, 3, 5}, {}, -1, {1, 0, 2, 3}, {0, 1, 2, 3}, {1, 0, 2, 3}, {0, 1, 2, 3}},
        {"the chance level is at most five", {6, 40, 5, 0}, {1}, -1, {0, 1}, {0, 1}, {0, 1, 2}, {0, 1, 2}},
        {"only chance-level candidates", {4, 3, 5, 2}, {0}, -1, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"the found one ends the image", {4, 40, 3, 5}, {1}, 1, {1}, {1}, {1, 0}, {0, 1}},
    };
    for (HIPDatabase* database : {&large, &small}) {
        const bool isLarge = database == &large;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (isLarge ? ", large" : ", small"));
            HIPDatabaseMatcher matcher(2);
            matcher.setDatabase(*database);
            Apart script;
            script.scores = c.scores;
            script.finding = c.finding;
            script.endAt = c.endAt;
            matcher.match(provider, script, AnyModel(), 1);
            EXPECT_EQ(script.offers, models);
            EXPECT_EQ(script.computed, isLarge ? c.computed : c.computedSmall);
            EXPECT_EQ(script.finished, isLarge ? c.finished : c.finishedSmall);
            // What was not finished was reported skipped, and nothing twice;
            // after the end nothing is reported.
            if (c.endAt < 0) {
                EXPECT_EQ(script.finished.size() + script.skipped, script.passed.size());
            }
        }
    }
}

// Hands out one frame once.
class OneFrame : public FrameProvider {
public:
    explicit OneFrame(std::shared_ptr<FrameInfo> frame) : m_frame(std::move(frame)) {}
    std::shared_ptr<FrameInfo> next() override { return std::exchange(m_frame, nullptr); }

private:
    std::shared_ptr<FrameInfo> m_frame;
};

// What the detection reported, in order; stops after stopAfter reports.
struct ReportedDetections : DetectionResultsCallback {
    struct Report {
        int32_t frameIndex, numInliers;
        float score;
        numerics::SE3<float> pose;
        std::vector<PointFeatureMatch> inliers;
    };
    std::vector<Report> reports;
    size_t stopAfter = ~size_t{0};
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch* first,
                        const PointFeatureMatch* last) override {
        reports.push_back({result.frameIndex, result.numInliers, result.score,
                           boost::get<numerics::SE3<float>>(result.pose), std::vector<PointFeatureMatch>(first, last)});
        return reports.size() < stopAfter;
    }
};

bool sameReport(const ReportedDetections::Report& a, const ReportedDetections::Report& b) {
    const auto sameMatch = [](const PointFeatureMatch& x, const PointFeatureMatch& y) {
        return x.imagePoint[0] == y.imagePoint[0] && x.imagePoint[1] == y.imagePoint[1] &&
               x.modelPoint[0] == y.modelPoint[0] && x.modelPoint[1] == y.modelPoint[1] &&
               x.modelPoint[2] == y.modelPoint[2] && x.error == y.error && x.pyramidLevel == y.pyramidLevel;
    };
    return a.pose == b.pose && a.frameIndex == b.frameIndex && a.numInliers == b.numInliers && a.score == b.score &&
           a.inliers.size() == b.inliers.size() &&
           std::equal(a.inliers.begin(), a.inliers.end(), b.inliers.begin(), sameMatch);
}

// The second stages of a frame's candidates are taken apart, each with a
// detection core, a single-model matcher and a random sequence of its own:
// whatever order they run in, on one thread or several, the same detections
// are reported in candidate order, and a report that ends the frame ends it
// at the same one. The database holds the shown picture trained at three
// model scales (three second stages that find it, each with a pose of its
// own) beside pictures the frame does not show.
TEST(HIPDatabaseMatcher, SecondStagesReportTheSameInAnyOrderOnAnyThreads) {
    const Picture& p = picture();
    static const std::shared_ptr<WorldModelHIP> half = loadPictureModel(trainPictureModel(p.picture, true, 0.5));
    static const std::shared_ptr<WorldModelHIP> twice = loadPictureModel(trainPictureModel(p.picture, false, 2.0));
    static const std::shared_ptr<WorldModelHIP> third =
        loadPictureModel(trainPictureModel(lumora::tools::makeTestPicture(320, 240, 23), false));
    HIPDatabase database(HIPDatabaseConstruction{});
    database.add(*otherPicture());
    database.add(*half);
    database.add(*third);
    database.add(*p.model);
    database.add(*twice);
    auto frame = std::make_shared<FrameInfo>();
    frame->frame = Frame{640, 480, 640, p.frame.image.pixels.data(), nullptr, 0};
    frame->camera = kCamera;
    const DetectionOptions options;

    const auto detect = [&](unsigned threads, const std::function<void(std::vector<unsigned>&)>& order,
                            size_t stopAfter) {
        HIPDatabaseMatcher matcher(2);
        matcher.setWorkerThreads(threads);
        matcher.setDatabase(database);
        matcher.setSecondStageRunOrder(order);
        ModelDetectionCore core(nullptr);
        SecondStageSlots slots(core, kMaxSecondStagesPerImage);
        FrameBatch<HIPFeatureWithIndex> batch(1);
        OneFrame provider(frame);
        Fast9FeatureDetector fast(options.fastThreshold, options.targetCornerCount);
        fast.m_weakThreshold = options.weakCornerThreshold;
        batch.fill(provider, fast, HIPFeatureExtractor(), options, 2, 80000);
        ReportedDetections reported;
        reported.stopAfter = stopAfter;
        // With more than one thread the first stages run on the pool too.
        FirstStageWorkers workers(core);
        workers.reserve(threads);
        DatabaseMatchesProcessor<HIPFeatureWithIndex> processor(core, batch, reported, options, &slots,
                                                                threads > 1 ? &workers : nullptr);
        matcher.match(batch, processor, AnyModel(), options.minLevels);
        return reported.reports;
    };
    const auto ran = std::make_shared<std::vector<unsigned>>();
    const std::vector<std::pair<const char*, std::function<void(std::vector<unsigned>&)>>> orders = {
        {"candidate order", [ran](std::vector<unsigned>& o) { ran->insert(ran->end(), o.begin(), o.end()); }},
        {"reversed", [](std::vector<unsigned>& o) { std::reverse(o.begin(), o.end()); }},
        {"rotated", [](std::vector<unsigned>& o) { std::rotate(o.begin(), o.begin() + o.size() / 2, o.end()); }},
    };
    const std::vector<ReportedDetections::Report> expected = detect(1, orders[0].second, ~size_t{0});
    // Each of the shown picture's three models had its second stage and found
    // the picture with a pose of its own (a picture not shown may have passed
    // its first stage too, and found nothing).
    ASSERT_GE(ran->size(), 3u);
    ASSERT_GT(ran->size(), size_t(kMaxSecondStagesPerImage)) << "the candidates fill more than one round of slots";
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_FALSE(sameReport(expected[0], expected[1]));
    EXPECT_FALSE(sameReport(expected[1], expected[2]));
    for (const unsigned threads : {1u, 2u, 4u}) {
        for (const auto& [what, order] : orders) {
            for (const size_t stopAfter : {~size_t{0}, size_t{1}, size_t{2}}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << what << ", stop after " << stopAfter);
                const auto got = detect(threads, order, stopAfter);
                const size_t want = std::min(stopAfter, expected.size());
                ASSERT_EQ(got.size(), want);
                for (size_t k = 0; k < want; ++k)
                    EXPECT_TRUE(sameReport(got[k], expected[k])) << k;
            }
        }
    }
}

// The band matching compares a descriptor listed under several lookup
// indices once: its matches must still come for every record, in the order of
// feature, bin and record that comparing each record gives.
TEST(HIPSingleModelMatcher, BandMatchingAnswersForEveryRecordOfADescriptor) {
    const WorldModelHIP& model = *picture().model;
    const HIPModelData& hip = model.hipModelData();
    const HIPModelData::SharedData& data = model.modelData();
    ASSERT_LT(hip.bandFeatures.size(), hip.descriptorWords.size()); // the trained model lists copies
    const FixedProvider provider = frameFeatures();
    HIPSingleModelMatcher matcher;
    size_t copies = 0;
    for (unsigned level = 0; level < 2; ++level) {
        const ContiguousRange<const HIPImageFeature> features = provider.features(0, level);
        std::vector<PointFeatureMatch> found;
        matcher.matchLevel(features, model, found, level, ScaleOption{0, 0}); // every bin in reach
        std::vector<PointFeatureMatch> expected;
        std::vector<uint32_t> errors;
        for (const HIPImageFeature& f : features) {
            const bool positive = f.darkCorner != 0;
            for (unsigned b = 0; b < data.bins.size(); ++b) {
                const HIPBinDescriptors& side = hip.binDescriptors[b];
                const HIPFeature* words = positive ? side.positive : side.negative;
                const unsigned count = positive ? side.positiveCount : side.negativeCount;
                errors.resize(count);
                computeHIPErrors(f.feature.feature, words, errors.data(), count);
                DetectionMatchCallback append(expected, f.position, f.orientation, data.signedBin(b, positive).begin(),
                                              b, level);
                for (unsigned i = 0; i < count; ++i)
                    if (errors[i] <= 6) {
                        append.match(i, errors[i]);
                        const size_t record = size_t(words + i - hip.descriptorWords.data());
                        copies += !std::binary_search(hip.bandFeatures.begin(), hip.bandFeatures.end(), record);
                    }
            }
        }
        ASSERT_EQ(found.size(), expected.size()) << level;
        for (size_t k = 0; k < found.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(found[k].imagePoint[0], expected[k].imagePoint[0]);
            EXPECT_EQ(found[k].imagePoint[1], expected[k].imagePoint[1]);
            EXPECT_EQ(found[k].modelPoint[0], expected[k].modelPoint[0]);
            EXPECT_EQ(found[k].modelPoint[1], expected[k].modelPoint[1]);
            EXPECT_EQ(found[k].modelOrientation, expected[k].modelOrientation);
            EXPECT_EQ(found[k].error, expected[k].error);
            EXPECT_EQ(found[k].viewpointBin, expected[k].viewpointBin);
            EXPECT_EQ(found[k].backgroundType, expected[k].backgroundType);
        }
    }
    EXPECT_GT(copies, 0u); // matches of records that are copies were among them
}

TEST(HIPSingleModelMatcher, MatchesLevelsOfImagesWithMatchesOnly) {
    struct Recorder : MatchesCallback {
        std::vector<unsigned> images;
        unsigned levels = 0;
        std::vector<uint32_t> pyramidLevels;
        void operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned image, unsigned used) override {
            images.push_back(image);
            levels = used;
            for (const auto& m : matches)
                pyramidLevels.push_back(m.pyramidLevel);
        }
    };
    HIPSingleModelMatcher matcher;
    matcher.setModel(*picture().model);
    FixedProvider provider = frameFeatures();
    Recorder recorder;
    matcher.match(provider, recorder, 5); // reduced to the provider's two levels
    ASSERT_EQ(recorder.images, std::vector<unsigned>{0});
    EXPECT_EQ(recorder.levels, 2u);
    EXPECT_TRUE(std::count(recorder.pyramidLevels.begin(), recorder.pyramidLevels.end(), 1u) > 0);
    EXPECT_TRUE(std::count(recorder.pyramidLevels.begin(), recorder.pyramidLevels.end(), 2u) > 0);

    Recorder none;
    FixedProvider empty;
    empty.levels.resize(2);
    matcher.match(empty, none, 1);
    EXPECT_TRUE(none.images.empty());
}

} // namespace
} // namespace orvanta::vision::tracking
