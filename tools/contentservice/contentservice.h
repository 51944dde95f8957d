#pragma once

// lumora-contentd's service: an HTTPS server on 127.0.0.1 that answers the
// content service's commands from a SQLite database, routed by the Host
// name (phone., oauth., matching. and media. of its domain). Tests run it in
// their own process; the daemon wraps it. Test controls change how it
// answers, and when the options ask for it the most recent requests that
// reached a handler are in its log with their decoded bodies, secrets masked.
//
// Who may read what: a channel is seen by everyone when public and only by
// its owner when private; a nimbo as its channel is (and by its owner); a
// trigger by its owner and by those who see a nimbo on it; an overlay by its
// owner, by those who see a nimbo that shows it, and by everyone when it is
// the service's own (its library). Subscribing never widens this. Reads of
// what the caller may not see answer as for an unknown id. Downloads need a
// valid token: the user's on the phone server, the link's own key on the
// media server.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testsupport/testpki.h"
#include "tools/contentservice/seed.h"

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace lumora::contentservice {

class ServiceDatabase;
class ServiceServer;
struct MediaLinks;

// How a secret (a token, a password, a credential) stands in the request log: "masked:" and the first 16 hex digits
// of its SHA-256, so that tests can tell which secret was sent without the log holding it.
std::string maskedSecret(const std::string& secret);

// One file part of a multipart upload.
struct LoggedFile {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

// A request as a handler saw it: the body decoded (gzip undone, form and
// multipart fields split, the URL query of GET and match requests).
struct LoggedRequest {
    std::string method;
    std::string host; // without the port
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<LoggedFile> files;
    std::string body; // the raw body after gzip, for bodies that are neither form nor multipart
    int status = 0;   // the status answered
    size_t responseBytes = 0; // the reply body's length as answered (before any transfer compression)

    std::string header(const std::string& name) const; // case-insensitive, "" when absent
    std::string field(const std::string& name) const;  // the first value, "" when absent
    std::vector<std::string> fieldValues(const std::string& name) const;
    bool hasField(const std::string& name) const;
};

// A picture trained elsewhere (lumora-train), published as a trigger at a place with one nimbo in a default
// channel, whose one link shows an image overlay over the whole picture. Its nimbo, link and overlay are named after
// the trigger: "<id>-nimbo", "<id>-link", "<id>-overlay"; the channel is "channel-published".
struct PublishedTrigger {
    std::string id;
    std::vector<uint8_t> model;
    std::vector<uint8_t> picturePng;
    std::vector<uint8_t> overlayPng; // the image shown over the picture
    unsigned overlayWidth = 0, overlayHeight = 0;
    double latitude = 51.5, longitude = -0.12;
    // The link's three anchor points (top left, top right, bottom left of the overlay) in model units, as JSON.
    std::string anchorPoints = "[[-1,-1,0],[1,-1,0],[-1,1,0]]";
    // Stored instead of the service's own signature of the model (a bad one, for tests).
    std::optional<std::string> signature;
    // The nimbo's track group: the phone tracks the triggers of one group together, others one at a time.
    std::optional<std::string> trackGroup;
};

struct ServiceOptions {
    std::string domain = "lumora.test";
    // The client credentials of the kit (Basic on the oauth server).
    std::string clientId = "lumora-kit";
    std::string clientPassword;     // made at random when empty
    std::string databasePath = ":memory:";
    // The content-signing key (private, PEM) and the secret of the overlay download keys; made at random when
    // empty. A service that keeps its database between runs keeps these too, or what it signed and linked before
    // no longer verifies.
    std::string contentSigningKeyPem;
    std::string downloadSecret;
    int threads = 24;
    // Lifetimes of tokens, seconds.
    int accessTokenLifetime = 3600;
    int refreshTokenLifetime = 30 * 24 * 3600;
    // The password policy of a password change: a new password of fewer characters is refused with 400
    // "password_policy" and a description the phone shows as it stands.
    size_t minimumPasswordLength = 8;
    // The request log keeps the most recent requests, at most this many and about this many bytes of bodies and
    // fields; 0 keeps none (the daemon's setting). Tests that read the log turn it on.
    size_t requestLogLimit = 0;
    size_t requestLogBytes = 64u << 20;
};

// Limits of what a request may carry.
inline constexpr size_t kRequestHeadLimit = 64 * 1024; // request line and header block; larger: 431
// Usage and error events come with a token or, from a client not signed in, without one: bounded either way.
inline constexpr size_t kEventBodyLimit = 4u << 20;    // one usage or error event upload; larger: 413
inline constexpr size_t kEventsPerUpload = 20000;      // events in one upload; more: 413
// Uploaded events kept, newest first: at most this many uploads and about this many bytes.
inline constexpr size_t kStoredEventUploads = 10000;
inline constexpr size_t kStoredEventBytes = 16u << 20;

class ContentService {
public:
    ContentService(const platform::testing::TestCredential& serverCredential, ServiceOptions options = {});
    ~ContentService();
    ContentService(const ContentService&) = delete;
    ContentService& operator=(const ContentService&) = delete;

    // Seeds the database: channels, users, trained and signed triggers,
    // nimbos and overlays. Before start().
    SeedSummary seed(const SeedOptions& options);
    // The PEM public key the seeded world models verify with.
    std::string contentKeyPem() const;

    bool start();
    void stop();
    // Whether it listens: between start() and stop().
    bool isListening() const { return m_thread.joinable(); }
    int port() const { return m_port; }
    const ServiceOptions& options() const { return m_options; }
    std::string baseURL(const std::string& server) const; // "phone", "oauth", "matching" or "media"

    // Publishes the trigger, its nimbo and overlay; publishing an id again gives the trigger a new revision with the
    // new model and signature. Also while serving.
    void publishTrigger(const PublishedTrigger& trigger);
    // The service's signature text of the bytes, as it signs models (Base64 of the DER signature).
    std::string sign(const std::vector<uint8_t>& data) const;

    // Accounts made by tests. Returns the user id.
    std::string addUser(const std::string& username, const std::string& password, bool guest = false);
    // Tokens for a user, as the token endpoint would give them: {access, refresh}.
    std::pair<std::string, std::string> issueTokens(const std::string& userId);

    std::vector<LoggedRequest> requestLog() const;
    void clearRequestLog();

    // Answers one request given as its raw bytes (request line, headers, body) as the server would, without a
    // socket, and returns the raw reply; for fuzzing the request handlers.
    std::string answerRawRequest(const std::string& request);
    // The events stored from uploads: {count of uploads, bytes of their data}.
    std::pair<size_t, size_t> storedEvents();

    // Test controls. A path is the request's path on any host; "" for every path.
    void expireTokens();                    // every access token issued so far stops working
    void refuseRefresh(int count = 1);      // the next refresh grants answer 400 invalid_grant
    void stall(const std::string& path, int milliseconds, int count = 1);  // before answering
    bool hasPendingStall(const std::string& path) { return hasControl("stall", path); } // no request took it yet
    void cutReplyAfter(const std::string& path, size_t bytes, int count = 1); // announce all, send that many
    void readUploadsSlowly(int milliseconds, int count = 1); // waits before reading a request body
    // 503 from the path; retryAfterSeconds < 0 sends no Retry-After.
    void answer503(const std::string& path, int retryAfterSeconds, int count = 1);
    void redirect(const std::string& path, int status, const std::string& location, int count = 1);
    // The overlay is listed to its owner with this status instead of "complete" for the next `listings` listings
    // (negative: every listing): an upload the service is still processing. An empty id: the next overlay uploaded.
    void holdOverlayStatus(const std::string& overlayId, const std::string& status, int listings);
    // Discovery answers this instead of the service's own URLs.
    void setDiscoveryReply(std::optional<nlohmann::json> reply);

    // Test content beside the seed.
    // A channel of its own (not a default one) holding `count` nimbos placed evenly within `radiusMetres` of the
    // place, each on a seeded trigger (in turn) with one link to a seeded overlay (in turn, or overlayId for
    // all); the user follows it. Returns the nimbo ids, nearest first.
    std::vector<std::string> addNimbosNear(const std::string& userId, double latitude, double longitude, int count,
                                           double radiusMetres, const std::string& overlayId = std::string());
    // The same, but each nimbo on a trigger of its own that hangs at the nimbo's place: "trigger-spare-NNNNN", its
    // picture the seed's picture NNNNN (triggerPicture, the seed's size), its model the seed's training of it (the
    // spare models of the seed's cache). Every call takes new pictures.
    std::vector<std::string> addNimbosOnOwnTriggersNear(const std::string& userId, double latitude, double longitude,
                                                        int count, double radiusMetres);
    // The trigger a nimbo is on, with the trigger's place; none for an unknown nimbo.
    struct TriggerPlace {
        std::string triggerId;
        double latitude = 0, longitude = 0;
    };
    std::optional<TriggerPlace> triggerOfNimbo(const std::string& nimboId);
    // `count` super channels with icons and no nimbos; returns the ids of all super channels in list order.
    std::vector<std::string> addSuperChannels(int count);
    // Removes the super channels addSuperChannels made, so that a test starts from the seed's own.
    void removeAddedSuperChannels();
    // The revision of a channel, "" when unknown.
    std::string channelRevision(const std::string& channelId);
    // The id of the user a user name belongs to, "" when unknown.
    std::string userIdForName(const std::string& username);
    void clearControls();

private:
    friend class ServiceServer;
    struct Context;
    struct Control {
        std::string kind;
        std::string path;
        int value = 0;
        size_t bytes = 0;
        std::string text;
        int remaining = 1;
    };

    void handle(const httplib::Request& request, httplib::Response& response);
    void handleEvents(const httplib::Request& request, httplib::Response& response,
                      const std::function<bool(const std::function<bool(const char*, size_t)>&)>& read);
    // Before a body is read: a request that must be refused whatever its body says (a user command without a
    // valid token, a token command without the client's credentials) is answered here.
    bool refuseBeforeBody(const httplib::Request& request, httplib::Response& response);
    void dispatch(Context& context);
    void keepInLog(LoggedRequest log);
    std::string serverOf(const std::string& host) const; // "phone", "oauth", "matching", "media" or ""
    std::unique_ptr<ServiceServer> makeServer();
    std::string downloadKey(const std::string& overlayId) const;
    MediaLinks mediaLinks() const;
    std::optional<Control> takeControl(const std::string& kind, const std::string& path);
    bool hasControl(const std::string& kind, const std::string& path);
    void sleepFor(int milliseconds);

    bool checkClient(Context& context);
    bool requireUser(Context& context);
    std::string userForToken(const std::string& token);

    void oauthCommand(Context& context);
    void phoneCommand(Context& context);
    void matchingCommand(Context& context);
    void mediaCommand(Context& context);
    void syncCommand(Context& context);

    platform::testing::TestCredential m_credential;
    ServiceOptions m_options;
    std::unique_ptr<ServiceDatabase> m_db;
    std::vector<std::string> addNimbos(const std::string& userId, double latitude, double longitude, int count,
                                       double radiusMetres, const std::string& overlayId, bool ownTriggers);

    std::unique_ptr<Seeder> m_seeder;
    SeedOptions m_seedOptions;     // of the last seed
    int m_nextSparePicture = -1;   // the next picture for a trigger of its own; -1: the first after the seed's
    std::unique_ptr<ServiceServer> m_server;
    std::string m_downloadSecret; // keys the media server's download links
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepCondition;

    mutable std::mutex m_logMutex;
    std::deque<LoggedRequest> m_log;
    size_t m_logBytes = 0;
    std::mutex m_controlMutex;
    std::vector<Control> m_controls;
    std::optional<nlohmann::json> m_discoveryReply;
    std::atomic<int> m_refusedRefreshes{0};
    // The JSON text of each trigger document with its model data, by id: the
    // bulk of a sync reply, made once per revision of the trigger.
    std::mutex m_modelTextMutex;
    std::map<std::string, std::pair<std::string, std::shared_ptr<const std::string>>> m_modelTexts;
};

} // namespace lumora::contentservice
