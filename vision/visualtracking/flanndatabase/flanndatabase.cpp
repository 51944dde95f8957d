/*
 * Keeps the descriptors of many models in blocks of limited capacity and answers lookups against
 * them while changes go on. Each change is a task with a run step, which prepares new data or
 * hides old entries, and a commit step, which publishes models or releases what the run replaced
 * or hid. Readers reach a model through m_modelTable, whose raw pointers are owned by the matching
 * entries of m_slots. Blocks that fill up, outgrow their indexes or lose many descriptors enter
 * m_blockQueue, from which getIdleTask makes work. Only maintenance code changes m_slots and
 * m_blocks, so it reads them unlocked.
 */
#include "vision/visualtracking/flanndatabase/flanndatabase.h"

#include <stdexcept>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

constexpr unsigned kTableChunkSize = 1024;
// addModel refuses once the table holds this many entries, so the highest id is 65533.
constexpr int32_t kMaxIds = 65534; // ids and references are 16 bits

using ModelTableChunk = PointerChunk<IndexedHistModel*>;

} // namespace

// Holds the model by reference, which is enough because add() waits for the commit before it
// returns to the owner of the model.
class FlannDatabase::AddTask : public HIPDatabaseMaintenanceTask {
public:
    AddTask(FlannDatabase& database, const HistWorldModel& model) : m_database(database), m_model(model) {}
    void run() override { id = m_database.addModel(m_model); }
    void commit() override {
        // Makes the model's contents visible before the table entry that leads readers to them.
        storeBarrier();
        m_database.publishModel(id);
    }
    Id id = -1;

private:
    FlannDatabase& m_database;
    const HistWorldModel& m_model;
};

class FlannDatabase::BulkAddTask : public HIPDatabaseMaintenanceTask {
public:
    BulkAddTask(FlannDatabase& database, const std::vector<std::shared_ptr<const HistWorldModel>>& models)
        : m_database(database), m_models(models) {}
    void run() override { m_ids = m_database.bulkAddModels(m_models, m_heldSeries); }
    void commit() override {
        storeBarrier();
        for (Id id : m_ids) {
            m_database.publishModel(id);
            result.push_back(id);
        }
        // The replaced index series live until here because lookups that started before the swap
        // may still have been reading them.
        m_heldSeries.clear();
    }
    std::vector<Id> result;

private:
    FlannDatabase& m_database;
    const std::vector<std::shared_ptr<const HistWorldModel>>& m_models;
    std::vector<Id> m_ids;
    std::vector<std::shared_ptr<IndexSeries>> m_heldSeries;
};

// Works in two steps: the run hides all the ids, and the commit drops the records once readers
// that found them earlier are done.
class FlannDatabase::BulkRemoveTask : public HIPDatabaseMaintenanceTask {
public:
    BulkRemoveTask(FlannDatabase& database, std::vector<Id> ids) : m_database(database), m_ids(std::move(ids)) {}
    void run() override {
        for (Id id : m_ids)
            m_database.hideModel(id);
        storeBarrier();
    }
    void commit() override {
        for (Id id : m_ids)
            m_database.removeModel(id);
    }

private:
    FlannDatabase& m_database;
    std::vector<Id> m_ids;
};

class FlannDatabase::RebuildTask : public HIPDatabaseMaintenanceTask {
public:
    explicit RebuildTask(std::shared_ptr<FlannDatabaseBlock> block) : m_block(std::move(block)) {}
    void run() override { m_block->rebuildIndexes(m_held1, m_held0); }
    void commit() override {
        m_held1.reset();
        m_held0.reset();
    }

private:
    std::shared_ptr<FlannDatabaseBlock> m_block;
    std::shared_ptr<IndexSeries> m_held1, m_held0;
};

class FlannDatabase::CompactTask : public HIPDatabaseMaintenanceTask {
public:
    CompactTask(FlannDatabase& database, int32_t number) : m_database(database), m_number(number) {}
    void run() override { m_database.compactBlock(m_number, m_heldBlock); }
    // The old block can go now; until the commit, lookups could still hold on to its contents.
    void commit() override { m_heldBlock.reset(); }

private:
    FlannDatabase& m_database;
    int32_t m_number;
    std::shared_ptr<FlannDatabaseBlock> m_heldBlock;
};

