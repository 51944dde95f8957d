/*
 * Keeps signed world models in three places that must agree: a group of items on disk, the
 * recognition database and an in-memory map keyed by world id. Construction reads each group back,
 * checks its id and signature, then builds a model; adding goes through revision check, signature
 * check, disk write, model creation and map swap, in that order. A model the factory refuses
 * becomes a placeholder object, so its id and revision stay known. The mutex covers map access
 * only, while verification, disk writes and database calls in add and remove happen outside it.
 */
#include "core/lumora/worldmodel/worldmodelstore.h"

#include <istream>
#include <iterator>
#include <ostream>
#include <stdexcept>

#include "core/lumora/worldmodel/datasignature.h"
#include "core/lumora/worldmodel/records/recordio.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/storepaths.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora {

using vision::LOG_ERROR;
using vision::LOG_INFO;
using vision::LOG_SPAM;
using vision::LOG_WARNING;
using vision::lumoraLogger;
using vision::ScopedLock;

namespace {

// Upper bounds handed to the record reader when a group is loaded: 256u << 20 is 268435456 bytes
// for the model item and 64u << 10 is 65536 bytes for the signature text.
constexpr uint32_t kMaxModelBytes = 256u << 20;
constexpr uint32_t kMaxSignatureBytes = 64u << 10;

// Decodes the base64 text and checks the result against the raw model bytes. A text that decodes
// to nothing is passed on as a null pointer with length 0, because data() of an empty vector has
// no guaranteed value.
bool signatureValid(const uint8_t* data, uint32_t size, const std::string& signatureText) {
    const std::vector<uint8_t> signature = base64DecodeString(signatureText);
    return verifyDataSignature(data, int(size), signature.empty() ? nullptr : signature.data(), int(signature.size()));
}

} // namespace

WorldModelStore::WorldModelStore(std::shared_ptr<ResourceStore> resources,
                                 std::shared_ptr<ModelRecognition> recognition, bool clear)
    : m_resources(std::move(resources)), m_database(std::move(recognition)) {
    // Clearing comes before the groups are listed, so a cleared store starts with an empty map.
    if (clear)
        m_resources->clear();
    // Each group has its own try block, so one unreadable group costs only itself and the loop
    // goes on with the next.
    for (const std::string& group : m_resources->getGroups()) {
        try {
            std::vector<uint8_t> data;
            std::string signature;
            std::shared_ptr<const WorldModelMetaData> metaData;
            m_resources->readItem(
                group, 0,
                [&data](std::istream& in) { data = lumora_serialization::readRecordBytes(in, kMaxModelBytes); },
                std::ios::binary);
            m_resources->readItem(
                group, 1,
                [&signature](std::istream& in) {
                    const std::vector<uint8_t> bytes = lumora_serialization::readRecordBytes(in, kMaxSignatureBytes);
                    signature.assign(bytes.begin(), bytes.end());
                },
                std::ios::binary);
            m_resources->readItem(
                group, 2,
                [&metaData](std::istream& in) {
                    metaData = std::make_shared<const WorldModelMetaData>(loadWorldModelMetaData(in));
                },
                std::ios::binary);
            // The map key is the group name while callers read the id from the metadata. This
            // check keeps the two equal, so get("c") cannot return a model that calls itself "a".
            if (metaData->getWorldId() != group)
                throw std::runtime_error("World id " + metaData->getWorldId() + " differs from its group");
            // Checked before createModel, so bytes that fail verification do not reach the
            // recognition factory.
            if (!signatureValid(data.data(), uint32_t(data.size()), signature))
                throw std::runtime_error("Unable to load world model - invalid signature");
            lumoraLogger.getStream(LOG_SPAM, 0) << "Validated signature on worldmodel: " << group << std::endl;
            std::shared_ptr<WorldModel> model = createModel(data.data(), uint32_t(data.size()), metaData);
            ScopedLock lock(m_mutex);
            m_worldModels[group] = std::move(model);
        } catch (const std::runtime_error& e) {
            lumoraLogger.getStream(LOG_ERROR, 40004)
                << "Error recreating WorldModel " << group << " from disk: " << e.what() << std::endl;
        } catch (...) {
            lumoraLogger.getStream(LOG_ERROR, 40004)
                << "Error recreating WorldModel " << group << " from disk" << std::endl;
        }
    }
    // The count includes placeholders, since they sit in the same map as detectable models.
    lumoraLogger.getStream(LOG_INFO, 0) << "Loaded world models from disk: " << m_worldModels.size() << std::endl;
}

// The recognition database is shared and may outlive the store, so the entries made here are taken
// out again. The groups on disk stay for the next start.
WorldModelStore::~WorldModelStore() {
    for (const auto& entry : m_worldModels)
        release(entry.second);
}

