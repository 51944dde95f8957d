/*
 * Keeps two TCP connections, one to the sandbox host and one to the production host, and writes
 * binary push notification frames to whichever one the caller's debug flag selects. open() must
 * run before a send, because a connection that is missing or not open makes the send fail. Each
 * send builds a JSON payload, wraps it in a frame with the device token and passes the bytes to
 * the connection's writer. The sender is also the delegate of both connections: it answers their
 * TLS questions from the configuration and its own delegate, and a reported close can lead to both
 * being closed and reopened together.
 */
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnsender.h"

#include "Kit/shared/QXUtilityFW/qxcontext.h"

const char* const kQXAPNExceptionName = "QXAPN Exception";

QXAPNSender::QXAPNSender(QXAPNGatewayConfiguration configuration) : m_configuration(std::move(configuration)) {}

QXAPNSender::~QXAPNSender() {
    // A queued reconnect names this object as its target, so it is withdrawn first. The loop is
    // held weakly and may already be gone. Delegates are cleared before closing so that the close
    // is not reported to an object being destroyed.
    if (auto loop = m_runLoop.lock()) loop->cancelPerformRequestsWithTarget(this);
    for (auto* connection : {&m_connectionDebug, &m_connectionProduction}) {
        if (*connection) {
            (*connection)->setDelegate({});
            (*connection)->closeImmediately();
        }
    }
}

// Needs the sender to be owned by a shared_ptr, since shared_from_this() throws otherwise. The
// calling thread's run loop is remembered, and later reconnects are queued there.
void QXAPNSender::open() {
    m_runLoop = platform::RunLoop::current();
    m_closing = false;
    auto self = std::static_pointer_cast<QXTcpConnectionDelegate>(shared_from_this());
    // Both members are assigned before either connection is opened, because the callbacks tell
    // sandbox from production by comparing addresses with m_connectionDebug.
    m_connectionDebug = QXTcpConnection::initToAddress(
        QXIPAddress::addressWithHostnamePort(m_configuration.sandboxHost, m_configuration.sandboxPort));
    m_connectionProduction = QXTcpConnection::initToAddress(
        QXIPAddress::addressWithHostnamePort(m_configuration.productionHost, m_configuration.productionPort));
    for (auto& connection : {m_connectionDebug, m_connectionProduction}) {
        if (!connection) continue;
        connection->setDelegate(self);
        connection->open();
    }
}

void QXAPNSender::close() {
    // Our own close is not a loss to reconnect from.
    m_closing = true;
    for (auto* connection : {&m_connectionDebug, &m_connectionProduction}) {
        if (!*connection) continue;
        // Moving the pointer out leaves the member null before the close starts, so
        // connectionFor() already treats it as not open. The local keeps the connection alive
        // until closeImmediately() returns.
        auto ending = std::move(*connection);
        ending->setDelegate({});
        ending->closeImmediately();
    }
    m_closing = false;
}

const char* QXAPNSender::nameOf(const QXTcpConnection& connection) const {
    // Anything that is not the current sandbox connection is labelled production.
    return &connection == m_connectionDebug.get() ? "APN Sandbox/Debug" : "APN Production";
}

std::optional<std::string> QXAPNSender::sslCertificateNameForConnection(QXTcpConnection& connection) {
    auto d = delegate();
    // The next statement dereferences the delegate, so this relies on the raise not returning.
    if (!d) QXContext::raiseNameFormat(QX_WHERE, kQXAPNExceptionName, "Delegate must implement QXAPNSenderDelegate protocol");
    return d->sslCertificateNameForAPNSenderDebug(*this, &connection == m_connectionDebug.get());
}

std::optional<std::string> QXAPNSender::sslPeerNameForConnection(QXTcpConnection& connection) {
    // A configured peer name applies to both connections; without one, each expects the host it
    // was pointed at.
    if (m_configuration.peerName) return m_configuration.peerName;
    return &connection == m_connectionDebug.get() ? m_configuration.sandboxHost : m_configuration.productionHost;
}

