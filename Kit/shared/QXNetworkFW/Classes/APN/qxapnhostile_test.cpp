// Mutated registration messages and feedback records through the listener's and the feedback reader's decoding.
// Nothing may crash, and no allocation may exceed 16 MiB whatever a message announces.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "Kit/shared/QXNetworkFW/Classes/APN/qxapnlistener.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"

namespace {
// Largest single request since the last reset, from whatever thread made it. Relaxed ordering is
// enough because no other data depends on this number.
std::atomic<std::size_t> g_largestAllocation{0};
void* countedAllocation(std::size_t n) {
    std::size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
    // A failed exchange reloads the stored value into seen, so the loop ends once this size is
    // stored or another thread has stored one at least as large. With 100 stored, a request for
    // 300 replaces it and one for 50 changes nothing.
    while (n > seen && !g_largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {}
    // malloc may return null for zero bytes, which would look like exhausted memory, so one byte
    // is asked for instead. The size was noted before this point, so requests that fail count too.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
} // namespace

// Every form that allocates or frees is replaced, so that no block is freed by another allocator than the one
// that made it (the sanitizers' own operators among them). GCC takes malloc and free at the inlined call sites for
// a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return countedAllocation(n); }
void* operator new[](std::size_t n) { return countedAllocation(n); }
// The exception has to be turned into null here: leaving a noexcept function with it would end the
// program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kRounds = 20000;

// Makes one to eight random edits in place. A truncation at position 0 empties the message, and
// the loop must stop then, since a remainder by a size of zero is undefined.
void mutate(QXBytes& bytes, std::mt19937& random) {
    const int mutations = 1 + int(random() % 8);
    for (int m = 0; m < mutations && !bytes.empty(); ++m) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 4) {
        case 0: bytes[at] ^= std::uint8_t(1u << (random() % 8)); break;
        case 1: bytes[at] = std::uint8_t(random()); break;
        case 2: bytes.resize(at); break; // truncation
        default: bytes.insert(bytes.begin() + long(at), std::uint8_t(random())); break;
        }
    }
}

// Answers every user with two devices, so decoded alerts go as far as the (closed) sender.
class Store : public QXAPNListenerDelegate {
public:
    std::uint32_t incomingPortForListener(QXAPNListener&) override { return 0; }
    std::string sslCertificateNameForListenerDebug(QXAPNListener&, bool) override { return "provider"; }
    std::optional<std::vector<QXBytes>> listenerDeviceTokensForCompanyIdAppIdUserIdDebug(QXAPNListener&,
                                                                                      const std::string&,
                                                                                      const std::string&,
                                                                                      const std::string& userId,
                                                                                      bool) override {
        ++questions;
        // The first token depends only on the length of the user id and the second is the same for
        // everybody. Users "u1", "u2" and "u3" thus give six answers but two different tokens,
        // which takes the listener through its removal of duplicates.
        return std::vector<QXBytes>{QXBytes(32, std::uint8_t(userId.size())), QXBytes(32, 0xEE)};
    }
    void listenerDidRegisterDeviceTokenCompanyIdAppIdUserIdDebug(QXAPNListener&, const QXBytes& token,
                                                                 const std::string& companyId,
                                                                 const std::string& appId,
                                                                 const std::optional<std::string>&, bool) override {
        // What the listener must have established before it reports a registration, however the
        // message was mutated.
        EXPECT_EQ(token.size(), 32u);
        EXPECT_FALSE(companyId.empty());
        EXPECT_FALSE(appId.empty());
        ++registrations;
    }
    void listenerDeviceTokenDeregisteredTimestampDebug(QXAPNListener&, const QXBytes&, double, bool) override {}
    int questions = 0;
    int registrations = 0;
};

