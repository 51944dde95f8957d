/*
 * Carries one TCP connection, with optional TLS through OpenSSL, from name lookup to close, driven
 * by epoll events on the run loop that was current when open was called. open posts the start; the
 * socket connects, the TLS handshake runs if a security level is set, and streamsOpened makes
 * reader and writer usable. From then on handleEvents passes readable data to the delegate and
 * write room to tryToWrite, which works through the writer's queue. Errors, the peer's end and
 * close requests on a started connection end in closed, which frees the transport and reports
 * once. A connection cannot be opened twice.
 */
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpconnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/files.h"
#include "platform/foundation/hostresolution.h"
#include "platform/foundation/interfaceaddresses.h"

const char* const kQXStreamSocketSecurityLevelNone = "kCFStreamSocketSecurityLevelNone";
const char* const kQXStreamSocketSecurityLevelNegotiatedSSL = "kCFStreamSocketSecurityLevelNegotiatedSSL";
// This and the keys below name entries of one JSON object of SSL properties, so a caller that sets
// the whole object has to use the same texts.
const char* const kQXStreamSSLLevel = "kCFStreamSSLLevel";
const char* const kQXStreamSSLValidatesCertificateChain = "kCFStreamSSLValidatesCertificateChain";
const char* const kQXStreamSSLIsServer = "kCFStreamSSLIsServer";
const char* const kQXStreamSSLPeerName = "kCFStreamSSLPeerName";
const char* const kQXStreamSSLAllowsExpiredCertificates = "kCFStreamSSLAllowsExpiredCertificates";
const char* const kQXStreamSSLAllowsExpiredRoots = "kCFStreamSSLAllowsExpiredRoots";
const char* const kQXStreamSSLAllowsAnyRoot = "kCFStreamSSLAllowsAnyRoot";
const char* const kQXStreamSSLClientSideAuthentication = "kQXStreamSSLClientSideAuthentication";
const char* const kQXStreamSocketSSLErrorDomain = "kCFStreamErrorDomainSSL";
const char* const kQXStreamPropertySSLSettings = "kCFStreamPropertySSLSettings";
const char* const kQXStreamPropertySocketSecurityLevel = "kCFStreamPropertySocketSecurityLevel";
const char* const kQXStreamPropertyShouldCloseNativeSocket = "kCFStreamPropertyShouldCloseNativeSocket";
const char* const kQXStreamPropertySocketNativeHandle = "kCFStreamPropertySocketNativeHandle";

namespace {

// The index is the numeric security level: 0 is none and 4 is negotiated. The getters and setters
// both index this table, so its order must not change.
const char* const kSecurityLevelNames[] = {
    "kCFStreamSocketSecurityLevelNone", "kCFStreamSocketSecurityLevelSSLv2", "kCFStreamSocketSecurityLevelSSLv3",
    "kCFStreamSocketSecurityLevelTLSv1", "kCFStreamSocketSecurityLevelNegotiatedSSL"};

// Guards the store and the folder below, which all end points of the process share.
std::mutex g_identityMutex;
// Null stands for the platform's default store.
std::shared_ptr<platform::IdentityStore> g_identityStore;
std::string g_resourceFolder;

} // namespace

// A code added here also needs a case in knownSSLErrorText, or fixStreamError will give it no
// failure reason.
std::string QXSSLErrorMessage(long code) {
    switch (code) {
    case kQXSSLClosedAbort: return "The secure connection was refused or closed during the handshake";
    case kQXSSLXCertChainInvalid: return "The peer's certificate chain is not trusted";
    case kQXSSLCertExpired: return "The peer's certificate has expired";
    case kQXSSLCertNotYetValid: return "The peer's certificate is not yet valid";
    case kQXSSLPeerProtocolVersion: return "The peer does not speak TLS 1.2 or later";
    case kQXSSLHostNameMismatch: return "The peer's certificate is for another host name";
    default: return QXFormat("unknown SSL error %ld", code);
    }
}

// The domain is already the SSL one, so fixStreamError later passes this error through unchanged.
platform::Error QXSSLError(long code) {
    platform::Error e;
    e.domain = kQXStreamSocketSSLErrorDomain;
    e.code = code;
    e.userInfo["description"] = QXSSLErrorMessage(code);
    return e;
}

// ---- QXTcpEndPoint

nlohmann::json QXTcpEndPoint::getSSLProperty(const std::string& key) const {
    // A missing key reads as JSON null. The typed getters test the type of the value and take
    // their default for null and for a value of the wrong type.
    auto it = m_sslProperties.find(key);
    return it == m_sslProperties.end() ? nlohmann::json() : *it;
}

// Null removes the key instead of being stored, which puts the matching getter back to its
// default.
void QXTcpEndPoint::setSSLPropertyForKey(const nlohmann::json& value, const std::string& key) {
    if (value.is_null())
        m_sslProperties.erase(key);
    else
        m_sslProperties[key] = value;
}

// Any result above 0 turns TLS on for the connection. A missing, non-string or unknown value gives
// 0, which means plain TCP.
int QXTcpEndPoint::sslSecurityLevel() const {
    const auto value = getSSLProperty(kQXStreamSSLLevel);
    if (!value.is_string()) return 0;
    // Starts at 1 because the name at index 0 gives the same result as no match at all.
    for (int i = 1; i <= 4; ++i)
        if (value.get<std::string>() == kSecurityLevelNames[i]) return i;
    return 0;
}

// A level outside 1 to 4 is stored as none, so 7 gives plain TCP just as 0 does. Levels 1 to 3
// keep their own names here, but setUpTLS sets the same TLS 1.2 minimum for them as for 4.
void QXTcpEndPoint::setSslSecurityLevel(int level) {
    if (level >= 1 && level <= 3)
        QXLog(1, "Security level %d asks for an old protocol; TLS 1.2 or later is negotiated instead", level);
    setSSLPropertyForKey(kSecurityLevelNames[(level >= 1 && level <= 4) ? level : 0], kQXStreamSSLLevel);
}

// Checking is on unless a boolean false was stored, so a missing or mistyped entry does not switch
// it off.
bool QXTcpEndPoint::sslValidatesCertificateChain() const {
    const auto value = getSSLProperty(kQXStreamSSLValidatesCertificateChain);
    return value.is_boolean() ? value.get<bool>() : true;
}
void QXTcpEndPoint::setSslValidatesCertificateChain(bool validates) {
    setSSLPropertyForKey(validates, kQXStreamSSLValidatesCertificateChain);
}
bool QXTcpEndPoint::sslIsServer() const {
    const auto value = getSSLProperty(kQXStreamSSLIsServer);
    return value.is_boolean() && value.get<bool>();
}
void QXTcpEndPoint::setSslIsServer(bool isServer) { setSSLPropertyForKey(isServer, kQXStreamSSLIsServer); }
// Nothing here makes setUpTLS fall back to the host name of the connection's address.
std::optional<std::string> QXTcpEndPoint::sslPeerName() const {
    const auto value = getSSLProperty(kQXStreamSSLPeerName);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}
void QXTcpEndPoint::setSslPeerName(const std::optional<std::string>& name) {
    // No name leaves the check on, against the host the connection was made to.
    setSSLPropertyForKey(name ? nlohmann::json(*name) : nlohmann::json(), kQXStreamSSLPeerName);
}
// The default of 2 is the strictest setting: setUpTLS demands a certificate from the client at 2
// and above, asks for one without insisting at 1, and does not ask otherwise.
int QXTcpEndPoint::sslClientSideAuthentication() const {
    const auto value = getSSLProperty(kQXStreamSSLClientSideAuthentication);
    return value.is_number_integer() ? value.get<int>() : 2;
}
void QXTcpEndPoint::setSslClientSideAuthentication(int level) {
    setSSLPropertyForKey(level, kQXStreamSSLClientSideAuthentication);
}
// The argument decides only whether a line is logged; false is stored either way. The two setters
// that follow work the same.
void QXTcpEndPoint::setSslAllowsExpiredCertificates(bool allows) {
    if (allows) QXLog(1, "Expired certificates are never accepted");
    setSSLPropertyForKey(false, kQXStreamSSLAllowsExpiredCertificates);
}
void QXTcpEndPoint::setSslAllowsExpiredRoots(bool allows) {
    if (allows) QXLog(1, "Expired roots are never accepted");
    setSSLPropertyForKey(false, kQXStreamSSLAllowsExpiredRoots);
}
void QXTcpEndPoint::setSslAllowsAnyRoot(bool allows) {
    if (allows) QXLog(1, "Untrusted roots are never accepted");
    setSSLPropertyForKey(false, kQXStreamSSLAllowsAnyRoot);
}

