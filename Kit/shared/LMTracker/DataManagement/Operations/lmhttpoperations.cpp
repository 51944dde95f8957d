/*
 * Runs service requests as operations that wait, on the thread running them, for an answer
 * delivered through delegate callbacks. arMain packs the operation and its input into a delegate
 * tuple, lets the subclass's useServiceWithDelegateTuple start one request, and turns the run loop
 * until the call is over. The two service callbacks store the outcome and wake that loop; cancel
 * drops the call and wakes it from outside. The subclasses further down pick a service method and
 * fill in its arguments from their fields or from the input. The call and the loop each have their
 * own mutex, and this code never takes one while holding the other.
 */
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"

namespace {

// The pointer form of any_cast gives null instead of throwing, so an empty input or one of another
// type comes back as nullopt. The type must match exactly: a std::any made from the literal "abc"
// holds a const char*, not a std::string, and counts as no text.
std::optional<std::string> textInput(const std::any& input) {
    if (const auto* text = std::any_cast<std::string>(&input))
        return *text;
    return std::nullopt;
}

// The nimbo an edit or a move needs; raised as the operation's error when it was not given one.
const LKNimbo& requiredNimbo(const std::shared_ptr<LKNimbo>& nimbo, const std::string& operation) {
    // The check runs while the service call's arguments are being evaluated, so a throw here means
    // that the request is never started. The reference returned points at the object the
    // operation's nimbo pointer owns and is good only while that pointer keeps it.
    if (!nimbo)
        throw platform::Exception(operation, "no nimbo given");
    return *nimbo;
}

} // namespace

LMHTTPOperation::~LMHTTPOperation() {
    // A late outcome never reaches a released operation: the tuple only holds it weakly.
    std::lock_guard<std::mutex> lock(m_callLock);
    m_call.reset();
}

// Hands out a copy of the shared pointer, so the caller's call stays alive even if another thread
// clears m_call straight afterwards. The lock covers just the copy; callers go on to use the call
// without holding it.
std::shared_ptr<LMHTTPServiceCall> LMHTTPOperation::call() const {
    std::lock_guard<std::mutex> lock(m_callLock);
    return m_call;
}

// Takes m_callLock itself, and std::mutex is not recursive, so code that already holds that lock
// must not come here.
void LMHTTPOperation::setCall(std::shared_ptr<LMHTTPServiceCall> call) {
    std::lock_guard<std::mutex> lock(m_callLock);
    m_call = std::move(call);
}

// Drops both references kept for the request. cancel and arMain both end up here, so it can run
// twice for one operation; the second time just writes null again. Anything that still needs the
// call or the service has to read them first, as cancel does.
void LMHTTPOperation::clearCall() {
    setCall(nullptr);
    setService(nullptr);
}

// Returns only when the call has ended, the operation was cancelled or nothing was started.
// Standard exceptions thrown on the way are turned into an error output, and the cleanup below the
// catch runs on those paths as well as on the normal one.
void LMHTTPOperation::arMain() {
    try {
        // Read once into a local: a cancel on another thread sets the member to null, and the
        // dereference further down must not see that.
        auto service = this->service();
        if (!service)
            throw platform::Exception("No service", "the operation was given no HTTP service");
        // shared_from_this works only if a shared_ptr already owns the operation, which is why the
        // factories use make_shared.
        auto self = std::static_pointer_cast<LMHTTPOperation>(shared_from_this());
        auto tuple = QXDelegateTuple::tupleWithOperationThreadDelegateUserData(
            std::weak_ptr<platform::Operation>(self), targetThread(),
            std::static_pointer_cast<void>(std::static_pointer_cast<LMHTTPServiceDelegate>(self)), input());
        // The loop is stored before the request starts, so an outcome or a cancel that arrives at
        // once already finds a loop to wake.
        auto loop = platform::RunLoop::current();
        {
            std::lock_guard<std::mutex> lock(m_loopLock);
            m_loop = loop;
        }
        // The outcome may come before setCall has stored the call. The call is then non-null
        // although it is over, and m_ended is what keeps the wait below from running. A null call,
        // as for an unknown operation code, skips the wait too, and this method then sets no
        // output.
        setCall(useServiceWithDelegateTuple(*service, tuple));
        // Slices of at most 0.5 s; the call's end wakes the loop, so the operation ends as soon as its call does.
        while (call() && !m_ended && !isCancelled())
            loop->runOnce(0.5);
    } catch (const std::exception& e) {
        // Plain standard exceptions carry only a reason, while platform::Exception adds a name. A
        // logout operation without a service, for example, gives an error labelled
        // "LMHTTPOpLogoutUser" with code 0, whose "Exception" entry holds the name "No service"
        // and the reason text thrown above.
        nlohmann::json described = {{"reason", e.what()}};
        if (const auto* raised = dynamic_cast<const platform::Exception*>(&e))
            described = {{"name", raised->name()}, {"reason", raised->reason()}};
        setOutput(platform::Error{className(), 0, {{"Exception", described}}});
        QXContext::handleExceptionException(QX_WHERE, e);
    }
    {
        // Withdrawn once the wait is over, so that a late callEnded or cancel finds null and posts
        // nothing to a loop this operation no longer turns.
        std::lock_guard<std::mutex> lock(m_loopLock);
        m_loop.reset();
    }
    clearCall();
}

