/*
 * Keeps a map of overlays in step with one record group per overlay on disk, and ties the
 * augmentation data to the revision held in that map. Construction fills the map from the record
 * groups; later changes write the record before they touch the map. Data passes through three
 * stages: a revision check, staging without the lock, then a second check and the commit under the
 * lock. m_mutex guards the map, and methods ending in Locked expect the caller to hold it already.
 */
#include "core/lumora/worldmodel/overlaystore.h"

#include <algorithm>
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

OverlayStore::OverlayStore(std::shared_ptr<ResourceStore> resources, const std::string& dataRoot, bool clear)
    : m_resources(std::move(resources)), m_data(dataRoot, clear) {
    // Must come before the load below, which would otherwise bring the old records back into the
    // map.
    if (clear)
        m_resources->clear();
    loadRecordGroups(*m_resources, "Overlay", 40011, [this](const std::string& group, std::istream& in) {
        const OverlayPtr overlay = loadOverlayRecord(in);
        // The id has to equal the group name because add and remove use the id to address the
        // group. The throw is caught in loadRecordGroups, which logs it and goes on, so one
        // misfiled record doesn't stop construction.
        if (overlay->id != group)
            throw std::runtime_error("Record id " + overlay->id + " differs from its group");
        m_overlays.emplace(overlay->id, overlay);
    });
}

void OverlayStore::add(const OverlayPtr& overlay) {
    ScopedLock lock(m_mutex);
    checkStoreId(overlay->id);
    const auto stored = m_overlays.find(overlay->id);
    // Only a strictly lower number counts as older. With "3-a" stored, "2-z" is refused, while
    // "3-b" compares as equal, is a different string and so replaces the stored overlay.
    if (stored != m_overlays.end() && (stored->second->revision == overlay->revision ||
                                       compareRevisions(overlay->revision, stored->second->revision) < 0)) {
        lumoraLogger.getStream(LOG_INFO, 0)
            << "OverlayStore already contains overlay with id: " << overlay->id << std::endl;
        return;
    }
    // Encoded first: an overlay without a stored form changes nothing.
    replaceRecordGroup(*m_resources, overlay->id, encodeOverlayRecord(*overlay));
    if (stored != m_overlays.end()) {
        if (stored->second->augDataURL != overlay->augDataURL && m_data.hasData(overlay->id))
            m_data.removeData(overlay->id);
        stored->second = overlay;
    } else {
        m_overlays.emplace(overlay->id, overlay);
    }
}

void OverlayStore::remove(const std::string& id) {
    ScopedLock lock(m_mutex);
    removeLocked(id, false);
}

// The caller holds m_mutex. An unknown id is a no-op. Data goes first, so if its removal throws,
// the overlay is still listed and remove can be called again.
void OverlayStore::removeLocked(const std::string& id, bool keepData) {
    checkStoreId(id);
    if (!m_overlays.count(id))
        return;
    if (!keepData && m_data.hasData(id))
        m_data.removeData(id);
    m_overlays.erase(id);
    m_resources->removeGroup(id);
}

OverlayConstPtr OverlayStore::get(const std::string& id) {
    ScopedLock lock(m_mutex);
    const auto stored = m_overlays.find(id);
    return stored == m_overlays.end() ? nullptr : stored->second;
}

std::vector<std::string> OverlayStore::getOverlayIds() {
    ScopedLock lock(m_mutex);
    std::vector<std::string> ids;
    for (const auto& entry : m_overlays)
        ids.push_back(entry.first);
    return ids; // the map's order is ascending byte-wise
}

std::map<std::string, std::string> OverlayStore::getOverlayRevisions() {
    ScopedLock lock(m_mutex);
    std::map<std::string, std::string> revisions;
    for (const auto& [id, overlay] : m_overlays)
        revisions[id] = overlay->revision;
    return revisions;
}

// Compares the exact text, unlike compareRevisions: "01" is not current when "1" is stored,
// although both rank as the same number.
bool OverlayStore::isCurrentLocked(const std::string& id, const std::string& revision) const {
    const auto stored = m_overlays.find(id);
    return stored != m_overlays.end() && stored->second->revision == revision;
}

bool OverlayStore::isCurrentRevision(const std::string& id, const std::string& revision) {
    ScopedLock lock(m_mutex);
    return isCurrentLocked(id, revision);
}

void OverlayStore::insert(const std::string& id, const std::string& revision, const OverlayDataStore::Payload& payload,
                          bool tarred) {
    if (!isCurrentRevision(id, revision))
        return;
    // Staging and unpacking run without any lock held.
    if (!m_data.prepareInsert(id, payload, tarred))
        return;
    // The overlay may have been replaced or removed during staging, so the check is repeated under
    // the lock that also covers the commit. If revision "1" was staged and "2" is stored by now,
    // the staged data is abandoned.
    ScopedLock lock(m_mutex);
    if (isCurrentLocked(id, revision)) {
        const bool committed = m_data.commitInsert(id);
        // Other callers need not wait for the flush.
        lock.unlock();
        if (committed)
            m_data.flush();
    } else {
        m_data.abandonInsert(id);
        // Logged without the store's lock: a log callback may call into the store.
        lock.unlock();
        lumoraLogger.getStream(LOG_INFO, 0) << "Dropping data of a replaced revision of overlay " << id << std::endl;
    }
}

void OverlayStore::insertData(const std::string& id, const std::string& revision, const uint8_t* data, size_t size,
                              bool tarred) {
    OverlayDataStore::Payload payload;
    payload.data = data;
    payload.size = size;
    insert(id, revision, payload, tarred);
}

void OverlayStore::insertDataFromFile(const std::string& id, const std::string& revision, const std::string& path,
                                      bool tarred) {
    OverlayDataStore::Payload payload;
    // Only a pointer to the caller's string; it stays valid because insert finishes before this
    // method returns.
    payload.path = &path;
    insert(id, revision, payload, tarred);
}

void OverlayStore::insertEmptyData(const std::string& id, const std::string& revision) {
    insert(id, revision, OverlayDataStore::Payload(), false);
}

bool OverlayStore::hasData(const std::string& id) {
    ScopedLock lock(m_mutex);
    const auto stored = m_overlays.find(id);
    if (stored == m_overlays.end())
        return false;
    // These types need no data files, so they count as complete once their record is stored.
    if (stored->second->type == AugmentationTypeApplication || stored->second->type == AugmentationTypeClickArea)
        return true;
    return m_data.hasData(id);
}

std::string OverlayStore::getDataPath(const std::string& id, const std::string& revision) {
    if (!isCurrentRevision(id, revision))
        throw std::runtime_error("Getting path for out of date overlay");
    return m_data.getPath(id);
}

} // namespace orvanta::lumora
