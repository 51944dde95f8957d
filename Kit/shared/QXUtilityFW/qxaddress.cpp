/*
 * Models IPv4 addresses, optionally named by a host, and turns host names into addresses on the
 * current run loop. The numeric form is a 32-bit word in network byte order, with 0 standing for
 * unknown, and is converted to and from text, sockaddr, raw socket-address bytes and JSON. A host
 * address starts a lookup object and listens to it as a weakly held delegate; answer, error,
 * timeout and cancellation each end the lookup by dropping its timer and host. The lookup object
 * also has a blocking form that turns the run loop itself.
 */
#include "Kit/shared/QXUtilityFW/qxaddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/clock.h"

namespace {

// One number of a dotted quad: white space, an optional sign, digits.
bool scanNumber(const std::string& text, std::size_t& at, long& value) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    std::size_t start = at;
    value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        // Growth stops once the value reaches 100,000, so it stays at or below 999,999 and cannot
        // overflow however many digits follow. They are still consumed, and the caller rejects the
        // number as being above 255.
        if (value < 100000)
            value = value * 10 + (text[at] - '0');
        ++at;
    }
    // A sign or white space without a digit is no number.
    if (at == start)
        return false;
    if (negative)
        value = -value;
    return true;
}

// Reads the word byte by byte in memory order, which is the order of the quad because the word is
// in network order; no swap is needed on either kind of machine.
std::string dotted(std::uint32_t ipv4) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&ipv4);
    return QXFormat("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Compares by Unicode case folding, not by ASCII lowering: "STRASSE" and "Straße" are equal.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

// Uses the same folding as the comparison above, so names that compare equal also give equal keys
// for hashing.
std::string lowerCase(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// QXIPAddress

std::uint32_t QXIPAddress::IPv4FromDottedQuadString(const std::string& text) {
    if (text.empty())
        return 0;
    std::size_t at = 0;
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // White space is allowed before a dot here and before a number in the scanner, so "1 .
            // 2.3.4" is accepted.
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
                ++at;
            if (at >= text.size() || text[at] != '.')
                return 0;
            ++at;
        }
        long value = 0;
        if (!scanNumber(text, at, value) || value < 0 || value > 255)
            return 0;
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size())
        return 0;
    std::uint32_t ipv4;
    // Copying the bytes in reading order gives network byte order whatever the machine's own order
    // is.
    std::memcpy(&ipv4, bytes, 4);
    return ipv4;
}

std::shared_ptr<QXIPAddress> QXIPAddress::addressWithHostnamePort(const std::string& hostName, std::uint16_t port) {
    std::uint32_t ipv4 = IPv4FromDottedQuadString(hostName);
    // Text that is not a usable quad is taken as a host name, to be resolved later; an empty name
    // yields null.
    if (ipv4 != 0)
        return std::make_shared<QXIPAddress>(ipv4, port);
    return QXHostAddress::initWithHostNamePort(hostName, port);
}

std::shared_ptr<QXIPAddress> QXIPAddress::initWithSockAddr(const sockaddr* address) {
    if (!address || address->sa_family != AF_INET)
        return nullptr;
    sockaddr_in in;
    // Copied instead of cast, which avoids alignment trouble. Only the family has been checked, so
    // the caller must supply a full sockaddr_in.
    std::memcpy(&in, address, sizeof in);
    return std::make_shared<QXIPAddress>(in.sin_addr.s_addr, ntohs(in.sin_port));
}

std::shared_ptr<QXIPAddress> QXIPAddress::initWithSockAddrPort(const sockaddr* address, std::uint16_t port) {
    auto result = initWithSockAddr(address);
    if (result)
        result->m_port = port;
    return result;
}

std::shared_ptr<QXIPAddress> QXIPAddress::initWithData(const platform::SocketAddressBytes& data) {
    // The layout is length, family, two port bytes with the high one first, then four address
    // bytes. Port bytes 0x1F and 0x90 give 8080.
    if (data.size() < platform::kSocketAddressLengthIPv4 || data[1] != platform::kSocketAddressFamilyIPv4)
        return nullptr;
    std::uint32_t ipv4;
    std::memcpy(&ipv4, data.data() + 4, 4);
    return std::make_shared<QXIPAddress>(ipv4, static_cast<std::uint16_t>(data[2] << 8 | data[3]));
}

