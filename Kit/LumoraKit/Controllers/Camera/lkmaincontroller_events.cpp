// The event side of the camera screens: tracker and augmentation events moved to main in the order they came,
// trigger-event ids, usage events, the nimbos near the user and the one shown now.
#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"

#include <algorithm>

#include "Kit/LumoraKit/Controls/lmlocalizedstring.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/ui/view.h"

namespace {

// Start and stop both test for this type: a view the delegate supplies at the start of such an
// augmentation is taken down again when it stops.
constexpr int kApplicationAugmentationType = 7;

// A missing key, a value of another type and an info that is not an object all come back empty, so
// callers need no checks of their own. A number is not converted: {"nimboId": 5} gives nothing.
std::optional<std::string> stringFor(const nlohmann::json& info, const char* key) {
    if (!info.is_object())
        return std::nullopt;
    auto found = info.find(key);
    if (found == info.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Keeps the value's own JSON type, unlike stringFor. An explicit null counts as missing, so it
// drops out of a usage event instead of being sent as null.
std::optional<nlohmann::json> valueFor(const nlohmann::json& info, const char* key) {
    if (!info.is_object())
        return std::nullopt;
    auto found = info.find(key);
    if (found == info.end() || found->is_null())
        return std::nullopt;
    return *found;
}

// Carries an empty optional over as empty, so that recordUsageEvent leaves the key out.
std::optional<nlohmann::json> jsonText(const std::optional<std::string>& text) {
    return text ? std::optional<nlohmann::json>(*text) : std::nullopt;
}

// Flags may come as booleans or numbers: true, 1 and 0.5 count as set. Null, strings, arrays and
// objects count as not set, even the string "true".
bool truthy(const nlohmann::json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    return false;
}

// The public names of the content service's error domains, for the delegate.
std::optional<std::string> publicErrorDomain(const std::string& domain) {
    // Accepts the internal constant as well as the public name, so a domain that is already public
    // passes through unchanged. Any other domain gives nothing, and the delegate is then not told
    // of the error.
    if (domain == kLMHTTPServiceAuthorizationErrorDomain || domain == "HTTP Authorization Error")
        return "HTTP Authorization Error";
    if (domain == kLMHTTPServiceAuthenticationErrorDomain || domain == "HTTP Authentication Error")
        return "HTTP Authentication Error";
    if (domain == kLMHTTPServiceErrorDomain || domain == "HTTP Service Error")
        return "HTTP Service Error";
    return std::nullopt;
}

} // namespace

// ---- TrackerDelegate (graphics thread)

void LKMainController::didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info) {
    QXLog(0, "Received tracker event: %d", code);
    // The bounds match the cases of handleTrackerEvent. A code added there outside 4 to 16 must
    // widen this range too, or it is dropped here before it reaches main.
    if (code < 4 || code > 16)
        return;
    // The lambda holds copies of the code and the info, because it runs later, when the caller's
    // reference may no longer be valid.
    postToMain([code, info](LKMainController& controller) { controller.handleTrackerEvent(code, info); });
}

void LKMainController::didReceiveAugmentationEventForAugmentationTypeWithInfo(int code,
                                                                            const std::string& augmentationId,
                                                                            int type, const nlohmann::json& info) {
    QXLog(0, "Received augmentation event: %d %s %d", code, augmentationId.c_str(), type);
    switch (code) {
    // This list mirrors the cases of handleAugmentationEvent; a code handled there but absent here
    // does not get to main.
    case 2: case 3: case 4: case 8: case 18: case 19: case 20: case 21: case 22:
        // Every one goes to main, in order: the trigger-event ids and the views are main's alone.
        postToMain([code, augmentationId, type, info](LKMainController& controller) {
            controller.handleAugmentationEvent(code, augmentationId, type, info);
        });
        return;
    default:
        return;
    }
}

void LKMainController::didReceiveErrorEventWithInfo(int type, const nlohmann::json& info) {
    // Repeats of a type only raise its count.
    postToMain([type, info](LKMainController& controller) {
        auto& manager = *controller.m_dataManager;
        // A null info is passed as no event data at all rather than as a JSON null.
        manager.postErrorEventStoreDuplicateErrorsUploadImmediately(
            manager.errorEventWithEventTypeEventData(type, info.is_null() ? std::nullopt : std::optional(info)),
            false, false);
    });
}

void LKMainController::didAssessTrainingWithStatus(int status) {
    // Halves the status to get the light's value: 1 gives 0.5 and 2 gives 1.0.
    postToMain([status](LKMainController& controller) { controller.setTrafficLightValue(status * 0.5); });
}

// ---- dispatch on main

void LKMainController::handleTrackerEvent(int code, const nlohmann::json& info) {
    // The shape of the info depends on the code: a string world id for 4 and 5, a flag for 6, a
    // number for 10, and an object with named fields from 11 to 16. For 4, 5 and 10 a payload of
    // the wrong type is ignored.
    switch (code) {
    case 4:
        if (info.is_string())
            worldFound(info.get<std::string>());
        break;
    case 5:
        if (info.is_string())
            worldDropped(info.get<std::string>());
        break;
    case 6:
        finishedAttachingAugmentationToCamera(truthy(info));
        break;
    case 7:
        startedDetatchingAugmentationFromCamera();
        break;
    case 8:
        beginTrackingState();
        break;
    case 9:
        endTrackingState();
        break;
    case 10:
        // Negative counts become 0 before the cast, since converting a negative double to unsigned
        // is undefined in C++.
        if (info.is_number())
            setNumGLViews(static_cast<unsigned>(std::max(0.0, info.get<double>())));
        break;
    case 11:
        nimboStarted(info);
        break;
    case 12:
        nimboStateChange(info);
        break;
    case 13:
        nimboStartedDetachingFromTrigger(info);
        break;
    case 14:
        nimboFinishedDetachingFromTrigger(info);
        break;
    case 15:
        nimboStartedAttachingToTrigger(info);
        break;
    case 16:
        nimboFinishedAttachingToTrigger(info);
        break;
    default:
        break;
    }
}

void LKMainController::handleAugmentationEvent(int code, const std::string& linkId, int type,
                                               const nlohmann::json& info) {
    switch (code) {
    case 2: {
        // Here the info is the world id itself, not an object. Without one, an empty id is passed
        // on, which later leaves triggerEventId out of the usage event.
        const auto worldId = info.is_string() ? std::optional(info.get<std::string>()) : std::nullopt;
        handleAugmentationStartedTypeTriggerEventID(linkId, type, worldId ? triggerEventIDForWorld(*worldId) : "");
        break;
    }
    case 3:
        // Packs link and type into the object form that handleAugmentationStopped reads; that
        // method takes a null info as a call to remove all application views.
        handleAugmentationStopped(nlohmann::json{{"augID", linkId}, {"augType", type}});
        break;
    case 4:
        QXLog(0, "Augmentation has been attached to the camera");
        augmentationAttachedToCamera();
        break;
    case 8:
    case 22: {
        QXLog(0, "Action to load URL: %s", stringFor(info, "urlStr").value_or("(null)").c_str());
        // Works on a copy, because the link and trigger-event id are added to it. An info that is
        // not an object becomes an empty one, and loadURLWithInfo then returns for want of a
        // "urlStr".
        nlohmann::json loadInfo = info.is_object() ? info : nlohmann::json::object();
        loadInfo["augID"] = linkId;
        // Augmentation infos spell this key "worldID", while tracker infos use "worldId". The
        // lookup is case-sensitive, so the two cannot be swapped.
        if (auto worldId = stringFor(info, "worldID"))
            loadInfo["triggerEventID"] = triggerEventIDForWorld(*worldId);
        loadURLWithInfo(loadInfo);
        break;
    }
    case 18:
        QXLog(0, "Augmentation has been detatched from the camera");
        augmentationDetachedFromCamera();
        break;
    case 19:
        if (info.is_number())
            handleSeekToTimeForAugmentation(info.get<double>(), linkId);
        break;
    case 20:
        // The contains test has to come before the index: reading an absent key of a const JSON
        // object with [] is undefined. A missing flag counts as not permanent.
        handleAugmentationError(info.is_object() && info.contains("permanent") && truthy(info["permanent"]));
        break;
    case 21:
        showAugmentationWebWithParameters(stringFor(info, "URL").value_or(""), info);
        break;
    default:
        break;
    }
}

// ---- trigger-event ids

std::string LKMainController::triggerEventIDForWorld(const std::string& worldId) const {
    // The world that opened the tracking period reports the bare period id; others report their
    // own id, a colon and the period's. If A is found with id a and then B with id b, A gives "a"
    // and B gives "b:a". B keeps "b:a" after A is dropped, and A found again as c while B is still
    // there gives "c:a". An unknown world gives "(null):a", or "(null):(null)" when nothing is
    // tracked.
    auto own = m_worldTriggerEventIDs.find(worldId);
    if (own != m_worldTriggerEventIDs.end() && m_trackingTriggerEventID && own->second == *m_trackingTriggerEventID)
        return own->second;
    return (own != m_worldTriggerEventIDs.end() ? own->second : std::string("(null)")) + ":" +
           m_trackingTriggerEventID.value_or("(null)");
}

// Returns the ids in the form the usage events carry, with the period's part added, not the raw
// values of the map.
std::vector<std::string> LKMainController::allTriggerEventIDs() const {
    std::vector<std::string> ids;
    for (const auto& [worldId, id] : m_worldTriggerEventIDs)
        ids.push_back(triggerEventIDForWorld(worldId));
    return ids;
}

// Gathers the fields of a usage event and hands it to the data manager. Callers pass an empty
// optional for whatever the engine's info lacked.
void LKMainController::recordUsageEvent(std::int32_t type,
                                        const std::vector<std::pair<std::string, std::optional<nlohmann::json>>>& data) {
    // A missing value leaves out its own key only.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : data)
        if (value)
            object[key] = *value;
    // The final false asks for no immediate upload, so the event is posted without forcing a
    // request of its own.
    m_dataManager->postUsageEventWithTypeDataUploadImmediately(type, std::move(object), false);
}

// ---- tracker events

void LKMainController::worldFound(const std::string& worldId) {
    // Each finding gets a fresh id, so a picture that is lost and found again reports two
    // different ones.
    const std::string id = LMUUID::UUID();
    // The first world found in a period lends its id to the whole period; worlds found later leave
    // it alone.
    if (!m_trackingTriggerEventID)
        m_trackingTriggerEventID = id;
    // The id must be stored before the event is recorded, because triggerEventIDForWorld reads it
    // from this map. Otherwise the event would carry "(null)" as the world's part.
    m_worldTriggerEventIDs[worldId] = id;
    recordUsageEvent(kUsageWorldFound, {{"worldId", worldId}, {"triggerEventId", triggerEventIDForWorld(worldId)}});
}

void LKMainController::worldDropped(const std::string& worldId) {
    // Recorded before the erase, while the world's id can still be looked up, so that found and
    // dropped events of one period share the same id.
    recordUsageEvent(kUsageWorldDropped, {{"worldId", worldId}, {"triggerEventId", triggerEventIDForWorld(worldId)}});
    m_worldTriggerEventIDs.erase(worldId);
    // The period's id lasts until the last world is gone, even if the world that gave it was
    // dropped earlier. The next world found then starts a new period.
    if (m_worldTriggerEventIDs.empty())
        m_trackingTriggerEventID.reset();
}

void LKMainController::finishedAttachingAugmentationToCamera(bool attached) {
    if (!attached && m_avCapture)
        m_avCapture->stop();
}

void LKMainController::startedDetatchingAugmentationFromCamera() {
    if (m_avCapture)
        m_avCapture->start();
}

void LKMainController::setNumGLViews(unsigned count) {
    // Only grows within a period; the period's end goes back to one.
    if (m_trackingView)
        m_trackingView->setNumGLViews(std::max(count, m_trackingView->numGLViews()));
}

namespace {
// The trigger-event id of the info's world, when the info names one.
std::optional<nlohmann::json> triggerEventIdOf(const LKMainController& controller, const nlohmann::json& info) {
    // An info without a world leaves the id out altogether. A world that is named but not in the
    // map still yields text, with "(null)" as its first part.
    auto worldId = stringFor(info, "worldId");
    return worldId ? std::optional<nlohmann::json>(controller.triggerEventIDForWorld(*worldId)) : std::nullopt;
}
} // namespace

void LKMainController::nimboStarted(const nlohmann::json& info) {
    const auto nimboId = stringFor(info, "nimboId");
    recordUsageEvent(kUsageNimboStarted, {{"nimboId", jsonText(nimboId)}, {"triggerEventId", triggerEventIdOf(*this, info)}});
    platform::UserInfo userInfo;
    if (nimboId)
        userInfo["value"] = *nimboId;
    // Posted even when the info has no nimbo id; the user info then has no "value" entry, so
    // observers must allow for its absence.
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKTrackingModeChangedNotification,
                                                                       shared_from_this(), std::move(userInfo));
}

