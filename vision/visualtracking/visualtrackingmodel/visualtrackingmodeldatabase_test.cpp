/*
 * Puts small models into the database and checks which store each lands in, what its handle
 * returns, and what is logged or thrown. HIP models are loaded from bytes trained once and then
 * have their common data set by hand; histogram models are assembled directly from filled
 * descriptors. Each database test builds its own database, so its counts start from zero. The last
 * test works on a plain list without a database around it.
 */
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vision/graphics/render/rendertestsupport.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

namespace orvanta::vision::tracking {
namespace {

using graphics::render::testing::LogCapture;

// A fresh model of the shared training bytes; fastBarrier and databaseModel
// as given.
std::shared_ptr<WorldModelHIP> makeModel(int32_t fastBarrier = 40, bool databaseModel = true,
                                         int32_t densityFactor = 0) {
    // Training runs on the first call only. Later calls load the same bytes again, so changing one
    // model does not touch another.
    static const std::vector<uint8_t> bytes =
        testsupport::trainPictureModel(lumora::tools::makeTestPicture(160, 120, 5), false);
    auto model = testsupport::loadPictureModel(bytes);
    // Overwriting the loaded values saves a training run per setting. It has to happen before the
    // model is added, because add reads them for its warnings and its choice of store.
    CommonModelData& data = model->hipModelDataPointer()->shared->commonData;
    data.fastBarrier = fastBarrier;
    data.densityFactor = densityFactor;
    data.databaseModel = databaseModel;
    return model;
}

// A small histogram model: one bin of count descriptors, half dark.
std::shared_ptr<HistWorldModel> makeHist(int featureType, uint32_t count = 40, uint8_t fill = 1) {
    auto data = std::make_shared<HistModelData>();
    data->bins.resize(1);
    // Each side is given a start and a length: 40 descriptors split into 0 to 19 and 20 to 39. The
    // second length is count - count / 2, so an odd 41 splits into 20 and 21 and none is left out.
    data->bins[0].positive = SignedBinSide{0, count / 2, 0, 0};
    data->bins[0].negative = SignedBinSide{count / 2, count - count / 2, 0, 0};
    data->descriptors.resize(count);
    // Every byte of descriptor i is fill + i, which keeps the descriptors distinct up to 256 of
    // them. The bulk test's fills of 1, 60 and 120 give the ranges 1 to 40, 60 to 99 and 120 to
    // 159, which do not overlap.
    for (uint32_t i = 0; i < count; ++i)
        std::fill(std::begin(data->descriptors[i].data), std::end(data->descriptors[i].data), uint8_t(fill + i));
    data->points.resize(count);
    // Equals the default barrier in the settings, so adding this model logs no training warning.
    data->commonData.fastBarrier = 40;
    validateViewpointBins(data->commonData, 1);
    return std::make_shared<HistWorldModel>(data, std::make_shared<ModelMetaData>(), featureType);
}

// Neither a HIP nor a histogram model, so both casts in add fail.
class OtherModel : public VisualTrackingModel {
public:
    OtherModel() : VisualTrackingModel(nullptr) {}
};

TEST(ModelDatabase, ModelsGoToTheirStores) {
    VisualTrackingModelDatabase database;
    const auto indexed = makeModel();
    const auto flaggedPlain = makeModel();
    const auto dataSaysPlain = makeModel(40, false);
    // The three calls differ in one thing each: neither the flag nor the data ask for the plain
    // list, then the flag alone does, then the data alone. Either one is enough.
    const auto a = database.add(indexed, false);
    const auto b = database.add(flaggedPlain, true);
    const auto c = database.add(dataSaysPlain, false);
    EXPECT_EQ(a->kind(), VisualTrackingModelDatabaseLookup::kHIPDatabase);
    EXPECT_EQ(b->kind(), VisualTrackingModelDatabaseLookup::kPlainList);
    EXPECT_EQ(c->kind(), VisualTrackingModelDatabaseLookup::kPlainList);
    EXPECT_EQ(database.hipDatabase->numModels(), 1);
    EXPECT_EQ(database.nonDatabaseHIPModels->size(), 2u);
    EXPECT_EQ(database.numModels(), 3u);
    // The index hands out a model rebuilt from its data; the list the model itself.
    const auto fromIndex = std::dynamic_pointer_cast<const WorldModelHIP>(database.retrieveModel(a));
    // An ASSERT, because the pointer is dereferenced next.
    ASSERT_TRUE(fromIndex);
    EXPECT_EQ(fromIndex->modelData().points.size(), indexed->modelData().points.size());
    EXPECT_EQ(database.retrieveModel(b), flaggedPlain);

    database.removeModel(a);
    database.removeModel(b);
    // Of three models, one left the index and one the list; the model behind c remains.
    EXPECT_EQ(database.numModels(), 1u);
    EXPECT_FALSE(database.retrieveModel(a));
    // A removed list model stays reachable while someone holds it.
    EXPECT_EQ(database.retrieveModel(b), flaggedPlain);
}

TEST(ModelDatabase, HistogramModelsGoToTheirStores) {
    VisualTrackingModelDatabase database;
    const auto indexedHOG = makeHist(kFeatureTypeHOG);
    const auto plainHOG = makeHist(kFeatureTypeHOG);
    const auto osid = makeHist(kFeatureTypeOSID);
    const auto osidFlagged = makeHist(kFeatureTypeOSID);
    const auto a = database.add(indexedHOG, false);
    const auto b = database.add(plainHOG, true);
    const auto c = database.add(osid, false);
    // The flag changes nothing for OSID, so c and d share a list and its size is 2.
    const auto d = database.add(osidFlagged, true);
    EXPECT_EQ(a->kind(), VisualTrackingModelDatabaseLookup::kHistogramDatabase);
    EXPECT_EQ(b->kind(), VisualTrackingModelDatabaseLookup::kPlainList);
    EXPECT_EQ(c->kind(), VisualTrackingModelDatabaseLookup::kPlainList);
    EXPECT_EQ(d->kind(), VisualTrackingModelDatabaseLookup::kPlainList);
    EXPECT_EQ(database.flannDatabase->numModels(), 1);
    EXPECT_EQ(database.hogDatabase->size(), 1u);
    EXPECT_EQ(database.osidDatabase->size(), 2u);
    EXPECT_EQ(database.numModels(), 4u);
    // The index hands out a model rebuilt from its blocks; the lists the model itself.
    const auto fromIndex = std::dynamic_pointer_cast<const HistWorldModel>(database.retrieveModel(a));
    ASSERT_TRUE(fromIndex);
    EXPECT_EQ(fromIndex->featureType(), kFeatureTypeHOG);
    EXPECT_EQ(fromIndex->modelData().descriptors.size(), indexedHOG->modelData().descriptors.size());
    EXPECT_EQ(database.retrieveModel(b), plainHOG);
    EXPECT_EQ(database.retrieveModel(c), osid);

    database.removeModel(a);
    database.removeModel(c);
    // Four less one indexed HOG and one OSID leaves the models of b and d.
    EXPECT_EQ(database.numModels(), 2u);
    EXPECT_FALSE(database.retrieveModel(a));
    EXPECT_EQ(database.flannDatabase->numModels(), 0);
}

TEST(ModelDatabase, HOGModelsInBulk) {
    VisualTrackingModelDatabase database;
    // Stored first, so that a total of 1 after the refused bulk call shows nothing was added. Its
    // plain-list handle is needed again further down.
    const auto listed = database.add(makeHist(kFeatureTypeHOG), true);
    // One OSID model among HOG models: nothing is added.
    try {
        // The OSID model sits in the middle: adding one by one would have stored the first HOG
        // model before the throw.
        database.bulkAdd({makeHist(kFeatureTypeHOG), makeHist(kFeatureTypeOSID), makeHist(kFeatureTypeHOG)});
        // Without this line the test would pass silently if nothing were thrown.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "only hog models can be added in bulk");
    }
    EXPECT_EQ(database.numModels(), 1u);
    const auto handles = database.bulkAdd(
        {makeHist(kFeatureTypeHOG, 40, 1), makeHist(kFeatureTypeHOG, 40, 60), makeHist(kFeatureTypeHOG, 40, 120)});
    ASSERT_EQ(handles.size(), 3u);
    for (const auto& handle : handles)
        EXPECT_EQ(handle->kind(), VisualTrackingModelDatabaseLookup::kHistogramDatabase);
    EXPECT_EQ(database.flannDatabase->numModels(), 3);
    // A plain-list handle among them refuses the whole call.
    EXPECT_THROW(database.bulkRemoveModels({handles[0], listed}), std::runtime_error);
    // handles[0] was valid and came first, yet its model is still there, because removal starts
    // only after all handles are checked.
    EXPECT_EQ(database.flannDatabase->numModels(), 3);
    // An empty handle is logged once and skipped; the two others go.
    LogCapture log(visualTrackingLogger, LOG_WARNING);
    database.bulkRemoveModels({nullptr, handles[0], handles[2]});
    EXPECT_EQ(log.count("Null id passed to bulkRemoveModels"), 1);
    EXPECT_EQ(database.flannDatabase->numModels(), 1);
    EXPECT_TRUE(database.retrieveModel(handles[1]));
    EXPECT_FALSE(database.retrieveModel(handles[0]));
    // A handle of another database names no model here.
    VisualTrackingModelDatabase other;
    // This handle has the right class and kind, so it is the owner check that refuses it.
    EXPECT_THROW(other.bulkRemoveModels({handles[1]}), std::runtime_error);
    EXPECT_EQ(database.flannDatabase->numModels(), 1);
}

TEST(ModelDatabase, UnknownModelsAndNullHandlesAreLoggedAndIgnored) {
    VisualTrackingModelDatabase database;
    LogCapture log(visualTrackingLogger, LOG_WARNING);
    const auto handle = database.add(std::make_shared<OtherModel>(), false);
    // A null model takes the same path as OtherModel, which makes two warnings in all.
    const auto none = database.add(nullptr, false);
    EXPECT_EQ(handle->kind(), VisualTrackingModelDatabaseLookup::kUnknown);
    EXPECT_EQ(none->kind(), VisualTrackingModelDatabaseLookup::kUnknown);
    EXPECT_FALSE(handle->getModel());
    handle->remove();
    EXPECT_EQ(log.count("Unknown visualtracking model type"), 2);
    database.removeModel(nullptr);
    EXPECT_FALSE(database.retrieveModel(nullptr));
    // With nothing but a null handle no ids are gathered, and the call ends after its warning.
    database.bulkRemoveModels({nullptr});
    EXPECT_EQ(log.count("Null id passed to removeModel"), 1);
    EXPECT_EQ(log.count("Null id passed to retrieveModel"), 1);
    EXPECT_EQ(log.count("Null id passed to bulkRemoveModels"), 1);
    EXPECT_EQ(database.numModels(), 0u);
}

TEST(ModelDatabase, BulkOperationsRefuseOtherKindsBeforeChangingAnything) {
    VisualTrackingModelDatabase database;
    // Wrong for both bulk calls: the model is not a histogram model, and its handle is not from
    // the histogram index.
    const auto handle = database.add(makeModel(), true);
    try {
        database.bulkAdd({makeModel()});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "only hog models can be added in bulk");
    }
    try {
        // The null handle is skipped and the throw comes from the one after it. The message shows
        // that the kind was refused, not the owner.
        database.bulkRemoveModels({nullptr, handle});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "only flann database models can be removed in bulk");
    }
    EXPECT_EQ(database.numModels(), 1u);
    // An empty batch is no error and yields no handles.
    EXPECT_TRUE(database.bulkAdd({}).empty());
}

