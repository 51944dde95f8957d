#pragma once

// The engine's built-in GLSL ES 1.00 shaders. Each factory compiles a new
// shader object from its fixed source; the caller owns it, links it into a
// Program and then deletes it. The uniform, attribute and varying names are
// the contract with the drawing code.

#include "vision/graphics/render/glwrappers.h"

namespace orvanta::graphics::render {

// u_mvpMatrix; a_position (vec3), a_texCoord; v_texCoord.
Shader* mvpTexturedVertexShader();
// a_position (vec2, clip space, depth 1), a_texCoord; v_texCoord.
Shader* screenQuadVertexShader();

// u_emissionColor.
Shader* emissionColorFragmentShader();
// u_texture x u_emissionColor.
Shader* texturedEmissionFragmentShader();
// u_colorMat x (Y, Cb, Cr, 1): Y the red of u_texY, Cb the red and Cr the alpha of u_texCC.
Shader* yccFragmentShader();
// (u_alpha, u_alpha, u_alpha, 1) x the above.
Shader* yccAlphaFragmentShader();
// u_texture with alpha 1.
Shader* opaqueTextureFragmentShader();
// u_emissionColor x u_texture x u_blendValue + u_backgroundColor x (1 - u_blendValue).
Shader* textureBlendFragmentShader();
// u_emissionColor x (u_colorTransitionMat x (Y', U, V, 1)), planes in the alpha of three textures.
Shader* yuvFragmentShader();
// As above with the alpha video's luma mapped from video range: (a - 16/255) x 255/219, unclamped.
Shader* yuvAlphaFragmentShader();

// The sources of some of the above, for callers that share linked programs by their sources.
const char* mvpTexturedVertexShaderSource();
const char* emissionColorFragmentShaderSource();
const char* texturedEmissionFragmentShaderSource();
const char* yuvFragmentShaderSource();
const char* yuvAlphaFragmentShaderSource();

} // namespace orvanta::graphics::render
