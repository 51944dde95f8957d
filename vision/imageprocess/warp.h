#pragma once

// Resampling a quadrilateral of a source image onto a whole target image.

#include <array>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::imageprocessing {

// Maps a parameter t in [0, 1] to a point along a segment.
class Projector {
public:
    virtual Point<double> project(double t) const = 0;
    virtual void setSegment(Point<double> start, Point<double> end) = 0;
    virtual ~Projector();
};

class LinearProjector : public Projector {
public:
    LinearProjector(Point<double> start, Point<double> end) { LinearProjector::setSegment(start, end); }
    Point<double> project(double t) const override;
    void setSegment(Point<double> start, Point<double> end) override;

private:
    double m_dx = 0, m_dy = 0, m_x0 = 0, m_y0 = 0;
};

// Equal steps of t are equal steps of the projective parameter towards the
// vanishing point.
class PerspectiveProjector : public Projector {
public:
    PerspectiveProjector(Point<double> start, Point<double> end, Point<double> vanishingPoint);
    Point<double> project(double t) const override;
    void setSegment(Point<double> start, Point<double> end) override;

private:
    Point<double> m_start{0, 0}, m_end{0, 0}, m_vanishing{0, 0}, m_diff{0, 0};
    double m_ratio = 1;
};

// corners: source points mapping to the target's top-left, top-right,
// bottom-right and bottom-left. Target pixels sampled outside the source get
// 255 in every byte. Throws std::invalid_argument for 1-bit sources and for
// differing pixel sizes.
void warpImage(const std::array<Point<double>, 4>& corners, const ViewF<0>& source, const MutableViewF<0>& target);

} // namespace orvanta::imageprocessing
