// The histogram-feature database: ids, blocks, index series, lookups, the
// life of a model through add, publish, remove and compaction, and the
// limits with their messages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "vision/visualtracking/flanndatabase/flanndatabase.h"
#include "vision/visualtracking/flanndatabase/flanndatabasematcher.h"

namespace orvanta::vision::tracking {
namespace {

// Unit-length histograms as the descriptors produce them (squared norm near
// 65536), so that distances behave as in real models.
HistogramFeature randomDescriptor(std::mt19937& random) {
    // Around a quarter of the 128 bins, some 32, get a value from 0 to 999. Taking remainders of
    // the generator's output, instead of using a standard distribution, gives the same descriptors
    // for a seed on every platform.
    double v[128], norm = 0;
    for (double& x : v) {
        x = (random() % 4 == 0) ? double(random() % 1000) : 0.0;
        norm += x * x;
    }
    HistogramFeature f{};
    // Guards the division below: if all bins came out zero, the first is set so that the result is
    // still a unit vector.
    if (norm == 0)
        v[0] = norm = 1;
    // Scales the vector to length 255, so the squared norm is at most 255 * 255 = 65025, and a
    // little less after truncation to whole bytes.
    for (int i = 0; i < 128; ++i)
        f.data[i] = static_cast<uint8_t>(std::min(255.0, 255.0 * v[i] / std::sqrt(norm)));
    return f;
}

// One bin: `dark` positive-side features, then `bright` negative-side ones.
std::shared_ptr<const HistWorldModel> makeModel(uint32_t dark, uint32_t bright, uint32_t seed) {
    // The descriptors depend only on the seed and the total count, so a test can make the same
    // model again or get different ones by changing the seed.
    auto data = std::make_shared<HistModelData>();
    std::mt19937 random(seed);
    data->bins.resize(1);
    // The two sides split the feature indexes: makeModel(300, 200, ...) gives 0 to 299 to the
    // positive side and 300 to 499 to the negative one.
    data->bins[0].positive = SignedBinSide{0, dark, 0, 0};
    data->bins[0].negative = SignedBinSide{dark, bright, 0, 0};
    data->points.resize(dark + bright);
    for (uint32_t i = 0; i < dark + bright; ++i) {
        data->points[i].position[0] = float(i);
        data->descriptors.push_back(randomDescriptor(random));
    }
    return std::make_shared<HistWorldModel>(data, nullptr, kFeatureTypeHOG);
}

HistogramFeaturePointWithImageId query(const HistogramFeature& descriptor, uint8_t dark) {
    HistogramFeaturePointWithImageId q;
    q.descriptor = descriptor;
    q.darkCorner = dark;
    q.polarityKey = dark ^ 1u;
    return q;
}

// The models named by lookups of the given queries.
std::vector<HIPMatchResult> lookup(FlannDatabase& database,
                                   const std::vector<HistogramFeaturePointWithImageId>& queries, uint8_t polarity,
                                   uint16_t threshold = 55704) {
    // The search radius is 63700 minus the threshold, so the default of 55704 gives 7996.
    std::vector<HIPMatchResult> results;
    // lookupMany expects its caller to hold a ticket. This one ends with the function, so tests
    // that call it in a loop do not hold up commits for long.
    const DatabaseReaderTicket<FlannDatabase> ticket(database);
    database.lookupMany(polarity, queries.data(), queries.data() + queries.size(), 0, results, threshold, 1.0f);
    return results;
}

// Polls for work that the maintenance thread does on its own time. It gives up after 4000 waits of
// 5 ms, about 20 seconds, but returns as soon as the condition holds.
template <class Condition> bool eventually(Condition condition) {
    for (int i = 0; i < 4000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Returns the message of a failed task, or an empty string if nothing was thrown. Exceptions of
// another type get a prefix, so comparing the message also checks the type.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const HIPDatabaseMaintenanceTaskFailure& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

TEST(FlannDatabase, NewDatabaseIsEmpty) {
    EXPECT_THROW(FlannDatabase(0, 4096, 2000), std::runtime_error);
    FlannDatabase database(2, 4096, 2000);
    EXPECT_EQ(database.numModels(), 0);
    EXPECT_EQ(database.maxPyramidLevels(), 2u);
    std::mt19937 random(1);
    EXPECT_TRUE(lookup(database, {query(randomDescriptor(random), 1)}, 1).empty());
    int burst = 7;
    // With nothing queued there is no idle task, and a null result is the expected answer.
    EXPECT_EQ(database.getIdleTask(false, burst), nullptr);
    EXPECT_EQ(database.getWorldModel(0), nullptr);
}

TEST(FlannDatabase, AddsFindAndRebuildTheirModels) {
    FlannDatabase database(2, 8192, 2000);
    const auto small = makeModel(300, 200, 1);
    const auto large = makeModel(2500, 10, 2);
    EXPECT_EQ(database.add(small), 0);
    EXPECT_EQ(database.add(large), 1);
    EXPECT_EQ(database.numModels(), 2);
    EXPECT_EQ(database.numBlocks(), 1u);
    {
        const DatabaseReaderTicket<FlannDatabase> ticket(database);
        const auto block = database.block(0);
        const auto dark = block->series(1);
        // The first 300 stay in the tail; the add bringing 2800 indexes them all.
        EXPECT_EQ(dark->m_indexes.size(), 1u);
        EXPECT_EQ(dark->m_numIndexed, 2800u);
        // An index may grow to twice the size it was built with: 2 * 2800 = 5600.
        EXPECT_EQ(dark->m_limits[0], 5600u);
        // The 200 + 10 = 210 bright features are fewer than the batch of 2000, so they all stay in
        // the tail.
        EXPECT_EQ(block->series(0)->m_indexes.size(), 0u);
        EXPECT_EQ(block->series(0)->m_numFeatures, 210u);
    }
    // Every descriptor of either model finds itself: the index for dark
    // features, the tail for bright ones.
    for (const auto& [model, id] : {std::pair{small, 0}, std::pair{large, 1}}) {
        const HistModelData& data = model->modelData();
        const uint32_t dark = darkFeatureCount(data.bins);
        // A step of 37 takes a sample. In the small model, 296 is the last dark index tried and
        // 333 the first bright one, so both kinds of storage are searched.
        for (uint32_t f = 0; f < data.points.size(); f += 37) {
            const uint8_t polarity = f < dark ? 1 : 0;
            bool found = false;
            for (const HIPMatchResult& r : lookup(database, {query(data.descriptors[f], polarity)}, polarity))
                found |= r.modelIndex == id && r.modelFeatureIndex == f && r.error == 0;
            EXPECT_TRUE(found) << id << " " << f;
        }
    }
    // The rebuilt world model equals the added one.
    const auto rebuilt = database.getWorldModel(0);
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(rebuilt->modelData().descriptors.size(), 500u);
    // Comparing raw bytes also checks the order: the block keeps the two polarities in separate
    // series, and the rebuild must put them back in model order.
    EXPECT_EQ(std::memcmp(rebuilt->modelData().descriptors.data(), small->modelData().descriptors.data(), 500 * 128),
              0);
}

// Uses one stored feature and a query at a known distance, then moves the threshold by one to show
// on which side of the radius the limit falls.
TEST(FlannDatabase, ThresholdSetsTheRadiusAndTheErrorScale) {
    FlannDatabase database(1, 4096, 2000);
    const auto model = makeModel(1, 0, 3);
    database.add(model);
    const HistogramFeature& stored = model->modelData().descriptors[0];
    HistogramFeature near = stored;
    // Distance 32: one byte 8 apart.
    near.data[127] = static_cast<uint8_t>(near.data[127] >= 8 ? near.data[127] - 8 : near.data[127] + 8);
    // The single difference of 8 squares to 64, which DistFuncL2 reports as 32. Going down or up
    // depending on the byte's value avoids a wrap that would change the distance.
    ASSERT_EQ(DistFuncL2()(near, stored), 32);
    // Radius 33: the hit at radius - 1 gets error 29; at radius 32 none.
    std::vector<HIPMatchResult> r = lookup(database, {query(near, 1)}, 1, 63700 - 33);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error, 29);
    // The distance must be smaller than the radius, so 32 is not found at radius 32. For the same
    // reason an exact copy is not found at radius 0 below.
    EXPECT_TRUE(lookup(database, {query(near, 1)}, 1, 63700 - 32).empty());
    EXPECT_TRUE(lookup(database, {query(stored, 1)}, 1, 63700).empty()); // radius 0
    EXPECT_TRUE(lookup(database, {query(stored, 0)}, 0).empty());        // other polarity
}

TEST(FlannDatabase, TooManyQueryFeatures) {
    FlannDatabase database(1, 4096, 2000);
    database.add(makeModel(5, 5, 4));
    std::vector<HistogramFeaturePointWithImageId> queries(535);
    std::vector<HIPMatchResult> results;
    const DatabaseReaderTicket<FlannDatabase> ticket(database);
    try {
        // 65000 + 535 = 65535 reaches the limit, while the 534 queries further down stop at 65534
        // and are accepted.
        database.lookupMany(1, queries.data(), queries.data() + 535, 65000, results, 55704, 1.0f);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Image has too many features");
    }
    EXPECT_NO_THROW(database.lookupMany(1, queries.data(), queries.data() + 534, 65000, results, 55704, 1.0f));
}

// Shows the split between run and commit: the block appears while a reader holds its ticket, but
// the model cannot be found and add() does not return until the ticket ends.
TEST(FlannDatabase, HeldTicketDelaysTheCommit) {
    FlannDatabase database(1, 4096, 2000);
    // Taken before the add starts, so the commit has to wait for it.
    const int ticket = database.beginAccess();
    std::atomic<bool> returned{false};
    FlannDatabase::Id id = -1;
    std::thread adder([&] {
        id = database.add(makeModel(10, 10, 5));
        returned = true;
    });
    // The run places the model (its block appears) but the commit waits.
    ASSERT_TRUE(eventually([&] { return database.numBlocks() == 1; }));
    // Leaves time for a commit that wrongly ignores the ticket to show itself before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    // The slot and the block exist by now, but the table entry is set in the commit, so getModel
    // still returns null.
    EXPECT_EQ(database.getModel(0), nullptr);
    // Must come before the join, because the adder thread waits for this ticket. The join then
    // makes the write to id visible here.
    database.endAccess(ticket);
    adder.join();
    EXPECT_EQ(id, 0);
    EXPECT_NE(database.getModel(0), nullptr);
}

TEST(FlannDatabase, RemovalThenCompactionForgetsTheModel) {
    FlannDatabase database(1, 4096, 2000);
    std::vector<std::shared_ptr<const HistWorldModel>> models;
    for (uint32_t i = 0; i < 4; ++i)
        models.push_back(makeModel(1000, 100, 10 + i));
    for (const auto& m : models)
        database.add(m);
    ASSERT_EQ(database.numModels(), 4);
    // Holding the old block also keeps its address from being reused, so the pointer comparison
    // below is a reliable sign of the swap.
    const auto before = database.block(0);
    // 1000 removed dark descriptors are below 30 % of 4096, which is 1228.8, so this removal alone
    // brings no compaction.
    database.remove(1);
    database.remove(1); // harmless
    EXPECT_EQ(database.numModels(), 3);
    EXPECT_EQ(database.getModel(1), nullptr);
    database.remove(2); // 2000 removed dark descriptors: more than 30 % of 4096
    EXPECT_EQ(database.numModels(), 2);
    ASSERT_TRUE(eventually([&] { return database.block(0) != before; }));
    const auto after = database.block(0);
    // Models 0 and 3 remain, with 1000 dark features each.
    EXPECT_EQ(after->size(1), 2000u);
    EXPECT_TRUE(after->m_acceptsModels);
    for (uint32_t m = 0; m < 4; ++m) {
        const HistModelData& data = models[m]->modelData();
        std::set<int> named;
        for (uint32_t f = 0; f < 1000; f += 50)
            for (const HIPMatchResult& r : lookup(database, {query(data.descriptors[f], 1)}, 1))
                if (r.error == 0)
                    named.insert(r.modelIndex);
        if (m == 1 || m == 2)
            EXPECT_TRUE(named.empty()) << m;
        else
            EXPECT_EQ(named, std::set<int>{int(m)});
    }
    // Survivors keep their place in id order in the new block.
    EXPECT_EQ(database.getModel(0)->blockOffset(1), 0u);
    // Model 3 now follows directly on the 1000 dark features of model 0, the space of models 1 and
    // 2 being gone.
    EXPECT_EQ(database.getModel(3)->blockOffset(1), 1000u);
    EXPECT_EQ(database.getWorldModel(3)->modelData().descriptors.size(), 1100u);
}

// Two models bring block 0 to 2400 of 3000 dark features. The third would make 3600, so it opens
// block 1.
TEST(FlannDatabase, BulkAddSpillsIntoANewBlockAndIndexesBoth) {
    FlannDatabase database(1, 3000, 2000);
    const std::vector<FlannDatabase::Id> ids =
        database.bulkAdd({makeModel(1200, 50, 20), makeModel(1200, 50, 21), makeModel(1200, 50, 22)});
    EXPECT_EQ(ids, (std::vector<FlannDatabase::Id>{0, 1, 2}));
    ASSERT_EQ(database.numBlocks(), 2u);
    const DatabaseReaderTicket<FlannDatabase> ticket(database);
    // Refusing the third model marked the block as full.
    EXPECT_FALSE(database.block(0)->m_acceptsModels);
    for (size_t b = 0; b < 2; ++b)
        for (int polarity : {1, 0}) {
            const auto series = database.block(b)->series(polarity);
            // Block 1 has just 1200 dark and 50 bright features, fewer than the batch of 2000, yet
            // they are indexed because a bulk add forces a full rebuild.
            EXPECT_EQ(series->m_numIndexed, database.block(b)->size(polarity)); // no tail
            EXPECT_EQ(series->m_indexes.size(), 1u);
        }
}

TEST(FlannDatabase, RefusedModelsChangeNothing) {
    FlannDatabase database(1, 4096, 2000);
    database.add(makeModel(10, 10, 30));
    // One feature over the capacity. The refusal comes before an id is taken, which is why the
    // next add gets id 1.
    EXPECT_EQ(failureOf([&] { database.add(makeModel(4097, 0, 31)); }), "Model is too big for database");
    EXPECT_EQ(database.add(makeModel(4096, 0, 32)), 1); // exactly the capacity fits, in a new block
    // A bulk add refused part way is withdrawn whole.
    EXPECT_EQ(failureOf([&] {
                  database.bulkAdd({makeModel(5, 5, 33), makeModel(5, 5, 34), makeModel(0, 4097, 35)});
              }),
              "Model is too big for database");
    // The two small models of the failed batch had been placed and counted, so this checks that
    // abandonModels took them off the count again.
    EXPECT_EQ(database.numModels(), 2);
    EXPECT_EQ(database.getModel(2), nullptr);
    EXPECT_EQ(database.getModel(3), nullptr);
    // Ids are never handed out again.
    EXPECT_EQ(database.add(makeModel(5, 5, 36)), 4);
}

// Models without features take no room in a block, so the id limit is reached before the block
// capacity matters.
TEST(FlannDatabase, DatabaseFull) {
    FlannDatabase database(1, 4096, 2000);
    const auto empty = std::make_shared<HistWorldModel>(std::make_shared<HistModelData>(), nullptr, kFeatureTypeHOG);
    // 0 + 65533 reaches the bulk limit of 65533 and is refused before anything is added.
    EXPECT_EQ(failureOf([&] { database.bulkAdd(std::vector<std::shared_ptr<const HistWorldModel>>(65533, empty)); }),
              "Database full");
    EXPECT_EQ(database.numModels(), 0);
    database.bulkAdd(std::vector<std::shared_ptr<const HistWorldModel>>(65532, empty));
    EXPECT_EQ(failureOf([&] { database.bulkAdd({empty}); }), "Database full");
    // A single add may go up to 65534 entries, so two more fit after a bulk add is already
    // refused.
    EXPECT_EQ(database.add(empty), 65532);
    EXPECT_EQ(database.add(empty), 65533);
    EXPECT_EQ(failureOf([&] { database.add(empty); }), "Database full");
    EXPECT_EQ(database.numModels(), 65534);
}

// Drives blocks directly, without a database or its maintenance thread, so each index step can be
// checked as it happens.
TEST(FlannDatabaseBlock, OutgrownIndexesMergeOnRebuild) {
    FlannDatabaseBlock block(20000, 2000);
    // The record is local to the call: the block keeps the features it was given and does not need
    // the record later in this test.
    auto place = [](FlannDatabaseBlock& into, uint32_t dark, uint16_t id) {
        const auto model = makeModel(dark, 0, 40 + id);
        IndexedHistModel record(nullptr);
        assignModelData(record, *model);
        bool full = false;
        EXPECT_TRUE(into.addModelFeatures(*model, record, id, full));
    };
    // 3000 features exceed the batch of 2000, so updateIndexes builds one index, with a limit of 2
    // * 3000 = 6000.
    place(block, 3000, 0);
    EXPECT_FALSE(block.updateIndexes());
    EXPECT_EQ(block.series(1)->m_limits, std::vector<uint32_t>{6000});
    place(block, 3001, 1);
    EXPECT_TRUE(block.updateIndexes()); // 6001 outgrows the first index
    EXPECT_TRUE(block.m_stale1);
    std::shared_ptr<IndexSeries> old1, old0;
    block.rebuildIndexes(old1, old0);
    ASSERT_TRUE(old1);
    // The bright series was not stale, so it was not replaced and nothing is handed back for it.
    EXPECT_FALSE(old0);
    const auto merged = block.series(1);
    EXPECT_EQ(merged->m_starts, std::vector<uint32_t>{0});
    EXPECT_EQ(merged->m_indexes[0]->size(), 6001u);

    // Indexes [0, 10000) and [10000, 13000) at 16001: the first stays.
    FlannDatabaseBlock other(20000, 2000);
    // The second index grows to 3000 + 3001 = 6001, past twice its 3000, while 16001 in all is
    // still below twice the first one's 10000. So the rebuild redoes the second alone.
    place(other, 10000, 0);
    other.updateIndexes();
    place(other, 3000, 1);
    other.updateIndexes();
    place(other, 3001, 2);
    EXPECT_TRUE(other.updateIndexes());
    other.rebuildIndexes(old1, old0);
    EXPECT_EQ(other.series(1)->m_starts, (std::vector<uint32_t>{0, 10000}));
    EXPECT_EQ(other.series(1)->m_indexes[1]->size(), 6001u);
}

// 30 % of 524288 is 157286.4, so 157286 removed features are still allowed and one more passes the
// limit.
TEST(FlannDatabaseBlock, RemovalLimitIsThirtyPercent) {
    FlannDatabaseBlock block(524288, 2000);
    auto data = std::make_shared<HistModelData>();
    data->bins.resize(1);
    data->bins[0].positive = SignedBinSide{0, 157286, 0, 0};
    data->bins[0].negative = SignedBinSide{157286, 0, 0, 0};
    // No descriptors are needed, because the count is taken from the bins alone.
    data->points.resize(157286);
    const HistWorldModel model(data, nullptr, kFeatureTypeHOG);
    IndexedHistModel record(nullptr);
    assignModelData(record, model);
    EXPECT_FALSE(block.countRemovedFeatures(record)); // 157286 is the limit itself
    // The model shares this data, so shrinking it gives the second record a single feature. The
    // block adds that to the 157286 counted before.
    data->bins[0].positive.numFeatures = 1;
    data->bins[0].negative.firstFeatureIndex = 1;
    data->points.resize(1);
    IndexedHistModel one(nullptr);
    assignModelData(one, model);
    EXPECT_TRUE(block.countRemovedFeatures(one));
}

} // namespace
} // namespace orvanta::vision::tracking

namespace orvanta::vision::tracking {
namespace {

TEST(FlannDatabaseMatcher, SimilaritySettings) {
    // 0.5 * 65535 = 32767.5 is truncated, not rounded.
    EXPECT_EQ(FlannDatabaseMatcher(2, 0.5f, 1.0f).similarityThreshold(), 32767);
    EXPECT_EQ(FlannDatabaseMatcher(2, 1.0f, 1.0f).similarityThreshold(), 65535);
    EXPECT_EQ(FlannDatabaseMatcher(2, 1.5f, 1.0f).similarityThreshold(), 65535); // no wrap past 1
    EXPECT_THROW(FlannDatabaseMatcher(2, -0.1f, 1.0f), std::invalid_argument);
    // NaN compares false with everything, so a plain range test can let it through; it has to be
    // refused explicitly.
    EXPECT_THROW(FlannDatabaseMatcher(2, std::nanf(""), 1.0f), std::invalid_argument);
    EXPECT_THROW(FlannDatabaseMatcher(2, 0.85f, std::nanf("")), std::invalid_argument);
    EXPECT_THROW(FlannDatabaseMatcher(0, 0.85f, 1.0f), std::runtime_error);
}

// Histogram features of a single image and level.
class OneLevel : public PointFeatureProvider<HistogramFeature> {
public:
    explicit OneLevel(std::vector<HistImageFeature> features) : m_features(std::move(features)) {}
    unsigned numImages() const override { return 1; }
    unsigned numLevels() const override { return 1; }
    unsigned levelOffset(unsigned) const override { return 0; }
    ScaleOption scaleOption(unsigned) const override { return ScaleOption{}; }
    ContiguousRange<const HistImageFeature> features(unsigned, unsigned) const override {
        // The range points into m_features, so the provider must outlive the match. A temporary
        // passed to match() lives until the whole call ends.
        return ContiguousRange<const HistImageFeature>(m_features);
    }

private:
    std::vector<HistImageFeature> m_features;
};

// Notes how many matches come with each offered model, and checks that a matcher can be rebuilt
// while the offer is being handled.
class Offers : public DatabaseMatchesCallback<HistogramFeature> {
public:
    int operator()(ContiguousRange<const PointFeatureMatch> matches, unsigned,
                   PointFeatureModelAccessor<HistogramFeature>& accessor, unsigned) override {
        sizes.push_back(matches.size());
        const auto rebuilt = accessor.rebuildMatcher();
        EXPECT_NE(rebuilt.nextMatcher, nullptr);
        return 0;
    }
    std::vector<size_t> sizes;
};

class AnyModel : public DetectionPredicate {
public:
    bool operator()(const std::shared_ptr<ModelMetaData>&) const override { return true; }
};

TEST(FlannDatabaseMatcher, FindsTheModelOfStoredFeaturesOfEitherPolarity) {
    FlannDatabase database(1, 4096, 2000);
    const auto model = makeModel(30, 20, 70);
    // A second model with other descriptors takes id 0, so a matcher that simply offered the first
    // model would be noticed.
    database.add(makeModel(30, 20, 71));
    database.add(model);
    std::vector<HistImageFeature> features;
    for (int f : {0, 5, 31, 45}) { // two dark, two bright
        HistImageFeature feature;
        feature.feature = model->modelData().descriptors[f];
        feature.darkCorner = f < 30 ? 1 : 0;
        features.push_back(feature);
    }
    FlannDatabaseMatcher matcher(1, 0.85f, 1.0f);
    // Matching before setDatabase is a usage error and throws instead of finding nothing.
    EXPECT_THROW(
        {
            Offers offers;
            matcher.match(OneLevel(features), offers, AnyModel(), 1);
        },
        std::logic_error);
    matcher.setDatabase(database);
    Offers offers;
    matcher.match(OneLevel(features), offers, AnyModel(), 1);
    // Only the model holding the features is offered, with all four.
    ASSERT_EQ(offers.sizes.size(), 1u);
    // Matches of both polarities are gathered into one offer for the model, not into one offer
    // each.
    EXPECT_EQ(offers.sizes[0], 4u);
}

// The only stored feature has similarity 100 * 100 = 10000 with itself. A threshold of 10000 must
// reject it and 9999 must accept it.
TEST(FlannSingleModelMatcher, ThresholdIsStrict) {
    auto data = std::make_shared<HistModelData>();
    data->bins.resize(1);
    data->bins[0].positive = SignedBinSide{0, 1, 0, 0};
    data->bins[0].negative = SignedBinSide{1, 0, 0, 0};
    data->points.resize(1);
    HistogramFeature stored{};
    stored.data[0] = 100; // similarity with itself: 10000
    data->descriptors.push_back(stored);
    const HistWorldModel model(data, nullptr, kFeatureTypeOSID);
    const auto record = makeStandaloneRecord(model);
    HistImageFeature dark;
    dark.feature = stored;
    dark.darkCorner = 1;
    // Same descriptor, other polarity, so any match found for it could only come from mixing up
    // the two sides.
    HistImageFeature bright = dark;
    bright.darkCorner = 0;
    std::vector<PointFeatureMatch> out;
    FlannSingleModelMatcher equal(10000);
    equal.matchLevel(ContiguousRange<const HistImageFeature>(&dark, &dark + 1), *record, out, 0, ScaleOption{});
    EXPECT_TRUE(out.empty());
    FlannSingleModelMatcher below(9999);
    below.matchLevel(ContiguousRange<const HistImageFeature>(&dark, &dark + 1), *record, out, 0, ScaleOption{});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LT(out[0].error, 30);
    // No bright features in the model: a bright image feature matches nothing.
    out.clear();
    below.matchLevel(ContiguousRange<const HistImageFeature>(&bright, &bright + 1), *record, out, 0, ScaleOption{});
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace orvanta::vision::tracking
