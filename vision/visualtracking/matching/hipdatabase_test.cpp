/*
 * Exercises a feature database through its public calls: models are built from hand-written
 * descriptors, added and removed, then checked through lookups, stored feature counts and models
 * rebuilt from the stored data. The descriptors set bits in band 0 alone, so an expected error can
 * be counted by hand as the bit positions that query and stored feature share. Readers hold a
 * ticket while they look, and a held ticket delays the commit of a later removal. Compaction and
 * id reuse happen in the background, so tests that depend on them poll for the state instead of
 * expecting it right after a call.
 */
#include "vision/visualtracking/matching/hipdatabase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {
namespace {

// A descriptor with set bits [first, first + n) in band 0.
HIPFeature bits(unsigned first, unsigned n) {
    // The range must stay inside one 64-bit word, so first + n may be at most 64. Setting one bit
    // at a time keeps n = 64 valid, where shifting 1 by 64 would be undefined, and n = 0 gives an
    // empty descriptor that shares no position with a query.
    HIPFeature f{};
    for (unsigned b = first; b < first + n; ++b)
        f.bands[0] |= uint64_t{1} << b;
    return f;
}

struct FeatureSpec {
    HIPFeature descriptor;
    int32_t key;
    float orientation = 0.0f;
};

// A database model with one bin; positive features are given, sorted by
// orientation by the caller.
std::shared_ptr<WorldModelHIP> makeModel(const std::vector<FeatureSpec>& positive,
                                         const std::vector<FeatureSpec>& negative = {}, bool databaseModel = true) {
    HIPTrainingData training;
    training.commonData.databaseModel = databaseModel;
    training.bins.resize(1);
    auto fill = [](HIPTrainingSide& side, const std::vector<FeatureSpec>& specs) {
        for (const FeatureSpec& spec : specs) {
            side.features.push_back(HIPTrainingFeature{spec.descriptor, spec.key});
            side.points.push_back(HIPTrainingPoint{1.0f, 2.0f, 0.0f, spec.orientation});
        }
    };
    fill(training.bins[0].positive, positive);
    fill(training.bins[0].negative, negative);
    auto model = std::make_shared<WorldModelHIP>(std::make_shared<ModelMetaData>());
    model->initializeFromTrainingData(training);
    return model;
}

HIPFeaturePointWithImageId query(const HIPFeature& descriptor, uint8_t imageLevel = 0) {
    HIPFeaturePointWithImageId q;
    q.descriptor = descriptor;
    q.imageLevel = imageLevel;
    return q;
}

// Query i is reported under the id firstId + i, and a pictureLimit of 0 sets no limit on the
// models a query may name. Results are returned by value, so they stay readable after the ticket
// is released.
std::vector<HIPMatchResult> lookup(HIPDatabase& database, unsigned key,
                                   const std::vector<HIPFeaturePointWithImageId>& queries, unsigned firstId = 0,
                                   unsigned pictureLimit = 0) {
    DatabaseReaderTicket<HIPDatabase> ticket(database);
    HIPDatabaseAccessorWorkspace workspace;
    std::vector<HIPMatchResult> results;
    database.lookupMany(key, queries.data(), queries.data() + queries.size(), firstId, results, workspace, 1,
                        pictureLimit);
    return results;
}

unsigned stored(HIPDatabase& database, unsigned key) {
    DatabaseReaderTicket<HIPDatabase> ticket(database);
    return database.storedFeatureCount(key);
}

// The poll has no time limit, so the condition must be one that background work is bound to reach.
void waitUntil(const std::function<bool()>& condition) {
    while (!condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// An empty result means that the action threw nothing. Exceptions not derived from std::exception
// pass through to the caller.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(HIPDatabase, ConstructionAndAnEmptyDatabase) {
    EXPECT_EQ(failureOf([] {
                  HIPDatabase database(HIPDatabaseConstruction{16, 0, 0, nullptr});
              }),
              "at least one pyramid level must be used");
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    EXPECT_EQ(database.numModels(), 0);
    EXPECT_EQ(database.maxPyramidLevels(), 2u);
    EXPECT_TRUE(lookup(database, 5, {query(bits(0, 64))}).empty());
}

TEST(HIPDatabase, RefusedModelsChangeNothing) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    auto single = makeModel({{bits(0, 3), 5}}, {}, false);
    EXPECT_EQ(failureOf([&] { database.add(*single); }), "Cannot add model to HIPDatabase: no indices present");
    EXPECT_EQ(database.numModels(), 0);
    EXPECT_EQ(stored(database, 5), 0u);

    HIPDatabase marked(HIPDatabaseConstruction{16, 1, 2, nullptr});
    auto model = makeModel({{bits(0, 3), 5}});
    // This refusal arises while the queued task runs, so it must reach the caller as the
    // maintainer's failure type with the original text. failureOf would hide the type, hence the
    // explicit catch.
    try {
        marked.add(*model);
        ADD_FAILURE() << "expected a task failure";
    } catch (const HIPDatabaseMaintenanceTaskFailure& failure) {
        EXPECT_STREQ(failure.what(), "Alignment Mark required, but not provided");
    }
    EXPECT_EQ(failureOf([&] { lookup(marked, 5, {query(bits(0, 3))}); }),
              "Database uses index prefixes, but ModelDetector does not. Inconsistent behaviour");
}

TEST(HIPDatabase, AModelTooBigForFeatureIndicesIsRefusedWhole) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    // Only the counts are set, with no real features behind them. Bin 1 ends at 65000 + 536 =
    // 65536, one more than the largest 16-bit value.
    auto data = std::make_shared<HIPModelData>();
    data->shared = std::make_shared<HIPModelData::SharedData>();
    data->shared->commonData.databaseModel = true;
    data->shared->bins.resize(2);
    data->shared->bins[1].positive.firstFeatureIndex = 65000;
    data->shared->bins[1].positive.numFeatures = 536;
    data->binDescriptors.resize(2);
    WorldModelHIP tooBig(nullptr, data);
    EXPECT_EQ(failureOf([&] { database.add(tooBig); }), "WorldModelHIP data too big");
    EXPECT_EQ(database.numModels(), 0);
    auto model = makeModel({{bits(0, 2), 3}});
    // Id 0 shows that the refused model used up no id.
    EXPECT_EQ(database.add(*model), 0u);
}

