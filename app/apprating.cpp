/*
 * Turns the camera screen's tracking notifications into significant events for the rating prompt.
 * The start notification records the time and starts a lookup of the nimbo, whose answer arrives
 * through the delegate methods and may set a flag. The end notification measures the view and
 * counts its events by that flag. The two paths meet only in the member state.
 */
#include "app/apprating.h"

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/ratingprompt.h"

const char* const AppRating::kAppStoreID = "lumora-app";

std::shared_ptr<AppRating> AppRating::create() {
    auto rating = std::make_shared<AppRating>();
    platform::RatingPromptConfiguration configuration;
    configuration.appID = kAppStoreID;
    configuration.daysUntilPrompt = -1;
    configuration.usesUntilPrompt = -1;
    configuration.significantEventsUntilPrompt = kSignificantEventsUntilPrompt;
    configuration.timeBeforeReminding = 1;
    configuration.opensStoreApplication = true;
    platform::RatingPrompt::shared()->configure(configuration);
    // The observers hold a weak pointer, so being registered does not keep the object alive; once
    // it is gone, lock() yields null and the handler does nothing.
    std::weak_ptr<AppRating> weak = rating;
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(rating.get(), kLKTrackingModeChangedNotification, nullptr,
                       [weak](const platform::Notification& n) {
                           if (auto self = weak.lock())
                               self->onNimboStart(n);
                       });
    center.addObserver(rating.get(), kLKTrackingModeEndedNotification, nullptr,
                       [weak](const platform::Notification& n) {
                           if (auto self = weak.lock())
                               self->onTrackingEnd(n);
                       });
    return rating;
}

// Removes both observers by the same raw pointer they were added with in create.
AppRating::~AppRating() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void AppRating::onNimboStart(const platform::Notification& notification) {
    // The timing state is set before the lookup, so a view still counts one event when no lookup
    // can be started.
    m_nimboStarted = true;
    m_nimboStartTime = platform::Clock::currentTime();
    std::string nimboId;
    if (auto found = notification.userInfo.find("value"); found != notification.userInfo.end())
        if (const auto* text = std::any_cast<std::string>(&found->second))
            nimboId = *text;
    auto manager = LKDataManager::sharedDataManager();
    auto lookup = LMActionGetNimbo::create(nimboId, weak_from_this());
    if (!manager || !lookup)
        return;
    // Stored before the start, so that a callback arriving during startAction already finds its
    // action here and can clear it.
    m_lookup = lookup;
    manager->startAction(lookup);
}

void AppRating::actionDidFinishWithResult(const std::shared_ptr<LKAction>& action, const std::any& result) {
    // Only the current lookup is cleared; an older one that finishes late leaves its successor in
    // place.
    if (action == m_lookup)
        m_lookup.reset();
    const auto* nimbo = std::any_cast<std::shared_ptr<LKNimbo>>(&result);
    if (nimbo && *nimbo && (*nimbo)->ratingPrompt && isNotBadNimbo((*nimbo)->revisionId.value_or("")))
        m_impressiveNimbo = true;
}

void AppRating::actionDidFailWithError(const std::shared_ptr<LKAction>& action, const platform::Error& error) {
    if (action == m_lookup)
        m_lookup.reset();
    QXLog(1, "%s", error.localizedDescription().c_str());
}

bool AppRating::isNotBadNimbo(const std::string& revisionId) {
    // Splits at each dash and keeps empty parts: "4-x-bad1" gives "bad1" as third part and is bad,
    // while "bad-4", with two parts, and an empty id are not.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dash = revisionId.find('-', start);
        parts.push_back(revisionId.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos)
            break;
        start = dash + 1;
    }
    if (parts.size() < 3)
        return true;
    return parts[2].find("bad") == std::string::npos;
}

void AppRating::onTrackingEnd(const platform::Notification&) {
    // An end without a start counts nothing, and clearing the flag below makes a repeated end
    // harmless.
    if (!m_nimboStarted)
        return;
    m_nimboStarted = false;
    if (platform::Clock::currentTime() - m_nimboStartTime < kMinimumViewSeconds)
        return;
    auto prompt = platform::RatingPrompt::shared();
    // Two extra events here and the common one below make three, which reaches the threshold set
    // in create.
    if (m_impressiveNimbo) {
        prompt->userDidSignificantEvent(false);
        prompt->userDidSignificantEvent(false);
        m_impressiveNimbo = false;
    }
    prompt->userDidSignificantEvent(true);
}
