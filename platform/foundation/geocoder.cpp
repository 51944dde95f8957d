/*
 * Turns an address text into places with a circular region, or into an error, and delivers the
 * answer through a completion. Geocoder hands each request to the shared GeocodingService and
 * keeps the returned look-up so that it can cancel it. The plain service and refused input answer
 * through ScheduledAnswer on the run loop, while WebGeocodingService starts a Load that gathers
 * the reply's bytes and has placemarksFromReply read them. A generation counter shared with the
 * completions decides whether an answer still belongs to the geocoder's latest request. Cancelling
 * clears a look-up's completion, so a late answer finds nothing to call.
 */
#include "platform/foundation/geocoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/foundation/runloop.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/foundation/trust.h"
#include "platform/foundation/url.h"
#include "platform/foundation/urlconnection.h"
#include "platform/foundation/urlrequest.h"
#include "platform/foundation/utf8.h"

namespace platform {

const char* const kGeocoderErrorDomain = "GeocoderErrorDomain";

namespace {

Error geocoderError(long code, const std::string& description) {
    return Error{kGeocoderErrorDomain, code, {{"description", description}}};
}

// A look-up answered on the starting thread's run loop with a fixed answer, unless cancelled first.
class ScheduledAnswer : public GeocodingLookup, public std::enable_shared_from_this<ScheduledAnswer> {
public:
    static std::shared_ptr<ScheduledAnswer> start(GeocodingService::Completion completion, std::vector<Placemark> places,
                                                  std::optional<Error> error) {
        // The queued block holds the answer by shared pointer, so it lives until the block has run
        // even if the caller drops the returned handle at once.
        auto answer = std::make_shared<ScheduledAnswer>();
        answer->m_completion = std::move(completion);
        RunLoop::current()->perform(
            [answer, places = std::move(places), error = std::move(error)]() mutable {
                // The completion is moved to a local before it runs, so a cancel from inside it
                // clears an empty member and not the function being executed.
                auto completion = std::move(answer->m_completion);
                answer->m_completion = nullptr;
                if (completion)
                    completion(std::move(places), std::move(error));
            },
            false);
        return answer;
    }
    // The queued block stays in the run loop; when its turn comes it finds no completion and does
    // nothing.
    void cancel() override { m_completion = nullptr; }

private:
    GeocodingService::Completion m_completion;
};

// Up to `limit` bytes of text, cut at a character's start.
std::string boundedText(const std::string& text, std::size_t limit) {
    // The limit counts bytes, and the ellipsis is added on top of it, so a cut text can be
    // slightly longer than the limit.
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
    // before a first byte. With "aé" (61 C3 A9) and a limit of 2, text[2] is A9, end drops to 1,
    // and the result is "a…".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "…";
}

bool finiteNumber(const nlohmann::json& value, double& out) {
    if (!value.is_number())
        return false;
    // The value is written before it is checked, so callers may use it only when the result is
    // true.
    out = value.get<double>();
    return std::isfinite(out);
}

// Both limits are inclusive: latitude 90 and longitude -180 pass, latitude 91 does not. The
// outputs may already be written when this returns false, so a caller must then drop them.
bool readCoordinate(const nlohmann::json& value, double& latitude, double& longitude) {
    return value.is_object() && value.contains("lat") && value.contains("lng") &&
           finiteNumber(value["lat"], latitude) && finiteNumber(value["lng"], longitude) && std::fabs(latitude) <= 90 &&
           std::fabs(longitude) <= 180;
}

constexpr double kEarthRadiusMetres = 6371000.0;
constexpr double kPi = 3.14159265358979323846;
// Half the earth's circumference: no circle on it is wider.
constexpr double kMaximumRadiusMetres = kPi * kEarthRadiusMetres;

// The radius of the circle about the centre that holds the viewport's larger extent.
std::optional<double> radiusFromViewport(const nlohmann::json& viewport, double centreLatitude) {
    double northLat = 0, northLng = 0, southLat = 0, southLng = 0;
    if (!viewport.is_object() || !viewport.contains("northeast") || !viewport.contains("southwest") ||
        !readCoordinate(viewport["northeast"], northLat, northLng) ||
        !readCoordinate(viewport["southwest"], southLat, southLng))
        return std::nullopt;
    const double metresPerDegree = kPi * kEarthRadiusMetres / 180;
    // A box from 179.99 east to -179.99 gives -359.98 here, and adding 360 makes it the 0.02
    // degrees it really spans.
    double lngSpan = northLng - southLng;
    if (lngSpan < 0)
        lngSpan += 360; // across the 180th meridian
    const double ns = std::fabs(northLat - southLat) * metresPerDegree;
    // Meridians draw together away from the equator, so a degree of longitude shrinks with the
    // cosine of the latitude: at 60 degrees it is half as long as at 0.
    const double ew = lngSpan * metresPerDegree * std::cos(centreLatitude * kPi / 180);
    const double radius = std::max(ns, ew) / 2;
    // A viewport that is a single point has no extent and yields no radius, which makes the caller
    // skip the place.
    return radius > 0 ? std::optional<double>(std::min(radius, kMaximumRadiusMetres)) : std::nullopt;
}

// Asking nlohmann for a string throws on another type, so a number or null here reads as empty,
// the same as a missing field.
std::string utf8Text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

} // namespace

// ----- the plain service

std::shared_ptr<GeocodingService> GeocodingService::shared() { return SharedProvider<GeocodingService>::get(); }

void GeocodingService::setShared(std::shared_ptr<GeocodingService> service) {
    SharedProvider<GeocodingService>::set(std::move(service));
}

// The address is ignored. The error goes through ScheduledAnswer, so it arrives after this call
// has returned and can still be cancelled.
std::shared_ptr<GeocodingLookup> GeocodingService::lookUp(const std::string&, Completion completion) {
    return ScheduledAnswer::start(std::move(completion), {},
                                  geocoderError(kGeocoderErrorNetwork, "No service to look addresses up is available"));
}

// ----- a gazetteer on a web server

struct WebGeocodingService::Load : URLConnectionDelegate, GeocodingLookup {
    std::shared_ptr<Certificate> anchor;
    Completion completion;
    std::vector<std::uint8_t> bytes;
    // Stays 0 unless an HTTP response arrives; placemarksFromReply treats 0 like any other status
    // that is not 200.
    int status = 0;
    std::shared_ptr<URLConnection> connection;
    std::shared_ptr<Load> self; // alive until the load ends

