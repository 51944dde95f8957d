/*
 * Draws a picture, or a plain colour when there are no pixels, on the quad given by the anchor
 * points. The constructors make no GL call: they keep the pixels and set the texture coordinates,
 * anchorPointsChanged fills in the positions, and initGL uploads the texture and fetches a
 * program. onDraw does nothing until both a program and a quad exist. m_hasTexture decides which
 * program is fetched and which uniforms are set, so texture and program have to change together;
 * setImage and releaseGL keep to that.
 */
#include "core/augmentations/augmentationtag.h"

#include "core/graphics/shadercache.h"
#include "vision/graphics/render/builtinshaders.h"
#include "vision/graphics/render/glwrappers.h"
#include "vision/imageprocess/imageconvert.h"
#include "vision/imagelibs/imageload.h"
#include "vision/visualtracking/common/logger.h"

#include <GLES2/gl2.h>

#include <cstring>
#include <vector>

namespace orvanta::augmentations {

using graphics::render::checkGLError;
using imageprocessing::SharedImage;

namespace {

// Compared with the low byte of an image's format. The values are also bits per pixel, so dividing
// by 8 gives 4 or 3 bytes.
constexpr int kRGBA = 32;
constexpr int kRGB = 24;

imageprocessing::ImageLoadOptions loadOptions() {
    imageprocessing::ImageLoadOptions options;
    options.messageCallback = &AugmentationTag::logImageLoaderMessage;
    return options;
}

} // namespace

AugmentationTag::AugmentationTag(const std::string& path)
    : m_image(imageprocessing::loadImage(path, loadOptions(), imageprocessing::FILETYPE_NONE,
                                         imageprocessing::LOAD_NATIVE)) {
    // The coordinates go round the quad in the same order as the four corners from
    // getAnchorPoints, so index i means the same corner in both. Positions stay zero until anchor
    // points arrive.
    const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        m_vertices[i] = QuadVertex{{0, 0, 0}, {0, 0, 0}, {uv[i][0], uv[i][1]}};
    }
}

AugmentationTag::AugmentationTag(SharedImage<0, 0>&& image) : m_image(std::move(image)) {
    const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i)
        m_vertices[i] = QuadVertex{{0, 0, 0}, {0, 0, 0}, {uv[i][0], uv[i][1]}};
}

AugmentationTag::~AugmentationTag() = default;

void AugmentationTag::logImageLoaderMessage(void*, const char* text) {
    // Streaming a null char pointer is undefined behaviour, hence the empty text in its place.
    vision::augmentationsLogger.getStream(vision::LOG_SPAM, 0) << "Imagelibs: " << (text ? text : "") << std::endl;
}

// Needs a current GL context and rows without padding. The caller owns the returned texture name
// and must delete it.
unsigned AugmentationTag::uploadTexture(const uint8_t* pixels, int width, int height, int internalFormat,
                                        int format) {
    checkGLError("About to setImageInternal");
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    checkGLError("Created and bound textures");
    // The rows handed over are packed; the alignment of the context is put back afterwards.
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    // An RGB row 5 pixels wide has 15 bytes; with an alignment of 4, GL would step 16 bytes per
    // row and shear the picture.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, static_cast<GLenum>(format), GL_UNSIGNED_BYTE,
                 pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    checkGLError("Added TexImage");
    // The default minifying filter expects mipmaps; as none are made, the texture would be
    // incomplete and sample as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // OpenGL ES 2.0 allows sizes that are not powers of two only with clamped edges, and pictures
    // come in any size.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    checkGLError("Setup texParams");
    return name;
}

unsigned AugmentationTag::createTextureFromImage(const SharedImage<0, 0>& image) {
    const int format = image.format();
    const bool rgba = (format & 0xFF) == kRGBA;
    const int target = rgba ? kRGBA : kRGB;
    const int width = static_cast<int>(image.width()), height = static_cast<int>(image.height());
    // Widened to size_t before multiplying, so a large width cannot overflow int.
    const size_t rowBytes = size_t(width) * (target / 8);
    // Padded rows would be read as if packed and skew the picture: repack (or convert) into packed rows.
    std::vector<uint8_t> packed(rowBytes * height);
    // The whole format value is compared here, not just its low byte: a format with further bits
    // set takes the converting branch. Formats other than 32-bit ones end up as RGB.
    if (format == target) {
        for (int y = 0; y < height; ++y)
            std::memcpy(packed.data() + rowBytes * y, image.data() + size_t(image.stride()) * y, rowBytes);
    } else {
        imageprocessing::MutableViewF<0> dst(image.dimensions(), target, static_cast<int32_t>(rowBytes),
                                             packed.data());
        const imageprocessing::ViewF<0> src(image);
        if (rgba)
            imageprocessing::copyImageToRGBA(dst, src);
        else
            imageprocessing::copyImageToRGB(dst, src);
    }
    const GLenum glFormat = rgba ? GL_RGBA : GL_RGB;
    // OpenGL ES 2.0 requires the internal format to equal the pixel format. GL has copied the
    // pixels when the call returns, so the local buffer may go.
    return uploadTexture(packed.data(), width, height, static_cast<int>(glFormat), static_cast<int>(glFormat));
}