TEST(HIPDatabase, LookupReportsEveryStoredFeatureWithinErrorSix) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    // an all-band-0 query shares as many positions as a stored feature has bits
    auto first = makeModel({{bits(0, 0), 7}, {bits(0, 6), 7}, {bits(0, 7), 7}, {bits(0, 1), 8}});
    auto second = makeModel({{bits(10, 2), 7}}, {{bits(0, 64), 7}});
    const HIPDatabase::Id a = database.add(*first);
    const HIPDatabase::Id b = database.add(*second);
    EXPECT_EQ(database.numModels(), 2);
    EXPECT_NE(a, b);

    // Against bits 0 to 63 the first model's features under key 7 give errors 0, 6 and 7, so the
    // third falls just outside the limit, and the fourth lies under another key. The second model
    // gives 2 and 64. Against bits 32 to 63 the low-bit features share nothing and give 0, while
    // the full one still shares 32.
    const std::vector<HIPMatchResult> results =
        lookup(database, 7, {query(bits(0, 64), 3), query(bits(32, 32), 9)}, 40);
    struct Expected {
        HIPDatabase::Id model;
        unsigned error, queryIndex, feature, level;
    };
    // order: stored element within a query, queries within a block
    const std::vector<Expected> expected = {{a, 0, 40, 0, 3}, {a, 6, 40, 1, 3}, {b, 2, 40, 0, 3}, {a, 0, 41, 0, 9},
                                            {a, 0, 41, 1, 9}, {a, 0, 41, 2, 9}, {b, 0, 41, 0, 9}};
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].modelIndex, expected[i].model);
        EXPECT_EQ(results[i].error, expected[i].error);
        EXPECT_EQ(results[i].queryIndex, expected[i].queryIndex);
        EXPECT_EQ(results[i].modelFeatureIndex, expected[i].feature);
        EXPECT_EQ(results[i].imageLevel, expected[i].level);
    }
    EXPECT_TRUE(lookup(database, 7, {}).empty());

    // The end of the id range must stay below 65535: 65000 + 535 reaches it and is refused, while
    // 534 queries pass. Each of those shares one bit with the single feature under key 8, hence
    // 534 results.
    std::vector<HIPFeaturePointWithImageId> many(535, query(bits(0, 1)));
    EXPECT_EQ(failureOf([&] { lookup(database, 8, many, 65000); }), "Image has too many features");
    many.pop_back();
    EXPECT_EQ(lookup(database, 8, many, 65000).size(), 534u);
}

