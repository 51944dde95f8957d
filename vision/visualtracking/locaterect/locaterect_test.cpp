#include "vision/visualtracking/locaterect/locaterect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>

#include "vision/visualtracking/locaterect/rectscenes.h"

namespace orvanta::vision::tracking {
namespace {

using testsupport::RectScene;
using testsupport::RectSceneSpec;

struct SceneCase {
    const char* name;
    unsigned width;
    double tilt, tiltX, rotation, blur;
    int offset[4];
};

struct Outcome {
    bool found = false;
    double cornerError = 0, rotationError = 0, aspectError = 0;
};

Outcome locate(const RectScene& scene, const imageprocessing::ViewF<0>& image) {
    Outcome o;
    std::vector<RectCorner> corners;
    numerics::SE3<double> pose;
    o.found = locateRect(image, scene.box, scene.camera, corners, pose) == 1;
    if (!o.found)
        return o;
    for (int k = 0; k < 4; ++k)
        o.cornerError =
            std::max(o.cornerError, std::hypot(corners[k].x - scene.corners[k][0], corners[k].y - scene.corners[k][1]));
    o.rotationError = testsupport::rotationAngleDegrees(pose.m_rotation, scene.pose.m_rotation);
    double w = 0, h = 0;
    getDimensionsOfRectInPlane(pose, corners, scene.camera, w, h);
    o.aspectError = std::abs((w / h) / scene.aspect - 1);
    return o;
}

TEST(LocateRect, Explore) {
    const SceneCase cases[] = {
        {"front", 640, 0, 0, 0, 0, {0, 0, 0, 0}},          {"front blur", 640, 0, 0, 0, 1.2, {0, 0, 0, 0}},
        {"tilt15", 640, 15, 0, 0, 1.0, {10, -10, 5, 5}},   {"tilt30", 640, 30, 0, 5, 1.0, {-20, 15, 20, -10}},
        {"tilt45", 640, 45, 0, -5, 0, {0, 0, 0, 0}},       {"tilt45b", 640, 45, 0, 10, 1.2, {20, 0, -10, 0}},
        {"tiltX30", 640, 0, 30, 10, 1.0, {0, 20, 0, -30}}, {"rot10", 640, 0, 0, 10, 0, {30, 30, -30, -30}},
        {"big", 1280, 20, 10, 5, 1.5, {30, -30, 0, 10}},   {"big45", 1280, 45, 0, -10, 2, {-30, 0, 30, 0}},
    };
    for (const SceneCase& c : cases) {
        RectSceneSpec spec;
        spec.width = c.width;
        spec.height = c.width * 3 / 4;
        spec.tiltDegrees = c.tilt;
        spec.tiltXDegrees = c.tiltX;
        spec.rotationDegrees = c.rotation;
        spec.blurSigma = c.blur;
        for (int k = 0; k < 4; ++k)
            spec.boxOffset[k] = c.offset[k];
        const RectScene scene = testsupport::renderRectScene(spec);
        const Outcome g = locate(scene, scene.greyView());
        const Outcome rgb = locate(scene, scene.rgbaView());
        std::printf("%-10s grey %d corner %.2f rot %.2f aspect %.3f | rgba %d corner %.2f rot %.2f aspect %.3f\n",
                    c.name, g.found, g.cornerError, g.rotationError, g.aspectError, rgb.found, rgb.cornerError,
                    rgb.rotationError, rgb.aspectError);
    }
}

} // namespace
} // namespace orvanta::vision::tracking
namespace orvanta::vision::tracking {
TEST(LocateRect, Debug) {
    RectSceneSpec spec;
    const char* e = std::getenv("SCENE");
    if (e) {
        std::sscanf(e, "%u,%lf,%lf,%lf,%lf,%d,%d,%d,%d", &spec.width, &spec.tiltDegrees, &spec.tiltXDegrees,
                    &spec.rotationDegrees, &spec.blurSigma, &spec.boxOffset[0], &spec.boxOffset[1], &spec.boxOffset[2],
                    &spec.boxOffset[3]);
        spec.height = spec.width * 3 / 4;
    }
    if (std::getenv("SEED"))
        spec.seed = unsigned(std::atoi(std::getenv("SEED")));
    if (std::getenv("FILL"))
        spec.fill = std::atof(std::getenv("FILL"));
    auto t0 = std::chrono::steady_clock::now();
    const RectScene scene = testsupport::renderRectScene(spec);
    auto t1 = std::chrono::steady_clock::now();
    std::vector<ScannedLine> h, v;
    findRectangleLines(scene.greyView(), scene.box, h, v);
    auto t2 = std::chrono::steady_clock::now();
    std::printf("render %.1f ms lines %.1f ms: %zu h %zu v; box %d %d %d %d\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count(), h.size(), v.size(), scene.box.x,
                scene.box.y, scene.box.width, scene.box.height);
    for (int k = 0; k < 4; ++k)
        std::printf("true corner %.1f %.1f\n", scene.corners[k][0], scene.corners[k][1]);
    std::vector<LineSegmentOrderedLimits> hl, vl, mh, mv;
    for (auto l : h) {
        if (l.startX > l.endX)
            l = {l.endX, l.endY, l.startX, l.startY};
        hl.emplace_back(l, true);
    }
    for (auto l : v) {
        if (l.startY > l.endY)
            l = {l.endX, l.endY, l.startX, l.startY};
        vl.emplace_back(l, false);
    }
    mergeCollinearLines(hl, mh, true, scene.box.width);
    mergeCollinearLines(vl, mv, false, scene.box.height);
    for (auto& l : mh)
        std::printf("H %d %d -> %d %d\n", l.x0, l.y0, l.x1, l.y1);
    for (auto& l : mv)
        std::printf("V %d %d -> %d %d\n", l.x0, l.y0, l.x1, l.y1);
    if (std::getenv("RAW")) {
        for (auto& l : h)
            std::printf("h %d %d -> %d %d\n", l.startX, l.startY, l.endX, l.endY);
        for (auto& l : v)
            std::printf("v %d %d -> %d %d\n", l.startX, l.startY, l.endX, l.endY);
    }
    std::vector<RectCorner> corners;
    numerics::SE3<double> pose;
    int r = locateRect(scene.greyView(), scene.box, scene.camera, corners, pose);
    std::printf("result %d corners %zu\n", r, corners.size());
    for (auto& c : corners)
        std::printf("corner %d %d\n", c.x, c.y);
}
} // namespace orvanta::vision::tracking
namespace orvanta::vision::tracking {
TEST(LocateRect, Grid) {
    int pass = 0, total = 0, skipped = 0;
    for (unsigned width : {640u, 1280u})
        for (double tilt : {0.0, 15.0, 30.0, 45.0})
            for (double rot : {0.0, 2.0, -5.0, 10.0})
                for (double blur : {0.0, 1.0, 1.5}) {
                    RectSceneSpec spec;
                    spec.width = width;
                    spec.height = width * 3 / 4;
                    spec.tiltDegrees = tilt;
                    spec.rotationDegrees = rot;
                    spec.blurSigma = blur;
                    spec.seed = total + skipped + 1;
                    spec.fill = width == 640 ? 0.6 : 0.35;
                    RectScene scene = testsupport::renderRectScene(spec);
                    const double dev[4] = {std::abs(scene.corners[0][1] - scene.corners[1][1]) / 2,
                                           std::abs(scene.corners[1][0] - scene.corners[2][0]) / 2,
                                           std::abs(scene.corners[2][1] - scene.corners[3][1]) / 2,
                                           std::abs(scene.corners[3][0] - scene.corners[0][0]) / 2};
                    bool inside = true;
                    int n = total + skipped;
                    for (int k = 0; k < 4; ++k) {
                        if (dev[k] > 40)
                            inside = false;
                        const int room = std::min(30, int(40 - dev[k]));
                        spec.boxOffset[k] = room <= 0 ? 0 : int((n * (7 + 6 * k)) % (2 * room + 1)) - room;
                    }
                    if (!inside) {
                        ++skipped;
                        continue;
                    }
                    scene = testsupport::renderRectScene(spec);
                    const Outcome g = locate(scene, scene.greyView());
                    ++total;
                    bool ok = g.found && g.cornerError <= 2 && g.rotationError <= 3 && g.aspectError <= 0.03;
                    pass += ok;
                    if (!ok)
                        std::printf("FAIL seed %u w %u tilt %.0f rot %.0f blur %.1f off %d %d %d %d: found %d corner "
                                    "%.2f rot %.2f aspect %.3f\n",
                                    spec.seed, width, tilt, rot, blur, spec.boxOffset[0], spec.boxOffset[1],
                                    spec.boxOffset[2], spec.boxOffset[3], g.found, g.cornerError, g.rotationError,
                                    g.aspectError);
                }
    std::printf("pass %d / %d skipped %d\n", pass, total, skipped);
}
} // namespace orvanta::vision::tracking
namespace orvanta::vision::tracking {
TEST(LocateRect, Pair) {
    LineSegmentOrderedLimits a(ScannedLine{141, 400, 293, 387}, true), b(ScannedLine{294, 386, 432, 375}, true);
    std::printf("similar %d dist %f\n", areLinesSimilar(a, b), lineEndpointDistance(a, b));
    LineSegmentOrderedLimits c;
    std::printf("combine %d\n", asymmetricCombineLines(a, b, 100, c));
    std::vector<LineSegmentOrderedLimits> out;
    mergeCollinearLines({a, b}, out, true, 300);
    for (auto& l : out)
        std::printf("%d %d %d %d\n", l.x0, l.y0, l.x1, l.y1);
}
} // namespace orvanta::vision::tracking