// Builds the vision model, registers it and wraps the returned lookup, which release later needs
// to unregister it. Only ModelCreationError is turned into a placeholder; other exceptions pass to
// the caller. Registration comes after creation, so a model that fails to build leaves nothing in
// the database.
std::shared_ptr<WorldModel> WorldModelStore::createModel(const uint8_t* data, uint32_t size,
                                                         const std::shared_ptr<const WorldModelMetaData>& metaData) {
    try {
        auto description = std::make_shared<LumoraVisualTrackingModelMetaData>(metaData);
        const auto model = m_database->createModel(data, size, description);
        auto lookup = m_database->add(model, metaData->isLocationAvailable());
        return std::make_shared<WorldModelVisualTracking>(std::move(lookup), metaData);
    } catch (const ModelCreationError& e) {
        switch (e.m_failure) {
        case ModelCreationFailure::NewVersion:
            return std::make_shared<WorldModelNewVersion>(metaData);
        case ModelCreationFailure::OldVersion:
            return std::make_shared<WorldModelOldVersion>(metaData);
        case ModelCreationFailure::UnknownTrainingType:
            return std::make_shared<WorldModelUnknown>(metaData);
        case ModelCreationFailure::InvalidHeader:
            return std::make_shared<WorldModelMissingHeader>(metaData);
        // InvalidTraining leaves the switch and shares the final return with any failure value
        // that has no case of its own.
        case ModelCreationFailure::InvalidTraining:
            break;
        }
        return std::make_shared<WorldModelBadSerialization>(metaData);
    }
}

// The cast gives null for a placeholder, which was never registered, so callers can pass either
// kind of model without checking.
void WorldModelStore::release(const std::shared_ptr<WorldModel>& model) {
    if (const auto* detectable = dynamic_cast<const WorldModelVisualTracking*>(model.get()))
        m_database->removeModel(detectable->m_lookup);
}

void WorldModelStore::add(const uint8_t* data, uint32_t size, const std::string& signature,
                          const WorldModelMetaData& metaData) {
    const std::string id = metaData.getWorldId();
    // The id becomes a group name on disk, so it is checked before any lookup or write; "../w" is
    // refused here with std::invalid_argument.
    checkStoreId(id);
    {
        // Held for the lookup only, so readers are not blocked during the signature check and the
        // disk write that follow.
        ScopedLock lock(m_mutex);
        const auto stored = m_worldModels.find(id);
        if (stored != m_worldModels.end()) {
            const std::string storedRevision = stored->second->getRevisionId();
            // With revision 5 stored, an incoming 5 or 4 returns here without its signature being
            // examined, and 6 goes on.
            if (storedRevision == metaData.getRevisionId() ||
                compareRevisions(metaData.getRevisionId(), storedRevision) < 0) {
                lumoraLogger.getStream(LOG_INFO, 0)
                    << "WorldModelStore already contains WorldModel with id: " << id << std::endl;
                return;
            }
        }
    }
    // Verified and written before anything stored is touched.
    if (!signatureValid(data, size, signature))
        throw std::runtime_error("Unable to insert world model - invalid signature ( uuid = " + id + ")");
    lumoraLogger.getStream(LOG_SPAM, 0) << "Validated signature on worldmodel: " << id << std::endl;
    try {
        // Item numbers 0, 1 and 2 are model bytes, signature text and metadata; the constructor
        // reads them back by the same numbers, so both places must change together.
        m_resources->replaceGroup(
            id, {{0, [&](std::ostream& out) { out.write(reinterpret_cast<const char*>(data), std::streamsize(size)); }},
                 {1, [&](std::ostream& out) { out << signature; }},
                 {2, [&](std::ostream& out) { saveWorldModelMetaData(metaData, out); }}});
    } catch (const std::runtime_error& e) {
        // A failed write is logged and not rethrown. The map and the database have not been
        // touched yet, so the earlier model stays in use, and a caller must ask get for the
        // revision to learn the outcome.
        lumoraLogger.getStream(LOG_WARNING, 0) << e.what() << std::endl;
        return;
    }
    std::shared_ptr<WorldModel> model = createModel(data, size, std::make_shared<const WorldModelMetaData>(metaData));
    std::shared_ptr<WorldModel> replaced;
    {
        ScopedLock lock(m_mutex);
        // For a new id, operator[] creates an empty slot, so replaced ends up null and nothing is
        // released below.
        std::shared_ptr<WorldModel>& slot = m_worldModels[id];
        replaced = std::move(slot);
        slot = std::move(model);
    }
    // The new model was registered before the old one is removed, so the database holds both for a
    // moment.
    if (replaced)
        release(replaced);
}

// The model leaves the map first, then the database, then the disk. An id that is not in the map
// still reaches removeGroup, which also clears a group that was skipped while loading.
void WorldModelStore::remove(const std::string& worldId) {
    checkStoreId(worldId);
    std::shared_ptr<WorldModel> removed;
    {
        ScopedLock lock(m_mutex);
        const auto stored = m_worldModels.find(worldId);
        if (stored != m_worldModels.end()) {
            removed = std::move(stored->second);
            m_worldModels.erase(stored);
        }
    }
    if (removed)
        release(removed);
    m_resources->removeGroup(worldId);
}

// Returns null for an unknown id. The shared pointer keeps the object alive after a later remove
// or replacement, although its database entry is gone by then.
std::shared_ptr<WorldModel> WorldModelStore::get(const std::string& worldId) {
    ScopedLock lock(m_mutex);
    const auto stored = m_worldModels.find(worldId);
    return stored == m_worldModels.end() ? nullptr : stored->second;
}

void WorldModelStore::iterate(IterationCallback& callback) {
    ScopedLock lock(m_mutex);
    for (const auto& entry : m_worldModels)
        callback(entry.second);
}

} // namespace orvanta::lumora
