/*
 * Declares the client and the interface its owner implements. The client is the delegate of its
 * own QXTcpConnection, so the connection's events and questions arrive in the overrides below,
 * while settings are asked of the owner's delegate and fall back to defaults. A message becomes a
 * frame that is either queued on the connection or kept in a vector of pending frames. Delegate
 * and run loop are held weakly, so something else must keep them alive, and the client itself has
 * to be owned by a shared_ptr.
 */
#pragma once
// The connecting end of the framed message protocol: sends messages, keeps those that cannot go yet and sends them
// in order once connected, reassembles and decodes incoming frames, and reconnects on a timer after a failed or
// lost connection. Everything it reports goes to one delegate, posted to the client's own run loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpconnection.h"
#include "Kit/shared/QXUtilityFW/qxreachability.h"

// Handed to the constructor of each client's frame codec, further down.
extern const char* const kQXTcpClientDomain; // "QXTcpClient"

// The delegate's methods take the client by reference before the class is defined, so the name has
// to be known here.
class QXTcpClient;

// Each method has a body, so an implementer overrides just what it needs. An empty optional is
// different from an answer of false or 0, which replaces the default.
class QXTcpClientDelegate {
public:
    virtual ~QXTcpClientDelegate() = default;
    // Settings: nothing means "not answered".
    virtual std::optional<std::uint32_t> compressionThresholdForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<std::string> encryptionPassphraseForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<std::uint32_t> maximumMessageSizeForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<double> openTimeoutForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<bool> clientShouldAttemptReconnection(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<bool> clientShouldSendPendingMessages(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<std::uint32_t> numberOfReconnectionAttemptsForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<double> reconnectionAttemptIntervalForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<bool> clientUsesSSL(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<bool> clientAllowSSLPeer(QXTcpClient&, X509*) { return std::nullopt; }
    virtual std::optional<int> sslSecurityLevelForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<std::string> sslPeerNameForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<bool> sslValidatesCertificateChainForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<std::string> sslCertificateNameForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<int> sslClientSideAuthenticationForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<std::string> sslCertificateResourceNameForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<std::string> sslCertificatePassphraseForClient(QXTcpClient&) { return std::nullopt; }
    virtual std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForClient(QXTcpClient&) {
        return std::nullopt;
    }
    // Events.
    virtual void clientDidOpen(QXTcpClient&) {}
    virtual void clientDidFailToOpen(QXTcpClient&, const std::optional<platform::Error>&) {}
    virtual void clientDidClose(QXTcpClient&) {}
    virtual void clientAttemptingReconnectionAttempt(QXTcpClient&, unsigned) {}
    virtual void clientDisconnectedWithMaximumRetryAttempts(QXTcpClient&) {}
    virtual void clientDidBeginReceivingMessage(QXTcpClient&) {}
    virtual void clientDidReceiveMessageUserFlagPropertiesMessageBody(QXTcpClient&, std::uint8_t, std::uint8_t,
                                                                      const QXTcpPropertyMap&,
                                                                      const std::optional<QXBytes>&) {}
    virtual void clientDidFailToReceiveMessageWithError(QXTcpClient&, const platform::Error&) {}
    virtual void clientDidBeginSendingMessages(QXTcpClient&) {}
    virtual void clientDidFinishSendingMessages(QXTcpClient&) {}
};

// Because of enable_shared_from_this, shared_from_this throws std::bad_weak_ptr on a client that
// no shared_ptr owns, such as one on the stack.
class QXTcpClient : public QXTcpConnectionDelegate, public std::enable_shared_from_this<QXTcpClient> {
public:
    static std::shared_ptr<QXTcpClient> clientToAddress(std::shared_ptr<QXIPAddress> address);
    explicit QXTcpClient(std::shared_ptr<QXIPAddress> address);
    ~QXTcpClient() override;

    void open();
    void close();
    int status() const;
    // True when the frame was queued on the connection or kept as pending; false when it could not be framed or
    // was dropped (reconnection or pending messages not wanted).
    bool sendMessageUserFlagPropertiesMessageBody(std::uint8_t messageId, std::uint8_t userFlag,
                                                  const std::optional<QXTcpPropertyMap>& properties,
                                                  const std::optional<QXBytes>& body);

    // Returns null once the delegate is gone. The returned pointer keeps it alive for as long as
    // the caller holds it.
    std::shared_ptr<QXTcpClientDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXTcpClientDelegate> delegate) { m_delegate = std::move(delegate); }
    const std::shared_ptr<QXIPAddress>& address() const { return m_address; }
    // Replaces the stored address and nothing else: a connection that already exists keeps the
    // address it was made with.
    void setAddress(std::shared_ptr<QXIPAddress> address) { m_address = std::move(address); }
    // A reference to the member, so it changes when the client changes connections. Copy the
    // shared_ptr to hold on to one connection.
    const std::shared_ptr<QXTcpConnection>& connection() const { return m_connection; }
    const std::vector<QXBytes>& pendingMessages() const { return m_pendingMessages; }
    bool isAttemptingToReconnect() const { return m_attemptingToReconnect; }
    int retryAttempts() const { return m_retryAttempts; }
    bool hasReconnectTimer() const { return m_reconnectTimer != nullptr; }
    // Starts as kQXReachableViaWiFi, so this value does not prove that reachability has been
    // reported yet.
    QXNetworkStatus networkStatus() const { return m_lastReportedNetworkStatus; }
    // Reachability of the client's own host: reachable reconnects a client that is not connected, unreachable
    // closes it. Called by the client's reachability query; public for hosts that learn of changes otherwise.
    void reachabilityChanged(QXNetworkStatus status);

    // Settings, each the delegate's answer or the default.
    std::uint32_t compressionThreshold();
    std::optional<std::string> encryptionPassphrase();
    std::uint32_t maximumMessageSize();
    double openTimeout();
    bool clientShouldAttemptReconnection();
    bool clientShouldSendPendingMessages();
    std::uint32_t numberOfReconnectionAttempts();
    double reconnectionAttemptInterval();

    // Connection delegate.
    bool connectionUsesSSL(QXTcpConnection&) override;
    // The connection rounds the value down to whole seconds and sets no timer below 1, so 12.7
    // gives 12 seconds and 0.9 gives no limit.
    std::optional<double> openTimeoutForConnection(QXTcpConnection&) override { return openTimeout(); }
    // The connection lends the certificate for the length of the call. Code that keeps it longer
    // must take its own reference with X509_up_ref.
    std::optional<bool> connectionAllowSSLPeer(QXTcpConnection&, X509* peer) override;
    // With no answer the connection uses level 4, negotiated TLS.
    std::optional<int> sslSecurityLevelForConnection(QXTcpConnection&) override;
    std::optional<std::string> sslPeerNameForConnection(QXTcpConnection&) override;
    std::optional<bool> sslValidatesCertificateChainForConnection(QXTcpConnection&) override;
    std::optional<std::string> sslCertificateNameForConnection(QXTcpConnection&) override;
    std::optional<std::string> sslCertificatePassphraseForConnection(QXTcpConnection&) override;
    std::optional<std::string> sslCertificateResourceNameForConnection(QXTcpConnection&) override;
    // Makes the connection take the client's side of the handshake, where it sends a host name and
    // checks the peer against it.
    std::optional<bool> sslIsServerForConnection(QXTcpConnection&) override { return false; }
    std::optional<int> sslClientSideAuthenticationForConnection(QXTcpConnection&) override;
    // Roots given here replace the default verify paths. An empty vector leaves the default paths
    // in use.
    std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForConnection(QXTcpConnection&) override;
    void connectionDidOpen(QXTcpConnection&) override;
    // The error is empty when the connection was closed while still opening and no failure had
    // been recorded.
    void connectionDidFailToOpen(QXTcpConnection&, const std::optional<platform::Error>&) override;
    // Reported for a connection that had opened. One connection ends with this or with a failure
    // to open, not with both.
    void connectionDidClose(QXTcpConnection&) override;
    // When TLS still holds decrypted bytes after this returns, the connection posts another
    // delivery, so reading a part of the data is allowed.
    void readerHasBytesAvailableForConnection(QXTcpConnection&) override;
    // Comes once as the writer goes from idle to its first block, and
    // writerHasEmptyQueueForConnection follows when the last block has gone.
    void writerDidBeginWritingForConnection(QXTcpConnection&) override;
    void writerHasEmptyQueueForConnection(QXTcpConnection&) override;

private:
    void startReachability();
    void doOpen();
    void reconnect();
    void startReconnectTimer();
    void stopReconnectTimer();
    void sendPendingMessages();
    void connectionEnded();
    void receiveFailed(const platform::Exception& exception);
    template <typename F> void later(F call);

    std::shared_ptr<QXIPAddress> m_address;
    std::shared_ptr<QXTcpConnection> m_connection;
    std::weak_ptr<QXTcpClientDelegate> m_delegate;
    QXTcpFrameCodec m_codec{kQXTcpClientDomain};
    QXNetworkStatus m_lastReportedNetworkStatus = kQXReachableViaWiFi;
    bool m_intentionallyClosed = false;
    bool m_attemptingToReconnect = false;
    bool m_reconnectScheduled = false;
    int m_retryAttempts = 0;
    int m_maxRetryAttempts = 0;
    std::shared_ptr<platform::Timer> m_reconnectTimer;
    // Holds complete frames and not messages, so what is sent later are the bytes as they were
    // framed.
    std::vector<QXBytes> m_pendingMessages;
    // Weak, so a client does not keep a loop alive. Lock it and test for null before posting.
    std::weak_ptr<platform::RunLoop> m_runLoop;
    std::unique_ptr<QXReachability> m_reachability;
    std::shared_ptr<QXReachabilityQuery> m_query;
};