// Called after the output is set. The flag goes up before the wake, so the wait loop finds it set
// when it checks its conditions again; the empty block has no work of its own and is there only to
// make runOnce return. Without a stored loop the flag alone is enough.
void LMHTTPOperation::callEnded() {
    m_ended = true;
    std::lock_guard<std::mutex> lock(m_loopLock);
    if (m_loop)
        m_loop->perform([] {}, false);
}

// Meant to be callable while arMain waits on another thread. The order matters: the cancellation
// and the cleared call must both be in place before the wake, or the loop could check its
// conditions too early and sleep for another slice.
void LMHTTPOperation::cancel() {
    LMOperation::cancel();
    // Taken before clearCall wipes both members. cancelCall then runs with m_callLock free, so
    // whatever it triggers can still use call() or setCall. Before the request has started there
    // is no call, and this step is skipped.
    auto call = this->call();
    if (auto service = this->service(); service && call)
        service->cancelCall(call);
    clearCall();
    std::lock_guard<std::mutex> lock(m_loopLock);
    if (m_loop)
        m_loop->perform([] {}, false); // the wait loop sees the cancellation now
}

// The output is stored before callEnded, because arMain may return as soon as it sees m_ended and
// the result has to be there by then. The service and call arguments are ignored, since an
// operation starts a single request.
void LMHTTPOperation::serviceCallDidFinishWithResultUserData(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&,
                                                             const std::any& result, const std::any&) {
    setOutput(result);
    callEnded();
}

// An error goes into the same output as a result would, in the same order: store first, then end
// the wait.
void LMHTTPOperation::serviceCallDidFailWithErrorUserData(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&,
                                                          const platform::Error& error, const std::any&) {
    setOutput(error);
    callEnded();
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPOpGetAccessToken::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.getAccessTokenWithUsernamePasswordServiceURLsDelegateTuple(userName, password, serviceURLs,
                                                                            std::move(tuple));
}

