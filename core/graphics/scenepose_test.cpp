/*
 * Checks pose and morph results against values worked out by hand, plus one comparison with a slow
 * scalar blend. Small transform stacks and a four-node hierarchy exercise the matrix path, with a
 * probe point pushed through each result. The morph test builds interleaved target data, blends
 * it, and tests gathering separately on its own source array.
 */
#include "core/graphics/scenepose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace orvanta::graphics::render {
namespace {

// Treats the point as having a fourth coordinate of 1, so column 3 acts as the translation.
Vector3 apply(const Matrix4& m, float x, float y, float z) {
    Vector3 p;
    for (int r = 0; r < 3; ++r)
        p[r] = m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3];
    return p;
}

void expectPoint(const Vector3& p, float x, float y, float z) {
    EXPECT_NEAR(p[0], x, 1e-5f);
    EXPECT_NEAR(p[1], y, 1e-5f);
    EXPECT_NEAR(p[2], z, 1e-5f);
}

TEST(ScenePose, LocalMatrixComposesStepsInOrder) {
    TransformStack translateThenRotate;
    translateThenRotate.translations = {Vector3(1.0f, 0.0f, 0.0f)};
    translateThenRotate.rotations = {AxisAngle{Vector3(0.0f, 0.0f, 1.0f), 90.0f}};
    translateThenRotate.steps = {kTranslationStep, kRotationStep};
    // The rotation acts first, taking (1, 0, 0) to (0, 1, 0), and the translation then gives (1,
    // 1, 0). The opposite order would end at (0, 2, 0).
    expectPoint(apply(computeLocalMatrix(translateThenRotate), 1, 0, 0), 1, 1, 0);

    TransformStack scaleThenTranslate;
    scaleThenTranslate.scales = {Vector3(2.0f, 2.0f, 2.0f)};
    scaleThenTranslate.translations = {Vector3(1.0f, 0.0f, 0.0f)};
    scaleThenTranslate.steps = {kScaleStep, kTranslationStep};
    // The origin moves to (1, 0, 0) and is then doubled. The opposite order would leave it at (1,
    // 0, 0).
    expectPoint(apply(computeLocalMatrix(scaleThenTranslate), 0, 0, 0), 2, 0, 0);

    TransformStack longAxis; // a longer axis scales the angle: 45 degrees about (0, 0, 2) is a quarter turn
    longAxis.rotations = {AxisAngle{Vector3(0.0f, 0.0f, 2.0f), 45.0f}};
    longAxis.steps = {kRotationStep};
    expectPoint(apply(computeLocalMatrix(longAxis), 1, 0, 0), 0, 1, 0);

    // Steps 3, 2, 2: translation 0, then rotations 0 and 1; unknown kinds are skipped.
    TransformStack mixed;
    mixed.translations = {Vector3(0.0f, 0.0f, 5.0f)};
    mixed.rotations = {AxisAngle{Vector3(0.0f, 0.0f, 1.0f), 30.0f}, AxisAngle{Vector3(0.0f, 0.0f, 1.0f), 60.0f}};
    mixed.steps = {kTranslationStep, kRotationStep, 9, kRotationStep};
    // 30 and 60 degrees add up to a quarter turn only if the second rotation step reads the second
    // entry and kind 9 disturbs neither position.
    expectPoint(apply(computeLocalMatrix(mixed), 1, 0, 0), 0, 1, 5);
}

TEST(ScenePose, PoseWalksTheHierarchy) {
    Skeleton skeleton;
    skeleton.nodes.resize(4);
    skeleton.globalMatrix[1][3] = 10.0f; // the whole model 10 up
    skeleton.nodes[0].opacity = 0.5f;
    skeleton.nodes[0].firstChild = 1;
    skeleton.nodes[0].nextSibling = 3; // a second top-level node
    skeleton.nodes[1].opacity = 0.5f;
    skeleton.nodes[1].transforms.translations = {Vector3(1.0f, 0.0f, 0.0f)};
    skeleton.nodes[1].transforms.steps = {kTranslationStep};
    skeleton.nodes[1].nextSibling = 2;
    // Has no steps, so its local matrix is the identity and it shows whether its sibling's
    // translation leaks into it.
    skeleton.nodes[2].opacity = 0.8f;
    skeleton.nodes[3].opacity = 0.3f;
    skeleton.nodes[3].transforms.translations = {Vector3(0.0f, 0.0f, 2.0f)};
    skeleton.nodes[3].transforms.steps = {kTranslationStep};
    skeleton.rootNode = 0;

    std::vector<Matrix4> world;
    std::vector<float> opacity;
    computePose(world, opacity, skeleton);
    ASSERT_EQ(world.size(), 4u);
    EXPECT_FLOAT_EQ(opacity[0], 0.5f);
    // 0.5 from the parent times its own 0.5; node 2 likewise gets 0.5 x 0.8 = 0.4.
    EXPECT_FLOAT_EQ(opacity[1], 0.25f);
    EXPECT_FLOAT_EQ(opacity[2], 0.4f);
    // Keeps its own opacity, since it is a sibling of node 0 and not its child.
    EXPECT_FLOAT_EQ(opacity[3], 0.3f);
    expectPoint(apply(world[1], 0, 0, 0), 1, 10, 0);
    expectPoint(apply(world[2], 0, 0, 0), 0, 10, 0);
    // The global 10 still applies to the second top-level node, next to its own translation of 2.
    expectPoint(apply(world[3], 0, 0, 0), 0, 10, 2);

    // Without a root the lists are sized and left alone.
    skeleton.rootNode = -1;
    // Resizing from one entry to four keeps the existing 7, which would change if the walk wrote
    // to node 0.
    std::vector<float> untouched = {7.0f};
    std::vector<Matrix4> worldUntouched;
    computePose(worldUntouched, untouched, skeleton);
    EXPECT_EQ(untouched.size(), 4u);
    EXPECT_EQ(untouched[0], 7.0f);
}

