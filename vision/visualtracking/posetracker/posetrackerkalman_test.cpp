#include "vision/visualtracking/posetracker/posetrackerkalman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "vision/numerics/testsupport.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::SE3;
using numerics::Vector;
using numerics::testsupport::maxAbsDifference;

const Camera kLevelCamera{300, 300, 159.5, 119.5};

SE3<float> startPose() { return SE3<float>::exp(numerics::Vector<6, float>(0.02f, -0.01f, 1.0f, 0.1f, -0.05f, 0.2f)); }

// The model points of a plane seen exactly at `pose`.
std::vector<WorldImageCorrespondence> exactCorrespondences(const SE3<float>& pose) {
    std::vector<WorldImageCorrespondence> out;
    for (float y = -0.2f; y <= 0.21f; y += 0.1f)
        for (float x = -0.3f; x <= 0.31f; x += 0.15f) {
            const Vector<3, float> X(x, y, 0.0f);
            const Vector<3, float> p = pose * X;
            out.push_back({X, numerics::Vector<2>(p[0] / p[2], p[1] / p[2])});
        }
    return out;
}

struct Snapshot {
    SE3<float> published;
    SE3<float> state;
    Vector<6> velocity;
    float lastTime;
    float variance0;
    float variance9;
};

Snapshot snapshotOf(PoseTrackerKalman& filter) {
    return {filter.getPose(),  filter.statePose(),           filter.velocity(),
            filter.lastTime(), filter.covarianceDiagonal(0), filter.covarianceDiagonal(9)};
}

// A distribution's information is the inverse of its covariance.
void expectKalmanInformationInverts(const PoseDistribution& distribution) {
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) {
            double sum = 0;
            for (int k = 0; k < 6; ++k)
                sum += double(distribution.covariance[r][k]) * distribution.information[k][c];
            EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-2);
        }
}

