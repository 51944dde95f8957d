/*
 * Keeps nimbos in memory, indexed by id, link, world and partition, and mirrors them on disk with
 * one record group per nimbo. The id map holds the shared pointers; the link and world indexes
 * hold raw pointers to the same objects, so indexNimbo and unindexNimbo must change all of them
 * together. A change goes through the checks, then the disk, then the indexes. The helpers ending
 * in Locked, and the two that search by world, expect the caller to hold m_mutex.
 */
#include "core/lumora/worldmodel/nimbostore.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/serialisedrecords.h"
#include "core/lumora/worldmodel/storepaths.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::lumora {

using vision::LOG_ERROR;
using vision::LOG_INFO;
using vision::LOG_WARNING;
using vision::lumoraLogger;
using vision::ScopedLock;

NimboStore::NimboStore(std::shared_ptr<ResourceStore> resources, bool clear) : m_resources(std::move(resources)) {
    // Clearing has to come before loading, or the old records would still be indexed.
    if (clear)
        m_resources->clear();
    loadRecordGroups(*m_resources, "Nimbo", 40010, [this](const std::string& group, std::istream& in) {
        const NimboPtr nimbo = loadNimboRecord(in);
        // Writing and removing use the nimbo's id as the group name, so a record under another
        // name could never be replaced or removed through its id.
        if (nimbo->id != group)
            throw std::runtime_error("Record id " + nimbo->id + " differs from its group");
        if (!indexNimbo(nimbo))
            throw std::runtime_error("A link of the nimbo belongs to another nimbo");
    });
}

void NimboStore::add(const NimboPtr& nimbo) {
    ScopedLock lock(m_mutex);
    addLocked(nimbo);
}

// Turns a runtime error into a logged warning and a false result, which lets the caller decide
// what a failed write means.
bool NimboStore::writeRecord(const Nimbo& nimbo) {
    try {
        replaceRecordGroup(*m_resources, nimbo.id, encodeNimboRecord(nimbo));
        return true;
    } catch (const std::runtime_error& e) {
        lumoraLogger.getStream(LOG_WARNING, 0)
            << "Error saving Nimbo (" << nimbo.id << ") to disk: " << e.what() << std::endl;
        return false;
    }
}

void NimboStore::addLocked(const NimboPtr& nimbo) {
    checkStoreId(nimbo->id);
    const auto stored = m_nimbos.find(nimbo->id);
    // Only a newer revision replaces a stored nimbo. Adding "2" over a stored "2" stops here,
    // before anything is written.
    if (stored != m_nimbos.end() && (stored->second->revision == nimbo->revision ||
                                     compareRevisions(nimbo->revision, stored->second->revision) < 0)) {
        lumoraLogger.getStream(LOG_INFO, 0) << "NimboStore already contains nimbo with id: " << nimbo->id << std::endl;
        return;
    }
    // Link ids are unique across nimbos (the link index relies on it), and
    // within the nimbo itself.
    std::set<std::string> linkIds;
    for (const NimboLinkPtr& link : nimbo->links) {
        // A link already owned by this same id is allowed, since a new revision usually repeats
        // the links of the old one. Checking before the write means a refused nimbo changes
        // neither disk nor memory.
        const auto owner = m_nimbosByLink.find(link->id);
        if (!linkIds.insert(link->id).second || (owner != m_nimbosByLink.end() && owner->second->id != nimbo->id))
            throw std::invalid_argument("Link " + link->id + " of nimbo " + nimbo->id + " belongs to another nimbo");
    }
    // The fixed nimbo is never written here and counts as written, so it can still be replaced in
    // memory.
    const bool written = nimbo->id == kFixedNimboId || writeRecord(*nimbo);
    if (stored != m_nimbos.end()) {
        if (!written)
            return; // the stored revision stays, in memory and on disk
        // unindexNimbo erases the map entry, which may hold the last reference; this copy keeps
        // the old nimbo alive until that is done. The iterator must not be used afterwards.
        const NimboPtr old = stored->second;
        // The old revision has to go first, because indexNimbo refuses an id that is still
        // present.
        unindexNimbo(*old);
    }
    // A new nimbo that could not be written lives in memory until the next start.
    indexNimbo(nimbo);
}