FlannDatabase::FlannDatabase(uint32_t maxPyramidLevels, uint32_t blockCapacity, uint32_t minIndexBatch)
    : m_maxPyramidLevels(maxPyramidLevels), m_blockCapacity(blockCapacity), m_minIndexBatch(minIndexBatch),
      m_modelTable(kTableChunkSize) {
    if (maxPyramidLevels == 0)
        throw std::runtime_error("at least one pyramid level must be used");
    // Comes last because the maintainer is handed this object and calls back into getIdleTask,
    // which needs the other members in place.
    m_maintainer = std::make_unique<HIPDatabaseMaintainer>(this);
}

// Ends the maintainer while the table, slots and blocks that its tasks work on still exist.
FlannDatabase::~FlannDatabase() { m_maintainer.reset(); }

void FlannDatabase::setTableEntry(Id id, IndexedHistModel* model) {
    unsigned index = static_cast<unsigned>(id);
    m_modelTable.chunkFor(index).store(index, model);
}

IndexedHistModel* FlannDatabase::tableEntry(Id id) const {
    unsigned index = static_cast<unsigned>(id);
    return m_modelTable.chunkFor(index).load(index);
}

int FlannDatabase::numModels() const {
    ScopedLock lock(m_modelsMutex);
    // Ids are not reused and the table does not shrink, so its size cannot serve as the count.
    // Four adds and one removal give 4 - 1 = 3.
    return m_numAdded - m_numRemoved;
}

std::shared_ptr<IndexedHistModel> FlannDatabase::getModel(unsigned id) const {
    // A null entry means that the model is not committed yet or is already hidden, even if its
    // slot still owns a record.
    if (id >= m_modelTable.size() || !tableEntry(static_cast<Id>(id)))
        return nullptr;
    ScopedLock lock(m_modelsMutex);
    return m_slots[id].model;
}

size_t FlannDatabase::numBlocks() const {
    ScopedLock lock(m_blocksMutex);
    return m_blocks.size();
}

std::shared_ptr<FlannDatabaseBlock> FlannDatabase::block(size_t number) const {
    ScopedLock lock(m_blocksMutex);
    return number < m_blocks.size() ? m_blocks[number] : nullptr;
}

// ---------------------------------------------------------------- changes

FlannDatabase::Id FlannDatabase::add(const std::shared_ptr<const HistWorldModel>& model) {
    if (!model)
        throw std::invalid_argument("No model given");
    auto task = std::make_shared<AddTask>(*this, *model);
    m_maintainer->runTask(task, 1);
    return task->id;
}

std::vector<FlannDatabase::Id>
FlannDatabase::bulkAdd(const std::vector<std::shared_ptr<const HistWorldModel>>& models) {
    // Checked up front because bulkAddModels dereferences each pointer on the worker. A null
    // therefore surfaces as std::invalid_argument and not as a task failure.
    for (const auto& model : models)
        if (!model)
            throw std::invalid_argument("No model given");
    auto task = std::make_shared<BulkAddTask>(*this, models);
    m_maintainer->runTask(task, 1);
    return task->result;
}

void FlannDatabase::remove(Id id) { bulkRemove({id}); }

void FlannDatabase::bulkRemove(const std::vector<Id>& ids) {
    m_maintainer->runTask(std::make_shared<BulkRemoveTask>(*this, ids), 1);
}

std::shared_ptr<HistWorldModel> FlannDatabase::getWorldModel(Id id) {
    // Spans both steps below, so that a removal begun meanwhile cannot commit between finding the
    // record and rebuilding from it.
    const DatabaseReaderTicket<FlannDatabase> ticket(*this);
    const std::shared_ptr<IndexedHistModel> record = id >= 0 ? getModel(static_cast<unsigned>(id)) : nullptr;
    return record ? rebuildWorldModel(*record) : nullptr;
}

