#include "tools/contentservice/contentservice.h"

#include <limits>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <httplib.h>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/lumora/testsupport/contentkeys.h"
#include "tools/contentservice/browserpages.h"
#include "tools/contentservice/gazetteer.h"
#include "tools/contentservice/helppages.h"
#include "tools/contentservice/maptiles.h"
#include "tools/contentservice/sharepage.h"
#include "tools/contentservice/servicedatabase.h"

namespace lumora::contentservice {

using json = nlohmann::json;
using namespace lumora::tools;

namespace {

constexpr int kPasswordIterations = 20000;

const char* typeName(int type) {
    switch (type) {
    case 1: return "image";
    case 2: return "video";
    case 4: return "model";
    case 6: return "animation";
    case 7: return "application";
    case 8: return "modellgf";
    case 10: return "web";
    case 11: return "empty";
    case 12: return "audio";
    case 13: return "script";
    default: return "";
    }
}

int typeFromName(const std::string& name) {
    for (int t : {1, 2, 4, 6, 7, 8, 10, 11, 12, 13})
        if (name == typeName(t))
            return t;
    return 0;
}

// Equal texts, in time that does not depend on where they differ or on their lengths.
bool constantTimeEquals(const std::string& a, const std::string& b) {
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::vector<uint8_t> passwordHash(const std::string& password, const std::vector<uint8_t>& salt) {
    std::vector<uint8_t> key(32);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

bool fromBase64(const std::string& text, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad || (v[k] = value(c)) < 0) {
                return false;
            }
        }
        const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 255));
        if (pad < 1) out.push_back(static_cast<char>(n & 255));
    }
    return true;
}

std::string newRevision(const std::string& previous) {
    int generation = 0;
    if (!previous.empty())
        generation = std::atoi(previous.c_str());
    return std::to_string(generation + 1) + "-" + randomHex(8);
}

bool validUsername(const std::string& name) {
    static const std::regex pattern("[A-Za-z0-9._-]{1,30}");
    return std::regex_match(name, pattern);
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Service error: status and the OAuth-style body the client reads ("error_description").
struct ServiceError {
    int status;
    std::string error;
    std::string description;
};

[[noreturn]] void fail(int status, const std::string& error, const std::string& description) {
    throw ServiceError{status, error, description};
}

// Characters of UTF-8 text (continuation bytes not counted).
size_t characterCount(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// The largest request body read (an overlay's video, a trigger's picture).
constexpr size_t kPayloadLimit = 64u << 20;

// Fields whose values are secrets: masked in the request log.
bool isSecretField(const std::string& name) {
    static const std::set<std::string> secrets = {"password",     "oldPassword", "newPassword", "refresh_token",
                                                  "access_token", "sourceToken", "client_secret"};
    return secrets.count(name) != 0;
}

size_t loggedBytes(const LoggedRequest& log) {
    size_t bytes = log.body.size() + log.path.size();
    for (const auto& [key, value] : log.fields)
        bytes += key.size() + value.size();
    for (const auto& [key, value] : log.headers)
        bytes += key.size() + value.size();
    for (const auto& file : log.files)
        bytes += file.content.size() + file.name.size() + file.filename.size();
    return bytes;
}

// Set on a connection's thread while a request is answered whose reply goes out before its body was read: the bytes
// of body the connection must skip before another request can follow, or -1 (a body of unknown length) to close it.
thread_local long long t_unreadBody = 0;

// Splash and event uploads: a client without a token sends them without one; a token, when sent, must be valid.
bool isTokenOptionalPhoneCommand(const std::string& path) {
    return path == "/phone/getSplashInfo" || path == "/phone/getSplash" || path == "/phone/saveUsageEvents" ||
           path == "/phone/saveErrorEvents";
}

// Where the phone server answers without a signed-in user.
bool isAnonymousPhoneCommand(const std::string& path) {
    return path == "/phone/help" || path == "/user/register" || isTokenOptionalPhoneCommand(path);
}

// Where a trigger or nimbo stands; one that went up without a place has none (its columns stay NULL).
struct Place {
    double latitude = 0, longitude = 0;
};

Statement& bindPlace(Statement& statement, int index, const std::optional<Place>& place) {
    if (place)
        return statement.bind(index, place->latitude).bind(index + 1, place->longitude);
    return statement.bindNull(index).bindNull(index + 1);
}

} // namespace

std::string maskedSecret(const std::string& secret) { return "masked:" + sha256Hex(secret).substr(0, 16); }

// The media server's base URL and the keys of its download links: a link to an overlay's data carries the key, so
// that only those the overlay was listed to can fetch it (a web view loads it without the user's token).
struct MediaLinks {
    std::string base;
    std::function<std::string(const std::string&)> key;
    std::string url(const std::string& path, const std::string& overlayId) const {
        return base + path + (path.rfind("/augdata/", 0) == 0 ? "?key=" + key(overlayId) : std::string());
    }
};

MediaLinks ContentService::mediaLinks() const {
    return {baseURL("media"), [this](const std::string& id) { return downloadKey(id); }};
}

std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return {};
}

std::string LoggedRequest::field(const std::string& name) const {
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return {};
}

std::vector<std::string> LoggedRequest::fieldValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& f : fields)
        if (f.first == name)
            values.push_back(f.second);
    return values;
}

bool LoggedRequest::hasField(const std::string& name) const {
    for (const auto& f : fields)
        if (f.first == name)
            return true;
    return false;
}

struct ContentService::Context {
    const httplib::Request& request;
    httplib::Response& response;
    LoggedRequest log;
    std::string server; // phone, oauth, matching, media
    std::string userId;

    std::string field(const std::string& name) const { return log.field(name); }
    bool has(const std::string& name) const { return log.hasField(name); }
    std::string required(const std::string& name) const {
        if (!log.hasField(name) || log.field(name).empty())
            fail(400, "invalid_request", "Missing field \"" + name + "\"");
        return log.field(name);
    }
    const LoggedFile* file(const std::string& name) const {
        for (const auto& f : log.files)
            if (f.name == name)
                return &f;
        return nullptr;
    }
    int integer(const std::string& name, int fallback) const {
        const std::string text = field(name);
        if (text.empty())
            return fallback;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (*end != '\0')
            fail(400, "invalid_request", "Field \"" + name + "\" is not a number");
        // A value an int cannot hold is refused rather than wrapped (4294967297 is not 1).
        if (errno == ERANGE || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            fail(400, "invalid_request", "Field \"" + name + "\" is out of range");
        return static_cast<int>(value);
    }
    bool number(const std::string& name, double& out) const {
        const std::string text = field(name);
        if (text.empty())
            return false;
        char* end = nullptr;
        out = std::strtod(text.c_str(), &end);
        if (*end != '\0' || !std::isfinite(out))
            fail(400, "invalid_request", "Field \"" + name + "\" is not a number");
        return true;
    }
    // The place a request carries: both coordinates, or none.
    std::optional<Place> place() const {
        Place at;
        const bool hasLatitude = number("latitude", at.latitude), hasLongitude = number("longitude", at.longitude);
        return hasLatitude && hasLongitude ? std::optional<Place>(at) : std::nullopt;
    }
    void reply(int status, const json& body) {
        response.status = status;
        response.set_content(body.dump(), "application/json");
    }
    void replyBytes(const std::vector<uint8_t>& bytes, const std::string& type) {
        response.status = 200;
        response.set_content(std::string(bytes.begin(), bytes.end()), type);
    }
};

// ---------------------------------------------------------------------------
// The HTTPS server. The HTTP library parses requests and calls the handlers;
// the connections are ours: TLS, and each request's head (its request line
// and header block) read in full, up to kRequestHeadLimit, before the library
// sees it. A larger head is answered 431 and the connection closed, so that
// no request holds more than that in headers. The same request loop answers
// a request given as bytes, without a socket.

namespace {

// A connection's bytes as the library reads them: first what was read ahead
// with a request's head, then more from the source.
class ReadAheadStream : public httplib::Stream {
public:
    // More bytes from the source: > 0 read, 0 at its end, < 0 on an error or a time-out.
    virtual ssize_t pull(char* data, size_t size) = 0;
    // Everything to the peer, or false.
    bool writeAll(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = write(data, size);
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }
    bool hasAhead() const { return m_offset < m_ahead.size(); }
    std::string takeAhead() {
        std::string rest = m_ahead.substr(m_offset);
        m_ahead.clear();
        m_offset = 0;
        return rest;
    }
    void putAhead(std::string bytes) {
        m_ahead = std::move(bytes);
        m_offset = 0;
    }
    ssize_t read(char* data, size_t size) override {
        if (hasAhead()) {
            const size_t n = std::min(size, m_ahead.size() - m_offset);
            std::memcpy(data, m_ahead.data() + m_offset, n);
            m_offset += n;
            return ssize_t(n);
        }
        return pull(data, size);
    }

private:
    std::string m_ahead;
    size_t m_offset = 0;
};

class TLSStream : public ReadAheadStream {
public:
    TLSStream(SSL* ssl, int socket, int readTimeoutMs, int writeTimeoutMs)
        : m_ssl(ssl), m_socket(socket), m_readTimeout(readTimeoutMs), m_writeTimeout(writeTimeoutMs) {}

