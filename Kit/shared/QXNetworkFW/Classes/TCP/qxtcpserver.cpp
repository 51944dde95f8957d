/*
 * Serves each accepted connection with a servlet run as an operation on the server's queue. The
 * servlet opens its connection and turns a run loop until the connection ends, the servlet is
 * cancelled, or a time limit passes. Arriving bytes go through the frame codec, which rebuilds
 * payloads for decoding and for the message hook; replies are framed by the same codec and handed
 * to the connection's writer. The receive callback writes m_lastActivity and m_frameStartedAt, and
 * the loop reads them to judge idleness and overdue frames. Closing the listening socket cancels
 * the servlets without waiting; destroying the server also waits for them.
 */
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpserver.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"

const char* const kQXTcpServletDomain = "QXTcpServlet";

QXTcpServlet::QXTcpServlet(std::shared_ptr<QXTcpConnection> connection, QXTcpServer* server)
    : m_server(server), m_connection(std::move(connection)) {}

QXTcpServlet::~QXTcpServlet() = default;

std::string QXTcpServlet::description() const {
    return "QXTcpServlet " + (m_connection ? m_connection->description() : std::string("(null)"));
}

void QXTcpServlet::stampLastActivity() { m_lastActivity = platform::Clock::currentTime(); }

// The cleanup after the try block also runs when startup or the loop throws a standard exception,
// so shutdown must cope with a startup that did not finish.
void QXTcpServlet::execute() {
    auto self = std::static_pointer_cast<QXTcpServlet>(shared_from_this());
    try {
        // Runs before the connection is opened, so a subclass can prepare its state before
        // messages arrive.
        startup();
        if (m_connection) {
            m_connection->setDelegate(std::static_pointer_cast<QXTcpConnectionDelegate>(self));
            m_connection->open();
        }
        // The stamp starts at 0; without this, the first idle check could end a servlet whose
        // connection is still opening.
        stampLastActivity();
        const double interval = runLoopIntervalInSeconds();
        const double idleLimit = activityTimeoutInSeconds();
        auto loop = platform::RunLoop::current();
        while (!isCancelled() && m_connection &&
               (m_connection->status() == kQXTcpOpen || m_connection->status() == kQXTcpOpening)) {
            const double now = platform::Clock::currentTime();
            if (now - m_lastActivity >= idleLimit) {
                QXLog(1, "Servlet %s activity timeout, abandoning...", m_uuid.description().c_str());
                break;
            }
            // Every byte counts as activity, so a peer trickling a frame is stopped by the frame's own deadline.
            if (frameIsOverdue(now)) {
                QXLog(1, "Servlet %s frame timeout, abandoning...", m_uuid.description().c_str());
                break;
            }
            // Bounds how late the loop's checks run: with the default interval, cancellation and
            // time limits are looked at about every 0.125 seconds.
            loop->runUntilDate(now + interval);
        }
    } catch (const std::exception& exception) {
        // Also what the platform raises when it runs short of threads or descriptors: the servlet ends alone.
        QXContext::handleExceptionException(QX_WHERE, exception);
    }
    if (m_connection) {
        if (m_connection->status() == kQXTcpOpen || m_connection->status() == kQXTcpOpening)
            m_connection->closeImmediately();
        // Detached before shutdown, so the hook does not compete with further connection
        // callbacks. The pointer itself is dropped only afterwards, so shutdown can still use
        // connection().
        m_connection->setDelegate({});
    }
    shutdown();
    m_connection.reset();
}

// Allows the fixed time-out plus the time the frame's length needs at the minimum rate: with the
// defaults, 40,960 bytes get 60 + 40,960 / 4,096 = 70 seconds. If the length or the rate is not
// positive, only the fixed part counts.
bool QXTcpServlet::frameIsOverdue(double now) {
    if (!m_frameStartedAt) return false;
    const long expected = m_codec.expectedLength();
    const double rate = minimumReceiveRate();
    const double allowed = frameTimeoutInSeconds() + (expected > 0 && rate > 0 ? expected / rate : 0.0);
    return now - *m_frameStartedAt >= allowed;
}

void QXTcpServlet::didFailToStart() {
    QXLog(1, "Servlet %s could not start, its connection is closed", m_uuid.description().c_str());
    if (m_connection) {
        m_connection->setDelegate({});
        m_connection->closeImmediately();
    }
    m_connection.reset(); // startup never ran, so neither does shutdown
}

bool QXTcpServlet::sendMessageUserFlagPropertiesMessageBody(std::uint8_t messageId, std::uint8_t userFlag,
                                                            const std::optional<QXTcpPropertyMap>& properties,
                                                            const std::optional<QXBytes>& body) {
    try {
        // Encoding comes before the status check, so a message that cannot be framed is logged
        // even if the connection is already gone.
        QXBytes frame =
            m_codec.encodeMessage(messageId, userFlag, properties, body, encryptionPassphrase(), compressionThreshold());
        // A message for a connection that is gone is reported as not sent.
        if (!m_connection || m_connection->status() != kQXTcpOpen) return false;
        stampLastActivity();
        // True means the frame was handed to the writer, not that the peer has received it.
        m_connection->writer()->writeData(std::move(frame));
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        return false;
    }
}

