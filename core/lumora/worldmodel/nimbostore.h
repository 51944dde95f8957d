#pragma once

// The persistent, indexed collection of nimbos: every nimbo in memory behind
// one mutex, each mirrored into a resource group named by its id. A stored id
// is replaced only by a newer revision, and only after the new record is on
// disk; a nimbo that would share a link id with a stored one is refused.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/lumora/worldmodel/contentrecords.h"
#include "vision/visualtracking/common/thread.h"

namespace orvanta::lumora {

class ResourceStore;

// The synthetic nimbo of fixed placement: kept in memory only, so a placement
// in progress never outlives the process.
constexpr char kFixedNimboId[] = "FixedNimbo";

class NimboStore {
public:
    class IterationCallback {
    public:
        virtual ~IterationCallback() = default;
        virtual void operator()(const NimboPtr& nimbo) = 0;
    };

    // Loads every group; unreadable ones are logged and skipped. Never throws
    // for bad content.
    NimboStore(std::shared_ptr<ResourceStore> resources, bool clear);

    // std::invalid_argument for an id that fails the id rule, or for a nimbo
    // with a link id that another stored nimbo holds.
    void add(const NimboPtr& nimbo);
    // Nothing for an id that is not stored.
    void remove(const std::string& id);
    NimboPtr get(const std::string& id);
    NimboPtr getNimboForWorld(const std::string& worldId, const std::string& partition);
    bool hasNimboForWorld(const std::string& partition, const std::string& worldId);
    uint32_t getWeight(const std::string& partition, const std::string& worldId);
    std::string getPartitionForWorld(const std::string& worldId);
    unsigned countWorldsInPartition(const std::string& partition);
    std::vector<std::string> getOverlayIds();
    // Valid only while the nimbo stays stored.
    Nimbo* findNimboByLink(const std::string& linkId);
    // The callback runs under the store's lock and must not call back in.
    void iterate(IterationCallback& callback);
    void invalidateCachedNimbos();
    void invalidateCacheFor(const std::string& id);

private:
    void addLocked(const NimboPtr& nimbo);
    void removeLocked(const std::string& id);
    bool indexNimbo(const NimboPtr& nimbo);
    void unindexNimbo(const Nimbo& nimbo);
    Nimbo* findNimboForWorld(const std::string& worldId, const std::string& partition);
    Nimbo* preferredNimboForWorld(const std::string& worldId);
    void invalidateCacheForLocked(const std::string& id);
    // Writes the record; false (logged) when it cannot be stored.
    bool writeRecord(const Nimbo& nimbo);

    vision::Mutex m_mutex;
    std::shared_ptr<ResourceStore> m_resources;
    std::map<std::string, NimboPtr> m_nimbos;
    std::map<std::string, std::map<std::string, unsigned>> m_worldsByPartition;
    std::map<std::string, std::set<Nimbo*>> m_nimbosByWorld;
    std::map<std::string, Nimbo*> m_nimbosByLink;
};

} // namespace orvanta::lumora
