#pragma once
// The push provider's sending side: two TLS connections, to the production and the sandbox gateway, that carry
// notifications in the gateway's binary format, one frame per device.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpconnection.h"

extern const char* const kQXAPNExceptionName; // "QXAPN Exception"
constexpr std::size_t kQXAPNDeviceTokenLength = 32;
constexpr std::size_t kQXAPNMaximumPayloadLength = 256;
constexpr std::uint16_t kQXAPNGatewayPort = 2195;

class QXAPNSender;

class QXAPNSenderDelegate {
public:
    virtual ~QXAPNSenderDelegate() = default;
    // The label of the client identity for the sandbox (debug) or the production gateway.
    virtual std::string sslCertificateNameForAPNSenderDebug(QXAPNSender&, bool debug) = 0;
    virtual bool attemptReconnectToAPNForAPNSender(QXAPNSender&) = 0;
};

// Where the gateways are. The host names are configuration; the peer's chain and name are checked against the
// system's roots unless roots are given.
struct QXAPNGatewayConfiguration {
    std::string productionHost;
    std::string sandboxHost;
    std::uint16_t productionPort = kQXAPNGatewayPort;
    std::uint16_t sandboxPort = kQXAPNGatewayPort;
    std::optional<std::string> peerName; // the host name when absent
    std::vector<std::shared_ptr<X509>> trustedRoots;
};

class QXAPNSender : public QXTcpConnectionDelegate, public std::enable_shared_from_this<QXAPNSender> {
public:
    explicit QXAPNSender(QXAPNGatewayConfiguration configuration);
    ~QXAPNSender() override;

    void open();
    void close();

    bool sendAlertToDeviceAlertBadgeNumberSoundFileDebugUserInfo(const QXBytes& token,
                                                                const std::optional<std::string>& alert, int badge,
                                                                const std::optional<std::string>& sound, bool debug,
                                                                const nlohmann::json& userInfo);
    bool sendAlertToDevicesAlertBadgeNumberSoundFileDebugUserInfo(const std::vector<QXBytes>& tokens,
                                                                 const std::optional<std::string>& alert, int badge,
                                                                 const std::optional<std::string>& sound, bool debug,
                                                                 const nlohmann::json& userInfo);
    // One frame: command 0, token length 32, token, payload length, payload. Raises "QXAPN Exception".
    static QXBytes dataForDeviceTokenAlertBadgeNumberSoundFileUserInfo(const QXBytes& token,
                                                                      const std::optional<std::string>& alert,
                                                                      int badge, const std::optional<std::string>& sound,
                                                                      const nlohmann::json& userInfo);
    static std::string jsonStringForAlertBadgeNumberSoundFileUserInfo(const std::optional<std::string>& alert,
                                                                     int badge, const std::optional<std::string>& sound,
                                                                     const nlohmann::json& userInfo);
    // A token for logs: its first four bytes in hexadecimal, the rest elided.
    static std::string redactedToken(const QXBytes& token);

    std::shared_ptr<QXAPNSenderDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXAPNSenderDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::shared_ptr<QXTcpConnection>& connectionProduction() const { return m_connectionProduction; }
    const std::shared_ptr<QXTcpConnection>& connectionDebug() const { return m_connectionDebug; }

    // Connection delegate.
    bool connectionUsesSSL(QXTcpConnection&) override { return true; }
    std::optional<std::string> sslCertificateNameForConnection(QXTcpConnection& connection) override;
    std::optional<std::string> sslPeerNameForConnection(QXTcpConnection& connection) override;
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForConnection(QXTcpConnection&) override;
    void connectionDidOpen(QXTcpConnection& connection) override;
    void connectionDidFailToOpen(QXTcpConnection& connection, const std::optional<platform::Error>& error) override;
    void connectionDidClose(QXTcpConnection& connection) override;

private:
    std::shared_ptr<QXTcpConnection> connectionFor(bool debug, const char* where) const;
    const char* nameOf(const QXTcpConnection& connection) const;

    QXAPNGatewayConfiguration m_configuration;
    std::weak_ptr<QXAPNSenderDelegate> m_delegate;
    std::shared_ptr<QXTcpConnection> m_connectionProduction;
    std::shared_ptr<QXTcpConnection> m_connectionDebug;
    bool m_closing = false;
    bool m_reconnectScheduled = false;
    std::weak_ptr<platform::RunLoop> m_runLoop;
};
