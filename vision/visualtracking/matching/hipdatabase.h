#pragma once

// The HIP feature database: the descriptors of every trained picture that
// is recognised through the database, in 8192 buckets by lookup index. Models
// are added and removed by tasks on the database's "DBMaintenance" worker
// while the detection thread looks features up under reader tickets.
//
// Lock order: the maintainer's mutex and m_modelMutex are never held
// together; m_modelMutex guards the model records and counters only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/visualtracking/common/atomicdeque.h"
#include "vision/visualtracking/common/hugepagearena.h"
#include "vision/visualtracking/matching/featuredatabase.h"
#include "vision/visualtracking/matching/hipdatabasemaintainer.h"
#include "vision/visualtracking/matching/hipmatchkernels.h"
#include "vision/visualtracking/matching/hipworldmodel.h"

namespace orvanta::vision::tracking {

// Model id in the low 16 bits, model feature index in the high 16 bits.
using HIPMetaRef = uint32_t;

// A chunk of stored descriptors with one T per descriptor. The descriptors
// are kept in blocks of eight, band by band (hipBlockedWord), 64-byte
// aligned, so that the error kernels read a band of eight in one load.
template <class T> class HIPChunk {
public:
    // Takes its storage from arena, which must outlive it.
    HIPChunk(unsigned n, HugePageArena& arena);
    ~HIPChunk();
    HIPChunk(const HIPChunk&) = delete;
    HIPChunk& operator=(const HIPChunk&) = delete;

    // Where descriptor i lies: its band 0, band k 8 k words on.
    const uint64_t* location(unsigned i) const { return words + hipBlockedWord(i, 0); }
    HIPFeature descriptor(unsigned i) const { return blockedHIPFeature(location(i)); }
    void setDescriptor(unsigned i, const HIPFeature& descriptor) {
        for (unsigned k = 0; k < 5; ++k)
            words[hipBlockedWord(i, k)] = descriptor.bands[k];
    }

    uint64_t* words; // hipBlockedWords(count)
    T* refs;
    unsigned count;

private:
    HugePageArena& m_arena;
};

// Decides which lookup indices a database stores.
class HIPIndexSelector {
public:
    virtual ~HIPIndexSelector() = default;
    // 1 when features of this lookup index are to be stored.
    virtual int selectIndex(int index) = 0;
};

struct HIPDatabaseConstruction {
    uint32_t leafChunkSize = 16;
    uint32_t flags = 0; // bit 0: alignment-mark mode
    uint32_t maxPyramidLevels = 2;
    HIPIndexSelector* indexSelector = nullptr;
};

// The query record of a lookup: a frame feature with its lookup index and
// the image-level tag of its image and pyramid level.
struct HIPFeaturePointWithImageId {
    HIPFeature descriptor;
    uint32_t index = 0;
    float position[2] = {0.0f, 0.0f};
    float orientation = 0.0f;
    uint8_t darkCorner = 0;
    uint8_t imageLevel = 0;
};

struct HIPFeatureWithId {
    HIPFeature descriptor;
    uint32_t id;
    uint32_t imageLevel;
};

// Scratch of lookups, owned by the caller; vectors keep their capacity.
struct HIPDatabaseAccessorWorkspace {
    HIPMatchScratch scratch;
    std::vector<HIPFeatureWithId> queries;
    // Per query: the model slots its results name (a bit each), and how many.
    std::vector<std::vector<uint64_t>> namedSlots;
    std::vector<unsigned> namedCount;
    std::vector<uint32_t> leftOut; // image level << 16 | index of each left out
    unsigned branchBound = 0;
};

class HIPDatabase;

class IndexedHIPModel : public PointFeatureModelBase {
public:
    IndexedHIPModel(std::shared_ptr<HIPModelData::SharedData> shared, size_t numFeatures,
                    std::shared_ptr<ModelMetaData> metaData);

