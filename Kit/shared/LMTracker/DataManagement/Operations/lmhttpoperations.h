/*
 * Declares one base class that holds the running, waiting and cancelling, and subclasses that
 * mainly add a class name, arguments and the override that starts their request. Three subclasses
 * cover a family of commands each, selected by an operation code; the others stand for a single
 * command. A caller creates the operation in a shared_ptr and gives it a service, an input and its
 * properties before it runs. The properties are read only when the request is started and no lock
 * guards them, so they must not change after that point.
 */
#pragma once
// HTTP operations: each runs one request of the content service on an HTTP queue's thread, turning that thread's
// run loop until the call has ended; the outcome (a result, or the service's error) becomes the output.

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Operations/lmoperation.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"

// Base of the operations below, and at the same time the delegate the service reports to. A
// subclass overrides className and useServiceWithDelegateTuple and leaves the waiting to arMain.
// The override may throw a standard exception, which arMain turns into an error output. The object
// has to be owned by a shared_ptr, since arMain calls shared_from_this.
class LMHTTPOperation : public LMOperation, public LMHTTPServiceDelegate {
public:
    // Final, so every subclass counts as an HTTP operation.
    LMOperationKind kind() const final { return LMOperationKind::HTTP; }
    // More than a label: arMain puts it into the error it builds from an exception, so a subclass
    // without its own override would report its failures under this base name.
    std::string className() const override { return "LMHTTPOperation"; }

    // Blocks its thread until the call is over; cancel is the way to end it early from another
    // thread.
    void arMain() override;
    void cancel() override;
    ~LMHTTPOperation() override;

    // Starts the request; nothing for a code outside the class's table.
    virtual std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& /*service*/,
                                                                           std::shared_ptr<QXDelegateTuple> /*tuple*/) {
        // The base starts no request. With a null call arMain does not wait and goes straight to
        // its cleanup.
        return nullptr;
    }

    // Null before the request has started, after a cancel and once arMain has finished, so a
    // caller has to check it.
    std::shared_ptr<LMHTTPServiceCall> call() const;
    void setCall(std::shared_ptr<LMHTTPServiceCall> call);
    bool forceCacheRefresh() const { return m_forceCacheRefresh; }
    // Set it before the operation runs: the flag is a plain bool without a lock, and the service
    // asks for it through the delegate method below.
    void setForceCacheRefresh(bool force) { m_forceCacheRefresh = force; }

    void serviceCallDidFinishWithResultUserData(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&,
                                                const std::any& result, const std::any&) override;
    void serviceCallDidFailWithErrorUserData(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&,
                                             const platform::Error& error, const std::any&) override;
    // Gives the same answer for whichever call is passed in, which is enough because an operation
    // starts only one.
    bool serviceShouldForceCacheRefreshForCall(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&) override {
        return m_forceCacheRefresh;
    }
    // Passes the question on to shouldUseSPDY, so a subclass changes the answer by overriding that
    // method and not this one.
    bool serviceShouldUseSPDYForCall(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&) override {
        return shouldUseSPDY();
    }

private:
    void clearCall();
    // Guards m_call only. Mutable because call() is const and still has to lock it.
    mutable std::mutex m_callLock;
    std::shared_ptr<LMHTTPServiceCall> m_call;
    void callEnded();
    // Needed beside m_call because the outcome can arrive before the call is stored. Nothing sets
    // it back to false, so one object serves one run; a second arMain would not wait for its call.
    std::atomic<bool> m_ended{false};
    // Guards m_loop, which arMain sets and clears while callEnded and cancel may be reading it
    // from other threads.
    std::mutex m_loopLock;
    std::shared_ptr<platform::RunLoop> m_loop; // the queue thread's, while the call runs
    bool m_forceCacheRefresh = false;
};

// Command 52: tokens for a user name and password, not stored.
class LMHTTPOpGetAccessToken : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpGetAccessToken"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // All three are passed to the service as they stand; an absent value stays absent and is not
    // checked here.
    std::optional<std::string> userName;
    std::optional<std::string> password;
    std::optional<LMServiceURLs> serviceURLs;
};

