#pragma once
// End points and connections of the TCP library. A connection is one non-blocking socket served by the run loop
// of the thread that opened it, optionally under TLS (OpenSSL, TLS 1.2 at least), with a reader and a writer over
// it. It reports open only once the connect and the TLS handshake are done, and reports its end once.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpframecodec.h"
#include "Kit/shared/QXUtilityFW/qxaddress.h"
#include "platform/foundation/error.h"
#include "platform/foundation/identitystore.h"
#include "platform/foundation/runloop.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Connection status.
enum QXTcpConnectionStatus {
    kQXTcpDisconnected = -1,
    kQXTcpClosed = 0,
    kQXTcpOpening = 1,
    kQXTcpOpen = 2,
    kQXTcpClosing = 3,
};

// Security levels: 0 none, 1-3 the old protocol names (read as negotiated: nothing below TLS 1.2 is spoken), 4
// negotiated.
extern const char* const kQXStreamSocketSecurityLevelNone;          // "kCFStreamSocketSecurityLevelNone"
extern const char* const kQXStreamSocketSecurityLevelNegotiatedSSL; // "kCFStreamSocketSecurityLevelNegotiatedSSL"

// Settings keys.
extern const char* const kQXStreamSSLLevel;
extern const char* const kQXStreamSSLValidatesCertificateChain;
extern const char* const kQXStreamSSLIsServer;
extern const char* const kQXStreamSSLPeerName;
extern const char* const kQXStreamSSLAllowsExpiredCertificates;
extern const char* const kQXStreamSSLAllowsExpiredRoots;
extern const char* const kQXStreamSSLAllowsAnyRoot;
extern const char* const kQXStreamSSLClientSideAuthentication;

// Stream properties: the secure-transport settings (a dictionary under the keys above), the security level (one of
// the level names), whether ending the connection closes its socket, and the socket's handle (read only).
extern const char* const kQXStreamPropertySSLSettings;             // "kCFStreamPropertySSLSettings"
extern const char* const kQXStreamPropertySocketSecurityLevel;     // "kCFStreamPropertySocketSecurityLevel"
extern const char* const kQXStreamPropertyShouldCloseNativeSocket; // "kCFStreamPropertyShouldCloseNativeSocket"
extern const char* const kQXStreamPropertySocketNativeHandle;      // "kCFStreamPropertySocketNativeHandle"

// Errors of secure transport, in their own domain; each mapped once from what OpenSSL reports.
extern const char* const kQXStreamSocketSSLErrorDomain; // "kCFStreamErrorDomainSSL"
constexpr long kQXSSLClosedAbort = -9806;      // handshake refused or failed, peer refused, no peer certificate
constexpr long kQXSSLXCertChainInvalid = -9807; // the peer's chain does not lead to a trusted root
constexpr long kQXSSLCertExpired = -9814;
constexpr long kQXSSLCertNotYetValid = -9815;
constexpr long kQXSSLPeerProtocolVersion = -9836;
constexpr long kQXSSLHostNameMismatch = -9843;
// The text of a code of that domain ("unknown SSL error %ld" for others).
std::string QXSSLErrorMessage(long code);
platform::Error QXSSLError(long code);

class QXTcpConnection;
namespace platform { class HostResolver; }
class QXTcpListener;
class QXTcpWriter;

// An announced service as a resolver reports it: its names, its host and port, and its resolved socket addresses.
struct QXNetService {
    std::string name;
    std::string type;
    std::string domain;
    std::optional<std::string> hostName;
    std::uint16_t port = 0;
    std::vector<std::shared_ptr<QXIPAddress>> addresses;
};

