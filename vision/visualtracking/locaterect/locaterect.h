#pragma once

// Rectangle location for making a trigger from a photograph: snaps the user's
// rough box to the picture border (edges near the box sides, joined into long
// lines, one line per side), intersects the sides into corners and estimates
// the picture plane's rotation from the two vanishing directions.

#include <cstdint>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/locaterect/linescan.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking {

using RectCorner = imageprocessing::Point<int32_t>;

// A line with its ends ordered along its main axis (x for horizontal lines,
// y for vertical ones).
struct LineSegmentOrderedLimits {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double angle = 0; // atan2(y1 - y0, x1 - x0)
    int32_t m_start = 0;
    int32_t m_stop = 0;
    int64_t squaredLength = 0;

    LineSegmentOrderedLimits() = default;
    // The line must already be oriented (x0 <= x1 for horizontal lines,
    // y0 <= y1 for vertical ones).
    LineSegmentOrderedLimits(const ScannedLine& line, bool horizontal);
    int32_t getStart() const { return m_start; }
};

// Finds the picture border near the box in a grey or colour image (1, 3 or 4
// bytes per pixel). On success fills corners (top-left, top-right,
// bottom-right, bottom-left) and pose (rotation columns: the picture's X, Y
// and normal; translation a point 0.3 from the camera towards the picture's
// centre) and returns 1. Returns 0 when no rectangle is found: no line for a
// side, parallel adjacent sides, one axis for both vanishing directions, or a
// centre too far off the optical axis; corners and pose are then unchanged,
// except that corners stay filled when only the rotation failed.
int locateRect(const imageprocessing::ViewF<0>& image, const imageprocessing::ImageRect& box, const Camera& camera,
               std::vector<RectCorner>& corners, numerics::SE3<double>& pose);

// Intersection of the diagonals (corner 0 to 2, corner 1 to 3), truncated
// toward zero; 0 when they are parallel.
int getCentreOfSkewedRect(RectCorner& centre, const std::vector<RectCorner>& corners);

// The picture's width and height in its plane, in the units of the pose.
void getDimensionsOfRectInPlane(const numerics::SE3<double>& pose, const std::vector<RectCorner>& corners,
                                const Camera& camera, double& width, double& height);

// A deskew matrix with its transpose and its third row.
struct HomographyHolder {
    double m_matrix[9] = {};
    double m_transpose[9] = {};
    double m_thirdRow[3] = {};
};

void setHomographyAndInverse(HomographyHolder& holder, const double matrix[9]);

// The steps of locateRect, exposed for their tests.
bool findRectangleLines(const imageprocessing::ViewF<0>& image, const imageprocessing::ImageRect& box,
                        std::vector<ScannedLine>& horizontal, std::vector<ScannedLine>& vertical);
void mergeCollinearLines(const std::vector<LineSegmentOrderedLimits>& lines, std::vector<LineSegmentOrderedLimits>& out,
                         bool horizontal, int sideLength);
bool asymmetricCombineLines(const LineSegmentOrderedLimits& lineA, const LineSegmentOrderedLimits& lineB,
                            int64_t maxSquaredGap, LineSegmentOrderedLimits& combined);
bool areLinesSimilar(const LineSegmentOrderedLimits& a, const LineSegmentOrderedLimits& b);
bool areLinesAligned(const LineSegmentOrderedLimits& a, const LineSegmentOrderedLimits& b, double tolerance);
double lineEndpointDistance(const LineSegmentOrderedLimits& a, const LineSegmentOrderedLimits& b);
// Sides run from their start to their end point, clockwise round the box.
double sideMatchCost(const ScannedLine& side, const LineSegmentOrderedLimits& line);
// The index of the chosen candidate, or -1.
int chooseSideLine(const ScannedLine& side, const std::vector<LineSegmentOrderedLimits>& candidates);
// Corner k where the lines of sides k - 1 and k (top, right, bottom, left)
// meet, rounded; false for parallel or nearly parallel neighbours.
bool cornersFromSideLines(const LineSegmentOrderedLimits sides[4], std::vector<RectCorner>& corners);
// The pose from the side lines' vanishing directions and the corners' centre;
// 0, leaving the pose unchanged, when it cannot be made.
int poseFromRectangle(const std::vector<RectCorner>& corners, const LineSegmentOrderedLimits sides[4],
                      const Camera& camera, numerics::SE3<double>& pose);

} // namespace orvanta::vision::tracking
