// URL loading over loopback TLS: a 50 MiB download, and small requests one after another on a kept-alive
// connection. Run by hand: build/platform/bench/network_bench

#include <algorithm>
#include <ctime>

#include <benchmark/benchmark.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/urlconnection.h"
#include "platform/testsupport/testpki.h"
#include "platform/testsupport/tlstestserver.h"

using namespace platform;
using namespace platform::testing;

namespace {

class CountingDelegate : public URLConnectionDelegate {
public:
    std::vector<std::shared_ptr<Certificate>> pin;
    std::int64_t bytes = 0;
    bool done = false;
    bool failed = false;
    std::string failure;

    bool connectionCanAuthenticateAgainstProtectionSpace(URLConnection&, const URLProtectionSpace&) override {
        return true;
    }
    void connectionDidReceiveAuthenticationChallenge(URLConnection&, URLAuthenticationChallenge& challenge) override {
        challenge.serverTrust()->setAnchorCertificates(pin);
        challenge.useCredential(URLCredential::credentialForTrust(challenge.serverTrust()));
    }
    void connectionDidReceiveData(URLConnection&, const std::vector<std::uint8_t>& data) override {
        bytes += static_cast<std::int64_t>(data.size());
    }
    void connectionDidFinishLoading(URLConnection&) override { done = true; }
    void connectionDidFailWithError(URLConnection&, const Error& error) override {
        done = failed = true;
        failure = error.localizedDescription();
    }
};

struct Fixture {
    TestPKI pki;
    TLSTestServer server{pki.serviceLeaf(), 8, 30};
    std::unique_ptr<ScopedHostMapping> mapping;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::string big = std::string(50u << 20, 'm');

    Fixture() {
        // Served from the one buffer, so that the server's own copying stays out of the figure.
        server.server().Get("/big", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content_provider(big.size(), "video/mp4",
                                   [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                       return sink.write(big.data() + offset, std::min<std::size_t>(length, 1u << 20));
                                   });
        });
        server.server().Get("/small", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"ok\":true}", "application/json");
        });
        server.start();
        mapping = std::make_unique<ScopedHostMapping>(server.port());
        delegate->pin = {Certificate::createWithData(pki.pinnedCA().der())};
    }

    // Loads url to its end with the one delegate (so that its connections are kept alive between loads).
    bool load(const char* url, std::int64_t cap) {
        URLRequest request(*URL::URLWithString(url));
        request.setMaximumContentLength(cap);
        delegate->done = delegate->failed = false;
        delegate->bytes = 0;
        auto connection = URLConnection::connectionWithRequestDelegate(request, delegate);
        auto loop = RunLoop::current();
        while (!delegate->done)
            loop->runOnce(1.0);
        return !delegate->failed;
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Client and server share the process: "process_cpu_s" is the CPU time both spent per download, which bounds the
// time on an idle machine with a core for each.
void BM_Download50MiBOverLoopbackTLS(benchmark::State& state) {
    auto& f = fixture();
    const double cpuAtStart = processCPUSeconds();
    for (auto _ : state) {
        if (!f.load("https://media.lumora.test/big", kDownloadCapMedia) || f.delegate->bytes != (50 << 20)) {
            state.SkipWithError(f.delegate->failure.c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * (50ll << 20));
    state.counters["process_cpu_s"] =
        (processCPUSeconds() - cpuAtStart) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_Download50MiBOverLoopbackTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepAliveRequests(benchmark::State& state) {
    auto& f = fixture();
    f.load("https://phone.lumora.test/small", kDownloadCapJSON); // connection and handshake outside the timing
    for (auto _ : state) {
        if (!f.load("https://phone.lumora.test/small", kDownloadCapJSON)) {
            state.SkipWithError(f.delegate->failure.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