    bool waitReadable(int milliseconds) const {
        if (hasAhead() || SSL_pending(m_ssl) > 0)
            return true;
        pollfd entry{m_socket, POLLIN, 0};
        int n;
        while ((n = ::poll(&entry, 1, milliseconds)) < 0 && errno == EINTR) {
        }
        return n > 0;
    }
    bool is_readable() const override { return waitReadable(m_readTimeout); }
    bool is_writable() const override {
        pollfd entry{m_socket, POLLOUT, 0};
        int n;
        while ((n = ::poll(&entry, 1, m_writeTimeout)) < 0 && errno == EINTR) {
        }
        return n > 0 && !(entry.revents & (POLLERR | POLLHUP));
    }
    ssize_t pull(char* data, size_t size) override {
        if (!waitReadable(m_readTimeout))
            return -1;
        const int n = SSL_read(m_ssl, data, int(std::min<size_t>(size, 1 << 30)));
        if (n > 0)
            return n;
        return SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t write(const char* data, size_t size) override {
        if (!is_writable())
            return -1;
        const int n = SSL_write(m_ssl, data, int(std::min<size_t>(size, 1 << 30)));
        return n > 0 ? n : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return m_socket; }

private:
    void address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        auto* generic = reinterpret_cast<sockaddr*>(&storage);
        if ((remote ? ::getpeername(m_socket, generic, &length) : ::getsockname(m_socket, generic, &length)) != 0)
            return;
        char text[INET6_ADDRSTRLEN] = {};
        if (storage.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (storage.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    SSL* m_ssl;
    int m_socket;
    int m_readTimeout, m_writeTimeout;
};

// A request given as bytes; the reply is collected (up to a bound).
class MemoryStream : public ReadAheadStream {
public:
    explicit MemoryStream(const std::string& input) : m_input(input) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t pull(char* data, size_t size) override {
        const size_t n = std::min(size, m_input.size() - m_position);
        std::memcpy(data, m_input.data() + m_position, n);
        m_position += n;
        return ssize_t(n);
    }
    ssize_t write(const char* data, size_t size) override {
        if (output.size() + size > (256u << 20))
            return -1;
        output.append(data, size);
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string output;

private:
    const std::string& m_input;
    size_t m_position = 0;
};

enum class Head { Complete, TooLarge, Ended };

// Reads from the stream until `buffer` holds a whole request head (up to and with its blank line) of at most
// kRequestHeadLimit bytes. What follows the head may already be in the buffer too.
Head readHead(ReadAheadStream& stream, std::string& buffer) {
    size_t searched = 0;
    for (;;) {
        const size_t end = buffer.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0);
        if (end != std::string::npos)
            return end + 4 <= kRequestHeadLimit ? Head::Complete : Head::TooLarge;
        if (buffer.size() > kRequestHeadLimit)
            return Head::TooLarge;
        searched = buffer.size();
        char chunk[16384];
        const ssize_t n = stream.pull(chunk, std::min(sizeof chunk, kRequestHeadLimit + 1 - buffer.size()));
        if (n <= 0)
            return Head::Ended;
        buffer.append(chunk, size_t(n));
    }
}

std::string tooLargeReply() {
    const std::string body = json{{"error", "header_too_large"},
                                  {"error_description", "The request's header block is larger than " +
                                                            std::to_string(kRequestHeadLimit / 1024) + " KiB"}}
                                 .dump();
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Skips `size` bytes of a body the reply did not need.
bool skipBody(ReadAheadStream& stream, size_t size) {
    char chunk[16384];
    while (size > 0) {
        const ssize_t n = stream.read(chunk, std::min(size, sizeof chunk));
        if (n <= 0)
            return false;
        size -= size_t(n);
    }
    return true;
}

} // namespace

class ServiceServer : public httplib::Server {
public:
    explicit ServiceServer(const platform::testing::TestCredential& credential) {
        m_context = SSL_CTX_new(TLS_server_method());
        if (!m_context)
            return;
        SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
        SSL_CTX_set_options(m_context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
        if (SSL_CTX_use_certificate(m_context, credential.certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(m_context, credential.key.get()) != 1 || SSL_CTX_check_private_key(m_context) != 1) {
            SSL_CTX_free(m_context);
            m_context = nullptr;
        }
    }
    ~ServiceServer() override {
        if (m_context)
            SSL_CTX_free(m_context);
    }
    bool is_valid() const override { return m_context != nullptr; }

    // Answers requests from the stream until it ends, a reply closes it or `count` requests are answered; `wait`
    // waits for the next request of a kept-alive connection. False when the peer may still be sending what was
    // refused (a head too large, a body too long to skip).
    bool serve(ReadAheadStream& stream, size_t count, const std::function<bool()>& wait) {
        bool first = true;
        while (count > 0 && svr_sock_ != INVALID_SOCKET) {
            if (!first && !wait())
                return true;
            first = false;
            std::string buffer = stream.takeAhead();
            switch (readHead(stream, buffer)) {
            case Head::Ended:
                return true;
            case Head::TooLarge: {
                const std::string reply = tooLargeReply();
                stream.writeAll(reply.data(), reply.size());
                return false;
            }
            case Head::Complete:
                break;
            }
            stream.putAhead(std::move(buffer));
            t_unreadBody = 0;
            bool closed = false;
            --count;
            const bool answered = process_request(stream, count == 0, closed, nullptr);
            const long long unread = std::exchange(t_unreadBody, 0);
            // A body the reply left unread is skipped even when the connection closes after it, so that the peer,
            // still sending it, reads the reply instead of a reset; one too long to skip ends the connection.
            if (unread < 0)
                return false;
            if (!answered || (unread > 0 && !skipBody(stream, size_t(unread))) || closed)
                return true;
        }
        return true;
    }

    void serveBytes(MemoryStream& stream) {
        // A stopped server's socket is invalid; the loop needs one that is not.
        const socket_t saved = svr_sock_;
        if (saved == INVALID_SOCKET)
            svr_sock_ = 0;
        serve(stream, 1, [] { return false; });
        if (saved == INVALID_SOCKET)
            svr_sock_ = INVALID_SOCKET;
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        const int readTimeout = int(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
        const int writeTimeout = int(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
        timeval receive{read_timeout_sec_, suseconds_t(read_timeout_usec_)};
        timeval send{write_timeout_sec_, suseconds_t(write_timeout_usec_)};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
        SSL* ssl = SSL_new(m_context);
        bool refused = false;
        if (ssl && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1) {
            TLSStream stream(ssl, sock, readTimeout, writeTimeout);
            const int keepAlive = int(keep_alive_timeout_sec_ * 1000);
            refused = !serve(stream, keep_alive_max_count_, [&] {
                // Waits in slices, so that stopping the server need not wait out a kept-alive connection.
                for (int waited = 0; waited < keepAlive; waited += 50) {
                    if (svr_sock_ == INVALID_SOCKET)
                        return false;
                    if (stream.waitReadable(std::min(50, keepAlive - waited)))
                        return true;
                }
                return false;
            });
            SSL_shutdown(ssl);
        }
        if (ssl)
            SSL_free(ssl);
        ERR_clear_error();
        if (refused) {
            // The peer may still be sending what was refused: what it sends is read and dropped for a moment, so
            // that closing does not reset the connection before the reply reaches it.
            ::shutdown(sock, SHUT_WR);
            char sink[16384];
            for (int i = 0; i < 20; ++i) {
                pollfd entry{sock, POLLIN, 0};
                if (::poll(&entry, 1, 50) <= 0 || ::recv(sock, sink, sizeof sink, 0) <= 0)
                    break;
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    SSL_CTX* m_context = nullptr;
};

ContentService::ContentService(const platform::testing::TestCredential& serverCredential, ServiceOptions options)
    : m_credential(serverCredential), m_options(std::move(options)),
      m_db(std::make_unique<ServiceDatabase>(m_options.databasePath)),
      m_seeder(std::make_unique<Seeder>(
          m_options.contentSigningKeyPem.empty()
              ? nullptr
              : orvanta::lumora::testsupport::SigningKey::fromPrivateKeyPem(m_options.contentSigningKeyPem))) {
    if (m_options.clientPassword.empty())
        m_options.clientPassword = randomHex(16);
    m_downloadSecret = m_options.downloadSecret.empty() ? randomHex(32) : m_options.downloadSecret;
    createSchema(*m_db);
}

std::string ContentService::downloadKey(const std::string& overlayId) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const std::string message = "augdata:" + overlayId;
    HMAC(EVP_sha256(), m_downloadSecret.data(), int(m_downloadSecret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return lowerHex(digest, length);
}

ContentService::~ContentService() { stop(); }

SeedSummary ContentService::seed(const SeedOptions& options) {
    m_seedOptions = options;
    return m_seeder->seed(*m_db, options);
}

std::string ContentService::contentKeyPem() const { return m_seeder->publicKeyPem(); }

std::string ContentService::sign(const std::vector<uint8_t>& data) const { return m_seeder->sign(data); }

std::string ContentService::baseURL(const std::string& server) const {
    return "https://" + server + "." + m_options.domain;
}

std::unique_ptr<ServiceServer> ContentService::makeServer() {
    auto server = std::make_unique<ServiceServer>(m_credential);
    if (!server->is_valid())
        return nullptr;
    const int threads = m_options.threads;
    server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server->set_keep_alive_timeout(2);
    server->set_tcp_nodelay(true);
    server->set_payload_max_length(kPayloadLimit);
    // Runs before the body is read: the stall and slow-upload controls hold the request here, and a request that
    // is refused whatever it carries is answered without reading its body.
    server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (refuseBeforeBody(request, response))
            return httplib::Server::HandlerResponse::Handled;
        if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
            if (auto slow = takeControl("slowUpload", request.path))
                sleepFor(slow->value);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
    server->Get(".*", handler);
    // The library refuses url-encoded form bodies above 8 KiB before a plain handler runs; a batch of usage or
    // error events is one larger field, so these two paths read their bodies themselves, up to their own limit.
    server->Post("/phone/save(Usage|Error)Events",
                 [this](const httplib::Request& request, httplib::Response& response,
                        const httplib::ContentReader& reader) {
                     handleEvents(request, response,
                                  [&reader](const std::function<bool(const char*, size_t)>& sink) { return reader(sink); });
                 });
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    return server;
}

bool ContentService::start() {
    m_server = makeServer();
    if (!m_server)
        return false;
    // The library listens with a backlog of 5, so that twenty clients
    // connecting at once would see connections dropped and retried a second
    // later; the socket is kept here and listens again with a longer one.
    int listeningSocket = -1;
    m_server->set_socket_options([&listeningSocket](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listeningSocket = socket;
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    if (listeningSocket >= 0)
        ::listen(listeningSocket, 256);
    m_stopping = false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

std::string ContentService::answerRawRequest(const std::string& request) {
    if (!m_server)
        m_server = makeServer();
    if (!m_server)
        return {};
    MemoryStream stream(request);
    m_server->serveBytes(stream);
    return stream.output;
}

void ContentService::stop() {
    if (!m_server)
        return;
    {
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_stopping = true;
    }
    m_sleepCondition.notify_all();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_server.reset();
}

void ContentService::sleepFor(int milliseconds) {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    m_sleepCondition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stopping.load(); });
}

std::vector<LoggedRequest> ContentService::requestLog() const {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return std::vector<LoggedRequest>(m_log.begin(), m_log.end());
}

void ContentService::clearRequestLog() {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_log.clear();
    m_logBytes = 0;
}

void ContentService::keepInLog(LoggedRequest log) {
    if (m_options.requestLogLimit == 0)
        return;
    // Secrets are masked: the log shows which one was sent, never the secret.
    for (auto& [name, value] : log.headers) {
        if (strcasecmp(name.c_str(), "Authorization") != 0)
            continue;
        std::string masked;
        size_t at = 0;
        // Several credentials may arrive joined by ", ": each keeps its scheme.
        while (at <= value.size()) {
            size_t end = value.find(", ", at);
            if (end == std::string::npos)
                end = value.size();
            const std::string credential = value.substr(at, end - at);
            const size_t space = credential.find(' ');
            if (!masked.empty())
                masked += ", ";
            masked += space == std::string::npos ? maskedSecret(credential)
                                                 : credential.substr(0, space + 1) + maskedSecret(credential.substr(space + 1));
            at = end + 2;
        }
        value = masked;
    }
    for (auto& [name, value] : log.fields)
        if (isSecretField(name))
            value = maskedSecret(value);
    const size_t bytes = loggedBytes(log);
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_log.push_back(std::move(log));
    m_logBytes += bytes;
    while (m_log.size() > 1 && (m_log.size() > m_options.requestLogLimit || m_logBytes > m_options.requestLogBytes)) {
        m_logBytes -= loggedBytes(m_log.front());
        m_log.pop_front();
    }
}

std::pair<size_t, size_t> ContentService::storedEvents() {
    auto guard = m_db->lock();
    Statement query(*m_db, "SELECT COUNT(*), COALESCE(SUM(length(data)), 0) FROM events");
    query.step();
    return {size_t(query.integer(0)), size_t(query.integer(1))};
}

void ContentService::expireTokens() {
    Statement update(*m_db, "UPDATE tokens SET expires = 0 WHERE kind = 'access'");
    auto guard = m_db->lock();
    update.run();
}

void ContentService::refuseRefresh(int count) { m_refusedRefreshes = count; }

void ContentService::stall(const std::string& path, int milliseconds, int count) {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_controls.push_back({"stall", path, milliseconds, 0, {}, count});
}

void ContentService::cutReplyAfter(const std::string& path, size_t bytes, int count) {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_controls.push_back({"cut", path, 0, bytes, {}, count});
}

void ContentService::readUploadsSlowly(int milliseconds, int count) {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_controls.push_back({"slowUpload", "", milliseconds, 0, {}, count});
}

void ContentService::answer503(const std::string& path, int retryAfterSeconds, int count) {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_controls.push_back({"503", path, retryAfterSeconds, 0, {}, count});
}

void ContentService::holdOverlayStatus(const std::string& overlayId, const std::string& status, int listings) {
    if (listings == 0)
        return;
    std::lock_guard<std::mutex> lock(m_controlMutex);
    if (overlayId.empty())
        m_controls.push_back({"nextOverlayStatus", "", listings, 0, status, 1});
    else
        m_controls.push_back({"overlayStatus", overlayId, 0, 0, status,
                              listings < 0 ? std::numeric_limits<int>::max() : listings});
}

void ContentService::redirect(const std::string& path, int status, const std::string& location, int count) {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_controls.push_back({"redirect", path, status, 0, location, count});
}

void ContentService::setDiscoveryReply(std::optional<json> reply) {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_discoveryReply = std::move(reply);
}

void ContentService::clearControls() {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    m_controls.clear();
    m_discoveryReply.reset();
    m_refusedRefreshes = 0;
}

std::optional<ContentService::Control> ContentService::takeControl(const std::string& kind, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    for (auto it = m_controls.begin(); it != m_controls.end(); ++it) {
        if (it->kind == kind && (it->path.empty() || it->path == path)) {
            Control control = *it;
            if (--it->remaining <= 0)
                m_controls.erase(it);
            return control;
        }
    }
    return std::nullopt;
}

bool ContentService::hasControl(const std::string& kind, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_controlMutex);
    for (const Control& control : m_controls)
        if (control.kind == kind && (control.path.empty() || control.path == path))
            return true;
    return false;
}

std::string ContentService::addUser(const std::string& username, const std::string& password, bool guest) {
    if (!validUsername(username))
        throw std::invalid_argument("invalid user name");
    const std::string id = "user-" + randomHex(8);
    std::vector<uint8_t> salt = hexBytes(randomHex(16));
    auto guard = m_db->lock();
    Statement insert(*m_db, "INSERT INTO users(id, rev, username, name, email, guest, salt, hash) VALUES(?,?,?,?,?,?,?,?)");
    insert.bind(1, id).bind(2, newRevision("")).bind(3, username).bind(4, username).bind(5, "").bind(6, guest ? 1 : 0);
    if (password.empty()) {
        insert.bindNull(7).bindNull(8);
    } else {
        insert.bindBlob(7, salt).bindBlob(8, passwordHash(password, salt));
    }
    insert.run();
    // A new account starts subscribed to the default channels (not to other users' own "My nimbos").
    Statement subscribe(*m_db, "INSERT OR IGNORE INTO subscriptions(userId, channelId) SELECT ?, id FROM channels "
                               "WHERE isDefault = 1 AND name <> 'My nimbos'");
    subscribe.bind(1, id).run();
    return id;
}

void ContentService::publishTrigger(const PublishedTrigger& trigger) {
    if (trigger.id.empty() || trigger.model.empty())
        throw std::invalid_argument("a published trigger needs an id and a model");
    const std::string signature = trigger.signature ? *trigger.signature : m_seeder->sign(trigger.model);
    ServiceDatabase& db = *m_db;
    createSchema(db);
    auto guard = db.lock();
    db.exec("BEGIN");
    try {
        const std::string owner = "user-seed";
        Statement channel(db, "INSERT OR IGNORE INTO channels(id, rev, name, description, ownerId, privacy, isDefault, "
                              "latitude, longitude, creationTime, updateTime) VALUES('channel-published', ?, "
                              "'Published', 'Published triggers', ?, 'public', 1, ?, ?, ?, ?)");
        channel.bind(1, newRevision("")).bind(2, owner).bind(3, trigger.latitude).bind(4, trigger.longitude)
            .bind(5, nowSeconds()).bind(6, nowSeconds()).run();
        // Accounts made before the channel existed follow it as new ones do.
        Statement subscribe(db, "INSERT OR IGNORE INTO subscriptions(userId, channelId) SELECT id, "
                                "'channel-published' FROM users");
        subscribe.run();

        std::string previous;
        {
            Statement query(db, "SELECT rev FROM triggers WHERE id = ?");
            query.bind(1, trigger.id);
            if (query.step())
                previous = query.text(0);
        }
        const std::string revision = newRevision(previous);
        const GreyPicture picture = decodeImage(std::string(trigger.picturePng.begin(), trigger.picturePng.end()));
        const GreyPicture thumb = fitPictureForTraining(picture);
        Statement insert(db, "INSERT OR REPLACE INTO triggers(id, rev, name, ownerId, latitude, longitude, "
                             "headingLeft, headingRight, thumbnail, picture, seq) VALUES(?,?,?,?,?,?,0,360,?,?,"
                             "(SELECT COALESCE(MAX(seq), 0) + 1 FROM triggers))");
        insert.bind(1, trigger.id).bind(2, revision).bind(3, "Published " + trigger.id).bind(4, owner)
            .bind(5, trigger.latitude).bind(6, trigger.longitude)
            .bindBlob(7, encodePng(thumb.width, thumb.height, 1, thumb.pixels))
            .bindBlob(8, trigger.picturePng)
            .run();
        Statement model(db, "INSERT OR REPLACE INTO triggerModels(id, modelData, signature) VALUES(?,?,?)");
        model.bind(1, trigger.id).bind(2, toBase64(trigger.model)).bind(3, signature).run();

        const std::string nimboId = trigger.id + "-nimbo", overlayId = trigger.id + "-overlay";
        if (previous.empty()) {
            Statement overlay(db, "INSERT INTO overlays(id, rev, name, type, ownerId, data, mimeType, width, height, "
                                  "rotation, thumbnail, url, seq) VALUES(?,?,?,1,?,?,'image/png',?,?,0,NULL,'',"
                                  "(SELECT COALESCE(MAX(seq), 0) + 1 FROM overlays))");
            overlay.bind(1, overlayId).bind(2, newRevision("")).bind(3, "Over " + trigger.id).bind(4, owner)
                .bindBlob(5, trigger.overlayPng).bind(6, int64_t(trigger.overlayWidth))
                .bind(7, int64_t(trigger.overlayHeight))
                .run();
            Statement nimbo(db, "INSERT INTO nimbos(id, rev, name, triggerId, channelId, ownerId, latitude, "
                                "longitude, seq) VALUES(?,?,?,?,'channel-published',?,?,?,"
                                "(SELECT COALESCE(MAX(seq), 0) + 1 FROM nimbos))");
            nimbo.bind(1, nimboId).bind(2, newRevision("")).bind(3, "Nimbo of " + trigger.id).bind(4, trigger.id)
                .bind(5, owner).bind(6, trigger.latitude).bind(7, trigger.longitude)
                .run();
            Statement link(db, "INSERT INTO links(id, rev, nimboId, overlayId, anchorPoints) VALUES(?,?,?,?,?)");
            link.bind(1, trigger.id + "-link").bind(2, newRevision("")).bind(3, nimboId).bind(4, overlayId)
                .bind(5, trigger.anchorPoints)
                .run();
        } else {
            // The nimbo shows the trigger's new revision: it changes with it.
            Statement nimbo(db, "UPDATE nimbos SET rev = ? WHERE id = ?");
            std::string nimboRevision;
            {
                Statement query(db, "SELECT rev FROM nimbos WHERE id = ?");
                query.bind(1, nimboId);
                if (query.step())
                    nimboRevision = query.text(0);
            }
            nimbo.bind(1, newRevision(nimboRevision)).bind(2, nimboId).run();
        }
        Statement group(db, trigger.trackGroup ? "INSERT OR REPLACE INTO trackGroups(nimboId, trackGroup) VALUES(?,?)"
                                               : "DELETE FROM trackGroups WHERE nimboId = ?");
        group.bind(1, nimboId);
        if (trigger.trackGroup)
            group.bind(2, *trigger.trackGroup);
        group.run();
        db.exec("COMMIT");
    } catch (...) {
        db.exec("ROLLBACK");
        throw;
    }
}

std::vector<std::string> ContentService::addNimbosNear(const std::string& userId, double latitude, double longitude,
                                                      int count, double radiusMetres, const std::string& overlayId) {
    return addNimbos(userId, latitude, longitude, count, radiusMetres, overlayId, false);
}

std::vector<std::string> ContentService::addNimbosOnOwnTriggersNear(const std::string& userId, double latitude,
                                                                   double longitude, int count, double radiusMetres) {
    return addNimbos(userId, latitude, longitude, count, radiusMetres, std::string(), true);
}

std::vector<std::string> ContentService::addNimbos(const std::string& userId, double latitude, double longitude,
                                                  int count, double radiusMetres, const std::string& overlayId,
                                                  bool ownTriggers) {
    // The models of triggers of their own, read or trained before the database is locked.
    const int firstPicture = m_nextSparePicture < 0 ? std::max(0, m_seedOptions.triggers) : m_nextSparePicture;
    std::vector<std::vector<uint8_t>> ownModels;
    if (ownTriggers) {
        for (int i = 0; i < count; ++i)
            ownModels.push_back(seedTriggerModel(unsigned(firstPicture + i), m_seedOptions));
        m_nextSparePicture = firstPicture + count;
    }
    auto guard = m_db->lock();
    auto ids = [&](const std::string& table, const std::string& where) {
        std::vector<std::string> found;
        Statement query(*m_db, "SELECT id FROM " + table + where + " ORDER BY id");
        while (query.step())
            found.push_back(query.text(0));
        return found;
    };
    // Nimbos on the seed's own triggers only: the same ones however many triggers earlier calls added.
    const std::vector<std::string> triggers = ids("triggers", " WHERE id GLOB 'trigger-[0-9][0-9][0-9][0-9][0-9]'"),
                                   overlays = ids("overlays", "");
    if (triggers.empty() || overlays.empty())
        throw std::logic_error("the seed holds no triggers or overlays");
    const std::string channelId = "channel-" + randomHex(8);
    Statement channel(*m_db, "INSERT INTO channels(id, rev, name, description, ownerId, privacy, latitude, longitude, "
                             "creationTime, updateTime) VALUES(?,?,?,?,?,?,?,?,?,?)");
    channel.bind(1, channelId).bind(2, newRevision("")).bind(3, "Nearby " + channelId).bind(4, "")
        .bind(5, "user-seed").bind(6, "public").bind(7, latitude).bind(8, longitude).bind(9, nowSeconds())
        .bind(10, nowSeconds()).run();
    Statement subscribe(*m_db, "INSERT OR IGNORE INTO subscriptions(userId, channelId) VALUES(?,?)");
    subscribe.bind(1, userId).bind(2, channelId).run();
    Statement seq(*m_db, "SELECT COALESCE(MAX(seq), 0) FROM nimbos");
    int64_t next = seq.step() ? seq.integer(0) + 1 : 1;
    // A spiral out from the centre: nimbo i at i/count of the radius, so the list is nearest first.
    const double metresPerDegree = 111195.0;
    const double scale = std::cos(latitude * M_PI / 180.0);
    std::vector<std::string> placed;
    Statement nimbo(*m_db, "INSERT INTO nimbos(id, rev, name, triggerId, channelId, ownerId, latitude, longitude, "
                           "seq) VALUES(?,?,?,?,?,?,?,?,?)");
    Statement link(*m_db, "INSERT INTO links(id, rev, nimboId, overlayId, anchorPoints) VALUES(?,?,?,?,?)");
    Statement trigger(*m_db, "INSERT INTO triggers(id, rev, name, ownerId, latitude, longitude, headingLeft, "
                             "headingRight, thumbnail, picture, seq) VALUES(?,?,?,?,?,?,0,360,?,?,"
                             "(SELECT COALESCE(MAX(seq), 0) + 1 FROM triggers))");
    Statement model(*m_db, "INSERT INTO triggerModels(id, modelData, signature) VALUES(?,?,?)");
    for (int i = 0; i < count; ++i) {
        const double r = radiusMetres * 0.95 * (i + 1) / count, angle = i * 2.399963;
        const double nimboLatitude = latitude + r * std::sin(angle) / metresPerDegree;
        const double nimboLongitude = longitude + r * std::cos(angle) / (metresPerDegree * scale);
        std::string triggerId = triggers[i % triggers.size()];
        if (ownTriggers) {
            char name[48];
            std::snprintf(name, sizeof name, "trigger-spare-%05d", firstPicture + i);
            triggerId = name;
            const GreyPicture picture =
                triggerPicture(unsigned(firstPicture + i), m_seedOptions.pictureWidth, m_seedOptions.pictureHeight);
            const GreyPicture thumb = fitPictureForTraining(picture);
            trigger.reset();
            trigger.bind(1, triggerId).bind(2, newRevision("")).bind(3, "Trigger of nimbo " + std::to_string(i))
                .bind(4, "user-seed").bind(5, nimboLatitude).bind(6, nimboLongitude)
                .bindBlob(7, encodePng(thumb.width, thumb.height, 1, thumb.pixels))
                .bindBlob(8, encodePng(picture.width, picture.height, 1, picture.pixels)).run();
            model.reset();
            model.bind(1, triggerId).bind(2, toBase64(ownModels[size_t(i)])).bind(3, m_seeder->sign(ownModels[size_t(i)]))
                .run();
        }
        const std::string id = "nimbo-" + randomHex(8);
        nimbo.reset();
        nimbo.bind(1, id).bind(2, newRevision("")).bind(3, "Nearby nimbo " + std::to_string(i))
            .bind(4, triggerId).bind(5, channelId).bind(6, "user-seed")
            .bind(7, nimboLatitude).bind(8, nimboLongitude).bind(9, next++).run();
        link.reset();
        link.bind(1, "link-" + randomHex(8)).bind(2, newRevision("")).bind(3, id)
            .bind(4, overlayId.empty() ? overlays[i % overlays.size()] : overlayId)
            .bind(5, "[[-1,-1,0],[1,-1,0],[-1,1,0]]").run();
        placed.push_back(id);
    }
    return placed;
}

std::optional<ContentService::TriggerPlace> ContentService::triggerOfNimbo(const std::string& nimboId) {
    auto guard = m_db->lock();
    Statement query(*m_db, "SELECT t.id, t.latitude, t.longitude FROM nimbos n JOIN triggers t ON t.id = n.triggerId "
                           "WHERE n.id = ?");
    query.bind(1, nimboId);
    if (!query.step())
        return std::nullopt;
    return TriggerPlace{query.text(0), query.real(1), query.real(2)};
}

std::vector<std::string> ContentService::addSuperChannels(int count) {
    auto guard = m_db->lock();
    Statement insert(*m_db, "INSERT INTO channels(id, rev, name, description, ownerId, privacy, super, creationTime, "
                            "updateTime, imageData) VALUES(?,?,?,?,?,?,?,?,?,?)");
    for (int i = 0; i < count; ++i) {
        char id[48];
        std::snprintf(id, sizeof id, "channel-super-%05d", i);
        insert.reset();
        insert.bind(1, std::string(id)).bind(2, newRevision("")).bind(3, "Featured " + std::to_string(i))
            .bind(4, "").bind(5, "user-seed").bind(6, "public").bind(7, 1).bind(8, nowSeconds())
            .bind(9, nowSeconds()).bindBlob(10, encodePng(8, 8, 1, std::vector<uint8_t>(64, uint8_t(i)))).run();
    }
    std::vector<std::string> ids;
    Statement query(*m_db, "SELECT id FROM channels WHERE super = 1 ORDER BY id");
    while (query.step())
        ids.push_back(query.text(0));
    return ids;
}

void ContentService::removeAddedSuperChannels() {
    auto guard = m_db->lock();
    Statement(*m_db, "DELETE FROM subscriptions WHERE channelId LIKE 'channel-super-%'").run();
    Statement(*m_db, "DELETE FROM channels WHERE id LIKE 'channel-super-%'").run();
}

std::string ContentService::channelRevision(const std::string& channelId) {
    auto guard = m_db->lock();
    Statement query(*m_db, "SELECT rev FROM channels WHERE id = ?");
    query.bind(1, channelId);
    return query.step() ? query.text(0) : std::string();
}

std::string ContentService::userIdForName(const std::string& username) {
    auto guard = m_db->lock();
    Statement query(*m_db, "SELECT id FROM users WHERE username = ?");
    query.bind(1, username);
    return query.step() ? query.text(0) : std::string();
}

std::pair<std::string, std::string> ContentService::issueTokens(const std::string& userId) {
    const std::string access = randomHex(32), refresh = randomHex(32), session = randomHex(8);
    const double now = nowSeconds();
    auto guard = m_db->lock();
    Statement insert(*m_db, "INSERT INTO tokens(hash, kind, userId, session, expires) VALUES(?,?,?,?,?)");
    insert.bind(1, sha256Hex(access)).bind(2, "access").bind(3, userId).bind(4, session)
        .bind(5, now + m_options.accessTokenLifetime).run();
    insert.reset();
    insert.bind(1, sha256Hex(refresh)).bind(2, "refresh").bind(3, userId).bind(4, session)
        .bind(5, now + m_options.refreshTokenLifetime).run();
    return {access, refresh};
}

std::string ContentService::userForToken(const std::string& token) {
    auto guard = m_db->lock();
    Statement query(*m_db, "SELECT userId FROM tokens WHERE hash = ? AND kind = 'access' AND expires > ?");
    query.bind(1, sha256Hex(token)).bind(2, nowSeconds());
    return query.step() ? query.text(0) : std::string();
}

bool ContentService::checkClient(Context& context) {
    const std::string authorization = context.request.get_header_value("Authorization");
    std::string decoded;
    if (authorization.rfind("Basic ", 0) == 0 && fromBase64(authorization.substr(6), decoded)) {
        const auto colon = decoded.find(':');
        if (colon != std::string::npos) {
            const bool idMatches = constantTimeEquals(decoded.substr(0, colon), m_options.clientId);
            const bool passwordMatches = constantTimeEquals(decoded.substr(colon + 1), m_options.clientPassword);
            if (idMatches && passwordMatches)
                return true;
        }
    }
    context.response.set_header("WWW-Authenticate", "Basic realm=\"lumora\"");
    context.reply(401, {{"error", "invalid_client"}, {"error_description", "Client authentication failed"}});
    return false;
}

bool ContentService::requireUser(Context& context) {
    // Several Authorization values may arrive joined by ", "; the first Bearer counts.
    const std::string authorization = context.request.get_header_value("Authorization");
    const auto at = authorization.find("Bearer ");
    if (at != std::string::npos) {
        std::string token = authorization.substr(at + 7);
        token = token.substr(0, token.find_first_of(", "));
        context.userId = userForToken(token);
    }
    if (!context.userId.empty())
        return true;
    context.response.set_header("WWW-Authenticate", "Bearer realm=\"lumora\"");
    context.reply(401, {{"error", "invalid_token"}, {"error_description", "The access token is missing or has expired"}});
    return false;
}

void ContentService::handle(const httplib::Request& request, httplib::Response& response) {
    Context context{request, response, {}, {}, {}};
    LoggedRequest& log = context.log;
    log.method = request.method;
    log.path = request.path;
    std::string host = request.get_header_value("Host");
    log.host = host.substr(0, host.find(':'));
    for (const auto& header : request.headers)
        log.headers.emplace_back(header.first, header.second);
    for (const auto& param : request.params)
        log.fields.emplace_back(param.first, param.second);
    for (const auto& part : request.files) {
        LoggedFile file{part.second.name, part.second.filename, part.second.content_type, part.second.content};
        // A part written as `name="a" filename="b"` (no ";" between) reaches
        // us with both in the name.
        const std::string glued = "\" filename=\"";
        const auto at = file.name.find(glued);
        if (at != std::string::npos) {
            file.filename = file.name.substr(at + glued.size());
            file.name = file.name.substr(0, at);
        }
        if (file.filename.empty() && file.contentType.empty())
            log.fields.emplace_back(file.name, file.content);
        else
            log.files.push_back(std::move(file));
    }
    const std::string contentType = request.get_header_value("Content-Type");
    if (contentType.rfind("application/x-www-form-urlencoded", 0) != 0 && !request.is_multipart_form_data())
        log.body = request.body;

    context.server = serverOf(log.host);

    try {
        if (auto stalled = takeControl("stall", log.path))
            sleepFor(stalled->value);
        if (auto unavailable = takeControl("503", log.path)) {
            if (unavailable->value >= 0)
                response.set_header("Retry-After", std::to_string(unavailable->value));
            context.reply(503, {{"error", "unavailable"}, {"error_description", "The service is busy"}});
        } else if (auto moved = takeControl("redirect", log.path)) {
            response.status = moved->value;
            response.set_header("Location", moved->text);
        } else {
            dispatch(context);
        }
    } catch (const ServiceError& error) {
        context.reply(error.status, {{"error", error.error}, {"error_description", error.description}});
    } catch (const std::exception& error) {
        context.reply(500, {{"error", "server_error"}, {"error_description", error.what()}});
    }
    if (auto cut = takeControl("cut", log.path)) {
        // The full length is announced, then the connection ends after `bytes`.
        auto body = std::make_shared<std::string>(response.body);
        const size_t limit = std::min(cut->bytes, body->size());
        const std::string type = response.get_header_value("Content-Type");
        response.body.clear();
        response.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type,
                                      [body, limit](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset >= limit)
                                              return false;
                                          sink.write(body->data() + offset, limit - offset);
                                          return true;
                                      });
    }
    log.status = response.status;
    log.responseBytes = response.body.empty() ? response.content_length_ : response.body.size();
    keepInLog(std::move(log));
}

std::string ContentService::serverOf(const std::string& host) const {
    const std::string domainSuffix = "." + m_options.domain;
    if (host.size() > domainSuffix.size() &&
        host.compare(host.size() - domainSuffix.size(), domainSuffix.size(), domainSuffix) == 0)
        return host.substr(0, host.size() - domainSuffix.size());
    return {};
}

bool ContentService::refuseBeforeBody(const httplib::Request& request, httplib::Response& response) {
    const bool chunked = request.has_header("Transfer-Encoding");
    const std::string lengthText = request.get_header_value("Content-Length");
    const unsigned long long length = std::strtoull(lengthText.c_str(), nullptr, 10);
    if (!chunked && length == 0)
        return false;
    Context context{request, response, {}, {}, {}};
    context.log.method = request.method;
    context.log.path = request.path;
    const std::string host = request.get_header_value("Host");
    context.log.host = host.substr(0, host.find(':'));
    for (const auto& header : request.headers)
        context.log.headers.emplace_back(header.first, header.second);
    context.server = serverOf(context.log.host);
    bool refused = false;
    if (context.server == "oauth") {
        refused = !checkClient(context);
    } else if (context.server == "matching" || (context.server == "phone" && !isAnonymousPhoneCommand(request.path))) {
        refused = !requireUser(context);
    } else if (context.server == "phone" && isTokenOptionalPhoneCommand(request.path) &&
               request.has_header("Authorization")) {
        refused = !requireUser(context);
    } else if (context.server != "phone") {
        // No command of another host reads a body.
        context.reply(404, {{"error", "not_found"}, {"error_description", "No such command"}});
        refused = true;
    }
    if (!refused)
        return false;
    // The body was not read: the connection skips it before the next request, or closes when it is too long.
    t_unreadBody = chunked || length > kPayloadLimit ? -1 : static_cast<long long>(length);
    context.log.status = response.status;
    keepInLog(std::move(context.log));
    return true;
}

void ContentService::handleEvents(const httplib::Request& request, httplib::Response& response,
                                  const std::function<bool(const std::function<bool(const char*, size_t)>&)>& read) {
    auto tooLarge = [&](const std::string& description) {
        response.status = 413;
        response.set_content(json{{"error", "too_large"}, {"error_description", description}}.dump(), "application/json");
    };
    const std::string limitText = "An event upload holds at most " + std::to_string(kEventBodyLimit >> 20) + " MiB";
    const std::string lengthText = request.get_header_value("Content-Length");
    if (!lengthText.empty()) {
        const unsigned long long length = std::strtoull(lengthText.c_str(), nullptr, 10);
        if (length > kEventBodyLimit) {
            // Refused unread: the connection skips the body, or closes when it is too long to skip.
            t_unreadBody = length > kPayloadLimit ? -1 : static_cast<long long>(length);
            tooLarge(limitText);
            return;
        }
    }
    httplib::Request whole = request;
    bool over = false;
    read([&](const char* data, size_t length) {
        if (whole.body.size() + length > kEventBodyLimit) {
            over = true;
            return false;
        }
        whole.body.append(data, length);
        return true;
    });
    if (over) {
        t_unreadBody = -1;
        tooLarge(limitText);
        return;
    }
    if (whole.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
        httplib::detail::parse_query_text(whole.body, whole.params);
    handle(whole, response);
}

void ContentService::dispatch(Context& context) {
    if (context.server == "oauth")
        oauthCommand(context);
    else if (context.server == "phone")
        phoneCommand(context);
    else if (context.server == "matching")
        matchingCommand(context);
    else if (context.server == "media")
        mediaCommand(context);
    else
        fail(404, "not_found", "Unknown host " + context.log.host);
}

namespace {

json userJson(Statement& row) {
    // id, rev, username, name, email, guest
    json user = {{"id", row.text(0)}, {"rev", row.text(1)}, {"username", row.text(2)}, {"name", row.text(3)},
                 {"email", row.text(4)}, {"guest", row.integer(5) != 0}};
    return user;
}

const char* kUserColumns = "id, rev, username, name, email, guest";

json userById(ServiceDatabase& db, const std::string& id) {
    Statement query(db, std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?");
    query.bind(1, id);
    if (!query.step())
        fail(404, "not_found", "No such user");
    return userJson(query);
}

const char* kChannelColumns = "c.id, c.rev, c.name, c.description, u.username, c.ownerId, "
                              "(SELECT COUNT(*) FROM nimbos n WHERE n.channelId = c.id), c.privacy, c.rating, "
                              "c.isDefault, c.rankRecommended, c.latitude, c.longitude, c.creationTime, c.updateTime, "
                              "c.imageData, c.super";

json channelJson(Statement& row, bool images) {
    json channel = {{"id", row.text(0)},
                    {"rev", row.text(1)},
                    {"name", row.text(2)},
                    {"description", row.text(3)},
                    {"username", row.text(4)},
                    {"ownerId", row.text(5)},
                    {"numLinks", row.integer(6)},
                    {"privacy", row.text(7)},
                    {"rating", row.real(8)},
                    {"isDefault", row.integer(9) != 0},
                    {"rankRecommended", row.integer(10)},
                    {"creationTime", row.real(13)},
                    {"updateTime", row.real(14)},
                    {"superChannel", row.integer(16) != 0}};
    if (!row.isNull(11) && !row.isNull(12)) {
        channel["latitude"] = row.real(11);
        channel["longitude"] = row.real(12);
    }
    if (images && !row.isNull(15))
        channel["imageData"] = toBase64(row.blob(15));
    return channel;
}

json channelsWhere(ServiceDatabase& db, const std::string& where, const std::vector<std::string>& arguments,
                   bool images, const std::string& tail = " ORDER BY c.id") {
    Statement query(db, std::string("SELECT ") + kChannelColumns +
                            " FROM channels c LEFT JOIN users u ON u.id = c.ownerId WHERE " + where + tail);
    for (size_t i = 0; i < arguments.size(); ++i)
        query.bind(static_cast<int>(i + 1), arguments[i]);
    json list = json::array();
    while (query.step())
        list.push_back(channelJson(query, images));
    return list;
}

// Who may see what (see the header), as SQL conditions with the caller bound to each "?": over a channel "c";
// over a nimbo "n" with its channel "c" (LEFT JOINed); over a row of "overlays"; over a trigger "t".
const std::string kChannelSeen = "(c.privacy = 'public' OR c.ownerId = ?)";
const std::string kNimboSeen = "(c.privacy = 'public' OR c.ownerId = ? OR n.ownerId = ?)";
const std::string kOverlaySeen = std::string("(overlays.ownerId IN (?, '") + kServiceOwnerId +
                                 "') OR EXISTS (SELECT 1 FROM links l JOIN nimbos n ON n.id = l.nimboId LEFT JOIN "
                                 "channels c ON c.id = n.channelId WHERE l.overlayId = overlays.id AND " +
                                 kNimboSeen + "))";
const std::string kTriggerSeen = "(t.ownerId = ? OR EXISTS (SELECT 1 FROM nimbos n LEFT JOIN channels c ON c.id = "
                                 "n.channelId WHERE n.triggerId = t.id AND " + kNimboSeen + "))";

bool exists(ServiceDatabase& db, const std::string& sql, const std::string& id, const std::string& user, int users) {
    Statement query(db, sql);
    query.bind(1, id);
    for (int i = 0; i < users; ++i)
        query.bind(2 + i, user);
    return query.step();
}

bool channelSeen(ServiceDatabase& db, const std::string& id, const std::string& user) {
    return exists(db, "SELECT 1 FROM channels c WHERE c.id = ? AND " + kChannelSeen, id, user, 1);
}

bool nimboSeen(ServiceDatabase& db, const std::string& id, const std::string& user) {
    return exists(db, "SELECT 1 FROM nimbos n LEFT JOIN channels c ON c.id = n.channelId WHERE n.id = ? AND " + kNimboSeen,
                  id, user, 2);
}

bool overlaySeen(ServiceDatabase& db, const std::string& id, const std::string& user) {
    return exists(db, "SELECT 1 FROM overlays WHERE overlays.id = ? AND " + kOverlaySeen, id, user, 3);
}

bool triggerSeen(ServiceDatabase& db, const std::string& id, const std::string& user) {
    return exists(db, "SELECT 1 FROM triggers t WHERE t.id = ? AND " + kTriggerSeen, id, user, 3);
}

const char* kOverlayColumns = "id, rev, name, type, width, height, rotation, placeholder, thumbnail, url, "
                              "length(data), mimeType";

json overlayJson(Statement& row, bool images, const MediaLinks& media) {
    json overlay = {{"id", row.text(0)},        {"rev", row.text(1)},     {"name", row.text(2)},
                    {"augType", typeName(static_cast<int>(row.integer(3)))},
                    {"status", "complete"},      {"width", row.integer(4)}, {"height", row.integer(5)},
                    {"rotation", row.integer(6)}, {"fixToPlane", false},    {"noPreload", false},
                    {"loop", true}};
    if (row.integer(7))
        overlay["placeholder"] = true;
    if (!row.text(9).empty())
        overlay["url"] = media.url(row.text(9), row.text(0));
    if (images && !row.isNull(8))
        overlay["imageData"] = toBase64(row.blob(8));
    return overlay;
}

json overlayById(ServiceDatabase& db, const std::string& id, bool images, const MediaLinks& media) {
    Statement query(db, std::string("SELECT ") + kOverlayColumns + " FROM overlays WHERE id = ?");
    query.bind(1, id);
    if (!query.step())
        fail(404, "deleted", "deleted");
    return overlayJson(query, images, media);
}

// The model data live in a table of their own, so that reading a trigger's
// other columns never walks the pages of its model.
const char* kTriggerColumns = "id, rev, name, status, latitude, longitude, headingLeft, headingRight, thumbnail";

json triggerJson(ServiceDatabase& db, Statement& row, bool images, bool model) {
    json trigger = {{"id", row.text(0)},     {"rev", row.text(1)},         {"name", row.text(2)},
                    {"type", "visual"},       {"status", row.text(3)},
                    {"heading", {{"left", row.real(6)}, {"right", row.real(7)}}}};
    // A trigger that went up without a place has none: it is looked for anywhere, not at (0, 0).
    if (!row.isNull(4) && !row.isNull(5)) {
        trigger["latitude"] = row.real(4);
        trigger["longitude"] = row.real(5);
    }
    if (images && !row.isNull(8))
        trigger["imageData"] = toBase64(row.blob(8));
    if (model) {
        Statement query(db, "SELECT modelData, signature FROM triggerModels WHERE id = ?");
        query.bind(1, row.text(0));
        if (query.step()) {
            trigger["modeldata"] = query.text(0);
            trigger["signature"] = query.text(1);
        }
    }
    return trigger;
}

json triggerById(ServiceDatabase& db, const std::string& id, bool images, bool model) {
    Statement query(db, std::string("SELECT ") + kTriggerColumns + " FROM triggers WHERE id = ?");
    query.bind(1, id);
    if (!query.step())
        fail(404, "deleted", "deleted");
    return triggerJson(db, query, images, model);
}

struct NimboRow {
    std::string id, rev, triggerId;
    double latitude = 0, longitude = 0;
};

const char* kNimboColumns = "n.id, n.rev, n.name, n.triggerId, n.channelId, c.name, u.username, n.latitude, "
                            "n.longitude, c.super, t.thumbnail, g.trackGroup";

json linksOf(ServiceDatabase& db, const std::string& nimboId, const json& nimbo) {
    Statement query(db, "SELECT l.id, l.rev, l.overlayId, l.anchorPoints, o.rev, o.type, o.name FROM links l "
                        "LEFT JOIN overlays o ON o.id = l.overlayId WHERE l.nimboId = ? ORDER BY l.id");
    query.bind(1, nimboId);
    json links = json::array();
    while (query.step()) {
        json link = {{"id", query.text(0)},
                     {"rev", query.text(1)},
                     {"overlayId", query.text(2)},
                     {"augId", query.text(2)},
                     {"nimboId", nimboId},
                     {"worlduuid", nimbo.value("triggerId", "")},
                     {"augRev", query.text(4)},
                     {"augType", typeName(static_cast<int>(query.integer(5)))},
                     {"name", query.text(6)},
                     {"channelId", nimbo.value("channelId", "")},
                     {"creatorUsername", nimbo.value("creatorUsername", "")},
                     {"superChannel", nimbo.value("superChannel", false)},
                     {"layer", 0},
                     {"actions", json::array()}};
        link["anchorPoints"] = json::parse(query.text(3).empty() ? "[]" : query.text(3));
        links.push_back(std::move(link));
    }
    return links;
}

json nimboJson(ServiceDatabase& db, Statement& row, bool images) {
    json nimbo = {{"id", row.text(0)},          {"rev", row.text(1)},         {"name", row.text(2)},
                  {"triggerId", row.text(3)},   {"channelId", row.text(4)},   {"channelName", row.text(5)},
                  {"creatorUsername", row.text(6)}, {"superChannel", row.integer(9) != 0}, {"trackWeight", 1}};
    if (!row.isNull(7) && !row.isNull(8)) {
        nimbo["latitude"] = row.real(7);
        nimbo["longitude"] = row.real(8);
    }
    if (images && !row.isNull(10))
        nimbo["thumbnail"] = toBase64(row.blob(10));
    if (!row.isNull(11))
        nimbo["trackGroup"] = row.text(11);
    nimbo["links"] = linksOf(db, row.text(0), nimbo);
    return nimbo;
}

json nimbosWhere(ServiceDatabase& db, const std::string& where, const std::vector<std::string>& arguments,
                 bool images, const std::string& tail = " ORDER BY n.seq, n.id") {
    Statement query(db, std::string("SELECT ") + kNimboColumns +
                            " FROM nimbos n LEFT JOIN channels c ON c.id = n.channelId LEFT JOIN users u ON "
                            "u.id = n.ownerId LEFT JOIN triggers t ON t.id = n.triggerId LEFT JOIN trackGroups g ON "
                            "g.nimboId = n.id WHERE " +
                            where + tail);
    for (size_t i = 0; i < arguments.size(); ++i)
        query.bind(static_cast<int>(i + 1), arguments[i]);
    json list = json::array();
    while (query.step())
        list.push_back(nimboJson(db, query, images));
    return list;
}

std::string limitClause(int limit, int skip) {
    if (limit <= 0 && skip <= 0)
        return {};
    return " LIMIT " + std::to_string(limit > 0 ? limit : -1) + " OFFSET " + std::to_string(std::max(0, skip));
}

std::string likeText(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "%" + escaped + "%";
}

// "(x,y,z) (x,y,z) ..." as a JSON array of triples.
json parseAnchorText(const std::string& text) {
    static const std::regex point(R"(\(\s*([-+0-9.eE]+)\s*,\s*([-+0-9.eE]+)\s*,\s*([-+0-9.eE]+)\s*\))");
    json points = json::array();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), point); it != std::sregex_iterator(); ++it)
        points.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])});
    if (points.size() != 3 && !(points.empty() && text.empty()))
        fail(400, "invalid_request", "\"anchorPoints\" must hold three points");
    return points;
}

} // namespace

void ContentService::oauthCommand(Context& context) {
    const std::string& path = context.log.path;
    if (!checkClient(context))
        return;
    ServiceDatabase& db = *m_db;
    if (path == "/discovery" && context.log.method == "GET") {
        std::lock_guard<std::mutex> lock(m_controlMutex);
        if (m_discoveryReply) {
            context.reply(200, *m_discoveryReply);
            return;
        }
        context.reply(200, {{"phone", baseURL("phone")},
                            {"oauth", baseURL("oauth")},
                            {"match", baseURL("matching")},
                            {"api", baseURL("media")}});
        return;
    }
    if (path == "/token" && context.log.method == "POST") {
        const std::string grant = context.field("grant_type");
        std::string userId;
        if (grant == "password") {
            const std::string username = context.required("username");
            auto guard = db.lock();
            Statement query(db, "SELECT id, guest, salt, hash FROM users WHERE username = ?");
            query.bind(1, username);
            bool accepted = false;
            if (query.step()) {
                if (query.isNull(3)) {
                    // Guests sign in by name alone.
                    accepted = query.integer(1) != 0 && !context.has("password");
                } else if (context.has("password")) {
                    const auto hash = passwordHash(context.field("password"), query.blob(2));
                    const auto stored = query.blob(3);
                    accepted = stored.size() == hash.size() && CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) == 0;
                }
                if (accepted)
                    userId = query.text(0);
            }
            if (!accepted)
                fail(400, "invalid_grant", "Invalid user name or password");
        } else if (grant == "refresh_token") {
            const std::string refresh = context.required("refresh_token");
            int refused = m_refusedRefreshes.load();
            while (refused > 0 && !m_refusedRefreshes.compare_exchange_weak(refused, refused - 1)) {
            }
            if (refused > 0)
                fail(400, "invalid_grant", "The refresh token was refused");
            auto guard = db.lock();
            Statement query(db, "SELECT userId, session FROM tokens WHERE hash = ? AND kind = 'refresh' AND expires > ?");
            query.bind(1, sha256Hex(refresh)).bind(2, nowSeconds());
            if (!query.step())
                fail(400, "invalid_grant", "The refresh token is invalid or has expired");
            userId = query.text(0);
            // The refresh token stays valid; a new access token joins its session.
            const std::string access = randomHex(32);
            Statement insert(db, "INSERT INTO tokens(hash, kind, userId, session, expires) VALUES(?,?,?,?,?)");
            insert.bind(1, sha256Hex(access)).bind(2, "access").bind(3, userId).bind(4, query.text(1))
                .bind(5, nowSeconds() + m_options.accessTokenLifetime).run();
            context.reply(200, {{"access_token", access},
                                {"refresh_token", refresh},
                                {"token_type", "bearer"},
                                {"expires_in", m_options.accessTokenLifetime}});
            return;
        } else if (grant.empty()) {
            fail(400, "invalid_request", "Missing field \"grant_type\"");
        } else {
            fail(400, "unsupported_grant_type", "Grant type \"" + grant + "\" is not supported");
        }
        const auto [access, refresh] = issueTokens(userId);
        context.reply(200, {{"access_token", access},
                            {"refresh_token", refresh},
                            {"token_type", "bearer"},
                            {"expires_in", m_options.accessTokenLifetime}});
        return;
    }
    if (path == "/guests" && context.log.method == "POST") {
        std::string username = context.field("username");
        if (username.empty())
            username = "guest-" + randomHex(6);
        if (!validUsername(username))
            fail(400, "invalid_request", "Invalid user name");
        {
            auto guard = db.lock();
            Statement exists(db, "SELECT 1 FROM users WHERE username = ?");
            exists.bind(1, username);
            if (exists.step())
                fail(409, "username_taken", "That user name is taken");
        }
        const std::string id = addUser(username, "", true);
        auto guard = db.lock();
        context.reply(200, userById(db, id));
        return;
    }
    fail(404, "not_found", "No such command");
}

void ContentService::mediaCommand(Context& context) {
    const std::string& path = context.log.path;
    ServiceDatabase& db = *m_db;
    if (auto page = staticHelpPage(path)) {
        context.response.set_content(*page, "text/html");
        return;
    }
    if (path.rfind("/browser/", 0) == 0 && context.log.method == "GET") {
        auto page = browserTestPage(path);
        if (!page)
            fail(404, "not_found", "No such page");
        context.response.set_content(*page, "text/html; charset=utf-8");
        return;
    }
    if (context.log.method == "GET") {
        if (auto page = socialSharePage(path, context.field("u"))) {
            context.response.set_content(*page, "text/html; charset=utf-8");
            return;
        }
    }
    if (path == "/geocode" && context.log.method == "GET") {
        const GazetteerReply answer = gazetteerLookup(context.field("address"));
        context.reply(answer.status, answer.body);
        return;
    }
    if (path.rfind("/tiles/", 0) == 0 && context.log.method == "GET") {
        auto tile = generatedMapTileForPath(path);
        if (!tile)
            fail(404, "not_found", "No such tile");
        context.replyBytes(*tile, "image/png");
        return;
    }
    if (path.rfind("/augdata/", 0) == 0) {
        // The link's key stands for the token: a web view that loads the page sends no credentials.
        const std::string id = path.substr(9);
        const std::string key = context.field("key");
        if (key.empty())
            fail(403, "forbidden", "The download link has no key");
        if (!constantTimeEquals(key, downloadKey(id)))
            fail(403, "forbidden", "The download link's key is not valid");
        auto guard = db.lock();
        Statement query(db, "SELECT data, mimeType FROM overlays WHERE id = ?");
        query.bind(1, id);
        if (!query.step() || query.isNull(0) || query.blob(0).empty())
            fail(404, "not_found", "No such data");
        context.replyBytes(query.blob(0), query.text(1));
        return;
    }
    if (path.rfind("/screenshots/", 0) == 0) {
        auto guard = db.lock();
        Statement query(db, "SELECT data FROM screenshots WHERE id = ?");
        query.bind(1, path.substr(13));
        if (!query.step())
            fail(404, "not_found", "No such screenshot");
        context.replyBytes(query.blob(0), "image/png");
        return;
    }
    fail(404, "not_found", "No such page");
}

void ContentService::matchingCommand(Context& context) {
    if (context.log.path != "/" || context.log.method != "POST")
        fail(404, "not_found", "No such command");
    if (!requireUser(context))
        return;
    if (context.log.body.empty())
        fail(400, "invalid_request", "The request carries no image");
    GreyPicture image;
    try {
        image = decodeImage(context.log.body);
    } catch (const std::exception& error) {
        fail(400, "invalid_image", error.what());
    }
    const std::vector<MatchedTrigger> matched = m_seeder->match(image);
    const bool models = context.field("includeModelData") != "false";
    const MediaLinks media = mediaLinks();
    ServiceDatabase& db = *m_db;
    auto guard = db.lock();
    json results = json::array(), modelData = json::array(), overlays = json::array();
    std::set<std::string> overlayIds;
    for (const MatchedTrigger& trigger : matched) {
        json nimbos = nimbosWhere(db, "n.triggerId = ? AND n.failed = 0 AND (c.privacy = 'public' OR c.ownerId = ?)",
                                  {trigger.triggerId, context.userId}, false, " ORDER BY n.seq LIMIT 5");
        if (nimbos.empty())
            continue;
        for (auto& nimbo : nimbos) {
            for (const auto& link : nimbo["links"])
                overlayIds.insert(link["overlayId"].get<std::string>());
            results.push_back(std::move(nimbo));
        }
        if (models)
            modelData.push_back({{"doc", triggerById(db, trigger.triggerId, false, true)}});
    }
    for (const std::string& id : overlayIds)
        overlays.push_back({{"doc", overlayById(db, id, false, media)}});
    context.reply(200, {{"results", results}, {"modelData", modelData}, {"overlays", overlays}});
}

void ContentService::phoneCommand(Context& context) {
    const std::string& path = context.log.path;
    const std::string& method = context.log.method;
    ServiceDatabase& db = *m_db;
    const MediaLinks media = mediaLinks();

    // Commands that answer without a signed-in user: splash, events, downloads, help.
    if (path == "/phone/help" && method == "GET") {
        context.response.status = 302;
        context.response.set_header("Location", media.base + "/help/index.html");
        return;
    }
    if (isTokenOptionalPhoneCommand(path)) {
        // A token, when sent, must still be valid; none is needed (a client without one sends these without).
        if (context.request.has_header("Authorization") && !requireUser(context))
            return;
        auto guard = db.lock();
        if (path == "/phone/saveUsageEvents" || path == "/phone/saveErrorEvents") {
            const std::string data = context.required("data");
            const json events = json::parse(data, nullptr, false);
            if (!events.is_array())
                fail(400, "invalid_request", "\"data\" must be a JSON array");
            if (events.size() > kEventsPerUpload)
                fail(413, "too_large", "An event upload holds at most " + std::to_string(kEventsPerUpload) + " events");
            Statement insert(db, "INSERT INTO events(kind, userId, data) VALUES(?,?,?)");
            insert.bind(1, path == "/phone/saveUsageEvents" ? "usage" : "error").bind(2, context.userId).bind(3, data).run();
            // Only the newest uploads are kept: at most kStoredEventUploads, and about kStoredEventBytes of data.
            Statement newest(db, "SELECT rowid, length(data) FROM events ORDER BY rowid DESC");
            size_t count = 0, bytes = 0;
            while (newest.step()) {
                ++count;
                bytes += size_t(newest.integer(1));
                if (count > kStoredEventUploads || (count > 1 && bytes > kStoredEventBytes)) {
                    Statement drop(db, "DELETE FROM events WHERE rowid <= ?");
                    drop.bind(1, newest.integer(0));
                    newest.reset();
                    drop.run();
                    break;
                }
            }
            context.reply(200, {{"ok", true}, {"count", events.size()}});
            return;
        }
        if (path == "/phone/getSplashInfo") {
            Statement query(db, "SELECT info FROM splashes ORDER BY id LIMIT 1");
            context.reply(200, query.step() ? json::parse(query.text(0)) : json::object());
        } else {
            Statement query(db, "SELECT data FROM splashes WHERE id = ?");
            query.bind(1, context.required("id"));
            if (!query.step())
                fail(404, "not_found", "No such splash");
            context.replyBytes(query.blob(0), "image/png");
        }
        return;
    }
    if (path == "/user/register" && method == "POST") {
        const std::string username = context.required("username");
        const std::string password = context.required("password");
        if (!validUsername(username))
            fail(400, "invalid_username", "User names hold only letters, digits and \".-_\"");
        {
            auto guard = db.lock();
            Statement exists(db, "SELECT 1 FROM users WHERE username = ?");
            exists.bind(1, username);
            if (exists.step())
                fail(409, "username_taken", "That user name is taken");
        }
        const std::string id = addUser(username, password);
        auto guard = db.lock();
        Statement update(db, "UPDATE users SET name = ?, email = ? WHERE id = ?");
        update.bind(1, context.has("name") ? context.field("name") : username).bind(2, context.field("email")).bind(3, id).run();
        context.reply(200, {{"user", userById(db, id)}});
        return;
    }

    if (!requireUser(context))
        return;
    if (path == "/phone/activeData" && method == "POST") {
        syncCommand(context);
        return;
    }
    const std::string& user = context.userId;
    // Downloads of an overlay's data: for those who may see the overlay.
    auto overlayData = [&](const std::string& id, int type) {
        auto guard = db.lock();
        Statement query(db, "SELECT data, mimeType, type FROM overlays WHERE id = ?");
        query.bind(1, id);
        if (!query.step() || (type && query.integer(2) != type) || query.blob(0).empty() || !overlaySeen(db, id, user))
            fail(404, "not_found", "No data for overlay " + id);
        context.replyBytes(query.blob(0), query.text(1));
    };
    static const std::regex videoPath(R"(/videos/([A-Za-z0-9_.-]+)-0/(animation\.tar|video_ep_128k\.mp4))");
    std::smatch match;
    if (method == "GET" && std::regex_match(path, match, videoPath)) {
        overlayData(match[1], match[2] == "animation.tar" ? 6 : 2);
        return;
    }
    if (path == "/augmentation/getAugData" && method == "GET") {
        overlayData(context.required("augId"), 1);
        return;
    }
    auto guard = db.lock();
    const bool images = context.field("includeImages") == "true";
    const int limit = context.integer("limit", 0), skip = context.integer("skip", 0);
    auto ok = [&](json extra = json::object()) {
        json body = {{"ok", true}};
        body.update(extra);
        context.reply(200, body);
    };
    auto ownedOr403 = [&](const char* table, const std::string& id) {
        Statement query(db, std::string("SELECT ownerId FROM ") + table + " WHERE id = ?");
        query.bind(1, id);
        if (!query.step())
            fail(404, "deleted", "deleted");
        if (query.text(0) != user)
            fail(403, "forbidden", "Only its owner may change it");
    };

    // Users.
    if (path == "/user/logout" && method == "GET") {
        Statement session(db, "SELECT session FROM tokens WHERE userId = ? AND kind = 'access' AND hash = ?");
        const std::string authorization = context.request.get_header_value("Authorization");
        std::string token = authorization.substr(authorization.find("Bearer ") + 7);
        token = token.substr(0, token.find_first_of(", "));
        session.bind(1, user).bind(2, sha256Hex(token));
        if (session.step()) {
            Statement drop(db, "DELETE FROM tokens WHERE session = ?");
            drop.bind(1, session.text(0)).run();
        }
        ok();
    } else if (path == "/user/rename" && method == "POST") {
        if (context.has("username")) {
            const std::string name = context.field("username");
            if (!validUsername(name))
                fail(400, "invalid_username", "User names hold only letters, digits and \".-_\"");
            Statement exists(db, "SELECT 1 FROM users WHERE username = ? AND id <> ?");
            exists.bind(1, name).bind(2, user);
            if (exists.step())
                fail(409, "username_taken", "That user name is taken");
            Statement update(db, "UPDATE users SET username = ?, rev = ? WHERE id = ?");
            update.bind(1, name).bind(2, newRevision("1")).bind(3, user).run();
        }
        if (context.has("name")) {
            Statement update(db, "UPDATE users SET name = ? WHERE id = ?");
            update.bind(1, context.field("name")).bind(2, user).run();
        }
        ok();
    } else if (path == "/user/edit" && method == "POST") {
        // An edit makes a new revision of the record, as every change of a document does.
        Statement rev(db, "SELECT rev FROM users WHERE id = ?");
        rev.bind(1, user);
        const std::string current = rev.step() ? rev.text(0) : std::string();
        Statement update(db, "UPDATE users SET email = ?, rev = ? WHERE id = ?");
        update.bind(1, context.required("email")).bind(2, newRevision(current)).bind(3, user).run();
        context.reply(200, userById(db, user));
    } else if (path == "/user/changePassword" && method == "POST") {
        const std::string oldPassword = context.required("oldPassword");
        // An empty new password is one the password rule refuses, not a missing field.
        if (!context.has("newPassword"))
            fail(400, "invalid_request", "Missing field \"newPassword\"");
        const std::string newPassword = context.field("newPassword");
        Statement query(db, "SELECT salt, hash FROM users WHERE id = ?");
        query.bind(1, user);
        if (!query.step() || query.isNull(1))
            fail(400, "invalid_request", "This account has no password");
        const auto hash = passwordHash(oldPassword, query.blob(0));
        const auto stored = query.blob(1);
        if (stored.size() != hash.size() || CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) != 0)
            fail(403, "invalid_password", "The old password is wrong");
        if (characterCount(newPassword) < m_options.minimumPasswordLength)
            fail(400, "password_policy", "Your new password must be at least " +
                                             std::to_string(m_options.minimumPasswordLength) + " characters long.");
        const auto salt = hexBytes(randomHex(16));
        Statement update(db, "UPDATE users SET salt = ?, hash = ? WHERE id = ?");
        update.bindBlob(1, salt).bindBlob(2, passwordHash(newPassword, salt)).bind(3, user).run();
        ok();
    } else if (path == "/user/me" && method == "POST") {
        context.reply(200, userById(db, user));
    } else if (path == "/user/upgrade" && method == "POST") {
        const std::string username = context.required("username");
        const std::string password = context.required("password");
        Statement guest(db, "SELECT guest FROM users WHERE id = ?");
        guest.bind(1, user);
        if (!guest.step() || guest.integer(0) == 0)
            fail(400, "not_guest", "Only a guest account can be upgraded");
        if (!validUsername(username))
            fail(400, "invalid_username", "User names hold only letters, digits and \".-_\"");
        Statement exists(db, "SELECT 1 FROM users WHERE username = ? AND id <> ?");
        exists.bind(1, username).bind(2, user);
        if (exists.step())
            fail(409, "username_taken", "That user name is taken");
        const auto salt = hexBytes(randomHex(16));
        Statement update(db, "UPDATE users SET username = ?, email = ?, guest = 0, salt = ?, hash = ?, rev = ? WHERE id = ?");
        update.bind(1, username).bind(2, context.field("email")).bindBlob(3, salt)
            .bindBlob(4, passwordHash(password, salt)).bind(5, newRevision("1")).bind(6, user).run();
        context.reply(200, userById(db, user));
    } else if (path == "/user/importData" && method == "POST") {
        const std::string source = userForToken(context.required("sourceToken"));
        if (source.empty())
            fail(400, "invalid_grant", "The source token is invalid or has expired");
        if (source != user) {
            for (const char* table : {"channels", "nimbos", "overlays", "triggers"}) {
                Statement move(db, std::string("UPDATE ") + table + " SET ownerId = ? WHERE ownerId = ?");
                move.bind(1, user).bind(2, source).run();
            }
            Statement subscriptions(db, "INSERT OR IGNORE INTO subscriptions(userId, channelId) SELECT ?, channelId "
                                        "FROM subscriptions WHERE userId = ?");
            subscriptions.bind(1, user).bind(2, source).run();
        }
        ok();
    } else if (path == "/owner/get" && method == "GET") {
        const json owner = userById(db, context.required("id"));
        context.reply(200, {{"id", owner["id"]}, {"name", owner["username"]}});
    }
    // Channels.
    else if (path == "/channels/remove" && method == "POST") {
        const std::string id = context.has("id") ? context.field("id") : context.required("channelId");
        ownedOr403("channels", id);
        Statement links(db, "DELETE FROM links WHERE nimboId IN (SELECT id FROM nimbos WHERE channelId = ?)");
        links.bind(1, id).run();
        for (const char* sql : {"DELETE FROM nimbos WHERE channelId = ?", "DELETE FROM subscriptions WHERE channelId = ?",
                                "DELETE FROM channels WHERE id = ?"}) {
            Statement drop(db, sql);
            drop.bind(1, id).run();
        }
        ok();
    } else if (path == "/channels/listOwned" && method == "GET") {
        context.reply(200, {{"results", channelsWhere(db, "c.ownerId = ?", {user}, true,
                                                      " ORDER BY c.creationTime, c.id" + limitClause(limit, 0))}});
    } else if (path == "/channels/listSubscribed" && method == "POST") {
        // A followed channel made private since is no longer listed.
        context.reply(200, {{"results", channelsWhere(db, "c.id IN (SELECT channelId FROM subscriptions WHERE userId = ?) "
                                                          "AND " + kChannelSeen,
                                                      {user, user}, true, " ORDER BY c.id" + limitClause(limit, 0))}});
    } else if (path == "/channels/listRecommended" && method == "GET") {
        context.reply(200, {{"results", channelsWhere(db, "c.rankRecommended > 0 AND c.privacy = 'public'", {}, true,
                                                      " ORDER BY c.rankRecommended, c.id")}});
    } else if (path == "/channels/listSuper" && method == "GET") {
        double latitude = 0, longitude = 0;
        const bool located = context.number("latitude", latitude) && context.number("longitude", longitude);
        std::ostringstream order;
        order.precision(10);
        if (located)
            order << " ORDER BY (c.latitude - " << latitude << ") * (c.latitude - " << latitude
                  << ") + (c.longitude - " << longitude << ") * (c.longitude - " << longitude << "), c.id";
        else
            order << " ORDER BY c.id";
        context.reply(200, {{"results", channelsWhere(db, "c.super = 1 AND " + kChannelSeen, {user}, true,
                                                      order.str() + limitClause(limit, skip))}});
    } else if (path == "/channels/get" && method == "GET") {
        json list = channelsWhere(db, "c.id = ? AND " + kChannelSeen, {context.required("id"), user}, true);
        if (list.empty())
            fail(404, "deleted", "deleted");
        context.reply(200, list[0]);
    } else if (path == "/channels/getThumbnail" && method == "GET") {
        Statement query(db, "SELECT imageData FROM channels c WHERE c.id = ? AND " + kChannelSeen);
        query.bind(1, context.required("id")).bind(2, user);
        if (!query.step() || query.isNull(0))
            fail(404, "not_found", "No thumbnail");
        context.replyBytes(query.blob(0), "image/png");
    } else if (path == "/search/channels" && method == "POST") {
        const std::string text = likeText(context.required("searchText"));
        context.reply(200, channelsWhere(db,
                                         "(c.privacy = 'public' OR c.ownerId = ?) AND (c.name LIKE ? ESCAPE '\\' OR "
                                         "c.description LIKE ? ESCAPE '\\')",
                                         {user, text, text}, images, " ORDER BY c.id LIMIT 100"));
    } else if (path == "/channels/subscriptions" && method == "POST") {
        const auto added = context.log.fieldValues("addId");
        const auto removed = context.log.fieldValues("removeId");
        const auto reasons = context.log.fieldValues("reason");
        if (!reasons.empty() && reasons.size() != added.size())
            fail(400, "invalid_request", "\"reason\" must have one entry per \"addId\"");
        for (size_t i = 0; i < added.size(); ++i) {
            // Another user's private channel cannot be followed: to the caller it does not exist.
            if (!channelSeen(db, added[i], user))
                fail(404, "deleted", "No channel " + added[i]);
            Statement add(db, "INSERT OR REPLACE INTO subscriptions(userId, channelId, reason) VALUES(?,?,?)");
            add.bind(1, user).bind(2, added[i]).bind(3, reasons.empty() ? std::string() : reasons[i]).run();
        }
        for (const auto& id : removed) {
            Statement drop(db, "DELETE FROM subscriptions WHERE userId = ? AND channelId = ?");
            drop.bind(1, user).bind(2, id).run();
        }
        ok();
    } else if (path == "/channels/add" && method == "POST") {
        const std::string caption = context.required("caption");
        // A name of blanks names nothing: it could not be told from the next one in a list.
        if (caption.find_first_not_of(" \t\r\n") == std::string::npos)
            fail(400, "invalid_caption", "A channel needs a name that is not blank");
        const std::string privacy = context.field("privacy") == "private" ? "private" : "public";
        const std::string id = "channel-" + randomHex(8), rev = newRevision("");
        Statement insert(db, "INSERT INTO channels(id, rev, name, description, ownerId, privacy, creationTime, "
                             "updateTime, imageData) VALUES(?,?,?,?,?,?,?,?,?)");
        insert.bind(1, id).bind(2, rev).bind(3, caption).bind(4, context.field("description")).bind(5, user)
            .bind(6, privacy).bind(7, nowSeconds()).bind(8, nowSeconds());
        if (const LoggedFile* icon = context.file("image"))
            insert.bindBlob(9, std::vector<uint8_t>(icon->content.begin(), icon->content.end()));
        else
            insert.bindNull(9);
        insert.run();
        Statement subscribe(db, "INSERT OR IGNORE INTO subscriptions(userId, channelId) VALUES(?,?)");
        subscribe.bind(1, user).bind(2, id).run();
        context.reply(200, {{"id", id}, {"rev", rev}});
    } else if (path == "/channels/changePrivacy" && method == "POST") {
        const std::string id = context.required("channelId");
        ownedOr403("channels", id);
        Statement current(db, "SELECT rev FROM channels WHERE id = ?");
        current.bind(1, id);
        current.step();
        const std::string rev = current.text(0);
        if (context.required("channelRev") != rev)
            fail(409, "conflict", "The channel has changed since it was read");
        const std::string privacy = context.required("privacy");
        if (privacy != "public" && privacy != "private")
            fail(400, "invalid_request", "\"privacy\" is \"public\" or \"private\"");
        const std::string next = newRevision(rev);
        Statement update(db, "UPDATE channels SET privacy = ?, rev = ?, updateTime = ? WHERE id = ?");
        update.bind(1, privacy).bind(2, next).bind(3, nowSeconds()).bind(4, id).run();
        ok({{"id", id}, {"rev", next}});
    } else if (path == "/channels/shareLink" && method == "GET") {
        const std::string id = context.required("id");
        if (!channelSeen(db, id, user))
            fail(404, "deleted", "deleted");
        context.reply(200, {{"shareLink", media.base + "/c/" + id}});
    } else if ((path == "/channels/rate" || path == "/channels/like") && method == "POST") {
        const std::string id = context.required("channelId");
        if (!channelSeen(db, id, user))
            fail(404, "deleted", "deleted");
        double rating = 0;
        if (path == "/channels/rate" && (!context.number("rating", rating) || rating < 0 || rating > 5))
            fail(400, "invalid_request", "\"rating\" is a number from 0 to 5");
        Statement like(db, "INSERT OR REPLACE INTO likes(userId, kind, targetId, rating) VALUES(?, 'channel', ?, ?)");
        like.bind(1, user).bind(2, id).bind(3, rating).run();
        ok();
    } else if ((path == "/channels/getRating" || path == "/nimbo/getRating") && method == "GET") {
        const std::string kind = path == "/channels/getRating" ? "channel" : "nimbo";
        const std::string id = context.required("id");
        // What the caller may not see has no likes, as an unknown id has none.
        const bool seen = kind == "channel" ? channelSeen(db, id, user) : nimboSeen(db, id, user);
        Statement count(db, "SELECT COUNT(*), SUM(userId = ?), AVG(rating) FROM likes WHERE kind = ? AND targetId = ?");
        count.bind(1, user).bind(2, kind).bind(3, seen ? id : std::string());
        count.step();
        context.reply(200, {{"score", count.integer(0)}, {"liked", count.integer(1) > 0}, {"rating", count.real(2)}});
    }
    // Overlays.
    else if (path == "/augmentation/search" && method == "POST") {
        // The library: the service's own overlays, and the caller's; never another user's uploads.
        std::string where = std::string("ownerId IN (?, '") + kServiceOwnerId + "')";
        std::vector<std::string> arguments = {user};
        if (context.has("searchText")) {
            where += " AND name LIKE ? ESCAPE '\\'";
            arguments.push_back(likeText(context.field("searchText")));
        }
        if (context.has("augType")) {
            where += " AND type = ?";
            arguments.push_back(std::to_string(typeFromName(context.field("augType"))));
        }
        Statement query(db, std::string("SELECT ") + kOverlayColumns + " FROM overlays WHERE " + where +
                                " ORDER BY seq, id" + limitClause(limit, skip));
        for (size_t i = 0; i < arguments.size(); ++i)
            query.bind(static_cast<int>(i + 1), arguments[i]);
        json results = json::array();
        while (query.step())
            results.push_back({{"doc", overlayJson(query, images, media)}});
        context.reply(200, {{"results", results}});
    } else if (path == "/augmentation/listOwned" && method == "POST") {
        Statement query(db, std::string("SELECT ") + kOverlayColumns + " FROM overlays WHERE ownerId = ? ORDER BY seq, id" +
                                limitClause(limit, skip));
        query.bind(1, user);
        json results = json::array();
        while (query.step()) {
            json doc = overlayJson(query, images, media);
            if (auto held = takeControl("overlayStatus", doc["id"].get<std::string>()))
                doc["status"] = held->text;
            results.push_back({{"doc", doc}});
        }
        context.reply(200, {{"results", results}});
    } else if (path == "/augmentation/counts" && method == "POST") {
        Statement query(db, "SELECT type, COUNT(*) FROM overlays WHERE ownerId = ? GROUP BY type");
        query.bind(1, user);
        json counts = json::object();
        int64_t total = 0;
        while (query.step()) {
            counts[typeName(static_cast<int>(query.integer(0)))] = query.integer(1);
            total += query.integer(1);
        }
        counts["total"] = total;
        context.reply(200, counts);
    } else if ((path == "/augmentation/add" || path == "/augmentation/addPlaceholder") && method == "POST") {
        const bool placeholder = path == "/augmentation/addPlaceholder";
        // An uploaded overlay may have no name; a placeholder always has one (the phone names it when the user
        // did not).
        const std::string name = placeholder ? context.required("name") : context.field("name");
        int type = 0;
        std::vector<uint8_t> data;
        std::string mime;
        if (placeholder) {
            type = typeFromName(context.required("augType"));
            if (!type)
                fail(400, "invalid_request", "Unknown \"augType\"");
        } else {
            const LoggedFile* part = context.file("augData");
            if (!part || part->content.empty())
                fail(400, "invalid_request", "The request carries no \"augData\"");
            mime = part->contentType;
            if (mime.rfind("image/", 0) == 0) type = 1;
            else if (mime.rfind("video/", 0) == 0) type = 2;
            else if (mime == "application/x-tar") type = 6;
            else if (mime == "text/html") type = 10;
            else fail(400, "unsupported_type", "Overlays of type \"" + mime + "\" are not accepted");
            data.assign(part->content.begin(), part->content.end());
        }
        const std::string id = "overlay-" + randomHex(8);
        Statement insert(db, "INSERT INTO overlays(id, rev, name, type, ownerId, data, mimeType, placeholder, rotation, "
                             "url, seq) VALUES(?,?,?,?,?,?,?,?,?,?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM overlays))");
        insert.bind(1, id).bind(2, newRevision("")).bind(3, name).bind(4, type).bind(5, user).bindBlob(6, data)
            .bind(7, mime).bind(8, placeholder ? 1 : 0).bind(9, context.integer("rotation", 0))
            .bind(10, type == 10 ? "/augdata/" + id : std::string());
        insert.run();
        if (!placeholder)
            if (auto held = takeControl("nextOverlayStatus", ""))
                holdOverlayStatus(id, held->text, held->value);
        context.reply(200, overlayById(db, id, false, media));
    } else if (path == "/augmentation/edit" && method == "POST") {
        const std::string id = context.required("_id");
        ownedOr403("overlays", id);
        const json current = overlayById(db, id, false, media);
        if (context.required("_rev") != current["rev"])
            fail(409, "conflict", "The overlay has changed since it was read");
        const LoggedFile* part = context.file("augData");
        if (!part || part->content.empty())
            fail(400, "invalid_request", "The request carries no \"augData\"");
        Statement update(db, "UPDATE overlays SET data = ?, mimeType = ?, name = ?, rev = ?, placeholder = 0 WHERE id = ?");
        update.bindBlob(1, std::vector<uint8_t>(part->content.begin(), part->content.end())).bind(2, part->contentType)
            .bind(3, context.has("name") ? context.field("name") : current["name"].get<std::string>())
            .bind(4, newRevision(current["rev"])).bind(5, id).run();
        ok();
    } else if (path == "/augmentation/get" && method == "GET") {
        const std::string id = context.required("id");
        if (!overlaySeen(db, id, user))
            fail(404, "deleted", "deleted");
        context.reply(200, overlayById(db, id, true, media));
    } else if (path == "/augmentation/remove" && method == "POST") {
        const std::string id = context.has("id") ? context.field("id") : context.required("_id");
        ownedOr403("overlays", id);
        Statement drop(db, "DELETE FROM overlays WHERE id = ?");
        drop.bind(1, id).run();
        ok();
    }
    // Triggers.
    else if (path == "/world/add" && method == "POST") {
        const LoggedFile* picture = context.file("image");
        if (!picture || picture->content.empty())
            fail(400, "invalid_request", "The request carries no \"image\"");
        if (context.has("coordinates") && !json::parse(context.field("coordinates"), nullptr, false).is_object())
            fail(400, "invalid_request", "\"coordinates\" is not a JSON object");
        GreyPicture grey;
        try {
            grey = decodeImage(picture->content);
        } catch (const std::exception& error) {
            context.reply(400, {{"error", "invalid_image"}, {"error_description", error.what()}});
            return;
        }
        // Trained here, outside the database lock, with the seed's settings. The client waits for the answer
        // with its request's idle time-out running, so the picture's view bins are trained at once.
        guard.unlock();
        const GreyPicture thumb = fitPictureForTraining(grey);
        TrainingOptions training = seedTrainingOptions();
        training.threads = std::clamp(std::thread::hardware_concurrency(), 1u, training.maxBins);
        const std::vector<uint8_t> model = trainHIPModel(thumb, training);
        guard.lock();
        double heading = 0;
        const std::optional<Place> place = context.place();
        context.number("heading", heading);
        const std::string id = "trigger-" + randomHex(8);
        Statement insert(db, "INSERT INTO triggers(id, rev, name, ownerId, latitude, longitude, headingLeft, "
                             "headingRight, thumbnail, picture, seq) VALUES(?,?,?,?,?,?,?,?,?,?,"
                             "(SELECT COALESCE(MAX(seq), 0) + 1 FROM triggers))");
        insert.bind(1, id).bind(2, newRevision("")).bind(3, context.field("name")).bind(4, user);
        bindPlace(insert, 5, place);
        insert.bind(7, heading).bind(8, heading)
            .bindBlob(9, encodePng(thumb.width, thumb.height, 1, thumb.pixels))
            .bindBlob(10, std::vector<uint8_t>(picture->content.begin(), picture->content.end()));
        insert.run();
        Statement insertModel(db, "INSERT INTO triggerModels(id, modelData, signature) VALUES(?,?,?)");
        insertModel.bind(1, id).bind(2, toBase64(model)).bind(3, m_seeder->sign(model)).run();
        context.reply(200, {{"id", id}});
    } else if (path == "/world/getThumbnail" && method == "GET") {
        Statement query(db, "SELECT thumbnail FROM triggers t WHERE t.id = ? AND " + kTriggerSeen);
        query.bind(1, context.required("id")).bind(2, user).bind(3, user).bind(4, user);
        if (!query.step() || query.isNull(0))
            fail(404, "not_found", "No thumbnail");
        context.replyBytes(query.blob(0), "image/png");
    } else if (path == "/world/getTrainingImage" && method == "GET") {
        Statement query(db, "SELECT picture FROM triggers t WHERE t.id = ? AND " + kTriggerSeen);
        query.bind(1, context.required("worldId")).bind(2, user).bind(3, user).bind(4, user);
        if (!query.step() || query.isNull(0))
            fail(404, "not_found", "No training image");
        std::vector<uint8_t> bytes = query.blob(0);
        if (context.field("watermark") == "true") {
            // The watermark: a white band along the picture's bottom edge.
            GreyPicture picture = decodeImage(std::string(bytes.begin(), bytes.end()));
            for (unsigned y = picture.height - std::min(picture.height, 6u); y < picture.height; ++y)
                std::fill_n(picture.pixels.begin() + size_t(y) * picture.width, picture.width, uint8_t(255));
            bytes = encodePng(picture.width, picture.height, 1, picture.pixels);
        }
        context.replyBytes(bytes, "image/png");
    } else if (path == "/world/listOwned" && method == "POST") {
        Statement query(db, std::string("SELECT ") + kTriggerColumns + " FROM triggers WHERE ownerId = ? ORDER BY seq, id" +
                                limitClause(limit, skip));
        query.bind(1, user);
        json results = json::array();
        while (query.step())
            results.push_back({{"doc", triggerJson(db, query, images, false)}});
        context.reply(200, {{"results", results}});
    } else if (path == "/world/get" && method == "GET") {
        const std::string id = context.required("id");
        if (!triggerSeen(db, id, user))
            fail(404, "deleted", "deleted");
        context.reply(200, triggerById(db, id, true, true));
    }
    // Nimbos.
    else if (path == "/nimbo/add" && method == "POST") {
        const std::string overlayId = context.required("augId");
        const std::string triggerId = context.required("worldId");
        const std::string name = context.required("name");
        // Present, and empty when the nimbo has no anchor points yet.
        if (!context.has("anchorPoints"))
            fail(400, "invalid_request", "Missing field \"anchorPoints\"");
        const json anchors = parseAnchorText(context.field("anchorPoints"));
        // A nimbo shows what its maker may see: it would hand the overlay and trigger to everyone who sees it.
        if (!overlaySeen(db, overlayId, user) || !triggerSeen(db, triggerId, user))
            fail(404, "deleted", "deleted");
        std::string channel = context.field("channelId");
        if (channel.empty()) {
            // Without a channel the nimbo goes to the user's own "My nimbos" of the privacy asked (private
            // unless "public").
            const std::string privacy = context.field("privacy") == "public" ? "public" : "private";
            Statement mine(db, "SELECT id FROM channels WHERE ownerId = ? AND name = 'My nimbos' AND privacy = ?");
            mine.bind(1, user).bind(2, privacy);
            if (mine.step()) {
                channel = mine.text(0);
            } else {
                channel = "channel-" + randomHex(8);
                // The user's own default channel of that privacy: the phone tells it from the channels the user
                // made by this flag.
                Statement insert(db, "INSERT INTO channels(id, rev, name, ownerId, privacy, isDefault, creationTime, "
                                     "updateTime) VALUES(?,?,'My nimbos',?,?,1,?,?)");
                insert.bind(1, channel).bind(2, newRevision("")).bind(3, user)
                    .bind(4, privacy).bind(5, nowSeconds())
                    .bind(6, nowSeconds()).run();
                Statement subscribe(db, "INSERT OR IGNORE INTO subscriptions(userId, channelId) VALUES(?,?)");
                subscribe.bind(1, user).bind(2, channel).run();
            }
        } else {
            ownedOr403("channels", channel);
        }
        const std::optional<Place> place = context.place();
        const std::string nimbo = "nimbo-" + randomHex(8), link = "link-" + randomHex(8);
        Statement insert(db, "INSERT INTO nimbos(id, rev, name, triggerId, channelId, ownerId, latitude, longitude, seq) "
                             "VALUES(?,?,?,?,?,?,?,?,(SELECT COALESCE(MAX(seq), 0) + 1 FROM nimbos))");
        insert.bind(1, nimbo).bind(2, newRevision("")).bind(3, name).bind(4, triggerId).bind(5, channel).bind(6, user);
        bindPlace(insert, 7, place).run();
        Statement insertLink(db, "INSERT INTO links(id, rev, nimboId, overlayId, anchorPoints) VALUES(?,?,?,?,?)");
        insertLink.bind(1, link).bind(2, newRevision("")).bind(3, nimbo).bind(4, overlayId).bind(5, anchors.dump()).run();
        context.reply(200, {{"_id", link}, {"nimboId", nimbo}});
    } else if (path == "/nimbo/share" && method == "POST") {
        Statement query(db, "SELECT n.channelId FROM links l JOIN nimbos n ON n.id = l.nimboId LEFT JOIN channels c ON "
                            "c.id = n.channelId WHERE (l.id = ? OR n.id = ?) AND " + kNimboSeen);
        const std::string id = context.required("id");
        query.bind(1, id).bind(2, id).bind(3, user).bind(4, user);
        if (!query.step())
            fail(404, "deleted", "deleted");
        context.reply(200, {{"channel", {{"_id", query.text(0)}}}});
    } else if (path == "/nimbo/remove" && method == "POST") {
        // The id names a link (with the link's revision) or, as the phone sends it, the nimbo itself (with the
        // nimbo's revision).
        const std::string linkId = context.required("linkId");
        Statement query(db, "SELECT l.nimboId, CASE WHEN l.id = ? THEN l.rev ELSE n.rev END, n.ownerId FROM links l "
                            "JOIN nimbos n ON n.id = l.nimboId WHERE l.id = ? OR n.id = ?");
        query.bind(1, linkId).bind(2, linkId).bind(3, linkId);
        if (!query.step())
            fail(404, "deleted", "deleted");
        if (query.text(2) != user)
            fail(403, "forbidden", "Only its owner may change it");
        if (context.required("linkRev") != query.text(1))
            fail(409, "conflict", "The nimbo has changed since it was read");
        const std::string nimbo = query.text(0);
        for (const char* sql : {"DELETE FROM links WHERE nimboId = ?", "DELETE FROM nimbos WHERE id = ?"}) {
            Statement drop(db, sql);
            drop.bind(1, nimbo).run();
        }
        ok();
    } else if (path == "/nimbo/getFailed" && method == "POST") {
        Statement query(db, "SELECT l.id, l.rev FROM nimbos n JOIN links l ON l.nimboId = n.id WHERE n.ownerId = ? AND "
                            "n.failed = 1 ORDER BY n.seq");
        query.bind(1, user);
        json failed = json::array();
        while (query.step())
            failed.push_back({{"link", {{"_id", query.text(0)}, {"_rev", query.text(1)}}}});
        context.reply(200, failed);
    } else if (path == "/nimbo/like" && method == "POST") {
        const std::string id = context.required("id");
        if (!nimboSeen(db, id, user))
            fail(404, "deleted", "deleted");
        Statement like(db, "INSERT OR REPLACE INTO likes(userId, kind, targetId, rating) VALUES(?, 'nimbo', ?, 0)");
        like.bind(1, user).bind(2, id).run();
        ok();
    } else if (path == "/happenings/nearby" && method == "POST") {
        double latitude = 0, longitude = 0, distance = 0, ratio = 1;
        context.number("latitude", latitude);
        context.number("longitude", longitude);
        context.number("distance", distance);
        context.number("latLongRatio", ratio);
        std::ostringstream where;
        where.precision(12);
        where << "c.privacy = 'public' AND n.failed = 0 AND n.channelId NOT IN (SELECT channelId FROM subscriptions "
                 "WHERE userId = ?) AND abs(n.latitude - " << latitude << ") <= " << std::fabs(distance * ratio)
              << " AND abs(n.longitude - " << longitude << ") <= " << std::fabs(distance);
        context.reply(200, {{"results", nimbosWhere(db, where.str(), {user}, images,
                                                    " ORDER BY n.seq" + limitClause(limit > 0 ? limit : 20, 0))}});
    } else if (path == "/nimbo/get" && method == "GET") {
        json list = nimbosWhere(db, "n.id = ? AND " + kNimboSeen, {context.required("id"), user, user}, true);
        if (list.empty())
            fail(404, "deleted", "deleted");
        context.reply(200, list[0]);
    } else if (path == "/nimbo/byChannel" && method == "POST") {
        const std::string channel = context.required("channelId");
        context.reply(200, {{"results", nimbosWhere(db, "n.channelId = ? AND (c.privacy = 'public' OR c.ownerId = ?)",
                                                    {channel, user}, context.field("includeDocs") != "false",
                                                    " ORDER BY n.seq" + limitClause(limit, skip))}});
    } else if (path == "/nimbo/byOverlay" && method == "POST") {
        // The phone names the overlay "overlayId" (the request is its query as it stands).
        const std::string overlay = context.has("overlayId") ? context.field("overlayId")
                                    : context.has("augId")   ? context.field("augId")
                                                             : context.required("id");
        context.reply(200, {{"results", nimbosWhere(db, "n.id IN (SELECT nimboId FROM links WHERE overlayId = ?) AND " +
                                                            kNimboSeen,
                                                    {overlay, user, user}, images,
                                                    " ORDER BY n.seq" + limitClause(limit, skip))}});
    } else if (path == "/nimbo/edit" && method == "POST") {
        const std::string nimbo = context.required("nimboId");
        ownedOr403("nimbos", nimbo);
        const std::string overlay = context.required("augId");
        if (!overlaySeen(db, overlay, user))
            fail(404, "deleted", "deleted");
        Statement rev(db, "SELECT rev FROM nimbos WHERE id = ?");
        rev.bind(1, nimbo);
        rev.step();
        if (context.required("nimboRev") != rev.text(0))
            fail(409, "conflict", "The nimbo has changed since it was read");
        Statement update(db, "UPDATE links SET overlayId = ?, rev = ? WHERE nimboId = ?");
        update.bind(1, overlay).bind(2, newRevision("1")).bind(3, nimbo).run();
        Statement bump(db, "UPDATE nimbos SET rev = ? WHERE id = ?");
        bump.bind(1, newRevision(rev.text(0))).bind(2, nimbo).run();
        ok();
    } else if (path == "/nimbo/move" && method == "POST") {
        const std::string nimbo = context.required("id");
        ownedOr403("nimbos", nimbo);
        std::string target = context.required("to");
        if (target == "public" || target == "private") {
            // The owner's own default channel of that privacy.
            Statement mine(db, "SELECT id FROM channels WHERE ownerId = ? AND name = 'My nimbos' AND privacy = ?");
            mine.bind(1, user).bind(2, target);
            if (!mine.step())
                fail(404, "not_found", "No default channel of that privacy");
            target = mine.text(0);
        }
        ownedOr403("channels", target);
        Statement rev(db, "SELECT rev FROM nimbos WHERE id = ?");
        rev.bind(1, nimbo);
        rev.step();
        if (context.required("rev") != rev.text(0))
            fail(409, "conflict", "The nimbo has changed since it was read");
        const std::string next = newRevision(rev.text(0));
        Statement update(db, "UPDATE nimbos SET channelId = ?, rev = ? WHERE id = ?");
        update.bind(1, target).bind(2, next).bind(3, nimbo).run();
        ok({{"id", nimbo}, {"rev", next}});
    } else if (path == "/phone/addScreenshot" && method == "POST") {
        const LoggedFile* picture = context.file("data");
        if (!picture || picture->content.empty())
            fail(400, "invalid_request", "The request carries no \"data\"");
        // The link is shared with whoever the user sends it to: its id is what keeps it from anyone else.
        const std::string id = randomHex(16);
        json fields = json::object();
        fields["triggerEventId"] = context.log.fieldValues("triggerEventId");
        fields["nimboId"] = context.log.fieldValues("nimboId");
        Statement insert(db, "INSERT INTO screenshots(id, userId, data, fields) VALUES(?,?,?,?)");
        insert.bind(1, id).bind(2, user).bindBlob(3, std::vector<uint8_t>(picture->content.begin(), picture->content.end()))
            .bind(4, fields.dump()).run();
        context.reply(200, {{"url", media.base + "/screenshots/" + id}});
    } else if (path == "/search/global" && method == "POST") {
        const std::string text = likeText(context.required("searchText"));
        const std::string type = context.required("type");
        json results = json::array();
        if (type != "channel")
            for (auto& nimbo : nimbosWhere(db, "(c.privacy = 'public' OR c.ownerId = ?) AND n.name LIKE ? ESCAPE '\\'",
                                           {user, text}, images, " ORDER BY n.seq LIMIT 200"))
                results.push_back({{"type", "nimbo"}, {"doc", std::move(nimbo)}});
        if (type != "nimbo")
            for (auto& channel : channelsWhere(db, "(c.privacy = 'public' OR c.ownerId = ?) AND c.name LIKE ? ESCAPE '\\'",
                                               {user, text}, images, " ORDER BY c.id LIMIT 200"))
                results.push_back({{"type", "channel"}, {"doc", std::move(channel)}});
        const size_t from = std::min<size_t>(std::max(0, skip), results.size());
        const size_t to = limit > 0 ? std::min(results.size(), from + limit) : results.size();
        context.reply(200, {{"results", json(std::vector<json>(results.begin() + from, results.begin() + to))}});
    } else {
        fail(404, "not_found", "No such command");
    }
}

void ContentService::syncCommand(Context& context) {
    ServiceDatabase& db = *m_db;
    auto guard = db.lock();
    const MediaLinks media = mediaLinks();
    const bool docs = context.field("includeDocs") == "true";
    const bool models = context.field("includeModelData") == "true";
    const bool withOverlays = context.field("includeOverlays") == "true";
    const bool thumbnails = context.field("includeThumbnails") != "false";
    const bool supers = context.field("includeSupers") == "true";
    int limit = context.integer("limit", 20);
    if (limit <= 0)
        limit = 20;
    limit = std::min(limit, 500);
    double latitude = 0, longitude = 0, distance = 0;
    const bool located = context.number("latitude", latitude) && context.number("longitude", longitude) &&
                         context.number("distance", distance);

    std::map<std::string, std::string> heldTriggers, heldNimbos, heldOverlays;
    for (const auto& [key, value] : context.log.fields) {
        if (key.size() < 3 || key[1] != '_')
            continue;
        const std::string id = key.substr(2);
        if (key[0] == 't')
            heldTriggers[id] = value;
        else if (key[0] == 'a')
            heldNimbos[id] = value;
        else if (key[0] == 'o')
            heldOverlays[id] = value;
    }

    // The active nimbos: in the user's channels (and super channels when
    // asked), inside the box, nearest first, up to the limit.
    struct Candidate {
        std::string id, rev, triggerId;
        double distance;
        int64_t seq;
    };
    std::vector<Candidate> candidates;
    {
        Statement query(db, "SELECT n.id, n.rev, n.triggerId, n.latitude, n.longitude, n.seq FROM nimbos n JOIN channels c "
                            "ON c.id = n.channelId WHERE n.failed = 0 AND (n.channelId IN (SELECT channelId FROM "
                            "subscriptions WHERE userId = ?) OR (? AND c.super = 1)) AND " + kNimboSeen);
        query.bind(1, context.userId).bind(2, supers ? 1 : 0).bind(3, context.userId).bind(4, context.userId);
        const double scale = std::cos(latitude * M_PI / 180.0);
        while (query.step()) {
            // A nimbo without a place is in every box, nearest of all.
            const bool placed = !query.isNull(3) && !query.isNull(4);
            const double dLat = placed ? query.real(3) - latitude : 0, dLon = placed ? query.real(4) - longitude : 0;
            if (located && (std::fabs(dLat) > distance || std::fabs(dLon) > distance))
                continue;
            candidates.push_back({query.text(0), query.text(1), query.text(2),
                                  located ? dLat * dLat + dLon * dLon * scale * scale : 0.0, query.integer(5)});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.seq < b.seq;
    });

    // Everything in the box stays active; the limit counts only the nimbos
    // the client does not hold at their revision, so repeated syncs page
    // through a crowded area nearest first.
    json nimbos = json::array(), triggers = json::array(), overlays = json::array(), thumbs = json::array();
    std::vector<std::shared_ptr<const std::string>> modelTexts;
    std::set<std::string> activeNimbos, activeTriggers, activeOverlays, sentOverlays;
    std::vector<std::string> triggerOrder;
    std::set<std::string> triggerSeen;
    int taken = 0;
    for (const Candidate& candidate : candidates) {
        activeNimbos.insert(candidate.id);
        activeTriggers.insert(candidate.triggerId);
        std::vector<std::string> linked;
        Statement links(db, "SELECT overlayId FROM links WHERE nimboId = ? ORDER BY id");
        links.bind(1, candidate.id);
        while (links.step())
            linked.push_back(links.text(0));
        activeOverlays.insert(linked.begin(), linked.end());
        const auto held = heldNimbos.find(candidate.id);
        const bool current = held != heldNimbos.end() && held->second == candidate.rev;
        if (!current && taken >= limit)
            continue;
        // The trigger and overlays of a nimbo sent or held (held ones may have lost theirs).
        if (triggerSeen.insert(candidate.triggerId).second)
            triggerOrder.push_back(candidate.triggerId);
        sentOverlays.insert(linked.begin(), linked.end());
        if (current)
            continue;
        json list = nimbosWhere(db, "n.id = ?", {candidate.id}, false);
        if (list.empty())
            continue;
        ++taken;
        json nimbo = std::move(list[0]);
        if (!docs)
            nimbo.erase("links");
        nimbos.push_back(std::move(nimbo));
    }
    for (const std::string& id : triggerOrder) {
        Statement query(db, std::string("SELECT ") + kTriggerColumns + " FROM triggers WHERE id = ?");
        query.bind(1, id);
        if (!query.step())
            continue;
        const auto held = heldTriggers.find(id);
        if (held != heldTriggers.end() && held->second == query.text(1))
            continue;
        triggers.push_back(triggerJson(db, query, false, false));
        if (models) {
            std::lock_guard<std::mutex> lock(m_modelTextMutex);
            auto& cached = m_modelTexts[id];
            if (!cached.second || cached.first != query.text(1))
                cached = {query.text(1),
                          std::make_shared<const std::string>(json{{"doc", triggerJson(db, query, false, true)}}.dump())};
            modelTexts.push_back(cached.second);
        }
        if (thumbnails && !query.isNull(8))
            thumbs.push_back({{"id", id}, {"data", toBase64(query.blob(8))}});
    }
    if (withOverlays) {
        for (const std::string& id : sentOverlays) {
            Statement query(db, std::string("SELECT ") + kOverlayColumns + " FROM overlays WHERE id = ?");
            query.bind(1, id);
            if (!query.step())
                continue;
            const auto held = heldOverlays.find(id);
            if (held != heldOverlays.end() && held->second == query.text(1))
                continue;
            overlays.push_back(overlayJson(query, false, media));
        }
    }

    // Held items: gone from the service ("deleted") or no longer active ("inactive").
    auto classify = [&](const std::map<std::string, std::string>& held, const std::set<std::string>& active,
                        const char* table, json& deleted, json& inactive) {
        for (const auto& entry : held) {
            if (active.count(entry.first))
                continue;
            Statement exists(db, std::string("SELECT 1 FROM ") + table + " WHERE id = ?");
            exists.bind(1, entry.first);
            (exists.step() ? inactive : deleted).push_back(entry.first);
        }
    };
    json deleted = {{"triggers", json::array()}, {"nimbos", json::array()}, {"overlays", json::array()}};
    json inactive = deleted;
    classify(heldTriggers, activeTriggers, "triggers", deleted["triggers"], inactive["triggers"]);
    classify(heldNimbos, activeNimbos, "nimbos", deleted["nimbos"], inactive["nimbos"]);
    classify(heldOverlays, activeOverlays, "overlays", deleted["overlays"], inactive["overlays"]);

    guard.unlock();

    // The reply is written from its pieces: the small part as one text, then
    // the cached model documents as they are, without copying them into one
    // buffer.
    std::string head = json{{"triggers", std::move(triggers)},
                            {"nimbos", std::move(nimbos)},
                            {"overlays", std::move(overlays)},
                            {"thumbnails", std::move(thumbs)},
                            {"deleted", std::move(deleted)},
                            {"inactive", std::move(inactive)}}
                           .dump();
    head.pop_back(); // the closing brace
    head += ",\"modelData\":[";
    static const auto comma = std::make_shared<const std::string>(",");
    static const auto tail = std::make_shared<const std::string>("]}");
    auto pieces = std::make_shared<std::vector<std::shared_ptr<const std::string>>>();
    pieces->push_back(std::make_shared<const std::string>(std::move(head)));
    for (size_t i = 0; i < modelTexts.size(); ++i) {
        if (i)
            pieces->push_back(comma);
        pieces->push_back(modelTexts[i]);
    }
    pieces->push_back(tail);
    size_t total = 0;
    for (const auto& piece : *pieces)
        total += piece->size();
    context.response.status = 200;
    if (hasControl("cut", context.log.path)) {
        // The cut control works on a body of one piece.
        std::string text;
        text.reserve(total);
        for (const auto& piece : *pieces)
            text += *piece;
        context.response.set_content(text, "application/json");
        return;
    }
    context.response.set_content_provider(total, "application/json",
                                          [pieces](size_t offset, size_t, httplib::DataSink& sink) {
                                              size_t start = 0;
                                              for (const auto& piece : *pieces) {
                                                  if (offset < start + piece->size())
                                                      return sink.write(piece->data() + (offset - start),
                                                                        piece->size() - (offset - start));
                                                  start += piece->size();
                                              }
                                              return false;
                                          });
}

} // namespace lumora::contentservice
