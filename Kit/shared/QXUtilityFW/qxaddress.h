#pragma once

// IPv4 addresses and ports, addresses known by host name, addresses with a success record, asynchronous and
// synchronous host-name lookup, readers of socket-address bytes and a connected socket pair to a host.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/hostresolution.h"
#include "platform/foundation/interfaceaddresses.h"
#include "platform/foundation/operationqueue.h"
#include "platform/foundation/runloop.h"

// An IPv4 address (network order: the first dotted number is the lowest byte) and a port (host order); 0 means
// none for either.
class QXIPAddress : public std::enable_shared_from_this<QXIPAddress> {
public:
    QXIPAddress(std::uint32_t ipv4 = 0, std::uint16_t port = 0) : m_ipv4(ipv4), m_port(port) {}
    virtual ~QXIPAddress() = default;

    // 0 for text that is not exactly four numbers 0-255 separated by dots (and for "0.0.0.0").
    static std::uint32_t IPv4FromDottedQuadString(const std::string& text);
    // A numeric address for a dotted quad, else a QXHostAddress of that name; null for empty text.
    static std::shared_ptr<QXIPAddress> addressWithHostnamePort(const std::string& hostName, std::uint16_t port);
    static std::shared_ptr<QXIPAddress> initWithIPv4Port(std::uint32_t ipv4, std::uint16_t port) {
        return std::make_shared<QXIPAddress>(ipv4, port);
    }
    // Null for families other than IPv4.
    static std::shared_ptr<QXIPAddress> initWithSockAddr(const sockaddr* address);
    static std::shared_ptr<QXIPAddress> initWithSockAddrPort(const sockaddr* address, std::uint16_t port);
    // Socket-address bytes (16 or more, IPv4); null otherwise.
    static std::shared_ptr<QXIPAddress> initWithData(const platform::SocketAddressBytes& data);
    // The first interface that is up, not loopback and has an IPv4 address; 0.0.0.0 when there is none.
    static std::shared_ptr<QXIPAddress> localAddressWithPort(std::uint16_t port);
    static std::shared_ptr<QXIPAddress> localAddress() { return localAddressWithPort(0); }
    // The connected peer of a socket; null when unknown or not IPv4.
    static std::shared_ptr<QXIPAddress> addressOfSocket(int socket);

    virtual bool isSameHost(const QXIPAddress& other) const { return m_ipv4 == other.m_ipv4; }
    bool isEqual(const QXIPAddress& other) const { return isSameHost(other) && m_port == other.m_port; }
    virtual std::size_t hash() const { return m_ipv4 ^ m_port; }
    std::optional<std::string> ipv4name() const;
    virtual std::optional<std::string> hostname() const { return ipv4name(); }
    virtual std::string description() const;
    // 16 bytes: length 16, family 2, port (network order), address, eight zeros.
    platform::SocketAddressBytes asData() const;
    void asSockaddr(sockaddr_in* address) const;
    bool isPrivate() const;

    std::uint32_t ipv4() const { return m_ipv4; }
    std::uint16_t port() const { return m_port; }

    // Archive: "ipv4" and "port".
    virtual void encodeWithCoder(nlohmann::json& archive) const;
    static std::shared_ptr<QXIPAddress> initWithCoder(const nlohmann::json& archive);

protected:
    std::uint32_t m_ipv4;
    std::uint16_t m_port;
};

class QXGetHostByNameAsync;

// What a resolver tells its delegate; both optional.
class QXGetHostByNameAsyncDelegate {
public:
    virtual ~QXGetHostByNameAsyncDelegate() = default;
    virtual void hostNameAsyncDidResolve(QXGetHostByNameAsync&) {}
    virtual void hostNameAsyncDidNotResolve(QXGetHostByNameAsync&) {}
};

class QXHostAddress;

// What a host address tells its delegate; both optional.
class QXHostAddressDelegate {
public:
    virtual ~QXHostAddressDelegate() = default;
    virtual void hostAddressDidResolveIpv4(QXHostAddress&, std::uint32_t) {}
    virtual void hostAddressDidNotResolve(QXHostAddress&) {}
};

// One name lookup at a time, over the platform's host resolution; results arrive on the run loop of the thread that
// started the lookup.
class QXGetHostByNameAsync : public std::enable_shared_from_this<QXGetHostByNameAsync> {
public:
    static constexpr double kDefaultTimeout = 30;
    QXGetHostByNameAsync() = default;
    ~QXGetHostByNameAsync();
    static std::shared_ptr<QXGetHostByNameAsync> create() { return std::make_shared<QXGetHostByNameAsync>(); }

