/*
 * Draws the elements of a loaded scene with OpenGL. prepare() must come first, with a current
 * context: it acquires the programs, makes the textures and builds one draw record per element,
 * holding uniform locations, vertex buffers and joint palettes. update() then animates the scene
 * into node matrices, opacities, palettes and morphs, and draw() sorts the elements and sends each
 * with its uniforms. Records and scene elements share one index throughout, and the node matrices
 * from update() are what draw() and the light code read.
 */
#include "core/graphics/modelrenderer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/graphics/scenepose.h"
#include "core/graphics/shadercache.h"
#include "vision/imageprocess/scale.h"
#include "vision/numerics/matrixblockhelpers.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::graphics {

namespace {

using render::UniformAttribute;
using render::UniformContainer;
using render::UniformType;
using render::VertexAttribute;

// The values index DrawRecord's lightLocations, which buildRecord() fills from a names array in
// this same order; adding or moving an entry means changing both.
enum LightParameter {
    kLightColour,
    kLightConstantAttenuation,
    kLightLinearAttenuation,
    kLightQuadraticAttenuation,
    kLightFalloffAngle,
    kLightFalloffExponent,
    kLightPosition,
    kLightDirection,
};

constexpr const char* kCameraColourUniform = "u_cameraCol";
constexpr int kLogCodeDrawWithoutUpdate = 20003;

// Below this the model-view's scale is degenerate, and the attenuations are
// passed unscaled rather than divided by (nearly) zero.
constexpr double kSmallestDeterminant = 1e-12;

// An empty name means the effect has no such uniform; -1 is also what GL returns for a name the
// program does not use, so callers need no second case.
GLint locationOf(const render::Program& program, const std::string& name) {
    return name.empty() ? -1 : program.getUniformLocation(name.c_str());
}

void store(UniformContainer& container, GLint location, UniformType type, const void* value, uint32_t number = 1) {
    UniformAttribute attribute;
    attribute.location = location;
    attribute.type = type;
    attribute.number = number;
    container.updateUniform(attribute, value);
}

Matrix4 matrixProduct(const Matrix4& a, const Matrix4& b) {
    Matrix4 c;
    numerics::multiplyMatrix4x4(a.data(), b.data(), c.data());
    return c;
}

Matrix4 fromRows(const float* m) {
    Matrix4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[r][c] = m[4 * r + c];
    return out;
}

// Determinant of the upper-left 3x3 block; for a rotation with uniform scale it is the cube of
// that scale, which draw() uses.
float determinant3(const Matrix4& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

SkinMatrix identitySkinMatrix() { return SkinMatrix{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}}; }

// The program attributes a mesh's inputs feed, by semantic.
std::vector<VertexAttribute> attributeList(const std::vector<VertexInput>& inputs, const Effect& effect,
                                           const render::Program& program) {
    std::vector<VertexAttribute> list;
    auto add = [&](const std::string& name, const VertexInput& input) {
        VertexAttribute attribute;
        attribute.location = program.getAttribLocation(name.c_str());
        attribute.type = GL_FLOAT;
        attribute.size = static_cast<GLint>(input.components);
        attribute.offset = input.offset;
        list.push_back(attribute);
    };
    // Counts the TEXCOORD inputs in their order. An effect attribute is bound to the input whose
    // ordinal its set names, so one input may feed several attributes: with sets 0 and 0 the first
    // input is added twice and a second one not at all.
    uint32_t texcoordOrdinal = 0;
    for (const VertexInput& input : inputs) {
        const std::string& s = input.semantic;
        if (s == "POSITION")
            add(effect.positionAttribute, input);
        else if (s == "NORMAL")
            add(effect.normalAttribute, input);
        else if (s == "TANGENT")
            add(effect.tangentAttribute, input);
        else if (s == "BINORMAL")
            add(effect.binormalAttribute, input);
        else if (s == "TEXTANGENT")
            add(effect.texTangentAttribute, input);
        else if (s == "TEXBINORMAL")
            add(effect.texBinormalAttribute, input);
        else if (s == "TEXCOORD") {
            for (size_t j = 0; j < effect.texcoordAttributes.size(); ++j)
                if (effect.texcoordSets[j] == texcoordOrdinal)
                    add(effect.texcoordAttributes[j], input);
            ++texcoordOrdinal;
        } else {
            add(s, input);
        }
    }
    return list;
}

// The texture of a scene image. Texture coordinates span the texture's whole
// power-of-two storage, so an image of another size is resampled to fill it;
// an image wider or taller than the driver's largest texture is scaled down
// to it (a texture beyond it would draw black).
std::shared_ptr<render::Texture> makeTexture(const Image& image) {
    const auto& pixels = image.pixels;
    const unsigned width = pixels.dimensions_.width, height = pixels.dimensions_.height;
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    if (largest < 2)
        throw std::runtime_error("No texture size available");
    // Storage sides are powers of two: the largest one within the limit.
    unsigned cap = 2;
    // Compares against half the limit so that doubling cannot pass it: a limit of 4096 gives 4096,
    // and 5000 also gives 4096.
    while (cap <= unsigned(largest) / 2)
        cap *= 2;
    // The sides are capped separately, which may change the proportions; the picture still fills
    // the storage that texture coordinates span.
    const unsigned storageWidth = std::min(render::Texture::storageSize(width), cap);
    const unsigned storageHeight = std::min(render::Texture::storageSize(height), cap);
    if (width == storageWidth && height == storageHeight)
        return std::make_shared<render::Texture>(imageprocessing::ViewF<0>(pixels), false);
    const auto resampled = imageprocessing::resizeImage(imageprocessing::ViewF<0>(pixels), storageWidth, storageHeight,
                                                        imageprocessing::SCALE_BILINEAR);
    return std::make_shared<render::Texture>(imageprocessing::ViewF<0>(resampled), false);
}

// Makes the same choice as animatedMorphOf() in animationsplines.cpp, so the weights animated
// there belong to the morph chosen here.
const MorphController* drawnMorphOf(const SceneElement& element) {
    if (!element.skins.empty())
        return element.skins.front()->morph.get();
    return element.controller ? element.controller->morph.get() : nullptr;
}

// Mode 0 keeps the state in force when drawing starts, which works because drawOrderLess() puts
// mode 0 before the modes that change it. Those turn depth writes off but do not touch the depth
// test.
void switchBlendMode(int32_t mode) {
    switch (mode) {
    case 0:
        return;
    case 1:
        glDepthMask(GL_FALSE);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
        return;
    case 2:
        glDepthMask(GL_FALSE);
        glBlendFuncSeparate(GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE, GL_ONE);
        return;
    case 6:
        glDepthMask(GL_FALSE);
        glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ONE);
        return;
    default:
        glDepthMask(GL_FALSE);
        return;
    }
}

} // namespace

