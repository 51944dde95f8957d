#pragma once
// The kit's local SQLite database ("lumora.db"): one object over one connection. The class opens and closes the
// connection, registers the "bitwise_combine" aggregate, forwards transactions and answers whether the current
// database operation was cancelled; the schema, its upgrades and the table methods live in files of their own.
//
// Failures inside the table methods are exceptions (platform::Exception) named by the constants below; open, the
// version methods and the schema methods catch them, log them through QXContext and answer by their result.
// Open and upgrade run on the thread that opens the data manager; everything later runs on the database queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/QXSQLiteFW/qxsqliteconnection.h"

#include <map>
#include <set>

extern const char* const kLMDatabaseException;        // "DatabaseException"
extern const char* const kApplicationStateException;  // "kApplicationStateException"
extern const char* const kSqlExecStatementException;  // "kSqlExecStatementException"
extern const char* const kSqlStepException;           // "kSqlStepException"
extern const char* const kThreadCancelledException;   // "kThreadCancelledException"
extern const char* const kDatabaseOperationCancelled; // "Database operation cancelled"

// Why the last open left the database unusable.
// The ranked channel lists.
enum LMChannelRankKind : std::int32_t {
    kLMChannelRankRecommended = 0,
    kLMChannelRankSuper = 1,
    kLMChannelRankRecent = 2,
    kLMChannelRankNearby = 3,
};

using LKChannelPointer = std::shared_ptr<LKChannel>;
using LKNimboPointer = std::shared_ptr<LKNimbo>;
using LMChannelGroups = std::map<std::string, std::vector<std::string>>;

enum class LMDatabaseOpenFailure {
    None,
    CannotOpen,        // the file could not be opened
    UnreadableVersion, // the version table exists but could not be read: the file is left as it was
    NewerVersion,      // written by a newer kit: the file is left as it was
    CreateFailed,      // creating the schema failed (rolled back)
    UpgradeFailed,     // an upgrade step failed: the steps before it stay committed, the next open resumes
};

class LMDatabase {
public:
    static constexpr std::uint32_t kSchemaVersion = 28;

    explicit LMDatabase(std::string filepath);
    ~LMDatabase();
    LMDatabase(const LMDatabase&) = delete;
    LMDatabase& operator=(const LMDatabase&) = delete;

    // Opens the connection, registers the SQL functions and brings the schema to the current version. Never
    // raises. Answers whether the database is usable; when it is not, the connection is closed again, so that
    // nothing is written to a file that was refused.
    bool open();
    void close();
    LMDatabaseOpenFailure openFailure() const { return m_openFailure; }

    // Write-ahead logging with normal synchronisation: a commit survives a crash of the process, and one lost in a
    // power failure leaves the previous consistent state.
    void setAsynchronous();
    void createCustomFunctions();

    bool beginTransactionName(std::shared_ptr<platform::Operation> operation, const std::string& name);
    bool commitTransaction();
    bool rollbackTransaction();
    bool endTransaction();
    bool isCancelled() const;

    const std::string& dbFilepath() const { return m_dbFilepath; }
    const std::shared_ptr<QXSQLiteConnection>& sqlConnection() const { return m_sqlConnection; }
    // Where the copy taken before an upgrade or a reset is kept until it succeeds.
    std::string backupFilepath() const { return m_dbFilepath + ".backup"; }
    // Where a file whose version is missing is copied before the schema is created over it; kept.
    std::string resetCopyFilepath() const { return m_dbFilepath + ".before-reset"; }

