/*
 * Takes device registrations and alert requests from client connections, asks a delegate about
 * users and devices, and passes alerts to a push sender. Each accepted connection becomes an
 * operation on a queue, and the body it delivers goes to handleMessage. A timer puts feedback
 * operations on the same queue, and their reports go to the same delegate. The client part builds
 * the messages that the listener part decodes, so field order and length limits must change in
 * both together. Certificate names are shared with the operations' threads and are kept under a
 * mutex.
 */
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnlistener.h"

#include <arpa/inet.h>

#include <climits>
#include <ctime>
#include <set>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpmessageheader.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"

const char* const kQXAPNClientExceptionName = "QX APN Client Exception";

namespace {

// The current date as dates describe themselves: "2026-12-15 03:00:00 +0000".
std::string now() {
    const std::time_t seconds = std::time_t(platform::Clock::currentTime());
    std::tm parts{};
    // The parts must be in UTC for the literal "+0000" to be true. gmtime_r fills the caller's own
    // structure, so threads that log at the same time do not overwrite each other's date.
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

// The text is passed as an argument and not as the format, so a percent sign in it would be
// printed as it is. Since this does not return, callers may use the checked value right after the
// test.
[[noreturn]] void refuse(const QXWhere& where, const char* text) {
    QXContext::raiseNameFormat(where, kQXAPNListenerExceptionName, "%s", text);
}

// A missing byte raises, so a caller cannot mistake the initial 0 for one that was read.
std::uint8_t readByte(QXData& cursor, const char* failure) {
    std::uint8_t byte = 0;
    if (cursor.getBytesLength(&byte, 1) != 1) refuse(QX_WHERE, failure);
    return byte;
}

// High byte first: the bytes 1 and 44 give 256 + 44 = 300. This is the counterpart of
// appendLength.
std::uint16_t readLength(QXData& cursor, const char* failure) {
    std::uint8_t bytes[2];
    if (cursor.getBytesLength(bytes, 2) != 2) refuse(QX_WHERE, failure);
    return std::uint16_t((bytes[0] << 8) | bytes[1]);
}

// Company and application ids scope every registration and alert: a message without them is refused.
std::string requireId(QXData& cursor, const char* failure) {
    // readString gives nothing for a zero length byte and for the end of the data, so both are
    // refused here with the caller's text.
    auto text = QXAPNListener::readString(cursor);
    if (!text || text->empty()) refuse(QX_WHERE, failure);
    return *text;
}

// Accepts the whole 127 block. inet_pton with AF_INET takes only dotted IPv4, so a host name or an
// IPv6 address counts as not loopback and then needs TLS.
bool isLoopback(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Only the low 16 bits are kept, so callers have to check the range first. A length of 300 is
// written as 1 and 44.
void appendLength(QXBytes& data, std::size_t length) {
    data.push_back(std::uint8_t(length >> 8));
    data.push_back(std::uint8_t(length));
}

} // namespace

// ---- delegate: the questions the listener never asks itself

std::vector<QXBytes> QXAPNListenerDelegate::deviceTokensForListenerDebug(QXAPNListener&, bool) {
    // A delegate has to override this only if the question is put to it. There is no return value
    // after the raise, so raising must not return.
    QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName,
                               "Delegate must implement -deviceTokensForListener:debug:");
}

std::vector<std::string> QXAPNListenerDelegate::listenerUsersForCompanyIdAppIdDebug(QXAPNListener&,
                                                                                    const std::string&,
                                                                                    const std::string&, bool) {
    QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName,
                               "Delegate must implement -listener:usersForCompanyId:appId:debug:");
}

void QXAPNListenerDelegate::listenerDidUnregisterDeviceTokenCompanyIdAppIdUserIdDebug(QXAPNListener&, const QXBytes&,
                                                                                      const std::string&,
                                                                                      const std::string&,
                                                                                      const std::string&, bool) {
    QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName,
                               "Delegate must implement -listener:didUnregisterDeviceToken:companyId:appId:userId:debug:");
}

// ---- listener