    const HIPModelData::SharedData& modelData() const { return *m_hipModelData.shared; }
    int featureType() const override { return kFeatureTypeHIP; }
    const std::shared_ptr<ModelMetaData>& metaData() const { return m_metaData; }
    // Where the database keeps feature f's descriptor (HIPChunk::location);
    // null when not stored.
    const uint64_t* featureLocation(size_t f) const { return m_featureLocations[f].load(std::memory_order_acquire); }

private:
    friend class HIPDatabase;
    friend class HIPDatabaseNode;

    HIPModelData m_hipModelData; // only shared is set
    std::unique_ptr<std::atomic<const uint64_t*>[]> m_featureLocations;
    [[maybe_unused]] size_t m_numFeatures;
    std::shared_ptr<ModelMetaData> m_metaData;
};

class HIPDatabaseNode {
public:
    using LeafFeatures = AtomicDeque<HIPChunk<HIPMetaRef>>;

    HIPDatabaseNode(uint32_t key, HIPDatabase* database, unsigned leafChunkSize);
    ~HIPDatabaseNode();

    const LeafFeatures* leaves() const { return m_leaves.load(std::memory_order_acquire); }
    uint32_t key() const { return m_key; }

    struct StoredFeature {
        HIPFeature descriptor;
        HIPMetaRef ref;
    };

private:
    friend class HIPDatabase;

    // Worker only. Appends the features in their order and writes where each
    // one is stored to locations.
    void insertFeatures(const StoredFeature* features, unsigned n, const uint64_t** locations);
    // Replaces the leaves by a compacted copy without removed models'
    // features; the old collection goes to oldLeaves (released at commit).
    void compactLeaves(std::unique_ptr<LeafFeatures>& oldLeaves);

    std::atomic<LeafFeatures*> m_leaves;
    HIPDatabase* m_database;
    bool m_compactionPending = false; // worker only
    uint32_t m_key;
};

class HIPDatabase : public HIPDatabaseMaintenanceIdleCallback, public FeatureDatabase<IndexedHIPModel, WorldModelHIP> {
public:
    using Id = unsigned;

    // Throws std::runtime_error "at least one pyramid level must be used".
    explicit HIPDatabase(const HIPDatabaseConstruction& construction);
    ~HIPDatabase() override;
    HIPDatabase(const HIPDatabase&) = delete;
    HIPDatabase& operator=(const HIPDatabase&) = delete;

    // Run on the maintenance worker; return after the task's commit. Failures
    // arrive as HIPDatabaseMaintenanceTaskFailure.
    Id add(const WorldModelHIP& model);
    // Removing an id that is not held does nothing.
    void remove(Id id);

    std::shared_ptr<const WorldModelHIP> getWorldModel(Id id);

    std::shared_ptr<HIPDatabaseMaintenanceTask> getIdleTask(bool throttled, int& burstLimit) override;
    int beginAccess() override { return m_maintainer->beginAccess(); }
    unsigned maxPyramidLevels() const override { return m_maxPyramidLevels; }
    void endAccess(int ticket) override { m_maintainer->endAccess(ticket); }
    std::shared_ptr<IndexedHIPModel> getModel(unsigned id) const override;
    std::shared_ptr<const WorldModelHIP> toWorldModel(const std::shared_ptr<IndexedHIPModel>& model) const override;
    int numModels() const override;

    // First-stage lookup of runs of frame features that all have lookup
    // index key (the runs of several image levels, read in one pass over the
    // bucket); appends every stored feature within error 6, except those of
    // a feature whose results name more than pictureLimit models (0: no
    // limit), which it leaves out whole. Results come block of stored
    // features by block, and within a block query by query in run order. The
    // caller holds a ticket.
    void lookupMany(unsigned key, const LookupRun<HIPFeaturePointWithImageId>* runs, size_t runCount,
                    std::vector<HIPMatchResult>& results, HIPDatabaseAccessorWorkspace& workspace, unsigned branchBound,
                    unsigned pictureLimit = 0) const;
    // The same for one run, the first feature at firstId.
    void lookupMany(unsigned key, const HIPFeaturePointWithImageId* begin, const HIPFeaturePointWithImageId* end,
                    unsigned firstId, std::vector<HIPMatchResult>& results, HIPDatabaseAccessorWorkspace& workspace,
                    unsigned branchBound, unsigned pictureLimit = 0) const {
        const LookupRun<HIPFeaturePointWithImageId> run{begin, end, firstId};
        lookupMany(key, &run, 1, results, workspace, branchBound, pictureLimit);
    }