    // ---- Private: generic queries
    // The block's results for each row in row order; rows for which it answers nothing are left out.
    template <class T>
    std::vector<T> executeSelectWithParametersProcessingBlock(
        const std::string& sql, const QXSQLParameters& parameters,
        const std::function<std::optional<T>(const QXSQLRecord&)>& block);
    template <class T>
    std::vector<T> executeSelectProcessingBlock(const std::string& sql,
                                                const std::function<std::optional<T>(const QXSQLRecord&)>& block) {
        return executeSelectWithParametersProcessingBlock<T>(sql, std::nullopt, block);
    }
    template <class T>
    std::vector<T> executeSelectWithParameterProcessingBlock(
        const std::string& sql, const QXSQLFieldPointer& parameter,
        const std::function<std::optional<T>(const QXSQLRecord&)>& block) {
        return executeSelectWithParametersProcessingBlock<T>(sql, std::vector<QXSQLFieldPointer>{parameter}, block);
    }
    std::int32_t selectCountFromTableWhereWithParameters(const std::string& table,
                                                         const std::optional<std::string>& condition,
                                                         const QXSQLParameters& parameters);

    // ---- Version
    // True when the version table exists and was read; the version (0 for none) goes to *version.
    bool selectSchemaVersion(std::uint32_t* version);
    bool setVersionTo(std::uint32_t version);
    bool removeAllVersions();

    // ---- Schema
    bool ensureLatestSchemaVersion();
    bool createTables();
    bool upgradeSchemaVersion(std::uint32_t version);

    // ---- Channels (the table methods raise and never catch; their operation rolls back)
    void insertChannel(const LKChannel& channel);
    void insertChannels(const std::vector<LKChannelPointer>& channels);
    void updateChannelFromRevision(const LKChannel& channel, const std::optional<std::string>& revision);
    void updateChannelsFromRevisions(const std::vector<LKChannelPointer>& channels,
                                     const std::map<std::string, std::string>& revisions);
    void removeChannel(const std::string& channelId);
    void removeChannels(const std::vector<std::string>& channelIds);
    void removeMyChannels();
    void removeAllChannels();
    void clearDefaultChannels();
    void setSubscribedChannelsUnsubscribedChannels(const std::vector<std::string>& subscribed,
                                                   const std::vector<std::string>& unsubscribed);
    void setSubscribedChannels(const std::optional<std::vector<std::string>>& channelIds);
    void setPrivacyRevIdOnChannel(LKChannelPrivacy privacy, const std::string& revId, const std::string& channelId);
    void setRankOfKindForChannels(LMChannelRankKind kind, const std::optional<std::vector<std::string>>& channelIds);
    void setRecommendedChannels(const std::optional<std::vector<std::string>>& ids);
    void setSuperChannels(const std::optional<std::vector<std::string>>& ids);
    void setRecentChannels(const std::optional<std::vector<std::string>>& ids);
    void setNearbyChannels(const std::optional<std::vector<std::string>>& ids);
    void setAllChannelGroups(const LMChannelGroups& groups);

    LKChannelPointer selectChannelWithId(const std::string& channelId);
    std::vector<LKChannelPointer> selectAllChannels();
    std::optional<std::vector<LKChannelPointer>> selectChannelWithChannelIds(const std::vector<std::string>& ids);
    std::map<std::string, std::string> selectAllChannelRevIds();
    std::uint32_t countAllChannels();
    std::vector<LKChannelPointer> selectChannelsWithoutThumbnails();
    std::set<std::string> selectSubscribedChannelIds();
    std::vector<LKChannelPointer> selectSubscribedChannels();
    std::vector<LKChannelPointer> selectMyChannels();
    std::vector<LKChannelPointer> selectChannelsOfKind(LMChannelRankKind kind);
    std::vector<LKChannelPointer> selectRecommendedChannels() { return selectChannelsOfKind(kLMChannelRankRecommended); }
    std::vector<LKChannelPointer> selectSuperChannels() { return selectChannelsOfKind(kLMChannelRankSuper); }
    std::vector<LKChannelPointer> selectRecentChannels() { return selectChannelsOfKind(kLMChannelRankRecent); }
    std::vector<LKChannelPointer> selectNearbyChannels() { return selectChannelsOfKind(kLMChannelRankNearby); }
    std::vector<std::string> selectNimboChannelIds();
    std::optional<std::string> selectIdForDefaultChannelWithPrivacy(LKChannelPrivacy privacy);
    std::vector<LKChannelPointer> updateSearchChannels(const std::vector<LKChannelPointer>& channels);