QXAPNListener::QXAPNListener(QXAPNListenerConfiguration configuration)
    : m_configuration(std::move(configuration)), m_opQueue(std::make_unique<platform::OperationQueue>()) {
    // The poll runs for the listener's whole life, open or not; the timer is invalidated before this goes.
    m_feedbackServiceTimer = platform::Timer::scheduledTimerWithTimeInterval(
        kFeedbackInterval, true, [this](platform::Timer&) { feedbackTimer(); });
}

// The timer's callback holds a plain pointer to this object, so the timer has to be invalidated
// before the members go.
QXAPNListener::~QXAPNListener() {
    close();
    if (m_feedbackServiceTimer) m_feedbackServiceTimer->invalidate();
    m_opQueue->cancelAllOperations();
}

// Asks the delegate for the port and both certificate names before a socket is opened, then opens
// the listener and last the sender. Each early return leaves m_closed true and neither listener
// nor sender in place.
bool QXAPNListener::open() {
    close();
    // This has to follow close(), which sets the flag to true.
    m_closed = false;
    try {
        m_port = incomingPortFromDelegate();
        // The delegate is asked again on each open, instead of using certificateNameFor, so that a
        // name it has changed since then takes effect.
        setSslCertificateNameProduction(sslCertificateNameFromDelegate(false));
        setSslCertificateNameDebug(sslCertificateNameFromDelegate(true));
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        m_closed = true;
        return false;
    }
    // Without TLS there are no client certificates to tell who registers, so plain connections are
    // taken only on a loopback address.
    if (!m_configuration.tls && !isLoopback(m_configuration.bindAddress)) {
        QXLog(1, "QXAPNListener: registrations on %s need TLS with client certificates; not opened",
              m_configuration.bindAddress.c_str());
        m_closed = true;
        return false;
    }
    // Requires that a shared_ptr already owns the listener; otherwise shared_from_this throws.
    auto self = shared_from_this();
    m_listener = std::make_shared<QXTcpListener>(std::uint16_t(m_port & 0xFFFF));
    m_listener->setBindAddress(m_configuration.bindAddress);
    m_listener->setDelegate(std::static_pointer_cast<QXTcpListenerDelegate>(self));
    if (!m_listener->open()) {
        // The sender does not exist yet at this point, so dropping the listener is all the undoing
        // that is needed.
        m_listener.reset();
        m_closed = true;
        return false;
    }
    m_sender = std::make_shared<QXAPNSender>(m_configuration.gateways);
    m_sender->setDelegate(std::static_pointer_cast<QXAPNSenderDelegate>(self));
    m_sender->open();
    return true;
}

// May be called repeatedly and before open, because each part is closed only if present and then
// dropped. The feedback timer is left running, so polls continue on a closed listener.
void QXAPNListener::close() {
    m_closed = true;
    if (m_sender) {
        m_sender->close();
        m_sender.reset();
    }
    if (m_listener) {
        m_listener->close();
        m_listener.reset();
    }
    // The queue holds connection and feedback operations alike, so a poll under way is cancelled
    // too.
    m_opQueue->cancelAllOperations();
}

// ---- forwarders

std::shared_ptr<QXAPNListenerDelegate> QXAPNListener::requireDelegate(const char* selector) const {
    // Turns the weak reference into a strong one. The forwarders call through the returned pointer
    // within the same expression, which keeps the delegate alive until the call is over.
    auto d = m_delegate.lock();
    if (!d) QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName, "Delegate must implement -%s", selector);
    return d;
}

std::uint32_t QXAPNListener::incomingPortFromDelegate() {
    return requireDelegate("incomingPortForListener:")->incomingPortForListener(*this);
}

std::string QXAPNListener::sslCertificateNameFromDelegate(bool debug) {
    return requireDelegate("sslCertificateNameForListener:debug:")->sslCertificateNameForListenerDebug(*this, debug);
}

std::vector<QXBytes> QXAPNListener::deviceTokensFromDelegate(bool debug) {
    return requireDelegate("deviceTokensForListener:debug:")->deviceTokensForListenerDebug(*this, debug);
}