    // Asynchronous: the delegate hears of the outcome on the current run loop (at once when the lookup cannot start).
    void resolveHostNameTimeoutInSecondsDelegate(const std::string& hostName, double timeout,
                                                 std::weak_ptr<QXGetHostByNameAsyncDelegate> delegate);
    // Synchronous: turns the current run loop in 0.125-second slices until the addresses arrive, the time-out
    // passes or the operation is cancelled.
    bool resolveHostNameTimeoutInSecondsOperation(const std::string& hostName, double timeout,
                                                  std::shared_ptr<platform::Operation> operation);
    void cancelLookup();
    void reset();
    std::optional<std::string> dottedQuadIPAddress() const;

    const std::string& hostName() const { return m_hostName; }
    std::uint32_t ipv4() const { return m_ipv4; }
    const std::optional<std::string>& hostAddress() const { return m_hostAddress; }
    const std::vector<platform::SocketAddressBytes>& arrayOfSockaddr() const { return m_addresses; }
    double timeoutInSeconds() const { return m_timeout; }
    void setTimeoutInSeconds(double timeout) { m_timeout = timeout; }
    std::shared_ptr<QXGetHostByNameAsyncDelegate> delegate() const { return m_delegate.lock(); }
    const std::shared_ptr<platform::Operation>& operation() const { return m_operation; }
    const std::shared_ptr<void>& userData() const { return m_userData; }
    void setUserData(std::shared_ptr<void> userData) { m_userData = std::move(userData); }

private:
    bool startLookup();
    void callback(platform::HostResolver& host, const platform::Error* error);
    void timeoutReached();
    void didResolve();
    void didNotResolve();
    void cleanup();
    void stopTimer();

    std::string m_hostName;
    std::uint32_t m_ipv4 = 0;
    std::optional<std::string> m_hostAddress;
    std::vector<platform::SocketAddressBytes> m_addresses;
    bool m_haveAddresses = false;
    double m_timeout = kDefaultTimeout;
    std::weak_ptr<QXGetHostByNameAsyncDelegate> m_delegate;
    std::shared_ptr<platform::Operation> m_operation;
    std::shared_ptr<void> m_userData;
    std::shared_ptr<platform::Timer> m_timer;
    std::shared_ptr<platform::HostResolver> m_host;
};

// An address known by name; its IPv4 address is 0 until a lookup succeeds.
class QXHostAddress : public QXIPAddress, public QXGetHostByNameAsyncDelegate {
public:
    QXHostAddress(std::string hostName, std::uint16_t port) : QXIPAddress(0, port), m_hostName(std::move(hostName)) {}
    ~QXHostAddress() override;
    // Null for an empty name.
    static std::shared_ptr<QXHostAddress> initWithHostNamePort(const std::string& hostName, std::uint16_t port);
    static std::shared_ptr<QXHostAddress> initWithHostNameSockaddrPort(const std::string& hostName,
                                                                       const sockaddr* address, std::uint16_t port);

    std::optional<std::string> hostname() const override { return m_hostName; }
    // Same name (ignoring case) for another host address.
    bool isSameHost(const QXIPAddress& other) const override;
    std::size_t hash() const override;
    std::string description() const override;

    void resolveWithTimeoutInSecondsDelegate(double timeout, std::weak_ptr<QXHostAddressDelegate> delegate);
    void hostNameAsyncDidResolve(QXGetHostByNameAsync& resolver) override;
    void hostNameAsyncDidNotResolve(QXGetHostByNameAsync& resolver) override;

    void encodeWithCoder(nlohmann::json& archive) const override;

private:
    std::string m_hostName;
    std::shared_ptr<QXGetHostByNameAsync> m_resolver;
    std::weak_ptr<QXHostAddressDelegate> m_delegate;
};

// An address with a record of its recent successes.
class QXRecentAddress : public QXIPAddress {
public:
    explicit QXRecentAddress(const QXIPAddress& address) : QXIPAddress(address.ipv4(), address.port()) {}
    static constexpr std::uint32_t kMaximumSuccesses = 65535;
    static constexpr double kSeenInterval = 64800; // 18 hours

    bool noteSuccess();
    // Whether at least 18 hours passed since the previous success or sighting.
    bool noteSeen();
    double lastSuccess() const { return m_lastSuccess; }
    std::uint32_t successes() const { return m_successes; }
    void encodeWithCoder(nlohmann::json& archive) const override;

private:
    double m_lastSuccess = 0;
    std::uint32_t m_successes = 0;
};

// Readers of socket-address bytes (IPv4 family 2, IPv6 family 30).
struct QXSocketAdditions {
    static std::uint16_t socketPort(const platform::SocketAddressBytes& data);
    static std::optional<std::string> socketHost(const platform::SocketAddressBytes& data);
    static std::uint32_t ipv4(const platform::SocketAddressBytes& data);
};

// A connected TCP socket to host:port as an input and an output descriptor (the caller closes both). Nothing for an
// empty name, port 0 or beyond 65535, missing result locations, or when no connection can be made.
void getStreamsToHostNamedPortInputStreamOutputStream(const std::string& hostName, long port, int* inputStream,
                                                      int* outputStream);
