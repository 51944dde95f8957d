// lumora-detect [--draw DIR] MODEL... -- IMAGE...: detects the trained
// pictures of the models in each image (PNG, BMP or PNM; an image other than
// 640 x 480 is placed at the top left of a 640 x 480 frame) and prints one JSON
// line per image, keys in this order:
//   {"image": path, "detections": [{"model": path, "score": number,
//     "corners": [[x, y] x 4], "pose": {"rotation": 3 x 3, "translation": [x, y, z]}}]}
// ("pose" only for a rigid pose; an image that cannot be read gets an "error"
// after an empty "detections"). With --draw, each frame is also written to DIR
// as a PNG with the detected outlines drawn.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

namespace {

namespace vt = orvanta::vision::tracking;

constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 480;
const vt::Camera kCamera{600.0, 600.0, 319.5, 239.5};

// Names a model in the output.
class PathMetaData : public vt::ModelMetaData {
public:
    explicit PathMetaData(std::string path) : path(std::move(path)) {}
    std::string path;
};

class AllModels : public vt::DetectionPredicate {
public:
    bool operator()(const std::shared_ptr<vt::ModelMetaData>&) const override { return true; }
};

// The image in grey at the top left of a 640 x 480 frame (black elsewhere).
std::vector<uint8_t> loadFrame(const std::string& path) {
    const lumora::tools::GreyPicture picture = lumora::tools::loadGreyPicture(path);
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight, 0);
    const unsigned w = std::min(picture.width, kWidth), h = std::min(picture.height, kHeight);
    for (unsigned y = 0; y < h; ++y)
        std::memcpy(frame.data() + size_t(y) * kWidth, picture.pixels.data() + size_t(y) * picture.width, w);
    return frame;
}

void drawLine(std::vector<uint8_t>& rgb, double x0, double y0, double x1, double y1) {
    const int steps = static_cast<int>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))) + 1;
    for (int i = 0; i <= steps; ++i) {
        const double t = double(i) / steps;
        const long cx = std::lround(x0 + t * (x1 - x0)), cy = std::lround(y0 + t * (y1 - y0));
        for (long dy = -1; dy <= 1; ++dy)
            for (long dx = -1; dx <= 1; ++dx) {
                const long x = cx + dx, y = cy + dy;
                if (x < 0 || y < 0 || x >= long(kWidth) || y >= long(kHeight))
                    continue;
                uint8_t* p = &rgb[(size_t(y) * kWidth + size_t(x)) * 3];
                p[0] = 255;
                p[1] = 40;
                p[2] = 40;
            }
    }
}

int usage() {
    std::fprintf(stderr, "usage: lumora-detect [--draw DIR] MODEL... -- IMAGE...\n");
    return 1;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char** argv) {
    std::string drawDirectory;
    std::vector<std::string> modelPaths, imagePaths;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--draw") == 0) {
        drawDirectory = argv[i + 1];
        i += 2;
    }
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        modelPaths.emplace_back(argv[i]);
    if (i == argc || modelPaths.empty())
        return usage();
    for (++i; i < argc; ++i)
        imagePaths.emplace_back(argv[i]);

    try {
        vt::VisualTrackingModelDatabase database;
        for (const std::string& path : modelPaths) {
            const std::vector<uint8_t> bytes = lumora::tools::readFileBytes(path);
            std::shared_ptr<const vt::VisualTrackingModel> model;
            try {
                model = vt::createVisualTrackingModel(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                      std::make_shared<PathMetaData>(path));
            } catch (const vt::FailedToCreateModel& e) {
                throw std::runtime_error(path + ": " + e.what());
            }
            database.add(model, false);
        }
        vt::VisualTrackingModelDetector detector(nullptr);
        const AllModels allModels;
        const vt::DetectionOptions options;

        for (const std::string& path : imagePaths) {
            nlohmann::ordered_json line;
            line["image"] = path;
            line["detections"] = nlohmann::ordered_json::array();
            std::vector<uint8_t> frameBytes;
            try {
                frameBytes = loadFrame(path);
            } catch (const std::exception& e) {
                line["error"] = e.what();
                std::cout << line.dump() << std::endl;
                continue;
            }
            const vt::Frame frame{kWidth, kHeight, kWidth, frameBytes.data(), nullptr, 0};
            std::vector<uint8_t> rgb;
            if (!drawDirectory.empty()) {
                rgb.resize(frameBytes.size() * 3);
                for (size_t p = 0; p < frameBytes.size(); ++p)
                    rgb[3 * p] = rgb[3 * p + 1] = rgb[3 * p + 2] = frameBytes[p];
            }
            const vt::DetectionResult found = detector.detect(frame, 1, kCamera, database, allModels, options);
            for (const vt::DetectionResult& result :
                 found.model ? std::vector<vt::DetectionResult>{found} : std::vector<vt::DetectionResult>{}) {
                // The factory makes poster models only.
                const auto& model = dynamic_cast<const vt::WorldModelHIP&>(*result.model);
                const auto* meta = dynamic_cast<const PathMetaData*>(model.metaData().get());
                const vt::CommonModelData& data = model.modelData().commonData;
                const auto projector = vt::makeWorldPointProjector(result.pose);
                nlohmann::ordered_json detection;
                detection["model"] = meta ? meta->path : std::string();
                detection["score"] = result.score;
                nlohmann::ordered_json corners = nlohmann::ordered_json::array();
                double pixels[4][2];
                for (int c = 0; c < 4; ++c) {
                    const auto p = projector->project(data.boundingBoxCorners[c]);
                    pixels[c][0] = kCamera.fx * p[0] + kCamera.cx;
                    pixels[c][1] = kCamera.fy * p[1] + kCamera.cy;
                    corners.push_back({pixels[c][0], pixels[c][1]});
                }
                detection["corners"] = corners;
                if (result.pose.which() == vt::kPoseSE3) {
                    const auto& se3 = boost::get<orvanta::numerics::SE3<float>>(result.pose);
                    nlohmann::ordered_json rotation = nlohmann::ordered_json::array();
                    for (int r = 0; r < 3; ++r)
                        rotation.push_back({se3.m_rotation.m_matrix[r][0], se3.m_rotation.m_matrix[r][1],
                                            se3.m_rotation.m_matrix[r][2]});
                    detection["pose"] = {
                        {"rotation", rotation},
                        {"translation", {se3.m_translation[0], se3.m_translation[1], se3.m_translation[2]}}};
                }
                line["detections"].push_back(detection);
                if (!rgb.empty())
                    for (int c = 0; c < 4; ++c)
                        drawLine(rgb, pixels[c][0], pixels[c][1], pixels[(c + 1) % 4][0], pixels[(c + 1) % 4][1]);
            }
            if (!rgb.empty()) {
                const std::string out = drawDirectory + "/" + baseName(path) + ".detected.png";
                if (!lumora::tools::writePng(out, kWidth, kHeight, 3, rgb))
                    throw std::runtime_error("cannot write " + out);
            }
            std::cout << line.dump() << std::endl;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-detect: %s\n", e.what());
        return 1;
    }
    return 0;
}