std::vector<std::string> QXAPNListener::usersFromDelegateForCompanyIdAppIdDebug(const std::string& companyId,
                                                                                const std::string& appId, bool debug) {
    return requireDelegate("listener:usersForCompanyId:appId:debug:")
        ->listenerUsersForCompanyIdAppIdDebug(*this, companyId, appId, debug);
}

// A delegate that answers with no value is treated as one that answers with an empty list, so an
// unknown user and a user without devices look the same to the caller.
std::vector<QXBytes> QXAPNListener::deviceTokensFromDelegateForCompanyIdAppIdUserIdDebug(const std::string& companyId,
                                                                                         const std::string& appId,
                                                                                         const std::string& userId,
                                                                                         bool debug) {
    return requireDelegate("listener:deviceTokensForCompanyId:appId:userId:debug:")
        ->listenerDeviceTokensForCompanyIdAppIdUserIdDebug(*this, companyId, appId, userId, debug)
        .value_or(std::vector<QXBytes>{});
}

void QXAPNListener::didRegisterDeviceTokenCompanyIdAppIdUserIdDebug(const QXBytes& token, const std::string& companyId,
                                                                    const std::string& appId,
                                                                    const std::optional<std::string>& userId,
                                                                    bool debug) {
    requireDelegate("listener:didRegisterDeviceToken:companyId:appId:userId:debug:")
        ->listenerDidRegisterDeviceTokenCompanyIdAppIdUserIdDebug(*this, token, companyId, appId, userId, debug);
}

void QXAPNListener::didUnregisterDeviceTokenCompanyIdAppIdUserIdDebug(const QXBytes& token,
                                                                      const std::string& companyId,
                                                                      const std::string& appId,
                                                                      const std::string& userId, bool debug) {
    requireDelegate("listener:didUnregisterDeviceToken:companyId:appId:userId:debug:")
        ->listenerDidUnregisterDeviceTokenCompanyIdAppIdUserIdDebug(*this, token, companyId, appId, userId, debug);
}

void QXAPNListener::deviceTokenDeregisteredTimestampDebug(const QXBytes& token, double timestamp, bool debug) {
    requireDelegate("listener:deviceTokenDeregistered:timestamp:debug:")
        ->listenerDeviceTokenDeregisteredTimestampDebug(*this, token, timestamp, debug);
}

// ---- names

std::optional<std::string> QXAPNListener::sslCertificateNameProduction() const { return storedCertificateName(false); }
std::optional<std::string> QXAPNListener::sslCertificateNameDebug() const { return storedCertificateName(true); }

void QXAPNListener::setSslCertificateNameProduction(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(m_namesMutex);
    m_sslCertificateNameProduction = std::move(name);
}

void QXAPNListener::setSslCertificateNameDebug(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(m_namesMutex);
    m_sslCertificateNameDebug = std::move(name);
}

// Returns a copy made under the lock, so a later change of the name does not touch what the caller
// holds.
std::optional<std::string> QXAPNListener::storedCertificateName(bool debug) const {
    std::lock_guard<std::mutex> lock(m_namesMutex);
    return debug ? m_sslCertificateNameDebug : m_sslCertificateNameProduction;
}

// Takes the stored name, or asks the delegate once and stores the answer. The mutex is not held
// while the delegate is asked, so the delegate may use the name accessors without a deadlock.
// Since it may call the delegate, it belongs on the listener's thread.
std::string QXAPNListener::certificateNameFor(bool debug) {
    if (auto stored = storedCertificateName(debug)) return *stored;
    std::string name = sslCertificateNameFromDelegate(debug);
    if (debug)
        setSslCertificateNameDebug(name);
    else
        setSslCertificateNameProduction(name);
    return name;
}

std::string QXAPNListener::sslCertificateNameForAPNSenderDebug(QXAPNSender&, bool debug) {
    return certificateNameFor(debug); // the sender opens on the listener's thread
}

std::string QXAPNListener::sslCertificateNameForAPNFeedbackServiceDebug(QXAPNFeedbackServiceOp&, bool debug) {
    // Asked on the operation's thread: only the stored name, which feedbackTimer made sure of.
    return storedCertificateName(debug).value_or(std::string());
}