// The service takes display name and email ahead of the password. All four are optional strings,
// so swapping two of them would still compile.
std::shared_ptr<LMHTTPServiceCall> LMRegisterUserHTTPOp::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.registerUserWithUserNameDisplayNameEmailAndPasswordLocationDelegateTuple(
        userName, displayName, email, password, location, std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPOpLogoutUser::useServiceWithDelegateTuple(LMHTTPService& service,
                                                                                   std::shared_ptr<QXDelegateTuple> tuple) {
    return service.logoutUserWithDelegateTuple(std::move(tuple));
}

// Codes 0 to 3 hand over only the tuple, which carries the input that arMain put into it. The
// others unpack the input here, either as a dictionary or as plain text.
std::shared_ptr<LMHTTPServiceCall> LMUsersHTTPOp::useServiceWithDelegateTuple(LMHTTPService& service,
                                                                              std::shared_ptr<QXDelegateTuple> tuple) {
    const LMDictionary* values = lmdict::fromAny(input());
    switch (m_opCode) {
    case kLMUsersOpRename: return service.renameUserWithDelegateTuple(std::move(tuple));
    case kLMUsersOpChangeEmail: return service.changeEmailWithDelegateTuple(std::move(tuple));
    case kLMUsersOpChangePassword: return service.changePasswordWithDelegateTuple(std::move(tuple));
    case kLMUsersOpGetCurrentUser: return service.getCurrentUserWithDelegateTuple(std::move(tuple));
    // Missing entries get defaults: an empty access token, empty service URLs and no overwriting.
    // The refresh token alone is passed on as absent, so the service can tell that there was none.
    case kLMUsersOpLoginWithAccessToken: {
        const auto* urls = lmdict::get<LMServiceURLs>(values, "service_urls");
        return service.loginWithAccessTokenRefreshTokenServiceURLsAllowOverwriteDelegateTuple(
            lmdict::string(values, "access_token").value_or(""), lmdict::string(values, "refresh_token"),
            urls ? *urls : LMServiceURLs{}, lmdict::boolean(values, "allow_overwrite").value_or(false),
            std::move(tuple));
    }
    // The input is the user name itself, not a dictionary. Without text the name is passed on as
    // absent, whereas the owner lookup below turns missing text into an empty id.
    case kLMUsersOpRegisterGuest:
        return service.registerGuestWithUsernameDelegateTuple(textInput(input()), std::move(tuple));
    case kLMUsersOpImportData: {
        const auto* urls = lmdict::get<LMServiceURLs>(values, "service_urls");
        return service.importDataWithTargetTokenServiceURLsDelegateTuple(
            lmdict::string(values, "access_token").value_or(""), urls ? *urls : LMServiceURLs{}, std::move(tuple));
    }
    // Three optional strings in a row, in the order user name, password, email; a missing entry
    // stays absent and is not replaced by an empty string.
    case kLMUsersOpUpgradeUser:
        return service.upgradeUserWithUsernamePasswordEmailDelegateTuple(
            lmdict::string(values, "username"), lmdict::string(values, "password"), lmdict::string(values, "email"),
            std::move(tuple));
    case kLMUsersOpGetOwner:
        return service.getOwnerWithIdDelegateTuple(textInput(input()).value_or(""), std::move(tuple));
    // A code outside the table, such as 9, starts nothing; arMain then skips its wait and
    // finishes.
    default: return nullptr;
    }
}

// True for codes 7, 12 and 13, which are reads of one channel by id. Liking a channel and fetching
// its share link take an id as well but stay out.
bool LMHTTPOpFetchChannels::shouldUseSPDY() const {
    return m_opCode == kLMFetchChannelsGetLikes || m_opCode == kLMFetchChannelsGet ||
           m_opCode == kLMFetchChannelsGetThumbnail;
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPOpFetchChannels::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    // Worked out for every code but used only by those that take an id: 6, 7, 12, 13 and 14. For
    // the rest the input travels in the tuple, and this string is ignored. An input that is not
    // text gives an empty id, which is passed on unchecked.
    const std::string id = textInput(input()).value_or("");
    switch (m_opCode) {
    case kLMFetchChannelsDelete: return service.deleteChannelWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsSearch: return service.searchChannelsWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsChangeSubscriptions: return service.changeSubscriptionsWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsCreate: return service.createChannelWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsChangePrivacy: return service.changeChannelPrivacyWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsRate: return service.rateChannelwithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsLike: return service.likeChannelWithDelegateTuple(id, std::move(tuple));
    case kLMFetchChannelsGetLikes: return service.getLikesForChannelWithDelegateTuple(id, std::move(tuple));
    case kLMFetchChannelsListMine: return service.listMyChannelsWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsListSubscribed: return service.listSubscribedChannelsWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsListRecommended: return service.listRecommendedChannelsWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsListSuper: return service.listSuperChannelsWithDelegateTuple(std::move(tuple));
    case kLMFetchChannelsGet: return service.getChannelWithDelegateTuple(id, std::move(tuple));
    case kLMFetchChannelsGetThumbnail: return service.getThumbnailForChannelWithDelegateTuple(id, std::move(tuple));
    case kLMFetchChannelsGetShareLink: return service.getShareLinkForChannelWithDelegateTuple(id, std::move(tuple));
    default: return nullptr;
    }
}

// The list matches the cases below that pass an id, apart from the like, which is left on the
// default. A new code is false until it is added here.
bool LMHTTPOpFetchHappenings::shouldUseSPDY() const {
    switch (m_opCode) {
    case kLMFetchHappeningsGetWorldThumbnail:
    case kLMFetchHappeningsListInChannel:
    case kLMFetchHappeningsGetNimbo:
    case kLMFetchHappeningsGetLikes:
    case kLMFetchHappeningsGetOverlay:
    case kLMFetchHappeningsGetTrigger: return true;
    default: return false; // the augmentation-data download never goes there
    }
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPOpFetchHappenings::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    // A copy, so it does not depend on the tuple, which is moved away in the same call. Codes that
    // pass only the tuple ignore it.
    const std::string id = textInput(input()).value_or("");
    switch (m_opCode) {
    case kLMFetchHappeningsAddAnywhere: return service.addAnywhereWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsShareAnywhere: return service.shareAnywhereWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsGetAugmentationData: return service.getAugmentationDataWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsAddWorld: return service.addWorldWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsDeleteNimbo: return service.deleteNimboWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsGetFailedAnywheres: return service.getFailedAnywheresWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsEditAugmentation: return service.editAugmentationWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsGetTrainingImage: return service.getTrainingImageWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsGetWorldThumbnail: return service.getThumbnailForWorldWithDelegateTuple(id, std::move(tuple));
    case kLMFetchHappeningsGetUnsubscribedNearby:
        return service.getUnsubscribedNearbyHappeningsWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsListInChannel: return service.listNimbosInChannelWithDelegateTuple(id, std::move(tuple));
    case kLMFetchHappeningsGetByChannel: return service.getNimbosByChannelWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsGetSuperByChannel: return service.getSuperNimbosByChannelWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsGetNimbo: return service.getNimboWithDelegateTuple(id, std::move(tuple));
    case kLMFetchHappeningsGetLikes: return service.getLikesForNimboWithDelegateTuple(id, std::move(tuple));
    case kLMFetchHappeningsLike: return service.likeNimboWithDelegateTuple(id, std::move(tuple));
    case kLMFetchHappeningsGetOverlay: return service.getOverlayWithDelegateTuple(id, std::move(tuple));
    case kLMFetchHappeningsGetTriggersAndNimbos: return service.getTriggersAndNimbosWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsGetTrigger: return service.getTriggerWithDelegateTuple(id, std::move(tuple));
    case kLMFetchHappeningsGetByOverlay: return service.getNimbosByOverlayIdWithDelegateTuple(std::move(tuple));
    case kLMFetchHappeningsDeleteOverlay: return service.deleteOverlayWithDelegateTuple(std::move(tuple));
    default: return nullptr;
    }
}

// Both numbers have the same type, so the compiler will not notice if maximum and skip change
// places.
std::shared_ptr<LMHTTPServiceCall> LMGetMyOverlaysHTTPOp::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.getMyOverlaysWithMaxResultsSkipDelegateTuple(maxResults, skip, std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPOpGetSplashData::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.getSplashDataWithIdSizeDelegateTuple(splashId, size, std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPOpGetMyTriggers::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.getMyTriggersWithMaxResultsSkipDelegateTuple(maxResults, skip, std::move(tuple));
}

// Bytes and file URL are both passed on as they are; nothing here checks that exactly one of them
// is set.
std::shared_ptr<LMHTTPServiceCall> LMAddAccessoryHTTPOp::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.addAccessoryWithDataFileURLMimeTypeNameRotationCropRectDelegateTuple(data, url, mimeType, name,
                                                                                      rotation, cropRect,
                                                                                      std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMAddPlaceholderAugmentationHTTPOp::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.addPlaceholderAugmentationWithNameTypeRotationDelegateTuple(name, type, rotation, std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPOpGetSplashInfo::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.getSplashInfoWithDelegateTuple(std::move(tuple));
}

// className() becomes the name of the exception if the nimbo is missing, so the resulting error
// shows which operation lacked it.
std::shared_ptr<LMHTTPServiceCall> LMHTTPOpEditNimbo::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.editNimboWithOverlayIdDelegateTuple(requiredNimbo(nimbo, className()), augId, std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMGetAugmentationCountsHTTPOp::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.getAugmentationCountsWithDelegateTuple(std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMGetHelpLocationHTTPOp::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.getHelpLocationWithDelegateTuple(std::move(tuple));
}

// Has no fields to pass: the picture request and the location reach the service only as the input
// inside the tuple.
std::shared_ptr<LMHTTPServiceCall> LMHTTPOpMatchImage::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.matchImageWithDelegateTuple(std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMGetAccessoriesHTTPOp::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.getAccessoriesWithSearchStringAugTypeMaxResultsSkipDelegateTuple(searchString, augType, maxResults,
                                                                                   skip, std::move(tuple));
}

// The two strings come first and the two numbers after them, limit before skip; within each pair a
// swap would go unnoticed by the compiler.
std::shared_ptr<LMHTTPServiceCall> LMHTTPOpSearchLumora::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.searchLumoraWithStringTypeLimitSkipLocationDelegateTuple(searchString, searchType, limit, skip,
                                                                            location, std::move(tuple));
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPOpAddScreenshot::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.addScreenshotWithImageTriggerEventIDsNimboIDsLocationDelegateTuple(image, triggerEventIDs, nimboIDs,
                                                                                      location, std::move(tuple));
}

// Throws before anything is sent if there is no nimbo, and arMain turns that into the output. The
// target is not checked here, not even for being absent.
std::shared_ptr<LMHTTPServiceCall> LMHTTPOpMoveNimbo::useServiceWithDelegateTuple(
    LMHTTPService& service, std::shared_ptr<QXDelegateTuple> tuple) {
    return service.moveNimboToDelegateTuple(requiredNimbo(nimbo, className()), targetString, std::move(tuple));
}
