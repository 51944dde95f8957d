#pragma once
// One call of the content service: its command, what it sends, and what came back. The command number decides the
// path and server, which credentials go with it, whether it may be cached and how its reply is read.
#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/QXUtilityFW/qxthreadinvocation.h"
#include "platform/foundation/url.h"
#include "platform/foundation/urlrequest.h"

namespace platform {
class Timer;
}

// The requester's input: an operation's dictionary of named values (strings, numbers, booleans, JSON, string
// arrays, models).
using LMDictionary = std::map<std::string, std::any>;
// Fields of a request in the order they are sent: a string, an array (one field per element) or any other JSON
// value (sent as its JSON text).
using LMHTTPFields = std::vector<std::pair<std::string, nlohmann::json>>;

// A file part of a multipart body: its bytes, or the path of a file read whole when the body is built.
struct LMHTTPFilePart {
    std::string name;
    std::string filename;
    std::string mimeType;
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::string> path;
};

enum LMHTTPMethod : int { kLMHTTPMethodPost = 0, kLMHTTPMethodGet = 1, kLMHTTPMethodHead = 2 };
enum LMHTTPServer : int { kLMHTTPServerNone = 0, kLMHTTPServerPhone = 1, kLMHTTPServerOAuth = 2, kLMHTTPServerMatching = 3 };

constexpr int kLMHTTPFirstCommand = 1;
constexpr int kLMHTTPLastCommand = 66;

class LMHTTPServiceCall : public std::enable_shared_from_this<LMHTTPServiceCall> {
public:
    static std::shared_ptr<LMHTTPServiceCall> callWithCommandDelegateTuple(int command,
                                                                           std::shared_ptr<QXDelegateTuple> tuple);
    LMHTTPServiceCall(int command, std::shared_ptr<QXDelegateTuple> tuple);
    ~LMHTTPServiceCall();
    LMHTTPServiceCall(const LMHTTPServiceCall&) = delete;
    LMHTTPServiceCall& operator=(const LMHTTPServiceCall&) = delete;

    // The path of a command on its server; nothing for 0, 24, 51 and numbers outside the table.
    static std::optional<std::string> actionForCommand(int command);
    static LMHTTPServer serverForCommand(int command);
    static bool commandSetsCredentials(int command) { return command == 2 || command == 53 || command == 56; }
    static bool commandIsSignIn(int command) { return commandSetsCredentials(command) || command == 52; }
    static bool commandRequiresClientAuthentication(int command) { return command >= 51 && command <= 54; }
    static bool commandAllowsCaching(int command) { return command == 51 || command == 34 || command == 36; }
    // Splash and event uploads go without a token rather than wait for a sign-in.
    static bool commandStartsWithoutSignIn(int command) {
        return command == 28 || command == 29 || command == 30 || command == 46;
    }

