/*
 * Composites a decoded video onto a still picture with OpenGL ES and saves each result as a
 * numbered PNG. drawVideoOverlay turns the pixel corners into clip space, has unitSquareHomography
 * solve for the mapping and packs it into the matrix the video plane is drawn with. For each
 * output step it advances the playback clock, then on the GL thread redraws the still, uploads a
 * changed video frame, draws the plane on top and reads the pixels back for the calling thread to
 * write. Setup, drawing and release go through the same GLThread, whose context owns the GL
 * objects.
 */
#include "tools/videooverlay/videooverlay.h"

#include "core/augmentations/media/mediaplayback.h"
#include "core/augmentations/media/videoplane.h"
#include "platform/gl/glthread.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"
#include "vision/graphics/render/builtinshaders.h"
#include "vision/graphics/render/glwrappers.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace lumora::tools {

namespace aug = orvanta::augmentations;
namespace render = orvanta::graphics::render;

std::array<double, 9> unitSquareHomography(const std::array<std::array<double, 2>, 4>& corners) {
    // Eight equations in h00..h21 with h22 = 1, solved by Gaussian elimination with partial pivoting.
    const double square[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    double a[8][9] = {};
    for (int i = 0; i < 4; ++i) {
        const double u = square[i][0], v = square[i][1], x = corners[i][0], y = corners[i][1];
        // x = (h00 u + h01 v + h02) / (h20 u + h21 v + 1), multiplied out to be linear in h; the
        // last column is the right-hand side. Corner (1, 0) gives {1, 0, 1, 0, 0, 0, -x, 0, x}.
        double rowX[9] = {u, v, 1, 0, 0, 0, -u * x, -v * x, x};
        double rowY[9] = {0, 0, 0, u, v, 1, -u * y, -v * y, y};
        for (int k = 0; k < 9; ++k) {
            a[2 * i][k] = rowX[k];
            a[2 * i + 1][k] = rowY[k];
        }
    }
    for (int col = 0; col < 8; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 8; ++r)
            if (std::abs(a[r][col]) > std::abs(a[pivot][col]))
                pivot = r;
        // Without a pivot the equations have no unique solution, as for corners (0,0), (1,1),
        // (2,2), (3,3), and the division below would yield infinities or NaN.
        if (std::abs(a[pivot][col]) < 1e-12)
            throw std::runtime_error("The corners do not span a quadrilateral");
        for (int k = 0; k < 9; ++k)
            std::swap(a[col][k], a[pivot][k]);
        // Clears the column above the pivot as well as below, so the matrix ends up diagonal and
        // each unknown is one division, with no back substitution.
        for (int r = 0; r < 8; ++r) {
            if (r == col)
                continue;
            const double f = a[r][col] / a[col][col];
            for (int k = col; k < 9; ++k)
                a[r][k] -= f * a[col][k];
        }
    }
    std::array<double, 9> h{};
    for (int i = 0; i < 8; ++i)
        h[i] = a[i][8] / a[i][i];
    h[8] = 1.0;
    return h;
}

