#pragma once
// The push provider's own server and its client. Clients register device tokens for users, or ask for an alert to
// the devices of a list of users, one message per connection: a two-byte big-endian body length, then the body.
// The listener keeps no registrations: its delegate is the registration store. It sends alerts through the push
// sender and polls the feedback services every hour for devices that are gone.
//
// Registration traffic is unauthenticated unless it comes over TLS with client certificates, so the listener
// takes it in the clear only on the loopback address; on any other address it requires TLS.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnconnectionop.h"
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnfeedbackservice.h"
#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnsender.h"
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcplistener.h"
#include "Kit/shared/QXUtilityFW/qxcontainers.h"
#include "platform/foundation/operationqueue.h"
#include "platform/foundation/runloop.h"

extern const char* const kQXAPNClientExceptionName; // "QX APN Client Exception"

// Registration commands.
constexpr std::uint8_t kQXAPNCommandRegisterDeviceToken = 0;
constexpr std::uint8_t kQXAPNCommandSendAlertToUsers = 1;
constexpr std::size_t kQXAPNMaximumRegistrationStringLength = 255;
constexpr std::size_t kQXAPNMaximumRegistrationBodyLength = 65535;

class QXAPNListener;

// How many registration connections are served at once.
constexpr std::size_t kQXAPNMaximumConnections = 64;

// The registration store. Every call comes on the listener's thread.
class QXAPNListenerDelegate {
public:
    virtual ~QXAPNListenerDelegate() = default;
    virtual std::uint32_t incomingPortForListener(QXAPNListener&) = 0;
    // The client identity's label for the sandbox (debug) or the production gateway.
    virtual std::string sslCertificateNameForListenerDebug(QXAPNListener&, bool debug) = 0;
    // The devices registered for one user (none or an empty list when there are none).
    virtual std::optional<std::vector<QXBytes>> listenerDeviceTokensForCompanyIdAppIdUserIdDebug(
        QXAPNListener&, const std::string& companyId, const std::string& appId, const std::string& userId,
        bool debug) = 0;
    virtual void listenerDidRegisterDeviceTokenCompanyIdAppIdUserIdDebug(QXAPNListener&, const QXBytes& token,
                                                                         const std::string& companyId,
                                                                         const std::string& appId,
                                                                         const std::optional<std::string>& userId,
                                                                         bool debug) = 0;
    // timestamp: seconds since 1970, as the feedback service gave it.
    virtual void listenerDeviceTokenDeregisteredTimestampDebug(QXAPNListener&, const QXBytes& token, double timestamp,
                                                               bool debug) = 0;
    // Offered to owners and subclasses; the listener itself never asks them. Unanswered, they raise.
    virtual std::vector<QXBytes> deviceTokensForListenerDebug(QXAPNListener&, bool debug);
    virtual std::vector<std::string> listenerUsersForCompanyIdAppIdDebug(QXAPNListener&, const std::string& companyId,
                                                                         const std::string& appId, bool debug);
    virtual void listenerDidUnregisterDeviceTokenCompanyIdAppIdUserIdDebug(QXAPNListener&, const QXBytes& token,
                                                                           const std::string& companyId,
                                                                           const std::string& appId,
                                                                           const std::string& userId, bool debug);
};

struct QXAPNListenerConfiguration {
    // The IPv4 address registration clients reach. Only a loopback address takes them in the clear.
    std::string bindAddress = "127.0.0.1";
    // TLS with client certificates for registration clients; required on any address but the loopback.
    std::optional<QXAPNRegistrationTLS> tls;
    QXAPNGatewayConfiguration gateways;
    QXAPNFeedbackConfiguration productionFeedback;
    QXAPNFeedbackConfiguration sandboxFeedback;
};

