// Scene files: one update (64 joints and a twelve-weight morph over 5,000
// vertices) and reading plus preparing a 20,000-vertex scene. Preparing runs
// on a GL thread; programs come from the shader cache after the first round,
// so compiles are left out.

#include <benchmark/benchmark.h>

#include <cstring>
#include <sstream>

#include "core/graphics/modelrenderer.h"
#include "core/graphics/scenefile.h"
#include "core/graphics/shadercache.h"
#include "core/graphics/testsupport/scenewriter.h"
#include "platform/gl/glthread.h"

namespace {

using namespace orvanta::graphics;

// Copies the float's bytes in the machine's own order; memcpy avoids reading the float through a
// pointer of another type.
void appendFloat(std::vector<uint8_t>& bytes, float v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    bytes.insert(bytes.end(), b, b + 4);
}

// A strip of `vertices` vertices (two rows) with position and texture
// coordinates, indexed as triangles.
std::shared_ptr<Geometry> strip(uint32_t vertices, bool joints) {
    auto geometry = std::make_shared<Geometry>();
    // Offsets are in bytes: position at 0, texture coordinate at 12, and the optional joint index
    // at 20. The stride of 20 or 24 has to match what the vertex loop appends.
    geometry->inputs = {VertexInput{0, 0, 3, "POSITION"}, VertexInput{12, 0, 2, "TEXCOORD"}};
    if (joints)
        geometry->inputs.push_back(VertexInput{20, 0, 1, "JOINT"});
    geometry->stride = joints ? 24 : 20;
    geometry->vertexCount = vertices;
    // Expects an even count; an odd one would spill a vertex into a third row. 20,000 vertices
    // give 10,000 columns, 9,999 quads and 59,994 indices.
    const uint32_t columns = vertices / 2;
    for (uint32_t v = 0; v < vertices; ++v) {
        const float x = float(v % columns) / float(columns) * 2 - 1, y = float(v / columns) * 2 - 1;
        for (float f : {x, y, 0.0f, (x + 1) / 2, (y + 1) / 2})
            appendFloat(geometry->vertexData, f);
        if (joints)
            appendFloat(geometry->vertexData, 0.0f);
    }
    // Stops one column early because each quad also uses the next column. Indices are 16 bits
    // wide, so a strip can have at most 65,536 vertices; the largest index here is 19,999.
    for (uint32_t c = 0; c + 1 < columns; ++c)
        for (uint16_t i : {c, c + 1, c + columns, c + 1, c + columns + 1, c + columns})
            geometry->indices.push_back(i);
    return geometry;
}

SceneFile updateScene() {
    SceneFile file = testsupport::twelveWeightMorphScene();
    Scene& scene = *file.scene;
    Skeleton& skeleton = scene.visualScene->skeleton;
    // A chain of 64 joints, each turned by its own channel.
    skeleton.nodes.resize(64);
    for (int j = 0; j < 64; ++j) {
        SkeletonNode& node = skeleton.nodes[size_t(j)];
        node.transforms.translations = {Vector3(0.05f, 0.0f, 0.0f)};
        node.transforms.rotations = {AxisAngle{Vector3(0.0f, 0.0f, 1.0f), 0.0f}};
        node.transforms.steps = {kTranslationStep, kRotationStep};
        // Each joint is the only child of the one before it, so a turn near the root moves all the
        // joints below. -1 ends the chain.
        node.firstChild = j + 1 < 64 ? j + 1 : -1;
    }
    SceneElement skinned = testsupport::twoJointSkinScene().scene->visualScene->elements[0];
    skinned.material.effect.jointCount = 64;
    // The controller is copied before it is widened to 64 joints, and the copy then replaces the
    // element's own skins.
    auto skin = std::make_shared<SkinController>(*skinned.skins[0]);
    skin->jointNodes.resize(64);
    skin->inverseBindMatrices.assign(64, Matrix4::identity());
    for (uint32_t j = 0; j < 64; ++j)
        skin->jointNodes[j] = j;
    skinned.skins = {skin};
    scene.vertexShaderSources.push_back(testsupport::twoJointSkinScene().scene->vertexShaderSources[0]);
    scene.programs.push_back({ShaderProgramRef{1, 0}});
    // Selects the program appended just above, which relies on the morph scene starting out with
    // exactly one.
    skinned.material.effect.programIndex = 1;

    // The morph over 5,000 vertices of 16 bytes.
    MorphController& morph = *scene.visualScene->elements[0].controller->morph;
    MorphGeometry& geometry = *morph.morphGeometry;
    const auto base = strip(5000, false);
    // The count, the byte arrays, the indices and the extra values describe the same 5,000
    // vertices and have to be resized together.
    geometry.vertexCount = 5000;
    geometry.staticData.assign(5000 * 8, 0);
    geometry.dynamicData.assign(5000 * 16, 0);
    geometry.indices = base->indices;
    geometry.extraValues.resize(5000);
    for (uint32_t v = 0; v < 5000; ++v)
        geometry.extraValues[v] = v;
    // Twelve targets with four values for each vertex, 240,000 in all.
    morph.targetData.assign(12 * 5000 * 4, 0.001f);
    scene.visualScene->elements.push_back(skinned);

    AnimationClip clip;
    for (int j = 0; j < 64; ++j) {
        AnimationChannel channel;
        channel.node = j;
        // Entry 1 of the steps set above, the rotation; its angle goes from 0 to 10 and back over
        // two seconds.
        channel.step = 1;
        channel.stepEntry = 0;
        channel.interpolations = {1, 1, 1};
        channel.times = {0.0f, 1.0f, 2.0f};
        channel.floatValues = {0.0f, 10.0f, 0.0f};
        clip.channels.push_back(channel);
    }
    // Starts at 1, so weight 0 has no channel. With the joints this makes 64 + 11 = 75 channels to
    // evaluate in each update.
    for (int w = 1; w < 12; ++w) {
        AnimationChannel channel;
        channel.kind = kMorphWeightChannel;
        channel.morphElement = 0;
        channel.morphWeight = w;
        channel.interpolations = {1, 1};
        channel.times = {0.0f, 2.0f};
        channel.floatValues = {0.0f, 0.05f};
        clip.channels.push_back(channel);
    }
    file.animations.clips = {clip};
    return file;
}

SceneFile largeScene() {
    SceneFile file = testsupport::texturedQuadScene();
    file.scene->visualScene->elements[0].geometry = strip(20000, false);
    return file;
}

// Owns the GL thread and keeps the shader cache alive on it. The destructor's body runs before the
// thread member is destroyed, so the cache is shut down while its thread still exists. The
// benchmarks declare it first, so it also outlives their other locals.
struct GL {
    GL() : thread("scene_bench") {
        thread.run([] { ShaderCache::init(); }, true);
    }
    ~GL() {
        thread.run([] { ShaderCache::shutdown(); }, true);
    }
    platform::gl::GLThread thread;
};

// Both benchmarks get their scene through the file format, so what is prepared has passed through
// the real reader.
std::string bytesOf(const SceneFile& file) {
    const auto bytes = testsupport::writeSceneFile(file);
    return std::string(bytes.begin(), bytes.end());
}

void BM_UpdateJointsAndMorph(benchmark::State& state) {
    GL gl;
    SceneFile file;
    std::istringstream input(bytesOf(updateScene()));
    serializer::readSceneFile(input, file);
    // An update makes no GL call; the renderer is made and freed on the GL thread.
    auto renderer = std::make_unique<ModelRenderer>();
    gl.thread.run([&] { renderer->prepare(file, true); }, true);
    float t = 0.0f;
    for (auto _ : state) {
        renderer->update(t);
        t += 1.0f / 30.0f;
        // Makes the compiler assume that memory is read here, so it can't drop the stores made by
        // the update.
        benchmark::ClobberMemory();
    }
    // Without this the unique_ptr would free the renderer on the benchmark's own thread.
    gl.thread.run([&] { renderer.reset(); }, true);
}
BENCHMARK(BM_UpdateJointsAndMorph)->Unit(benchmark::kMicrosecond);

void BM_ReadAndPrepare20000Vertices(benchmark::State& state) {
    GL gl;
    // The bytes are written once, outside the timed loop; only reading and preparing are measured.
    const std::string bytes = bytesOf(largeScene());
    for (auto _ : state) {
        SceneFile file;
        std::istringstream input(bytes);
        serializer::readSceneFile(input, file);
        gl.thread.run(
            [&] {
                // Being local to the lambda, the renderer is made and freed on the GL thread, and
                // both count towards the measured time.
                ModelRenderer renderer;
                renderer.prepare(file, false);
            },
            true);
    }
}
BENCHMARK(BM_ReadAndPrepare20000Vertices)->Unit(benchmark::kMillisecond);

} // namespace
