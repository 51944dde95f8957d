/*
 * Reads one length-prefixed message from an accepted connection and hands it to a delegate on
 * another thread. main() opens the connection with the operation as its delegate, then turns its
 * own run loop while the connection is open or opening. The reader callback rebuilds the message
 * across calls in three members and moves the activity time that main() checks. Closing the
 * connection from that callback is what lets main() finish, while the body or error travels
 * through report().
 */
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnconnectionop.h"

#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnfeedbackservice.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"

const char* const kQXAPNConnectionOpDomain = "QXAPNConnectionOp";

// Construct it on the thread that should receive the delegate calls: the current run loop is
// remembered here, weakly, and report() posts to it.
QXAPNConnectionOp::QXAPNConnectionOp(std::shared_ptr<QXTcpConnection> connection,
                                     std::weak_ptr<QXAPNConnectionOpDelegate> delegate)
    : m_connection(std::move(connection)), m_delegate(std::move(delegate)),
      m_delegateThread(platform::RunLoop::current()) {}

// An operation that was never run still holds its accepted connection. The delegate is cleared
// before closing so that the close cannot call back into an object being destroyed.
QXAPNConnectionOp::~QXAPNConnectionOp() {
    if (m_connection) {
        m_connection->setDelegate({});
        m_connection->closeImmediately();
    }
}

std::optional<std::string> QXAPNConnectionOp::sslCertificateNameForConnection(QXTcpConnection&) {
    if (!m_tls) return std::nullopt;
    return m_tls->certificateName;
}

std::optional<std::vector<std::shared_ptr<X509>>> QXAPNConnectionOp::sslTrustedRootsForConnection(QXTcpConnection&) {
    if (!m_tls || m_tls->clientRoots.empty()) return std::nullopt;
    return m_tls->clientRoots;
}

void QXAPNConnectionOp::main() {
    try {
        if (m_connection) {
            m_connection->setDelegate(std::dynamic_pointer_cast<QXTcpConnectionDelegate>(shared_from_this()));
            m_connection->open();
            m_lastActivity = platform::Clock::currentTime();
            // Stays fixed while m_lastActivity moves with each read. With a byte at 30 seconds,
            // the idle time at 60 seconds is only 30, but the message deadline is reached.
            const double openedAt = m_lastActivity;
            auto loop = platform::RunLoop::current();
            while (!isCancelled() &&
                   (m_connection->status() == kQXTcpOpen || m_connection->status() == kQXTcpOpening)) {
                const double now = platform::Clock::currentTime();
                if (now - m_lastActivity >= kIdleTimeout) {
                    QXLog(1, "QXAPNConnectionOp: no message within %.0f seconds, closing", kIdleTimeout);
                    break;
                }
                if (now - openedAt >= kMessageTimeout) {
                    QXLog(1, "QXAPNConnectionOp: the message was not whole within %.0f seconds, closing",
                          kMessageTimeout);
                    break;
                }
                // Slices of half a second bound how long a cancellation or a passed deadline can
                // go unnoticed while no bytes arrive.
                loop->runUntilDate(now + 0.5);
            }
        }
    } catch (const std::exception& exception) {
        // Exceptions end here, so the closing below runs on every way out of the loop.
        QXContext::handleExceptionException(QX_WHERE, exception);
    }
    if (m_connection) {
        m_connection->setDelegate({});
        m_connection->closeImmediately();
    }
}

// The posted call holds the operation strongly, so the reference passed to the delegate stays
// valid even if the queue has let go of it. The delegate is held weakly: if it or its run loop is
// gone, the report is dropped.
void QXAPNConnectionOp::report(std::function<void(QXAPNConnectionOp&, QXAPNConnectionOpDelegate&)> call) {
    auto loop = m_delegateThread.lock();
    if (!loop) return;
    auto self = std::static_pointer_cast<QXAPNConnectionOp>(shared_from_this());
    std::weak_ptr<QXAPNConnectionOpDelegate> delegate = m_delegate;
    loop->perform(
        [self, delegate, call] {
            if (auto d = delegate.lock()) call(*self, *d);
        },
        false);
}

void QXAPNConnectionOp::readerHasBytesAvailableForConnection(QXTcpConnection& connectionRef) {
    // Keeps the connection alive until this callback returns, even when it closes it.
    auto keep = connectionRef.shared_from_this();
    try {
        if (isCancelled()) QXContext::raiseNameFormat(QX_WHERE, QXThreadCancelledException, "QXAPNConnectionOp");
        m_lastActivity = platform::Clock::currentTime();
        std::uint8_t buffer[4096];
        for (;;) {
            // A negative expected length means the two length bytes are still being collected. The
            // state lives in members because a message may be split anywhere between calls.
            if (m_currentExpectedLength < 0) {
                // Asks only for the missing length bytes, so no body byte ends up among them.
                const long n = keep->reader()->readMaxLength(buffer, 2 - m_currentMessageSize.size());
                if (n < 0)
                    QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName, "Unable to read bytes from reader");
                if (n == 0) return;
                m_currentMessageSize.insert(m_currentMessageSize.end(), buffer, buffer + n);
                if (m_currentMessageSize.size() < 2) continue;
                // High byte first: {1, 4} gives 256 + 4 = 260, and the largest body is 65535
                // bytes.
                m_currentExpectedLength = (long(m_currentMessageSize[0]) << 8) | m_currentMessageSize[1];
                m_currentMessageSize.clear();
                m_currentMessage.clear();
                // A body of length 0 is never reported: a new message begins.
                if (m_currentExpectedLength == 0) m_currentExpectedLength = -1;
                continue;
            }
            const std::size_t missing = std::size_t(m_currentExpectedLength) - m_currentMessage.size();
            // Limited by the buffer as well as the body: 10000 bytes need at least three reads,
            // such as 4096, 4096 and 1808.
            const long n = keep->reader()->readMaxLength(buffer, std::min(missing, sizeof buffer));
            if (n < 0)
                QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName, "Unable to read bytes from reader");
            if (n == 0) return;
            m_currentMessage.insert(m_currentMessage.end(), buffer, buffer + n);
            if (long(m_currentMessage.size()) < m_currentExpectedLength) continue;
            // One message per connection: what follows is not read.
            QXBytes body = std::move(m_currentMessage);
            m_currentMessage.clear();
            m_currentExpectedLength = -1;
            if (!isCancelled())
                report([body](QXAPNConnectionOp& op, QXAPNConnectionOpDelegate& d) {
                    d.apnConnectionDidFinishWithData(op, body);
                });
            keep->closeImmediately();
            return;
        }
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        // The partial message is dropped whatever was raised. A cancellation raised above also
        // comes through here, but is not reported to the delegate.
        m_currentMessageSize.clear();
        m_currentMessage.clear();
        m_currentExpectedLength = -1;
        keep->closeImmediately();
        if (!isCancelled()) {
            platform::Error error;
            error.domain = kQXAPNConnectionOpDomain;
            error.userInfo["Exception"] = {{"name", exception.name()}, {"reason", exception.reason()}};
            error.userInfo["description"] = exception.reason();
            report([error](QXAPNConnectionOp& op, QXAPNConnectionOpDelegate& d) {
                d.apnConnectionDidFailWithError(op, error);
            });
        }
    }
}
