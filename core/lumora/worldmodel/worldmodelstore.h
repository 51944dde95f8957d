#pragma once

// Every trained picture (world model) the device can recognise. A model is
// accepted only with a valid signature; its bytes, signature text and
// metadata are kept on disk as one group named by the world id, and the
// model is added to the recognition database. A newer revision replaces a
// stored one only once it has been verified and written, so a bad update
// never costs the model in use.

#include <map>
#include <memory>
#include <string>

#include "core/lumora/worldmodel/modelrecognition.h"
#include "core/lumora/worldmodel/worldmodelmetadata.h"
#include "vision/visualtracking/common/thread.h"

namespace orvanta::lumora {

class ResourceStore;

class WorldModel {
public:
    explicit WorldModel(std::shared_ptr<const WorldModelMetaData> metaData) : m_metaData(std::move(metaData)) {}
    virtual ~WorldModel() = default;

    const WorldModelMetaData& getMetaData() const { return *m_metaData; }
    const std::string& getWorldId() const { return m_metaData->getWorldId(); }
    std::string getRevisionId() const { return m_metaData->getRevisionId(); }
    bool isLocationAvailable() const { return m_metaData->isLocationAvailable(); }
    double latitude() const { return m_metaData->latitude(); }
    double longitude() const { return m_metaData->longitude(); }
    bool isHeadingAvailable() const { return m_metaData->isHeadingAvailable(); }
    double heading() const { return m_metaData->heading(); }

    std::shared_ptr<const WorldModelMetaData> m_metaData;
};

// A model whose bytes became a detectable vision model.
class WorldModelVisualTracking : public WorldModel {
public:
    WorldModelVisualTracking(std::shared_ptr<RecognitionLookup> lookup, std::shared_ptr<const WorldModelMetaData> m)
        : WorldModel(std::move(m)), m_lookup(std::move(lookup)) {}
    std::shared_ptr<RecognitionLookup> m_lookup;
};

// Placeholders for stored models the factory could not build: known by id
// and revision, never detected.
class WorldModelFailedToDeserialize : public WorldModel {
public:
    using WorldModel::WorldModel;
};
class WorldModelNewVersion : public WorldModelFailedToDeserialize {
public:
    using WorldModelFailedToDeserialize::WorldModelFailedToDeserialize;
};
class WorldModelOldVersion : public WorldModelFailedToDeserialize {
public:
    using WorldModelFailedToDeserialize::WorldModelFailedToDeserialize;
};
class WorldModelUnknown : public WorldModelFailedToDeserialize {
public:
    using WorldModelFailedToDeserialize::WorldModelFailedToDeserialize;
};
class WorldModelMissingHeader : public WorldModelFailedToDeserialize {
public:
    using WorldModelFailedToDeserialize::WorldModelFailedToDeserialize;
};
class WorldModelBadSerialization : public WorldModelFailedToDeserialize {
public:
    using WorldModelFailedToDeserialize::WorldModelFailedToDeserialize;
};

class WorldModelStore {
public:
    class IterationCallback {
    public:
        virtual ~IterationCallback() = default;
        virtual void operator()(const std::shared_ptr<WorldModel>& model) = 0;
    };

    // Loads and verifies every group; a group that fails (bad signature,
    // unreadable item, a world id loaded already) is logged with code 40004
    // and skipped. Never throws for bad content.
    WorldModelStore(std::shared_ptr<ResourceStore> resources, std::shared_ptr<ModelRecognition> recognition,
                    bool clear);
    ~WorldModelStore();

    // Throws std::runtime_error "Unable to insert world model - invalid
    // signature ( uuid = ID)" for a bad signature and std::invalid_argument
    // for an id that fails the id rule; a stored older revision stays in use
    // then. A same or older revision is ignored (logged).
    void add(const uint8_t* data, uint32_t size, const std::string& signature, const WorldModelMetaData& metaData);
    void remove(const std::string& worldId);
    std::shared_ptr<WorldModel> get(const std::string& worldId);
    // Ascending world id; the callback runs under the lock and must not call
    // back into the store.
    void iterate(IterationCallback& callback);

private:
    std::shared_ptr<WorldModel> createModel(const uint8_t* data, uint32_t size,
                                            const std::shared_ptr<const WorldModelMetaData>& metaData);
    void release(const std::shared_ptr<WorldModel>& model);

    std::shared_ptr<ResourceStore> m_resources;
    std::shared_ptr<ModelRecognition> m_database;
    std::map<std::string, std::shared_ptr<WorldModel>> m_worldModels;
    vision::Mutex m_mutex;
};

} // namespace orvanta::lumora
