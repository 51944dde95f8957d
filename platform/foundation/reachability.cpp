/*
 * Answers whether the kernel has a route to a host name or address, and reports on a run loop when
 * that answer changes. A scheduled object records its flags as a base and registers a handler with
 * the provider; the first handler starts a watcher thread and removing the last one stops it. The
 * content of route messages is not read: they only make each handler queue a fresh flag read on
 * the object's loop, where the result is compared with the base before the callback runs.
 */
#include "platform/foundation/reachability.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/foundation/runloop.h"

namespace platform {

// ---------------------------------------------------------------------------------------------------------------
// Providers

std::uint64_t ReachabilityProvider::addChangeHandler(ChangeHandler handler) {
    // The handler is stored before watching starts, so a change seen at once already finds it.
    // startWatching runs after the lock is released because it may start a thread that needs the
    // same mutex in notifyChanged.
    bool first = false;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        first = m_handlers.empty();
        id = m_nextHandlerId++;
        m_handlers.emplace(id, std::make_shared<ChangeHandler>(std::move(handler)));
    }
    if (first)
        startWatching();
    return id;
}

void ReachabilityProvider::removeChangeHandler(std::uint64_t id) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        // Unknown ids and second removals erase nothing, so stopWatching is called just by the
        // removal that empties the map.
        last = m_handlers.erase(id) > 0 && m_handlers.empty();
    }
    if (last)
        stopWatching();
}

void ReachabilityProvider::notifyChanged() {
    // The shared pointers keep each function alive through its call even if it is removed
    // meanwhile, so a handler already in this list can still run once after its removal.
    std::vector<std::shared_ptr<ChangeHandler>> handlers;
    {
        std::lock_guard<std::mutex> lock(m_handlersMutex);
        for (auto& [id, handler] : m_handlers)
            handlers.push_back(handler);
    }
    for (auto& handler : handlers)
        (*handler)();
}

namespace {

std::mutex g_reachabilityMutex;
std::shared_ptr<ReachabilityProvider> g_reachabilityProvider;

// Any family but AF_INET is read as IPv6, so the address must already be known to be one of the
// two.
bool isZeroAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == 0;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
}

// The address bytes of an IPv4 or IPv6 socket address (no port), for comparing and masking.
std::vector<std::uint8_t> addressPart(const SocketAddressBytes& bytes) {
    // Byte 1 holds the family. The IPv4 address follows the 2-byte port at offset 4; in IPv6 4
    // bytes of flow information come between, so it starts at 8. Other input gives an empty
    // vector.
    if (bytes.size() >= kSocketAddressLengthIPv4 && bytes[1] == kSocketAddressFamilyIPv4)
        return {bytes.begin() + 4, bytes.begin() + 8};
    if (bytes.size() >= kSocketAddressLengthIPv6 && bytes[1] == kSocketAddressFamilyIPv6)
        return {bytes.begin() + 8, bytes.begin() + 24};
    return {};
}

} // namespace

std::shared_ptr<ReachabilityProvider> ReachabilityProvider::current() {
    std::lock_guard<std::mutex> lock(g_reachabilityMutex);
    if (!g_reachabilityProvider)
        g_reachabilityProvider = std::make_shared<NetlinkReachabilityProvider>();
    return g_reachabilityProvider;
}

void ReachabilityProvider::setCurrent(std::shared_ptr<ReachabilityProvider> provider) {
    std::lock_guard<std::mutex> lock(g_reachabilityMutex);
    g_reachabilityProvider = std::move(provider);
}

// A joinable std::thread must not be destroyed, so the watcher is stopped and joined first.
NetlinkReachabilityProvider::~NetlinkReachabilityProvider() { stopWatching(); }