TEST(ModelDatabase, HandlesOutliveTheirDatabaseHarmlessly) {
    ModelLookupPtr indexed, histogramIndexed, listed;
    // Declared outside the block so that this model outlives the database, unlike the two indexed
    // ones.
    const auto model = makeModel();
    {
        VisualTrackingModelDatabase database;
        indexed = database.add(makeModel(), false);
        histogramIndexed = database.add(makeHist(kFeatureTypeHOG), false);
        listed = database.add(model, true);
    }
    EXPECT_FALSE(indexed->getModel());
    EXPECT_FALSE(histogramIndexed->getModel());
    // These calls have only to return. The index handles find their database gone; the list handle
    // still finds its model but no list.
    indexed->remove();
    histogramIndexed->remove();
    listed->remove();
    // The plain-list handle never kept the model alive; its owner still does.
    EXPECT_EQ(listed->getModel(), model);
}

TEST(ModelDatabase, TrainingChecksWarn) {
    struct Case {
        // The first four values are inputs, with 0 as the automatic barrier; the last two are the
        // expected numbers of warnings.
        int32_t databaseBarrier, databaseDensity, modelBarrier, modelDensity;
        int barrierWarnings, densityWarnings;
    };
    // In order: barriers 40 and 30 differ and warn; equal barriers of 40 hide the density of 7;
    // both automatic, densities 0 and 7 warn; everything equal is silent. In the last two only one
    // side is automatic, so neither the barriers nor the differing densities, 5 against 0 and 0
    // against 9, give a warning.
    const Case cases[] = {
        {40, 0, 30, 0, 1, 0}, {40, 0, 40, 7, 0, 0}, {0, 0, 0, 7, 0, 1},
        {0, 0, 0, 0, 0, 0},   {0, 5, 30, 0, 0, 0},  {40, 0, 0, 9, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.databaseBarrier << " " << c.modelBarrier << " " << c.modelDensity);
        VisualTrackingModelDatabaseSettings settings;
        settings.fastBarrier = c.databaseBarrier;
        settings.densityFactor = c.databaseDensity;
        VisualTrackingModelDatabase database(settings);
        LogCapture log(visualTrackingLogger, LOG_WARNING);
        // The check comes before the choice of store, so the plain list is enough to trigger it
        // and the index stays out of the test.
        database.add(makeModel(c.modelBarrier, true, c.modelDensity), true);
        EXPECT_EQ(log.count("model was trained with a different fast barrier which may result in more false "
                            "positives and false negatives "),
                  c.barrierWarnings);
        EXPECT_EQ(log.count("model was trained with a different density factor which may result in more false "
                            "positives and false negatives "),
                  c.densityWarnings);
    }
}