class QXAPNListener : public QXTcpListenerDelegate,
                      public QXAPNConnectionOpDelegate,
                      public QXAPNFeedbackServiceDelegate,
                      public QXAPNSenderDelegate,
                      public std::enable_shared_from_this<QXAPNListener> {
public:
    static constexpr double kFeedbackInterval = 3600;

    // Schedules the hourly feedback poll on the current thread's run loop at once.
    explicit QXAPNListener(QXAPNListenerConfiguration configuration);
    ~QXAPNListener() override;

    // Brings up the TCP listener and the sender; false (logged) when the TCP listener does not open or the
    // address is not the loopback one and no TLS is configured.
    bool open();
    void close();
    bool isClosed() const { return m_closed; }

    // Forwarders to the delegate; each raises "QXAPNListener Exception" without a delegate.
    std::uint32_t incomingPortFromDelegate();
    std::string sslCertificateNameFromDelegate(bool debug);
    std::vector<QXBytes> deviceTokensFromDelegate(bool debug);
    std::vector<std::string> usersFromDelegateForCompanyIdAppIdDebug(const std::string& companyId,
                                                                     const std::string& appId, bool debug);
    std::vector<QXBytes> deviceTokensFromDelegateForCompanyIdAppIdUserIdDebug(const std::string& companyId,
                                                                              const std::string& appId,
                                                                              const std::string& userId, bool debug);
    void didRegisterDeviceTokenCompanyIdAppIdUserIdDebug(const QXBytes& token, const std::string& companyId,
                                                         const std::string& appId,
                                                         const std::optional<std::string>& userId, bool debug);
    void didUnregisterDeviceTokenCompanyIdAppIdUserIdDebug(const QXBytes& token, const std::string& companyId,
                                                           const std::string& appId, const std::string& userId,
                                                           bool debug);
    void deviceTokenDeregisteredTimestampDebug(const QXBytes& token, double timestamp, bool debug);

    // Two lower-case hexadecimal digits per byte; a token from exactly 64 hexadecimal digits, else none.
    static std::string stringFromDeviceToken(const QXBytes& token);
    static std::optional<QXBytes> deviceTokenFromString(const std::string& text);
    static std::string stringListFromUserIDs(const std::vector<std::string>& userIds);
    // One string field: a length byte, then UTF-8; none for length 0 or at the end of the body. Raises "Unable to
    // decode string" for a field cut short or bytes that are not UTF-8.
    static std::optional<std::string> readString(QXData& cursor);

    // One registration message body: its command byte, then the command's fields. A message that cannot be
    // decoded is logged and dropped; what the delegate was told before stays told.
    void handleMessage(const QXBytes& body);
    void handleRegisterDeviceToken(QXData& cursor);
    void handleSendAlertToUsers(QXData& cursor);
    // The hourly poll: one feedback operation for each gateway.
    void feedbackTimer();

    std::shared_ptr<QXAPNListenerDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXAPNListenerDelegate> delegate) { m_delegate = std::move(delegate); }
    std::uint32_t port() const { return m_port; }
    void setPort(std::uint32_t port) { m_port = port; }
    std::optional<std::string> sslCertificateNameProduction() const;
    void setSslCertificateNameProduction(std::optional<std::string> name);
    std::optional<std::string> sslCertificateNameDebug() const;
    void setSslCertificateNameDebug(std::optional<std::string> name);
    const std::shared_ptr<QXTcpListener>& listener() const { return m_listener; }
    const std::shared_ptr<QXAPNSender>& sender() const { return m_sender; }
    const std::shared_ptr<platform::Timer>& feedbackServiceTimer() const { return m_feedbackServiceTimer; }
    platform::OperationQueue& opQueue() { return *m_opQueue; }

    // TCP listener.
    bool bonjourEnabledForListener(QXTcpListener&) override { return false; }
    // A registration client arriving when every connection operation is taken is refused at once.
    std::optional<bool> listenerHasRoomForConnection(QXTcpListener&) override;
    void listenerDidAcceptConnection(QXTcpListener&, const std::shared_ptr<QXTcpConnection>& connection) override;
    void listenerDidOpen(QXTcpListener&) override;
    void listenerFailedToOpen(QXTcpListener&, const platform::Error& error) override;
    void listenerDidClose(QXTcpListener&) override;
    // Connection operations.
    void apnConnectionDidFinishWithData(QXAPNConnectionOp&, const QXBytes& body) override;
    void apnConnectionDidFailWithError(QXAPNConnectionOp&, const platform::Error& error) override;
    // Sender and feedback operations; the names may be asked from a queue thread, so they are read under a lock.
    std::string sslCertificateNameForAPNSenderDebug(QXAPNSender&, bool debug) override;
    bool attemptReconnectToAPNForAPNSender(QXAPNSender&) override { return !m_closed; }
    std::string sslCertificateNameForAPNFeedbackServiceDebug(QXAPNFeedbackServiceOp&, bool debug) override;
    void apnFeedbackServiceDeviceTokenDeregisteredTimestampIsSandboxServer(QXAPNFeedbackServiceOp&,
                                                                           const QXBytes& token, double timestamp,
                                                                           bool sandbox) override;

