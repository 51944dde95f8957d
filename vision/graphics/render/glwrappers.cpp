/*
 * Turns shader source, images and mesh arrays into OpenGL ES 2 objects and draws indexed meshes
 * from them. Compile, link and validation failures share one path: read the status, log the
 * driver's message under a numeric code, then throw. A mesh works in two stages: setting its data
 * fills the buffers and marks the attribute bindings stale, and the next draw records those
 * bindings in the vertex array object before it issues the draw call. GL's current bindings and
 * current program are state shared by all of this code, so the order of the calls matters.
 */
#include "vision/graphics/render/glwrappers.h"

#include <GLES2/gl2ext.h>
#include <sched.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/gl/glcontext.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::graphics::render {

using vision::graphicsLogger;
using vision::LOG_ERROR;
using vision::LOG_INFO;

namespace {

// The vertex array object entry points; glvnd's GLES library may not export
// them, so they come through EGL.
struct VertexArrayFunctions {
    PFNGLGENVERTEXARRAYSOESPROC gen = nullptr;
    PFNGLBINDVERTEXARRAYOESPROC bind = nullptr;
    PFNGLDELETEVERTEXARRAYSOESPROC remove = nullptr;
};

const VertexArrayFunctions& vertexArrays() {
    // A function-local static runs the lookup once, at the first call, and every mesh then shares
    // the result. Callers test each pointer before they use it.
    static const VertexArrayFunctions functions = [] {
        VertexArrayFunctions f;
        f.gen =
            reinterpret_cast<PFNGLGENVERTEXARRAYSOESPROC>(platform::gl::GLContext::procAddress("glGenVertexArraysOES"));
        f.bind =
            reinterpret_cast<PFNGLBINDVERTEXARRAYOESPROC>(platform::gl::GLContext::procAddress("glBindVertexArrayOES"));
        f.remove = reinterpret_cast<PFNGLDELETEVERTEXARRAYSOESPROC>(
            platform::gl::GLContext::procAddress("glDeleteVertexArraysOES"));
        return f;
    }();
    return functions;
}

// Logs the driver's message of a failed compile, link or validation, when it
// holds more than its terminator.
void logInfoLog(GLuint object, void (*getParameter)(GLuint, GLenum, GLint*),
                void (*getLog)(GLuint, GLsizei, GLsizei*, GLchar*), int code, const char* prefix) {
    GLint length = 0;
    getParameter(object, GL_INFO_LOG_LENGTH, &length);
    // The reported length counts the terminator, so 0 means no log and 1 an empty one; neither
    // produces a record.
    if (length < 2)
        return;
    std::string log(static_cast<size_t>(length), '\0');
    getLog(object, length, nullptr, log.data());
    // Cuts the string at the first terminator, so the zero bytes of the buffer don't end up in the
    // log record.
    log.resize(std::strlen(log.c_str()));
    graphicsLogger.getStream(LOG_ERROR, code) << prefix << log << std::endl;
}

void bindVertexArray(GLuint array) {
    if (vertexArrays().bind)
        vertexArrays().bind(array);
}

} // namespace

bool checkGLError(const std::string& location) {
    // glGetError clears the flag it returns, so one call here reports and consumes a single error.
    // A caller that finds true has no way to query that same error again.
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR)
        return false;
    auto stream = graphicsLogger.getStream(LOG_INFO, 0);
    stream << "GL Error occured in " << location << " (";
    switch (error) {
    case GL_INVALID_ENUM:
        stream << "GL_INVALID_ENUM";
        break;
    case GL_INVALID_VALUE:
        stream << "GL_INVALID_VALUE";
        break;
    case GL_INVALID_OPERATION:
        stream << "GL_INVALID_OPERATION";
        break;
    case GL_OUT_OF_MEMORY:
        stream << "GL_OUT_OF_MEMORY";
        break;
    // Prints the number in decimal for codes without a case, for example 1286 for
    // GL_INVALID_FRAMEBUFFER_OPERATION.
    default:
        stream << "non-standard error code " << error;
        break;
    }
    stream << ")" << std::endl;
    return true;
}

Shader::Shader(GLenum type, const char* source) {
    m_shader = glCreateShader(type);
    if (m_shader == 0)
        throw std::runtime_error("Failed to generate Shader");
    // The null length array tells GL that the source ends at its terminator.
    glShaderSource(m_shader, 1, &source, nullptr);
    glCompileShader(m_shader);
    GLint status = 0;
    glGetShaderiv(m_shader, GL_COMPILE_STATUS, &status);
    if (status == 0) {
        logInfoLog(m_shader, glGetShaderiv, glGetShaderInfoLog, 20002, "Error compiling shader: \n");
        // The destructor doesn't run for an object whose constructor throws, so the shader has to
        // be deleted here. The message must be read first, since it belongs to the shader object.
        glDeleteShader(m_shader);
        m_shader = 0;
        throw std::runtime_error("Failed to compile Shader");
    }
}

