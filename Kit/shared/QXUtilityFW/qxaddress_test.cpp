/*
 * Checks the address classes, the name resolver and the reachability classes against fixed tables
 * and in-process fakes, so nothing here needs an outside network. The fakes are installed through
 * static setters that the code under test reads, and the fixtures take them out again after each
 * test. Lookup results and reachability changes arrive through the run loop of the calling thread,
 * so those tests have to turn that loop before they check a result. Where elapsed time matters,
 * most tests move a manual clock instead of waiting.
 */
#include "Kit/shared/QXUtilityFW/qxaddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Kit/shared/QXUtilityFW/qxreachability.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

// inet_addr returns network order, the form QXIPAddress stores, so results compare directly with
// no byte swap.
std::uint32_t ip(const char* text) { return inet_addr(text); }

TEST(QXIPAddress, DottedQuadTable) {
    struct Case {
        const char* text;
        const char* parsed; // null: 0
    } cases[] = {
        {"192.168.1.20", "192.168.1.20"}, {" 10. 0 .0.1", "10.0.0.1"}, {"+1.2.3.4", "1.2.3.4"},
        {"1.2.3", nullptr},               {"1.2.3.4.5", nullptr},      {"256.1.1.1", nullptr},
        {"1.2.3.x", nullptr},             {"-1.2.3.4", nullptr},       {"", nullptr},
        {"0.0.0.0", nullptr},             {"1.2.3.4 ", nullptr},       {"1..2.3", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QXIPAddress::IPv4FromDottedQuadString(c.text), c.parsed ? ip(c.parsed) : 0u) << c.text;
}

TEST(QXIPAddress, NumericAndNamedAddresses) {
    auto numeric = QXIPAddress::addressWithHostnamePort("192.168.1.20", 443);
    ASSERT_TRUE(numeric);
    // typeid of the dereferenced pointer gives the run-time class, because QXIPAddress has virtual
    // methods. It tells a plain numeric address from a QXHostAddress behind the same pointer type.
    EXPECT_EQ(typeid(*numeric), typeid(QXIPAddress));
    EXPECT_EQ(numeric->description(), "192.168.1.20:443");
    auto named = QXIPAddress::addressWithHostnamePort("phone.lumora.test", 443);
    ASSERT_TRUE(named);
    EXPECT_EQ(typeid(*named), typeid(QXHostAddress));
    EXPECT_EQ(named->description(), "phone.lumora.test:443");
    // This text parses to 0, which also stands for no address, so the factory falls through to the
    // named kind.
    EXPECT_EQ(typeid(*QXIPAddress::addressWithHostnamePort("0.0.0.0", 1)), typeid(QXHostAddress));
    EXPECT_FALSE(QXIPAddress::addressWithHostnamePort("", 80));

    auto sameName = QXHostAddress::initWithHostNamePort("PHONE.lumora.TEST", 443);
    // isEqual is not virtual but calls the virtual isSameHost, so two host addresses compare by
    // name without regard to case. Their hashes must then agree too, or equal addresses would land
    // in different buckets of a hash table.
    EXPECT_TRUE(named->isEqual(*sameName));
    EXPECT_EQ(named->hash(), sameName->hash());
    EXPECT_FALSE(named->isEqual(*QXHostAddress::initWithHostNamePort("phone.lumora.test", 80)));
    // Port 0 means no port, so the description leaves out the colon and the number.
    EXPECT_EQ(QXIPAddress(0, 0).description(), "0.0.0.0");
}

TEST(QXIPAddress, SocketAddressBytes) {
    QXIPAddress address(ip("10.0.0.1"), 80);
    platform::SocketAddressBytes expected = {0x10, 0x02, 0x00, 0x50, 0x0A, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(address.asData(), expected);
    auto back = QXIPAddress::initWithData(expected);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(address));
    // One byte short of the 16 that an IPv4 socket address takes.
    EXPECT_FALSE(QXIPAddress::initWithData(platform::SocketAddressBytes(15, 0)));

    // Left uninitialised on purpose of the check below: asSockaddr has to fill in the family as
    // well, since initWithSockAddr gives null for families other than IPv4.
    sockaddr_in in;
    address.asSockaddr(&in);
    EXPECT_TRUE(QXIPAddress::initWithSockAddr(reinterpret_cast<sockaddr*>(&in))->isEqual(address));
    // The port passed in wins over the 80 held in the structure.
    EXPECT_EQ(QXIPAddress::initWithSockAddrPort(reinterpret_cast<sockaddr*>(&in), 8080)->port(), 8080);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    EXPECT_FALSE(QXIPAddress::initWithSockAddr(reinterpret_cast<sockaddr*>(&in6)));

    EXPECT_EQ(QXSocketAdditions::socketPort(expected), 80);
    EXPECT_EQ(QXSocketAdditions::socketHost(expected), "10.0.0.1");
    EXPECT_EQ(QXSocketAdditions::ipv4(expected), ip("10.0.0.1"));
    // An IPv6 socket address takes 28 bytes: length, family 30, port in bytes 2 and 3, flow
    // information, the address in bytes 8 to 23, then the scope. Setting byte 23 to 1 therefore
    // gives ::1, and byte 3 is the low half of port 53.
    platform::SocketAddressBytes v6(28, 0);
    v6[0] = 28;
    v6[1] = 30;
    v6[3] = 53;
    v6[23] = 1;
    EXPECT_EQ(QXSocketAdditions::socketHost(v6), "::1");
    EXPECT_EQ(QXSocketAdditions::socketPort(v6), 53);
    // Family 1 is neither 2 nor 30, so there is no host text and the port reads as 0.
    platform::SocketAddressBytes other(16, 0);
    other[1] = 1;
    EXPECT_FALSE(QXSocketAdditions::socketHost(other));
    EXPECT_EQ(QXSocketAdditions::socketPort(other), 0);
}

TEST(QXIPAddress, PrivateRanges) {
    for (const char* yes : {"0.1.2.3", "10.9.9.9", "127.0.0.1", "169.254.3.3", "172.16.0.0", "172.31.255.255",
                            "192.168.0.1"})
        EXPECT_TRUE(QXIPAddress(ip(yes)).isPrivate()) << yes;
    for (const char* no : {"172.32.0.0", "172.15.255.255", "8.8.8.8", "192.169.0.1", "169.255.0.1"})
        EXPECT_FALSE(QXIPAddress(ip(no)).isPrivate()) << no;
}

TEST(QXRecentAddress, SuccessesAndSightings) {
    // The record starts with a last success of 0, so a clock that starts far beyond 64800 makes
    // the first sighting count as a new one.
    auto clock = std::make_shared<platform::ManualClock>(1.0e9);
    platform::Clock::setCurrent(clock);
    QXRecentAddress recent(QXIPAddress(ip("1.2.3.4"), 5));
    EXPECT_TRUE(recent.noteSeen()); // first sighting
    clock->advance(3600);
    EXPECT_FALSE(recent.noteSeen());
    // A sighting counts as well as a success, so the wait runs from the one just made. This lands
    // exactly 64800 seconds after it, and the limit is inclusive.
    clock->advance(64800);
    EXPECT_TRUE(recent.noteSeen());
    // Five more than the maximum, so the count must stop at 65535 and not run on or wrap.
    for (int i = 0; i < 65540; ++i)
        recent.noteSuccess();
    EXPECT_EQ(recent.successes(), 65535u);
    clock->advance(10);
    // At the cap the count stays put, but the time of the last success still moves forward.
    recent.noteSuccess();
    EXPECT_EQ(recent.successes(), 65535u);
    EXPECT_EQ(recent.lastSuccess(), clock->now());
    // The current clock is set statically, so the manual one would otherwise stay in place for
    // later tests.
    platform::Clock::setCurrent(nullptr);
}

TEST(QXIPAddress, PeerOfASocketAndStreamsToAHost) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind lets the system choose a free one; getsockname below reads back
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No accept call is needed: the system completes the connection into the listen queue, which
    // lets one thread play both ends.
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int input = -1, output = -1;
    getStreamsToHostNamedPortInputStreamOutputStream("127.0.0.1", ntohs(address.sin_port), &input, &output);
    ASSERT_GE(input, 0);
    ASSERT_GE(output, 0);
    auto peer = QXIPAddress::addressOfSocket(input);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->description(), "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    ::close(input);
    ::close(output);
    ::close(listener);
    // A value no descriptor can have, to show that a refused call leaves the result location
    // alone. Cut to 16 bits, 70000 would become port 4464, so the range has to be checked before
    // the number is narrowed.
    int untouched = -7;
    getStreamsToHostNamedPortInputStreamOutputStream("127.0.0.1", 70000, &untouched, &output);
    EXPECT_EQ(untouched, -7);
    EXPECT_FALSE(QXIPAddress::addressOfSocket(-1));
}