// Stores the settings first and looks up the identity last. A false return therefore means the
// identity could not be had, while level, peer name and chain check stay as just set. Without a
// certificate name no identity is looked up.
bool QXTcpEndPoint::enableSSLForClient(int level, const std::optional<std::string>& peerName,
                                       bool validatesCertificateChain,
                                       const std::optional<std::string>& certificateName,
                                       const std::optional<std::string>& resourceName,
                                       const std::optional<std::string>& passphrase) {
    try {
        setSslSecurityLevel(level);
        setSslPeerName(peerName);
        setSslValidatesCertificateChain(validatesCertificateChain);
        if (certificateName && !certificateName->empty()) {
            auto identity = getSSLCertificateNamedResourceNamePassword(*certificateName, resourceName, passphrase);
            // Caught by the handler below, so the caller gets false and not an exception.
            if (!identity)
                QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failure to get SSL certificate named %s",
                                           certificateName->c_str());
            setSslCertificates(std::move(identity));
        }
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        return false;
    }
}

// Builds on the client setup and adds the server role and the client authentication level.
bool QXTcpEndPoint::enableSSLForServer(int level, const std::optional<std::string>& peerName,
                                       bool validatesCertificateChain, int clientSideAuthentication,
                                       const std::optional<std::string>& certificateName,
                                       const std::optional<std::string>& resourceName,
                                       const std::optional<std::string>& passphrase) {
    try {
        if (!enableSSLForClient(level, peerName, validatesCertificateChain, certificateName, resourceName, passphrase))
            QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failure to enable SSL for server");
        // Set after the shared setup has succeeded, so a failure leaves the role as it was.
        setSslIsServer(true);
        setSslClientSideAuthentication(clientSideAuthentication);
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        return false;
    }
}

// Takes effect for all end points at once. Passing null goes back to the default store.
void QXTcpEndPoint::setIdentityStore(std::shared_ptr<platform::IdentityStore> store) {
    std::lock_guard<std::mutex> lock(g_identityMutex);
    g_identityStore = std::move(store);
}

// Returns a shared_ptr, so the caller can go on using the store after the mutex is released even
// if another thread replaces it.
std::shared_ptr<platform::IdentityStore> QXTcpEndPoint::identityStore() {
    std::lock_guard<std::mutex> lock(g_identityMutex);
    return g_identityStore ? g_identityStore : platform::IdentityStore::defaultStore();
}

void QXTcpEndPoint::setResourceFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_identityMutex);
    g_resourceFolder = folder;
}

// Looks in the identity store first and then for a .p12 file in the resource folder, which it
// imports and adds to the store so that the next lookup ends at the first step. The resource name,
// if given, is the label for both steps; error texts still use the certificate name. With folder
// "/res", certificate "server" and no resource name, the file is "/res/server.p12". Returns an
// identity or raises.
std::shared_ptr<platform::Identity> QXTcpEndPoint::getSSLCertificateNamedResourceNamePassword(
    const std::string& certificateName, const std::optional<std::string>& resourceName,
    const std::optional<std::string>& password) {
    const std::string label = resourceName ? *resourceName : certificateName;
    auto store = identityStore();
    platform::Error error;
    if (auto identity = store->identityWithLabel(label, &error)) return identity;
    // Only "not found" leads on to the file. Another store error is raised, so that a store that
    // cannot be read is not mistaken for one that lacks the identity.
    if (error.code != platform::kIdentityNotFound || error.domain != platform::kIdentityStoreErrorDomain)
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException,
                                   "Failure to search for certificate named %s in Keychain (%s)",
                                   certificateName.c_str(), error.localizedDescription().c_str());
    std::string folder;
    {
        // Copied under the lock, so the file is read and imported without holding the mutex.
        std::lock_guard<std::mutex> lock(g_identityMutex);
        folder = g_resourceFolder;
    }
    // The label names a file of the resource folder only: no separators, no parent.
    if (folder.empty() || label.empty() || label.find('/') != std::string::npos || label == "." || label == "..")
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Certificate named %s.p12 not in resource bundle",
                                   certificateName.c_str());
    const std::string path = folder + "/" + label + ".p12";
    if (!std::filesystem::is_regular_file(path))
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Certificate named %s.p12 not in resource bundle",
                                   certificateName.c_str());
    auto data = platform::readFile(path);
    if (!data)
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failure to load data for certificate named %s",
                                   certificateName.c_str());
    auto identity = platform::IdentityStore::importPKCS12(*data, password.value_or(""));
    if (!identity)
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failure to import certificate named %s",
                                   certificateName.c_str());
    // An identity that cannot be stored counts as a failed lookup, even though the import worked.
    // The label used here is the one the next search will ask for.
    if (!store->addIdentity(*identity, label, &error))
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failure to add certificate named %s to Keychain",
                                   certificateName.c_str());
    return identity;
}

std::string QXTcpEndPoint::describeCert(X509* certificate) {
    if (!certificate) return "(null)";
    return "Certificate[" + platform::IdentityStore::summaryOfCertificate(certificate) + "]";
}

std::string QXTcpEndPoint::describeIdentity(const platform::Identity* identity) {
    if (!identity) return "(null)";
    return "Identity[" + describeCert(identity->certificate.get()) + "]";
}

// Empties the store that all end points share, not just what this one used. A failure is logged
// and not passed to the caller.
void QXTcpEndPoint::resetCredentials() {
    platform::Error error;
    if (!identityStore()->removeAll(&error))
        QXLog(1, "Cannot remove the identities: %s", error.localizedDescription().c_str());
}

void QXTcpEndPoint::dumpCredentials() {
    auto store = identityStore();
    std::fprintf(stderr, "identities:\n");
    std::size_t index = 0;
    for (const auto& label : store->labels()) {
        std::fprintf(stderr, "  %zu\n", index++);
        auto identity = store->identityWithLabel(label);
        std::fprintf(stderr, "      label   = '%s'\n", label.c_str());
        // A listed label may yield no identity; then just its number and label are printed.
        if (!identity) continue;
        std::fprintf(stderr, "      summary = '%s'\n",
                     platform::IdentityStore::summaryOfCertificate(identity->certificate.get()).c_str());
        std::fprintf(stderr, "      sha256  = %s\n",
                     platform::IdentityStore::fingerprintOfCertificate(identity->certificate.get()).c_str());
    }
}

// ---- streams

const char* const kQXUnknownErrorDomain = "NSUnknownErrorDomain";
const char* const kQXLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";

namespace {

// Our own texts of the secure-transport codes; nothing for a code without one.
std::optional<std::string> knownSSLErrorText(long code) {
    switch (code) {
    case kQXSSLClosedAbort:
    case kQXSSLXCertChainInvalid:
    case kQXSSLCertExpired:
    case kQXSSLCertNotYetValid:
    case kQXSSLPeerProtocolVersion:
    case kQXSSLHostNameMismatch: return QXSSLErrorMessage(code);
    // Nothing is returned here because QXSSLErrorMessage would answer with its "unknown SSL error"
    // text, which would then be stored as a reason.
    default: return std::nullopt;
    }
}

} // namespace