std::shared_ptr<QXIPAddress> QXIPAddress::localAddressWithPort(std::uint16_t port) {
    std::vector<platform::InterfaceAddress> interfaces;
    if (platform::interfaceAddresses(interfaces)) {
        for (const auto& entry : interfaces) {
            // Takes the first interface that is up, is not loopback and has an IPv4 address;
            // entries of another family come back null from the conversion and are passed over.
            if (!(entry.flags & IFF_UP) || (entry.flags & IFF_LOOPBACK))
                continue;
            auto address = initWithData(entry.address);
            if (address)
                return std::make_shared<QXIPAddress>(address->ipv4(), port);
        }
    }
    // With no suitable interface the result is the zero address, not null, so callers still
    // receive the port.
    return std::make_shared<QXIPAddress>(0, port);
}

std::shared_ptr<QXIPAddress> QXIPAddress::addressOfSocket(int socket) {
    // Large enough for an address of whatever family the socket has; a peer that is not IPv4 then
    // gives null.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return nullptr;
    return initWithSockAddr(reinterpret_cast<const sockaddr*>(&storage));
}

std::optional<std::string> QXIPAddress::ipv4name() const {
    if (m_ipv4 == 0)
        return std::nullopt;
    return dotted(m_ipv4);
}

std::string QXIPAddress::description() const {
    std::string text = hostname().value_or("0.0.0.0");
    if (m_port)
        text += QXFormat(":%hu", m_port);
    return text;
}

platform::SocketAddressBytes QXIPAddress::asData() const {
    platform::SocketAddressBytes data(platform::kSocketAddressLengthIPv4, 0);
    data[0] = platform::kSocketAddressLengthIPv4;
    data[1] = platform::kSocketAddressFamilyIPv4;
    // The high byte goes first, mirroring the reader above: 8080 is written as 0x1F, 0x90.
    data[2] = static_cast<std::uint8_t>(m_port >> 8);
    data[3] = static_cast<std::uint8_t>(m_port);
    std::memcpy(data.data() + 4, &m_ipv4, 4);
    return data;
}

void QXIPAddress::asSockaddr(sockaddr_in* address) const {
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(m_port);
    address->sin_addr.s_addr = m_ipv4;
}

bool QXIPAddress::isPrivate() const {
    std::uint32_t host = ntohl(m_ipv4);
    static const struct {
        std::uint32_t network, mask;
    } ranges[] = {
        {0x00000000, 0xFF000000}, {0x0A000000, 0xFF000000}, {0x7F000000, 0xFF000000},
        {0xA9FE0000, 0xFFFF0000}, {0xAC100000, 0xFFF00000}, {0xC0A80000, 0xFFFF0000},
    };
    for (const auto& range : ranges)
        if ((host & range.mask) == range.network)
            return true;
    return false;
}

void QXIPAddress::encodeWithCoder(nlohmann::json& archive) const {
    archive["ipv4"] = m_ipv4;
    archive["port"] = m_port;
}

std::shared_ptr<QXIPAddress> QXIPAddress::initWithCoder(const nlohmann::json& archive) {
    if (!archive.is_object())
        return nullptr;
    auto ipv4 = archive.value("ipv4", 0u);
    auto port = static_cast<std::uint16_t>(archive.value("port", 0u));
    // A string under "host", written only by the host class, decides which class is rebuilt.
    if (archive.contains("host") && archive["host"].is_string())
        return QXHostAddress::initWithHostNamePort(archive["host"].get<std::string>(), port);
    return std::make_shared<QXIPAddress>(ipv4, port);
}

// ---------------------------------------------------------------------------------------------------------------
// QXHostAddress

std::shared_ptr<QXHostAddress> QXHostAddress::initWithHostNamePort(const std::string& hostName, std::uint16_t port) {
    if (hostName.empty())
        return nullptr;
    return std::make_shared<QXHostAddress>(hostName, port);
}

std::shared_ptr<QXHostAddress> QXHostAddress::initWithHostNameSockaddrPort(const std::string& hostName,
                                                                           const sockaddr* address,
                                                                           std::uint16_t port) {
    if (hostName.empty())
        return nullptr;
    // The socket address is optional here: if it is null or not IPv4, the result simply carries
    // the name and port.
    auto base = QXIPAddress::initWithSockAddrPort(address, port);
    auto result = std::make_shared<QXHostAddress>(hostName, port);
    if (base)
        result->m_ipv4 = base->ipv4();
    return result;
}

