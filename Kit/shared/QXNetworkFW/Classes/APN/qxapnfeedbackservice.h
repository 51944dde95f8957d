#pragma once
// Reads the push service's feedback: 38-byte records (time, token length 32, token) of devices that no longer take
// notifications, until the service closes. Runs on a queue thread; reports go to the thread that made it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpconnection.h"
#include "platform/foundation/operationqueue.h"

extern const char* const kQXAPNListenerExceptionName; // "QXAPNListener Exception"
constexpr std::uint16_t kQXAPNFeedbackPort = 2196;
constexpr std::size_t kQXAPNFeedbackRecordLength = 38;

class QXAPNFeedbackServiceOp;

// Splits the feedback service's bytes into records: time (4 bytes, seconds since 1970), token length (2, must be
// 32), token. Keeps a record cut between reads until the rest arrives.
class QXAPNFeedbackRecordReader {
public:
    // Reads all the reader holds now and reports each whole record in order. A record whose token length is not 32
    // is reported to malformed and then raises "QXAPNListener Exception", as does a failed read.
    void readAvailable(QXTcpByteReader& reader, const std::function<void(QXBytes token, double timestamp)>& record,
                       const std::function<void(unsigned tokenLength)>& malformed);
    bool isInsideRecord() const { return !m_current.empty(); }
    void reset() { m_current.clear(); }

private:
    QXBytes m_current;
};

class QXAPNFeedbackServiceDelegate {
public:
    virtual ~QXAPNFeedbackServiceDelegate() = default;
    virtual std::string sslCertificateNameForAPNFeedbackServiceDebug(QXAPNFeedbackServiceOp&, bool debug) = 0;
    // timestamp: seconds since 1970.
    virtual void apnFeedbackServiceDeviceTokenDeregisteredTimestampIsSandboxServer(QXAPNFeedbackServiceOp&,
                                                                                   const QXBytes& token,
                                                                                   double timestamp, bool sandbox) = 0;
};

struct QXAPNFeedbackConfiguration {
    std::string host;
    std::uint16_t port = kQXAPNFeedbackPort;
    std::optional<std::string> peerName; // the host name when absent
    std::vector<std::shared_ptr<X509>> trustedRoots;
};

class QXAPNFeedbackServiceOp : public platform::Operation, public QXTcpConnectionDelegate {
public:
    QXAPNFeedbackServiceOp(bool debug, QXAPNFeedbackConfiguration configuration);
    ~QXAPNFeedbackServiceOp() override;

    void main() override;

    std::shared_ptr<QXAPNFeedbackServiceDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXAPNFeedbackServiceDelegate> delegate) { m_delegate = std::move(delegate); }
    bool isDebug() const { return m_debug; }
    // Records refused as malformed; the service's data is not read past the first one.
    int malformedRecords() const { return m_malformed.load(); }

    bool connectionUsesSSL(QXTcpConnection&) override { return true; }
    std::optional<std::string> sslCertificateNameForConnection(QXTcpConnection&) override;
    std::optional<std::string> sslPeerNameForConnection(QXTcpConnection&) override;
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForConnection(QXTcpConnection&) override;
    void readerHasBytesAvailableForConnection(QXTcpConnection& connection) override;

private:
    void deviceTokenDeregistered(QXBytes token, double timestamp);

    const bool m_debug;
    QXAPNFeedbackConfiguration m_configuration;
    std::weak_ptr<QXAPNFeedbackServiceDelegate> m_delegate;
    std::weak_ptr<platform::RunLoop> m_delegateThread;
    std::shared_ptr<QXTcpConnection> m_connection;
    QXAPNFeedbackRecordReader m_records;
    std::atomic<int> m_malformed{0};
};