void LKMainController::nimboStateChange(const nlohmann::json& info) {
    // The state is taken with valueFor because it may be of any JSON type, while the nimbo id
    // counts only if it is a string.
    recordUsageEvent(kUsageNimboStateChange, {{"triggerEventId", triggerEventIdOf(*this, info)},
                                              {"state", valueFor(info, "state")},
                                              {"nimboId", jsonText(stringFor(info, "nimboId"))}});
}

namespace {
// The four detaching and reattaching events share these fields, and each field is left out on its
// own when the info lacks it.
std::vector<std::pair<std::string, std::optional<nlohmann::json>>> detachData(const LKMainController& controller,
                                                                              const nlohmann::json& info) {
    return {{"triggerEventId", triggerEventIdOf(controller, info)},
            {"worldId", jsonText(stringFor(info, "worldId"))},
            {"nimboId", jsonText(stringFor(info, "nimboId"))}};
}
} // namespace

void LKMainController::nimboStartedDetachingFromTrigger(const nlohmann::json& info) {
    recordUsageEvent(kUsageNimboStartedDetaching, detachData(*this, info));
}

void LKMainController::nimboFinishedDetachingFromTrigger(const nlohmann::json& info) {
    // The detach transition is set off when detaching has finished, not when it starts;
    // nimboStartedDetachingFromTrigger only records its event.
    platform::ui::View::animate(kTransitionDuration, [this] { transitionForStartDetatch(); });
    recordUsageEvent(kUsageNimboFinishedDetaching, detachData(*this, info));
    setArTrackingState(kLKTrackingNimboDetached);
}