// ---- tokens and strings

std::string QXAPNListener::stringFromDeviceToken(const QXBytes& token) {
    // Each byte gives exactly two digits with leading zeros kept, so 0x0F becomes "0f" and
    // deviceTokenFromString can turn the text back into the same bytes.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(token.size() * 2);
    for (std::uint8_t byte : token) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

std::optional<QXBytes> QXAPNListener::deviceTokenFromString(const std::string& text) {
    // The exact length is checked first, which also makes it certain that text[i + 1] exists in
    // the loop.
    if (text.size() != 2 * kQXAPNDeviceTokenLength) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    QXBytes token;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Both cases are accepted: "7F" and "7f" give 7 * 16 + 15 = 127. Anything else yields -1
        // and refuses the whole text.
        const int high = value(text[i]), low = value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt; // not a hexadecimal pair
        token.push_back(std::uint8_t(high * 16 + low));
    }
    return token;
}

std::string QXAPNListener::stringListFromUserIDs(const std::vector<std::string>& userIds) {
    std::string list;
    for (const auto& id : userIds) {
        if (!list.empty()) list += ", ";
        list += id;
    }
    return list;
}

// Reads one length byte and then that many bytes. The end of the data or a length of zero gives no
// value, and the caller decides whether the field may be absent. Bytes that cannot be taken or are
// not UTF-8 raise. From 2, 'a', 'b', 'c' it returns "ab" and leaves the cursor at 'c'.
std::optional<std::string> QXAPNListener::readString(QXData& cursor) {
    std::uint8_t length = 0;
    if (cursor.getBytesLength(&length, 1) != 1 || length == 0) return std::nullopt;
    auto bytes = cursor.getBytes(length);
    if (!bytes || !QXTcpIsValidUTF8(*bytes)) refuse(QX_WHERE, "Unable to decode string");
    return std::string(bytes->begin(), bytes->end());
}

// ---- messages

void QXAPNListener::handleMessage(const QXBytes& body) {
    // The first byte chooses the handler, which reads on from the same cursor, so the order of its
    // reads is the message format. Platform exceptions raised by the delegate or for a failed send
    // end here as well, and the caller learns of neither. Bytes left after the last field are
    // ignored.
    try {
        QXData cursor(body);
        const std::uint8_t command = readByte(cursor, "Unable to decode command");
        if (command == kQXAPNCommandSendAlertToUsers)
            handleSendAlertToUsers(cursor);
        else if (command == kQXAPNCommandRegisterDeviceToken)
            handleRegisterDeviceToken(cursor);
        else
            QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName, "Unrecognized Command: %i", command);
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
    }
}

// Reads the debug flag, the token, the company id, the application id and the user id, in that
// order. The delegate is called only when all of them have been read, so a refused message
// registers nothing.
void QXAPNListener::handleRegisterDeviceToken(QXData& cursor) {
    const bool debug = readByte(cursor, "Unable to decode device token") != 0;
    auto token = cursor.getBytes(kQXAPNDeviceTokenLength);
    if (!token) refuse(QX_WHERE, "Unable to decode device token");
    const std::string companyId = requireId(cursor, "Unable to decode company ID");
    const std::string appId = requireId(cursor, "Unable to decode application ID");
    // The user is optional: a zero length byte and a message that ends here both register the
    // device without one.
    const auto userId = readString(cursor);
    // The delegate comes before the log, so a registration during which it raises is not logged as
    // done.
    didRegisterDeviceTokenCompanyIdAppIdUserIdDebug(*token, companyId, appId, userId, debug);
    // Tokens are addresses of people's devices: the log shows only their beginning.
    if (userId)
        QXLog(1, "Device registered [Debug=%s] for user: %s [%s] at %s", yesNo(debug), userId->c_str(),
              QXAPNSender::redactedToken(*token).c_str(), now().c_str());
    else
        QXLog(1, "Device registered [Debug=%s] [%s] at %s", yesNo(debug), QXAPNSender::redactedToken(*token).c_str(),
              now().c_str());
}

