// detection_fingerprint MODEL... -- IMAGE...: prints every detection of every
// image exactly (model, inlier count, score and pose as hexadecimal floats), so
// that two builds can be compared byte for byte: a change meant only to speed
// detection up must leave this output unchanged. Images are 640 x 480 grey
// frames (PNG, BMP or PNM); the camera and options are lumora-detect's.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/modelbuilder/picturefile.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/testsupport/modeldetection.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"

namespace vt = orvanta::vision::tracking;

namespace {

// Continues the line main has begun and leaves the newline to it. Widening float to double is
// exact and %a prints every bit, so two poses print alike only if their values are equal.
void printPose(const vt::PoseVariant& pose) {
    // boost::get by reference throws on another type, so any other pose is reported by its type
    // number alone.
    if (pose.which() != vt::kPoseSE3) {
        std::printf(" pose-type %d", pose.which());
        return;
    }
    const auto& se3 = boost::get<orvanta::numerics::SE3<float>>(pose);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            std::printf(" %a", double(se3.m_rotation.m_matrix[r][c]));
    for (int k = 0; k < 3; ++k)
        std::printf(" %a", double(se3.m_translation[k]));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> models, images;
    int i = 1;
    // For "a b -- x.png" the loop stops at i = 3 with two models; reaching argc means the
    // separator is absent. An empty image list is accepted and prints nothing.
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        models.emplace_back(argv[i]);
    if (i == argc || models.empty()) {
        std::fprintf(stderr, "usage: detection_fingerprint MODEL... -- IMAGE...\n");
        return 1;
    }
    for (++i; i < argc; ++i)
        images.emplace_back(argv[i]);
    vt::VisualTrackingModelDatabase database;
    std::vector<vt::ModelLookupPtr> lookups;
    // Keeps command line order: a model's position here is the number printed for it.
    std::vector<std::shared_ptr<vt::WorldModelHIP>> loaded;
    for (size_t m = 0; m < models.size(); ++m) {
        const std::vector<uint8_t> bytes = lumora::tools::readFileBytes(models[m]);
        auto model = std::make_shared<vt::WorldModelHIP>(std::make_shared<vt::ModelMetaData>());
        if (model->load(bytes.data(), static_cast<uint32_t>(bytes.size())) != vt::kHIPModelLoaded) {
            std::fprintf(stderr, "%s does not load\n", models[m].c_str());
            return 1;
        }
        lookups.push_back(database.add(model, false));
        loaded.push_back(model);
    }
    vt::VisualTrackingModelDetector detector(nullptr);
    // The principal point is the middle of a 640 x 480 frame with pixel centres at whole numbers:
    // (640 - 1) / 2 = 319.5.
    const vt::Camera camera{600.0, 600.0, 319.5, 239.5};
    for (const std::string& path : images) {
        const lumora::tools::GreyPicture frame = lumora::tools::loadGreyPicture(path);
        // The frame below is described with fixed dimensions, so a smaller picture would be read
        // past its end. Images before the rejected one have already been printed.
        if (frame.width != 640 || frame.height != 480) {
            std::fprintf(stderr, "%s is not 640 x 480\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
        for (const vt::DetectionResult& result : vt::testsupport::detectAll(
                 detector, database, vt::Frame{640, 480, 640, frame.pixels.data(), nullptr, 0}, camera)) {
            // Finds the model by identity and prints its index, since an address would differ
            // between runs. A result that matches none gets loaded.size(), for example 3 with
            // three models.
            size_t index = 0;
            while (index < loaded.size() && loaded[index].get() != result.model.get())
                ++index;
            std::printf("  model %zu inliers %d score %a", index, result.numInliers, double(result.score));
            printPose(result.pose);
            std::printf("\n");
        }
    }
    return 0;
}
