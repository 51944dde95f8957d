/*
 * Checks the model renderer and the animated model's clock by drawing small generated scenes
 * offscreen and comparing pixels, matrices, log lines and errors. Most drawing tests go through
 * one helper, which writes a fixture to bytes, reads it back, then prepares, updates and draws it
 * before handing target and renderer to the test's own check. Anything that touches OpenGL runs
 * inside onGL, with the shader cache set up before each test and shut down after it. The clock
 * tests instead write a scene to a temporary file and drive play, pause, rewind and update with
 * chosen times. A last test feeds seeded corrupt scenes through the same path.
 */
#include "core/graphics/modelrenderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>

#include "core/graphics/animatedmodel.h"
#include "core/graphics/scenefile.h"
#include "core/graphics/shadercache.h"
#include "core/graphics/testsupport/scenewriter.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace orvanta::graphics {
namespace {

using render::testing::LogCapture;
using render::testing::OffscreenTarget;

// With 256 pixels a side, a normalised coordinate n lands at pixel (n + 1) * 128, so -0.5 is 64
// and 0.5 is 192; the pixel positions in the tests rest on this size.
constexpr int kSize = 256;

// Row-major matrices: a uniform scale with a translation.
std::array<float, 16> scaleMatrix(float s, float x = 0, float y = 0, float z = 0) {
    // The translation sits in the fourth column, at indices 3, 7 and 11, as row-major order
    // requires.
    return {s, 0, 0, x, 0, s, 0, y, 0, 0, s, z, 0, 0, 0, 1};
}

std::array<float, 16> identity() { return scaleMatrix(1.0f); }

// The default tolerance of 2 absorbs rounding to 8 bits; callers pass 0 where the pixel must still
// hold exactly the cleared value.
void expectPixel(const OffscreenTarget& target, int x, int y, std::array<int, 4> expected, int tolerance = 2) {
    const auto p = target.pixel(x, y);
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(p[c], expected[c], tolerance) << "pixel (" << x << ", " << y << ") channel " << c;
}

const char* kColourVertexShader = R"(attribute vec3 a_position;
uniform mat4 u_mvp;
void main() { gl_Position = u_mvp * vec4(a_position, 1.0); })";

const char* kColourFragmentShader = R"(precision mediump float;
uniform vec4 u_colour;
uniform float u_opacity;
void main() { gl_FragColor = vec4(u_colour.rgb, u_colour.a * u_opacity); })";

// Quads of one plain colour each, with a blend mode each, all on node 0.
SceneFile colourQuads(const std::vector<std::pair<std::array<float, 4>, uint32_t>>& quads) {
    SceneFile file = testsupport::texturedQuadScene();
    Scene& scene = *file.scene;
    scene.vertexShaderSources = {kColourVertexShader};
    scene.fragmentShaderSources = {kColourFragmentShader};
    // A copy, not a reference, because the list it comes from is cleared on the next line.
    const SceneElement base = scene.visualScene->elements[0];
    scene.visualScene->elements.clear();
    for (const auto& [colour, mode] : quads) {
        SceneElement element = base;
        Effect& effect = element.material.effect;
        // The plain colour shaders declare no texture coordinates and no samplers, so the bindings
        // inherited from the textured quad are removed.
        effect.texcoordAttributes.clear();
        effect.texcoordSets.clear();
        effect.samplerUniforms.clear();
        effect.textureImages.clear();
        effect.diffuse = ColourOrTexture{};
        effect.diffuse.textureIndex = -1;
        std::copy(colour.begin(), colour.end(), effect.diffuse.colour);
        // Must match the uniform's name in the fragment shader, or the quad's colour would not
        // reach it.
        effect.diffuse.uniform = "u_colour";
        effect.blendMode = mode;
        scene.visualScene->elements.push_back(element);
    }
    return file;
}

class ModelRendererTest : public platform::gl::testing::GLTest {
protected:
    void SetUp() override {
        GLTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the GL thread is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        onGL([] { ShaderCache::init(); });
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp skipped or failed, hence the check that there
        // is a GL side to shut down on.
        if (gl())
            onGL([] { ShaderCache::shutdown(); });
    }