// The runs of two image levels are looked up in one pass: each level's
// results are those of its run looked up alone. A query whose results name
// more models than the limit is left out whole, also where it passes the
// limit part way through a bucket of several comparison blocks, and a query
// of the other level with the same index keeps its results; the other
// queries keep every result, in order.
TEST(HIPDatabase, RunsOfTwoLevelsAndQueriesNamingMoreModelsThanTheLimit) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    // Three kinds of stored feature, each matched by one of the queries
    // below; the five models hold 600 features, more than one block.
    const HIPFeature x = bits(0, 8), y = bits(20, 8), z = bits(40, 8);
    // Kinds alternate, so a model of two kinds holds 60 of each and a model of one kind holds 120
    // alike.
    const auto model = [](const std::vector<HIPFeature>& kinds) {
        std::vector<FeatureSpec> specs;
        for (unsigned k = 0; k < 120; ++k)
            specs.push_back({kinds[k % kinds.size()], 5});
        return makeModel(specs);
    };
    const std::vector<std::shared_ptr<WorldModelHIP>> models = {model({x, y}), model({y}), model({z}), model({z}),
                                                                model({x, y})};
    for (const auto& m : models)
        database.add(*m);
    // Shares 8 bits with x and 8 with z, both above the error limit of 6, and none with y, so only
    // y features match.
    HIPFeature matchesY = bits(0, 8);
    matchesY.bands[0] |= bits(40, 24).bands[0];
    // Level 0: every model (index 10), two models (11); level 1: three
    // models (index 10 again).
    const std::vector<HIPFeaturePointWithImageId> level0 = {query(bits(0, 0), 0), query(bits(8, 56), 0)};
    const std::vector<HIPFeaturePointWithImageId> level1 = {query(matchesY, 1)};
    // Both runs start at index 10, so only level and index together identify a query.
    const LookupRun<HIPFeaturePointWithImageId> runs[] = {{level0.data(), level0.data() + level0.size(), 10},
                                                          {level1.data(), level1.data() + level1.size(), 10}};
    const auto both = [&](unsigned limit) {
        DatabaseReaderTicket<HIPDatabase> ticket(database);
        HIPDatabaseAccessorWorkspace workspace;
        std::vector<HIPMatchResult> results;
        database.lookupMany(5, runs, 2, results, workspace, 1, limit);
        return results;
    };
    const auto ofLevel = [](const std::vector<HIPMatchResult>& results, unsigned level) {
        std::vector<HIPMatchResult> out;
        std::copy_if(results.begin(), results.end(), std::back_inserter(out),
                     [level](const HIPMatchResult& r) { return r.imageLevel == level; });
        return out;
    };
    // ASSERT_EQ returns from the lambda only, which is enough to keep the loop from reading past
    // the shorter list.
    const auto same = [](const std::vector<HIPMatchResult>& a, const std::vector<HIPMatchResult>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].modelIndex, b[i].modelIndex) << i;
            EXPECT_EQ(a[i].imageLevel, b[i].imageLevel) << i;
            EXPECT_EQ(a[i].queryIndex, b[i].queryIndex) << i;
            EXPECT_EQ(a[i].modelFeatureIndex, b[i].modelFeatureIndex) << i;
        }
    };
    const std::vector<HIPMatchResult> all = both(0);
    // The empty query matches all 600 features. Query 11 matches x, 60 times in the first and last
    // models each, which makes 120. The level 1 query matches y: 60 + 120 + 60 = 240.
    ASSERT_EQ(all.size(), 600u + 120u + 240u);

    struct Case {
        unsigned limit;
        std::vector<std::pair<unsigned, unsigned>> kept; // level, index
    };
    // A query is dropped when it names more models than the limit, not when it names exactly as
    // many: limit 5 keeps the query naming five models and limit 4 drops it. Limit 0 keeps
    // everything.
    const Case cases[] = {{0, {{0, 10}, {0, 11}, {1, 10}}},
                          {5, {{0, 10}, {0, 11}, {1, 10}}},
                          {4, {{0, 11}, {1, 10}}},
                          {3, {{0, 11}, {1, 10}}},
                          {2, {{0, 11}}},
                          {1, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const std::vector<HIPMatchResult> results = both(c.limit);
        std::vector<HIPMatchResult> expected;
        for (const HIPMatchResult& r : all)
            if (std::find(c.kept.begin(), c.kept.end(), std::pair<unsigned, unsigned>(r.imageLevel, r.queryIndex)) !=
                c.kept.end())
                expected.push_back(r);
        same(results, expected);
        same(ofLevel(results, 0), lookup(database, 5, level0, 10, c.limit));
        same(ofLevel(results, 1), lookup(database, 5, level1, 10, c.limit));
    }
}

