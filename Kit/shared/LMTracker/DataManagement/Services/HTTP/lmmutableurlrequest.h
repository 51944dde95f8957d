#pragma once
// The requests of every content-service call: the four headers that name the kit, the phone, the installation and
// what the phone can use, and the three kinds of POST body the service takes (form, multipart, match).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservicecall.h"
#include "platform/foundation/urlrequest.h"

class LMMutableURLRequest {
public:
    LMMutableURLRequest() = delete;

    static constexpr const char* kBoundary = "imageboundary";
    static constexpr const char* kKitVersion = "3.5.3";

    // A request with cache policy 1 (never answered from a cache), a 60 s time-out and the four headers.
    static platform::URLRequest requestWithURL(const platform::URL& url);
    static platform::URLRequest requestWithURLCachePolicyTimeoutInterval(const platform::URL& url,
                                                                        platform::URLRequestCachePolicy policy,
                                                                        double timeout);
    // Replaces the body by its gzip compression and says so in "Content-Encoding".
    static void gzip(platform::URLRequest& request);

    static platform::URLRequest postRequestWithURLQueryParams(const platform::URL& url,
                                                              const std::optional<LMHTTPFields>& fields);
    // The form POST when files is nothing. Raises "Failed to read from file" for a file part that cannot be read.
    static platform::URLRequest postRequestWithURLQueryParamsFiles(const platform::URL& url,
                                                                   const std::optional<LMHTTPFields>& fields,
                                                                   const std::optional<std::vector<LMHTTPFilePart>>& files);
    static platform::URLRequest postMatchRequestWithURLQueryParamsFile(const platform::URL& url,
                                                                       const LMHTTPFields& fields,
                                                                       const LMHTTPFilePart* file);

    static std::string urlEncode(const std::string& text);
    static std::string urlFormEncode(const std::string& text);
    static std::string urlComponentEncode(const std::string& text);
    static std::string appendQueryParameterValueForKeyToURLString(const std::string& value, const std::string& key,
                                                                  const std::string& url);
    // Every field; array values give one field per element, other non-text values their JSON text.
    static std::string appendQueryParametersToURLString(const LMHTTPFields& fields, const std::string& url);
    // Raises "Failed to read from file" when the file cannot be read whole.
    static void appendDataFromFileToData(const std::string& path, std::vector<std::uint8_t>& data);

    // The text of each value a field sends: one per array element, JSON text for anything but a string; a value
    // that has no JSON text is left out.
    static std::vector<std::string> fieldTexts(const nlohmann::json& value);

    static std::string acceptLanguageFieldValue();
    // The user's preferred languages, most wanted first (the platform's locale).
    static std::vector<std::string> preferredLanguages();
    static std::string modelName();
    static std::string userAgent();

    // 32 lower-case hexadecimal digits kept in "lumoraInstallID" in the application-support folder (readable by
    // the user alone), made once from the system's random source.
    static std::string installID();
    // Forgets the id read by this process, so the next request reads the file again.
    static void resetInstallIDForTesting();

    static std::optional<std::string> userAgentSuffix();
    static void setUserAgentSuffix(std::optional<std::string> suffix);
    static std::uint32_t capabilityFlags();
    static void setCapabilityFlags(std::uint32_t flags);
    static std::string trainingVersion();
    static void setTrainingVersion(std::string version);
    static std::string modelLGFVersion();
    static void setModelLGFVersion(std::string version);
    static std::optional<std::string> audioTrainingVersion();
    static void setAudioTrainingVersion(std::optional<std::string> version);
    // "X-Lumora-Capabilities": flags in upper-case hexadecimal, the training and model versions, the audio
    // training version when set.
    static std::string capabilitiesFieldValue();
};

// Base64 as the service sends it: standard alphabet with padding; decoding falls back to the lenient decoder.
std::string LMBase64EncodedString(const std::vector<std::uint8_t>& data);
std::optional<std::vector<std::uint8_t>> LMDataWithBase64EncodedString(const std::string& text);

// A camera image sent to the matching server, as the JPEG the request carries.
class LMMatchRequest {
public:
    explicit LMMatchRequest(std::vector<std::uint8_t> jpegData) : m_jpegData(std::move(jpegData)) {}
    virtual ~LMMatchRequest() = default;
    static std::shared_ptr<LMMatchRequest> requestWithJPEGData(std::vector<std::uint8_t> jpegData) {
        return std::make_shared<LMMatchRequest>(std::move(jpegData));
    }
    const std::vector<std::uint8_t>& jpegData() const { return m_jpegData; }

private:
    std::vector<std::uint8_t> m_jpegData;
};

class LMWatermarkMatchRequest : public LMMatchRequest {
public:
    LMWatermarkMatchRequest(std::vector<std::uint8_t> jpegData, float scale, float rotation)
        : LMMatchRequest(std::move(jpegData)), m_scale(scale), m_rotation(rotation) {}
    float scale() const { return m_scale; }
    float rotation() const { return m_rotation; }

private:
    float m_scale;
    float m_rotation;
};