class QXTcpConnectionDelegate {
public:
    virtual ~QXTcpConnectionDelegate() = default;
    virtual bool connectionUsesSSL(QXTcpConnection&) = 0;
    // Optional questions: nothing means "not answered" and the default is used.
    virtual std::optional<double> openTimeoutForConnection(QXTcpConnection&) { return std::nullopt; }
    virtual std::optional<bool> connectionAllowSSLPeer(QXTcpConnection&, X509* /*peer*/) { return std::nullopt; }
    virtual std::optional<int> sslSecurityLevelForConnection(QXTcpConnection&) { return std::nullopt; }
    virtual std::optional<std::string> sslPeerNameForConnection(QXTcpConnection&) { return std::nullopt; }
    virtual std::optional<bool> sslValidatesCertificateChainForConnection(QXTcpConnection&) { return std::nullopt; }
    virtual std::optional<std::string> sslCertificateNameForConnection(QXTcpConnection&) { return std::nullopt; }
    virtual std::optional<std::string> sslCertificatePassphraseForConnection(QXTcpConnection&) { return std::nullopt; }
    virtual std::optional<std::string> sslCertificateResourceNameForConnection(QXTcpConnection&) {
        return std::nullopt;
    }
    virtual std::optional<bool> sslIsServerForConnection(QXTcpConnection&) { return std::nullopt; }
    virtual std::optional<int> sslClientSideAuthenticationForConnection(QXTcpConnection&) { return std::nullopt; }
    // Roots trusted for the peer's chain (the system's when not answered).
    virtual std::optional<std::vector<std::shared_ptr<X509>>> sslTrustedRootsForConnection(QXTcpConnection&) {
        return std::nullopt;
    }
    virtual bool isReaderBusyForConnection(QXTcpConnection&) { return false; }
    // Events.
    virtual void connectionDidOpen(QXTcpConnection&) {}
    virtual void connectionDidFailToOpen(QXTcpConnection&, const std::optional<platform::Error>&) {}
    virtual void connectionDidClose(QXTcpConnection&) {}
    virtual void readerHasBytesAvailableForConnection(QXTcpConnection&) {}
    virtual void writerDidBeginWritingForConnection(QXTcpConnection&) {}
    virtual void writerHasEmptyQueueForConnection(QXTcpConnection&) {}
};

// The secure-transport settings of one end point, and the identity tools.
class QXTcpEndPoint {
public:
    virtual ~QXTcpEndPoint() = default;

    // Settings, kept as a dictionary under the keys above.
    const nlohmann::json& sslProperties() const { return m_sslProperties; }
    void setSSLProperties(const nlohmann::json& properties) { m_sslProperties = properties; }
    nlohmann::json getSSLProperty(const std::string& key) const;
    void setSSLPropertyForKey(const nlohmann::json& value, const std::string& key); // null removes

    int sslSecurityLevel() const;
    void setSslSecurityLevel(int level);
    bool sslValidatesCertificateChain() const; // true when not set
    void setSslValidatesCertificateChain(bool validates);
    bool sslIsServer() const;
    void setSslIsServer(bool isServer);
    std::optional<std::string> sslPeerName() const;
    void setSslPeerName(const std::optional<std::string>& name);
    int sslClientSideAuthentication() const; // 2 (required) when not set
    void setSslClientSideAuthentication(int level);
    // Accepting expired certificates or any root is refused: the setters log and store false.
    bool sslAllowsExpiredCertificates() const { return false; }
    void setSslAllowsExpiredCertificates(bool allows);
    bool sslAllowsExpiredRoots() const { return false; }
    void setSslAllowsExpiredRoots(bool allows);
    bool sslAllowsAnyRoot() const { return false; }
    void setSslAllowsAnyRoot(bool allows);
    // This end's identity (certificate and key), presented to the peer.
    const std::shared_ptr<platform::Identity>& sslCertificates() const { return m_identity; }
    void setSslCertificates(std::shared_ptr<platform::Identity> identity) { m_identity = std::move(identity); }
    // Roots trusted for the peer's chain; the system's when none are given.
    const std::vector<std::shared_ptr<X509>>& sslTrustedRoots() const { return m_trustedRoots; }
    void setSslTrustedRoots(std::vector<std::shared_ptr<X509>> roots) { m_trustedRoots = std::move(roots); }