void LKMainController::nimboStartedAttachingToTrigger(const nlohmann::json& info) {
    // The way back is the mirror image: the detach transition is undone as soon as reattaching
    // starts, but the tracking state changes only in nimboFinishedAttachingToTrigger.
    platform::ui::View::animate(kTransitionDuration, [this] { transitionForEndOfDetatch(); });
    recordUsageEvent(kUsageNimboStartedReattaching, detachData(*this, info));
}

void LKMainController::nimboFinishedAttachingToTrigger(const nlohmann::json& info) {
    recordUsageEvent(kUsageNimboFinishedReattaching, detachData(*this, info));
    setArTrackingState(kLKTrackingNimboAttached);
}

// ---- augmentation events

void LKMainController::handleAugmentationStartedTypeTriggerEventID(const std::string& linkId, int type,
                                                                   const std::string& triggerEventId) {
    LMSettings::setHasViewedNimbo(true);

    // The nimbo of the link among the nearby ones; otherwise the database knows it.
    auto found = std::find_if(m_happenings.begin(), m_happenings.end(), [&](const std::shared_ptr<LKNimbo>& nimbo) {
        // Entries are tested for null before their links are searched.
        return nimbo && std::find(nimbo->linkIds.begin(), nimbo->linkIds.end(), linkId) != nimbo->linkIds.end();
    });
    if (found != m_happenings.end()) {
        // A nearby nimbo is shown at once, without a database lookup and without the view
        // registration that actionDidFinishWithResult makes for a nimbo it looked up.
        setCurrentNimbo(*found);
    } else if (!m_getNimboAction) {
        // One lookup runs at a time: a link that starts while m_getNimboAction is set does not
        // begin another. The result comes back through actionDidFinishWithResult, which recognises
        // it by this pointer.
        auto self = std::static_pointer_cast<LKMainController>(shared_from_this());
        m_getNimboAction = m_dataManager->startAction(
            LMActionGetNimboForLink::create(linkId, std::static_pointer_cast<LKActionDelegate>(self)));
    }

    if (type == kApplicationAugmentationType) {
        if (auto delegate = m_delegate.lock()) {
            // The delegate may decline by returning no view; nothing is then stored or shown, but
            // the usage event below is still recorded.
            if (auto view = delegate->mainControllerApplicationViewForId(*this, linkId)) {
                // If the same link starts again, its earlier view has to leave the screen before
                // the map entry is overwritten; afterwards nothing here would refer to it and it
                // could not be removed.
                if (auto previous = m_applicationViews.find(linkId); previous != m_applicationViews.end())
                    previous->second->removeFromSuperview();
                m_applicationViews[linkId] = view;
                if (m_applicationView) {
                    // Fills the container from its own origin: a container with bounds of 320 by
                    // 568 gives a frame of (0, 0, 320, 568), wherever the container itself stands.
                    view->setFrame({0, 0, m_applicationView->bounds().size.width,
                                    m_applicationView->bounds().size.height});
                    m_applicationView->addSubview(view);
                }
            }
        }
    }

    // Recorded for every augmentation type, not just application views. An empty trigger-event id
    // means the world was not known, and its key is left out.
    recordUsageEvent(kUsageAugmentationStarted,
                     {{"linkId", linkId},
                      {"triggerEventId", triggerEventId.empty() ? std::nullopt : std::optional<nlohmann::json>(triggerEventId)}});
}