// A model's features are stored a bucket at a time: each bucket holds them in
// the model's order (positive sides, then negative ones), and every feature's
// stored copy is its own descriptor.
TEST(HIPDatabase, EachBucketKeepsAModelsFeaturesInTheModelsOrder) {
    HIPDatabase database(HIPDatabaseConstruction{2, 0, 2, nullptr});
    std::vector<FeatureSpec> positive, negative;
    // The two keys interleave in the model, where positive features take indices 0 to 4 and
    // negative ones 5 and 6. Bucket 5 therefore holds 0, 2, 4, 6 and bucket 9 holds 1, 3, 5, each
    // more than one chunk of 2.
    const int32_t positiveKeys[] = {5, 9, 5, 9, 5};
    for (unsigned i = 0; i < 5; ++i)
        positive.push_back({bits(i, 1), positiveKeys[i], static_cast<float>(i) * 0.1f});
    negative.push_back({bits(20, 1), 9, 0.0f});
    negative.push_back({bits(21, 1), 5, 0.1f});
    auto model = makeModel(positive, negative);
    const HIPDatabase::Id id = database.add(*model);
    const auto featuresUnder = [&](unsigned key) {
        std::vector<unsigned> features;
        for (const HIPMatchResult& r : lookup(database, key, {query(bits(0, 32))}))
            features.push_back(r.modelFeatureIndex);
        return features;
    };
    EXPECT_EQ(featuresUnder(5), (std::vector<unsigned>{0, 2, 4, 6}));
    EXPECT_EQ(featuresUnder(9), (std::vector<unsigned>{1, 3, 5}));
    const std::shared_ptr<const WorldModelHIP> rebuilt = database.getWorldModel(id);
    ASSERT_NE(rebuilt, nullptr);
    ASSERT_EQ(rebuilt->hipModelData().descriptorWords.size(), 7u);
    for (unsigned f = 0; f < 7; ++f)
        EXPECT_EQ(rebuilt->hipModelData().descriptorWords[f].bands[0],
                  model->hipModelData().descriptorWords[f].bands[0]);
}

TEST(HIPDatabase, ABucketBeyondOneAndAHalfChunksIsCompacted) {
    HIPDatabase database(HIPDatabaseConstruction{4, 0, 2, nullptr});
    // Seven features exceed one and a half chunks of 4, which is 6, so the bucket qualifies for
    // compaction.
    std::vector<FeatureSpec> seven;
    for (unsigned i = 0; i < 7; ++i)
        seven.push_back({bits(i, 1), 11, static_cast<float>(i) * 0.1f});
    auto model = makeModel(seven);
    const HIPDatabase::Id id = database.add(*model);
    // A chunk size of 8, with room for all seven, shows that compaction has replaced the leaves.
    // The ticket is taken anew in each poll, so the polling reader does not hold up the commit it
    // waits for.
    waitUntil([&] {
        DatabaseReaderTicket<HIPDatabase> ticket(database);
        return database.bucket(11)->leaves()->chunkSize() == 8;
    });
    EXPECT_EQ(stored(database, 11), 7u);
    const std::shared_ptr<const WorldModelHIP> rebuilt = database.getWorldModel(id);
    ASSERT_NE(rebuilt, nullptr);
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(rebuilt->hipModelData().descriptorWords[i].bands[0],
                  model->hipModelData().descriptorWords[i].bands[0]);
}