// Moves an error of the unknown domain into the SSL domain when its code lies from -9899 to -9800,
// keeping code and user info. So -9850 is moved, while -9900 is logged and returned as it came.
// Errors of other domains pass through untouched.
std::optional<platform::Error> QXTcpStream::fixStreamError(const std::optional<platform::Error>& error) {
    if (!error) return std::nullopt;
    if (error->domain != kQXUnknownErrorDomain) return error;
    if (error->code < -9899 || error->code > -9800) {
        QXLog(1, "NSStream returned error with unknown domain: %s %ld (%s)", error->domain.c_str(), error->code,
              error->localizedDescription().c_str());
        return error;
    }
    platform::Error fixed;
    fixed.domain = kQXStreamSocketSSLErrorDomain;
    fixed.code = error->code;
    // Adding a text key to JSON that is a string, number or array throws, so user info that is not
    // an object is replaced by an empty one.
    fixed.userInfo = error->userInfo.is_object() ? error->userInfo : nlohmann::json::object();
    // A reason that came with the error wins over our own text.
    if (!fixed.userInfo.contains(kQXLocalizedFailureReasonErrorKey)) {
        if (auto text = knownSSLErrorText(error->code)) fixed.userInfo[kQXLocalizedFailureReasonErrorKey] = *text;
    }
    return fixed;
}

std::string QXTcpStream::humanReadableDescriptionForNSStreamStatus(int status) {
    switch (status) {
    case kQXStreamStatusNotOpen: return "NSStreamStatusNotOpen";
    case kQXStreamStatusOpening: return "NSStreamStatusOpening";
    case kQXStreamStatusOpen: return "NSStreamStatusOpen";
    case kQXStreamStatusReading: return "NSStreamStatusReading";
    case kQXStreamStatusWriting: return "NSStreamStatusWriting";
    case kQXStreamStatusAtEnd: return "NSStreamStatusAtEnd";
    case kQXStreamStatusClosed: return "NSStreamStatusClosed";
    case kQXStreamStatusError: return "NSStreamStatusError";
    default: return QXFormat("Unknown NSStreamStatus %i", status);
    }
}

std::string QXTcpStream::humanReadableDescriptionForNSStreamEvent(int event) {
    switch (event) {
    case kQXStreamEventNone: return "NSStreamEventNone";
    case kQXStreamEventOpenCompleted: return "NSStreamEventOpenCompleted";
    case kQXStreamEventHasBytesAvailable: return "NSStreamEventHasBytesAvailable";
    case kQXStreamEventHasSpaceAvailable: return "NSStreamEventHasSpaceAvailable";
    case kQXStreamEventErrorOccurred: return "NSStreamEventErrorOccurred";
    case kQXStreamEventEndEncountered: return "NSStreamEventEndEncountered";
    default: return QXFormat("Unknown NSStreamEvent %i", event);
    }
}

// Asks the socket itself, so the result is null before there is a socket and again after
// closeTransport.
std::shared_ptr<QXIPAddress> QXTcpStream::address() const {
    return m_connection.m_fd >= 0 ? QXIPAddress::addressOfSocket(m_connection.m_fd) : nullptr;
}

int QXTcpStream::securityLevel() const { return m_connection.sslSecurityLevel(); }

nlohmann::json QXTcpStream::sslProperties() const { return propertyForKey(kQXStreamPropertySSLSettings); }

void QXTcpStream::setSslProperties(const nlohmann::json& properties) {
    setPropertyForKey(properties, kQXStreamPropertySSLSettings);
}

// Gives the peer's certificate first and then the others of its chain. The result is empty without
// TLS or when the peer sent none; a stream that is not open raises.
std::vector<std::shared_ptr<X509>> QXTcpStream::sslPeerCertificates() const {
    if (!m_open)
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException,
                                   "Stream must be opened before -sslPeerCertificates can be obtained");
    std::vector<std::shared_ptr<X509>> certificates;
    auto peer = m_connection.sslPeerCertificate();
    if (!peer) return certificates;
    certificates.push_back(peer);
    if (STACK_OF(X509)* chain = m_connection.m_ssl ? SSL_get_peer_cert_chain(m_connection.m_ssl) : nullptr) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* certificate = sk_X509_value(chain, i);
            if (X509_cmp(certificate, peer.get()) == 0) continue; // a client's chain starts with the peer itself
            // The chain belongs to the SSL object. Each certificate gets a reference of its own,
            // which X509_free drops, so the result outlives the connection.
            X509_up_ref(certificate);
            certificates.emplace_back(certificate, X509_free);
        }
    }
    return certificates;
}

nlohmann::json QXTcpStream::propertyForKey(const std::string& key) const {
    return m_connection.streamPropertyForKey(key);
}

void QXTcpStream::setPropertyForKey(const nlohmann::json& value, const std::string& key) {
    m_connection.setStreamPropertyForKey(value, key);
}

// The order of the tests matters: closed() also clears m_open, so m_didClose has to be looked at
// first, or a finished stream would read as not open.
int QXTcpStream::streamStatus() const {
    if (m_didClose) return m_connection.m_error ? kQXStreamStatusError : kQXStreamStatusClosed;
    if (m_open) return m_connection.m_peerEnded ? kQXStreamStatusAtEnd : kQXStreamStatusOpen;
    if (m_connection.m_status == kQXTcpOpening) return kQXStreamStatusOpening;
    return kQXStreamStatusNotOpen;
}

std::string QXTcpStream::statusPart() const {
    // A closed stream has given its socket up.
    if (m_didClose) return QXFormat("%s stream=null, shouldClose=%i", className(), int(m_closeRequested));
    return QXFormat("%s streamStatus=%s, shouldClose=%i", className(),
                    humanReadableDescriptionForNSStreamStatus(streamStatus()).c_str(), int(m_closeRequested));
}

std::string QXTcpStream::description() const { return statusPart(); }

// Returns the number of bytes read, 0 when there is nothing now or the peer has ended, and -1 when
// the reader is not open or the read failed. A length of 0 raises because its result could not be
// told from "nothing now".
long QXTcpReader::readMaxLength(std::uint8_t* buffer, std::size_t length) {
    if (length == 0) QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "maxLength must be > 0");
    if (!m_open) return -1;
    return m_connection.transportRead(buffer, length);
}

std::uint64_t QXTcpReader::totalBytesRead() const { return m_connection.m_bytesRead; }

// The answer comes from the delegate, which knows whether it holds half a message. With no
// delegate the reader counts as idle and does not hold up a close.
bool QXTcpReader::isBusy() const {
    auto delegate = m_connection.delegate();
    return delegate && delegate->isReaderBusyForConnection(m_connection);
}

QXTcpWriter* QXTcpReader::writer() const { return m_connection.writer(); }

// Queues the block and writes at once if the socket is known to have room; otherwise it asks for
// an event when there is room. Empty data is dropped, and writing before the opening or after a
// close request raises.
void QXTcpWriter::writeData(QXBytes data) {
    if (!m_open || m_closeRequested)
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Writer is not open");
    if (data.empty()) return;
    QXTcpConnection& connection = m_connection; // the delegate may end the connection
    // The writer is owned by the connection, so keeping the connection alive also keeps this
    // object alive until the call ends.
    auto keep = connection.shared_from_this();
    m_queue.push_back(std::move(data));
    if (m_pendingSpace)
        connection.tryToWrite();
    else
        connection.updateInterest();
}

// Counts the bytes not yet handed to the socket or TLS. With a current block of 1000 bytes of
// which 400 are written, and one queued block of 250, the result is 600 + 250 = 850.
std::size_t QXTcpWriter::queuedByteCount() const {
    std::size_t n = m_current ? m_current->size() - m_currentPos : 0;
    for (const auto& block : m_queue) n += block.size();
    return n;
}

QXTcpReader* QXTcpWriter::reader() const { return m_connection.reader(); }