// False means the question could not be asked: the address bytes did not convert or no socket
// could be opened. True with flags 0 means not reachable. Host names are not resolved; zero stays
// true for them.
bool NetlinkReachabilityProvider::flagsForTarget(const ReachabilityTarget& target, std::uint32_t& flags) {
    flags = 0;
    sockaddr_storage probe{};
    socklen_t probeLength = 0;
    bool zero = true;
    if (target.hostName.empty()) {
        if (!sockaddrFromSocketAddressBytes(target.address, probe, probeLength))
            return false;
        zero = isZeroAddress(probe);
    }
    if (zero) {
        // A name or the zero address asks for the way out: a default route. A documentation address (never
        // routed anywhere specific) takes it if there is one; connecting a datagram socket sends nothing.
        const int family = probe.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
        // For a host name probe is still all zero here, so its family is not AF_INET6 and the IPv4
        // default route is the one looked for.
        std::memset(&probe, 0, sizeof probe);
        if (family == AF_INET) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(9);
            inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
            std::memcpy(&probe, &in, sizeof in);
            probeLength = sizeof in;
        } else {
            sockaddr_in6 in6{};
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(9);
            inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
            std::memcpy(&probe, &in6, sizeof in6);
            probeLength = sizeof in6;
        }
    } else if (probe.ss_family == AF_INET && reinterpret_cast<sockaddr_in&>(probe).sin_port == 0) {
        reinterpret_cast<sockaddr_in&>(probe).sin_port = htons(9);
    } else if (probe.ss_family == AF_INET6 && reinterpret_cast<sockaddr_in6&>(probe).sin6_port == 0) {
        reinterpret_cast<sockaddr_in6&>(probe).sin6_port = htons(9);
    }

    const int fd = socket(probe.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Connecting makes the kernel look up the route and choose a source address, which getsockname
    // then reads. That address identifies the outgoing interface below.
    const bool routed = connect(fd, reinterpret_cast<sockaddr*>(&probe), probeLength) == 0;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    const bool haveLocal = routed && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0;
    close(fd);
    if (!routed)
        return true; // no route: not reachable
    flags = kReachabilityFlagReachable;
    if (!haveLocal)
        return true;

    const auto localAddress = addressPart(socketAddressBytesFromSockaddr(reinterpret_cast<sockaddr*>(&local)));
    // Left empty for a name or the zero address, which turns off the own-address and subnet tests.
    const auto targetAddress = zero ? std::vector<std::uint8_t>{} : addressPart(target.address);
    std::vector<InterfaceAddress> interfaces;
    if (!interfaceAddresses(interfaces))
        return true;
    for (const auto& interface : interfaces) {
        // Tested before the filter on the outgoing interface, because one of our own addresses may
        // belong to a different interface.
        if (addressPart(interface.address) == targetAddress && !targetAddress.empty())
            flags |= kReachabilityFlagIsLocalAddress | kReachabilityFlagIsDirect;
        if (addressPart(interface.address) != localAddress)
            continue;
        if (interface.name.rfind("wwan", 0) == 0)
            flags |= kReachabilityFlagIsWWAN;
        const auto mask = addressPart(interface.netmask);
        if (!targetAddress.empty() && mask.size() == targetAddress.size() && mask.size() == localAddress.size()) {
            // Both addresses are masked byte by byte. With mask byte 240 and local byte 5, target
            // byte 12 gives 0 on both sides and matches, while target byte 20 gives 16 against 0
            // and does not.
            bool sameSubnet = true;
            for (std::size_t i = 0; i < mask.size(); ++i)
                sameSubnet = sameSubnet && ((targetAddress[i] & mask[i]) == (localAddress[i] & mask[i]));
            if (sameSubnet)
                flags |= kReachabilityFlagIsDirect;
        }
    }
    return true;
}

