/*
 * Keeps the binary descriptors of many models in hash buckets and finds the stored ones close to
 * an image's features. Adding, removing and compacting are tasks given to a maintainer: run
 * prepares the change, and commit makes a new model visible or lets go of what readers may still
 * hold. A stored entry pairs a descriptor with a 32-bit reference to its model id and feature
 * index, and each model keeps the location of its stored descriptors so that it can be checked and
 * rebuilt. Removal only hides and releases the model; its entries stay in the buckets until a
 * compaction copies the survivors, and the id is reused once its last entry is gone. Lookups scan
 * one bucket in blocks and append their matches to the caller's results.
 */
#include "vision/visualtracking/matching/hipdatabase.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

constexpr uint32_t kAlignmentMarkMode = 1;
// Number of feature indices, 2 to the 13th, so a plain index fills the low 13 bits of a bucket
// key.
constexpr uint32_t kNumIndices = 8192;
constexpr unsigned kModelChunkSize = 1024;
// Ids share a 32-bit reference with the feature index and must fit its low 16 bits; the largest
// one handed out is 0xFFFD.
constexpr unsigned kMaxIds = 0xFFFE;
// Largest descriptor error that still counts as a match.
constexpr unsigned kLookupThreshold = 6;
// Stored features compared per call in a lookup. The scratch arrays have this length, which is
// enough because a block cannot yield more hits than it has entries.
constexpr unsigned kLookupBlock = 512;

// Sets every bit below the highest one and adds one, so the result is strictly above n: 5 fills to
// 7 and gives 8, 8 fills to 15 and gives 16, and 0 gives 1.
uint32_t smallestPowerOfTwoAbove(uint32_t n) {
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n + 1;
}

using ModelSlots = PointerChunk<IndexedHIPModel*>;

using StoredFeature = HIPDatabaseNode::StoredFeature;

// Makes a bucket's chunks from the database's store.
class StoreChunkFactory : public ChunkFactory<HIPChunk<HIPMetaRef>> {
public:
    explicit StoreChunkFactory(HugePageArena& store) : m_store(store) {}
    HIPChunk<HIPMetaRef>* create(unsigned n) override { return new HIPChunk<HIPMetaRef>(n, m_store); }

private:
    HugePageArena& m_store;
};

// Writes stored features into a collection and remembers where each went.
class FeatureWriter : public RangeVisitor<HIPChunk<HIPMetaRef>> {
public:
    // Both arrays are borrowed and must hold one element for each feature appended.
    FeatureWriter(const StoredFeature* features, const uint64_t** locations)
        : m_features(features), m_locations(locations) {}
    // Slot i of a chunk is entry baseIndex + i of the whole collection, and taking off
    // m_firstIndex gives the position in the input. With 10 entries present and a chunk that
    // starts at 8, slot 2 receives input 0.
    void visit(HIPChunk<HIPMetaRef>& chunk, unsigned offset, unsigned count, unsigned baseIndex) override {
        for (unsigned i = offset; i < offset + count; ++i) {
            const size_t n = baseIndex + i - m_firstIndex;
            chunk.setDescriptor(i, m_features[n].descriptor);
            chunk.refs[i] = m_features[n].ref;
            m_locations[n] = chunk.location(i);
        }
    }
    // Size of the collection before the append. It stays 0 for a fresh collection and must be set
    // before appending to a filled one.
    unsigned m_firstIndex = 0;

private:
    const StoredFeature* m_features;
    const uint64_t** m_locations;
};

} // namespace

template <class T>
HIPChunk<T>::HIPChunk(unsigned n, HugePageArena& arena)
    : words(static_cast<uint64_t*>(arena.allocate(sizeof(uint64_t) * hipBlockedWords(n)))), refs(nullptr), count(n),
      m_arena(arena) {
    // The destructor does not run for an object whose constructor throws, so the words already
    // taken must be given back here.
    try {
        refs = static_cast<T*>(arena.allocate(sizeof(T) * n));
    } catch (...) {
        arena.deallocate(words, sizeof(uint64_t) * hipBlockedWords(n));
        throw;
    }
}

template <class T> HIPChunk<T>::~HIPChunk() {
    // The arena is told the sizes again, so they must be computed from the same count as in the
    // constructor.
    m_arena.deallocate(words, sizeof(uint64_t) * hipBlockedWords(count));
    m_arena.deallocate(refs, sizeof(T) * count);
}

template class HIPChunk<HIPMetaRef>;

// ---------------------------------------------------------------- tasks

class HIPDatabase::AddTask : public HIPDatabaseMaintenanceTask {
public:
    // Keeps references to the arguments of add and a pointer to its local id, so the task must be
    // finished before add returns.
    AddTask(HIPDatabase& database, const WorldModelHIP& model, Id* id)
        : m_database(database), m_model(model), m_id(id) {}
    void run() override { *m_id = m_database.addModel(m_model); }
    // Until this point the model's slot is null and getModel does not find it. The barrier orders
    // the writes of its features and records before the slot that leads readers to them.
    void commit() override {
        storeBarrier();
        m_database.publish(*m_id);
    }

private:
    HIPDatabase& m_database;
    const WorldModelHIP& m_model;
    Id* m_id;
};