// A strict order for std::sort: mode 5 first, then 0, then the rest, then 6, so modes 6, 1, 0, 5
// come out as 5, 0, 1, 6. Inside a group the larger key goes first, and the modes of the middle
// group are mixed by key alone. Elements with equal keys in one group have no fixed order, as
// std::sort is not stable.
bool drawOrderLess(const DrawOrderEntry& a, const DrawOrderEntry& b) {
    if ((a.blendMode == 5) != (b.blendMode == 5))
        return a.blendMode == 5;
    if ((a.blendMode == 0) != (b.blendMode == 0))
        return a.blendMode == 0;
    if ((a.blendMode == 6) != (b.blendMode == 6))
        return b.blendMode == 6;
    return a.key > b.key;
}

ModelRenderer::ModelRenderer() = default;
ModelRenderer::~ModelRenderer() = default;

// The order matters: buildRecord() looks up programs and textures, and prime() needs finished
// records. An exception leaves the steps already done in place; a second call starts each list
// afresh.
void ModelRenderer::prepare(SceneFile& sceneFile, bool looping) {
    if (!sceneFile.scene)
        throw std::runtime_error("Missing model scene");
    // A plain pointer into the scene file, and the animation player likewise keeps a reference to
    // its clips, so the scene file has to outlive the renderer.
    m_scene = sceneFile.scene.get();
    m_modelScale = sceneFile.modelScale;
    m_cullBackFaces = sceneFile.cullBackFaces;
    m_animation = std::make_unique<render::AnimationPlayer>(sceneFile.animations.clips, looping);

    // Programs: the last alternative that compiles wins; preparation fails
    // only when none does, with the last alternative's error.
    m_programs.assign(m_scene->programs.size(), nullptr);
    for (size_t slot = 0; slot < m_scene->programs.size(); ++slot) {
        std::exception_ptr lastError;
        for (const ShaderProgramRef& ref : m_scene->programs[slot]) {
            try {
                m_programs[slot] = ShaderCache::acquire(m_scene->fragmentShaderSources[ref.fragmentShader],
                                                        m_scene->vertexShaderSources[ref.vertexShader]);
                lastError = nullptr;
            } catch (const std::exception&) {
                lastError = std::current_exception();
            }
        }
        // The program is tested too, because a failure after a success leaves an error set but the
        // earlier program in use. A slot with no alternatives passes here and fails in
        // buildRecord() only if an element uses it.
        if (!m_programs[slot] && lastError)
            std::rethrow_exception(lastError);
    }

    // One texture per image in the same order, so an effect's image index is also the texture
    // index.
    m_textures.clear();
    for (const auto& image : m_scene->images)
        m_textures.push_back(makeTexture(*image));

    if (!m_scene->visualScene)
        throw std::runtime_error("Missing visualscene");
    const VisualScene& visualScene = *m_scene->visualScene;
    if (visualScene.elements.empty())
        throw std::runtime_error("Scene is Empty");

    m_drawRecords.clear();
    m_drawRecords.resize(visualScene.elements.size());
    for (size_t i = 0; i < m_drawRecords.size(); ++i)
        buildRecord(m_drawRecords[i], visualScene.elements[i]);
    for (size_t i = 0; i < m_drawRecords.size(); ++i)
        prime(m_drawRecords[i], visualScene.elements[i]);

    // A working copy: update() animates this one and leaves the file's skeleton as read. Morph
    // weights, in contrast, are written into the scene itself.
    m_skeleton = visualScene.skeleton;
}