std::string QXTcpWriter::description() const {
    return QXFormat("%s, queue count=%i, currentData length=%i, currentDataPos=%i", statusPart().c_str(),
                    int(m_queue.size()), m_current ? int(m_current->size()) : 0, int(m_currentPos));
}

// ---- QXTcpConnection

QXTcpConnection::QXTcpConnection(std::shared_ptr<QXIPAddress> address)
    : m_address(std::move(address)), m_reader(std::make_unique<QXTcpReader>(*this)),
      m_writer(std::make_unique<QXTcpWriter>(*this)) {}

std::shared_ptr<QXTcpConnection> QXTcpConnection::initToAddress(std::shared_ptr<QXIPAddress> address) {
    if (!address) return nullptr;
    return std::make_shared<QXTcpConnection>(std::move(address));
}

// Takes over the socket, which closeTransport later closes unless told not to. It must already be
// non-blocking, because the reading loops stop when recv has nothing to give. The caller still has
// to call open, which skips the connecting step for such a connection.
std::shared_ptr<QXTcpConnection> QXTcpConnection::initFromIncomingSocketListener(int socket, QXTcpListener* listener) {
    if (socket < 0) return nullptr;
    auto connection = std::make_shared<QXTcpConnection>(QXIPAddress::addressOfSocket(socket));
    connection->m_fd = socket;
    const int one = 1; // replies are small frames that must not wait for the peer's acknowledgement
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connection->m_tcpConnected = true;
    connection->m_isIncoming = true;
    connection->m_server = listener;
    return connection;
}

// The first announced address is used if it has a host name, with the service's port put in when
// its own is 0: port 0 and service port 8080 give a target on 8080. Without such an address the
// service's host name is used, provided it has a port too. Otherwise the result is null.
std::shared_ptr<QXTcpConnection> QXTcpConnection::initToNetService(const QXNetService& service) {
    std::shared_ptr<QXIPAddress> address = service.addresses.empty() ? nullptr : service.addresses.front();
    std::shared_ptr<QXIPAddress> target;
    if (address && address->hostname()) {
        target = address->port() ? address
                                 : QXIPAddress::addressWithHostnamePort(*address->hostname(), service.port);
    } else if (service.hostName && !service.hostName->empty() && service.port) {
        target = QXIPAddress::addressWithHostnamePort(*service.hostName, service.port);
    }
    if (!target) return nullptr;
    // m_address keeps the announced address, which may be null, while startConnect prefers
    // m_connectTo. A null address is filled in from the socket once the streams open.
    auto connection = std::make_shared<QXTcpConnection>(address);
    connection->m_connectTo = std::move(target);
    return connection;
}

QXTcpConnection::~QXTcpConnection() {
    m_delegate.reset(); // nobody to tell while being destroyed
    if (m_status > 0) closeImmediately();
    // Covers an accepted socket that was not opened. After closeImmediately it finds nothing left
    // to release, since each handle is cleared as it is freed.
    closeTransport();
}

// An unknown key, a value of the wrong type and an SSL change that comes too late all raise.
// Whether the socket gets closed can be changed at any time.
void QXTcpConnection::setStreamPropertyForKey(const nlohmann::json& value, const std::string& key) {
    // The secure transport is fixed once the connection has begun to open.
    const bool beforeOpen = m_status == kQXTcpClosed && !m_used;
    bool taken = false;
    if (key == kQXStreamPropertySSLSettings && beforeOpen && (value.is_object() || value.is_null())) {
        // Replaces the whole set of properties; null empties it, so each getter returns to its
        // default.
        setSSLProperties(value.is_null() ? nlohmann::json::object() : value);
        taken = true;
    } else if (key == kQXStreamPropertySocketSecurityLevel && beforeOpen && value.is_string()) {
        // Only a name from the table is taken. Any other string leaves taken false and raises
        // below.
        for (const char* name : kSecurityLevelNames)
            if (value.get<std::string>() == name) {
                setSSLPropertyForKey(value, kQXStreamSSLLevel);
                taken = true;
            }
    } else if (key == kQXStreamPropertyShouldCloseNativeSocket && value.is_boolean()) {
        // With false the descriptor stays open after the connection has let go of it, and closing
        // it is up to whoever asked for this.
        m_closesSocket = value.get<bool>();
        taken = true;
    }
    if (!taken)
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failed to set stream property %s", key.c_str());
}

// An unknown key reads as null here, whereas the setter raises for it.
nlohmann::json QXTcpConnection::streamPropertyForKey(const std::string& key) const {
    if (key == kQXStreamPropertySSLSettings) return sslProperties();
    if (key == kQXStreamPropertySocketSecurityLevel) return kSecurityLevelNames[sslSecurityLevel()];
    if (key == kQXStreamPropertyShouldCloseNativeSocket) return m_closesSocket;
    // The descriptor is lent: it still belongs to the connection and becomes null here once the
    // transport is closed.
    if (key == kQXStreamPropertySocketNativeHandle) return m_fd >= 0 ? nlohmann::json(m_fd) : nlohmann::json();
    return nullptr;
}

std::string QXTcpConnection::humanReadableDescriptionForConnectionStatus(int status) {
    switch (status) {
    case kQXTcpDisconnected: return "kQXTcpDisconnected";
    case kQXTcpClosed: return "kQXTcpClosed";
    case kQXTcpOpening: return "kQXTcpOpening";
    case kQXTcpOpen: return "kQXTcpOpen";
    case kQXTcpClosing: return "kQXTcpClosing";
    default: return QXFormat("Unknown connection status %i", status);
    }
}

double QXTcpConnection::openedForDuration() const {
    return m_openedSince ? platform::Clock::currentTime() - *m_openedSince : 0;
}

// Tells what is in use, not what was asked for: 4 while the streams are open over TLS, and 0 for
// plain TCP, during the handshake and after the close.
int QXTcpConnection::effectiveSecurityLevel() const {
    return (m_reader && m_reader->isOpen() && m_ssl) ? 4 : 0;
}

// SSL_get1_peer_certificate returns a reference of its own, which X509_free gives back. Null
// without TLS or when the peer sent no certificate.
std::shared_ptr<X509> QXTcpConnection::sslPeerCertificate() const {
    if (!m_ssl) return nullptr;
    X509* peer = SSL_get1_peer_certificate(m_ssl);
    return peer ? std::shared_ptr<X509>(peer, X509_free) : nullptr;
}

std::string QXTcpConnection::description() const {
    return QXFormat("QXTcpConnection %s %s, connection status=%s, %s, %s", m_isIncoming ? "from" : "to",
                    m_address ? m_address->description().c_str() : "(null)",
                    humanReadableDescriptionForConnectionStatus(m_status).c_str(),
                    m_reader ? m_reader->description().c_str() : "(null)",
                    m_writer ? m_writer->description().c_str() : "(null)");
}

// Copies the delegate's answers into the SSL properties. Without a delegate, or when it wants no
// SSL, the properties stay as set before, so TLS that was set up directly still applies.
void QXTcpConnection::applyDelegateSettings() {
    auto delegate = m_delegate.lock();
    if (!delegate || !delegate->connectionUsesSSL(*this)) return;
    const int level = delegate->sslSecurityLevelForConnection(*this).value_or(4);
    const auto peerName = delegate->sslPeerNameForConnection(*this);
    // Unanswered, the peer's chain is checked.
    const bool validates = delegate->sslValidatesCertificateChainForConnection(*this).value_or(true);
    const auto certificateName = delegate->sslCertificateNameForConnection(*this);
    const auto passphrase = delegate->sslCertificatePassphraseForConnection(*this);
    const auto resourceName = delegate->sslCertificateResourceNameForConnection(*this);
    if (auto roots = delegate->sslTrustedRootsForConnection(*this)) setSslTrustedRoots(std::move(*roots));
    if (delegate->sslIsServerForConnection(*this).value_or(false)) {
        // With no answer, a client of this server has to show a certificate.
        const int clientAuth = delegate->sslClientSideAuthenticationForConnection(*this).value_or(2);
        enableSSLForServer(level, peerName, validates, clientAuth, certificateName, resourceName, passphrase);
    } else {
        enableSSLForClient(level, peerName, validates, certificateName, resourceName, passphrase);
    }
}

