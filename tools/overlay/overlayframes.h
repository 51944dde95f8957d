#pragma once

// Draws an overlay made by the augmentation factory from a data folder over a camera frame, where a picture was
// detected with a rigid pose, frame by frame, headless: what the product draws over a recognised picture.

#include "core/augmentations/augmentation.h"

#include <array>
#include <string>
#include <vector>

namespace lumora::tools {

using orvanta::augmentations::Matrix4d;
using orvanta::augmentations::SE3d;
using orvanta::augmentations::Vector3d;

struct PinholeCamera {
    double fx, fy, cx, cy;
};

// The point of the plane z = 0 (world coordinates) seen at pixel (x, y) by a camera at pose (world to camera).
// Throws std::runtime_error when the pixel's ray runs along the plane or away from it.
Vector3d pixelOnPicturePlane(const SE3d& pose, const PinholeCamera& camera, double x, double y);

// Camera coordinates (x right, y down, z forward) to clip space for a width x height frame, so that the
// framebuffer's rows read back from the bottom come out top row first.
Matrix4d frameProjection(const PinholeCamera& camera, int width, int height);

// A named asset that a scripted overlay plays: an overlay of its own, made by the factory from its data folder when
// the script asks for it, placed on the detected picture like the overlay.
struct AssetSource {
    std::string name;
    int overlayType = 1;
    std::string dataFolder;
    std::string overlayId;
};

struct OverlayFramesJob {
    std::string framePng;                         // the camera frame
    std::array<std::array<double, 2>, 4> corners; // the picture's corners (top left, top right, bottom right,
                                                  // bottom left), pixels
    SE3d pose;                                    // the detected pose, world to camera
    PinholeCamera camera;
    int overlayType = 1;     // runtime overlay type
    std::string dataFolder;  // the overlay's data folder
    std::string overlayId;   // names the media in it
    std::string outputDirectory;
    double seconds = 2.0; // drawn at 15 frames a second
    std::vector<AssetSource> assets; // for a scripted overlay (type 13)
};

// Writes outputDirectory/overlay-NNNN.png; returns the number written. Throws std::runtime_error (or the
// factory's augmentation error) with the reason.
int drawOverlayFrames(const OverlayFramesJob& job);

} // namespace lumora::tools
