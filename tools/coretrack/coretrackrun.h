#pragma once

// The product's main job end to end, headless: a rendered 640 x 480 NV12 sequence of a trained picture, with the
// picture's true pose in every frame, goes in on a capture thread through the engine's visual tracker into the core
// tracker; a stored nimbo's video overlay arrives through the download manager from a stand-in data source; the GL
// thread updates the tracker and draws the view into PNG frames. What a person expects to see is measured on the
// frames: the events, the placeholder until the video's first picture, the video's corners against the true pose,
// and the camera background against the camera frame.

#include <string>
#include <vector>

namespace lumora::tools {

struct CoreTrackJob {
    std::string picturePng;      // the trained picture
    std::string modelFile;       // its model, trained at unitsPerPixel
    double unitsPerPixel = 0.000625;
    std::string videoFile;       // the overlay's video (opaque)
    std::string outputDirectory; // frame-NNN.png and report.json
    double seconds = 4.0;        // of camera frames at 30 a second
    int dataDelayFrames = 6;     // frames between the data request and the data's arrival
    bool writeFrames = true;
};

struct CoreTrackReport {
    int frames = 0;
    std::vector<std::string> startEvents; // every tracker event up to the last frame, in order
    std::vector<std::string> stopEvents;  // those of the stop and the update after it
    int firstTrackedFrame = -1;
    int dataArrivedFrame = -1;
    int firstVideoFrame = -1;       // first frame drawn with the video's picture instead of the placeholder
    double placeholderMediaSeconds = -1; // media time from the data's arrival to the first video picture
    bool placeholderUntilVideo = false;  // every frame tracked before the video's picture showed the placeholder
    int measuredFrames = 0;         // frames whose video corners were measured
    double medianCornerError = -1;  // pixels
    double largestCornerError = -1;
    int backgroundFrames = 0;       // frames whose camera background was compared
    int largestBackgroundDifference = -1; // levels, outside the overlay
    std::vector<std::string> problems;    // what falls short of the expectations, one line each
};

// Throws std::runtime_error when the run cannot be made (files, GL).
CoreTrackReport runCoreTrack(const CoreTrackJob& job);

} // namespace lumora::tools
