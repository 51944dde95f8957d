#pragma once
// The client of the content service: runs the calls of the command table against its phone, oauth and matching
// servers, discovers their URLs, checks their certificates against the pinned anchor, signs the user in again when
// a token has run out, and turns every reply into models or an error for the requester.
//
// Threads: a call's connection, its idle timer and its delayed steps run on the run loop of the thread that started
// it (an HTTP operation's thread, which keeps its loop turning until the call ends); a re-login runs on the main
// thread. Results reach the requester on its tuple's thread, and the service waits until the delegate has run; no
// lock of the service is held meanwhile. Lock order: the service's lock, then a call's timer lock.
#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmcredentialstorage.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservicecall.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lkoverlay.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmlikedetails.h"
#include "platform/foundation/error.h"
#include "platform/foundation/trust.h"
#include "platform/foundation/urlconnection.h"

class LMHTTPService;
class LMURLCache;

// The id rule: an id the service gives, or a link names, is 1 to 128 letters, digits, "_", "-" and "." and does not
// start with "."; only such ids become part of a path, a request or a query.
bool LMIsSafeId(const std::string& id);

// Error domains of failed calls; the code is the HTTP status unless said otherwise.
extern const char* const kLMHTTPServiceErrorDomain;               // "LMHTTPService Error"
extern const char* const kLMHTTPServiceAuthenticationErrorDomain; // "LMHTTPService Authentication Error"
extern const char* const kLMHTTPServiceAuthorizationErrorDomain;  // "LMHTTPService Authorization Error"
extern const char* const kLMHTTPServiceTimeoutErrorDomain;        // "Unable to connect to the Lumora server"
extern const char* const kLMHTTPServiceLoginConflictErrorDomain;  // "Cannot log in as a different user without logging out first"

enum LMSignInResult : int { kLMSignInSucceeded = 0, kLMSignInRefused = 1, kLMSignInFailed = 2 };
enum LKLoginState : int {
    kLKLoginStateNoUser = 1,
    kLKLoginStateRegistered = 2,
    kLKLoginStateGuest = 4,
    kLKLoginStateSignedOut = 8,
};

// The requester of a call, reached through the call's tuple. A tuple's delegate must be made from a
// std::shared_ptr<LMHTTPServiceDelegate> (the service casts it back to this class).
class LMHTTPServiceDelegate {
public:
    virtual ~LMHTTPServiceDelegate() = default;
    virtual void serviceCallDidFinishWithResultUserData(LMHTTPService& service,
                                                        const std::shared_ptr<LMHTTPServiceCall>& call,
                                                        const std::any& result, const std::any& userData) = 0;
    virtual void serviceCallDidFailWithErrorUserData(LMHTTPService& service,
                                                     const std::shared_ptr<LMHTTPServiceCall>& call,
                                                     const platform::Error& error, const std::any& userData) = 0;
    virtual bool serviceShouldForceCacheRefreshForCall(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&) {
        return false;
    }
    virtual bool serviceShouldUseSPDYForCall(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&) {
        return false;
    }
};

// What the service asks of the data manager. Without one there is no local user.
class LMHTTPServiceDataManager {
public:
    virtual ~LMHTTPServiceDataManager() = default;
    virtual std::shared_ptr<LKUser> localUser() { return nullptr; }
    virtual int loginState() { return kLKLoginStateNoUser; }
    virtual void stopSyncing() {}
    virtual void setSsmState(int state) { (void)state; }
    virtual std::uint64_t enabledFeatures() { return 0xFF; }
};

// The sync reply (command 63). The six id lists are there exactly when the reply had them.
struct LMTriggersAndNimbos {
    std::vector<std::shared_ptr<LKTrigger>> triggers;
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    std::vector<std::shared_ptr<LKOverlay>> overlays;
    std::vector<std::shared_ptr<LKTrigger>> triggerDocs;
    std::optional<std::vector<std::string>> deletedTriggers, deletedNimbos, deletedOverlays;
    std::optional<std::vector<std::string>> inactiveTriggers, inactiveNimbos, inactiveOverlays;
};

using LMSearchResult = std::variant<std::shared_ptr<LKNimbo>, std::shared_ptr<LKChannel>>;

