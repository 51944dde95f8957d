/*
 * Turns a command number into a request path and a target server, and keeps the state of one call
 * while the service works on it. The path is looked up only while m_action is empty, so it can be
 * overridden, whereas the server is derived from the current command on each request for it. Calls
 * form a tree in which a parent owns its children and a child points back weakly; the list of
 * children has its own lock. Status and text are worked out on demand from the stored response and
 * bytes.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservicecall.h"

#include <algorithm>
#include <cstdio>

#include "platform/foundation/runloop.h"
#include "platform/foundation/utf8.h"

namespace {

// Paths as the service knows them; some have no leading slash and resolve against the base all the same.
const char* const kCommandPaths[kLMHTTPLastCommand + 1] = {
    nullptr,                          // 0
    "/user/register",                 // 1
    "/user/logout",                   // 2
    "/user/rename",                   // 3
    "/user/edit",                     // 4
    "/user/changePassword",           // 5
    "/augmentation/search",           // 6
    "/augmentation/listOwned",        // 7
    "/augmentation/counts",           // 8
    "/augmentation/add",              // 9
    "channels/remove",                // 10
    "/channels/listOwned",            // 11
    "/channels/listSubscribed",       // 12
    "channels/listRecommended",       // 13
    "channels/listSuper",             // 14
    "/channels/get",                  // 15
    "/channels/getThumbnail",         // 16
    "search/channels",                // 17
    "/channels/subscriptions",        // 18
    "/channels/add",                  // 19
    "/channels/changePrivacy",        // 20
    "channels/shareLink",             // 21
    "/nimbo/add",                     // 22
    "/nimbo/share",                   // 23
    nullptr,                          // 24: an explicit URL or a path set per call
    "/world/add",                     // 25
    "/nimbo/remove",                  // 26
    "/nimbo/getFailed",               // 27
    "/phone/getSplashInfo",           // 28
    "/phone/getSplash",               // 29
    "/phone/saveUsageEvents",         // 30
    "/augmentation/edit",             // 31
    "/channels/rate",                 // 32
    "/channels/like",                 // 33
    "/channels/getRating",            // 34
    "/nimbo/like",                    // 35
    "/nimbo/getRating",               // 36
    "/augmentation/addPlaceholder",   // 37
    "world/getThumbnail",             // 38
    "/world/getTrainingImage",        // 39
    "world/listOwned",                // 40
    "/happenings/nearby",             // 41
    "nimbo/get",                      // 42
    "/nimbo/byChannel",               // 43
    "/nimbo/byChannel",               // 44
    "/nimbo/byChannel",               // 45
    "/phone/saveErrorEvents",         // 46
    "/phone/addScreenshot",           // 47
    "/search/global",                 // 48
    "/nimbo/edit",                    // 49
    "/nimbo/move",                    // 50
    nullptr,                          // 51: the discovery endpoint, an explicit URL
    "/token",                         // 52
    "/token",                         // 53
    "/guests",                        // 54
    "/user/me",                       // 55
    "/user/me",                       // 56
    "user/upgrade",                   // 57
    "user/importData",                // 58
    "owner/get",                      // 59
    "/phone/help",                    // 60
    "/",                              // 61
    "/augmentation/get",              // 62
    "/phone/activeData",              // 63
    "/world/get",                     // 64
    "/nimbo/byOverlay",               // 65
    "/augmentation/remove",           // 66
};

bool isValidUTF8(const std::vector<std::uint8_t>& bytes) { return platform::isValidUtf8(bytes.data(), bytes.size()); }

} // namespace

std::shared_ptr<LMHTTPServiceCall> LMHTTPServiceCall::callWithCommandDelegateTuple(int command,
                                                                                   std::shared_ptr<QXDelegateTuple> tuple) {
    // The call has to be owned by a shared_ptr: addChild uses weak_from_this, which yields an
    // empty pointer for an object that is not, and its children would then have no parent.
    return std::make_shared<LMHTTPServiceCall>(command, std::move(tuple));
}

LMHTTPServiceCall::LMHTTPServiceCall(int command, std::shared_ptr<QXDelegateTuple> tuple)
    : m_delegateTuple(std::move(tuple)) {
    // m_action is still empty at this point, so this also fills in the path for the command.
    setCommand(command);
}

LMHTTPServiceCall::~LMHTTPServiceCall() {
    // Something else may still hold the timer, so it is stopped here and not just released.
    if (m_callTimer)
        m_callTimer->invalidate();
}

std::optional<std::string> LMHTTPServiceCall::actionForCommand(int command) {
    // The range tests must come before the lookup because they guard the index: the last entry is
    // 66, so 67 would read past the table. The null test protects the line below, since a
    // std::string must not be built from a null pointer.
    if (command < kLMHTTPFirstCommand || command > kLMHTTPLastCommand || !kCommandPaths[command])
        return std::nullopt;
    return std::string(kCommandPaths[command]);
}

LMHTTPServer LMHTTPServiceCall::serverForCommand(int command) {
    if (command == 0)
        return kLMHTTPServerNone;
    // The same range as in commandRequiresClientAuthentication; keep the two in step, so that
    // client credentials go to the OAuth server. For example, 53 gives OAuth, 61 matching and 55
    // phone.
    if (command >= 51 && command <= 54)
        return kLMHTTPServerOAuth;
    if (command == 61)
        return kLMHTTPServerMatching;
    return kLMHTTPServerPhone;
}

// A path left by an earlier command counts as set: changing 55 to 53 keeps "/user/me" although
// server() then names the OAuth server. Clear the action first if the new command's path is
// wanted.
void LMHTTPServiceCall::setCommand(int command) {
    m_command = command;
    if (!m_action)
        m_action = actionForCommand(command);
}

// Names may repeat, and the first match wins. The pointer leads into m_queryParams and is invalid
// once the fields are replaced. A null pointer means there is no such field, which differs from a
// field holding a JSON null.
const nlohmann::json* LMHTTPServiceCall::queryParam(const std::string& key) const {
    for (const auto& [name, value] : m_queryParams)
        if (name == key)
            return &value;
    return nullptr;
}

// Returns a copy made under the lock, so a caller can walk the list and remove children meanwhile
// without holding the lock or upsetting its own loop.
std::vector<std::shared_ptr<LMHTTPServiceCall>> LMHTTPServiceCall::children() const {
    std::lock_guard<std::mutex> lock(m_childrenLock);
    return m_children;
}

void LMHTTPServiceCall::addChild(const std::shared_ptr<LMHTTPServiceCall>& child) {
    // The link back is weak because the parent already holds the child strongly; two strong links
    // would keep both alive for ever.
    child->m_parent = weak_from_this();
    std::lock_guard<std::mutex> lock(m_childrenLock);
    m_children.push_back(child);
}

void LMHTTPServiceCall::removeChild(const std::shared_ptr<LMHTTPServiceCall>& child) {
    child->m_parent.reset();
    std::lock_guard<std::mutex> lock(m_childrenLock);
    // Compares pointers and drops every entry for this child, so one that was added twice is gone
    // after a single call.
    m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
}

int LMHTTPServiceCall::statusCode() const {
    // The cast gives null both when there is no response yet and when the response is not an HTTP
    // one, so a status of 0 means that no HTTP answer is available.
    auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(m_response);
    return http ? http->statusCode() : 0;
}

std::optional<std::string> LMHTTPServiceCall::responseString() const {
    if (!isValidUTF8(m_receivedData))
        return std::nullopt;
    return std::string(m_receivedData.begin(), m_receivedData.end());
}

std::string LMHTTPServiceCall::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    // An explicit URL takes precedence over the path, and "(null)" stands for a call that has
    // neither.
    std::string where = m_explicitURL ? m_explicitURL->absoluteString() : m_action.value_or("(null)");
    // An explicit URL may carry a query with secrets in it: show it without the query.
    if (auto q = where.find('?'); q != std::string::npos)
        where.erase(q);
    std::string fields = "(";
    // The separator goes before each name but the first: fields a and b give "(a, b)", and no
    // fields give "()".
    for (std::size_t i = 0; i < m_queryParams.size(); ++i)
        fields += (i ? ", " : "") + m_queryParams[i].first;
    fields += ")";
    return "LMHTTPServiceCall " + std::string(address) + ", URL - " + where + ", Params=" + fields +
           ", StatusCode=" + std::to_string(statusCode());
}
