#pragma once
// Database operations: every read and write of the local database after opening, one at a time on the database
// queue. A write runs in one transaction owned by the operation and is rolled back whole on any failure; a failure
// becomes the output as a platform::Error {domain, code, {"Exception": {"name", "reason"}}}.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmoperation.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"

enum LMDBOpGetChannelsCode : std::int32_t {
    kLMDBGetChannelsAll = 0,
    kLMDBGetChannelsRevIds = 1,
    kLMDBGetChannelsSubscribed = 2,
    kLMDBGetChannelsRecommended = 3,
    kLMDBGetChannelsSuper = 4,
    kLMDBGetChannelsRecent = 5,
    kLMDBGetChannelsNearby = 6,
    kLMDBGetChannelsMine = 7,
    kLMDBGetChannelsUpdateSearch = 8,
    kLMDBGetChannelsCount = 9,
    kLMDBGetChannelsNimboChannelIds = 10,
    kLMDBGetChannelsByIds = 11,
    kLMDBGetChannelsWithoutThumbnails = 12,
};

enum LMDBOpPutChannelsCode : std::int32_t {
    kLMDBPutChannelsRemove = 0,
    kLMDBPutChannelsRemoveSeveral = 1,
    kLMDBPutChannelsSetGroups = 2,
    kLMDBPutChannelsInsert = 3,
    kLMDBPutChannelsUpdate = 4,
    kLMDBPutChannelsInsertAndSubscribe = 5,
    kLMDBPutChannelsInsertOne = 6,
    kLMDBPutChannelsSetPrivacy = 7,
};

enum LMDBOpGetHappeningsCode : std::int32_t {
    kLMDBGetHappeningsNearLocation = 0,
    kLMDBGetHappeningsInRect = 1,
    kLMDBGetHappeningsByWorldIds = 2,
    kLMDBGetHappeningsTriggerAndNimboIds = 3,
    kLMDBGetHappeningsMine = 4,
    kLMDBGetHappeningsSuper = 5,
    kLMDBGetHappeningsNonSuper = 6,
    kLMDBGetHappeningsShared = 7,
    kLMDBGetHappeningsMyAnywheres = 8,
    kLMDBGetHappeningsSuperAnywheres = 9,
    kLMDBGetHappeningsAll = 10,
    kLMDBGetHappeningsSharedAnywheres = 11,
    kLMDBGetHappeningsMyAnywheresCount = 12,
    kLMDBGetHappeningsForLink = 13,
    kLMDBGetHappeningsLinkIds = 14,
    kLMDBGetHappeningsById = 15,
    kLMDBGetHappeningsByIds = 16,
    kLMDBGetHappeningsLatestViewed = 17,
    kLMDBGetHappeningsMyPrivate = 18,
    kLMDBGetHappeningsMyPublic = 19,
    kLMDBGetHappeningsInChannel = 20,
};

enum LMDBOpPutHappeningsCode : std::int32_t {
    kLMDBPutHappeningsReplace = 0,
    kLMDBPutHappeningsRemove = 1,
    kLMDBPutHappeningsRemoveAllViews = 2,
    kLMDBPutHappeningsMove = 3,
    kLMDBPutHappeningsReplaceBatch = 4,
    kLMDBPutHappeningsTimestampSuper = 5,
};

// Inputs that are not a plain id, id list or model object.
struct LMDBChannelRemoval {           // kLMDBPutChannelsRemove
    std::string channelId;
    std::vector<std::string> nimbos;  // their view records go too
};
struct LMDBChannelUpdate {            // kLMDBPutChannelsUpdate
    std::vector<LKChannelPointer> channels;
    std::map<std::string, std::string> fromRevisions;
};
struct LMDBChannelsToSubscribe {      // kLMDBPutChannelsInsertAndSubscribe
    std::vector<LKChannelPointer> channelsToAdd;
    std::vector<std::string> subscribed;
    std::vector<std::string> unsubscribed;
};
struct LMDBChannelPrivacy {           // kLMDBPutChannelsSetPrivacy
    std::int32_t privacy = 0;
    std::string revId;
    std::string channelId;
};
struct LMDBNearLocation {             // kLMDBGetHappeningsNearLocation
    std::optional<LKLocation> location;
    double distance = 0;
    bool includeThumbnails = false;
    std::uint32_t limit = 0;
};
struct LMDBInRect {                   // kLMDBGetHappeningsInRect
    std::optional<LKLocation> locationTopLeft;
    std::optional<LKLocation> locationBottomRight;
    bool includeThumbnails = false;
    std::uint32_t limit = 0;
};
struct LMDBNimboMove {                // kLMDBPutHappeningsMove: to is "public", "private" or a channel id
    std::string id;
    std::string to;
};
struct LMDBNimboBatch {               // kLMDBPutHappeningsReplaceBatch
    std::vector<LKNimboPointer> nimbos;
    std::vector<std::string> deletedNimbos;
    std::vector<std::string> inactiveNimbos;
};

