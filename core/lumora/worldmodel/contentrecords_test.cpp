/*
 * Checks the content records, their stored form and the world-model metadata, mostly by encoding a
 * record, sometimes damaging the bytes, and comparing what loads or which error comes back. The
 * global allocation operators are replaced for the whole test program, but sizes are recorded only
 * while the last test has tracking switched on. That test then holds the largest request against a
 * fixed limit. The small helpers build raw stored records, so that values the runtime classes
 * would not produce can be fed to the loaders.
 */
#include "core/lumora/worldmodel/contentrecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <sstream>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "core/lumora/worldmodel/records/contentrecords_types.h"
#include "core/lumora/worldmodel/records/recordio.h"
#include "core/lumora/worldmodel/serialisedrecords.h"
#include "core/lumora/worldmodel/worldmodelmetadata.h"

// The largest single allocation made while tracking is on.
namespace {
// Both atomics are constant-initialised, so an allocation made during the start-up of other
// globals can already read them.
std::atomic<bool> trackAllocations{false};
std::atomic<size_t> largestAllocation{0};
} // namespace

// The replacement pair keeps malloc and free together; the compiler cannot
// see that through the inlined calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    // The size is noted before malloc runs, so a huge request counts even when it is then refused.
    if (trackAllocations.load(std::memory_order_relaxed) && size > largestAllocation.load())
        largestAllocation = size;
    // operator new must not return null, while malloc(0) may, so a request for zero bytes asks for
    // one.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
