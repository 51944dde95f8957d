/*
 * Runs HTTP calls against the phone, OAuth and matching servers and hands results or errors to a
 * call's delegate on the thread its tuple names. A call goes from startCall to
 * startCallWhenPossible, which may hold it for a sign-in or put endpoint discovery before it, then
 * to startConnectionForCall; connection reports find it again through m_connectionCallMap and lead
 * to finishCall or callDidFailWithError, then endCall. A 401 from a user server leads to a sign-in
 * shared by the waiting calls and a single retry. The recursive m_lock guards the call set and
 * connection map, m_urlLock the base URLs, and a lock in the call its timer. Delayed blocks hold
 * the service weakly, so it must be owned by a shared_ptr.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"

#include <cstdlib>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmurlcache.h"
#include "Kit/shared/QXUtilityFW/qxcodecs.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/application.h"
#include "platform/foundation/files.h"
#include "platform/foundation/runloop.h"

const char* const kLMHTTPServiceErrorDomain = "LMHTTPService Error";
// Marks a sign-in the server refused. callDidFailWithError tests for this domain to decide whether
// a refresh token is thrown away, so other kinds of failure must not use it.
const char* const kLMHTTPServiceAuthenticationErrorDomain = "LMHTTPService Authentication Error";
// Reported when an ordinary call lacks valid credentials: no new sign-in is possible, the sign-in
// was refused, or the retried call got another 401.
const char* const kLMHTTPServiceAuthorizationErrorDomain = "LMHTTPService Authorization Error";
const char* const kLMHTTPServiceTimeoutErrorDomain = "Unable to connect to the Lumora server";
const char* const kLMHTTPServiceLoginConflictErrorDomain = "Cannot log in as a different user without logging out first";

namespace {

// Seconds between two looks at whether a held call may go on; startCallWhenPossible and
// waitForLoginForCall both poll at this pace.
constexpr double kWaitInterval = 0.1;
constexpr double kBodyTimeoutExtra = 60.0;
// A connection's overall deadline, in idle intervals.
constexpr double kCallDeadlineFactor = 10.0;

// Longest silence allowed before the call timer fires. With a timeout of 30 this gives 90 while
// the body is being sent, and 30 again once a response has cleared the sending flag.
double callIdleInterval(LMHTTPServiceCall& call) {
    return call.timeout() + (call.sendingBodyData() ? kBodyTimeoutExtra : 0.0);
}

// Seconds to wait after a 503 on command 61 when the reply has no usable Retry-After value.
constexpr double kDefaultRetryAfter = 120.0;

// Turns a URL that does not parse into an exception, so callers need no null check. During request
// setup startConnectionForCall catches it and fails the call.
platform::URL parseURL(const std::string& text) {
    auto url = platform::URL::URLWithString(text);
    if (!url)
        throw platform::Exception("Unknown URL requested", "Not a URL: " + text);
    return *url;
}

// Shapes an exception as the userInfo of a platform::Error, so a delegate can read its name and
// reason under the "Exception" key.
nlohmann::json exceptionInfo(const platform::Exception& exception) {
    return {{"Exception", {{"name", exception.name()}, {"reason", exception.reason()}}}};
}

} // namespace

// ---------------------------------------------------------------------------------------------------- creation

std::shared_ptr<LMHTTPService> LMHTTPService::serviceWithServerDomain(
    const std::string& domain, std::optional<std::vector<std::uint8_t>> anchorCertificateDER) {
    // Shared ownership is required: with any other owner weak_from_this would be empty, so delayed
    // blocks would do nothing, and shared_from_this would throw.
    return std::make_shared<LMHTTPService>(domain, std::move(anchorCertificateDER));
}

// Throws if the domain does not give a valid discovery URL. The domain is stored before the body
// runs because loadServiceURLs checks and builds URLs with it.
LMHTTPService::LMHTTPService(const std::string& domain, std::optional<std::vector<std::uint8_t>> anchorCertificateDER)
    : m_serverDomain(domain), m_discoveryEndpoint(parseURL("https://oauth." + domain + "/discovery")) {
    loadServiceURLs();
    // atof reads the leading number, so "6.1.3" becomes 6.1 and takes the first mask, while "10.2"
    // becomes 10.2 and takes the second; a text comparison would order these wrongly. The flags
    // and versions are set on the class, so they apply to other services in the process too.
    LMMutableURLRequest::setCapabilityFlags(std::atof(platform::Device::systemVersion().c_str()) < 7.0 ? 0x67FFFDF3
                                                                                                       : 0x77FFFDF3);
    LMMutableURLRequest::setTrainingVersion("5");
    LMMutableURLRequest::setModelLGFVersion("4");
    LMMutableURLRequest::setAudioTrainingVersion("1");
    // The same object is kept in m_urlCache and installed as the process-wide cache, because
    // setupRequestForCall and finishCall also speak to it directly.
    m_urlCache = std::make_shared<LMURLCache>(4194304, 20971520, "webcache");
    platform::URLCache::setSharedURLCache(m_urlCache);
    // Without a certificate m_pinnedCertificate stays null, and authentication challenges get the
    // platform's default handling.
    if (anchorCertificateDER)
        m_pinnedCertificate = platform::Certificate::createWithData(*anchorCertificateDER);
}

// Empties the shared containers under the lock and then winds down calls and connections from
// local copies, with the lock free. Delegates are not told about calls that end this way.
LMHTTPService::~LMHTTPService() {
    std::vector<std::shared_ptr<LMHTTPServiceCall>> calls;
    std::vector<std::shared_ptr<platform::URLConnection>> connections;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        calls.assign(m_allCalls.begin(), m_allCalls.end());
        for (auto& [key, running] : m_connectionCallMap)
            connections.push_back(running.connection);
        m_allCalls.clear();
        m_connectionCallMap.clear();
    }
    for (auto& call : calls) {
        // The flags come first so that a block still waiting in a run loop, which holds the call
        // strongly, sees it as cancelled.
        call->setCancelled(true);
        call->setOngoing(false);
        std::lock_guard<std::mutex> timerLock(call->timerLock());
        if (call->callTimer()) {
            call->callTimer()->invalidate();
            call->callTimer().reset();
        }
    }
    for (auto& connection : connections)
        connection->cancel();
    // Another service may have installed its own cache since; the shared cache is removed only if
    // it is still this one.
    if (platform::URLCache::sharedURLCache() == m_urlCache)
        LMURLCache::unsetSharedCache();
}

std::optional<std::vector<std::uint8_t>> LMHTTPService::anchorCertificateFromResourceFolder(const std::string& folder) {
    // The bytes are meant for the constructor's second parameter, where an empty optional leaves
    // the service without a pinned anchor.
    return platform::readFile(folder + "/NimboOpsCA.der");
}

// Returns a copy under the lock, since a finished sign-in can replace the URLs from another
// thread. The dereference relies on loadServiceURLs having filled all three in the constructor.
platform::URL LMHTTPService::phoneServer() const {
    std::lock_guard<std::mutex> lock(m_urlLock);
    return *m_phoneServer;
}
platform::URL LMHTTPService::authServer() const {
    std::lock_guard<std::mutex> lock(m_urlLock);
    return *m_authServer;
}
platform::URL LMHTTPService::matchingServer() const {
    std::lock_guard<std::mutex> lock(m_urlLock);
    return *m_matchingServer;
}

// Accepts https hosts strictly below the service's domain. For "example.com", "phone.example.com"
// passes, while "example.com" is too short and "badexample.com" fails because the suffix starts
// with the dot.
bool LMHTTPService::isAcceptableServiceURL(const std::string& text) const {
    auto url = platform::URL::URLWithString(text);
    if (!url || url->scheme() != "https")
        return false;
    const std::string suffix = "." + m_serverDomain;
    const std::string& host = url->host();
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One bad entry rejects the whole set, even under a key that URLForCall does not look up; an empty
// set passes.
bool LMHTTPService::areAcceptableServiceURLs(const LMServiceURLs& urls) const {
    for (const auto& [key, value] : urls)
        if (!isAcceptableServiceURL(value))
            return false;
    return true;
}

// Runs in the constructor and again after a sign-in reply has been handled, so the base URLs
// follow what the credential storage holds. Each server falls back on its own to a host built from
// the domain.
void LMHTTPService::loadServiceURLs() {
    auto stored = LMCredentialStorage::serviceURLs();
    auto pick = [&](const char* key, const char* prefix) {
        if (stored) {
            auto it = stored->find(key);
            // Stored URLs were checked when they came; one that fails now (an edited file) is not used.
            if (it != stored->end() && isAcceptableServiceURL(it->second))
                return parseURL(it->second);
        }
        return parseURL(std::string("https://") + prefix + "." + m_serverDomain);
    };
    // The stored key and the host prefix differ for the third server: "match" in the storage,
    // "matching" in the default host. All three are parsed before the lock is taken, so an
    // exception leaves the old URLs in place.
    auto phone = pick("phone", "phone"), oauth = pick("oauth", "oauth"), match = pick("match", "matching");
    std::lock_guard<std::mutex> lock(m_urlLock);
    m_phoneServer = phone;
    m_authServer = oauth;
    m_matchingServer = match;
}

std::shared_ptr<LKUser> LMHTTPService::localUser() const {
    auto manager = dataManager();
    return manager ? manager->localUser() : nullptr;
}

int LMHTTPService::loginState() const {
    auto manager = dataManager();
    // With no data manager the state counts as "no user", which lets startCallWhenPossible skip
    // its sign-in step.
    return manager ? manager->loginState() : kLKLoginStateNoUser;
}

std::vector<std::shared_ptr<LMHTTPServiceCall>> LMHTTPService::allCalls() const {
    // Hands out a snapshot, so cancelAllCalls can loop over it while endCall erases from
    // m_allCalls.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return std::vector<std::shared_ptr<LMHTTPServiceCall>>(m_allCalls.begin(), m_allCalls.end());
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::newCall(int command, Tuple tuple) {
    return LMHTTPServiceCall::callWithCommandDelegateTuple(command, std::move(tuple));
}

// ---------------------------------------------------------------------------------------------------- URLs, requests

platform::URL LMHTTPService::URLForCall(const LMHTTPServiceCall& call) const {
    // An explicit URL is used as it stands: server, service URLs, action and query parameters play
    // no part in it. The discovery call works this way.
    if (call.explicitURL())
        return *call.explicitURL();
    std::optional<platform::URL> base;
    const char* key = nullptr;
    switch (call.server()) {
    case kLMHTTPServerPhone:
        base = phoneServer(), key = "phone";
        break;
    case kLMHTTPServerOAuth:
        base = authServer(), key = "oauth";
        break;
    case kLMHTTPServerMatching:
        base = matchingServer(), key = "match";
        break;
    default:
        throw platform::Exception("Unknown URL requested", "The call has no server and no URL");
    }
    // URLs given to the call itself take precedence over the service's own; a key missing from
    // them keeps the service's base. startConnectionForCall has checked them before the request is
    // built.
    if (call.serviceURLs())
        if (auto it = call.serviceURLs()->find(key); it != call.serviceURLs()->end())
            base = parseURL(it->second);
    if (!call.action())
        throw platform::Exception("Unknown URL requested", "The call has no path");
    std::string relative = *call.action();
    // GET and HEAD carry their parameters in the URL. For other methods setupRequestForCall hands
    // them to the request builder instead.
    if (call.method() == kLMHTTPMethodGet || call.method() == kLMHTTPMethodHead)
        relative = LMMutableURLRequest::appendQueryParametersToURLString(call.queryParams(), relative);
    auto url = platform::URL::URLWithStringRelativeToURL(relative, &*base);
    if (!url)
        throw platform::Exception("Unknown URL requested", "The path does not resolve: " + *call.action());
    return *url;
}

// Tells whether the stored user token may go with the call. The host is compared with the
// service's own phone and matching servers, so a call sent to other hosts through its own service
// URLs does not get the stored token.
bool LMHTTPService::shouldUseUserCredentialsForCall(const LMHTTPServiceCall& call) const {
    if (call.command() == 1)
        return false;
    const std::string host = call.request() ? call.request()->URL().host() : URLForCall(call).host();
    return host == phoneServer().host() || host == matchingServer().host();
}

// Builds the request in order: method and body, content limit, credentials, cache policy. It runs
// under m_lock from startConnectionForCall, which turns platform exceptions thrown here into a
// failed call.
void LMHTTPService::setupRequestForCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    const platform::URL url = URLForCall(*call);
    std::optional<platform::URLRequest> request;
    if (call->method() == kLMHTTPMethodGet || call->method() == kLMHTTPMethodHead) {
        request = LMMutableURLRequest::requestWithURL(url);
        if (call->method() == kLMHTTPMethodHead)
            request->setHTTPMethod("HEAD");
    } else if (call->command() == 61) {
        // Command 61 sends at most one file, the first; without files the builder gets a null
        // pointer.
        const LMHTTPFilePart* file = call->files() && !call->files()->empty() ? &call->files()->front() : nullptr;
        request = LMMutableURLRequest::postMatchRequestWithURLQueryParamsFile(url, call->queryParams(), file);
    } else {
        request = LMMutableURLRequest::postRequestWithURLQueryParamsFiles(url, call->queryParams(), call->files());
        // Compression applies to this branch alone, so gzipRequest has no effect on GET, HEAD or
        // command 61.
        if (call->gzipRequest())
            LMMutableURLRequest::gzip(*request);
    }
    // The listed commands replace the content length limit that the request came with; the others
    // keep it.
    switch (call->command()) {
    case 24:
        request->setMaximumContentLength(platform::kDownloadCapMedia);
        break;
    case 16:
    case 29:
    case 38:
    case 39:
        request->setMaximumContentLength(platform::kDownloadCapImage);
        break;
    default:
        break;
    }
    // Stored early because shouldUseUserCredentialsForCall reads the host from the call's request.
    // The call holds its own copy, so the headers added below reach it through the second
    // setRequest at the end.
    call->setRequest(request);

    // A token given to the call wins over the stored one, and the stored one is then not looked
    // up.
    if (call->accessToken()) {
        request->addValueForHTTPHeaderField("Bearer " + *call->accessToken(), "Authorization");
    } else if (shouldUseUserCredentialsForCall(*call)) {
        // With no stored token the request goes out without a bearer header.
        if (auto token = LMCredentialStorage::accessToken())
            request->addValueForHTTPHeaderField("Bearer " + *token, "Authorization");
    }
    // The check comes before both optionals are dereferenced. HTTP Basic encodes "id:password" in
    // base64, so id "app" with password "pw" gives "Basic YXBwOnB3".
    if (call->requiresClientAuthentication() && LMCredentialStorage::hasClientCredentials()) {
        const std::string pair = *LMCredentialStorage::clientID() + ":" + *LMCredentialStorage::clientPassword();
        if (auto encoded = base64EncodedString(QXBytes(pair.begin(), pair.end())))
            request->addValueForHTTPHeaderField("Basic " + *encoded, "Authorization");
    }
    if (LMHTTPServiceCall::commandAllowsCaching(call->command())) {
        request->setCachePolicy(platform::URLRequestCachePolicy::UseProtocolCachePolicy);
        m_urlCache->allowHandleRequest(*request);
        auto tuple = call->delegateTuple();
        auto delegate = tuple ? tuple->delegate() : nullptr;
        // The cast makes no run-time check, so whoever builds a tuple must store an
        // LMHTTPServiceDelegate in it. The delegate is asked directly, on this thread and with
        // m_lock held, so it must not wait for a thread that needs the lock. If it agrees,
        // max-age=0 asks caches not to answer without checking with the server.
        if (delegate &&
            std::static_pointer_cast<LMHTTPServiceDelegate>(delegate)->serviceShouldForceCacheRefreshForCall(*this, call))
            request->addValueForHTTPHeaderField("max-age=0", "Cache-Control");
    }
    call->setRequest(request);
}

// ---------------------------------------------------------------------------------------------------- life cycle

void LMHTTPService::startCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    // A token of its own without matching service URLs is a programming error and stops the
    // process, whatever the state of the call.
    if (call->accessToken() && !call->serviceURLs()) {
        std::fprintf(stderr, "Call %s has an access token specified but no service URLs\n",
                     call->description().c_str());
        std::abort();
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (call->cancelled())
        return;
    // The call is marked and registered before it can be held back, so a sign-in call that is
    // itself still waiting already counts in hasCredentialsCallLocked.
    call->setOngoing(true);
    m_allCalls.insert(call);
    startCallWhenPossible(call);
}

// The caller must hold m_lock. Calls that have no connection yet count as well, since startCall
// registers them first.
bool LMHTTPService::hasCredentialsCallLocked() const {
    for (const auto& c : m_allCalls)
        if (c->setsCredentials())
            return true;
    return false;
}

// Decides whether the call signs in first, waits, or connects now. It may run many times for one
// call, so it first checks that the call was not cancelled or ended in between.
void LMHTTPService::startCallWhenPossible(const std::shared_ptr<LMHTTPServiceCall>& call) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (call->cancelled() || !call->ongoing())
        return;
    std::weak_ptr<LMHTTPService> weakSelf = weak_from_this();
    const LMHTTPServer server = call->server();
    const bool userServer = !call->explicitURL() && (server == kLMHTTPServerPhone || server == kLMHTTPServerMatching);
    // Sign-in comes first when a user server is the target, neither the storage nor the call has a
    // token, a user exists, and the call is neither a sign-in nor a command exempt from it.
    if (userServer && !LMCredentialStorage::accessToken() && !call->accessToken() &&
        loginState() != kLKLoginStateNoUser && !call->isSignInCall() &&
        !LMHTTPServiceCall::commandStartsWithoutSignIn(call->command())) {
        // Zero delay moves the sign-in out of this stack: startCall still holds m_lock, and
        // loginForCall waits for the main thread, which may want that lock.
        platform::RunLoop::current()->performAfterDelay(
            0,
            [weakSelf, call] {
                if (auto self = weakSelf.lock())
                    self->loginForCallIfPossible(call);
            },
            call.get());
        return;
    }
    // A sign-in call waits for open connections to end if there is a user; other calls wait for
    // sign-in calls. Example: with two connections open a refresh waits, and new calls are held
    // back because the refresh is already registered, so the map can empty and the refresh can
    // start. A sign-in call is not tested against the call set, where it would find itself and
    // wait forever.
    const bool wait = call->setsCredentials()
                          ? (!m_connectionCallMap.empty() && loginState() != kLKLoginStateNoUser)
                          : hasCredentialsCallLocked();
    if (wait) {
        platform::RunLoop::current()->performAfterDelay(
            kWaitInterval,
            [weakSelf, call] {
                if (auto self = weakSelf.lock())
                    self->startCallWhenPossible(call);
            },
            call.get());
        return;
    }
    // The child has to be added before the connection starts, because startConnectionForCall runs
    // a pending child in place of its parent.
    addDiscoverEndpointsChildCallIfNecessary(call);
    startConnectionForCall(call);
}

// Command 51 is the discovery call, so excluding it prevents endless nesting. Calls that already
// know their URLs skip it too, which includes a retry whose first attempt received them from
// discovery.
bool LMHTTPService::shouldDiscoverEndpointsForCall(const LMHTTPServiceCall& call) const {
    if (call.command() == 51 || call.serviceURLs() || call.explicitURL())
        return false;
    return call.server() == kLMHTTPServerOAuth || call.command() == 1 || !LMCredentialStorage::accessToken();
}

void LMHTTPService::addDiscoverEndpointsChildCallIfNecessary(const std::shared_ptr<LMHTTPServiceCall>& call) {
    if (!shouldDiscoverEndpointsForCall(*call) || !call->children().empty())
        return;
    // The service acts as delegate of its own discovery call, on the run loop that starts the
    // parent, and passes the URLs on in serviceCallDidFinishWithResultUserData.
    auto tuple = QXDelegateTuple::tupleWithOperationThreadDelegateUserData(
        {}, platform::RunLoop::current(), std::static_pointer_cast<LMHTTPServiceDelegate>(shared_from_this()), {});
    call->addChild(discoverEndpointsCallWithDelegateTuple(tuple));
}

// Creates the call without starting it. The explicit URL also exempts it from the sign-in step and
// from the 401 handling, both of which test for one.
std::shared_ptr<LMHTTPServiceCall> LMHTTPService::discoverEndpointsCallWithDelegateTuple(Tuple tuple) {
    auto call = newCall(51, std::move(tuple));
    call->setMethod(kLMHTTPMethodGet);
    call->setExplicitURL(m_discoveryEndpoint);
    return call;
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::discoverEndpointsWithDelegateTuple(Tuple tuple) {
    // Started on its own the call has no parent, so the URLs reach just the caller's delegate.
    auto call = discoverEndpointsCallWithDelegateTuple(std::move(tuple));
    startCall(call);
    return call;
}

// Opens the connection, or that of the first child if there is one. Example: a parent with a
// discovery child starts the child here; when it ends, endCall removes it and calls this again for
// the parent, which now has no children and connects.
void LMHTTPService::startConnectionForCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (call->cancelled())
        return;
    auto children = call->children();
    if (!children.empty()) {
        auto child = children.front();
        // The child does not pass through startCall, so its marking and registration are done
        // here; it also skips the waiting rules, which its parent has already met.
        child->setOngoing(true);
        m_allCalls.insert(child);
        startConnectionForCall(child);
        return;
    }
    // Base URLs that a caller or a discovery reply gave must be the service's own: credentials go there.
    if (call->serviceURLs() && !areAcceptableServiceURLs(*call->serviceURLs())) {
        failAndEndCallLater(call, platform::Error{kLMHTTPServiceErrorDomain, 0,
                                                  {{"description", "A service URL is not https or not in the domain " +
                                                                       m_serverDomain}}});
        return;
    }
    // A missing path or an invalid URL becomes an ordinary call error here, so the exception does
    // not travel up into the run loop.
    try {
        setupRequestForCall(call);
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        failAndEndCallLater(call, platform::Error{kLMHTTPServiceErrorDomain, 0, exceptionInfo(exception)});
        return;
    }
    QXLog(0, "Calling %s", call->request()->description().c_str());
    if (call->setsCredentials())
        (platform::RunLoop::isMainThread() ? m_credentialsOnMain : m_credentialsElsewhere)++;
    // The call timer restarts on every block; the deadline bounds the connection as a whole, here and in the load.
    const bool upload = !call->request()->HTTPBody().empty();
    // With a timeout of 30 this gives 300 seconds without a body and 900 with one. The presence of
    // a body decides, because the sending flag is not set until the first bytes are reported.
    const double deadline = kCallDeadlineFactor * (call->timeout() + (upload ? kBodyTimeoutExtra : 0.0));
    // The deadline is set on a copy for the connection, leaving the call's own request as it was
    // built.
    platform::URLRequest request = *call->request();
    request.setLoadDeadlineInterval(deadline);
    auto connection = platform::URLConnection::connectionWithRequestDelegate(
        request, std::static_pointer_cast<platform::URLConnectionDelegate>(shared_from_this()));
    // The map is keyed by the raw pointer, which stays valid because the entry owns the
    // connection. m_lock is still held, so a report from another thread waits in callForConnection
    // until the entry exists.
    m_connectionCallMap[connection.get()] = Running{connection, call};
    {
        // The deadline must be in place before the timer starts, which shortens its interval by
        // it. The inner scope releases the timer lock first, since startCallTimeoutTimer takes the
        // same non-recursive mutex.
        std::lock_guard<std::mutex> timerLock(call->timerLock());
        call->connectionDeadline() = platform::Clock::currentTime() + deadline;
    }
    startCallTimeoutTimer(call);
}

// Stops the timer and detaches the connection but leaves the call registered, which is what
// loginForCallIfPossible needs before a retry.
void LMHTTPService::endConnectionForCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    endCallTimeoutTimer(call);
    for (auto it = m_connectionCallMap.begin(); it != m_connectionCallMap.end(); ++it)
        if (it->second.call == call) {
            auto connection = it->second.connection;
            // Erased before the cancel, so a report that still arrives finds no call and is
            // dropped. The local copy keeps the connection alive past the erase.
            m_connectionCallMap.erase(it);
            connection->cancel();
            break;
        }
}

// Final step for a call, whether it succeeded, failed or was cancelled. The delegate is not told
// here; callers that owe it a result deliver that first.
void LMHTTPService::endCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Keeps one owner for the whole method, as removeChild and the erase from m_allCalls each drop
    // another.
    auto keep = call;
    QXLog(0, "End call %s", call->description().c_str());
    endConnectionForCall(call);
    if (auto parent = call->parent()) {
        parent->removeChild(call);
        // Resumes a parent that was waiting for this child. After a failure callDidFailWithError
        // has already ended the parent, and after a cancel its cancelled flag is set, so neither
        // case sends it.
        if (!parent->cancelled() && parent->ongoing())
            startConnectionForCall(parent);
    }
    m_allCalls.erase(call);
    call->setOngoing(false);
}

void LMHTTPService::cancelCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Must precede the loop: ending a child would otherwise restart this call through endCall.
    call->setCancelled(true);
    for (const auto& child : call->children())
        cancelCall(child);
    // Calls waiting for this sign-in must not act on an older success. The check stands before
    // endCall because that clears the ongoing flag.
    if (call->setsCredentials() && call->ongoing())
        m_lastSignInResult = kLMSignInFailed;
    endCall(call);
}

void LMHTTPService::cancelAllCalls() {
    for (const auto& call : allCalls())
        cancelCall(call);
}

std::shared_ptr<LMHTTPServiceCall> LMHTTPService::callForConnection(const platform::URLConnection& connection) const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_connectionCallMap.find(&connection);
    // Null means the connection was detached, which is how late reports of ended or cancelled
    // calls are ignored.
    return it == m_connectionCallMap.end() ? nullptr : it->second.call;
}

std::shared_ptr<platform::URLConnection> LMHTTPService::connectionForCall(
    const std::shared_ptr<LMHTTPServiceCall>& call) const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const auto& [key, running] : m_connectionCallMap)
        if (running.call == call)
            return running.connection;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------- time-outs

void LMHTTPService::startCallTimeoutTimer(const std::shared_ptr<LMHTTPServiceCall>& call) {
    // The timer lock may be taken while m_lock is held, as the connection reports do, so code
    // inside it must not ask for m_lock.
    std::lock_guard<std::mutex> lock(call->timerLock());
    if (call->callTimer())
        return;
    double interval = callIdleInterval(*call);
    // Cuts the idle interval to what is left of the deadline: with a timeout of 30 and a deadline
    // of 300, a block arriving after 290 seconds sets 10. Past the deadline it becomes 0 and fires
    // as soon as it can. A value of 0 or less means no deadline is set.
    if (call->connectionDeadline() > 0)
        interval = std::min(interval, std::max(0.0, call->connectionDeadline() - platform::Clock::currentTime()));
    std::weak_ptr<LMHTTPService> weakSelf = weak_from_this();
    // The call owns its timer, so a strong reference in the block would keep both alive in a
    // cycle.
    std::weak_ptr<LMHTTPServiceCall> weakCall = call;
    call->callTimer() = platform::Timer::scheduledTimerWithTimeInterval(interval, false, [weakSelf, weakCall](platform::Timer&) {
        auto self = weakSelf.lock();
        auto c = weakCall.lock();
        if (self && c)
            self->onCallTimeout(c);
    });
}

void LMHTTPService::endCallTimeoutTimer(const std::shared_ptr<LMHTTPServiceCall>& call) {
    std::lock_guard<std::mutex> lock(call->timerLock());
    if (call->callTimer()) {
        call->callTimer()->invalidate();
        call->callTimer().reset();
    }
}

// The timer lock is released between the two steps; the connection reports that call this hold
// m_lock across both.
void LMHTTPService::resetCallTimeoutTimer(const std::shared_ptr<LMHTTPServiceCall>& call) {
    endCallTimeoutTimer(call);
    startCallTimeoutTimer(call);
}

void LMHTTPService::onCallTimeout(const std::shared_ptr<LMHTTPServiceCall>& call) {
    {
        std::lock_guard<std::mutex> lock(call->timerLock());
        // A spent timer left in place would stop startCallTimeoutTimer from scheduling the next
        // one. The lock is freed at once because the failure path below takes it again.
        call->callTimer().reset();
    }
    auto connection = connectionForCall(call);
    // Without a connection the call has ended, or it is waiting for a sign-in, and there is
    // nothing to time out.
    if (!connection || call->cancelled())
        return;
    // The map entry stays, so connectionDidFailWithError can still find the call and treat the
    // time-out like a network failure.
    connection->cancel();
    connectionDidFailWithError(*connection, platform::Error{kLMHTTPServiceTimeoutErrorDomain, 0, nlohmann::json::object()});
}

// ---------------------------------------------------------------------------------------------------- connection events

std::optional<platform::URLRequest> LMHTTPService::connectionWillSendRequestRedirectResponse(
    platform::URLConnection& connection, const platform::URLRequest& request,
    const platform::URLResponse* redirectResponse) {
    auto call = callForConnection(connection);
    // A null redirectResponse also comes out null from the cast, and the platform's proposed
    // request is then returned unchanged.
    auto http = dynamic_cast<const platform::HTTPURLResponse*>(redirectResponse);
    if (call && call->request() && http && (http->statusCode() == 301 || http->statusCode() == 307)) {
        if (auto location = http->valueForHTTPHeaderField("Location")) {
            if (auto url = platform::URL::URLWithStringRelativeToURL(*location, &http->URL())) {
                platform::URLRequest copy = *call->request();
                copy.setURL(*url);
                return copy;
            }
        }
    }
    return request;
}

// Only server trust is taken on, matching the one method that the challenge handler below treats
// itself.
bool LMHTTPService::connectionCanAuthenticateAgainstProtectionSpace(platform::URLConnection&,
                                                                    const platform::URLProtectionSpace& space) {
    return space.authenticationMethod == platform::kURLAuthenticationMethodServerTrust;
}

void LMHTTPService::connectionDidReceiveAuthenticationChallenge(platform::URLConnection&,
                                                                platform::URLAuthenticationChallenge& challenge) {
    if (challenge.protectionSpace().authenticationMethod != platform::kURLAuthenticationMethodServerTrust ||
        !challenge.serverTrust()) {
        challenge.performDefaultHandling();
        return;
    }
    if (!m_pinnedCertificate) {
        challenge.performDefaultHandling();
        return;
    }
    // The pinned anchor alone, and a server it does not vouch for is refused: the system's anchors do not count.
    auto trust = challenge.serverTrust();
    // Setting the anchors and restricting the trust to them must both come before evaluate, which
    // judges by these settings.
    trust->setAnchorCertificates({m_pinnedCertificate});
    trust->setAnchorCertificatesOnly(true);
    platform::TrustResult result = platform::TrustResult::Invalid;
    // A successful evaluation is not enough; its result must also be one of the two accepted
    // values. The result starts as Invalid, so one that is never set refuses the server.
    if (trust->evaluate(result) &&
        (result == platform::TrustResult::Unspecified || result == platform::TrustResult::Proceed))
        challenge.useCredential(platform::URLCredential::credentialForTrust(trust));
    else
        challenge.cancel();
}

// The connection reports on its own thread while the main thread may cancel and end the same call, reading its
// response and data as it does. Each report changes the call under the service's lock; the sign-in a 401 starts
// waits for the main thread, which may itself be waiting for the lock, so it is started only once the lock is free.
void LMHTTPService::connectionDidReceiveResponse(platform::URLConnection& connection,
                                                 const platform::URLResponse& response) {
    // The response belongs to the connection, but the call keeps it, so it is copied. The copy
    // keeps the HTTP type, since status and headers are later reached by a dynamic cast.
    std::shared_ptr<const platform::URLResponse> copy;
    if (auto http = dynamic_cast<const platform::HTTPURLResponse*>(&response))
        copy = std::make_shared<platform::HTTPURLResponse>(*http);
    else
        copy = std::make_shared<platform::URLResponse>(response);
    std::shared_ptr<LMHTTPServiceCall> call;
    bool signInNeeded = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        call = callForConnection(connection);
        if (!call || call->cancelled())
            return;
        // Cleared before the timer restarts, so the extra time for sending a body no longer
        // applies.
        call->setSendingBodyData(false);
        call->setResponse(std::move(copy));
        resetCallTimeoutTimer(call);
        const LMHTTPServer server = call->server();
        const bool userServer = server == kLMHTTPServerPhone || server == kLMHTTPServerMatching;
        // The retry flag prevents a loop: a second 401 is left to run to the end and becomes an
        // authorization error in handleCallError.
        signInNeeded = !call->isRetryDone() && call->command() && !call->isSignInCall() && userServer &&
                       call->statusCode() == 401 && !call->explicitURL();
    }
    if (signInNeeded)
        loginForCallIfPossible(call);
}

void LMHTTPService::connectionDidReceiveData(platform::URLConnection& connection,
                                             const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto call = callForConnection(connection);
    if (!call || call->cancelled())
        return;
    // A block restarts the idle timer, so a slow but steady reply is bounded by the connection's
    // deadline and not by the timeout.
    resetCallTimeoutTimer(call);
    call->receivedData().insert(call->receivedData().end(), data.begin(), data.end());
}

void LMHTTPService::connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(
    platform::URLConnection& connection, std::int64_t, std::int64_t, std::int64_t) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto call = callForConnection(connection);
    if (!call || call->cancelled())
        return;
    // Set before the restart, so the new interval already includes the extra time for the body.
    call->setSendingBodyData(true);
    resetCallTimeoutTimer(call);
}

void LMHTTPService::connectionDidFinishLoading(platform::URLConnection& connection) {
    auto call = callForConnection(connection);
    if (!call || call->cancelled())
        return;
    endCallTimeoutTimer(call);
    // finishCall has to come before endCall: a discovery child hands its URLs to the parent in the
    // first, and the second starts that parent. m_lock is not held here, so delegates on other
    // threads may call back into the service.
    finishCall(call);
    endCall(call);
}

// Also reached from onCallTimeout, so network failures and time-outs share one route. The
// connection must still be in the map for the error to be reported.
void LMHTTPService::connectionDidFailWithError(platform::URLConnection& connection, const platform::Error& error) {
    auto call = callForConnection(connection);
    if (!call || call->cancelled())
        return;
    endCallTimeoutTimer(call);
    callDidFailWithError(call, error);
    endCall(call);
}

// ---------------------------------------------------------------------------------------------------- sign-in

bool LMHTTPService::canReLogin() {
    // Client credentials are needed for either kind of sign-in. A refresh token then suffices;
    // otherwise the user must not be signed out and must be a guest or have a password.
    if (!LMCredentialStorage::hasClientCredentials())
        return false;
    if (LMCredentialStorage::refreshToken())
        return true;
    auto user = localUser();
    return user && !user->signedOut() && (user->guest() || !user->password().empty());
}

// Reached before a call is first sent, when no token exists, and after a 401. Either the call is
// retried after a sign-in or it fails with an authorization error.
void LMHTTPService::loginForCallIfPossible(const std::shared_ptr<LMHTTPServiceCall>& call) {
    QXLog(0, "Login required for call %s", call->description().c_str());
    if (call->cancelled())
        return;
    if (canReLogin()) {
        // The connection must leave the map first. The sign-in call waits until the map is empty,
        // so it would otherwise wait for the very call that needs it.
        endConnectionForCall(call);
        loginForCall(call);
        return;
    }
    QXLog(0, "Unable to re-login - aborting");
    failAndEndCall(call, platform::Error{kLMHTTPServiceAuthorizationErrorDomain, call->statusCode(),
                                         nlohmann::json::object()});
}

void LMHTTPService::loginForCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    if (call->cancelled())
        return;
    // A call that was sent with a token that has since been replaced only needs sending again: another call's
    // sign-in already renewed it.
    std::optional<std::string> sent;
    // The prefix "Bearer " has seven characters, so substr(7) leaves the bare token. Other kinds
    // of authorization count as no token sent.
    if (call->request())
        if (auto authorization = call->request()->valueForHTTPHeaderField("Authorization");
            authorization && authorization->rfind("Bearer ", 0) == 0)
            sent = authorization->substr(7);
    auto stored = LMCredentialStorage::accessToken();
    // If the call was sent with token A and B is now stored, no sign-in is started. With the same
    // token, or with either one missing, a new one is needed.
    if (!(sent && stored && *sent != *stored)) {
        std::weak_ptr<LMHTTPService> weakSelf = weak_from_this();
        // Passing true waits until the main thread has run the block, so a sign-in begun there can
        // be seen by waitForLoginForCall below. The caller must not hold m_lock, as the block
        // takes it.
        platform::performOnMainThread(
            [weakSelf] {
                if (auto self = weakSelf.lock())
                    self->startLoginIfNeeded();
            },
            true);
    }
    waitForLoginForCall(call);
}

void LMHTTPService::startLoginIfNeeded() {
    // Test and start happen under one lock: when two calls get a 401 together, the second finds
    // the first one's sign-in and starts none.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (hasCredentialsCallLocked())
        return;
    if (auto refresh = LMCredentialStorage::refreshToken()) {
        // No delegate is given; the outcome reaches the waiting calls through m_lastSignInResult.
        getAccessTokenWithRefreshTokenSetCredentialsOnFinishDelegateTuple(refresh, true, nullptr);
        return;
    }
    startPasswordGrantIfPossible();
}

void LMHTTPService::startPasswordGrantIfPossible() {
    auto user = localUser();
    if (!user)
        return;
    const std::string password = user->password();
    // A guest may sign in without a password, which is then passed on as nullopt and not as an
    // empty string.
    if (!user->guest() && password.empty())
        return;
    getAccessTokenWithUsernamePasswordServiceURLsSetCredentialsOnFinishDelegateTuple(
        user->userName(), password.empty() ? std::nullopt : std::optional<std::string>(password), std::nullopt, true,
        nullptr);
}

void LMHTTPService::waitForLoginForCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    if (call->cancelled())
        return;
    {
        // The scope frees the lock before the outcome is handled, because the failure branches
        // wait on delegates.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (hasCredentialsCallLocked()) {
            std::weak_ptr<LMHTTPService> weakSelf = weak_from_this();
            platform::RunLoop::current()->performAfterDelay(
                kWaitInterval,
                [weakSelf, call] {
                    if (auto self = weakSelf.lock())
                        self->waitForLoginForCall(call);
                },
                call.get());
            return;
        }
    }
    // Read once no sign-in call is left. A refusal gets the authorization domain and other
    // failures the general one, so a delegate can tell bad credentials from a connection problem.
    // The error code here is the command, not an HTTP status.
    switch (m_lastSignInResult.load()) {
    case kLMSignInSucceeded:
        retryCall(call);
        break;
    case kLMSignInRefused:
        failAndEndCall(call, platform::Error{kLMHTTPServiceAuthorizationErrorDomain, call->command(),
                                             nlohmann::json::object()});
        break;
    default:
        failAndEndCall(call, platform::Error{kLMHTTPServiceErrorDomain, call->command(), nlohmann::json::object()});
        break;
    }
}

// Starts the call afresh through startCall, so the new request picks up the renewed token.
void LMHTTPService::retryCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    if (call->cancelled())
        return;
    // Received data is appended block by block, so the body of the 401 would otherwise stand in
    // front of the new reply.
    call->setReceivedData({});
    call->setResponse(nullptr);
    call->setRequest(std::nullopt);
    call->setIsRetryDone(true);
    startCall(call);
}

// Undoes the state 0 that handleCallError set when the server answered command 61 with a 503.
void LMHTTPService::restartSSMMatching() {
    if (auto manager = dataManager())
        manager->setSsmState(1);
}

// ---------------------------------------------------------------------------------------------------- outcomes

std::optional<platform::Error> LMHTTPService::handleCallError(const std::shared_ptr<LMHTTPServiceCall>& call) {
    // Returning nullopt means the reply counts as no error despite its status.
    const int status = call->statusCode();
    const std::string text = call->responseString().value_or("");
    nlohmann::json reply;
    if (!text.empty()) {
        try {
            reply = JSONFromResponseString(text);
        } catch (const platform::Exception&) {
            // A body that is not JSON is tolerated; the error then has an empty userInfo.
            reply = nullptr;
        }
    }
    std::string description = text;
    if (!text.empty()) {
        // For a body with content, the description is either its error_description text or empty,
        // never the raw body.
        description.clear();
        if (reply.is_object())
            if (auto it = reply.find("error_description"); it != reply.end() && it->is_string())
                description = it->get<std::string>();
    }
    const char* domain;
    // A sign-in answered with 400 counts as refused and costs the refresh token in
    // callDidFailWithError; one answered with 503 is a server problem and leaves it alone.
    if (call->isSignInCall())
        domain = status < 500 ? kLMHTTPServiceAuthenticationErrorDomain : kLMHTTPServiceErrorDomain;
    else
        domain = status == 401 ? kLMHTTPServiceAuthorizationErrorDomain : kLMHTTPServiceErrorDomain;
    // Two replies are accepted as outcomes: command 42 when the item is reported as already
    // "deleted", and command 2 with a 401.
    if ((call->command() == 42 && status == 404 && description == "deleted") || (call->command() == 2 && status == 401))
        return std::nullopt;
    // Pauses matching and schedules its restart; the call itself still fails with the error built
    // below.
    if (call->command() == 61 && status == 503) {
        if (auto manager = dataManager())
            manager->setSsmState(0);
        double delay = kDefaultRetryAfter;
        if (auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(call->response())) {
            for (const auto& [name, value] : http->allHeaderFields())
                if (name == "Retry-After") {
                    // "30" gives 30 seconds and "100000" is cut to 86400, one day. A date or other
                    // text leaves end at the start, and "-5" is negative, so both keep the default
                    // of 120.
                    char* end = nullptr;
                    long seconds = std::strtol(value.c_str(), &end, 10);
                    if (end != value.c_str() && seconds >= 0)
                        delay = static_cast<double>(std::min(seconds, 86400L));
                    break;
                }
        }
        std::weak_ptr<LMHTTPService> weakSelf = weak_from_this();
        platform::RunLoop::main()->performAfterDelay(delay, [weakSelf] {
            if (auto self = weakSelf.lock())
                self->restartSSMMatching();
        });
    }
    QXLog(0, "Call %s failed with error response %s", call->description().c_str(), text.c_str());
    platform::Error error{domain, status, nlohmann::json::object()};
    // A null reply is left out, so userInfo stays an empty object that delegates can search.
    if (!reply.is_null() && !reply.is_discarded())
        error.userInfo = reply;
    return error;
}

void LMHTTPService::finishCall(const std::shared_ptr<LMHTTPServiceCall>& call) {
    Outcome outcome;
    std::optional<platform::Exception> raised;
    try {
        // After a sign-in the base URLs are reloaded before success is recorded, so waiting calls
        // that are retried already use them.
        outcome = resultFromCall(call);
        if (call->setsCredentials())
            loadServiceURLs();
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        // Remembered rather than reported at once, so the cache clean-up below serves exceptions
        // and error replies alike.
        raised = exception;
    } catch (const std::exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        raised = platform::Exception("LMHTTPService Error", exception.what());
    }
    // A reply that was refused must not answer the next request from the cache.
    if ((raised || outcome.error) && LMHTTPServiceCall::commandAllowsCaching(call->command()) && call->request())
        m_urlCache->removeCachedResponseForRequest(*call->request());
    // The call may have been cancelled from another thread while its reply was being read.
    if (call->cancelled())
        return;
    if (raised) {
        callDidFailWithError(call, platform::Error{kLMHTTPServiceErrorDomain, call->statusCode(), exceptionInfo(*raised)});
        return;
    }
    if (outcome.error)
        callDidFailWithError(call, *outcome.error);
    else
        callDidFinishWithResult(call, outcome.result);
}

void LMHTTPService::callDidFinishWithResult(const std::shared_ptr<LMHTTPServiceCall>& call, const std::any& result) {
    if (call->cancelled())
        return;
    // Recorded before the tuple is looked at, because sign-ins the service starts itself have
    // none.
    if (call->setsCredentials())
        m_lastSignInResult = kLMSignInSucceeded;
    auto tuple = call->delegateTuple();
    if (!tuple)
        return;
    auto thread = tuple->thread();
    auto delegate = tuple->delegate();
    if (!thread || !delegate)
        return;
    auto requester = std::static_pointer_cast<LMHTTPServiceDelegate>(delegate);
    auto self = shared_from_this();
    // The block holds the service strongly, so it outlives the delivery, and the tuple for its
    // user data. A std::exception thrown by the delegate is logged and does not reach the run
    // loop.
    thread->perform(
        [self, requester, call, result, tuple] {
            try {
                requester->serviceCallDidFinishWithResultUserData(*self, call, result, tuple->userData());
            } catch (const std::exception& exception) {
                QXContext::handleExceptionException(QX_WHERE, exception);
            }
        },
        true);
}

void LMHTTPService::callDidFailWithError(const std::shared_ptr<LMHTTPServiceCall>& call, const platform::Error& error) {
    if (call->cancelled())
        return;
    if (call->setsCredentials()) {
        if (error.domain == kLMHTTPServiceAuthenticationErrorDomain) {
            const nlohmann::json* grant = call->queryParam("grant_type");
            const bool refreshGrant = call->queryParam("refresh_token") != nullptr;
            // A refused refresh token is useless; dropping it makes the next sign-in fall back to
            // the password.
            if (refreshGrant)
                LMCredentialStorage::invalidateRefreshToken();
            auto user = localUser();
            const bool passwordGrantPossible = user && (user->guest() || !user->password().empty());
            // When a password sign-in can follow, no result is recorded here: that sign-in writes
            // its own, and waiting calls should not see a refusal too early.
            if (refreshGrant && passwordGrantPossible && !(grant && *grant == "password"))
                startPasswordGrantIfPossible();
            else
                m_lastSignInResult = kLMSignInRefused;
        } else {
            // Network trouble and server errors say nothing about the credentials, so the refresh
            // token is kept.
            m_lastSignInResult = kLMSignInFailed;
        }
    }
    if (auto tuple = call->delegateTuple()) {
        auto thread = tuple->thread();
        auto delegate = tuple->delegate();
        if (thread && delegate) {
            auto requester = std::static_pointer_cast<LMHTTPServiceDelegate>(delegate);
            auto self = shared_from_this();
            thread->perform(
                [self, requester, call, error, tuple] {
                    try {
                        requester->serviceCallDidFailWithErrorUserData(*self, call, error, tuple->userData());
                    } catch (const std::exception& exception) {
                        QXContext::handleExceptionException(QX_WHERE, exception);
                    }
                },
                true);
        }
    }
    // A parent cannot go on without its child, so the error passes upward, and a parent that signs
    // in records its own result as well. Ending it here keeps the child's endCall from restarting
    // it.
    if (auto parent = call->parent()) {
        callDidFailWithError(parent, error);
        endCall(parent);
    }
}

void LMHTTPService::failAndEndCall(const std::shared_ptr<LMHTTPServiceCall>& call, const platform::Error& error) {
    callDidFailWithError(call, error);
    endCall(call);
}

void LMHTTPService::failAndEndCallLater(const std::shared_ptr<LMHTTPServiceCall>& call, const platform::Error& error) {
    // Called under the service's lock: the requester hears of it from the run loop, with no lock held.
    std::weak_ptr<LMHTTPService> weakSelf = weak_from_this();
    platform::RunLoop::current()->performAfterDelay(
        0,
        [weakSelf, call, error] {
            // The call stays registered until this runs, and it may be cancelled or ended
            // meanwhile; its delegate must then hear nothing.
            if (auto self = weakSelf.lock())
                if (!call->cancelled() && call->ongoing())
                    self->failAndEndCall(call, error);
        },
        call.get());
}

// Takes the result of a discovery child and puts the URLs on its parent. startConnectionForCall
// checks them against the service's domain before the parent is sent.
void LMHTTPService::serviceCallDidFinishWithResultUserData(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>& call,
                                                           const std::any& result, const std::any&) {
    auto parent = call->parent();
    if (!parent)
        return;
    // The pointer form of any_cast gives null for another type where the value form would throw.
    if (auto urls = std::any_cast<LMServiceURLs>(&result))
        parent->setServiceURLs(*urls);
}

// Empty because callDidFailWithError itself passes a child's error to the parent.
void LMHTTPService::serviceCallDidFailWithErrorUserData(LMHTTPService&, const std::shared_ptr<LMHTTPServiceCall>&,
                                                        const platform::Error&, const std::any&) {}
