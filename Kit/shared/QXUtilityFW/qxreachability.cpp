/*
 * Tracks whether hosts and networks can be reached. QXReachability keeps a map of queries by host
 * name or address text, and each QXReachabilityQuery wraps one platform reachability object
 * together with its latest flags and the run loops it is scheduled on. Flags arrive in two ways:
 * read directly by updateReachabilityFlags, or through the change callback, which also posts a
 * notification carrying the query. The status functions derive their answers from those flags.
 * Queries must be owned by a shared_ptr, because the callback finds its query through a weak
 * pointer.
 */
#include "Kit/shared/QXUtilityFW/qxreachability.h"

#include <arpa/inet.h>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/notificationcenter.h"

const char* const kNetworkReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";
const char* const kQXReachabilityQueryKey = "QXReachabilityQuery";

// ---------------------------------------------------------------------------------------------------------------
// QXReachabilityQuery

QXReachabilityQuery::~QXReachabilityQuery() { stopListeningForReachabilityChanges(); }

// On failure the earlier flags stay in place, so a query goes on answering from its last known
// state.
bool QXReachabilityQuery::updateReachabilityFlags() {
    std::uint32_t flags = 0;
    if (!m_reachability || !m_reachability->getFlags(flags))
        return false;
    m_flags = flags;
    return true;
}

bool QXReachabilityQuery::isScheduledOnRunLoop(const std::shared_ptr<platform::RunLoop>& loop) const {
    for (const auto& scheduled : m_runLoops)
        if (scheduled == loop)
            return true;
    return false;
}

void QXReachabilityQuery::scheduleOnRunLoop(const std::shared_ptr<platform::RunLoop>& loop) {
    if (!loop || isScheduledOnRunLoop(loop))
        return;
    // Only a loop that was really scheduled is recorded, since stopListeningForReachabilityChanges
    // unschedules exactly the loops in this list.
    if (startListeningForReachabilityChangesOnRunLoop(m_reachability, loop))
        m_runLoops.push_back(loop);
}

std::shared_ptr<platform::RunLoop> QXReachabilityQuery::startListeningForReachabilityChangesOnRunLoop(
    const std::shared_ptr<platform::NetworkReachability>& reachability,
    const std::shared_ptr<platform::RunLoop>& loop) {
    if (!reachability || !loop)
        return nullptr;
    // The query holds the reachability object, which holds this callback. A strong pointer here
    // would close that circle and the query would never be destroyed.
    std::weak_ptr<QXReachabilityQuery> weakSelf = weak_from_this();
    reachability->setCallback([weakSelf](platform::NetworkReachability&, std::uint32_t flags) {
        auto self = weakSelf.lock();
        if (!self)
            return;
        // Stored before posting, so an observer that asks the query for its status sees the new
        // state.
        self->m_flags = flags;
        platform::NotificationCenter::defaultCenter().postNotificationName(
            kNetworkReachabilityChangedNotification, nullptr,
            platform::UserInfo{{kQXReachabilityQueryKey, std::any(self)}});
    });
    // Scheduled only after the callback is in place, so the first change already finds it.
    if (!reachability->scheduleWithRunLoop(loop))
        return nullptr;
    return loop;
}

// Safe to repeat: after the first call the loop list is empty and nothing is left to undo. The
// destructor relies on this when listening was stopped earlier. A later scheduleOnRunLoop sets the
// callback again.
void QXReachabilityQuery::stopListeningForReachabilityChanges() {
    if (m_reachability) {
        for (const auto& loop : m_runLoops)
            m_reachability->unscheduleFromRunLoop(loop);
        if (!m_runLoops.empty())
            m_reachability->setCallback({});
    }
    m_runLoops.clear();
}

QXNetworkStatus QXReachabilityQuery::status() const {
    // Reachability is settled first, because the mobile network flag says only which way a
    // connection would go, not that there is one.
    if (!isReachableWithoutRequiringConnection())
        return kQXNotReachable;
    return isWWAN() ? kQXReachableViaWWAN : kQXReachableViaWiFi;
}

// ---------------------------------------------------------------------------------------------------------------
// QXReachability

QXReachability::~QXReachability() { stopListeningForReachabilityChanges(); }

std::shared_ptr<QXReachabilityQuery> QXReachability::registerHost(const std::shared_ptr<QXIPAddress>& address) {
    if (!address)
        return nullptr;
    // Compares the exact type, so an object of a class derived from QXHostAddress takes the
    // address route.
    if (typeid(*address) == typeid(QXHostAddress))
        return registerHostWithName(std::static_pointer_cast<QXHostAddress>(address));
    return registerHostWithAddress(address);
}

std::shared_ptr<QXReachabilityQuery> QXReachability::registerHostWithName(
    const std::shared_ptr<QXHostAddress>& address) {
    try {
        std::string name = address ? address->hostname().value_or("") : "";
        // One query per name: registering it again returns the existing object, so all callers
        // share the same flags.
        if (auto it = m_queries.find(name); it != m_queries.end())
            return it->second;
        auto reachability = platform::NetworkReachability::createWithName(name);
        if (!reachability)
            QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "SCNetworkReachabilityCreateWithName for %s",
                                       address ? address->description().c_str() : "(null)");
        auto query = std::make_shared<QXReachabilityQuery>(reachability, name);
        // The flags arrive through the change callback.
        query->scheduleOnRunLoop(platform::RunLoop::current());
        m_queries[query->hostNameOrAddress()] = query;
        return query;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        return nullptr;
    }
}