TEST(ScenePose, MorphBlendAndGather) {
    // Twelve targets: weights (any, 0.25, 0.25, 0 ...) give 0.5 x base +
    // 0.25 x target 1 + 0.25 x target 2.
    constexpr size_t kTargets = 12, kFloats = 8;
    std::vector<float> target(kTargets * kFloats);
    // Maps target k, float i to its interleaved place for a single group of twelve. Target 2,
    // float 5 is in run 1, at (1 x 12 + 2) x 4 + 1 = 57.
    auto at = [&](size_t k, size_t i) -> float& { return target[((i / 4) * kTargets + k) * 4 + i % 4]; };
    for (size_t k = 0; k < kTargets; ++k)
        for (size_t i = 0; i < kFloats; ++i)
            at(k, i) = float(k * 100 + i);
    std::vector<float> weights(kTargets, 0.0f);
    // Must have no effect, because the blend replaces it with 1 - 0.25 - 0.25 = 0.5.
    weights[0] = 123.0f;
    weights[1] = 0.25f;
    weights[2] = 0.25f;
    std::vector<float> blended;
    blendMorphTargets(blended, weights, target);
    ASSERT_EQ(blended.size(), kFloats);
    EXPECT_FLOAT_EQ(weights[0], 0.5f);
    // For float 0 the targets hold 0, 100 and 200, so the blend is 0 + 25 + 50 = 75.
    for (size_t i = 0; i < kFloats; ++i)
        EXPECT_FLOAT_EQ(blended[i], 0.5f * at(0, i) + 0.25f * at(1, i) + 0.25f * at(2, i));

    // Against a plain blend over two groups of twelve and random data.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    constexpr size_t kMany = 24, kRuns = 50;
    std::vector<float> data(kMany * kRuns * 4), w(kMany), result;
    for (float& f : data)
        f = value(random);
    for (float& f : w)
        f = value(random) * 0.1f;
    blendMorphTargets(result, w, data);
    // Runs after the blend on purpose: `w[0]` now holds the derived base weight, which the plain
    // sum needs too.
    for (size_t i = 0; i < kRuns * 4; ++i) {
        double plain = 0.0;
        for (size_t k = 0; k < kMany; ++k) {
            const size_t group = k / 12, inGroup = k % 12;
            // A whole group's runs precede the next group. Target 13, float 5 is at ((1 x 50 + 1)
            // x 12 + 1) x 4 + 1 = 2453.
            plain += double(w[k]) * data[((group * kRuns + i / 4) * 12 + inGroup) * 4 + i % 4];
        }
        // The tolerance is absolute up to a magnitude of 1 and relative above it, allowing for
        // single-precision sums.
        EXPECT_NEAR(result[i], plain, 1e-6 * std::max(1.0, std::fabs(plain))) << i;
    }

    // Gather (2, 0, 1) with 12-byte vertices.
    MorphGeometry geometry;
    geometry.dynamicStride = 12;
    // Entry 2 starts at byte 24 of the source, which is float 6, so 20, 21, 22 come out first.
    geometry.extraValues = {2, 0, 1};
    geometry.dynamicData.resize(36);
    std::vector<float> source = {0, 1, 2, 10, 11, 12, 20, 21, 22};
    gatherMorphedVertices(geometry, source);
    const float* out = reinterpret_cast<const float*>(geometry.dynamicData.data());
    EXPECT_EQ(std::vector<float>(out, out + 9), (std::vector<float>{20, 21, 22, 0, 1, 2, 10, 11, 12}));
}

} // namespace
} // namespace orvanta::graphics::render