TEST(HIPDatabase, RemovalAndIdleCompactionDropExactlyThatModel) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    auto gone = makeModel({{bits(0, 5), 20}, {bits(5, 5), 21}}, {{bits(9, 3), 22}});
    auto kept = makeModel({{bits(20, 2), 20}, {bits(30, 2), 22}}, {{bits(40, 2), 22}});
    const HIPDatabase::Id goneId = database.add(*gone);
    const HIPDatabase::Id keptId = database.add(*kept);
    database.remove(goneId);
    EXPECT_EQ(database.numModels(), 1);
    {
        // The ticket ends with this block. A removal waits for readers that started before it, so
        // removing a model on this thread while holding the ticket would never finish.
        DatabaseReaderTicket<HIPDatabase> ticket(database);
        EXPECT_EQ(database.getModel(goneId), nullptr);
    }
    // Removing again does nothing.
    database.remove(goneId);
    database.remove(999);
    EXPECT_EQ(database.numModels(), 1);

    waitUntil([&] { return stored(database, 20) == 1 && stored(database, 21) == 0 && stored(database, 22) == 2; });
    // The removed model's feature under key 22 has 3 bits and would still match, so a leftover
    // copy would show up here with the wrong id.
    for (const HIPMatchResult& r : lookup(database, 22, {query(bits(0, 64))}))
        EXPECT_EQ(r.modelIndex, keptId);
    const std::shared_ptr<const WorldModelHIP> rebuilt = database.getWorldModel(keptId);
    ASSERT_NE(rebuilt, nullptr);
    ASSERT_EQ(rebuilt->hipModelData().descriptorWords.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        for (int w = 0; w < 5; ++w)
            EXPECT_EQ(rebuilt->hipModelData().descriptorWords[i].bands[w],
                      kept->hipModelData().descriptorWords[i].bands[w]);
    EXPECT_EQ(rebuilt->hipModelData().binDescriptors[0].negativeCount, 1u);

    // Once nothing refers to it, the removed model's id is handed out again.
    waitUntil([&] {
        auto again = makeModel({{bits(1, 1), 30}});
        const HIPDatabase::Id id = database.add(*again);
        const bool reused = id == goneId;
        database.remove(id);
        return reused;
    });
}

// A rebuilt model is kept for the candidates of the next frames; a later
// model under the same id is rebuilt from its own descriptors.
TEST(HIPDatabase, AModelRebuiltAgainIsTheModelTheIdNowNames) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    // A lambda that returns a value cannot use ASSERT_NE, which returns without one, so a null
    // model is recorded as a failure and read as 0.
    const auto firstBand = [](const std::shared_ptr<const WorldModelHIP>& world) {
        EXPECT_NE(world, nullptr);
        return world ? world->hipModelData().descriptorWords.at(0).bands[0] : 0;
    };
    auto first = makeModel({{bits(0, 3), 20}});
    const HIPDatabase::Id id = database.add(*first);
    EXPECT_EQ(firstBand(database.getWorldModel(id)), bits(0, 3).bands[0]);
    EXPECT_EQ(firstBand(database.getWorldModel(id)), bits(0, 3).bands[0]);
    database.remove(id);
    waitUntil([&] { return stored(database, 20) == 0; });
    // The key is the same but the bits differ, 7 to 10 instead of 0 to 2, so a stale copy kept
    // from the first use of the id would be noticed.
    auto second = makeModel({{bits(7, 4), 20}});
    HIPDatabase::Id again = 0;
    // Models that get another id are removed and added again, since the check below means
    // something only under the old id.
    waitUntil([&] {
        again = database.add(*second);
        if (again == id)
            return true;
        database.remove(again);
        return false;
    });
    EXPECT_EQ(firstBand(database.getWorldModel(again)), bits(7, 4).bands[0]);
}

