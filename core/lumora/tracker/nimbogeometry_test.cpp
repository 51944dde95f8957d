// Link anchor points resolved over a nimbo: stored, unit square, attached to the camera or to other links, and
// the refusals of bad content (wrong counts, non-finite points, missing targets and attachment cycles).

#include "core/lumora/tracker/nimbogeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvanta::lumora {
namespace {

// Builds a link with an empty asset id and layer 0. Only the placement varies between tests: the
// points, whether they lie in the unit square, and an optional attachment.
NimboLinkPtr link(const std::string& id, std::vector<Vector3d> points, bool unitSquare = false,
                  std::optional<LinkAttachment> attachment = std::nullopt) {
    LinkPlacement placement{std::move(points), unitSquare, std::move(attachment)};
    return std::make_shared<NimboLink>(id, "overlay-" + id, "", 0, placement, std::make_pair(true, false));
}

// The picture is centred on the origin in the plane z = 0. Its corners are the origin corner, the
// x corner and the y corner: 2 by 1 gives (-1, -0.5), (1, -0.5) and (-1, 0.5). Those three are
// enough to span the rectangle that unit square points are stretched over.
std::shared_ptr<Nimbo> nimbo(std::vector<NimboLinkPtr> links, double width = 1.0, double height = 1.0) {
    auto out = std::make_shared<Nimbo>("n", "p", "w", "1", std::move(links), 0, 0, std::nullopt);
    out->modelCorners[0] = Vector3d(-width / 2, -height / 2, 0);
    out->modelCorners[1] = Vector3d(width / 2, -height / 2, 0);
    out->modelCorners[2] = Vector3d(-width / 2, height / 2, 0);
    return out;
}

// The size check must be the fatal ASSERT, because the loop indexes want by the size of got. It
// leaves only this helper, so the calling test goes on after a mismatch.
void expectPoints(const std::vector<Vector3d>& got, const std::vector<Vector3d>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[i][c], want[i][c], 1e-12) << "point " << i << " coordinate " << c;
}

// Origin, x corner and y corner, the order a, b, c in which a link stores its anchor points.
const std::vector<Vector3d> kUnit = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)};

// A stored link comes back unchanged, while a unit square link is mapped onto the picture, so on
// the 1 by 1 picture (0, 0) becomes (-0.5, -0.5).
TEST(NimboGeometry, StoredAndUnitSquarePoints) {
    auto plain = link("plain", {Vector3d(1, 2, 3), Vector3d(4, 5, 6), Vector3d(7, 8, 9)});
    auto unit = link("unit", kUnit, true);
    auto deep = link("deep", {Vector3d(0.5, 0.5, 1), Vector3d(1, 0.5, 1), Vector3d(0.5, 1, 1)}, true);
    // No points at all is a valid count: both getters answer with an empty list and do not throw.
    auto none = link("none", {});
    const NimboGeometry square(nimbo({plain, unit, none}));
    expectPoints(square.getLinkAnchorPoints(*plain), plain->placement.anchorPoints);
    expectPoints(square.getLinkAnchorPoints(*unit), {Vector3d(-0.5, -0.5, 0), Vector3d(0.5, -0.5, 0),
                                                     Vector3d(-0.5, 0.5, 0)});
    EXPECT_TRUE(square.getLinkAnchorPoints(*none).empty());
    EXPECT_TRUE(square.getLinkCorners(*none).empty());
    // On a picture 2 wide and 1 high, depth is scaled by the shorter side with its sign reversed.
    const NimboGeometry wide(nimbo({deep}, 2.0, 1.0));
    // x = -1 + 0.5 * 2 = 0 and y = -0.5 + 0.5 * 1 = 0 for the first point; its depth 1 becomes -1
    // * min(2, 1) = -1.
    expectPoints(wide.getLinkAnchorPoints(*deep), {Vector3d(0, 0, -1), Vector3d(1, 0, -1), Vector3d(0, 0.5, -1)});
    // The third corner is derived as b + c - a: (0.5, -0.5) + (-0.5, 0.5) - (-0.5, -0.5) = (0.5,
    // 0.5).
    expectPoints(square.getLinkCorners(*unit), {Vector3d(-0.5, -0.5, 0), Vector3d(0.5, -0.5, 0),
                                                Vector3d(0.5, 0.5, 0), Vector3d(-0.5, 0.5, 0)});
}