class HIPDatabase::RemoveTask : public HIPDatabaseMaintenanceTask {
public:
    RemoveTask(HIPDatabase& database, Id id) : m_database(database), m_id(id) {}
    void run() override {
        // An id that holds no model makes the whole task a no-op. The answer is kept for commit,
        // so that release is not called for an id that was not hidden.
        m_held = m_database.holdsModel(m_id);
        if (m_held)
            m_database.hide(m_id);
    }
    // The model is dropped here and not in run, since readers that found it before it was hidden
    // may still be using it.
    void commit() override {
        if (m_held)
            m_database.release(m_id);
    }

private:
    HIPDatabase& m_database;
    Id m_id;
    bool m_held = false;
};

// Compacts one bucket that insertFeatures found too long. The replaced collection lives until
// commit, because readers may still be walking it after the switch.
class HIPDatabase::CompactTask : public HIPDatabaseMaintenanceTask {
public:
    explicit CompactTask(HIPDatabaseNode& node) : m_node(node) {}
    void run() override {
        try {
            HIPDatabase::compactNode(m_node, &m_oldLeaves);
        } catch (...) {
            // Otherwise the bucket would never queue a compaction again.
            m_node.m_compactionPending = false;
            throw;
        }
    }
    void commit() override { m_oldLeaves.reset(); }

private:
    HIPDatabaseNode& m_node;
    std::unique_ptr<HIPDatabaseNode::LeafFeatures> m_oldLeaves;
};

class HIPDatabase::RecursiveCompactTask : public HIPDatabaseMaintenanceTask {
public:
    explicit RecursiveCompactTask(HIPDatabaseNode& node) : m_node(node) {}
    // Each run adds the collection it replaced to the list, so several runs can come before one
    // commit without freeing any of them early.
    void run() override {
        std::unique_ptr<HIPDatabaseNode::LeafFeatures> old;
        m_node.compactLeaves(old);
        m_oldLeaves.push_back(std::move(old));
    }
    void commit() override { m_oldLeaves.clear(); }

private:
    HIPDatabaseNode& m_node;
    std::vector<std::unique_ptr<HIPDatabaseNode::LeafFeatures>> m_oldLeaves;
};

// ---------------------------------------------------------------- models and nodes

IndexedHIPModel::IndexedHIPModel(std::shared_ptr<HIPModelData::SharedData> shared, size_t numFeatures,
                                 std::shared_ptr<ModelMetaData> metaData)
    : m_featureLocations(std::make_unique<std::atomic<const uint64_t*>[]>(numFeatures)), m_numFeatures(numFeatures),
      m_metaData(std::move(metaData)) {
    m_hipModelData.shared = std::move(shared);
    // A feature that the index selector leaves out is not stored and keeps its null location. Code
    // that follows locations for all features must therefore first check that no selector was
    // used.
    for (size_t f = 0; f < numFeatures; ++f)
        m_featureLocations[f].store(nullptr, std::memory_order_relaxed);
}

HIPDatabaseNode::HIPDatabaseNode(uint32_t key, HIPDatabase* database, unsigned leafChunkSize)
    : m_leaves(new LeafFeatures(leafChunkSize)), m_database(database), m_key(key) {}

HIPDatabaseNode::~HIPDatabaseNode() { delete m_leaves.load(std::memory_order_relaxed); }

// Appends the features to the bucket and reports in locations where each descriptor went. The
// caller copies these into the model after the call, so the compaction queued here must not run
// before that.
void HIPDatabaseNode::insertFeatures(const StoredFeature* features, unsigned n, const uint64_t** locations) {
    LeafFeatures* leaves = m_leaves.load(std::memory_order_relaxed);
    FeatureWriter writer(features, locations);
    writer.m_firstIndex = leaves->size();
    StoreChunkFactory factory(m_database->m_store);
    const unsigned size = leaves->append(n, writer, factory);
    // Asks for compaction once the size passes one and a half chunks: with chunks of 16, 24
    // entries do not trigger it and 25 do. The pending flag keeps later inserts from queuing the
    // same bucket again.
    if (3 * leaves->chunkSize() < 2 * size && !m_compactionPending)
        m_database->compact(*this);
}