TEST(HIPDatabase, IdsAreRecycledSoTheDatabaseNeverFillsUp) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    auto empty = makeModel({});
    // More add-remove cycles than there are ids, from several threads so that
    // the worker finds work queued.
    std::vector<std::thread> cyclers;
    for (int t = 0; t < 4; ++t)
        cyclers.emplace_back([&] {
            // Four threads make 66000 cycles in total, and each holds at most one model at a time.
            for (int i = 0; i < 16500; ++i)
                database.remove(database.add(*empty));
        });
    for (std::thread& cycler : cyclers)
        cycler.join();
    EXPECT_EQ(database.numModels(), 0);
    // Idle compaction with removals pending and no feature anywhere ends.
    auto model = makeModel({{bits(0, 2), 3}});
    const HIPDatabase::Id id = database.add(*model);
    EXPECT_EQ(lookup(database, 3, {query(bits(0, 64))}).size(), 1u);
    EXPECT_EQ(database.numModels(), 1);
    // At most four models exist at once during the cycles, so ids below 4 are enough; a higher one
    // would mean that some ids were not given back.
    EXPECT_LT(id, 4u);
}

TEST(HIPDatabase, ACommitWaitsForReadersThatStartedBeforeTheRun) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    auto model = makeModel({{bits(0, 2), 3}});
    const HIPDatabase::Id id = database.add(*model);

    const int ticket = database.beginAccess();
    const std::shared_ptr<IndexedHIPModel> held = database.getModel(id);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> removed{false};
    // remove blocks until the commit, so it needs a thread of its own; on this thread it would
    // wait forever for the ticket held here.
    std::thread remover([&] {
        database.remove(id);
        removed = true;
    });
    // The run hides the model at once; the commit waits for the ticket.
    waitUntil([&] { return database.getModel(id) == nullptr; });
    EXPECT_FALSE(removed);
    // Hidden is not yet removed: the count drops with the commit. The pointer taken earlier keeps
    // the model readable, even after the commit.
    EXPECT_EQ(database.numModels(), 1);
    EXPECT_EQ(held->modelData().points.size(), 1u);
    // A reader that starts after the run does not delay the commit.
    const int later = database.beginAccess();
    database.endAccess(ticket);
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(database.numModels(), 0);
    EXPECT_EQ(held->modelData().points.size(), 1u);
    database.endAccess(later);
}

TEST(HIPDatabase, ModelsComeAndGoWhileAReaderLooksUp) {
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 2, nullptr});
    auto resident = makeModel({{bits(0, 1), 100}, {bits(1, 1), 101}});
    const HIPDatabase::Id residentId = database.add(*resident);
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        HIPDatabaseAccessorWorkspace workspace;
        std::vector<HIPMatchResult> results;
        const std::vector<HIPFeaturePointWithImageId> queries = {query(bits(0, 64))};
        while (!done) {
            // A new ticket for each pass lets the main thread's removals commit between passes.
            // One ticket for the whole loop would block the first remove, and with it the thread
            // that sets done.
            DatabaseReaderTicket<HIPDatabase> ticket(database);
            results.clear();
            database.lookupMany(100, queries.data(), queries.data() + 1, 0, results, workspace, 1);
            bool sawResident = false;
            for (const HIPMatchResult& r : results) {
                // A result can name a model that a removal has already hidden, for which getModel
                // returns null; such results are passed over. The resident model is never removed,
                // so each pass must find it.
                const std::shared_ptr<IndexedHIPModel> model = database.getModel(r.modelIndex);
                if (model) {
                    // a published model's feature is what the result says
                    const uint64_t* stored = model->featureLocation(r.modelFeatureIndex);
                    if (!stored || model->modelData().featureIndex[r.modelFeatureIndex] != 100)
                        missing++;
                    if (r.modelIndex == residentId)
                        sawResident = true;
                }
            }
            if (!sawResident)
                missing++;
            lookups++;
        }
    });
    std::vector<std::shared_ptr<WorldModelHIP>> models;
    for (int i = 0; i < 40; ++i) {
        std::vector<FeatureSpec> features;
        for (int k = 0; k < 6; ++k)
            features.push_back({bits(static_cast<unsigned>(k), 1), 100 + (k % 2)});
        models.push_back(makeModel(features));
        const HIPDatabase::Id id = database.add(*models.back());
        // The multiples of 3 from 0 to 39 stay, which is 14 models; the resident model makes up
        // the rest of the final count.
        if (i % 3 != 0)
            database.remove(id);
    }
    waitUntil([&] { return lookups > 50; });
    done = true;
    reader.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(database.numModels(), 1 + 14);
}

