/*
 * Runs an HTTPS server inside the test process and points the platform's networking at it. Worker
 * threads append incoming requests to a log, which the test thread reads under the same mutex. A
 * test adds its routes, calls start(), and then gives port() to ScopedHostMapping, because the
 * port is 0 until binding succeeds.
 */
#include "platform/testsupport/tlstestserver.h"

#include <chrono>

#include <strings.h>

namespace platform::testing {

bool LoggedRequest::hasHeader(const std::string& name) const {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0)
            return true;
    }
    return false;
}

TLSTestServer::TLSTestServer(const TestCredential& credential, int threads)
    : m_server(std::make_unique<httplib::SSLServer>(credential.certificate.get(), credential.key.get())) {
    m_server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    m_server->set_keep_alive_max_count(1000000);
    m_server->set_keep_alive_timeout(2);
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        LoggedRequest entry;
        entry.method = request.method;
        entry.path = request.path;
        entry.host = request.get_header_value("Host");
        for (const auto& header : request.headers)
            entry.headers.emplace_back(header.first, header.second);
        // The entry is filled before the lock is taken, so workers hold each other up only for the
        // append.
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_log.push_back(std::move(entry));
        // Unhandled lets normal routing go on, so requests that match no route are logged too.
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

bool TLSTestServer::start() {
    if (!m_server->is_valid())
        return false;
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Returns only once the accept loop runs, so a test can connect straight away.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

TLSTestServer::~TLSTestServer() {
    // The listening thread uses this object, so it must end before the members go. It is not
    // joinable when start() was not called or could not bind.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::vector<LoggedRequest> TLSTestServer::requestLog() const {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log;
}

std::size_t TLSTestServer::requestCount() const {
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log.size();
}

ScopedHostMapping::ScopedHostMapping(int loopbackPort, const std::vector<std::string>& hosts) {
    std::vector<HostMapping> mappings;
    for (const auto& host : hosts)
        mappings.push_back(HostMapping{host, 443, "127.0.0.1", loopbackPort});
    URLConnection::setHostMappings(mappings);
}

ScopedHostMapping::~ScopedHostMapping() { URLConnection::setHostMappings({}); }

// The old path is saved before the body sets the new one, so nested scopes unwind correctly in
// reverse order.
ScopedSystemAnchors::ScopedSystemAnchors(const std::string& path) : m_previous(Trust::systemAnchorsFile()) {
    Trust::setSystemAnchorsFile(path);
}

ScopedSystemAnchors::~ScopedSystemAnchors() { Trust::setSystemAnchorsFile(m_previous); }

} // namespace platform::testing
