#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/trust.h"
#include "platform/foundation/urlrequest.h"

namespace platform {

class RunLoop;
class Timer;
class URLConnection;

// Errors of URL loading, with the codes the data layer knows.
extern const char* const kURLErrorDomain; // "NSURLErrorDomain"
enum URLErrorCode : long {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorHTTPTooManyRedirects = -1007,
    kURLErrorBadServerResponse = -1011,
    kURLErrorUserCancelledAuthentication = -1012,
    kURLErrorFileDoesNotExist = -1100,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
};

// Redirects followed before a load fails.
constexpr int kMaximumRedirects = 5;

extern const char* const kURLAuthenticationMethodServerTrust;

// Where a challenge comes from.
struct URLProtectionSpace {
    std::string host;
    int port = 0;
    std::string protocol;             // "https"
    std::string authenticationMethod; // kURLAuthenticationMethodServerTrust
};

// An answer to a server-trust challenge.
struct URLCredential {
    static URLCredential credentialForTrust(std::shared_ptr<Trust> trust) { return URLCredential{std::move(trust)}; }
    std::shared_ptr<Trust> trust;
};

// The server's chain, put to the delegate during the TLS handshake; it must be answered before the delegate
// returns (no answer counts as default handling). Whatever the answer, the connection goes on only when the chain
// verifies against the anchors the trust ends up with (the system's when none were set): an answer can refuse a
// server, never accept one that does not verify.
class URLAuthenticationChallenge {
public:
    enum class Disposition { None, UseCredential, ContinueWithoutCredential, PerformDefaultHandling, Cancel };

    URLAuthenticationChallenge(URLProtectionSpace space, std::shared_ptr<Trust> trust);
    const URLProtectionSpace& protectionSpace() const { return m_space; }
    const std::shared_ptr<Trust>& serverTrust() const { return m_trust; }

    // The first answer counts; later ones are ignored.
    void useCredential(const URLCredential& credential);
    void continueWithoutCredential();
    void performDefaultHandling();
    void cancel();

    Disposition disposition() const { return m_disposition; }

private:
    void answer(Disposition disposition);

    URLProtectionSpace m_space;
    std::shared_ptr<Trust> m_trust;
    Disposition m_disposition = Disposition::None;
};

// Answers a server-trust challenge with the pinned anchor alone vouching for the server (the system's anchors
// left out); without an anchor or a trust, default handling.
void answerChallengeTrustingOnly(URLAuthenticationChallenge& challenge, const std::shared_ptr<Certificate>& anchor);

// What a connection tells about its load, on the run loop of the thread that started it. Every method has a body
// that does nothing, so a delegate implements only what it needs.
class URLConnectionDelegate {
public:
    URLConnectionDelegate();
    virtual ~URLConnectionDelegate() = default;