// Copies the entries of models still held into a new collection, redirects those models to the
// copies, then switches the bucket over. The old collection is handed to the caller, who must keep
// it until no reader can be inside it.
void HIPDatabaseNode::compactLeaves(std::unique_ptr<LeafFeatures>& oldLeaves) {
    LeafFeatures* old = m_leaves.load(std::memory_order_relaxed);
    const unsigned n = old->size();

    class Survivors : public ConstRangeVisitor<HIPChunk<HIPMetaRef>> {
    public:
        explicit Survivors(HIPDatabase& database) : m_database(database) {}
        void visit(const HIPChunk<HIPMetaRef>& chunk, unsigned offset, unsigned count, unsigned) override {
            for (unsigned i = offset; i < offset + count; ++i) {
                // The low 16 bits of a reference are the model id, the high 16 bits the feature's
                // index in that model.
                const HIPDatabase::Id id = chunk.refs[i] & 0xFFFF;
                if (m_database.holdsModel(id))
                    kept.push_back(StoredFeature{chunk.descriptor(i), chunk.refs[i]});
                else
                    dropped.push_back(id);
            }
        }
        std::vector<StoredFeature> kept;
        std::vector<HIPDatabase::Id> dropped;

    private:
        HIPDatabase& m_database;
    } survivors(*m_database);
    // Room for all entries, as if none were dropped, so the copying does not reallocate.
    survivors.kept.reserve(n);
    old->visit(survivors);

    // Sized from the old count, dropped entries included, and strictly above it, so the survivors
    // fit in one chunk with room to spare. 25 entries give a chunk of 32, which then asks for
    // compaction at 49.
    auto fresh = std::make_unique<LeafFeatures>(smallestPowerOfTwoAbove(n));
    std::vector<const uint64_t*> locations(survivors.kept.size());
    if (!survivors.kept.empty()) {
        FeatureWriter writer(survivors.kept.data(), locations.data());
        StoreChunkFactory factory(m_database->m_store);
        fresh->append(static_cast<unsigned>(survivors.kept.size()), writer, factory);
    }
    // Models are redirected before the bucket is switched. A reader may follow either the old or
    // the new location meanwhile, since both hold the same descriptor and the old one outlives
    // this call.
    for (size_t i = 0; i < survivors.kept.size(); ++i) {
        const HIPMetaRef ref = survivors.kept[i].ref;
        IndexedHIPModel& model = *m_database->m_modelRecords[ref & 0xFFFF].model;
        model.m_featureLocations[ref >> 16].store(locations[i], std::memory_order_release);
    }
    storeBarrier();
    // From here on nothing allocates. A failure further up leaves the old collection in place and
    // the counts of stored features unchanged.
    oldLeaves.reset(old);
    m_leaves.store(fresh.release(), std::memory_order_release);
    m_compactionPending = false;
    // Counted down only now that the bucket has let go of these entries, because the last one of a
    // released model puts its id up for reuse.
    for (HIPDatabase::Id id : survivors.dropped)
        m_database->featureDropped(id);
}

// ---------------------------------------------------------------- database

HIPDatabase::HIPDatabase(const HIPDatabaseConstruction& construction)
    : m_numBuckets((construction.flags & kAlignmentMarkMode) ? (1u << 21) : (1u << 13)),
      m_maxPyramidLevels(construction.maxPyramidLevels), m_leafChunkSize(construction.leafChunkSize),
      m_models(kModelChunkSize), m_flags(construction.flags), m_noIndexSelector(construction.indexSelector == nullptr),
      m_indexSelection(kNumIndices, true) {
    if (construction.maxPyramidLevels == 0)
        throw std::runtime_error("at least one pyramid level must be used");
    // Without a selector all indices stay selected, as the vector was initialised.
    if (construction.indexSelector)
        for (uint32_t i = 0; i < kNumIndices; ++i)
            m_indexSelection[i] = construction.indexSelector->selectIndex(static_cast<int>(i)) == 1;
    // Buckets are created by bucketFor when their first feature arrives; until then a root is null
    // and lookups take it as empty.
    m_roots = std::make_unique<std::atomic<HIPDatabaseNode*>[]>(m_numBuckets);
    for (uint32_t i = 0; i < m_numBuckets; ++i)
        m_roots[i].store(nullptr, std::memory_order_relaxed);
    m_compactionStamps.assign(m_numBuckets, 0);
    // Made last, because it is handed this object and its tasks work on the tables set up above.
    m_maintainer = std::make_unique<HIPDatabaseMaintainer>(this);
}

// The maintainer goes first, while the members its tasks refer to still exist.
HIPDatabase::~HIPDatabase() { m_maintainer.reset(); }

HIPDatabase::Id HIPDatabase::add(const WorldModelHIP& model) {
    Id id = 0;
    m_maintainer->runTask(std::make_shared<AddTask>(*this, model, &id), 1);
    return id;
}

void HIPDatabase::remove(Id id) { m_maintainer->runTask(std::make_shared<RemoveTask>(*this, id), 1); }

std::shared_ptr<const WorldModelHIP> HIPDatabase::getWorldModel(Id id) {
    // Taken before the model is looked up and held until the copy is done, since the rebuild reads
    // descriptors in bucket chunks that a compaction may replace.
    DatabaseReaderTicket<HIPDatabase> ticket(*this);
    const std::shared_ptr<IndexedHIPModel> model = getModel(id);
    if (!model)
        return nullptr;
    return toWorldModel(model);
}

int HIPDatabase::numModels() const {
    ScopedLock lock(m_modelMutex);
    // A model counts from the end of addModel, shortly before it is published, until release, so a
    // hidden model is still included.
    return m_numAdded - m_numRemoved;
}

void HIPDatabase::setSlot(Id id, IndexedHIPModel* model) {
    unsigned index = id;
    m_models.chunkFor(index).store(index, model);
}

IndexedHIPModel* HIPDatabase::slot(Id id) const {
    unsigned index = id;
    return m_models.chunkFor(index).load(index);
}

// The slot is tested without the lock, which turns away unknown, unpublished and hidden ids
// cheaply. The model may be released before the lock is taken, so the result can be null even
// then.
std::shared_ptr<IndexedHIPModel> HIPDatabase::getModel(unsigned id) const {
    if (id >= m_models.size() || !slot(id))
        return nullptr;
    ScopedLock lock(m_modelMutex);
    return m_modelRecords[id].model;
}