    // Reads the file back through the reader, so that every draw works on
    // validated data, and prepares, poses and draws it into a fresh target.
    void drawScene(const SceneFile& fixture, const std::array<float, 16>& modelView,
                   const std::function<void(OffscreenTarget&, ModelRenderer&)>& check, float time = 0.0f,
                   float opacity = 1.0f) {
        // Declared outside the GL lambda so that it outlives the renderer, which is destroyed when
        // the lambda ends.
        SceneFile file;
        // The pointer and the length come from two separate writes of the fixture, so the writer
        // has to give the same bytes each time. The temporaries live until the end of this
        // statement, by which time the string has its copy.
        std::istringstream input(std::string(reinterpret_cast<const char*>(testsupport::writeSceneFile(fixture).data()),
                                             testsupport::writeSceneFile(fixture).size()));
        serializer::readSceneFile(input, file);
        onGL([&] {
            OffscreenTarget target(kSize, kSize);
            // A failed ASSERT returns from the lambda only: the check is not run, but the calling
            // test carries on after drawScene.
            ASSERT_TRUE(target.complete());
            ModelRenderer renderer;
            renderer.prepare(file, false);
            renderer.update(time);
            renderer.draw(modelView.data(), identity().data(), opacity, 1);
            // Called while the target and renderer still exist and on the GL thread, so the check
            // may read pixels; neither reference may be kept afterwards.
            check(target, renderer);
        });
    }
};

TEST_F(ModelRendererTest, TexturedQuadLandsWhereItsMatricesPutIt) {
    // Half size: the quad covers pixels 64 to 192; each quarter shows one
    // quadrant of the image, sampled inside it.
    drawScene(testsupport::texturedQuadScene(), scaleMatrix(0.5f), [](OffscreenTarget& target, ModelRenderer&) {
        // Pixel 96 is at 96 / 128 - 1 = -0.25, midway between the quad's left edge at -0.5 and its
        // centre, so it lies well inside one quadrant and clear of filtering at the borders.
        expectPixel(target, 96, 96, {255, 0, 0, 255});
        expectPixel(target, 160, 96, {0, 255, 0, 255});
        expectPixel(target, 96, 160, {0, 0, 255, 255});
        expectPixel(target, 160, 160, {255, 255, 255, 255});
        // Each point has a coordinate below 64 or above 192, just outside the quad in two cases,
        // so a wrong scale shows up as well as a stray draw.
        for (auto [x, y] : {std::pair{10, 10}, std::pair{60, 128}, std::pair{200, 128}, std::pair{128, 250}})
            expectPixel(target, x, y, {0, 0, 0, 0}, 0);
    });
    // Moved right by half the view: the left texels now sit at x = 160.
    drawScene(testsupport::texturedQuadScene(), scaleMatrix(0.5f, 0.5f), [](OffscreenTarget& target, ModelRenderer&) {
        // Half a unit is 64 pixels, so what was at 96 is now at 160. The same pixel was green in
        // the first draw, so an ignored translation fails here.
        expectPixel(target, 160, 96, {255, 0, 0, 255});
    });
}

TEST_F(ModelRendererTest, BlendModesDrawInTheirOrder) {
    // Mode 6 adds blue onto mode 0's green, which covered mode 5's red: only
    // the order 5, 0, 6 gives cyan.
    const SceneFile file = colourQuads({{{0, 0, 1, 1}, 6}, {{0, 1, 0, 1}, 0}, {{1, 0, 0, 1}, 5}});
    // The quads are listed in the reverse of their drawing order, so the result depends on the
    // renderer's sorting: red, then green over it, then blue added gives 0, 255, 255.
    drawScene(file, scaleMatrix(0.5f), [](OffscreenTarget& target, ModelRenderer& renderer) {
        expectPixel(target, 128, 128, {0, 255, 255, 255});
        const auto& order = renderer.drawOrder();
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[0].blendMode, 5);
        EXPECT_EQ(order[1].blendMode, 0);
        EXPECT_EQ(order[2].blendMode, 6);
    });

    // Half alpha in mode 1 over the cleared target: half the colour.
    drawScene(colourQuads({{{1, 1, 1, 0.5f}, 1}}), scaleMatrix(0.5f), [](OffscreenTarget& target, ModelRenderer&) {
        // Half of 255 is 127.5, which either rounding keeps within 2 of 128.
        const auto p = target.pixel(128, 128);
        EXPECT_NEAR(p[0], 128, 2);
        EXPECT_NEAR(p[1], 128, 2);
    });

    // Order rules on their own: within a group the larger key first.
    std::vector<DrawOrderEntry> entries = {{2.0f, 1, 0}, {-3.0f, 1, 1}, {9.0f, 6, 2}, {-9.0f, 3, 3}, {0.0f, 0, 4}};
    // Mode 0 leads although its key is only 0, and mode 6 comes last in spite of its key of 9.
    // Modes 1 and 3 share a group, so their keys alone decide: 2, -3, -9, which are elements 0, 1
    // and 3.
    std::sort(entries.begin(), entries.end(), drawOrderLess);
    std::vector<int32_t> elements;
    for (const auto& e : entries)
        elements.push_back(e.element);
    EXPECT_EQ(elements, (std::vector<int32_t>{4, 0, 1, 3, 2}));
}