// Name lookups answered by the test: known names after a run-loop turn, others never.
class FakeLookup : public platform::NameLookupProvider {
public:
    // Gives one address for the known name, blocks on the slow one until releaseAll, and fails for
    // other names. The slow name also ends in failure once released. The lookup must run off the
    // calling thread, or the time-out test would hang here before it could advance its clock.
    bool lookup(const std::string& name, std::vector<platform::SocketAddressBytes>& addresses,
                platform::Error* error) override {
        ++calls;
        if (name == "known.lumora.test") {
            addresses.push_back(QXIPAddress(inet_addr("10.1.2.3"), 0).asData());
            return true;
        }
        if (name == "slow.lumora.test") {
            std::unique_lock<std::mutex> lock(mutex);
            // The wait tests the flag and not just the signal, so a release that comes before the
            // wait, or a spurious wake-up, is handled correctly.
            release.wait(lock, [&] { return released; });
        }
        if (error)
            *error = platform::Error{"lookup", 1, {}};
        return false;
    }
    // The flag stays set, so later slow lookups return at once and a second call does no harm.
    void releaseAll() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        release.notify_all();
    }
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable release;
    bool released = false;
};

class QXNameLookup : public ::testing::Test {
protected:
    void SetUp() override { platform::NameLookupProvider::setCurrent(m_lookup); }
    void TearDown() override {
        // Lookups that timed out or were cancelled may still be blocked in the fake; releasing
        // them first lets their threads finish.
        m_lookup->releaseAll();
        platform::NameLookupProvider::setCurrent(nullptr);
    }
    // The test framework builds a new fixture for each test, so every test starts with an
    // unreleased fake.
    std::shared_ptr<FakeLookup> m_lookup = std::make_shared<FakeLookup>();
};