// True from the creation of the record until release or abandon, hence also for models not yet
// published or already hidden. Compaction relies on this to keep the entries of a model that is
// still being added.
bool HIPDatabase::holdsModel(Id id) const { return id < m_modelRecords.size() && m_modelRecords[id].model != nullptr; }

// Plain databases use the feature index itself. In alignment mark mode the viewpoint bin, 0 to 8,
// goes into bits 13 to 16 and the orientation sector, 0 to 15, into bits 17 to 20, which stays
// below the 2 to the 21st buckets.
uint32_t HIPDatabase::bucketKey(const HIPModelData::SharedData& data, size_t f) const {
    uint32_t key = data.featureIndex[f];
    if (!(m_flags & kAlignmentMarkMode))
        return key;
    const ModelFeaturePoint& point = data.points[f];
    const long offset = std::lrint(data.commonData.alignmentMarkValue);
    const long bin = std::clamp<long>(point.viewpointBin + offset, 0, 8);
    // Moves the angle from the range around zero to 0 to 2 pi, which the next lines cut into 16
    // sectors: an orientation of 0 gives sector 8.
    const float shifted = static_cast<float>(static_cast<double>(point.orientation) + M_PI);
    const float scaled = shifted * 8.0f;
    const float turns = static_cast<float>(static_cast<double>(scaled) / M_PI);
    long orientation = std::isfinite(turns) ? static_cast<long>(std::trunc(turns)) : 0;
    // An orientation of pi comes out as 16 and wraps to sector 0, where -pi falls too. Non-finite
    // angles were already set to 0.
    if (orientation > 15 || orientation < 0)
        orientation = 0;
    return key | (static_cast<uint32_t>(bin) << 13) | (static_cast<uint32_t>(orientation) << 17);
}

// Stores a model without showing it to readers and returns its id; publish follows in the task's
// commit. Feature indices must stay below 65536, as they share a reference with the id.
HIPDatabase::Id HIPDatabase::addModel(const WorldModelHIP& model) {
    const HIPModelData::SharedData& data = model.modelData();
    if (!data.commonData.databaseModel)
        throw std::runtime_error("Cannot add model to HIPDatabase: no indices present");
    if ((m_flags & kAlignmentMarkMode) && !data.commonData.alignmentMarkPresent)
        throw std::runtime_error("Alignment Mark required, but not provided");
    if (m_maxPyramidLevels < 2 && data.commonData.twoPyramidLevels)
        visualTrackingLogger.getStream(LOG_WARNING, 0)
            << "Model works best with 2 pyramid levels but only 1 level will be used." << std::endl;
    // Checked before anything is stored, so that a refused model leaves nothing.
    for (const SignedBin& bin : data.bins)
        for (const SignedBinSide* side : {&bin.positive, &bin.negative})
            if (static_cast<uint64_t>(side->firstFeatureIndex) + side->numFeatures >= 65536)
                throw std::invalid_argument("WorldModelHIP data too big");

    Id id;
    // Ids of removed models are used first. They reach this list only when no bucket holds an
    // entry of theirs, so an old reference cannot be taken for the new model's.
    if (!m_freeIds.empty()) {
        id = m_freeIds.back();
        m_freeIds.pop_back();
    } else {
        if (m_models.size() >= kMaxIds)
            throw std::runtime_error("HIPDatabase full");
        NullPointerSlots<IndexedHIPModel*> nullSlots;
        DefaultChunkFactory<ModelSlots> factory;
        // The new slot starts out null, so readers find nothing there until publish. append
        // returns the new size, and one less is the index of the slot.
        id = m_models.append(1, nullSlots, factory) - 1;
    }
    auto indexed =
        std::make_shared<IndexedHIPModel>(model.hipModelDataPointer()->shared, data.points.size(), model.metaData());
    {
        // The record must exist before the features are stored, or a compaction would take them
        // for leftovers of a removed model. State 0 means stored but not published, 1 published, 2
        // hidden or abandoned.
        ScopedLock lock(m_modelMutex);
        if (id == m_modelRecords.size())
            m_modelRecords.push_back(ModelRecord{indexed, 0});
        else
            m_modelRecords[id] = ModelRecord{indexed, 0};
    }
    // A reused id needs no reset of its count, since recycleIfUnused gives it back only at zero.
    if (m_storedFeatures.size() <= id) {
        m_storedFeatures.resize(id + 1, 0);
        m_released.resize(id + 1, false);
    }
    m_released[id] = false;
    try {
        storeFeatures(model, *indexed, id);
    } catch (...) {
        // Entries stored before the failure stay in their buckets. Abandoning the id makes
        // compaction drop them and holds the id back until they are gone.
        abandon(id);
        throw;
    }
    // With a selector some features have no location to compare with.
    if (m_noIndexSelector)
        verifyHIPModelData(model, *indexed);
    ScopedLock lock(m_modelMutex);
    ++m_numAdded;
    return id;
}

namespace {

// Calls visit(side, descriptors of the side) for every bin, positive side first.
template <class Visit> void forEachSide(const WorldModelHIP& model, Visit visit) {
    const HIPModelData& hip = model.hipModelData();
    const HIPModelData::SharedData& data = model.modelData();
    for (size_t b = 0; b < data.bins.size(); ++b) {
        visit(data.bins[b].positive, hip.binDescriptors[b].positive);
        visit(data.bins[b].negative, hip.binDescriptors[b].negative);
    }
}

} // namespace