Shader::~Shader() {
    if (m_shader)
        glDeleteShader(m_shader);
}

Program::Program(const Shader& first, const Shader& second) {
    m_program = glCreateProgram();
    if (m_program == 0)
        throw std::runtime_error("Failed to generate Program");
    // Attached shaders stay alive inside GL: deleting one only flags it until the program lets go
    // of it. That is why both Shader objects may be destroyed after linking.
    glAttachShader(m_program, first.getHandle());
    glAttachShader(m_program, second.getHandle());
    glLinkProgram(m_program);
    GLint status = 0;
    glGetProgramiv(m_program, GL_LINK_STATUS, &status);
    if (status == 0) {
        logInfoLog(m_program, glGetProgramiv, glGetProgramInfoLog, 20001, "Error linking program: \n");
        glDeleteProgram(m_program);
        m_program = 0;
        throw std::runtime_error("Failed to link Program");
    }
}

Program::~Program() {
    if (m_program)
        glDeleteProgram(m_program);
}

GLint Program::getUniformLocation(const char* name) const { return glGetUniformLocation(m_program, name); }

GLint Program::getAttribLocation(const char* name) const { return glGetAttribLocation(m_program, name); }

void Program::validate() {
    // Validation checks the program against the GL state of this moment, such as the texture units
    // its samplers point at, so the result holds only for a draw with the same state.
    glValidateProgram(m_program);
    GLint status = 0;
    glGetProgramiv(m_program, GL_VALIDATE_STATUS, &status);
    if (status == 0) {
        logInfoLog(m_program, glGetProgramiv, glGetProgramInfoLog, 20004, "Error validating program: ");
        throw std::runtime_error("Failed to validate Program");
    }
}

// Doubles from 2 until n fits: 0, 1 and 2 give 2, 3 gives 4, 64 stays 64 and 100 gives 128.
unsigned Texture::storageSize(unsigned n) {
    unsigned size = 2;
    while (size < n)
        size *= 2;
    return size;
}

Texture::Texture(const imageprocessing::ViewF<0>& image, bool mipmaps) : m_mipmaps(mipmaps) {
    glGenTextures(1, &m_texture);
    if (m_texture == 0)
        throw std::runtime_error("Failed to generate Texture");
    GLenum format;
    // For the accepted formats the value is also the number of bits per pixel, which the division
    // by 8 below relies on. The whole value is compared, so 0x118 is refused although its low byte
    // is 24.
    switch (image.format()) {
    case 8:
        format = GL_LUMINANCE;
        break;
    case 24:
        format = GL_RGB;
        break;
    case 32:
        format = GL_RGBA;
        break;
    default:
        // Runs before the texture is bound, so a refused image leaves the unit's current binding
        // as it was.
        glDeleteTextures(1, &m_texture);
        m_texture = 0;
        throw std::runtime_error("Unsupported image format");
    }
    glBindTexture(GL_TEXTURE_2D, m_texture);
    m_storageWidth = storageSize(image.width());
    m_storageHeight = storageSize(image.height());
    // The image's rows may be padded, and the storage beyond the image would
    // otherwise hold whatever the driver left there: upload one packed,
    // zero-padded block of the whole storage.
    const size_t bytes = size_t(image.format() / 8);
    // For a 3 x 2 RGBA image the storage is 4 x 2, so the block has 32 bytes. Row 1 starts at byte
    // 16, and each row copies 12 bytes, leaving its last texel zero.
    std::vector<uint8_t> block(size_t(m_storageWidth) * m_storageHeight * bytes, 0);
    for (unsigned y = 0; y < image.height(); ++y)
        std::memcpy(block.data() + size_t(y) * m_storageWidth * bytes, image.row(y), size_t(image.width()) * bytes);
    // OpenGL ES 2 requires the internal format to equal the format of the data, hence the same
    // value twice.
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), GLsizei(m_storageWidth), GLsizei(m_storageHeight), 0, format,
                 GL_UNSIGNED_BYTE, block.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // GL's default minifying filter needs mipmaps, and a texture that lacks them would count as
    // incomplete and sample as black. The filter must therefore match the mipmaps flag.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    if (mipmaps)
        glGenerateMipmap(GL_TEXTURE_2D);
}

Texture::~Texture() {
    if (m_texture)
        glDeleteTextures(1, &m_texture);
}

// The sampler uniform takes the unit's index, not its enum: GL_TEXTURE0 + 3 is stored as 3.
// glUniform1i writes to the current program, so glUseProgram must come first.
void Texture::bind(GLenum unit, GLint location) const {
    glActiveTexture(unit);
    glBindTexture(GL_TEXTURE_2D, m_texture);
    glUniform1i(location, GLint(unit - GL_TEXTURE0));
}

VertexBuffer::VertexBuffer() { allocate(2); }

VertexBuffer::~VertexBuffer() { release(); }

