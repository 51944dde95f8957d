// Reading a sync reply of 20 nimbos with their triggers' model data (about 2 MB from the local content service)
// into models, as the client does with every sync.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <httplib.h>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "tools/contentservice/contentservice.h"
#include "tools/contentservice/testclient.h"

namespace {

using namespace lumora::contentservice;

std::string gzip(const std::string& data) {
    z_stream stream{};
    // Window bits of 31 mean the largest window, 15, plus 16 to ask for a gzip wrapper instead of
    // zlib's, matching the Content-Encoding header sent with the request.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for this stream's settings, so it follows
    // deflateInit2. With that much room a single Z_FINISH call can complete, and the string is
    // then cut to total_out, the bytes really written.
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

// One real reply, fetched once from the local service.
const std::string& syncReply() {
    // The initialiser runs on the first call only; later calls return the stored text.
    static const std::string reply = [] {
        platform::testing::TestPKI pki;
        ContentService service(pki.serviceLeaf());
        SeedOptions options = testSeedOptions();
        options.cacheDirectory = LUMORA_CONTENT_SEED_CACHE;
        service.seed(options);
        service.start();
        const std::string token = service.issueTokens(service.addUser("bench", "pw")).first;
        // One TestPKI supplies both the service's certificate and the CA given to the client.
        auto client = verifiedClient("phone.lumora.test", service.port(), pki.pinnedCA());
        httplib::Headers headers = {{"Host", "phone.lumora.test"},
                                    {"Authorization", "Bearer " + token},
                                    {"Content-Encoding", "gzip"}};
        const std::string body = gzip("includeModelData=true&includeDocs=true&includeOverlays=true&"
                                      "includeThumbnails=true&limit=20&includeSupers=false&"
                                      "latitude=51.500000&longitude=-0.120000&distance=0.100000");
        auto result = client->Post("/phone/activeData", headers, body, "application/x-www-form-urlencoded");
        // Without a response the result is null and the text stays empty. The body is copied out
        // before the service stops.
        std::string text = result ? result->body : std::string();
        service.stop();
        return text;
    }();
    return reply;
}

void BM_ParseSyncReplyOf20NimbosWithModelData(benchmark::State& state) {
    // Fetched ahead of the loop, so starting the service and making the request are not timed.
    const std::string& reply = syncReply();
    std::size_t nimbos = 0, triggers = 0;
    for (auto _ : state) {
        auto parsed = LMHTTPService::triggersAndNimbosFromResponseString(reply);
        nimbos = parsed->nimbos.size();
        triggers = parsed->triggerDocs.size();
        // Keeps the optimiser from dropping the parse as unused work.
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["nimbos"] = static_cast<double>(nimbos);
    state.counters["triggerDocs"] = static_cast<double>(triggers);
    state.counters["replyBytes"] = static_cast<double>(reply.size());
    // The total over all passes, from which the library reports a rate: 10 passes over 2,000,000
    // bytes count as 20,000,000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseSyncReplyOf20NimbosWithModelData)->Unit(benchmark::kMillisecond);

} // namespace

