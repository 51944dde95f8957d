#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/interfaceaddresses.h"

namespace platform {

class RunLoop;

// Errors of name lookups: the code is getaddrinfo's, the description its text.
extern const char* const kNameLookupErrorDomain;

// Turns a host name into addresses, blocking. Runs on a worker thread; tests install their own.
class NameLookupProvider {
public:
    virtual ~NameLookupProvider() = default;
    // The addresses of name (IPv4 and IPv6, port 0), or false with an error.
    virtual bool lookup(const std::string& name, std::vector<SocketAddressBytes>& addresses, Error* error) = 0;

    // The provider every HostResolver uses: getaddrinfo unless one was installed (null restores it).
    static std::shared_ptr<NameLookupProvider> current();
    static void setCurrent(std::shared_ptr<NameLookupProvider> provider);
};

// getaddrinfo.
class SystemNameLookup : public NameLookupProvider {
public:
    bool lookup(const std::string& name, std::vector<SocketAddressBytes>& addresses, Error* error) override;
};

// Resolution of one host name into its addresses, on a worker thread, reported on a run loop. With a client and a
// run loop the resolution runs in the background and the client hears of it on that loop; without a client it
// blocks. A cancelled resolution reports nothing.
class HostResolver : public std::enable_shared_from_this<HostResolver> {
public:
    enum class InfoType { Addresses = 0, Names = 1, Reachability = 2 };
    // Called on the scheduled run loop; error is null on success.
    using Client = std::function<void(HostResolver& host, InfoType type, const Error* error)>;

    // Null for an empty name.
    static std::shared_ptr<HostResolver> createWithName(const std::string& name);
    ~HostResolver();

    const std::string& name() const { return m_name; }

    // Replaces the client (an empty function removes it). Always true.
    bool setClient(Client client);
    void scheduleWithRunLoop(const std::shared_ptr<RunLoop>& loop);
    void unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& loop);

    // Starts resolving addresses (the only type resolved here). False, with an error, when another resolution is
    // running, the type is not addresses, or a background resolution has no run loop to report on.
    bool startInfoResolution(InfoType type, Error* error = nullptr);
    // Stops a running resolution: its result is dropped and the client hears nothing more of it.
    void cancelInfoResolution(InfoType type);

    // The addresses of the last finished resolution; nullopt before one has finished.
    std::optional<std::vector<SocketAddressBytes>> addresses() const;

    explicit HostResolver(std::string name);

private:
    struct Lookup;
    void finish(const std::shared_ptr<Lookup>& lookup);

    const std::string m_name;
    mutable std::mutex m_mutex; // guards everything below; never held while calling out
    Client m_client;
    std::weak_ptr<RunLoop> m_loop;
    std::shared_ptr<Lookup> m_running;
    std::optional<std::vector<SocketAddressBytes>> m_addresses;
};

} // namespace platform
