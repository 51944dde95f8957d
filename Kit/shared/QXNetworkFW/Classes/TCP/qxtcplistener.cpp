#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcplistener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"

namespace {

class UnavailablePublisher : public QXServicePublisher {
public:
    long publish(const std::string&, const std::string&, const std::string&, std::uint16_t,
                 const std::map<std::string, std::string>&, std::uint32_t) override {
        return kQXServicePublicationUnavailable;
    }
    void stop(const std::string&, const std::string&, std::uint16_t) override {}
};

std::mutex g_publisherMutex;
std::shared_ptr<QXServicePublisher> g_publisher;

} // namespace

std::shared_ptr<QXServicePublisher> QXServicePublisher::defaultPublisher() {
    std::lock_guard<std::mutex> lock(g_publisherMutex);
    if (!g_publisher) g_publisher = std::make_shared<UnavailablePublisher>();
    return g_publisher;
}

void QXServicePublisher::setDefaultPublisher(std::shared_ptr<QXServicePublisher> publisher) {
    std::lock_guard<std::mutex> lock(g_publisherMutex);
    g_publisher = std::move(publisher);
}

QXTcpListener::~QXTcpListener() {
    m_delegate.reset();
    close();
}

double QXTcpListener::openedForDuration() const {
    return m_openedSince ? platform::Clock::currentTime() - *m_openedSince : 0;
}

std::string QXTcpListener::description() const {
    return QXFormat("QXTcpListener, port %hu, opened for %f seconds", m_port, openedForDuration());
}

bool QXTcpListener::open() {
    platform::Error ignored;
    return open(&ignored);
}

bool QXTcpListener::open(platform::Error* error) {
    close();
    platform::Error failure;
    try {
        m_runLoop = platform::RunLoop::current();
        auto delegate = m_delegate.lock();
        if (delegate && delegate->useIPv6ForListener(*this).value_or(false)) {
            m_ipv6socket = doOpen(AF_INET6, m_port, &failure);
            if (m_ipv6socket < 0) QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failed to open IPV6 socket");
        } else {
            const bool pick = delegate && delegate->pickAvailablePortForListener(*this).value_or(false);
            for (;;) {
                m_ipv4socket = doOpen(AF_INET, m_port, &failure);
                if (m_ipv4socket >= 0) break;
                if (failure.code == EADDRINUSE && pick && m_port != 0 && m_port < 65535) {
                    ++m_port;
                    continue;
                }
                QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failed to open IPV4 socket");
            }
            if (m_port == 0) {
                sockaddr_in bound{};
                socklen_t length = sizeof bound;
                if (getsockname(m_ipv4socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
                    m_port = ntohs(bound.sin_port);
            }
        }
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        if (error) *error = failure;
        close();
        failedToOpen(failure);
        return false;
    }
    openBonjour();
    didOpenSocket();
    return true;
}

int QXTcpListener::doOpen(int family, std::uint16_t port, platform::Error* error) {
    const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        *error = platform::posixError(errno, "CFSocketCreate failed");
        return -1;
    }
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result;
    if (family == AF_INET6) {
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        result = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (m_bindAddress && inet_pton(AF_INET, m_bindAddress->c_str(), &address.sin_addr) != 1) {
            ::close(s);
            *error = platform::posixError(EINVAL, "not an IPv4 address: " + *m_bindAddress);
            return -1;
        }
        result = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0 || ::listen(s, SOMAXCONN) != 0) {
        *error = platform::posixError(errno, QXFormat("CFSocketSetAddress failed, socket %i", s));
        ::close(s);
        return -1;
    }
    (family == AF_INET6 ? m_ipv6source : m_ipv4source) = watch(s);
    if (m_reserveDescriptor < 0) m_reserveDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return s;
}

platform::RunLoop::SourceId QXTcpListener::watch(int s) {
    auto loop = platform::RunLoop::current();
    std::weak_ptr<QXTcpListener> weak = weak_from_this();
    return loop->addFileDescriptor(s, EPOLLIN, [weak, s](std::uint32_t) {
        if (auto listener = weak.lock()) listener->acceptReady(s);
    });
}

// With no descriptor left the listening socket stays readable, so accepting would spin: the waiting peer is taken
// with the reserve descriptor and closed, and accepting rests a moment.
void QXTcpListener::refuseOneWhenOutOfDescriptors(int listening) {
    if (m_reserveDescriptor >= 0) {
        ::close(m_reserveDescriptor);
        const int s = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) ::close(s);
        m_reserveDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    QXLog(1, "Listener on port %hu is out of descriptors: a connection was refused, accepting pauses", m_port);
    pauseAccepting();
}

void QXTcpListener::pauseAccepting() {
    auto loop = m_runLoop.lock();
    if (!loop || m_acceptingPaused) return;
    m_acceptingPaused = true;
    if (m_ipv4source) loop->removeSource(m_ipv4source);
    if (m_ipv6source) loop->removeSource(m_ipv6source);
    m_ipv4source = m_ipv6source = 0;
    std::weak_ptr<QXTcpListener> weak = weak_from_this();
    loop->performAfterDelay(
        kQXTcpListenerAcceptPause,
        [weak] {
            auto listener = weak.lock();
            if (!listener || !listener->m_acceptingPaused) return;
            listener->m_acceptingPaused = false;
            if (listener->m_ipv4socket >= 0) listener->m_ipv4source = listener->watch(listener->m_ipv4socket);
            if (listener->m_ipv6socket >= 0) listener->m_ipv6source = listener->watch(listener->m_ipv6socket);
        },
        &m_resumeTag);
}

void QXTcpListener::acceptReady(int listening) {
    auto self = shared_from_this();
    for (int round = 0; round < 64 && !m_acceptingPaused; ++round) {
        const int s = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                refuseOneWhenOutOfDescriptors(listening);
            return;
        }
        bool handedOver = false; // once a connection is made, it owns the socket
        try {
            auto address = QXIPAddress::addressOfSocket(s);
            if (!address)
                QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failure to get IP address of socket");
            if (!hasRoomForConnection())
                QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "No room for the connection from %s",
                                           address->description().c_str());
            if (!shouldAcceptConnectionFrom(*address))
                QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Denial of incoming socket to %s",
                                           address->description().c_str());
            auto connection = makeConnection(s);
            handedOver = connection != nullptr;
            if (!connection)
                QXContext::raiseNameFormat(QX_WHERE, QXNetworkException,
                                           "Failure to create connection from incoming host %s",
                                           address->description().c_str());
            didAcceptConnection(connection);
        } catch (const platform::Exception& exception) {
            QXContext::handleExceptionException(QX_WHERE, exception);
            if (!handedOver) ::close(s); // a refused peer is not left hanging
        }
    }
}

