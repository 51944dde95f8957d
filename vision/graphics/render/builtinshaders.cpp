/*
 * Holds the GLSL sources as string constants and wraps each in a factory that makes a new Shader
 * of the matching stage. Both vertex shaders write the same varying, v_texCoord, so either can be
 * linked with any of the fragment shaders. Drawing code finds inputs by name, so renaming a
 * uniform or attribute here also means changing the code that looks it up. Some sources are also
 * handed out as text, through the same constants that the factories compile.
 */
#include "vision/graphics/render/builtinshaders.h"

namespace orvanta::graphics::render {

namespace {

// With invariant, programs that share this vertex source and get the same inputs produce identical
// positions, so a second pass over the same geometry meets equal depths.
const char* const mvpTexturedVertexSource = R"(uniform mat4 u_mvpMatrix;
attribute vec3 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
invariant gl_Position;
void main() {
    v_texCoord = a_texCoord;
    gl_Position = u_mvpMatrix * vec4(a_position, 1.);
}
)";

// With z and w both 1 the quad lands on the far plane. It therefore shows only where nothing
// nearer was drawn, and needs a depth function that accepts equality with a cleared depth of 1.
const char* const screenQuadVertexSource = R"(attribute vec2 a_position;
attribute vec2 a_texCoord;
varying vec2 v_texCoord;
invariant gl_Position;
void main() {
    v_texCoord = a_texCoord;
    gl_Position = vec4(a_position.x, a_position.y, 1., 1.);
}
)";

const char* const emissionColorFragmentSource = R"(precision lowp float;
uniform vec4 u_emissionColor;
void main() {
    gl_FragColor = u_emissionColor;
}
)";

// The coordinate is highp although colours are lowp: lowp guarantees steps of only 1/256, too
// coarse to address the texels of a larger texture.
const char* const texturedEmissionFragmentSource = R"(precision lowp float;
uniform sampler2D u_texture;
uniform vec4 u_emissionColor;
varying highp vec2 v_texCoord;
void main() {
    gl_FragColor = texture2D(u_texture, v_texCoord) * u_emissionColor;
}
)";

// The default precision also applies to u_colorMat, and lowp guarantees only the range -2 to 2, so
// matrix entries should stay within it. The constant 1 in the input vector lets the matrix's last
// column add the offsets.
const char* const yccFragmentSource = R"(precision lowp float;
uniform sampler2D u_texY;
uniform sampler2D u_texCC;
uniform mat4 u_colorMat;
varying highp vec2 v_texCoord;
void main() {
    gl_FragColor = u_colorMat * vec4(texture2D(u_texY, v_texCoord).r, texture2D(u_texCC, v_texCoord).r, texture2D(u_texCC, v_texCoord).a, 1.);
}
)";

// Only red, green and blue are scaled, so a lower u_alpha darkens the picture towards black; the
// output alpha is still whatever the matrix yields.
const char* const yccAlphaFragmentSource = R"(precision lowp float;
uniform sampler2D u_texY;
uniform sampler2D u_texCC;
uniform mat4 u_colorMat;
uniform float u_alpha;
varying highp vec2 v_texCoord;
void main() {
    gl_FragColor = vec4(u_alpha, u_alpha, u_alpha, 1.) * (u_colorMat * vec4(texture2D(u_texY, v_texCoord).r, texture2D(u_texCC, v_texCoord).r, texture2D(u_texCC, v_texCoord).a, 1.));
}
)";

const char* const opaqueTextureFragmentSource = R"(precision highp float;
uniform sampler2D u_texture;
varying vec2 v_texCoord;
void main() {
    gl_FragColor = vec4(texture2D(u_texture, v_texCoord).rgb, 1.);
}
)";

// A linear mix in all four channels: at 0.25 the result is a quarter of the tinted texture plus
// three quarters of the background. The emission colour does not tint the background.
const char* const textureBlendFragmentSource = R"(precision highp float;
uniform sampler2D u_texture;
uniform vec4 u_emissionColor;
uniform vec4 u_backgroundColor;
uniform float u_blendValue;
varying vec2 v_texCoord;
void main() {
    gl_FragColor = u_emissionColor * texture2D(u_texture, v_texCoord) * u_blendValue + u_backgroundColor * (1. - u_blendValue);
}
)";