    // Stored features (removed models' ones included until compaction) in
    // the bucket of key. The caller holds a ticket.
    unsigned storedFeatureCount(unsigned key) const;
    // The bucket of key, null before its first feature. The caller holds a
    // ticket.
    const HIPDatabaseNode* bucket(unsigned key) const { return key < m_numBuckets ? node(key) : nullptr; }

private:
    friend class HIPDatabaseNode;
    class AddTask;
    class RemoveTask;
    class CompactTask;
    class RecursiveCompactTask;

    struct ModelRecord {
        std::shared_ptr<IndexedHIPModel> model;
        int state = 0; // 0 added, 1 published, 2 removed
    };

    // Run on the worker by the tasks.
    Id addModel(const WorldModelHIP& model);
    void storeFeatures(const WorldModelHIP& model, IndexedHIPModel& indexed, Id id);
    void verifyHIPModelData(const WorldModelHIP& model, const IndexedHIPModel& indexed) const;
    // The bucket of key, made when it has none yet.
    HIPDatabaseNode& bucketFor(uint32_t key);
    void compact(HIPDatabaseNode& node);
    static void compactNode(HIPDatabaseNode& node, std::unique_ptr<HIPDatabaseNode::LeafFeatures>* oldLeaves);
    void publish(Id id);
    void hide(Id id);
    void release(Id id);
    void abandon(Id id);
    void featureDropped(Id id);
    void recycleIfUnused(Id id);
    bool holdsModel(Id id) const;
    uint32_t bucketKey(const HIPModelData::SharedData& data, size_t f) const;
    HIPDatabaseNode* node(unsigned key) const { return m_roots[key].load(std::memory_order_acquire); }
    void setSlot(Id id, IndexedHIPModel* model);
    IndexedHIPModel* slot(Id id) const;

    const uint32_t m_numBuckets;
    const uint32_t m_maxPyramidLevels;
    // The buckets' descriptors and references; goes after the buckets.
    HugePageArena m_store;
    std::unique_ptr<std::atomic<HIPDatabaseNode*>[]> m_roots;
    std::vector<std::unique_ptr<HIPDatabaseNode>> m_nodes; // worker only
    const uint32_t m_leafChunkSize;
    AtomicDeque<PointerChunk<IndexedHIPModel*>> m_models;
    std::vector<ModelRecord> m_modelRecords;
    mutable Mutex m_modelMutex;
    const uint32_t m_flags;
    const bool m_noIndexSelector;
    std::vector<bool> m_indexSelection;
    int m_numAdded = 0;   // written by the worker under m_modelMutex
    int m_numRemoved = 0; // written by the worker under m_modelMutex
    // Grows with every committed removal and every abandoned add; idle
    // compaction revisits each bucket once it has changed.
    uint32_t m_removalGeneration = 0;
    std::vector<uint32_t> m_compactionStamps;
    uint32_t m_compactionCursor = 0;
    // Worker only: stored features per id, and ids free for reuse.
    std::vector<uint32_t> m_storedFeatures;
    std::vector<bool> m_released;
    std::vector<Id> m_freeIds;
    std::unique_ptr<HIPDatabaseMaintainer> m_maintainer;
    // The world models last rebuilt, the latest first: a picture that is a
    // candidate frame after frame is read back from the buckets once. A
    // model's descriptors never change while it is held, so an entry stays
    // right for as long as its model lives.
    struct RebuiltModel {
        std::weak_ptr<IndexedHIPModel> model;
        std::shared_ptr<const WorldModelHIP> world;
    };
    static constexpr size_t kRebuiltModels = 8;
    mutable Mutex m_rebuiltMutex; // guards m_rebuilt only
    mutable std::vector<RebuiltModel> m_rebuilt;
};

} // namespace orvanta::vision::tracking
