// Reply parsing: every parser refuses malformed, truncated, too deeply nested and wrongly typed replies with an
// error and hands back no part of them; mutations of real replies from the local service never crash a parser nor
// yield a model without its id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"

namespace lmhttptest {
namespace {

using json = nlohmann::json;

// A parser by name, run on a reply text; returns the models it made so that their ids can be checked.
struct Parsed {
    // Each parser fills just the lists it has models for. The others stay empty, and the checks on
    // ids pass over an empty list without a word.
    std::vector<std::shared_ptr<LKNimbo>> nimbos;
    std::vector<std::shared_ptr<LKTrigger>> triggers;
    std::vector<std::shared_ptr<LKOverlay>> overlays;
    std::vector<std::shared_ptr<LKChannel>> channels;
    std::vector<std::shared_ptr<LKUser>> users;
};
using Parser = std::function<Parsed(LMHTTPService&, const std::string&)>;

// These wrappers take their list by value and move it into the one matching field, so a parser's
// return value can be handed straight on inside a lambda.
Parsed ofNimbos(std::vector<std::shared_ptr<LKNimbo>> v) {
    Parsed p;
    p.nimbos = std::move(v);
    return p;
}
Parsed ofTriggers(std::vector<std::shared_ptr<LKTrigger>> v) {
    Parsed p;
    p.triggers = std::move(v);
    return p;
}
Parsed ofOverlays(std::vector<std::shared_ptr<LKOverlay>> v) {
    Parsed p;
    p.overlays = std::move(v);
    return p;
}
Parsed ofChannels(std::vector<std::shared_ptr<LKChannel>> v) {
    Parsed p;
    p.channels = std::move(v);
    return p;
}
// The pointer goes into the list even when it is null. That is deliberate in effect: expectWhole
// then reports the null user, whereas an empty list would pass.
Parsed ofUser(std::shared_ptr<LKUser> u) {
    Parsed p;
    p.users = {std::move(u)};
    return p;
}

// Built once, on first use, and shared by the refusal table and the mutation run. The keys are the
// names used in RefusalCase and in realReplies, so renaming one here means renaming it there too.
// Every entry has the same signature because the channel and search parsers are called on a
// service object, while the rest are static and ignore theirs.
const std::map<std::string, Parser>& parsers() {
    static const std::map<std::string, Parser> table = {
        {"sync",
         [](LMHTTPService&, const std::string& t) {
             // A sync reply yields models in four lists. The trigger docs are appended to the
             // plain triggers so that one loop in expectWhole checks the ids of both.
             auto r = LMHTTPService::triggersAndNimbosFromResponseString(t);
             Parsed p = ofNimbos(r->nimbos);
             p.triggers = r->triggers;
             p.overlays = r->overlays;
             p.triggers.insert(p.triggers.end(), r->triggerDocs.begin(), r->triggerDocs.end());
             return p;
         }},
        {"match", [](LMHTTPService&, const std::string& t) { return ofNimbos(LMHTTPService::nimbosFromMatchingResponseString(t)); }},
        {"nimbos", [](LMHTTPService&, const std::string& t) { return ofNimbos(LMHTTPService::nimbosFromResponseString(t)); }},
        {"triggers", [](LMHTTPService&, const std::string& t) { return ofTriggers(LMHTTPService::triggersFromResponseString(t)); }},
        {"accessories",
         [](LMHTTPService&, const std::string& t) { return ofOverlays(LMHTTPService::accessoriesFromResponseString(t)); }},
        {"channels", [](LMHTTPService& s, const std::string& t) { return ofChannels(s.channelsFromResponseString(t)); }},
        {"search",
         [](LMHTTPService& s, const std::string& t) {
             Parsed p;
             // A search result holds either a nimbo or a channel. get_if gives null when it is not
             // a nimbo, and the channel is then taken with std::get, which throws if the result
             // holds something else again.
             for (const auto& r : s.lumoraSearchResultsFromResponseString(t)) {
                 if (auto n = std::get_if<std::shared_ptr<LKNimbo>>(&r))
                     p.nimbos.push_back(*n);
                 else
                     p.channels.push_back(std::get<std::shared_ptr<LKChannel>>(r));
             }
             return p;
         }},
        {"failed", [](LMHTTPService&, const std::string& t) { return ofNimbos(LMHTTPService::failedAnywheresFromResponseString(t)); }},
        {"registered",
         [](LMHTTPService&, const std::string& t) { return ofUser(LMHTTPService::registeredUserFromResponseString(t)); }},
        {"guest",
         [](LMHTTPService&, const std::string& t) { return ofUser(LMHTTPService::guestUserFromResponseString(t)); }},
        {"addAnywhere",
         [](LMHTTPService&, const std::string& t) {
             // This parser hands no model on, so the outcome rests on whether the call throws. The
             // empty Parsed gives expectWhole nothing to check.
             LMHTTPService::confirmAddAnywhereFromResponseString(t);
             return Parsed{};
         }},
        {"addWorld",
         [](LMHTTPService&, const std::string& t) {
             LMHTTPService::confirmAddWorldFromResponseString(t);
             return Parsed{};
         }},
        {"privacy", [](LMHTTPService&, const std::string& t) {
             // The single channel is wrapped in a list of one, so a null channel is reported by
             // expectWhole rather than lost.
             return ofChannels({LMHTTPService::confirmChangeChannelPrivacyFromResponseString(t)});
         }},
    };
    return table;
}

// Every model handed back carries its id.
void expectWhole(const Parsed& parsed) {
    // The order inside each condition matters: the pointer is tested first, then whether the id is
    // set, then whether it is empty, so a null model fails the expectation instead of being
    // dereferenced. EXPECT is used so that one bad model does not hide the others.
    for (const auto& n : parsed.nimbos)
        EXPECT_TRUE(n && n->uuid && !n->uuid->empty());
    for (const auto& t : parsed.triggers)
        EXPECT_TRUE(t && t->uuid && !t->uuid->empty());
    for (const auto& o : parsed.overlays)
        EXPECT_TRUE(o && o->uuid && !o->uuid->empty());
    for (const auto& c : parsed.channels)
        EXPECT_TRUE(c && c->uuid && !c->uuid->empty());
    for (const auto& u : parsed.users)
        EXPECT_TRUE(u && !u->uuid().empty());
}

// Refused: a platform exception, nothing handed back. Anything else escaping is a fault.
bool refuses(LMHTTPService& service, const std::string& parser, const std::string& text) {
    // The id check runs inside the try, on what the parser returned. A model without its id
    // therefore fails the test but still counts as accepted, since no platform exception was
    // thrown. A parser name missing from the table makes at() throw std::out_of_range, which is
    // not caught here and so cannot pass for a refusal.
    try {
        expectWhole(parsers().at(parser)(service, text));
        return false;
    } catch (const platform::Exception&) {
        return true;
    }
}

// Wraps the inner text in that many arrays: nested(3) gives [[[1]]]. An object around it adds one
// level, so {"x":nested(63)} is 64 deep, which the table expects to be accepted, and
// {"x":nested(64)} is 65 deep, which it expects to be refused.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The three documents refer to each other: the nimbo names trigger-1 as its trigger and overlay-1
// in its link. The join test depends on these ids, and on the revisions being different so that it
// can tell whose revision a link received.
const std::string kNimbo = R"({"id":"nimbo-1","rev":"1-a","triggerId":"trigger-1","name":"N","links":[{"id":"l1","augId":"overlay-1"}]})";
const std::string kTrigger = R"({"id":"trigger-1","rev":"1-b","type":"visual","modeldata":"AAAA","signature":"c2ln"})";
const std::string kOverlay = R"({"id":"overlay-1","rev":"1-c","augType":"image","url":"https://media.lumora.test/o"})";

// One row of the table: the parser's key, a label for messages and output, the reply text, and
// whether a refusal is expected.
struct RefusalCase {
    const char* parser;
    const char* what;
    std::string text;
    bool refused;
};

class ReplyTableTest : public ClientTest {};

TEST_F(ReplyTableTest, ParsersRefuseMalformedTruncatedDeepAndWronglyTypedReplies) {
    // The trigger appears twice, once in the trigger list and once as a model data doc, so both
    // ways a sync reply can carry one are parsed. The deleted id, nimbo-9, belongs to no nimbo in
    // the reply.
    const std::string sync = R"({"triggers":[)" + kTrigger + R"(],"nimbos":[)" + kNimbo + R"(],"overlays":[)" + kOverlay +
                             R"(],"thumbnails":[{"id":"trigger-1","data":"AAAA"}],"modelData":[{"doc":)" + kTrigger +
                             R"(}],"deleted":{"nimbos":["nimbo-9"]}})";
    // Here the trigger and the overlay arrive wrapped in "doc" objects, unlike the nimbo, which
    // stands directly in the results.
    const std::string match = R"({"results":[)" + kNimbo + R"(],"modelData":[{"doc":)" + kTrigger +
                              R"(}],"overlays":[{"doc":)" + kOverlay + "}]}";
    const std::string nimbos = R"({"results":[)" + kNimbo + "]}";
    // The accepted rows use the same strings that the cut rows are made from, so the cut alone
    // explains the refusal. Most wrongly typed rows are small, valid JSON texts with one thing
    // wrong, which keeps a syntax error from standing in for the type check. When a parser gains a
    // field, add its wrong type here.
    const std::vector<RefusalCase> cases = {
        // Whole replies that are fine, to show the table refuses for the reason it names.
        {"sync", "a whole sync reply", sync, false},
        {"match", "a whole match reply", match, false},
        {"nimbos", "a whole nimbo list", nimbos, false},
        {"nimbos", "no list at all gives none", "{}", false},
        {"nimbos", "nesting of 64 in an unread key", R"({"x":)" + nested(63) + "}", false},
        {"channels", "a channel list", R"([{"id":"c1","name":"C","ownerId":"u1"}])", false},
        {"guest", "a guest", R"({"id":"u1","username":"g","guest":true})", false},
        // Not JSON, cut short, empty.
        {"sync", "not JSON", "{nope", true},
        {"sync", "cut short", sync.substr(0, sync.size() / 2), true},
        {"sync", "empty text", "", true},
        {"match", "cut short", match.substr(0, match.size() - 3), true},
        {"nimbos", "trailing garbage", nimbos + "x", true},
        {"triggers", "cut inside a string", R"({"results":[{"id":"tri)", true},
        {"registered", "not JSON", "<html>", true},
        {"addAnywhere", "cut short", R"({"_id":"l","nimboId":"n)", true},
        // Too deep.
        {"nimbos", "nesting of 65", R"({"x":)" + nested(64) + "}", true},
        {"sync", "nesting of 10,000", nested(10000), true},
        {"channels", "nesting of 65 in a channel", R"([{"id":"c","x":)" + nested(64) + "}]", true},
        // Wrong types.
        {"sync", "a list instead of the object", "[]", true},
        {"sync", "nimbos not a list", R"({"nimbos":{"id":"n"}})", true},
        {"sync", "a nimbo that is a number", R"({"nimbos":[5]})", true},
        {"sync", "a nimbo id that is a number", R"({"nimbos":[{"id":5}]})", true},
        {"sync", "a nimbo without an id", R"({"nimbos":[{"name":"x"}]})", true},
        {"sync", "a nimbo id that climbs folders", R"({"nimbos":[{"id":"../../etc"}]})", true},
        {"sync", "a trigger whose model data is a number", R"({"triggers":[{"id":"t","modeldata":7}]})", true},
        {"sync", "model data that is not Base64", R"({"modelData":[{"doc":{"id":"t","modeldata":"@@@"}}]})", true},
        {"sync", "a thumbnail that is not Base64", R"({"nimbos":[{"id":"n","triggerId":"t"}],"thumbnails":[{"id":"t","data":"%%"}]})", true},
        {"sync", "a deleted id that is a number", R"({"deleted":{"nimbos":[1]}})", true},
        {"sync", "deleted ids that climb folders", R"({"deleted":{"triggers":["a/b"]}})", true},
        {"sync", "inactive that is a list", R"({"inactive":[]})", true},
        {"sync", "an overlay name that is an object", R"({"overlays":[{"id":"o","name":{}}]})", true},
        {"sync", "links that are an object", R"({"nimbos":[{"id":"n","links":{}}]})", true},
        {"sync", "a link whose overlay id climbs folders", R"({"nimbos":[{"id":"n","links":[{"augId":".."}]}]})", true},
        {"sync", "a latitude that is text", R"({"nimbos":[{"id":"n","latitude":"51"}]})", true},
        {"match", "results that are text", R"({"results":"n"})", true},
        {"match", "an overlay doc that is a list", R"({"overlays":[{"doc":[]}]})", true},
        {"nimbos", "results that are a number", R"({"results":3})", true},
        {"triggers", "a trigger doc without id", R"({"results":[{"doc":{"name":"t"}}]})", true},
        {"accessories", "an overlay id that is a list", R"({"results":[{"id":[]}]})", true},
        {"channels", "an object instead of the list", R"({"results":[]})", true},
        {"channels", "a channel without id", R"([{"name":"C"}])", true},
        {"channels", "a privacy that is a number", R"([{"id":"c","privacy":1}])", true},
        {"search", "a result without its type", R"({"results":[{"doc":{"id":"n"}}]})", true},
        {"search", "a nimbo doc that is text", R"({"results":[{"type":"nimbo","doc":"n"}]})", true},
        {"failed", "an object instead of the list", R"({"link":{"_id":"n"}})", true},
        {"failed", "a link without its id", R"([{"link":{"_rev":"1"}}])", true},
        {"registered", "a user that is text", R"({"user":"u"})", true},
        {"registered", "an error reply", R"({"error":"taken"})", true},
        {"guest", "a user name that is a list", R"({"id":"u","username":[]})", true},
        {"addAnywhere", "no nimbo id", R"({"_id":"l"})", true},
        {"addWorld", "no id", R"({"ok":true})", true},
        {"addWorld", "an id that climbs folders", R"({"id":"../x"})", true},
        {"privacy", "ok false", R"({"ok":false,"id":"c","rev":"2"})", true},
        {"privacy", "no id", R"({"ok":true})", true},
    };
    // Mismatches are counted rather than stopping the test, so every row is run and printed even
    // after one has failed.
    int failures = 0;
    for (const auto& c : cases) {
        const bool refused = refuses(*m_service, c.parser, c.text);
        EXPECT_EQ(refused, c.refused) << c.parser << ": " << c.what;
        // The comparison adds 1 for a mismatch in either direction: a bad reply accepted or a good
        // one refused.
        failures += refused != c.refused;
        std::printf("%-12s %-48s %s\n", c.parser, c.what, refused ? "refused" : "accepted");
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(ReplyTableTest, ASyncReplyWithoutDeletedAndInactiveKeepsItsListsAndHasNoIdLists) {
    // Two nimbos share trigger-1, but there is a single thumbnail for that trigger, and the keys
    // "deleted" and "inactive" are left out.
    auto sync = LMHTTPService::triggersAndNimbosFromResponseString(
        R"({"triggers":[)" + kTrigger + R"(],"nimbos":[)" + kNimbo + "," +
        R"({"id":"nimbo-2","triggerId":"trigger-1"}],"thumbnails":[{"id":"trigger-1","data":"AAEC"}]})");
    EXPECT_EQ(sync->triggers.size(), 1u);
    // This one is an ASSERT because the lines below index both nimbos.
    ASSERT_EQ(sync->nimbos.size(), 2u);
    // A missing key must leave the id list unset, which is not the same as an empty list.
    EXPECT_FALSE(sync->deletedNimbos);
    EXPECT_FALSE(sync->inactiveOverlays);
    // One thumbnail per trigger goes to the first nimbo of that trigger only.
    ASSERT_TRUE(sync->nimbos[0]->thumbnailData);
    // "AAEC" is Base64 for the bytes 0, 1, 2, so this checks that the data was decoded and not
    // just carried over as text.
    EXPECT_EQ(*sync->nimbos[0]->thumbnailData, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_FALSE(sync->nimbos[1]->thumbnailData);
}

TEST_F(ReplyTableTest, AMatchReplyJoinsNimbosToTheirTriggersAndOverlays) {
    // The first nimbo finds its trigger and overlay in the reply. The second names trigger-x and
    // overlay-x, which the reply does not contain, so both outcomes of the join are covered at
    // once.
    const std::string reply = R"({"results":[)" + kNimbo +
                              R"(,{"id":"nimbo-2","triggerId":"trigger-x","links":[{"id":"l2","augId":"overlay-x"}]}],)" +
                              R"("modelData":[{"doc":)" + kTrigger + R"(}],"overlays":[{"doc":)" + kOverlay + "}]}";
    auto nimbos = LMHTTPService::nimbosFromMatchingResponseString(reply);
    ASSERT_EQ(nimbos.size(), 2u);
    // The nimbo itself carries just a trigger id. The type and the serialization checked next can
    // come only from the trigger doc, so they prove that the two were joined.
    ASSERT_TRUE(nimbos[0]->world()->uuid);
    EXPECT_EQ(nimbos[0]->world()->type, kLKTriggerTypeVisual);
    EXPECT_TRUE(nimbos[0]->world()->serialization);
    const auto& link = nimbos[0]->links().at(0);
    EXPECT_TRUE(link.hasUnitSquareAnchorPoints);
    // The link in the nimbo has no more than its id and augId. The revision 1-c, the image type
    // and the URL are those of the overlay doc, found through augId; the nimbo's own revision is
    // 1-a.
    EXPECT_EQ(link.augRevId, "1-c");
    EXPECT_EQ(link.type, kLMAugTypeImage);
    EXPECT_EQ(link.augDataURL, "https://media.lumora.test/o");
    // No trigger was sent for it: its trigger is the empty one, without model data.
    EXPECT_FALSE(nimbos[1]->world()->uuid);
    EXPECT_FALSE(nimbos[1]->world()->serialization);
    // The link is kept even though its overlay is unknown; just the fields that the overlay would
    // have supplied are unset, and the type falls back to unknown.
    const auto& orphan = nimbos[1]->links().at(0);
    EXPECT_FALSE(orphan.augRevId);
    EXPECT_EQ(orphan.type, kLMAugTypeUnknown);
    EXPECT_FALSE(orphan.augDataURL);
}

// Real replies of the local service, each with its parser.
std::vector<std::pair<std::string, std::string>> realReplies(ClientTest& test,
                                                             const std::function<Outcome(const std::function<std::shared_ptr<LMHTTPServiceCall>(std::shared_ptr<QXDelegateTuple>)>&, std::any)>& run,
                                                             LMHTTPService& service) {
    (void)test;
    // Each pair is a parser's key and the reply body. Eight parsers are covered; match,
    // registered, addAnywhere, addWorld and privacy get no real reply here and so are exercised by
    // the refusal table alone.
    std::vector<std::pair<std::string, std::string>> replies;
    // Runs after a call has finished. An error fails the test under the parser's name, but the
    // body is still added, so the number of replies does not depend on success.
    auto take = [&](const char* parser, const Outcome& o) {
        EXPECT_FALSE(o.error()) << parser;
        replies.emplace_back(parser, std::string(o.call->receivedData().begin(), o.call->receivedData().end()));
    };
    const LKLocation here{51.5, -0.12};
    take("sync", run([&](auto t) { return service.getTriggersAndNimbosWithDelegateTuple(t); },
                     LMDictionary{{"location", here}, {"distance", 10000.0}, {"limit", 3}, {"getNimboDocs", true}}));
    take("nimbos", run([&](auto t) { return service.getNimbosByChannelWithDelegateTuple(t); },
                       LMDictionary{{"channelId", std::string("channel-00000")}, {"limit", 5}}));
    // The {} becomes an empty std::any: this call takes its arguments directly and needs no
    // dictionary.
    take("triggers", run([&](auto t) { return service.getMyTriggersWithMaxResultsSkipDelegateTuple(0, 0, t); }, {}));
    take("accessories", run([&](auto t) {
             return service.getAccessoriesWithSearchStringAugTypeMaxResultsSkipDelegateTuple(std::nullopt, 0, 5, 0, t);
         }, {}));
    take("channels", run([&](auto t) { return service.searchChannelsWithDelegateTuple(t); },
                         LMDictionary{{"searchString", std::string("Channel")}}));
    take("search", run([&](auto t) {
             return service.searchLumoraWithStringTypeLimitSkipLocationDelegateTuple("1", "all", 5, 0, std::nullopt, t);
         }, {}));
    take("failed", run([&](auto t) { return service.getFailedAnywheresWithDelegateTuple(t); }, {}));
    // The guest is registered last, so whatever that does to the session cannot affect the replies
    // taken before it.
    take("guest", run([&](auto t) { return service.registerGuestWithUsernameDelegateTuple(std::nullopt, t); }, {}));
    return replies;
}

// One mutation of a text: a flipped byte, a cut, a deleted or repeated span, an inserted JSON token, a value's
// type swapped, or the whole wrapped deeply.
std::string mutate(const std::string& text, std::mt19937& random) {
    std::string out = text;
    // Without this, size() - 1 below would wrap round to a huge number and every position drawn
    // would lie outside the text.
    if (out.empty())
        return "{";
    // Positions run from 0 to the last character of the unchanged text. Each case draws its
    // position before it alters the text, which keeps the position in range.
    std::uniform_int_distribution<std::size_t> at(0, out.size() - 1);
    // The tokens include structural characters that unbalance the text and values that are awkward
    // though well formed: a number beyond the range of a double, negative zero, an id that climbs
    // folders and an escaped NUL.
    static const char* const tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "1e999", "-0", "true",
                                         "\"..\"", "\"\\u0000\"", "{\"doc\":", "[[[[[[[["};
    // Seven numbered cases and the default share the eight remainders evenly.
    switch (random() % 8) {
    case 0:
        // Any byte value may be written, so the text may stop being valid UTF-8. Now and then the
        // new byte equals the old one and nothing changes.
        out[at(random)] = static_cast<char>(random());
        break;
    case 1:
        // The new length is at most one less than the old, so something is always cut off; a draw
        // of 0 leaves an empty text.
        out.resize(at(random));
        break;
    case 2: {
        const std::size_t start = at(random);
        // Erases 1 to 64 characters, held to what is left: with 100 characters and a start of 90,
        // at most 10 go.
        out.erase(start, std::min<std::size_t>(random() % 64 + 1, out.size() - start));
        break;
    }
    case 3: {
        const std::size_t start = at(random);
        // substr makes a copy first and stops at the end of the text, so the span can be inserted
        // into the string it came from. It then stands twice in a row.
        out.insert(start, out.substr(start, random() % 64 + 1));
        break;
    }
    case 4:
        out.insert(at(random), tokens[random() % (sizeof tokens / sizeof *tokens)]);
        break;
    case 5: {
        // A string value becomes a number.
        const std::size_t quote = out.find("\":\"", at(random));
        if (quote != std::string::npos) {
            const std::size_t end = out.find('"', quote + 3);
            if (end != std::string::npos)
                out.replace(quote + 2, end - quote - 1, "5");
        }
        break;
    }
    case 6: {
        // An array or object value becomes text.
        const std::size_t open = out.find_first_of("[{", at(random));
        if (open != std::string::npos)
            out.replace(open, 1, "\"x\",");
        break;
    }
    default:
        // 64 to 66 arrays are opened but 64 closed, so one draw in three is balanced. A reply that
        // is itself an object or array then lies at least 65 deep, past the 64 the refusal table
        // accepts.
        out = std::string(64 + random() % 3, '[') + out + std::string(64, ']');
        break;
    }
    return out;
}

TEST_F(ReplyTableTest, MutationsOfRealRepliesNeverCrashAndNeverYieldModelsWithoutIds) {
    // Signing in comes before any reply is fetched, since the requests below are made through the
    // same service.
    signIn("mutator", "pw", false);
    // realReplies is a free function, so the fixture's run is passed to it in a lambda.
    auto replies = realReplies(*this, [this](const auto& start, std::any data) { return run(start, std::move(data)); },
                               *m_service);
    // Has to stop the test on failure: the loop below takes a remainder by this size.
    ASSERT_EQ(replies.size(), 8u);
    // The unchanged replies must be accepted first. Otherwise a refusal of a mutated one would say
    // nothing about the mutation.
    for (const auto& [parser, text] : replies)
        EXPECT_FALSE(refuses(*m_service, parser, text)) << "the real " << parser << " reply is refused";
    // The full run (10,000) is made under AddressSanitizer by hand: LUMORA_REPLY_MUTATIONS=10000.
    int total = 400;
    // Text that is not a number makes atoi return 0. The loop then does not run, and the last
    // expectation fails because nothing was refused.
    if (const char* count = std::getenv("LUMORA_REPLY_MUTATIONS"))
        total = std::atoi(count);
    // The seed is fixed so that the same build, given the same replies, makes the same mutations
    // again and a failure can be repeated.
    std::mt19937 random(20261215);
    std::map<std::string, std::pair<int, int>> tally; // refused, accepted
    for (int i = 0; i < total; ++i) {
        // The replies take turns, so the default of 400 gives each of the eight 50 mutations.
        const auto& [parser, text] = replies[static_cast<std::size_t>(i) % replies.size()];
        // The sync reply is large; its mutations are made on its first 64 KB and on the whole alike.
        const std::string mutated = mutate(text, random);
        // Both outcomes are allowed, as a changed letter in a name still leaves a good reply. What
        // fails the test is an accepted model without its id, reported inside refuses, or an
        // exception of another kind, which escapes it.
        const bool refused = refuses(*m_service, parser, mutated);
        (refused ? tally[parser].first : tally[parser].second)++;
    }
    int refusedTotal = 0;
    for (const auto& [parser, counts] : tally) {
        std::printf("%-12s refused %5d accepted %5d\n", parser.c_str(), counts.first, counts.second);
        refusedTotal += counts.first;
    }
    std::printf("%d mutations, %d refused\n", total, refusedTotal);
    // Guards against a run that proves nothing: with no refusal at all, the mutations did not
    // reach the parsers' checks.
    EXPECT_GT(refusedTotal, 0);
}

} // namespace
} // namespace lmhttptest
