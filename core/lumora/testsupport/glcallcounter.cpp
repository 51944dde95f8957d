/*
 * Counts OpenGL ES 2 calls per thread by defining the GL functions in the binary itself, so that a
 * test can see which threads touched GL and how often. A GL call lands in a wrapper, which adds
 * one to the calling thread's tally and then forwards to the real function, looked up by name in
 * the GL library on the first use. The tallies sit in one map shared by all threads and guarded by
 * one mutex. A test usually resets them, runs the code of interest, and then takes a copy to
 * inspect.
 */
#include "core/lumora/testsupport/glcallcounter.h"

#include <GLES2/gl2.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvanta::lumora::testsupport {
namespace {

// Guards the map returned by counts(). It is a local static, so it is built on first use, and the
// language makes that first use sound even when several threads arrive together. A GL call made
// during the start-up of another source file therefore still finds a working mutex, which a plain
// global could not promise because the order of such globals across files is not fixed.
std::mutex& countMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns the live map, so a caller has to hold countMutex() for as long as it uses the reference:
// an insertion by a new thread rearranges the tree that another thread might be walking. Entries
// outlive their threads. A thread that has ended keeps its tally until the next reset, and since
// the system may give its id to a later thread, the calls of both can then add up under one key.
std::map<std::thread::id, uint64_t>& counts() {
    static std::map<std::thread::id, uint64_t> calls;
    return calls;
}

// Runs at the start of each wrapper, on the thread that made the GL call. The lock covers just the
// increment and is released on return, before the real GL function starts, so a slow call such as
// glFinish on one thread does not keep other threads from counting theirs.
void countCall() {
    std::lock_guard lock(countMutex());
    // A thread's first call finds no entry, and operator[] inserts one with the value 0 before the
    // increment. Three calls from a new thread thus leave 1, 2 and then 3, with no registration of
    // threads needed.
    ++counts()[std::this_thread::get_id()];
}

// The binary's own definitions satisfy every GL reference, so the linker drops the GL library: it is opened here.
void* realFunction(const char* name) {
    // Opened once, on the first lookup from whichever wrapper runs first, and never closed, so the
    // function pointers the wrappers keep stay valid until the process ends. RTLD_NOW resolves the
    // library's undefined functions at this point, so an incomplete library fails here and not in
    // the middle of a test. RTLD_GLOBAL offers its symbols to libraries loaded later. A failed
    // open leaves null, and that result is kept too: it is not tried again.
    static void* const library = dlopen("libGLESv2.so.2", RTLD_NOW | RTLD_GLOBAL);
    // Searching through the library's own handle matters. A search of the global scope could find
    // the wrapper of the same name in this binary, and the wrapper would then forward to itself.
    // The null test is needed for the same reason: with glibc a null handle means the default
    // search order, not an error.
    void* function = library ? dlsym(library, name) : nullptr;
    // Reached both when the library could not be opened and when it lacks the function; the
    // message is the same for the two. The process stops because a wrapper has no way to report
    // failure to its caller: many GL functions return nothing, and calling through a null pointer
    // would crash without saying which function was wanted.
    if (!function) {
        std::fprintf(stderr, "glcallcounter: the GL library has no %s\n", name);
        std::abort();
    }
    return function;
}

} // namespace

// Returns a copy, made while the lock is still held, so the caller can walk it freely while other
// threads go on making GL calls. It is a picture of one moment: calls counted afterwards do not
// appear in it. A thread that has made no counted call since the last reset has no entry at all,
// so a test should look ids up with find or count, and not expect a zero.
std::map<std::thread::id, uint64_t> glCallsByThread() {
    std::lock_guard lock(countMutex());
    return counts();
}

// Drops the entries instead of setting them to zero, so threads from earlier tests vanish from the
// next result. A thread that has 5 calls before the reset and makes 2 after it is reported with 2.
// Calls running on other threads at the time may be counted on either side of the reset, so a test
// that needs exact numbers should quiet those threads first.
void resetGLCallCounts() {
    std::lock_guard lock(countMutex());
    counts().clear();
}

} // namespace orvanta::lumora::testsupport