// Ends reception after an exception: the partial frame is dropped and the connection detached and
// closed before the error hook hears of it. A cancelled servlet logs the exception but does not
// call the hook.
void QXTcpServlet::receiveFailed(const platform::Exception& exception) {
    QXContext::handleExceptionException(QX_WHERE, exception);
    m_codec.resetReceiveState();
    auto connection = m_connection;
    if (connection) {
        connection->setDelegate({});
        if (connection->status() == kQXTcpOpen || connection->status() == kQXTcpOpening)
            connection->closeImmediately();
    }
    if (!isCancelled()) {
        platform::Error error;
        error.domain = kQXTcpServletDomain;
        error.code = 0;
        error.userInfo["Exception"] = {{"name", exception.name()}, {"reason", exception.reason()}};
        error.userInfo["description"] = exception.reason();
        didFailWithError(error);
    }
}

void QXTcpServlet::readerHasBytesAvailableForConnection(QXTcpConnection& connectionRef) {
    // The callback receives a plain reference; this pointer keeps the connection alive even if a
    // hook leads to its release.
    auto keep = connectionRef.shared_from_this();
    try {
        if (isCancelled()) QXContext::raiseNameFormat(QX_WHERE, kQXTcpServletDomain, "Thread Cancelled Exception");
        if (keep->status() != kQXTcpOpen && keep->status() != kQXTcpOpening)
            QXContext::raiseNameFormat(QX_WHERE, kQXTcpServletDomain, "Connection is no longer open, can't read");
        stampLastActivity();
        // Set only when no frame is in progress. Restamping on later bytes would let a slow peer
        // push the deadline back forever.
        if (!m_codec.isInsideFrame()) m_frameStartedAt = m_lastActivity;
        const double eventTime = m_lastActivity;
        // The limit is capped at 1,073,741,824 bytes here, whatever larger value a subclass
        // returns.
        m_codec.receiveAvailable(*keep->reader(), std::min<std::uint32_t>(maximumMessageSize(), 1u << 30), nullptr,
                                 [&](int encoding, QXBytes& payload) {
                                     m_frameStartedAt = eventTime; // a frame that follows begins now
                                     if (isCancelled()) return false;
                                     try {
                                         auto message = m_codec.decodePayload(encoding, payload,
                                                                              encryptionPassphrase(),
                                                                              maximumMessageSize());
                                         // An undecodable payload is reported to the error hook
                                         // and the connection stays open, whereas an exception
                                         // goes to receiveFailed, which closes it.
                                         if (!message) {
                                             platform::Error error;
                                             error.domain = kQXTcpUnableToDecodeDataDomain;
                                             didFailWithError(error);
                                         } else {
                                             handleMessageUserFlagPropertiesMessageBody(
                                                 message->messageId, message->userFlag, message->properties,
                                                 message->messageBody);
                                         }
                                     } catch (const platform::Exception& exception) {
                                         receiveFailed(exception);
                                         return false;
                                     }
                                     return keep->status() == kQXTcpOpen || keep->status() == kQXTcpClosing;
                                 });
        // Between frames there is no deadline, so a quiet peer is held only to the idle limit.
        if (!m_codec.isInsideFrame()) m_frameStartedAt.reset();
    } catch (const platform::Exception& exception) {
        receiveFailed(exception);
    }
}

// ---- QXTcpServer

QXTcpServer::QXTcpServer(std::uint16_t port)
    : QXTcpListener(port), m_opQueue(std::make_unique<platform::OperationQueue>()) {
    m_opQueue->setMaxConcurrentOperationCount(kQXTcpServerMaxServlets);
}

// Servlets refer to their server without owning it, so it outlives them: each notices the cancellation within one
// run-loop step.
QXTcpServer::~QXTcpServer() {
    m_opQueue->cancelAllOperations();
    while (m_opQueue->operationCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

QXTcpServer::ServletFactory QXTcpServer::servletClass() {
    return [](std::shared_ptr<QXTcpConnection> connection, QXTcpServer* server) {
        return std::make_shared<QXTcpServlet>(std::move(connection), server);
    };
}

// Zero or negative counts become 1. The queue gets the same number that hasRoomForConnection
// checks, so the two must change together, or accepted servlets could wait for a free slot.
void QXTcpServer::setMaximumServletCount(int count) {
    m_maximumServletCount = std::max(1, count);
    m_opQueue->setMaxConcurrentOperationCount(m_maximumServletCount);
}

// With the default of 64, a connection is refused once the queue holds 64 operations; below that,
// the listener's own check still decides.
bool QXTcpServer::hasRoomForConnection() {
    return m_opQueue->operationCount() < static_cast<std::size_t>(m_maximumServletCount) &&
           QXTcpListener::hasRoomForConnection();
}

void QXTcpServer::setServerDelegate(std::weak_ptr<QXTcpServerDelegate> delegate) {
    // Kept separately because the listener knows the delegate only by its base type. Copied here
    // first, since the next line moves the pointer away.
    m_serverDelegate = delegate;
    setDelegate(std::move(delegate));
}

void QXTcpServer::didAcceptConnection(const std::shared_ptr<QXTcpConnection>& connection) {
    QXTcpListener::didAcceptConnection(connection);
    // Asked for here and not in the constructor, where a virtual call would not reach a subclass's
    // override. The result is kept, so later changes to what servletClass returns have no effect.
    if (!m_classForServlet) m_classForServlet = servletClass();
    auto servlet = m_classForServlet(connection, this);
    if (!servlet) return;
    // Must come before queueing: once added, the servlet may already be running on another thread
    // while the delegate sets it up.
    if (auto delegate = m_serverDelegate.lock()) delegate->serverWillStartServlet(*this, *servlet);
    m_opQueue->addOperation(servlet);
}

void QXTcpServer::didCloseSocket() {
    // Only asks the servlets to stop; they may still be running when this returns.
    m_opQueue->cancelAllOperations();
    QXTcpListener::didCloseSocket();
}