TEST(QXAPNHostileInput, TwentyThousandMutatedRegistrationsNeitherCrashNorAllocateBeyondSixteenMebibytes) {
    // Seeds: the bodies clients write (without the two-byte length the connection operation takes off).
    auto body = [](const QXBytes& message) { return QXBytes(message.begin() + 2, message.end()); };
    // The last seed is large on purpose: 200 ids of 250 characters, each with its length byte,
    // make 50200 bytes before the JSON begins.
    const std::vector<QXBytes> seeds = {
        body(QXAPNClient::registrationMessage(QXBytes(32, 7), "acme", "app", "user-1", true)),
        body(QXAPNClient::registrationMessage(QXBytes(32, 8), "acme", "app", std::nullopt, false)),
        body(QXAPNClient::alertMessage({"u1", "u2", "u3"}, "acme", "app", "Hello", 3, "a.caf", false,
                                       {{"k", "v"}, {"n", {1, 2, 3}}})),
        body(QXAPNClient::alertMessage(std::vector<std::string>(200, std::string(250, 'u')), "acme", "app",
                                       std::string(4000, 'a'), 0, std::nullopt, true, nullptr)),
    };
    auto store = std::make_shared<Store>();
    // The listener is not opened and so has no sender. An alert that decodes fully therefore still
    // ends in an exception and is counted among the refused ones.
    auto listener = std::make_shared<QXAPNListener>(QXAPNListenerConfiguration{});
    listener->setDelegate(store);

    g_largestAllocation = 0; // the seeds' own making does not count
    // A fixed seed gives the same mutations on each run, so a failing round can be repeated.
    std::mt19937 random(20261215);
    QXContext::setLogsHandledExceptions(false);
    const auto handledBefore = QXContext::handledExceptionCount();
    for (int round = 0; round < kRounds; ++round) {
        QXBytes message = seeds[random() % seeds.size()];
        mutate(message, random);
        // handleMessage catches platform exceptions itself. An exception of another type would
        // leave it and fail the test.
        listener->handleMessage(message);
    }
    // The count is process-wide, so only the difference belongs to this test.
    const auto refused = QXContext::handledExceptionCount() - handledBefore;
    QXContext::setLogsHandledExceptions(true);
    std::printf("mutated registrations: %d registered, %d device questions, %llu refused; largest allocation %zu "
                "bytes\n",
                store->registrations, store->questions, static_cast<unsigned long long>(refused),
                g_largestAllocation.load());
    // Both outcomes must occur, otherwise the rounds would have exercised only one side of the
    // decoder.
    EXPECT_GT(store->registrations, 0);
    EXPECT_GT(refused, 0u);
    EXPECT_LE(g_largestAllocation.load(), std::size_t(16) << 20);
}

// Hands out a byte stream in pieces of at most burst bytes. It keeps a reference to the bytes, so
// the stream must outlive it.
class BufferReader : public QXTcpByteReader {
public:
    BufferReader(const QXBytes& bytes, std::size_t burst) : m_bytes(bytes), m_burst(burst) {}
    long readMaxLength(std::uint8_t* buffer, std::size_t length) override {
        // The smallest of the space offered, the bytes left and the burst. With a burst of 10, a
        // request for 38 bytes gets 10 and the record is cut; at the end of the stream the result
        // is 0.
        const std::size_t n = std::min({length, m_bytes.size() - m_position, m_burst});
        std::memcpy(buffer, m_bytes.data() + m_position, n);
        m_position += n;
        return long(n);
    }
    bool done() const { return m_position == m_bytes.size(); }

private:
    const QXBytes& m_bytes;
    std::size_t m_burst;
    std::size_t m_position = 0;
};

TEST(QXAPNHostileInput, TwentyThousandMutatedFeedbackStreamsNeitherCrashNorAllocateBeyondSixteenMebibytes) {
    QXBytes seed;
    // Eight records of 4 + 2 + 32 bytes, 304 in all. The length field is written high byte first,
    // as 0 and 32.
    for (std::uint32_t i = 0; i < 8; ++i) {
        const QXBytes record = {0x5F, 0, 0, std::uint8_t(i), 0, 32};
        seed.insert(seed.end(), record.begin(), record.end());
        seed.insert(seed.end(), 32, std::uint8_t(i));
    }
    g_largestAllocation = 0;
    std::mt19937 random(20261216);
    QXContext::setLogsHandledExceptions(false);
    long records = 0, malformed = 0, cut = 0;
    for (int round = 0; round < kRounds; ++round) {
        QXBytes stream = seed;
        mutate(stream, random);
        // A new reader for each round, so that the remains of one stream do not run into the next.
        QXAPNFeedbackRecordReader reader;
        // Bursts of 1 to 100 bytes both cut records between reads and deliver several at once.
        // Even at one byte per burst, 304 bytes and at most eight inserted ones need 312 events,
        // well under the loop's bound, which keeps a reader that takes nothing from hanging the
        // test.
        BufferReader source(stream, 1 + random() % 100);
        try {
            // One event per burst, as the run loop would deliver them.
            for (int events = 0; events < 10000 && !source.done(); ++events)
                reader.readAvailable(
                    source,
                    [&](QXBytes token, double) {
                        EXPECT_EQ(token.size(), 32u);
                        ++records;
                    },
                    [&](unsigned tokenLength) {
                        EXPECT_NE(tokenLength, 32u);
                        ++malformed;
                    });
            // Reached only when no record was refused; bytes still held then belong to a record
            // the stream did not complete.
            if (reader.isInsideRecord()) ++cut;
        } catch (const platform::Exception&) {
            // a malformed record ends the reading
        }
    }
    QXContext::setLogsHandledExceptions(true);
    std::printf("mutated feedback streams: %ld records, %ld malformed, %ld cut short; largest allocation %zu bytes\n",
                records, malformed, cut, g_largestAllocation.load());
    EXPECT_GT(records, 0);
    EXPECT_GT(malformed, 0);
    EXPECT_LE(g_largestAllocation.load(), std::size_t(16) << 20);
}

} // namespace
