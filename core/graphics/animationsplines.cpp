/*
 * Turns key-frame channels into splines and plays them back. The AnimationPlayer constructor walks
 * the clips once and queues a spline, by value type, for each channel that has values and drives a
 * target. update() walks the same clips in the same order, maps the elapsed time onto the
 * channel's keys and takes the next spline from the matching queue. Order is the one link between
 * a channel and its spline, so the two walks have to stay in step. A spline also remembers its
 * last segment, so evaluating changes it.
 */
#include "core/graphics/animationsplines.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "vision/numerics/matrixblockhelpers.h"

namespace orvanta::graphics::render {

namespace {

// The weights are the distances to the opposite ends. For times 0 to 2, values 10 to 30 and time
// 0.5 this is 0.5 * (10 * 1.5 + 30 * 0.5) = 15.
float blend(float inverseLength, float start, float end, float toEnd, float fromStart) {
    return inverseLength * (start * toEnd + end * fromStart);
}

Vector3 blend(float inverseLength, const Vector3& start, const Vector3& end, float toEnd, float fromStart) {
    Vector3 v;
    for (int i = 0; i < 3; ++i)
        v[i] = blend(inverseLength, start[i], end[i], toEnd, fromStart);
    return v;
}

// Element by element, with no split into rotation and translation.
Matrix4 blend(float inverseLength, const Matrix4& start, const Matrix4& end, float toEnd, float fromStart) {
    Matrix4 a, b, sum;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            a[r][c] = toEnd * start[r][c];
            b[r][c] = fromStart * end[r][c];
        }
    numerics::addMatrices(a.data(), b.data(), sum.data(), 4, 4, 4, 4, 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            sum[r][c] *= inverseLength;
    return sum;
}

// The left key's interpolation picks the kind of segment: zero holds the left value, anything else
// blends to the next one. The last key's entry is therefore not read.
template <typename T>
std::unique_ptr<ISplineSegment<T>> makeSegment(const AnimationChannel& channel, size_t i,
                                               const std::vector<T>& values) {
    const float start = channel.times[i], end = channel.times[i + 1];
    if (channel.interpolations[i] != 0)
        return std::make_unique<LinearInterpolationSegment<T>>(start, end, values[i], values[i + 1]);
    return std::make_unique<StepInterpolationSegment<T>>(start, values[i], end);
}

template <typename T>
std::unique_ptr<Spline<T>> makeSpline(const AnimationChannel& channel, const std::vector<T>& values) {
    auto spline = std::make_unique<Spline<T>>();
    // The shortest of the three lists decides, so no index runs past any of them. With no keys the
    // spline stays empty, and evaluating it throws.
    const size_t keys = std::min({channel.interpolations.size(), channel.times.size(), values.size()});
    if (keys == 1) {
        // A single key holds its value: a step that ends where it starts is
        // served by the end-time rule.
        spline->append(std::make_unique<StepInterpolationSegment<T>>(channel.times[0], values[0], channel.times[0]));
    }
    for (size_t i = 0; i + 1 < keys; ++i)
        spline->append(makeSegment(channel, i, values));
    return spline;
}

bool drivesSomething(const AnimationChannel& channel) {
    return channel.node >= 0 || channel.kind == kMorphWeightChannel;
}

MorphController* animatedMorphOf(SceneElement& element) {
    if (!element.skins.empty())
        return element.skins.front()->morph.get();
    return element.controller ? element.controller->morph.get() : nullptr;
}

} // namespace

template <typename T>
LinearInterpolationSegment<T>::LinearInterpolationSegment(float startTime, float endTime, const T& startValue,
                                                          const T& endValue)
    : m_startTime(startTime), m_startValue(startValue), m_endTime(endTime), m_endValue(endValue),
      m_inverseLength(1.0f / (endTime - startTime)) {
    // The negated comparison also refuses NaN times. The inverse length has been computed by then,
    // but the throw discards the object.
    if (!(endTime - startTime >= FLT_EPSILON))
        throw std::runtime_error("Need to have longer spline segments");
}

template <typename T> T LinearInterpolationSegment<T>::evaluate(float time) const {
    return blend(m_inverseLength, m_startValue, m_endValue, m_endTime - time, time - m_startTime);
}

// During steady playback the search from the last hit succeeds at once or one step on, and the
// modulo lets it wrap for a time that went back. Ranges are half open, so a key time belongs to
// the segment that starts there.
template <typename T> T Spline<T>::evaluate(float time) {
    const size_t n = m_segments.size();
    for (size_t i = 0; i < n; ++i) {
        const size_t k = (m_lastHit + i) % n;
        if (m_segments[k]->inRange(time)) {
            m_lastHit = static_cast<unsigned>(k);
            return m_segments[k]->evaluate(time);
        }
    }
    // The final end time lies in no half-open range and needs this rule; single-key splines are
    // served here too. The next search starts at the first segment, where a loop continues.
    if (n > 0 && time == m_segments.back()->getEndTime()) {
        m_lastHit = 0;
        return m_segments.back()->evaluate(time);
    }
    throw std::runtime_error("not in spline range");
}

// Neighbouring segments share a key, so the sum is last key minus first: keys at 1 and 3 give 2,
// not 3.
template <typename T> double Spline<T>::getLength() const {
    double length = 0.0;
    for (const auto& segment : m_segments)
        length += double(segment->getLength());
    return length;
}

// The template members are defined in this file, so a further value type needs its own
// instantiation here; without it, linking fails.
template class LinearInterpolationSegment<float>;
template class LinearInterpolationSegment<Vector3>;
template class LinearInterpolationSegment<Matrix4>;
template class Spline<float>;
template class Spline<Vector3>;
template class Spline<Matrix4>;

AnimationPlayer::AnimationPlayer(const std::vector<AnimationClip>& clips, bool looping)
    : m_clips(clips), m_looping(looping) {
    for (const AnimationClip& clip : clips)
        for (const AnimationChannel& channel : clip.channels) {
            if (!drivesSomething(channel))
                continue;
            // The first non-empty value list counts, and update() has to take from that same queue
            // for the channel's target.
            if (!channel.matrixValues.empty())
                m_matrixSplines.push_back(makeSpline(channel, channel.matrixValues));
            else if (!channel.vectorValues.empty())
                m_vectorSplines.push_back(makeSpline(channel, channel.vectorValues));
            else if (!channel.floatValues.empty())
                m_floatSplines.push_back(makeSpline(channel, channel.floatValues));
        }
}

// The time counts from the animation's start, so the first key's time is added: keys at 1 and 3
// with time 0.5 give 1.5.
float AnimationPlayer::channelTime(const AnimationChannel& channel, float time) const {
    const float first = channel.times.front(), last = channel.times.back();
    const float duration = last - first;
    // A single key, or keys at one time, hold the first key.
    if (!(duration > 0.0f))
        return first;
    // Past the end without looping the channel holds its last key (the end
    // itself included, where wrapping would jump back to the first).
    if (!m_looping && time >= duration)
        return last;
    // Floor rather than truncation makes negative times wrap backwards. For keys at 0 and 2, time
    // 3 is one turn and gives 1, while -0.5 is -1 turns and gives 1.5.
    const float turns = std::floor(time / duration);
    const float wrapped = (first + time) - duration * turns;
    // Rounding of the wrap must not leave the keys' range.
    return std::clamp(wrapped, first, last);
}

void AnimationPlayer::update(Skeleton& skeleton, VisualScene& visualScene, float time) {
    size_t nextFloat = 0, nextVector = 0, nextMatrix = 0;
    for (const AnimationClip& clip : m_clips)
        for (const AnimationChannel& channel : clip.channels) {
            if (channel.times.empty() || !drivesSomething(channel))
                continue;
            const float t = channelTime(channel, time);
            if (channel.kind == kMorphWeightChannel) {
                MorphController* morph = animatedMorphOf(visualScene.elements[size_t(channel.morphElement)]);
                morph->weights[size_t(channel.morphWeight)] = m_floatSplines[nextFloat++]->evaluate(t);
                continue;
            }
            SkeletonNode& node = skeleton.nodes[size_t(channel.node)];
            if (channel.kind == kNodeOpacityChannel) {
                node.opacity = m_floatSplines[nextFloat++]->evaluate(t);
                continue;
            }
            if (channel.kind != kTransformStepChannel)
                continue;
            TransformStack& stack = node.transforms;
            const size_t entry = size_t(channel.stepEntry);
            switch (stack.steps[size_t(channel.step)]) {
            case kMatrixStep:
                stack.matrices[entry] = m_matrixSplines[nextMatrix++]->evaluate(t);
                break;
            case kRotationStep:
                // Only the angle is animated; the axis stays as stored.
                stack.rotations[entry].angle = m_floatSplines[nextFloat++]->evaluate(t);
                break;
            case kTranslationStep:
            case kScaleStep: {
                Vector3& target = stack.steps[size_t(channel.step)] == kTranslationStep ? stack.translations[entry]
                                                                                        : stack.scales[entry];
                // -1 means the whole vector, from a vector spline; any other value is the index of
                // the one component a float spline drives.
                if (channel.component == -1)
                    target = m_vectorSplines[nextVector++]->evaluate(t);
                else
                    target[channel.component] = m_floatSplines[nextFloat++]->evaluate(t);
                break;
            }
            default:
                break;
            }
        }
}

// Clips and channels run side by side, so the longest counts instead of the sum.
double AnimationPlayer::getDuration() const {
    double duration = 0.0;
    for (const auto& spline : m_floatSplines)
        duration = std::max(duration, spline->getLength());
    for (const auto& spline : m_vectorSplines)
        duration = std::max(duration, spline->getLength());
    for (const auto& spline : m_matrixSplines)
        duration = std::max(duration, spline->getLength());
    return duration;
}

} // namespace orvanta::graphics::render