void QXAPNListener::handleSendAlertToUsers(QXData& cursor) {
    const std::string companyId = requireId(cursor, "Unable to decode company ID");
    const std::string appId = requireId(cursor, "Unable to decode application ID");
    // The announced count is not used to reserve memory. A message that announces 65535 users and
    // holds three has stored three ids when the fourth read fails.
    const std::uint16_t count = readLength(cursor, "Unable to decode user count");
    std::vector<std::string> userIds;
    for (std::uint16_t i = 0; i < count; ++i) {
        auto userId = readString(cursor);
        // Unlike in a registration, an empty user id is not allowed here and refuses the whole
        // alert.
        if (!userId) refuse(QX_WHERE, "Unable to decode user ID");
        userIds.push_back(std::move(*userId));
    }
    const std::uint16_t jsonLength = readLength(cursor, "Unable to decode JSON payload");
    // A length of zero skips the read and leaves no value, so it is refused by the same check as a
    // payload that is cut short.
    auto jsonBytes = jsonLength ? cursor.getBytes(jsonLength) : std::nullopt;
    if (!jsonBytes || !QXTcpIsValidUTF8(*jsonBytes)) refuse(QX_WHERE, "Unable to decode JSON payload");

    // A request that cannot be read is refused rather than sent as an empty alert to the production gateway.
    const nlohmann::json json = nlohmann::json::parse(jsonBytes->begin(), jsonBytes->end(), nullptr, false);
    // The parser was told not to throw and returns a discarded value for bad text. Its own
    // exceptions are not platform exceptions and would pass the handler in handleMessage.
    if (json.is_discarded() || !json.is_object()) refuse(QX_WHERE, "Unable to decode JSON payload");
    std::optional<std::string> alert, sound;
    // These values stand for absent keys: no badge key means 0, and no debug key means the
    // production side. Keys not listed below are skipped.
    int badge = 0;
    bool debug = false;
    nlohmann::json userInfo = nlohmann::json::object();
    // The type of each value is checked before get is called, because get on a wrong type throws
    // the JSON library's exception instead of one that handleMessage catches.
    auto badType = [](const char* key) {
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNListenerExceptionName, "Unable to decode JSON payload: \"%s\"", key);
    };
    for (const auto& [key, value] : json.items()) {
        if (key == "alert") {
            if (!value.is_string()) badType("alert");
            alert = value.get<std::string>();
        } else if (key == "sound") {
            if (!value.is_string()) badType("sound");
            sound = value.get<std::string>();
        } else if (key == "badge") {
            // The integer test must come first, as get would throw on a string. The range is
            // compared in long long before the value is narrowed to int, so 3000000000 is refused
            // and not wrapped to a negative badge.
            if (!value.is_number_integer() || value.get<long long>() < INT32_MIN || value.get<long long>() > INT32_MAX)
                badType("badge");
            badge = value.get<int>();
        } else if (key == "debug") {
            if (!value.is_boolean()) badType("debug");
            debug = value.get<bool>();
        } else if (key == "userInfo") {
            if (!value.is_object()) badType("userInfo");
            userInfo = value;
        }
    }

    // One notification per device, however many listed users share it; in the order first named.
    std::vector<QXBytes> tokens;
    // insert reports true only for a token not met before, and the set keeps its own copy, so the
    // original can be moved into the list. Users with devices A, B and B, C give A, B, C.
    std::set<QXBytes> seen;
    for (const auto& userId : userIds)
        for (auto& token : deviceTokensFromDelegateForCompanyIdAppIdUserIdDebug(companyId, appId, userId, debug))
            if (seen.insert(token).second) tokens.push_back(std::move(token));
    // Having no devices is an ordinary outcome, so it is logged and not raised.
    if (tokens.empty()) {
        QXLog(1, "No registered devices matching user list; cannot send alert at %s", now().c_str());
        return;
    }
    // There is no sender before open and after close. The alert then fails in the same way as one
    // that the sender turns down.
    if (!m_sender ||
        !m_sender->sendAlertToDevicesAlertBadgeNumberSoundFileDebugUserInfo(tokens, alert, badge, sound, debug, userInfo))
        refuse(QX_WHERE, "Unable to send alert to devices");
    QXLog(1, "Push Notification [Debug=%s] sent at %s to %i devices, userIDs: %s, [alert=%s, badge=%i, sound=%s]",
          yesNo(debug), now().c_str(), int(tokens.size()), stringListFromUserIDs(userIds).c_str(),
          alert ? alert->c_str() : "(null)", badge, sound ? sound->c_str() : "(null)");
}