    bool enableSSLForClient(int level, const std::optional<std::string>& peerName, bool validatesCertificateChain,
                            const std::optional<std::string>& certificateName,
                            const std::optional<std::string>& resourceName,
                            const std::optional<std::string>& passphrase);
    bool enableSSLForServer(int level, const std::optional<std::string>& peerName, bool validatesCertificateChain,
                            int clientSideAuthentication, const std::optional<std::string>& certificateName,
                            const std::optional<std::string>& resourceName,
                            const std::optional<std::string>& passphrase);

    // Identities: the store's identity labelled exactly resourceName (certificateName when none); else the
    // PKCS#12 file resourceName.p12 of the resource folder, imported with the passphrase and added to the store
    // under that label. Raises "Network Exception" on failure.
    static std::shared_ptr<platform::Identity> getSSLCertificateNamedResourceNamePassword(
        const std::string& certificateName, const std::optional<std::string>& resourceName,
        const std::optional<std::string>& password);
    // The store and the resource folder used by the lookup (the default store and no folder unless set).
    static void setIdentityStore(std::shared_ptr<platform::IdentityStore> store);
    static std::shared_ptr<platform::IdentityStore> identityStore();
    static void setResourceFolder(const std::string& folder);
    static std::string describeCert(X509* certificate);
    static std::string describeIdentity(const platform::Identity* identity);
    // Developer tools: remove every identity of the store; list labels and SHA-256 fingerprints on standard error.
    void resetCredentials();
    void dumpCredentials();

private:
    nlohmann::json m_sslProperties = nlohmann::json::object();
    std::shared_ptr<platform::Identity> m_identity;
    std::vector<std::shared_ptr<X509>> m_trustedRoots;
};

// Errors a stream reports without a known domain; the ones in the secure-transport range are rewritten into
// kQXStreamSocketSSLErrorDomain by QXTcpStream::fixStreamError, with a readable reason under the failure-reason key.
extern const char* const kQXUnknownErrorDomain;              // "NSUnknownErrorDomain"
extern const char* const kQXLocalizedFailureReasonErrorKey; // "NSLocalizedFailureReason"

// Stream statuses and events, numbered as the platform's socket streams number them.
enum QXStreamStatus {
    kQXStreamStatusNotOpen = 0,
    kQXStreamStatusOpening = 1,
    kQXStreamStatusOpen = 2,
    kQXStreamStatusReading = 3,
    kQXStreamStatusWriting = 4,
    kQXStreamStatusAtEnd = 5,
    kQXStreamStatusClosed = 6,
    kQXStreamStatusError = 7,
};
enum QXStreamEvent {
    kQXStreamEventNone = 0,
    kQXStreamEventOpenCompleted = 1,
    kQXStreamEventHasBytesAvailable = 2,
    kQXStreamEventHasSpaceAvailable = 4,
    kQXStreamEventErrorOccurred = 8,
    kQXStreamEventEndEncountered = 16,
};

// What the reader and the writer share: one direction of the connection's socket, its close request and whether
// it has been closed, and the socket's properties as seen from this direction.
class QXTcpStream {
public:
    explicit QXTcpStream(QXTcpConnection& connection) : m_connection(connection) {}
    virtual ~QXTcpStream() = default;

    QXTcpConnection& connection() const { return m_connection; }
    bool shouldClose() const { return m_closeRequested; }
    bool didClose() const { return m_didClose; }
    bool isOpen() const { return m_open; }
    virtual bool isBusy() const { return false; }
    // Neither a close is requested nor the stream is busy.
    bool isActive() const { return !m_closeRequested && !isBusy(); }
    // The peer address of the socket; nothing without one.
    std::shared_ptr<QXIPAddress> address() const;
    // The security level of the settings (0 none .. 4 negotiated).
    int securityLevel() const;
    nlohmann::json sslProperties() const;
    void setSslProperties(const nlohmann::json& properties);
    // The peer's certificate then the rest of its chain. Raises "Network Exception" unless open.
    std::vector<std::shared_ptr<X509>> sslPeerCertificates() const;
    nlohmann::json propertyForKey(const std::string& key) const;
    // Raises "Failed to set stream property <key>" ("Network Exception") when refused.
    void setPropertyForKey(const nlohmann::json& value, const std::string& key);
    // One of QXStreamStatus.
    int streamStatus() const;
    virtual std::string description() const;

    // An error of the unknown domain in the secure-transport range (-9899 .. -9800) becomes an error of
    // kQXStreamSocketSSLErrorDomain with the same code and, when it has none and the code is known, a failure
    // reason; an unknown-domain error outside the range is logged and kept; any other error is kept.
    static std::optional<platform::Error> fixStreamError(const std::optional<platform::Error>& error);
    static std::string humanReadableDescriptionForNSStreamStatus(int status);
    static std::string humanReadableDescriptionForNSStreamEvent(int event);

protected:
    friend class QXTcpConnection;
    virtual const char* className() const = 0;
    std::string statusPart() const;
    QXTcpConnection& m_connection;
    bool m_open = false;
    bool m_closeRequested = false;
    bool m_didClose = false;
};

// Reads what the connection's socket holds; never blocks.
class QXTcpReader : public QXTcpStream, public QXTcpByteReader {
public:
    explicit QXTcpReader(QXTcpConnection& connection) : QXTcpStream(connection) {}
    // A count of bytes, 0 when nothing is there now (or the peer ended the stream), -1 on failure.
    // Raises "Network Exception" for a length of 0.
    long readMaxLength(std::uint8_t* buffer, std::size_t length) override;
    std::uint64_t totalBytesRead() const;
    // The connection delegate's isReaderBusyForConnection.
    bool isBusy() const override;
    QXTcpWriter* writer() const;

protected:
    const char* className() const override { return "QXTcpReader"; }
};

// Queues data and writes it as the socket takes it: one write per room the socket reports, straight from the
// queued block, blocks in arrival order.
class QXTcpWriter : public QXTcpStream {
public:
    explicit QXTcpWriter(QXTcpConnection& connection) : QXTcpStream(connection) {}
    // Raises "Network Exception" when the writer is closed or closing. Writes at once when the socket is known to
    // have room no write has used yet; otherwise at the next room it reports.
    void writeData(QXBytes data);
    // A block is being written or blocks wait.
    bool isBusy() const override { return m_current.has_value() || !m_queue.empty(); }
    bool isWriting() const { return m_isWriting; }
    bool pendingHasSpaceAvailableMessage() const { return m_pendingSpace; }
    std::size_t queueCount() const { return m_queue.size(); }
    std::size_t queuedByteCount() const;
    std::uint64_t totalBytesWritten() const { return m_totalBytesWritten; }
    QXTcpReader* reader() const;
    std::string description() const override;

protected:
    const char* className() const override { return "QXTcpWriter"; }

private:
    friend class QXTcpConnection;
    std::uint64_t m_totalBytesWritten = 0;
    std::deque<QXBytes> m_queue;       // waiting, oldest first
    std::optional<QXBytes> m_current;  // being written
    std::size_t m_currentPos = 0;
    bool m_isWriting = false;
    bool m_pendingSpace = false;
    bool m_inWrite = false;
};

class QXTcpConnection : public QXTcpEndPoint, public std::enable_shared_from_this<QXTcpConnection> {
public:
    // An outgoing connection to the address's host name and port; nothing without an address.
    static std::shared_ptr<QXTcpConnection> initToAddress(std::shared_ptr<QXIPAddress> address);
    // A connection on a socket a listener accepted; it takes the socket over.
    static std::shared_ptr<QXTcpConnection> initFromIncomingSocketListener(int socket, QXTcpListener* listener);
    // An outgoing connection to a resolved service: to its first resolved address (the service's port when that
    // address has none), else to its host name; the address is the first resolved one, or the peer's once open.
    // Nothing when the service gives neither an address nor a host name and port.
    static std::shared_ptr<QXTcpConnection> initToNetService(const QXNetService& service);
    ~QXTcpConnection() override;

    static std::string humanReadableDescriptionForConnectionStatus(int status);