// Collects warnings for as long as it lives. The destructor unregisters it, because the logger
// would otherwise call a destroyed object. The mutex covers a message arriving on one thread while
// another reads the list, and messages() returns a copy so that no reference outlives the lock.
class WarningLog : public LoggerEventCallback {
public:
    WarningLog() { visualTrackingLogger.addEventCallback(this, LOG_WARNING); }
    ~WarningLog() override { visualTrackingLogger.removeEventCallback(this); }
    void onLogEvent(int, int, const std::string&, const std::string& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

TEST(HIPDatabase, AlignmentMarkModeKeysByBinAndOrientation) {
    HIPTrainingData training;
    training.commonData.databaseModel = true;
    training.commonData.alignmentMarkPresent = true;
    training.commonData.alignmentMarkValue = 2.5f; // rounds to 2 (ties to even)
    training.commonData.twoPyramidLevels = true;
    training.bins.resize(8);
    // bin 7 + 2 clamps to 8; orientation -1.5 falls in orientation bucket 4
    training.bins[7].positive.features.push_back(HIPTrainingFeature{bits(0, 3), 5});
    training.bins[7].positive.points.push_back(HIPTrainingPoint{0, 0, 0, -1.5f});
    // bin 1 + 2 = 3; orientation just below pi falls in bucket 15
    training.bins[1].negative.features.push_back(HIPTrainingFeature{bits(0, 3), 6});
    training.bins[1].negative.points.push_back(HIPTrainingPoint{0, 0, 0, 3.1f});
    WorldModelHIP model(nullptr);
    model.initializeFromTrainingData(training);

    // Declared before the database and so destroyed after it, which lets it receive messages for
    // the database's whole life.
    WarningLog warnings;
    HIPDatabase database(HIPDatabaseConstruction{16, 1, 1, nullptr});
    database.add(model);
    // The full key joins the feature key, the offset and clamped bin from bit 13 and the
    // orientation bucket from bit 17. With sixteen equal buckets starting at -pi, -1.5 lies at
    // (-1.5 + 3.14) / 6.28 * 16, about 4.2, so in bucket 4, and 3.1 lies at about 15.9, so in
    // bucket 15.
    EXPECT_EQ(stored(database, 5 | (8u << 13) | (4u << 17)), 1u);
    EXPECT_EQ(stored(database, 6 | (3u << 13) | (15u << 17)), 1u);
    EXPECT_EQ(warnings.messages(),
              std::vector<std::string>{"Model works best with 2 pyramid levels but only 1 level will be used."});
}

class EvenIndices : public HIPIndexSelector {
public:
    int selectIndex(int index) override { return index % 2 == 0 ? 1 : 0; }
};

TEST(HIPDatabase, AnIndexSelectorDecidesWhatIsStored) {
    EvenIndices selector;
    HIPDatabase database(HIPDatabaseConstruction{16, 0, 1, &selector});
    auto model = makeModel({{bits(0, 1), 4}, {bits(0, 1), 5}});
    const HIPDatabase::Id id = database.add(*model);
    EXPECT_EQ(stored(database, 4), 1u);
    EXPECT_EQ(stored(database, 5), 0u);
    DatabaseReaderTicket<HIPDatabase> ticket(database);
    // The feature with key 5 was never stored, so the model cannot be rebuilt whole, and the call
    // must throw rather than return part of it. Catching std::logic_error checks the type as well
    // as the text.
    try {
        database.toWorldModel(database.getModel(id));
        ADD_FAILURE() << "expected a logic error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Unable to rebuild model: index selector was applied to database");
    }
}

} // namespace
} // namespace orvanta::vision::tracking
