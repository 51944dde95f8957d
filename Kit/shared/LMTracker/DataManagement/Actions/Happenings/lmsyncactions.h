/*
 * Declares asynchronous actions that work as chains of operations: an HTTP fetch, then a tracker
 * operation, with a database read before and a database write after the fetch in the area sync.
 * Each operation is held in a member and reports to a FinishedWithResult hook, which moves the
 * action on. The area sync and the single-nimbo fetch are also delegates of further actions, so
 * they can start per-item fetches and finish only when those and the tracker are done.
 */
#pragma once
// The actions that bring triggers, nimbos and overlays from the content service into the local database and the
// tracker: the periodic sync around a place, with its day of protection for recently matched nimbos, and the
// per-item fetches of one nimbo, trigger or overlay; and the stamp that starts such a day.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Actions/lmactionplus.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"

// A nimbo stays protected from removal while its super-nimbo time stamp is at most this many whole seconds old.
constexpr std::int64_t kLMSuperNimboProtectionSeconds = 86399;

// Whether a nimbo stamped at timestamp (seconds; nothing or 0 for never) is protected at now.
bool LMSuperNimboIsProtected(std::optional<double> timestamp, double now);

// The caller passes in what it already holds, and one request tells the service about it, so the
// reply need only bring what is new and name what is no longer active. On success the delegate
// gets an LMTrackerPutNimboInput; after a cancel it hears nothing.
class LMActionSyncTriggersAndNimbos : public LKAction, public LKActionDelegate {
public:
    // One record of the stored nimbos read at the start.
    struct NimboRecord {
        std::string nimboId;
        // Ties the trigger to its nimbo's stamp: while the nimbo is protected, its trigger must
        // stay too, or the nimbo would be left with nothing to be recognised by.
        std::optional<std::string> triggerId;
        // The age is taken in whole seconds: 86,399.9 s counts as 86,399 and still protects,
        // 86,400 does not, and a stamp an hour ahead (age -3,600) does.
        std::optional<double> timestamp; // absent when never stamped
    };

    // The distance is in metres and is sent as degrees of longitude at the given latitude, so 1000
    // m becomes 0.017986 at 60 north and 0.012718 at 45 south. Without a location no latitude or
    // longitude is sent. A trigger listed twice is sent once, as the fields are keyed by id.
    static std::shared_ptr<LMActionSyncTriggersAndNimbos>
    actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
        std::optional<LKLocation> location, double distance, std::vector<std::shared_ptr<LKTrigger>> triggers,
        std::vector<std::shared_ptr<LKNimbo>> nimbos, std::map<std::string, std::string> overlays,
        std::uint32_t limit, std::optional<std::string> localJSONURL, std::weak_ptr<LKActionDelegate> delegate);
    LMActionSyncTriggersAndNimbos(std::optional<LKLocation> location, double distance,
                                  std::vector<std::shared_ptr<LKTrigger>> triggers,
                                  std::vector<std::shared_ptr<LKNimbo>> nimbos,
                                  std::map<std::string, std::string> overlays, std::uint32_t limit,
                                  std::optional<std::string> localJSONURL, std::weak_ptr<LKActionDelegate> delegate);
    ~LMActionSyncTriggersAndNimbos() override;

    // The action catalogue is searched by this string, and the priority and network need below
    // must agree with the entry found there.
    std::string className() const override { return "LMActionSyncTriggersAndNimbos"; }
    int defaultPriority() const override { return 0; }
    bool isNetworkConnectionRequired() const override { return true; }
    void start() override;
    void cleanup() override;

    // Hooks, on the creating thread.
    void getIdsDbOperationFinishedWithResult(std::any result);
    void startHTTPOpIfReady();
    void fetchLocalTriggersAndNimbos();
    void httpOperationFinishedWithResult(std::any result);
    void putDbOperationFinishedWithResult(std::any result);
    void trackerOperationFinishedWithResult(std::any result);
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;

    const std::optional<LKLocation>& location() const { return m_location; }
    double distance() const { return m_distance; }
    const std::vector<std::shared_ptr<LKTrigger>>& triggers() const { return m_triggers; }
    const std::vector<std::shared_ptr<LKNimbo>>& nimbos() const { return m_nimbos; }
    const std::map<std::string, std::string>& overlays() const { return m_overlays; }
    std::uint32_t limit() const { return m_limit; }
    const std::optional<std::string>& localJSONURL() const { return m_localJSONURL; }
    bool includeSupers() const { return m_includeSupers; }
    void setIncludeSupers(bool include) { m_includeSupers = include; }
    bool seperateNimboGets() const { return m_seperateNimboGets; }
    // Set this before the action starts, because it shapes the request: model data, docs and
    // overlays are then asked for as "false", and each listed nimbo and trigger is fetched by a
    // request of its own. Three nimbos on three triggers make six further requests.
    void setSeperateNimboGets(bool separate) { m_seperateNimboGets = separate; }
    const std::vector<NimboRecord>& nimboIDWorldIDPairsWithTimestamp() const { return m_records; }
    std::size_t runningSubActionCount() const { return m_getNimboActions.size(); }