// ---- feedback

void QXAPNListener::feedbackTimer() {
    // Runs on each turn of the timer. If the delegate is gone or raises, this turn starts no
    // operations and the error ends here.
    try {
        // The operations ask for the names on their own threads: have them ready here.
        certificateNameFor(false);
        certificateNameFor(true);
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        return;
    }
    // The operations keep their delegate as a weak reference, so a poll still in the queue does
    // not by itself keep the listener alive.
    auto self = std::static_pointer_cast<QXAPNFeedbackServiceDelegate>(shared_from_this());
    // One new operation for each server, with its own configuration. The same flag comes back as
    // sandbox in the reports, which tells the delegate which set of tokens is meant.
    for (bool debug : {false, true}) {
        auto op = std::make_shared<QXAPNFeedbackServiceOp>(
            debug, debug ? m_configuration.sandboxFeedback : m_configuration.productionFeedback);
        op->setDelegate(self);
        m_opQueue->addOperation(op);
    }
}

void QXAPNListener::apnFeedbackServiceDeviceTokenDeregisteredTimestampIsSandboxServer(QXAPNFeedbackServiceOp&,
                                                                                      const QXBytes& token,
                                                                                      double timestamp, bool sandbox) {
    // Each report is guarded separately, so a delegate that raises on one token does not stop the
    // reports that follow it.
    try {
        deviceTokenDeregisteredTimestampDebug(token, timestamp, sandbox);
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
    }
}

// ---- TCP listener and connection operations

void QXAPNListener::listenerDidAcceptConnection(QXTcpListener&, const std::shared_ptr<QXTcpConnection>& connection) {
    QXLog(1, "listener:didAcceptConnection: at %s", now().c_str());
    auto op = std::make_shared<QXAPNConnectionOp>(
        connection, std::static_pointer_cast<QXAPNConnectionOpDelegate>(shared_from_this()));
    // TLS has to be set before the operation is queued, since the queue may start it at once on
    // another thread.
    op->setTLS(m_configuration.tls);
    m_opQueue->addOperation(op);
}

std::optional<bool> QXAPNListener::listenerHasRoomForConnection(QXTcpListener&) {
    // Counts all operations in the queue, so feedback polls take up places too. At exactly the
    // maximum the answer is already false.
    return m_opQueue->operationCount() < kQXAPNMaximumConnections;
}

void QXAPNListener::listenerDidOpen(QXTcpListener&) { QXLog(1, "listenerDidOpen: at %s", now().c_str()); }

void QXAPNListener::listenerFailedToOpen(QXTcpListener&, const platform::Error& error) {
    QXLog(1, "listener:failedToOpen: %s at %s", error.localizedDescription().c_str(), now().c_str());
}

void QXAPNListener::listenerDidClose(QXTcpListener&) { QXLog(1, "listenerDidClose: at %s", now().c_str()); }

void QXAPNListener::apnConnectionDidFinishWithData(QXAPNConnectionOp&, const QXBytes& body) { handleMessage(body); }

void QXAPNListener::apnConnectionDidFailWithError(QXAPNConnectionOp&, const platform::Error& error) {
    QXLog(1, "apnConnection:didFailWithError: %s at %s", error.localizedDescription().c_str(), now().c_str());
}

// ---- client

QXAPNClient::~QXAPNClient() { close(); }