void HIPDatabase::storeFeatures(const WorldModelHIP& model, IndexedHIPModel& indexed, Id id) {
    const HIPModelData::SharedData& data = model.modelData();
    // A model's features are stored a bucket at a time, in the model's order
    // within each bucket: a bucket is then locked and published once per
    // model, not once per feature.
    struct Pending {
        // The bucket key from bucketKey, which in alignment mark mode is more than the feature
        // index.
        uint32_t key;
        uint32_t feature;
        // Points into the model's own descriptors, so the model must stay alive until the runs are
        // stored.
        const HIPFeature* descriptor;
    };
    std::vector<Pending> pending;
    pending.reserve(data.featureIndex.size());
    forEachSide(model, [&](const SignedBinSide& side, const HIPFeature* run) {
        for (uint32_t i = 0; i < side.numFeatures; ++i) {
            const uint32_t f = side.firstFeatureIndex + i;
            const uint32_t key = data.featureIndex[f];
            // Guards the read of m_indexSelection just below; bucketKey also relies on the index
            // staying within its 13 bits.
            VISION_ASSERT(key < kNumIndices);
            if (m_indexSelection[key])
                pending.push_back(Pending{bucketKey(data, f), f, run + i});
        }
    });
    // Stable, so that features with equal keys keep the model's order.
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.key < b.key; });
    std::vector<uint32_t> runStarts;
    for (size_t k = 0; k < pending.size(); ++k)
        if (k == 0 || pending[k].key != pending[k - 1].key)
            runStarts.push_back(static_cast<uint32_t>(k));
    // The end mark lets each run read its end from the next start: keys 4, 4, 7 give starts 0, 2,
    // 3 and two runs. With nothing selected it is the sole element and the loop below does not
    // run.
    runStarts.push_back(static_cast<uint32_t>(pending.size()));
    // The buckets lie far apart in memory, and each append waits for its
    // bucket's records: they are fetched some runs ahead, the bucket itself
    // twice as far ahead as the collection it points to.
    constexpr size_t kPrefetchRuns = 8;
    const size_t runs = runStarts.size() - 1;
    std::vector<StoredFeature> stored;
    std::vector<const uint64_t*> locations;
    for (size_t r = 0; r < runs; ++r) {
        if (r + 2 * kPrefetchRuns < runs)
            if (const HIPDatabaseNode* ahead = node(pending[runStarts[r + 2 * kPrefetchRuns]].key))
                __builtin_prefetch(ahead);
        if (r + kPrefetchRuns < runs)
            if (const HIPDatabaseNode* ahead = node(pending[runStarts[r + kPrefetchRuns]].key))
                __builtin_prefetch(ahead->m_leaves.load(std::memory_order_relaxed), 1);
        const uint32_t first = runStarts[r], last = runStarts[r + 1];
        stored.clear();
        // Packs each reference: feature 3 of model 5 becomes 0x00030005.
        for (uint32_t k = first; k < last; ++k)
            stored.push_back(StoredFeature{*pending[k].descriptor, ((pending[k].feature & 0xFFFF) << 16) | id});
        locations.resize(last - first);
        bucketFor(pending[first].key).insertFeatures(stored.data(), last - first, locations.data());
        m_storedFeatures[id] += last - first;
        // The release store pairs with the acquire load of a reader, who then sees the descriptor
        // written before it.
        for (uint32_t k = first; k < last; ++k)
            indexed.m_featureLocations[pending[k].feature].store(locations[k - first], std::memory_order_release);
    }
}

void HIPDatabase::verifyHIPModelData(const WorldModelHIP& model, const IndexedHIPModel& indexed) const {
    constexpr int HIP_DB_BLOCK_SIZE = kHIPBlockLanes;
    forEachSide(model, [&](const SignedBinSide& side, const HIPFeature* run) {
        for (uint32_t i = 0; i < side.numFeatures; ++i) {
            // The model's descriptor laid out as the database keeps it.
            uint64_t hipPtr[5 * HIP_DB_BLOCK_SIZE] = {};
            // A stored descriptor is interleaved with its block neighbours, so its five words lie
            // one block width apart, and a location points at the first of them.
            for (int ii = 0; ii < 5; ++ii)
                hipPtr[ii * HIP_DB_BLOCK_SIZE] = run[i].bands[ii];
            const uint64_t* retrievedFeature = indexed.featureLocation(side.firstFeatureIndex + i);
            for (int ii = 0; ii < 5; ++ii)
                // The assertion text is part of its failure message.
                // clang-format off
                VISION_ASSERT(hipPtr[ii*HIP_DB_BLOCK_SIZE] == retrievedFeature[ii*HIP_DB_BLOCK_SIZE]);
            // clang-format on
        }
    });
}

// Returns the bucket of a key and creates it if needed. m_nodes owns the bucket; the root is set
// with release ordering after construction, so a concurrent lookup sees either null or a complete
// bucket.
HIPDatabaseNode& HIPDatabase::bucketFor(uint32_t key) {
    if (HIPDatabaseNode* bucket = node(key))
        return *bucket;
    m_nodes.push_back(std::make_unique<HIPDatabaseNode>(key, this, m_leafChunkSize));
    HIPDatabaseNode* bucket = m_nodes.back().get();
    m_roots[key].store(bucket, std::memory_order_release);
    return *bucket;
}