    const std::shared_ptr<QXDelegateTuple>& delegateTuple() const { return m_delegateTuple; }
    void setDelegateTuple(std::shared_ptr<QXDelegateTuple> tuple) { m_delegateTuple = std::move(tuple); }
    int command() const { return m_command; }
    // Sets the path from the table only when no path was set before.
    void setCommand(int command);
    const std::optional<std::string>& action() const { return m_action; }
    void setAction(std::optional<std::string> action) { m_action = std::move(action); }
    const std::optional<platform::URL>& explicitURL() const { return m_explicitURL; }
    void setExplicitURL(std::optional<platform::URL> url) { m_explicitURL = std::move(url); }
    const LMHTTPFields& queryParams() const { return m_queryParams; }
    void setQueryParams(LMHTTPFields fields) { m_queryParams = std::move(fields); }
    // The value of the first field named key.
    const nlohmann::json* queryParam(const std::string& key) const;
    // Nothing: no file list (a form body); a list, even empty: a multipart body.
    const std::optional<std::vector<LMHTTPFilePart>>& files() const { return m_files; }
    void setFiles(std::optional<std::vector<LMHTTPFilePart>> files) { m_files = std::move(files); }
    LMHTTPMethod method() const { return m_method; }
    void setMethod(LMHTTPMethod method) { m_method = method; }
    bool gzipRequest() const { return m_gzipRequest; }
    void setGzipRequest(bool gzip) { m_gzipRequest = gzip; }
    const std::optional<platform::URLRequest>& request() const { return m_request; }
    void setRequest(std::optional<platform::URLRequest> request) { m_request = std::move(request); }
    const std::shared_ptr<const platform::URLResponse>& response() const { return m_response; }
    void setResponse(std::shared_ptr<const platform::URLResponse> response) { m_response = std::move(response); }
    std::vector<std::uint8_t>& receivedData() { return m_receivedData; }
    const std::vector<std::uint8_t>& receivedData() const { return m_receivedData; }
    void setReceivedData(std::vector<std::uint8_t> data) { m_receivedData = std::move(data); }
    double timeout() const { return m_timeout; }
    void setTimeout(double seconds) { m_timeout = seconds; }
    bool isRetryDone() const { return m_retryDone; }
    void setIsRetryDone(bool done) { m_retryDone = done; }
    bool sendingBodyData() const { return m_sendingBodyData; }
    void setSendingBodyData(bool sending) { m_sendingBodyData = sending; }
    bool cancelled() const { return m_cancelled.load(); }
    void setCancelled(bool cancelled) { m_cancelled = cancelled; }
    bool ongoing() const { return m_ongoing.load(); }
    void setOngoing(bool ongoing) { m_ongoing = ongoing; }
    const std::optional<std::string>& accessToken() const { return m_accessToken; }
    void setAccessToken(std::optional<std::string> token) { m_accessToken = std::move(token); }
    const std::optional<std::string>& refreshToken() const { return m_refreshToken; }
    void setRefreshToken(std::optional<std::string> token) { m_refreshToken = std::move(token); }
    // Base URLs under "phone", "oauth" and "match" that replace the service's own for this call.
    const std::optional<std::map<std::string, std::string>>& serviceURLs() const { return m_serviceURLs; }
    void setServiceURLs(std::optional<std::map<std::string, std::string>> urls) { m_serviceURLs = std::move(urls); }
    std::vector<std::shared_ptr<LMHTTPServiceCall>> children() const;
    std::shared_ptr<LMHTTPServiceCall> parent() const { return m_parent.lock(); }
    void addChild(const std::shared_ptr<LMHTTPServiceCall>& child);
    void removeChild(const std::shared_ptr<LMHTTPServiceCall>& child);
    const std::any& userInfo() const { return m_userInfo; }
    void setUserInfo(std::any info) { m_userInfo = std::move(info); }

    int statusCode() const;
    LMHTTPServer server() const { return serverForCommand(m_command); }
    bool setsCredentials() const { return commandSetsCredentials(m_command); }
    bool isSignInCall() const { return commandIsSignIn(m_command); }
    bool requiresClientAuthentication() const { return commandRequiresClientAuthentication(m_command); }
    // The received bytes as text; nothing when they are not UTF-8.
    std::optional<std::string> responseString() const;
    // Class, object, URL or path, field names and status. Field values are left out: they may hold passwords and
    // tokens.
    std::string description() const;

    // The idle timer, guarded by the call's own lock (taken after the service's, never before).
    std::mutex& timerLock() { return m_timerLock; }
    std::shared_ptr<platform::Timer>& callTimer() { return m_callTimer; }
    // When the running connection must be done however steadily it progresses (0: none); under timerLock.
    double& connectionDeadline() { return m_connectionDeadline; }

private:
    std::shared_ptr<QXDelegateTuple> m_delegateTuple;
    int m_command = 0;
    std::optional<std::string> m_action;
    std::optional<platform::URL> m_explicitURL;
    LMHTTPFields m_queryParams;
    std::optional<std::vector<LMHTTPFilePart>> m_files;
    LMHTTPMethod m_method = kLMHTTPMethodPost;
    bool m_gzipRequest = false;
    std::optional<platform::URLRequest> m_request;
    std::shared_ptr<const platform::URLResponse> m_response;
    std::vector<std::uint8_t> m_receivedData;
    double m_timeout = 30.0;
    std::mutex m_timerLock;
    std::shared_ptr<platform::Timer> m_callTimer;
    double m_connectionDeadline = 0;
    bool m_retryDone = false;
    bool m_sendingBodyData = false;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_ongoing{false};
    std::optional<std::string> m_accessToken;
    std::optional<std::string> m_refreshToken;
    std::optional<std::map<std::string, std::string>> m_serviceURLs;
    mutable std::mutex m_childrenLock;
    std::vector<std::shared_ptr<LMHTTPServiceCall>> m_children;
    std::weak_ptr<LMHTTPServiceCall> m_parent;
    std::any m_userInfo;
};
