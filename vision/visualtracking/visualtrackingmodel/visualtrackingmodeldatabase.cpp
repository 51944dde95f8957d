#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

#include <stdexcept>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {

namespace {

class HIPDatabaseLookup : public VisualTrackingModelDatabaseLookup {
public:
    HIPDatabaseLookup(HIPDatabase::Id id, std::weak_ptr<HIPDatabase> database)
        : m_id(id), m_database(std::move(database)) {}
    std::shared_ptr<const VisualTrackingModel> getModel() const override {
        const auto database = m_database.lock();
        return database ? database->getWorldModel(m_id) : nullptr;
    }
    void remove() override {
        if (const auto database = m_database.lock())
            database->remove(m_id);
    }
    int kind() const override { return kHIPDatabase; }

private:
    HIPDatabase::Id m_id;
    std::weak_ptr<HIPDatabase> m_database;
};

template <typename Model> class BasicModelDatabaseLookup : public VisualTrackingModelDatabaseLookup {
public:
    BasicModelDatabaseLookup(std::weak_ptr<const Model> model, std::weak_ptr<BasicModelDatabase<Model>> list)
        : m_model(std::move(model)), m_list(std::move(list)) {}
    std::shared_ptr<const VisualTrackingModel> getModel() const override { return m_model.lock(); }
    void remove() override {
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

class UnknownModelLookup : public VisualTrackingModelDatabaseLookup {
public:
    std::shared_ptr<const VisualTrackingModel> getModel() const override { return nullptr; }
    void remove() override {}
    int kind() const override { return kUnknown; }
};

HIPDatabaseConstruction hipConstruction(const VisualTrackingModelDatabaseSettings& settings) {
    HIPDatabaseConstruction construction;
    construction.leafChunkSize = uint32_t(settings.hipParameter);
    construction.maxPyramidLevels = uint32_t(settings.maxPyramidLevels);
    return construction;
}

} // namespace

VisualTrackingModelDatabase::VisualTrackingModelDatabase(const VisualTrackingModelDatabaseSettings& settings)
    : hipDatabase(std::make_shared<HIPDatabase>(hipConstruction(settings))),
      nonDatabaseHIPModels(std::make_shared<NonDatabaseHIPModels>()), fastBarrier(uint32_t(settings.fastBarrier)),
      densityFactor(uint32_t(settings.densityFactor)) {}

VisualTrackingModelDatabase::~VisualTrackingModelDatabase() = default;

void VisualTrackingModelDatabase::checkTraining(const CommonModelData& data) const {
    const uint32_t barrier = uint32_t(data.fastBarrier);
    if (fastBarrier != 0 && barrier != 0 && barrier != fastBarrier) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "model was trained with a different fast barrier which may "
                                                          "result in more false positives and false negatives "
                                                       << std::endl;
        return;
    }
    if (fastBarrier == 0 && barrier == 0 && uint32_t(data.densityFactor) != densityFactor)
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "model was trained with a different density factor which "
                                                          "may result in more false positives and false negatives "
                                                       << std::endl;
}

ModelLookupPtr VisualTrackingModelDatabase::add(const std::shared_ptr<const VisualTrackingModel>& model,
                                                bool nonDatabase) {
    if (const auto hip = std::dynamic_pointer_cast<const WorldModelHIP>(model)) {
        checkTraining(hip->modelData().commonData);
        if (nonDatabase || !hip->isDatabaseModel()) {
            nonDatabaseHIPModels->add(hip);
            return std::make_shared<BasicModelDatabaseLookup<WorldModelHIP>>(
                hip, std::weak_ptr<BasicModelDatabase<WorldModelHIP>>(nonDatabaseHIPModels));
        }
        return std::make_shared<HIPDatabaseLookup>(hipDatabase->add(*hip), hipDatabase);
    }
    visualTrackingLogger.getStream(LOG_WARNING, 0) << "Unknown visualtracking model type" << std::endl;
    return std::make_shared<UnknownModelLookup>();
}

std::vector<ModelLookupPtr>
VisualTrackingModelDatabase::bulkAdd(const std::vector<std::shared_ptr<const VisualTrackingModel>>& models) {
    // Only the histogram database takes models in bulk, and it holds no
    // models of the kinds this engine loads.
    if (!models.empty())
        throw std::runtime_error("only hog models can be added in bulk");
    return {};
}

void VisualTrackingModelDatabase::removeModel(const ModelLookupPtr& lookup) {
    if (!lookup) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "Null id passed to removeModel" << std::endl;
        return;
    }
    lookup->remove();
}

void VisualTrackingModelDatabase::bulkRemoveModels(const std::vector<ModelLookupPtr>& lookups) {
    for (const ModelLookupPtr& lookup : lookups) {
        if (!lookup) {
            visualTrackingLogger.getStream(LOG_WARNING, 0) << "Null id passed to bulkRemoveModels" << std::endl;
            continue;
        }
        if (lookup->kind() != VisualTrackingModelDatabaseLookup::kHistogramDatabase)
            throw std::runtime_error("only flann database models can be removed in bulk");
    }
}

std::shared_ptr<const VisualTrackingModel> VisualTrackingModelDatabase::retrieveModel(const ModelLookupPtr& lookup) {
    if (!lookup) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "Null id passed to retrieveModel" << std::endl;
        return nullptr;
    }
    return lookup->getModel();
}

unsigned VisualTrackingModelDatabase::numModels() const {
    return unsigned(hipDatabase->numModels()) + unsigned(nonDatabaseHIPModels->size());
}

} // namespace orvanta::vision::tracking
