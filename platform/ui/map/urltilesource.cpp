/*
 * Fetches one PNG per tile request and answers each request with a picture or null. Each request
 * becomes a Load that acts as the connection's delegate, gathers the bytes, has them decoded, and
 * then reports the result to the source's counters and the caller's completion. The Load refers to
 * its source only weakly while owning itself, so requestTile can return at once and the source can
 * go away with loads still in flight. The source's destructor then calls abandon on the loads that
 * are left.
 */
#include "platform/ui/map/urltilesource.h"

#include <algorithm>
#include <cstdio>

#include "platform/foundation/error.h"
#include "platform/foundation/runloop.h"

#include "platform/foundation/trust.h"
#include "platform/foundation/url.h"
#include "platform/foundation/urlconnection.h"
#include "platform/foundation/urlrequest.h"

namespace platform::ui {

// One tile's download. It ends through finish or abandon; both drop the self reference, without
// which nothing here would promise that the load outlives requestTile.
struct URLTileSource::Load : URLConnectionDelegate {
    std::weak_ptr<URLTileSource> source;
    std::string url;
    Completion completion;
    std::vector<std::uint8_t> bytes;
    int status = 0;
    bool tooLarge = false;
    std::shared_ptr<URLConnection> connection;
    std::shared_ptr<Load> self; // alive until the load ends

    // The source went away: the load stops, and its tile is answered blank on the run loop, as a load that
    // failed would be (no log line: nobody waits for it to show).
    void abandon() {
        // There is no connection yet when the tile address was refused and its answer is still
        // queued.
        if (connection)
            connection->cancel();
        connection.reset();
        auto keep = self;
        self.reset();
        if (completion)
            RunLoop::current()->perform([answer = std::move(completion)] { answer(nullptr); }, false);
        // A moved-from std::function has an unspecified value, so it is cleared. A finish already
        // queued for a bad address then finds no completion, and the tile is not answered twice.
        completion = nullptr;
    }
    void finish(std::shared_ptr<Image> image, const std::string& why) {
        // The local copy keeps this object valid to the end of the function once self is dropped.
        auto keep = self;
        self.reset();
        if (!image)
            std::fprintf(stderr, "Map tile %s left blank: %s\n", url.c_str(), why.c_str());
        // The counters are updated before the completion runs, so a completion that reads them
        // already sees this load as ended.
        if (auto s = source.lock())
            s->done(image != nullptr);
        if (completion)
            completion(std::move(image));
        completion = nullptr;
    }
    bool connectionCanAuthenticateAgainstProtectionSpace(URLConnection&, const URLProtectionSpace& space) override {
        return space.authenticationMethod == kURLAuthenticationMethodServerTrust;
    }
    void connectionDidReceiveAuthenticationChallenge(URLConnection&, URLAuthenticationChallenge& challenge) override {
        auto s = source.lock();
        answerChallengeTrustingOnly(challenge, s ? s->anchor() : nullptr);
    }
    void connectionDidReceiveResponse(URLConnection&, const URLResponse& response) override {
        // A response that is not HTTP leaves status at 0, which connectionDidFinishLoading refuses
        // like any other value than 200.
        if (auto http = dynamic_cast<const HTTPURLResponse*>(&response))
            status = http->statusCode();
    }
    void connectionDidReceiveData(URLConnection& c, const std::vector<std::uint8_t>& data) override {
        // Tested before appending, so bytes never grows past the limit: with 1,000,000 bytes held,
        // 48,576 more are accepted (1,048,576 in all) and 48,577 are not.
        if (bytes.size() + data.size() > kMaximumTileBytes) {
            tooLarge = true;
            c.cancel();
            finish(nullptr, "more than " + std::to_string(kMaximumTileBytes) + " bytes");
            return;
        }
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void connectionDidFinishLoading(URLConnection&) override {
        if (status != 200) {
            finish(nullptr, "status " + std::to_string(status));
            return;
        }
        std::string why;
        auto image = decodeTile(bytes, why);
        finish(std::move(image), why);
    }
    void connectionDidFailWithError(URLConnection&, const Error& error) override {
        finish(nullptr, "load failed (" + error.domain + " " + std::to_string(error.code) + ")");
    }
};

URLTileSource::URLTileSource(std::string baseURL, std::optional<std::vector<std::uint8_t>> anchorDER) : m_base(std::move(baseURL)) {
    // requestTile adds its own slash after the base, so all trailing ones go: a base ending in
    // "//" loses both.
    while (!m_base.empty() && m_base.back() == '/')
        m_base.pop_back();
    if (anchorDER)
        m_anchor = Certificate::createWithData(*anchorDER);
}

URLTileSource::~URLTileSource() {
    // A load in flight holds itself, and its connection itself, until it ends: a map that goes away would keep
    // them, and whoever waits for their tiles, until the server answers or the time-out passes.
    for (const std::weak_ptr<Load>& weak : m_loads)
        if (auto load = weak.lock())
            load->abandon();
}

std::shared_ptr<Image> URLTileSource::decodeTile(const std::vector<std::uint8_t>& bytes, std::string& why) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The length is tested first because std::equal reads eight bytes from the start of the
    // buffer.
    if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin())) {
        why = "not a PNG";
        return nullptr;
    }
    std::string error;
    // The byte limit does not bound the decoded size, since PNG data is compressed; the pixel
    // limit, 512 * 512 = 262,144, is therefore handed to the decoder.
    auto image = Image::imageWithData(bytes, &error, kMaximumTilePixels);
    if (!image)
        why = error.empty() ? "undecodable" : error;
    return image;
}

void URLTileSource::requestTile(int zoom, int x, int y, Completion completion) {
    ++m_started;
    auto load = std::make_shared<Load>();
    // The source must be owned by a shared_ptr: otherwise this reference is empty and finish could
    // not reach the counters.
    load->source = weak_from_this();
    load->url = m_base + "/tiles/" + std::to_string(zoom) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
    load->completion = std::move(completion);
    load->self = load;
    // Ended loads leave expired entries behind; dropping them at each request keeps the list from
    // growing for as long as the map is used.
    std::erase_if(m_loads, [](const std::weak_ptr<Load>& weak) { return weak.expired(); });
    m_loads.push_back(load);
    auto url = URL::URLWithString(load->url);
    if (!url || zoom < 0 || x < 0 || y < 0) {
        // Still answered on the run loop, as a load would be.
        RunLoop::current()->perform([load] { load->finish(nullptr, "bad tile address"); }, false);
        return;
    }
    URLRequest request(*url, URLRequestCachePolicy::UseProtocolCachePolicy, kTimeout);
    load->connection = URLConnection::connectionWithRequestDelegate(request, load);
}

} // namespace platform::ui