void ModelRenderer::buildRecord(DrawRecord& record, const SceneElement& element) {
    const VisualScene& visualScene = *m_scene->visualScene;
    const Effect& effect = element.material.effect;
    // at() throws for an index without a slot. The record keeps a bare pointer, valid while
    // m_programs holds the program.
    record.program = m_programs.at(effect.programIndex).get();
    if (!record.program)
        throw std::runtime_error("Missing shader program");
    const render::Program& program = *record.program;
    record.nodeIndex = static_cast<int>(element.nodeIndex);
    record.jointCount = static_cast<int>(effect.jointCount);

    record.mvpLocation = locationOf(program, effect.modelViewProjectionUniform);
    record.modelViewLocation = locationOf(program, effect.modelViewUniform);
    record.normalMatrixLocation = locationOf(program, effect.normalMatrixUniform);
    record.paletteLocation = locationOf(program, effect.jointPaletteUniform);
    record.ambientLocation = locationOf(program, effect.ambientLightUniform);
    record.opacityLocation = locationOf(program, effect.opacityUniform);
    record.cameraColourLocation =
        (visualScene.flags & kVisualSceneCameraColour) ? program.getUniformLocation(kCameraColourUniform) : -1;

    // Each light adds one entry to all eight lists, ambient lights included, so position l in a
    // list is light l of the scene.
    for (const LightInstance& light : visualScene.lights) {
        const std::string* names[8] = {&light.colourUniform,
                                       &light.constantAttenuationUniform,
                                       &light.linearAttenuationUniform,
                                       &light.quadraticAttenuationUniform,
                                       &light.falloffAngleUniform,
                                       &light.falloffExponentUniform,
                                       &light.positionUniform,
                                       &light.directionUniform};
        for (int p = 0; p < 8; ++p)
            record.lightLocations[p].push_back(locationOf(program, *names[p]));
    }

    // Entry i of both lists belongs to texture unit i, which prime() and draw() rely on.
    // samplerUniforms needs an entry for each one in textureImages.
    for (size_t i = 0; i < effect.textureImages.size(); ++i) {
        record.textures.push_back(m_textures.at(effect.textureImages[i]));
        record.samplerLocations.push_back(locationOf(program, effect.samplerUniforms[i]));
    }

    // Material values in their fixed order; a colour counts only when it is
    // a plain colour with a uniform of its own.
    std::vector<UniformAttribute> types;
    std::vector<const void*> values;
    auto colour = [&](const ColourOrTexture& value) {
        if (value.textureIndex != -1 || !value.textureName.empty() || value.uniform.empty())
            return;
        types.push_back(UniformAttribute{locationOf(program, value.uniform), render::UniformVec4, 0, 1});
        values.push_back(value.colour);
    };
    auto scalar = [&](const EffectFloat& value) {
        if (value.uniform.empty())
            return;
        types.push_back(UniformAttribute{locationOf(program, value.uniform), render::UniformFloat, 0, 1});
        values.push_back(&value.value);
    };
    colour(effect.emission);
    colour(effect.ambient);
    colour(effect.diffuse);
    colour(effect.specular);
    scalar(effect.shininess);
    colour(effect.reflective);
    scalar(effect.reflectivity);
    colour(effect.transparent);
    scalar(effect.transparency);
    scalar(effect.indexOfRefraction);
    record.materialUniforms = std::make_unique<UniformContainer>(types, values);
    record.drawUniforms = std::make_unique<UniformContainer>();

    buildMeshParts(record, element);
}