// Command 1.
class LMRegisterUserHTTPOp : public LMHTTPOperation {
public:
    std::string className() const override { return "LMRegisterUserHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // Anything left unset reaches the service as absent. The declaration order differs from the
    // order in which the service method takes them.
    std::optional<std::string> userName, password, displayName, email;
    std::optional<LKLocation> location;
};

// Command 2.
class LMHTTPOpLogoutUser : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpLogoutUser"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
};

// Selects the service method in LMUsersHTTPOp. The numbers are given explicitly because callers
// may pass them as plain integers, so existing values must stay put and a new one needs its own
// case in the switch.
enum LMUsersHTTPOpCode : std::int32_t {
    kLMUsersOpRename = 0,
    kLMUsersOpChangeEmail = 1,
    kLMUsersOpChangePassword = 2,
    kLMUsersOpGetCurrentUser = 3,
    kLMUsersOpLoginWithAccessToken = 4,
    kLMUsersOpRegisterGuest = 5,
    kLMUsersOpImportData = 6,
    kLMUsersOpUpgradeUser = 7,
    kLMUsersOpGetOwner = 8,
};

// The user commands; the input is the request's dictionary (LMDictionary), or an id or user name.
class LMUsersHTTPOp : public LMHTTPOperation {
public:
    // Takes any 32-bit number without checking it. One outside 0 to 8 is noticed only at run time,
    // when the switch returns no call.
    explicit LMUsersHTTPOp(std::int32_t opCode) : m_opCode(opCode) {}
    // Creates the object with make_shared, which arMain's use of shared_from_this depends on.
    static std::shared_ptr<LMUsersHTTPOp> operationWithOpCode(std::int32_t opCode) {
        return std::make_shared<LMUsersHTTPOp>(opCode);
    }
    std::string className() const override { return "LMUsersHTTPOp"; }
    std::int32_t opCode() const { return m_opCode; }
    // Only the owner lookup, code 8, answers true; all the other user commands, logins included,
    // answer false.
    bool shouldUseSPDY() const override { return m_opCode == kLMUsersOpGetOwner; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;

private:
    // Fixed at construction: there is no setter, so the code that shouldUseSPDY looks at is the
    // one that chose the request.
    std::int32_t m_opCode;
};

// Codes 6, 7, 12, 13 and 14 expect the channel's id as a text input. The remaining ones pass the
// input on inside the tuple for the service to read.
enum LMHTTPOpFetchChannelsCode : std::int32_t {
    kLMFetchChannelsDelete = 0,
    kLMFetchChannelsSearch = 1,
    kLMFetchChannelsChangeSubscriptions = 2,
    kLMFetchChannelsCreate = 3,
    kLMFetchChannelsChangePrivacy = 4,
    kLMFetchChannelsRate = 5,
    kLMFetchChannelsLike = 6,
    kLMFetchChannelsGetLikes = 7,
    kLMFetchChannelsListMine = 8,
    kLMFetchChannelsListSubscribed = 9,
    kLMFetchChannelsListRecommended = 10,
    kLMFetchChannelsListSuper = 11,
    kLMFetchChannelsGet = 12,
    kLMFetchChannelsGetThumbnail = 13,
    kLMFetchChannelsGetShareLink = 14,
};

// The channel commands, one class for all codes. The input's type depends on the code: a
// std::string for those working on one channel by id, otherwise whatever the service expects to
// find in the tuple.
class LMHTTPOpFetchChannels : public LMHTTPOperation {
public:
    explicit LMHTTPOpFetchChannels(std::int32_t opCode) : m_opCode(opCode) {}
    static std::shared_ptr<LMHTTPOpFetchChannels> operationFetchChannelsWithOpCode(std::int32_t opCode) {
        return std::make_shared<LMHTTPOpFetchChannels>(opCode);
    }
    std::string className() const override { return "LMHTTPOpFetchChannels"; }
    std::int32_t opCode() const { return m_opCode; }
    // Depends on the code alone, not on the input, so the answer is the same before and after the
    // request has started.
    bool shouldUseSPDY() const override;
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;

private:
    std::int32_t m_opCode;
};

// Codes 8, 10, 13, 14, 15, 16 and 18 take an id as a text input; for code 10 it is the id of a
// channel, and for code 8 that of a world. The others leave the input to the tuple.
enum LMHTTPOpFetchHappeningsCode : std::int32_t {
    kLMFetchHappeningsAddAnywhere = 0,
    kLMFetchHappeningsShareAnywhere = 1,
    kLMFetchHappeningsGetAugmentationData = 2,
    kLMFetchHappeningsAddWorld = 3,
    kLMFetchHappeningsDeleteNimbo = 4,
    kLMFetchHappeningsGetFailedAnywheres = 5,
    kLMFetchHappeningsEditAugmentation = 6,
    kLMFetchHappeningsGetTrainingImage = 7,
    kLMFetchHappeningsGetWorldThumbnail = 8,
    kLMFetchHappeningsGetUnsubscribedNearby = 9,
    kLMFetchHappeningsListInChannel = 10,
    kLMFetchHappeningsGetByChannel = 11,
    kLMFetchHappeningsGetSuperByChannel = 12,
    kLMFetchHappeningsGetNimbo = 13,
    kLMFetchHappeningsGetLikes = 14,
    kLMFetchHappeningsLike = 15,
    kLMFetchHappeningsGetOverlay = 16,
    kLMFetchHappeningsGetTriggersAndNimbos = 17,
    kLMFetchHappeningsGetTrigger = 18,
    kLMFetchHappeningsGetByOverlay = 19,
    kLMFetchHappeningsDeleteOverlay = 20,
};

// The commands on nimbos, overlays, triggers and worlds, built like the channel class: the code
// picks the service method, and a code above 20 or below 0 starts nothing.
class LMHTTPOpFetchHappenings : public LMHTTPOperation {
public:
    explicit LMHTTPOpFetchHappenings(std::int32_t opCode) : m_opCode(opCode) {}
    // Like the other factories it accepts an unknown code without complaint; the operation then
    // runs and ends without sending a request.
    static std::shared_ptr<LMHTTPOpFetchHappenings> operationFetchHappeningsWithOpCode(std::int32_t opCode) {
        return std::make_shared<LMHTTPOpFetchHappenings>(opCode);
    }
    std::string className() const override { return "LMHTTPOpFetchHappenings"; }
    std::int32_t opCode() const { return m_opCode; }
    bool shouldUseSPDY() const override;
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;

private:
    std::int32_t m_opCode;
};

// The single-command operations: each sends one request with its own properties; the input is the request's
// dictionary only where the service reads its fields from the tuple (match image).

// Command 7: a page of the user's own overlays.
class LMGetMyOverlaysHTTPOp : public LMHTTPOperation {
public:
    std::string className() const override { return "LMGetMyOverlaysHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // Both are handed to the service unchanged, so 20 and 40 arrive as 20 and 40. The starting
    // value 0 gets no special treatment here, so a caller should set maxResults itself.
    std::uint32_t maxResults = 0;
    std::uint32_t skip = 0;
};

// Command 29: the picture of one splash at a size ("320x480").
class LMHTTPOpGetSplashData : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpGetSplashData"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // Neither the id nor the size is checked before sending; an unset one is passed on as absent.
    std::optional<std::string> splashId;
    std::optional<std::string> size;
};

// Command 40: a page of the user's own triggers.
class LMHTTPOpGetMyTriggers : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpGetMyTriggers"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    std::uint32_t maxResults = 0;
    std::uint32_t skip = 0;
};