void NetlinkReachabilityProvider::startWatching() {
    std::lock_guard<std::mutex> lock(m_watchMutex);
    if (m_watcher.joinable())
        return;
    const int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (netlink < 0)
        return; // no route socket: flags can still be read, changes are not reported
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (bind(netlink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(netlink);
        return;
    }
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    if (m_stopFd < 0) {
        close(netlink);
        return;
    }
    // The thread works on its own copies of the descriptors, since stopWatching resets m_stopFd
    // while it runs. The thread closes the netlink socket; stopWatching closes the stop
    // descriptor.
    const int stopFd = m_stopFd;
    m_watcher = std::thread([this, netlink, stopFd] {
        char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{netlink, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents)
                break;
            bool any = false;
            // Drains what is queued, so a burst of messages leads to one notification.
            // MSG_DONTWAIT ends the loop when the socket is empty instead of blocking where the
            // stop descriptor is not watched.
            while (recv(netlink, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                any = true;
            if (any)
                notifyChanged();
        }
        close(netlink);
    });
}

void NetlinkReachabilityProvider::stopWatching() {
    // The thread is moved out under the lock and joined without it, so a second call finds nothing
    // to join.
    std::thread watcher;
    int stopFd = -1;
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        if (!m_watcher.joinable())
            return;
        watcher = std::move(m_watcher);
        stopFd = m_stopFd;
        m_stopFd = -1;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(stopFd, &one, sizeof one);
    watcher.join();
    // Closed only after the join, because the thread polls this descriptor until it ends.
    close(stopFd);
}

// ---------------------------------------------------------------------------------------------------------------
// NetworkReachability

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(const std::string& name) {
    if (name.empty())
        return nullptr;
    return std::make_shared<NetworkReachability>(ReachabilityTarget{name, {}});
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithAddress(const SocketAddressBytes& address) {
    // Converted only to validate the bytes; the target keeps them in their original form.
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!sockaddrFromSocketAddressBytes(address, storage, length))
        return nullptr;
    return std::make_shared<NetworkReachability>(ReachabilityTarget{{}, address});
}

NetworkReachability::NetworkReachability(ReachabilityTarget target) : m_target(std::move(target)) {}

NetworkReachability::~NetworkReachability() {
    // The registered handler holds only a weak pointer, so it does not prevent this destructor.
    // Removing it lets the provider stop watching when it was the last.
    if (m_provider && m_handlerId)
        m_provider->removeChangeHandler(m_handlerId);
}

bool NetworkReachability::getFlags(std::uint32_t& flags) {
    // Asks the provider in use now, not the one registered with, and leaves the base for change
    // reports alone.
    auto provider = ReachabilityProvider::current();
    return provider->flagsForTarget(m_target, flags);
}

bool NetworkReachability::setCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
    return true;
}

bool NetworkReachability::scheduleWithRunLoop(const std::shared_ptr<RunLoop>& loop) {
    if (!loop)
        return false;
    std::shared_ptr<ReachabilityProvider> provider;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto scheduled = m_loop.lock();
        if (scheduled)
            return scheduled == loop;
        m_loop = loop;
        // The earlier loop is gone but the handler is still registered; it reads m_loop at each
        // change, so setting the new loop is enough.
        if (m_handlerId)
            return true;
        // Remembered so that the handler is later removed from the provider it was added to, even
        // if another has been installed.
        provider = m_provider = ReachabilityProvider::current();
    }
    // The flags at scheduling are the base that changes are told against.
    std::uint32_t flags = 0;
    const bool haveFlags = provider->flagsForTarget(m_target, flags);
    std::weak_ptr<NetworkReachability> weakSelf = weak_from_this();
    const auto id = provider->addChangeHandler([weakSelf] {
        if (auto self = weakSelf.lock())
            self->changed();
    });
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlerId = id;
    m_haveFlags = haveFlags;
    m_lastFlags = flags;
    return true;
}

bool NetworkReachability::unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& loop) {
    std::shared_ptr<ReachabilityProvider> provider;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!loop || m_loop.lock() != loop)
            return false;
        m_loop.reset();
        // Taken out under the lock but used after it. Removing the last handler can join the
        // watcher thread, which may be waiting for m_mutex in changed(); holding it here would
        // deadlock.
        provider = std::move(m_provider);
        id = m_handlerId;
        m_handlerId = 0;
    }
    if (provider && id)
        provider->removeChangeHandler(id);
    return true;
}

// From the provider's thread: read the flags on the scheduled loop and tell the callback when they differ.
void NetworkReachability::changed() {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        loop = m_loop.lock();
    }
    if (!loop)
        return;
    std::weak_ptr<NetworkReachability> weakSelf = weak_from_this();
    loop->perform(
        [weakSelf, loop] {
            auto self = weakSelf.lock();
            if (!self)
                return;
            std::shared_ptr<ReachabilityProvider> provider;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                if (self->m_loop.lock() != loop)
                    return; // unscheduled meanwhile
                provider = self->m_provider;
            }
            if (!provider)
                return;
            std::uint32_t flags = 0;
            if (!provider->flagsForTarget(self->m_target, flags))
                return;
            Callback callback;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                // Several queued reads with the same result give one callback. With base 2
                // (Reachable), a lost route reads 0 and is told; a second read of 0 is not.
                if (self->m_haveFlags && flags == self->m_lastFlags)
                    return;
                self->m_haveFlags = true;
                self->m_lastFlags = flags;
                // A copy is called after the lock is released, so the callback may itself replace
                // the callback or unschedule.
                callback = self->m_callback;
            }
            if (callback)
                callback(*self, flags);
        },
        false);
}

} // namespace platform
