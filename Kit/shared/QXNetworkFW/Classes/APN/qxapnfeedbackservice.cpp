/*
 * Connects to the configured feedback service, cuts the incoming stream into fixed-length records
 * and passes each device token with its timestamp to the delegate. main() opens the connection and
 * turns its run loop until the connection ends or the operation is cancelled. The reader callback
 * feeds a record reader that keeps a partial record between calls, and complete records are posted
 * to the run loop of the constructing thread. A record with an unexpected token length closes the
 * connection.
 */
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnfeedbackservice.h"

#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnsender.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"

const char* const kQXAPNListenerExceptionName = "QXAPNListener Exception";

QXAPNFeedbackServiceOp::QXAPNFeedbackServiceOp(bool debug, QXAPNFeedbackConfiguration configuration)
    : m_debug(debug), m_configuration(std::move(configuration)), m_delegateThread(platform::RunLoop::current()) {}

// main() lets go of the connection at its end, so there is something to close here only if it did
// not get that far.
QXAPNFeedbackServiceOp::~QXAPNFeedbackServiceOp() {
    if (m_connection) {
        m_connection->setDelegate({});
        m_connection->closeImmediately();
    }
}

std::optional<std::string> QXAPNFeedbackServiceOp::sslCertificateNameForConnection(QXTcpConnection&) {
    // The certificate name comes from the delegate alone, so a missing delegate is raised as an
    // error instead of connecting without a name.
    auto d = delegate();
    if (!d)
        QXContext::raiseNameFormat(QX_WHERE, "QXAPNFeedbackService",
                                   "Delegate must implement QXAPNFeedbackServiceDelegate protocol");
    return d->sslCertificateNameForAPNFeedbackServiceDebug(*this, m_debug);
}

std::optional<std::string> QXAPNFeedbackServiceOp::sslPeerNameForConnection(QXTcpConnection&) {
    // A configured peer name takes precedence over the host, which allows connecting to one
    // address while expecting a certificate issued for another name.
    return m_configuration.peerName ? m_configuration.peerName : std::optional<std::string>(m_configuration.host);
}

std::optional<std::vector<std::shared_ptr<X509>>> QXAPNFeedbackServiceOp::sslTrustedRootsForConnection(
    QXTcpConnection&) {
    // No configured roots is passed on as no answer, not as an empty list of roots.
    if (m_configuration.trustedRoots.empty()) return std::nullopt;
    return m_configuration.trustedRoots;
}

void QXAPNFeedbackServiceOp::main() {
    try {
        m_connection = QXTcpConnection::initToAddress(
            QXIPAddress::addressWithHostnamePort(m_configuration.host, m_configuration.port));
        if (m_connection) {
            m_connection->setDelegate(std::dynamic_pointer_cast<QXTcpConnectionDelegate>(shared_from_this()));
            m_connection->open();
            auto loop = platform::RunLoop::current();
            while (!isCancelled() &&
                   (m_connection->status() == kQXTcpOpen || m_connection->status() == kQXTcpOpening))
                loop->runUntilDate(platform::Clock::currentTime() + 0.5);
        }
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
    }
    if (m_connection) {
        // Cleared first so that closing does not call back into the operation, whose work is over.
        m_connection->setDelegate({});
        m_connection->closeImmediately();
        m_connection.reset();
    }
}

void QXAPNFeedbackRecordReader::readAvailable(QXTcpByteReader& reader,
                                              const std::function<void(QXBytes, double)>& record,
                                              const std::function<void(unsigned)>& malformed) {
    for (;;) {
        std::uint8_t buffer[kQXAPNFeedbackRecordLength];
        // Asks for no more than the current record lacks, so a read never runs into the next one.
        // m_current is always shorter than a record here, so the request is never zero and the
        // buffer always suffices.
        const long n = reader.readMaxLength(buffer, kQXAPNFeedbackRecordLength - m_current.size());
        if (n < 0) QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName, "Unable to read bytes from reader");
        if (n == 0) return; // nothing more now; the service's end closes the connection
        m_current.insert(m_current.end(), buffer, buffer + n);
        if (m_current.size() < kQXAPNFeedbackRecordLength) continue;
        const QXBytes& r = m_current;
        // Big-endian seconds: {0, 0, 1, 2} gives 258. The casts to unsigned matter for the first
        // byte, since 128 or more shifted by 24 would not fit a signed int.
        const double timestamp =
            double((std::uint32_t(r[0]) << 24) | (std::uint32_t(r[1]) << 16) | (std::uint32_t(r[2]) << 8) | r[3]);
        const unsigned tokenLength = (unsigned(r[4]) << 8) | r[5];
        // The stream has no marker between records, so after an unexpected length the start of the
        // next one is unknown. The callback is told first, because the raise leaves the loop and
        // the caller then closes the connection.
        if (tokenLength != kQXAPNDeviceTokenLength) {
            m_current.clear();
            malformed(tokenLength);
            QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName,
                                       "Feedback record with a token length of %u refused", tokenLength);
        }
        // r refers to m_current, so the token has to be copied out before the clear.
        QXBytes token(r.begin() + 6, r.end());
        m_current.clear();
        record(std::move(token), timestamp);
    }
}

void QXAPNFeedbackServiceOp::readerHasBytesAvailableForConnection(QXTcpConnection& connection) {
    auto keep = connection.shared_from_this();
    try {
        if (isCancelled()) QXContext::raiseNameFormat(QX_WHERE, QXThreadCancelledException, "QXAPNFeedbackService");
        m_records.readAvailable(
            *keep->reader(), [this](QXBytes token, double timestamp) { deviceTokenDeregistered(std::move(token), timestamp); },
            [this](unsigned) { ++m_malformed; });
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        // Drops any partial record, so that its bytes are not joined to later ones.
        m_records.reset();
        keep->closeImmediately();
    }
}

// Called while reading, on the operation's side; the delegate runs later on its own loop. The
// token moves into the posted call, which also keeps the operation alive. If the loop or the
// delegate is gone, the record is dropped.
void QXAPNFeedbackServiceOp::deviceTokenDeregistered(QXBytes token, double timestamp) {
    auto loop = m_delegateThread.lock();
    if (!loop) return;
    std::weak_ptr<QXAPNFeedbackServiceDelegate> delegate = m_delegate;
    auto self = std::static_pointer_cast<QXAPNFeedbackServiceOp>(shared_from_this());
    const bool sandbox = m_debug;
    loop->perform(
        [delegate, self, token = std::move(token), timestamp, sandbox] {
            if (auto d = delegate.lock())
                d->apnFeedbackServiceDeviceTokenDeregisteredTimestampIsSandboxServer(*self, token, timestamp, sandbox);
        },
        false);
}
