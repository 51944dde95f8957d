/*
 * Loads https and file URLs with curl and reports to a delegate on the run loop of the thread that
 * made the connection. A connection has at most one current Transfer, whose easy handle is driven
 * by an Engine, a curl multi handle with its sockets and timer registered in that run loop. Curl's
 * callbacks queue events, and Engine::afterCurl delivers them once curl has returned; the
 * certificate check alone asks the delegate from inside curl, because the handshake waits for the
 * answer. A followed redirect replaces the Transfer but keeps the connection and its deadline.
 * From start() to end() a connection holds a reference to itself, so a load goes on when its
 * creator lets go. Work on a connection belongs to its own thread, except cancel(), which passes
 * its clean-up there.
 */
#include "platform/foundation/urlconnection.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"

namespace platform {

const char* const kURLErrorDomain = "NSURLErrorDomain";
const char* const kURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

namespace {

// The largest header block an answer may have, interim answers included.
constexpr std::size_t kMaximumHeaderBytes = 64 * 1024;

// OpenSSL frees its shared state from an exit handler unless told not to, while a queue's detached worker may
// still be ending its connections as the process exits and take the locks that handler frees. The state is kept
// until the process is gone; this runs before main, ahead of any other first use of OpenSSL.
[[maybe_unused]] const bool g_openSSLKeptUntilExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Curl's global set-up has to be complete before the first handle is made. call_once makes other
// threads that arrive meanwhile wait for it.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Counts from 1 because 0 is the domain shared by the loads whose delegate does not decide trust.
std::atomic<std::uint64_t> g_nextTrustDomain{1};

std::mutex g_mappingMutex;
std::vector<std::string> g_connectTo; // curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"

// Returns a copy, so the lock is not held while a transfer builds its list. A changed mapping
// therefore affects transfers set up later, not those already running.
std::vector<std::string> hostMappings() {
    std::lock_guard<std::mutex> lock(g_mappingMutex);
    return g_connectTo;
}

// The failing URL travels with the error, so that after redirects the receiver can tell which hop
// went wrong.
Error urlError(long code, const std::string& description, const URL& url) {
    return Error{kURLErrorDomain, code, {{"description", description}, {"NSErrorFailingURLStringKey", url.absoluteString()}}};
}

// std::tolower is defined only for values of an unsigned char (and EOF), so the lambda takes each
// byte as one; a negative char would be undefined behaviour.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A body that must not follow a redirect to another origin: it names a password or a token (form fields, JSON
// keys or multipart names alike).
bool bodyCarriesCredential(const std::vector<std::uint8_t>& body) {
    // The whole body is searched in lower case as plain bytes, so "accessToken" matches as well as
    // "PASSWORD=". The words also match inside a value, not just as a name.
    const std::string text = lowerCase(std::string(body.begin(), body.end()));
    return text.find("password") != std::string::npos || text.find("token") != std::string::npos;
}

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// The weak connection behind an SSL context, for the certificate check of its handshakes.
int connectionIndex();

// OpenSSL calls this when a context is freed, since the context owns the holder that onSSLContext
// stored in it. Contexts without a holder pass null, which delete accepts.
void freeConnectionHolder(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::weak_ptr<URLConnection>*>(pointer);
}

// Each call to SSL_CTX_get_ex_new_index reserves another slot, so the index is fetched once and
// kept; a holder stored under one index could not be found under another.
int connectionIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConnectionHolder);
    return index;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Challenges and delegates

URLAuthenticationChallenge::URLAuthenticationChallenge(URLProtectionSpace space, std::shared_ptr<Trust> trust)
    : m_space(std::move(space)), m_trust(std::move(trust)) {}

// The first answer stands. A delegate that cancels and then runs on into another answer has still
// cancelled.
void URLAuthenticationChallenge::answer(Disposition disposition) {
    if (m_disposition == Disposition::None)
        m_disposition = disposition;
}

void URLAuthenticationChallenge::useCredential(const URLCredential& credential) {
    // A credential for another trust decides nothing about this one.
    answer(credential.trust == m_trust ? Disposition::UseCredential : Disposition::PerformDefaultHandling);
}
void URLAuthenticationChallenge::continueWithoutCredential() { answer(Disposition::ContinueWithoutCredential); }
void URLAuthenticationChallenge::performDefaultHandling() { answer(Disposition::PerformDefaultHandling); }
void URLAuthenticationChallenge::cancel() { answer(Disposition::Cancel); }

// Accepts the server only if its chain passes against the one given anchor; with no anchor or no
// trust, the default check decides. The anchor stays set on the trust, which verifyChain evaluates
// once more afterwards, so the credential alone does not let a chain through.
void answerChallengeTrustingOnly(URLAuthenticationChallenge& challenge, const std::shared_ptr<Certificate>& anchor) {
    auto trust = challenge.serverTrust();
    if (!anchor || !trust) {
        challenge.performDefaultHandling();
        return;
    }
    trust->setAnchorCertificates({anchor});
    trust->setAnchorCertificatesOnly(true);
    TrustResult result = TrustResult::Invalid;
    if (trust->evaluate(result) && (result == TrustResult::Unspecified || result == TrustResult::Proceed))
        challenge.useCredential(URLCredential::credentialForTrust(trust));
    else
        challenge.cancel();
}

// Every delegate gets a number of its own, so a kept-alive connection accepted under one
// delegate's trust decision is not reused for a delegate that might decide otherwise.
URLConnectionDelegate::URLConnectionDelegate() : m_trustDomain(g_nextTrustDomain++) {}

// ---------------------------------------------------------------------------------------------------------------
// Transfers: one curl easy handle per request sent (a redirect starts a new one).

struct URLConnection::Transfer {
    URLConnection* conn; // the connection outlives its transfer
    // Weak: a transfer does not keep its engine alive, and its destructor leaves the engine only
    // if that still exists.
    std::weak_ptr<Engine> engine;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    // True while the easy handle is in the engine's multi handle and its active map. remove() does
    // nothing otherwise, so calling it twice is allowed.
    bool added = false;
    // Set when the connection lets go of the transfer. From then on conn may dangle, so curl's
    // callbacks test this flag before they touch conn.
    bool stopped = false;
    // False for a file URL, whose response is made from the file's size instead of header lines.
    bool http = true;
    // The most body bytes accepted. It is compared with the announced length first and with the
    // bytes received as they arrive.
    std::int64_t cap = 0;
    std::vector<std::uint8_t> body;
    std::size_t bodyOffset = 0;
    // The upload total at the last BodySent event; onProgress reports growth beyond it.
    curl_off_t lastSent = 0;
    // the answer
    int status = 0;
    HTTPHeaderFields headers;
    // The answer is a redirect with a Location. Its body is gathered in redirectBody and not
    // delivered, because the delegate has yet to decide whether to follow.
    bool redirect = false;
    std::shared_ptr<const URLResponse> response;
    std::int64_t received = 0;
    bool tooLarge = false;
    bool badHeader = false;
    // Why the server's answer was refused as malformed (its header block too large, endless interim answers).
    std::optional<std::string> badResponse;
    // Runs on across all header blocks of the transfer and is not reset at a new status line,
    // which is what bounds a stream of interim answers.
    std::size_t headerBytes = 0;
    std::vector<std::uint8_t> redirectBody;
    // Noted by verifyChain, since curl's result code tells only that the TLS set-up failed, not
    // what was wrong with the chain.
    std::optional<Error> trustError;
    // for the URL cache
    bool cacheable = false;
    // Stays 0 for methods other than GET, and 0 keeps an answer from being cacheable.
    std::size_t cacheLimit = 0;
    std::vector<std::uint8_t> cacheData;

