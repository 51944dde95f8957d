/*
 * Files each added model into one of five stores, chosen by its class, its feature type and the
 * nonDatabase flag, and returns a handle that remembers the place. Retrieval and removal then go
 * through the handle, which locks its weak pointers and acts on the store itself. The bulk calls
 * work on the histogram index alone and check their whole input before touching it. Unknown
 * models, null handles and training mismatches are logged as warnings, while a wrong kind in a
 * bulk call throws.
 */
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

#include <stdexcept>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {

namespace {

// The handle of a model of one of the two feature databases.
template <typename Database, int KindValue> class FeatureDatabaseLookup : public VisualTrackingModelDatabaseLookup {
public:
    FeatureDatabaseLookup(typename Database::Id id, std::weak_ptr<Database> database)
        : m_id(id), m_database(std::move(database)) {}
    std::shared_ptr<const VisualTrackingModel> getModel() const override {
        // The locked pointer owns the database for the length of the call, so it cannot be
        // destroyed between the test and the lookup.
        const auto database = m_database.lock();
        return database ? database->getWorldModel(m_id) : nullptr;
    }
    void remove() override {
        if (const auto database = m_database.lock())
            database->remove(m_id);
    }
    int kind() const override { return KindValue; }
    // The bare id does not tell which database issued it, so ask of() before using it on one.
    typename Database::Id id() const { return m_id; }
    // Whether the handle belongs to this database.
    bool of(const std::shared_ptr<Database>& database) const { return m_database.lock() == database; }

private:
    typename Database::Id m_id;
    std::weak_ptr<Database> m_database;
};

using HIPDatabaseLookup = FeatureDatabaseLookup<HIPDatabase, VisualTrackingModelDatabaseLookup::kHIPDatabase>;
using FlannDatabaseLookup = FeatureDatabaseLookup<FlannDatabase, VisualTrackingModelDatabaseLookup::kHistogramDatabase>;

// Handle of a model in a plain list. It names the model by the object rather than by an id, so
// getModel returns the very object that was added. It does not ask the list, so a removed model is
// still returned for as long as someone owns it.
template <typename Model> class BasicModelDatabaseLookup : public VisualTrackingModelDatabaseLookup {
public:
    BasicModelDatabaseLookup(std::weak_ptr<const Model> model, std::weak_ptr<BasicModelDatabase<Model>> list)
        : m_model(std::move(model)), m_list(std::move(list)) {}
    std::shared_ptr<const VisualTrackingModel> getModel() const override { return m_model.lock(); }
    void remove() override {
        // The list is given a bare address, and holding the locked pointer keeps that address
        // valid until the call returns. If either the model or the list is gone, nothing happens.
        const auto model = m_model.lock();
        const auto list = m_list.lock();
        if (model && list)
            list->remove(model.get());
    }
    int kind() const override { return kPlainList; }

private:
    std::weak_ptr<const Model> m_model;
    std::weak_ptr<BasicModelDatabase<Model>> m_list;
};

// Returned when add cannot place a model, so that add never returns null and callers can use the
// handle without a test.
class UnknownModelLookup : public VisualTrackingModelDatabaseLookup {
public:
    std::shared_ptr<const VisualTrackingModel> getModel() const override { return nullptr; }
    void remove() override {}
    int kind() const override { return kUnknown; }
};

// Settings are signed but the index takes unsigned values, so they must not be negative: -1 would
// become 4294967295.
HIPDatabaseConstruction hipConstruction(const VisualTrackingModelDatabaseSettings& settings) {
    HIPDatabaseConstruction construction;
    construction.leafChunkSize = uint32_t(settings.hipParameter);
    construction.maxPyramidLevels = uint32_t(settings.maxPyramidLevels);
    return construction;
}

} // namespace

// Every store is created here, even if it stays empty, so the other methods use the pointers
// without testing them for null.
VisualTrackingModelDatabase::VisualTrackingModelDatabase(const VisualTrackingModelDatabaseSettings& settings)
    : hipDatabase(std::make_shared<HIPDatabase>(hipConstruction(settings))),
      nonDatabaseHIPModels(std::make_shared<NonDatabaseHIPModels>()), fastBarrier(uint32_t(settings.fastBarrier)),
      densityFactor(uint32_t(settings.densityFactor)), osidDatabase(std::make_shared<OSIDDatabase>()),
      hogDatabase(std::make_shared<HOGDatabase>()),
      flannDatabase(std::make_shared<FlannDatabase>(uint32_t(settings.maxPyramidLevels),
                                                    uint32_t(settings.histogramParameter), 2000)) {}

VisualTrackingModelDatabase::~VisualTrackingModelDatabase() = default;

// Only warns; the model is added either way. Since 0 means an automatic barrier, barriers are
// compared only when both are set, and densities only when both barriers are 0. A database at 40
// warns about a model at 30 but not about one at 0.
void VisualTrackingModelDatabase::checkTraining(const CommonModelData& data) const {
    const uint32_t barrier = uint32_t(data.fastBarrier);
    if (fastBarrier != 0 && barrier != 0 && barrier != fastBarrier) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "model was trained with a different fast barrier which may "
                                                          "result in more false positives and false negatives "
                                                       << std::endl;
        return;
    }
    // A database barrier of 0 with a model barrier of 30 gives no warning at all, however far the
    // densities differ.
    if (fastBarrier == 0 && barrier == 0 && uint32_t(data.densityFactor) != densityFactor)
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "model was trained with a different density factor which "
                                                          "may result in more false positives and false negatives "
                                                       << std::endl;
}