// The lookup refers to this object only weakly, but its run-loop client keeps the lookup itself
// alive, so it must be cancelled here or it would run on.
QXHostAddress::~QXHostAddress() {
    if (m_resolver)
        m_resolver->cancelLookup();
}

bool QXHostAddress::isSameHost(const QXIPAddress& other) const {
    // An address without a name is never the same host, even if its number matches.
    auto* host = dynamic_cast<const QXHostAddress*>(&other);
    return host && sameIgnoringCase(m_hostName, host->m_hostName);
}

// Folding the name first keeps the hash in step with the comparison that ignores case.
std::size_t QXHostAddress::hash() const { return std::hash<std::string>()(lowerCase(m_hostName)) ^ m_port; }

std::string QXHostAddress::description() const {
    std::string text = m_hostName;
    if (auto name = ipv4name())
        text += "(" + *name + ")";
    if (m_port)
        text += QXFormat(":%hu", m_port);
    return text;
}

void QXHostAddress::resolveWithTimeoutInSecondsDelegate(double timeout, std::weak_ptr<QXHostAddressDelegate> delegate) {
    m_delegate = std::move(delegate);
    m_resolver = QXGetHostByNameAsync::create();
    // Needs this object to be owned by a shared pointer already. The lookup stores the delegate as
    // a weak pointer, so the two do not keep each other alive.
    auto self = std::static_pointer_cast<QXHostAddress>(shared_from_this());
    m_resolver->resolveHostNameTimeoutInSecondsDelegate(m_hostName, timeout,
                                                        std::static_pointer_cast<QXGetHostByNameAsyncDelegate>(self));
}

void QXHostAddress::hostNameAsyncDidResolve(QXGetHostByNameAsync& resolver) {
    m_ipv4 = resolver.ipv4();
    auto keep = shared_from_this(); // the delegate may let go of this address
    auto delegate = m_delegate.lock();
    // Both members are cleared before the delegate is called, so the delegate may start a new
    // lookup from inside the call without having it wiped afterwards.
    m_resolver.reset();
    m_delegate.reset();
    if (delegate)
        delegate->hostAddressDidResolveIpv4(*this, m_ipv4);
}

void QXHostAddress::hostNameAsyncDidNotResolve(QXGetHostByNameAsync&) {
    // Holds this object for the same reason as in the success path: the call below may drop its
    // last owner.
    auto keep = shared_from_this();
    auto delegate = m_delegate.lock();
    m_resolver.reset();
    m_delegate.reset();
    if (delegate)
        delegate->hostAddressDidNotResolve(*this);
}

void QXHostAddress::encodeWithCoder(nlohmann::json& archive) const {
    QXIPAddress::encodeWithCoder(archive);
    archive["host"] = m_hostName;
}

// ---------------------------------------------------------------------------------------------------------------
// QXRecentAddress

bool QXRecentAddress::noteSuccess() {
    // The count stops at the maximum, but the time of the last success is still refreshed.
    if (m_successes < kMaximumSuccesses)
        ++m_successes;
    m_lastSuccess = platform::Clock::currentTime();
    return true;
}

bool QXRecentAddress::noteSeen() {
    double now = platform::Clock::currentTime();
    // The time is moved forward on each sighting, so the interval is measured from the previous
    // sighting or success: sightings in quick succession keep returning false.
    bool longAgo = now - m_lastSuccess >= kSeenInterval;
    m_lastSuccess = now;
    return longAgo;
}

void QXRecentAddress::encodeWithCoder(nlohmann::json& archive) const {
    QXIPAddress::encodeWithCoder(archive);
    archive["last"] = m_lastSuccess;
    archive["succ"] = m_successes;
}

// ---------------------------------------------------------------------------------------------------------------
// QXGetHostByNameAsync

QXGetHostByNameAsync::~QXGetHostByNameAsync() {
    // The timer goes first, so it cannot fire for an object that is being torn down.
    stopTimer();
    if (m_host) {
        m_host->cancelInfoResolution(platform::HostResolver::InfoType::Addresses);
        m_host->setClient({});
    }
}

void QXGetHostByNameAsync::stopTimer() {
    if (m_timer) {
        m_timer->invalidate();
        m_timer.reset();
    }
}

void QXGetHostByNameAsync::cancelLookup() {
    stopTimer();
    m_delegate.reset();
    if (m_host) {
        m_host->cancelInfoResolution(platform::HostResolver::InfoType::Addresses);
        // The client holds a shared pointer to this object; clearing it breaks the cycle between
        // lookup, host and client.
        m_host->setClient({});
        m_host->unscheduleFromRunLoop(platform::RunLoop::current());
        m_host.reset();
    }
}