void ModelRenderer::buildMeshParts(DrawRecord& record, const SceneElement& element) {
    const Effect& effect = element.material.effect;
    const size_t parts = element.skins.empty() ? 1 : element.skins.size();
    const bool morphed =
        (element.controller && element.controller->morph) || (!element.skins.empty() && element.skins.front()->morph);
    record.meshParts.resize(parts);
    if (morphed) {
        const MorphController* firstMorph = drawnMorphOf(element);
        if (!firstMorph || !firstMorph->morphGeometry)
            throw std::runtime_error("no morph geometry for model");
        // Layout and strides come from the first morph geometry and serve all parts, so the skins
        // of one element have to store their vertices the same way. Stream 0 is the static data
        // and stream 1 the dynamic data that draw() refills.
        const MorphGeometry& first = *firstMorph->morphGeometry;
        const std::vector<std::vector<VertexAttribute>> lists = {
            attributeList(first.staticInputs, effect, *record.program),
            attributeList(first.dynamicInputs, effect, *record.program)};
        const std::vector<GLsizei> strides = {GLsizei(first.staticStride), GLsizei(first.dynamicStride)};
        for (size_t i = 0; i < parts; ++i) {
            const MorphController* morph = element.skins.empty() ? firstMorph : element.skins[i]->morph.get();
            if (!morph || !morph->morphGeometry)
                throw std::runtime_error("no morph geometry for model");
            const MorphGeometry& geometry = *morph->morphGeometry;
            if (geometry.staticData.empty() || geometry.dynamicData.empty())
                throw std::runtime_error("empty vertex buffer");
            auto buffer = std::make_unique<render::VertexBuffer>();
            buffer->setData(strides, GLsizei(geometry.vertexCount),
                            {geometry.staticData.data(), geometry.dynamicData.data()}, GLsizei(geometry.indices.size()),
                            geometry.indices.data(), lists, {true, false});
            record.meshParts[i].vertexBuffer = std::move(buffer);
        }
    } else {
        const Geometry* first = element.skins.empty() ? element.geometry.get() : element.skins.front()->geometry.get();
        if (!first)
            throw std::runtime_error("No geometry for model");
        // Here too the first geometry's inputs define the attributes of all parts, while the
        // stride is taken from each geometry.
        const std::vector<VertexAttribute> list = attributeList(first->inputs, effect, *record.program);
        for (size_t i = 0; i < parts; ++i) {
            const Geometry* geometry =
                element.skins.empty() ? element.geometry.get() : element.skins[i]->geometry.get();
            if (!geometry)
                throw std::runtime_error("No geometry for model");
            auto buffer = std::make_unique<render::VertexBuffer>();
            buffer->setData(GLsizei(geometry->stride), GLsizei(geometry->vertexCount), geometry->vertexData.data(),
                            GLsizei(geometry->indices.size()), geometry->indices.data(), list);
            record.meshParts[i].vertexBuffer = std::move(buffer);
        }
    }
    // Sized by the effect's joint count rather than the skin's. update() writes one entry per skin
    // joint, so a skin may not have more joints than the effect declares. Entries it does not
    // reach stay identity, and a count of 0 means no palette upload.
    for (MeshPart& part : record.meshParts)
        part.palette.assign(size_t(record.jointCount), identitySkinMatrix());
}

