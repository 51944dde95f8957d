/*
 * Checks segments, splines and the animation player with small hand-built channels whose results
 * can be worked out on paper. The first test calls segments and splines directly. The second sends
 * one rotation channel through a whole player by way of playAt(), covering wrapping, holding and
 * offsets. The third mixes channels of different targets and value types in two clips, so that a
 * spline taken out of order can show up as a wrong value.
 */
#include "core/graphics/animationsplines.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvanta::graphics::render {
namespace {

// All keys get the same interpolation: zero steps, non-zero blends. Step and entry 0 match the
// single step of rotationSkeleton(); a caller with another target overrides the fields it needs.
AnimationChannel floatChannel(std::vector<float> times, std::vector<float> values, uint32_t linear) {
    AnimationChannel channel;
    channel.node = 0;
    channel.step = 0;
    channel.stepEntry = 0;
    channel.kind = kTransformStepChannel;
    channel.times = std::move(times);
    channel.floatValues = std::move(values);
    channel.interpolations.assign(channel.times.size(), linear);
    return channel;
}

// A skeleton of one node whose single rotation step the channel drives.
Skeleton rotationSkeleton() {
    Skeleton skeleton;
    SkeletonNode node;
    node.transforms.rotations = {AxisAngle{Vector3(0.0f, 0.0f, 1.0f), 0.0f}};
    node.transforms.steps = {kRotationStep};
    skeleton.nodes = {node};
    skeleton.rootNode = 0;
    return skeleton;
}

// The clips are a local that outlives the player, which holds a reference to them. The angle
// starts at 0 and no test case expects 0, so a player that wrote nothing would fail.
float playAt(const AnimationChannel& channel, bool looping, float time) {
    std::vector<AnimationClip> clips(1);
    clips[0].channels = {channel};
    AnimationPlayer player(clips, looping);
    Skeleton skeleton = rotationSkeleton();
    VisualScene scene;
    player.update(skeleton, scene, time);
    return skeleton.nodes[0].transforms.rotations[0].angle;
}

TEST(AnimationSplines, SegmentsAndSplines) {
    Spline<float> linear;
    linear.append(std::make_unique<LinearInterpolationSegment<float>>(0.0f, 2.0f, 10.0f, 30.0f));
    EXPECT_FLOAT_EQ(linear.evaluate(0.5f), 15.0f);
    EXPECT_FLOAT_EQ(linear.evaluate(2.0f), 30.0f); // the end-time rule
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW sees just the type, so the inner handler checks the message and
                // throws on.
                linear.evaluate(2.5f);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "not in spline range");
                throw;
            }
        },
        std::runtime_error);

    Spline<float> step;
    step.append(std::make_unique<StepInterpolationSegment<float>>(0.0f, 10.0f, 2.0f));
    for (float t : {0.0f, 0.7f, 1.999f, 2.0f})
        EXPECT_EQ(step.evaluate(t), 10.0f) << t;

    // Equal and reversed key times are refused for a blend, which divides by the length; a step
    // has no division and may have length zero.
    EXPECT_THROW(LinearInterpolationSegment<float>(1.0f, 1.0f, 0.0f, 1.0f), std::runtime_error);
    EXPECT_THROW(LinearInterpolationSegment<float>(1.0f, 0.5f, 0.0f, 1.0f), std::runtime_error);
    EXPECT_NO_THROW(StepInterpolationSegment<float>(1.0f, 0.0f, 1.0f));

    // Matrices blend element by element: halfway to a quarter turn is the
    // average, not an eighth of a turn.
    Matrix4 quarter = Matrix4::identity();
    // A quarter turn about z. Midway between it and identity the diagonal is 0.5, where a real
    // eighth of a turn would have about 0.707.
    quarter[0][0] = 0.0f;
    quarter[0][1] = -1.0f;
    quarter[1][0] = 1.0f;
    quarter[1][1] = 0.0f;
    LinearInterpolationSegment<Matrix4> matrix(0.0f, 1.0f, Matrix4::identity(), quarter);
    const Matrix4 half = matrix.evaluate(0.5f);
    EXPECT_FLOAT_EQ(half[0][0], 0.5f);
    EXPECT_FLOAT_EQ(half[0][1], -0.5f);
    EXPECT_FLOAT_EQ(half[1][0], 0.5f);
    EXPECT_FLOAT_EQ(half[2][2], 1.0f);
}

