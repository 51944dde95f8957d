// The content service's request handlers: one raw HTTP request (request
// line, headers, body) answered as the server answers it, without a socket.
// The service holds two users and Alice's things; in the input, "@ALICE@",
// "@BOB@" and "@GUEST@" stand for those users' access tokens, "@CLIENT@" for
// the client's Basic credentials, "@OVERLAY@", "@WEB@", "@TRIGGER@",
// "@CHANNEL@", "@NIMBO@" and "@LINK@" for Alice's overlay, web page overlay,
// trigger, private channel, nimbo and link, "@KEY@" for her web page's
// download key, and "@LEN@" for the length of the body as it stands after
// these are put in.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testsupport/testpki.h"
#include "tools/contentservice/contentservice.h"
#include "tools/fuzz/fuzztargets.h"

namespace lumora::fuzz {

namespace {

using lumora::contentservice::ContentService;

// Searching resumes after the inserted text, so a value that contains its own placeholder is not
// expanded again and the loop ends. The placeholder must not be empty: an empty one is found at
// every position and the loop would never end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The world each request runs against. The constructor fills it through the service's own request
// handlers, as Alice, so the ids in names are ones the service gave out itself.
struct ContentFixture {
    platform::testing::TestPKI pki;
    std::unique_ptr<ContentService> service;
    std::vector<std::pair<std::string, std::string>> names; // placeholder, value

    ContentFixture() {
        service = std::make_unique<ContentService>(pki.serviceLeaf());
        const std::string alice = service->issueTokens(service->addUser("alice", "pw-alice")).first;
        const std::string bob = service->issueTokens(service->addUser("bob", "pw-bob")).first;
        const std::string guest = service->issueTokens(service->addUser("guest-1", "", true)).first;
        names = {{"@ALICE@", alice}, {"@BOB@", bob}, {"@GUEST@", guest},
                 {"@CLIENT@", "Basic " + lumora::contentservice::toBase64(service->options().clientId + ":" +
                                                                         service->options().clientPassword)}};
        // Sends one POST as Alice and parses what follows the blank line of the reply. Parsing
        // does not throw: a reply without a body or with broken JSON gives a discarded value,
        // which is_object() refuses and on which value() throws.
        auto call = [&](const std::string& path, const std::string& type, const std::string& body) {
            const std::string reply = service->answerRawRequest(
                "POST " + path + " HTTP/1.1\r\nHost: phone.lumora.test\r\nAuthorization: Bearer " + alice +
                "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            const size_t start = reply.find("\r\n\r\n");
            return nlohmann::json::parse(start == std::string::npos ? std::string() : reply.substr(start + 4), nullptr,
                                         false);
        };
        // Builds a two-part form with the boundary "b": the name, then the file under the given
        // field. The data must not hold a line starting with "--b", which would end its part
        // early.
        auto upload = [&](const std::string& path, const std::string& field, const std::string& name,
                          const std::string& type, const std::string& data) {
            const std::string body = "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name +
                                     "\r\n--b\r\nContent-Disposition: form-data; name=\"" + field +
                                     "\"; filename=\"f\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n--b--\r\n";
            return call(path, "multipart/form-data; boundary=b", body);
        };
        const auto picture = lumora::contentservice::encodePng(
            64, 48, 1, lumora::tools::makeTestPicture(64, 48, 99).pixels);
        const std::string png(picture.begin(), picture.end());
        // The same small PNG serves as overlay and trigger picture. The steps from here on depend
        // on order, since the nimbo needs the ids of the overlay, the trigger and the channel.
        const std::string overlay = upload("/augmentation/add", "augData", "alice-image", "image/png", png).value("id", "");
        const std::string web =
            upload("/augmentation/add", "augData", "alice-web", "text/html", "<html>alice</html>").value("id", "");
        const std::string trigger = upload("/world/add", "image", "alice-trigger", "image/png", png).value("id", "");
        const std::string channel = call("/channels/add", "application/x-www-form-urlencoded",
                                         "caption=alice-channel&privacy=private")
                                        .value("id", "");
        const auto nimbo = call("/nimbo/add", "application/x-www-form-urlencoded",
                                "augId=" + overlay + "&worldId=" + trigger + "&name=n&anchorPoints=&channelId=" + channel);
        std::string key;
        // The download key is got by reading the web overlay back as Alice and looking at its url.
        const auto webDoc = nlohmann::json::parse(
            [&] {
                const std::string reply = service->answerRawRequest(
                    "GET /augmentation/get?id=" + web + " HTTP/1.1\r\nHost: phone.lumora.test\r\nAuthorization: Bearer " +
                    alice + "\r\n\r\n");
                const size_t start = reply.find("\r\n\r\n");
                return start == std::string::npos ? std::string() : reply.substr(start + 4);
            }(),
            nullptr, false);
        const std::string url = webDoc.is_object() ? webDoc.value("url", "") : "";
        // The key is all that follows "key=": a url ending in "?key=ab12" gives "ab12". Without it
        // the key stays empty and "@KEY@" is replaced by nothing.
        if (url.find("key=") != std::string::npos)
            key = url.substr(url.find("key=") + 4);
        names.insert(names.end(), {{"@OVERLAY@", overlay},
                                   {"@WEB@", web},
                                   {"@TRIGGER@", trigger},
                                   {"@CHANNEL@", channel},
                                   {"@NIMBO@", nimbo.is_object() ? nimbo.value("nimboId", "") : ""},
                                   {"@LINK@", nimbo.is_object() ? nimbo.value("_id", "") : ""},
                                   {"@KEY@", key}});
    }
};

} // namespace

int fuzzContentRequest(const uint8_t* data, size_t size) {
    // Built at the first input and kept for the process, so that the set-up is paid for once. What
    // one request changes in the service is still there for the next.
    static ContentFixture fixture;
    std::string request(reinterpret_cast<const char*>(data), size);
    // These go in before the length is counted, because a token and its placeholder differ in
    // size.
    for (const auto& [placeholder, value] : fixture.names)
        replaceAll(request, placeholder, value);
    // The 4 is the blank line's own length: in a request of 60 bytes with the blank line at 36,
    // "@LEN@" becomes 20. Without a blank line there is no body to count and "@LEN@" stays as it
    // is.
    const size_t bodyStart = request.find("\r\n\r\n");
    if (bodyStart != std::string::npos)
        replaceAll(request, "@LEN@", std::to_string(request.size() - bodyStart - 4));
    // The answer is dropped: a refusal is as good as a success here, and only a crash or an
    // escaping exception counts.
    fixture.service->answerRawRequest(request);
    return 0;
}

} // namespace lumora::fuzz