// Result types by command (the std::any a delegate receives; empty for nil):
//   1, 54 LMDictionary {"user": shared_ptr<LKUser>, "service_urls": LMServiceURLs}
//   4, 8, 11-14, 28, 43, 50, 52, 53 nlohmann::json (52, 53 with "service_urls"); 51 LMServiceURLs
//   6, 7 vector<shared_ptr<LKOverlay>>; 9, 37, 62 shared_ptr<LKOverlay>; 15, 19, 20 shared_ptr<LKChannel>;
//   16, 29, 38, 39 vector<uint8_t>; 17 vector<shared_ptr<LKChannel>>; 18 the call's user data; 21, 23, 25, 47, 59,
//   60 std::string; 22 nlohmann::json {"linkId", "nimboId"}; 24 LMDictionary (the user data with "data");
//   27, 41, 44, 45, 61, 65 vector<shared_ptr<LKNimbo>>; 34, 36 shared_ptr<LMLikeDetails>; 40
//   vector<shared_ptr<LKTrigger>>; 42 shared_ptr<LKNimbo> (empty for "deleted"); 48 vector<LMSearchResult>;
//   55, 56 shared_ptr<LKUser>; 63 shared_ptr<LMTriggersAndNimbos>; 64 shared_ptr<LKTrigger>; the rest empty.
class LMHTTPService : public platform::URLConnectionDelegate,
                      public LMHTTPServiceDelegate,
                      public std::enable_shared_from_this<LMHTTPService> {
public:
    // The one service of a process for a domain. anchorCertificateDER is the kit resource "NimboOpsCA.der":
    // with it only servers under that anchor are accepted; without it, the system's anchors.
    static std::shared_ptr<LMHTTPService> serviceWithServerDomain(
        const std::string& domain, std::optional<std::vector<std::uint8_t>> anchorCertificateDER = std::nullopt);
    LMHTTPService(const std::string& domain, std::optional<std::vector<std::uint8_t>> anchorCertificateDER);
    ~LMHTTPService() override;

    // Reads "NimboOpsCA.der" from a resource folder; nothing when it is not there.
    static std::optional<std::vector<std::uint8_t>> anchorCertificateFromResourceFolder(const std::string& folder);

    void setDataManager(std::weak_ptr<LMHTTPServiceDataManager> dataManager) { m_dataManager = std::move(dataManager); }

    const std::string& serverDomain() const { return m_serverDomain; }
    platform::URL phoneServer() const;
    platform::URL authServer() const;
    platform::URL matchingServer() const;
    const platform::URL& discoveryEndpoint() const { return m_discoveryEndpoint; }
    void loadServiceURLs();
    // https, and a host that ends with "." and the service's domain.
    bool isAcceptableServiceURL(const std::string& url) const;
    bool areAcceptableServiceURLs(const LMServiceURLs& urls) const;
    int lastSignInResult() const { return m_lastSignInResult.load(); }
    std::shared_ptr<LMURLCache> urlCache() const { return m_urlCache; }

    // Running calls (started and not ended), and how many credentials calls ran their connection on the main
    // thread and elsewhere.
    std::vector<std::shared_ptr<LMHTTPServiceCall>> allCalls() const;
    int credentialsConnectionsOnMainThread() const { return m_credentialsOnMain.load(); }
    int credentialsConnectionsElsewhere() const { return m_credentialsElsewhere.load(); }

    void startCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    void cancelCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    void cancelAllCalls();
    // Raises "Unknown URL requested" for a call with no server and no explicit URL.
    platform::URL URLForCall(const LMHTTPServiceCall& call) const;
    void setupRequestForCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    bool shouldUseUserCredentialsForCall(const LMHTTPServiceCall& call) const;
    bool canReLogin();

    std::shared_ptr<LMHTTPServiceCall> discoverEndpointsCallWithDelegateTuple(std::shared_ptr<QXDelegateTuple> tuple);
    std::shared_ptr<LMHTTPServiceCall> discoverEndpointsWithDelegateTuple(std::shared_ptr<QXDelegateTuple> tuple);

    // Request methods: each makes the call of its command, fills it and starts it.
    using Tuple = std::shared_ptr<QXDelegateTuple>;
    std::shared_ptr<LMHTTPServiceCall> registerUserWithUserNameDisplayNameEmailAndPasswordLocationDelegateTuple(
        const std::optional<std::string>& userName, const std::optional<std::string>& displayName,
        const std::optional<std::string>& email, const std::optional<std::string>& password,
        const std::optional<LKLocation>& location, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> logoutUserWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> renameUserWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> changeEmailWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> changePasswordWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getAccessoriesWithSearchStringAugTypeMaxResultsSkipDelegateTuple(
        const std::optional<std::string>& searchText, int augType, unsigned maxResults, unsigned skip, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getMyOverlaysWithMaxResultsSkipDelegateTuple(unsigned maxResults, unsigned skip,
                                                                                   Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getAugmentationCountsWithDelegateTuple(Tuple tuple);
    // crop: x, y, width, height; nothing for the null rectangle.
    std::shared_ptr<LMHTTPServiceCall> addAccessoryWithDataFileURLMimeTypeNameRotationCropRectDelegateTuple(
        const std::optional<std::vector<std::uint8_t>>& data, const std::optional<std::string>& filePath,
        const std::string& mimeType, const std::optional<std::string>& name, int rotation,
        const std::optional<std::array<double, 4>>& crop, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> deleteChannelWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> listMyChannelsWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> listSubscribedChannelsWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> listRecommendedChannelsWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> listSuperChannelsWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getChannelWithDelegateTuple(const std::string& channelId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getThumbnailForChannelWithDelegateTuple(const std::string& channelId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> searchChannelsWithDelegateTuple(Tuple tuple);
    // Raises "LMHTTPService Error" ("Incorrect number of reasons") before anything is sent.
    std::shared_ptr<LMHTTPServiceCall> changeSubscriptionsWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> createChannelWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> changeChannelPrivacyWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getShareLinkForChannelWithDelegateTuple(const std::string& channelId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> addAnywhereWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> shareAnywhereWithDelegateTuple(Tuple tuple);
    // Raises "Unsupported augType" for an overlay without a data URL of a kind that has no download path.
    std::shared_ptr<LMHTTPServiceCall> getAugmentationDataWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> addWorldWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> deleteNimboWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getFailedAnywheresWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getSplashInfoWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getSplashDataWithIdSizeDelegateTuple(const std::optional<std::string>& splashId,
                                                                           const std::optional<std::string>& size,
                                                                           Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> sendUsageEventsDelegateTuple(const nlohmann::json& events, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> editAugmentationWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> rateChannelwithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> likeChannelWithDelegateTuple(const std::string& channelId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getLikesForChannelWithDelegateTuple(const std::string& channelId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> likeNimboWithDelegateTuple(const std::string& nimboId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getLikesForNimboWithDelegateTuple(const std::string& nimboId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> addPlaceholderAugmentationWithNameTypeRotationDelegateTuple(
        const std::optional<std::string>& name, int type, int rotation, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getThumbnailForWorldWithDelegateTuple(const std::string& worldId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getTrainingImageWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getMyTriggersWithMaxResultsSkipDelegateTuple(unsigned maxResults, unsigned skip,
                                                                                   Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getUnsubscribedNearbyHappeningsWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getNimboWithDelegateTuple(const std::string& nimboId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> listNimbosInChannelWithDelegateTuple(const std::optional<std::string>& channelId,
                                                                           Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getNimbosByChannelWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getSuperNimbosByChannelWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> sendErrorEventsDelegateTuple(const nlohmann::json& events, Tuple tuple);
    // pngData: the screenshot as PNG.
    std::shared_ptr<LMHTTPServiceCall> addScreenshotWithImageTriggerEventIDsNimboIDsLocationDelegateTuple(
        const std::vector<std::uint8_t>& pngData, const std::optional<std::vector<std::string>>& triggerEventIds,
        const std::optional<std::vector<std::string>>& nimboIds, const std::optional<LKLocation>& location,
        Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> searchLumoraWithStringTypeLimitSkipLocationDelegateTuple(
        const std::string& text, const std::string& type, unsigned limit, unsigned skip,
        const std::optional<LKLocation>& location, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> editNimboWithOverlayIdDelegateTuple(const LKNimbo& nimbo,
                                                                           const std::optional<std::string>& overlayId,
                                                                           Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> moveNimboToDelegateTuple(const LKNimbo& nimbo,
                                                                const std::optional<std::string>& target, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getAccessTokenWithUsernamePasswordServiceURLsSetCredentialsOnFinishDelegateTuple(
        const std::optional<std::string>& userName, const std::optional<std::string>& password,
        const std::optional<LMServiceURLs>& serviceURLs, bool setCredentials, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getAccessTokenWithUsernamePasswordServiceURLsDelegateTuple(
        const std::optional<std::string>& userName, const std::optional<std::string>& password,
        const std::optional<LMServiceURLs>& serviceURLs, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getAccessTokenWithRefreshTokenSetCredentialsOnFinishDelegateTuple(
        const std::optional<std::string>& refreshToken, bool setCredentials, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getAccessTokenWithRefreshTokenDelegateTuple(
        const std::optional<std::string>& refreshToken, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> registerGuestWithUsernameDelegateTuple(const std::optional<std::string>& userName,
                                                                             Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getCurrentUserWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> loginWithAccessTokenRefreshTokenServiceURLsAllowOverwriteDelegateTuple(
        const std::string& accessToken, const std::optional<std::string>& refreshToken,
        const LMServiceURLs& serviceURLs, bool allowOverwrite, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> upgradeUserWithUsernamePasswordEmailDelegateTuple(
        const std::optional<std::string>& userName, const std::optional<std::string>& password,
        const std::optional<std::string>& email, Tuple tuple);
    // Raises "LMHTTPService Error" when no access token is stored.
    std::shared_ptr<LMHTTPServiceCall> importDataWithTargetTokenServiceURLsDelegateTuple(const std::string& targetToken,
                                                                                        const LMServiceURLs& serviceURLs,
                                                                                        Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getOwnerWithIdDelegateTuple(const std::string& ownerId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getHelpLocationWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> matchImageWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getOverlayWithDelegateTuple(const std::string& overlayId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getTriggersAndNimbosWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getTriggerWithDelegateTuple(const std::string& triggerId, Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> getNimbosByOverlayIdWithDelegateTuple(Tuple tuple);
    std::shared_ptr<LMHTTPServiceCall> deleteOverlayWithDelegateTuple(Tuple tuple);

    // Raises "Unrecognized corner index" outside 0 to 3.
    static std::string stringForCoordinateIndex(int index);
    std::string appendLocalUsernameToURL(const std::string& url);

    // Reply parsing. Every parser refuses a reply that is not JSON, is nested deeper than 64, or holds a value of
    // the wrong kind where a model reads it, by raising platform::Exception; it never returns part of a reply.
    static nlohmann::json JSONFromResponseString(const std::string& text);
    static std::vector<std::shared_ptr<LKTrigger>> worldsFromJSONArray(const nlohmann::json& array);
    static std::vector<std::shared_ptr<LKOverlay>> accessoriesFromJSONArray(const nlohmann::json& array);
    static std::vector<std::shared_ptr<LKOverlay>> overlaysFromJSONArray(const nlohmann::json& array);
    static std::vector<std::shared_ptr<LKNimbo>> nimbosFromJSONArray(const nlohmann::json& array);
    static std::vector<LMAugmentationLink> augmentationsFromJSONArray(const nlohmann::json& array);
    static std::shared_ptr<LMTriggersAndNimbos> triggersAndNimbosFromJSONDictionary(const nlohmann::json& reply);
    static std::shared_ptr<LKUser> registeredUserFromResponseString(const std::string& text);
    static std::shared_ptr<LKUser> guestUserFromResponseString(const std::string& text);
    static std::vector<std::shared_ptr<LKOverlay>> accessoriesFromResponseString(const std::string& text);
    static nlohmann::json augmentationCountsFromResponseString(const std::string& text);
    std::shared_ptr<LKChannel> channelFromJSONDictionary(const nlohmann::json& dictionary);
    std::vector<std::shared_ptr<LKChannel>> channelsFromResponseString(const std::string& text);
    std::shared_ptr<LKChannel> confirmCreationOfChannelFromResponseStringWithInputs(const std::string& text,
                                                                                     const LMDictionary& inputs);
    static std::shared_ptr<LKChannel> confirmChangeChannelPrivacyFromResponseString(const std::string& text);
    static nlohmann::json confirmAddAnywhereFromResponseString(const std::string& text);
    static std::string confirmShareAnywhereFromResponseString(const std::string& text);
    static std::string confirmAddWorldFromResponseString(const std::string& text);
    static std::vector<std::shared_ptr<LKNimbo>> failedAnywheresFromResponseString(const std::string& text);
    static std::vector<std::shared_ptr<LKTrigger>> triggersFromResponseString(const std::string& text);
    static std::vector<std::shared_ptr<LKNimbo>> nimbosFromResponseString(const std::string& text);
    std::vector<LMSearchResult> lumoraSearchResultsFromResponseString(const std::string& text);
    static std::vector<std::shared_ptr<LKNimbo>> nimbosFromMatchingResponseString(const std::string& text);
    static std::shared_ptr<LMTriggersAndNimbos> triggersAndNimbosFromResponseString(const std::string& text);

    // The call's result, an error, or nothing; may raise.
    struct Outcome {
        std::any result;
        std::optional<platform::Error> error;
    };
    Outcome resultFromCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    std::optional<platform::Error> handleCallError(const std::shared_ptr<LMHTTPServiceCall>& call);

    // As the delegate of its own discovery calls.
    void serviceCallDidFinishWithResultUserData(LMHTTPService& service, const std::shared_ptr<LMHTTPServiceCall>& call,
                                                const std::any& result, const std::any& userData) override;
    void serviceCallDidFailWithErrorUserData(LMHTTPService& service, const std::shared_ptr<LMHTTPServiceCall>& call,
                                             const platform::Error& error, const std::any& userData) override;

    // Connection events.
    std::optional<platform::URLRequest> connectionWillSendRequestRedirectResponse(
        platform::URLConnection& connection, const platform::URLRequest& request,
        const platform::URLResponse* redirectResponse) override;
    bool connectionCanAuthenticateAgainstProtectionSpace(platform::URLConnection&,
                                                         const platform::URLProtectionSpace& space) override;
    void connectionDidReceiveAuthenticationChallenge(platform::URLConnection&,
                                                     platform::URLAuthenticationChallenge& challenge) override;
    void connectionDidReceiveResponse(platform::URLConnection& connection, const platform::URLResponse& response) override;
    void connectionDidReceiveData(platform::URLConnection& connection, const std::vector<std::uint8_t>& data) override;
    void connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(platform::URLConnection& connection,
                                                                             std::int64_t bytesWritten,
                                                                             std::int64_t totalBytesWritten,
                                                                             std::int64_t totalExpected) override;
    void connectionDidFinishLoading(platform::URLConnection& connection) override;
    void connectionDidFailWithError(platform::URLConnection& connection, const platform::Error& error) override;

    // The connection a call is running on, if any.
    std::shared_ptr<platform::URLConnection> connectionForCall(const std::shared_ptr<LMHTTPServiceCall>& call) const;

private:
    struct Running {
        std::shared_ptr<platform::URLConnection> connection;
        std::shared_ptr<LMHTTPServiceCall> call;
    };

    std::shared_ptr<LMHTTPServiceCall> newCall(int command, Tuple tuple);
    std::shared_ptr<LMHTTPServiceDataManager> dataManager() const { return m_dataManager.lock(); }
    std::shared_ptr<LKUser> localUser() const;
    int loginState() const;

    void startCallWhenPossible(const std::shared_ptr<LMHTTPServiceCall>& call);
    bool shouldDiscoverEndpointsForCall(const LMHTTPServiceCall& call) const;
    void addDiscoverEndpointsChildCallIfNecessary(const std::shared_ptr<LMHTTPServiceCall>& call);
    void startConnectionForCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    void endConnectionForCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    void endCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    void startCallTimeoutTimer(const std::shared_ptr<LMHTTPServiceCall>& call);
    void endCallTimeoutTimer(const std::shared_ptr<LMHTTPServiceCall>& call);
    void resetCallTimeoutTimer(const std::shared_ptr<LMHTTPServiceCall>& call);
    void onCallTimeout(const std::shared_ptr<LMHTTPServiceCall>& call);
    std::shared_ptr<LMHTTPServiceCall> callForConnection(const platform::URLConnection& connection) const;
    bool hasCredentialsCallLocked() const;

    void loginForCallIfPossible(const std::shared_ptr<LMHTTPServiceCall>& call);
    void loginForCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    void startLoginIfNeeded();
    void startPasswordGrantIfPossible();
    void waitForLoginForCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    void retryCall(const std::shared_ptr<LMHTTPServiceCall>& call);

    void finishCall(const std::shared_ptr<LMHTTPServiceCall>& call);
    void callDidFinishWithResult(const std::shared_ptr<LMHTTPServiceCall>& call, const std::any& result);
    void callDidFailWithError(const std::shared_ptr<LMHTTPServiceCall>& call, const platform::Error& error);
    void failAndEndCall(const std::shared_ptr<LMHTTPServiceCall>& call, const platform::Error& error);
    void failAndEndCallLater(const std::shared_ptr<LMHTTPServiceCall>& call, const platform::Error& error);
    void restartSSMMatching();
    LMServiceURLs serviceURLsFromDiscoveryReply(const std::string& text) const;

    const std::string m_serverDomain;
    platform::URL m_discoveryEndpoint;
    mutable std::mutex m_urlLock;
    std::optional<platform::URL> m_phoneServer, m_authServer, m_matchingServer;
    std::shared_ptr<platform::Certificate> m_pinnedCertificate;
    std::shared_ptr<LMURLCache> m_urlCache;
    std::weak_ptr<LMHTTPServiceDataManager> m_dataManager;

    mutable std::recursive_mutex m_lock; // the service's lock: calls and connections
    std::set<std::shared_ptr<LMHTTPServiceCall>> m_allCalls;
    std::map<const platform::URLConnection*, Running> m_connectionCallMap;
    std::atomic<int> m_lastSignInResult{kLMSignInSucceeded};
    std::atomic<int> m_credentialsOnMain{0}, m_credentialsElsewhere{0};
};