void VertexBuffer::release() {
    if (!m_buffers.empty())
        glDeleteBuffers(GLsizei(m_buffers.size()), m_buffers.data());
    if (m_vertexArray && vertexArrays().remove)
        vertexArrays().remove(1, &m_vertexArray);
    // Clearing the names makes a second release harmless and lets allocate start from an empty
    // state.
    m_buffers.clear();
    m_vertexArray = 0;
}

void VertexBuffer::allocate(size_t count) {
    // With an unchanged count the GL names are kept and only their contents get replaced by the
    // caller.
    if (count == m_buffers.size())
        return;
    release();
    m_buffers.assign(count, 0);
    glGenBuffers(GLsizei(count), m_buffers.data());
    if (m_buffers[0] == 0)
        throw std::runtime_error("Failed to generate VBO");
    if (vertexArrays().gen)
        vertexArrays().gen(1, &m_vertexArray);
    if (m_vertexArray == 0)
        throw std::runtime_error("Failed to generate VAO");
    m_dirty = true;
}

void VertexBuffer::setData(GLsizei stride, GLsizei vertexCount, const void* vertices, GLsizei indexCount,
                           const uint16_t* indices, const std::vector<VertexAttribute>& attributes) {
    allocate(2);
    m_strides = {stride};
    // Drawing uses this count later, so it must match the indices uploaded below.
    m_indexCount = indexCount;
    m_attributeLists = {attributes};
    m_dirty = true;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_buffers[0]);
    // Each index is a 16-bit value, so 6 indices take 12 bytes.
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indexCount) * 2, indices, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, m_buffers[1]);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(stride) * vertexCount, vertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void VertexBuffer::setData(const std::vector<GLsizei>& strides, GLsizei vertexCount,
                           const std::vector<const void*>& streams, GLsizei indexCount, const uint16_t* indices,
                           const std::vector<std::vector<VertexAttribute>>& attributeLists,
                           const std::vector<bool>& staticStreams) {
    // Checked before any member or buffer changes, so the old mesh can still be drawn after the
    // throw.
    if (streams.size() != strides.size() || attributeLists.size() != strides.size() ||
        staticStreams.size() != strides.size())
        throw std::runtime_error("Mismatching buffer information");
    // Buffer 0 holds the indices and buffer 1 + i holds stream i, so two streams need three
    // buffers.
    allocate(strides.size() + 1);
    m_strides = strides;
    m_indexCount = indexCount;
    m_attributeLists = attributeLists;
    m_dirty = true;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_buffers[0]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indexCount) * 2, indices, GL_STATIC_DRAW);
    for (size_t i = 0; i < strides.size(); ++i) {
        glBindBuffer(GL_ARRAY_BUFFER, m_buffers[1 + i]);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(strides[i]) * vertexCount, streams[i],
                     staticStreams[i] ? GL_STATIC_DRAW : GL_DYNAMIC_DRAW);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// The stride only sizes the upload; the bindings keep the one given to setData, so both must
// agree. glBufferData keeps the buffer's name, which is what the vertex array object refers to, so
// nothing is marked dirty.
void VertexBuffer::updateStream(GLsizei vertexCount, GLsizei stride, const void* data, size_t stream) {
    if (stream + 1 >= m_buffers.size())
        throw std::out_of_range("No such vertex stream");
    glBindBuffer(GL_ARRAY_BUFFER, m_buffers[1 + stream]);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertexCount) * stride, data, GL_DYNAMIC_DRAW);
}

void VertexBuffer::setupAttributes() {
    bindVertexArray(m_vertexArray);
    // The index buffer binding is part of the vertex array object, so it must be made while that
    // object is bound.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_buffers[0]);
    for (size_t i = 0; i < m_attributeLists.size() && i + 1 < m_buffers.size(); ++i) {
        // glVertexAttribPointer captures the buffer bound here, which ties each attribute to its
        // own stream.
        glBindBuffer(GL_ARRAY_BUFFER, m_buffers[1 + i]);
        for (const VertexAttribute& a : m_attributeLists[i]) {
            if (a.location == -1)
                continue;
            glEnableVertexAttribArray(GLuint(a.location));
            // With a buffer bound, the pointer argument is read as a byte offset into it.
            glVertexAttribPointer(GLuint(a.location), a.size, a.type, GL_FALSE, m_strides[i],
                                  reinterpret_cast<const void*>(uintptr_t(a.offset)));
        }
    }
    m_dirty = false;
}

void VertexBuffer::draw() {
    if (m_dirty)
        setupAttributes();
    bindVertexArray(m_vertexArray);
    // The null pointer means offset 0 in the recorded index buffer.
    glDrawElements(GL_TRIANGLES, m_indexCount, GL_UNSIGNED_SHORT, nullptr);
    sched_yield();
    // The vertex array object must be unbound before the index buffer; otherwise the last line
    // would erase the index binding recorded in it.
    bindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

} // namespace orvanta::graphics::render