// Brings the object back to its initial state and ends a lookup still in progress, so one object
// can serve several lookups in turn.
void QXGetHostByNameAsync::reset() {
    m_hostName.clear();
    m_ipv4 = 0;
    m_hostAddress.reset();
    m_addresses.clear();
    m_haveAddresses = false;
    m_delegate.reset();
    m_operation.reset();
    m_timeout = kDefaultTimeout;
    cancelLookup();
}

std::optional<std::string> QXGetHostByNameAsync::dottedQuadIPAddress() const {
    if (m_ipv4 == 0)
        return std::nullopt;
    return dotted(m_ipv4);
}

bool QXGetHostByNameAsync::startLookup() {
    m_host = platform::HostResolver::createWithName(m_hostName);
    if (!m_host) {
        QXLog(0, "Failure to create host with CFHostCreateWithName() for %s", m_hostName.c_str());
        return false;
    }
    // The client keeps the resolver alive until its answer has been handled.
    auto self = shared_from_this();
    m_host->setClient([self](platform::HostResolver& host, platform::HostResolver::InfoType type,
                             const platform::Error* error) {
        // An answer of another kind without an error is ignored, and the lookup goes on until the
        // addresses or the timeout arrive.
        if (type != platform::HostResolver::InfoType::Addresses && !error) {
            QXLog(0, "Unsupported CFHostInfoType (%i)", static_cast<int>(type));
            return;
        }
        self->callback(host, error);
    });
    m_host->scheduleWithRunLoop(platform::RunLoop::current());
    if (!m_host->startInfoResolution(platform::HostResolver::InfoType::Addresses)) {
        // The client has been set by now, so a failed start must undo it or the object would keep
        // itself alive.
        cleanup();
        return false;
    }
    return true;
}

void QXGetHostByNameAsync::callback(platform::HostResolver& host, const platform::Error* error) {
    // Clearing the client further down releases the reference that kept this object alive, so one
    // is held here until the method returns.
    auto keep = shared_from_this();
    if (error) {
        QXLog(0, "Unable to get address for %s", m_hostName.c_str());
        // In the blocking form there is no delegate; its loop finds out from the members instead.
        if (m_delegate.lock())
            didNotResolve();
    } else {
        m_addresses = host.addresses().value_or(std::vector<platform::SocketAddressBytes>());
        m_haveAddresses = true;
        if (m_delegate.lock())
            didResolve();
    }
    // After a failure reported to a delegate the host is already gone and this does nothing;
    // otherwise it is what ends the lookup.
    cleanup();
}

void QXGetHostByNameAsync::didResolve() {
    stopTimer();
    // Only the first address is used. With an empty list the delegate is still told of success,
    // with the address left at 0 by the reset.
    if (!m_addresses.empty()) {
        m_hostAddress = QXSocketAdditions::socketHost(m_addresses.front());
        m_ipv4 = QXSocketAdditions::ipv4(m_addresses.front());
    }
    if (auto delegate = m_delegate.lock())
        delegate->hostNameAsyncDidResolve(*this);
}

void QXGetHostByNameAsync::didNotResolve() {
    stopTimer();
    // Fetched before the cancellation, which clears the member and would leave nobody to tell.
    auto delegate = m_delegate.lock();
    cancelLookup();
    if (delegate)
        delegate->hostNameAsyncDidNotResolve(*this);
}

void QXGetHostByNameAsync::timeoutReached() {
    // Cancelling drops the client's reference, and the delegate may drop its own, so the object is
    // held for the length of the call.
    auto keep = shared_from_this();
    didNotResolve();
}

void QXGetHostByNameAsync::cleanup() {
    stopTimer();
    if (m_host) {
        m_host->unscheduleFromRunLoop(platform::RunLoop::current());
        m_host->setClient({});
        m_host.reset();
    }
}

void QXGetHostByNameAsync::resolveHostNameTimeoutInSecondsDelegate(
    const std::string& hostName, double timeout, std::weak_ptr<QXGetHostByNameAsyncDelegate> delegate) {
    // Must come before the assignments, since it clears the name, timeout and delegate.
    reset();
    m_hostName = hostName;
    m_timeout = timeout;
    m_delegate = std::move(delegate);
    if (startLookup()) {
        // The timer holds only a weak reference, so a pending timeout does not prolong the life of
        // a finished lookup.
        std::weak_ptr<QXGetHostByNameAsync> weakSelf = weak_from_this();
        m_timer = platform::Timer::scheduledTimerWithTimeInterval(m_timeout, false, [weakSelf](platform::Timer&) {
            if (auto self = weakSelf.lock())
                self->timeoutReached();
        });
    } else if (auto target = m_delegate.lock()) {
        target->hostNameAsyncDidNotResolve(*this);
    }
}