// Opens once: a second call, or one after a close, does nothing. It takes the settings, arms the
// timeout and posts the real start, so no delegate event comes before it returns. The connection
// must be owned by a shared_ptr, and the current run loop becomes the one for all later events.
void QXTcpConnection::open() {
    if (m_status > 0 || m_used) return;
    auto self = shared_from_this();
    m_runLoop = platform::RunLoop::current();
    applyDelegateSettings();
    // Set before the start is posted, so a second open returns at once and a close in between
    // makes the posted start do nothing.
    m_status = kQXTcpOpening;
    m_reader->m_open = false;
    m_writer->m_open = false;
    if (auto delegate = m_delegate.lock()) {
        if (auto timeout = delegate->openTimeoutForConnection(*this)) {
            // Rounded down: 2.9 becomes 2 seconds, and anything below 1 sets no timer at all.
            const double whole = std::floor(*timeout);
            if (whole >= 1) {
                // The timer holds the connection weakly, so waiting does not keep it alive. The
                // tag lets streamsOpened and the close paths cancel it.
                std::weak_ptr<QXTcpConnection> weak = self;
                platform::RunLoop::current()->performAfterDelay(
                    whole,
                    [weak] {
                        if (auto c = weak.lock()) c->openTimeoutExpired();
                    },
                    &m_openTimeoutTag);
            }
        }
    }
    // Failures are reported from the run loop, after open has returned, as every other event is.
    std::weak_ptr<QXTcpConnection> weak = self;
    platform::RunLoop::current()->perform(
        [weak] {
            auto c = weak.lock();
            // The connection may have gone, been closed or already be watched by the loop when
            // this runs.
            if (!c || c->m_status != kQXTcpOpening || c->m_source) return;
            // An accepted socket is connected already and skips startConnect. A false result means
            // gotError has closed the connection, so nothing is left to do.
            if (!c->m_tcpConnected ? !c->startConnect() : false) return;
            // True just for an accepted socket. An outgoing connection goes on in handleEvents
            // when the socket becomes writable.
            if (c->m_tcpConnected) {
                if (c->sslSecurityLevel() > 0) {
                    if (!c->setUpTLS()) return;
                    c->m_handshaking = true;
                    c->continueHandshake();
                } else {
                    c->streamsOpened();
                }
            }
            // Does nothing while a host name is still being resolved, as there is no socket yet;
            // hostResolved calls it again then.
            c->updateInterest();
        },
        false);
}

// Begins to connect or to resolve. True means that a later event will carry on; false means that
// the error has been reported and the connection is closed.
bool QXTcpConnection::startConnect() {
    const auto& target = m_connectTo ? m_connectTo : m_address;
    const auto host = target ? target->hostname() : std::nullopt;
    if (!host) {
        gotError(platform::posixError(EINVAL, "no host to connect to"));
        return false;
    }
    // A numeric address is connected to at once.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // These flags forbid any lookup, so getaddrinfo cannot wait for a name server here and just
    // fails for a name.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::uint16_t port = target->port();
    if (getaddrinfo(host->c_str(), std::to_string(port).c_str(), &hints, &found) == 0 && found) {
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> holder(found, freeaddrinfo);
        return connectToAddress(found->ai_addr, found->ai_addrlen, *host);
    }
    // A name is resolved on a worker thread, so that a slow name server never holds up this run loop; the
    // connection goes on from here when the addresses are known.
    auto resolver = platform::HostResolver::createWithName(*host);
    auto loop = m_runLoop.lock();
    if (!resolver || !loop) {
        gotError(platform::posixError(EHOSTUNREACH, "cannot resolve " + *host));
        return false;
    }
    std::weak_ptr<QXTcpConnection> weak = weak_from_this();
    const std::string name = *host;
    resolver->setClient([weak, port, name](platform::HostResolver& resolved, platform::HostResolver::InfoType,
                                           const platform::Error* error) {
        auto c = weak.lock();
        // A result from a resolver that closeTransport has already dropped is ignored.
        if (!c || c->m_resolver.get() != &resolved) return;
        c->hostResolved(resolved.addresses().value_or(std::vector<platform::SocketAddressBytes>{}), port, name, error);
    });
    resolver->scheduleWithRunLoop(loop);
    platform::Error error;
    // Stored before the start, so that a result reported during the start passes the identity test
    // in the callback.
    m_resolver = resolver;
    bool started = false;
    try {
        started = resolver->startInfoResolution(platform::HostResolver::InfoType::Addresses, &error);
    } catch (const std::system_error& failure) {
        // A std::system_error, which is what the standard library throws when it cannot create a
        // thread, becomes an ordinary failure to open.
        error = platform::posixError(failure.code().value(), failure.what());
    }
    if (!started) {
        // Dropped before gotError, so that closeTransport does not cancel a lookup that did not
        // begin.
        m_resolver.reset();
        gotError(platform::posixError(EHOSTUNREACH, "cannot resolve " + *host + ": " + error.localizedDescription()));
        return false;
    }
    return true;
}

// Takes up the opening after a lookup. It tries the first address alone and puts in the port that
// was asked for, in network byte order.
void QXTcpConnection::hostResolved(const std::vector<std::vector<std::uint8_t>>& addresses, std::uint16_t port,
                                   const std::string& host, const platform::Error* error) {
    auto self = shared_from_this();
    m_resolver.reset();
    if (m_status != kQXTcpOpening) return;
    sockaddr_storage address{};
    socklen_t length = 0;
    bool usable = !error && !addresses.empty() && platform::sockaddrFromSocketAddressBytes(addresses.front(), address, length);
    if (!usable) {
        gotError(platform::posixError(EHOSTUNREACH, "cannot resolve " + host));
        return;
    }
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    if (!connectToAddress(reinterpret_cast<sockaddr*>(&address), length, host)) return;
    // The start posted by open ran before there was a socket. Without this call the loop would not
    // watch it and the end of the connect would go unnoticed.
    updateInterest();
}

// Starts a connect that does not wait. EINPROGRESS is the normal answer, and even an immediate
// success is picked up in handleEvents, because m_tcpConnected is still false. After an error the
// socket stays in m_fd, where gotError closes it.
bool QXTcpConnection::connectToAddress(const sockaddr* address, unsigned length, const std::string& host) {
    m_fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        gotError(platform::posixError(errno, "cannot create a socket"));
        return false;
    }
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(m_fd, address, length) != 0 && errno != EINPROGRESS) {
        gotError(platform::posixError(errno, "cannot connect to " + host));
        return false;
    }
    return true;
}

