#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/interfaceaddresses.h"

namespace platform {

class RunLoop;

// Reachability flags, as bits of an unsigned 32-bit word.
enum ReachabilityFlag : std::uint32_t {
    kReachabilityFlagTransientConnection = 1u << 0,
    kReachabilityFlagReachable = 1u << 1,
    kReachabilityFlagConnectionRequired = 1u << 2,
    kReachabilityFlagConnectionOnTraffic = 1u << 3,
    kReachabilityFlagInterventionRequired = 1u << 4,
    kReachabilityFlagConnectionOnDemand = 1u << 5,
    kReachabilityFlagIsLocalAddress = 1u << 16,
    kReachabilityFlagIsDirect = 1u << 17,
    kReachabilityFlagIsWWAN = 1u << 18,
};

// What reachability is asked about: a host name, or an address (hostName empty).
struct ReachabilityTarget {
    std::string hostName;
    SocketAddressBytes address;
};

// Where reachability comes from. The system's is a netlink route socket; tests install their own. A provider tells
// its change handlers (from any thread) whenever the answer for some target may have changed.
class ReachabilityProvider {
public:
    virtual ~ReachabilityProvider() = default;
    // The flags for target now; false when they cannot be told.
    virtual bool flagsForTarget(const ReachabilityTarget& target, std::uint32_t& flags) = 0;

    using ChangeHandler = std::function<void()>;
    std::uint64_t addChangeHandler(ChangeHandler handler);
    void removeChangeHandler(std::uint64_t id);

    // The provider every NetworkReachability uses: the netlink one unless one was installed (null restores it).
    static std::shared_ptr<ReachabilityProvider> current();
    static void setCurrent(std::shared_ptr<ReachabilityProvider> provider);

protected:
    // Calls every change handler on the calling thread.
    void notifyChanged();
    // The first handler was added / the last one removed: a provider may start or stop watching here.
    virtual void startWatching() {}
    virtual void stopWatching() {}

private:
    std::mutex m_handlersMutex; // never held while a handler runs
    std::map<std::uint64_t, std::shared_ptr<ChangeHandler>> m_handlers;
    std::uint64_t m_nextHandlerId = 1;
};

// Reachability from the kernel's routing: a target is reachable when a route leads to it (for a name or the zero
// address: a default route); the outgoing interface decides the rest (a "wwan" interface sets IsWWAN; a target on
// the interface's own subnet sets IsDirect; one of our own addresses sets IsLocalAddress). A netlink route socket,
// read on a thread of its own while someone listens, reports link, address and route changes.
class NetlinkReachabilityProvider : public ReachabilityProvider {
public:
    ~NetlinkReachabilityProvider() override;
    bool flagsForTarget(const ReachabilityTarget& target, std::uint32_t& flags) override;

protected:
    void startWatching() override;
    void stopWatching() override;

private:
    std::mutex m_watchMutex;
    std::thread m_watcher;
    int m_stopFd = -1;
};

// Reachability of one host name or address, with a callback on a run loop when its flags change.
class NetworkReachability : public std::enable_shared_from_this<NetworkReachability> {
public:
    using Callback = std::function<void(NetworkReachability& target, std::uint32_t flags)>;

    // Null for an empty name.
    static std::shared_ptr<NetworkReachability> createWithName(const std::string& name);
    // Null for bytes that are not an IPv4 or IPv6 socket address.
    static std::shared_ptr<NetworkReachability> createWithAddress(const SocketAddressBytes& address);
    ~NetworkReachability();

    const ReachabilityTarget& target() const { return m_target; }

    // Reads the flags now, synchronously.
    bool getFlags(std::uint32_t& flags);
    // Replaces the callback (an empty function removes it). Always true.
    bool setCallback(Callback callback);
    // The callback runs on this loop when the flags change. One loop at a time; false when already on another.
    bool scheduleWithRunLoop(const std::shared_ptr<RunLoop>& loop);
    bool unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& loop);

    explicit NetworkReachability(ReachabilityTarget target);

private:
    void changed();

    const ReachabilityTarget m_target;
    std::mutex m_mutex; // guards everything below; never held while calling out
    Callback m_callback;
    std::weak_ptr<RunLoop> m_loop;
    std::shared_ptr<ReachabilityProvider> m_provider;
    std::uint64_t m_handlerId = 0;
    bool m_haveFlags = false;
    std::uint32_t m_lastFlags = 0;
};

} // namespace platform
