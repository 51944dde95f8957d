#pragma once

// Every recognisable model the engine may detect, sorted by kind into a store:
// the HIP feature database and the histogram-feature database (all their
// models matched at once through an index), or one of three plain lists
// matched model by model: HIP models kept out of the HIP database, every OSID
// model, HOG models kept out of the histogram database. Adding a model returns
// a handle through which it is retrieved and removed.

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/visualtracking/flanndatabase/flanndatabase.h"
#include "vision/visualtracking/matching/hipdatabase.h"
#include "vision/visualtracking/visualtrackingmodel/basicmodeldatabase.h"

namespace orvanta::vision::tracking {

struct VisualTrackingModelDatabaseSettings {
    int32_t hipParameter = 16;    // leaf chunk size of the HIP database
    int32_t maxPyramidLevels = 2; // pyramid levels of the feature databases
    int32_t fastBarrier = 40;     // FAST threshold models are expected to be trained with; 0 automatic
    int32_t densityFactor = 0;    // corner density expected of automatically trained models
    int32_t histogramParameter = 524288;
};

// The handle of one added model. Handles hold their store weakly: once the
// database is gone, getModel is empty and remove does nothing.
class VisualTrackingModelDatabaseLookup {
public:
    enum Kind : int { kPlainList = 0, kHIPDatabase = 1, kHistogramDatabase = 2, kUnknown = 3 };
    virtual ~VisualTrackingModelDatabaseLookup() = default;
    virtual std::shared_ptr<const VisualTrackingModel> getModel() const = 0;
    virtual void remove() = 0;
    virtual int kind() const = 0;
};

using ModelLookupPtr = std::shared_ptr<VisualTrackingModelDatabaseLookup>;

class VisualTrackingModelDatabaseInterface {
public:
    virtual ~VisualTrackingModelDatabaseInterface() = default;
    virtual ModelLookupPtr add(const std::shared_ptr<const VisualTrackingModel>& model, bool nonDatabase) = 0;
    virtual std::vector<ModelLookupPtr>
    bulkAdd(const std::vector<std::shared_ptr<const VisualTrackingModel>>& models) = 0;
    virtual void removeModel(const ModelLookupPtr& lookup) = 0;
    virtual void bulkRemoveModels(const std::vector<ModelLookupPtr>& lookups) = 0;
    virtual std::shared_ptr<const VisualTrackingModel> retrieveModel(const ModelLookupPtr& lookup) = 0;
    virtual unsigned numModels() const = 0;
};

class VisualTrackingModelDatabase : public VisualTrackingModelDatabaseInterface {
public:
    explicit VisualTrackingModelDatabase(const VisualTrackingModelDatabaseSettings& settings = {});
    ~VisualTrackingModelDatabase() override;
    VisualTrackingModelDatabase(const VisualTrackingModelDatabase&) = delete;
    VisualTrackingModelDatabase& operator=(const VisualTrackingModelDatabase&) = delete;

    // nonDatabase puts a HIP or HOG model into its plain list instead of its
    // index (so does a HIP model whose data say it is not a database model);
    // OSID models always go to their list. A model of an unknown kind is
    // logged and gets a handle that does nothing.
    ModelLookupPtr add(const std::shared_ptr<const VisualTrackingModel>& model, bool nonDatabase) override;
    // Only HOG models may be added in bulk (into the histogram-feature
    // database); anything else throws before any store changes.
    std::vector<ModelLookupPtr> bulkAdd(const std::vector<std::shared_ptr<const VisualTrackingModel>>& models) override;
    void removeModel(const ModelLookupPtr& lookup) override;
    // Only models of the histogram database may be removed in bulk.
    void bulkRemoveModels(const std::vector<ModelLookupPtr>& lookups) override;
    std::shared_ptr<const VisualTrackingModel> retrieveModel(const ModelLookupPtr& lookup) override;
    unsigned numModels() const override;

    // The stores, for the detectors; set once at construction.
    const std::shared_ptr<HIPDatabase> hipDatabase;
    const std::shared_ptr<NonDatabaseHIPModels> nonDatabaseHIPModels;
    const uint32_t fastBarrier;
    const uint32_t densityFactor;
    const std::shared_ptr<OSIDDatabase> osidDatabase;
    const std::shared_ptr<HOGDatabase> hogDatabase;
    const std::shared_ptr<FlannDatabase> flannDatabase;

private:
    void checkTraining(const CommonModelData& data) const;
};

} // namespace orvanta::vision::tracking
