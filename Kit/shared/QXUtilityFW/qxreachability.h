/*
 * Keeps a reachability handle and the latest flags word for a watched host, and answers questions
 * about its connection from single bits of that word. QXReachability owns a map from a string key
 * to shared queries, and its register methods return shared queries too. A query can record
 * several run loops. The flag predicates read only the stored word and never ask the service, so
 * their answers are as old as the last update.
 */
#pragma once

// Reachability of hosts and addresses over the platform's reachability service, with a notification on the
// scheduling thread's run loop whenever the flags of a watched host change.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Kit/shared/QXUtilityFW/qxaddress.h"
#include "platform/foundation/reachability.h"
#include "platform/foundation/runloop.h"

enum QXNetworkStatus { kQXNotReachable = 0, kQXReachableViaWWAN = 1, kQXReachableViaWiFi = 2 };

// Posted with no object and {"QXReachabilityQuery": the query} when a query's flags change.
extern const char* const kNetworkReachabilityChangedNotification; // "kNetworkReachabilityChangedNotification"
extern const char* const kQXReachabilityQueryKey;                 // "QXReachabilityQuery"

// One watched host name or address.
class QXReachabilityQuery : public std::enable_shared_from_this<QXReachabilityQuery> {
public:
    ~QXReachabilityQuery();

    bool updateReachabilityFlags();
    bool isScheduledOnRunLoop(const std::shared_ptr<platform::RunLoop>& loop) const;
    void scheduleOnRunLoop(const std::shared_ptr<platform::RunLoop>& loop);
    std::shared_ptr<platform::RunLoop> startListeningForReachabilityChangesOnRunLoop(
        const std::shared_ptr<platform::NetworkReachability>& reachability,
        const std::shared_ptr<platform::RunLoop>& loop);
    void stopListeningForReachabilityChanges();

    bool isTransientConnection() const { return m_flags & (1u << 0); }
    bool isReachable() const { return m_flags & (1u << 1); }
    bool isConnectionRequired() const { return m_flags & (1u << 2); }
    // This and the next predicate test the same bit 3, so they always give the same answer.
    bool isConnectionOnTraffic() const { return m_flags & (1u << 3); }
    bool isConnectionAutomatic() const { return m_flags & (1u << 3); }
    bool isInterventionRequired() const { return m_flags & (1u << 4); }
    bool isConnectionOnDemand() const { return m_flags & (1u << 5); }
    bool isLocalAddress() const { return m_flags & (1u << 16); }
    bool isDirect() const { return m_flags & (1u << 17); }
    bool isWWAN() const { return m_flags & (1u << 18); }
    // A WWAN link counts even when a connection must first be made; other links then do not. Flags
    // 0x40006 (bits 1, 2 and 18) give true, while 0x6 gives false because bit 2 is set without bit
    // 18.
    bool isReachableWithoutRequiringConnection() const {
        return isReachable() && (!isConnectionRequired() || isWWAN());
    }
    QXNetworkStatus status() const;

    const std::string& hostNameOrAddress() const { return m_hostNameOrAddress; }
    std::uint32_t flags() const { return m_flags; }
    // Replaces the whole word and does nothing else: bits absent from the argument are cleared,
    // and no notification is posted from here.
    void setFlags(std::uint32_t flags) { m_flags = flags; }
    const std::shared_ptr<platform::NetworkReachability>& reachabilityRef() const { return m_reachability; }
    const std::vector<std::shared_ptr<platform::RunLoop>>& runLoops() const { return m_runLoops; }
    std::string description() const { return "QXReachabilityQuery: " + m_hostNameOrAddress; }

    // A new query has flags 0 and no run loops, so every flag predicate is false until flags are
    // stored. Create it through std::make_shared, since shared_from_this() throws
    // std::bad_weak_ptr on an object that no shared_ptr owns.
    QXReachabilityQuery(std::shared_ptr<platform::NetworkReachability> reachability, std::string hostNameOrAddress)
        : m_reachability(std::move(reachability)), m_hostNameOrAddress(std::move(hostNameOrAddress)) {}

private:
    std::shared_ptr<platform::NetworkReachability> m_reachability;
    std::string m_hostNameOrAddress;
    std::uint32_t m_flags = 0;
    // Strong references: a loop stays alive at least as long as its entry here.
    std::vector<std::shared_ptr<platform::RunLoop>> m_runLoops;
};

// The watched hosts of one owner; used on the thread that registers them.
class QXReachability {
public:
    QXReachability() = default;
    ~QXReachability();

    std::shared_ptr<QXReachabilityQuery> registerHost(const std::shared_ptr<QXIPAddress>& address);
    std::shared_ptr<QXReachabilityQuery> registerHostWithName(const std::shared_ptr<QXHostAddress>& address);
    std::shared_ptr<QXReachabilityQuery> registerHostWithAddress(const std::shared_ptr<QXIPAddress>& address);
    bool isNetworkAvailable();
    bool isAdHocWiFiNetworkAvailable();
    QXNetworkStatus internetConnectionStatus();
    QXNetworkStatus localWiFiConnectionStatus();
    QXNetworkStatus remoteHostStatus(const std::shared_ptr<QXIPAddress>& address);
    // Reads the flags once for a name; nothing is kept.
    bool serverReachable(const std::string& hostName);
    void stopListeningForReachabilityChanges();

    // Gives the live map, not a copy; copy a query's shared_ptr to keep the query beyond its
    // removal from the map.
    const std::map<std::string, std::shared_ptr<QXReachabilityQuery>>& reachabilityQueries() const {
        return m_queries;
    }
    std::string description() const { return "QXReachability"; }

private:
    std::shared_ptr<QXReachabilityQuery> fixedQuery(const std::string& key, std::uint32_t networkOrderAddress);

    std::map<std::string, std::shared_ptr<QXReachabilityQuery>> m_queries;
};
