#pragma once
// Serves one accepted registration connection on a queue thread: reads the single message the client sends (a
// two-byte big-endian length and that many bytes), reports it on the creator's thread and closes. A client that
// stays silent for a minute is given up.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpconnection.h"
#include "platform/foundation/operationqueue.h"

extern const char* const kQXAPNConnectionOpDomain; // "QXAPNConnectionOp"

class QXAPNConnectionOp;

// Registration clients over TLS: this end's identity label, and the roots the clients' certificates must lead to
// (the system's when none are given). A client certificate is required.
struct QXAPNRegistrationTLS {
    std::string certificateName;
    std::vector<std::shared_ptr<X509>> clientRoots;
};

class QXAPNConnectionOpDelegate {
public:
    virtual ~QXAPNConnectionOpDelegate() = default;
    virtual void apnConnectionDidFinishWithData(QXAPNConnectionOp&, const QXBytes& body) = 0;
    virtual void apnConnectionDidFailWithError(QXAPNConnectionOp&, const platform::Error& error) = 0;
};

class QXAPNConnectionOp : public platform::Operation, public QXTcpConnectionDelegate {
public:
    QXAPNConnectionOp(std::shared_ptr<QXTcpConnection> connection, std::weak_ptr<QXAPNConnectionOpDelegate> delegate);
    ~QXAPNConnectionOp() override;

    void main() override;
    // Seconds without traffic after which the connection is given up.
    static constexpr double kIdleTimeout = 60.0;
    // Seconds from opening within which the whole message must have arrived, however its bytes trickle in.
    static constexpr double kMessageTimeout = 60.0;

    const std::shared_ptr<QXTcpConnection>& connection() const { return m_connection; }
    // In the clear unless set; set before the operation runs.
    void setTLS(std::optional<QXAPNRegistrationTLS> tls) { m_tls = std::move(tls); }

    bool connectionUsesSSL(QXTcpConnection&) override { return m_tls.has_value(); }
    std::optional<bool> sslIsServerForConnection(QXTcpConnection&) override { return m_tls.has_value(); }
    std::optional<int> sslClientSideAuthenticationForConnection(QXTcpConnection&) override { return 2; }
    std::optional<std::string> sslCertificateNameForConnection(QXTcpConnection&) override;
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForConnection(QXTcpConnection&) override;
    void readerHasBytesAvailableForConnection(QXTcpConnection& connection) override;

private:
    void report(std::function<void(QXAPNConnectionOp&, QXAPNConnectionOpDelegate&)> call);

    std::shared_ptr<QXTcpConnection> m_connection;
    std::weak_ptr<QXAPNConnectionOpDelegate> m_delegate;
    std::optional<QXAPNRegistrationTLS> m_tls;
    std::weak_ptr<platform::RunLoop> m_delegateThread;
    QXBytes m_currentMessageSize;
    QXBytes m_currentMessage;
    long m_currentExpectedLength = -1;
    double m_lastActivity = 0;
};