// Tries the model classes in turn by dynamic cast. A null model fails both casts and so ends up as
// an unknown one.
ModelLookupPtr VisualTrackingModelDatabase::add(const std::shared_ptr<const VisualTrackingModel>& model,
                                                bool nonDatabase) {
    if (const auto hip = std::dynamic_pointer_cast<const WorldModelHIP>(model)) {
        checkTraining(hip->modelData().commonData);
        if (nonDatabase || !hip->isDatabaseModel()) {
            nonDatabaseHIPModels->add(hip);
            return std::make_shared<BasicModelDatabaseLookup<WorldModelHIP>>(
                hip, std::weak_ptr<BasicModelDatabase<WorldModelHIP>>(nonDatabaseHIPModels));
        }
        // The handle keeps the id and not this object, so later retrieval asks the index for the
        // model.
        return std::make_shared<HIPDatabaseLookup>(hipDatabase->add(*hip), hipDatabase);
    }
    if (const auto hist = std::dynamic_pointer_cast<const HistWorldModel>(model)) {
        // Every type but OSID selects the HOG list here. Both branches are converted to the base
        // list type because the conditional operator needs one common type.
        const std::weak_ptr<BasicModelDatabase<HistWorldModel>> list =
            hist->featureType() == kFeatureTypeOSID ? std::weak_ptr<BasicModelDatabase<HistWorldModel>>(osidDatabase)
                                                    : std::weak_ptr<BasicModelDatabase<HistWorldModel>>(hogDatabase);
        checkTraining(hist->modelData().commonData);
        // An indexed model returns before the list is touched; in both stores it would be counted
        // twice by numModels.
        if (hist->featureType() == kFeatureTypeHOG && !nonDatabase)
            return std::make_shared<FlannDatabaseLookup>(flannDatabase->add(hist), flannDatabase);
        // The lock cannot fail, as this object owns both lists.
        list.lock()->add(hist);
        return std::make_shared<BasicModelDatabaseLookup<HistWorldModel>>(hist, list);
    }
    visualTrackingLogger.getStream(LOG_WARNING, 0) << "Unknown visualtracking model type" << std::endl;
    return std::make_shared<UnknownModelLookup>();
}

std::vector<ModelLookupPtr>
VisualTrackingModelDatabase::bulkAdd(const std::vector<std::shared_ptr<const VisualTrackingModel>>& models) {
    std::vector<std::shared_ptr<const HistWorldModel>> hog;
    hog.reserve(models.size());
    for (const auto& model : models) {
        auto hist = std::dynamic_pointer_cast<const HistWorldModel>(model);
        // A null model fails the cast too and is refused like a wrong kind.
        if (!hist || hist->featureType() != kFeatureTypeHOG)
            throw std::runtime_error("only hog models can be added in bulk");
        hog.push_back(std::move(hist));
    }
    // Runs after the whole batch has been accepted, so a refused call logs no training warnings.
    for (const auto& model : hog)
        checkTraining(model->modelData().commonData);
    std::vector<ModelLookupPtr> lookups;
    if (hog.empty())
        return lookups;
    // Handle i belongs to model i as long as the index returns its ids in the order of the input.
    for (const FlannDatabase::Id id : flannDatabase->bulkAdd(hog))
        lookups.push_back(std::make_shared<FlannDatabaseLookup>(id, flannDatabase));
    return lookups;
}

// The handle acts on the store it came from, even if that belongs to another database; only the
// bulk call checks the owner.
void VisualTrackingModelDatabase::removeModel(const ModelLookupPtr& lookup) {
    if (!lookup) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "Null id passed to removeModel" << std::endl;
        return;
    }
    lookup->remove();
}

void VisualTrackingModelDatabase::bulkRemoveModels(const std::vector<ModelLookupPtr>& lookups) {
    // Ids are gathered first and removed in one call after the loop, so a bad handle at any
    // position throws while all models are still in place.
    std::vector<FlannDatabase::Id> ids;
    for (const ModelLookupPtr& lookup : lookups) {
        if (!lookup) {
            visualTrackingLogger.getStream(LOG_WARNING, 0) << "Null id passed to bulkRemoveModels" << std::endl;
            continue;
        }
        // The cast reaches id() and of(), which the base class does not offer.
        const auto* flann = dynamic_cast<const FlannDatabaseLookup*>(lookup.get());
        if (!flann || lookup->kind() != VisualTrackingModelDatabaseLookup::kHistogramDatabase)
            throw std::runtime_error("only flann database models can be removed in bulk");
        // An id names a model only in the database that gave it.
        if (!flann->of(flannDatabase))
            throw std::runtime_error("the model is not in this database");
        ids.push_back(flann->id());
    }
    // Empty when the list was empty or held nothing but null handles.
    if (!ids.empty())
        flannDatabase->bulkRemove(ids);
}

std::shared_ptr<const VisualTrackingModel> VisualTrackingModelDatabase::retrieveModel(const ModelLookupPtr& lookup) {
    if (!lookup) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "Null id passed to retrieveModel" << std::endl;
        return nullptr;
    }
    // An empty result from the handle itself, as for an unknown model, is passed on without a
    // warning.
    return lookup->getModel();
}

// The sum counts no model twice because each add uses a single store. The stores are asked one
// after another, not under a common lock.
unsigned VisualTrackingModelDatabase::numModels() const {
    return unsigned(hipDatabase->numModels()) + unsigned(osidDatabase->size()) + unsigned(hogDatabase->size()) +
           unsigned(nonDatabaseHIPModels->size()) + unsigned(flannDatabase->numModels());
}

} // namespace orvanta::vision::tracking
