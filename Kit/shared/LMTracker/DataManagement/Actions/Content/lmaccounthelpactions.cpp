#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"

#include "Kit/shared/LMTracker/DataManagement/Operations/lmdboperations.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/url.h"

namespace {

const char* const kHelpLocationNotSecure = "Help location is not https";

bool isHttps(const std::string& address) {
    auto url = platform::URL::URLWithString(address);
    return url && url->scheme() == "https" && !url->host().empty();
}

std::optional<std::string> storedHelpLocation() {
    const auto stored = LMSettings::helpLocation();
    if (stored.is_string() && isHttps(stored.get<std::string>()))
        return stored.get<std::string>();
    return std::nullopt;
}

} // namespace

std::shared_ptr<LKActionChangeUserEmail> LKActionChangeUserEmail::create(const LKDataManager& manager,
                                                                         const std::string& email,
                                                                         std::weak_ptr<LKActionDelegate> delegate) {
    if (!manager.localUser() || !LKUser::isValidEmailAddress(email))
        return nullptr;
    auto action = make<LKActionChangeUserEmail>(std::move(delegate));
    action->m_email = email;
    auto change = LMUsersHTTPOp::operationWithOpCode(kLMUsersOpChangeEmail);
    change->setInput(LMDictionary{{"email", email}});
    action->addOp(change);
    return action;
}

void LKActionChangeUserEmail::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                           const std::any& result) {
    if (op->kind() == LMOperationKind::HTTP) {
        auto manager = this->manager();
        auto user = manager ? manager->localUser() : nullptr;
        if (!user) {
            reportError(LMActionError("No local user", "the user signed out during the change"));
            return;
        }
        user->setEmail(m_email);
        if (const auto* reply = LMResultAs<nlohmann::json>(result); reply && reply->is_object())
            if (auto rev = reply->find("rev"); rev != reply->end() && rev->is_string())
                user->setRevision(rev->get<std::string>());
        auto store = std::make_shared<LMDBOpPutUser>();
        store->setInput(user);
        addOp(store);
    } else {
        setOutput(result);
    }
}

std::shared_ptr<LMActionGetSplashInfo> LMActionGetSplashInfo::create(std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetSplashInfo>(std::move(delegate));
    action->addOp(std::make_shared<LMHTTPOpGetSplashInfo>());
    return action;
}

std::shared_ptr<LMActionGetSplashData> LMActionGetSplashData::create(const std::string& splashId,
                                                                     const std::string& size,
                                                                     std::weak_ptr<LKActionDelegate> delegate) {
    if (splashId.empty())
        return nullptr;
    auto action = make<LMActionGetSplashData>(std::move(delegate));
    auto op = std::make_shared<LMHTTPOpGetSplashData>();
    op->splashId = splashId;
    op->size = size;
    action->addOp(op);
    return action;
}

std::shared_ptr<LMActionGetHelpLocation> LMActionGetHelpLocation::create(std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetHelpLocation>(std::move(delegate));
    action->addOp(std::make_shared<LMGetHelpLocationHTTPOp>());
    return action;
}

void LMActionGetHelpLocation::operationDidFinishWithResult(const std::shared_ptr<LMOperation>&, const std::any& result) {
    const auto* address = LMResultAs<std::string>(result);
    if (!address || !isHttps(*address)) {
        // A page the kit would open outside the pinned service: not kept, not shown.
        QXLog(0, "Help location refused: %s", address ? address->c_str() : "(none)");
        reportError(LMActionError(kHelpLocationNotSecure, address ? *address : std::string()));
        return;
    }
    LMSettings::setHelpLocation(*address);
    setOutput(*address);
}

void LMActionGetHelpLocation::reportError(const platform::Error& error) {
    if (!isFinished())
        if (auto stored = storedHelpLocation()) {
            LKAction::reportResult(*stored);
            return;
        }
    LMDataAction::reportError(error);
}

std::shared_ptr<LMActionRegisterNimboView> LMActionRegisterNimboView::create(const std::string& nimboId, double time,
                                                                             std::weak_ptr<LKActionDelegate> delegate) {
    if (nimboId.empty())
        return nullptr;
    auto action = make<LMActionRegisterNimboView>(std::move(delegate));
    auto op = std::make_shared<LMDBOpRegisterNimboView>();
    op->nimboId = nimboId;
    op->time = time;
    action->addOp(op);
    return action;
}

std::shared_ptr<LMActionGetFailedAnywheres> LMActionGetFailedAnywheres::actionWithDelegate(
    std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LMActionGetFailedAnywheres>(std::move(delegate));
    action->addOp(LMHTTPOpFetchHappenings::operationFetchHappeningsWithOpCode(kLMFetchHappeningsGetFailedAnywheres));
    return action;
}