// Command 9: a new overlay from bytes or a file (path); cropRect is x, y, width, height, none for the null rectangle.
class LMAddAccessoryHTTPOp : public LMHTTPOperation {
public:
    std::string className() const override { return "LMAddAccessoryHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // The content itself, as an alternative to the file named by url. Being optional, it keeps "no
    // bytes given" apart from an empty block of bytes.
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::string> url;
    std::string mimeType;
    std::optional<std::string> name;
    int rotation = 0;
    // For example {10, 20, 100, 50} is a rectangle starting at x 10 and y 20, 100 wide and 50
    // high. The last two are sizes, not the opposite corner.
    std::optional<std::array<double, 4>> cropRect;
};

// Command 37: an overlay whose content comes later.
class LMAddPlaceholderAugmentationHTTPOp : public LMHTTPOperation {
public:
    std::string className() const override { return "LMAddPlaceholderAugmentationHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    std::optional<std::string> name;
    // Next to rotation in the service call and of the same type, so mixing up the two would
    // compile.
    int type = 0;
    int rotation = 0;
};

// Command 28.
class LMHTTPOpGetSplashInfo : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpGetSplashInfo"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
};

// Command 49: the nimbo's overlay replaced by augId. A missing nimbo fails with an error, sending nothing.
class LMHTTPOpEditNimbo : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpEditNimbo"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // Shared with whoever set it. The operation hands the service a reference to this object, so
    // the caller must not replace the pointer while the request is being started.
    std::shared_ptr<LKNimbo> nimbo;
    // Unlike the nimbo it is not required here: an unset id is passed to the service as absent.
    std::optional<std::string> augId;
};