void HIPDatabase::compactNode(HIPDatabaseNode& node, std::unique_ptr<HIPDatabaseNode::LeafFeatures>* oldLeaves) {
    VISION_ASSERT(oldLeaves);
    oldLeaves->reset();
    node.compactLeaves(*oldLeaves);
}

void HIPDatabase::compact(HIPDatabaseNode& bucket) {
    // Set before the task is queued, so that the next insert does not queue a second one.
    // compactLeaves clears it, or CompactTask when that fails.
    bucket.m_compactionPending = true;
    m_maintainer->runTask(std::make_shared<CompactTask>(bucket), 0);
}

void HIPDatabase::publish(Id id) {
    ScopedLock lock(m_modelMutex);
    ModelRecord& record = m_modelRecords[id];
    // Acts only on a record still in state 0; one that was hidden or abandoned is not brought
    // back.
    if (record.state == 0) {
        record.state = 1;
        setSlot(id, record.model.get());
    }
}

void HIPDatabase::hide(Id id) {
    // Clearing the slot stops new readers from finding the model. The record keeps it alive for
    // those that already did, until release.
    setSlot(id, nullptr);
    {
        ScopedLock lock(m_modelMutex);
        m_modelRecords[id].state = 2;
    }
    storeBarrier();
}

void HIPDatabase::release(Id id) {
    {
        ScopedLock lock(m_modelMutex);
        // Drops the database's share only; a caller of getModel that still has its pointer keeps
        // the model alive.
        m_modelRecords[id].model.reset();
        ++m_numRemoved;
    }
    // Makes the bucket stamps out of date, which is what leads getIdleTask to clean the buckets.
    ++m_removalGeneration;
    m_released[id] = true;
    recycleIfUnused(id);
}

// Undoes an addModel that failed while storing. Unlike release it leaves m_numRemoved alone,
// because the model was not yet counted as added.
void HIPDatabase::abandon(Id id) {
    {
        ScopedLock lock(m_modelMutex);
        m_modelRecords[id].model.reset();
        m_modelRecords[id].state = 2;
    }
    ++m_removalGeneration;
    m_released[id] = true;
    recycleIfUnused(id);
}

void HIPDatabase::featureDropped(Id id) {
    --m_storedFeatures[id];
    recycleIfUnused(id);
}

void HIPDatabase::recycleIfUnused(Id id) {
    if (m_released[id] && m_storedFeatures[id] == 0) {
        // Clearing the flag keeps the id from entering the free list twice.
        m_released[id] = false;
        m_freeIds.push_back(id);
    }
}

// Picks the next bucket to clean of removed models' entries, going round the table. Null means
// there is nothing to do now, and burstLimit is set only when a task is returned.
std::shared_ptr<HIPDatabaseMaintenanceTask> HIPDatabase::getIdleTask(bool throttled, int& burstLimit) {
    const uint32_t generation = m_removalGeneration;
    const uint32_t stamp = m_compactionStamps[m_compactionCursor];
    // The bucket at the cursor is the one stamped longest ago, so if it is up to date, the others
    // are too.
    if (generation == stamp)
        return nullptr;
    // When throttled, waits until the removals since the stamp exceed a quarter of the models
    // added beyond it. With stamp 10 and 50 models added, 10 further removals still wait and 11
    // start the work.
    if (throttled && 4u * (generation - stamp) <= static_cast<uint32_t>(m_numAdded) - stamp)
        return nullptr;
    // Without a single bucket there is nothing to compact.
    if (m_nodes.empty())
        return nullptr;
    // Stamps with the generation read at the start of the call, so removals that come later make
    // the bucket due again.
    auto advance = [this, generation] {
        m_compactionStamps[m_compactionCursor] = generation;
        m_compactionCursor = (m_compactionCursor + 1) % m_numBuckets;
    };
    // Each bucket is visited at most once, so a database without any stored
    // feature ends the scan instead of spinning.
    for (uint32_t visited = 0; !node(m_compactionCursor); ++visited) {
        if (visited == m_numBuckets)
            return nullptr;
        advance();
    }
    auto task = std::make_shared<RecursiveCompactTask>(*node(m_compactionCursor));
    burstLimit = (m_flags & kAlignmentMarkMode) ? 128 : 16;
    advance();
    // Skips empty buckets now, so the next call's stamp test looks at a bucket that exists. If the
    // one just handed out is the only one, the cursor comes back to it and finds it up to date.
    for (uint32_t visited = 0; visited < m_numBuckets && !node(m_compactionCursor); ++visited)
        advance();
    return task;
}