TEST(AnimationSplines, ChannelTime) {
    // Between the keys at 0 and 2 the angle grows by 10 a second. Looping at time 3 wraps to 1,
    // giving 20; time -0.5 wraps to 1.5, giving 25.
    const AnimationChannel keys = floatChannel({0.0f, 2.0f}, {10.0f, 30.0f}, 1);
    const AnimationChannel late = floatChannel({1.0f, 3.0f}, {10.0f, 30.0f}, 1);
    const AnimationChannel single = floatChannel({0.5f}, {42.0f}, 1);
    const struct {
        const char* what;
        const AnimationChannel& channel;
        bool looping;
        float time;
        float angle;
    } cases[] = {
        {"inside", keys, false, 0.5f, 15.0f},
        {"past the end, not looping, holds the last key", keys, false, 3.0f, 30.0f},
        {"at the end, not looping, holds the last key", keys, false, 2.0f, 30.0f},
        {"past the end, looping, wraps", keys, true, 3.0f, 20.0f},
        {"at the end, looping, wraps to the first key", keys, true, 2.0f, 10.0f},
        {"negative times wrap backwards", keys, false, -0.5f, 25.0f},
        {"a channel starting at 1 is offset", late, false, 0.5f, 15.0f},
        {"a single key holds", single, false, 3.0f, 42.0f},
        {"a single key holds when looping", single, true, 3.0f, 42.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(playAt(c.channel, c.looping, c.time), c.angle) << c.what;

    // Rounding of the wrap is clamped into the keys' range rather than
    // failing the update.
    EXPECT_NO_THROW(playAt(keys, true, 1e7f + 0.3f));
}

// Rotation steps are left to the ChannelTime test; the other targets are written here in a single
// update.
TEST(AnimationSplines, PlayerWritesEveryTargetKind) {
    Skeleton skeleton;
    SkeletonNode node;
    node.transforms.matrices = {Matrix4::identity()};
    node.transforms.translations = {Vector3(0.0f, 0.0f, 0.0f)};
    node.transforms.scales = {Vector3(1.0f, 1.0f, 1.0f)};
    node.transforms.steps = {kMatrixStep, kTranslationStep, kScaleStep};
    skeleton.nodes = {node};
    skeleton.rootNode = 0;
    VisualScene scene;
    scene.elements.resize(1);
    scene.elements[0].controller = std::make_shared<Controller>();
    scene.elements[0].controller->morph = std::make_shared<MorphController>();
    scene.elements[0].controller->morph->weights.assign(12, 0.0f);

    std::vector<AnimationClip> clips(2);
    AnimationChannel matrix = floatChannel({0.0f, 1.0f}, {}, 1);
    Matrix4 target = Matrix4::identity();
    target[0][3] = 4.0f;
    matrix.matrixValues = {Matrix4::identity(), target};
    AnimationChannel translation = floatChannel({0.0f, 2.0f}, {}, 1);
    translation.step = 1;
    translation.vectorValues = {Vector3(0.0f, 0.0f, 0.0f), Vector3(2.0f, 4.0f, 6.0f)};
    AnimationChannel scaleY = floatChannel({0.0f, 5.0f}, {1.0f, 6.0f}, 1);
    scaleY.step = 2;
    scaleY.component = 1;
    AnimationChannel opacity = floatChannel({0.0f, 1.0f}, {1.0f, 0.0f}, 1);
    opacity.kind = kNodeOpacityChannel;
    AnimationChannel weight = floatChannel({0.0f, 1.0f}, {0.0f, 1.0f}, 1);
    weight.kind = kMorphWeightChannel;
    // A morph channel counts as driving something although its node is -1.
    weight.node = -1;
    weight.morphElement = 0;
    weight.morphWeight = 3;
    AnimationChannel nothing = floatChannel({0.0f, 1.0f}, {1.0f, 2.0f}, 1);
    nothing.node = -1; // drives nothing and builds nothing
    clips[0].channels = {matrix, translation, nothing};
    clips[1].channels = {scaleY, opacity, weight};

    AnimationPlayer player(clips, false);
    // The scale channel is the longest, with keys from 0 to 5.
    EXPECT_DOUBLE_EQ(player.getDuration(), 5.0);
    player.update(skeleton, scene, 0.5f);
    const TransformStack& stack = skeleton.nodes[0].transforms;
    // At time 0.5 the matrix channel is half way, 4 * 0.5 = 2. The translation is a quarter
    // through, 4 * 0.25 = 1, and the scale a tenth, 1 + 5 * 0.1 = 1.5, in y alone.
    EXPECT_FLOAT_EQ(stack.matrices[0][0][3], 2.0f);
    EXPECT_FLOAT_EQ(stack.translations[0][1], 1.0f);
    EXPECT_FLOAT_EQ(stack.scales[0][1], 1.5f);
    EXPECT_FLOAT_EQ(stack.scales[0][0], 1.0f);
    EXPECT_FLOAT_EQ(skeleton.nodes[0].opacity, 0.5f);
    EXPECT_FLOAT_EQ(scene.elements[0].controller->morph->weights[3], 0.5f);

    std::vector<AnimationClip> none;
    EXPECT_EQ(AnimationPlayer(none, true).getDuration(), 0.0);
}

} // namespace
} // namespace orvanta::graphics::render
