#pragma once

// Key-frame animation of scene files: every channel of every clip becomes a
// spline of linear or step segments, and the player evaluates them all at an
// animation time, writing node transform steps, node opacities and morph
// weights into the scene.

#include <deque>
#include <memory>
#include <vector>

#include "core/graphics/scenerecords.h"

namespace orvanta::graphics::render {

template <typename T> class ISplineSegment {
public:
    virtual ~ISplineSegment() = default;
    virtual T evaluate(float time) const = 0;
    bool inRange(float time) const { return getStartTime() <= time && time < getEndTime(); }
    virtual float getStartTime() const = 0;
    virtual float getEndTime() const = 0;
    float getLength() const { return getEndTime() - getStartTime(); }
};

// Blends its two values linearly; matrices element by element.
template <typename T> class LinearInterpolationSegment : public ISplineSegment<T> {
public:
    // Throws "Need to have longer spline segments" when the segment is
    // shorter than the float epsilon (equal or out-of-order key times).
    LinearInterpolationSegment(float startTime, float endTime, const T& startValue, const T& endValue);
    T evaluate(float time) const override;
    float getStartTime() const override { return m_startTime; }
    float getEndTime() const override { return m_endTime; }

private:
    float m_startTime;
    T m_startValue;
    float m_endTime;
    T m_endValue;
    float m_inverseLength;
};

// Holds its value over the whole interval.
template <typename T> class StepInterpolationSegment : public ISplineSegment<T> {
public:
    StepInterpolationSegment(float startTime, const T& value, float endTime)
        : m_startTime(startTime), m_value(value), m_endTime(endTime) {}
    T evaluate(float) const override { return m_value; }
    float getStartTime() const override { return m_startTime; }
    float getEndTime() const override { return m_endTime; }

private:
    float m_startTime;
    T m_value;
    float m_endTime;
};

template <typename T> class Spline {
public:
    void append(std::unique_ptr<ISplineSegment<T>> segment) { m_segments.push_back(std::move(segment)); }
    // The value at `time`: the segment in range (searched from the last one
    // hit), or the last segment's value at exactly its end time. Throws "not
    // in spline range" otherwise.
    T evaluate(float time);
    // The sum of the segments' lengths.
    double getLength() const;
    bool empty() const { return m_segments.empty(); }

private:
    std::vector<std::unique_ptr<ISplineSegment<T>>> m_segments;
    unsigned m_lastHit = 0;
};

class AnimationPlayer {
public:
    // Builds one spline per channel that drives something; the clips must
    // outlive the player. Throws when a linear segment is too short.
    AnimationPlayer(const std::vector<AnimationClip>& clips, bool looping);
    AnimationPlayer(const AnimationPlayer&) = delete;
    AnimationPlayer& operator=(const AnimationPlayer&) = delete;

    // Evaluates every channel at `time` seconds since the animation started
    // (each channel wraps on its own duration when looping, and holds its last
    // key past its end otherwise) and writes the values into the skeleton and
    // the visual scene's morph controllers. The scene must have passed the
    // reader's validation.
    void update(Skeleton& skeleton, VisualScene& visualScene, float time);

    // The longest spline, in seconds; 0 without any.
    double getDuration() const;

private:
    float channelTime(const AnimationChannel& channel, float time) const;

    const std::vector<AnimationClip>& m_clips;
    std::deque<std::unique_ptr<Spline<float>>> m_floatSplines;
    std::deque<std::unique_ptr<Spline<Vector3>>> m_vectorSplines;
    std::deque<std::unique_ptr<Spline<Matrix4>>> m_matrixSplines;
    bool m_looping;
};

extern template class LinearInterpolationSegment<float>;
extern template class LinearInterpolationSegment<Vector3>;
extern template class LinearInterpolationSegment<Matrix4>;
extern template class Spline<float>;
extern template class Spline<Vector3>;
extern template class Spline<Matrix4>;

} // namespace orvanta::graphics::render