TEST(PoseTrackerKalman, EdgeCases) {
    struct Case {
        const char* name;
        Vector<3> rotationRate;
        std::function<void(PoseTrackerKalman&)> act;
        std::function<void(const Snapshot& before, const Snapshot& after)> expect;
    };
    const std::vector<Case> cases = {
        {"predict at the same time twice changes nothing", Vector<3>(0, 0, 1),
         [](PoseTrackerKalman& f) {
             f.predict(1.0f);
             f.predict(1.0f);
         },
         [](const Snapshot& b, const Snapshot& a) {
             EXPECT_EQ(a.state, b.state);
             EXPECT_EQ(a.lastTime, b.lastTime);
             EXPECT_EQ(a.variance0, b.variance0);
         }},
        {"a prediction 0.1 s on turns the state by the initial rate but publishes nothing", Vector<3>(0, 0, 1),
         [](PoseTrackerKalman& f) { f.predict(1.1f); },
         [](const Snapshot& b, const Snapshot& a) {
             const SE3<float> expected =
                 SE3<float>::exp(numerics::Vector<6, float>(0, 0, 0, 0, 0, -0.1f)) * b.published;
             EXPECT_LT(maxAbsDifference(a.state, expected), 2e-5f);
             EXPECT_EQ(a.published, b.published);
             EXPECT_FLOAT_EQ(a.lastTime, 1.1f);
             EXPECT_GT(a.variance0, b.variance0);
         }},
        {"a gap of 0.2 s restarts at the published pose with no velocity", Vector<3>(0, 0, 1),
         [](PoseTrackerKalman& f) {
             f.predict(1.05f);
             f.predict(1.25f);
         },
         [](const Snapshot& b, const Snapshot& a) {
             EXPECT_EQ(a.state, b.published);
             EXPECT_EQ(maxAbsDifference(a.velocity, Vector<6>()), 0.0f);
             EXPECT_FLOAT_EQ(a.variance0, 3e-5f);
             EXPECT_FLOAT_EQ(a.lastTime, 1.25f);
         }},
        {"a gyro rate equal to minus the velocity only shrinks the covariance", Vector<3>(0.3f, -0.2f, 0.5f),
         [](PoseTrackerKalman& f) { f.addGyroMeasurement(Vector<3>(0.3f, -0.2f, 0.5f)); },
         [](const Snapshot& b, const Snapshot& a) {
             EXPECT_EQ(a.state, b.state);
             EXPECT_EQ(a.velocity, b.velocity);
             EXPECT_LT(a.variance9, b.variance9);
         }},
        {"setPose and the accelerometer have no effect", Vector<3>(0, 0, 1),
         [](PoseTrackerKalman& f) {
             f.setPose(SE3<float>());
             f.addAccelerometerMeasurement(Vector<3>(0, 9.8f, 0));
         },
         [](const Snapshot& b, const Snapshot& a) {
             EXPECT_EQ(a.published, b.published);
             EXPECT_EQ(a.state, b.state);
             EXPECT_EQ(a.variance0, b.variance0);
         }},
        {"intensities without corners or on a tiny image change nothing", Vector<3>(0, 0, 1),
         [](PoseTrackerKalman& f) {
             std::vector<uint8_t> pixels(64 * 64, 100);
             const imageprocessing::ViewF<8> big({20, 15}, 20, pixels.data());
             const imageprocessing::ViewF<8> tiny({2, 15}, 2, pixels.data());
             const Vector<3> corners[4];
             f.updateFromPointMeasurements(big, big, f.getPose(), kLevelCamera, nullptr);
             f.updateFromPointMeasurements(tiny, tiny, f.getPose(), kLevelCamera, corners);
         },
         [](const Snapshot& b, const Snapshot& a) {
             EXPECT_EQ(a.published, b.published);
             EXPECT_EQ(a.state, b.state);
             EXPECT_EQ(a.variance0, b.variance0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoseTrackerKalman filter(0.1f, 100.0f);
        filter.initialise(startPose(), 1.0f, {}, kLevelCamera, c.rotationRate);
        const Snapshot before = snapshotOf(filter);
        c.act(filter);
        c.expect(before, snapshotOf(filter));
    }
}

TEST(PoseTrackerKalman, CorrespondencesPullThePoseToTheObservedOne) {
    const SE3<float> truth = startPose();
    const SE3<float> off = SE3<float>::exp(numerics::Vector<6, float>(0.004f, 0.003f, 0.002f, 0.01f, 0, 0.01f)) * truth;
    PoseTrackerKalman filter(0.1f, 100.0f);
    filter.initialise(off, 0.0f, {}, kLevelCamera, Vector<3>());
    const float before = maxAbsDifference(filter.getPose(), truth);
    for (int frame = 1; frame <= 10; ++frame) {
        filter.predict(frame / 30.0f);
        filter.updateFromMatches(exactCorrespondences(truth), kLevelCamera);
    }
    EXPECT_LT(maxAbsDifference(filter.getPose(), truth), before / 5);
    // The published distribution describes the published pose.
    const PoseDistribution* distribution = filter.getPoseDistribution();
    ASSERT_NE(distribution, nullptr);
    EXPECT_LT(maxAbsDifference(distribution->mean, SE3<float>::ln(filter.getPose())), 1e-6f);
    expectKalmanInformationInverts(*distribution);
}

// Between corrections the published distribution stays that of the last
// correction; the predicted one describes where the motion has carried the
// state since, and is wider by the uncertainty that motion adds.
TEST(PoseTrackerKalman, ThePredictedDistributionFollowsTheMotion) {
    PoseTrackerKalman filter(0.1f, 100.0f);
    filter.initialise(startPose(), 0.0f, {}, kLevelCamera, Vector<3>());
    // Three frames of a steady turn about the camera's vertical axis give
    // the filter its rate.
    for (int frame = 1; frame <= 3; ++frame) {
        filter.predict(frame / 30.0f);
        const SE3<float> turned =
            SE3<float>::exp(numerics::Vector<6, float>(0, 0, 0, 0, 0.03f * float(frame), 0)) * startPose();
        filter.updateFromMatches(exactCorrespondences(turned), kLevelCamera);
    }
    const PoseDistribution published = *filter.getPoseDistribution();
    filter.predict(4 / 30.0f);
    const PoseDistribution* predicted = filter.predictedPoseDistribution();
    ASSERT_NE(predicted, nullptr);
    EXPECT_LT(maxAbsDifference(predicted->mean, SE3<float>::ln(filter.statePose())), 1e-6f);
    EXPECT_GT(maxAbsDifference(predicted->mean, published.mean), 0.01f) << "the state has moved on";
    EXPECT_LT(maxAbsDifference(filter.getPoseDistribution()->mean, published.mean), 1e-7f);
    for (int i = 0; i < 6; ++i)
        EXPECT_GT(predicted->covariance[i][i], published.covariance[i][i]) << "axis " << i;
    expectKalmanInformationInverts(*predicted);
}

// The plane is 0.6 units wide: the tracker's filter is built for it with
// three times the noise unit of a picture 0.2 wide.
constexpr float kPlaneUnitScale = 3.0f;

// The largest distance between the plane's corners at two poses, in pixels
// of the level camera.
float planeCornersApart(const SE3<float>& a, const SE3<float>& b) {
    float largest = 0.0f;
    for (const auto& [x, y] : {std::pair(-0.3f, -0.2f), {0.3f, -0.2f}, {0.3f, 0.2f}, {-0.3f, 0.2f}}) {
        const Vector<3, float> p = a * Vector<3, float>(x, y, 0), q = b * Vector<3, float>(x, y, 0);
        largest = std::max(largest,
                           float(kLevelCamera.fx) * std::hypot(p[0] / p[2] - q[0] / q[2], p[1] / p[2] - q[1] / q[2]));
    }
    return largest;
}

// Correspondences of the plane at each frame's pose, each image point moved
// by Gaussian noise of `pixels` level pixels (a fixed draw).
std::vector<std::vector<WorldImageCorrespondence>> noisyFrames(const std::function<SE3<float>(int)>& pose, int frames,
                                                               float pixels) {
    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0.0f, pixels / float(kLevelCamera.fx));
    std::vector<std::vector<WorldImageCorrespondence>> out;
    for (int frame = 0; frame <= frames; ++frame) {
        out.push_back(exactCorrespondences(pose(frame)));
        for (WorldImageCorrespondence& c : out.back())
            c.imagePoint = numerics::Vector<2>(c.imagePoint[0] + noise(generator), c.imagePoint[1] + noise(generator));
    }
    return out;
}

// A print moved back and forth by hand before a still camera, up to 36 px a
// frame, seen on matches a pixel or two off, or on matches of a sharp
// frame's spread (0.6 px). Under the default noises the filter takes the
// slide for the camera's turn, which turns the plane as well, and lags it by
// pixels at the corners. The filter for a picture moving alone follows the
// slide: where the background shows the picture moving alone, and also where
// nothing tells it, as its predictions explain the matches better, the more
// closely the closer the matches lie. Matches too ambiguous to choose by
// leave the default filter held. The matches take a few frames to tell. A
// frame of such motion is blurred: its matches are judged with each
// prediction's spread (MotionEvidence::kBlurred).
TEST(PoseTrackerKalman, ASlideIsFollowedWhereTheBackgroundOrTheMatchesShowIt) {
    const auto slid = [](int frame) {
        SE3<float> pose = startPose();
        pose.m_translation[0] += 0.4f * std::sin(0.3f * float(frame));
        return pose;
    };
    struct Case {
        const char* name;
        float pixels;
        bool told;
        bool ambiguous;
        float worstAtMost; // or, where negative, more than its opposite
    };
    const Case cases[] = {{"told by the background", 1.5f, true, false, 2.5f},
                          {"told by the matches", 1.5f, false, false, 2.0f},
                          {"told by sharp matches", 0.6f, false, false, 1.0f},
                          {"ambiguous matches", 1.5f, false, true, -5.0f}};
    for (const Case& c : cases) {
        const auto frames = noisyFrames(slid, 30, c.pixels);
        PoseTrackerKalman filter(0.1f, 100.0f, kPlaneUnitScale, PoseTrackerKalman::ProcessNoise{20.0f, 10.0f});
        filter.setPictureMovesAlone(c.told);
        filter.initialise(startPose(), 0.0f, frames[0], kLevelCamera, Vector<3>());
        float worst = 0;
        for (int frame = 1; frame <= 30; ++frame) {
            filter.predict(frame / 30.0f);
            filter.setMotionEvidence(c.ambiguous ? MotionEvidence::kNone : MotionEvidence::kBlurred);
            filter.updateFromMatches(frames[size_t(frame)], kLevelCamera);
            if (frame >= 5)
                worst = std::max(worst, planeCornersApart(filter.getPose(), slid(frame)));
        }
        std::printf("%s: worst corner from the fifth frame %.2f px\n", c.name, worst);
        if (c.worstAtMost > 0)
            EXPECT_LT(worst, c.worstAtMost) << c.name;
        else
            EXPECT_GT(worst, -c.worstAtMost) << c.name;
    }
}

// A camera turned back and forth over a still print, fast and turning
// sharply (up to 11 level px a frame, a blurred frame's motion), seen on
// matches a pixel or two off or of a sharp frame's spread: the default
// filter's motion, which the matches keep held. The filter with a second
// motion gives the pose of one without.
TEST(PoseTrackerKalman, ATurnOfTheCameraIsNotTakenForASlide) {
    const auto turned = [](int frame) {
        return SE3<float>::exp(numerics::Vector<6, float>(0, 0, 0, 0.02f * std::sin(0.2f * float(frame)),
                                                          0.12f * std::sin(0.3f * float(frame)), 0)) *
               startPose();
    };
    for (const float pixels : {1.5f, 0.6f}) {
        const auto frames = noisyFrames(turned, 30, pixels);
        float worst[2] = {};
        for (const bool twin : {false, true}) {
            PoseTrackerKalman filter(0.1f, 100.0f, kPlaneUnitScale,
                                     twin ? std::optional(PoseTrackerKalman::ProcessNoise{20.0f, 10.0f})
                                          : std::nullopt);
            filter.setMotionEvidence(MotionEvidence::kBlurred);
            filter.initialise(turned(0), 0.0f, frames[0], kLevelCamera, Vector<3>());
            for (int frame = 1; frame <= 30; ++frame) {
                filter.predict(frame / 30.0f);
                filter.updateFromMatches(frames[size_t(frame)], kLevelCamera);
                worst[twin] = std::max(worst[twin], planeCornersApart(filter.getPose(), turned(frame)));
            }
        }
        std::printf("matches %.1f px: worst corner %.3f px with one filter, %.3f px with two\n", pixels, worst[0],
                    worst[1]);
        EXPECT_NEAR(worst[1], worst[0], 1e-3f) << pixels;
    }
}

// The level pixels of a motion back and forth at `speed` level px a frame
// across 150 px, turning over 4 frames at either end, frame by frame.
std::vector<float> backAndForth(int frames, float speed) {
    constexpr float kReach = 75.0f;
    std::vector<float> out;
    float x = 20.0f, direction = 1.0f, share = 1.0f;
    int turning = 0;
    for (int frame = 0; frame <= frames; ++frame) {
        out.push_back(x);
        if (turning == 0 && std::fabs(x) >= kReach && x * direction > 0)
            turning = 4;
        if (turning > 0) {
            share = std::cos(float(M_PI) * (4.5f - float(turning)) / 4);
            if (--turning == 0) {
                direction = -direction;
                share = 1.0f;
            }
        }
        x += direction * share * speed;
    }
    return out;
}

// Correspondences of the plane's points at each frame's pose, on the part of
// the plane right of x0 and below y0, each image point moved by Gaussian noise
// of `pixels` level pixels (a fixed draw).
std::vector<std::vector<WorldImageCorrespondence>> framesOfPart(const std::function<SE3<float>(int)>& pose, int frames,
                                                                float x0, float y0, float pixels) {
    std::mt19937 generator(7);
    std::normal_distribution<float> noise(0.0f, pixels / float(kLevelCamera.fx));
    std::vector<std::vector<WorldImageCorrespondence>> out(size_t(frames) + 1);
    for (int frame = 0; frame <= frames; ++frame)
        for (float y = y0; y <= 0.21f; y += 0.04f)
            for (float x = x0; x <= 0.31f; x += 0.04f) {
                const Vector<3, float> X(x, y, 0.0f), p = pose(frame) * X;
                const float du = pixels > 0 ? noise(generator) : 0.0f, dv = pixels > 0 ? noise(generator) : 0.0f;
                out[size_t(frame)].push_back({X, numerics::Vector<2>(p[0] / p[2] + du, p[1] / p[2] + dv)});
            }
    return out;
}

// The worst corner, from the tenth frame, of a filter following the frames.
float worstCorner(PoseTrackerKalman& filter, const std::vector<std::vector<WorldImageCorrespondence>>& frames,
                  const std::function<SE3<float>(int)>& truth) {
    filter.initialise(truth(0), 0.0f, frames[0], kLevelCamera, Vector<3>());
    float worst = 0.0f;
    for (size_t frame = 1; frame < frames.size(); ++frame) {
        filter.predict(float(frame) / 30.0f);
        filter.updateFromMatches(frames[frame], kLevelCamera);
        if (frame >= 10)
            worst = std::max(worst, planeCornersApart(filter.getPose(), truth(int(frame))));
    }
    return worst;
}

// A camera turned back and forth over a still print, and one carried back
// and forth along it (at 5 level px a frame, turning at either end), seen on
// sharp matches over the whole print or over the part of it where a picture
// has its texture (the right 60 %), exact or of a sharp frame's spread. The
// filter of each motion alone follows its own motion best, the camera's turn
// within a fraction of a pixel and its shift exactly, and leads the other by
// up to 2 px at the corners. The filter with both motions, on a sharp
// frame's evidence, comes nearer the filter of the motion followed than the
// other's (with a tenth of a pixel to spare): it takes a few frames to tell.
// Before, the matches chose the turn, whose prediction is the narrower, for
// both motions: 1.82 px at worst for the camera carried past on exact matches
// of the picture's part, 0.82 px on the whole print's.
TEST(PoseTrackerKalman, EachMotionIsFollowedAsItsOwnFilterFollowsIt) {
    const SE3<float> start = SE3<float>::exp(numerics::Vector<6, float>(0.0f, 0.0f, 1.5f, 0.2f, -0.1f, 0.2f));
    constexpr int kFrames = 45;
    const std::vector<float> offsets = backAndForth(kFrames, 5.0f);
    const std::function<SE3<float>(int)> turned = [&](int frame) {
        const float angle = offsets[size_t(frame)] / float(kLevelCamera.fx);
        return SE3<float>::exp(
                   numerics::Vector<6, float>(0, 0, 0, 0.1f * std::sin(0.1f * float(frame)) / 30, angle, 0)) *
               start;
    };
    const std::function<SE3<float>(int)> carried = [&](int frame) {
        SE3<float> pose = start;
        pose.m_translation[0] += offsets[size_t(frame)] / float(kLevelCamera.fx) * start.m_translation[2];
        pose.m_translation[1] += 0.03f * std::sin(0.1f * float(frame));
        return pose;
    };
    struct Case {
        const char* name;
        bool carriedPast;
        float x0, y0, pixels;
    };
    const Case cases[] = {{"turned, whole print, exact", false, -0.3f, -0.2f, 0.0f},
                          {"turned, part, exact", false, -0.06f, -0.04f, 0.0f},
                          {"turned, part, 0.6 px", false, -0.06f, -0.04f, 0.6f},
                          {"carried, whole print, exact", true, -0.3f, -0.2f, 0.0f},
                          {"carried, part, exact", true, -0.06f, -0.04f, 0.0f},
                          {"carried, part, 0.6 px", true, -0.06f, -0.04f, 0.6f}};
    for (const Case& c : cases) {
        const std::function<SE3<float>(int)>& truth = c.carriedPast ? carried : turned;
        const auto frames = framesOfPart(truth, kFrames, c.x0, c.y0, c.pixels);
        PoseTrackerKalman turnOnly(0.1f, 100.0f, kPlaneUnitScale), shiftOnly(20.0f, 10.0f, kPlaneUnitScale);
        PoseTrackerKalman both(0.1f, 100.0f, kPlaneUnitScale, PoseTrackerKalman::ProcessNoise{20.0f, 10.0f});
        const float turnWorst = worstCorner(turnOnly, frames, truth),
                    shiftWorst = worstCorner(shiftOnly, frames, truth);
        const float bothWorst = worstCorner(both, frames, truth);
        std::printf("%s: worst corner %.2f px with the turn alone, %.2f px with the shift alone, %.2f px with both\n",
                    c.name, turnWorst, shiftWorst, bothWorst);
        const float own = c.carriedPast ? shiftWorst : turnWorst, other = c.carriedPast ? turnWorst : shiftWorst;
        EXPECT_LE(bothWorst, (own + other) / 2 + 0.1f) << c.name;
    }
}

// The same print held still for ten frames, then moved by hand; the filter
// is told that it moves alone three frames into the slide, as the frames'
// background first shows it. The filter for a picture moving alone has
// followed it from the start of the slide alongside the default one, and
// takes over with the slide's motion already in its state.
TEST(PoseTrackerKalman, APictureToldToMoveAloneLateIsFollowedFromTheFrameItIsTold) {
    const auto slid = [](int frame) {
        SE3<float> pose = startPose();
        if (frame > 10)
            pose.m_translation[0] += 0.25f * std::sin(0.3f * float(frame - 10));
        return pose;
    };
    PoseTrackerKalman filter(0.1f, 100.0f, 1.0f, PoseTrackerKalman::ProcessNoise{20.0f, 10.0f});
    filter.initialise(startPose(), 0.0f, exactCorrespondences(startPose()), kLevelCamera, Vector<3>());
    float worst = 0.0f;
    for (int frame = 1; frame <= 30; ++frame) {
        filter.predict(frame / 30.0f);
        filter.updateFromMatches(exactCorrespondences(slid(frame)), kLevelCamera);
        if (frame == 13)
            filter.setPictureMovesAlone(true);
        if (frame >= 13)
            worst = std::max(worst, planeCornersApart(filter.getPose(), slid(frame)));
    }
    std::printf("worst corner from the frame it is told: %.2f px\n", worst);
    EXPECT_LT(worst, 2.5f);
}

TEST(PoseTrackerKalman, IntensitiesAgainstTheReferencePullTowardsIt) {
    // A smooth pattern on the model plane, seen by the 20 x 15 coarse camera.
    const Camera coarse{18.75, 18.75, 9.5, 7.0};
    const SE3<float> truth(numerics::SO3<float>(), Vector<3, float>(0, 0, 2.0f));
    const Vector<3> corners[4] = {Vector<3>(-1.2f, -0.9f, 0), Vector<3>(1.2f, -0.9f, 0), Vector<3>(1.2f, 0.9f, 0),
                                  Vector<3>(-1.2f, 0.9f, 0)};
    auto render = [&](const SE3<float>& pose) {
        std::vector<uint8_t> pixels(20 * 15);
        const SE3<float> inverse = pose.inverse();
        for (int v = 0; v < 15; ++v)
            for (int u = 0; u < 20; ++u) {
                // The ray hits the plane z = 0 of the model.
                const Vector<3, float> ray(float((u - coarse.cx) / coarse.fx), float((v - coarse.cy) / coarse.fy), 1);
                const Vector<3, float> o = inverse.m_translation;
                const Vector<3, float> d = inverse.m_rotation.m_matrix * ray;
                const float s = -o[2] / d[2];
                const float X = o[0] + s * d[0], Y = o[1] + s * d[1];
                pixels[size_t(v) * 20 + u] = uint8_t(128 + 90 * std::sin(2.5f * X) * std::cos(3.0f * Y));
            }
        return pixels;
    };
    const std::vector<uint8_t> reference = render(truth);
    const imageprocessing::ViewF<8> referenceView({20, 15}, 20, reference.data());
    PoseTrackerKalman filter(0.1f, 100.0f);
    const SE3<float> off = SE3<float>::exp(numerics::Vector<6, float>(0.05f, -0.03f, 0, 0, 0, 0)) * truth;
    filter.initialise(off, 0.0f, {}, kLevelCamera, Vector<3>());
    const float before = maxAbsDifference(filter.getPose().m_translation, truth.m_translation);
    for (int i = 0; i < 4; ++i)
        filter.updateFromPointMeasurements(referenceView, referenceView, truth, coarse, corners);
    // The image shows the model at the true pose; the filter moves towards it.
    EXPECT_LT(maxAbsDifference(filter.getPose().m_translation, truth.m_translation), before);
}

TEST(PoseTrackerKalman, BoundsAndGradientsOfTheBilinearImage) {
    std::vector<uint8_t> pixels(8 * 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            pixels[size_t(y) * 8 + x] = uint8_t(10 * x + 3 * y);
    const imageprocessing::ViewF<8> view({8, 6}, 8, pixels.data());
    EXPECT_TRUE(checkCoordBounds(view, numerics::Vector<2>(0.1f, 0.1f)));
    EXPECT_FALSE(checkCoordBounds(view, numerics::Vector<2>(0.05f, 2.0f)));
    EXPECT_FALSE(checkCoordBounds(view, numerics::Vector<2>(6.95f, 2.0f)));
    EXPECT_FALSE(checkCoordBounds(view, numerics::Vector<2>(NAN, 2.0f)));
    const numerics::Vector<2> g = getImageJacobian(view, numerics::Vector<2>(3.3f, 2.6f));
    EXPECT_NEAR(g[0], 10.0f, 1e-3f);
    EXPECT_NEAR(g[1], 3.0f, 1e-3f);
}

TEST(PoseTrackerKalmanDeathTest, PoseBeforeInitialiseIsAProgrammingError) {
    PoseTrackerKalman filter(0.1f, 100.0f);
    EXPECT_DEATH(filter.getPose(), "m_isInitialized");
    EXPECT_DEATH(filter.getPoseDistribution(), "m_isInitialized");
}

TEST(PoseTrackerKalman, DestroyedThroughTheInterface) {
    std::unique_ptr<PoseRefiner<SE3<float>>> refiner = std::make_unique<PoseTrackerKalman>(0.1f, 100.0f);
    refiner.reset(); // the filter state goes with it (checked under ASan)
}

} // namespace
} // namespace orvanta::vision::tracking
