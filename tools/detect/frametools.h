#pragma once

// What lumora-detect and lumora-track share: input frames, model names,
// outlines and the JSON of a pose.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"
#include "vision/visualtracking/types/camera.h"

namespace lumora::tools {

inline constexpr unsigned kFrameWidth = 640;
inline constexpr unsigned kFrameHeight = 480;
// The fixed camera of the tools.
inline const orvanta::vision::tracking::Camera kToolCamera{600.0, 600.0, 319.5, 239.5};

// Names a model in the output.
class PathMetaData : public orvanta::vision::tracking::ModelMetaData {
public:
    explicit PathMetaData(std::string path) : path(std::move(path)) {}
    std::string path;
};

// The image in grey at the top left of a 640 x 480 frame (black elsewhere).
std::vector<uint8_t> loadFrame(const std::string& path);

// The grey frame as RGB, for drawing.
std::vector<uint8_t> toRgb(const std::vector<uint8_t>& grey);

// Draws the closed outline through four pixel corners in red.
void drawOutline(std::vector<uint8_t>& rgb, const double corners[4][2]);

std::string baseName(const std::string& path);

// {"rotation": 3 x 3, "translation": [x, y, z]}
nlohmann::ordered_json poseJson(const orvanta::numerics::SE3<double>& pose);

} // namespace lumora::tools
