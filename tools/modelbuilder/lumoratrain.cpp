// lumora-train [--kind hip|osid|hog] [--units-per-pixel U] PICTURE -o MODEL:
// trains a model of a picture (PNG, BMP or PNM): HIP ("PH", the default), OSID
// ("OS") or HOG ("HO"); the model's bounding box is the whole picture, in
// picture pixels or, with --units-per-pixel, in model units of that size per
// pixel (pose tracking is tuned for pictures a fraction of a unit across). A
// picture above the trainer's pixel limit is trained at a halved size (per
// side, as often as needed), keeping its size in model units.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/common/fileutils.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: lumora-train [--kind hip|osid|hog] [--units-per-pixel U] PICTURE -o MODEL\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    lumora::tools::ModelKind kind = lumora::tools::ModelKind::HIP;
    double unitsPerPixel = 1.0;
    while (args.size() >= 2 && (args[0] == "--kind" || args[0] == "--units-per-pixel")) {
        if (args[0] == "--units-per-pixel") {
            char* end = nullptr;
            unitsPerPixel = std::strtod(args[1].c_str(), &end);
            if (*end != '\0' || !(unitsPerPixel > 0.0) || unitsPerPixel > 1e6)
                return usage();
        } else if (args[1] == "hip") {
            kind = lumora::tools::ModelKind::HIP;
        } else if (args[1] == "osid") {
            kind = lumora::tools::ModelKind::OSID;
        } else if (args[1] == "hog") {
            kind = lumora::tools::ModelKind::HOG;
        } else {
            return usage();
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 3 || args[1] != "-o")
        return usage();
    try {
        const lumora::tools::GreyPicture loaded = lumora::tools::loadGreyPicture(args[0]);
        if (loaded.width < 64 || loaded.height < 64)
            throw std::runtime_error("the picture must be at least 64 x 64 pixels");
        const lumora::tools::GreyPicture picture = lumora::tools::fitPictureForTraining(loaded);
        if (picture.width != loaded.width)
            std::printf("%s: %u x %u picture scaled to %u x %u for training\n", args[0].c_str(), loaded.width,
                        loaded.height, picture.width, picture.height);
        lumora::tools::TrainingSummary summary;
        lumora::tools::TrainingOptions options = kind == lumora::tools::ModelKind::HIP
                                                     ? lumora::tools::TrainingOptions{}
                                                     : lumora::tools::histogramTrainingOptions();
        options.modelUnitsPerPixel = unitsPerPixel * double(loaded.width) / double(picture.width);
        const std::vector<uint8_t> model = lumora::tools::trainModel(picture, kind, options, &summary);
        // Written beside the destination and moved into place: a failed
        // write (a full disk) leaves no partial model and keeps an old one.
        if (!orvanta::vision::writeFileReplacing(args[2], model.data(), model.size()))
            throw std::runtime_error("cannot write " + args[2]);
        std::printf("%s: %u x %u picture, %u bins, %u features, %zu bytes\n", args[2].c_str(), picture.width,
                    picture.height, summary.bins, summary.features, model.size());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-train: %s\n", e.what());
        return 2;
    }
}
