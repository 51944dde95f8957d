// Shared links taken apart: a table of links, each with the outcome chosen before it was run (the kind and value,
// or the reason of the refusal), the query split, and the "mailto"/"sms" coder's table.
#include "Kit/LumoraKit/Controllers/Links/lmsharedurlcoder.h"

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Links/lmmessageurlcoder.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "platform/foundation/base64.h"

namespace {

// Encodes the bytes just as they stand, so a row can hide bytes that are not UTF-8, such as
// "c\xff", inside Base64 that is itself well formed.
std::string b64(const std::string& text) { return platform::base64Encode({text.begin(), text.end()}); }

// The id goes in unescaped, which lets a row put "../../etc" or nothing at all there. The fixed
// parts are 20 and 17 bytes, so the id's length alone decides the padding.
std::string subscribeInner(const std::string& id) { return "lumora://?channelid=" + id + "&action=subscribe"; }

// An inner URL of a channel whose Base64 text holds a "/" (only a "?" at a byte offset of 2 modulo 3 gives one in
// ASCII text), so that its web form spans path components.
std::string innerWithSlash(const std::string& id) {
    for (int n = 0; n < 3; ++n) {
        const std::string inner = "lumora://" + std::string(n, 'h') + "?channelid=" + id + "&action=subscribe";
        if (b64(inner).find('/') != std::string::npos)
            return inner;
    }
    // Reached when no shift gives a "/". The table test and FormsOfALink assert on the encoded
    // text before they rely on it.
    return {};
}

// One link with its outcome. Refused rows leave channelId and nimboIds empty, and both are
// compared there too, so a refusal must not hand back part of a value. A refused row needs a
// non-empty errorPart, since an empty one is found in every text.
struct LinkCase {
    const char* label;
    std::string url;
    LMSharedURLKind kind;
    std::string channelId;                // for kind 1
    std::vector<std::string> nimboIds;    // for kind 2
    std::string errorPart;                // for kind 0: a part of the reason
};

// Each link takes the same two steps as in LMURLHandler: normalisedEncodedShareURL brings it to
// the scheme form, then decodeSharedURL reads the kind and ids. Either step may refuse, and the
// row does not say which one must.
TEST(LMSharedURLCoder, LinksDecodeOrAreRefusedWithTheirReason) {
    LMSharedURLCoder coder("lumora", "share.lumora.test");
    const std::string web = "https://share.lumora.test/";
    const std::string slashId = "channel-00006";
    const std::string slashText = b64(innerWithSlash(slashId));
    // Fatal on purpose: without a "/" in the text, the row about split path components would pass
    // as an ordinary link and prove nothing.
    ASSERT_NE(slashText.find('/'), std::string::npos);
    std::string atLimit = "lumora://?action=subscribe&channelid=c-limit&pad=";
    // The size is read before the append: the start is 49 bytes, so 1999 "x" fill it up to 2048.
    // The "pad" key carries the filler and must not disturb the decoding.
    atLimit += std::string(LMSharedURLCoder::kMaximumInnerURLLength - atLimit.size(), 'x');
    // One byte over the limit. 2048 and 2049 bytes both encode to 683 groups, 2732 characters, so
    // the length of the text alone cannot tell these two rows apart.
    const std::string overLimit = atLimit + "x";
    const std::string twoIds = b64("lumora://?action=forceprecache&nimboid=n-1&nimboid=n-2");

    // Some rows turn on a detail. "any/where/" is itself made of Base64 characters, but its 10 and
    // the text's 56 make 66, not a multiple of four, so only the last component is the text. A
    // repeated "action" is refused even when both values agree. What stands before "@" is a user
    // name, so that link's host is evil.example. Dropping the first character leaves 55, which
    // strict Base64 does not allow. The 100,000 "A" are well-formed Base64 for 75,000 bytes, so
    // the reason must be the length.
    const std::vector<LinkCase> cases = {
        {"generated https link", coder.encodeSharedURLForChannel("channel-00006"), kLMSharedURLKindSubscribe,
         "channel-00006", {}, ""},
        {"the same text over http", "http://share.lumora.test/" + b64(subscribeInner("channel-00006")),
         kLMSharedURLKindSubscribe, "channel-00006", {}, ""},
        {"host in capitals", "HTTPS://SHARE.Lumora.TEST/" + b64(subscribeInner("c-1")), kLMSharedURLKindSubscribe,
         "c-1", {}, ""},
        {"Base64 split over path components", web + slashText, kLMSharedURLKindSubscribe, slashId, {}, ""},
        {"percent-escaped padding", web + [&] {
             // The id is picked for its padding: "c-22" makes an inner URL of 41 bytes, 13 groups
             // of three and 2 over, hence one "=" to escape. An id of five characters would make
             // 42 bytes and leave nothing to test.
             std::string t = b64(subscribeInner("c-22")), escaped;
             for (char ch : t)
                 escaped += ch == '=' ? std::string("%3D") : std::string(1, ch);
             return escaped;
         }(),
         kLMSharedURLKindSubscribe, "c-22", {}, ""},
        {"a path before the last component", web + "any/where/" + b64(subscribeInner("c-31")),
         kLMSharedURLKindSubscribe, "c-31", {}, ""},
        {"scheme form", "lumora://?" + b64(subscribeInner("c-2")), kLMSharedURLKindSubscribe, "c-2", {}, ""},
        {"scheme form in capitals", "LUMORA://?" + b64(subscribeInner("c-3")), kLMSharedURLKindSubscribe, "c-3", {}, ""},
        {"two nimboid in order", web + twoIds, kLMSharedURLKindForcePrecache, "", {"n-1", "n-2"}, ""},
        {"one nimboid", "lumora://?" + b64("lumora://?nimboid=n-9&action=forceprecache"),
         kLMSharedURLKindForcePrecache, "", {"n-9"}, ""},
        {"malformed pieces skipped", "lumora://?" + b64("lumora://?x=a=b&flag&channelid=c-4&action=subscribe"),
         kLMSharedURLKindSubscribe, "c-4", {}, ""},
        {"inner URL of exactly 2048 bytes", "lumora://?" + b64(atLimit), kLMSharedURLKindSubscribe, "c-limit", {}, ""},
        // Refused.
        {"forceprecache without nimboid", "lumora://?" + b64("lumora://?action=forceprecache"), kLMSharedURLKindNone,
         "", {}, "no \"nimboid\""},
        {"action twice", "lumora://?" + b64("lumora://?action=subscribe&channelid=c-5&action=subscribe"),
         kLMSharedURLKindNone, "", {}, "\"action\" given 2 times"},
        {"action twice, different", web + b64("lumora://?action=subscribe&channelid=c-5&action=forceprecache&nimboid=n"),
         kLMSharedURLKindNone, "", {}, "\"action\" given 2 times"},
        {"channelid twice", "lumora://?" + b64("lumora://?action=subscribe&channelid=c-5&channelid=c-6"),
         kLMSharedURLKindNone, "", {}, "\"channelid\" given 2 times"},
        {"no action", "lumora://?" + b64("lumora://?channelid=c-5"), kLMSharedURLKindNone, "", {}, "no \"action\""},
        {"no channelid", "lumora://?" + b64("lumora://?action=subscribe"), kLMSharedURLKindNone, "", {},
         "no \"channelid\""},
        {"unknown action", "lumora://?" + b64("lumora://?action=delete&channelid=c-5"), kLMSharedURLKindNone, "", {},
         "unknown action"},
        {"channel id breaking the id rule", "lumora://?" + b64(subscribeInner("../../etc")), kLMSharedURLKindNone, "",
         {}, "id rule"},
        {"empty channel id", "lumora://?" + b64(subscribeInner("")), kLMSharedURLKindNone, "", {}, "id rule"},
        {"129-character channel id", "lumora://?" + b64(subscribeInner(std::string(129, 'c'))), kLMSharedURLKindNone,
         "", {}, "id rule"},
        {"one bad nimboid among good", "lumora://?" + b64("lumora://?action=forceprecache&nimboid=n-1&nimboid=n%20x"),
         kLMSharedURLKindNone, "", {}, "id rule"},
        {"another host", "https://evil.example/" + b64(subscribeInner("c-7")), kLMSharedURLKindNone, "", {},
         "not the share host"},
        {"share host as a prefix of another", "https://share.lumora.test.evil.example/" + b64(subscribeInner("c-7")),
         kLMSharedURLKindNone, "", {}, "not the share host"},
        {"share host as user name", "https://share.lumora.test@evil.example/" + b64(subscribeInner("c-7")),
         kLMSharedURLKindNone, "", {}, "not the share host"},
        {"ftp on the share host", "ftp://share.lumora.test/" + b64(subscribeInner("c-7")), kLMSharedURLKindNone, "",
         {}, "not a \"lumora\" link"},
        {"another scheme", "mailto:someone@example.org", kLMSharedURLKindNone, "", {}, "not a \"lumora\" link"},
        {"bad Base64: unpadded", "lumora://?" + b64(subscribeInner("c-8")).substr(1), kLMSharedURLKindNone, "", {},
         "bad Base64"},
        {"bad Base64: foreign character", "lumora://?bHVt*3Jh", kLMSharedURLKindNone, "", {}, "bad Base64"},
        {"bad Base64 on the web form", web + "bHVt*3Jh", kLMSharedURLKindNone, "", {}, "bad Base64"},
        {"inner URL of 2049 bytes", "lumora://?" + b64(overLimit), kLMSharedURLKindNone, "", {},
         "longer than 2048 bytes"},
        {"100 KB of Base64", "lumora://?" + std::string(100000, 'A'), kLMSharedURLKindNone, "", {},
         "longer than 2048 bytes"},
        {"inner URL not UTF-8", "lumora://?" + b64("lumora://?action=subscribe&channelid=c\xff"), kLMSharedURLKindNone,
         "", {}, "not UTF-8"},
        {"no Base64 text on the web form", web, kLMSharedURLKindNone, "", {}, "no Base64 text"},
        {"path ending in \"/\"", web + b64(subscribeInner("c-9")) + "/", kLMSharedURLKindNone, "", {},
         "no Base64 text"},
        {"no query on the scheme form", "lumora://", kLMSharedURLKindNone, "", {}, "no Base64 text"},
    };
    for (const auto& c : cases) {
        // The checks below do not stop the loop, so the label is what ties a failure to its row.
        SCOPED_TRACE(c.label);
        std::string why;
        const auto normalised = coder.normalisedEncodedShareURL(c.url, &why);
        // Starts as kind none without ids, so a link refused by the first step only needs its
        // reason copied in, and one set of checks serves both kinds of refusal.
        LMSharedURL decoded;
        if (normalised)
            decoded = coder.decodeSharedURL(*normalised);
        else
            decoded.error = why;
        std::cout << "  " << c.label << ": kind " << decoded.kind << (decoded.error.empty() ? "" : ", ")
                  << decoded.error << "\n";
        EXPECT_EQ(decoded.kind, c.kind);
        EXPECT_EQ(decoded.channelId, c.channelId);
        EXPECT_EQ(decoded.nimboIds, c.nimboIds);
        // Matching a part of the reason leaves the wording around it free to change, yet still
        // tells one refusal from another. A decoded link must carry no reason at all.
        if (c.kind == kLMSharedURLKindNone)
            EXPECT_NE(decoded.error.find(c.errorPart), std::string::npos) << decoded.error;
        else
            EXPECT_EQ(decoded.error, "");
    }
}

TEST(LMSharedURLCoder, FormsOfALink) {
    LMSharedURLCoder coder("lumora", "share.lumora.test");
    const std::string text = b64(subscribeInner("channel-00006"));
    // Generated links are https; the scheme form of a link straight under the host is "lumora://?" and the text.
    EXPECT_EQ(coder.encodeSharedURLForChannel("channel-00006"), "https://share.lumora.test/" + text);
    // The optional is compared with a plain string. An empty optional equals no string, so a
    // refused conversion shows up as an ordinary failed check.
    EXPECT_EQ(coder.convertHttpURL("http://share.lumora.test/" + text), "lumora://?" + text);
    EXPECT_EQ(coder.convertHttpURL("https://share.lumora.test/" + text), "lumora://?" + text);
    EXPECT_EQ(coder.decodeURL("lumora://?" + text), subscribeInner("channel-00006"));
    // decodeURL takes the scheme form only, which is why callers normalise a web link first.
    EXPECT_EQ(coder.decodeURL("https://share.lumora.test/" + text), std::nullopt);
    // A link already in the scheme form comes back unchanged, so normalising it again does no
    // harm.
    EXPECT_EQ(coder.normalisedEncodedShareURL("lumora://?" + text), "lumora://?" + text);
    EXPECT_EQ(coder.normalisedEncodedShareURL("https://elsewhere.test/" + text), std::nullopt);

    // A text with "/" stays whole in the query of the scheme form.
    const std::string slashId = "c-1";
    const std::string slashText = b64(innerWithSlash(slashId));
    // Without the "/" the next check would repeat the plain conversion above.
    ASSERT_NE(slashText.find('/'), std::string::npos);
    EXPECT_EQ(coder.convertHttpURL("https://share.lumora.test/" + slashText), "lumora://?" + slashText);

    // Under a path of the coder's own: the path goes before the query, and links outside it are not its own.
    coder.setPath("/s/");
    // The path is set as "/s/" but kept without its outer slashes; one left on would show up as a
    // double "/" in the link.
    EXPECT_EQ(coder.encodeURL(subscribeInner("c-1")), "https://share.lumora.test/s/" + b64(subscribeInner("c-1")));
    // The coder's own "s/" is taken off first and all the rest, slash included, is Base64. Taking
    // the last component instead would cut the text at its own "/".
    EXPECT_EQ(coder.convertHttpURL("https://share.lumora.test/s/" + slashText), "lumora://s/?" + slashText);
    EXPECT_EQ(coder.decodeSharedURL(*coder.convertHttpURL("https://share.lumora.test/s/" + slashText)).channelId, slashId);
    // Outside it, the last component is the text and the rest stays as the path.
    EXPECT_EQ(coder.convertHttpURL("https://share.lumora.test/t/" + text), "lumora://t/?" + text);

    // The shared coder follows the configured share host.
    EXPECT_EQ(LMSharedURLCoder::sharedSharedURLCoder()->host(), LMSharedURLCoder::kDefaultShareHost);
    // Setting the host replaces the shared coder, so each check below fetches it again; a pointer
    // fetched earlier would still be to the replaced one.
    LMSharedURLCoder::setShareHost("links.example.org");
    EXPECT_EQ(LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel("c-1"),
              "https://links.example.org/" + b64(subscribeInner("c-1")));
    // The host is process-wide state: it is put back here so that later tests in the same process
    // find the default again.
    LMSharedURLCoder::setShareHost("");
    EXPECT_EQ(LMSharedURLCoder::sharedSharedURLCoder()->host(), LMSharedURLCoder::kDefaultShareHost);
    EXPECT_EQ(LMSharedURLCoder::sharedSharedURLCoder()->scheme(), "lumora");
}

// "d" has no "=" and "x=y=z" has two, so both are dropped. "b=" and "=c" each have exactly one, so
// an empty value and an empty key are kept. The three values of "a" gather in order although other
// pieces stand between them, and "%41+b" stays as written.
TEST(LMSharedURLCoder, QueryPiecesSplitWithoutDecoding) {
    const auto fields = LMSharedURLCoder::splitQueryString("a=1&a=2&b=&=c&d&x=y=z&a=3&e=%41+b");
    const LMQueryDictionary expected = {{"a", {"1", "2", "3"}}, {"b", {""}}, {"", {"c"}}, {"e", {"%41+b"}}};
    EXPECT_EQ(fields, expected);
    EXPECT_TRUE(LMSharedURLCoder::splitQueryString("").empty());
}

// There is no reason field as in LinkCase: a link that LMMessageURLCoder does not take shows as
// type none with the other fields empty.
struct MessageCase {
    const char* url;
    LMMessageURLType type;
    std::vector<std::string> recipients;
    std::string subject, body;
};

TEST(LMMessageURLCoder, MailAndMessageLinks) {
    // Recipients are split at "," with empty ones dropped and are not percent-decoded, while
    // subject and body are. A "+" stays a plus and "%2B" becomes one, so "s%2Bt+u" gives "s+t+u".
    // The last subject that decodes wins: "two" replaces "one", but "%ZZ" leaves "ok". "body=a=b"
    // has two "=" and is skipped, and "%C3" alone is half a UTF-8 character, so both bodies stay
    // empty.
    const MessageCase cases[] = {
        {"mailto:a@x.org,b@y.org?subject=Hello%20W%C3%BCrld&body=Line%0Atwo", kLMMessageURLTypeMail,
         {"a@x.org", "b@y.org"}, "Hello W\xC3\xBCrld", "Line\ntwo"},
        {"sms:+15551234", kLMMessageURLTypeSMS, {"+15551234"}, "", ""},
        {"MAILTO:a@x.org", kLMMessageURLTypeMail, {"a@x.org"}, "", ""},
        // A second ":" anywhere: no recipients, nothing else.
        {"mailto:a@x.org?subject=x:y", kLMMessageURLTypeMail, {}, "", ""},
        // More than one "?": recipients only.
        {"mailto:a@x.org?subject=a?b", kLMMessageURLTypeMail, {"a@x.org"}, "", ""},
        {"mailto:a@x.org?subject=one&subject=two&body=b", kLMMessageURLTypeMail, {"a@x.org"}, "two", "b"},
        {"mailto:a@x.org?cc=c@z.org&subject=s&bcc=d@z.org", kLMMessageURLTypeMail, {"a@x.org"}, "s", ""},
        {"mailto:a%40x.org", kLMMessageURLTypeMail, {"a%40x.org"}, "", ""},
        {"mailto:?subject=s%2Bt+u&body=a=b", kLMMessageURLTypeMail, {}, "s+t+u", ""},
        // Escapes that do not decode to text leave the field as it was.
        {"mailto:a@x.org?subject=ok&subject=%ZZ&body=%C3", kLMMessageURLTypeMail, {"a@x.org"}, "ok", ""},
        {"sms:", kLMMessageURLTypeSMS, {}, "", ""},
        {"sms:1,,2", kLMMessageURLTypeSMS, {"1", "2"}, "", ""},
        {"https://example.org/?subject=x", kLMMessageURLTypeNone, {}, "", ""},
        {"lumora://?abc", kLMMessageURLTypeNone, {}, "", ""},
        {"", kLMMessageURLTypeNone, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The link is taken apart on construction, so each row needs a coder of its own.
        const LMMessageURLCoder coder(c.url);
        EXPECT_EQ(coder.type(), c.type);
        EXPECT_EQ(coder.recipients(), c.recipients);
        EXPECT_EQ(coder.subject(), c.subject);
        EXPECT_EQ(coder.body(), c.body);
    }
}

} // namespace

namespace {

// Hostile links: 20,000 mutations of good links (bytes flipped, cut, repeated, joined with foreign pieces). Each
// either decodes to ids that keep the id rule or is refused with a reason; nothing else.
TEST(LMSharedURLCoder, MutatedLinksDecodeToValidIdsOrAreRefused) {
    LMSharedURLCoder coder("lumora", "share.lumora.test");
    const std::vector<std::string> seeds = {
        coder.encodeSharedURLForChannel("channel-00006"),
        "lumora://?" + b64("lumora://?action=forceprecache&nimboid=n-1&nimboid=n-2"),
        "http://share.lumora.test/" + b64(innerWithSlash("c-1")),
        "https://share.lumora.test/a/b/" + b64("lumora://?action=subscribe&channelid=c-2"),
    };
    // Pieces that shift the borders of a link (path, query, user name, port, fragment), bytes that
    // are not UTF-8 on their own, and query text including an id that breaks the rule. They go
    // into the outer link, so they mostly land in or beside the Base64 text.
    const std::string pieces[] = {"/", "?", "=", "&", "%", "%00", "#", ":", "@", "..", "\xff", "\xc3", " ", "+",
                                  "action=subscribe", "nimboid=", "channelid=../x"};
    // A fixed start and unsigned arithmetic, which wraps modulo 2^32, give the same links on each
    // run, so a failure can be repeated.
    std::uint32_t state = 12345;
    const auto next = [&] { return state = state * 1664525u + 1013904223u; };
    int decoded = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string link = seeds[next() % seeds.size()];
        const int edits = 1 + next() % 4;
        // One to four edits. The loop ends early once the link is empty, because the remainder by
        // its size below would then divide by zero.
        for (int e = 0; e < edits && !link.empty(); ++e) {
            const std::size_t at = next() % link.size();
            switch (next() % 5) {
            case 0: link[at] = static_cast<char>(next() & 0xFF); break;
            // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
            case 1: link.erase(at, 1 + next() % 8); break;
            case 2: link.insert(at, pieces[next() % std::size(pieces)]); break;
            // Repeats up to 63 bytes in place. substr makes its copy before the insert changes the
            // string.
            case 3: link.insert(at, link.substr(at, next() % 64)); break;
            // Cuts the link at this point. A cut at 0 empties it, and the empty link is still
            // tried and must be refused with a reason.
            default: link.resize(at); break;
            }
        }
        std::string why;
        const auto normalised = coder.normalisedEncodedShareURL(link, &why);
        // A link refused by the first step becomes a default result of kind none, so both refusals
        // meet in the branch below.
        const LMSharedURL shared = normalised ? coder.decodeSharedURL(*normalised) : LMSharedURL{};
        if (shared.kind == kLMSharedURLKindNone) {
            ++refused;
            // The reason is in the result when the second step refused and in why when the first
            // did. Checking the wrong one would report a missing reason.
            EXPECT_FALSE((normalised ? shared.error : why).empty()) << link;
            continue;
        }
        ++decoded;
        // The id rule is checked on the decoded value itself, since a mutation can still leave a
        // link that decodes.
        if (shared.kind == kLMSharedURLKindSubscribe)
            EXPECT_TRUE(LMIsSafeId(shared.channelId)) << link;
        else
            for (const auto& id : shared.nimboIds)
                EXPECT_TRUE(LMIsSafeId(id)) << link;
    }
    std::cout << "  20,000 mutated links: " << decoded << " decoded, " << refused << " refused\n";
    // Each pass raises exactly one of the two counters. How the links divide between them is
    // printed, not checked.
    EXPECT_EQ(decoded + refused, 20000);
}

} // namespace