    void open();
    void close() { closeWithTimeout(60); }
    void closeWithTimeout(double seconds);
    void closeImmediately();
    void unclose();

    int status() const { return m_status; }
    const std::shared_ptr<QXIPAddress>& address() const { return m_address; }
    void setAddress(std::shared_ptr<QXIPAddress> address) { m_address = std::move(address); }
    QXTcpReader* reader() { return m_reader.get(); }
    QXTcpWriter* writer() { return m_writer.get(); }
    std::shared_ptr<QXTcpConnectionDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<QXTcpConnectionDelegate> delegate) { m_delegate = std::move(delegate); }
    bool isIncoming() const { return m_isIncoming; }
    QXTcpListener* server() const { return m_server; }
    const std::optional<platform::Error>& error() const { return m_error; }
    std::optional<double> openedSince() const { return m_openedSince; }
    double openedForDuration() const;
    // The security level in force (0 in the clear), and the peer's certificate once the handshake is done.
    int effectiveSecurityLevel() const;
    std::shared_ptr<X509> sslPeerCertificate() const;
    std::string description() const;

    // Stream properties, for both streams (they share one socket). The settings and the level only before the
    // connection opens; anything refused raises "Failed to set stream property <key>" ("Network Exception").
    void setStreamPropertyForKey(const nlohmann::json& value, const std::string& key);
    // Null for an unknown key.
    nlohmann::json streamPropertyForKey(const std::string& key) const;

    // The run loop that serves this connection (the opener's).
    std::shared_ptr<platform::RunLoop> runLoop() const { return m_runLoop.lock(); }

    explicit QXTcpConnection(std::shared_ptr<QXIPAddress> address);

private:
    friend class QXTcpStream;
    friend class QXTcpReader;
    friend class QXTcpWriter;

    void applyDelegateSettings();
    bool startConnect();
    bool connectToAddress(const struct sockaddr* address, unsigned length, const std::string& host);
    void hostResolved(const std::vector<std::vector<std::uint8_t>>& addresses, std::uint16_t port,
                      const std::string& host, const platform::Error* error);
    bool setUpTLS();
    void handleEvents(std::uint32_t events);
    void continueHandshake();
    void streamsOpened();
    bool checkPeer();
    void spaceAvailable();
    void tryToWrite();
    void updateInterest();
    void gotError(platform::Error error);
    void gotEOF();
    void maybeFinishClose();
    void closed();
    void closeTransport();
    void openTimeoutExpired();
    void closeTimeoutExpired();
    platform::Error handshakeError(int sslResult);
    long transportRead(std::uint8_t* buffer, std::size_t length);
    bool deliverReadable();

    std::shared_ptr<QXIPAddress> m_address;
    std::shared_ptr<QXIPAddress> m_connectTo; // where to connect when the address is not known yet
    bool m_closesSocket = true;
    std::weak_ptr<QXTcpConnectionDelegate> m_delegate;
    std::unique_ptr<QXTcpReader> m_reader;
    std::unique_ptr<QXTcpWriter> m_writer;
    int m_status = kQXTcpClosed;
    bool m_isIncoming = false;
    QXTcpListener* m_server = nullptr;
    std::optional<platform::Error> m_error;
    std::optional<double> m_openedSince;
    bool m_checkedPeerCert = false;
    bool m_used = false;
    std::uint64_t m_bytesRead = 0;
    std::optional<platform::Error> m_pendingError;

    int m_fd = -1;
    std::shared_ptr<platform::HostResolver> m_resolver; // a host name being resolved before connecting
    SSL_CTX* m_sslContext = nullptr;
    SSL* m_ssl = nullptr;
    bool m_tcpConnected = false;
    bool m_handshaking = false;
    bool m_sslWantsWrite = false;
    bool m_peerEnded = false;
    bool m_readPosted = false;
    std::uint32_t m_interest = 0;
    platform::RunLoop::SourceId m_source = 0;
    std::weak_ptr<platform::RunLoop> m_runLoop;
    char m_openTimeoutTag = 0;
    char m_closeTimeoutTag = 0;
    char m_readTag = 0;
};