    explicit Transfer(URLConnection* connection) : conn(connection) {}
    ~Transfer();
    bool setUp(const URLRequest& request);
    void headersEnded();
    void ensureFileResponse();
    void done(CURLcode result);
    Error errorFor(CURLcode result) const;

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onRead(char* data, std::size_t size, std::size_t count, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static CURLcode onSSLContext(CURL*, void* context, void* self);
    static int verifyChain(X509_STORE_CTX* context, void*);
};

// ---------------------------------------------------------------------------------------------------------------
// Engines: one curl multi handle per thread and trust domain, its sockets and timer driven by the thread's run loop.

struct URLConnection::Engine : std::enable_shared_from_this<Engine> {
    CURLM* multi = nullptr;
    // Carries curl's one timer: onTimer arms it, and its expiry is passed back to curl as
    // CURL_SOCKET_TIMEOUT.
    int timerFd = -1;
    RunLoop::SourceId timerSource = 0;
    std::weak_ptr<RunLoop> loop;
    std::map<curl_socket_t, RunLoop::SourceId> sockets;
    // Leads from a finished easy handle back to its transfer. The pointers own nothing; a transfer
    // takes itself out in its destructor.
    std::map<CURL*, Transfer*> active;
    // Above 0 while curl_multi_socket_action is on the stack. Adding and freeing handles and
    // calling delegates with events all wait until it is 0 again.
    int inCurl = 0;
    std::vector<std::function<void()>> deferred;
    // Connections with events to deliver, held strongly because an earlier delivery in the same
    // round may drop the last other reference. One may be listed several times; the later turns
    // find an empty queue and do nothing.
    std::vector<std::shared_ptr<URLConnection>> dirty;

    ~Engine();
    bool init(const std::shared_ptr<RunLoop>& runLoop);
    static std::shared_ptr<Engine> forCurrentThread(std::uint64_t domain);
    // The thread is going: the loads started on it that have not ended can never be delivered (its run loop no
    // longer turns), so they end here, silently, and let go of the references they hold on themselves.
    static void endLoadsOfEndingThread(std::unordered_set<URLConnection*>& loads);

    // Runs work now, or after the curl call in progress returns (curl may not be re-entered from its callbacks).
    void whenOutsideCurl(std::function<void()> work) {
        if (inCurl > 0)
            deferred.push_back(std::move(work));
        else
            work();
    }
    void add(Transfer* transfer);
    void remove(Transfer* transfer);
    void socketAction(curl_socket_t socket, int mask);
    void afterCurl();
    void markDirty(URLConnection* connection) { dirty.push_back(connection->shared_from_this()); }