// Each entry point of the OpenGL ES 2 headers, with its own signature: counts, then calls the library's.
#define LUMORA_COUNTED_GL(Result, name, parameters, arguments)                                                         \
    extern "C" Result GL_APIENTRY name parameters {                                                                  \
        orvanta::lumora::testsupport::countCall();                                                                     \
        static const auto real = reinterpret_cast<Result(GL_APIENTRY*) parameters>(                                   \
            orvanta::lumora::testsupport::realFunction(#name));                                                        \
        return real arguments;                                                                                         \
    }

// One line per function: result type, name, parameter list as declared, and the bare arguments to
// pass on. For glActiveTexture the wrapper counts, looks up "glActiveTexture" the first time and
// keeps the pointer in its own static, then calls it with texture. Later calls skip the lookup.
// The lists carry their own parentheses so that their commas do not split the macro's arguments.
// Void functions fit the same pattern, since C++ lets them return a void expression. The GL header
// is included, so a parameter list that disagrees with it does not compile. Queries such as
// glGetError count like any other call.
LUMORA_COUNTED_GL(void, glActiveTexture, (GLenum texture), (texture))
LUMORA_COUNTED_GL(void, glAttachShader, (GLuint program, GLuint shader), (program, shader))
LUMORA_COUNTED_GL(void, glBindAttribLocation, (GLuint program, GLuint index, const GLchar *name), (program, index, name))
LUMORA_COUNTED_GL(void, glBindBuffer, (GLenum target, GLuint buffer), (target, buffer))
LUMORA_COUNTED_GL(void, glBindFramebuffer, (GLenum target, GLuint framebuffer), (target, framebuffer))
LUMORA_COUNTED_GL(void, glBindRenderbuffer, (GLenum target, GLuint renderbuffer), (target, renderbuffer))
LUMORA_COUNTED_GL(void, glBindTexture, (GLenum target, GLuint texture), (target, texture))
LUMORA_COUNTED_GL(void, glBlendColor, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha), (red, green, blue, alpha))
LUMORA_COUNTED_GL(void, glBlendEquation, (GLenum mode), (mode))
LUMORA_COUNTED_GL(void, glBlendEquationSeparate, (GLenum modeRGB, GLenum modeAlpha), (modeRGB, modeAlpha))
LUMORA_COUNTED_GL(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))
LUMORA_COUNTED_GL(void, glBlendFuncSeparate, (GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha, GLenum dfactorAlpha), (sfactorRGB, dfactorRGB, sfactorAlpha, dfactorAlpha))
LUMORA_COUNTED_GL(void, glBufferData, (GLenum target, GLsizeiptr size, const void *data, GLenum usage), (target, size, data, usage))
LUMORA_COUNTED_GL(void, glBufferSubData, (GLenum target, GLintptr offset, GLsizeiptr size, const void *data), (target, offset, size, data))
LUMORA_COUNTED_GL(GLenum, glCheckFramebufferStatus, (GLenum target), (target))
LUMORA_COUNTED_GL(void, glClear, (GLbitfield mask), (mask))
LUMORA_COUNTED_GL(void, glClearColor, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha), (red, green, blue, alpha))
LUMORA_COUNTED_GL(void, glClearDepthf, (GLfloat d), (d))
LUMORA_COUNTED_GL(void, glClearStencil, (GLint s), (s))
LUMORA_COUNTED_GL(void, glColorMask, (GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha), (red, green, blue, alpha))
LUMORA_COUNTED_GL(void, glCompileShader, (GLuint shader), (shader))
LUMORA_COUNTED_GL(void, glCompressedTexImage2D, (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLint border, GLsizei imageSize, const void *data), (target, level, internalformat, width, height, border, imageSize, data))
LUMORA_COUNTED_GL(void, glCompressedTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLsizei imageSize, const void *data), (target, level, xoffset, yoffset, width, height, format, imageSize, data))
LUMORA_COUNTED_GL(void, glCopyTexImage2D, (GLenum target, GLint level, GLenum internalformat, GLint x, GLint y, GLsizei width, GLsizei height, GLint border), (target, level, internalformat, x, y, width, height, border))
LUMORA_COUNTED_GL(void, glCopyTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height), (target, level, xoffset, yoffset, x, y, width, height))
LUMORA_COUNTED_GL(GLuint, glCreateProgram, (void), ())
LUMORA_COUNTED_GL(GLuint, glCreateShader, (GLenum type), (type))
LUMORA_COUNTED_GL(void, glCullFace, (GLenum mode), (mode))
LUMORA_COUNTED_GL(void, glDeleteBuffers, (GLsizei n, const GLuint *buffers), (n, buffers))
LUMORA_COUNTED_GL(void, glDeleteFramebuffers, (GLsizei n, const GLuint *framebuffers), (n, framebuffers))
LUMORA_COUNTED_GL(void, glDeleteProgram, (GLuint program), (program))
LUMORA_COUNTED_GL(void, glDeleteRenderbuffers, (GLsizei n, const GLuint *renderbuffers), (n, renderbuffers))
LUMORA_COUNTED_GL(void, glDeleteShader, (GLuint shader), (shader))
LUMORA_COUNTED_GL(void, glDeleteTextures, (GLsizei n, const GLuint *textures), (n, textures))
LUMORA_COUNTED_GL(void, glDepthFunc, (GLenum func), (func))
LUMORA_COUNTED_GL(void, glDepthMask, (GLboolean flag), (flag))
LUMORA_COUNTED_GL(void, glDepthRangef, (GLfloat n, GLfloat f), (n, f))
LUMORA_COUNTED_GL(void, glDetachShader, (GLuint program, GLuint shader), (program, shader))
LUMORA_COUNTED_GL(void, glDisable, (GLenum cap), (cap))
LUMORA_COUNTED_GL(void, glDisableVertexAttribArray, (GLuint index), (index))
LUMORA_COUNTED_GL(void, glDrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count))
LUMORA_COUNTED_GL(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const void *indices), (mode, count, type, indices))
LUMORA_COUNTED_GL(void, glEnable, (GLenum cap), (cap))
LUMORA_COUNTED_GL(void, glEnableVertexAttribArray, (GLuint index), (index))
LUMORA_COUNTED_GL(void, glFinish, (void), ())
LUMORA_COUNTED_GL(void, glFlush, (void), ())
LUMORA_COUNTED_GL(void, glFramebufferRenderbuffer, (GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer), (target, attachment, renderbuffertarget, renderbuffer))
LUMORA_COUNTED_GL(void, glFramebufferTexture2D, (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level), (target, attachment, textarget, texture, level))
LUMORA_COUNTED_GL(void, glFrontFace, (GLenum mode), (mode))
LUMORA_COUNTED_GL(void, glGenBuffers, (GLsizei n, GLuint *buffers), (n, buffers))
LUMORA_COUNTED_GL(void, glGenerateMipmap, (GLenum target), (target))
LUMORA_COUNTED_GL(void, glGenFramebuffers, (GLsizei n, GLuint *framebuffers), (n, framebuffers))
LUMORA_COUNTED_GL(void, glGenRenderbuffers, (GLsizei n, GLuint *renderbuffers), (n, renderbuffers))
LUMORA_COUNTED_GL(void, glGenTextures, (GLsizei n, GLuint *textures), (n, textures))
LUMORA_COUNTED_GL(void, glGetActiveAttrib, (GLuint program, GLuint index, GLsizei bufSize, GLsizei *length, GLint *size, GLenum *type, GLchar *name), (program, index, bufSize, length, size, type, name))
LUMORA_COUNTED_GL(void, glGetActiveUniform, (GLuint program, GLuint index, GLsizei bufSize, GLsizei *length, GLint *size, GLenum *type, GLchar *name), (program, index, bufSize, length, size, type, name))
LUMORA_COUNTED_GL(void, glGetAttachedShaders, (GLuint program, GLsizei maxCount, GLsizei *count, GLuint *shaders), (program, maxCount, count, shaders))
LUMORA_COUNTED_GL(GLint, glGetAttribLocation, (GLuint program, const GLchar *name), (program, name))
LUMORA_COUNTED_GL(void, glGetBooleanv, (GLenum pname, GLboolean *data), (pname, data))
LUMORA_COUNTED_GL(void, glGetBufferParameteriv, (GLenum target, GLenum pname, GLint *params), (target, pname, params))
LUMORA_COUNTED_GL(GLenum, glGetError, (void), ())
LUMORA_COUNTED_GL(void, glGetFloatv, (GLenum pname, GLfloat *data), (pname, data))
LUMORA_COUNTED_GL(void, glGetFramebufferAttachmentParameteriv, (GLenum target, GLenum attachment, GLenum pname, GLint *params), (target, attachment, pname, params))
LUMORA_COUNTED_GL(void, glGetIntegerv, (GLenum pname, GLint *data), (pname, data))
LUMORA_COUNTED_GL(void, glGetProgramiv, (GLuint program, GLenum pname, GLint *params), (program, pname, params))
LUMORA_COUNTED_GL(void, glGetProgramInfoLog, (GLuint program, GLsizei bufSize, GLsizei *length, GLchar *infoLog), (program, bufSize, length, infoLog))
LUMORA_COUNTED_GL(void, glGetRenderbufferParameteriv, (GLenum target, GLenum pname, GLint *params), (target, pname, params))
LUMORA_COUNTED_GL(void, glGetShaderiv, (GLuint shader, GLenum pname, GLint *params), (shader, pname, params))
LUMORA_COUNTED_GL(void, glGetShaderInfoLog, (GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *infoLog), (shader, bufSize, length, infoLog))
LUMORA_COUNTED_GL(void, glGetShaderPrecisionFormat, (GLenum shadertype, GLenum precisiontype, GLint *range, GLint *precision), (shadertype, precisiontype, range, precision))
LUMORA_COUNTED_GL(void, glGetShaderSource, (GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *source), (shader, bufSize, length, source))
LUMORA_COUNTED_GL(const GLubyte *, glGetString, (GLenum name), (name))
LUMORA_COUNTED_GL(void, glGetTexParameterfv, (GLenum target, GLenum pname, GLfloat *params), (target, pname, params))
LUMORA_COUNTED_GL(void, glGetTexParameteriv, (GLenum target, GLenum pname, GLint *params), (target, pname, params))
LUMORA_COUNTED_GL(void, glGetUniformfv, (GLuint program, GLint location, GLfloat *params), (program, location, params))
LUMORA_COUNTED_GL(void, glGetUniformiv, (GLuint program, GLint location, GLint *params), (program, location, params))
LUMORA_COUNTED_GL(GLint, glGetUniformLocation, (GLuint program, const GLchar *name), (program, name))
LUMORA_COUNTED_GL(void, glGetVertexAttribfv, (GLuint index, GLenum pname, GLfloat *params), (index, pname, params))
LUMORA_COUNTED_GL(void, glGetVertexAttribiv, (GLuint index, GLenum pname, GLint *params), (index, pname, params))
LUMORA_COUNTED_GL(void, glGetVertexAttribPointerv, (GLuint index, GLenum pname, void **pointer), (index, pname, pointer))
LUMORA_COUNTED_GL(void, glHint, (GLenum target, GLenum mode), (target, mode))
LUMORA_COUNTED_GL(GLboolean, glIsBuffer, (GLuint buffer), (buffer))
LUMORA_COUNTED_GL(GLboolean, glIsEnabled, (GLenum cap), (cap))
LUMORA_COUNTED_GL(GLboolean, glIsFramebuffer, (GLuint framebuffer), (framebuffer))
LUMORA_COUNTED_GL(GLboolean, glIsProgram, (GLuint program), (program))
LUMORA_COUNTED_GL(GLboolean, glIsRenderbuffer, (GLuint renderbuffer), (renderbuffer))
LUMORA_COUNTED_GL(GLboolean, glIsShader, (GLuint shader), (shader))
LUMORA_COUNTED_GL(GLboolean, glIsTexture, (GLuint texture), (texture))
LUMORA_COUNTED_GL(void, glLineWidth, (GLfloat width), (width))
LUMORA_COUNTED_GL(void, glLinkProgram, (GLuint program), (program))
LUMORA_COUNTED_GL(void, glPixelStorei, (GLenum pname, GLint param), (pname, param))
LUMORA_COUNTED_GL(void, glPolygonOffset, (GLfloat factor, GLfloat units), (factor, units))
LUMORA_COUNTED_GL(void, glReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void *pixels), (x, y, width, height, format, type, pixels))
LUMORA_COUNTED_GL(void, glReleaseShaderCompiler, (void), ())
LUMORA_COUNTED_GL(void, glRenderbufferStorage, (GLenum target, GLenum internalformat, GLsizei width, GLsizei height), (target, internalformat, width, height))
LUMORA_COUNTED_GL(void, glSampleCoverage, (GLfloat value, GLboolean invert), (value, invert))
LUMORA_COUNTED_GL(void, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))
LUMORA_COUNTED_GL(void, glShaderBinary, (GLsizei count, const GLuint *shaders, GLenum binaryFormat, const void *binary, GLsizei length), (count, shaders, binaryFormat, binary, length))
LUMORA_COUNTED_GL(void, glShaderSource, (GLuint shader, GLsizei count, const GLchar *const*string, const GLint *length), (shader, count, string, length))
LUMORA_COUNTED_GL(void, glStencilFunc, (GLenum func, GLint ref, GLuint mask), (func, ref, mask))
LUMORA_COUNTED_GL(void, glStencilFuncSeparate, (GLenum face, GLenum func, GLint ref, GLuint mask), (face, func, ref, mask))
LUMORA_COUNTED_GL(void, glStencilMask, (GLuint mask), (mask))
LUMORA_COUNTED_GL(void, glStencilMaskSeparate, (GLenum face, GLuint mask), (face, mask))
LUMORA_COUNTED_GL(void, glStencilOp, (GLenum fail, GLenum zfail, GLenum zpass), (fail, zfail, zpass))
LUMORA_COUNTED_GL(void, glStencilOpSeparate, (GLenum face, GLenum sfail, GLenum dpfail, GLenum dppass), (face, sfail, dpfail, dppass))
LUMORA_COUNTED_GL(void, glTexImage2D, (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const void *pixels), (target, level, internalformat, width, height, border, format, type, pixels))
LUMORA_COUNTED_GL(void, glTexParameterf, (GLenum target, GLenum pname, GLfloat param), (target, pname, param))
LUMORA_COUNTED_GL(void, glTexParameterfv, (GLenum target, GLenum pname, const GLfloat *params), (target, pname, params))
LUMORA_COUNTED_GL(void, glTexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param))
LUMORA_COUNTED_GL(void, glTexParameteriv, (GLenum target, GLenum pname, const GLint *params), (target, pname, params))
LUMORA_COUNTED_GL(void, glTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLenum type, const void *pixels), (target, level, xoffset, yoffset, width, height, format, type, pixels))
LUMORA_COUNTED_GL(void, glUniform1f, (GLint location, GLfloat v0), (location, v0))
LUMORA_COUNTED_GL(void, glUniform1fv, (GLint location, GLsizei count, const GLfloat *value), (location, count, value))
LUMORA_COUNTED_GL(void, glUniform1i, (GLint location, GLint v0), (location, v0))
LUMORA_COUNTED_GL(void, glUniform1iv, (GLint location, GLsizei count, const GLint *value), (location, count, value))
LUMORA_COUNTED_GL(void, glUniform2f, (GLint location, GLfloat v0, GLfloat v1), (location, v0, v1))
LUMORA_COUNTED_GL(void, glUniform2fv, (GLint location, GLsizei count, const GLfloat *value), (location, count, value))
LUMORA_COUNTED_GL(void, glUniform2i, (GLint location, GLint v0, GLint v1), (location, v0, v1))
LUMORA_COUNTED_GL(void, glUniform2iv, (GLint location, GLsizei count, const GLint *value), (location, count, value))
LUMORA_COUNTED_GL(void, glUniform3f, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2), (location, v0, v1, v2))
LUMORA_COUNTED_GL(void, glUniform3fv, (GLint location, GLsizei count, const GLfloat *value), (location, count, value))
LUMORA_COUNTED_GL(void, glUniform3i, (GLint location, GLint v0, GLint v1, GLint v2), (location, v0, v1, v2))
LUMORA_COUNTED_GL(void, glUniform3iv, (GLint location, GLsizei count, const GLint *value), (location, count, value))
LUMORA_COUNTED_GL(void, glUniform4f, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3), (location, v0, v1, v2, v3))
LUMORA_COUNTED_GL(void, glUniform4fv, (GLint location, GLsizei count, const GLfloat *value), (location, count, value))
LUMORA_COUNTED_GL(void, glUniform4i, (GLint location, GLint v0, GLint v1, GLint v2, GLint v3), (location, v0, v1, v2, v3))
LUMORA_COUNTED_GL(void, glUniform4iv, (GLint location, GLsizei count, const GLint *value), (location, count, value))
LUMORA_COUNTED_GL(void, glUniformMatrix2fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), (location, count, transpose, value))
LUMORA_COUNTED_GL(void, glUniformMatrix3fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), (location, count, transpose, value))
LUMORA_COUNTED_GL(void, glUniformMatrix4fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), (location, count, transpose, value))
LUMORA_COUNTED_GL(void, glUseProgram, (GLuint program), (program))
LUMORA_COUNTED_GL(void, glValidateProgram, (GLuint program), (program))
LUMORA_COUNTED_GL(void, glVertexAttrib1f, (GLuint index, GLfloat x), (index, x))
LUMORA_COUNTED_GL(void, glVertexAttrib1fv, (GLuint index, const GLfloat *v), (index, v))
LUMORA_COUNTED_GL(void, glVertexAttrib2f, (GLuint index, GLfloat x, GLfloat y), (index, x, y))
LUMORA_COUNTED_GL(void, glVertexAttrib2fv, (GLuint index, const GLfloat *v), (index, v))
LUMORA_COUNTED_GL(void, glVertexAttrib3f, (GLuint index, GLfloat x, GLfloat y, GLfloat z), (index, x, y, z))
LUMORA_COUNTED_GL(void, glVertexAttrib3fv, (GLuint index, const GLfloat *v), (index, v))
LUMORA_COUNTED_GL(void, glVertexAttrib4f, (GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w), (index, x, y, z, w))
LUMORA_COUNTED_GL(void, glVertexAttrib4fv, (GLuint index, const GLfloat *v), (index, v))
LUMORA_COUNTED_GL(void, glVertexAttribPointer, (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void *pointer), (index, size, type, normalized, stride, pointer))
LUMORA_COUNTED_GL(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))
