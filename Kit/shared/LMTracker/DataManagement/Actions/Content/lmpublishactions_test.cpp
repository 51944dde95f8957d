// Publishing, moving, sharing and deleting against the local content service: one table of steps on one account,
// each followed by a check that the database and the service agree, with the refused and failing cases between.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"

#include <functional>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"

namespace {

using lmactionstest::DataActionsTest;

// Drives each publishing action through its real create and run path and compares what the
// database holds with what the local content service holds. The steps form one story on one
// account: a check saves the ids and revisions the service handed out, and later steps build their
// actions from them, so steps cannot be reordered or removed on their own. Published nimbos reach
// the database only when a check copies them over from the service, which stands in for a sync.
class LMPublishActionsTest : public DataActionsTest {};

TEST_F(LMPublishActionsTest, PublishMoveShareAndDeleteLeaveTheDatabaseAndTheServiceAgreeing) {
    // Every nimbo published here uses this one trigger, which is what lets the delete steps tell a
    // world model still in use from one nobody needs.
    const std::string overlay = "overlay-00000", trigger = "trigger-00001";
    // Empty until the checks fill them. The lambdas capture them by reference, so a later step
    // sees the value an earlier check stored.
    std::string holiday, holidayRev, garden, nimbo, secondNimbo, defaultPrivate;
    std::shared_ptr<LKChannel> created;

    // One row of the table. The action is built by a function rather than stored ready-made,
    // because its arguments often exist only after earlier steps have run. A false "succeeds"
    // covers both a create that returns null and an action that runs and fails; "check" may be
    // null when there is nothing more to look at.
    struct Step {
        std::string label;
        std::function<std::shared_ptr<LKAction>()> make;
        bool succeeds;
        std::function<void()> check;
    };
    // The actions take their delegate as a weak pointer, so the fixture's own pointer has to keep
    // the outcomes alive while they run.
    auto& o = m_outcomes;
    std::vector<Step> steps = {
        {"create channel",
         [&] { return LMActionCreateChannel::create("Holiday", kLKChannelPublic, nullptr, "Trips", o); }, true,
         [&] {
             // Both the typed result and the pointer inside it can be null, so both are tested. A
             // failed ASSERT leaves only this lambda: the loop goes on, and later steps then run
             // with empty ids.
             const auto* channel = resultAs<std::shared_ptr<LKChannel>>();
             ASSERT_TRUE(channel && *channel);
             holiday = *(*channel)->uuid;
             // Deleting the channel at the end needs its current revision, so it is kept from here
             // on and replaced when the privacy changes.
             holidayRev = (*channel)->revId.value_or("");
             auto stored = storedChannel(holiday);
             auto served = serviceChannel(holiday);
             ASSERT_TRUE(stored && served);
             EXPECT_EQ(stored->name, served->name);
             EXPECT_EQ(stored->privacy, kLKChannelPublic);
             EXPECT_EQ(served->privacy, kLKChannelPublic);
         }},
        {"create a second channel",
         [&] { return LMActionCreateChannel::create("Garden", kLKChannelPublic, nullptr, std::nullopt, o); }, true,
         [&] {
             garden = *(*resultAs<std::shared_ptr<LKChannel>>())->uuid;
             EXPECT_TRUE(storedChannel(garden));
         }},
        {"create channel without a name", [&] { return LMActionCreateChannel::create("", kLKChannelPublic, nullptr, std::nullopt, o); },
         false, nullptr},
        {"publish into a channel (a privacy given too is not sent)",
         [&] {
             return LKActionAddNimbo::create(overlay, "Beach", trigger, LKLocation{51.5, -0.12}, holiday,
                                             kLKChannelPrivate, {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}}, o);
         },
         true,
         [&] {
             const auto* reply = resultAs<nlohmann::json>();
             ASSERT_TRUE(reply);
             nimbo = reply->value("nimboId", "");
             EXPECT_EQ(reply->value("name", ""), "Beach");
             EXPECT_FALSE(reply->value("linkId", "").empty());
             EXPECT_TRUE(LMSettings::hasCreatedNimbo());
             // The request itself is inspected, because the result alone would not show that the
             // channel id displaced the privacy.
             const auto request = lastRequestTo("/nimbo/add");
             EXPECT_EQ(request.field("channelId"), holiday);
             EXPECT_FALSE(request.hasField("privacy"));
             // Each point becomes a bracketed triple with six decimals, and a space separates the
             // points: {1, 1, 0} is sent as (1.000000,1.000000,0.000000).
             EXPECT_EQ(request.field("anchorPoints"), "(0.000000,0.000000,0.000000) (1.000000,1.000000,0.000000) (1.000000,0.000000,0.000000)");
             // The new nimbo comes down with the next sync; until then only the service has it.
             EXPECT_FALSE(storedNimbo(nimbo));
             // Copies the nimbo from the service into the database, so that the share, move and
             // delete steps find it stored.
             auto served = storeFromService(nimbo);
             ASSERT_TRUE(served);
             EXPECT_EQ(served->channelId, holiday);
             EXPECT_EQ(storedNimbo(nimbo)->channelId, holiday);
         }},
        {"publish without a channel, private, without anchor points",
         [&] { return LKActionAddNimbo::create(overlay, "Cellar", trigger, std::nullopt, std::nullopt, kLKChannelPrivate, {}, o); },
         true,
         [&] {
             secondNimbo = resultAs<nlohmann::json>()->value("nimboId", "");
             const auto request = lastRequestTo("/nimbo/add");
             EXPECT_EQ(request.field("privacy"), "private");
             // An empty list of points is still sent as a field with an empty value, which is why
             // presence and value are checked apart.
             EXPECT_TRUE(request.hasField("anchorPoints"));
             EXPECT_EQ(request.field("anchorPoints"), "");
             auto served = storeFromService(secondNimbo);
             ASSERT_TRUE(served && served->channelId);
             defaultPrivate = *served->channelId;
             // The service's default private channel is the account's own here too.
             auto channel = serviceChannel(defaultPrivate);
             ASSERT_TRUE(channel);
             // Marks the local copy as the default so that the later move to "private" finds a
             // stored channel to put the nimbo in. No public counterpart is stored, and the move
             // to "public" relies on that.
             channel->defaultChannel = true;
             m_dataManager->database()->insertChannel(*channel);
         }},
        {"publish without a trigger", [&] { return LKActionAddNimbo::create(overlay, "None", "", std::nullopt, holiday, std::nullopt, {}, o); },
         false, nullptr},
        {"publish on an overlay the service does not have",
         [&] { return LKActionAddNimbo::create("overlay-missing", "Ghost", trigger, std::nullopt, holiday, std::nullopt, {}, o); },
         false, [&] { EXPECT_EQ(m_outcomes->error->code, 404); }},
        {"share without data",
         [&] { return LMActionShareAnywhere::create(storedNimbo(nimbo), std::nullopt, std::nullopt, o); }, true,
         [&] {
             const auto* channel = resultAs<std::string>();
             ASSERT_TRUE(channel);
             EXPECT_EQ(*channel, holiday);
             // With neither data nor a MIME type the edit is skipped and only the share is sent.
             // The count covers this step alone, since the log is cleared before each one.
             EXPECT_EQ(requestsTo("/augmentation/edit"), 0u);
         }},
        {"change privacy to private",
         [&] { return LMActionChangeChannelPrivacy::create(kLKChannelPrivate, holiday, o); }, true,
         [&] {
             auto served = serviceChannel(holiday);
             auto stored = storedChannel(holiday);
             ASSERT_TRUE(served && stored);
             EXPECT_EQ(served->privacy, kLKChannelPrivate);
             EXPECT_EQ(stored->privacy, kLKChannelPrivate);
             // The service gives the channel a new revision with the change. The database must
             // take over that revision as well as the privacy, or a later request would carry an
             // outdated one.
             EXPECT_EQ(stored->revId, served->revId);
             EXPECT_NE(stored->revId, holidayRev);
             holidayRev = stored->revId.value_or("");
         }},
        {"change privacy of a channel that is not stored",
         [&] { return LMActionChangeChannelPrivacy::create(kLKChannelPublic, "channel-nowhere", o); }, false,
         [&] {
             EXPECT_EQ(m_outcomes->error->domain, "Channel not found");
             // The stored channel is read first, so a missing one ends the action before the
             // service hears of it.
             EXPECT_EQ(requestsTo("/channels/changePrivacy"), 0u);
         }},
        {"share link", [&] { return LMActionGetChannelShareLink::create(holiday, o); }, true,
         [&] {
             const auto* link = resultAs<std::string>();
             ASSERT_TRUE(link);
             EXPECT_NE(link->find("/c/" + holiday), std::string::npos);
             EXPECT_EQ(LMSettings::shareURLForChannel(holiday), *link);
         }},
        {"move to another channel", [&] { return LMActionMoveNimbo::create(nimbo, garden, o); }, true,
         [&] {
             // An empty result means that both the service and the database made the move; a
             // partial move would carry a JSON result instead.
             EXPECT_FALSE(m_outcomes->last.has_value());
             EXPECT_EQ(serviceNimbo(nimbo)->channelId, garden);
             EXPECT_EQ(storedNimbo(nimbo)->channelId, garden);
             storeFromService(nimbo); // the moved nimbo's new revision, as the next sync brings it
         }},
        {"move to private", [&] { return LMActionMoveNimbo::create(nimbo, "private", o); }, true,
         [&] {
             EXPECT_FALSE(m_outcomes->last.has_value());
             EXPECT_EQ(serviceNimbo(nimbo)->channelId, defaultPrivate);
             EXPECT_EQ(storedNimbo(nimbo)->channelId, defaultPrivate);
             storeFromService(nimbo);
         }},
        {"move into a channel of another account", [&] { return LMActionMoveNimbo::create(nimbo, "channel-00001", o); },
         false,
         [&] {
             EXPECT_EQ(m_outcomes->error->code, 403);
             // The nimbo is still where the previous step put it, on both sides: a move the
             // service refuses must not reach the database.
             EXPECT_EQ(serviceNimbo(nimbo)->channelId, defaultPrivate);
             EXPECT_EQ(storedNimbo(nimbo)->channelId, defaultPrivate);
         }},
        {"move a nimbo the service no longer has", [&] { return LMActionMoveNimbo::create("nimbo-gone", garden, o); },
         false, [&] { EXPECT_EQ(m_outcomes->error->domain, kLMNimboNotFoundDomain); }},
        {"publish a public nimbo without a channel",
         [&] { return LKActionAddNimbo::create(overlay, "Square", trigger, std::nullopt, std::nullopt, kLKChannelPublic, {}, o); },
         true, [&] { EXPECT_EQ(lastRequestTo("/nimbo/add").field("privacy"), "public"); }},
        {"move to public, with no default public channel stored: the service moves it, the database cannot",
         [&] { return LMActionMoveNimbo::create(nimbo, "public", o); }, true,
         [&] {
             const auto* partial = resultAs<nlohmann::json>();
             ASSERT_TRUE(partial);
             // The fallback is true, so a reply without the key fails the check instead of passing
             // unnoticed.
             EXPECT_EQ(partial->value("storedLocally", true), false);
             EXPECT_EQ(partial->value("error", ""), kLMDBPutHappeningsDomain);
             // The two sides differ on purpose here: the service has moved the nimbo out of the
             // private channel while the database still shows it there.
             EXPECT_NE(serviceNimbo(nimbo)->channelId, defaultPrivate);
             EXPECT_EQ(storedNimbo(nimbo)->channelId, defaultPrivate); // until the next sync
             storeFromService(nimbo);
         }},
        {"screenshot",
         [&] {
             return LMActionAddScreenshot::create(platform::ui::Image::create(64, 48, platform::ui::Image::Format::RGBX),
                                                  {"event-1"}, {nimbo}, LKLocation{51.5, -0.12}, o);
         },
         true,
         [&] {
             const auto* url = resultAs<std::string>();
             ASSERT_TRUE(url);
             EXPECT_NE(url->find("/screenshots/"), std::string::npos);
             auto request = lastRequestTo("/phone/addScreenshot");
             EXPECT_EQ(request.field("nimboId"), nimbo);
             EXPECT_EQ(request.field("triggerEventId"), "event-1");
         }},
        {"screenshot without an image",
         [&] { return LMActionAddScreenshot::create(nullptr, {}, {}, std::nullopt, o); }, false, nullptr},
        {"delete with a stale revision",
         [&] {
             // Works on a copy, so the outdated revision goes into the request while the stored
             // nimbo keeps its real one for the next delete.
             auto stale = std::make_shared<LKNimbo>(*storedNimbo(nimbo));
             stale->revisionId = "1-stale";
             return LMActionDeleteNimbo::create(stale, o);
         },
         false,
         [&] {
             EXPECT_EQ(m_outcomes->error->code, 409);
             // A revision conflict must leave the nimbo in both places; the next step deletes this
             // same nimbo.
             EXPECT_TRUE(storedNimbo(nimbo));
             EXPECT_TRUE(serviceNimbo(nimbo));
         }},
        {"delete one of two nimbos on a trigger", [&] { return LMActionDeleteNimbo::create(storedNimbo(nimbo), o); }, true,
         [&] {
             const auto* id = resultAs<std::string>();
             ASSERT_TRUE(id);
             EXPECT_EQ(*id, nimbo);
             EXPECT_FALSE(storedNimbo(nimbo));
             EXPECT_FALSE(serviceNimbo(nimbo));
             auto calls = m_tracker->calls();
             EXPECT_NE(std::find(calls.begin(), calls.end(), "deleteNimbo " + nimbo), calls.end());
             // The other nimbo still shows on the trigger: its world model stays.
             EXPECT_EQ(std::find(calls.begin(), calls.end(), "deleteWorld " + trigger), calls.end());
         }},
        {"delete the last nimbo on the trigger", [&] { return LMActionDeleteNimbo::create(storedNimbo(secondNimbo), o); },
         true,
         [&] {
             EXPECT_FALSE(storedNimbo(secondNimbo));
             EXPECT_FALSE(serviceNimbo(secondNimbo));
             auto calls = m_tracker->calls();
             // The nimbo "Square" was published on this trigger too but never copied into the
             // database. Only stored nimbos count as users, so none is left and the world model
             // goes.
             EXPECT_NE(std::find(calls.begin(), calls.end(), "deleteWorld " + trigger), calls.end());
         }},
        {"delete a nimbo of another account",
         [&] {
             // Taken straight from the service, because a nimbo of another account need not be in
             // this database.
             auto foreign = serviceNimbo("nimbo-00003");
             return LMActionDeleteNimbo::create(foreign, o);
         },
         false,
         [&] {
             EXPECT_EQ(m_outcomes->error->code, 403);
             EXPECT_TRUE(serviceNimbo("nimbo-00003"));
         }},
        {"delete channel", [&] { return LMActionDeleteChannel::create(holiday, holidayRev, o); }, true,
         [&] {
             // The revision used is the one saved after the privacy change. Both ids stay set
             // afterwards, so the next step repeats the same delete and gets a 404.
             EXPECT_FALSE(storedChannel(holiday));
             EXPECT_FALSE(serviceChannel(holiday));
         }},
        {"delete a channel already gone", [&] { return LMActionDeleteChannel::create(holiday, holidayRev, o); }, false,
         [&] { EXPECT_EQ(m_outcomes->error->code, 404); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        // Cleared before the action is built, so request counts and the last request belong to the
        // current step only.
        content().clearRequestLog();
        auto action = step.make();
        // A null action counts as a failure, which lets refused and failed steps share one
        // expected value.
        bool ok = action ? run(action) : false;
        std::cout << "  " << step.label << ": " << (action ? (ok ? "ok" : "failed " + errorText() + " " + m_outcomes->error->userInfo.dump()) : "refused")
                  << "\n";
        EXPECT_EQ(ok, step.succeeds);
        // An action refused as expected never ran and left no error of its own to inspect, so its
        // check is skipped.
        if (step.check && (action || step.succeeds))
            step.check();
    }
}

} // namespace