// Goes through the throwing form so that these requests are measured too, and turns the exception
// into the null that nothrow callers expect.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
// Every form that frees is replaced too, so that no block allocated here is
// freed by the runtime's own (or the sanitizer's) allocator, nor the reverse.
void operator delete(void* p) noexcept { std::free(p); }
// The size is ignored because free finds the block from the pointer alone.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orvanta::lumora {
namespace {

namespace CTA = augmentations::CTA;
namespace ls = lumora_serialization;

NimboPtr loadNimbo(const std::string& bytes) {
    std::istringstream in(bytes);
    return loadNimboRecord(in);
}

std::string encode(const apache::thrift::TBase& record) { return ls::encodeRecord(record); }

// The bytes without one field (its header and value, given whole).
std::string without(std::string bytes, const std::string& field) {
    // Only the first match is removed. A missing field fails the test but leaves the bytes whole;
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    const size_t at = bytes.find(field);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        bytes.erase(at, field.size());
    return bytes;
}

// Trigger and type are plain numbers, so that a test can store values outside the enums.
ls::CallToActionBinding recordBinding(int trigger, int type, std::vector<std::string> args, std::string value = "") {
    ls::CallToActionBinding b;
    b.trigger = trigger;
    b.type = type;
    b.ctaArgs = std::move(args);
    b.triggerValue = std::move(value);
    return b;
}

// The link id L is what the expected error texts name, and partition p with an unset revision and
// viewport is why the expected summaries start with "p||-".
std::string nimboWithBindings(std::vector<ls::CallToActionBinding> bindings) {
    ls::Link link;
    link.id = "L";
    link.ctaBindings = std::move(bindings);
    ls::Nimbo nimbo;
    nimbo.id = "N";
    nimbo.__set_partition("p");
    nimbo.links.push_back(link);
    return encode(nimbo);
}

// The same start flags go to both links, so the asset id alone accounts for the difference.
TEST(ContentRecords, LinkFlagsAndActionOrder) {
    NimboLink scripted("l", "o", "asset", 0, LinkPlacement(), {true, false});
    EXPECT_TRUE(scripted.hideOnStart);
    EXPECT_FALSE(scripted.fadeOnStart);
    NimboLink plain("l", "o", "", 0, LinkPlacement(), {true, false});
    EXPECT_FALSE(plain.hideOnStart);
    EXPECT_TRUE(plain.fadeOnStart);
    EXPECT_FALSE(plain.movable);
    CallToActionPtr a = std::make_shared<CTA::ActionStartLink>("a");
    CallToActionPtr b = std::make_shared<CTA::ActionStopLink>("b");
    plain.addTimedCallToAction(1.5, a);
    plain.addTimedCallToAction(0.5, b);
    plain.addTimedCallToAction(0.5, a);
    // 0.5 was added after 1.5 but comes first, since the map sorts by time; both actions given for
    // 0.5 are kept.
    EXPECT_EQ(plain.timedCallToActions.begin()->first, 0.5);
    EXPECT_EQ(plain.timedCallToActions.begin()->second.size(), 2u);
    Overlay overlay("o", "1", 1, "", "", false, false, false);
    EXPECT_FALSE(overlay.loadFailed);
}

TEST(ContentRecords, AugmentableModelGivesItsWorldAndGeometry) {
    auto metaData = std::make_shared<const WorldModelMetaData>("world-7", "1");
    auto model = std::make_shared<vision::tracking::ModelDoesNotSupportTracking>(
        std::make_shared<LumoraVisualTrackingModelMetaData>(metaData));
    AugmentableVisualTrackingModel augmentable(model);
    EXPECT_EQ(augmentable.getWorldId(), "world-7");
    const Vector3d* corners = augmentable.getModelGeometry();
    // Comparing addresses shows that the adapter hands out the model's own array and not a copy.
    EXPECT_EQ(corners, model->getModelGeometry().points);
    EXPECT_EQ(corners[1][0], 0.5);
}

// Stored bytes against what they load as, or the error they give.
TEST(SerialisedRecords, ReadingRules) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected; // a summary, or the error text
    };
    // The form is partition|revision|viewport, then for each link the fade and hide digits, the
    // action count per trigger (t) and the count per time (s). For example, "p||-|10 s2.5:1" is a
    // link that fades, is not hidden and has one action at 2.5 seconds. The maps are ordered, so
    // the text is stable.
    const auto summary = [](const Nimbo& n) {
        std::ostringstream out;
        out << n.partition << "|" << n.revision << "|" << n.viewport.value_or("-");
        for (const auto& l : n.links) {
            out << "|" << l->fadeOnStart << l->hideOnStart;
            for (const auto& [t, actions] : l->callToActions)
                out << " t" << t << ":" << actions.size();
            for (const auto& [s, actions] : l->timedCallToActions)
                out << " s" << s << ":" << actions.size();
        }
        return out.str();
    };
    std::vector<Case> cases;
    {
        ls::Nimbo n;
        n.worldId = "w";
        n.revision = "5";
        // The encoder writes the partition even when it was not assigned, so the field has to be
        // cut out of the bytes. Without it the world id "w" serves as the partition.
        cases.push_back({"no partition field", without(encode(n), std::string("\x0b\x00\x07\0\0\0\0", 7)), "w|5|-"});
        // A partition that is present but empty stays empty and does not fall back to the world
        // id.
        n.__set_partition("");
        // The negative cache version turns revision "5" into "0", the mark of an out-of-date copy.
        // The viewport is dropped until detachable is set below.
        n.cacheVersion = -1;
        n.viewport = "v";
        cases.push_back({"empty partition, old cache, viewport not detachable", encode(n), "|0|-"});
        n.detachable = true;
        n.cacheVersion = 5;
        cases.push_back({"detachable", encode(n), "|5|v"});
    }
    {
        ls::Link l;
        l.id = "L";
        // The stored value is false so that the bytes match the field cut out below. With the
        // field gone, the link loads with fading on.
        l.fadeOnStart = false;
        ls::Nimbo n;
        n.__set_partition("p");
        n.links.push_back(l);
        cases.push_back({"link without fade flag", without(encode(n), std::string("\x02\x00\x06\x00", 4)), "p||-|10"});
        // Edits go to n.links[0] because push_back copied l. Both flags are stored as false, yet
        // the link loads hidden, as the NimboLink constructor demands.
        n.links[0].assetId = "asset";
        n.links[0].hideOnStart = false;
        cases.push_back({"asset link", encode(n), "p||-|01"});
    }
    const std::string invalid = "Invalid Serialisation ( uuid = L )";
    // Trigger 10 files the action under its trigger value as seconds, not under a trigger number.
    cases.push_back({"timed 2.5", nimboWithBindings({recordBinding(10, 3, {"a"}, "2.5")}), "p||-|10 s2.5:1"});
    // Text that is not a number is read as 0 seconds and is not an error.
    cases.push_back({"timed letters", nimboWithBindings({recordBinding(10, 3, {"a"}, "abc")}), "p||-|10 s0:1"});
    // The argument "2" makes the random action take the next two bindings as its choices, so
    // trigger 4 ends up with one action and not three.
    cases.push_back({"random with two choices",
                     nimboWithBindings({recordBinding(4, 8, {"2"}), recordBinding(9, 3, {"a"}), recordBinding(9, 4, {"b"})}),
                     "p||-|10 t4:1"});
    cases.push_back({"collect token", nimboWithBindings({recordBinding(4, 2, {"a"})}),
                     "Unable to deserialize augmentation link - CTATypeCollectToken no longer supported ( uuid = L )"});
    // Types 0 and 12 lie just outside the usable range 1 to 11.
    cases.push_back({"type 0", nimboWithBindings({recordBinding(4, 0, {"a"})}), invalid});
    cases.push_back({"type 12", nimboWithBindings({recordBinding(4, 12, {"a"})}), invalid});
    cases.push_back({"trigger 0", nimboWithBindings({recordBinding(0, 3, {"a"})}), invalid});
    // Trigger 9 marks a choice of a preceding random action, so it is refused where no random
    // action claims it.
    cases.push_back({"trigger 9 at top level", nimboWithBindings({recordBinding(9, 3, {"a"})}), invalid});
    cases.push_back({"recordBinding without arguments", nimboWithBindings({recordBinding(4, 3, {})}), invalid});
    // Three choices are announced but only one binding follows.
    cases.push_back(
        {"random count past the end", nimboWithBindings({recordBinding(4, 8, {"3"}), recordBinding(9, 3, {"a"})}), invalid});
    cases.push_back({"random count 0", nimboWithBindings({recordBinding(4, 8, {"0"})}), invalid});
    {
        ls::Link l;
        l.id = "L";
        l.attached = true;
        // Stored fill modes run from 0 to 2, so 3 is the first invalid one.
        l.attachment.fillMode = 3;
        ls::Nimbo n;
        n.links.push_back(l);
        cases.push_back({"fill mode 3", encode(n), invalid});
    }
    cases.push_back({"truncated", nimboWithBindings({recordBinding(4, 3, {"a"})}).substr(0, 20), "transport"});
    cases.push_back({"empty", "", "transport"});
    // Type bytes the protocol does not define are refused as such, never read as a type.
    for (const char type : {char(1), char(5), char(7), char(9), char(16), char(0xC8)}) {
        std::string bytes = nimboWithBindings({recordBinding(4, 3, {"a"})});
        // A record starts with the type byte of its first field, so changing byte 0 damages that
        // type and nothing else.
        bytes[0] = type;
        cases.push_back({"undefined first field type", bytes, "protocol: Invalid field type"});
    }

    for (const Case& c : cases) {
        std::string got;
        // Transport errors are reduced to one word, so the cases do not depend on the library's
        // wording. An exception of another kind escapes and fails the test.
        try {
            got = summary(*loadNimbo(c.bytes));
        } catch (const std::runtime_error& e) {
            got = e.what();
        } catch (const apache::thrift::transport::TTransportException&) {
            got = "transport";
        } catch (const apache::thrift::protocol::TProtocolException& e) {
            got = std::string("protocol: ") + e.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(SerialisedRecords, WritingRules) {
    LinkPlacement placement;
    placement.attachment = LinkAttachment{"camera", Vector3d(0, 0, 0), AttachmentAspectFill};
    auto link = std::make_shared<NimboLink>("L", "o", "", 0, placement, std::make_pair(true, false));
    link->addTimedCallToAction(1234567, std::make_shared<CTA::ActionFullscreen>("L", true));
    // Nested random actions are stored flat, each one directly before its choices: random "2",
    // start a, random "1", stop b. With the timed action last, that makes the five bindings
    // checked below.
    link->addCallToAction(CTATriggerOnSelect, std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{
                                                  std::make_shared<CTA::ActionStartLink>("a"),
                                                  std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{
                                                      std::make_shared<CTA::ActionStopLink>("b")})}));
    Nimbo nimbo("N", "p", "w", "1", {link}, 1u, 1u, std::nullopt);
    const std::string bytes = encodeNimboRecord(nimbo);
    ls::Nimbo stored;
    // Reads the stored record directly, because loading it as a nimbo would fold the bindings back
    // into nested actions.
    ls::readRecord(std::vector<uint8_t>(bytes.begin(), bytes.end()), stored);
    ASSERT_EQ(stored.links.size(), 1u);
    const auto& bindings = stored.links[0].ctaBindings;
    ASSERT_EQ(bindings.size(), 5u);
    EXPECT_EQ(bindings[0].type, 8);
    EXPECT_EQ(bindings[0].ctaArgs, std::vector<std::string>{"2"});
    EXPECT_EQ(bindings[1].trigger, 9);
    EXPECT_EQ(bindings[2].ctaArgs, std::vector<std::string>{"1"});
    EXPECT_EQ(bindings[3].trigger, 9);
    EXPECT_EQ(bindings[4].trigger, 10);
    // The time is written with six significant digits, so 1234567 is stored as 1234570.
    EXPECT_EQ(bindings[4].triggerValue, "1.23457e+06");
    EXPECT_EQ(bindings[4].ctaArgs, (std::vector<std::string>{"L", "KeepTheCamera"}));
    // Aspect fill is 0 in the runtime numbering but 2 in the stored one.
    EXPECT_EQ(stored.links[0].attachment.fillMode, 2);
    EXPECT_EQ(stored.cacheVersion, 0);
    EXPECT_FALSE(stored.detachable);

    // The nimbo shares this link by pointer, so the next encoding meets the custom action, which
    // has no stored type.
    link->addCallToAction(CTATriggerOnEnd, std::make_shared<CTA::ActionCustom>("L", "data"));
    // The exception is caught by hand because its text, with the link id, is checked as well.
    try {
        encodeNimboRecord(nimbo);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to serialize augmentation link due to unknown CTA Type ( id = L )");
    }
    Overlay application("O", "1", AugmentationTypeApplication, "", "", false, false, false);
    EXPECT_THROW(encodeOverlayRecord(application), std::runtime_error);

    // Overlay types and fill modes survive a round trip.
    for (int type : {1, 2, 6, 8, 10, 11, 12, 13, 99999}) {
        std::istringstream in(encodeOverlayRecord(Overlay("O", "1", type, "u", "s", true, true, true)));
        EXPECT_EQ(loadOverlayRecord(in)->type, type);
    }
    for (int mode : {0, 1, 2})
        EXPECT_EQ(runtimeFillMode(storedFillMode(mode)), mode);
    ls::Overlay nine;
    nine.id = "O";
    // Stored overlay types end at 8, so reading 9 must fail.
    nine.type = 9;
    std::istringstream in(encode(nine));
    EXPECT_THROW(loadOverlayRecord(in), std::runtime_error);
}