// Creates every uniform entry with its final type and number, and uploads
// the material values, which do not change between draws.
void ModelRenderer::prime(DrawRecord& record, const SceneElement& element) {
    // glUniform calls act on the current program, so this comes before any bind or upload.
    glUseProgram(record.program->getHandle());
    for (size_t i = 0; i < record.textures.size(); ++i)
        record.textures[i]->bind(GL_TEXTURE0 + GLenum(i), record.samplerLocations[i]);

    // Light directions and positions are placeholders until the first draw;
    // colours, attenuations and material values are the real ones.
    const float placeholder[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Before the first update there are no node matrices, so S alone places the lights; k = 1
    // passes the attenuations unchanged.
    storeMaterialValues(record, 1.0f, Matrix4::identity(), 1.0f);

    UniformContainer& draw = *record.drawUniforms;
    store(draw, record.modelViewLocation, render::UniformMat4, placeholder);
    store(draw, record.mvpLocation, render::UniformMat4, placeholder);
    store(draw, record.normalMatrixLocation, render::UniformMat3, placeholder);
    // Each joint takes three vec4 rows, so 20 joints are uploaded as 60 vec4 values.
    if (!element.skins.empty() && !record.meshParts.front().palette.empty())
        store(draw, record.paletteLocation, render::UniformVec4, record.meshParts.front().palette.data(),
              uint32_t(3 * record.meshParts.front().palette.size()));
    // Sampler units and uniforms are set before validation, since GL validates a program against
    // the current state.
    draw.upload();
    record.program->validate();
    render::checkGLError(element.name);
}

// The opacity, the lights (in eye space through S, their attenuations
// corrected by the scale k), the ambient sum and the camera colour.
void ModelRenderer::storeMaterialValues(DrawRecord& record, float opacity, const Matrix4& S, float k) {
    const VisualScene& visualScene = *m_scene->visualScene;
    UniformContainer& material = *record.materialUniforms;
    store(material, record.opacityLocation, render::UniformFloat, &opacity);
    float ambient[3] = {0.0f, 0.0f, 0.0f};
    for (size_t l = 0; l < visualScene.lights.size(); ++l) {
        const LightInstance& instance = visualScene.lights[l];
        const Light& light = *instance.light;
        // Ambient lights upload nothing of their own; their colours add up into one value. Without
        // any ambient light the sum is stored as black.
        if (light.type == kAmbientLight) {
            for (int c = 0; c < 3; ++c)
                ambient[c] += light.colour[c];
            continue;
        }
        store(material, record.lightLocations[kLightColour][l], render::UniformVec3, &light.colour[0]);
        // Takes the light's node into eye space, or uses S by itself while m_nodeWorld is still
        // empty.
        const Matrix4 placed = m_nodeWorld.empty() ? S : matrixProduct(S, m_nodeWorld[instance.nodeIndex]); // S x J
        if (light.type == kDirectionalLight || light.type == kSpotLight) {
            // S3 x J3 x (0, 0, -1), normalised.
            float d[3];
            // The product with (0, 0, -1) is the negated third column; with identity matrices the
            // light points along (0, 0, -1).
            for (int r = 0; r < 3; ++r)
                d[r] = -placed[r][2];
            const float inverse = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (float& v : d)
                v *= inverse;
            store(material, record.lightLocations[kLightDirection][l], render::UniformVec3, d);
        }
        if (light.type == kPointLight || light.type == kSpotLight) {
            const float w = 1.0f / placed[3][3];
            const float position[3] = {placed[0][3] * w, placed[1][3] * w, placed[2][3] * w};
            store(material, record.lightLocations[kLightPosition][l], render::UniformVec3, position);
            // Eye-space distances are k times scene distances, so the terms are divided to keep
            // their products. With k = 2, a linear term of 0.5 at scene distance 2 gives 1, and
            // 0.25 at eye distance 4 gives 1 again; the quadratic term needs k twice.
            const float linear = light.linearAttenuation / k;
            const float quadratic = light.quadraticAttenuation / (k * k);
            store(material, record.lightLocations[kLightConstantAttenuation][l], render::UniformFloat,
                  &light.constantAttenuation);
            store(material, record.lightLocations[kLightLinearAttenuation][l], render::UniformFloat, &linear);
            store(material, record.lightLocations[kLightQuadraticAttenuation][l], render::UniformFloat, &quadratic);
        }
        if (light.type == kSpotLight) {
            store(material, record.lightLocations[kLightFalloffAngle][l], render::UniformFloat, &light.falloffAngle);
            store(material, record.lightLocations[kLightFalloffExponent][l], render::UniformFloat,
                  &light.falloffExponent);
        }
    }
    store(material, record.ambientLocation, render::UniformVec3, ambient);
    if (visualScene.flags & kVisualSceneCameraColour)
        store(material, record.cameraColourLocation, render::UniformVec3, &visualScene.cameraColour[0]);
    material.upload();
}

// The steps build on each other: the animation writes node steps and morph weights, the pose is
// computed from the nodes, the palettes need the pose, and the morphs need the new weights.
void ModelRenderer::update(float time) {
    VisualScene& visualScene = *m_scene->visualScene;
    m_animation->update(m_skeleton, visualScene, time);
    render::computePose(m_nodeWorld, m_nodeOpacity, m_skeleton);
    for (size_t i = 0; i < m_drawRecords.size(); ++i) {
        const SceneElement& element = visualScene.elements[i];
        for (size_t part = 0; part < element.skins.size(); ++part) {
            const SkinController& skin = *element.skins[part];
            std::vector<SkinMatrix>& palette = m_drawRecords[i].meshParts[part].palette;
            for (size_t m = 0; m < skin.jointNodes.size(); ++m) {
                // The inverse bind matrix takes a vertex from the bind pose into joint space, and
                // the node's world matrix puts it where the joint is now.
                const Matrix4 joint = matrixProduct(m_nodeWorld[skin.jointNodes[m]], skin.inverseBindMatrices[m]);
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 4; ++c)
                        palette[m].rows[4 * r + c] = joint[r][c];
            }
        }
    }
    render::applyMorphs(visualScene);
}

