// lumora-train PICTURE -o MODEL: trains a HIP ("PH") model of a picture
// (PNG, BMP or PNM); the model's bounding box is the whole picture.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/trainer.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: lumora-train PICTURE -o MODEL\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[2], "-o") != 0)
        return usage();
    try {
        const lumora::tools::GreyPicture picture = lumora::tools::loadGreyPicture(argv[1]);
        if (picture.width < 64 || picture.height < 64)
            throw std::runtime_error("the picture must be at least 64 x 64 pixels");
        lumora::tools::TrainingSummary summary;
        const std::vector<uint8_t> model =
            lumora::tools::trainHIPModel(picture, lumora::tools::TrainingOptions{}, &summary);
        std::ofstream out(argv[3], std::ios::binary);
        out.write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
        out.close();
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + argv[3]);
        std::printf("%s: %u x %u picture, %u bins, %u features, %zu bytes\n", argv[3], picture.width, picture.height,
                    summary.bins, summary.features, model.size());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-train: %s\n", e.what());
        return 2;
    }
}