    static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*);
    static int onTimer(CURLM*, long timeoutMs, void* self);
};

namespace {

// A thread's engines and the loads started on it that have not ended yet. The loads end first, so that every
// transfer has left its engine before the engines go.
struct EngineTable {
    std::map<std::uint64_t, std::shared_ptr<URLConnection::Engine>> engines;
    // Raw pointers are enough, because a connection holds a reference to itself from start() until
    // end() takes it out of this set.
    std::unordered_set<URLConnection*> loading;
    ~EngineTable() { URLConnection::Engine::endLoadsOfEndingThread(loading); }
};
thread_local EngineTable t_engines;
// The count at which idle engines of other domains are dropped before a new one is made. It is no
// hard limit: with four busy engines a fifth is still created.
constexpr std::size_t kKeptEngines = 4;

} // namespace

// Finds or makes this thread's engine for a trust domain. Null means it could not be set up;
// nothing is stored then, so the next load tries again.
std::shared_ptr<URLConnection::Engine> URLConnection::Engine::forCurrentThread(std::uint64_t domain) {
    auto& engines = t_engines.engines;
    auto it = engines.find(domain);
    if (it != engines.end())
        return it->second;
    // Idle engines of other trust domains go first, with their kept-alive connections.
    for (auto other = engines.begin(); other != engines.end() && engines.size() >= kKeptEngines;) {
        // Busy engines stay, since they still drive transfers, and so does domain 0, the shared
        // one. With idle engines for 0, 7, 8 and 9, asking for 10 drops 7; that leaves three, and
        // the loop stops.
        if (other->second->active.empty() && other->first != 0)
            other = engines.erase(other);
        else
            ++other;
    }
    auto engine = std::make_shared<Engine>();
    if (!engine->init(RunLoop::current()))
        return nullptr;
    engines.emplace(domain, engine);
    return engine;
}

// The engine must already be owned by a shared_ptr, or weak_from_this gives an empty pointer and
// the timer callback does nothing. After a failure the destructor releases whatever was made.
bool URLConnection::Engine::init(const std::shared_ptr<RunLoop>& runLoop) {
    initialiseCurl();
    loop = runLoop;
    multi = curl_multi_init();
    timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (!multi || timerFd < 0)
        return false;
    // With these callbacks curl does not wait by itself: onSocket learns which sockets to watch,
    // onTimer when curl wants to be called next, and the run loop answers both through
    // socketAction.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    std::weak_ptr<Engine> weakSelf = weak_from_this();
    const int fd = timerFd;
    // curl's timer runs in real time even under a manual clock: it paces the protocol, not the time-outs.
    timerSource = runLoop->addFileDescriptor(timerFd, EPOLLIN, [weakSelf, fd](std::uint32_t) {
        // Reading takes the expiry off the descriptor, which would otherwise stay readable until
        // the timer is next set.
        std::uint64_t expirations;
        [[maybe_unused]] auto ignored = read(fd, &expirations, sizeof expirations);
        if (auto self = weakSelf.lock())
            self->socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    return timerSource != 0;
}

// The run loop's sources go first, so that it stops watching descriptors about to be closed. The
// handles then leave the multi handle before its clean-up, and timerFd is closed last because curl
// may still call onTimer while handles are removed.
URLConnection::Engine::~Engine() {
    auto runLoop = loop.lock();
    if (runLoop) {
        for (auto& [socket, source] : sockets)
            runLoop->removeSource(source);
        if (timerSource)
            runLoop->removeSource(timerSource);
    }
    // Only idle engines go while their thread runs; a thread's loads have ended before its engines go.
    for (auto& [easy, transfer] : active) {
        curl_multi_remove_handle(multi, easy);
        transfer->added = false;
    }
    active.clear();
    if (multi)
        curl_multi_cleanup(multi);
    if (timerFd >= 0)
        close(timerFd);
}

void URLConnection::Engine::endLoadsOfEndingThread(std::unordered_set<URLConnection*>& loads) {
    // Each end takes its connection out of the set, and may free it.
    while (!loads.empty()) {
        URLConnection* connection = *loads.begin();
        auto keepAlive = connection->shared_from_this();
        // Set before the load ends, so that neither a callback nor a queued event reaches the
        // delegate any more.
        connection->m_cancelled = true;
        connection->m_pending.clear();
        connection->end();
        // end() returns early for a connection that has already ended and erases nothing then;
        // this erase makes sure that every turn shortens the set.
        loads.erase(connection);
    }
}

// The flag and the map entry are set only once curl has taken the handle, so remove() never
// withdraws one that curl does not hold.
void URLConnection::Engine::add(Transfer* transfer) {
    if (curl_multi_add_handle(multi, transfer->easy) == CURLM_OK) {
        transfer->added = true;
        active[transfer->easy] = transfer;
    } else {
        transfer->conn->queue(Event{EventKind::Fail, nullptr, {}, 0, 0, 0,
                                    urlError(kURLErrorUnknown, "The load could not start",
                                             transfer->conn->m_request.URL())});
        markDirty(transfer->conn);
    }
}

// Withdraws the handle from curl but leaves it open; the transfer's destructor closes it.
void URLConnection::Engine::remove(Transfer* transfer) {
    if (!transfer->added)
        return;
    transfer->added = false;
    active.erase(transfer->easy);
    curl_multi_remove_handle(multi, transfer->easy);
}

// Curl calls this when it wants a socket watched differently or no longer. The old source is
// dropped before a new one is made, so a socket never has two.
int URLConnection::Engine::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto* engine = static_cast<Engine*>(self);
    auto runLoop = engine->loop.lock();
    if (!runLoop)
        return 0;
    auto it = engine->sockets.find(socket);
    if (it != engine->sockets.end()) {
        runLoop->removeSource(it->second);
        engine->sockets.erase(it);
    }
    if (what == CURL_POLL_REMOVE)
        return 0;
    // CURL_POLL_INOUT has both bits set and so asks for both events.
    std::uint32_t events = 0;
    if (what & CURL_POLL_IN)
        events |= EPOLLIN;
    if (what & CURL_POLL_OUT)
        events |= EPOLLOUT;
    // Held weakly by the source, so that a socket still registered does not keep an engine alive
    // that its thread has dropped.
    std::weak_ptr<Engine> weakEngine = engine->weak_from_this();
    const auto source = runLoop->addFileDescriptor(socket, events, [weakEngine, socket](std::uint32_t ready) {
        auto engine = weakEngine.lock();
        if (!engine)
            return;
        int mask = 0;
        if (ready & EPOLLIN)
            mask |= CURL_CSELECT_IN;
        if (ready & EPOLLOUT)
            mask |= CURL_CSELECT_OUT;
        // epoll reports these two without being asked. Passing them on lets curl find the broken
        // socket instead of waiting for data.
        if (ready & (EPOLLERR | EPOLLHUP))
            mask |= CURL_CSELECT_ERR;
        engine->socketAction(socket, mask);
    });
    if (source)
        engine->sockets[socket] = source;
    return 0;
}

// Arms timerFd with the wait curl asks for: 2500 ms becomes 2 s and 500000000 ns. A negative wait
// means no timer; spec then stays zero, which disarms it.
int URLConnection::Engine::onTimer(CURLM*, long timeoutMs, void* self) {
    auto* engine = static_cast<Engine*>(self);
    itimerspec spec{};
    if (timeoutMs >= 0) {
        spec.it_value.tv_sec = timeoutMs / 1000;
        spec.it_value.tv_nsec = (timeoutMs % 1000) * 1000000L;
        // A zero time would disarm the timerfd instead of firing it, so no wait is written as one
        // nanosecond.
        if (timeoutMs == 0)
            spec.it_value.tv_nsec = 1; // at once, from the run loop
    }
    timerfd_settime(engine->timerFd, 0, &spec, nullptr);
    return 0;
}

void URLConnection::Engine::socketAction(curl_socket_t socket, int mask) {
    // A delivery at the end may start a load that drops this engine from the thread's table; the
    // reference keeps it alive until the call is over.
    auto keepAlive = shared_from_this();
    if (inCurl > 0)
        return; // a nested run of the loop inside a curl callback: curl comes back to this socket by itself
    int running = 0;
    ++inCurl;
    curl_multi_socket_action(multi, socket, mask, &running);
    --inCurl;
    afterCurl();
}

// The order matters: finished transfers become events first, postponed work then adds or frees
// handles, and the delegates come last, when curl is off the stack and they may start or cancel
// loads.
void URLConnection::Engine::afterCurl() {
    if (inCurl > 0)
        return;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        auto it = active.find(message->easy_handle);
        if (it == active.end())
            continue;
        Transfer* transfer = it->second;
        const CURLcode result = message->data.result;
        remove(transfer); // the message is not touched again after this
        if (transfer->stopped)
            continue; // its connection has moved on, and may be gone
        transfer->done(result);
        markDirty(transfer->conn);
    }
    // Moved to a local list, here and for dirty below, because a step or a delegate may run the
    // loop again and add entries while the list is being walked.
    auto work = std::move(deferred);
    deferred.clear();
    for (auto& step : work)
        step();
    auto connections = std::move(dirty);
    dirty.clear();
    for (auto& connection : connections)
        connection->deliverPending();
}

// ---------------------------------------------------------------------------------------------------------------
// Transfer set-up and curl's callbacks

URLConnection::Transfer::~Transfer() {
    // The handle leaves the multi handle before it is closed, and the lists are freed after it,
    // because curl keeps pointers to them and makes no copies.
    if (auto owner = engine.lock())
        owner->remove(this);
    if (easy)
        curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
    curl_slist_free_all(connectTo);
}

// Turns the request into curl options. On false, tooLarge or badHeader gives the reason; with
// neither set, curl had no handle to give.
bool URLConnection::Transfer::setUp(const URLRequest& request) {
    easy = curl_easy_init();
    if (!easy)
        return false;
    const URL& url = request.URL();
    http = !url.isFileURL();
    cap = request.maximumContentLength();
    body = request.HTTPBody();

    curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
    // Start() and handleRedirect check the scheme as well; here curl itself turns down any other
    // protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,file");
    // Curl must not follow redirects by itself: the delegate has to be asked, and the origin and
    // credential rules of handleRedirect have to be applied to each hop.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its time-outs, which do not work reliably with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The body is passed on as the server encoded it, so the cap and the Content-Length both count
    // bytes as received.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Curl turns down a larger announced size by itself, with CURLE_FILESIZE_EXCEEDED. Sizes that
    // were not announced are caught in onWrite.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Curl calls the progress function only while this option is off.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);

    // TLS: at least 1.2, the peer and its name always verified; the chain is decided by verifyChain. Sessions are
    // not resumed, so that every new connection's chain is checked again.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    // verifyChain checks the chain against anchors of the process's own, loaded once: curl loads none, where it
    // would parse its whole bundle again for every new connection (on the thread that runs the loads).
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);

