// Mutated frames through the whole receive path: reassembly, deciphering, inflation and header decoding. Nothing
// may crash, and no allocation may exceed 16 MiB whatever a frame announces.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpframecodec.h"
#include "Kit/shared/QXUtilityFW/qxcodecs.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/error.h"

namespace {
std::atomic<std::size_t> g_largestAllocation{0};
void* countedAllocation(std::size_t n) {
    std::size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
    while (n > seen && !g_largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {}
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

const std::string kPassphrase = "0123456789abcdef0123456789ABCDEF";

class BufferReader : public QXTcpByteReader {
public:
    explicit BufferReader(const QXBytes& bytes, std::size_t burst) : m_bytes(bytes), m_burst(burst) {}
    long readMaxLength(std::uint8_t* buffer, std::size_t length) override {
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

TEST(QXTcpHostileFrames, TwentyThousandMutatedFramesNeitherCrashNorAllocateBeyondSixteenMebibytes) {
    QXTcpFrameCodec sender("QXTcpClient");
    // Seeds: clear, compressed and encrypted frames with properties and bodies, and a compressed 10 MiB bomb.
    std::vector<QXBytes> seeds;
    seeds.push_back(sender.encodeMessage(1, 2, QXTcpPropertyMap{{"user", "u1"}, {"k", "v"}}, QXBytes(40, 'b'),
                                         std::nullopt, 300));
    seeds.push_back(sender.encodeMessage(3, 4, QXTcpPropertyMap{{"a", std::string(200, 'x')}}, QXBytes(2000, 'c'),
                                         std::nullopt, 300));
    seeds.push_back(sender.encodeMessage(5, 6, QXTcpPropertyMap{{"secret", "s"}}, QXBytes(100, 'd'), kPassphrase, 300));
    {
        QXBytes bomb = *gzipDeflate(QXBytes(10 * 1024 * 1024 + 1, 0));
        QXBytes frame = {std::uint8_t(0x40 | (bomb.size() >> 24)), std::uint8_t(bomb.size() >> 16),
                         std::uint8_t(bomb.size() >> 8), std::uint8_t(bomb.size())};
        frame.insert(frame.end(), bomb.begin(), bomb.end());
        seeds.push_back(frame);
    }

    g_largestAllocation = 0; // the seeds' own making does not count
    std::mt19937 random(20261215);
    QXContext::setLogsHandledExceptions(false);
    int decoded = 0, refused = 0, incomplete = 0;
    for (int round = 0; round < 20000; ++round) {
        // A bomb inflates 10 MiB before it is refused: one round in 200 is enough to cover it.
        QXBytes frame = seeds[round % 200 == 0 ? 3 : random() % 3];
        const int mutations = 1 + int(random() % 8);
        for (int m = 0; m < mutations; ++m) {
            const std::size_t at = random() % frame.size();
            switch (random() % 4) {
            case 0: frame[at] ^= std::uint8_t(1u << (random() % 8)); break;
            case 1: frame[at] = std::uint8_t(random()); break;
            case 2: frame.resize(std::max<std::size_t>(1, at)); break; // truncation
            default: frame.insert(frame.begin() + long(at), std::uint8_t(random())); break;
            }
        }
        // The size word is mutated more often than chance would: it decides every allocation.
        if (round % 5 == 0 && frame.size() >= 4) frame[random() % 4] = std::uint8_t(random());
        QXTcpFrameCodec codec("QXTcpServlet");
        BufferReader reader(frame, 1 + random() % 1500);
        try {
            for (int events = 0; events < 100000 && !reader.done(); ++events)
                codec.receiveAvailable(reader, kQXTcpDefaultMaximumMessageSize, nullptr, [&](int encoding, QXBytes& p) {
                    try {
                        if (codec.decodePayload(encoding, p, kPassphrase, kQXTcpDefaultMaximumMessageSize))
                            ++decoded;
                        else
                            ++refused;
                    } catch (const platform::Exception&) {
                        ++refused;
                    }
                    return true;
                });
            if (codec.isInsideFrame()) ++incomplete;
        } catch (const platform::Exception&) {
            ++refused; // an announced length above the maximum
        }
    }
    std::printf("mutated frames: %d decoded, %d refused, %d incomplete; largest allocation %zu bytes\n", decoded,
                refused, incomplete, g_largestAllocation.load());
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
    EXPECT_LE(g_largestAllocation.load(), std::size_t(16) << 20);
}

} // namespace