TEST(WorldModelMetaData, StoredBytesAsSpecified) {
    WorldModelMetaData plain("W", "1");
    std::ostringstream out;
    saveWorldModelMetaData(plain, out);
    // The literal is split before the second "1" because the hex escape would otherwise swallow
    // that digit. The length 17 is given because the bytes contain zeros, which would end a plain
    // C string.
    EXPECT_EQ(out.str(), std::string("\x0b\x00\x01\x00\x00\x00\x01W\x0b\x00\x02\x00\x00\x00\x01"
                                     "1\x00",
                                     17));
    WorldModelMetaData full("W", "1");
    // Zero coordinates are a real location, so they must come back as available and not as unset.
    full.setLocation(0, 0);
    full.setHeading(90);
    std::ostringstream fullOut;
    saveWorldModelMetaData(full, fullOut);
    std::istringstream in(fullOut.str());
    const WorldModelMetaData back = loadWorldModelMetaData(in);
    EXPECT_EQ(back, full);
    EXPECT_TRUE(back.isLocationAvailable());
    std::ostringstream failed;
    // A stream that is already broken must make saving throw, so that a lost write is not taken
    // for success.
    failed.setstate(std::ios::badbit);
    EXPECT_THROW(saveWorldModelMetaData(plain, failed), std::runtime_error);
}