// Makes its checks first and appends last, so a refused model uses up no id and leaves no slot.
// Table and slots grow together, which lets one id index both; the table entry starts null and so
// keeps the model unpublished.
FlannDatabase::Id FlannDatabase::findWorldModelSlotAndCreateIndexedModel(const HistWorldModel& model,
                                                                         std::shared_ptr<IndexedHistModel>& record) {
    const HistModelData& data = model.modelData();
    if (data.descriptors.size() != data.points.size())
        throw std::invalid_argument("Model descriptors do not match its points");
    // Stored features name their model feature in 16 bits.
    if (data.points.size() > 65535)
        throw std::runtime_error("Model is too big for database");
    record = std::make_shared<IndexedHistModel>(model.metaData());
    assignModelData(*record, model);
    // Each polarity is held to the capacity on its own: at 4096, a model with 4096 dark and 4096
    // bright features passes, while 4097 of either is refused. addModelToBlocks relies on this
    // when it asserts that an empty block takes the model.
    if (record->featureCount(1) > m_blockCapacity || record->featureCount(0) > m_blockCapacity)
        throw std::runtime_error("Model is too big for database");
    NullPointerSlots<IndexedHistModel*> initializer;
    DefaultChunkFactory<ModelTableChunk> factory;
    // append returns the new size, so the first model gets 1 - 1 = 0.
    const Id id = static_cast<Id>(m_modelTable.append(1, initializer, factory)) - 1;
    ScopedLock lock(m_modelsMutex);
    m_slots.push_back(ModelSlot{record, 0});
    return id;
}

// First fit from block `first` on, with a new block when none takes the model. At a capacity of
// 3000 and 1200 dark features per model, two models share block 0 (2400) and the third, which
// would make 3600, opens block 1.
int32_t FlannDatabase::addModelToBlocks(const HistWorldModel& model, IndexedHistModel& record, Id id,
                                        std::vector<int32_t>& fullBlocks, int32_t first) {
    for (int32_t b = first; b < static_cast<int32_t>(m_blocks.size()); ++b) {
        bool becameFull = false;
        if (m_blocks[b]->addModelFeatures(model, record, static_cast<uint16_t>(id), becameFull)) {
            record.setBlockIndex(b);
            return b;
        }
        if (becameFull)
            fullBlocks.push_back(b);
    }
    auto block = std::make_shared<FlannDatabaseBlock>(m_blockCapacity, m_minIndexBatch);
    bool becameFull = false;
    // The new block is filled before it joins m_blocks, so readers do not meet it half filled and
    // the lock covers just the push.
    const bool placed = block->addModelFeatures(model, record, static_cast<uint16_t>(id), becameFull);
    VISION_ASSERT(placed);
    int32_t number;
    {
        ScopedLock lock(m_blocksMutex);
        m_blocks.push_back(std::move(block));
        number = static_cast<int32_t>(m_blocks.size()) - 1;
    }
    record.setBlockIndex(number);
    return number;
}

void FlannDatabase::queueBlock(int32_t number) {
    FlannDatabaseBlock& block = *m_blocks[number];
    // The flag keeps a block from entering the queue twice for a rebuild.
    if (!block.m_queued) {
        block.m_queued = true;
        m_blockQueue.push_back(number);
    }
}

FlannDatabase::Id FlannDatabase::addModel(const HistWorldModel& model) {
    const unsigned n = m_modelTable.size();
    if (n >= unsigned(kMaxIds))
        throw std::runtime_error("Database full");
    std::shared_ptr<IndexedHistModel> record;
    const Id id = findWorldModelSlotAndCreateIndexedModel(model, record);
    std::vector<int32_t> fullBlocks;
    const int32_t b = addModelToBlocks(model, *record, id, fullBlocks, 0);
    for (int32_t full : fullBlocks)
        queueBlock(full);
    // A true result means that an index has outgrown its limit; the rebuild is left to idle work.
    if (m_blocks[b]->updateIndexes())
        queueBlock(b);
    ScopedLock lock(m_modelsMutex);
    ++m_numAdded;
    return id;
}