private:
    // The tracker's answer and the last sub-action can come in either order, so both paths have to
    // check here whether the other is still outstanding.
    void finishIfDone();

    std::optional<LKLocation> m_location;
    double m_distance;
    std::vector<std::shared_ptr<LKTrigger>> m_triggers;
    std::vector<std::shared_ptr<LKNimbo>> m_nimbos;
    // Overlay id to revision id; an entry "overlay-held" with "1-o" is sent as the field
    // o_overlay-held=1-o.
    std::map<std::string, std::string> m_overlays;
    // The batch size of one reply. With 60 nimbos in reach and a limit of 20, three syncs come
    // back full and a fourth brings nothing new, which ends the round.
    std::uint32_t m_limit;
    std::optional<std::string> m_localJSONURL;
    // Has no initialiser here, so the constructor must set it. The request says "true" unless
    // server-side matching is enabled in the global options.
    bool m_includeSupers;
    bool m_seperateNimboGets = false;
    std::shared_ptr<LMDBOpGetHappenings> m_getIdsDbOp;
    std::shared_ptr<LMHTTPOpFetchHappenings> m_httpOp;
    std::shared_ptr<LMDBOpPutHappenings> m_putDbOp;
    std::shared_ptr<LMTrackerOpPutNimbo> m_trackerOp;
    // Checked against the reply's removal lists: a nimbo whose stamp still protects it must not
    // reach the deleted nimbos, or the database and the tracker would drop it.
    std::vector<NimboRecord> m_records;
    std::vector<std::shared_ptr<LKAction>> m_getNimboActions;
    // The outer optional tells "the tracker has not answered yet" from "it answered with an empty
    // result", which a bare std::any could not.
    std::optional<std::any> m_trackerOpResult;
    std::shared_ptr<LMTriggersAndNimbos> m_reply; // the reply once filtered, kept for the separate gets
};

// One nimbo by id (command 42) into the tracker, with each overlay of its links.
class LMActionSyncNimbo : public LKAction, public LKActionDelegate {
public:
    static std::shared_ptr<LMActionSyncNimbo> actionWithIdDelegate(const std::string& nimboId,
                                                                   std::weak_ptr<LKActionDelegate> delegate);
    LMActionSyncNimbo(const std::string& nimboId, std::weak_ptr<LKActionDelegate> delegate);
    ~LMActionSyncNimbo() override;
    std::string className() const override { return "LMActionSyncNimbo"; }
    bool isNetworkConnectionRequired() const override { return true; }
    void start() override;
    void cleanup() override;
    // A nimbo the service no longer has is not an error: the action succeeds with an empty result
    // and starts no overlay fetch.
    void httpOperationFinishedWithResult(std::any result);
    void trackerOperationFinishedWithResult(std::any result);
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) override;
    void actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) override;
    const std::string& nimboIdToFetch() const { return m_nimboIdToFetch; }