// Command 8.
class LMGetAugmentationCountsHTTPOp : public LMHTTPOperation {
public:
    std::string className() const override { return "LMGetAugmentationCountsHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
};

// Command 60: the help page's address.
class LMGetHelpLocationHTTPOp : public LMHTTPOperation {
public:
    std::string className() const override { return "LMGetHelpLocationHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
};

// Command 61: the input is {"request": LMMatchRequest, "location": LKLocation}.
class LMHTTPOpMatchImage : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpMatchImage"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
};

// Command 6: overlays of the catalogue.
class LMGetAccessoriesHTTPOp : public LMHTTPOperation {
public:
    std::string className() const override { return "LMGetAccessoriesHTTPOp"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // Leaving it unset is different from an empty string, and the service receives that
    // difference.
    std::optional<std::string> searchString;
    int augType = 0;
    std::uint32_t maxResults = 0;
    std::uint32_t skip = 0;
};

// Command 48.
class LMHTTPOpSearchLumora : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpSearchLumora"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // Plain strings, unlike the optional ones in the other operations: if they are never set, the
    // service gets empty strings and cannot tell that they were left out.
    std::string searchString;
    std::string searchType;
    std::uint32_t limit = 0;
    std::uint32_t skip = 0;
    std::optional<LKLocation> location;
};

// Command 47: image is the screenshot as PNG.
class LMHTTPOpAddScreenshot : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpAddScreenshot"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    std::vector<std::uint8_t> image;
    // Both id lists are optional, so a missing list and an empty one reach the service as
    // different values.
    std::optional<std::vector<std::string>> triggerEventIDs;
    std::optional<std::vector<std::string>> nimboIDs;
    std::optional<LKLocation> location;
};

// Command 50: the nimbo moved to targetString ("public", "private" or a channel id). A missing nimbo fails with an
// error, sending nothing.
class LMHTTPOpMoveNimbo : public LMHTTPOperation {
public:
    std::string className() const override { return "LMHTTPOpMoveNimbo"; }
    std::shared_ptr<LMHTTPServiceCall> useServiceWithDelegateTuple(LMHTTPService& service,
                                                                   std::shared_ptr<QXDelegateTuple> tuple) override;
    // Checked when the request is started and not when it is set, so a missing nimbo shows up as
    // the operation's output and not at the caller.
    std::shared_ptr<LKNimbo> nimbo;
    std::optional<std::string> targetString;
};