// Counts both outcomes and keeps the run loop that was current during the latest callback, so a
// test can tell where it was delivered.
struct HostDelegate : QXHostAddressDelegate {
    int resolved = 0, failed = 0;
    std::uint32_t ipv4 = 0;
    std::shared_ptr<platform::RunLoop> ranOn;
    void hostAddressDidResolveIpv4(QXHostAddress&, std::uint32_t address) override {
        ++resolved;
        ipv4 = address;
        ranOn = platform::RunLoop::current();
    }
    void hostAddressDidNotResolve(QXHostAddress&) override {
        ++failed;
        ranOn = platform::RunLoop::current();
    }
};

TEST_F(QXNameLookup, HostAddressesResolveOnTheCallingThreadsRunLoop) {
    auto loop = platform::RunLoop::current();
    // The host addresses take the delegate as a weak pointer, so this local must keep it alive
    // until the callbacks have come.
    auto delegate = std::make_shared<HostDelegate>();
    auto known = QXHostAddress::initWithHostNamePort("known.lumora.test", 443);
    known->resolveWithTimeoutInSecondsDelegate(30, delegate);
    auto unknown = QXHostAddress::initWithHostNamePort("unknown.lumora.test", 443);
    unknown->resolveWithTimeoutInSecondsDelegate(30, delegate);
    // Stops as soon as both outcomes are in; the 400 turns of 0.05 seconds bound the wait at about
    // 20 seconds if one is lost.
    for (int i = 0; i < 400 && delegate->resolved + delegate->failed < 2; ++i)
        loop->runOnce(0.05);
    EXPECT_EQ(delegate->resolved, 1);
    EXPECT_EQ(delegate->failed, 1);
    EXPECT_EQ(delegate->ipv4, inet_addr("10.1.2.3"));
    EXPECT_EQ(delegate->ranOn, loop);
    // Once resolved, the description shows the address in parentheses between the name and the
    // port.
    EXPECT_EQ(known->description(), "known.lumora.test(10.1.2.3):443");
    EXPECT_EQ(unknown->ipv4(), 0u);
}