void LKMainController::handleAugmentationStopped(const nlohmann::json& info) {
    // Null stands for all augmentations: every application view leaves the screen first, and the
    // map is cleared after the loop, since clearing inside it would invalidate the iteration.
    if (info.is_null()) {
        for (auto& [linkId, view] : m_applicationViews)
            view->removeFromSuperview();
        m_applicationViews.clear();
        return;
    }
    const auto linkId = stringFor(info, "augID");
    const auto type = valueFor(info, "augType");
    // Other augmentation types have no entry in m_applicationViews, so there is nothing to take
    // down for them. Checking is_number first keeps get<int> from throwing on a string.
    if (!linkId || !type || !type->is_number() || type->get<int>() != kApplicationAugmentationType)
        return;
    auto found = m_applicationViews.find(*linkId);
    if (found == m_applicationViews.end())
        return;
    found->second->removeFromSuperview();
    m_applicationViews.erase(found);
}

void LKMainController::augmentationAttachedToCamera() {
    stopUpdatingInstruments();
    // Both transitions run in one animation block, so the screen leaves the application view and
    // the detached layout together.
    platform::ui::View::animate(kTransitionDuration, [this] {
        transitionFromAppViewAnimations();
        transitionForEndOfDetatch();
    });
    setArTrackingState(kLKTrackingAttachedToCamera);
}