// Prepares context and session but sends nothing; continueHandshake does that. It needs a
// connected socket. On failure the error has been reported and the connection closed.
bool QXTcpConnection::setUpTLS() {
    const bool server = sslIsServer();
    m_sslContext = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!m_sslContext) {
        gotError(QXSSLError(kQXSSLClosedAbort));
        return false;
    }
    // Applies whatever level from 1 to 4 was asked for.
    SSL_CTX_set_min_proto_version(m_sslContext, TLS1_2_VERSION);
    if (const auto& identity = sslCertificates()) {
        SSL_CTX_use_certificate(m_sslContext, identity->certificate.get());
        SSL_CTX_use_PrivateKey(m_sslContext, identity->key.get());
        // The issuers are sent with the certificate so that the peer can follow it up to a root it
        // knows. OpenSSL counts its own references to all of these.
        for (const auto& issuer : identity->chain) SSL_CTX_add1_chain_cert(m_sslContext, issuer.get());
    }
    // Roots of our own replace the default paths and are not added to them, so a peer signed by a
    // public root fails when its root is not in the list.
    if (sslTrustedRoots().empty()) {
        SSL_CTX_set_default_verify_paths(m_sslContext);
    } else {
        X509_STORE* store = SSL_CTX_get_cert_store(m_sslContext);
        for (const auto& root : sslTrustedRoots()) X509_STORE_add_cert(store, root.get());
    }
    m_ssl = SSL_new(m_sslContext);
    // SSL_set_fd does not hand over the socket: SSL_free leaves it open and closeTransport closes
    // it.
    SSL_set_fd(m_ssl, m_fd);
    // Writes behave as the socket's: a part may be taken, and the rest is offered again from where it stands.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (server) {
        const int auth = sslClientSideAuthentication();
        SSL_set_verify(m_ssl,
                       auth >= 2   ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                       : auth == 1 ? SSL_VERIFY_PEER
                                   : SSL_VERIFY_NONE,
                       nullptr);
        SSL_set_accept_state(m_ssl);
    } else {
        // A name set for the purpose wins; else the host of m_address is used, not that of
        // m_connectTo.
        const auto name = sslPeerName() ? sslPeerName() : (m_address ? m_address->hostname() : std::nullopt);
        if (name) {
            // The first call tells the server which host is wanted, so it can pick its
            // certificate. The second makes verification compare the certificate with that name.
            SSL_set_tlsext_host_name(m_ssl, name->c_str());
            SSL_set1_host(m_ssl, name->c_str());
        }
        // With SSL_VERIFY_NONE a client's handshake goes on even if the chain or the host name
        // does not match.
        SSL_set_verify(m_ssl, sslValidatesCertificateChain() ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        SSL_set_connect_state(m_ssl);
    }
    return true;
}

// Turns a failed handshake into one error, most telling cause first: the verification result on
// the client side, then a protocol mismatch, then a socket error, and otherwise a plain abort.
platform::Error QXTcpConnection::handshakeError(int sslResult) {
    // Read before the queue is cleared, which would lose it.
    const unsigned long queued = ERR_peek_last_error();
    ERR_clear_error();
    if (m_ssl && !sslIsServer()) {
        switch (SSL_get_verify_result(m_ssl)) {
        case X509_V_OK: break;
        case X509_V_ERR_CERT_HAS_EXPIRED: return QXSSLError(kQXSSLCertExpired);
        case X509_V_ERR_CERT_NOT_YET_VALID: return QXSSLError(kQXSSLCertNotYetValid);
        case X509_V_ERR_HOSTNAME_MISMATCH: return QXSSLError(kQXSSLHostNameMismatch);
        default: return QXSSLError(kQXSSLXCertChainInvalid);
        }
    }
    const int reason = ERR_GET_REASON(queued);
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
        reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_NO_PROTOCOLS_AVAILABLE)
        return QXSSLError(kQXSSLPeerProtocolVersion);
    if (sslResult == SSL_ERROR_SYSCALL && errno != 0 && errno != EAGAIN)
        return platform::posixError(errno, "the secure handshake failed");
    return QXSSLError(kQXSSLClosedAbort);
}

// Goes as far as the socket allows. When TLS needs more it returns, and handleEvents calls it
// again on the next event. The callers follow it with updateInterest, which acts on
// m_sslWantsWrite.
void QXTcpConnection::continueHandshake() {
    // The queue belongs to the thread and may hold an entry from another connection, which would
    // make SSL_get_error give a wrong reason.
    ERR_clear_error();
    // Makes sure that an errno found by handshakeError comes from this attempt.
    errno = 0;
    const int result = SSL_do_handshake(m_ssl);
    if (result == 1) {
        m_handshaking = false;
        // Otherwise updateInterest would go on asking for write events that nobody needs.
        m_sslWantsWrite = false;
        streamsOpened();
        return;
    }
    const int code = SSL_get_error(m_ssl, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        m_sslWantsWrite = code == SSL_ERROR_WANT_WRITE;
        return;
    }
    gotError(handshakeError(code));
}

// Runs before the streams open, after OpenSSL's own checks, and lets the delegate refuse the peer.
// Plain TCP passes at once, and no answer means yes. When it returns false the connection has
// already been closed.
bool QXTcpConnection::checkPeer() {
    if (m_checkedPeerCert) return true;
    m_checkedPeerCert = true;
    try {
        if (!m_ssl) return true;
        auto peer = sslPeerCertificate();
        // A client may come without a certificate if the server does not insist on one. A server
        // without one is refused.
        if (!peer && !m_isIncoming) {
            gotError(QXSSLError(kQXSSLClosedAbort));
            return false;
        }
        if (auto delegate = m_delegate.lock()) {
            // The certificate can be null here for an incoming connection.
            if (!delegate->connectionAllowSSLPeer(*this, peer.get()).value_or(true)) {
                gotError(QXSSLError(kQXSSLClosedAbort));
                return false;
            }
        }
        return true;
    } catch (const platform::Exception& exception) {
        // A delegate that throws while deciding counts as a refusal.
        QXContext::handleExceptionException(QX_WHERE, exception);
        m_checkedPeerCert = false;
        gotError(QXSSLError(kQXSSLClosedAbort));
        return false;
    }
}

// The single way into the open state, reached from the posted start, from the end of a connect and
// from a finished handshake.
void QXTcpConnection::streamsOpened() {
    if (m_status != kQXTcpOpening) return;
    auto self = shared_from_this();
    if (!checkPeer()) return;
    if (!m_address && m_fd >= 0) m_address = QXIPAddress::addressOfSocket(m_fd);
    m_reader->m_open = true;
    m_writer->m_open = true;
    // The socket just connected (and the handshake, if any, is done): it has room no write has used.
    m_writer->m_pendingSpace = true;
    // Without this the timer would still be queued on the loop although its task is over.
    if (auto loop = m_runLoop.lock()) loop->cancelPerformRequestsWithTarget(&m_openTimeoutTag);
    // Set before the delegate is told, so a close from connectionDidOpen takes the orderly path
    // and waits for blocks queued there.
    m_status = kQXTcpOpen;
    m_openedSince = platform::Clock::currentTime();
    if (auto delegate = m_delegate.lock()) delegate->connectionDidOpen(*this);
    // Data the peer sent along with its handshake is already inside the TLS buffer.
    if (m_status == kQXTcpOpen && m_ssl && SSL_has_pending(m_ssl)) deliverReadable();
}

// Tells the loop which events are wanted now and registers again only when that has changed. Call
// it after any step that alters the connecting state, the writer or the needs of TLS; without
// loop, socket or live status it does nothing.
void QXTcpConnection::updateInterest() {
    auto loop = m_runLoop.lock();
    if (!loop || m_fd < 0 || m_status <= 0) return;
    std::uint32_t interest = EPOLLIN | EPOLLRDHUP;
    // A writer that has written is told of its empty queue at the next room after its last byte.
    if (!m_tcpConnected || m_sslWantsWrite || (m_writer && (m_writer->isBusy() || m_writer->m_isWriting)))
        interest |= EPOLLOUT;
    if (m_source && interest == m_interest) return;
    if (m_source) loop->removeSource(m_source);
    m_interest = interest;
    // The callback holds the connection weakly, so being watched does not keep it alive.
    std::weak_ptr<QXTcpConnection> weak = weak_from_this();
    m_source = loop->addFileDescriptor(m_fd, interest, [weak](std::uint32_t events) {
        if (auto c = weak.lock()) c->handleEvents(events);
    });
}