void AugmentationTag::setImage(SharedImage<0, 0>&& image) {
    // Must be worked out before the move below, while m_image still describes the picture in the
    // texture.
    const bool sameSize = m_image.data() && image.width() == m_image.width() && image.height() == m_image.height() &&
                          (image.format() & 0xFF) == kRGBA && (m_image.format() & 0xFF) == kRGBA;
    // Read now because releaseGL clears m_program.
    const bool hadProgram = m_program != nullptr;
    m_image = std::move(image);
    // Without a texture, or with an empty new picture, the kind of program may change too. If GL
    // was never set up, nothing is made here and initGL does it later.
    if (!m_hasTexture || !m_image.data())
        return releaseAndRemake(hadProgram);
    // Writing in place also needs unpadded rows: 5 RGBA pixels take 20 bytes, so a stride of 32
    // goes through repacking into a new texture.
    if (!sameSize || m_image.stride() != static_cast<int32_t>(m_image.width() * 4)) {
        glDeleteTextures(1, &m_texture);
        m_texture = createTextureFromImage(m_image);
        return;
    }
    glBindTexture(GL_TEXTURE_2D, m_texture);
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(m_image.width()), static_cast<GLsizei>(m_image.height()),
                    GL_RGBA, GL_UNSIGNED_BYTE, m_image.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    checkGLError("Replaced the texture's pixels");
}

// A tag drawn in plain colour so far (no texture yet): its program changes with the picture.
void AugmentationTag::releaseAndRemake(bool remake) {
    // The release has to come first, because initGL keeps a program that is already set and would
    // not switch to the other one.
    releaseGL();
    if (remake)
        initGL();
}

void AugmentationTag::anchorPointsChanged(const std::vector<Vector3d>& points) {
    if (points.size() != 3)
        return; // fewer points would be read past the end; the old quad stays
    const std::vector<Vector3d> corners = getAnchorPoints();
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c)
            m_vertices[i].position[c] = static_cast<float>(corners[i][c]);
    m_anchorQuad.set(points[0], points[1], points[2]);
    m_hasQuad = true;
}

void AugmentationTag::initGL() {
    // The texture comes before the program, since m_hasTexture picks the shader below. A picture
    // with no width or height is drawn as plain colour.
    if (!m_hasTexture && m_image.data() && m_image.width() > 0 && m_image.height() > 0) {
        m_texture = createTextureFromImage(m_image);
        m_hasTexture = true;
    }
    if (m_program)
        return;
    // Every tag draws with one of two programs: linked once for all of them (seconds in a software renderer).
    m_program = graphics::ShaderCache::acquireOrCompile(m_hasTexture
                                                            ? graphics::render::texturedEmissionFragmentShaderSource()
                                                            : graphics::render::emissionColorFragmentShaderSource(),
                                                        graphics::render::mvpTexturedVertexShaderSource());
}

void AugmentationTag::onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) {
    if (!m_program || !m_hasQuad)
        return;
    glEnable(GL_BLEND);
    // Alpha has its own source factor of one: an opacity of 0.5 over a clear target stores 0.5,
    // where GL_SRC_ALPHA would store 0.25.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(m_program->getHandle());
    float mvp[16];
    modelViewProjection(pose, projection, mvp);
    glUniformMatrix4fv(m_program->getUniformLocation("u_mvpMatrix"), 1, GL_FALSE, mvp);
    float colour[4];
    if (m_hasTexture) {
        colour[0] = colour[1] = colour[2] = 1.0f;
        colour[3] = static_cast<float>(opacity);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, m_texture);
        glUniform1i(m_program->getUniformLocation("u_texture"), 0);
        const GLint texCoord = m_program->getAttribLocation("a_texCoord");
        // Points straight into m_vertices, which GL reads during glDrawElements. This holds only
        // while no buffer is bound to GL_ARRAY_BUFFER; otherwise the address would be taken as an
        // offset.
        glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, sizeof(QuadVertex),
                              m_vertices[0].texCoord);
        glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
    } else {
        for (int c = 0; c < 3; ++c)
            colour[c] = static_cast<float>(m_emissionColor[c]);
        colour[3] = static_cast<float>(m_emissionColor[3] * opacity);
    }
    glUniform4fv(m_program->getUniformLocation("u_emissionColor"), 1, colour);
    const GLint position = m_program->getAttribLocation("a_position");
    glVertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, sizeof(QuadVertex),
                          m_vertices[0].position);
    glEnableVertexAttribArray(static_cast<GLuint>(position));
    // As a fan these give the triangles 0-1-2 and 0-2-3, which together cover the quad.
    static const GLushort kIndices[4] = {0, 1, 2, 3};
    glDrawElements(GL_TRIANGLE_FAN, 4, GL_UNSIGNED_SHORT, kIndices);
}

void AugmentationTag::releaseGL() {
    if (m_hasTexture) {
        glDeleteTextures(1, &m_texture);
        m_texture = 0;
        m_hasTexture = false; // the kept pixels are uploaded again by the next initGL
    }
    // Gives up only this tag's share, so other holders can go on drawing with the program.
    m_program.reset();
    checkGLError("AugmentationTag - deleting the program: error can be ignored");
}

bool AugmentationTag::intersect(const TouchEventBase& touch, double* distance) {
    return m_anchorQuad.intersect(touch.m_rayOrigin, touch.m_rayDirection, distance);
}

} // namespace orvanta::augmentations