TEST(NimboGeometry, AttachmentChainsResolveTheirTargetFirst) {
    // B sits on the camera's unit frame; A fills B's quad exactly (stretch), so A's points are B's.
    auto b = link("B", {Vector3d(0.25, 0.25, 0), Vector3d(0.75, 0.25, 0), Vector3d(0.25, 0.75, 0)}, false,
                  LinkAttachment{"camera", Vector3d(0, 0, 0), 2});
    // The unit points run over B's quad, so (1, 0) lands on B's x corner (0.75, 0.25). A is listed
    // before B in the nimbo, so the result cannot depend on targets coming first.
    auto a = link("A", kUnit, false, LinkAttachment{"B", Vector3d(0, 0, 0), 2});
    const NimboGeometry geometry(nimbo({a, b}));
    const auto bPoints = geometry.getLinkAnchorPoints(*b);
    expectPoints(bPoints, b->placement.anchorPoints);
    expectPoints(geometry.getLinkAnchorPoints(*a), bPoints);
}

TEST(NimboGeometry, BadLinksAreRefusedWithTheirMessage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each of these links has valid points, so only following the attachments can refuse them. The
    // link "via" is not part of the cycle itself: it leads into ping and pong, so a check that
    // looks only for a return to the first link would not end.
    auto self = link("self", kUnit, false, LinkAttachment{"self", Vector3d(0, 0, 0), 2});
    auto ping = link("ping", kUnit, false, LinkAttachment{"pong", Vector3d(0, 0, 0), 2});
    auto pong = link("pong", kUnit, false, LinkAttachment{"ping", Vector3d(0, 0, 0), 2});
    auto viaCycle = link("via", kUnit, false, LinkAttachment{"ping", Vector3d(0, 0, 0), 2});
    struct Case {
        const char* name;
        NimboLinkPtr link;
        const char* message;
    } cases[] = {
        {"two points", link("two", {Vector3d(0, 0, 0), Vector3d(1, 0, 0)}), "Incorrect number of anchor points on Link"},
        {"four points", link("four", {kUnit[0], kUnit[1], kUnit[2], kUnit[0]}),
         "Incorrect number of anchor points on Link"},
        {"NaN point", link("nan", {Vector3d(nan, 0, 0), kUnit[1], kUnit[2]}), "Non-finite anchor point on Link"},
        {"infinite point", link("inf", {kUnit[0], Vector3d(0, inf, 0), kUnit[2]}, true),
         "Non-finite anchor point on Link"},
        {"missing target", link("lost", kUnit, false, LinkAttachment{"nowhere", Vector3d(0, 0, 0), 2}),
         "Attachment target not on this nimbo"},
        {"camera is matched exactly", link("cam", kUnit, false, LinkAttachment{"Camera", Vector3d(0, 0, 0), 2}),
         "Attachment target not on this nimbo"},
        {"attached to itself", self, "Attachment target not on this nimbo"},
        {"two-link cycle", ping, "Attachment target not on this nimbo"},
        {"chain into a cycle", viaCycle, "Attachment target not on this nimbo"},
    };
    for (const Case& c : cases) {
        // The constructor stays outside the try block: it has to accept a nimbo that holds bad
        // links, since a link is refused when its points are asked for. The cyclic links are
        // present in all cases and must not change the message of an unrelated bad link.
        const NimboGeometry geometry(nimbo({c.link, self, ping, pong, viaCycle}));
        try {
            geometry.getLinkAnchorPoints(*c.link);
            // Without this line a call that throws nothing would let the case pass.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& error) {
            // Compares the text, not the pointers, and names the case that failed.
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
    }
    // Here the constructor itself is the call that must throw, so it stands inside the try block.
    try {
        NimboGeometry geometry(nullptr);
        ADD_FAILURE() << "null nimbo accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Invalid Nimbo");
    }
}

} // namespace
} // namespace orvanta::lumora