TEST_F(QXNameLookup, AsynchronousLookupTimesOutOnTheClock) {
    platform::testing::ManualClockScope clockScope;
    auto delegate = std::make_shared<HostDelegate>();
    auto slow = QXHostAddress::initWithHostNamePort("slow.lumora.test", 1);
    slow->resolveWithTimeoutInSecondsDelegate(30, delegate);
    // 29 seconds is just short of the 30-second time-out, and the next step reaches 31. No
    // run-loop turn comes between advancing and checking, so the time-out has to be delivered by
    // the advance itself.
    clockScope.clock().advance(29);
    EXPECT_EQ(delegate->failed, 0);
    clockScope.clock().advance(2);
    EXPECT_EQ(delegate->failed, 1);
    m_lookup->releaseAll(); // the late answer is dropped
    // Gives the released lookup's answer a chance to reach this run loop before the result is
    // checked.
    for (int i = 0; i < 5; ++i)
        platform::RunLoop::current()->runOnce(0.01);
    EXPECT_EQ(delegate->resolved, 0);
}

TEST_F(QXNameLookup, SynchronousLookup) {
    // One resolver serves all the lookups below in turn, so a failure must not carry over the
    // address found before it.
    auto resolver = QXGetHostByNameAsync::create();
    EXPECT_TRUE(resolver->resolveHostNameTimeoutInSecondsOperation("known.lumora.test", 30, nullptr));
    EXPECT_EQ(resolver->hostAddress(), "10.1.2.3");
    EXPECT_EQ(resolver->arrayOfSockaddr().size(), 1u);
    EXPECT_FALSE(resolver->resolveHostNameTimeoutInSecondsOperation("unknown.lumora.test", 30, nullptr));
    // Cancelled before the lookup begins. The slow name gives no answer by itself, so the false
    // result has to come from the operation and not from the lookup.
    auto cancelled = std::make_shared<platform::Operation>();
    cancelled->cancel();
    EXPECT_FALSE(resolver->resolveHostNameTimeoutInSecondsOperation("slow.lumora.test", 30, cancelled));
    // With slices of 0.125 seconds, a time-out of 0.3 falls within the third slice.
    EXPECT_FALSE(resolver->resolveHostNameTimeoutInSecondsOperation("slow.lumora.test", 0.3, nullptr));
    // Puts the time-out back from 0.3 to the default 30 and clears the name.
    resolver->reset();
    EXPECT_EQ(resolver->timeoutInSeconds(), 30);
    EXPECT_TRUE(resolver->hostName().empty());
}

// Reachability answered by the test, with changes announced on demand.
class FakeReachability : public platform::ReachabilityProvider {
public:
    // Looks flags up by host name, or by the address text when the target has no name, and falls
    // back to the default flags. When refusing, it returns false and leaves the output untouched.
    bool flagsForTarget(const platform::ReachabilityTarget& target, std::uint32_t& out) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (refuse)
            return false;
        auto it = flags.find(target.hostName.empty() ? describe(target.address) : target.hostName);
        out = it == flags.end() ? defaultFlags : it->second;
        return true;
    }
    void set(const std::string& key, std::uint32_t value) {
        {
            // The inner block releases the mutex before notifyChanged. A listener that reads flags
            // in response would enter flagsForTarget, which takes the same non-recursive mutex,
            // and would deadlock if it were still held.
            std::lock_guard<std::mutex> lock(mutex);
            flags[key] = value;
        }
        notifyChanged();
    }
    void setDefault(std::uint32_t value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            defaultFlags = value;
        }
        notifyChanged();
    }
    static std::string describe(const platform::SocketAddressBytes& address) {
        return QXSocketAdditions::socketHost(address).value_or("?");
    }
    std::mutex mutex;
    std::map<std::string, std::uint32_t> flags;
    std::uint32_t defaultFlags = 0;
    bool refuse = false;
};

class QXReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override { platform::ReachabilityProvider::setCurrent(m_provider); }
    void TearDown() override { platform::ReachabilityProvider::setCurrent(nullptr); }
    // Change announcements are delivered through the run loop, so a few short turns are needed
    // before checking whether one came.
    void pump() {
        for (int i = 0; i < 5; ++i)
            platform::RunLoop::current()->runOnce(0.01);
    }
    std::shared_ptr<FakeReachability> m_provider = std::make_shared<FakeReachability>();
};

constexpr std::uint32_t kReachable = platform::kReachabilityFlagReachable;
constexpr std::uint32_t kRequired = platform::kReachabilityFlagConnectionRequired;
constexpr std::uint32_t kDirect = platform::kReachabilityFlagIsDirect;
constexpr std::uint32_t kWWAN = platform::kReachabilityFlagIsWWAN;

