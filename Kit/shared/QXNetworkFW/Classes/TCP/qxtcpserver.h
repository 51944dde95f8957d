#pragma once
// A listener that serves every accepted connection with its own servlet, each on a thread and run loop of its
// own: the servlet reassembles and decodes framed messages, hands them to its hooks, sends replies and gives the
// connection up after a minute without traffic. Services subclass both.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcplistener.h"
#include "Kit/shared/QXUtilityFW/qxthreadinvocation.h"
#include "Kit/shared/QXUtilityFW/qxuuid.h"
#include "platform/foundation/operationqueue.h"

class QXTcpServer;

extern const char* const kQXTcpServletDomain; // "QXTcpServlet"
// How many servlets run at once; a client arriving when all are taken is refused at once, never queued.
constexpr int kQXTcpServerMaxServlets = 64;
// A frame must arrive whole within the frame time-out plus its length at this rate, however its bytes trickle in.
constexpr double kQXTcpDefaultMinimumReceiveRate = 4096.0;

class QXTcpServlet : public QXConcurrentOperation, public QXTcpConnectionDelegate {
public:
    QXTcpServlet(std::shared_ptr<QXTcpConnection> connection, QXTcpServer* server);
    ~QXTcpServlet() override;

    void execute() override;
    // Frames and queues a message; false when it cannot be framed or the connection is not open.
    bool sendMessageUserFlagPropertiesMessageBody(std::uint8_t messageId, std::uint8_t userFlag,
                                                  const std::optional<QXTcpPropertyMap>& properties,
                                                  const std::optional<QXBytes>& body);

    // Hooks, run on the servlet's thread.
    virtual void startup() {}
    virtual void handleMessageUserFlagPropertiesMessageBody(std::uint8_t, std::uint8_t, QXTcpPropertyMap&,
                                                            const std::optional<QXBytes>&) {}
    virtual void handleError(const platform::Error&) {}
    virtual void shutdown() {}

    // Settings.
    virtual std::uint32_t compressionThreshold() { return kQXTcpDefaultCompressionThreshold; }
    virtual std::optional<std::string> encryptionPassphrase() { return std::nullopt; }
    virtual std::uint32_t maximumMessageSize() { return kQXTcpDefaultMaximumMessageSize; }
    virtual double openTimeout() { return 60.0; }
    virtual double activityTimeoutInSeconds() { return 60.0; }
    // A frame begun must be whole within this time plus its length at minimumReceiveRate bytes a second.
    virtual double frameTimeoutInSeconds() { return 60.0; }
    virtual double minimumReceiveRate() { return kQXTcpDefaultMinimumReceiveRate; }
    virtual double runLoopIntervalInSeconds() { return 0.125; }
    virtual bool usesSSL() { return false; }
    virtual bool allowSSLPeer(X509*) { return true; }
    virtual int sslSecurityLevel() { return 4; }
    virtual std::optional<std::string> sslPeerName() { return std::nullopt; }
    virtual bool sslValidatesCertificateChain() { return true; }
    virtual std::optional<std::string> sslCertificateName() { return std::nullopt; }
    virtual int sslClientSideAuthentication() { return 2; }
    virtual std::optional<std::string> sslCertificateResourceName() { return std::nullopt; }
    virtual std::optional<std::string> sslCertificatePassphrase() { return std::nullopt; }
    virtual std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRoots() { return std::nullopt; }

    void stampLastActivity();
    void didFailWithError(const platform::Error& error) { handleError(error); }

    const QXUuid& uuid() const { return m_uuid; }
    QXTcpServer* server() const { return m_server; }
    const std::shared_ptr<QXTcpConnection>& connection() const { return m_connection; }
    double lastActivity() const { return m_lastActivity; }
    std::string description() const;

    // Connection delegate.
    bool connectionUsesSSL(QXTcpConnection&) override { return usesSSL(); }
    std::optional<double> openTimeoutForConnection(QXTcpConnection&) override { return openTimeout(); }
    std::optional<bool> connectionAllowSSLPeer(QXTcpConnection&, X509* peer) override { return allowSSLPeer(peer); }
    std::optional<int> sslSecurityLevelForConnection(QXTcpConnection&) override { return sslSecurityLevel(); }
    std::optional<std::string> sslPeerNameForConnection(QXTcpConnection&) override { return sslPeerName(); }
    std::optional<bool> sslValidatesCertificateChainForConnection(QXTcpConnection&) override {
        return sslValidatesCertificateChain();
    }
    std::optional<std::string> sslCertificateNameForConnection(QXTcpConnection&) override {
        return sslCertificateName();
    }
    std::optional<std::string> sslCertificatePassphraseForConnection(QXTcpConnection&) override {
        return sslCertificatePassphrase();
    }
    std::optional<std::string> sslCertificateResourceNameForConnection(QXTcpConnection&) override {
        return sslCertificateResourceName();
    }
    std::optional<bool> sslIsServerForConnection(QXTcpConnection&) override { return true; }
    std::optional<int> sslClientSideAuthenticationForConnection(QXTcpConnection&) override {
        return sslClientSideAuthentication();
    }
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForConnection(QXTcpConnection&) override {
        return sslTrustedRoots();
    }
    void connectionDidOpen(QXTcpConnection&) override { stampLastActivity(); }
    void readerHasBytesAvailableForConnection(QXTcpConnection&) override;

    // No thread could be made for the servlet: its connection alone is given up.
    void didFailToStart() override;

private:
    void receiveFailed(const platform::Exception& exception);
    bool frameIsOverdue(double now);

    QXUuid m_uuid;
    QXTcpServer* m_server;
    std::shared_ptr<QXTcpConnection> m_connection;
    QXTcpFrameCodec m_codec{kQXTcpServletDomain};
    double m_lastActivity = 0;
    std::optional<double> m_frameStartedAt; // when the frame being received began
};

class QXTcpServerDelegate : public QXTcpListenerDelegate {
public:
    // Told after a servlet is made and before it is queued.
    virtual void serverWillStartServlet(QXTcpServer&, QXTcpServlet&) {}
};

class QXTcpServer : public QXTcpListener {
public:
    using ServletFactory = std::function<std::shared_ptr<QXTcpServlet>(std::shared_ptr<QXTcpConnection>, QXTcpServer*)>;

    explicit QXTcpServer(std::uint16_t port);
    // Cancels the servlets and waits until each has ended.
    ~QXTcpServer() override;

    // The servlets' maker, asked once at the first accepted connection; QXTcpServlet itself by default.
    virtual ServletFactory servletClass();
    // The delegate may also be a QXTcpServerDelegate.
    void setServerDelegate(std::weak_ptr<QXTcpServerDelegate> delegate);
    // How many servlets may run at once (kQXTcpServerMaxServlets unless set).
    void setMaximumServletCount(int count);
    int maximumServletCount() const { return m_maximumServletCount; }

    const QXUuid& uuid() const { return m_uuid; }
    platform::OperationQueue& opQueue() { return *m_opQueue; }
    std::string description() const { return "QXTcpServer"; }

protected:
    void didAcceptConnection(const std::shared_ptr<QXTcpConnection>& connection) override;
    void didCloseSocket() override;
    bool hasRoomForConnection() override;

private:
    QXUuid m_uuid;
    std::unique_ptr<platform::OperationQueue> m_opQueue;
    ServletFactory m_classForServlet;
    std::weak_ptr<QXTcpServerDelegate> m_serverDelegate;
    int m_maximumServletCount = kQXTcpServerMaxServlets;
};