// Works in phases: finish the connect, then the handshake, then normal traffic. The first two
// return early, so no data reaches the delegate before the streams are open.
void QXTcpConnection::handleEvents(std::uint32_t events) {
    // The delegate may drop its last reference during a callback; this one lasts until the method
    // returns.
    auto self = shared_from_this();
    if (m_status <= 0) return;
    if (!m_tcpConnected) {
        int soError = 0;
        socklen_t length = sizeof soError;
        // The result of a connect that did not wait is fetched here, as the event alone does not
        // tell success from failure.
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError != 0) {
            gotError(platform::posixError(soError, "cannot connect"));
            return;
        }
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        m_tcpConnected = true;
        if (sslSecurityLevel() > 0) {
            if (!setUpTLS()) return;
            m_handshaking = true;
            continueHandshake();
        } else {
            streamsOpened();
        }
        updateInterest();
        return;
    }
    if (m_handshaking) {
        continueHandshake();
        updateInterest();
        return;
    }
    if (events & EPOLLOUT) spaceAvailable();
    // Writing may have failed or completed a close, and then there is nothing to read from.
    if (m_status <= 0) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        const std::uint64_t before = m_bytesRead;
        deliverReadable();
        // An owner that reads nothing must still learn that the peer has gone.
        // (Under TLS the peer's last records are its closing alert: nothing an owner that does not read wants.)
        if (m_status > 0 && m_bytesRead == before && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            std::uint8_t probe;
            // MSG_PEEK leaves the byte in place. If the peer sent 5 bytes and then closed, and the
            // owner read none, n is 1 and the connection stays open until they are read. With
            // nothing left n is 0 and the end is reported.
            const ssize_t n = m_ssl ? 0 : ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gotEOF();
        }
    }
    if (m_status > 0) updateInterest();
}

// Lets the delegate read and then acts on what transportRead noted meanwhile. Errors and the
// peer's end wait until the delegate has returned, so a read does not close the connection beneath
// it. Returns true if the connection is still usable.
bool QXTcpConnection::deliverReadable() {
    auto self = shared_from_this();
    if (!m_reader || !m_reader->m_open) return false;
    if (m_reader->m_closeRequested) {
        // Closing: what still arrives is read and dropped so the peer's end can be seen.
        std::uint8_t sink[4096];
        while (transportRead(sink, sizeof sink) > 0) {}
    } else if (auto delegate = m_delegate.lock()) {
        delegate->readerHasBytesAvailableForConnection(*this);
    } else {
        std::uint8_t sink[4096];
        // With no delegate the data is dropped, so it does not pile up and the peer's end is still
        // noticed.
        while (transportRead(sink, sizeof sink) > 0) {}
    }
    if (m_status <= 0) return false;
    // Comes before the test for the peer's end, because transportRead sets both for a fatal TLS
    // error. The other way round the mapped SSL code would be lost and a mere reset reported.
    if (m_pendingError) {
        gotError(*m_pendingError);
        return false;
    }
    if (m_peerEnded) {
        gotEOF();
        return false;
    }
    // TLS may hold decrypted bytes the socket no longer signals.
    if (m_ssl && SSL_has_pending(m_ssl) && !m_readPosted) {
        // One delivery is posted at a time. Going through the loop lets other events run in
        // between instead of reading on without a pause.
        m_readPosted = true;
        std::weak_ptr<QXTcpConnection> weak = self;
        if (auto loop = m_runLoop.lock())
            loop->performAfterDelay(
                0,
                [weak] {
                    if (auto c = weak.lock()) {
                        c->m_readPosted = false;
                        if (c->m_status > 0) c->deliverReadable();
                    }
                },
                &m_readTag);
    }
    return true;
}

// Returns the bytes read, 0 for "nothing now" or the peer's end, which m_peerEnded tells apart,
// and -1 with no socket or for another socket error. It records what it finds but does not close;
// deliverReadable does that.
long QXTcpConnection::transportRead(std::uint8_t* buffer, std::size_t length) {
    if (m_fd < 0) return -1;
    if (m_peerEnded) return 0;
    if (m_ssl) {
        ERR_clear_error();
        // SSL_read takes an int, so one read is limited to 1 << 30 = 1073741824 bytes, which fits.
        // A longer buffer is filled by further calls.
        const int n = SSL_read(m_ssl, buffer, int(std::min<std::size_t>(length, 1 << 30)));
        if (n > 0) {
            m_bytesRead += std::uint64_t(n);
            return n;
        }
        const int code = SSL_get_error(m_ssl, n);
        if (code == SSL_ERROR_WANT_READ) return 0;
        // A TLS read may have to send something first. The flag makes updateInterest ask for write
        // room.
        if (code == SSL_ERROR_WANT_WRITE) {
            m_sslWantsWrite = true;
            return 0;
        }
        // A proper closing alert and a connection that just stops are both taken as the peer's
        // end.
        if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errno == 0)) {
            m_peerEnded = true;
            return 0;
        }
        if (code == SSL_ERROR_SYSCALL && errno == ECONNRESET) {
            m_peerEnded = true;
            return 0;
        }
        // A fatal alert (a refused certificate arrives after the handshake under TLS 1.3) ends the connection with
        // its mapped code once the reader's owner has returned.
        if (code == SSL_ERROR_SSL && !m_pendingError) m_pendingError = handshakeError(code);
        m_peerEnded = true;
        return 0;
    }
    const ssize_t n = ::recv(m_fd, buffer, length, 0);
    if (n > 0) {
        m_bytesRead += std::uint64_t(n);
        return long(n);
    }
    if (n == 0) {
        m_peerEnded = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    // A reset also counts as the peer's end rather than as a failed read, as it does under TLS
    // above.
    if (errno == ECONNRESET) {
        m_peerEnded = true;
        return 0;
    }
    return -1;
}

// Remembers the room even if there is nothing to send, so that the next writeData can write
// without waiting for an event.
void QXTcpConnection::spaceAvailable() {
    if (!m_writer || !m_writer->m_open || m_status <= 0) return;
    m_writer->m_pendingSpace = true;
    tryToWrite();
}

// Does one step per call: it takes the next block or reports an empty queue, then makes a single
// write. Of a block of 10000 bytes the socket may take 4000; m_currentPos is then 4000 and the
// next event offers the other 6000. One write per event keeps a large block from holding up the
// loop.
void QXTcpConnection::tryToWrite() {
    // m_inWrite stops a second entry from writerDidBeginWritingForConnection, which would
    // otherwise send from the same block twice.
    if (!m_writer || !m_writer->m_open || m_status <= 0 || m_writer->m_inWrite) return;
    auto self = shared_from_this();
    QXTcpWriter& writer = *m_writer;
    try {
        if (!writer.m_current) {
            if (writer.m_queue.empty()) {
                writer.m_pendingSpace = true;
                // Makes the empty queue be reported once per run of blocks. The flag is cleared
                // before the call, so a block queued by the delegate starts a new run with its own
                // begin event.
                const bool wasWriting = writer.m_isWriting;
                writer.m_isWriting = false;
                if (wasWriting)
                    if (auto delegate = m_delegate.lock()) delegate->writerHasEmptyQueueForConnection(*this);
                // The last block has been taken by now, so a close that was waiting for the writer
                // can go through.
                if (m_status == kQXTcpClosing) maybeFinishClose();
                if (m_status > 0) updateInterest();
                return;
            }
            // Moved out of the queue so that a half-written block keeps its place and position
            // until it is finished.
            writer.m_current = std::move(writer.m_queue.front());
            writer.m_queue.pop_front();
            writer.m_currentPos = 0;
            if (!writer.m_isWriting) {
                writer.m_isWriting = true;
                if (auto delegate = m_delegate.lock()) {
                    writer.m_inWrite = true; // a block the delegate queues now waits for this one
                    delegate->writerDidBeginWritingForConnection(*this);
                    writer.m_inWrite = false;
                }
                // The delegate may have closed the connection, and closed() throws the current
                // block away.
                if (m_status <= 0 || !writer.m_current) return;
            }
        }
        // One write of what remains of the current block.
        const std::uint8_t* data = writer.m_current->data() + writer.m_currentPos;
        const std::size_t remaining = writer.m_current->size() - writer.m_currentPos;
        long n = 0;
        if (m_ssl) {
            ERR_clear_error();
            const int r = SSL_write(m_ssl, data, int(std::min<std::size_t>(remaining, 1 << 30)));
            if (r > 0) {
                n = r;
            } else {
                const int code = SSL_get_error(m_ssl, r);
                // When TLS merely has to wait, n stays 0 and the position does not move. The same
                // bytes are then offered again, as OpenSSL requires of a repeated write.
                if (code != SSL_ERROR_WANT_WRITE && code != SSL_ERROR_WANT_READ) {
                    gotError(platform::posixError(errno ? errno : EIO, "cannot write"));
                    return;
                }
            }
        } else {
            // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which
            // ends the process by default.
            const ssize_t r = ::send(m_fd, data, remaining, MSG_NOSIGNAL);
            if (r >= 0) {
                n = long(r);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                gotError(platform::posixError(errno, "cannot write"));
                return;
            }
        }
        // Room is used up by any write that took bytes.
        writer.m_pendingSpace = n == 0;
        writer.m_totalBytesWritten += std::uint64_t(n);
        writer.m_currentPos += std::size_t(n);
        // The block is let go, but m_isWriting stays set, so updateInterest asks for one more
        // event and the empty queue gets reported.
        if (writer.m_currentPos == writer.m_current->size()) {
            writer.m_current.reset();
            writer.m_currentPos = 0;
        }
    } catch (const platform::Exception& exception) {
        // If the delegate threw, this flag is still set, and leaving it so would block every later
        // write.
        writer.m_inWrite = false;
        QXContext::handleExceptionException(QX_WHERE, exception);
        QXContext::raiseNameFormat(QX_WHERE, QXNetworkException, "Failing trying to write");
    }
    if (m_status > 0) updateInterest();
}