    // A mapping changes only where the socket connects. The URL, the Host field and the name
    // checked in the certificate remain those of the request.
    for (const auto& mapping : hostMappings())
        connectTo = curl_slist_append(connectTo, mapping.c_str());
    if (connectTo)
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);

    bool haveExpect = false;
    for (const auto& [name, value] : request.allHTTPHeaderFields()) {
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            badHeader = true; // a field that would split the request is never sent
            return false;
        }
        haveExpect = haveExpect || lowerCase(name) == "expect";
        // Curl reads "X-A:" as an order to leave the field out, and "X-A;" as a field with an
        // empty value. So an empty X-A is written "X-A;", and one with the value 1 "X-A: 1".
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList = curl_slist_append(headerList, line.c_str());
    }
    if (!haveExpect)
        headerList = curl_slist_append(headerList, "Expect:"); // no 100-continue round trip before bodies
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

    const std::string& method = request.HTTPMethod();
    // A GET that has a body falls through to the last branch, as does a DELETE: it is sent the way
    // a POST is, with the method name replaced.
    if (method == "GET" && body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
    } else {
        // No post fields are set, so curl fetches the body through onRead. The size is given so
        // that it can be announced up front.
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (method == "GET") {
        auto cache = URLCache::sharedURLCache();
        // The larger capacity is the limit because an answer that fits neither store is not worth
        // collecting.
        cacheLimit = std::max(cache->memoryCapacity(), cache->diskCapacity());
    }
    if (!http) {
        // A local file announces its size up front, like a server's Content-Length.
        std::error_code error;
        // A missing or unreadable file is not reported here; curl meets the same obstacle, and
        // errorFor names it. A file of exactly cap bytes is accepted.
        const auto size = std::filesystem::file_size(url.path(), error);
        if (!error && static_cast<std::int64_t>(size) > cap) {
            tooLarge = true;
            return false;
        }
    }
    return true;
}

// Called once for each header line, line end included. Returning less than the line's length makes
// curl give up the transfer, and errorFor then finds the reason in the fields set here.
std::size_t URLConnection::Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    if (transfer->stopped || transfer->conn->m_cancelled.load())
        return 0;
    if (!transfer->http)
        return length; // a file's own header lines say nothing new
    // The header blocks of one answer, interim ones included, are bounded like its body.
    transfer->headerBytes += length;
    if (transfer->headerBytes > kMaximumHeaderBytes) {
        transfer->badResponse = "The server's header block is larger than " +
                                std::to_string(kMaximumHeaderBytes / 1024) + " KB.";
        return 0;
    }
    const std::string line(data, length);
    // A status line begins a new block, so the fields of an interim answer are dropped and those
    // of the final one remain.
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->headers.clear();
        const auto space = line.find(' ');
        // "HTTP/1.1 404 Not Found" gives 404, since atoi stops at the next blank. Without any
        // blank the status is 0, which is not treated as a final answer.
        transfer->status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
        return length;
    }
    // An empty line ends the block. A status below 200 is interim, and the transfer goes on to the
    // next block.
    if (line == "\r\n" || line == "\n") {
        if (transfer->status >= 200)
            transfer->headersEnded();
        return transfer->tooLarge ? 0 : length;
    }
    // A line that starts with a blank continues the value before it: "X-A: one" followed by " two"
    // gives "one two".
    if ((line[0] == ' ' || line[0] == '\t') && !transfer->headers.empty()) {
        transfer->headers.back().second += " " + trim(line);
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return length;
    std::string name = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    // Repeated fields become one whatever their case, under the first spelling: "Vary: a" and then
    // "vary: b" are kept as Vary with "a, b".
    for (auto& field : transfer->headers) {
        if (lowerCase(field.first) == lowerCase(name)) {
            field.second += ", " + value;
            return length;
        }
    }
    transfer->headers.emplace_back(std::move(name), std::move(value));
    return length;
}

// Sorts the final answer into a redirect, a refusal or a normal response. Only the last queues an
// event at once; the other two are reported by done().
void URLConnection::Transfer::headersEnded() {
    const URL& url = conn->m_request.URL();
    auto response = std::make_shared<HTTPURLResponse>(url, status, headers);
    // Any other 3xx status, 304 for one, and a redirect status without a Location are delivered as
    // ordinary answers.
    const bool redirectStatus = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirectStatus && response->valueForHTTPHeaderField("Location")) {
        redirect = true;
        this->response = response;
        return;
    }
    // An unknown length is -1 and passes; onWrite then bounds the body as it comes in.
    if (response->expectedContentLength() > cap) {
        tooLarge = true; // refused before any of the body is read
        return;
    }
    this->response = response;
    const auto cacheControl = lowerCase(response->valueForHTTPHeaderField("Cache-Control").value_or(""));
    // An answer of unknown length starts out cacheable, and onWrite gives it up if it outgrows the
    // limit.
    cacheable = cacheLimit > 0 && status == 200 && cacheControl.find("no-store") == std::string::npos &&
                (response->expectedContentLength() < 0 ||
                 response->expectedContentLength() <= static_cast<std::int64_t>(cacheLimit));
    conn->queue(Event{EventKind::Response, response, {}, 0, 0, 0, {}});
}

// Queues a file load's Response ahead of its first block of data, or from done() when the file is
// empty. The check on response keeps it to one event.
void URLConnection::Transfer::ensureFileResponse() {
    if (response)
        return;
    std::error_code error;
    const auto size = std::filesystem::file_size(conn->m_request.URL().path(), error);
    response = std::make_shared<URLResponse>(conn->m_request.URL(), error ? -1 : static_cast<std::int64_t>(size),
                                             std::string());
    conn->queue(Event{EventKind::Response, response, {}, 0, 0, 0, {}});
}