private:
    void finishIfDone();
    std::string m_nimboIdToFetch;
    std::shared_ptr<LMHTTPOpFetchHappenings> m_httpOp;
    std::shared_ptr<LMTrackerOpPutNimbo> m_trackerOp;
    // Keeps the overlay fetches alive from this side; they refer back to this action only through
    // a weak delegate pointer, so there is no ownership cycle.
    std::vector<std::shared_ptr<LKAction>> m_getOverlayActions;
    std::optional<std::any> m_trackerOpResult;
};

// One trigger by id (command 64) into the tracker.
class LMActionSyncTrigger : public LKAction {
public:
    static std::shared_ptr<LMActionSyncTrigger> actionWithIdDelegate(const std::string& triggerId,
                                                                     std::weak_ptr<LKActionDelegate> delegate);
    LMActionSyncTrigger(const std::string& triggerId, std::weak_ptr<LKActionDelegate> delegate);
    ~LMActionSyncTrigger() override;
    std::string className() const override { return "LMActionSyncTrigger"; }
    bool isNetworkConnectionRequired() const override { return true; }
    void start() override;
    void cleanup() override;
    void httpOperationFinishedWithResult(std::any result);
    // Nothing else can be outstanding at this point, so unlike the nimbo fetch this action needs
    // no stored result and no sub-action list.
    void trackerOperationFinishedWithResult(std::any result);
    const std::string& triggerIdToFetch() const { return m_triggerIdToFetch; }

private:
    std::string m_triggerIdToFetch;
    std::shared_ptr<LMHTTPOpFetchHappenings> m_httpOp;
    // A trigger goes into the tracker through the same operation type as nimbos, whereas overlays
    // have their own.
    std::shared_ptr<LMTrackerOpPutNimbo> m_trackerOp;
};

// One overlay by id (command 62) into the tracker.
class LMActionSyncOverlay : public LKAction {
public:
    static std::shared_ptr<LMActionSyncOverlay> actionWithIdDelegate(const std::string& overlayId,
                                                                     std::weak_ptr<LKActionDelegate> delegate);
    LMActionSyncOverlay(const std::string& overlayId, std::weak_ptr<LKActionDelegate> delegate);
    ~LMActionSyncOverlay() override;
    std::string className() const override { return "LMActionSyncOverlay"; }
    bool isNetworkConnectionRequired() const override { return true; }
    void start() override;
    void cleanup() override;
    void httpOperationFinishedWithResult(std::any result);
    void trackerOperationFinishedWithResult(std::any result);
    const std::string& overlayIdToFetch() const { return m_overlayIdToFetch; }

private:
    std::string m_overlayIdToFetch;
    std::shared_ptr<LMHTTPOpFetchHappenings> m_httpOp;
    std::shared_ptr<LMTrackerOpPutOverlay> m_trackerOp;
};

// Sets the super-nimbo time stamp of the given nimbos to now; reports nothing as its result.
class LMActionTimestampSuperNimbo : public LMActionPlus {
public:
    // Run this before the sync that might remove the nimbos, since that sync judges by the stamps
    // it reads at its start. The time comes from the database's clock, so a test that moves time
    // must set that clock too.
    static std::shared_ptr<LMActionTimestampSuperNimbo> actionWithNimboIdsDelegate(
        const std::vector<std::string>& nimboIds, std::weak_ptr<LKActionDelegate> delegate);
    LMActionTimestampSuperNimbo(const std::vector<std::string>& nimboIds, std::weak_ptr<LKActionDelegate> delegate);
    std::string className() const override { return "LMActionTimestampSuperNimbo"; }
    int defaultPriority() const override { return 8; }
};
