#pragma once

// Thin owners of OpenGL ES 2 objects: shaders, linked programs, textures
// uploaded from images and indexed vertex buffers recorded in a vertex array
// object. Each creates its GL objects in its constructor, throws when the
// driver refuses them, and deletes them in its destructor. All of them are
// used only on the thread where the GL context is current.

#include <GLES2/gl2.h>

#include <string>
#include <vector>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::graphics::render {

// Logs one pending GL error, if any, at LOG_INFO on the "Graphics" channel:
// "GL Error occured in <location> (<name>)". Never throws; true when an error
// was pending, so that GPU work can report failure.
bool checkGLError(const std::string& location);

class Shader {
public:
    // type is GL_VERTEX_SHADER or GL_FRAGMENT_SHADER.
    Shader(GLenum type, const char* source);
    ~Shader();
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    GLuint getHandle() const { return m_shader; }

private:
    GLuint m_shader = 0;
};

class Program {
public:
    // One vertex and one fragment shader, in either order; the caller keeps
    // the shaders and may delete them as soon as this returns.
    Program(const Shader& first, const Shader& second);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    GLuint getHandle() const { return m_program; }
    // Gives up the GL name without deleting it (for an owner going away with
    // no context current); the destructor then deletes nothing.
    GLuint release() {
        const GLuint name = m_program;
        m_program = 0;
        return name;
    }
    GLint getUniformLocation(const char* name) const;
    GLint getAttribLocation(const char* name) const;
    // Throws "Failed to validate Program"; the program is kept.
    void validate();

private:
    GLuint m_program = 0;
};

// A texture of power-of-two storage holding the image at its origin. Texture
// coordinates 0 to 1 span the whole storage; the rest of it is zero.
class Texture {
public:
    // Formats 8 (luminance), 24 (RGB) and 32 (RGBA); any stride. Leaves the
    // texture bound on the active unit.
    Texture(const imageprocessing::ViewF<0>& image, bool mipmaps);
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // Binds the texture to the unit (GL_TEXTURE0 + n) and points the sampler
    // uniform of the program in use at it.
    void bind(GLenum unit, GLint location) const;

    GLuint getHandle() const { return m_texture; }
    unsigned storageWidth() const { return m_storageWidth; }
    unsigned storageHeight() const { return m_storageHeight; }

    // The smallest power of two that is at least 2 and at least n.
    static unsigned storageSize(unsigned n);

private:
    GLuint m_texture = 0;
    [[maybe_unused]] bool m_mipmaps = false;
    unsigned m_storageWidth = 0;
    unsigned m_storageHeight = 0;
};

struct VertexAttribute {
    GLint location = -1; // -1: the program does not use it
    GLenum type = GL_FLOAT;
    GLint size = 0;      // components, 1 to 4
    uint32_t offset = 0; // bytes into one vertex of its stream
};

// An indexed mesh: one element buffer of 16-bit indices and one vertex buffer
// per stream, with the attribute bindings recorded in a vertex array object.
class VertexBuffer {
public:
    VertexBuffer();
    ~VertexBuffer();
    VertexBuffer(const VertexBuffer&) = delete;
    VertexBuffer& operator=(const VertexBuffer&) = delete;

    // One interleaved stream.
    void setData(GLsizei stride, GLsizei vertexCount, const void* vertices, GLsizei indexCount, const uint16_t* indices,
                 const std::vector<VertexAttribute>& attributes);
    // Separate streams of the same vertex count; staticStreams marks those
    // that never change. Throws "Mismatching buffer information", changing
    // nothing, when the lists differ in length.
    void setData(const std::vector<GLsizei>& strides, GLsizei vertexCount, const std::vector<const void*>& streams,
                 GLsizei indexCount, const uint16_t* indices,
                 const std::vector<std::vector<VertexAttribute>>& attributeLists,
                 const std::vector<bool>& staticStreams);
    // Replaces the whole of one stream; the bindings stay valid.
    void updateStream(GLsizei vertexCount, GLsizei stride, const void* data, size_t stream);

    void draw();

    size_t bufferCount() const { return m_buffers.size(); }
    GLuint vertexArray() const { return m_vertexArray; }
    const std::vector<GLuint>& buffers() const { return m_buffers; }

private:
    void allocate(size_t count);
    void release();
    void setupAttributes();

    std::vector<GLuint> m_buffers;
    GLuint m_vertexArray = 0;
    bool m_dirty = true;
    GLsizei m_indexCount = 0;
    std::vector<GLsizei> m_strides;
    std::vector<std::vector<VertexAttribute>> m_attributeLists;
};

} // namespace orvanta::graphics::render