// Compares the features of all runs with one bucket and appends the matches to results. With a
// nonzero pictureLimit, a feature whose matches name more distinct models than that contributes
// nothing.
void HIPDatabase::lookupMany(unsigned key, const LookupRun<HIPFeaturePointWithImageId>* runs, size_t runCount,
                             std::vector<HIPMatchResult>& results, HIPDatabaseAccessorWorkspace& workspace,
                             unsigned branchBound, unsigned pictureLimit) const {
    if (m_flags & kAlignmentMarkMode)
        throw std::runtime_error("Database uses index prefixes, but ModelDetector does not. Inconsistent behaviour");
    size_t total = 0;
    for (size_t r = 0; r < runCount; ++r) {
        const auto n = static_cast<size_t>(runs[r].end - runs[r].begin);
        // Query ids are stored in 16 bits of a result, so larger ones would be cut off.
        if (static_cast<uint64_t>(runs[r].startIndex) + n >= 0xFFFF)
            throw std::runtime_error("Image has too many features");
        total += n;
    }
    workspace.branchBound = branchBound;
    // A key beyond the table or without a bucket simply yields no matches.
    const HIPDatabaseNode* bucket = key < m_numBuckets ? node(key) : nullptr;
    if (!bucket || total == 0)
        return;
    const auto count = static_cast<unsigned>(total);
    // Flattens the runs into one list; a query's position in it also indexes namedSlots and
    // namedCount.
    workspace.queries.clear();
    for (size_t r = 0; r < runCount; ++r)
        for (const HIPFeaturePointWithImageId* f = runs[r].begin; f != runs[r].end; ++f)
            workspace.queries.push_back(HIPFeatureWithId{
                f->descriptor, runs[r].startIndex + static_cast<unsigned>(f - runs[r].begin), f->imageLevel});
    HIPMatchScratch& scratch = workspace.scratch;
    if (scratch.indices.size() < kLookupBlock) {
        scratch.indices.resize(kLookupBlock);
        scratch.errors.resize(kLookupBlock);
    }
    // A bucket of no more stored features than the limit cannot name more
    // models than that.
    const HIPDatabaseNode::LeafFeatures* leaves = bucket->leaves();
    // A limit of 0 means no limit, and the counting is then skipped altogether.
    const bool limited = pictureLimit > 0 && leaves->size() > pictureLimit;
    if (limited) {
        // A model added while the bucket is read may take a slot beyond
        // these words: they grow as slots come.
        const size_t slotWords = (m_models.size() + 63) / 64;
        // Grown but not shrunk, so the bitmaps' memory is reused by later lookups; those in use
        // are cleared below.
        if (workspace.namedSlots.size() < count)
            workspace.namedSlots.resize(count);
        for (unsigned q = 0; q < count; ++q)
            workspace.namedSlots[q].assign(slotWords, 0);
        workspace.namedCount.assign(count, 0);
    }

    class Scanner : public ConstRangeVisitor<HIPChunk<HIPMetaRef>> {
    public:
        Scanner(HIPDatabaseAccessorWorkspace& workspace, std::vector<HIPMatchResult>& results, bool limited,
                unsigned limit)
            : m_workspace(workspace), m_results(results), m_limited(limited), m_limit(limit) {}
        void visit(const HIPChunk<HIPMetaRef>& chunk, unsigned offset, unsigned count, unsigned) override {
            HIPMatchScratch& scratch = m_workspace.scratch;
            // Splits the chunk into blocks that fit the scratch arrays: 1200 entries become 512,
            // 512 and 176.
            for (unsigned start = offset; start < offset + count; start += kLookupBlock) {
                const unsigned block = std::min(kLookupBlock, offset + count - start);
                const HIPMetaRef* refs = chunk.refs + start;
                // All queries go over one block before the next is touched, so its descriptors are
                // still in the cache for each of them.
                for (size_t q = 0; q < m_workspace.queries.size(); ++q) {
                    // Past the limit a feature's results are left out whole:
                    // the rest of the bucket need not be compared with it.
                    if (m_limited && m_workspace.namedCount[q] > m_limit)
                        continue;
                    const HIPFeatureWithId& query = m_workspace.queries[q];
                    const unsigned passed =
                        selectBlockedHIPErrorsAtMost(query.descriptor, chunk.words + hipBlockedWord(start, 0), block,
                                                     kLookupThreshold, scratch.indices.data(), scratch.errors.data());
                    for (unsigned p = 0; p < passed; ++p) {
                        // The selected indices count from the start of the block, as refs does.
                        const HIPMetaRef ref = refs[scratch.indices[p]];
                        m_results.push_back(HIPMatchResult{
                            static_cast<uint16_t>(ref & 0xFFFF), static_cast<uint8_t>(query.imageLevel & 0xFF),
                            static_cast<uint8_t>(scratch.errors[p]), static_cast<uint16_t>(query.id & 0xFFFF),
                            static_cast<uint16_t>(ref >> 16)});
                    }
                    // Counted after a whole block, so a feature that passes the limit has already
                    // left results behind; these are removed at the end of the lookup.
                    if (m_limited)
                        countNamedSlots(q, refs, passed);
                }
            }
        }

    private:
        void countNamedSlots(size_t q, const HIPMetaRef* refs, unsigned passed) {
            std::vector<uint64_t>& named = m_workspace.namedSlots[q];
            unsigned& n = m_workspace.namedCount[q];
            for (unsigned p = 0; p < passed; ++p) {
                // One bit for each model slot: slot 70 is bit 6 of word 1.
                const unsigned slot = refs[m_workspace.scratch.indices[p]] & 0xFFFF;
                if (slot / 64 >= named.size())
                    named.resize(slot / 64 + 1, 0);
                uint64_t& word = named[slot / 64];
                const uint64_t bit = uint64_t(1) << (slot % 64);
                // Adds one only when the bit was clear, so several matches with the same model
                // count once.
                n += (word & bit) == 0;
                word |= bit;
            }
        }

        HIPDatabaseAccessorWorkspace& m_workspace;
        std::vector<HIPMatchResult>& m_results;
        const bool m_limited;
        const unsigned m_limit;
    };

    // Results from earlier calls lie before this index and are not touched by the removal.
    const size_t first = results.size();
    Scanner scanner(workspace, results, limited, pictureLimit);
    leaves->visit(scanner);
    if (!limited)
        return;
    // A result's query is named by its image level and its index there.
    std::vector<uint32_t>& left = workspace.leftOut;
    left.clear();
    // Builds the same level and index key as the comparison below, with the level cut to 8 bits as
    // it is in a result.
    for (unsigned q = 0; q < count; ++q)
        if (workspace.namedCount[q] > pictureLimit)
            left.push_back((workspace.queries[q].imageLevel & 0xFF) << 16 | workspace.queries[q].id);
    if (left.empty())
        return;
    results.erase(std::remove_if(results.begin() + static_cast<std::ptrdiff_t>(first), results.end(),
                                 [&left](const HIPMatchResult& r) {
                                     return std::find(left.begin(), left.end(),
                                                      uint32_t(r.imageLevel) << 16 | r.queryIndex) != left.end();
                                 }),
                  results.end());
}

