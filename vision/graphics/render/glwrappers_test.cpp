/*
 * Exercises the GL wrappers against a real driver by reading back log records, pixels and object
 * names. Each test passes its body to onGL, so the GL objects are created, used and destroyed
 * inside that lambda. Failure tests check both the exception text and the logged code, while
 * drawing tests render into a small offscreen target and compare single pixels. A closing
 * glGetError check in some tests catches errors that the wrappers themselves don't report.
 */
#include "vision/graphics/render/glwrappers.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/builtinshaders.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace orvanta::graphics::render {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::SharedImage;
using platform::gl::testing::GLTest;
using testing::drawQuad;
using testing::identityMatrix;
using testing::LogCapture;
using testing::OffscreenTarget;

class GLWrappers : public GLTest {};

// The two shaders are deleted when this returns, while the program stays usable because GL keeps
// attached shaders alive.
std::unique_ptr<Program> texturedProgram() {
    std::unique_ptr<Shader> v(mvpTexturedVertexShader()), f(texturedEmissionFragmentShader());
    return std::make_unique<Program>(*v, *f);
}

TEST_F(GLWrappers, ACompileFailureLogsTheDriversMessageAndThrows) {
    onGL([&] {
        LogCapture log(vision::graphicsLogger);
        try {
            // The source uses an undeclared identifier, so compilation must fail on any conforming
            // driver.
            Shader shader(GL_FRAGMENT_SHADER, "precision lowp float; void main() { gl_FragColor = nonsense; }");
            ADD_FAILURE() << "compiled";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to compile Shader");
        }
        const auto records = log.records();
        // An ASSERT leaves only the lambda, which is enough to protect the indexing of records[0]
        // below.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].code, 20002);
        EXPECT_EQ(records[0].level, vision::LOG_ERROR);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The driver's own wording varies, so the next check only asks that some text
        // follows.
        EXPECT_EQ(records[0].message.rfind("Error compiling shader: \n", 0), 0u) << records[0].message;
        EXPECT_GT(records[0].message.size(), std::string("Error compiling shader: \n").size());
    });
}

TEST_F(GLWrappers, ALinkFailureLogsAndThrows) {
    onGL([&] {
        LogCapture log(vision::graphicsLogger);
        // The fragment shader reads a varying no vertex shader writes.
        Shader vertex(GL_VERTEX_SHADER, "attribute vec4 a_position; void main() { gl_Position = a_position; }");
        Shader fragment(GL_FRAGMENT_SHADER,
                        "precision mediump float; varying vec4 v_missing; void main() { gl_FragColor = v_missing; }");
        // The inner handler checks the message and rethrows, so that EXPECT_THROW still sees the
        // exception and can check its type.
        EXPECT_THROW(
            {
                try {
                    Program program(vertex, fragment);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Failed to link Program");
                    throw;
                }
            },
            std::runtime_error);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].code, 20001);
        EXPECT_EQ(log.records()[0].message.rfind("Error linking program: \n", 0), 0u);
    });
}