std::size_t URLConnection::Transfer::onWrite(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    if (transfer->stopped || transfer->conn->m_cancelled.load())
        return 0;
    // Counted before the block is kept, so no more than cap bytes are ever passed on: with a cap
    // of 100 and 90 received, a block of 20 makes 110 and ends the load.
    transfer->received += static_cast<std::int64_t>(length);
    if (transfer->received > transfer->cap) {
        transfer->tooLarge = true;
        return 0;
    }
    if (transfer->redirect) {
        // If the delegate declines the redirect, these bytes become the body of the answer.
        transfer->redirectBody.insert(transfer->redirectBody.end(), data, data + length);
        return length;
    }
    if (!transfer->http)
        transfer->ensureFileResponse();
    // The buffer of the last delivered block is used again: a fresh one per block costs more than the copy.
    std::vector<std::uint8_t> bytes = std::move(transfer->conn->m_spareBuffer);
    // Reuses the capacity that was moved in. The spare buffer stays empty until deliverPending
    // returns one, so further blocks of the same curl call allocate their own.
    bytes.assign(data, data + length);
    if (transfer->cacheable) {
        if (transfer->cacheData.size() + length <= transfer->cacheLimit) {
            transfer->cacheData.insert(transfer->cacheData.end(), bytes.begin(), bytes.end());
        } else {
            // Too big for the cache: delivery goes on, but the collected copy is given up. The
            // swap frees its memory at once, which clear() would not.
            transfer->cacheable = false;
            std::vector<std::uint8_t>().swap(transfer->cacheData);
        }
    }
    transfer->conn->queue(Event{EventKind::Data, nullptr, std::move(bytes), 0, 0, 0, {}});
    return length;
}

// Hands curl the next piece of the body. With 100 bytes and room for 64, the calls return 64, then
// 36, then 0.
std::size_t URLConnection::Transfer::onRead(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->stopped || transfer->conn->m_cancelled.load())
        return CURL_READFUNC_ABORT;
    const std::size_t length = std::min(size * count, transfer->body.size() - transfer->bodyOffset);
    std::memcpy(data, transfer->body.data() + transfer->bodyOffset, length);
    transfer->bodyOffset += length;
    return length;
}

// Curl calls this whether or not anything moved. A non-zero return aborts the transfer, which is
// how a cancel from another thread stops it here.
int URLConnection::Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->stopped || transfer->conn->m_cancelled.load())
        return 1;
    if (uploaded > transfer->lastSent) {
        const auto total = static_cast<std::int64_t>(transfer->body.size());
        // Curl gives a running total and the event also needs the step: totals of 100 and then 250
        // make the second event 150 sent, 250 in all.
        transfer->conn->queue(Event{EventKind::BodySent, nullptr, {}, uploaded - transfer->lastSent, uploaded, total, {}});
        transfer->lastSent = uploaded;
    }
    return 0;
}

CURLcode URLConnection::Transfer::onSSLContext(CURL*, void* context, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->stopped)
        return CURLE_ABORTED_BY_CALLBACK; // its connection has moved on, and may be gone
    auto* ssl = static_cast<SSL_CTX*>(context);
    // The context may outlive this load when curl keeps the TLS connection for reuse, so it refers
    // to the connection weakly.
    auto* holder = new std::weak_ptr<URLConnection>(transfer->conn->weak_from_this());
    // On success the context owns the holder and freeConnectionHolder deletes it; on failure it is
    // still ours to delete.
    if (SSL_CTX_set_ex_data(ssl, connectionIndex(), holder) != 1) {
        delete holder;
        return CURLE_SSL_CERTPROBLEM;
    }
    SSL_CTX_set_cert_verify_callback(ssl, &Transfer::verifyChain, nullptr);
    return CURLE_OK;
}

