/*
 * Keeps a message connection to one address going: it opens the connection, frames and queues
 * outgoing messages, decodes incoming ones, and retries after a loss. The connection reports its
 * events here, and most of them are passed to the delegate through later(), one run loop turn
 * afterwards, so the delegate may close or reopen the client from its callbacks. A lost connection
 * starts a timer whose firing leads through reconnect() to doOpen(), until an open succeeds or the
 * attempt limit is reached. The intentional-close flag, the retry counters and the last
 * reachability status decide together whether a retry starts. Whenever this code discards a
 * connection, it removes itself as delegate first, so that late events cannot restart the cycle.
 */
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpclient.h"

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/notificationcenter.h"

const char* const kQXTcpClientDomain = "QXTcpClient";

// Reachability is started here rather than in the constructor because it needs weak_from_this(),
// which is empty until a shared_ptr owns the client.
std::shared_ptr<QXTcpClient> QXTcpClient::clientToAddress(std::shared_ptr<QXIPAddress> address) {
    auto client = std::make_shared<QXTcpClient>(std::move(address));
    client->startReachability();
    return client;
}

// The client follows the reachability of its own host only: changes for other hosts leave it alone.
void QXTcpClient::startReachability() {
    // open() calls this as well, so a second call has to do nothing. Without an address there is
    // no host to follow.
    if (m_reachability || !m_address) return;
    m_reachability = std::make_unique<QXReachability>();
    m_query = m_reachability->registerHost(m_address);
    if (!m_query) return;
    // A name's flags arrive later; until then the host counts as reachable.
    if (m_query->flags() != 0) m_lastReportedNetworkStatus = m_query->status();
    // The observer holds the client and the query weakly, so being registered does not keep either
    // alive.
    std::weak_ptr<QXTcpClient> weak = weak_from_this();
    std::weak_ptr<QXReachabilityQuery> ownQuery = m_query;
    auto loop = m_runLoop.lock();
    // The client's address is the observer key that the destructor uses to remove this
    // registration.
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kNetworkReachabilityChangedNotification, nullptr,
        [weak, ownQuery, loop](const platform::Notification& notification) {
            auto it = notification.userInfo.find(kQXReachabilityQueryKey);
            if (it == notification.userInfo.end()) return;
            const auto* query = std::any_cast<std::shared_ptr<QXReachabilityQuery>>(&it->second);
            auto own = ownQuery.lock();
            // Compares the query objects themselves, which is how changes for other hosts are
            // filtered out.
            if (!query || !own || *query != own || !loop) return;
            // Read when the notification arrives and carried by value, so the client handles the
            // status of that moment even if the flags change before its run loop gets to it.
            const QXNetworkStatus status = own->status();
            // Delivered on the client's own thread, whichever thread posted.
            loop->perform(
                [weak, status] {
                    if (auto client = weak.lock()) client->reachabilityChanged(status);
                },
                false);
        });
}

// Takes the run loop of the constructing thread. Delegate calls and reachability changes are
// delivered on that loop, so the client has to be created on the thread that will serve it.
QXTcpClient::QXTcpClient(std::shared_ptr<QXIPAddress> address)
    : m_address(std::move(address)), m_runLoop(platform::RunLoop::current()) {
    // Only avoids early reallocations; it is not a limit on the queue.
    m_pendingMessages.reserve(10);
}

// Stops the sources of callbacks first: the observer, reachability, queued calls and the timer.
// The connection loses its delegate before it is closed, so that closing cannot call back into a
// client that is being destroyed.
QXTcpClient::~QXTcpClient() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (m_reachability) m_reachability->stopListeningForReachabilityChanges();
    if (auto loop = m_runLoop.lock()) loop->cancelPerformRequestsWithTarget(this);
    if (m_reconnectTimer) m_reconnectTimer->invalidate();
    if (m_connection) {
        m_connection->setDelegate({});
        m_connection->closeImmediately();
    }
}

// Delegate events reach the delegate after the current event has been handled.
template <typename F> void QXTcpClient::later(F call) {
    // Without a run loop the event is dropped. Otherwise the client is held weakly and the
    // delegate is looked up at delivery, so a delegate replaced in the meantime means that the new
    // one gets the call. Passing this as the target lets the destructor cancel what is still
    // queued.
    auto loop = m_runLoop.lock();
    if (!loop) return;
    std::weak_ptr<QXTcpClient> weak = weak_from_this();
    loop->performAfterDelay(
        0,
        [weak, call] {
            auto client = weak.lock();
            if (!client) return;
            if (auto delegate = client->m_delegate.lock()) call(*client, *delegate);
        },
        this);
}

