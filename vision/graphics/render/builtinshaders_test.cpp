/*
 * Runs the built-in shaders on a real GL context and checks them by their output. One test links
 * each vertex shader with each fragment shader and looks up the names that drawing code relies on.
 * Another draws single-colour textures into a small offscreen target and compares one pixel with a
 * value worked out by hand. The rest cover the screen quad's depth and the independence of the
 * objects the factories return. All GL work goes through onGL, and link() builds the programs.
 */
#include "vision/graphics/render/builtinshaders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace orvanta::graphics::render {
namespace {

using platform::gl::testing::GLTest;
using testing::drawQuad;
using testing::identityMatrix;
using testing::makeTexture;
using testing::OffscreenTarget;

using ShaderFactory = Shader* (*)();

// The two Shader objects are deleted on return, once the program has been linked; a linked program
// no longer needs them.
std::unique_ptr<Program> link(ShaderFactory vertex, ShaderFactory fragment) {
    std::unique_ptr<Shader> v(vertex()), f(fragment());
    return std::make_unique<Program>(*f, *v); // callers pass the shaders both ways
}

// Compares 8-bit channels with a tolerance of 1, which absorbs rounding in the shader and the
// colour buffer. The argument is usually a whole draw call, so it is evaluated once into p_.
#define EXPECT_NEAR_PIXEL(actual, r, g, b, a)                                                                          \
    do {                                                                                                               \
        const auto p_ = (actual);                                                                                      \
        EXPECT_NEAR(p_[0], r, 1);                                                                                      \
        EXPECT_NEAR(p_[1], g, 1);                                                                                      \
        EXPECT_NEAR(p_[2], b, 1);                                                                                      \
        EXPECT_NEAR(p_[3], a, 1);                                                                                      \
    } while (false)

class BuiltinShaders : public GLTest {};

// Links all 16 combinations of two vertex and eight fragment shaders. The uniform lists repeat the
// names in the GLSL sources and have to change with them.
TEST_F(BuiltinShaders, EveryPairingLinksAndDeclaresItsNames) {
    struct Fragment {
        const char* name;
        ShaderFactory factory;
        std::vector<const char*> uniforms;
    };
    const std::vector<Fragment> fragments = {
        {"emissionColor", emissionColorFragmentShader, {"u_emissionColor"}},
        {"texturedEmission", texturedEmissionFragmentShader, {"u_texture", "u_emissionColor"}},
        {"ycc", yccFragmentShader, {"u_texY", "u_texCC", "u_colorMat"}},
        {"yccAlpha", yccAlphaFragmentShader, {"u_texY", "u_texCC", "u_colorMat", "u_alpha"}},
        {"opaqueTexture", opaqueTextureFragmentShader, {"u_texture"}},
        {"textureBlend",
         textureBlendFragmentShader,
         {"u_texture", "u_emissionColor", "u_backgroundColor", "u_blendValue"}},
        {"yuv",
         yuvFragmentShader,
         {"u_ydashedTexture", "u_uTexture", "u_vTexture", "u_emissionColor", "u_colorTransitionMat"}},
        {"yuvAlpha",
         yuvAlphaFragmentShader,
         {"u_ydashedTexture", "u_uTexture", "u_vTexture", "u_alphaTexture", "u_colorTransitionMat", "u_emissionColor"}},
    };
    onGL([&] {
        for (ShaderFactory vertex : {mvpTexturedVertexShader, screenQuadVertexShader}) {
            for (const Fragment& fragment : fragments) {
                SCOPED_TRACE(fragment.name);
                // Declared outside the assertion because ASSERT_NO_THROW runs its statement in a
                // block of its own. A failed ASSERT returns from this lambda, so the remaining
                // pairings are then not tried.
                std::unique_ptr<Program> program;
                ASSERT_NO_THROW(program = link(vertex, fragment.factory));
                // A location of -1 means that the name is not active in the linked program. Since
                // unused uniforms may be removed, this checks that the shader uses each one,
                // beyond merely declaring it.
                for (const char* uniform : fragment.uniforms)
                    EXPECT_NE(program->getUniformLocation(uniform), -1) << uniform;
                EXPECT_NE(program->getAttribLocation("a_position"), -1);
                if (vertex == mvpTexturedVertexShader) {
                    EXPECT_NE(program->getUniformLocation("u_mvpMatrix"), -1);
                }
                // The emission colour shader never reads v_texCoord, so the linker may drop
                // a_texCoord and report -1; the attribute is required only for the other fragment
                // shaders.
                if (fragment.factory != emissionColorFragmentShader) {
                    EXPECT_NE(program->getAttribLocation("a_texCoord"), -1);
                }
            }
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

TEST_F(BuiltinShaders, EachShaderComputesItsColour) {
    onGL([&] {
        OffscreenTarget target(4, 4);
        ASSERT_TRUE(target.complete());
        // Four different values, so that a swapped channel shows up. The texture is a single
        // texel, so the sampled colour does not depend on the coordinates or the filter.
        const uint8_t rgba[4] = {200, 100, 50, 240};
        const GLuint colour = makeTexture(GL_RGBA, 1, 1, rgba);

        // Links a fresh program, sets its uniforms, draws one quad and returns a pixel from inside
        // the 4 x 4 target. The program must be in use before setUniforms runs, because glUniform
        // calls act on the current program. Clearing before each draw keeps an earlier colour from
        // passing for the new one.
        auto drawWith = [&](ShaderFactory vertex, ShaderFactory fragment,
                            const std::function<void(Program&)>& setUniforms) {
            auto program = link(vertex, fragment);
            glUseProgram(program->getHandle());
            if (vertex == mvpTexturedVertexShader)
                glUniformMatrix4fv(program->getUniformLocation("u_mvpMatrix"), 1, GL_FALSE, identityMatrix());
            setUniforms(*program);
            target.clear();
            drawQuad(program->getHandle(), vertex == mvpTexturedVertexShader);
            return target.pixel(2, 2);
        };
        // The sampler uniform takes the index of the texture unit, not the texture's name.
        // Textures used in the same draw need different units, or the later binding replaces the
        // earlier one.
        auto bindTexture = [](Program& p, const char* name, GLuint texture, int unit) {
            glActiveTexture(GL_TEXTURE0 + unit);
            glBindTexture(GL_TEXTURE_2D, texture);
            glUniform1i(p.getUniformLocation(name), unit);
        };

        // The emission colour alone.
        EXPECT_NEAR_PIXEL(
            drawWith(mvpTexturedVertexShader, emissionColorFragmentShader,
                     [](Program& p) { glUniform4f(p.getUniformLocation("u_emissionColor"), 0.2f, 0.4f, 0.6f, 0.8f); }),
            51, 102, 153, 204);
        // Texture times white is the texture; alpha 0.5 halves its alpha.
        EXPECT_NEAR_PIXEL(drawWith(mvpTexturedVertexShader, texturedEmissionFragmentShader,
                                   [&](Program& p) {
                                       bindTexture(p, "u_texture", colour, 0);
                                       glUniform4f(p.getUniformLocation("u_emissionColor"), 1, 1, 1, 1);
                                   }),
                          200, 100, 50, 240);
        EXPECT_NEAR_PIXEL(drawWith(mvpTexturedVertexShader, texturedEmissionFragmentShader,
                                   [&](Program& p) {
                                       bindTexture(p, "u_texture", colour, 0);
                                       glUniform4f(p.getUniformLocation("u_emissionColor"), 1, 1, 1, 0.5f);
                                   }),
                          200, 100, 50, 120);
        // Opaque: the texture's colour with alpha 1.
        EXPECT_NEAR_PIXEL(drawWith(screenQuadVertexShader, opaqueTextureFragmentShader,
                                   [&](Program& p) { bindTexture(p, "u_texture", colour, 0); }),
                          200, 100, 50, 255);
        // Blend value 1: emission x texture; 0: the background.
        auto blend = [&](float value) {
            return drawWith(screenQuadVertexShader, textureBlendFragmentShader, [&](Program& p) {
                bindTexture(p, "u_texture", colour, 0);
                // Halving only red separates the two ends of the blend: the texture's 200 becomes
                // 100 at value 1, while the background must come through untinted at value 0.
                glUniform4f(p.getUniformLocation("u_emissionColor"), 0.5f, 1, 1, 1);
                glUniform4f(p.getUniformLocation("u_backgroundColor"), 0.1f, 0.2f, 0.3f, 0.4f);
                glUniform1f(p.getUniformLocation("u_blendValue"), value);
            });
        };
        EXPECT_NEAR_PIXEL(blend(1.0f), 100, 100, 50, 240);
        // The background times 255: 25.5, 51, 76.5 and 102, within the tolerance. If emission also
        // tinted the background, red would be about 13.
        EXPECT_NEAR_PIXEL(blend(0.0f), 26, 51, 77, 102);

        // Camera planes: luma in red of u_texY, Cb and Cr in red and alpha of u_texCC.
        const uint8_t luma = 90, chroma[2] = {60, 170};
        const GLuint y = makeTexture(GL_LUMINANCE, 1, 1, &luma);
        const GLuint cc = makeTexture(GL_LUMINANCE_ALPHA, 1, 1, chroma);
        EXPECT_NEAR_PIXEL(drawWith(mvpTexturedVertexShader, yccFragmentShader,
                                   [&](Program& p) {
                                       bindTexture(p, "u_texY", y, 0);
                                       bindTexture(p, "u_texCC", cc, 1);
                                       // With the identity matrix the output is the input vector
                                       // itself, so the pixel shows directly which plane and
                                       // channel fed each component: Y 90, Cb 60, Cr 170 and the
                                       // constant 1 as 255.
                                       glUniformMatrix4fv(p.getUniformLocation("u_colorMat"), 1, GL_FALSE,
                                                          identityMatrix());
                                   }),
                          90, 60, 170, 255);
        // u_alpha scales red, green and blue and leaves the alpha of the product.
        EXPECT_NEAR_PIXEL(drawWith(screenQuadVertexShader, yccAlphaFragmentShader,
                                   [&](Program& p) {
                                       bindTexture(p, "u_texY", y, 0);
                                       bindTexture(p, "u_texCC", cc, 1);
                                       glUniformMatrix4fv(p.getUniformLocation("u_colorMat"), 1, GL_FALSE,
                                                          identityMatrix());
                                       glUniform1f(p.getUniformLocation("u_alpha"), 0.5f);
                                   }),
                          45, 30, 85, 255);

        // Video planes in the alpha of three textures; the alpha video mapped
        // from video range: 16 gives 0, 235 gives 1.
        const uint8_t yd = 120, u = 80, v = 200;
        // Sampling a GL_ALPHA texture gives 0 in red, green and blue, so a shader that read the
        // wrong channel would produce black.
        const GLuint tY = makeTexture(GL_ALPHA, 1, 1, &yd);
        const GLuint tU = makeTexture(GL_ALPHA, 1, 1, &u);
        const GLuint tV = makeTexture(GL_ALPHA, 1, 1, &v);
        // Shared by both video shaders. It takes units 0 to 2, which is why the alpha plane goes
        // to unit 3 below.
        auto bindVideo = [&](Program& p) {
            bindTexture(p, "u_ydashedTexture", tY, 0);
            bindTexture(p, "u_uTexture", tU, 1);
            bindTexture(p, "u_vTexture", tV, 2);
            glUniformMatrix4fv(p.getUniformLocation("u_colorTransitionMat"), 1, GL_FALSE, identityMatrix());
            glUniform4f(p.getUniformLocation("u_emissionColor"), 1, 1, 1, 1);
        };
        EXPECT_NEAR_PIXEL(drawWith(mvpTexturedVertexShader, yuvFragmentShader, bindVideo), 120, 80, 200, 255);
        // The middle sample tests the scaling between the ends: (125 - 16) x 255 / 219 = 126.9, so
        // 127 is expected. An unscaled alpha would give 125, just outside the tolerance of 1.
        for (const auto& [sample, expected] : std::vector<std::pair<uint8_t, int>>{{16, 0}, {235, 255}, {125, 127}}) {
            SCOPED_TRACE(int(sample));
            const GLuint tA = makeTexture(GL_ALPHA, 1, 1, &sample);
            EXPECT_NEAR_PIXEL(drawWith(mvpTexturedVertexShader, yuvAlphaFragmentShader,
                                       [&](Program& p) {
                                           bindVideo(p);
                                           bindTexture(p, "u_alphaTexture", tA, 3);
                                       }),
                              120, 80, 200, expected);
            glDeleteTextures(1, &tA);
        }
        const GLuint textures[] = {colour, y, cc, tY, tU, tV};
        glDeleteTextures(6, textures);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

TEST_F(BuiltinShaders, ScreenQuadCoversTheViewportAtTheFarPlane) {
    onGL([&] {
        OffscreenTarget target(8, 6);
        auto program = link(screenQuadVertexShader, emissionColorFragmentShader);
        glUseProgram(program->getHandle());
        // White with alpha 1, so that a covered pixel reads 255 in each byte and an untouched one
        // 0; the loops can then check the whole target without regard to channels.
        glUniform4f(program->getUniformLocation("u_emissionColor"), 1, 1, 1, 1);
        glEnable(GL_DEPTH_TEST);
        // Depth 1 fails "less than the cleared 1" and passes "less or equal".
        glDepthFunc(GL_LESS);
        // There is no clear() in this test, so it relies on a new target starting with zero colour
        // and depth 1. This draw must leave both unchanged, as the next one is tested against the
        // same depth.
        drawQuad(program->getHandle(), false);
        for (uint8_t value : target.read())
            EXPECT_EQ(value, 0);
        glDepthFunc(GL_LEQUAL);
        drawQuad(program->getHandle(), false);
        // Checking every byte, not one pixel, proves that the quad reaches all edges of the 8 x 6
        // target.
        for (uint8_t value : target.read())
            EXPECT_EQ(value, 255);
        // Puts back GL's default depth state, so that later drawing in the same context is not
        // affected.
        glDisable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
    });
}

TEST_F(BuiltinShaders, EveryCallMakesANewShaderObject) {
    onGL([&] {
        // Both objects are alive together on purpose: GL may reuse the name of a deleted shader,
        // so handles compared one after the other could be equal. A handle of 0 would mean that no
        // shader was created.
        std::unique_ptr<Shader> a(yccFragmentShader()), b(yccFragmentShader());
        EXPECT_NE(a->getHandle(), 0u);
        EXPECT_NE(a->getHandle(), b->getHandle());
    });
}

} // namespace
} // namespace orvanta::graphics::render