TEST_F(GLWrappers, TextureStorageIsThePowerOfTwoAtLeastTwo) {
    struct Case {
        unsigned width, height;
        int format;
        unsigned storageWidth, storageHeight;
    };
    // Covers the minimum (1 gives 2), rounding up (3 to 4, 5 to 8, 100 to 128) and sizes that are
    // already powers of two (2 and 64). Width and height are rounded independently.
    const Case cases[] = {{1, 1, 32, 2, 2}, {3, 5, 8, 4, 8}, {100, 64, 24, 128, 64}, {2, 1, 8, 2, 2}};
    onGL([&] {
        for (const Case& c : cases) {
            SharedImage<0, 0> image(ImageDimensions{c.width, c.height, 0, 0}, c.format);
            Texture texture(image, false);
            EXPECT_EQ(texture.storageWidth(), c.storageWidth);
            EXPECT_EQ(texture.storageHeight(), c.storageHeight);
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

TEST_F(GLWrappers, OnlyPlainGreyRGBAndRGBAUpload) {
    onGL([&] {
        // The low bytes of these values are 24, 32 and 32, which would be accepted alone. The test
        // thus fails if the constructor ever masks off the higher bits.
        for (int format : {0x118, 0x220, 0x120}) {
            SharedImage<0, 0> image(ImageDimensions{2, 2, 0, 0}, format);
            try {
                Texture texture(image, false);
                ADD_FAILURE() << format;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unsupported image format");
            }
        }
    });
}

TEST_F(GLWrappers, PaddedRowsUploadPackedAndTheStoragePaddingIsZero) {
    onGL([&] {
        // 3 x 2 RGBA with rows padded to 20 bytes: storage 4 x 2.
        auto image = SharedImage<0, 0>::createWithStride(ImageDimensions{3, 2, 0, 0}, 32, 20);
        for (unsigned y = 0; y < 2; ++y) {
            uint8_t* row = image.row(y);
            // Fills all 20 bytes first; the loop below then overwrites the 12 that belong to
            // pixels, leaving 8 bytes of 0xEE at the end of the row.
            for (unsigned i = 0; i < 20; ++i)
                row[i] = 0xEE; // padding that must not show
            for (unsigned x = 0; x < 3; ++x) {
                // Red encodes the column (10, 50, 90) and green the row (100, 150), so a shifted
                // or swapped texel shows up as a wrong value.
                row[4 * x] = uint8_t(10 + 40 * x);
                row[4 * x + 1] = uint8_t(100 + 50 * y);
                row[4 * x + 2] = 7;
                row[4 * x + 3] = 255;
            }
        }
        Texture texture(image, false);
        // One target pixel per storage texel: sampling hits texel centres.
        OffscreenTarget target(4, 2);
        auto program = texturedProgram();
        // The program must be current before the calls below, since texture.bind and the glUniform
        // functions write to the program in use.
        glUseProgram(program->getHandle());
        texture.bind(GL_TEXTURE0, program->getUniformLocation("u_texture"));
        glUniform4f(program->getUniformLocation("u_emissionColor"), 1, 1, 1, 1);
        glUniformMatrix4fv(program->getUniformLocation("u_mvpMatrix"), 1, GL_FALSE, identityMatrix());
        drawQuad(program->getHandle(), true);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                const auto p = target.pixel(x, y);
                EXPECT_EQ(p, (std::array<int, 4>{10 + 40 * x, 100 + 50 * y, 7, 255})) << x << "," << y;
            }
            // Column 3 lies in the storage but outside the 3-pixel image, so it must be zero,
            // alpha included. A value of 238 (0xEE) would mean that row padding had been copied.
            EXPECT_EQ(target.pixel(3, y), (std::array<int, 4>{0, 0, 0, 0}));
        }
    });
}

TEST_F(GLWrappers, VertexBufferDrawsAndKeepsOrRenewsItsBuffers) {
    onGL([&] {
        OffscreenTarget target(4, 4);
        std::unique_ptr<Shader> v(mvpTexturedVertexShader()), f(emissionColorFragmentShader());
        Program program(*v, *f);
        glUseProgram(program.getHandle());
        glUniformMatrix4fv(program.getUniformLocation("u_mvpMatrix"), 1, GL_FALSE, identityMatrix());
        glUniform4f(program.getUniformLocation("u_emissionColor"), 0, 1, 0, 1);
        // Left half of the viewport; x, y, z and an unused float per vertex.
        const float vertices[] = {-1, -1, 0, 9, 0, -1, 0, 9, 0, 1, 0, 9, -1, 1, 0, 9};
        // Two triangles that share the diagonal from vertex 0 to vertex 2 make up the quad.
        const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
        const std::vector<VertexAttribute> attributes = {
            {program.getAttribLocation("a_position"), GL_FLOAT, 3, 0},
            {-1, GL_FLOAT, 1, 12}, // not in the program: neither enabled nor bound
        };
        VertexBuffer buffer;
        EXPECT_EQ(buffer.bufferCount(), 2u);
        buffer.setData(16, 4, vertices, 6, indices, attributes);
        buffer.draw();
        EXPECT_EQ(target.pixel(0, 2), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(target.pixel(3, 2), (std::array<int, 4>{0, 0, 0, 0}));
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        // Mismatching lists change nothing.
        const auto before = buffer.buffers();
        const GLuint array = buffer.vertexArray();
        const float* stream = vertices;
        // Three strides meet only two stream pointers, so the call must throw before it touches
        // the buffers.
        EXPECT_THROW(buffer.setData({16, 16, 16}, 4, {stream, stream}, 6, indices, {attributes, attributes, attributes},
                                    {true, true, true}),
                     std::runtime_error);
        EXPECT_EQ(buffer.buffers(), before);
        EXPECT_EQ(buffer.vertexArray(), array);

        // Two streams: positions, then a dynamic stream; three buffers now.
        buffer.setData({16, 4}, 4, {vertices, vertices}, 6, indices, {attributes, {}}, {true, false});
        EXPECT_EQ(buffer.bufferCount(), 3u);
        const auto twoStreams = buffer.buffers();
        // The same count again reuses the buffers.
        buffer.setData({16, 4}, 4, {vertices, vertices}, 6, indices, {attributes, {}}, {true, false});
        // Equal names show that allocate returned early instead of deleting and generating buffers
        // again.
        EXPECT_EQ(buffer.buffers(), twoStreams);
        // Moving the quad to the right half through the stream update.
        const float moved[] = {0, -1, 0, 9, 1, -1, 0, 9, 1, 1, 0, 9, 0, 1, 0, 9};
        // Stream 0 is the first vertex buffer, not the index buffer. It was declared static, but
        // that is only a usage hint to GL, so replacing its contents is allowed.
        buffer.updateStream(4, 16, moved, 0);
        // Without the clear, the green left by the first draw would still be in column 0 and fail
        // the check below.
        target.clear();
        buffer.draw();
        EXPECT_EQ(target.pixel(0, 2), (std::array<int, 4>{0, 0, 0, 0}));
        EXPECT_EQ(target.pixel(3, 2), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

TEST_F(GLWrappers, CheckGLErrorNamesTheError) {
    onGL([&] {
        LogCapture log(vision::graphicsLogger);
        // Must add no record, which is why three calls lead to only two records below.
        checkGLError("nothing pending");
        glEnable(0x1234); // GL_INVALID_ENUM
        checkGLError("enabling");
        GLuint framebuffer = 0;
        glGenFramebuffers(1, &framebuffer);
        // The new framebuffer has no attachments, which makes it incomplete, so the clear raises
        // an error.
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glClear(GL_COLOR_BUFFER_BIT); // incomplete: GL_INVALID_FRAMEBUFFER_OPERATION
        checkGLError("clearing");
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].message, "GL Error occured in enabling (GL_INVALID_ENUM)");
        EXPECT_EQ(records[0].level, vision::LOG_INFO);
        EXPECT_EQ(records[0].code, 0);
        // The code is 0x0506, for which checkGLError has no case, so it appears as the decimal
        // number 1286.
        EXPECT_EQ(records[1].message, "GL Error occured in clearing (non-standard error code 1286)");
    });
}

} // namespace
} // namespace orvanta::graphics::render