std::shared_ptr<QXReachabilityQuery> QXReachability::registerHostWithAddress(
    const std::shared_ptr<QXIPAddress>& address) {
    try {
        std::string key = address ? address->hostname().value_or("0.0.0.0") : "";
        if (auto it = m_queries.find(key); it != m_queries.end())
            return it->second;
        // A null address leaves the object null as well, so it ends in the exception below, which
        // is handled here, and the caller receives null.
        auto reachability = address ? platform::NetworkReachability::createWithAddress(address->asData()) : nullptr;
        if (!reachability)
            QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "SCNetworkReachabilityCreateWithName for %s",
                                       address ? address->description().c_str() : "(null)");
        auto query = std::make_shared<QXReachabilityQuery>(reachability, key);
        // Reads the flags at once, so the query can answer before any change has been reported.
        query->updateReachabilityFlags();
        query->scheduleOnRunLoop(platform::RunLoop::current());
        m_queries[key] = query;
        return query;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        return nullptr;
    }
}

// Finds or creates the query for one of the built-in addresses. Unlike the register functions, it
// schedules and reads the flags afresh even for a query already in the map. If the platform object
// cannot be created, nothing is stored and null is returned.
std::shared_ptr<QXReachabilityQuery> QXReachability::fixedQuery(const std::string& key,
                                                                std::uint32_t networkOrderAddress) {
    auto it = m_queries.find(key);
    std::shared_ptr<QXReachabilityQuery> query;
    if (it != m_queries.end()) {
        query = it->second;
    } else {
        auto reachability = platform::NetworkReachability::createWithAddress(QXIPAddress(networkOrderAddress).asData());
        if (!reachability)
            return nullptr;
        query = std::make_shared<QXReachabilityQuery>(reachability, key);
        m_queries[key] = query;
    }
    // A loop already recorded is skipped, so repeated calls from the same loop do not pile up.
    query->scheduleOnRunLoop(platform::RunLoop::current());
    query->updateReachabilityFlags();
    return query;
}

bool QXReachability::isNetworkAvailable() {
    auto query = fixedQuery("0.0.0.0", 0);
    return query && query->isReachableWithoutRequiringConnection();
}

bool QXReachability::isAdHocWiFiNetworkAvailable() {
    auto query = fixedQuery("169.254.0.0", htonl(0xA9FE0000));
    return query && query->isReachableWithoutRequiringConnection();
}

QXNetworkStatus QXReachability::internetConnectionStatus() {
    if (!isNetworkAvailable())
        return kQXNotReachable;
    // at() cannot throw here: isNetworkAvailable answers true only after fixedQuery has found or
    // stored this key.
    const auto& query = m_queries.at("0.0.0.0");
    if (query->isDirect())
        return kQXNotReachable;
    return query->isWWAN() ? kQXReachableViaWWAN : kQXReachableViaWiFi;
}

QXNetworkStatus QXReachability::localWiFiConnectionStatus() {
    // This call must come first: it refreshes the flags and guarantees the map entry read below.
    if (!isAdHocWiFiNetworkAvailable())
        return kQXNotReachable;
    // The link-local query's own flags: a link-local network reached directly is the local Wi-Fi.
    return m_queries.at("169.254.0.0")->isDirect() ? kQXReachableViaWiFi : kQXNotReachable;
}

QXNetworkStatus QXReachability::remoteHostStatus(const std::shared_ptr<QXIPAddress>& address) {
    if (!address)
        return kQXNotReachable;
    std::string key = address->hostname().value_or("0.0.0.0");
    auto it = m_queries.find(key);
    // The first question about a host registers it, which also starts listening for its changes.
    // Later questions answer from the stored flags.
    auto query = it != m_queries.end() ? it->second : registerHost(address);
    return query ? query->status() : kQXNotReachable;
}

// A one-time check with a temporary object: nothing enters the map and no run loop is involved.
bool QXReachability::serverReachable(const std::string& hostName) {
    // Names with bytes beyond ASCII are refused. The loop variable is unsigned because with a
    // signed char such bytes would be negative and never reach 0x80.
    for (unsigned char c : hostName)
        if (c >= 0x80)
            return false;
    auto reachability = platform::NetworkReachability::createWithName(hostName);
    std::uint32_t flags = 0;
    if (!reachability || !reachability->getFlags(flags))
        return false;
    // A host that could be reached only after a connection is first set up does not count as
    // reachable.
    return (flags & platform::kReachabilityFlagReachable) && !(flags & platform::kReachabilityFlagConnectionRequired);
}

// The queries stay in the map with their last flags; only their callbacks and run loop schedules
// are removed.
void QXReachability::stopListeningForReachabilityChanges() {
    for (auto& [key, query] : m_queries)
        query->stopListeningForReachabilityChanges();
}
