/*
 * Runs URLConnection against TLS servers started inside the test process and checks which events a
 * delegate hears, on which run loop and with which error. A typical test starts a server, maps the
 * host name to its loopback port, starts a load with a RecordingDelegate, turns the run loop until
 * the delegate is done, and compares the record with the server's request log. The fixture shares
 * one set of certificates and the pinned anchor over the suite. Time-out tests install a
 * ManualClock and advance it by hand, so the load has to be under way before the clock moves.
 */
#include "platform/foundation/urlconnection.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/testpki.h"
#include "platform/testsupport/tlstestserver.h"

using namespace platform;
using namespace platform::testing;

// ---------------------------------------------------------------------------------------------------------------
// Allocation accounting for one thread. malloc itself is wrapped (operator new, curl and OpenSSL all come through
// it), so a test can see how much the loading thread held at most while a load ran. Sanitizer builds have their
// own allocator and leave this out.

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LUMORA_COUNTS_ALLOCATIONS 0
#else
#define LUMORA_COUNTS_ALLOCATIONS 1
#endif

namespace {
// These are per thread, so server threads running in the same process leave the loading thread's
// figures alone. Only a thread that sets t_counting itself is counted.
thread_local bool t_counting = false;
thread_local std::size_t t_live = 0;
thread_local std::size_t t_peak = 0;
} // namespace

#if LUMORA_COUNTS_ALLOCATIONS
#include <malloc.h>
extern "C" {
// The C library's own entry points, called by the wrappers below. Calling malloc or free by their
// usual names in there would come back to the wrapper and recurse without end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

static void countIn(void* pointer) {
    if (t_counting && pointer) {
        // The usable size is counted rather than the requested one, because free() gets only a
        // pointer and countOut() has to subtract the same figure that was added here.
        t_live += malloc_usable_size(pointer);
        t_peak = std::max(t_peak, t_live);
    }
}
static void countOut(void* pointer) {
    // A counted thread may free a block that was allocated before counting began or on another
    // thread, and so was never added. Taking off at most t_live keeps the unsigned counter from
    // wrapping: with 100 live and a block of 160 freed, it goes to 0.
    if (t_counting && pointer)
        t_live -= std::min(t_live, malloc_usable_size(pointer));
}
void* malloc(std::size_t size) {
    void* pointer = __libc_malloc(size);
    countIn(pointer);
    return pointer;
}
void* calloc(std::size_t count, std::size_t size) {
    void* pointer = __libc_calloc(count, size);
    countIn(pointer);
    return pointer;
}
void* realloc(void* old, std::size_t size) {
    // The old block is taken off before the call, since its size can no longer be asked for once
    // realloc has moved or released it.
    countOut(old);
    void* pointer = __libc_realloc(old, size);
    countIn(pointer ? pointer : old);
    return pointer;
}
void free(void* pointer) {
    // Counted before the release, for the size has to be read while the block is still allocated.
    countOut(pointer);
    __libc_free(pointer);
}
}
#endif

namespace {

// ---------------------------------------------------------------------------------------------------------------
// A delegate that records what it hears, and checks that it hears it on the loop that started the load.

// The anchor every test's client pins, as the kit does with its own CA.
std::vector<std::shared_ptr<Certificate>>& defaultPin() {
    // Filled by SetUpTestSuite and cleared by TearDownTestSuite. A RecordingDelegate copies it
    // when constructed, so a later change here does not reach delegates that already exist.
    static std::vector<std::shared_ptr<Certificate>> pin;
    return pin;
}

// The events list holds short names in the order heard, and tests compare it whole or by its size.
// Hooks such as onRedirect and onData let a test act from inside a callback. There is no locking:
// while a load runs, the fields belong to the thread of its loop, and other threads read them
// through that loop.
class RecordingDelegate : public URLConnectionDelegate {
public:
    std::vector<std::string> events;
    int status = 0;
    HTTPHeaderFields headers;
    // Stays at -2 until a response is heard and overwrites it.
    std::int64_t expectedLength = -2;
    std::string body;
    Error error;
    bool finished = false;
    bool failed = false;
    std::int64_t totalSent = 0;
    int sentEvents = 0;
    int challenges = 0;
    // Taken when the delegate is constructed, not when the load starts. A test that checks
    // wrongLoop must therefore create the delegate on the thread that will start the load, as the
    // concurrent test does inside perform().
    std::shared_ptr<RunLoop> expectedLoop = RunLoop::current();
    bool wrongLoop = false;

    // As the content service's client does: its pinned anchor, the system's kept, the platform decides the rest.
    std::vector<std::shared_ptr<Certificate>> pin = defaultPin();
    std::function<std::optional<URLRequest>(URLConnection&, const URLRequest&, const URLResponse*)> onRedirect;
    std::function<void(URLConnection&)> onData;

    bool done() const { return finished || failed; }

    void note(const char* event) {
        // A mismatch is remembered instead of asserted here, so that the test can report it once
        // for the load, and one stray event is enough to leave the flag set.
        if (RunLoop::current() != expectedLoop)
            wrongLoop = true;
        events.emplace_back(event);
    }

