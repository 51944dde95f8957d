/*
 * Checks how URL text is split, resolved and refused, and how requests and responses treat their
 * header fields. The tests build their values from literals and compare what the accessors return;
 * none starts a load, and no state passes from one test to the next. Tables of cases run through
 * loops, and where the input is a text it is put in the trace, so that a failure names it.
 */
#include "platform/foundation/url.h"

#include <gtest/gtest.h>

#include "platform/foundation/urlrequest.h"

using namespace platform;

TEST(URLTest, RelativeReferencesResolveAgainstTheirBase) {
    const auto base = URL::URLWithString("https://phone.lumora.test/api/v2/users?x=1");
    // The loop dereferences base, so a failed parse has to end the test here and not merely be
    // recorded.
    ASSERT_TRUE(base);
    struct Case {
        const char* reference;
        const char* expected;
    };
    // A relative path replaces the base's last segment: "me" against /api/v2/users gives
    // /api/v2/me, and "../" climbs from /api/v2/ to /api/. The base's query survives only for the
    // empty reference.
    const Case cases[] = {
        {"me", "https://phone.lumora.test/api/v2/me"},
        {"/token", "https://phone.lumora.test/token"},
        {"../v1/channels", "https://phone.lumora.test/api/v1/channels"},
        {"nimbos?lat=1.5&lon=2", "https://phone.lumora.test/api/v2/nimbos?lat=1.5&lon=2"},
        {"//matching.lumora.test/match", "https://matching.lumora.test/match"},
        {"https://oauth.lumora.test/guests", "https://oauth.lumora.test/guests"},
        {"", "https://phone.lumora.test/api/v2/users?x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const auto resolved = URL::URLWithStringRelativeToURL(c.reference, &*base);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(resolved->absoluteString(), c.expected);
    }
    // Without a base, a relative reference is no URL.
    EXPECT_FALSE(URL::URLWithStringRelativeToURL("me", nullptr));
}

TEST(URLTest, PartsAndRefusals) {
    // The path is decoded and the query is not: %20 comes back as a space, %41 stays three
    // characters.
    const auto url = URL::URLWithString("HTTPS://Phone.Lumora.Test:8443/a%20b/c?q=%41#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a b/c");
    EXPECT_EQ(url->query(), "q=%41");
    // The origin is the same although one host was written in mixed case. The next URL leaves the
    // port out, so it is not the origin on 8443.
    EXPECT_TRUE(url->isSameOriginAs(*URL::URLWithString("https://phone.lumora.test:8443/other")));
    EXPECT_FALSE(url->isSameOriginAs(*URL::URLWithString("https://phone.lumora.test/other")));
    EXPECT_EQ(URL::URLWithString("https://phone.lumora.test")->effectivePort(), 443);

    // Without a hierarchy: kept as written.
    const auto mail = URL::URLWithString("MailTo:help@lumora.test?subject=Hello%20there#top");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->absoluteString(), "MailTo:help@lumora.test?subject=Hello%20there#top");
    EXPECT_EQ(mail->scheme(), "mailto");
    EXPECT_EQ(mail->host(), "");
    EXPECT_EQ(mail->path(), "help@lumora.test");
    // The fragment stays in absoluteString but does not leak into the query.
    EXPECT_EQ(mail->query(), "subject=Hello%20there");

    // Refused for a missing scheme, host or path, an unclosed IPv6 bracket, white space, or a
    // scheme that is empty, begins with a digit or has an underscore.
    for (const char* text : {"", "not a url", "https://", "https://[::1/", "phone.lumora.test/x", "mailto:",
                             "mailto:a b", ":x", "1a:x", "a_b:x", "foo:x\ty"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::URLWithString(text));
    }

    const URL file = URL::fileURLWithPath("/tmp/a dir/é.json");
    EXPECT_TRUE(file.isFileURL());
    EXPECT_EQ(file.path(), "/tmp/a dir/é.json");
}

TEST(URLRequestTest, HeadersSetReplaceAndAddJoinIgnoringCase) {
    URLRequest request(*URL::URLWithString("https://phone.lumora.test/"));
    EXPECT_EQ(request.cachePolicy(), URLRequestCachePolicy::UseProtocolCachePolicy);
    EXPECT_EQ(request.timeoutInterval(), 60.0);
    EXPECT_EQ(request.HTTPMethod(), "GET");
    EXPECT_EQ(request.maximumContentLength(), kDownloadCapJSON);

    request.setValueForHTTPHeaderField("text/plain", "Accept");
    request.setValueForHTTPHeaderField("application/json", "accept");
    EXPECT_EQ(request.valueForHTTPHeaderField("ACCEPT"), "application/json");
    request.addValueForHTTPHeaderField("Bearer a", "Authorization");
    request.addValueForHTTPHeaderField("Basic b", "authorization");
    EXPECT_EQ(request.valueForHTTPHeaderField("Authorization"), "Bearer a,Basic b");
    // Four calls under four spellings leave two fields, Accept and Authorization.
    EXPECT_EQ(request.allHTTPHeaderFields().size(), 2u);
    // Nullopt as the value removes the field, again whatever the case of its name.
    request.setValueForHTTPHeaderField(std::nullopt, "AUTHORIZATION");
    EXPECT_FALSE(request.valueForHTTPHeaderField("Authorization"));

    request.setValueForHTTPHeaderField("Bearer secret", "Authorization");
    request.setHTTPBody({'p', 'a', 's', 's'});
    // Neither the token in the header nor the body may show up in the description.
    EXPECT_EQ(request.description(), "GET https://phone.lumora.test/");
}

TEST(URLRequestTest, ResponsesAnnounceTheirLengthAndType) {
    const URL url = *URL::URLWithString("https://phone.lumora.test/x");
    struct Case {
        HTTPHeaderFields fields;
        std::int64_t length;
    };
    // 2147483648 is one more than a signed 32-bit integer holds. Chunked coding overrides a
    // Content-Length, and a negative or overflowing one counts as unknown, -1.
    const Case cases[] = {
        {{{"content-length", "2147483648"}}, 2147483648ll},
        {{{"Content-Length", "12"}, {"Transfer-Encoding", "chunked"}}, -1},
        {{{"Content-Length", "-5"}}, -1},
        {{{"Content-Length", "99999999999999999999999"}}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        HTTPURLResponse response(url, 200, c.fields);
        EXPECT_EQ(response.expectedContentLength(), c.length);
    }
    HTTPURLResponse typed(url, 201, {{"Content-Type", "application/json; charset=utf-8"}, {"X-A", "1"}});
    EXPECT_EQ(typed.MIMEType(), "application/json");
    EXPECT_EQ(typed.valueForHTTPHeaderField("x-a"), "1");
    EXPECT_FALSE(typed.valueForHTTPHeaderField("x-b"));
}
