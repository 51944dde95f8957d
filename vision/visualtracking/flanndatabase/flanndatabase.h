#pragma once

// The histogram-feature database: the descriptors of many HOG models in
// blocks, indexed by clustering trees, so that the first stage of histogram
// matching can look up all features of a frame at once. Every change is a
// task on the database's own "DBMaintenance" worker; readers hold tickets and
// take no lock on contents.
//
// Lock order: m_modelsMutex, m_blocksMutex and each index series' mutex are
// never held together, nor with the maintainer's mutex.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "vision/visualtracking/common/atomicdeque.h"
#include "vision/visualtracking/flanndatabase/flanndatabaseblock.h"
#include "vision/visualtracking/matching/featuredatabase.h"
#include "vision/visualtracking/matching/hipdatabasemaintainer.h"
#include "vision/visualtracking/matching/histworldmodel.h"

namespace orvanta::vision::tracking {

class FlannDatabase : public HIPDatabaseMaintenanceIdleCallback,
                      public FeatureDatabase<IndexedHistModel, IndexedHistModel> {
public:
    using Id = int32_t;

    // Throws std::runtime_error "at least one pyramid level must be used".
    FlannDatabase(uint32_t maxPyramidLevels, uint32_t blockCapacity, uint32_t minIndexBatch);
    ~FlannDatabase() override;
    FlannDatabase(const FlannDatabase&) = delete;
    FlannDatabase& operator=(const FlannDatabase&) = delete;

    // Return after the task's commit; failures ("Database full", "Model is
    // too big for database") arrive as HIPDatabaseMaintenanceTaskFailure and
    // change nothing.
    Id add(const std::shared_ptr<const HistWorldModel>& model);
    std::vector<Id> bulkAdd(const std::vector<std::shared_ptr<const HistWorldModel>>& models);
    // Removing an id twice is harmless.
    void remove(Id id);
    void bulkRemove(const std::vector<Id>& ids);

    // Empty when id is not published.
    std::shared_ptr<HistWorldModel> getWorldModel(Id id);

    // First-stage lookup of a run of query points of one polarity; appends
    // every stored feature within the threshold's radius. The caller holds
    // a ticket. Throws std::runtime_error "Image has too many features".
    void lookupMany(uint8_t polarity, const HistogramFeaturePointWithImageId* begin,
                    const HistogramFeaturePointWithImageId* end, uint32_t startIndex,
                    std::vector<HIPMatchResult>& results, uint16_t threshold, float checksFactor) const;

    std::shared_ptr<HIPDatabaseMaintenanceTask> getIdleTask(bool throttled, int& burstLimit) override;
    int beginAccess() override { return m_maintainer->beginAccess(); }
    unsigned maxPyramidLevels() const override { return m_maxPyramidLevels; }
    void endAccess(int ticket) override { m_maintainer->endAccess(ticket); }
    std::shared_ptr<IndexedHistModel> getModel(unsigned id) const override;
    std::shared_ptr<const IndexedHistModel>
    toWorldModel(const std::shared_ptr<IndexedHistModel>& model) const override {
        return model;
    }
    int numModels() const override;

    // Blocks made so far (a compacted block keeps its number). For tests and
    // tools; the caller holds a ticket while it reads a block.
    size_t numBlocks() const;
    std::shared_ptr<FlannDatabaseBlock> block(size_t number) const;

private:
    class AddTask;
    class BulkAddTask;
    class BulkRemoveTask;
    class RebuildTask;
    class CompactTask;

    struct ModelSlot {
        std::shared_ptr<IndexedHistModel> model;
        int32_t state = 0; // 0 added, 1 published, 2 being removed
    };

    // Maintenance thread only.
    Id addModel(const HistWorldModel& model);
    std::vector<Id> bulkAddModels(const std::vector<std::shared_ptr<const HistWorldModel>>& models,
                                  std::vector<std::shared_ptr<IndexSeries>>& heldSeries);
    Id findWorldModelSlotAndCreateIndexedModel(const HistWorldModel& model, std::shared_ptr<IndexedHistModel>& record);
    int32_t addModelToBlocks(const HistWorldModel& model, IndexedHistModel& record, Id id,
                             std::vector<int32_t>& fullBlocks, int32_t first);
    void abandonModels(const std::vector<Id>& ids);
    // Counts a withdrawn model's descriptors against its block and queues
    // the block's compaction when due.
    void noteRemovedFeatures(const IndexedHistModel& record);
    void publishModel(Id id);
    void hideModel(Id id);
    void removeModel(Id id);
    void queueBlock(int32_t number);
    void compactBlock(int32_t number, std::shared_ptr<FlannDatabaseBlock>& heldBlock);
    void setTableEntry(Id id, IndexedHistModel* model);
    IndexedHistModel* tableEntry(Id id) const;

    const uint32_t m_maxPyramidLevels;
    const uint32_t m_blockCapacity;
    const uint32_t m_minIndexBatch;
    AtomicDeque<PointerChunk<IndexedHistModel*>> m_modelTable;
    std::vector<ModelSlot> m_slots;
    std::vector<std::shared_ptr<FlannDatabaseBlock>> m_blocks;
    mutable Mutex m_modelsMutex;
    mutable Mutex m_blocksMutex;
    int32_t m_numAdded = 0;   // under m_modelsMutex
    int32_t m_numRemoved = 0; // under m_modelsMutex
    std::deque<int32_t> m_blockQueue;
    std::unique_ptr<HIPDatabaseMaintainer> m_maintainer;
};

} // namespace orvanta::vision::tracking