void LKMainController::augmentationDetachedFromCamera() {
    platform::ui::View::animate(kTransitionDuration, [this] { transitionToAppViewAnimations(); });
}

void LKMainController::loadURLWithInfo(const nlohmann::json& info) {
    const auto url = stringFor(info, "urlStr");
    const auto linkId = stringFor(info, "augID").value_or("");
    // Without a URL there is nothing to open and no event. A missing link is tolerated and becomes
    // an empty string.
    if (!url)
        return;
    // The handler returns the usage event type to record for this URL, and the next call records
    // it.
    const std::int32_t type = handleAugmentationLoadUrlForAugmentation(*url, linkId);
    didHandleLoadUrlForAugmentationWithUsageEventTypeTriggerEventID(*url, linkId, type,
                                                                    stringFor(info, "triggerEventID"));
}

void LKMainController::didHandleLoadUrlForAugmentationWithUsageEventTypeTriggerEventID(
    const std::string& url, const std::string& linkId, std::int32_t type,
    const std::optional<std::string>& triggerEventId) {
    // Zero means that the URL calls for no usage event.
    if (type == 0)
        return;
    recordUsageEvent(type, {{"linkId", linkId}, {"url", url}, {"triggerEventId", jsonText(triggerEventId)}});
}

void LKMainController::handleSeekToTimeForAugmentation(double seconds, const std::string&) {
    // Sets the start back so that the time elapsed since it equals the position sought: at clock
    // time 1000, seeking to 12 s stores 988. The link is not used, as there is one start time for
    // the controller.
    m_modelStartTime = platform::Clock::currentTime() - seconds;
}

void LKMainController::handleAugmentationError(bool permanent) {
    // One alert stands for all: while the flag is set, further errors show nothing, even a
    // permanent one after a temporary one.
    if (m_shownAugmentationError)
        return;
    showErrorAlert(permanent
                       ? LMLocalizedString("Sorry, something went wrong while trying to display this Nimbo")
                       : LMLocalizedString("Sorry, something went wrong while trying to display this Nimbo - please "
                                           "try again"));
    m_shownAugmentationError = true;
}

// ---- nearby nimbos

