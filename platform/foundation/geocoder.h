#pragma once
// Forward geocoding: an address text in, places with a circular region (centre and radius in metres) out, or an
// error. A Linux machine has no geocoding service of its own: the plain service answers every look-up with an
// error; a host or a test installs one, such as WebGeocodingService, which asks a gazetteer over https.
//
// Geocoder runs one look-up at a time: a new one, or cancelGeocode, cancels the running one, and a cancelled
// look-up reports nothing. Its handler runs later on the run loop of the thread that started the look-up, never
// inside the call; the screens start look-ups on the main thread, so they hear of them there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

class Certificate;

extern const char* const kGeocoderErrorDomain; // "GeocoderErrorDomain"
enum GeocoderErrorCode : long {
    kGeocoderErrorNetwork = 2,  // no service, or it could not be reached or gave no readable answer
    kGeocoderErrorNotFound = 8, // no place matches the address (also an empty address)
};

// A circle on the earth: its centre in degrees and its radius in metres.
struct CircularRegion {
    double centerLatitude = 0;
    double centerLongitude = 0;
    double radius = 0;
    std::string identifier;
};

// A place found for an address.
struct Placemark {
    std::string name;
    CircularRegion region;
};

// One running look-up of a geocoding service.
class GeocodingLookup {
public:
    virtual ~GeocodingLookup() = default;
    // Its completion will not run.
    virtual void cancel() = 0;
};

// The service that answers look-ups. Its completion runs once, on the run loop of the thread that started the
// look-up, and never inside lookUp itself; with an error the placemarks are empty.
class GeocodingService {
public:
    using Completion = std::function<void(std::vector<Placemark> placemarks, std::optional<Error> error)>;
    virtual ~GeocodingService() = default;
    // The service in use (a plain one until another is set); set null to go back to the plain one.
    static std::shared_ptr<GeocodingService> shared();
    static void setShared(std::shared_ptr<GeocodingService> service);

    // The plain service: no service here, a network error.
    virtual std::shared_ptr<GeocodingLookup> lookUp(const std::string& address, Completion completion);
};

// A gazetteer on a web server: GET "{base}/geocode?address=<text>" (the text percent-encoded), trusting only the
// pinned anchor when one is given. The reply is JSON: "results", each with "formatted_address" and "geometry" with
// "location" {"lat", "lng"} and "radius" (metres) or else a "viewport" {"northeast", "southwest"}; a refusal carries
// "status" and "error_message".
class WebGeocodingService : public GeocodingService, public std::enable_shared_from_this<WebGeocodingService> {
public:
    // baseURL without the trailing slash ("https://media.lumora.test"); anchorDER the pinned CA (none: the system's
    // anchors).
    WebGeocodingService(std::string baseURL, std::optional<std::vector<std::uint8_t>> anchorDER);
    std::shared_ptr<GeocodingLookup> lookUp(const std::string& address, Completion completion) override;

    // Limits on what is sent and taken.
    static constexpr std::size_t kMaximumAddressBytes = 1000;
    static constexpr std::size_t kMaximumReplyBytes = 64 * 1024;
    static constexpr std::size_t kMaximumPlacemarks = 10;
    static constexpr std::size_t kMaximumMessageBytes = 200;
    static constexpr double kTimeout = 15;

    // A reply's status and bytes read into places, or an error saying why there are none.
    static std::vector<Placemark> placemarksFromReply(int httpStatus, const std::vector<std::uint8_t>& body,
                                                      Error* error);
    const std::shared_ptr<Certificate>& anchor() const { return m_anchor; }

private:
    struct Load;
    std::string m_base;
    std::shared_ptr<Certificate> m_anchor;
};

class Geocoder {
public:
    using CompletionHandler = std::function<void(const std::vector<Placemark>& placemarks, const std::optional<Error>& error)>;
    Geocoder() = default;
    // Cancels the running look-up.
    ~Geocoder();
    Geocoder(const Geocoder&) = delete;
    Geocoder& operator=(const Geocoder&) = delete;

    // Starts a look-up with the shared service, cancelling a running one.
    void geocodeAddressStringCompletionHandler(const std::string& address, CompletionHandler handler);
    void cancelGeocode();
    // A look-up was started and has neither reported nor been cancelled; false while its handler runs.
    bool isGeocoding() const { return m_running != nullptr; }

private:
    std::shared_ptr<GeocodingLookup> m_running;
    // Counts look-ups; a handler whose look-up is no longer the latest (or whose geocoder is gone) stays silent.
    std::shared_ptr<std::uint64_t> m_generation = std::make_shared<std::uint64_t>(0);
};

} // namespace platform