// Replaces OpenSSL's chain check for every handshake of our connections: the delegate may look at the chain and
// choose anchors, then the chain is verified against them. Failing here fails the handshake, before any request.
int URLConnection::Transfer::verifyChain(X509_STORE_CTX* context, void*) {
    // OpenSSL hands over only the store context, so the connection is reached through the SSL
    // object, its SSL_CTX and the holder stored there.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* holder = ssl ? static_cast<std::weak_ptr<URLConnection>*>(
                             SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), connectionIndex()))
                       : nullptr;
    auto conn = holder ? holder->lock() : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    // With the connection gone, cancelled or without a transfer, nobody can judge the chain, so
    // the handshake fails instead of going on unchecked.
    if (!conn || !conn->m_transfer || !leaf || conn->m_cancelled.load()) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // The pointer stays valid even if the delegate cancels during the challenge, because
    // stopTransfer puts off freeing the transfer until curl has returned.
    Transfer* transfer = conn->m_transfer.get();
    // The leaf goes first, followed by the other certificates the server sent. OpenSSL's list can
    // hold the leaf too, so it is skipped there.
    std::vector<std::shared_ptr<Certificate>> chain{Certificate::createWithX509(leaf)};
    if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context)) {
        for (int i = 0; i < sk_X509_num(untrusted); ++i) {
            X509* certificate = sk_X509_value(untrusted, i);
            if (certificate != leaf)
                chain.push_back(Certificate::createWithX509(certificate));
        }
    }
    const URL& url = conn->m_request.URL();
    auto trust = std::make_shared<Trust>(std::move(chain), url.host());

    // Remains the default when there is no delegate, when it does not take part, or when it leaves
    // the challenge unanswered.
    URLAuthenticationChallenge::Disposition disposition = URLAuthenticationChallenge::Disposition::PerformDefaultHandling;
    URLProtectionSpace space{url.host(), url.effectivePort(), "https", kURLAuthenticationMethodServerTrust};
    if (auto delegate = conn->m_delegate.lock()) {
        if (delegate->connectionCanAuthenticateAgainstProtectionSpace(*conn, space)) {
            URLAuthenticationChallenge challenge(space, trust);
            delegate->connectionDidReceiveAuthenticationChallenge(*conn, challenge);
            if (challenge.disposition() != URLAuthenticationChallenge::Disposition::None)
                disposition = challenge.disposition();
        }
    }
    // Cancelling the whole connection from inside the challenge counts as refusing the
    // certificate.
    if (conn->m_cancelled.load() || disposition == URLAuthenticationChallenge::Disposition::Cancel) {
        transfer->trustError = urlError(kURLErrorUserCancelledAuthentication,
                                        "The server's certificate was refused", url);
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // Reached for every disposition except Cancel, a credential included. A delegate changes the
    // outcome through what it set on the shared trust, such as anchors, and not by merely
    // agreeing.
    TrustResult result = TrustResult::Invalid;
    trust->evaluate(result);
    if (result == TrustResult::Unspecified || result == TrustResult::Proceed)
        return 1;
    transfer->trustError = urlError(kURLErrorServerCertificateUntrusted,
                                    "The certificate for this server is invalid: " + trust->failureReason(), url);
    X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

// Looks at the reasons noted by the callbacks before curl's code, because a load stopped from a
// callback reaches us only as a general write, abort or TLS error.
Error URLConnection::Transfer::errorFor(CURLcode result) const {
    const URL& url = conn->m_request.URL();
    if (tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return urlError(kURLErrorDataLengthExceedsMaximum, "Download too large", url);
    if (trustError)
        return *trustError;
    if (badResponse)
        return urlError(kURLErrorBadServerResponse, *badResponse, url);
    // curl runs out of its own header buffer, not of memory, on a header line above its limit.
    if (result == CURLE_OUT_OF_MEMORY && http && !response && !redirect)
        return urlError(kURLErrorBadServerResponse, "A header line of the server's answer is too long.", url);
    switch (result) {
    case CURLE_PARTIAL_FILE:
        return urlError(kURLErrorNetworkConnectionLost, "The connection was lost before the whole body arrived", url);
    case CURLE_OPERATION_TIMEDOUT:
        return urlError(kURLErrorTimedOut, "The request timed out.", url);
    case CURLE_COULDNT_RESOLVE_HOST:
        return urlError(kURLErrorCannotFindHost, "A server with the specified hostname could not be found.", url);
    case CURLE_COULDNT_CONNECT:
        return urlError(kURLErrorCannotConnectToHost, "Could not connect to the server.", url);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return urlError(kURLErrorUnsupportedURL, "unsupported URL", url);
    case CURLE_URL_MALFORMAT:
        return urlError(kURLErrorBadURL, "bad URL", url);
    case CURLE_FILE_COULDNT_READ_FILE:
        return urlError(kURLErrorFileDoesNotExist, "The file does not exist.", url);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return urlError(kURLErrorNetworkConnectionLost, "The network connection was lost.", url);
    case CURLE_WEIRD_SERVER_REPLY:
        return urlError(kURLErrorBadServerResponse, "The server's answer could not be read.", url);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        // Chains refused with a noted trustError have been answered above; a failed negotiation or
        // a certificate for another host name ends up here.
        return urlError(kURLErrorSecureConnectionFailed,
                        std::string("A secure connection could not be made: ") + curl_easy_strerror(result), url);
    default:
        return urlError(kURLErrorUnknown, curl_easy_strerror(result), url);
    }
}

// Turns curl's result into the transfer's last event. afterCurl calls it when the handle has
// already left the multi handle.
void URLConnection::Transfer::done(CURLcode result) {
    if (stopped || conn->m_cancelled.load())
        return;
    if (result != CURLE_OK || tooLarge) {
        conn->queue(Event{EventKind::Fail, nullptr, {}, 0, 0, 0, errorFor(result)});
        return;
    }
    // The load is not over yet: handleRedirect decides whether another transfer follows or the
    // redirect itself is the answer.
    if (redirect) {
        conn->queue(Event{EventKind::Redirect, response, std::move(redirectBody), 0, 0, 0, {}});
        return;
    }
    if (!http) {
        // An empty file causes no onWrite, so its Response has to be queued here, ahead of Finish.
        ensureFileResponse();
    } else if (!response) {
        conn->queue(Event{EventKind::Fail, nullptr, {}, 0, 0, 0,
                          urlError(kURLErrorBadServerResponse, "The server gave no answer.", conn->m_request.URL())});
        return;
    }
    // Reached only after curl reported success, so a body that was cut short is not stored.
    if (cacheable) {
        auto cached = std::make_shared<CachedURLResponse>();
        cached->response = response;
        cached->data = std::move(cacheData);
        URLCache::sharedURLCache()->storeCachedResponseForRequest(cached, conn->m_request);
    }
    conn->queue(Event{EventKind::Finish, nullptr, {}, 0, 0, 0, {}});
}

// ---------------------------------------------------------------------------------------------------------------
// URLConnection

bool URLConnection::setHostMappings(const std::vector<HostMapping>& mappings) {
    // The list is built aside and put in place only when every mapping is valid; a refused call
    // leaves the earlier mappings in force, and an empty one clears them.
    std::vector<std::string> entries;
    for (const auto& mapping : mappings) {
        if (mapping.loopbackAddress != "127.0.0.1" && mapping.loopbackAddress != "::1")
            return false;
        if (mapping.host.empty() || mapping.host.find(':') != std::string::npos || mapping.loopbackPort <= 0 ||
            mapping.loopbackPort > 65535)
            return false;
        // The brackets keep the address's colons apart from the separators: a.test on port 443,
        // mapped to ::1 on port 8443, becomes "a.test:443:[::1]:8443".
        const std::string address = mapping.loopbackAddress == "::1" ? "[::1]" : mapping.loopbackAddress;
        entries.push_back(mapping.host + ":" + std::to_string(mapping.port) + ":" + address + ":" +
                          std::to_string(mapping.loopbackPort));
    }
    std::lock_guard<std::mutex> lock(g_mappingMutex);
    g_connectTo = std::move(entries);
    return true;
}

// Starting is a separate step after construction because start() needs shared_from_this, which
// works only once a shared_ptr owns the object.
std::shared_ptr<URLConnection> URLConnection::connectionWithRequestDelegate(
    const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate) {
    auto connection = std::make_shared<URLConnection>(request, std::move(delegate));
    connection->start();
    return connection;
}

// The delegate is held weakly, so its owner must keep it; once it is gone, the next delivery stops
// the load. The run loop is that of the constructing thread, and events arrive there.
URLConnection::URLConnection(const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate)
    : m_originalRequest(request), m_request(request), m_delegate(delegate),
      m_trustDomain(delegate ? delegate->m_trustDomain : 0), m_loop(RunLoop::current()) {}

URLConnection::~URLConnection() {
    if (m_idleTimer)
        m_idleTimer->invalidate();
}

// No response, data or error is delivered before this returns; a cached answer and an early
// failure go through the run loop as well.
void URLConnection::start() {
    // Keeps the load alive without its caller until end() lets go, so each way a load can finish
    // has to lead to end().
    m_self = shared_from_this();
    t_engines.loading.insert(this);
    const std::string& scheme = m_request.URL().scheme();
    if (scheme != "https" && scheme != "file") {
        failSoon(urlError(kURLErrorUnsupportedURL, "unsupported URL", m_request.URL()));
        return;
    }
    if (deliverFromCache())
        return;
    // Started once for the whole load. Redirects restart the idle time-out but not this one.
    startDeadlineTimer();
    startTransfer();
}

// Replays a stored answer as the events a transfer would queue, with no Data event for an empty
// body. False means nothing was queued and the load has to go out.
bool URLConnection::deliverFromCache() {
    if (m_request.cachePolicy() != URLRequestCachePolicy::UseProtocolCachePolicy || m_request.HTTPMethod() != "GET")
        return false;
    auto cached = URLCache::sharedURLCache()->cachedResponseForRequest(m_request);
    if (!cached || !cached->response)
        return false;
    queue(Event{EventKind::Response, cached->response, {}, 0, 0, 0, {}});
    if (!cached->data.empty())
        queue(Event{EventKind::Data, nullptr, cached->data, 0, 0, 0, {}});
    queue(Event{EventKind::Finish, nullptr, {}, 0, 0, 0, {}});
    auto self = shared_from_this();
    m_loop->perform([self] { self->deliverPending(); }, false);
    return true;
}

void URLConnection::startTransfer() {
    // A delegate that decides trust for this server gets connections of its own; all others share theirs.
    std::uint64_t domain = 0;
    const URL& url = m_request.URL();
    if (url.scheme() == "https") {
        if (auto delegate = m_delegate.lock()) {
            URLProtectionSpace space{url.host(), url.effectivePort(), "https", kURLAuthenticationMethodServerTrust};
            // Asked again for each hop of a redirect, since the new server may be one whose trust
            // the delegate leaves to the default.
            if (delegate->connectionCanAuthenticateAgainstProtectionSpace(*this, space))
                domain = m_trustDomain;
        }
    }
    auto engine = Engine::forCurrentThread(domain);
    auto transfer = std::make_unique<Transfer>(this);
    // A transfer that fails here was never in m_transfer or the engine and is destroyed on return,
    // once its flags have picked the error.
    if (!engine || !transfer->setUp(m_request)) {
        if (transfer->tooLarge)
            failSoon(urlError(kURLErrorDataLengthExceedsMaximum, "Download too large", m_request.URL()));
        else if (transfer->badHeader)
            failSoon(urlError(kURLErrorBadURL, "A header field of the request is malformed", m_request.URL()));
        else
            failSoon(urlError(kURLErrorUnknown, "The load could not start", m_request.URL()));
        return;
    }
    transfer->engine = engine;
    m_transfer = std::move(transfer);
    resetIdleTimer();
    Transfer* raw = m_transfer.get();
    auto self = shared_from_this();
    // A load started from within a curl callback is added only after curl returns. By then the
    // connection may have ended or moved on to another transfer, so raw is compared with the
    // current one before it is used.
    engine->whenOutsideCurl([engine, self, raw] {
        if (self->m_transfer.get() == raw && !self->m_ended)
            engine->add(raw);
    });
}

// Callbacks use this instead of calling the delegate, which must not run while curl is on the
// stack. Without a transfer there is no engine to trigger delivery, so the caller has to schedule
// it, as deliverFromCache does.
void URLConnection::queue(Event event) {
    m_pending.push_back(std::move(event));
    if (m_transfer) {
        if (auto engine = m_transfer->engine.lock()) {
            engine->markDirty(this);
            return;
        }
    }
}

// Reports an error when there is no transfer to carry it. Going through the run loop keeps the
// delegate from hearing of it inside start().
void URLConnection::failSoon(Error error) {
    m_pending.push_back(Event{EventKind::Fail, nullptr, {}, 0, 0, 0, std::move(error)});
    auto self = shared_from_this();
    m_loop->perform([self] { self->deliverPending(); }, false);
}

// Delivers events in order until the queue is empty or the load is over. A delegate may cancel,
// drop its reference or run the loop again from any callback, hence the extra reference, the flag
// against nesting and the test before each event.
void URLConnection::deliverPending() {
    if (m_delivering)
        return; // the outer delivery goes on with what was added
    auto keepAlive = shared_from_this();
    m_delivering = true;
    while (!m_pending.empty()) {
        if (m_cancelled.load() || (m_ended && m_pending.front().kind != EventKind::Finish &&
                                   m_pending.front().kind != EventKind::Fail)) {
            m_pending.clear();
            break;
        }
        // Taken out of the queue before the delegate is called, because the call may clear or
        // extend the queue.
        Event event = std::move(m_pending.front());
        m_pending.pop_front();
        auto delegate = m_delegate.lock();
        if (!delegate) {
            // Nobody listens any more: the load stops.
            m_pending.clear();
            end();
            break;
        }
        switch (event.kind) {
        case EventKind::Response:
            // The idle time-out measures silence, so each delivered response, block or upload step
            // starts it afresh.
            resetIdleTimer();
            delegate->connectionDidReceiveResponse(*this, *event.response);
            break;
        case EventKind::Data:
            resetIdleTimer();
            delegate->connectionDidReceiveData(*this, event.data);
            // Goes back to onWrite for the next block, provided it has more room than the buffer
            // already kept.
            if (event.data.capacity() > m_spareBuffer.capacity())
                m_spareBuffer = std::move(event.data);
            break;
        case EventKind::BodySent:
            resetIdleTimer();
            delegate->connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(*this, event.sent,
                                                                                        event.totalSent, event.expected);
            break;
        case EventKind::Redirect:
            delegate.reset();
            m_redirectBody = std::move(event.data);
            handleRedirect(event.response);
            break;
        case EventKind::Finish:
            // The load ends before the delegate hears of it, so its timers and transfer are gone
            // by then and the delegate may start another load or let go of this one.
            end();
            delegate->connectionDidFinishLoading(*this);
            break;
        case EventKind::Fail:
            end();
            delegate->connectionDidFailWithError(*this, event.error);
            break;
        }
    }
    m_delivering = false;
}

// Chooses between a failure, the redirect itself as the answer, and a new transfer. It runs inside
// deliverPending, so events pushed here are picked up by that loop and need no scheduling.
void URLConnection::handleRedirect(const std::shared_ptr<const URLResponse>& response) {
    const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get());
    const URL current = m_request.URL();
    const auto location = http ? http->valueForHTTPHeaderField("Location") : std::nullopt;
    const auto target = location ? URL::URLWithStringRelativeToURL(*location, &current) : std::nullopt;
    if (!target) {
        m_pending.push_back(Event{EventKind::Fail, nullptr, {}, 0, 0, 0,
                                  urlError(kURLErrorBadURL, "The redirect's location is not a URL", current)});
        return;
    }
    // Counts the redirects already followed, so the limit itself is still allowed and the next
    // redirect fails.
    if (m_redirects >= kMaximumRedirects) {
        m_pending.push_back(Event{EventKind::Fail, nullptr, {}, 0, 0, 0,
                                  urlError(kURLErrorHTTPTooManyRedirects, "too many HTTP redirects", current)});
        return;
    }
    URLRequest proposed = m_request;
    proposed.setURL(*target);
    const int status = http->statusCode();
    // A POST answered with 302 or 303 goes on as a GET without its body or the fields describing
    // it. 301, 307 and 308 keep method and body.
    if ((status == 302 || status == 303) && proposed.HTTPMethod() != "GET" && proposed.HTTPMethod() != "HEAD") {
        proposed.setHTTPMethod("GET");
        proposed.setHTTPBody({});
        proposed.setValueForHTTPHeaderField(std::nullopt, "Content-Type");
        proposed.setValueForHTTPHeaderField(std::nullopt, "Content-Length");
    }
    // Without a delegate the proposal is followed as it is; a delegate may change it, or return
    // nothing to decline.
    std::optional<URLRequest> next = proposed;
    if (auto delegate = m_delegate.lock())
        next = delegate->connectionWillSendRequestRedirectResponse(*this, proposed, response.get());
    if (m_cancelled.load() || m_ended)
        return;
    if (!next) {
        // Not followed: the redirect is the answer.
        m_pending.push_back(Event{EventKind::Response, response, {}, 0, 0, 0, {}});
        if (!m_redirectBody.empty())
            m_pending.push_back(Event{EventKind::Data, nullptr, std::move(m_redirectBody), 0, 0, 0, {}});
        m_pending.push_back(Event{EventKind::Finish, nullptr, {}, 0, 0, 0, {}});
        return;
    }
    m_redirectBody.clear();
    // The checks from here on look at the request the delegate returned, so its changes are bound
    // by the same rules as the server's target.
    if (next->URL().scheme() != "https") {
        m_pending.push_back(Event{EventKind::Fail, nullptr, {}, 0, 0, 0,
                                  urlError(kURLErrorUnsupportedURL, "A redirect to a URL that is not https was refused",
                                           next->URL())});
        return;
    }
    // Compared with the URL that sent this redirect, not with the first one of the load.
    if (!next->URL().isSameOriginAs(current)) {
        if (bodyCarriesCredential(next->HTTPBody())) {
            m_pending.push_back(Event{EventKind::Fail, nullptr, {}, 0, 0, 0,
                                      urlError(kURLErrorUserCancelledAuthentication,
                                               "A redirect to another origin was refused: the body carries a password "
                                               "or a token",
                                               next->URL())});
            return;
        }
        // Removed from the request that is kept, so it does not come back on a later hop, even one
        // to the first origin, unless the delegate adds it again.
        next->setValueForHTTPHeaderField(std::nullopt, "Authorization");
    }
    // The order matters: startTransfer reads m_request, and the old transfer has to be let go
    // before a new one takes its place.
    ++m_redirects;
    m_request = *next;
    stopTransfer();
    startTransfer();
}

// Moves the running timer forward instead of making a new one per event. An interval of zero or
// less counts as 60 seconds.
void URLConnection::resetIdleTimer() {
    const double interval = m_request.timeoutInterval() > 0 ? m_request.timeoutInterval() : 60.0;
    if (m_idleTimer && m_idleTimer->isValid()) {
        m_idleTimer->setFireDate(Clock::currentTime() + interval);
        return;
    }
    std::weak_ptr<URLConnection> weakSelf = weak_from_this();
    m_idleTimer = Timer::timerWithTimeInterval(interval, false, [weakSelf](Timer&) {
        if (auto self = weakSelf.lock())
            self->idleTimedOut();
    });
    m_loop->addTimer(m_idleTimer);
}

// Bounds the whole load. A server that sends a few bytes now and then keeps restarting the idle
// timer, but not this one.
void URLConnection::startDeadlineTimer() {
    std::weak_ptr<URLConnection> weakSelf = weak_from_this();
    const double interval = m_request.loadDeadlineInterval();
    m_deadlineTimer = Timer::timerWithTimeInterval(interval, false, [weakSelf, interval](Timer&) {
        auto self = weakSelf.lock();
        if (!self || self->m_ended || self->m_cancelled.load())
            return;
        // The transfer is stopped and the queue emptied first, so that no late data arrives ahead
        // of the error.
        self->stopTransfer();
        self->m_pending.clear();
        self->m_pending.push_back(
            Event{EventKind::Fail, nullptr, {}, 0, 0, 0,
                  urlError(kURLErrorTimedOut,
                           "The request timed out: the load was not done within " +
                               std::to_string(static_cast<long long>(interval)) + " seconds.",
                           self->m_request.URL())});
        // If the timer fires while a delegate's callback is running the loop, this returns at once
        // and the outer delivery picks up the Fail event.
        self->deliverPending();
    });
    m_loop->addTimer(m_deadlineTimer);
}

void URLConnection::idleTimedOut() {
    if (m_ended || m_cancelled.load())
        return;
    stopTransfer();
    m_pending.clear();
    m_pending.push_back(Event{EventKind::Fail, nullptr, {}, 0, 0, 0,
                              urlError(kURLErrorTimedOut, "The request timed out.", m_request.URL())});
    deliverPending();
}

void URLConnection::stopTransfer() {
    if (!m_transfer)
        return;
    // Set before anything else, because curl may still call back for this handle while its removal
    // is waiting.
    m_transfer->stopped = true;
    auto engine = m_transfer->engine.lock();
    // Shared, because std::function needs captures it can copy. The transfer is freed with the
    // last copy, which is on return when no curl call is in progress.
    std::shared_ptr<Transfer> transfer(m_transfer.release());
    if (!engine)
        return;
    // Its easy handle may be inside curl right now: it goes once curl has returned.
    engine->whenOutsideCurl([transfer] {});
}

// Closes the load once, whatever ended it; later calls do nothing. It must run on the load's own
// thread, since the set it leaves is thread-local.
void URLConnection::end() {
    if (m_ended)
        return;
    m_ended = true;
    t_engines.loading.erase(this);
    if (m_idleTimer) {
        m_idleTimer->invalidate();
        m_idleTimer.reset();
    }
    if (m_deadlineTimer) {
        m_deadlineTimer->invalidate();
        m_deadlineTimer.reset();
    }
    stopTransfer();
    auto self = std::move(m_self); // released when the caller's reference goes
}

// May be called from any thread, and the delegate gets no further event for the load. The flag
// takes effect at once in curl's callbacks, while the queue, timers and transfer belong to the
// load's thread and are cleared there.
void URLConnection::cancel() {
    if (m_cancelled.exchange(true))
        return;
    // The clean-up may run later on another thread, so it carries a reference that keeps the
    // connection alive until then.
    auto self = shared_from_this();
    auto finish = [self] {
        self->m_pending.clear();
        self->end();
    };
    if (m_loop->isCurrent())
        finish();
    else
        m_loop->perform(finish, false);
}

} // namespace platform
