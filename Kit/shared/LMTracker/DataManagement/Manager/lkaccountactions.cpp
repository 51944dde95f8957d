/*
 * Builds the account actions, from sign-in and registration to merging, renaming and logout, as
 * sequences of HTTP, database and tracker operations. The create functions check what can be known
 * beforehand and, where a condition is not met, return null instead of an action. When an
 * operation finishes, its reply is unpacked and often decides the next step, which is added to the
 * running action with that action as its delegate. Password, guest and merge sign-ins all end in
 * the access token login, which stores the user and then makes it the manager's local user.
 * Renaming stands apart: it runs its four operations one by one through its own callbacks.
 */
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"

#include <set>

#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmtrackeroperations.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/url.h"

namespace {

// A key that is missing and a key whose value is null or a number give the same answer, nullopt,
// so a malformed reply reads as an absent token and does not throw.
std::optional<std::string> jsonText(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// The tokens and service URLs of a token reply (command 52).
struct Tokens {
    std::optional<std::string> access;
    std::optional<std::string> refresh;
    LMServiceURLs urls;
};
// The pointer form of any_cast gives null for another type, so a result that is not a JSON object
// yields empty tokens. LKActionLoginWithAccessToken::create then refuses them, which is where the
// callers notice a bad reply.
Tokens tokensFrom(const std::any& result) {
    Tokens tokens;
    if (const auto* reply = std::any_cast<nlohmann::json>(&result); reply && reply->is_object()) {
        tokens.access = jsonText(*reply, "access_token");
        tokens.refresh = jsonText(*reply, "refresh_token");
        // Entries that are not strings are left out. If that drops "api" or "phone", the later
        // check of the service URLs fails.
        auto urls = reply->find("service_urls");
        if (urls != reply->end() && urls->is_object())
            for (const auto& [key, value] : urls->items())
                if (value.is_string())
                    tokens.urls[key] = value.get<std::string>();
    }
    return tokens;
}

// The user and service URLs of a register reply (commands 1 and 54).
std::pair<std::shared_ptr<LKUser>, LMServiceURLs> registeredFrom(const std::any& result) {
    // Each part is filled on its own: a reply without "user" but with "service_urls" gives a null
    // user and the URLs, and a result of another type gives a null user and an empty map.
    std::pair<std::shared_ptr<LKUser>, LMServiceURLs> out;
    if (const auto* reply = std::any_cast<LMDictionary>(&result)) {
        if (auto user = reply->find("user"); user != reply->end())
            if (const auto* u = std::any_cast<std::shared_ptr<LKUser>>(&user->second))
                out.first = *u;
        if (auto urls = reply->find("service_urls"); urls != reply->end())
            if (const auto* u = std::any_cast<LMServiceURLs>(&urls->second))
                out.second = *u;
    }
    return out;
}

template <class A>
std::shared_ptr<A> make(std::weak_ptr<LKActionDelegate> delegate) {
    // The priority is adopted on the finished object, where virtual calls reach the subclass;
    // inside a base constructor they would not.
    auto action = std::make_shared<A>(std::move(delegate));
    action->setAutochainResults(true);
    action->adoptClassPriority();
    return action;
}

template <class A>
std::shared_ptr<LKActionDelegate> asDelegate(const std::shared_ptr<A>& action) {
    // The pointer shares ownership with the action, but the create functions take their delegate
    // as a weak_ptr, so a nested action does not keep its parent alive through it.
    return std::static_pointer_cast<LKActionDelegate>(std::static_pointer_cast<LMActionPlus>(action));
}

} // namespace

// Both "phone" and "api" must be present, and every URL in the map, whatever its key, must have a
// host below the domain. One bad entry rejects the whole map.
bool LKServiceURLsAreAcceptable(const LMServiceURLs& urls, const std::string& domain) {
    if (!urls.count("phone") || !urls.count("api"))
        return false;
    // The leading dot makes the match start at a label boundary. For the domain "test" the suffix
    // is ".test": "api.test" passes, "mytest" ends in "ytest" and fails, and the bare "test" is
    // too short.
    const std::string suffix = "." + domain;
    for (const auto& [key, value] : urls) {
        auto url = platform::URL::URLWithString(value);
        const std::string host = url ? url->host() : std::string();
        // The length is compared first because the subtraction after it is unsigned and would wrap
        // for a short host. A URL that does not parse has an empty host and is rejected here too.
        if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
            QXLog(0, "Cannot login with access token - invalid service URL %s", value.c_str());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LKActionLoginWithAccessToken> LKActionLoginWithAccessToken::create(
    std::weak_ptr<LKActionDelegate> delegate, const std::optional<std::string>& accessToken,
    const std::optional<std::string>& refreshToken, const LMServiceURLs& serviceURLs, bool allowOverwrite) {
    // An absent token and an empty one are treated alike. The actions that nest this login turn
    // the null return into an error for their own delegate.
    if (!accessToken || accessToken->empty()) {
        QXLog(0, "Cannot login with access token - no token");
        return nullptr;
    }
    // The URLs may come straight from a reply, so they are held against the configured domain
    // before any operation is built with them.
    if (!LKServiceURLsAreAcceptable(serviceURLs, LKDataManager::serviceConfiguration().domain)) {
        QXLog(0, "Cannot login with access token - insufficient service URLs");
        return nullptr;
    }
    auto action = make<LKActionLoginWithAccessToken>(std::move(delegate));
    // The values are stored as std::any, whose reader must name the exact type. The token is
    // therefore dereferenced, so that a std::string goes in and not an optional; the refresh token
    // is handled the same way and its key is left out when there is none.
    LMDictionary input{{"access_token", *accessToken},
                       {"service_urls", serviceURLs},
                       {"allow_overwrite", allowOverwrite}};
    if (refreshToken)
        input["refresh_token"] = *refreshToken;
    auto login = LMUsersHTTPOp::operationWithOpCode(kLMUsersOpLoginWithAccessToken);
    login->setInput(std::move(input));
    // The order matters: the login request has to deliver the user before the database operation
    // can store it. The latter gets no input here and depends on the chaining switched on in make.
    action->addOp(login);
    action->addOp(std::make_shared<LMDBOpPutUser>());
    return action;
}

void LKActionLoginWithAccessToken::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                                const std::any& result) {
    LKAccountAction::operationDidFinishWithResult(op, result);
    // Both operations report here, but only the database result changes the local user, so the
    // manager does not take on a user whose write has not finished.
    if (op && op->kind() == LMOperationKind::Database) {
        const auto* user = std::any_cast<std::shared_ptr<LKUser>>(&result);
        if (auto manager = this->manager(); manager && user && *user)
            manager->setLocalUser(*user);
        // The delegate gets the sanitized user, not the one given to the manager. Without a user
        // the output holds a null pointer and is not an empty any.
        setOutput(user && *user ? LKUser::sanitizedUserWithUser(*user) : nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LKActionLoginUser> LKActionLoginUser::create(const LKDataManager& manager,
                                                             std::weak_ptr<LKActionDelegate> delegate,
                                                             const std::string& userName, const std::string& password,
                                                             const std::optional<LMServiceURLs>& serviceURLs) {
    // With a registered user present, only that same name may sign in again; for another account
    // there is LMActionLoginAndMerge, which requires a registered user. With none, any name is
    // accepted.
    if (auto registered = manager.registeredUser(); registered && registered->userName() != userName)
        return nullptr;
    auto action = make<LKActionLoginUser>(std::move(delegate));
    auto token = std::make_shared<LMHTTPOpGetAccessToken>();
    token->userName = userName;
    token->password = password;
    token->serviceURLs = serviceURLs;
    action->addOp(token);
    return action;
}

void LKActionLoginUser::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) {
    LKAccountAction::operationDidFinishWithResult(op, result);
    Tokens tokens = tokensFrom(result);
    // This action becomes the delegate of the nested login, and the final false is
    // allow_overwrite, which only the merge sets to true.
    auto login = LKActionLoginWithAccessToken::create(std::static_pointer_cast<LKActionDelegate>(
                                                          std::static_pointer_cast<LMActionPlus>(shared_from_this())),
                                                      tokens.access, tokens.refresh, tokens.urls, false);
    // Null means that the reply had no access token or that its service URLs were not acceptable.
    if (!login) {
        reportError(platform::Error{className(), 0, {{"description", "the token reply cannot sign in"}}});
        return;
    }
    addAction(login);
}

// ---------------------------------------------------------------------------------------------------------------

namespace {
// The account's registration request: the user name doubles as the display name; the current place goes along.
std::shared_ptr<LMRegisterUserHTTPOp> registrationOp(const std::string& userName, const std::string& password,
                                                     const std::optional<std::string>& email) {
    auto registration = std::make_shared<LMRegisterUserHTTPOp>();
    registration->userName = userName;
    registration->password = password;
    registration->displayName = userName;
    registration->email = email;
    registration->location = LMLocationManager::sharedManager().location();
    return registration;
}
} // namespace

std::shared_ptr<LKActionRegisterUser> LKActionRegisterUser::create(const LKDataManager& manager,
                                                                   std::weak_ptr<LKActionDelegate> delegate,
                                                                   const std::string& userName,
                                                                   const std::string& password,
                                                                   const std::optional<std::string>& email) {
    // Registration is for a device without a local user; LMActionRegisterAndMerge makes the
    // opposite demand, so for a given name and password at most one of the two can be created.
    if (userName.empty() || password.empty() || manager.localUser())
        return nullptr;
    auto action = make<LKActionRegisterUser>(std::move(delegate));
    // Kept beyond the request because the sign-in that follows a successful registration needs the
    // same name and password.
    action->m_userName = userName;
    action->m_password = password;
    action->addOp(registrationOp(userName, password, email));
    return action;
}

void LKActionRegisterUser::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                        const std::any& result) {
    LKAccountAction::operationDidFinishWithResult(op, result);
    auto manager = this->manager();
    auto [user, urls] = registeredFrom(result);
    // The login stays null if the manager has gone away or if a user registered under another name
    // has appeared meanwhile. Of the reply only the service URLs are used; the user is fetched by
    // the login.
    auto login = manager ? LKActionLoginUser::create(*manager,
                                                     std::static_pointer_cast<LKActionDelegate>(
                                                         std::static_pointer_cast<LMActionPlus>(shared_from_this())),
                                                     m_userName, m_password, urls)
                         : nullptr;
    // The token operation has its own copy by now, so the password is dropped here, ahead of the
    // error return, and does not outlive either outcome. Clearing it any earlier would send an
    // empty password.
    m_password.clear();
    if (!login) {
        reportError(platform::Error{className(), 0, {{"description", "the new account cannot sign in"}}});
        return;
    }
    addAction(login);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionRegisterGuest> LMActionRegisterGuest::create(const LKDataManager& manager,
                                                                     std::weak_ptr<LKActionDelegate> delegate,
                                                                     const std::optional<std::string>& userName) {
    if (manager.localUser())
        return nullptr;
    auto action = make<LMActionRegisterGuest>(std::move(delegate));
    // The guest's name is optional; without one the operation is queued with no input at all.
    auto guest = LMUsersHTTPOp::operationWithOpCode(kLMUsersOpRegisterGuest);
    if (userName)
        guest->setInput(*userName);
    action->addOp(guest);
    // Added without a name or URLs, which are known only from the guest registration's reply;
    // operationDidFinishWithResult fills them in before this operation's turn.
    action->addOp(std::make_shared<LMHTTPOpGetAccessToken>());
    return action;
}

void LMActionRegisterGuest::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                         const std::any& result) {
    // Both operations finish here. The token reply is the second one and leads to the login;
    // anything else is taken as the reply of the guest registration and falls through to the code
    // below.
    if (auto token = std::dynamic_pointer_cast<LMHTTPOpGetAccessToken>(op)) {
        Tokens tokens = tokensFrom(result);
        auto login = LKActionLoginWithAccessToken::create(
            std::static_pointer_cast<LKActionDelegate>(std::static_pointer_cast<LMActionPlus>(shared_from_this())),
            tokens.access, tokens.refresh, tokens.urls, false);
        if (!login) {
            reportError(platform::Error{className(), 0, {{"description", "the guest's tokens cannot sign in"}}});
            return;
        }
        addAction(login);
        return;
    }
    // The guest's name and service URLs go to the token request; no password.
    auto [user, urls] = registeredFrom(result);
    // The token operation is still waiting at this point, so its fields can be changed. If the
    // next step is not a token operation, the cast gives null and nothing is handed on.
    if (auto next = std::dynamic_pointer_cast<LMHTTPOpGetAccessToken>(nextOpOrAction().op)) {
        if (user)
            next->userName = user->userName();
        // Set even if the reply named no URLs, in which case it is an empty map.
        next->serviceURLs = urls;
    }
}

int LMActionRegisterGuest::defaultPriority() const {
    return LMGlobalOptions::sharedOptions().onlyGuestAccounts() ? 4 : 0;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionGetCurrentUser> LMActionGetCurrentUser::create(std::weak_ptr<LKActionDelegate> delegate) {
    // The request speaks for the signed-in account, so without a stored token there is nothing to
    // ask for and no action is made.
    if (!LMCredentialStorage::accessToken()) {
        QXLog(0, "Cannot get current user - no access token");
        return nullptr;
    }
    auto action = make<LMActionGetCurrentUser>(std::move(delegate));
    // Fetch first, then store: the database operation has no input of its own and takes the
    // fetched user through chaining.
    action->addOp(LMUsersHTTPOp::operationWithOpCode(kLMUsersOpGetCurrentUser));
    action->addOp(std::make_shared<LMDBOpPutUser>());
    return action;
}

// The manager is updated here and not after a single operation, so both the fetch and the database
// write are done by then. It comes before the base call, so a delegate that looks at the manager
// on success already finds the new user.
void LMActionGetCurrentUser::reportResult() {
    const auto* user = std::any_cast<std::shared_ptr<LKUser>>(&output());
    if (auto manager = this->manager(); manager && user && *user)
        manager->setLocalUser(*user);
    LKAccountAction::reportResult();
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionUpgradeUser> LMActionUpgradeUser::create(const LKDataManager& manager,
                                                                 std::weak_ptr<LKActionDelegate> delegate,
                                                                 const std::string& userName,
                                                                 const std::string& password,
                                                                 const std::optional<std::string>& email) {
    // Any other login state is refused, including a device where nobody is signed in and one with
    // a registered account.
    if (manager.loginState() != kLKLoginStateGuest) {
        QXLog(0, "Cannot upgrade - need to be logged in as a guest user");
        return nullptr;
    }
    auto action = make<LMActionUpgradeUser>(std::move(delegate));
    LMDictionary input{{"username", userName}, {"password", password}};
    if (email)
        input["email"] = *email;
    auto upgrade = LMUsersHTTPOp::operationWithOpCode(kLMUsersOpUpgradeUser);
    upgrade->setInput(std::move(input));
    action->addOp(upgrade);
    return action;
}

void LMActionUpgradeUser::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                       const std::any& result) {
    LKAccountAction::operationDidFinishWithResult(op, result);
    // The upgraded user is fetched anew from the service and not pieced together from the input,
    // so name and type come from the account itself. Null here means that the stored access token
    // is missing.
    auto current = LMActionGetCurrentUser::create(
        std::static_pointer_cast<LKActionDelegate>(std::static_pointer_cast<LMActionPlus>(shared_from_this())));
    if (!current) {
        reportError(platform::Error{className(), 0, {{"description", "no access token after the upgrade"}}});
        return;
    }
    addAction(current);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionLoginAndMerge> LMActionLoginAndMerge::create(const LKDataManager& manager,
                                                                     std::weak_ptr<LKActionDelegate> delegate,
                                                                     const std::string& userName,
                                                                     const std::string& password,
                                                                     const std::optional<LMServiceURLs>& serviceURLs) {
    // A merge needs an account to take content from, so a registered user must exist before
    // another one signs in.
    if (!manager.registeredUser()) {
        QXLog(0, "Cannot login and merge - no registered user");
        return nullptr;
    }
    auto action = make<LMActionLoginAndMerge>(std::move(delegate));
    auto token = std::make_shared<LMHTTPOpGetAccessToken>();
    token->userName = userName;
    token->password = password;
    token->serviceURLs = serviceURLs;
    // The token request must come first: its reply supplies the credentials the import is sent
    // with.
    action->addOp(token);
    // Authorized by the named account's token, naming the stored (current) token as the source of the content.
    action->addOp(LMUsersHTTPOp::operationWithOpCode(kLMUsersOpImportData));
    return action;
}

void LMActionLoginAndMerge::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                         const std::any& result) {
    LKAccountAction::operationDidFinishWithResult(op, result);
    // The import finishes here as well, and needs no further step.
    if (!std::dynamic_pointer_cast<LMHTTPOpGetAccessToken>(op))
        return;
    Tokens tokens = tokensFrom(result);
    // The true lets the login replace the account already present, which this action always starts
    // with.
    auto login = LKActionLoginWithAccessToken::create(asDelegate(shared_from_this()), tokens.access, tokens.refresh,
                                                      tokens.urls, true);
    // Taken from the queue so that the import can be given its input while it is still waiting to
    // run.
    auto import = nextOpOrAction().op;
    // A non-null login also proves that the access token is there, which is what permits
    // dereferencing it for the import's input below.
    if (!login || !import) {
        reportError(platform::Error{className(), 0, {{"description", "the token reply cannot sign in"}}});
        return;
    }
    import->setInput(LMDictionary{{"access_token", *tokens.access}, {"service_urls", tokens.urls}});
    // The import has to run before this login, since it names the stored token as the source of
    // the content and the login brings in a new one.
    addAction(login);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMActionRegisterAndMerge> LMActionRegisterAndMerge::create(const LKDataManager& manager,
                                                                           std::weak_ptr<LKActionDelegate> delegate,
                                                                           const std::string& userName,
                                                                           const std::string& password,
                                                                           const std::optional<std::string>& email) {
    // Needs a local user, as there would otherwise be nothing to merge into the new account.
    if (userName.empty() || password.empty() || !manager.localUser())
        return nullptr;
    auto action = make<LMActionRegisterAndMerge>(std::move(delegate));
    action->m_userName = userName;
    action->m_password = password;
    action->addOp(registrationOp(userName, password, email));
    return action;
}

void LMActionRegisterAndMerge::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op,
                                                            const std::any& result) {
    LKAccountAction::operationDidFinishWithResult(op, result);
    auto manager = this->manager();
    auto [user, urls] = registeredFrom(result);
    // The merge asks for its own token with the name and password just registered, directed by the
    // URLs from the registration reply. It is null without a manager or when
    // LMActionLoginAndMerge::create refuses.
    auto merge = manager ? LMActionLoginAndMerge::create(*manager, asDelegate(shared_from_this()), m_userName,
                                                         m_password, urls)
                         : nullptr;
    // As in LKActionRegisterUser, the copy is made before the clearing, and the clearing precedes
    // the error return.
    m_password.clear();
    if (!merge) {
        reportError(platform::Error{className(), 0, {{"description", "the new account cannot sign in"}}});
        return;
    }
    addAction(merge);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LKActionChangeUserPassword> LKActionChangeUserPassword::create(std::weak_ptr<LKActionDelegate> delegate,
                                                                               const std::string& oldPassword,
                                                                               const std::string& newPassword) {
    auto action = make<LKActionChangeUserPassword>(std::move(delegate));
    auto change = LMUsersHTTPOp::operationWithOpCode(kLMUsersOpChangePassword);
    // Both passwords go straight into the operation's input. The action keeps neither, because no
    // later step needs them.
    change->setInput(LMDictionary{{"oldPassword", oldPassword}, {"newPassword", newPassword}});
    action->addOp(change);
    return action;
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LKActionLogoutUser> LKActionLogoutUser::create(std::weak_ptr<LKActionDelegate> delegate) {
    auto action = make<LKActionLogoutUser>(std::move(delegate));
    // The service is told first, and the two reads stand ahead of the database logout so that they
    // list the nimbos as they were before it.
    action->addOp(std::make_shared<LMHTTPOpLogoutUser>());
    // The two reads are operations of the same type, so their pointers are kept to tell their
    // results apart later.
    action->m_nonSuper = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsNonSuper);
    action->addOp(action->m_nonSuper);
    // The triggers super nimbos use stay in the tracker.
    action->m_super = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsSuper);
    action->addOp(action->m_super);
    action->addOp(std::make_shared<LMDBOpLogoutUser>());
    action->addOp(LMDBOpPutHappenings::operationPutHappeningsWithOpCode(kLMDBPutHappeningsRemoveAllViews));
    return action;
}

std::shared_ptr<LKActionLogoutUser> LKActionLogoutUser::create(const LKDataManager& manager,
                                                               std::weak_ptr<LKActionDelegate> delegate) {
    // Refuses when nobody is signed in; the overload it forwards to makes no such check.
    if (!manager.localUser())
        return nullptr;
    return create(std::move(delegate));
}

void LKActionLogoutUser::operationDidFinishWithResult(const std::shared_ptr<LMOperation>& op, const std::any& result) {
    // Relies on the non-super read finishing before the super one, as queued: the second branch
    // needs m_leaving to be filled. If it is empty, no tracker operation is added.
    if (op == m_nonSuper) {
        if (const auto* nimbos = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&result))
            m_leaving = *nimbos;
    } else if (op == m_super && !m_leaving.empty()) {
        // Example: A and B leave with trigger t1, C leaves with t2, and a super nimbo also uses
        // t2. All three nimbos are removed from the tracker, but of the triggers only t1, and that
        // once.
        std::set<std::string> kept;
        if (const auto* nimbos = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&result))
            for (const auto& nimbo : *nimbos)
                if (nimbo && nimbo->triggerId)
                    kept.insert(*nimbo->triggerId);
        LMTrackerPutNimboInput removal;
        std::set<std::string> triggers;
        for (const auto& nimbo : m_leaving) {
            // Without a uuid the tracker could not be told which nimbo to remove, so such an entry
            // is passed over together with its trigger.
            if (!nimbo || !nimbo->uuid)
                continue;
            removal.deletedNimbos.push_back(*nimbo->uuid);
            // insert(...).second is true only for the first nimbo with a given trigger, which
            // keeps shared triggers from being listed twice.
            if (nimbo->triggerId && !kept.count(*nimbo->triggerId) && triggers.insert(*nimbo->triggerId).second)
                removal.deletedTriggers.push_back(*nimbo->triggerId);
        }
        auto tracker = std::make_shared<LMTrackerOpPutNimbo>();
        tracker->setInput(removal);
        addOp(tracker); // after the database steps: queued last
    }
}

// Failure of the service request is tolerated, so that signing out on the device does not depend
// on a connection. Database and tracker steps do not get this allowance.
bool LKActionLogoutUser::operationIsAllowedToFail(const std::shared_ptr<LMOperation>& op) {
    return op && op->kind() == LMOperationKind::HTTP;
}

// The manager finishes its part before the delegate hears of the success, so the delegate does not
// meet a half-finished logout.
void LKActionLogoutUser::reportResult() {
    if (auto manager = this->manager())
        manager->finishLogout();
    LKAccountAction::reportResult();
}

// Likewise on failure: the manager is told first, then the delegate.
void LKActionLogoutUser::reportError(const platform::Error& error) {
    if (auto manager = this->manager())
        manager->logoutFailed();
    LKAccountAction::reportError(error);
}

// ---------------------------------------------------------------------------------------------------------------

std::shared_ptr<LMChangeUserNameAction> LMChangeUserNameAction::create(std::weak_ptr<LKActionDelegate> delegate,
                                                                       const std::string& userName) {
    // Not built with make: this class derives from LKAction directly, queues no operations up
    // front and passes each input on by hand.
    auto action = std::make_shared<LMChangeUserNameAction>(std::move(delegate));
    action->m_userName = userName;
    return action;
}

LMChangeUserNameAction::LMChangeUserNameAction(std::weak_ptr<LKActionDelegate> delegate)
    : LKAction(std::move(delegate)) {
    // Virtual calls made in a constructor stop at the class being built, so a subclass with its
    // own priority would have to adopt it itself.
    adoptDefaultPriority();
}

// Cancels whatever step is still pending. The qualified name spells out that the version of this
// class runs, as virtual dispatch in a destructor goes no deeper anyway.
LMChangeUserNameAction::~LMChangeUserNameAction() { LMChangeUserNameAction::cleanup(); }

// Queues one step and has its result delivered to the selector on the run loop of the calling
// thread. It uses shared_from_this, so the action must be owned by a shared_ptr and this cannot be
// called from the constructor or destructor.
template <class M>
void LMChangeUserNameAction::perform(const std::shared_ptr<LMOperation>& op, M selector, LMOperationRoute route) {
    if (auto host = dataManager())
        host->performOperationTargetTargetThreadSelector(
            op, std::static_pointer_cast<LMChangeUserNameAction>(shared_from_this()), platform::RunLoop::current(),
            selector, route);
}

// The user's nimbos are read before anything is renamed, though the list is used only by the last
// step; a failed read therefore ends the action with the old name still in place.
void LMChangeUserNameAction::start() {
    m_getMyAnywheresDbOp = LMDBOpGetHappenings::operationGetHappeningsWithOpCode(kLMDBGetHappeningsMyAnywheres);
    perform(m_getMyAnywheresDbOp, &LMChangeUserNameAction::getMyAnywheresFinishedWithResult, LMOperationRoute::Database);
}

void LMChangeUserNameAction::getMyAnywheresFinishedWithResult(std::any output) {
    // Each callback first lets go of its finished operation, so that a later cleanup does not
    // cancel it, and only then looks for an error.
    m_getMyAnywheresDbOp.reset();
    if (const auto* error = LMErrorFrom(output))
        return reportError(*error);
    // A result of another type is not an error; the list just stays empty and no nimbo is
    // invalidated later.
    if (const auto* nimbos = std::any_cast<std::vector<LKNimboPointer>>(&output))
        m_myAnywheres = *nimbos;
    m_renameUserHttpOp = LMUsersHTTPOp::operationWithOpCode(kLMUsersOpRename);
    m_renameUserHttpOp->setInput(LMDictionary{{"username", m_userName}});
    // Of the four operations only this request is given the action's priority.
    m_renameUserHttpOp->setQueuePriority(priority());
    perform(m_renameUserHttpOp, &LMChangeUserNameAction::renameUserFinishedWithResult, LMOperationRoute::HTTP);
}

void LMChangeUserNameAction::renameUserFinishedWithResult(std::any output) {
    m_renameUserHttpOp.reset();
    if (const auto* error = LMErrorFrom(output))
        return reportError(*error);
    // The local user is looked up only now, since it may have changed or signed out while the
    // request was under way.
    auto manager = this->manager();
    auto local = manager ? manager->localUser() : nullptr;
    if (!local)
        return reportError(platform::Error{className(), 0, {{"description", "there is no local user to rename"}}});
    // A renamed copy: the local user changes only once the new name is stored.
    m_user = std::make_shared<LKUser>(*local);
    m_user->setUserName(m_userName);
    // The display name follows the user name, as it does at registration.
    m_user->setDisplayName(m_userName);
    m_user->setLocalType(kLKUserRegistered);
    m_registerUserDbOp = std::make_shared<LMDBOpPutUser>();
    m_registerUserDbOp->setInput(m_user);
    perform(m_registerUserDbOp, &LMChangeUserNameAction::registerUserFinishedWithResult, LMOperationRoute::Database);
}

void LMChangeUserNameAction::registerUserFinishedWithResult(std::any output) {
    m_registerUserDbOp.reset();
    if (const auto* error = LMErrorFrom(output))
        return reportError(*error);
    // Reached only after the write succeeded, so the manager and the database change to the new
    // name together.
    if (auto manager = this->manager())
        manager->setLocalUser(m_user);
    std::vector<std::string> ids;
    for (const auto& nimbo : m_myAnywheres)
        if (nimbo && nimbo->uuid)
            ids.push_back(*nimbo->uuid);
    // Queued even when there are no ids, because its callback is what reports the result of the
    // whole action.
    m_invalidateCachedNimbosTrackerOp = std::make_shared<LMTrackerOpInvalidateCachedNimbos>();
    m_invalidateCachedNimbosTrackerOp->setInput(ids);
    perform(m_invalidateCachedNimbosTrackerOp, &LMChangeUserNameAction::invalidateCachedNimbosFinishedWithResult,
            LMOperationRoute::Tracker);
}

void LMChangeUserNameAction::invalidateCachedNimbosFinishedWithResult(std::any output) {
    m_invalidateCachedNimbosTrackerOp.reset();
    // The rename is done at the service and here; stale cached content is only logged.
    if (const auto* error = LMErrorFrom(output))
        QXLog(0, "Could not invalidate the renamed user's nimbos: %s", error->domain.c_str());
    // Reports success with or without the logged error, so the delegate sees a failure only from
    // the three earlier steps.
    reportResult(m_user);
}

// Works at any stage and more than once: steps not yet begun or already finished are null and
// skipped, and after a first call all four are.
void LMChangeUserNameAction::cleanup() {
    // The casts bring four different pointer types to the common one the list needs; a null
    // pointer stays null through the cast.
    for (const std::shared_ptr<LMOperation>& op :
         {std::static_pointer_cast<LMOperation>(m_getMyAnywheresDbOp), std::static_pointer_cast<LMOperation>(m_renameUserHttpOp),
          std::static_pointer_cast<LMOperation>(m_registerUserDbOp),
          std::static_pointer_cast<LMOperation>(m_invalidateCachedNimbosTrackerOp)})
        if (op)
            op->cancel();
    m_getMyAnywheresDbOp.reset();
    m_renameUserHttpOp.reset();
    m_registerUserDbOp.reset();
    m_invalidateCachedNimbosTrackerOp.reset();
}