void QXAPNClient::open() {
    // Checked before close(), so an open without an address leaves an existing connection as it
    // was.
    if (!m_address) QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "Address is nil, cannot connect");
    close();
    m_connection = QXTcpConnection::initToAddress(m_address);
    // The delegate is set before the connection opens so that the outcome has somewhere to go. The
    // client must be owned by a shared_ptr for this.
    m_connection->setDelegate(std::static_pointer_cast<QXTcpConnectionDelegate>(shared_from_this()));
    m_connection->open();
}

void QXAPNClient::close() {
    if (!m_connection) return;
    // The member is emptied before the connection is closed, so a nested call to close returns at
    // once. Removing the delegate first keeps the ending connection from reporting to this client.
    auto ending = std::move(m_connection);
    ending->setDelegate({});
    ending->closeImmediately();
}

// Appends to the message and sends nothing. "app" becomes 3, 'a', 'p', 'p'; an absent and an empty
// text both become a single 0, which readString returns as no value, so the listener cannot tell
// them apart.
void QXAPNClient::sendStringData(const std::optional<std::string>& text, QXBytes& data) {
    if (!text || text->empty()) {
        data.push_back(0);
        return;
    }
    // The length field is one byte: a longer string would corrupt the message.
    if (text->size() > kQXAPNMaximumRegistrationStringLength)
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "String of %zu bytes too long (over %zu)",
                                   text->size(), kQXAPNMaximumRegistrationStringLength);
    data.push_back(std::uint8_t(text->size()));
    data.insert(data.end(), text->begin(), text->end());
}

namespace {

// The listener refuses messages without these ids. Checking here makes the call fail at the
// client, where the caller can see it.
void requireIds(const std::string& companyId, const std::string& appId) {
    if (companyId.empty() || appId.empty())
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "Company and application IDs are required");
}

// Puts the two-byte length in front, counting only the body: 300 bytes become 1, 44 and the body,
// 302 in all. The check comes first because appendLength would drop the higher bits, so the limit
// must not exceed 65535.
QXBytes framed(const QXBytes& body) {
    if (body.size() > kQXAPNMaximumRegistrationBodyLength)
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "Message of %zu bytes too long (over %zu)",
                                   body.size(), kQXAPNMaximumRegistrationBodyLength);
    QXBytes message;
    message.reserve(body.size() + 2);
    appendLength(message, body.size());
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

} // namespace

QXBytes QXAPNClient::registrationMessage(const QXBytes& token, const std::string& companyId, const std::string& appId,
                                         const std::optional<std::string>& userId, bool debug) {
    if (token.size() != kQXAPNDeviceTokenLength)
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "Invalid device token length %i",
                                   int(token.size()));
    requireIds(companyId, appId);
    // The order of fields is the one handleRegisterDeviceToken reads. For a 32-byte token, "acme",
    // "app" and no user the body has 1 + 1 + 32 + 5 + 4 + 1 = 44 bytes, and 46 with its length.
    QXBytes body = {kQXAPNCommandRegisterDeviceToken, std::uint8_t(debug ? 1 : 0)};
    body.insert(body.end(), token.begin(), token.end());
    sendStringData(companyId, body);
    sendStringData(appId, body);
    sendStringData(userId, body);
    return framed(body);
}

QXBytes QXAPNClient::jsonDataForAlertBadgeNumberSoundFileDebugUserInfo(const std::optional<std::string>& alert,
                                                                     int badge, const std::optional<std::string>& sound,
                                                                     bool debug, const nlohmann::json& userInfo) {
    nlohmann::json json = nlohmann::json::object();
    // An absent alert or sound is left out and not written as null, because the listener refuses a
    // value that is not a string. The same holds for userInfo that is not an object.
    if (alert) json["alert"] = *alert;
    json["badge"] = badge;
    if (sound) json["sound"] = *sound;
    json["debug"] = debug;
    if (userInfo.is_object()) json["userInfo"] = userInfo;
    const std::string text = json.dump();
    return QXBytes(text.begin(), text.end());
}