std::vector<FlannDatabase::Id>
FlannDatabase::bulkAddModels(const std::vector<std::shared_ptr<const HistWorldModel>>& models,
                             std::vector<std::shared_ptr<IndexSeries>>& heldSeries) {
    std::vector<bool> shouldRebuildBlock(m_blocks.size(), false);
    const unsigned n = m_modelTable.size();
    // Stricter than addModel: 65532 models fit into an empty database in bulk and 65533 do not.
    if (size_t(n) + models.size() >= size_t(kMaxIds - 1))
        throw std::runtime_error("Database full");
    std::vector<Id> ids;
    std::vector<int32_t> fullBlocks;
    int32_t first = 0;
    try {
        for (const auto& model : models) {
            std::shared_ptr<IndexedHistModel> record;
            const Id id = findWorldModelSlotAndCreateIndexedModel(*model, record);
            ids.push_back(id);
            const int32_t b = addModelToBlocks(*model, *record, id, fullBlocks, first);
            if (size_t(b) >= shouldRebuildBlock.size())
                shouldRebuildBlock.resize(size_t(b) + 1, false);
            shouldRebuildBlock[b] = true;
            // Blocks that turned this model away are not tried again for the rest of the batch.
            first = b;
            ScopedLock lock(m_modelsMutex);
            ++m_numAdded;
        }
    } catch (...) {
        // A refused model refuses the whole task: the models placed before it
        // are withdrawn, so nothing of the task is counted or published.
        abandonModels(ids);
        throw;
    }
    // Holds because a block made in the loop is made for a model placed in it, and that placement
    // grows the vector and marks the block.
    VISION_ASSERT(shouldRebuildBlock.size() == m_blocks.size());
    for (int32_t full : fullBlocks)
        if (!shouldRebuildBlock[full])
            queueBlock(full);
    for (size_t b = 0; b < shouldRebuildBlock.size(); ++b) {
        if (!shouldRebuildBlock[b])
            continue;
        FlannDatabaseBlock& block = *m_blocks[b];
        // Makes the rebuild index all features, leaving no tail even where a series is shorter
        // than m_minIndexBatch.
        block.m_fullRebuild = true;
        std::shared_ptr<IndexSeries> old1, old0;
        block.rebuildIndexes(old1, old0);
        heldSeries.push_back(std::move(old1));
        heldSeries.push_back(std::move(old0));
    }
    return ids;
}

// The record must have been placed, since its block index is used unchecked. Past the removal
// limit the block stops taking models, because a compaction is going to replace it. A block
// already waiting for compaction gets no second queue entry.
void FlannDatabase::noteRemovedFeatures(const IndexedHistModel& record) {
    const int32_t b = record.blockIndex();
    FlannDatabaseBlock& block = *m_blocks[b];
    if (!block.countRemovedFeatures(record))
        return;
    block.m_acceptsModels = false;
    if (block.m_queued)
        block.m_needsCompaction = true; // its queue entry brings the compaction
    else if (!block.m_needsCompaction) {
        block.m_needsCompaction = true;
        m_blockQueue.push_back(b);
    }
}

// Undoes a bulk add that failed part way. Models are counted in m_numAdded after placement, so
// only placed ones are subtracted again. Their ids stay used up, as table and slots keep their
// entries.
void FlannDatabase::abandonModels(const std::vector<Id>& ids) {
    for (Id id : ids) {
        const std::shared_ptr<IndexedHistModel> record = m_slots[id].model;
        const bool placed = record && record->blockIndex() >= 0;
        if (placed)
            noteRemovedFeatures(*record);
        ScopedLock lock(m_modelsMutex);
        m_slots[id].model.reset();
        m_slots[id].state = 2;
        if (placed)
            --m_numAdded;
    }
}

void FlannDatabase::publishModel(Id id) {
    ModelSlot& slot = m_slots[id];
    if (slot.state != 0 || !slot.model)
        return;
    {
        ScopedLock lock(m_modelsMutex);
        slot.state = 1;
    }
    // Done last, since this entry is what getModel tests before it looks at the slot.
    setTableEntry(id, slot.model.get());
}