    // ---- Nimbos, their links and their view history
    std::vector<LKNimboPointer> selectNimbosWhereWithParametersIncludeLinks(const std::optional<std::string>& condition,
                                                                            const QXSQLParameters& parameters,
                                                                            bool includeLinks);
    std::vector<LKNimboPointer> selectNimbosWhereWithParameters(const std::optional<std::string>& condition,
                                                                const QXSQLParameters& parameters) {
        return selectNimbosWhereWithParametersIncludeLinks(condition, parameters, true);
    }
    LKNimboPointer nimboFromRecord(const QXSQLRecord& record);
    LKNimboPointer getNimboWithId(const std::string& nimboId);
    LKNimboPointer getNimboForLink(const std::string& linkId);
    std::vector<std::string> getLinkIdsForNimbo(const std::string& nimboId);
    // Within the distance of the place, nearest first; a limit of 0 is no limit. Nothing without a place.
    std::optional<std::vector<LKNimboPointer>> getHappeningsForLocationAndDistanceIncludeThumbnailsLimit(
        const std::optional<LKLocation>& location, double metres, bool includeThumbnails, std::uint32_t limit);
    // Inside the box from the first corner (smaller latitude and longitude) to the second, by id. A box whose
    // first longitude is above its second crosses the 180th meridian.
    std::optional<std::vector<LKNimboPointer>> getHappeningsForLocationTopLeftAndLocationBottomRightIncludeThumbnailsLimit(
        const std::optional<LKLocation>& topLeft, const std::optional<LKLocation>& bottomRight,
        bool includeThumbnails, std::uint32_t limit);
    std::vector<LKNimboPointer> getNimbosWithWorldIds(const std::vector<std::string>& triggerIds);
    std::vector<LKNimboPointer> getMyNimbos();
    std::vector<LKNimboPointer> getSuperNimbos();
    std::vector<LKNimboPointer> getNonSuperNimbos();
    std::vector<LKNimboPointer> getSharedNimbos();
    std::vector<LKNimboPointer> getMyAnywheres();
    std::vector<LKNimboPointer> getSuperAnywheres();
    std::vector<LKNimboPointer> getSharedAnyhweres();
    std::vector<LKNimboPointer> getAllNimbos();
    std::vector<LKNimboPointer> getNimbosInChannel(const std::string& channelId);
    std::int32_t getMyAnywheresCount();
    std::optional<std::vector<LKNimboPointer>> getMyNimbosFromDefaultChannelWithPrivacy(LKChannelPrivacy privacy);
    std::vector<nlohmann::json> getTriggerIdsAndNimboIds();
    std::shared_ptr<LMNimboViewingInfo> getViewingInfoForNimbo(const std::string& nimboId);
    std::vector<std::shared_ptr<LMNimboViewingInfo>> getLatestNimboViews(std::uint32_t count);

    void replaceNimbo(const LKNimbo& nimbo);
    void replaceNimbos(const std::vector<LKNimboPointer>& nimbos);
    void removeNimbo(const std::string& nimboId);
    void removeNimbos(const std::vector<std::string>& nimboIds);
    void removeLink(const std::string& linkId);
    void removeAllNimbos();
    void removeMyNimbos();
    void removeNonSuperNimbos();
    void moveNimboToChannel(const std::string& nimboId, const std::string& channelId);
    void registerViewForNimboAtTime(const std::string& nimboId, double time);
    void removeLatestNimboView(const std::string& nimboId);
    void removeLatestNimboViews(const std::vector<std::string>& nimboIds);
    void removeAllNimboView();
    void timeStampSuperNimbos(const std::vector<std::string>& nimboIds);