extern const char* const kLMDBGetHappeningsDomain;   // "LMBDOpGetHappenings"
extern const char* const kLMDBPutHappeningsDomain;   // "LMBDOpPutHappenings"
extern const char* const kLMUnableToFindDefaultChannel; // "Unable to find default channel"

// The common frame: the read or the transaction, and the error of a failure.
class LMDBCodedOperation : public LMDBOperation {
public:
    explicit LMDBCodedOperation(std::int32_t opCode = -1) : m_opCode(opCode) {}
    std::int32_t opCode() const { return m_opCode; }
    void setOpCode(std::int32_t opCode) { m_opCode = opCode; }

protected:
    // Runs the writes in one transaction named name, then the follow-up; any failure rolls back.
    void runWritesNamed(const std::string& name, const std::function<std::any(LMDatabase&)>& writes,
                        const std::function<void()>& followUp = nullptr);
    void runRead(const std::function<std::any(LMDatabase&)>& read, bool logFailure);
    virtual std::string errorDomain() const { return className(); }
    virtual long errorCode() const { return m_opCode < 0 ? 0 : m_opCode; }
    void refreshChannelCache(LMDatabase& database);

private:
    platform::Error errorFor(const std::exception& exception) const;
    std::int32_t m_opCode;
};

class LMDBOpGetChannels : public LMDBCodedOperation {
public:
    using LMDBCodedOperation::LMDBCodedOperation;
    static std::shared_ptr<LMDBOpGetChannels> operationGetChannelsWithOpCode(std::int32_t code) {
        return std::make_shared<LMDBOpGetChannels>(code);
    }
    void arMain() override;
    std::string className() const override { return "LMDBOpGetChannels"; }
};

class LMDBOpPutChannels : public LMDBCodedOperation {
public:
    using LMDBCodedOperation::LMDBCodedOperation;
    static std::shared_ptr<LMDBOpPutChannels> operationPutChannelsWithOpCode(std::int32_t code) {
        return std::make_shared<LMDBOpPutChannels>(code);
    }
    void arMain() override;
    std::string className() const override { return "LMDBOpPutChannels"; }
};

class LMDBOpGetHappenings : public LMDBCodedOperation {
public:
    using LMDBCodedOperation::LMDBCodedOperation;
    static std::shared_ptr<LMDBOpGetHappenings> operationGetHappeningsWithOpCode(std::int32_t code) {
        return std::make_shared<LMDBOpGetHappenings>(code);
    }
    void arMain() override;
    std::string className() const override { return "LMDBOpGetHappenings"; }

protected:
    std::string errorDomain() const override { return kLMDBGetHappeningsDomain; }
};

class LMDBOpPutHappenings : public LMDBCodedOperation {
public:
    using LMDBCodedOperation::LMDBCodedOperation;
    static std::shared_ptr<LMDBOpPutHappenings> operationPutHappeningsWithOpCode(std::int32_t code) {
        return std::make_shared<LMDBOpPutHappenings>(code);
    }
    void arMain() override;
    std::string className() const override { return "LMDBOpPutHappenings"; }

protected:
    std::string errorDomain() const override { return kLMDBPutHappeningsDomain; }
};

// Input LKUser: updated when stored, else inserted; the channel cache is refreshed after the commit.
class LMDBOpPutUser : public LMDBCodedOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMDBOpPutUser"; }
};

// Removes the local account's data; clears the saved default channel and the channel cache.
class LMDBOpLogoutUser : public LMDBCodedOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMDBOpLogoutUser"; }
};

class LMDBOpRegisterNimboView : public LMDBCodedOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMDBOpRegisterNimboView"; }
    std::string nimboId;
    double time = 0;
};

// The user's overlays. A failure's error is named after the class, code 0.
extern const char* const kLMOverlayNotFound; // "Overlay not found"

// Input: overlay ids (vector of strings). Output: the overlays in that order, or the "Overlay not found" error with
// {"overlayId"} at the first id not stored (the rest are not read).
class LMGetOverlaysDBOp : public LMDBCodedOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMGetOverlaysDBOp"; }
};

// Input: the service's list of the user's overlays (vector of LKOverlay), or nothing. Output: the user's overlays
// after the merge.
class LMUpdateMyOverlaysDBOp : public LMDBCodedOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMUpdateMyOverlaysDBOp"; }
};

// Input: an overlay id. Output: the id.
class LMDeleteOverlayDBOp : public LMDBCodedOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMDeleteOverlayDBOp"; }
};

// Input: an LKOverlay, stored or replaced. Output: the overlay.
class LMAddOverlayDBOp : public LMDBCodedOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMAddOverlayDBOp"; }
};

// Output: the ids of the overlays that exist only on the phone (placeholders).
class LMGetLocalOverlayIdsDBOp : public LMDBCodedOperation {
public:
    void arMain() override;
    std::string className() const override { return "LMGetLocalOverlayIdsDBOp"; }
};