std::optional<std::vector<std::shared_ptr<X509>>> QXAPNSender::sslTrustedRootsForConnection(QXTcpConnection&) {
    // An empty list is reported as no answer, which keeps "no roots configured" distinct from a
    // list of roots.
    if (m_configuration.trustedRoots.empty()) return std::nullopt;
    return m_configuration.trustedRoots;
}

void QXAPNSender::connectionDidOpen(QXTcpConnection& connection) { QXLog(1, "%s connectionDidOpen", nameOf(connection)); }

// Only logs; reconnecting starts from connectionDidClose().
void QXAPNSender::connectionDidFailToOpen(QXTcpConnection& connection, const std::optional<platform::Error>& error) {
    QXLog(1, "%s didFailToOpen:%s", nameOf(connection), error ? error->localizedDescription().c_str() : "(null)");
}

void QXAPNSender::connectionDidClose(QXTcpConnection& connection) {
    QXLog(1, "%s connectionDidClose", nameOf(connection));
    // Both connections may drop together, but one reconnect reopens both, so the second report
    // stops here.
    if (m_closing || m_reconnectScheduled) return;
    auto d = delegate();
    if (!d) QXContext::raiseNameFormat(QX_WHERE, kQXAPNExceptionName, "Delegate must implement QXAPNSenderDelegate protocol");
    if (!d->attemptReconnectToAPNForAPNSender(*this)) return;
    // On the next turn: the connection that reported must outlive its own report, and a second report in the
    // meantime joins this reconnection.
    m_reconnectScheduled = true;
    auto loop = m_runLoop.lock();
    if (!loop) return;
    std::weak_ptr<QXAPNSender> weak = weak_from_this();
    // The block holds only a weak reference, so a pending reconnect does not keep the sender
    // alive. Passing this as the target is what lets the destructor cancel it.
    loop->performAfterDelay(
        0,
        [weak] {
            auto sender = weak.lock();
            if (!sender) return;
            // Cleared before reopening, so that a close reported by the new connections can
            // schedule another attempt.
            sender->m_reconnectScheduled = false;
            sender->close();
            sender->open();
        },
        this);
}

// Alert "Hi", badge 2, no sound and userInfo {"id":7} give
// {"aps":{"alert":"Hi","badge":2},"id":7}. An empty alert or sound is left out like an absent one,
// while the badge is written even when it is 0.
std::string QXAPNSender::jsonStringForAlertBadgeNumberSoundFileUserInfo(const std::optional<std::string>& alert,
                                                                        int badge,
                                                                        const std::optional<std::string>& sound,
                                                                        const nlohmann::json& userInfo) {
    nlohmann::json aps = nlohmann::json::object();
    if (alert && !alert->empty()) aps["alert"] = *alert;
    aps["badge"] = badge;
    if (sound && !sound->empty()) aps["sound"] = *sound;
    nlohmann::json payload = nlohmann::json::object();
    payload["aps"] = aps;
    // userInfo entries sit beside aps at the top level and are written last, so an equal key takes
    // the userInfo value. A userInfo that is not an object adds nothing.
    if (userInfo.is_object())
        for (const auto& [key, value] : userInfo.items()) payload[key] = value;
    // Compact output with non-ASCII text kept as UTF-8. The replace handler substitutes invalid
    // UTF-8, where the default would throw.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

QXBytes QXAPNSender::dataForDeviceTokenAlertBadgeNumberSoundFileUserInfo(const QXBytes& token,
                                                                        const std::optional<std::string>& alert,
                                                                        int badge,
                                                                        const std::optional<std::string>& sound,
                                                                        const nlohmann::json& userInfo) {
    // Every frame carries a 32-byte token: the length field says so.
    if (token.size() != kQXAPNDeviceTokenLength)
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNExceptionName, "Invalid device token; cannot send");
    const std::string json = jsonStringForAlertBadgeNumberSoundFileUserInfo(alert, badge, sound, userInfo);
    // The limit is checked on encoded bytes, not characters, and covers the whole JSON text
    // including userInfo.
    if (json.size() > kQXAPNMaximumPayloadLength)
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNExceptionName, "Payload length exceeds Apple's %i-byte limit: %s",
                                   int(kQXAPNMaximumPayloadLength), json.c_str());
    // Sized once and filled in place (growing a three-byte vector trips a false -Warray-bounds in GCC 12).
    QXBytes frame(3 + token.size() + 2 + json.size());
    // Bytes 0 and 1 stay zero from the vector's initialisation: the command byte and the high byte
    // of the token length. The payload length follows the token, high byte first. With a 200-byte
    // payload the frame is 3 + 32 + 2 + 200 = 237 bytes and its length bytes are 0 and 200.
    frame[2] = std::uint8_t(kQXAPNDeviceTokenLength);
    auto at = std::copy(token.begin(), token.end(), frame.begin() + 3);
    *at++ = std::uint8_t(json.size() >> 8);
    *at++ = std::uint8_t(json.size());
    std::copy(json.begin(), json.end(), at);
    return frame;
}