// ---- settings

std::uint32_t QXTcpClient::compressionThreshold() {
    // As in the settings below, the delegate is asked anew at each call, so its answer may change
    // over time. A missing delegate and an unanswered question give the same default.
    auto d = delegate();
    return d ? d->compressionThresholdForClient(*this).value_or(kQXTcpDefaultCompressionThreshold)
             : kQXTcpDefaultCompressionThreshold;
}
std::optional<std::string> QXTcpClient::encryptionPassphrase() {
    auto d = delegate();
    return d ? d->encryptionPassphraseForClient(*this) : std::nullopt;
}
std::uint32_t QXTcpClient::maximumMessageSize() {
    auto d = delegate();
    const std::uint32_t size = d ? d->maximumMessageSizeForClient(*this).value_or(kQXTcpDefaultMaximumMessageSize)
                                 : kQXTcpDefaultMaximumMessageSize;
    // Answers above kQXTcpMaxPayloadLength all become that length plus one, and smaller ones pass
    // unchanged. With a limit of L, an answer of L stays L, while L + 1 and L + 500 both give L +
    // 1.
    return size > kQXTcpMaxPayloadLength ? kQXTcpMaxPayloadLength + 1 : size;
}
double QXTcpClient::openTimeout() {
    auto d = delegate();
    return d ? d->openTimeoutForClient(*this).value_or(0) : 0;
}
// Consulted when a connection ends, when the host becomes reachable, and when a message is sent
// without an open connection. Unanswered, it means yes.
bool QXTcpClient::clientShouldAttemptReconnection() {
    auto d = delegate();
    return d ? d->clientShouldAttemptReconnection(*this).value_or(true) : true;
}
bool QXTcpClient::clientShouldSendPendingMessages() {
    auto d = delegate();
    return d ? d->clientShouldSendPendingMessages(*this).value_or(true) : true;
}
std::uint32_t QXTcpClient::numberOfReconnectionAttempts() {
    auto d = delegate();
    // 0 means no limit: reconnect() compares the count only when the maximum is not 0.
    return d ? d->numberOfReconnectionAttemptsForClient(*this).value_or(0) : 0;
}
double QXTcpClient::reconnectionAttemptInterval() {
    auto d = delegate();
    // In seconds, as the timer's interval.
    return d ? d->reconnectionAttemptIntervalForClient(*this).value_or(30.0) : 30.0;
}

bool QXTcpClient::connectionUsesSSL(QXTcpConnection&) {
    auto d = delegate();
    // TLS is used only if the delegate asks for it.
    return d && d->clientUsesSSL(*this).value_or(false);
}
std::optional<bool> QXTcpClient::connectionAllowSSLPeer(QXTcpConnection&, X509* peer) {
    auto d = delegate();
    return d ? d->clientAllowSSLPeer(*this, peer).value_or(true) : true;
}
std::optional<int> QXTcpClient::sslSecurityLevelForConnection(QXTcpConnection&) {
    auto d = delegate();
    return d ? d->sslSecurityLevelForClient(*this).value_or(4) : 4;
}
std::optional<std::string> QXTcpClient::sslPeerNameForConnection(QXTcpConnection&) {
    auto d = delegate();
    // No default is put in here: an unanswered question reaches the connection as an empty
    // optional. The certificate name, passphrase, resource name and trusted roots below work the
    // same way.
    return d ? d->sslPeerNameForClient(*this) : std::nullopt;
}
std::optional<bool> QXTcpClient::sslValidatesCertificateChainForConnection(QXTcpConnection&) {
    // Unanswered, the server's chain is checked.
    auto d = delegate();
    return d ? d->sslValidatesCertificateChainForClient(*this).value_or(true) : true;
}
std::optional<std::string> QXTcpClient::sslCertificateNameForConnection(QXTcpConnection&) {
    auto d = delegate();
    return d ? d->sslCertificateNameForClient(*this) : std::nullopt;
}
std::optional<std::string> QXTcpClient::sslCertificatePassphraseForConnection(QXTcpConnection&) {
    auto d = delegate();
    return d ? d->sslCertificatePassphraseForClient(*this) : std::nullopt;
}
std::optional<std::string> QXTcpClient::sslCertificateResourceNameForConnection(QXTcpConnection&) {
    auto d = delegate();
    return d ? d->sslCertificateResourceNameForClient(*this) : std::nullopt;
}
std::optional<int> QXTcpClient::sslClientSideAuthenticationForConnection(QXTcpConnection&) {
    auto d = delegate();
    return d ? d->sslClientSideAuthenticationForClient(*this).value_or(2) : 2;
}
std::optional<std::vector<std::shared_ptr<X509>>> QXTcpClient::sslTrustedRootsForConnection(QXTcpConnection&) {
    auto d = delegate();
    return d ? d->sslTrustedRootsForClient(*this) : std::nullopt;
}