void LKMainController::getHappenings() {
    // A newer request replaces the one in progress. Clearing the pointer also means that a late
    // answer to the old action no longer matches in the delegate methods and is ignored.
    if (m_getHappeningsAction) {
        m_getHappeningsAction->cancel();
        m_getHappeningsAction.reset();
    }
    auto self = std::static_pointer_cast<LKMainController>(shared_from_this());
    auto action = LMActionGetHappenings::create(LMLocationManager::sharedManager().location(), kNearbyDistance, true, 0,
                                                std::static_pointer_cast<LKActionDelegate>(self));
    // Stored before the action starts, so that an answer is recognised however early it arrives.
    m_getHappeningsAction = action;
    m_dataManager->startAction(action);
}

void LKMainController::gotHappenings(const std::vector<std::shared_ptr<LKNimbo>>& nimbos) {
    const auto location = LMLocationManager::sharedManager().location();
    const auto detectable = m_tracker->getDetectableModels();
    // A nimbo stays if its trigger is among the models the tracker can detect and it lies within
    // kNearbyDistance, the limit included. Without a location none can be measured, so the list
    // comes out empty and replaces the old one.
    std::vector<std::shared_ptr<LKNimbo>> near;
    if (location)
        for (const auto& nimbo : nimbos)
            if (nimbo && nimbo->triggerId && detectable.count(*nimbo->triggerId) && nimbo->location &&
                nimbo->location->distanceFromLocation(*location) <= kNearbyDistance)
                near.push_back(nimbo);
    m_happenings = std::move(near);
    loadNearbyHappenings();
}

void LKMainController::locationUpdated(const platform::Notification& notification) {
    auto found = notification.userInfo.find("location");
    if (found == notification.userInfo.end())
        return;
    // The pointer form of any_cast gives null for a value of another type instead of throwing, so
    // such a notification is ignored.
    if (const auto* location = std::any_cast<LKLocation>(&found->second))
        m_tracker->setLatestLocation(std::make_pair(location->latitude, location->longitude),
                                     location->horizontalAccuracy);
}

void LKMainController::filteredLocationUpdated(const platform::Notification& notification) {
    // While a world is active, filtered updates change neither the tracker's location nor the
    // nearby list on screen.
    if (m_hasActiveWorld)
        return;
    locationUpdated(notification);
    // Reloads from the m_happenings already held; this does not ask the service for new ones.
    loadNearbyHappenings();
}

void LKMainController::didSyncHappenings(const platform::Notification&) { getHappenings(); }

// ---- LKActionDelegate (main thread)

void LKMainController::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // Answers are matched by pointer. The null test matters because a null action would otherwise
    // equal an empty member.
    if (action && action == m_getHappeningsAction) {
        m_getHappeningsAction.reset();
        const auto* nimbos = std::any_cast<std::vector<LKNimboPointer>>(&result);
        // A result of an unexpected type is treated as an empty list, which clears the nearby
        // nimbos.
        gotHappenings(nimbos ? *nimbos : std::vector<LKNimboPointer>{});
        return;
    }
    if (action && action == m_getNimboAction) {
        m_getNimboAction.reset();
        // A nimbo that arrives after its period ended is dropped.
        if (!m_hasActiveWorld)
            return;
        const auto* found = std::any_cast<LKNimboPointer>(&result);
        if (!found || !*found)
            return;
        const auto& nimbo = *found;
        // Compared with the current nimbo before setCurrentNimbo replaces it, so that a nimbo
        // already shown is not registered as viewed again. One without a uuid is shown but not
        // registered.
        if (!(m_currentNimbo && m_currentNimbo->isEqual(*nimbo)) && nimbo->uuid)
            m_dataManager->startAction(
                LMActionRegisterNimboView::create(*nimbo->uuid, platform::Clock::currentTime(), {}));
        setCurrentNimbo(nimbo);
    }
}

void LKMainController::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    if (action && action == m_getHappeningsAction) {
        m_getHappeningsAction.reset();
        // A failed fetch keeps the earlier nearby nimbos as long as the location is known; without
        // a location they are cleared and the view is reloaded.
        if (!LMLocationManager::sharedManager().location()) {
            m_happenings.clear();
            loadNearbyHappenings();
        }
    } else if (action && action == m_getNimboAction) {
        // Clearing the pointer lets the next augmentation that starts look up its nimbo; left set,
        // it would block further lookups.
        m_getNimboAction.reset();
    }
    // Applies to any failed action that names this controller as its delegate, not just the two
    // above. The delegate gets the public domain name with the original code and user info.
    if (auto domain = publicErrorDomain(error.domain))
        if (auto delegate = m_delegate.lock())
            delegate->actionDidFailWithError(action, platform::Error{*domain, error.code, error.userInfo});
}