std::string QXAPNSender::redactedToken(const QXBytes& token) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    // At most four bytes reach the log: a 32-byte token starting 01 ab 20 ff becomes "01ab20ff…(32
    // bytes)". Shorter tokens, even empty ones, are handled by the size check.
    for (std::size_t i = 0; i < token.size() && i < 4; ++i) {
        text += digits[token[i] >> 4];
        text += digits[token[i] & 15];
    }
    return text + "…(" + std::to_string(token.size()) + " bytes)";
}

// Returns a shared_ptr, so the caller keeps the connection alive through its write even if the
// member is reset meanwhile.
std::shared_ptr<QXTcpConnection> QXAPNSender::connectionFor(bool debug, const char*) const {
    const auto& connection = debug ? m_connectionDebug : m_connectionProduction;
    if (!connection || connection->status() != kQXTcpOpen)
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNExceptionName, "Connection not open; cannot send");
    return connection;
}

// True means the frame was handed to the writer, not that the device received it. Platform
// exceptions raised while checking or building are handled here and become false.
bool QXAPNSender::sendAlertToDeviceAlertBadgeNumberSoundFileDebugUserInfo(const QXBytes& token,
                                                                         const std::optional<std::string>& alert,
                                                                         int badge,
                                                                         const std::optional<std::string>& sound,
                                                                         bool debug, const nlohmann::json& userInfo) {
    try {
        auto connection = connectionFor(debug, "send");
        QXBytes frame = dataForDeviceTokenAlertBadgeNumberSoundFileUserInfo(token, alert, badge, sound, userInfo);
        connection->writer()->writeData(std::move(frame));
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        QXLog(1, "Alert to device %s not sent", redactedToken(token).c_str());
        return false;
    }
}

bool QXAPNSender::sendAlertToDevicesAlertBadgeNumberSoundFileDebugUserInfo(const std::vector<QXBytes>& tokens,
                                                                          const std::optional<std::string>& alert,
                                                                          int badge,
                                                                          const std::optional<std::string>& sound,
                                                                          bool debug, const nlohmann::json& userInfo) {
    try {
        auto connection = connectionFor(debug, "send");
        if (tokens.empty()) QXContext::raiseNameFormat(QX_WHERE, kQXAPNExceptionName, "No devices specified; cannot send");
        QXBytes block;
        // Frames are joined and written once after the loop, so one invalid token raises before
        // anything is written and no device in the list is sent the alert. Three 237-byte frames
        // make a single 711-byte write.
        for (const auto& token : tokens) {
            QXBytes frame = dataForDeviceTokenAlertBadgeNumberSoundFileUserInfo(token, alert, badge, sound, userInfo);
            block.insert(block.end(), frame.begin(), frame.end());
        }
        connection->writer()->writeData(std::move(block));
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        return false;
    }
}