    void finish(std::vector<Placemark> places, std::optional<Error> error) {
        // Dropping self may release the last other reference, so this local one keeps the load
        // alive until the completion has returned. The completion is emptied before it is called,
        // so a second finish, or a cancel from inside it, reports nothing.
        auto keep = self;
        self.reset();
        auto done = std::move(completion);
        completion = nullptr;
        if (done)
            done(std::move(places), std::move(error));
    }
    void cancel() override {
        // The completion goes first, so nothing the connection does while being cancelled can
        // report. The self reference goes last, because no member may be touched once the load
        // might be destroyed.
        completion = nullptr;
        if (connection)
            connection->cancel();
        self.reset();
    }
    bool connectionCanAuthenticateAgainstProtectionSpace(URLConnection&, const URLProtectionSpace& space) override {
        return space.authenticationMethod == kURLAuthenticationMethodServerTrust;
    }
    void connectionDidReceiveAuthenticationChallenge(URLConnection&, URLAuthenticationChallenge& challenge) override {
        answerChallengeTrustingOnly(challenge, anchor);
    }
    void connectionDidReceiveResponse(URLConnection&, const URLResponse& response) override {
        if (auto http = dynamic_cast<const HTTPURLResponse*>(&response))
            status = http->statusCode();
    }
    void connectionDidReceiveData(URLConnection& c, const std::vector<std::uint8_t>& data) override {
        // The check comes before the bytes are kept, so the buffer never grows past the limit of
        // 65536. With 65000 bytes held, a block of 1000 would make 66000 and ends the look-up;
        // exactly 65536 is still accepted.
        if (bytes.size() + data.size() > kMaximumReplyBytes) {
            c.cancel();
            finish({}, geocoderError(kGeocoderErrorNetwork, "The address service's answer is too large"));
            return;
        }
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    void connectionDidFinishLoading(URLConnection&) override {
        Error error;
        // An empty result comes with the error filled in, so the completion gets either places or
        // an error, never both.
        auto places = placemarksFromReply(status, bytes, &error);
        if (places.empty())
            finish({}, error);
        else
            finish(std::move(places), std::nullopt);
    }
    void connectionDidFailWithError(URLConnection&, const Error& error) override {
        // The connection's own error goes to the log only; the completion gets a fixed text.
        std::fprintf(stderr, "Address look-up failed: %s\n", error.localizedDescription().c_str());
        finish({}, geocoderError(kGeocoderErrorNetwork, "The address service cannot be reached"));
    }
};

WebGeocodingService::WebGeocodingService(std::string baseURL, std::optional<std::vector<std::uint8_t>> anchorDER)
    : m_base(std::move(baseURL)) {
    // All trailing slashes go, since lookUp adds "/geocode" with its own: "base//" becomes "base".
    while (!m_base.empty() && m_base.back() == '/')
        m_base.pop_back();
    if (anchorDER)
        m_anchor = Certificate::createWithData(*anchorDER);
}

std::shared_ptr<GeocodingLookup> WebGeocodingService::lookUp(const std::string& address, Completion completion) {
    // What is sent is checked here: nothing that is not text of a sensible length leaves the device.
    if (address.find_first_not_of(" \t\r\n") == std::string::npos)
        return ScheduledAnswer::start(std::move(completion), {},
                                      geocoderError(kGeocoderErrorNotFound, "Enter an address to look up"));
    // The limit is in bytes, not characters: 400 characters of three bytes each make 1200 and are
    // refused.
    if (address.size() > kMaximumAddressBytes || !isValidUtf8(address))
        return ScheduledAnswer::start(std::move(completion), {},
                                      geocoderError(kGeocoderErrorNotFound, "That address cannot be looked up"));
    auto url = URL::URLWithString(m_base + "/geocode?address=" + percentEncoded(address));
    if (!url)
        return ScheduledAnswer::start(std::move(completion), {},
                                      geocoderError(kGeocoderErrorNetwork, "The address service is not set up"));
    auto load = std::make_shared<Load>();
    load->anchor = m_anchor;
    load->completion = std::move(completion);
    // The load owns itself, so the caller need not keep the returned handle. Only finish and
    // cancel break this cycle, so every way a load can end must pass through one of them.
    load->self = load;
    URLRequest request(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kTimeout);
    load->connection = URLConnection::connectionWithRequestDelegate(request, load);
    return load;
}

std::vector<Placemark> WebGeocodingService::placemarksFromReply(int httpStatus, const std::vector<std::uint8_t>& body,
                                                                Error* error) {
    Error unreadable = geocoderError(kGeocoderErrorNetwork, "The address service gave an answer that cannot be read");
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing.
    const nlohmann::json reply = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        // Without a JSON object only the HTTP status can explain the failure: 200 means an
        // unreadable answer, 404 no place, anything else an unavailable service.
        if (error)
            *error = httpStatus == 200   ? unreadable
                     : httpStatus == 404 ? geocoderError(kGeocoderErrorNotFound, "No place was found")
                                         : geocoderError(kGeocoderErrorNetwork, "The address service is not available");
        return {};
    }
    const std::string status = reply.contains("status") ? utf8Text(reply["status"]) : std::string();
    std::string message = reply.contains("error_message") ? utf8Text(reply["error_message"]) : std::string();
    message = isValidUtf8(message) ? boundedText(message, kMaximumMessageBytes) : std::string();
    if (httpStatus != 200) {
        // The service's own status counts only when the HTTP status is not 200. A 400 with
        // INVALID_REQUEST becomes "not found", because the address is at fault and not the
        // connection.
        const bool notFound = httpStatus == 404 || status == "ZERO_RESULTS" || status == "INVALID_REQUEST";
        if (error)
            *error = notFound ? geocoderError(kGeocoderErrorNotFound, message.empty() ? "No place was found" : message)
                              : geocoderError(kGeocoderErrorNetwork,
                                              message.empty() ? "The address service is not available" : message);
        return {};
    }
    std::vector<Placemark> places;
    if (reply.contains("results") && reply["results"].is_array()) {
        for (const auto& result : reply["results"]) {
            // Counts the places accepted, not the results read, so skipped results do not use up
            // the limit.
            if (places.size() == kMaximumPlacemarks)
                break;
            if (!result.is_object() || !result.contains("geometry") || !result["geometry"].is_object())
                continue;
            const auto& geometry = result["geometry"];
            Placemark place;
            if (!geometry.contains("location") ||
                !readCoordinate(geometry["location"], place.region.centerLatitude, place.region.centerLongitude))
                continue;
            // An explicit positive radius wins, capped at half the circumference: 1e300 becomes
            // about 20015087. A radius of -5, or none, falls back to the viewport, and a result
            // with neither is skipped because a region needs a size.
            double radius = 0;
            if (geometry.contains("radius") && finiteNumber(geometry["radius"], radius) && radius > 0)
                place.region.radius = std::min(radius, kMaximumRadiusMetres);
            else if (auto fromViewport = geometry.contains("viewport")
                                             ? radiusFromViewport(geometry["viewport"], place.region.centerLatitude)
                                             : std::nullopt)
                place.region.radius = *fromViewport;
            else
                continue;
            const std::string name = result.contains("formatted_address") ? utf8Text(result["formatted_address"]) : "";
            place.name = isValidUtf8(name) ? boundedText(name, kMaximumMessageBytes) : std::string();
            // The identifier is the name as cut, so places with equal names share one and an
            // unnamed place has an empty one.
            place.region.identifier = place.name;
            places.push_back(std::move(place));
        }
    }
    // An empty results array means nothing matched. Results that were all skipped, or no array at
    // all, mean the answer could not be used, which is a network error.
    if (places.empty() && error)
        *error = reply.contains("results") && reply["results"].is_array() && reply["results"].empty()
                     ? geocoderError(kGeocoderErrorNotFound, message.empty() ? "No place was found" : message)
                     : unreadable;
    return places;
}

// ----- the geocoder

Geocoder::~Geocoder() { cancelGeocode(); }

void Geocoder::geocodeAddressStringCompletionHandler(const std::string& address, CompletionHandler handler) {
    // Cancelling raises the counter and the next line raises it again, so a new geocoder's first
    // look-up is number 2 and its second number 4. A late answer to the first compares 2 with 4
    // and is dropped.
    cancelGeocode();
    const std::uint64_t mine = ++*m_generation;
    std::weak_ptr<std::uint64_t> generation = m_generation;
    // Shared with the completion, which may run long after this function has returned.
    auto answered = std::make_shared<bool>(false);
    // The handler is told only while this look-up is still the geocoder's latest; the slot is cleared first, so the
    // handler may start another.
    auto lookup = GeocodingService::shared()->lookUp(
        address, [this, generation, mine, answered, handler = std::move(handler)](std::vector<Placemark> places,
                                                                                 std::optional<Error> error) {
            *answered = true;
            // The completion captures a bare this, so the counter has to be checked before any
            // member is touched. The geocoder owns the counter, so a failed lock means the
            // geocoder is gone.
            auto current = generation.lock();
            if (!current || *current != mine)
                return;
            m_running.reset();
            if (handler)
                handler(places, error);
        });
    // A service that answered inside lookUp (which it should not) leaves nothing running.
    if (!*answered && *m_generation == mine)
        m_running = lookup;
}

void Geocoder::cancelGeocode() {
    // Raised even when nothing is running, so a completion that a service still calls after its
    // cancel is ignored.
    ++*m_generation;
    // The look-up is taken out of the member before it is cancelled, so isGeocoding is already
    // false during the cancel.
    if (auto running = std::move(m_running)) {
        m_running.reset();
        running->cancel();
    }
}

} // namespace platform
