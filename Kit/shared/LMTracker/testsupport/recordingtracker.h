/*
 * Stands between the data layer and a tracker content store during tests. A recorded call first
 * goes through record(), which logs it and may throw; after that the in-memory maps change and the
 * call is forwarded to the optional real store. Queries for stored items go to the real store when
 * there is one and to the maps otherwise, while hasWorld, hasOverlay and getDownloadStatus answer
 * from this object alone. One mutex guards the log, the maps and the data source.
 */
#pragma once
// A tracker content store for the data layer's tests: it keeps what it is given, records every call in order, and
// can be told to raise on chosen ids. Given the real stores (the bridge Tracker), it passes every call on to them
// after recording it, and answers queries from them: the same tests then run against the real engine.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackercontentstores.h"
#include "platform/foundation/error.h"

namespace lmtest {

class RecordingTracker : public LMTrackerContentStores {
public:
    // Without a real store the queries read the maps here, preloadAugmentation answers false and
    // assessImage gives no value. m_real is not reassigned after construction, so methods read it
    // without the lock.
    explicit RecordingTracker(std::shared_ptr<LMTrackerContentStores> real = nullptr) : m_real(std::move(real)) {}
    const std::shared_ptr<LMTrackerContentStores>& real() const { return m_real; }

    // record() comes before the lock because it takes the same non-recursive mutex itself. If it
    // throws, neither the map nor the real store has seen the nimbo.
    void addNimbo(const LMNimbo& nimbo) override {
        std::string id = nimbo.nimboId.value_or("");
        record("addNimbo " + id);
        std::lock_guard<std::mutex> lock(m_mutex);
        // A new copy replaces an earlier one with the same id, so a pointer handed out before
        // keeps the older state. Nimbos without an id share one key.
        m_nimbos[id] = std::make_shared<LMNimbo>(nimbo);
        // The mutex is still held during this forward, so the real store must not call back into a
        // method here that locks it.
        if (m_real)
            m_real->addNimbo(nimbo);
    }
    void addModel(const LKTrigger& trigger) override {
        std::string id = trigger.uuid.value_or("");
        record("addModel " + id);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_worlds[id] = std::make_shared<LKTrigger>(trigger);
        if (m_real)
            m_real->addModel(trigger);
    }
    void addOverlay(const LKOverlay& overlay) override {
        std::string id = overlay.uuid.value_or("");
        record("addOverlay " + id);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the revision is kept, for getOverlaysWithRevision; the insert methods further down
        // do not touch this map.
        m_overlays[id] = overlay.revisionId.value_or("");
        if (m_real)
            m_real->addOverlay(overlay);
    }
    // Deleting an unknown id is still recorded and forwarded; the erase then does nothing.
    void deleteNimbo(const std::string& id) override {
        record("deleteNimbo " + id);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nimbos.erase(id);
        if (m_real)
            m_real->deleteNimbo(id);
    }
    // Nothing cascades in the maps: nimbos that name this world stay until they are deleted
    // themselves.
    void deleteWorld(const std::string& id) override {
        record("deleteWorld " + id);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_worlds.erase(id);
        if (m_real)
            m_real->deleteWorld(id);
    }
    void deleteOverlay(const std::string& id) override {
        record("deleteOverlay " + id);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_overlays.erase(id);
        if (m_real)
            m_real->deleteOverlay(id);
    }
    // From the map the stored object itself is returned, not a copy, so a change made through the
    // pointer shows in later queries. An unknown id gives null there.
    std::shared_ptr<LMNimbo> getNimboWithId(const std::string& id) override {
        record("getNimboWithId " + id);
        if (m_real)
            return m_real->getNimboWithId(id);
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_nimbos.find(id);
        return found == m_nimbos.end() ? nullptr : found->second;
    }
    std::vector<std::shared_ptr<LMNimbo>> getNimbosWithOverlayId(const std::string& overlayId) override {
        record("getNimbosWithOverlayId " + overlayId);
        if (m_real)
            return m_real->getNimbosWithOverlayId(overlayId);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<LMNimbo>> users;
        for (const auto& [id, nimbo] : m_nimbos)
            for (const auto& link : nimbo->links)
                if (link.overlayId == overlayId) {
                    // One matching link is enough; the break keeps a nimbo with two links to the
                    // same overlay from being listed twice.
                    users.push_back(nimbo);
                    break;
                }
        return users;
    }
    // Not recorded, so it leaves no entry in calls() and failOn cannot make it raise. The same
    // holds for getNimbos, getOverlayIdsForNimboId and getOverlaysWithRevision.
    std::vector<std::shared_ptr<LKTrigger>> getModels() override {
        if (m_real)
            return m_real->getModels();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<LKTrigger>> models;
        for (const auto& [id, trigger] : m_worlds)
            models.push_back(trigger);
        return models;
    }
    std::vector<std::shared_ptr<LMNimbo>> getNimbos() override {
        if (m_real)
            return m_real->getNimbos();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<LMNimbo>> nimbos;
        for (const auto& [id, nimbo] : m_nimbos)
            nimbos.push_back(nimbo);
        return nimbos;
    }
    std::set<std::string> getOverlayIdsForNimboId(const std::string& nimboId) override {
        if (m_real)
            return m_real->getOverlayIdsForNimboId(nimboId);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::set<std::string> ids;
        auto found = m_nimbos.find(nimboId);
        if (found != m_nimbos.end())
            for (const auto& link : found->second->links)
                if (link.overlayId)
                    ids.insert(*link.overlayId);
        return ids;
    }
    std::map<std::string, std::string> getOverlaysWithRevision() override {
        if (m_real)
            return m_real->getOverlaysWithRevision();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_overlays;
    }
    void invalidateCacheForNimbo(const std::string& id) override {
        record("invalidateCacheForNimbo " + id);
        if (m_real)
            m_real->invalidateCacheForNimbo(id);
    }
    void insertDataForOverlayWithRevisionTarred(const std::vector<std::uint8_t>& data, const std::string& id,
                                                const std::string& revision, bool tarred) override {
        // The entry holds the size of the data, not its bytes: 120 tarred bytes for overlay o1 at
        // revision 3 give "insertData o1 3 120 tar".
        record("insertData " + id + " " + revision + " " + std::to_string(data.size()) + (tarred ? " tar" : " file"));
        if (m_real)
            m_real->insertDataForOverlayWithRevisionTarred(data, id, revision, tarred);
    }
    void insertDataFromFileForOverlayWithRevisionTarred(const std::string& path, const std::string& id,
                                                        const std::string& revision, bool tarred) override {
        record("insertDataFromFile " + id + " " + revision + " " + path + (tarred ? " tar" : " file"));
        if (m_real)
            m_real->insertDataFromFileForOverlayWithRevisionTarred(path, id, revision, tarred);
    }
    void insertEmptyDataForOverlayWithRevision(const std::string& id, const std::string& revision) override {
        record("insertEmptyData " + id + " " + revision);
        if (m_real)
            m_real->insertEmptyDataForOverlayWithRevision(id, revision);
    }
    void failedToGetDataForAugmentation(const std::string& id) override {
        record("failedToGetData " + id);
        if (m_real)
            m_real->failedToGetDataForAugmentation(id);
    }
    void preloadAugmentations() override {
        // "all" stands where other calls have an id, so failOn("all") makes this call raise.
        record("preloadAugmentations all");
        if (m_real)
            m_real->preloadAugmentations();
    }
    bool preloadAugmentation(const std::string& id) override {
        record("preloadAugmentation " + id);
        return m_real ? m_real->preloadAugmentation(id) : false;
    }
    std::optional<int> assessImage(const std::vector<std::uint8_t>& rgba, int width, int height) override {
        record("assessImage " + std::to_string(width) + "x" + std::to_string(height));
        return m_real ? m_real->assessImage(rgba, width, height) : std::nullopt;
    }
    // The lock is released before forwarding, so the real store may call dataSource() meanwhile.
    // The pointer is kept as given and not deleted here.
    void setDataSource(TrackerDataSource* dataSource) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dataSource = dataSource;
        }
        if (m_real)
            m_real->setDataSource(dataSource);
    }
    TrackerDataSource* dataSource() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dataSource;
    }

    // What getDownloadStatus answers for a nimbo (0 for one not set).
    void setDownloadStatus(const std::string& nimboId, int status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_downloadStatuses[nimboId] = status;
    }
    // Answers from the statuses set by the test even when there is a real store.
    int getDownloadStatus(const std::string& nimboId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_downloadStatuses.find(nimboId);
        return found == m_downloadStatuses.end() ? 0 : found->second;
    }

    // Calls naming this id raise a store exception.
    void failOn(const std::string& id) {
        // Nothing takes an id out of the set again, so it stays refused for the object's lifetime.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failing.insert(id);
    }
    // Returns a copy, so a test can read it while other threads go on recording.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Tells what was added and not deleted through this object, whatever the real store holds.
    bool hasWorld(const std::string& id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_worlds.count(id) > 0;
    }
    bool hasOverlay(const std::string& id) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_overlays.count(id) > 0;
    }

private:
    std::map<std::string, int> m_downloadStatuses;
    // The id is the first word after the call's name: "insertData o1 3 120 tar" gives "o1", so a
    // revision, size or path is not compared with m_failing. The call is logged before the check,
    // so a refused call still shows in calls().
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        std::string rest = call.substr(call.find(' ') + 1);
        std::string id = rest.substr(0, rest.find(' '));
        if (m_failing.count(id))
            throw platform::Exception("StoreException", "store refused " + id);
    }

    std::shared_ptr<LMTrackerContentStores> m_real;
    mutable std::mutex m_mutex;
    TrackerDataSource* m_dataSource = nullptr;
    std::vector<std::string> m_calls;
    std::map<std::string, std::shared_ptr<LMNimbo>> m_nimbos;
    std::map<std::string, std::shared_ptr<LKTrigger>> m_worlds;
    std::map<std::string, std::string> m_overlays; // id to revision
    std::set<std::string> m_failing;
};

} // namespace lmtest
