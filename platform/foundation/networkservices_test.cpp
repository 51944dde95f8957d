/*
 * Checks the byte form of socket addresses, the list of network interfaces, host resolution and
 * reachability. Where answers must be controlled, a provider made here is installed for the whole
 * process through setCurrent, and a scoped guard takes it out again. Callbacks run on the loop of
 * a separate thread and report through atomics, which the test thread polls. The interface,
 * localhost and routing table checks ask the machine itself, so they need a working IPv4 loopback.
 */
#include <atomic>
#include <map>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/foundation/hostresolution.h"
#include "platform/foundation/interfaceaddresses.h"
#include "platform/foundation/reachability.h"
#include "platform/foundation/runloop.h"
#include "platform/testsupport/foundationtesting.h"

using namespace platform;
using namespace platform::testing;

namespace {

// Goes through the system's own sockaddr, so the conversion under test also makes the expected
// values elsewhere; the first test pins it against literal bytes. The port is given in host order.
SocketAddressBytes ipv4(const char* text, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    return socketAddressBytesFromSockaddr(reinterpret_cast<sockaddr*>(&in));
}

// Checks the condition before the clock, so one that already holds succeeds at once. It sleeps
// without turning the caller's run loop, so it only suits conditions that another thread fulfils.
bool waitFor(const std::function<bool()>& condition, double seconds = 10) {
    const double end = steadySeconds() + seconds;
    while (!condition()) {
        if (steadySeconds() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

TEST(SocketAddressTest, BytesFollowThePhoneLayout) {
    // Length 16, family 2, port 80 as 0x00 0x50 with the high byte first, the four address bytes,
    // then eight zeros.
    EXPECT_EQ(ipv4("10.0.0.1", 80), (SocketAddressBytes{16, 2, 0x00, 0x50, 0x0A, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr);
    const auto v6 = socketAddressBytesFromSockaddr(reinterpret_cast<sockaddr*>(&in6));
    ASSERT_EQ(v6.size(), 28u);
    // The first byte is the length and the second the family, 30 for IPv6. Linux has no length
    // byte and numbers that family 10, so the bytes have to be converted, not copied.
    EXPECT_EQ(v6[0], 28);
    EXPECT_EQ(v6[1], 30);
    EXPECT_EQ(describeSocketAddress(v6), "[2001:db8::7]:443");

    // A round trip: bytes to the system's sockaddr, back to bytes, then to text.
    sockaddr_storage back;
    socklen_t length = 0;
    ASSERT_TRUE(sockaddrFromSocketAddressBytes(ipv4("192.168.1.20", 443), back, length));
    EXPECT_EQ(describeSocketAddress(socketAddressBytesFromSockaddr(reinterpret_cast<sockaddr*>(&back))),
              "192.168.1.20:443");
    // Besides the empty one: three bytes that claim a length of 16, sixteen zero bytes with no
    // known family, and 27 bytes of value 30, which name the IPv6 family but are one short of its
    // 28. The round brackets mean count and value, the braces a list of bytes.
    for (const auto& bad : {SocketAddressBytes{}, SocketAddressBytes{16, 2, 0}, SocketAddressBytes(16, 0),
                            SocketAddressBytes(27, 30)}) {
        EXPECT_FALSE(sockaddrFromSocketAddressBytes(bad, back, length));
        EXPECT_EQ(describeSocketAddress(bad), "");
    }
}

TEST(InterfaceAddressesTest, LoopbackIsListed) {
    std::vector<InterfaceAddress> addresses;
    ASSERT_TRUE(interfaceAddresses(addresses));
    bool loopback = false;
    for (const auto& address : addresses) {
        // Whole addresses are compared, port included, so the expected one is built with port 0.
        if ((address.flags & IFF_LOOPBACK) && address.address == ipv4("127.0.0.1", 0)) {
            loopback = true;
            EXPECT_EQ(address.netmask, ipv4("255.0.0.0", 0));
        }
    }
    EXPECT_TRUE(loopback);
}

// ---------------------------------------------------------------------------------------------------------------
// Host resolution

namespace {

// Answers from a table; a name listed under "slow" waits until released.
class TableLookup : public NameLookupProvider {
public:
    // Read by lookups without a lock, so it must be filled before the provider is installed.
    std::map<std::string, std::vector<SocketAddressBytes>> table;
    std::atomic<bool> released{false};
    std::atomic<int> lookups{0};
    bool lookup(const std::string& name, std::vector<SocketAddressBytes>& addresses, Error* error) override {
        // Counted on entry, before the wait below, so a count of 3 tells that the slow lookup has
        // begun, not that it has ended.
        ++lookups;
        if (name == "slow.lumora.test") {
            while (!released.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // find() leaves the table unchanged for unknown names; operator[] would insert an empty
        // entry and make the name look known.
        auto it = table.find(name);
        if (it == table.end())
            return fail(error, Error{kNameLookupErrorDomain, -2, {{"description", "unknown " + name}}});
        addresses = it->second;
        return true;
    }
};

// The destructor takes the provider out even when a failed ASSERT leaves the test early, so it
// does not reach the next test.
struct ScopedLookup {
    explicit ScopedLookup(std::shared_ptr<NameLookupProvider> p) { NameLookupProvider::setCurrent(std::move(p)); }
    ~ScopedLookup() { NameLookupProvider::setCurrent(nullptr); }
};

} // namespace

TEST(HostResolverTest, ResultsArriveOnTheSchedulingLoopAndCancelledOnesNever) {
    auto table = std::make_shared<TableLookup>();
    table->table["phone.lumora.test"] = {ipv4("127.0.0.1", 0)};
    table->table["slow.lumora.test"] = {ipv4("127.0.0.2", 0)};
    ScopedLookup scoped(table);
    RunLoopThread thread;

    struct Outcome {
        std::atomic<int> calls{0};
        std::atomic<bool> onLoop{true};
        std::atomic<bool> failed{false};
        std::vector<SocketAddressBytes> addresses; // written on the loop before calls counts up
    };
    // Creates, schedules, starts and, if asked, cancels in one block on the loop, and waits for
    // it. Results are delivered on that same loop, so none can slip in between the start and the
    // cancel. The host is returned to keep it alive while the answer is pending.
    auto resolve = [&](const std::string& name, Outcome& outcome, bool cancel) {
        std::shared_ptr<HostResolver> host;
        thread.loop()->perform(
            [&] {
                host = HostResolver::createWithName(name);
                auto loop = RunLoop::current();
                host->setClient([&outcome, loop](HostResolver& h, HostResolver::InfoType, const Error* error) {
                    if (RunLoop::current() != loop)
                        outcome.onLoop = false;
                    outcome.failed = error != nullptr;
                    if (auto list = h.addresses())
                        outcome.addresses = *list;
                    // Counted last: a test thread that sees the count also sees the failure flag
                    // and the addresses written before it.
                    ++outcome.calls;
                });
                host->scheduleWithRunLoop(loop);
                EXPECT_TRUE(host->startInfoResolution(HostResolver::InfoType::Addresses));
                if (cancel)
                    host->cancelInfoResolution(HostResolver::InfoType::Addresses);
            },
            true);
        return host;
    };

    Outcome found, unknown, cancelled;
    auto a = resolve("phone.lumora.test", found, false);
    auto b = resolve("nowhere.lumora.test", unknown, false);
    auto c = resolve("slow.lumora.test", cancelled, true);
    // Set only after the slow resolution was cancelled, so its lookup cannot have finished before
    // the cancel.
    table->released = true;
    ASSERT_TRUE(waitFor([&] { return found.calls == 1 && unknown.calls == 1 && table->lookups == 3; }));
    // Gives the released lookup time to end; the empty block then runs behind anything it may have
    // queued on the loop. Checked earlier, a count of 0 would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    thread.loop()->perform([] {}, true);
    EXPECT_TRUE(found.onLoop && unknown.onLoop);
    EXPECT_FALSE(found.failed);
    EXPECT_EQ(found.addresses, std::vector<SocketAddressBytes>{ipv4("127.0.0.1", 0)});
    EXPECT_TRUE(unknown.failed);
    EXPECT_EQ(cancelled.calls, 0) << "a cancelled resolution reported";
    // The callbacks refer to the outcomes on this stack, so the hosts are let go on their own loop
    // before those go out of scope.
    thread.loop()->perform([&] { a.reset(), b.reset(), c.reset(); }, true);
}

// No client is set and no loop scheduled, so the start returns with the answer and the addresses
// can be read straight away.
TEST(HostResolverTest, WithoutAClientTheSystemLookupBlocks) {
    auto host = HostResolver::createWithName("localhost");
    ASSERT_TRUE(host);
    Error error;
    ASSERT_TRUE(host->startInfoResolution(HostResolver::InfoType::Addresses, &error))
        << error.localizedDescription();
    auto addresses = host->addresses();
    ASSERT_TRUE(addresses);
    // localhost may also resolve to an IPv6 address, so the IPv4 one is searched for, not expected
    // first.
    bool loopback = false;
    for (const auto& address : *addresses)
        loopback = loopback || address == ipv4("127.0.0.1", 0);
    EXPECT_TRUE(loopback);
    EXPECT_FALSE(HostResolver::createWithName(""));
    EXPECT_FALSE(host->startInfoResolution(HostResolver::InfoType::Names));
}

// ---------------------------------------------------------------------------------------------------------------
// Reachability

namespace {

class SettableReachability : public ReachabilityProvider {
public:
    std::atomic<std::uint32_t> flags{kReachabilityFlagReachable};
    bool flagsForTarget(const ReachabilityTarget&, std::uint32_t& out) override {
        out = flags.load();
        return true;
    }
    // The value is stored before the notice, so whoever asks for the flags on being notified reads
    // the new ones. It notifies for an equal value too, which leaves the comparison to the code
    // under test.
    void set(std::uint32_t value) {
        flags = value;
        notifyChanged();
    }
};

// Works like ScopedLookup, for reachability.
struct ScopedReachability {
    explicit ScopedReachability(std::shared_ptr<ReachabilityProvider> p) { ReachabilityProvider::setCurrent(std::move(p)); }
    ~ScopedReachability() { ReachabilityProvider::setCurrent(nullptr); }
};

} // namespace

TEST(NetworkReachabilityTest, ChangesReachTheCallbackOnItsLoopOnlyWhenFlagsDiffer) {
    auto provider = std::make_shared<SettableReachability>();
    ScopedReachability scoped(provider);
    RunLoopThread thread;
    auto target = NetworkReachability::createWithAddress(ipv4("0.0.0.0", 0));
    ASSERT_TRUE(target);
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> lastFlags{0};
    std::atomic<bool> onLoop{true};
    auto loop = thread.loop();
    target->setCallback([&](NetworkReachability&, std::uint32_t flags) {
        if (RunLoop::current() != loop)
            onLoop = false;
        // Stored before the count goes up, so once the count is seen the flags belong to that
        // call.
        lastFlags = flags;
        ++calls;
    });
    // Scheduling again on the same loop succeeds; a second loop is refused while the first holds.
    ASSERT_TRUE(target->scheduleWithRunLoop(loop));
    EXPECT_TRUE(target->scheduleWithRunLoop(loop));
    EXPECT_FALSE(target->scheduleWithRunLoop(RunLoop::current())) << "scheduled on a second loop";

    const std::uint32_t wwan = kReachabilityFlagReachable | kReachabilityFlagIsWWAN;
    // The provider started out with only the reachable flag, so adding WWAN is a real change.
    provider->set(wwan);
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    EXPECT_EQ(lastFlags, wwan);
    provider->set(wwan); // nothing changed
    // An empty block that is waited for runs behind whatever the notice queued, so the unchanged
    // count is not just read too early.
    thread.loop()->perform([] {}, true);
    EXPECT_EQ(calls, 1);
    provider->set(0);
    ASSERT_TRUE(waitFor([&] { return calls == 2; }));
    EXPECT_EQ(lastFlags, 0u);
    EXPECT_TRUE(onLoop);

    ASSERT_TRUE(target->unscheduleFromRunLoop(loop));
    provider->set(kReachabilityFlagReachable);
    thread.loop()->perform([] {}, true);
    EXPECT_EQ(calls, 2) << "a change reported after unscheduling";
    // Asking directly works without a schedule and gives the flags set after unscheduling.
    std::uint32_t now = 0;
    EXPECT_TRUE(target->getFlags(now));
    EXPECT_EQ(now, kReachabilityFlagReachable);
}

TEST(NetworkReachabilityTest, RoutingTableAnswersForLoopbackAndRefusesBadTargets) {
    NetlinkReachabilityProvider provider;
    std::uint32_t flags = 0;
    // Loopback must give exactly these three flags, as the whole value is compared. The target has
    // no name here, only an address.
    ASSERT_TRUE(provider.flagsForTarget(ReachabilityTarget{{}, ipv4("127.0.0.1", 0)}, flags));
    EXPECT_EQ(flags, kReachabilityFlagReachable | kReachabilityFlagIsLocalAddress | kReachabilityFlagIsDirect);
    EXPECT_FALSE(provider.flagsForTarget(ReachabilityTarget{{}, {1, 2, 3}}, flags));
    EXPECT_FALSE(NetworkReachability::createWithAddress({1, 2, 3}));
    EXPECT_FALSE(NetworkReachability::createWithName(""));
    // Listening starts and stops the route socket's reader.
    const auto id = provider.addChangeHandler([] {});
    provider.removeChangeHandler(id);
}