// Makes every check before the first change, so a false result leaves the indexes as they were.
// Loading relies on these checks, as it does not go through addLocked.
bool NimboStore::indexNimbo(const NimboPtr& nimbo) {
    if (m_nimbos.count(nimbo->id))
        return false;
    for (const NimboLinkPtr& link : nimbo->links)
        if (m_nimbosByLink.count(link->id))
            return false;
    std::set<std::string> linkIds;
    for (const NimboLinkPtr& link : nimbo->links)
        if (!linkIds.insert(link->id).second)
            return false;
    m_nimbos[nimbo->id] = nimbo;
    // Counts the nimbos that tie a world to a partition. Two nimbos for world "w" in one partition
    // give a count of 2, but still a single world.
    ++m_worldsByPartition[nimbo->partition][nimbo->worldId];
    m_nimbosByWorld[nimbo->worldId].insert(nimbo.get());
    for (const NimboLinkPtr& link : nimbo->links)
        m_nimbosByLink[link->id] = nimbo.get();
    return true;
}

// Expects the very object that was indexed, because the world index finds it by address, with its
// world, partition and links unchanged since then. The caller must keep it alive for the whole
// call. Indexes that disagree raise std::logic_error.
void NimboStore::unindexNimbo(const Nimbo& nimbo) {
    auto partition = m_worldsByPartition.find(nimbo.partition);
    if (partition == m_worldsByPartition.end() || !partition->second.count(nimbo.worldId))
        throw std::logic_error("Inconsistent partition state");
    auto world = partition->second.find(nimbo.worldId);
    // A count of 2 drops to 1 and the world stays. From 1 it reaches 0, and the world goes,
    // followed by the partition if that was its last, so the sizes give true world counts.
    if (--world->second == 0) {
        partition->second.erase(world);
        if (partition->second.empty())
            m_worldsByPartition.erase(partition);
    }
    auto nimbos = m_nimbosByWorld.find(nimbo.worldId);
    if (nimbos == m_nimbosByWorld.end())
        throw std::logic_error("Inconsistent Store state");
    nimbos->second.erase(const_cast<Nimbo*>(&nimbo));
    if (nimbos->second.empty())
        m_nimbosByWorld.erase(nimbos);
    for (const NimboLinkPtr& link : nimbo.links) {
        const auto entry = m_nimbosByLink.find(link->id);
        if (entry == m_nimbosByLink.end())
            throw std::logic_error("Inconsitent Store state");
        m_nimbosByLink.erase(entry);
    }
    // Comes last, because this entry holds the store's owning pointer.
    m_nimbos.erase(nimbo.id);
}

void NimboStore::remove(const std::string& id) {
    ScopedLock lock(m_mutex);
    removeLocked(id);
}

void NimboStore::removeLocked(const std::string& id) {
    checkStoreId(id);
    const auto stored = m_nimbos.find(id);
    // An unknown id ends here, and no group on disk is touched.
    if (stored == m_nimbos.end())
        return;
    const NimboPtr nimbo = stored->second;
    unindexNimbo(*nimbo);
    m_resources->removeGroup(id);
}

NimboPtr NimboStore::get(const std::string& id) {
    ScopedLock lock(m_mutex);
    const auto stored = m_nimbos.find(id);
    return stored == m_nimbos.end() ? nullptr : stored->second;
}

// The caller must hold the lock. The result is a raw pointer owned by the store, and null when no
// nimbo matches both world and partition.
Nimbo* NimboStore::findNimboForWorld(const std::string& worldId, const std::string& partition) {
    const auto nimbos = m_nimbosByWorld.find(worldId);
    if (nimbos == m_nimbosByWorld.end())
        return nullptr;
    // The lowest id wins among nimbos of one world and partition, so the
    // answer does not depend on where the records lie in memory.
    Nimbo* found = nullptr;
    for (Nimbo* nimbo : nimbos->second)
        if (nimbo->partition == partition && (!found || nimbo->id < found->id))
            found = nimbo;
    return found;
}

NimboPtr NimboStore::getNimboForWorld(const std::string& worldId, const std::string& partition) {
    ScopedLock lock(m_mutex);
    Nimbo* found = findNimboForWorld(worldId, partition);
    if (!found)
        return nullptr;
    // Exchanges the raw pointer for the shared one, so the caller can keep the nimbo after the
    // lock is released.
    const auto stored = m_nimbos.find(found->id);
    if (stored == m_nimbos.end()) {
        lumoraLogger.getStream(LOG_WARNING, 0) << "Nimbo Store in an inconsistent state" << std::endl;
        return nullptr;
    }
    return stored->second;
}

