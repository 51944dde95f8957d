// lumora-scene: draws a scene file headless at an animation time into a PNG.
//
//   lumora-scene SCENE -o PNG [--time SECONDS] [--size PIXELS]
//   lumora-scene --fixture quad|skin|morph|animated -o SCENE
//
// The model is seen from 3 units in front through a 60-degree perspective
// and drawn over mid-grey. The second form writes one of the project's test
// scenes, for trying the first.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "core/graphics/animatedmodel.h"
#include "core/graphics/shadercache.h"
#include "core/graphics/testsupport/scenewriter.h"
#include "platform/gl/glthread.h"
#include "tools/detect/pngwrite.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace {

using namespace orvanta::graphics;

int usage() {
    std::cerr << "usage: lumora-scene SCENE -o PNG [--time SECONDS] [--size PIXELS]\n"
                 "       lumora-scene --fixture quad|skin|morph|animated -o SCENE\n";
    return 2;
}

int writeFixture(const std::string& name, const std::string& path) {
    SceneFile file;
    if (name == "quad")
        file = testsupport::texturedQuadScene();
    else if (name == "skin")
        file = testsupport::twoJointSkinScene();
    else if (name == "morph")
        file = testsupport::twelveWeightMorphScene();
    else if (name == "animated")
        file = testsupport::animatedMorphScene();
    else
        return usage();
    const auto bytes = testsupport::writeSceneFile(file);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) {
        std::cerr << "lumora-scene: cannot write " << path << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string scene, output, fixture;
    double time = 0.0;
    int size = 512;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-o" || arg == "--time" || arg == "--size" || arg == "--fixture") && i + 1 >= argc)
            return usage();
        if (arg == "-o")
            output = argv[++i];
        else if (arg == "--time")
            time = std::atof(argv[++i]);
        else if (arg == "--size")
            size = std::atoi(argv[++i]);
        else if (arg == "--fixture")
            fixture = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && scene.empty())
            scene = arg;
        else
            return usage();
    }
    if (output.empty() || (fixture.empty() == scene.empty()) || size < 16 || size > 4096 || !std::isfinite(time))
        return usage();
    if (!fixture.empty())
        return writeFixture(fixture, output);

    try {
        AnimatedModel model(scene, false);
        platform::gl::GLThread gl("lumora-scene");
        std::vector<uint8_t> rgba;
        gl.run(
            [&] {
                ShaderCache::init();
                {
                    render::testing::OffscreenTarget target(size, size);
                    model.initGL();
                    model.play();
                    model.update(0.0);
                    model.update(time);
                    const double near = 0.1, far = 100.0, f = 1.0 / std::tan(M_PI / 6.0);
                    const double projection[16] = {
                        f, 0, 0,  0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), 2 * far * near / (near - far),
                        0, 0, -1, 0};
                    const double modelView[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -3, 0, 0, 0, 1};
                    model.draw(modelView, projection, 1.0f, 1);
                    rgba = target.read();
                }
                ShaderCache::shutdown();
            },
            true);
        // GL rows run bottom up; the PNG's top down, over mid-grey.
        std::vector<uint8_t> rgb(size_t(size) * size * 3);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const uint8_t* p = &rgba[(size_t(size - 1 - y) * size + x) * 4];
                for (int c = 0; c < 3; ++c)
                    rgb[(size_t(y) * size + x) * 3 + c] = uint8_t((p[c] * p[3] + 128 * (255 - p[3]) + 127) / 255);
            }
        if (!lumora::tools::writePng(output, unsigned(size), unsigned(size), 3, rgb)) {
            std::cerr << "lumora-scene: cannot write " << output << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "lumora-scene: " << scene << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
