#pragma once

// What lumora-detect and lumora-track share: their arguments, model files,
// input frames, model names, outlines and the JSON of a pose.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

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

// [--draw DIR] MODEL... -- INPUT...
struct ToolArguments {
    std::string drawDirectory;
    std::vector<std::string> models;
    std::vector<std::string> inputs;
};

// False when the arguments do not have that form or name no model.
bool parseToolArguments(int argc, char** argv, ToolArguments& arguments);

// Loads each model file through the model factory into the database, named
// by its path; throws std::runtime_error naming the file that cannot be read
// or loaded.
void addModelFiles(const std::vector<std::string>& paths,
                   orvanta::vision::tracking::VisualTrackingModelDatabase& database);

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