const char* const yuvFragmentSource = R"(precision highp float;
uniform sampler2D u_ydashedTexture;
uniform sampler2D u_uTexture;
uniform sampler2D u_vTexture;
uniform vec4 u_emissionColor;
uniform mat4 u_colorTransitionMat;
varying vec2 v_texCoord;
void main() {
    vec4 yuv = vec4(texture2D(u_ydashedTexture, v_texCoord).a, texture2D(u_uTexture, v_texCoord).a, texture2D(u_vTexture, v_texCoord).a, 1.);
    gl_FragColor = u_emissionColor * (u_colorTransitionMat * yuv);
}
)";

// The alpha of the matrix product is dropped and replaced by the rescaled sample. A sample of 125
// gives (125 - 16) / 219 = 0.498; one of 0 gives about -0.073, which a normalised colour buffer
// stores as 0. Colour is not multiplied by this alpha.
const char* const yuvAlphaFragmentSource = R"(precision highp float;
uniform sampler2D u_ydashedTexture;
uniform sampler2D u_uTexture;
uniform sampler2D u_vTexture;
uniform sampler2D u_alphaTexture;
uniform mat4 u_colorTransitionMat;
uniform vec4 u_emissionColor;
varying vec2 v_texCoord;
void main() {
    vec4 yuv = vec4(texture2D(u_ydashedTexture, v_texCoord).a, texture2D(u_uTexture, v_texCoord).a, texture2D(u_vTexture, v_texCoord).a, 1.);
    vec4 texAlpha = texture2D(u_alphaTexture, v_texCoord);
    float alpha = (texAlpha.a - 16. / 255.) * 255. / (235. - 16.);
    gl_FragColor = u_emissionColor * vec4((u_colorTransitionMat * yuv).rgb, alpha);
}
)";

} // namespace

// These need a current GL context, because compiling happens in the call. Nothing is cached, so
// two calls give two separate objects to delete.
Shader* mvpTexturedVertexShader() { return new Shader(GL_VERTEX_SHADER, mvpTexturedVertexSource); }
Shader* screenQuadVertexShader() { return new Shader(GL_VERTEX_SHADER, screenQuadVertexSource); }
Shader* emissionColorFragmentShader() { return new Shader(GL_FRAGMENT_SHADER, emissionColorFragmentSource); }
Shader* texturedEmissionFragmentShader() { return new Shader(GL_FRAGMENT_SHADER, texturedEmissionFragmentSource); }
Shader* yccFragmentShader() { return new Shader(GL_FRAGMENT_SHADER, yccFragmentSource); }
Shader* yccAlphaFragmentShader() { return new Shader(GL_FRAGMENT_SHADER, yccAlphaFragmentSource); }
Shader* opaqueTextureFragmentShader() { return new Shader(GL_FRAGMENT_SHADER, opaqueTextureFragmentSource); }
Shader* textureBlendFragmentShader() { return new Shader(GL_FRAGMENT_SHADER, textureBlendFragmentSource); }
Shader* yuvFragmentShader() { return new Shader(GL_FRAGMENT_SHADER, yuvFragmentSource); }
Shader* yuvAlphaFragmentShader() { return new Shader(GL_FRAGMENT_SHADER, yuvAlphaFragmentSource); }

// The pointers refer to string literals: they stay valid for the whole run, are the same on each
// call and must not be freed. No GL context is needed here.
const char* mvpTexturedVertexShaderSource() { return mvpTexturedVertexSource; }
const char* emissionColorFragmentShaderSource() { return emissionColorFragmentSource; }
const char* texturedEmissionFragmentShaderSource() { return texturedEmissionFragmentSource; }
const char* yuvFragmentShaderSource() { return yuvFragmentSource; }
const char* yuvAlphaFragmentShaderSource() { return yuvAlphaFragmentSource; }

} // namespace orvanta::graphics::render