// ---- opening, closing, reconnecting

int QXTcpClient::status() const {
    // Without a connection the flag tells a client closed by close() from one that has not opened
    // yet or has lost its connection.
    if (m_connection) return m_connection->status();
    return m_intentionallyClosed ? kQXTcpClosed : kQXTcpDisconnected;
}

void QXTcpClient::open() {
    startReachability();
    // A retry sequence is already under way, and opening here would throw away its current
    // attempt.
    if (m_attemptingToReconnect) return;
    doOpen();
}

// Replaces whatever connection exists. The old one loses its delegate before it is closed;
// otherwise its close event would run connectionEnded() and start a retry alongside the new
// attempt.
void QXTcpClient::doOpen() {
    if (m_connection) {
        m_connection->setDelegate({});
        m_connection->closeImmediately();
        m_connection.reset();
    }
    m_intentionallyClosed = false;
    // A frame half received on the old connection must not be continued with bytes from the new
    // one.
    m_codec.resetReceiveState();
    m_connection = QXTcpConnection::initToAddress(m_address);
    // No connection could be made for the address; status() then reports kQXTcpDisconnected.
    if (!m_connection) return;
    m_connection->setDelegate(std::static_pointer_cast<QXTcpConnectionDelegate>(shared_from_this()));
    m_connection->open();
}

// Ends the connection and any retry sequence. The delegate gets no clientDidClose, because the
// connection is detached before it is closed. Pending messages are kept and go out after the next
// successful open.
void QXTcpClient::close() {
    m_intentionallyClosed = true;
    stopReconnectTimer();
    m_attemptingToReconnect = false;
    m_retryAttempts = 0;
    m_maxRetryAttempts = 0;
    if (m_connection) {
        m_connection->setDelegate({});
        m_connection->closeImmediately();
        m_connection.reset();
    }
}

// The timer fires once, and stopping the old one first leaves at most one running. The interval is
// asked for each time, so the delegate can lengthen it from attempt to attempt.
void QXTcpClient::startReconnectTimer() {
    stopReconnectTimer();
    std::weak_ptr<QXTcpClient> weak = weak_from_this();
    m_reconnectTimer = platform::Timer::scheduledTimerWithTimeInterval(reconnectionAttemptInterval(), false,
                                                                       [weak](platform::Timer&) {
                                                                           if (auto c = weak.lock()) c->reconnect();
                                                                       });
}

void QXTcpClient::stopReconnectTimer() {
    if (m_reconnectTimer) m_reconnectTimer->invalidate();
    m_reconnectTimer.reset();
}

void QXTcpClient::reconnect() {
    stopReconnectTimer();
    // Zero attempts marks the start of a sequence; the limit is read once here and holds until the
    // sequence ends.
    if (m_retryAttempts == 0) {
        m_attemptingToReconnect = true;
        m_maxRetryAttempts = int(numberOfReconnectionAttempts());
    }
    const int n = m_retryAttempts;
    m_retryAttempts = n + 1;
    // With a limit of 3, the calls with n = 0, 1 and 2 open a connection as attempts 1, 2 and 3.
    // The call with n = 3 resets the counters and reports the end instead, so a later sequence
    // counts from the beginning.
    if (m_maxRetryAttempts != 0 && n >= m_maxRetryAttempts) {
        m_attemptingToReconnect = false;
        m_retryAttempts = 0;
        m_maxRetryAttempts = 0;
        later([](QXTcpClient& c, QXTcpClientDelegate& d) { d.clientDisconnectedWithMaximumRetryAttempts(c); });
        return;
    }
    // Called directly and not through later(), so the delegate hears of the attempt before it
    // starts.
    if (auto d = delegate()) d->clientAttemptingReconnectionAttempt(*this, unsigned(n + 1));
    doOpen();
}

