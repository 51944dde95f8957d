#pragma once

// Photograph-like scenes for rectangle location: a generated picture hung on
// a darker textured wall, seen by a pinhole camera at a known pose, blurred
// and with sensor noise, in grey and in colour.

#include <cstdint>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/types/camera.h"

namespace orvanta::vision::tracking::testsupport {

struct RectSceneSpec {
    unsigned width = 640;
    unsigned height = 480;
    double tiltDegrees = 0;     // turn about the picture's vertical axis
    double tiltXDegrees = 0;    // turn about its horizontal axis
    double rotationDegrees = 0; // in the image plane
    double aspect = 4.0 / 3.0;  // picture width / height
    double fill = 0.6;          // share of the frame width the picture covers face-on
    double centreX = 0.5;       // picture centre in the frame, as a share of width and height
    double centreY = 0.5;
    // Pixels added to the centre. Face-on at the frame centre the picture's
    // sides would fall exactly between two pixels, where the edge peak is a
    // tie that sensor noise breaks at random.
    double shift = 0.3;
    double blurSigma = 0; // Gaussian blur in pixels; 0 leaves the edges sharp
    double noiseSigma = 3;
    int boxOffset[4] = {}; // added to the box's left, top, right and bottom
    uint32_t seed = 1;
    bool showPicture = true; // false: the bare wall
};

struct RectScene {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> grey; // rows packed
    std::vector<uint8_t> rgba; // rows packed, 4 bytes a pixel
    Camera camera;
    double corners[4][2] = {};  // top-left, top-right, bottom-right, bottom-left
    numerics::SE3<double> pose; // picture plane (x right, y down) to camera
    double aspect = 0;
    imageprocessing::ImageRect box; // the user's rough box round the picture

    imageprocessing::ViewF<0> greyView() const;
    imageprocessing::ViewF<0> rgbaView() const;
};

RectScene renderRectScene(const RectSceneSpec& spec);

// The rotation angle between two rotations, in degrees.
double rotationAngleDegrees(const numerics::SO3<double>& a, const numerics::SO3<double>& b);

} // namespace orvanta::vision::tracking::testsupport