// Stores the error before closing, because closed hands m_error to the delegate and streamStatus
// reads it. The connection is closed when this returns, so callers must stop there.
void QXTcpConnection::gotError(platform::Error error) {
    m_error = QXTcpStream::fixStreamError(std::move(error));
    closeImmediately();
}

// An end the peer chose is an error too, reported as ECONNRESET. While we are closing ourselves it
// is expected and nothing happens here.
void QXTcpConnection::gotEOF() {
    if (m_status == kQXTcpOpening || m_status == kQXTcpOpen)
        gotError(platform::posixError(ECONNRESET, "the peer ended the connection"));
}

void QXTcpConnection::openTimeoutExpired() {
    if (m_status == kQXTcpOpening) gotError(platform::posixError(ETIMEDOUT, "the connection did not open in time"));
}

// The waiting time is over: whatever is still queued is thrown away.
void QXTcpConnection::closeTimeoutExpired() {
    if (m_status == kQXTcpClosing) closeImmediately();
}

// Closes an open connection once reader and writer are idle, or after the given seconds. Zero or
// less closes at once, and infinity waits without a limit. A connection still opening ends now and
// is reported as a failure to open; one already closing is left as it is.
void QXTcpConnection::closeWithTimeout(double seconds) {
    auto loop = m_runLoop.lock();
    if (loop) loop->cancelPerformRequestsWithTarget(&m_openTimeoutTag);
    if (m_status == kQXTcpOpen) {
        auto self = shared_from_this();
        m_status = kQXTcpClosing;
        // From here on writeData raises and arriving data is dropped, while blocks already queued
        // are still sent.
        m_reader->m_closeRequested = true;
        m_writer->m_closeRequested = true;
        if (seconds <= 0) {
            // The status is already closing, so the connection ends as closed and not as
            // disconnected.
            closeImmediately();
            return;
        }
        if (std::isfinite(seconds) && loop) {
            std::weak_ptr<QXTcpConnection> weak = self;
            loop->performAfterDelay(
                seconds,
                [weak] {
                    if (auto c = weak.lock()) c->closeTimeoutExpired();
                },
                &m_closeTimeoutTag);
        }
        // With nothing left to send or read, the close happens here and the delegate hears of it
        // before this method returns.
        maybeFinishClose();
    } else if (m_status == kQXTcpOpening) {
        closed();
    }
}

// Ends a close when both sides are idle. It is called when the close is asked for and each time
// the writer finds its queue empty.
void QXTcpConnection::maybeFinishClose() {
    if (m_status != kQXTcpClosing) return;
    auto delegate = m_delegate.lock();
    const bool readerBusy = delegate && delegate->isReaderBusyForConnection(*this);
    const bool writerBusy = m_writer && m_writer->isBusy();
    if (!readerBusy && !writerBusy) closed();
}

// Takes back a close that is still waiting, so the streams can be used again. Data that arrived in
// the meantime has been dropped and does not come back.
void QXTcpConnection::unclose() {
    if (m_status != kQXTcpClosing) return;
    m_reader->m_closeRequested = false;
    m_writer->m_closeRequested = false;
    if (auto loop = m_runLoop.lock()) loop->cancelPerformRequestsWithTarget(&m_closeTimeoutTag);
    m_status = kQXTcpOpen;
}

// Waits for nothing, so queued blocks are lost.
void QXTcpConnection::closeImmediately() {
    if (m_status > 0) {
        closed();
    } else if (m_fd >= 0) {
        // An accepted socket that was never opened: it is let go now, and the connection cannot be opened later.
        closeTransport();
        m_used = true;
    }
}

// Gives up lookup, timers, TLS and socket, in that order. Each handle is cleared once released, so
// a second call does nothing.
void QXTcpConnection::closeTransport() {
    if (m_resolver) {
        // Cancelled so that no result arrives for a connection that has ended.
        m_resolver->cancelInfoResolution(platform::HostResolver::InfoType::Addresses);
        m_resolver.reset();
    }
    if (auto loop = m_runLoop.lock()) {
        // Taken from the loop before the socket is closed, since its number can be given to a new
        // socket, whose events would then come here.
        if (m_source) loop->removeSource(m_source);
        loop->cancelPerformRequestsWithTarget(&m_openTimeoutTag);
        loop->cancelPerformRequestsWithTarget(&m_closeTimeoutTag);
        loop->cancelPerformRequestsWithTarget(&m_readTag);
    }
    m_source = 0;
    if (m_ssl) {
        // OpenSSL does not allow a shutdown in the middle of a handshake, and a peer that has gone
        // needs no closing alert.
        if (!m_handshaking && !m_peerEnded) SSL_shutdown(m_ssl); // best effort: the socket does not wait
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_sslContext) {
        SSL_CTX_free(m_sslContext);
        m_sslContext = nullptr;
    }
    if (m_fd >= 0) {
        if (m_closesSocket) ::close(m_fd);
        m_fd = -1;
    }
}

// The last step for a connection that has started. It frees the transport, marks both streams
// closed and tells the delegate at the very end, so a callback finds everything in its final
// state.
void QXTcpConnection::closed() {
    auto self = weak_from_this().lock(); // none while being destroyed
    // Kept because it decides both the final status and which event the delegate gets.
    const int old = m_status;
    closeTransport();
    // Reader and writer stay for whoever still holds them, closed: a connection is used once.
    m_used = true;
    m_reader->m_open = false;
    m_writer->m_open = false;
    m_reader->m_didClose = true;
    m_writer->m_didClose = true;
    // Blocks not yet sent are dropped, so queuedByteCount is 0 from now on.
    m_writer->m_queue.clear();
    m_writer->m_current.reset();
    m_writer->m_currentPos = 0;
    m_writer->m_isWriting = false;
    m_writer->m_pendingSpace = false;
    if (old == kQXTcpDisconnected || old == kQXTcpClosed) return;
    // Closed if we asked for it, disconnected if it failed or the peer left. It is set before the
    // delegate is called, so a close from within the callback finds nothing to do.
    m_status = old == kQXTcpClosing ? kQXTcpClosed : kQXTcpDisconnected;
    auto delegate = m_delegate.lock();
    if (!delegate) return;
    // A connection that did not get as far as open reports a failure, with an empty error if it
    // was simply closed while opening.
    if (old == kQXTcpOpening)
        delegate->connectionDidFailToOpen(*this, m_error);
    else
        delegate->connectionDidClose(*this);
}