// Negating one axis reverses the winding of the triangles on screen. The first draw shows that the
// mirrored quad is visible without culling, so the empty pixel in the second can only come from
// the flag, which also has to survive being written and read.
TEST_F(ModelRendererTest, BackFacesAreCulledWhenTheFileSaysSo) {
    // A mirrored model-view turns the quad's back to the camera.
    const std::array<float, 16> mirrored = {-0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
    SceneFile file = testsupport::texturedQuadScene();
    drawScene(file, mirrored,
              [](OffscreenTarget& target, ModelRenderer&) { EXPECT_EQ(target.pixel(128, 128)[3], 255); });
    file.cullBackFaces = true;
    drawScene(file, mirrored, [](OffscreenTarget& target, ModelRenderer&) {
        expectPixel(target, 128, 128, {0, 0, 0, 0}, 0);
    });
}

TEST_F(ModelRendererTest, SkinMovesItsVertices) {
    // Joint 1 moved up by 0.5 from its bind pose: the right corners follow.
    SceneFile file = testsupport::twoJointSkinScene();
    // Only the pose changes, not the bind pose, so the skin matrix of joint 1 is left with the
    // difference: a translation of 0.5 in y.
    file.scene->visualScene->skeleton.nodes[1].transforms.translations[0] = Vector3(1.0f, 0.5f, 0.0f);
    drawScene(file, scaleMatrix(0.5f), [](OffscreenTarget& target, ModelRenderer& renderer) {
        const auto& palette = renderer.drawRecords().at(0).meshParts.at(0).palette;
        ASSERT_EQ(palette.size(), 2u);
        // Three rows of four, so index 7 is row 1, column 3: the y translation.
        const float expected1[12] = {1, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1, 0};
        for (int i = 0; i < 12; ++i) {
            // In a 3x4 row-major matrix the diagonal is at 0, 5 and 10, the multiples of 5, so
            // this expects joint 0 to be the identity.
            EXPECT_NEAR(palette[0].rows[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-6f) << i;
            EXPECT_NEAR(palette[1].rows[i], expected1[i], 1e-6f) << i;
        }
        // The top right corner (1, 1.5) is at NDC (0.5, 0.75): pixel row 224.
        int top = -1;
        // Scans down from the top row and stops at the first covered pixel. Column 191 is the last
        // one inside the right edge at 192; the corner reaches (0.75 + 1) * 128 = 224, so 223 is
        // the highest row filled.
        for (int y = kSize - 1; y >= 0 && top < 0; --y)
            if (target.pixel(191, y)[3] > 128)
                top = y;
        EXPECT_NEAR(top, 223, 1);
        EXPECT_EQ(target.pixel(60, 200)[3], 0); // the left half stays where it was
        // Near the left edge the top is still at about row 192, so row 190 has to be covered.
        EXPECT_EQ(target.pixel(66, 190)[3], 255);
    });
}

TEST_F(ModelRendererTest, AnimationPosesNodesAndMorphs) {
    const SceneFile fixture = testsupport::animatedMorphScene();
    // Each time gets a newly prepared renderer, so a pose cannot depend on the update before it.
    for (float t : {0.0f, 0.5f, 1.0f}) {
        drawScene(
            fixture, scaleMatrix(0.25f),
            [t](OffscreenTarget&, ModelRenderer& renderer) {
                const Matrix4& world = renderer.nodeWorld().at(0);
                // A quarter turn over one second: at t = 0.5 the angle is 45 degrees and both sine
                // and cosine are about 0.7071. The signs below fix the direction as
                // counterclockwise about z.
                const float angle = float(M_PI) / 2.0f * t;
                EXPECT_NEAR(world[0][0], std::cos(angle), 1e-5f) << t;
                EXPECT_NEAR(world[0][1], -std::sin(angle), 1e-5f) << t;
                EXPECT_NEAR(world[1][0], std::sin(angle), 1e-5f) << t;
                EXPECT_NEAR(world[2][2], 1.0f, 1e-5f) << t;
            },
            t);
    }
}

TEST_F(ModelRendererTest, PreparationFailures) {
    // Returns the exception's text, or an empty string when prepare succeeds. The renderer is
    // declared outside the try, so after a failure its destructor runs on a partly prepared
    // object, still on the GL thread.
    auto prepareError = [&](SceneFile& file) {
        std::string error;
        onGL([&] {
            ModelRenderer renderer;
            try {
                renderer.prepare(file, false);
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        return error;
    };
    SceneFile alternatives = testsupport::programAlternativesScene(); // good, bad, good
    EXPECT_EQ(prepareError(alternatives), "");
    // Programs[0] is a list of alternatives, and one that builds is enough wherever it stands in
    // the list. Here the failure comes last instead of in the middle.
    alternatives.scene->programs[0] = {ShaderProgramRef{0, 0}, ShaderProgramRef{1, 0}}; // good, bad
    EXPECT_EQ(prepareError(alternatives), "");
    alternatives.scene->programs[0] = {ShaderProgramRef{1, 0}, ShaderProgramRef{1, 0}}; // bad, bad
    // Only the presence of a message is checked, because its wording is not the renderer's fixed
    // text as in the two cases below.
    EXPECT_NE(prepareError(alternatives), "");

    SceneFile empty = testsupport::texturedQuadScene();
    empty.scene->visualScene->elements.clear();
    EXPECT_EQ(prepareError(empty), "Scene is Empty");
    // A default SceneFile holds no scene at all, which is a different failure from a scene without
    // elements.
    SceneFile none;
    EXPECT_EQ(prepareError(none), "Missing model scene");

    // A draw before any update is refused with a log line.
    SceneFile quad = testsupport::texturedQuadScene();
    onGL([&] {
        LogCapture log(vision::lumoraGraphicsLogger);
        ModelRenderer renderer;
        renderer.prepare(quad, false);
        OffscreenTarget target(16, 16);
        // With identity matrices the quad would cover the whole target, so an untouched centre
        // pixel shows that the draw was refused and not merely logged.
        renderer.draw(identity().data(), identity().data(), 1.0f, 1);
        EXPECT_EQ(log.count("Call to draw without update"), 1);
        EXPECT_EQ(target.pixel(8, 8)[3], 0);
    });
}

// Images wider or taller than the driver's largest texture are drawn scaled
// down, not as black quads; a GL error would show as one.
TEST_F(ModelRendererTest, ImagesBeyondTheTextureLimitAreScaledDown) {
    GLint largest = 0;
    onGL([&] { glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest); });
    // 64 is the smallest limit OpenGL ES 2.0 allows; a failed query would leave the 0 set above
    // and stop the test here.
    ASSERT_GE(largest, 64);
    const struct {
        const char* what;
        unsigned width, height;
    } cases[] = {
        {"65,536 x 1", 65536, 1},
        {"1 x 65,536", 1, 65536},
        {"twice the limit wide, 2 rows", unsigned(largest) * 2, 2},
    };
    // The two fixed sizes have a side of one pixel, which scaling down must not reduce to nothing;
    // the third is built from the queried limit, so it exceeds it on whatever driver runs the
    // test.
    for (const auto& c : cases) {
        SceneFile file = testsupport::texturedQuadScene();
        auto& pixels = file.scene->images[0]->pixels;
        pixels = imageprocessing::SharedImage<0>(c.width, c.height, 32);
        // One opaque grey everywhere: any part of the scaled image shows it.
        const uint8_t grey[4] = {200, 200, 200, 255};
        // Rows are addressed through the stride, which need not equal four bytes times the width,
        // and the 64-bit casts keep the products from overflowing.
        for (unsigned y = 0; y < c.height; ++y)
            for (unsigned x = 0; x < c.width; ++x)
                std::memcpy(pixels.data() + int64_t(y) * pixels.stride() + 4 * int64_t(x), grey, 4);
        drawScene(file, scaleMatrix(0.5f), [&](OffscreenTarget& target, ModelRenderer&) {
            // OpenGL holds an error until it is read, so this also catches one raised earlier,
            // during prepare or update.
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.what;
            expectPixel(target, 128, 128, {200, 200, 200, 255});
        });
    }
}

// --- the animated model's clock -------------------------------------------------

class AnimatedModelTest : public ModelRendererTest {
protected:
    // A scene whose root turns 10 degrees per second of animation, for 10 s.
    std::string writeClockScene(bool withAnimation) {
        SceneFile file = testsupport::animatedMorphScene();
        auto& channels = file.animations.clips[0].channels;
        // Drops the last channel, so that the root's rotation in channel 0 is what remains to be
        // timed.
        channels.pop_back();
        // Two keys, 0 degrees at 0 s and 100 at 10 s, make the angle a direct reading of the
        // clock: 20 degrees means 2 s.
        channels[0].times = {0.0f, 10.0f};
        channels[0].floatValues = {0.0f, 100.0f};
        // Clearing the clips leaves the channels reference above dangling, so this has to come
        // after the edits.
        if (!withAnimation)
            file.animations.clips.clear();
        const std::string path = ::testing::TempDir() + "/clock.lgf";
        const auto bytes = testsupport::writeSceneFile(file);
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before its path is returned. Both variants use the same path: a second call replaces the
        // first scene.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    static float angleOf(const AnimatedModel& model) {
        const Matrix4& world = model.renderer().nodeWorld().at(0);
        // The first column of a turn about z holds its cosine and sine. The result wraps beyond
        // 180 degrees, which the scene's maximum of 100 does not reach.
        return std::atan2(world[1][0], world[0][0]) * 180.0f / float(M_PI);
    }
};

TEST_F(AnimatedModelTest, ClockTable) {
    const std::string path = writeClockScene(true);
    onGL([&] {
        AnimatedModel model(path, false);
        model.initGL();
        EXPECT_DOUBLE_EQ(model.duration(), 10.0);

        model.play();
        // The first update after play sets the start, so any time gives angle 0 here; update(11)
        // is then 1 s in, or 10 degrees.
        model.update(10);
        EXPECT_NEAR(angleOf(model), 0.0f, 1e-3f);
        model.update(11);
        EXPECT_NEAR(angleOf(model), 10.0f, 1e-3f);
        // Paused from 11: the clock holds through 13 and 15 and resumes at
        // 16 where it stopped, so the start has moved from 10 to 14.
        model.pause();
        model.update(13);
        model.update(15);
        EXPECT_NEAR(angleOf(model), 10.0f, 1e-3f);
        model.play();
        // The last paused update was at 15, so the start moved by 15 - 11 = 4 and only the second
        // from 15 to 16 is added: 16 - 14 = 2 s, or 20 degrees.
        model.update(16);
        EXPECT_NEAR(angleOf(model), 20.0f, 1e-3f);
        // The end is the shifted start plus the duration, 14 + 10 = 24, and the comparison is
        // strict.
        EXPECT_FALSE(model.hasFinished(24.0));
        EXPECT_FALSE(model.hasFinished(24.0)); // exactly the duration: not yet
        EXPECT_TRUE(model.hasFinished(24.001));

        // Rewind: nothing is drawn until play; the next update starts at 0.
        model.rewind();
        OffscreenTarget target(32, 32);
        const double m[16] = {0.25, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1};
        const double p[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        model.draw(m, p, 1.0f, 1);
        EXPECT_EQ(target.pixel(16, 16)[3], 0);
        model.play();
        // A far later time still gives angle 0, because rewind discarded the old start and this
        // update sets a new one.
        model.update(100);
        EXPECT_NEAR(angleOf(model), 0.0f, 1e-3f);
        model.draw(m, p, 1.0f, 1);
        EXPECT_EQ(target.pixel(16, 16)[3], 255);
    });

    onGL([&] {
        AnimatedModel looping(path, true);
        looping.initGL();
        looping.play();
        looping.update(0);
        EXPECT_FALSE(looping.hasFinished(1e9));
        // Past the end, a looping model wraps: 12 s into a 10 s animation is 2 s, or 20 degrees.
        looping.update(12);
        EXPECT_NEAR(angleOf(looping), 20.0f, 1e-3f);

        // A pause before the first update moves nothing.
        AnimatedModel early(path, false);
        early.initGL();
        early.play();
        early.pause();
        // The first update sets the start even while paused: with the start at 5, update(6) is 1 s
        // in, which gives the 10 degrees expected below.
        early.update(5);
        early.play();
        early.update(6);
        EXPECT_NEAR(angleOf(early), 10.0f, 1e-3f);
    });

    const std::string still = writeClockScene(false);
    onGL([&] {
        AnimatedModel model(still, false);
        model.initGL();
        EXPECT_EQ(model.duration(), 0.0);
        model.play();
        model.update(3);
        // Without clips the duration is 0, so the same strict comparison says no at the start time
        // itself, 3 - 3 = 0, and yes at any later time.
        EXPECT_FALSE(model.hasFinished(3));
        EXPECT_TRUE(model.hasFinished(3.5));
        const double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        AnimatedModel fresh(still, false);
        // This model never had initGL called, so draw must throw instead of using GL objects that
        // do not exist.
        EXPECT_THROW(fresh.draw(m, m, 1.0f, 1), std::logic_error);
    });

    // The constructor itself reads the file, so a missing one is reported before any GL work and
    // needs no GL thread.
    EXPECT_THROW(AnimatedModel(::testing::TempDir() + "/no such file.lgf", false), std::runtime_error);
}

// Seeded mutations of the fixtures through read, validation, prepare,
// update and draw: each is drawn or refused with an exception.
TEST_F(ModelRendererTest, MutatedScenesAreDrawnOrRefused) {
    const std::vector<std::vector<uint8_t>> bodies = {
        testsupport::writeBody(testsupport::texturedQuadScene()),
        testsupport::writeBody(testsupport::twoJointSkinScene()),
        testsupport::writeBody(testsupport::animatedMorphScene()),
    };
    // The seed is fixed and the raw generator output is used without a distribution, so the same
    // mutations come up on every standard library and a failing round can be repeated.
    std::mt19937 random(99);
    int drawn = 0;
    onGL([&] {
        OffscreenTarget target(32, 32);
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> body = bodies[random() % bodies.size()];
            for (int e = 0; e < 2; ++e) {
                const size_t at = random() % body.size();
                // Half the edits flip one bit. The others overwrite four bytes, and are dropped
                // when fewer than four remain: in a body of 100 bytes, offset 96 is the last that
                // fits.
                if (random() % 2)
                    body[at] ^= uint8_t(1u << (random() % 8));
                else if (at + 4 <= body.size()) {
                    // Small values and all bits set are likely to upset counts and indices; the
                    // last reads as -1 or as the largest unsigned number.
                    const uint32_t values[] = {0, 1, 2, 0xFFFFFFFF};
                    std::memcpy(body.data() + at, &values[random() % 4], 4);
                }
            }
            SceneFile file;
            // The body is wrapped after the edits, so the wrapping is made for the mutated bytes
            // and the damage reaches the parser of the body.
            const auto bytes = testsupport::wrapBody(body);
            std::istringstream input(std::string(bytes.begin(), bytes.end()));
            try {
                serializer::readSceneFile(input, file);
                // Declared after the file and inside the try, so the renderer is destroyed before
                // the scene it refers to, also when an exception is thrown.
                ModelRenderer renderer;
                renderer.prepare(file, round % 2 == 0);
                renderer.update(0.25f);
                renderer.draw(scaleMatrix(0.5f).data(), identity().data(), 1.0f, 1);
                ++drawn;
            } catch (const std::exception&) {
            }
        }
    });
    // Guards against a test that proves nothing because nearly every mutation was refused on
    // reading; pixels are not compared, since a mutated scene has no expected picture.
    EXPECT_GT(drawn, 10);
}

} // namespace
} // namespace orvanta::graphics