    // ---- Users and overlays
    static void setUserToRecord(LKUser& user, const QXSQLRecord& record);
    void insertUser(const LKUser& user);
    // Rewrites the user's row; a new user name moves to the user's nimbos and channels.
    void updateUser(const LKUser& user);
    bool userExistsForUuid(const std::string& uuid);
    std::shared_ptr<LKUser> getLocalUser();
    bool localUserExists();
    // Removes what belonged to the local account (non-super nimbos, own channels, subscriptions, overlays), then
    // its row.
    void removeLocalUser();
    void replaceOverlay(const LKOverlay& overlay);
    std::shared_ptr<LKOverlay> selectOverlayWithId(const std::string& overlayId);
    std::vector<std::shared_ptr<LKOverlay>> selectMyOverlays();
    std::vector<std::string> getLocalOverlayIds();
    void removeOverlay(const std::string& overlayId);
    void removeMyOverlays();
    // Merges the service's list into the table; returns the user's overlays.
    std::vector<std::shared_ptr<LKOverlay>> updateMyOverlays(
        const std::optional<std::vector<std::shared_ptr<LKOverlay>>>& overlays);

    // ---- Usage and error events (the usage table)
    // Stores one event: an error first makes room under the cap of 100 error rows, a usage event under the cap of
    // 10,000 usage rows (the oldest go); a "linkId" without "nimboId" in the data gains the link's nimbo id.
    static constexpr std::int32_t kMaxErrorEvents = 100;
    static constexpr std::int32_t kMaxUsageEvents = 10000;
    void insertLoggedEvent(const LMLoggedEventPointer& event);
    void limitErrorEventTotal();
    void limitUsageEventTotal();
    // Every event, oldest first; rows of an unknown class are left out.
    std::vector<LMLoggedEventPointer> getAllLoggedEvents();
    static void setLoggedEventFromRecord(LMLoggedEvent& event, const QXSQLRecord& record);
    void removeLoggedEvents(const std::vector<LMLoggedEventPointer>& events);
    void removeAllLoggedEvents();
    // Event type -> count: each count replaces the repeat count of the newest stored error of that type.
    void updateRepeatCountsForErrorEvents(const std::map<std::int32_t, std::int32_t>& counts);

    // The local user's name, which the nimbo queries compare owners with; none without a local user row.
    std::optional<std::string> localUserName();
    // The clock of the nimbo time stamps (seconds since 1970); tests set their own.
    void setClock(std::function<double()> clock) { m_clock = std::move(clock); }

    // Raises kThreadCancelledException when the current operation was cancelled.
    void raiseIfCancelled(const QXWhere& where) const;
    // Runs a writing statement; a failure raises exceptionName with the message.
    void executeOrRaise(const QXWhere& where, const std::string& sql, const QXSQLParameters& parameters,
                        const char* exceptionName, const std::string& message);
    // The records of a query; no record set raises kSqlStepException.
    std::shared_ptr<QXSQLRecordSet> selectOrRaise(const QXWhere& where, const std::string& sql,
                                                  const QXSQLParameters& parameters);

private:
    enum class VersionState { Missing, Read, Unreadable };
    VersionState readSchemaVersion(std::uint32_t* version);
    bool hasUserTables();
    bool copyToBackup(const std::string& target);
    void deleteBackup();
    bool createMissingSchemaObjects();
    void runUpgradeStep(std::uint32_t version);
    QXSQLiteConnection& connection() const;

    double now() const;

    std::function<double()> m_clock;
    std::string m_dbFilepath;
    std::shared_ptr<QXSQLiteConnection> m_sqlConnection;
    LMDatabaseOpenFailure m_openFailure = LMDatabaseOpenFailure::None;
};

template <class T>
std::vector<T> LMDatabase::executeSelectWithParametersProcessingBlock(
    const std::string& sql, const QXSQLParameters& parameters,
    const std::function<std::optional<T>(const QXSQLRecord&)>& block) {
    auto records = selectOrRaise(QX_WHERE, sql, parameters);
    std::vector<T> results;
    results.reserve(records->count());
    for (const auto& record : *records) {
        auto result = block(*record);
        if (result)
            results.push_back(std::move(*result));
    }
    return results;
}