    // A redirect: request is the one the connection proposes (a 302 or 303 turns into a GET without body). Returns
    // the request to send instead, or nullopt to stop and take the redirect response as the answer. Whatever comes
    // back goes only to https, at most kMaximumRedirects times; across origins it loses its Authorization field,
    // and it fails when its body carries a password or a token.
    virtual std::optional<URLRequest> connectionWillSendRequestRedirectResponse(URLConnection&,
                                                                                const URLRequest& request,
                                                                                const URLResponse* redirectResponse) {
        (void)redirectResponse;
        return request;
    }
    virtual bool connectionCanAuthenticateAgainstProtectionSpace(URLConnection&, const URLProtectionSpace&) {
        return false;
    }
    virtual void connectionDidReceiveAuthenticationChallenge(URLConnection&, URLAuthenticationChallenge& challenge) {
        challenge.performDefaultHandling();
    }
    virtual bool connectionShouldUseCredentialStorage(URLConnection&) { return true; }
    virtual void connectionDidReceiveResponse(URLConnection&, const URLResponse&) {}
    virtual void connectionDidReceiveData(URLConnection&, const std::vector<std::uint8_t>&) {}
    virtual void connectionDidSendBodyDataTotalBytesWrittenTotalBytesExpectedToWrite(URLConnection&,
                                                                                     std::int64_t bytesWritten,
                                                                                     std::int64_t totalBytesWritten,
                                                                                     std::int64_t totalExpected) {
        (void)bytesWritten, (void)totalBytesWritten, (void)totalExpected;
    }
    virtual void connectionDidFinishLoading(URLConnection&) {}
    virtual void connectionDidFailWithError(URLConnection&, const Error&) {}

private:
    friend class URLConnection;
    // Connections of delegates that decide trust themselves never share a TLS connection with anyone else's.
    const std::uint64_t m_trustDomain;
};

// A test-only mapping: connections to host:port go to a loopback address and port instead, while TLS still
// checks the certificate against host.
struct HostMapping {
    std::string host;
    int port = 443;
    std::string loopbackAddress = "127.0.0.1"; // "127.0.0.1" or "::1"; nothing else is accepted
    int loopbackPort = 0;
};

// One load of a request, started at once on the calling thread's run loop, where every event of it arrives. Only
// https is spoken (file too, for local content). Responses are not decoded. The connection keeps itself alive
// until it finishes, fails or is cancelled; the delegate is held weakly (a load whose delegate is gone stops).
class URLConnection : public std::enable_shared_from_this<URLConnection> {
public:
    static std::shared_ptr<URLConnection> connectionWithRequestDelegate(const URLRequest& request,
                                                                        std::shared_ptr<URLConnectionDelegate> delegate);
    ~URLConnection();

    // Stops the load; its delegate hears nothing more of it. From any thread: on the connection's own thread no
    // event follows the call; from another, an event already being handed over may still finish, and none starts
    // once the connection's run loop has turned after the call.
    void cancel();

    const URLRequest& originalRequest() const { return m_originalRequest; }
    // The request being loaded now: the original one, or the last redirect's.
    const URLRequest& currentRequest() const { return m_request; }

    // Replaces the test-only host mappings; false (and nothing changed) when one maps to anything but loopback.
    static bool setHostMappings(const std::vector<HostMapping>& mappings);

    struct Transfer;
    struct Engine;
    URLConnection(const URLRequest& request, std::shared_ptr<URLConnectionDelegate> delegate);

private:
    friend struct Engine;
    friend struct Transfer;

    enum class EventKind { Response, Data, BodySent, Redirect, Finish, Fail };
    struct Event {
        EventKind kind;
        std::shared_ptr<const URLResponse> response;
        std::vector<std::uint8_t> data;
        std::int64_t sent = 0, totalSent = 0, expected = 0;
        Error error;
    };

    void start();
    void startTransfer();
    void queue(Event event);
    void deliverPending();
    void failSoon(Error error);
    void stopTransfer();
    void handleRedirect(const std::shared_ptr<const URLResponse>& response);
    void resetIdleTimer();
    void idleTimedOut();
    void startDeadlineTimer();
    void end();
    bool deliverFromCache();

    URLRequest m_originalRequest;
    URLRequest m_request;
    std::weak_ptr<URLConnectionDelegate> m_delegate;
    std::uint64_t m_trustDomain;
    std::shared_ptr<RunLoop> m_loop;
    std::atomic<bool> m_cancelled{false};
    // Loop thread only:
    bool m_ended = false;
    int m_redirects = 0;
    std::shared_ptr<URLConnection> m_self; // alive while loading
    std::unique_ptr<Transfer> m_transfer;
    std::deque<Event> m_pending;
    bool m_delivering = false;
    std::shared_ptr<Timer> m_idleTimer;
    std::shared_ptr<Timer> m_deadlineTimer; // the whole load, redirects included
    std::vector<std::uint8_t> m_redirectBody;
    std::vector<std::uint8_t> m_spareBuffer;
};

} // namespace platform