void ModelRenderer::draw(const float* modelView, const float* projection, float opacity, int setGLState) {
    if (m_nodeWorld.empty()) {
        vision::lumoraGraphicsLogger.getStream(vision::LOG_ERROR, kLogCodeDrawWithoutUpdate)
            << "Call to draw without update" << std::endl;
        return;
    }
    // Only the value 1 makes draw() set up this GL state; with others the caller has to provide
    // the depth and blend settings it wants beforehand.
    if (setGLState == 1) {
        if (m_cullBackFaces)
            glEnable(GL_CULL_FACE);
        glEnable(GL_DEPTH_TEST);
        glDepthMask(GL_TRUE);
        glDepthFunc(GL_LEQUAL);
        glEnable(GL_BLEND);
        glDisable(GL_POLYGON_OFFSET_FILL);
        glBlendEquation(GL_FUNC_ADD);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }

    // S is the model-view with the model scale in its first three columns; k
    // the overall scale that distances in eye space carry.
    const Matrix4 V = fromRows(modelView);
    Matrix4 S = V;
    // Scaling three columns equals multiplying a scale on the right, so the model grows or shrinks
    // about its own origin and the translation column stays.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            S[r][c] *= m_modelScale;
    const double det = determinant3(V);
    const bool scaled = std::fabs(det) >= kSmallestDeterminant;
    // With a model-view scale of 2 the determinant is 8 and its cube root 2; a model scale of 0.5
    // then gives k = 1.
    const float k = scaled ? float(std::cbrt(det)) * m_modelScale : 1.0f;

    const VisualScene& visualScene = *m_scene->visualScene;
    const Matrix4 identity = Matrix4::identity();
    m_drawOrder.resize(m_drawRecords.size());
    for (size_t i = 0; i < m_drawRecords.size(); ++i) {
        const SceneElement& element = visualScene.elements[i];
        // An element without geometry of its own gets identity. For skins the palette already
        // contains the node matrices, and W would apply them twice.
        const Matrix4& W = element.geometry ? m_nodeWorld[size_t(m_drawRecords[i].nodeIndex)] : identity;
        // The point whose depth orders the element: its origin, or the place of its skeleton's
        // root node when that index is at least 1, since identity as W says nothing about where a
        // skinned element stands.
        float q[4] = {0, 0, 0, 1};
        if (element.skeletonRootNode >= 1) {
            const Matrix4& R = m_nodeWorld[element.skeletonRootNode];
            for (int r = 0; r < 4; ++r)
                q[r] = R[r][3];
        }
        const Matrix4 SW = matrixProduct(S, W);
        // Third row of S x W times the point, which is its eye-space z. The list is rewritten for
        // each draw, so the previous sorting leaves nothing behind.
        m_drawOrder[i].key = SW[2][0] * q[0] + SW[2][1] * q[1] + SW[2][2] * q[2] + SW[2][3] * q[3];
        m_drawOrder[i].blendMode = int32_t(element.material.effect.blendMode);
        m_drawOrder[i].element = int32_t(i);
    }
    std::sort(m_drawOrder.begin(), m_drawOrder.end(), drawOrderLess);

    const Matrix4 P = fromRows(projection);
    // Mode 5 sorts first, so starting from it means those elements switch nothing, and a run of
    // equal modes switches once.
    int32_t mode = 5;
    for (const DrawOrderEntry& entry : m_drawOrder) {
        DrawRecord& record = m_drawRecords[size_t(entry.element)];
        const SceneElement& element = visualScene.elements[size_t(entry.element)];
        if (entry.blendMode != mode) {
            switchBlendMode(entry.blendMode);
            mode = entry.blendMode;
        }
        const Matrix4& W = element.geometry ? m_nodeWorld[size_t(record.nodeIndex)] : identity;
        const float elementOpacity = m_nodeOpacity[size_t(record.nodeIndex)] * opacity;

        glUseProgram(record.program->getHandle());
        for (size_t t = 0; t < record.textures.size(); ++t)
            record.textures[t]->bind(GL_TEXTURE0 + GLenum(t), record.samplerLocations[t]);

        storeMaterialValues(record, elementOpacity, S, k);

        // GL reads the uploaded matrices column-major, so the transposes of
        // the row-major products reach it as S.W and projection.S.W.
        const Matrix4 A = matrixProduct(S, W).transpose();
        const Matrix4 B = matrixProduct(A, P.transpose());
        // The upper-left block of the model-view as it is, which keeps normal directions for
        // rotations and uniform scale; their lengths carry the scale.
        float normal[9];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                normal[3 * r + c] = A[r][c];
        UniformContainer& draw = *record.drawUniforms;
        store(draw, record.modelViewLocation, render::UniformMat4, A.data());
        store(draw, record.mvpLocation, render::UniformMat4, B.data());
        store(draw, record.normalMatrixLocation, render::UniformMat3, normal);

        if (!element.skins.empty()) {
            // The parts share one uniform container, so the palette is stored and uploaded again
            // before each part is drawn.
            for (size_t part = 0; part < record.meshParts.size(); ++part) {
                MeshPart& mesh = record.meshParts[part];
                if (!mesh.palette.empty())
                    store(draw, record.paletteLocation, render::UniformVec4, mesh.palette.data(),
                          uint32_t(3 * mesh.palette.size()));
                draw.upload();
                if (const auto& morph = element.skins[part]->morph) {
                    // Stream 1 is the dynamic one set up in buildMeshParts(); it is refilled
                    // before the part is drawn.
                    const MorphGeometry& geometry = *morph->morphGeometry;
                    mesh.vertexBuffer->updateStream(GLsizei(geometry.vertexCount), GLsizei(geometry.dynamicStride),
                                                    geometry.dynamicData.data(), 1);
                }
                mesh.vertexBuffer->draw();
            }
        } else {
            draw.upload();
            if (element.controller && element.controller->morph) {
                const MorphGeometry& geometry = *element.controller->morph->morphGeometry;
                record.meshParts[0].vertexBuffer->updateStream(
                    GLsizei(geometry.vertexCount), GLsizei(geometry.dynamicStride), geometry.dynamicData.data(), 1);
            }
            record.meshParts[0].vertexBuffer->draw();
        }
        render::checkGLError(element.name);
    }

    // Blended elements turn depth writes off, and GL's depth clear obeys that mask, so leaving it
    // off would keep a later clear from working. Blending and the depth test stay enabled.
    if (setGLState == 1) {
        glDisable(GL_CULL_FACE);
        glDepthMask(GL_TRUE);
    }
}

} // namespace orvanta::graphics