TEST(PlainModelList, RemovalMovesTheLastIntoTheHoleAndSnapshotsKeepModels) {
    NonDatabaseHIPModels list;
    const auto a = makeModel(), b = makeModel(), c = makeModel();
    // Starts with one model in it, so the size of 3 below shows that getModels replaces the
    // contents; appending would give 4.
    std::vector<std::shared_ptr<const WorldModelHIP>> snapshot{makeModel()};
    for (const auto& m : {a, b, c})
        list.add(m);
    list.getModels(snapshot);
    ASSERT_EQ(snapshot.size(), 3u);
    list.remove(a.get());
    std::vector<std::shared_ptr<const WorldModelHIP>> now;
    list.getModels(now);
    // The list was a, b, c. Removing a puts the last entry, c, into the first place, so callers
    // must not rely on the order of adding.
    EXPECT_EQ(now, (std::vector<std::shared_ptr<const WorldModelHIP>>{c, b}));
    // b is now the last entry, so its removal moves nothing.
    list.remove(b.get());
    list.remove(a.get()); // not listed any more
    list.getModels(now);
    EXPECT_EQ(now, (std::vector<std::shared_ptr<const WorldModelHIP>>{c}));
    EXPECT_EQ(snapshot[0], a); // the earlier snapshot still holds it
}

} // namespace
} // namespace orvanta::vision::tracking
