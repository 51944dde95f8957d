#pragma once
// Serves one accepted registration connection on a queue thread: reads the single message the client sends (a
// two-byte big-endian length and that many bytes), reports it on the creator's thread and closes. A client that
// stays silent for a minute is given up.
#include <cstdint>
#include <memory>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpconnection.h"
#include "platform/foundation/operationqueue.h"

extern const char* const kQXAPNConnectionOpDomain; // "QXAPNConnectionOp"

class QXAPNConnectionOp;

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

    const std::shared_ptr<QXTcpConnection>& connection() const { return m_connection; }
    bool connectionUsesSSL(QXTcpConnection&) override { return false; }
    void readerHasBytesAvailableForConnection(QXTcpConnection& connection) override;

private:
    void report(std::function<void(QXAPNConnectionOp&, QXAPNConnectionOpDelegate&)> call);

    std::shared_ptr<QXTcpConnection> m_connection;
    std::weak_ptr<QXAPNConnectionOpDelegate> m_delegate;
    std::weak_ptr<platform::RunLoop> m_delegateThread;
    QXBytes m_currentMessageSize;
    QXBytes m_currentMessage;
    long m_currentExpectedLength = -1;
    double m_lastActivity = 0;
};