void FlannDatabase::hideModel(Id id) {
    if (id < 0 || size_t(id) >= m_slots.size())
        return;
    setTableEntry(id, nullptr);
    ScopedLock lock(m_modelsMutex);
    m_slots[id].state = 2;
}

void FlannDatabase::removeModel(Id id) {
    if (id < 0 || size_t(id) >= m_slots.size())
        return;
    // This copy outlives the lock below, so the last reference is not dropped under the mutex. For
    // an id removed before it is null, which keeps m_numRemoved from counting the model twice.
    const std::shared_ptr<IndexedHistModel> record = m_slots[id].model;
    if (!record)
        return;
    noteRemovedFeatures(*record);
    ScopedLock lock(m_modelsMutex);
    m_slots[id].model.reset();
    ++m_numRemoved;
}

// ---------------------------------------------------------------- idle work

std::shared_ptr<HIPDatabaseMaintenanceTask> FlannDatabase::getIdleTask(bool, int& burstLimit) {
    while (!m_blockQueue.empty()) {
        const int32_t b = m_blockQueue.front();
        m_blockQueue.pop_front();
        const std::shared_ptr<FlannDatabaseBlock>& block = m_blocks[b];
        // Tested before m_queued because a compaction also builds all indexes, which makes a
        // pending rebuild needless. An entry whose block has neither flag is dropped.
        if (block->m_needsCompaction) {
            burstLimit = 1;
            return std::make_shared<CompactTask>(*this, b);
        }
        if (block->m_queued) {
            burstLimit = 1;
            return std::make_shared<RebuildTask>(block);
        }
    }
    return nullptr;
}

void FlannDatabase::compactBlock(int32_t number, std::shared_ptr<FlannDatabaseBlock>& heldBlock) {
    heldBlock = m_blocks[number];
    auto fresh = std::make_shared<FlannDatabaseBlock>(m_blockCapacity, m_minIndexBatch);
    // Going through the slots in order places the survivors by ascending id. If models 0 to 3 have
    // 1000 dark features each and 1 and 2 are gone, model 3 ends up at dark offset 1000.
    for (const ModelSlot& slot : m_slots)
        if (slot.model && slot.model->blockIndex() == number && slot.state != 2)
            fresh->copyModelFeatures(*slot.model, *heldBlock);
    fresh->rebuildAllIndexes();
    ScopedLock lock(m_blocksMutex);
    // The number stays the same, so the block indexes in the records remain valid.
    m_blocks[number] = std::move(fresh);
}

// ---------------------------------------------------------------- lookup

void FlannDatabase::lookupMany(uint8_t polarity, const HistogramFeaturePointWithImageId* begin,
                               const HistogramFeaturePointWithImageId* end, uint32_t startIndex,
                               std::vector<HIPMatchResult>& results, uint16_t threshold, float checksFactor) const {
    // Summed in 64 bits so that a large startIndex cannot wrap. 65000 + 534 passes; 65000 + 535 =
    // 65535 is refused.
    if (uint64_t(startIndex) + uint64_t(end - begin) >= 65535)
        throw std::runtime_error("Image has too many features");
    if (begin == end)
        return;
    size_t count;
    {
        ScopedLock lock(m_blocksMutex);
        // m_blocks does not shrink, so each b below this count stays valid although the lock is
        // released between blocks.
        count = m_blocks.size();
    }
    for (size_t b = 0; b < count; ++b) {
        std::shared_ptr<FlannDatabaseBlock> block;
        {
            ScopedLock lock(m_blocksMutex);
            // The copied pointer keeps the block alive if a compaction swaps it out during the
            // search, which runs without the lock.
            block = m_blocks[b];
        }
        if (block && block->m_hasFeatures.load(std::memory_order_acquire))
            block->lookupManyInBlock(polarity, begin, end, startIndex, results, threshold, checksFactor);
    }
}

} // namespace orvanta::vision::tracking
