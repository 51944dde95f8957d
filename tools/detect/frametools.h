#pragma once

// What lumora-detect and lumora-track share: their arguments, model files,
// input frames scaled to the engine's frame, outlines in the input's pixels
// and the JSON of a pose.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/modelbuilder/picturefile.h"
#include "vision/numerics/se3.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"
#include "vision/visualtracking/types/camera.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

namespace lumora::tools {

// The engine's frame.
inline constexpr unsigned kFrameWidth = 640;
inline constexpr unsigned kFrameHeight = 480;
// The focal length assumed for a frame, as a share of its width: 600 pixels
// at 640 (a 56-degree horizontal field of view, a phone's usual main camera).
inline constexpr double kDefaultFocalPerWidth = 600.0 / 640.0;
// The tools' camera for a 640 x 480 frame.
inline const orvanta::vision::tracking::Camera kToolCamera{600.0, 600.0, 319.5, 239.5};

// The --help text on frames and the camera, shared by the two tools.
extern const char* const kFrameHelp;

// Throws "cannot use PATH: ..." when a model MODELWIDTH units wide was not
// trained from a picture PICTUREWIDTH pixels wide at UNITSPERPIXEL (within
// 2 %): a model of another scale is never found where a sequence rendered at
// that scale shows the picture. The text names both scales and the fix.
void checkModelScale(const std::string& path, double modelWidth, unsigned pictureWidth, double unitsPerPixel);

// Names a model in the output.
class PathMetaData : public orvanta::vision::tracking::ModelMetaData {
public:
    explicit PathMetaData(std::string path) : path(std::move(path)) {}
    std::string path;
};

// [--draw DIR] [--focal PIXELS] MODEL... -- INPUT...
struct ToolArguments {
    bool help = false;
    std::string drawDirectory;
    double focal = 0.0; // in the input's pixels; 0: kDefaultFocalPerWidth of the width
    bool estimateFocal = false; // --focal estimate: lumora-detect's default, refused by lumora-track
    unsigned threads = 0;       // --threads (lumora-detect only); 0: every core the process may use
    std::vector<std::string> models;
    std::vector<std::string> inputs;
};

// Throws UsageError naming the argument that does not fit the form.
ToolArguments parseToolArguments(int argc, char** argv);

// Loads each model file through the model factory into the database, named
// by its path; throws std::runtime_error naming the file that cannot be read
// or loaded.
void addModelFiles(const std::vector<std::string>& paths,
                   orvanta::vision::tracking::VisualTrackingModelDatabase& database);

// Fills an input's JSON line; returns false when only its drawing could not
// be written, and throws when the input itself cannot be handled.
using InputHandler = std::function<bool(const std::string& path, size_t index, nlohmann::ordered_json& line)>;

// The run of lumora-detect and lumora-track over their inputs, in order: the
// drawing folder is prepared before any work, `setUp` loads the models and
// gives the handler, and every input gets one JSON line on standard output
// (an input the handler throws for gets its path, an empty `resultKey` list
// and the error), with progress on a terminal. Returns the tool's exit code.
int runOverInputs(const char* tool, const char* noun, const char* resultKey, const ToolArguments& arguments,
                  const std::function<InputHandler()>& setUp);

// An input image as the engine sees it: scaled to 640 x 480 (the input must
// be 4:3), with the camera for that frame and the way back to input pixels.
struct InputFrame {
    unsigned width = 0; // the input's size
    unsigned height = 0;
    double scale = 1.0; // engine pixels per input pixel
    std::vector<uint8_t> grey; // kFrameWidth x kFrameHeight
    orvanta::vision::tracking::Camera camera;
    ColourPicture colour; // the input as read, when asked for

    // An engine pixel position in the input's pixels.
    double inputX(double engineX) const { return (engineX + 0.5) / scale - 0.5; }
    double inputY(double engineY) const { return (engineY + 0.5) / scale - 0.5; }
};

// Throws "cannot read PATH: REASON", and for a frame that is not 4:3 an
// error naming its size.
InputFrame loadFrame(const std::string& path, bool withColour, double focal);

// A grey image resampled to another size (area average when shrinking,
// bilinear when enlarging), pixel centres kept in place.
std::vector<uint8_t> resampleGrey(const std::vector<uint8_t>& grey, unsigned width, unsigned height,
                                  unsigned newWidth, unsigned newHeight);

// Draws the closed outline through four corners (input pixels) in red,
// about 3 pixels wide per 640 of the picture's width.
void drawOutline(ColourPicture& picture, const double corners[4][2]);

std::string baseName(const std::string& path);

// {"rotation": 3 x 3, "translation": [x, y, z]}
nlohmann::ordered_json poseJson(const orvanta::numerics::SE3<double>& pose);

} // namespace lumora::tools