// Mutated records give clean errors: no crash, and no single allocation
// beyond 16 MiB whatever the lengths and counts in the bytes say.
TEST(SerialisedRecords, MutatedRecordsGiveCleanErrorsWithinBoundedAllocations) {
    LinkPlacement placement;
    placement.anchorPoints = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};
    placement.attachment = LinkAttachment{"camera", Vector3d(1, 2, 3), 1};
    auto link = std::make_shared<NimboLink>("L", "o", "", 0, placement, std::make_pair(true, false));
    // The random action and the timed one give the mutations nested counts and number text to hit.
    link->addCallToAction(
        4, std::make_shared<CTA::ActionRandom>(std::vector<CallToActionPtr>{
               std::make_shared<CTA::ActionStartLink>("a"), std::make_shared<CTA::ActionLoadURL>("https://x.test")}));
    link->addTimedCallToAction(2.5, std::make_shared<CTA::ActionPauseLink>("p"));
    const std::string nimbo = encodeNimboRecord(Nimbo("N", "p", "w", "1", {link, link}, 1u, 1u, std::string("v")));
    const std::string overlay = encodeOverlayRecord(Overlay("O", "1", 2, "u", "s", true, false, true));
    WorldModelMetaData metaData("W", "1");
    metaData.setLocation(1, 2);
    std::ostringstream metaOut;
    saveWorldModelMetaData(metaData, metaOut);
    const std::string meta = metaOut.str();

    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(1234);
    int loaded = 0, refused = 0;
    // Tracking starts only after the three samples are built, so their own allocations are not
    // measured.
    largestAllocation = 0;
    trackAllocations = true;
    for (int i = 0; i < 20000; ++i) {
        std::string bytes = (i % 3 == 0) ? nimbo : (i % 3 == 1 ? overlay : meta);
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 4) {
            case 0: // a random byte
                bytes[at] = char(rng());
                break;
            case 1: // a huge length or count
                // Where these four bytes cover a length, it reads as 0x7f7f7f7f, about two
                // thousand million. The loop stops at the end of the record.
                for (size_t k = at; k < std::min(bytes.size(), at + 4); ++k)
                    bytes[k] = char(0x7f);
                break;
            case 2: // cut
                bytes.resize(at);
                break;
            default: // a bit
                bytes[at] = char(bytes[at] ^ (1 << (rng() % 8)));
                break;
            }
            // A cut at position 0 leaves nothing, and the next edit would then take a remainder by
            // zero. The empty input is still passed to the loader.
            if (bytes.empty())
                break;
        }
        try {
            std::istringstream in(bytes);
            if (i % 3 == 0)
                loadNimboRecord(in);
            else if (i % 3 == 1)
                loadOverlayRecord(in);
            else
                loadWorldModelMetaData(in);
            ++loaded;
        } catch (const std::exception&) {
            ++refused;
        }
    }
    // Switched off before the checks, so that the test library's own allocations do not count.
    trackAllocations = false;
    EXPECT_EQ(loaded + refused, 20000);
    // Guards against mutations too mild to test anything; loading successfully is a valid result
    // for the others.
    EXPECT_GT(refused, 1000);
    EXPECT_LE(largestAllocation.load(), size_t(16) << 20);
}

} // namespace
} // namespace orvanta::lumora