    std::optional<URLRequest> connectionWillSendRequestRedirectResponse(URLConnection& connection,
                                                                        const URLRequest& request,
                                                                        const URLResponse* response) override {
        note("redirect");
        // Without a hook the proposed request is followed unchanged. A hook that returns nullopt
        // declines the redirect.
        return onRedirect ? onRedirect(connection, request, response) : std::optional<URLRequest>(request);
    }
    bool connectionCanAuthenticateAgainstProtectionSpace(URLConnection&, const URLProtectionSpace& space) override {
        // An empty pin turns the challenge down, which leaves the decision to the connection's own
        // check. The "no pin" cases rely on this.
        return !pin.empty() && space.authenticationMethod == kURLAuthenticationMethodServerTrust;
    }
    void connectionDidReceiveAuthenticationChallenge(URLConnection&, URLAuthenticationChallenge& challenge) override {
        // The loop is checked here by hand instead of through note(), so a challenge never shows
        // in events. A test can then expect exactly {"fail"} even though a challenge was answered
        // during the handshake.
        if (RunLoop::current() != expectedLoop)
            wrongLoop = true;
        ++challenges;
        auto trust = challenge.serverTrust();
        // The anchors have to be set before evaluate() is called, as the result depends on them.
        // Passing false below keeps the system's anchors in play beside the pinned one.
        trust->setAnchorCertificates(pin);
        trust->setAnchorCertificatesOnly(false);
        TrustResult result = TrustResult::Invalid;
        // Both the return value and the result must agree before a credential is given. In every
        // other case the challenge is continued without one, and the connection decides whether
        // the load fails.
        if (trust->evaluate(result) && result == TrustResult::Unspecified)
            challenge.useCredential(URLCredential::credentialForTrust(trust));
        else
            challenge.continueWithoutCredential();
    }
    void connectionDidReceiveResponse(URLConnection&, const URLResponse& response) override {
        note("response");
        expectedLength = response.expectedContentLength();
        // A response that is not an HTTP one leaves status at 0 and headers empty; the expected
        // length is recorded either way.
        if (const auto* http = dynamic_cast<const HTTPURLResponse*>(&response)) {
            status = http->statusCode();
            headers = http->allHeaderFields();
        }
    }
    void connectionDidReceiveData(URLConnection& connection, const std::vector<std::uint8_t>& data) override {
        note("data");
        body.append(data.begin(), data.end());
        // The hook runs after the event and its bytes have been recorded. A test that cancels from
        // here can therefore take events.size() as the final count, with the current data event
        // included.
        if (onData)
            onData(connection);
    }
    void connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(URLConnection&, std::int64_t,
                                                                             std::int64_t total,
                                                                             std::int64_t) override {
        note("sent");
        // The callback carries a running total, so the latest value replaces the former one
        // instead of being added to it. sentEvents counts the reports.
        totalSent = total;
        ++sentEvents;
    }
    void connectionDidFinishLoading(URLConnection&) override {
        note("finish");
        finished = true;
    }
    void connectionDidFailWithError(URLConnection&, const Error& e) override {
        note("fail");
        error = e;
        failed = true;
    }
};

// Turns the current thread's loop until done() holds, and returns false if the time runs out
// first. The limit is read from steadySeconds() and not from Clock, so it still works while a test
// holds a ManualClock still. The condition is tested before the limit, so one that came true in
// the last turn counts as met.
bool pumpUntil(const std::function<bool()>& done, double seconds = 30.0) {
    auto loop = RunLoop::current();
    const double end = steadySeconds() + seconds;
    while (!done()) {
        if (steadySeconds() > end)
            return false;
        loop->runOnce(0.02);
    }
    return true;
}

// Keeps the loop turning for a fixed real time whatever happens. Tests use it to give an event
// that should not come the chance to show up.
void pumpFor(double seconds) {
    auto loop = RunLoop::current();
    const double end = steadySeconds() + seconds;
    while (steadySeconds() < end)
        loop->runOnce(0.01);
}

URLRequest requestFor(const std::string& text) {
    auto url = URL::URLWithString(text);
    // EXPECT does not end the function, so a text that fails to parse still needs a request to
    // return. The fallback URL keeps the null pointer from being dereferenced after the failure
    // has been noted.
    EXPECT_TRUE(url) << text;
    return URLRequest(url ? *url : *URL::URLWithString("https://invalid.test/"));
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class URLConnectionTest : public ::testing::Test {
protected:
    // Runs once for the suite, so that the tests share one set of keys and certificates. The
    // bundle has to be on disk before the first SetUp() points the system anchors at it.
    static void SetUpTestSuite() {
        s_pki = new TestPKI();
        s_folder = new TemporaryDirectory();
        ASSERT_TRUE(s_pki->writeSystemBundle(*s_folder / "bundle.pem"));
        defaultPin() = {Certificate::createWithData(s_pki->pinnedCA().der())};
    }
    static void TearDownTestSuite() {
        // The list is a function-local static that outlives the suite, so its certificate is let
        // go here by hand.
        defaultPin().clear();
        delete s_pki;
        delete s_folder;
    }
    // gtest builds a fresh fixture object for each test, so the replaced system anchors last for
    // one test and go with m_anchors.
    void SetUp() override { m_anchors = std::make_unique<ScopedSystemAnchors>(*s_folder / "bundle.pem"); }
    // Takes away a ManualClock that a test installed. Doing it here covers a test that left early
    // through a failed ASSERT, so that the next one does not start on a stopped clock.
    void TearDown() override { Clock::setCurrent(nullptr); }

    static std::shared_ptr<Certificate> pinnedAnchor() {
        return Certificate::createWithData(s_pki->pinnedCA().der());
    }
    // Loads request to its end on this thread's loop.
    static std::shared_ptr<RecordingDelegate> load(const URLRequest& request,
                                                   std::shared_ptr<RecordingDelegate> delegate = nullptr) {
        // A caller passes its own delegate when it needs a hook, a different pin or a subclass;
        // otherwise a default one is made on this thread, which ties it to this loop.
        if (!delegate)
            delegate = std::make_shared<RecordingDelegate>();
        auto connection = URLConnection::connectionWithRequestDelegate(request, delegate);
        // This is an EXPECT, so a load that never ends is reported but the delegate is returned
        // all the same. Callers check finished or failed and do not rely on the load having ended.
        EXPECT_TRUE(pumpUntil([&] { return delegate->done(); })) << request.description();
        return delegate;
    }

    static TestPKI* s_pki;
    static TemporaryDirectory* s_folder;
    std::unique_ptr<ScopedSystemAnchors> m_anchors;
};

TestPKI* URLConnectionTest::s_pki = nullptr;
TemporaryDirectory* URLConnectionTest::s_folder = nullptr;

// A server whose "/stall" answers only once released (its destructor releases it too).
struct StallingServer {
    // The handler captures this and uses the mutex and the condition variable. The server is
    // declared last among the members, so it is destroyed first, while those are still there.
    explicit StallingServer(TestPKI& pki) : server(pki.serviceLeaf()) {
        server.server().Get("/stall", [this](const httplib::Request&, httplib::Response& r) {
            // Set before the wait, so a test can tell that the request has reached the server and
            // that the load is now held up by the missing answer.
            arrived = true;
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate makes the order of release and arrival irrelevant: isReleased is never
            // set back, so a request that comes after release() is answered at once.
            released.wait(lock, [&] { return isReleased; });
            r.set_content("late", "text/plain");
        });
    }
    // A handler may still be blocked in its wait. It is let go before the members are destroyed,
    // or it would wait on objects that are going away.
    ~StallingServer() { release(); }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            isReleased = true;
        }
        // Several requests can be stalled at the same time, one handler waiting for each, so all
        // of them are woken.
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool isReleased = false;
    std::atomic<bool> arrived{false};
    TLSTestServer server;
};

// ---------------------------------------------------------------------------------------------------------------
// Trust

TEST_F(URLConnectionTest, PinnedAnchorRefusesEveryOtherServerBeforeAnyRequest) {
    struct Case {
        const char* name;
        const TestCredential* credential;
        bool pinned;
        bool connects;
    };
    // The first and sixth rows belong together: the same leaf connects without a pin and is
    // refused with one. The pin thus narrows what the system bundle allows, although the delegate
    // keeps the system's anchors. The seventh row is the opposite check, that the service's CA is
    // accepted through the pin alone.
    const Case cases[] = {
        {"leaf under a CA of the system bundle, pinned", &s_pki->rogueLeaf(), true, false},
        {"wrong name, pinned", &s_pki->wrongNameLeaf(), true, false},
        {"expired, pinned", &s_pki->expiredLeaf(), true, false},
        {"self-signed, pinned", &s_pki->selfSignedLeaf(), true, false},
        {"the service's own leaf, pinned", &s_pki->serviceLeaf(), true, true},
        {"leaf under a CA of the system bundle, no pin", &s_pki->rogueLeaf(), false, true},
        {"the service's own leaf, no pin (its CA is not in the bundle)", &s_pki->serviceLeaf(), false, false},
        {"wrong name, no pin", &s_pki->wrongNameLeaf(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSTestServer server(*c.credential);
        server.server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        ASSERT_TRUE(server.start());
        // The URL keeps the real host name, which the certificate is checked against, while the
        // connection goes to this server's port. The port is known only after start(), and the
        // mapping ends with the loop pass, since the next case brings another server.
        ScopedHostMapping mapping(server.port());

        auto delegate = std::make_shared<RecordingDelegate>();
        // Clears this delegate's own copy only; defaultPin() stays filled for the other cases.
        if (!c.pinned)
            delegate->pin.clear();
        load(requestFor("https://phone.lumora.test/hello"), delegate);
        if (c.connects) {
            EXPECT_TRUE(delegate->finished) << delegate->error.localizedDescription();
            EXPECT_EQ(delegate->body, "hello");
            EXPECT_EQ(server.requestCount(), 1u);
        } else {
            EXPECT_TRUE(delegate->failed);
            EXPECT_EQ(delegate->error.domain, kURLErrorDomain);
            EXPECT_EQ(delegate->error.code, kURLErrorServerCertificateUntrusted)
                << delegate->error.localizedDescription();
            // The server's own count shows that the refusal came during the handshake. An error on
            // the client side alone would not rule out that a request, with its headers, had
            // already gone out.
            EXPECT_EQ(server.requestCount(), 0u) << "a request reached a refused server";
            EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "response"), 0);
        }
        EXPECT_FALSE(delegate->wrongLoop);
    }
}

TEST_F(URLConnectionTest, ChallengeAnswersCanRefuseButNeverAcceptAnUnverifiedServer) {
    // Gives a fixed answer without evaluating the server's trust at all, so the outcome shows what
    // the connection enforces by itself. With None neither branch is taken and the challenge stays
    // unanswered.
    struct Answering : RecordingDelegate {
        // Has no initial value, so it must be set before the load starts.
        URLAuthenticationChallenge::Disposition answer;
        bool connectionCanAuthenticateAgainstProtectionSpace(URLConnection&, const URLProtectionSpace&) override {
            return true;
        }
        void connectionDidReceiveAuthenticationChallenge(URLConnection&, URLAuthenticationChallenge& c) override {
            if (answer == URLAuthenticationChallenge::Disposition::UseCredential)
                c.useCredential(URLCredential::credentialForTrust(c.serverTrust()));
            else if (answer == URLAuthenticationChallenge::Disposition::Cancel)
                c.cancel();
        }
    };
    struct Case {
        const char* name;
        const TestCredential* credential;
        URLAuthenticationChallenge::Disposition answer;
        long expectedError; // 0: connects
    };
    using D = URLAuthenticationChallenge::Disposition;
    // A credential does not override the connection's own verification: the self-signed server
    // fails although it is given one. For a server that does verify, no answer and a credential
    // both connect, and only cancel stops the load, with an error code of its own.
    const Case cases[] = {
        {"credential for a self-signed server", &s_pki->selfSignedLeaf(), D::UseCredential,
         kURLErrorServerCertificateUntrusted},
        {"no answer for a bundle server", &s_pki->rogueLeaf(), D::None, 0},
        {"credential for a bundle server", &s_pki->rogueLeaf(), D::UseCredential, 0},
        {"cancel for a bundle server", &s_pki->rogueLeaf(), D::Cancel, kURLErrorUserCancelledAuthentication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSTestServer server(*c.credential);
        server.server().Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
        ASSERT_TRUE(server.start());
        ScopedHostMapping mapping(server.port());
        auto delegate = std::make_shared<Answering>();
        delegate->answer = c.answer;
        load(requestFor("https://phone.lumora.test/"), delegate);
        if (c.expectedError == 0) {
            EXPECT_TRUE(delegate->finished) << delegate->error.localizedDescription();
        } else {
            EXPECT_EQ(delegate->error.code, c.expectedError) << delegate->error.localizedDescription();
            EXPECT_EQ(server.requestCount(), 0u);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Redirects

TEST_F(URLConnectionTest, RedirectsFollowTheSafeRules) {
    TLSTestServer server(s_pki->serviceLeaf());
    auto& routes = server.server();
    // Reports what arrived in a single string: method, host, whether Authorization came along,
    // then the body. A POST of "a=1" to the first host gives "POST phone.lumora.test auth a=1".
    // With an empty body the string ends in a space, which the expected texts include.
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + " " + request.get_header_value("Host") + " " +
                                 (request.has_header("Authorization") ? "auth " : "noauth ") + request.body,
                             "text/plain");
    };
    routes.Get("/echo", echo);
    routes.Post("/echo", echo);
    routes.Post("/same/307", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/echo", 307); });
    routes.Post("/same/302", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/echo", 302); });
    routes.Get("/cross/301", [](const httplib::Request&, httplib::Response& r) {
        r.set_redirect("https://oauth.lumora.test/echo", 301);
    });
    routes.Post("/cross/307", [](const httplib::Request&, httplib::Response& r) {
        r.set_redirect("https://oauth.lumora.test/echo", 307);
    });
    routes.Get("/to-http", [](const httplib::Request&, httplib::Response& r) {
        r.set_redirect("http://phone.lumora.test/echo", 302);
    });
    // Each hop leads to the next number until 7 answers. Starting at 2 takes the five redirects
    // 2-3, 3-4, 4-5, 5-6 and 6-7; starting at 1 takes six, one more than the connection follows.
    routes.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& r) {
        const int hop = std::stoi(request.matches[1]);
        if (hop < 7)
            r.set_redirect("/hop/" + std::to_string(hop + 1), 302);
        else
            r.set_content("end", "text/plain");
    });
    ASSERT_TRUE(server.start());
    // Both phone.lumora.test and oauth.lumora.test have to end up at this one server, as the
    // cross-host 301 case reads the echo of the second name.
    ScopedHostMapping mapping(server.port());

    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* body;
        long expectedError; // 0: finishes with expectedBody
        const char* expectedBody;
    };
    const Case cases[] = {
        {"same-origin 307 keeps its POST body", "POST", "/same/307", "a=1&b=2", 0,
         "POST phone.lumora.test auth a=1&b=2"},
        {"302 turns a POST into a GET", "POST", "/same/302", "a=1", 0, "GET phone.lumora.test auth "},
        {"cross-host 301 arrives without Authorization", "GET", "/cross/301", "", 0, "GET oauth.lumora.test noauth "},
        {"cross-host 307 of a password fails", "POST", "/cross/307", "grant_type=password&password=pw",
         kURLErrorUserCancelledAuthentication, ""},
        {"a redirect to http fails", "GET", "/to-http", "", kURLErrorUnsupportedURL, ""},
        {"five hops are followed", "GET", "/hop/2", "", 0, "end"},
        {"a sixth hop fails", "GET", "/hop/1", "", kURLErrorHTTPTooManyRedirects, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server and one log serve all the cases, so the entries before this point belong to
        // earlier ones and are left out of the check below.
        const std::size_t logBefore = server.requestCount();
        URLRequest request = requestFor(std::string("https://phone.lumora.test") + c.path);
        request.setHTTPMethod(c.method);
        request.setHTTPBody(bytesOf(c.body));
        // Every case carries the header, so the "auth" or "noauth" in the echo tells whether it
        // survived the redirect.
        request.setValueForHTTPHeaderField("Bearer secret-token", "Authorization");
        auto delegate = std::make_shared<RecordingDelegate>();
        // As the service's client does: a 301 or 307 repeats its own request, headers and body kept, at Location.
        delegate->onRedirect = [request](URLConnection&, const URLRequest& proposed,
                                         const URLResponse* response) -> std::optional<URLRequest> {
            const auto* http = dynamic_cast<const HTTPURLResponse*>(response);
            if (http && (http->statusCode() == 301 || http->statusCode() == 307)) {
                auto location = http->valueForHTTPHeaderField("location");
                URLRequest own = request;
                // Location may be relative, as with "/echo", and is resolved against the URL that
                // sent the redirect. An absolute one, as in the cross-host cases, replaces the
                // host too.
                own.setURL(*URL::URLWithStringRelativeToURL(*location, &http->URL()));
                // This copy still carries Authorization, and the connection is handed it even when
                // the new host differs. The cross-host 301 case arriving as "noauth" therefore
                // shows that the header is removed after the delegate has answered. The cross-host
                // 307, which would repeat a POST body on another host, has to fail instead.
                return own;
            }
            // For a 302 the platform's proposal is used, and that is where the POST has already
            // become a GET without a body.
            return proposed;
        };
        load(request, delegate);
        if (c.expectedError == 0) {
            EXPECT_TRUE(delegate->finished) << delegate->error.localizedDescription();
            EXPECT_EQ(delegate->body, c.expectedBody);
        } else {
            EXPECT_TRUE(delegate->failed);
            EXPECT_EQ(delegate->error.code, c.expectedError) << delegate->error.localizedDescription();
            // Nothing was sent past the refused hop.
            const auto log = server.requestLog();
            // The refused target would be /echo on either host, and both are served from this log,
            // so looking for that path is enough.
            for (std::size_t i = logBefore; i < log.size(); ++i)
                EXPECT_NE(log[i].path, "/echo") << "a refused redirect reached its target";
        }
    }
}

TEST_F(URLConnectionTest, DeclinedRedirectIsTheAnswer) {
    TLSTestServer server(s_pki->serviceLeaf());
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& r) {
        r.set_redirect("/elsewhere", 302);
        r.set_content("moved", "text/plain");
    });
    ASSERT_TRUE(server.start());
    ScopedHostMapping mapping(server.port());
    auto delegate = std::make_shared<RecordingDelegate>();
    // With nullopt there is no next request: the 302 itself is delivered as the response, with its
    // own body, and the load finishes instead of failing.
    delegate->onRedirect = [](URLConnection&, const URLRequest&, const URLResponse*) { return std::nullopt; };
    load(requestFor("https://phone.lumora.test/moved"), delegate);
    EXPECT_TRUE(delegate->finished);
    EXPECT_EQ(delegate->status, 302);
    EXPECT_EQ(delegate->body, "moved");
    // One request means /elsewhere was never asked for.
    EXPECT_EQ(server.requestCount(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// Time-outs on the manual clock

TEST_F(URLConnectionTest, StalledReplyFailsAfterThirtySecondsIdle) {
    StallingServer stalling(*s_pki);
    ASSERT_TRUE(stalling.server.start());
    ScopedHostMapping mapping(stalling.server.port());
    auto clock = std::make_shared<ManualClock>();
    // Installed before the load starts, so that its time-out is measured on the manual clock from
    // the beginning.
    Clock::setCurrent(clock);

    URLRequest request = requestFor("https://phone.lumora.test/stall");
    request.setTimeoutInterval(30);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto connection = URLConnection::connectionWithRequestDelegate(request, delegate);
    // The clock may move only once the request is on the server. Advancing earlier would run the
    // time out during the handshake, and the test would no longer be about a stalled reply.
    ASSERT_TRUE(pumpUntil([&] { return stalling.arrived.load(); }));
    // 29 of the 30 seconds pass, and the loop is then turned in real time so that a time-out that
    // fires too early has the chance to show. The one second added afterwards reaches the limit
    // exactly.
    clock->advance(29.0);
    pumpFor(0.1);
    EXPECT_FALSE(delegate->done()) << "failed before 30 s of silence";
    clock->advance(1.0);
    EXPECT_TRUE(pumpUntil([&] { return delegate->done(); }, 5.0));
    EXPECT_TRUE(delegate->failed);
    EXPECT_EQ(delegate->error.code, kURLErrorTimedOut);
    // Lets the late answer out after the load has failed. Turning the loop once more shows that it
    // produces no response, data or finish event.
    stalling.release();
    pumpFor(0.1);
    EXPECT_EQ(delegate->events, std::vector<std::string>{"fail"}) << "events after the time-out";
}

TEST_F(URLConnectionTest, UploadStillSendingAtEightySecondsDoesNotTimeOut) {
    // 24 << 20 is 25,165,824 bytes. The body must be large enough to give at least 16 separate
    // reports of sent bytes, since the clock gains five seconds for each one acted on and has to
    // reach 80.
    constexpr std::size_t kBodySize = 24u << 20;
    TLSTestServer server(s_pki->serviceLeaf());
    server.server().Post("/upload", [](const httplib::Request&, httplib::Response& r,
                                       const httplib::ContentReader& reader) {
        std::size_t total = 0, chunks = 0;
        reader([&](const char*, std::size_t length) {
            total += length;
            // The short pauses hold the reader back, so that the body cannot all be taken in
            // before the clock has moved far enough.
            if (++chunks % 32 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a slow reader
            return true;
        });
        r.set_content(std::to_string(total), "text/plain");
    });
    ASSERT_TRUE(server.start());
    ScopedHostMapping mapping(server.port());
    auto clock = std::make_shared<ManualClock>();
    Clock::setCurrent(clock);

    URLRequest request = requestFor("https://phone.lumora.test/upload");
    request.setHTTPMethod("POST");
    request.setHTTPBody(std::vector<std::uint8_t>(kBodySize, 'u'));
    request.setTimeoutInterval(30);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto connection = URLConnection::connectionWithRequestDelegate(request, delegate);

    // Every report of sent bytes stands for five more seconds of a slow upload.
    const double start = clock->now();
    int seen = 0;
    bool sendingAtEighty = false;
    const double deadline = steadySeconds() + 60;
    while (!delegate->done() && steadySeconds() < deadline) {
        RunLoop::current()->runOnce(0.02);
        // The clock moves at most once per turn, however many reports came in it, so the steps are
        // never longer than five seconds against an idle limit of 30. The last step is from 80 to
        // 85, after which the upload runs on with the clock at rest.
        if (delegate->sentEvents > seen && clock->now() - start < 85) {
            seen = delegate->sentEvents;
            clock->advance(5.0);
            // Reaching 80 seconds proves nothing if the body has already gone out, so the flag is
            // set only while the sent total is still short of the whole.
            if (clock->now() - start >= 80 && !delegate->done() &&
                delegate->totalSent < static_cast<std::int64_t>(kBodySize))
                sendingAtEighty = true;
        }
    }
    EXPECT_TRUE(sendingAtEighty) << "the upload ended before 80 s of clock time";
    EXPECT_TRUE(delegate->finished) << delegate->error.localizedDescription();
    EXPECT_EQ(delegate->body, std::to_string(kBodySize));
    EXPECT_EQ(delegate->totalSent, static_cast<std::int64_t>(kBodySize));
}

// ---------------------------------------------------------------------------------------------------------------
// Malformed answers and the overall deadline

// A TLS server on loopback that answers one connection with whatever its script writes, byte for byte, until the
// script says it is done or the client goes away.
class ScriptedTLSServer {
public:
    // Called repeatedly with the step number; false ends the answer.
    using Script = std::function<bool(int step, std::string& out)>;

    // Everything up to the listening socket is set up here, so port() is valid as soon as the
    // object exists. A client may connect before the thread reaches accept, because the listen
    // queue holds the connection until then.
    ScriptedTLSServer(const TestCredential& credential, Script script) : m_script(std::move(script)) {
        m_context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_context, credential.certificate.get());
        SSL_CTX_use_PrivateKey(m_context, credential.key.get());
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which asks the system for a free one. getsockname() then writes the
        // chosen port back into the same structure, in network byte order.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The thread starts last, since serve() reads the context and the listener.
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedTLSServer() {
        // The flag is looked at between steps only. A script that blocks inside a step has to be
        // let go by its owner before this destructor runs, or the join below does not return.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        // Shutting the listener down has woken a thread still waiting in accept, as happens when
        // no client ever came. Closing the socket and freeing the context wait until after the
        // join, because serve() uses both.
        m_thread.join();
        ::close(m_listener);
        SSL_CTX_free(m_context);
    }
    int port() const { return m_port; }

private:
    void serve() {
        // A client that hangs up mid-answer makes the next write fail with EPIPE rather than end the process:
        // SIGPIPE is held back on this thread (and dropped with it).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // Only one connection is ever accepted. A negative result also covers the listener being
        // shut down before a client came.
        const int s = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            return;
        SSL* ssl = SSL_new(m_context);
        SSL_set_fd(ssl, s);
        // When the client refuses the certificate the handshake does not return 1, and the script
        // is never called.
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[4096];
            // The header block may come in several pieces, and its closing blank line may be split
            // between two of them, so the search covers all that was read so far. A body is not
            // waited for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string out;
            for (int step = 0; !m_stop && m_script(step, out); ++step) {
                // A step may leave the text empty, which sends nothing and goes on to the next
                // step. A failed write means that the client has gone, and ends the script early.
                if (!out.empty() && SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0)
                    break;
                // Cleared so that a step that sets nothing does not send the previous piece again.
                out.clear();
            }
        }
        // SSL_set_fd() does not hand over ownership of the socket, so it is closed separately
        // after the session has been freed.
        SSL_free(ssl);
        ::close(s);
    }

    Script m_script;
    SSL_CTX* m_context = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// An answer that cannot be read is a bad server response that says why, not a lost connection or a lack of memory.
TEST_F(URLConnectionTest, OversizedOrEndlessHeadersAreABadServerResponseWithTheirReason) {
    struct Case {
        const char* name;
        ScriptedTLSServer::Script script;
        const char* reason;
    };
    const Case cases[] = {
        {"one header line of 8 MB",
         [](int step, std::string& out) {
             // The name of one header is followed by 128 pieces of 64 KB and never by a line end:
             // 128 x 64 KB makes 8 MB on a single line.
             if (step == 0)
                 out = "HTTP/1.1 200 OK\r\nX-Big: ";
             else if (step <= 128)
                 out = std::string(64 * 1024, 'h');
             else
                 return false;
             return true;
         },
         "A header line of the server's answer is too long."},
        {"endless header lines",
         [](int step, std::string& out) {
             // Each line is short and valid by itself; only the sum is too much. At 16 to 19 bytes
             // a line, the 64 KB are passed after some 3,500 lines, long before the script's own
             // limit of a million steps.
             out = step == 0 ? "HTTP/1.1 200 OK\r\n" : "X-Line-" + std::to_string(step) + ": more\r\n";
             return step < 1000000;
         },
         "The server's header block is larger than 64 KB."},
        {"endless interim answers",
         [](int step, std::string& out) {
             // Each interim answer is a complete header block of 25 bytes, so about 2,600 of them
             // pass 64 KB. The expected reason shows that they are added up and that the count
             // does not start again with each block.
             out = "HTTP/1.1 100 Continue\r\n\r\n";
             return step < 1000000;
         },
         "The server's header block is larger than 64 KB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTLSServer server(s_pki->serviceLeaf(), c.script);
        ScopedHostMapping mapping(server.port());
        auto delegate = load(requestFor("https://phone.lumora.test/hostile"));
        ASSERT_TRUE(delegate->failed);
        EXPECT_EQ(delegate->error.code, kURLErrorBadServerResponse) << delegate->error.localizedDescription();
        EXPECT_EQ(delegate->error.localizedDescription(), c.reason);
    }
}

// Every byte restarts the idle time-out: a server sending one within each would hold the load for ever, so the
// load as a whole has a deadline too (ten time-outs unless the request sets one).
TEST_F(URLConnectionTest, ALoadThatKeepsTricklingFailsAtItsOverallDeadline) {
    // Declared before the server so that they outlive it: its destructor joins the thread whose
    // script waits on them.
    std::mutex mutex;
    std::condition_variable next;
    // The number of body bytes the script may have sent so far, guarded by the mutex. A negative
    // value tells the script to end.
    int allowed = 0;
    ScriptedTLSServer server(s_pki->serviceLeaf(), [&](int step, std::string& out) {
        if (step == 0) {
            out = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // Step n sends the nth byte once allowed has reached n, so the test decides when each byte
        // leaves.
        next.wait(lock, [&] { return allowed >= step || allowed < 0; });
        if (allowed < 0 || step > 100)
            return false;
        out = "d";
        return true;
    });
    ScopedHostMapping mapping(server.port());
    auto clock = std::make_shared<ManualClock>();
    Clock::setCurrent(clock);
    auto allow = [&](int n) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            allowed = n;
        }
        next.notify_all();
    };

    URLRequest request = requestFor("https://phone.lumora.test/drip");
    request.setTimeoutInterval(5);
    // Ten times the idle time-out of five seconds, as the request sets no deadline of its own.
    EXPECT_EQ(request.loadDeadlineInterval(), 50.0);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto connection = URLConnection::connectionWithRequestDelegate(request, delegate);
    // A byte every four seconds of clock time, inside every idle time-out.
    const double start = clock->now();
    // Byte n is let out at clock time 4(n - 1), so the silence is never longer than four seconds
    // and the idle limit of five is not met. After the 13th byte the clock goes from 48 to 52,
    // past the deadline of 50, and the load should end there with most of the 100 bytes unsent.
    for (int byte = 1; byte <= 100 && !delegate->done(); ++byte) {
        allow(byte);
        // The byte has to be delivered before the clock moves, otherwise the idle time would be
        // counted from the byte before it.
        ASSERT_TRUE(pumpUntil([&] { return delegate->body.size() >= std::size_t(byte) || delegate->done(); }));
        clock->advance(4);
        // Gives the loop a few turns to notice the deadline before another byte is let out.
        pumpFor(0.02);
    }
    // Releases the script from its wait, so that the server's destructor can join the thread.
    allow(-1);
    EXPECT_TRUE(delegate->failed);
    EXPECT_FALSE(delegate->finished);
    EXPECT_EQ(delegate->error.code, kURLErrorTimedOut);
    EXPECT_GE(clock->now() - start, 50.0);
    // The clock moves in steps of four seconds, so the failure may be seen up to one step after
    // the deadline: 50 + 4.
    EXPECT_LE(clock->now() - start, 54.0);
    EXPECT_LT(delegate->body.size(), 100u);
}

// ---------------------------------------------------------------------------------------------------------------
// Download caps and short bodies

TEST_F(URLConnectionTest, TwoGibibytesAnnouncedAreRefusedBeforeReading) {
    TLSTestServer server(s_pki->serviceLeaf());
    server.server().Get("/huge", [](const httplib::Request&, httplib::Response& r) {
        // 2 << 30 is 2,147,483,648 bytes, announced as the content length. The provider would
        // write them in pieces of 64 KB from one static block, so the server does not hold the
        // body either.
        r.set_content_provider(std::size_t(2) << 30, "application/octet-stream",
                               [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                   static const std::string zeros(64 * 1024, '\0');
                                   return sink.write(zeros.data(), std::min(length, zeros.size()));
                               });
    });
    ASSERT_TRUE(server.start());
    ScopedHostMapping mapping(server.port());

    auto delegate = std::make_shared<RecordingDelegate>();
    // Both counters start at zero just before the load, and counting stops as soon as it has
    // ended, so the delegate's own allocation and the checks that follow are left out.
    t_live = t_peak = 0;
    t_counting = true;
    auto connection = URLConnection::connectionWithRequestDelegate(requestFor("https://phone.lumora.test/huge"), delegate);
    const bool ended = pumpUntil([&] { return delegate->done(); });
    t_counting = false;
    ASSERT_TRUE(ended);
    EXPECT_TRUE(delegate->failed);
    EXPECT_EQ(delegate->error.code, kURLErrorDataLengthExceedsMaximum);
    EXPECT_EQ(delegate->error.localizedDescription(), "Download too large");
    // No "response" comes before the failure: the announced length alone is enough to refuse the
    // download.
    EXPECT_EQ(delegate->events, std::vector<std::string>{"fail"});
    if (LUMORA_COUNTS_ALLOCATIONS) {
        // A peak of zero would mean that the wrappers were not in use, and the upper bound below
        // would then hold for no reason. That bound is 1 << 20, one megabyte for two gigabytes
        // announced.
        EXPECT_GT(t_peak, 0u) << "allocations were not counted";
        EXPECT_LT(t_peak, std::size_t(1) << 20) << "bytes held at most by the loading thread";
    }
    RecordProperty("peak_bytes", std::to_string(t_peak));
    if (LUMORA_COUNTS_ALLOCATIONS)
        std::printf("2 GiB announced: at most %zu bytes held by the loading thread\n", t_peak);
}

TEST_F(URLConnectionTest, BodiesThatOutgrowTheirCapOrStopShortFail) {
    TLSTestServer server(s_pki->serviceLeaf());
    server.server().Get("/endless", [](const httplib::Request&, httplib::Response& r) {
        // A chunked answer announces no length, so the cap can be met only by counting the bytes
        // as they arrive.
        r.set_chunked_content_provider("image/png", [](std::size_t, httplib::DataSink& sink) {
            static const std::string chunk(64 * 1024, 'i');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    server.server().Get("/short", [](const httplib::Request&, httplib::Response& r) {
        // The first call, at offset 0, sends 500 of the 1000 announced bytes; the next one, at
        // offset 500, gives up.
        r.set_content_provider(1000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= 500)
                return false; // the connection closes with half the body sent
            static const std::string half(500, 'j');
            return sink.write(half.data(), half.size());
        });
    });
    server.server().Get("/exact", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(kDownloadCapImage, 'e'), "image/png");
    });
    ASSERT_TRUE(server.start());
    ScopedHostMapping mapping(server.port());

    struct Case {
        const char* name;
        const char* path;
        std::int64_t cap;
        long expectedError;
        const char* expectedDescription;
    };
    // The last row sets the rule for the limit itself: a body of exactly the cap is accepted, and
    // only one that goes beyond it fails. A null description means that the text is not compared.
    const Case cases[] = {
        {"a chunked body past the image cap", "/endless", kDownloadCapImage, kURLErrorDataLengthExceedsMaximum,
         "Download too large"},
        {"a body cut short of its length", "/short", kDownloadCapJSON, kURLErrorNetworkConnectionLost, nullptr},
        {"a body exactly at the cap", "/exact", kDownloadCapImage, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLRequest request = requestFor(std::string("https://phone.lumora.test") + c.path);
        request.setMaximumContentLength(c.cap);
        auto delegate = load(request);
        // Holds for the failing loads as well: the delegate is never given more than the cap, even
        // when the server goes on sending.
        EXPECT_LE(static_cast<std::int64_t>(delegate->body.size()), c.cap);
        if (c.expectedError == 0) {
            EXPECT_TRUE(delegate->finished) << delegate->error.localizedDescription();
            EXPECT_EQ(static_cast<std::int64_t>(delegate->body.size()), c.cap);
            continue;
        }
        EXPECT_TRUE(delegate->failed);
        EXPECT_FALSE(delegate->finished);
        EXPECT_EQ(delegate->error.code, c.expectedError) << delegate->error.localizedDescription();
        if (c.expectedDescription) {
            EXPECT_EQ(delegate->error.localizedDescription(), c.expectedDescription);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Threads and cancelling

TEST_F(URLConnectionTest, HundredConcurrentLoadsDeliverOnTheirOwnLoopsAndCancelledOnesStaySilent) {
    constexpr int kThreads = 10;
    constexpr int kPerThread = 10;
    TLSTestServer server(s_pki->serviceLeaf(), 128);
    server.server().Get(R"(/item/(\d+))", [](const httplib::Request& request, httplib::Response& r) {
        r.set_content(std::string(40 * 1024, static_cast<char>('a' + std::stoi(request.matches[1]) % 26)),
                      "application/octet-stream");
    });
    ASSERT_TRUE(server.start());
    ScopedHostMapping mapping(server.port());

    // Belongs to the thread that started the load. It is filled, read and cleared in blocks run on
    // that thread's loop, so it needs no lock.
    struct Load {
        std::shared_ptr<RecordingDelegate> delegate;
        std::shared_ptr<URLConnection> connection;
        int cancelKind = 0;       // 0 none, 1 right after start, 2 at its first data
        std::size_t eventsAtCancel = 0;
        bool cancelled = false;
    };
    std::vector<std::unique_ptr<RunLoopThread>> threads;
    std::vector<std::vector<Load>> loads(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(std::make_unique<RunLoopThread>());
    for (int t = 0; t < kThreads; ++t) {
        // The block captures locals by reference and the code below reads its results, so passing
        // true, to wait until it has run, is essential.
        threads[t]->loop()->perform(
            [&, t] {
                auto& mine = loads[t];
                // Sized before any reference into it is taken. The onData hooks keep a reference
                // to their Load, and a vector that grew later would move the elements away from
                // under them.
                mine.resize(kPerThread);
                for (int i = 0; i < kPerThread; ++i) {
                    Load& load = mine[i];
                    // Of each five loads, the fourth is cancelled right after its start and the
                    // fifth at its first data. For i from 0 to 9 that gives 3 and 8, then 4 and 9:
                    // four cancelled loads per thread, 40 in all.
                    load.cancelKind = i % 5 == 3 ? 1 : (i % 5 == 4 ? 2 : 0);
                    load.delegate = std::make_shared<RecordingDelegate>();
                    if (load.cancelKind == 2) {
                        load.delegate->onData = [&load](URLConnection& connection) {
                            // A second data event after the cancel returns without touching
                            // eventsAtCancel, so the longer events list gives it away in the final
                            // check.
                            if (load.cancelled)
                                return;
                            connection.cancel();
                            load.cancelled = true;
                            load.eventsAtCancel = load.delegate->events.size();
                        };
                    }
                    const int id = t * kPerThread + i;
                    load.connection = URLConnection::connectionWithRequestDelegate(
                        requestFor("https://phone.lumora.test/item/" + std::to_string(id)), load.delegate);
                    if (load.cancelKind == 1) {
                        load.connection->cancel();
                        load.cancelled = true;
                        load.eventsAtCancel = load.delegate->events.size();
                    }
                }
            },
            true);
    }

    // Every load that was not cancelled ends; a while longer lets any stray event of a cancelled one show up.
    auto allEnded = [&] {
        bool ended = true;
        for (int t = 0; t < kThreads; ++t) {
            // The delegates are looked at on their own threads. Because each block is waited for,
            // the threads write the shared result one after another and never at the same time.
            threads[t]->loop()->perform(
                [&, t] {
                    for (const auto& load : loads[t])
                        ended = ended && (load.cancelled || load.delegate->done());
                },
                true);
        }
        return ended;
    };
    const double deadline = steadySeconds() + 60;
    while (!allEnded() && steadySeconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Silence can only be shown by waiting, so cancelled loads get another 300 ms in which a stray
    // event would be recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    int finished = 0, cancelled = 0;
    for (int t = 0; t < kThreads; ++t) {
        threads[t]->loop()->perform(
            [&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const Load& load = loads[t][i];
                    SCOPED_TRACE("thread " + std::to_string(t) + " load " + std::to_string(i));
                    EXPECT_FALSE(load.delegate->wrongLoop) << "an event arrived on another thread's loop";
                    if (load.cancelled) {
                        ++cancelled;
                        EXPECT_EQ(load.delegate->events.size(), load.eventsAtCancel) << "an event after the cancel";
                        EXPECT_FALSE(load.delegate->done());
                    } else {
                        ++finished;
                        EXPECT_TRUE(load.delegate->finished) << load.delegate->error.localizedDescription();
                        EXPECT_EQ(load.delegate->body.size(), 40u * 1024);
                    }
                }
                loads[t].clear(); // connections and delegates go on their own thread
            },
            true);
    }
    EXPECT_EQ(finished + cancelled, kThreads * kPerThread);
    // 10 threads with four cancelled loads each. A load meant to be cancelled at its first data
    // that never received any would be missing from this count.
    EXPECT_EQ(cancelled, 40);
    threads.clear();
}

TEST_F(URLConnectionTest, CancelFromAnotherThreadSilencesTheLoad) {
    TLSTestServer server(s_pki->serviceLeaf());
    server.server().Get("/stream", [](const httplib::Request&, httplib::Response& r) {
        r.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            static const std::string chunk(16 * 1024, 's');
            // With pieces of 16 KB and a pause of a millisecond before each, the stream lasts at
            // least a quarter of a second unless it is stopped, so it should still be running when
            // the cancel comes after three data events.
            if (offset > (4u << 20))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return sink.write(chunk.data(), chunk.size());
        });
    });
    ASSERT_TRUE(server.start());
    ScopedHostMapping mapping(server.port());
    RunLoopThread thread;
    std::shared_ptr<RecordingDelegate> delegate;
    std::shared_ptr<URLConnection> connection;
    // Atomic because the loop's thread counts it up while the test's thread polls it. The
    // delegate's other fields are read only through perform().
    std::atomic<int> dataEvents{0};
    thread.loop()->perform(
        [&] {
            delegate = std::make_shared<RecordingDelegate>();
            delegate->onData = [&](URLConnection&) { ++dataEvents; };
            connection = URLConnection::connectionWithRequestDelegate(
                requestFor("https://phone.lumora.test/stream"), delegate);
        },
        true);
    const double deadline = steadySeconds() + 20;
    while (dataEvents < 3 && steadySeconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(dataEvents.load(), 3);
    connection->cancel(); // from this thread, while the load runs on the other
    std::size_t eventsAfterCancel = 0;
    // An event may have been under way on the loop's thread while cancel() was called from here.
    // Taking the count in a block on that loop sets the starting point after any such event; from
    // there on the number must not change.
    thread.loop()->perform([&] { eventsAfterCancel = delegate->events.size(); }, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    thread.loop()->perform(
        [&] {
            EXPECT_EQ(delegate->events.size(), eventsAfterCancel) << "events after the cancel";
            EXPECT_FALSE(delegate->done());
            EXPECT_FALSE(delegate->wrongLoop);
            // The last references are dropped on the loop's own thread, like everything else done
            // with the load there.
            connection.reset();
            delegate.reset();
        },
        true);
}

TEST_F(URLConnectionTest, ALoadStillInFlightWhenItsThreadEndsIsFreedWithoutACallback) {
    StallingServer stalling(*s_pki);
    ASSERT_TRUE(stalling.server.start());
    ScopedHostMapping mapping(stalling.server.port());
    auto delegate = std::make_shared<RecordingDelegate>();
    // Weak, so that the test does not keep the load alive. The pointer returned at the start is
    // dropped at once, and what remains is the load's hold on itself.
    std::weak_ptr<URLConnection> connection;
    {
        RunLoopThread thread;
        thread.loop()->perform(
            [&] { connection = URLConnection::connectionWithRequestDelegate(requestFor("https://phone.lumora.test/stall"), delegate); },
            true);
        const double deadline = steadySeconds() + 20;
        // The request must have reached the server first, or the thread might end before the load
        // was really in flight.
        while (!stalling.arrived && steadySeconds() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(stalling.arrived.load());
        EXPECT_FALSE(connection.expired()) << "a load in flight keeps itself";
    } // the thread ends with the load in flight
    EXPECT_TRUE(connection.expired()) << "the load outlived its thread";
    // Neither a failure nor a finish is reported when the thread goes: the load is dropped in
    // silence.
    EXPECT_TRUE(delegate->events.empty());
    stalling.release();
}

// Loads whose thread ends before its run loop ever turns again: whatever was still to be handed over there (a
// failure, the end of a load cancelled from another thread, the load itself) is dropped, and the load is freed.
TEST_F(URLConnectionTest, ALoadWhoseThreadStopsTurningItsRunLoopIsFreedWhenTheThreadEnds) {
    StallingServer stalling(*s_pki);
    ASSERT_TRUE(stalling.server.start());
    ScopedHostMapping mapping(stalling.server.port());
    TemporaryDirectory folder;
    {
        // The inner block closes the stream, so the content is on disk before a load can open the
        // file.
        std::ofstream out(folder / "content.json");
        out << "{}";
    }
    struct Case {
        const char* name;
        URLRequest request;
        bool cancelFromAnotherThread;
    };
    const Case cases[] = {
        {"an unsupported scheme, its failure not yet handed over", requestFor("ftp://phone.lumora.test/x"), false},
        {"a local file", URLRequest(URL::fileURLWithPath(folder / "content.json")), false},
        {"a stalled load", requestFor("https://phone.lumora.test/stall"), false},
        {"a stalled load cancelled from another thread", requestFor("https://phone.lumora.test/stall"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the cases, so the flag is put back; otherwise the cancelled case
        // would take an earlier request for its own.
        stalling.arrived = false;
        auto delegate = std::make_shared<RecordingDelegate>();
        std::weak_ptr<URLConnection> connection;
        // A plain thread, whose run loop turns only when the code here turns it. In the first
        // three cases it never does, so whatever the load has queued there is still waiting when
        // the thread ends.
        std::thread thread([&] {
            auto started = URLConnection::connectionWithRequestDelegate(c.request, delegate);
            connection = started;
            if (c.cancelFromAnotherThread) {
                const double deadline = steadySeconds() + 20;
                // This case does turn the loop, but only until the server has the request. After
                // the cancel it is not turned again, so the end of the cancelled load stays
                // undelivered.
                while (!stalling.arrived && steadySeconds() < deadline)
                    RunLoop::current()->runOnce(0.01);
                EXPECT_TRUE(stalling.arrived.load());
                // Joined at once, which keeps the captured reference to started valid and makes
                // sure that the cancel has completed before this thread ends.
                std::thread([&] { started->cancel(); }).join();
            }
        });
        thread.join();
        EXPECT_TRUE(connection.expired()) << "the load outlived its thread";
        EXPECT_TRUE(delegate->events.empty());
    }
    stalling.release();
}

// ---------------------------------------------------------------------------------------------------------------
// Schemes, files and the URL cache

TEST_F(URLConnectionTest, OnlyHttpsAndFilesAreLoadedAndMalformedRequestsFail) {
    TemporaryDirectory folder;
    {
        // The space in the name makes the test cover a path that has to be escaped in a URL and
        // turned back to open the file.
        std::ofstream out(folder / "local content.json");
        out << "{\"local\":true}";
    }
    auto file = load(URLRequest(URL::fileURLWithPath(folder / "local content.json")));
    EXPECT_TRUE(file->finished) << file->error.localizedDescription();
    EXPECT_EQ(file->body, "{\"local\":true}");
    // The text {"local":true} is 14 bytes long, and a file load announces that size like the
    // length of a download.
    EXPECT_EQ(file->expectedLength, 14);

    URLRequest capped(URL::fileURLWithPath(folder / "local content.json"));
    // Eight is less than the file's 14 bytes, and the size is known before anything is read. The
    // load therefore fails with no response event, as a download with too large an announced
    // length does.
    capped.setMaximumContentLength(8);
    auto tooLarge = load(capped);
    EXPECT_TRUE(tooLarge->failed);
    EXPECT_EQ(tooLarge->error.localizedDescription(), "Download too large");
    EXPECT_EQ(tooLarge->events, std::vector<std::string>{"fail"});

    auto missing = load(URLRequest(URL::fileURLWithPath(folder / "absent.json")));
    EXPECT_TRUE(missing->failed);
    EXPECT_EQ(missing->error.code, kURLErrorFileDoesNotExist);

    URLRequest split(URL::fileURLWithPath(folder / "local content.json"));
    // The line break would make a second header out of one value. The request is refused as
    // malformed even though a file load sends no headers, so the check does not depend on the
    // scheme.
    split.setValueForHTTPHeaderField("a\r\nX-Injected: 1", "X-Note");
    auto malformed = load(split);
    EXPECT_TRUE(malformed->failed);
    EXPECT_EQ(malformed->error.code, kURLErrorBadURL);

    for (const char* text : {"http://phone.lumora.test/", "ftp://phone.lumora.test/x"}) {
        SCOPED_TRACE(text);
        auto refused = load(requestFor(text));
        EXPECT_TRUE(refused->failed);
        EXPECT_EQ(refused->error.code, kURLErrorUnsupportedURL);
        EXPECT_EQ(refused->events, std::vector<std::string>{"fail"});
    }
}

TEST_F(URLConnectionTest, SharedCacheAnswersAndStoresWhenThePolicyLetsIt) {
    // Stores and returns whatever it is given, keyed by the URL text alone, with no policy of its
    // own. Whether an answer is looked up or stored is therefore decided by the connection, which
    // is what the test observes.
    struct RecordingCache : URLCache {
        RecordingCache() : URLCache(1 << 20, 0, "") {}
        std::map<std::string, std::shared_ptr<const CachedURLResponse>> stored;
        std::shared_ptr<const CachedURLResponse> cachedResponseForRequest(const URLRequest& request) override {
            auto it = stored.find(request.URL().absoluteString());
            return it == stored.end() ? nullptr : it->second;
        }
        void storeCachedResponseForRequest(std::shared_ptr<const CachedURLResponse> response,
                                           const URLRequest& request) override {
            stored[request.URL().absoluteString()] = std::move(response);
        }
    };
    TLSTestServer server(s_pki->serviceLeaf());
    server.server().Get("/cached", [](const httplib::Request&, httplib::Response& r) { r.set_content("fresh", "text/plain"); });
    server.server().Get("/private", [](const httplib::Request&, httplib::Response& r) {
        r.set_header("Cache-Control", "no-store");
        r.set_content("secret", "text/plain");
    });
    ASSERT_TRUE(server.start());
    ScopedHostMapping mapping(server.port());
    // The shared cache belongs to the whole process, so the former one is kept and put back at the
    // end for the tests that follow.
    auto previous = URLCache::sharedURLCache();
    auto cache = std::make_shared<RecordingCache>();
    URLCache::setSharedURLCache(cache);

    auto first = load(requestFor("https://phone.lumora.test/cached"));
    EXPECT_TRUE(first->finished);
    ASSERT_EQ(cache->stored.count("https://phone.lumora.test/cached"), 1u);
    // The map holds a single entry at this point, so begin() is the answer just stored.
    EXPECT_EQ(std::string(cache->stored.begin()->second->data.begin(), cache->stored.begin()->second->data.end()),
              "fresh");
    auto second = load(requestFor("https://phone.lumora.test/cached"));
    EXPECT_EQ(second->body, "fresh");
    EXPECT_EQ(second->status, 200);
    // The count is still one after two loads, so the second answer came from the cache, complete
    // with its status of 200.
    EXPECT_EQ(server.requestCount(), 1u) << "a cached answer went to the server";
    URLRequest reload = requestFor("https://phone.lumora.test/cached");
    // The stored copy is still there, but this policy passes over it, and the server sees its
    // second request.
    reload.setCachePolicy(URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    load(reload);
    EXPECT_EQ(server.requestCount(), 2u);
    load(requestFor("https://phone.lumora.test/private"));
    // The server marked this answer no-store, so it must not reach the cache, though the load
    // itself used the same default policy as the first one.
    EXPECT_EQ(cache->stored.count("https://phone.lumora.test/private"), 0u);
    URLCache::setSharedURLCache(previous);
}

TEST_F(URLConnectionTest, HostMappingsGoOnlyToLoopback) {
    // Refused because the target is not a loopback address. The next call has a loopback target
    // and fails for its host name, which contains a port.
    EXPECT_FALSE(URLConnection::setHostMappings({HostMapping{"phone.lumora.test", 443, "10.0.0.1", 8443}}));
    EXPECT_FALSE(URLConnection::setHostMappings({HostMapping{"phone.lumora.test:1", 443, "127.0.0.1", 8443}}));
    // The IPv6 loopback address counts as well as the IPv4 one.
    EXPECT_TRUE(URLConnection::setHostMappings({HostMapping{"phone.lumora.test", 443, "::1", 8443}}));
    // An empty list is valid and takes away the mapping that the call before it installed, so none
    // is left for later tests.
    EXPECT_TRUE(URLConnection::setHostMappings({}));
}

} // namespace
