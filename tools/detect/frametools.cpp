#include "tools/detect/frametools.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tools/modelbuilder/picturefile.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

namespace lumora::tools {

bool parseToolArguments(int argc, char** argv, ToolArguments& arguments) {
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--draw") == 0) {
        arguments.drawDirectory = argv[i + 1];
        i += 2;
    }
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        arguments.models.emplace_back(argv[i]);
    if (i == argc || arguments.models.empty())
        return false;
    for (++i; i < argc; ++i)
        arguments.inputs.emplace_back(argv[i]);
    return true;
}

void addModelFiles(const std::vector<std::string>& paths,
                   orvanta::vision::tracking::VisualTrackingModelDatabase& database) {
    namespace vt = orvanta::vision::tracking;
    for (const std::string& path : paths) {
        const std::vector<uint8_t> bytes = readFileBytes(path);
        try {
            database.add(vt::createVisualTrackingModel(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                       std::make_shared<PathMetaData>(path)),
                         false);
        } catch (const vt::FailedToCreateModel& e) {
            throw std::runtime_error(path + ": " + e.what());
        }
    }
}

std::vector<uint8_t> loadFrame(const std::string& path) {
    const GreyPicture picture = loadGreyPicture(path);
    std::vector<uint8_t> frame(size_t(kFrameWidth) * kFrameHeight, 0);
    const unsigned w = std::min(picture.width, kFrameWidth), h = std::min(picture.height, kFrameHeight);
    for (unsigned y = 0; y < h; ++y)
        std::memcpy(frame.data() + size_t(y) * kFrameWidth, picture.pixels.data() + size_t(y) * picture.width, w);
    return frame;
}

std::vector<uint8_t> toRgb(const std::vector<uint8_t>& grey) {
    std::vector<uint8_t> rgb(grey.size() * 3);
    for (size_t p = 0; p < grey.size(); ++p)
        rgb[3 * p] = rgb[3 * p + 1] = rgb[3 * p + 2] = grey[p];
    return rgb;
}

namespace {

void drawLine(std::vector<uint8_t>& rgb, double x0, double y0, double x1, double y1) {
    const int steps = static_cast<int>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))) + 1;
    // A pose far outside the frame is not drawn point by point.
    if (!(steps > 0 && steps < 100000))
        return;
    for (int i = 0; i <= steps; ++i) {
        const double t = double(i) / steps;
        const long cx = std::lround(x0 + t * (x1 - x0)), cy = std::lround(y0 + t * (y1 - y0));
        for (long dy = -1; dy <= 1; ++dy)
            for (long dx = -1; dx <= 1; ++dx) {
                const long x = cx + dx, y = cy + dy;
                if (x < 0 || y < 0 || x >= long(kFrameWidth) || y >= long(kFrameHeight))
                    continue;
                uint8_t* p = &rgb[(size_t(y) * kFrameWidth + size_t(x)) * 3];
                p[0] = 255;
                p[1] = 40;
                p[2] = 40;
            }
    }
}

} // namespace

void drawOutline(std::vector<uint8_t>& rgb, const double corners[4][2]) {
    for (int c = 0; c < 4; ++c)
        drawLine(rgb, corners[c][0], corners[c][1], corners[(c + 1) % 4][0], corners[(c + 1) % 4][1]);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

nlohmann::ordered_json poseJson(const orvanta::numerics::SE3<double>& pose) {
    nlohmann::ordered_json rotation = nlohmann::ordered_json::array();
    for (int r = 0; r < 3; ++r)
        rotation.push_back(
            {pose.m_rotation.m_matrix[r][0], pose.m_rotation.m_matrix[r][1], pose.m_rotation.m_matrix[r][2]});
    return {{"rotation", rotation},
            {"translation", {pose.m_translation[0], pose.m_translation[1], pose.m_translation[2]}}};
}

} // namespace lumora::tools