// For the internet route, a direct flag means the target is on the local network, so it does not
// count as reachable. A required connection also rules it out, except over WWAN. The link-local
// check is the reverse: it needs both the reachable and the direct flag.
TEST_F(QXReachabilityTest, StatusTable) {
    struct Case {
        std::uint32_t flags;
        QXNetworkStatus internet;
    } cases[] = {
        {0, kQXNotReachable},
        {kReachable, kQXReachableViaWiFi},
        {kReachable | kDirect, kQXNotReachable},
        {kReachable | kRequired, kQXNotReachable},
        {kReachable | kRequired | kWWAN, kQXReachableViaWWAN},
        {kReachable | kWWAN, kQXReachableViaWWAN},
    };
    for (const auto& c : cases) {
        m_provider->set("0.0.0.0", c.flags);
        QXReachability reachability;
        EXPECT_EQ(reachability.internetConnectionStatus(), c.internet) << c.flags;
    }
    // One object serves all the local rows, so its status must follow flags set after it was
    // built, with no run-loop turn in between.
    QXReachability reachability;
    struct LocalCase {
        std::uint32_t linkLocal;
        QXNetworkStatus local;
    } localCases[] = {
        {kReachable | kDirect, kQXReachableViaWiFi},
        {kReachable, kQXNotReachable},
        {kDirect, kQXNotReachable},
        {0, kQXNotReachable},
    };
    m_provider->set("0.0.0.0", 0); // whatever the internet route, the link-local network decides
    for (const auto& c : localCases) {
        m_provider->set("169.254.0.0", c.linkLocal);
        EXPECT_EQ(reachability.localWiFiConnectionStatus(), c.local) << c.linkLocal;
    }
    // A provider that cannot give flags must read as no network, not as an unknown state.
    m_provider->refuse = true;
    QXReachability refused;
    EXPECT_FALSE(refused.isNetworkAvailable());
    EXPECT_FALSE(refused.serverReachable("phone.lumora.test"));
}

TEST_F(QXReachabilityTest, RegisteredHostsAnnounceChangesOnTheirRunLoop) {
    QXReachability reachability;
    auto host = QXIPAddress::addressWithHostnamePort("phone.lumora.test", 443);
    auto query = reachability.registerHost(host);
    ASSERT_TRUE(query);
    // A separate but equal address yields the query already registered, so registering a host
    // twice does not add a second listener.
    EXPECT_EQ(reachability.registerHost(QXIPAddress::addressWithHostnamePort("phone.lumora.test", 443)), query);
    EXPECT_EQ(query->description(), "QXReachabilityQuery: phone.lumora.test");

    std::vector<std::shared_ptr<QXReachabilityQuery>> announced;
    std::shared_ptr<platform::RunLoop> announcedOn;
    int observer = 0;
    // The address of the local integer serves as the observer's identity for removeObserver at the
    // end. The callback captures locals by reference, so it must be removed before they go out of
    // scope.
    platform::NotificationCenter::defaultCenter().addObserver(
        &observer, kNetworkReachabilityChangedNotification, nullptr, [&](const platform::Notification& n) {
            EXPECT_FALSE(n.object);
            announced.push_back(std::any_cast<std::shared_ptr<QXReachabilityQuery>>(n.userInfo.at(kQXReachabilityQueryKey)));
            announcedOn = platform::RunLoop::current();
        });
    m_provider->set("phone.lumora.test", kReachable | kWWAN);
    pump();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], query);
    EXPECT_EQ(announcedOn, platform::RunLoop::current());
    EXPECT_EQ(query->status(), kQXReachableViaWWAN);
    EXPECT_EQ(reachability.remoteHostStatus(host), kQXReachableViaWWAN);

    // A numeric address reads its flags at once.
    m_provider->set("10.0.0.9", kReachable);
    // No run-loop turn comes before the status check, so registration itself must have read the
    // flags.
    auto numeric = reachability.registerHost(QXIPAddress::addressWithHostnamePort("10.0.0.9", 80));
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->status(), kQXReachableViaWiFi);

    reachability.stopListeningForReachabilityChanges();
    announced.clear();
    // This changes the host from reachable to unreachable, which would be announced if the query
    // were still listening.
    m_provider->set("phone.lumora.test", 0);
    pump();
    EXPECT_TRUE(announced.empty());
    platform::NotificationCenter::defaultCenter().removeObserver(&observer);
}

} // namespace