void QXTcpClient::reachabilityChanged(QXNetworkStatus status) {
    // Stored before anything else because connectionEnded() uses it to decide on a retry.
    m_lastReportedNetworkStatus = status;
    if (status != kQXNotReachable) {
        // Only a client without a live connection reconnects; an open one is kept.
        const bool live = m_connection && (m_connection->status() == kQXTcpOpen || m_connection->status() == kQXTcpOpening);
        if (!live && !m_attemptingToReconnect && !m_intentionallyClosed && clientShouldAttemptReconnection())
            reconnect();
    } else {
        close();
    }
    QXLog(1, "Reachability status for %s: %i", m_address ? m_address->description().c_str() : "(null)", int(status));
}

void QXTcpClient::connectionDidOpen(QXTcpConnection&) {
    m_intentionallyClosed = false;
    // Ends the retry sequence, so the next loss begins again at attempt 1 with a freshly read
    // limit.
    m_attemptingToReconnect = false;
    m_retryAttempts = 0;
    m_maxRetryAttempts = 0;
    // Queued messages are written before the delegate is told, so they go ahead of anything it
    // sends from clientDidOpen.
    sendPendingMessages();
    later([](QXTcpClient& c, QXTcpClientDelegate& d) { d.clientDidOpen(c); });
}

void QXTcpClient::connectionEnded() {
    // Common end for failed opens, closes and broken streams. After the move below m_connection is
    // null, so status() and the send path see at once that there is no connection.
    if (m_connection) m_connection->setDelegate({});
    // The connection is released on the next turn: it is still on the stack that reported its end.
    auto ended = std::move(m_connection);
    // The empty call exists only for its capture, which holds the connection until the run loop
    // gets to it.
    if (auto loop = m_runLoop.lock()) loop->performAfterDelay(0, [ended] {}, this);
    // No retry starts after an intentional close, while the host is reported unreachable, or when
    // the delegate declines.
    if (m_lastReportedNetworkStatus != kQXNotReachable && !m_intentionallyClosed && clientShouldAttemptReconnection())
        startReconnectTimer();
}

void QXTcpClient::connectionDidFailToOpen(QXTcpConnection&, const std::optional<platform::Error>& error) {
    // connectionEnded() asks the delegate directly, and the delegate may release its last
    // reference to the client; this one keeps the client alive until the return.
    auto keep = shared_from_this();
    later([error](QXTcpClient& c, QXTcpClientDelegate& d) { d.clientDidFailToOpen(c, error); });
    connectionEnded();
}

void QXTcpClient::connectionDidClose(QXTcpConnection&) {
    auto keep = shared_from_this();
    // The delegate hears of the close one turn later, so connectionEnded() asks it about
    // reconnecting before it has been told.
    later([](QXTcpClient& c, QXTcpClientDelegate& d) { d.clientDidClose(c); });
    connectionEnded();
}

void QXTcpClient::writerDidBeginWritingForConnection(QXTcpConnection&) {
    later([](QXTcpClient& c, QXTcpClientDelegate& d) { d.clientDidBeginSendingMessages(c); });
}

void QXTcpClient::writerHasEmptyQueueForConnection(QXTcpConnection&) {
    later([](QXTcpClient& c, QXTcpClientDelegate& d) { d.clientDidFinishSendingMessages(c); });
}

// ---- sending

bool QXTcpClient::sendMessageUserFlagPropertiesMessageBody(std::uint8_t messageId, std::uint8_t userFlag,
                                                           const std::optional<QXTcpPropertyMap>& properties,
                                                           const std::optional<QXBytes>& body) {
    try {
        // Encoded before the connection is looked at, so a message that has to wait keeps the
        // passphrase and compression threshold that applied when it was sent. True means written
        // to the connection's writer or queued, not delivered.
        QXBytes frame =
            m_codec.encodeMessage(messageId, userFlag, properties, body, encryptionPassphrase(), compressionThreshold());
        if (m_connection && m_connection->status() == kQXTcpOpen) {
            try {
                m_connection->writer()->writeData(std::move(frame));
            } catch (const platform::Exception& exception) {
                QXContext::handleExceptionException(QX_WHERE, exception);
                // A message whose write raises is not queued; the caller learns of it from the
                // false result.
                return false;
            }
            return true;
        }
        // A message is kept only if a connection may come back to carry it and the delegate wants
        // pending messages sent.
        if (clientShouldAttemptReconnection() && clientShouldSendPendingMessages()) {
            m_pendingMessages.push_back(std::move(frame));
            return true;
        }
        return false;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        return false;
    }
}