private:
    std::shared_ptr<QXAPNListenerDelegate> requireDelegate(const char* selector) const;
    // The stored name for a gateway, asked of the delegate (on the listener's thread) when none is stored.
    std::string certificateNameFor(bool debug);
    std::optional<std::string> storedCertificateName(bool debug) const;

    QXAPNListenerConfiguration m_configuration;
    std::uint32_t m_port = 0;
    mutable std::mutex m_namesMutex;
    std::optional<std::string> m_sslCertificateNameProduction;
    std::optional<std::string> m_sslCertificateNameDebug;
    std::unique_ptr<platform::OperationQueue> m_opQueue;
    std::shared_ptr<platform::Timer> m_feedbackServiceTimer;
    std::shared_ptr<QXTcpListener> m_listener;
    std::shared_ptr<QXAPNSender> m_sender;
    bool m_closed = false;
    std::weak_ptr<QXAPNListenerDelegate> m_delegate;
};

class QXAPNClient;

class QXAPNClientDelegate {
public:
    virtual ~QXAPNClientDelegate() = default;
    virtual void apnClientDidOpen(QXAPNClient&) {}
    virtual void apnClientDidFailToOpen(QXAPNClient&, const std::optional<platform::Error>&) {}
};

// What a client needs to reach a listener over TLS: its own identity's label, and how the listener's certificate
// is checked (the peer name defaults to the address's host; the system's roots unless roots are given).
struct QXAPNClientTLS {
    std::string certificateName;
    std::optional<std::string> peerName;
    std::vector<std::shared_ptr<X509>> trustedRoots;
};

// Sends registration messages; one message per open (the listener ends each connection after one).
class QXAPNClient : public QXTcpConnectionDelegate, public std::enable_shared_from_this<QXAPNClient> {
public:
    explicit QXAPNClient(std::shared_ptr<QXIPAddress> address) : m_address(std::move(address)) {}
    ~QXAPNClient() override;

    // Raises "QX APN Client Exception" without an address.
    void open();
    void close();

    // Answer false (logged) when not connected or when the message cannot be written as given.
    bool sendDeviceTokenCompanyIdAppIdUserIdDebug(const QXBytes& token, const std::string& companyId,
                                                  const std::string& appId, const std::optional<std::string>& userId,
                                                  bool debug);
    bool sendAlertToUsersCompanyIdAppIdAlertBadgeNumberSoundFileDebugUserInfo(
        const std::vector<std::string>& userIds, const std::string& companyId, const std::string& appId,
        const std::optional<std::string>& alert, int badge, const std::optional<std::string>& sound, bool debug,
        const nlohmann::json& userInfo);

    // The whole messages (body length, then body), as the sends write them. Raise "QX APN Client Exception".
    static QXBytes registrationMessage(const QXBytes& token, const std::string& companyId, const std::string& appId,
                                       const std::optional<std::string>& userId, bool debug);
    static QXBytes alertMessage(const std::vector<std::string>& userIds, const std::string& companyId,
                                const std::string& appId, const std::optional<std::string>& alert, int badge,
                                const std::optional<std::string>& sound, bool debug, const nlohmann::json& userInfo);
    static QXBytes jsonDataForAlertBadgeNumberSoundFileDebugUserInfo(const std::optional<std::string>& alert,
                                                                   int badge, const std::optional<std::string>& sound,
                                                                   bool debug, const nlohmann::json& userInfo);
    // Appends one string field; a missing or empty string is a single zero byte. Raises for more than 255 bytes.
    static void sendStringData(const std::optional<std::string>& text, QXBytes& data);

    const std::shared_ptr<QXIPAddress>& address() const { return m_address; }
    void setAddress(std::shared_ptr<QXIPAddress> address) { m_address = std::move(address); }
    std::shared_ptr<QXAPNClientDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXAPNClientDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::shared_ptr<QXTcpConnection>& connection() const { return m_connection; }
    // In the clear unless set (a listener takes that only on its loopback address).
    void setTLS(std::optional<QXAPNClientTLS> tls) { m_tls = std::move(tls); }

    bool connectionUsesSSL(QXTcpConnection&) override { return m_tls.has_value(); }
    std::optional<std::string> sslCertificateNameForConnection(QXTcpConnection&) override;
    std::optional<std::string> sslPeerNameForConnection(QXTcpConnection&) override;
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForConnection(QXTcpConnection&) override;
    void connectionDidOpen(QXTcpConnection&) override;
    void connectionDidFailToOpen(QXTcpConnection&, const std::optional<platform::Error>& error) override;

private:
    bool send(const char* notConnected, const std::function<QXBytes()>& message);

    std::shared_ptr<QXIPAddress> m_address;
    std::shared_ptr<QXTcpConnection> m_connection;
    std::weak_ptr<QXAPNClientDelegate> m_delegate;
    std::optional<QXAPNClientTLS> m_tls;
};