// Counts the entries physically in the bucket, including those of removed models that no
// compaction has dropped yet.
unsigned HIPDatabase::storedFeatureCount(unsigned key) const {
    const HIPDatabaseNode* bucket = key < m_numBuckets ? node(key) : nullptr;
    return bucket ? bucket->leaves()->size() : 0;
}

// Rebuilds a model from the descriptors in the buckets, or returns a recently rebuilt one. The
// caller must keep the bucket chunks alive meanwhile, as getWorldModel does with its ticket.
std::shared_ptr<const WorldModelHIP> HIPDatabase::toWorldModel(const std::shared_ptr<IndexedHIPModel>& model) const {
    if (!m_noIndexSelector)
        throw std::logic_error("Unable to rebuild model: index selector was applied to database");
    // Entries name their model by its owner, which a later model never shares.
    const auto sameModel = [&model](const RebuiltModel& entry) {
        return !entry.model.owner_before(model) && !model.owner_before(entry.model);
    };
    {
        ScopedLock lock(m_rebuiltMutex);
        const auto hit = std::find_if(m_rebuilt.begin(), m_rebuilt.end(), sameModel);
        if (hit != m_rebuilt.end()) {
            // Moves the hit to the front and keeps the order of the rest, so the least recently
            // used entry stays last: A, B, C with a hit on C becomes C, A, B.
            std::rotate(m_rebuilt.begin(), hit, hit + 1);
            return m_rebuilt.front().world;
        }
    }
    auto data = std::make_shared<HIPModelData>();
    data->shared = model->m_hipModelData.shared;
    const HIPModelData::SharedData& shared = *data->shared;
    // Sized once before pointers are taken; a later resize would leave the bin records pointing at
    // freed memory.
    data->descriptorWords.resize(shared.points.size());
    data->binDescriptors.resize(shared.bins.size());
    HIPFeature* positive = data->descriptorWords.data();
    // The positive sides of all bins lie first, one after another, and the negative sides follow
    // from here. The running write pointers match the feature indices only for models laid out
    // this way.
    HIPFeature* negative =
        data->descriptorWords.data() + (shared.bins.empty() ? 0 : shared.bins[0].negative.firstFeatureIndex);
    for (size_t b = 0; b < shared.bins.size(); ++b) {
        HIPBinDescriptors& record = data->binDescriptors[b];
        const SignedBin& bin = shared.bins[b];
        // The record points into descriptorWords of the same object, which is moved into the model
        // by pointer, so the address stays valid.
        record.positive = positive;
        record.positiveCount = bin.positive.numFeatures;
        // Each location is loaded with acquire ordering, against the release
        // that published it after its descriptor was written: no fence per copy.
        for (uint32_t i = 0; i < bin.positive.numFeatures; ++i)
            *positive++ = blockedHIPFeature(model->featureLocation(bin.positive.firstFeatureIndex + i));
        record.negative = negative;
        record.negativeCount = bin.negative.numFeatures;
        for (uint32_t i = 0; i < bin.negative.numFeatures; ++i)
            *negative++ = blockedHIPFeature(model->featureLocation(bin.negative.firstFeatureIndex + i));
    }
    auto world = std::make_shared<const WorldModelHIP>(model->m_metaData, std::move(data));
    // The lock was not held during the copying, so rebuilding one model does not hold up requests
    // for others.
    ScopedLock lock(m_rebuiltMutex);
    // Another thread may have rebuilt the same model meanwhile.
    if (std::none_of(m_rebuilt.begin(), m_rebuilt.end(), sameModel)) {
        // The newest entry goes to the front, and when the list is over its limit the one unused
        // for longest drops out. Callers that already have that model keep it alive.
        m_rebuilt.insert(m_rebuilt.begin(), RebuiltModel{model, world});
        if (m_rebuilt.size() > kRebuiltModels)
            m_rebuilt.pop_back();
    }
    return world;
}

} // namespace orvanta::vision::tracking