void QXTcpClient::sendPendingMessages() {
    std::size_t sent = 0;
    for (; sent < m_pendingMessages.size(); ++sent) {
        // Checked before each message, since the connection may end while the queue is being
        // written.
        if (!m_connection || m_connection->status() != kQXTcpOpen) break;
        try {
            m_connection->writer()->writeData(m_pendingMessages[sent]);
        } catch (const platform::Exception& exception) {
            QXContext::handleExceptionException(QX_WHERE, exception);
            break;
        }
    }
    // Only what was written is removed. If the third of five writes raises, sent is 2, so the
    // first two go and the other three stay in order for the next open.
    m_pendingMessages.erase(m_pendingMessages.begin(), m_pendingMessages.begin() + long(sent));
}

// ---- receiving

void QXTcpClient::receiveFailed(const platform::Exception& exception) {
    // For errors that leave the position in the stream unknown. The delegate gets the exception's
    // name and reason as an error, but no clientDidClose.
    QXContext::handleExceptionException(QX_WHERE, exception);
    m_codec.resetReceiveState();
    platform::Error error;
    error.domain = kQXTcpClientDomain;
    error.code = 0;
    error.userInfo["Exception"] = {{"name", exception.name()}, {"reason", exception.reason()}};
    error.userInfo["description"] = exception.reason();
    later([error](QXTcpClient& c, QXTcpClientDelegate& d) { d.clientDidFailToReceiveMessageWithError(c, error); });
    // The stream can no longer be trusted to be in step: end it and reconnect as after any lost connection.
    if (m_connection) {
        // The delegate is removed before closing so that connectionDidClose() does not run;
        // connectionEnded() is called by hand instead, and exactly once.
        auto connection = m_connection;
        connection->setDelegate({});
        connection->closeImmediately();
        connectionEnded();
    }
}

void QXTcpClient::readerHasBytesAvailableForConnection(QXTcpConnection& connectionRef) {
    // Handling the bytes may replace the client's connection or release the client, so both are
    // held until this function returns.
    auto keep = connectionRef.shared_from_this();
    auto self = shared_from_this();
    try {
        if (keep->status() != kQXTcpOpen && keep->status() != kQXTcpOpening)
            QXContext::raiseNameFormat(QX_WHERE, kQXTcpClientDomain, "Connection is no longer open, can't read");
        // Passphrase and size limit are read once per event and apply to all frames handled in it.
        const auto passphrase = encryptionPassphrase();
        const std::uint32_t maximum = maximumMessageSize();
        m_codec.receiveAvailable(
            *keep->reader(), maximum,
            [this] { later([](QXTcpClient& c, QXTcpClientDelegate& d) { d.clientDidBeginReceivingMessage(c); }); },
            [&](int encoding, QXBytes& payload) {
                // Catches errors of a single payload inside the callback, so that they do not
                // reach the outer handler, which ends the connection.
                try {
                    auto message = m_codec.decodePayload(encoding, payload, passphrase, maximum);
                    // An empty result is not an exception; it is reported under its own error
                    // domain, and the connection stays open.
                    if (!message) {
                        platform::Error error;
                        error.domain = kQXTcpUnableToDecodeDataDomain;
                        later([error](QXTcpClient& c, QXTcpClientDelegate& d) {
                            d.clientDidFailToReceiveMessageWithError(c, error);
                        });
                    } else {
                        // The message is moved into the call, which runs after this function has
                        // returned and its locals are gone.
                        later([m = std::move(*message)](QXTcpClient& c, QXTcpClientDelegate& d) {
                            d.clientDidReceiveMessageUserFlagPropertiesMessageBody(c, m.messageId, m.userFlag,
                                                                                   m.properties, m.messageBody);
                        });
                    }
                } catch (const platform::Exception& exception) {
                    // A frame that cannot be decoded is dropped and reported; the stream stays in step.
                    QXContext::handleExceptionException(QX_WHERE, exception);
                    platform::Error error;
                    error.domain = kQXTcpClientDomain;
                    error.userInfo["Exception"] = {{"name", exception.name()}, {"reason", exception.reason()}};
                    error.userInfo["description"] = exception.reason();
                    later([error](QXTcpClient& c, QXTcpClientDelegate& d) {
                        d.clientDidFailToReceiveMessageWithError(c, error);
                    });
                }
                // Turns false once the client has dropped or replaced this connection, or the
                // connection is no longer open.
                return m_connection == keep && keep->status() == kQXTcpOpen;
            });
    } catch (const platform::Exception& exception) {
        // Reached when the framing itself fails or the connection was no longer open at the start,
        // not for a payload that could not be decoded.
        receiveFailed(exception);
    }
}