std::shared_ptr<QXTcpConnection> QXTcpListener::makeConnection(int socket) {
    return QXTcpConnection::initFromIncomingSocketListener(socket, this);
}

void QXTcpListener::didOpenSocket() {
    m_openedSince = platform::Clock::currentTime();
    if (auto delegate = m_delegate.lock()) delegate->listenerDidOpen(*this);
}

void QXTcpListener::failedToOpen(const platform::Error& error) {
    if (auto delegate = m_delegate.lock()) delegate->listenerFailedToOpen(*this, error);
}

void QXTcpListener::didCloseSocket() {
    if (auto delegate = m_delegate.lock()) delegate->listenerDidClose(*this);
}

void QXTcpListener::didAcceptConnection(const std::shared_ptr<QXTcpConnection>& connection) {
    if (auto delegate = m_delegate.lock()) delegate->listenerDidAcceptConnection(*this, connection);
}

bool QXTcpListener::shouldAcceptConnectionFrom(const QXIPAddress& address) {
    auto delegate = m_delegate.lock();
    return !delegate || delegate->listenerShouldAcceptConnectionFrom(*this, address).value_or(true);
}

bool QXTcpListener::hasRoomForConnection() {
    auto delegate = m_delegate.lock();
    return !delegate || delegate->listenerHasRoomForConnection(*this).value_or(true);
}

void QXTcpListener::openBonjour() {
    auto delegate = m_delegate.lock();
    if (!delegate || !delegate->bonjourEnabledForListener(*this) || !isOpen() || m_publisher) return;
    m_bonjourServiceType = delegate->bonjourServiceTypeForListener(*this).value_or("_http._tcp.");
    m_bonjourServiceName = delegate->bonjourServiceNameForListener(*this);
    const auto txt = delegate->bonjourTXTRecordForListener(*this);
    m_bonjourServiceOptions = delegate->bonjourServiceOptionsForListener(*this).value_or(0);
    m_publisher = QXServicePublisher::defaultPublisher();
    const long result = m_publisher->publish("local.", m_bonjourServiceType, m_bonjourServiceName.value_or(""), m_port,
                                             txt.value_or(std::map<std::string, std::string>{}),
                                             m_bonjourServiceOptions);
    if (result == 0) {
        m_isBonjourPublished = true;
        return;
    }
    QXLog(1, "Service publication of port %hu failed: %ld", m_port, result);
    m_publisher.reset();
    closeBonjour();
    m_bonjourError = result;
}

void QXTcpListener::closeBonjour() {
    if (m_publisher) m_publisher->stop(m_bonjourServiceType, m_bonjourServiceName.value_or(""), m_port);
    m_publisher.reset();
    m_bonjourServiceType.clear();
    m_bonjourServiceName.reset();
    m_bonjourServiceOptions = 0;
    m_isBonjourPublished = false;
    m_bonjourError = 0;
}

void QXTcpListener::closeSocket(int& socket, platform::RunLoop::SourceId& source) {
    if (socket < 0) return;
    if (auto loop = m_runLoop.lock()) {
        if (source) loop->removeSource(source);
    }
    source = 0;
    ::close(socket);
    socket = -1;
}

void QXTcpListener::close() {
    const bool wasOpen = isListening();
    if (m_acceptingPaused) {
        if (auto loop = m_runLoop.lock()) loop->cancelPerformRequestsWithTarget(&m_resumeTag);
        m_acceptingPaused = false;
    }
    if (m_reserveDescriptor >= 0) {
        ::close(m_reserveDescriptor);
        m_reserveDescriptor = -1;
    }
    if (m_ipv4socket >= 0) {
        closeBonjour();
        closeSocket(m_ipv4socket, m_ipv4source);
    }
    closeSocket(m_ipv6socket, m_ipv6source);
    if (wasOpen) didCloseSocket();
}