bool QXGetHostByNameAsync::resolveHostNameTimeoutInSecondsOperation(const std::string& hostName, double timeout,
                                                                    std::shared_ptr<platform::Operation> operation) {
    reset();
    m_hostName = hostName;
    m_timeout = timeout;
    m_operation = std::move(operation);
    // The result is not needed: a failed start leaves no host, and the loop below returns false on
    // that.
    startLookup();
    const double start = platform::Clock::currentTime();
    auto loop = platform::RunLoop::current();
    bool cancelled = false;
    for (;;) {
        if (m_operation && m_operation->isCancelled()) {
            cancelLookup();
            cancelled = true;
            break;
        }
        // Tested before the result, so an answer that comes in after the timeout has passed is not
        // accepted.
        if (platform::Clock::currentTime() - start > m_timeout) {
            cancelLookup();
            return false;
        }
        // Must be tested before the host: a successful answer also drops the host, and the other
        // order would report it as a failure.
        if (m_haveAddresses)
            break;
        if (!m_host)
            return false; // the lookup failed or never started
        // Turns the run loop for at most an eighth of a second, which lets the answer be delivered
        // and bounds the delay before a cancellation is noticed.
        loop->runUntilDate(platform::Clock::currentTime() + 0.125);
    }
    if (!m_haveAddresses || cancelled)
        return false;
    if (!m_addresses.empty())
        m_hostAddress = QXSocketAdditions::socketHost(m_addresses.front());
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Socket-address readers and streams

std::uint16_t QXSocketAdditions::socketPort(const platform::SocketAddressBytes& data) {
    if (data.size() < 4)
        return 0;
    if (data[1] != platform::kSocketAddressFamilyIPv4 && data[1] != platform::kSocketAddressFamilyIPv6)
        return 0;
    // Both families keep the port in bytes 2 and 3, high byte first, so one expression serves for
    // either.
    return static_cast<std::uint16_t>(data[2] << 8 | data[3]);
}

std::optional<std::string> QXSocketAdditions::socketHost(const platform::SocketAddressBytes& data) {
    // In the IPv6 layout the 16 address bytes start at offset 8, after length, family, port and
    // flow information, hence at least 24 bytes.
    if (data.size() >= 24 && data[1] == platform::kSocketAddressFamilyIPv6) {
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, data.data() + 8, text, sizeof text))
            return std::string(text);
        return std::nullopt;
    }
    if (data.size() >= 8 && data[1] == platform::kSocketAddressFamilyIPv4)
        return QXFormat("%u.%u.%u.%u", data[4], data[5], data[6], data[7]);
    return std::nullopt;
}

std::uint32_t QXSocketAdditions::ipv4(const platform::SocketAddressBytes& data) {
    std::uint32_t value = 0;
    if (data.size() >= 8)
        std::memcpy(&value, data.data() + 4, 4);
    return value;
}

void getStreamsToHostNamedPortInputStreamOutputStream(const std::string& hostName, long port, int* inputStream,
                                                      int* outputStream) {
    // On invalid input, as on a failure further down, the outputs are left untouched, so the
    // caller should set them to a recognisable value beforehand.
    if (hostName.empty() || port <= 0 || port >= 65536 || !inputStream || !outputStream)
        return;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* results = nullptr;
    if (getaddrinfo(hostName.c_str(), std::to_string(port).c_str(), &hints, &results) != 0)
        return;
    // Tries the resolved addresses, IPv4 or IPv6, in the order given and stops at the first that
    // connects.
    for (addrinfo* entry = results; entry; entry = entry->ai_next) {
        int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
            // The second descriptor refers to the same connection, so each stream can be closed on
            // its own. If duplicating fails, the socket is closed and the next address is tried.
            int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (second >= 0) {
                *inputStream = fd;
                *outputStream = second;
                // Leaves before the close below, because both descriptors now belong to the
                // caller.
                break;
            }
        }
        ::close(fd);
    }
    freeaddrinfo(results);
}
