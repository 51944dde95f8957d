#pragma once
// Accepts TCP connections on one port from the run loop of the thread that opened it, asks its delegate about each
// peer and hands accepted sockets on as connections.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpconnection.h"

class QXTcpListener;

// How long accepting rests after descriptors ran out.
constexpr double kQXTcpListenerAcceptPause = 0.25;

class QXTcpListenerDelegate {
public:
    virtual ~QXTcpListenerDelegate() = default;
    virtual bool bonjourEnabledForListener(QXTcpListener&) = 0;
    virtual void listenerDidAcceptConnection(QXTcpListener&, const std::shared_ptr<QXTcpConnection>&) = 0;
    virtual std::optional<bool> pickAvailablePortForListener(QXTcpListener&) { return std::nullopt; }
    virtual std::optional<bool> useIPv6ForListener(QXTcpListener&) { return std::nullopt; }
    virtual std::optional<std::string> bonjourServiceTypeForListener(QXTcpListener&) { return std::nullopt; }
    virtual std::optional<std::string> bonjourServiceNameForListener(QXTcpListener&) { return std::nullopt; }
    virtual std::optional<std::uint32_t> bonjourServiceOptionsForListener(QXTcpListener&) { return std::nullopt; }
    virtual std::optional<std::map<std::string, std::string>> bonjourTXTRecordForListener(QXTcpListener&) {
        return std::nullopt;
    }
    virtual void listenerDidOpen(QXTcpListener&) {}
    virtual void listenerFailedToOpen(QXTcpListener&, const platform::Error&) {}
    virtual void listenerDidClose(QXTcpListener&) {}
    virtual std::optional<bool> listenerShouldAcceptConnectionFrom(QXTcpListener&, const QXIPAddress&) {
        return std::nullopt;
    }
    // Whether one more connection can be served now (yes when unanswered).
    virtual std::optional<bool> listenerHasRoomForConnection(QXTcpListener&) { return std::nullopt; }
};

// Service announcement. No mDNS responder is bundled: the default publisher refuses every publication with
// kQXServicePublicationUnavailable and the listener stays open without one; a host may install its own.
constexpr long kQXServicePublicationUnavailable = -72004;
class QXServicePublisher {
public:
    virtual ~QXServicePublisher() = default;
    // Answers 0 when publication begins, else an error code.
    virtual long publish(const std::string& domain, const std::string& type, const std::string& name,
                         std::uint16_t port, const std::map<std::string, std::string>& txtRecord,
                         std::uint32_t options) = 0;
    virtual void stop(const std::string& type, const std::string& name, std::uint16_t port) = 0;
    static std::shared_ptr<QXServicePublisher> defaultPublisher();
    static void setDefaultPublisher(std::shared_ptr<QXServicePublisher> publisher);
};

class QXTcpListener : public QXTcpEndPoint, public std::enable_shared_from_this<QXTcpListener> {
public:
    explicit QXTcpListener(std::uint16_t port) : m_port(port) {}
    ~QXTcpListener() override;

    bool open();
    bool open(platform::Error* error);
    bool isOpen() const { return m_ipv4socket >= 0; }
    bool isListening() const { return m_ipv4socket >= 0 || m_ipv6socket >= 0; }
    void close();

    std::uint16_t port() const { return m_port; }
    std::shared_ptr<QXTcpListenerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXTcpListenerDelegate> delegate) { m_delegate = std::move(delegate); }
    // The address listened on: any address unless set (an IPv4 dotted quad).
    void setBindAddress(std::optional<std::string> address) { m_bindAddress = std::move(address); }
    std::optional<double> openedSince() const { return m_openedSince; }
    double openedForDuration() const;
    const std::string& bonjourServiceType() const { return m_bonjourServiceType; }
    const std::optional<std::string>& bonjourServiceName() const { return m_bonjourServiceName; }
    bool isBonjourPublished() const { return m_isBonjourPublished; }
    long bonjourError() const { return m_bonjourError; }
    std::string description() const;

protected:
    // Hooks for subclasses.
    virtual std::shared_ptr<QXTcpConnection> makeConnection(int socket);
    virtual void didOpenSocket();
    virtual void failedToOpen(const platform::Error& error);
    virtual void didCloseSocket();
    virtual void didAcceptConnection(const std::shared_ptr<QXTcpConnection>& connection);
    virtual bool shouldAcceptConnectionFrom(const QXIPAddress& address);
    // Whether one more connection can be served now; a peer arriving when not is closed at once, not queued.
    virtual bool hasRoomForConnection();

private:
    int doOpen(int family, std::uint16_t port, platform::Error* error);
    platform::RunLoop::SourceId watch(int socket);
    void acceptReady(int socket);
    void refuseOneWhenOutOfDescriptors(int listening);
    void pauseAccepting();
    void openBonjour();
    void closeBonjour();
    void closeSocket(int& socket, platform::RunLoop::SourceId& source);

    std::uint16_t m_port;
    std::weak_ptr<QXTcpListenerDelegate> m_delegate;
    std::optional<std::string> m_bindAddress;
    int m_ipv4socket = -1;
    int m_ipv6socket = -1;
    platform::RunLoop::SourceId m_ipv4source = 0;
    platform::RunLoop::SourceId m_ipv6source = 0;
    // Kept open so that, when descriptors run out, one can be freed to take a waiting peer and close it.
    int m_reserveDescriptor = -1;
    bool m_acceptingPaused = false;
    char m_resumeTag = 0;
    std::weak_ptr<platform::RunLoop> m_runLoop;
    std::optional<double> m_openedSince;
    std::shared_ptr<QXServicePublisher> m_publisher;
    std::string m_bonjourServiceType;
    std::optional<std::string> m_bonjourServiceName;
    std::uint32_t m_bonjourServiceOptions = 0;
    bool m_isBonjourPublished = false;
    long m_bonjourError = 0;
};