QXBytes QXAPNClient::alertMessage(const std::vector<std::string>& userIds, const std::string& companyId,
                                  const std::string& appId, const std::optional<std::string>& alert, int badge,
                                  const std::optional<std::string>& sound, bool debug,
                                  const nlohmann::json& userInfo) {
    if (userIds.empty()) QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "No user IDs, cannot send alert");
    // The count is written in two bytes, so 65535 is the most it can express.
    if (userIds.size() > 0xFFFF)
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "Too many user IDs (%zu)", userIds.size());
    requireIds(companyId, appId);
    QXBytes body = {kQXAPNCommandSendAlertToUsers};
    sendStringData(companyId, body);
    sendStringData(appId, body);
    appendLength(body, userIds.size());
    for (const auto& userId : userIds) {
        // sendStringData would write an empty id as a single 0, and the listener would then refuse
        // the alert for all the users in it.
        if (userId.empty())
            QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "Invalid user ID length %i", 0);
        sendStringData(userId, body);
    }
    const QXBytes json = jsonDataForAlertBadgeNumberSoundFileDebugUserInfo(alert, badge, sound, debug, userInfo);
    // This limit comes from the JSON's own two-byte length field. The ids and the JSON together
    // must also stay within the limit that framed checks.
    if (json.size() > 0xFFFF)
        QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "JSON payload of %zu bytes too long",
                                   json.size());
    appendLength(body, json.size());
    body.insert(body.end(), json.begin(), json.end());
    return framed(body);
}

// The message comes as a function, so it is built only when the connection is open, and inside the
// try block. A platform exception from bad arguments is therefore handled here and gives false,
// like a missing connection. True means the data was handed to the writer, not that the listener
// accepted it.
bool QXAPNClient::send(const char* notConnected, const std::function<QXBytes()>& message) {
    try {
        if (!m_connection || m_connection->status() != kQXTcpOpen)
            QXContext::raiseNameFormat(QX_WHERE, kQXAPNClientExceptionName, "%s", notConnected);
        QXBytes data = message();
        m_connection->writer()->writeData(std::move(data));
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        return false;
    }
}

bool QXAPNClient::sendDeviceTokenCompanyIdAppIdUserIdDebug(const QXBytes& token, const std::string& companyId,
                                                           const std::string& appId,
                                                           const std::optional<std::string>& userId, bool debug) {
    return send("Not connected, cannot send device token",
                [&] { return registrationMessage(token, companyId, appId, userId, debug); });
}

bool QXAPNClient::sendAlertToUsersCompanyIdAppIdAlertBadgeNumberSoundFileDebugUserInfo(
    const std::vector<std::string>& userIds, const std::string& companyId, const std::string& appId,
    const std::optional<std::string>& alert, int badge, const std::optional<std::string>& sound, bool debug,
    const nlohmann::json& userInfo) {
    return send("Not connected, cannot send alert", [&] {
        return alertMessage(userIds, companyId, appId, alert, badge, sound, debug, userInfo);
    });
}

std::optional<std::string> QXAPNClient::sslCertificateNameForConnection(QXTcpConnection&) {
    // An empty name counts as none, so the connection is told that there is no certificate name
    // instead of being given an empty one.
    if (!m_tls || m_tls->certificateName.empty()) return std::nullopt;
    return m_tls->certificateName;
}

std::optional<std::string> QXAPNClient::sslPeerNameForConnection(QXTcpConnection&) {
    if (!m_tls) return std::nullopt;
    return m_tls->peerName;
}

std::optional<std::vector<std::shared_ptr<X509>>> QXAPNClient::sslTrustedRootsForConnection(QXTcpConnection&) {
    // An empty list is reported as no value, so the connection can tell that no roots were chosen
    // from a list to be used.
    if (!m_tls || m_tls->trustedRoots.empty()) return std::nullopt;
    return m_tls->trustedRoots;
}

void QXAPNClient::connectionDidOpen(QXTcpConnection&) {
    // The delegate is held weakly; if it has gone, the event is dropped without an error.
    if (auto d = m_delegate.lock()) d->apnClientDidOpen(*this);
}

void QXAPNClient::connectionDidFailToOpen(QXTcpConnection&, const std::optional<platform::Error>& error) {
    if (auto d = m_delegate.lock()) d->apnClientDidFailToOpen(*this, error);
}