bool NimboStore::hasNimboForWorld(const std::string& partition, const std::string& worldId) {
    ScopedLock lock(m_mutex);
    // The helper takes the world first, unlike this method. Both are strings, so the compiler
    // would not notice a swap.
    return findNimboForWorld(worldId, partition) != nullptr;
}

uint32_t NimboStore::getWeight(const std::string& partition, const std::string& worldId) {
    ScopedLock lock(m_mutex);
    const Nimbo* found = findNimboForWorld(worldId, partition);
    // A world without a nimbo in this partition weighs 1.
    return found ? found->weight : 1;
}

// The lowest priority number wins, and the lowest id breaks a tie: with "b" at 10, "a" at 10 and
// "c" at 50, the answer is "a".
Nimbo* NimboStore::preferredNimboForWorld(const std::string& worldId) {
    const auto nimbos = m_nimbosByWorld.find(worldId);
    if (nimbos == m_nimbosByWorld.end() || nimbos->second.empty())
        return nullptr;
    Nimbo* best = nullptr;
    for (Nimbo* nimbo : nimbos->second)
        if (!best || nimbo->priority < best->priority || (nimbo->priority == best->priority && nimbo->id < best->id))
            best = nimbo;
    return best;
}

std::string NimboStore::getPartitionForWorld(const std::string& worldId) {
    ScopedLock lock(m_mutex);
    const Nimbo* best = preferredNimboForWorld(worldId);
    if (!best) {
        lumoraLogger.getStream(LOG_WARNING, 0) << "Looking up nimbo for world with no associated Nimbos" << std::endl;
        return "";
    }
    return best->partition;
}

unsigned NimboStore::countWorldsInPartition(const std::string& partition) {
    ScopedLock lock(m_mutex);
    const auto worlds = m_worldsByPartition.find(partition);
    return worlds == m_worldsByPartition.end() ? 0 : unsigned(worlds->second.size());
}

// Gives one entry per link, so an overlay used by two links appears twice. The reserved size is
// only a first guess, as a nimbo can have several links.
std::vector<std::string> NimboStore::getOverlayIds() {
    ScopedLock lock(m_mutex);
    std::vector<std::string> ids;
    ids.reserve(m_nimbos.size());
    for (const auto& [id, nimbo] : m_nimbos)
        for (const NimboLinkPtr& link : nimbo->links)
            ids.push_back(link->overlayId);
    std::sort(ids.begin(), ids.end());
    return ids;
}

Nimbo* NimboStore::findNimboByLink(const std::string& linkId) {
    ScopedLock lock(m_mutex);
    const auto owner = m_nimbosByLink.find(linkId);
    return owner == m_nimbosByLink.end() ? nullptr : owner->second;
}

// The lock stays held while the callbacks run, so other threads wait until the last one returns.
void NimboStore::iterate(IterationCallback& callback) {
    ScopedLock lock(m_mutex);
    for (const auto& [id, nimbo] : m_nimbos)
        callback(nimbo);
}

// The whole pass runs under one lock, so no other thread can add or remove a nimbo halfway
// through.
void NimboStore::invalidateCachedNimbos() {
    ScopedLock lock(m_mutex);
    std::vector<std::string> ids;
    for (const auto& entry : m_nimbos)
        ids.push_back(entry.first);
    for (const std::string& id : ids)
        invalidateCacheForLocked(id);
}

void NimboStore::invalidateCacheFor(const std::string& id) {
    ScopedLock lock(m_mutex);
    invalidateCacheForLocked(id);
}

void NimboStore::invalidateCacheForLocked(const std::string& id) {
    const auto stored = m_nimbos.find(id);
    // Revision "0" marks a nimbo as out of date, so one already marked needs no second write.
    if (stored == m_nimbos.end() || stored->second->revision == "0")
        return;
    // Holders of the record see it out of date at once; the disk follows.
    stored->second->revision.assign(1, '0');
    // The result is ignored: if the write fails, the nimbo is out of date in memory while the disk
    // keeps the earlier record. The indexes need no update, since none of them uses the revision.
    writeRecord(*stored->second);
}

} // namespace orvanta::lumora
