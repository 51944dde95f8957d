#pragma once

// An HTTPS server in the test's own process, on 127.0.0.1 and a port the system chooses, with a log of the
// requests that reached it. Routes are cpp-httplib's.

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/foundation/trust.h"
#include "platform/foundation/urlconnection.h"
#include "platform/testsupport/testpki.h"

namespace platform::testing {

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasHeader(const std::string& name) const;
};

class TLSTestServer {
public:
    // Serves with credential; worker threads for that many connections at once.
    explicit TLSTestServer(const TestCredential& credential, int threads = 16);
    ~TLSTestServer();
    TLSTestServer(const TLSTestServer&) = delete;
    TLSTestServer& operator=(const TLSTestServer&) = delete;

    // Routes go here before start().
    httplib::Server& server() { return *m_server; }
    // Starts listening; false when the server could not start.
    bool start();
    int port() const { return m_port; }

    std::vector<LoggedRequest> requestLog() const;
    std::size_t requestCount() const;

private:
    std::unique_ptr<httplib::SSLServer> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_logMutex;
    std::vector<LoggedRequest> m_log;
};

// Sends the service's host names (port 443) to a loopback port for as long as it lives.
class ScopedHostMapping {
public:
    explicit ScopedHostMapping(int loopbackPort, const std::vector<std::string>& hosts = TestPKI::serviceHostNames());
    ~ScopedHostMapping();
};

// Makes a file the "system" anchors for as long as it lives.
class ScopedSystemAnchors {
public:
    explicit ScopedSystemAnchors(const std::string& path);
    ~ScopedSystemAnchors();

private:
    std::string m_previous;
};

} // namespace platform::testing
