// Twenty clients syncing at once: each sends the sync command (gzip form
// body, model data included) over its own TLS connection and receives about
// 2.5 MB. Reports the latency percentiles of one round of twenty and the
// reply size.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <httplib.h>
#include <thread>
#include <vector>

#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/testclient.h"

namespace {

using namespace lumora::contentservice;

std::string gzip(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

struct Fixture {
    platform::testing::TestPKI pki;
    std::unique_ptr<ContentService> service;
    std::vector<std::string> tokens;

    Fixture() {
        service = std::make_unique<ContentService>(pki.serviceLeaf());
        SeedOptions options = testSeedOptions();
        options.cacheDirectory = LUMORA_CONTENT_SEED_CACHE;
        service->seed(options);
        service->start();
        for (int i = 0; i < 20; ++i)
            tokens.push_back(service->issueTokens(service->addUser("client" + std::to_string(i), "pw")).first);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// 20 nimbos, the nearest to the centre; with the seed's layout their
// triggers' model data make up most of the reply.
const std::string kSyncBody = gzip(
    "includeModelData=true&includeDocs=true&includeOverlays=true&includeThumbnails=true&limit=20&includeSupers=false&"
    "latitude=51.500000&longitude=-0.120000&distance=0.100000");

// range(0) clients at once; range(1) 1: each client keeps its connection
// open between rounds (as a client after its sign-in does), 0: each sync
// opens a new one (TLS handshake included).
void BM_TwentyClientsSync(benchmark::State& state) {
    Fixture& f = fixture();
    const int clients = static_cast<int>(state.range(0));
    const bool keepAlive = state.range(1) != 0;
    std::vector<std::unique_ptr<httplib::SSLClient>> connections(clients);
    for (auto& connection : connections) {
        connection = verifiedClient("phone.lumora.test", f.service->port(), f.pki.pinnedCA());
        connection->set_tcp_nodelay(true); // as libcurl does
        connection->set_keep_alive(keepAlive);
    }
    std::vector<double> latencies;
    size_t replyBytes = 0;
    // One round before the measured ones: the service's model texts are made
    // on first use, and kept-alive connections open here.
    bool warm = false;
    auto round = [&](bool measured) {
        std::vector<double> times(clients, 0);
        std::vector<size_t> sizes(clients, 0);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                httplib::SSLClient& client = *connections[c];
                const httplib::Headers headers = {{"Host", "phone.lumora.test"},
                                                  {"Authorization", "Bearer " + f.tokens[c]},
                                                  {"Content-Encoding", "gzip"}};
                const auto started = std::chrono::steady_clock::now();
                auto result = client.Post("/phone/activeData", headers, kSyncBody, "application/x-www-form-urlencoded");
                times[c] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
                if (result && result->status == 200)
                    sizes[c] = result->body.size();
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (int c = 0; c < clients; ++c) {
            if (sizes[c] == 0)
                return false;
            if (measured)
                latencies.push_back(times[c]);
            replyBytes = sizes[c];
        }
        return true;
    };
    warm = round(false);
    for (auto _ : state) {
        if (!warm || !round(true)) {
            state.SkipWithError("a sync failed");
            return;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * (latencies.size() - 1) + 0.5))];
    };
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["max_ms"] = latencies.back();
    state.counters["reply_MB"] = replyBytes / 1e6;
    state.counters["requests"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_TwentyClientsSync)->Args({1, 0})->Args({20, 0})->Args({1, 1})->Args({20, 1})->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace
