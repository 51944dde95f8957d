/*
 * Resolves a host name to socket addresses through a replaceable provider, either while the caller
 * waits or on a detached thread. With a client set, the worker fills a shared Lookup and posts it
 * to the scheduled run loop, where finish stores the addresses and calls the client. A background
 * start therefore needs its client and a living run loop beforehand. The resolver's mutex is
 * released before the provider or the client is called, so neither can block other users of the
 * resolver.
 */
#include "platform/foundation/hostresolution.h"

#include <cstring>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

#include "platform/foundation/runloop.h"

namespace platform {

const char* const kNameLookupErrorDomain = "NameLookup";

namespace {

std::mutex g_providerMutex;
std::shared_ptr<NameLookupProvider> g_provider;

} // namespace

std::shared_ptr<NameLookupProvider> NameLookupProvider::current() {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    // Made on first use, and again after setCurrent has been given null.
    if (!g_provider)
        g_provider = std::make_shared<SystemNameLookup>();
    return g_provider;
}

void NameLookupProvider::setCurrent(std::shared_ptr<NameLookupProvider> provider) {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    g_provider = std::move(provider);
}

bool SystemNameLookup::lookup(const std::string& name, std::vector<SocketAddressBytes>& addresses, Error* error) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    // On failure there is no list to free, and addresses stays empty from the clear above.
    if (status != 0) {
        return fail(error, Error{kNameLookupErrorDomain, status,
                                 {{"description", "Unable to resolve " + name + ": " + gai_strerror(status)}}});
    }
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        auto bytes = socketAddressBytesFromSockaddr(entry->ai_addr);
        if (!bytes.empty())
            addresses.push_back(std::move(bytes));
    }
    freeaddrinfo(list);
    return true;
}

// One resolution: shared by the resolver and its worker thread, so that either may go first.
struct HostResolver::Lookup {
    std::atomic<bool> cancelled{false};
    bool succeeded = false; // written by the worker before the result is posted
    std::vector<SocketAddressBytes> addresses;
    Error error;
};

std::shared_ptr<HostResolver> HostResolver::createWithName(const std::string& name) {
    if (name.empty())
        return nullptr;
    return std::make_shared<HostResolver>(name);
}

HostResolver::HostResolver(std::string name) : m_name(std::move(name)) {}

HostResolver::~HostResolver() {
    // The worker holds its own reference to the lookup, so it can still read this flag after the
    // resolver is gone.
    if (m_running)
        m_running->cancelled = true;
}

bool HostResolver::setClient(Client client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_client = std::move(client);
    return true;
}

void HostResolver::scheduleWithRunLoop(const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loop = loop;
}

void HostResolver::unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& loop) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another loop may have been scheduled since; only the loop named here is removed.
    if (m_loop.lock() == loop)
        m_loop.reset();
}

bool HostResolver::startInfoResolution(InfoType type, Error* error) {
    if (type != InfoType::Addresses)
        return fail(error, Error{kNameLookupErrorDomain, EAI_FAIL, {{"description", "Only addresses are resolved"}}});
    auto provider = NameLookupProvider::current();
    std::shared_ptr<RunLoop> loop;
    bool background = false;
    std::shared_ptr<Lookup> lookup = std::make_shared<Lookup>();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) {
            return fail(error,
                        Error{kNameLookupErrorDomain, EAI_AGAIN, {{"description", "A resolution is already running"}}});
        }
        // Having a client is what selects the background mode; without one no run loop is needed.
        background = static_cast<bool>(m_client);
        loop = m_loop.lock();
        if (background && !loop) {
            return fail(error, Error{kNameLookupErrorDomain, EAI_FAIL,
                                     {{"description", "A resolution with a client needs a run loop"}}});
        }
        if (background)
            m_running = lookup;
    }

    if (!background) {
        // Without a client the caller waits for the answer.
        lookup->succeeded = provider->lookup(m_name, lookup->addresses, &lookup->error);
        // The lock is taken only after the blocking lookup, so the resolver stays usable
        // meanwhile. A failure leaves the addresses of an earlier success in place.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (lookup->succeeded)
            m_addresses = lookup->addresses;
        if (!lookup->succeeded)
            return fail(error, lookup->error);
        return true;
    }

    // Weak references keep the worker from prolonging the life of the resolver or the loop. They
    // work only when the resolver is owned by a shared_ptr, as createWithName arranges.
    std::weak_ptr<HostResolver> weakSelf = weak_from_this();
    std::weak_ptr<RunLoop> weakLoop = loop;
    const std::string name = m_name;
    // getaddrinfo cannot be interrupted: a cancelled lookup runs to its end on its own thread and is dropped.
    std::thread([provider, lookup, weakSelf, weakLoop, name] {
        lookup->succeeded = provider->lookup(name, lookup->addresses, &lookup->error);
        if (lookup->cancelled.load())
            return;
        if (auto target = weakLoop.lock()) {
            target->perform(
                [weakSelf, lookup] {
                    if (auto self = weakSelf.lock())
                        self->finish(lookup);
                },
                false);
        }
    }).detach();
    return true;
}

void HostResolver::finish(const std::shared_ptr<Lookup>& lookup) {
    Client client;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // If A is cancelled and B started while A's result waits in the loop, m_running is B, so A
        // is dropped and B goes on.
        if (lookup->cancelled.load() || m_running != lookup)
            return;
        m_running.reset();
        if (lookup->succeeded)
            m_addresses = lookup->addresses;
        // The client is copied under the lock and called without it, so it may call addresses or
        // start another resolution without a deadlock; m_running is already clear by then.
        client = m_client;
    }
    if (!client)
        return;
    auto keepAlive = shared_from_this(); // the client may drop its last reference to us
    client(*this, InfoType::Addresses, lookup->succeeded ? nullptr : &lookup->error);
}

void HostResolver::cancelInfoResolution(InfoType) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        m_running->cancelled = true;
        m_running.reset();
    }
}

std::optional<std::vector<SocketAddressBytes>> HostResolver::addresses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addresses;
}

} // namespace platform