int drawVideoOverlay(const OverlayJob& job) {
    const ColourPicture frame = loadColourPicture(job.framePng);
    const int width = static_cast<int>(frame.width), height = static_cast<int>(frame.height);
    // Found before any work: a folder that cannot take the frames.
    prepareOutputFolder(job.outputDirectory);

    // Pixels (x right, y down) to clip space with the frame's first row at the bottom of the framebuffer, so that
    // the rows read back come out top row first.
    std::array<std::array<double, 2>, 4> clip{};
    // In a 640 pixel wide frame x = 320 becomes 0 and x = 640 becomes 1; y = 0 becomes -1, the
    // bottom edge.
    for (int i = 0; i < 4; ++i)
        clip[i] = {2.0 * job.corners[i][0] / width - 1.0, 2.0 * job.corners[i][1] / height - 1.0};
    const std::array<double, 9> h = unitSquareHomography(clip);
    // The homography as a column-major 4x4 on (u, v, 0, 1): perspective-correct texturing of the quad.
    const float mvp[16] = {float(h[0]), float(h[3]), 0, float(h[6]), float(h[1]), float(h[4]), 0, float(h[7]),
                           0,           0,           0, 0,           float(h[2]), float(h[5]), 0, float(h[8])};

    // The plane's format has to agree with the playback, which gets the same alphaVideo.
    const aug::FrameFormat format = job.alphaVideo.empty() ? aug::FrameFormat::YUV : aug::FrameFormat::YUVAlpha;
    aug::VideoPlayback playback(nullptr, job.colourVideo, job.alphaVideo, true, nullptr);
    aug::VideoPlane plane(format);
    platform::gl::GLThread gl("videooverlay");
    GLuint framebuffer = 0, colour = 0, background = 0;
    std::unique_ptr<render::Program> copy;
    std::string failure;
    gl.run(
        [&] {
            glGenFramebuffers(1, &framebuffer);
            glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
            glGenRenderbuffers(1, &colour);
            glBindRenderbuffer(GL_RENDERBUFFER, colour);
            // Eight bits a channel come from an extension format; the colour formats of core
            // OpenGL ES 2.0 are coarser and would band the result.
            glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
            glViewport(0, 0, width, height);
            glGenTextures(1, &background);
            glBindTexture(GL_TEXTURE_2D, background);
            // The RGB rows are tightly packed. With the default alignment of 4, a 641 pixel row of
            // 1923 bytes would be read as 1924 and the picture would shear.
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, frame.pixels.data());
            // OpenGL ES 2.0 samples a texture whose sides are not powers of two only without
            // mipmaps and with clamped edges. Nearest filtering copies the still texel for pixel.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            std::unique_ptr<render::Shader> vertex(render::screenQuadVertexShader());
            std::unique_ptr<render::Shader> fragment(render::opaqueTextureFragmentShader());
            copy = std::make_unique<render::Program>(*vertex, *fragment);
            plane.initGL();
            // The plane stays the unit square, in the corner order unitSquareHomography assumes;
            // the matrix alone places it in the frame.
            plane.setCorners({{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}});
        },
        true);

    // 2 seconds give 30 frames; 0.1 seconds give 1.5, rounded to 2.
    const int frames = static_cast<int>(std::lround(job.seconds * 15.0));
    int written = 0;
    double now = 0;
    for (int i = 0; i < frames; ++i, now += 1.0 / 15) {
        // Repeats the update at the same time until playback has started, so waiting for the
        // loader uses up no output frames.
        while (true) {
            playback.update(now);
            if (playback.m_startTime >= 0 || playback.hasFinished() || !playback.m_loader)
                break;
            playback.m_loader->waitForChange(1.0);
        }
        // With nothing to show the loop ends early, so the number returned can be below the number
        // asked for.
        const aug::ffmpeg::VideoFrame* shown = playback.shownFrame();
        if (!shown)
            break;
        std::vector<uint8_t> pixels;
        gl.run(
            [&] {
                // An exception is carried to the calling thread as text, so that the loop can stop
                // and the GL objects are still released before it is thrown again.
                try {
                    // Covers the whole framebuffer, replacing the previous composite without a
                    // clear. The arrays are read from client memory at the draw call.
                    static const GLfloat quad[] = {-1, -1, 1, -1, 1, 1, -1, 1};
                    static const GLfloat texCoords[] = {0, 0, 1, 0, 1, 1, 0, 1};
                    static const GLushort indices[] = {0, 1, 2, 3};
                    glUseProgram(copy->getHandle());
                    glActiveTexture(GL_TEXTURE0);
                    glBindTexture(GL_TEXTURE_2D, background);
                    glUniform1i(copy->getUniformLocation("u_texture"), 0);
                    const GLint position = copy->getAttribLocation("a_position");
                    const GLint texCoord = copy->getAttribLocation("a_texCoord");
                    glEnableVertexAttribArray(GLuint(position));
                    glVertexAttribPointer(GLuint(position), 2, GL_FLOAT, GL_FALSE, 0, quad);
                    glEnableVertexAttribArray(GLuint(texCoord));
                    glVertexAttribPointer(GLuint(texCoord), 2, GL_FLOAT, GL_FALSE, 0, texCoords);
                    glDrawElements(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, indices);
                    glDisableVertexAttribArray(GLuint(position));
                    glDisableVertexAttribArray(GLuint(texCoord));
                    // A video slower than 15 frames a second shows one frame over several steps;
                    // the textures then keep their content and the upload is skipped.
                    if (playback.m_frameChanged) {
                        plane.upload(*shown, playback.shownAlpha());
                        playback.m_frameChanged = false;
                    }
                    plane.draw(mvp, 1.0f);
                    // Four bytes a pixel keep each row a multiple of 4, so the default pack
                    // alignment adds no padding.
                    pixels.resize(size_t(width) * height * 4);
                    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            },
            true);
        if (!failure.empty())
            break;
        // 3600 seconds make 54000 frames; the name then grows to overlay-53999.png, which still
        // fits.
        char name[32];
        std::snprintf(name, sizeof name, "overlay-%04d.png", i);
        std::vector<uint8_t> rgb(size_t(width) * height * 3);
        for (size_t p = 0; p < size_t(width) * height; ++p)
            std::memcpy(&rgb[3 * p], &pixels[4 * p], 3);
        writePng((std::filesystem::path(job.outputDirectory) / name).string(), unsigned(width), unsigned(height), 3,
                 rgb);
        ++written;
    }
    // Must happen here, on the GL thread: locals are destroyed in reverse order, so gl would be
    // gone before plane.
    gl.run(
        [&] {
            plane.releaseGL();
            copy.reset();
            glDeleteTextures(1, &background);
            glDeleteRenderbuffers(1, &colour);
            glDeleteFramebuffers(1, &framebuffer);
        },
        true);
    if (!failure.empty())
        throw std::runtime_error(failure);
    return written;
}

} // namespace lumora::tools
