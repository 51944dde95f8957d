#pragma once

// Draws a transparent video over a still frame on the quad where a picture was found, frame by frame, headless.

#include <array>
#include <string>

namespace lumora::tools {

// The 3x3 homography (row-major) that maps the unit square's corners (0,0), (1,0), (1,1), (0,1) onto the four
// points, in that order. Throws std::runtime_error when three of the points lie on a line.
std::array<double, 9> unitSquareHomography(const std::array<std::array<double, 2>, 4>& corners);

struct OverlayJob {
    std::string framePng;                         // the camera frame
    std::array<std::array<double, 2>, 4> corners; // the picture's corners in the frame, pixels
    std::string colourVideo;
    std::string alphaVideo; // empty: an opaque video
    std::string outputDirectory;
    double seconds = 2.0; // of video, drawn at 15 frames a second
};

// Writes outputDirectory/overlay-NNNN.png; returns the number written. Throws std::runtime_error with the reason.
int drawVideoOverlay(const OverlayJob& job);

} // namespace lumora::tools
