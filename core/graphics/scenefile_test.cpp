/*
 * Checks the scene file reader from the outermost container down to single records, by writing
 * bytes, reading them back and comparing either the result or the exact error text. Whole files go
 * through readSceneFile; single records go through a stream over a block in memory, and there a
 * reader's count of consumed bytes can be checked too. Most input comes from fixture scenes, which
 * are edited as records before writing or as bytes afterwards. The last two tests bound the time
 * and memory spent on oversized files, and push random mutations through reading, animation,
 * posing and morphing.
 */
#include "core/graphics/scenefile.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <unistd.h>

#include "core/graphics/animationsplines.h"
#include "core/graphics/scenepose.h"
#include "core/graphics/testsupport/scenewriter.h"
#include "platform/testsupport/boundedrun.h"

namespace orvanta::graphics {
namespace {

using serializer::BodyStream;
using serializer::StreamBackend;
using testsupport::ByteWriter;

// Built from a range rather than a C string, so the zero bytes that fill these files do not cut
// the text short.
std::string asString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The message of what reading `bytes` as a whole file throws; "" when it
// reads.
std::string fileError(const std::vector<uint8_t>& bytes, SceneFile* out = nullptr) {
    // A string stream stands in for the file on disk. The catch below takes std::exception,
    // because the reader may throw a plain std::runtime_error as well as its own Exception.
    std::istringstream input(asString(bytes));
    SceneFile file;
    try {
        serializer::readSceneFile(input, file);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached after a successful read, so on an error the caller's file keeps what it held before.
    // On success the whole file is replaced, which lets a test reuse one variable without values
    // from an earlier read showing through.
    if (out)
        *out = std::move(file);
    return "";
}

// Runs one record reader over `bytes`; its error message, or "" with the
// bytes it consumed in `consumed`.
std::string recordError(const std::vector<uint8_t>& bytes, const std::function<size_t(BodyStream&)>& reader,
                        size_t* consumed = nullptr) {
    // Declared before the stream because BodyStream keeps a reference to it; locals are destroyed
    // in reverse order, so the backend outlives the stream.
    StreamBackend backend;
    // At least one byte is allocated, so an empty input still has a block of its own. The length
    // handed to setBuffer remains the true one, zero in that case, so the reader sees no extra
    // byte.
    std::shared_ptr<char[]> block(new char[std::max<size_t>(bytes.size(), 1)]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    backend.setBuffer(block, bytes.size());
    // A new stream for each call also starts a new memory total, so what one record charges does
    // not count against the next.
    BodyStream in(backend);
    try {
        // Bytes left over after the reader returns are not an error here. Tests that care where a
        // record ends compare the consumed count instead.
        const size_t n = reader(in);
        if (consumed)
            *consumed = n;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Writes the fixture as a complete file and reads it again. EXPECT is used because googletest's
// ASSERT macros need a function that returns void; on a failed read the failure is recorded and a
// default SceneFile comes back.
SceneFile readBack(const SceneFile& fixture) {
    SceneFile file;
    const std::string error = fileError(testsupport::writeSceneFile(fixture), &file);
    EXPECT_EQ(error, "");
    return file;
}

// --- fixtures read back ---------------------------------------------------------

TEST(SceneFile, FixturesReadBackFieldForField) {
    // The table holds functions, not scenes, so each fixture is built in its own turn of the loop,
    // under the trace that names it.
    const std::pair<const char*, SceneFile (*)()> fixtures[] = {
        {"textured quad", testsupport::texturedQuadScene},
        {"two-joint skin", testsupport::twoJointSkinScene},
        {"twelve-weight morph", testsupport::twelveWeightMorphScene},
        {"animated morph", testsupport::animatedMorphScene},
        {"program alternatives", testsupport::programAlternativesScene},
    };
    for (const auto& [name, make] : fixtures) {
        SCOPED_TRACE(name);
        const SceneFile fixture = make();
        const SceneFile file = readBack(fixture);
        ASSERT_NE(file.scene, nullptr);
        // The writer mirrors the reader: what was read writes the same body.
        EXPECT_EQ(testsupport::writeBody(file), testsupport::writeBody(fixture));
    }

    // Equal bodies cannot reveal a mistake that writer and reader share, such as two fields
    // swapped in both. From here on the expected values are therefore spelled out and looked up in
    // the records themselves.
    const SceneFile quad = readBack(testsupport::texturedQuadScene());
    const SceneElement& element = quad.scene->visualScene->elements.at(0);
    EXPECT_EQ(element.name, "quad");
    ASSERT_NE(element.geometry, nullptr);
    EXPECT_EQ(element.geometry->vertexCount, 4u);
    // With 4 vertices of 20 bytes the vertex data comes to 80 bytes, which is why the validation
    // test below can make it too short by cutting it to 79.
    EXPECT_EQ(element.geometry->stride, 20u);
    EXPECT_EQ(element.geometry->indices, (std::vector<uint16_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_EQ(element.geometry->inputs.at(1).semantic, "TEXCOORD");
    EXPECT_EQ(element.material.effect.samplerUniforms, std::vector<std::string>{"u_texture"});
    EXPECT_EQ(element.material.effect.diffuse.textureName, "checker");
    const Image& image = *quad.scene->images.at(0);
    EXPECT_EQ(image.pixels.format(), 32);
    // Row 3 starts at 3 strides, the fourth texel of 4 bytes starts 12 bytes into it, and 2
    // selects its third byte.
    EXPECT_EQ(image.pixels.data()[3 * image.pixels.stride() + 12 + 2], 255); // texel (3, 3) is white

    const SceneFile skin = readBack(testsupport::twoJointSkinScene());
    const auto& skinned = skin.scene->visualScene->elements.at(0);
    ASSERT_EQ(skinned.skins.size(), 1u);
    EXPECT_EQ(skinned.skins[0]->jointNodes, (std::vector<uint32_t>{0, 1}));
    EXPECT_FLOAT_EQ(skinned.skins[0]->inverseBindMatrices.at(1)[0][3], -1.0f);
    EXPECT_EQ(skin.scene->visualScene->skeleton.nodes.at(0).firstChild, 1);

    const SceneFile animated = readBack(testsupport::animatedMorphScene());
    const auto& channels = animated.animations.clips.at(0).channels;
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[1].kind, kMorphWeightChannel);
    EXPECT_EQ(channels[1].morphWeight, 1);
    EXPECT_EQ(channels[0].floatValues, (std::vector<float>{0.0f, 90.0f}));
    EXPECT_EQ(animated.animations.extraValue, 7);
    const auto& morph = *animated.scene->visualScene->elements.at(0).controller->morph;
    EXPECT_EQ(morph.weights.size(), 12u);
    // 192 values over 12 weights is 16 for each weight. The validation test cuts them to 180,
    // which still divides evenly by 12, so divisibility alone would not catch it.
    EXPECT_EQ(morph.targetData.size(), 192u);

    const SceneFile alternatives = readBack(testsupport::programAlternativesScene());
    ASSERT_EQ(alternatives.scene->programs.size(), 1u);
    EXPECT_EQ(alternatives.scene->programs[0].size(), 3u);
    EXPECT_EQ(alternatives.scene->programs[0][1].vertexShader, 1u);
}

// --- the container --------------------------------------------------------------

std::vector<uint8_t> quadBody() { return testsupport::writeBody(testsupport::texturedQuadScene()); }

// Overwrites one header field in a copy of the file; the caller's bytes stay as they were. The
// offsets used are 0 for the magic bytes, 4 for the version, 8 for the body's length and 12 for
// the compressed length. The value is copied in the machine's byte order, which matches the file
// on a little-endian machine, and offset + 4 must not pass the end.
std::vector<uint8_t> withU32(std::vector<uint8_t> bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
}

// Each case damages one part of an otherwise good file, so the error text shows which check
// refused it.
TEST(SceneFile, ContainerCases) {
    const std::vector<uint8_t> good = testsupport::wrapBody(quadBody());
    // The length the header announces. One less leaves the decompressor without room for the last
    // byte, while one more lets it finish and fails the comparison of lengths afterwards; the two
    // cases expect different messages for that reason.
    const uint32_t uncompressed = static_cast<uint32_t>(quadBody().size());
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    std::vector<uint8_t> bodyWithTrailing = quadBody();
    bodyWithTrailing.insert(bodyWithTrailing.end(), {9, 9, 9});
    // Five bytes are missing from the end while the header still announces the full compressed
    // length.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 5);
    // Kept in a variable because the range below needs both iterators from the same vector; two
    // calls of quadBody() would give iterators into two different ones.
    const std::vector<uint8_t> body = quadBody();
    const std::vector<uint8_t> bodyWithoutLastTag(body.begin(), body.end() - 1);

    // In the version row, 0x00010003 keeps 3 in its low 16 bits and is accepted. In the magic row,
    // 0x0046474D is stored as the bytes 4D 47 46 00, which differ from the right ones in the first
    // byte alone.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        // An empty string means that the file must be read without an error, as fileError reports
        // it.
        std::string error;
    } cases[] = {
        {"a good file", good, ""},
        {"high bits of the version ignored", withU32(good, 4, 0x00010003), ""},
        {"version 1", withU32(good, 4, 1), "Incorrect magic number or version"},
        {"version 5", withU32(good, 4, 5), "Incorrect magic number or version"},
        {"wrong magic", withU32(good, 0, 0x0046474D), "Incorrect magic number or version"},
        {"six bytes", std::vector<uint8_t>(good.begin(), good.begin() + 6), "Unable to read magic numbers"},
        {"empty", {}, "Unable to read magic numbers"},
        {"compressed length beyond the file", truncated, "Compressed data of incorrect length"},
        {"announced body one byte short", withU32(good, 8, uncompressed - 1), "Unable to uncompress data"},
        {"announced body one byte long", withU32(good, 8, uncompressed + 1), "Uncompressed data of incorrect length"},
        {"announced body of 4 GiB", withU32(good, 8, 0xFFFFFFFF), "Scene body too large (over 64 MiB)"},
        {"compressed length of 4 GiB", withU32(good, 12, 0xFFFFFFFF), "Compressed data of incorrect length"},
        {"bytes after the compressed data", trailing, ""},
        {"bytes after the body's zero tag", testsupport::wrapBody(bodyWithTrailing), ""},
        {"a body that ends before its last tag", testsupport::wrapBody(bodyWithoutLastTag),
         "Invalid serialization (unexpected end of stream)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileError(c.bytes), c.error) << c.what;
}

// A chunk is written out by hand as a tag byte, four length bytes with the lowest first, and the
// payload. The list {1, 0, 0, 0, 0, 0} is therefore tag 1 with length 0, followed by the tag that
// ends the list.
TEST(SceneFile, BodyExtensionChunks) {
    std::vector<uint8_t> head = quadBody();
    // The quad's body ends with its closing tag. With that gone, whatever a case appends takes the
    // place of the whole chunk list, and each case has to supply its own closing tag.
    head.pop_back(); // the zero tag
    auto body = [&](const std::vector<uint8_t>& chunks) {
        std::vector<uint8_t> b = head;
        b.insert(b.end(), chunks.begin(), chunks.end());
        return testsupport::wrapBody(b);
    };
    SceneFile file;
    ASSERT_EQ(fileError(body({0}), &file), "");
    EXPECT_FALSE(file.cullBackFaces);
    ASSERT_EQ(fileError(body({1, 0, 0, 0, 0, 0}), &file), "");
    EXPECT_TRUE(file.cullBackFaces);
    // Tag 1 carries no payload: its presence alone sets the flag. With a length of 4 it is
    // refused, although the four bytes are really there.
    EXPECT_EQ(fileError(body({1, 4, 0, 0, 0, 1, 2, 3, 4, 0})), "Invalid serialization");
    // The unknown tag 7 has to be stepped over by its length. Its payload also begins with a 1, so
    // a reader that skipped too little would take payload bytes for the next tag; the real tag 1
    // comes after those three bytes.
    ASSERT_EQ(fileError(body({7, 3, 0, 0, 0, 1, 2, 3, 1, 0, 0, 0, 0, 0}), &file), "");
    EXPECT_TRUE(file.cullBackFaces);
    // The chunk announces 9 bytes and 2 follow, so skipping it must fail rather than stop quietly
    // at the end of the body.
    EXPECT_EQ(fileError(body({7, 9, 0, 0, 0, 1, 2})), "Invalid serialization (unexpected end of stream)");
}

// An empty string and an empty array are each a 32-bit zero and nothing more, hence the 4 consumed
// bytes. Both targets start out with content, which shows that reading an empty value clears the
// old one.
TEST(SceneFile, Primitives) {
    ByteWriter w;
    w.str("");
    w.u32(0);
    size_t consumed = 0;
    std::string s = "old";
    EXPECT_EQ(recordError(
                  w.bytes(), [&](BodyStream& in) { return serializer::readString(in, s); }, &consumed),
              "");
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(s, "");
    std::vector<uint32_t> values = {1, 2};
    EXPECT_EQ(recordError(
                  w.bytes(),
                  [&](BodyStream& in) {
                      // Moves the stream past the string so that the array's count comes next. The
                      // string's bytes are left out of the returned sum, so consumed is 4 here and
                      // not 8.
                      serializer::readString(in, s);
                      return serializer::readArray(in, values);
                  },
                  &consumed),
              "");
    EXPECT_EQ(consumed, 4u);
    EXPECT_TRUE(values.empty());

    // A count that the bytes left cannot hold is refused before anything is
    // allocated for it.
    ByteWriter huge;
    // A count of 4,294,967,295 with no bytes behind it. As matrices of 64 bytes each it would ask
    // for almost 256 GiB, so the count has to be compared with the bytes left before the vector
    // grows.
    huge.u32(0xFFFFFFFF);
    std::vector<Matrix4> matrices;
    EXPECT_EQ(recordError(huge.bytes(), [&](BodyStream& in) { return serializer::readArray(in, matrices); }),
              "Invalid serialization (unexpected end of stream)");
    std::string big;
    EXPECT_EQ(recordError(huge.bytes(), [&](BodyStream& in) { return serializer::readString(in, big); }),
              "Invalid serialization (unexpected end of stream)");
}

// --- records --------------------------------------------------------------------

// An element's fields before its tail, with the quad's effect.
ByteWriter elementHead(uint32_t skins = 0, const SkinController* skin = nullptr) {
    // Writes everything that comes before the element's chunk list and leaves that list open, so
    // the caller adds its chunks and then calls end(). When skins is above zero, skin must not be
    // null; the same controller is then written that many times.
    ByteWriter w;
    w.str("element");
    w.str("");
    w.str("");
    w.str("");
    w.u32(skins);
    for (uint32_t i = 0; i < skins; ++i)
        testsupport::writeSkinControllerRecord(w, "skin", *skin);
    w.u32(0);
    w.str("");
    w.str("");
    testsupport::writeEffect(w, testsupport::texturedQuadScene().scene->visualScene->elements[0].material.effect);
    // writeEffect has already closed the effect's own list, so this tag closes the record that
    // surrounds the effect. Without it, the element's first chunk would be read as belonging to
    // that record.
    w.end();
    return w;
}

std::vector<uint8_t> bytesOf(const std::function<void(ByteWriter&)>& write) {
    ByteWriter w;
    write(w);
    return w.bytes();
}

// The chunks after an element hold a geometry, a controller or a skeleton root. Each may appear
// with a wrong length, and the first two may not be defined twice.
TEST(SceneFile, SceneElementTails) {
    const SceneFile morphFile = testsupport::twelveWeightMorphScene();
    const auto& morph = *morphFile.scene->visualScene->elements[0].controller->morph;
    // A skin controller with two short names and every list empty, the least that still reads as a
    // complete record.
    const auto skinPayload = bytesOf([](ByteWriter& w) {
        w.str("c");
        w.str("s");
        w.u32(0);
        w.strList({});
        w.podArray(std::vector<uint32_t>{});
        w.u32(0);
        w.podArray(std::vector<uint32_t>{});
        w.end();
    });
    const auto morphPayload = bytesOf([&](ByteWriter& w) { testsupport::writeMorphControllerRecord(w, "m", morph); });
    // The fixture is a temporary that lives until the end of this statement, long enough for the
    // geometry inside it to be written.
    const auto geometryPayload = bytesOf([&](ByteWriter& w) {
        testsupport::writeGeometry(w, *testsupport::texturedQuadScene().scene->visualScene->elements[0].geometry);
    });
    auto element = [&](const std::function<void(ByteWriter&)>& tail) {
        ByteWriter w = elementHead();
        tail(w);
        w.end();
        return w.bytes();
    };
    // Makes a chunk whose length field is off by lengthDelta while the payload stays whole. The
    // reader then consumes the record without trouble and fails when it compares the consumed
    // bytes with the announced length.
    auto withLength = [](uint8_t tag, std::vector<uint8_t> payload, int64_t lengthDelta) {
        return [=](ByteWriter& w) {
            w.u8(tag);
            // The sum is taken as a signed 64-bit number, so a delta of -1 works before the result
            // is narrowed to the field's 32 bits.
            w.u32(static_cast<uint32_t>(int64_t(payload.size()) + lengthDelta));
            w.append(payload);
        };
    };
    // 4 bytes of length, 3 letters and a 32-bit node number make the 11 bytes that the table
    // names; a delta of 1 announces 12.
    const auto root = bytesOf([](ByteWriter& w) {
        w.str("abc");
        w.u32(7);
    });

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"geometry", element(withLength(1, geometryPayload, 0)), ""},
        {"two geometries", element([&](ByteWriter& w) {
             withLength(1, geometryPayload, 0)(w);
             withLength(1, geometryPayload, 0)(w);
         }),
         "Multiple definition (sceneElement geometry)"},
        {"geometry length off", element(withLength(1, geometryPayload, 1)),
         "Invalid serialization (sceneElement geometry length check failed)"},
        {"skin controller then morph controller", element([&](ByteWriter& w) {
             // Tags 2 and 4 hold different kinds of controller but fill the same place in the
             // element, so the second one is refused even though its tag has not been seen before.
             withLength(2, skinPayload, 0)(w);
             withLength(4, morphPayload, 0)(w);
         }),
         "Multiple definition (sceneElement controller)"},
        {"controller length off", element(withLength(4, morphPayload, -1)),
         "Invalid serialization (sceneElement controller length check failed)"},
        {"skeleton root of length 11", element(withLength(3, root, 0)), ""},
        {"skeleton root of length 12", element(withLength(3, root, 1)),
         "Invalid serialization (sceneElement skeletonroot length check failed)"},
        {"unknown tag skipped", element(withLength(9, {1, 2, 3}, 0)), ""},
    };
    for (const auto& c : cases) {
        // A new element for each case, so that a geometry or controller read in one case cannot
        // count as the first definition in the next.
        SceneElement out;
        EXPECT_EQ(recordError(c.bytes, [&](BodyStream& in) { return serializer::readSceneElement(in, out); }), c.error)
            << c.what;
    }

    SceneElement out;
    ASSERT_EQ(recordError(element(withLength(3, root, 0)),
                          [&](BodyStream& in) { return serializer::readSceneElement(in, out); }),
              "");
    EXPECT_EQ(out.skeletonRootName, "abc");
    EXPECT_EQ(out.skeletonRootNode, 7u);

    // Two skins: two skin controllers, no controller.
    SkinController skin;
    skin.geometry = std::make_shared<Geometry>();
    ByteWriter twoSkins = elementHead(2, &skin);
    twoSkins.end();
    ASSERT_EQ(recordError(twoSkins.bytes(), [&](BodyStream& in) { return serializer::readSceneElement(in, out); }), "");
    EXPECT_EQ(out.skins.size(), 2u);
    // Skins listed in the element's head go into their own list; the controller is filled by a
    // chunk in the tail, and there is none here.
    EXPECT_EQ(out.controller, nullptr);
}

TEST(SceneFile, SceneAlternativesChunk) {
    // Two program entries; the chunk adds two alternatives to the first.
    auto scene = [](uint32_t length) {
        // Both lists of shader sources are written empty while the programs refer to shaders 0 to
        // 3. The record still reads, because such indices are checked when the whole file is
        // validated, not by readScene.
        ByteWriter w;
        w.u32(0);
        w.str("scene");
        testsupport::writeVisualScene(w, VisualScene{});
        w.strList({});
        w.strList({});
        w.u32(2);
        // Two entries of one vertex and fragment shader pair each: (0, 0) and (1, 1).
        for (uint32_t v : {0u, 0u, 1u, 1u})
            w.u32(v);
        w.u8(1);
        w.u32(length);
        // The payload has one list for each program entry: a count of 2 with two pairs, 20 bytes,
        // then a count of 0, 4 bytes. That makes the 24 bytes of the good case; with 12 announced,
        // the length check must fail.
        w.u32(2);
        for (uint32_t v : {2u, 2u, 3u, 3u})
            w.u32(v);
        w.u32(0);
        w.end();
        return w.bytes();
    };
    Scene out;
    ASSERT_EQ(recordError(scene(24), [&](BodyStream& in) { return serializer::readScene(in, out); }), "");
    ASSERT_EQ(out.programs.size(), 2u);
    // The pair from the main list stays first and the two from the chunk follow it, giving (0, 0),
    // (2, 2), (3, 3). The second entry had a count of 0 and keeps its single pair.
    EXPECT_EQ(out.programs[0].size(), 3u);
    EXPECT_EQ(out.programs[1].size(), 1u);
    EXPECT_EQ(out.programs[0][2].fragmentShader, 3u);
    Scene other;
    EXPECT_EQ(recordError(scene(12), [&](BodyStream& in) { return serializer::readScene(in, other); }),
              "Invalid serialization (Scene Alternative shader programs length check failed)");
}

// Covers an image, a colour or texture, an effect's tail and a light, each read alone from bytes
// laid out by hand or by the writer.
TEST(SceneFile, SmallRecords) {
    // Image rows: (width x bits + 7) / 8 bytes each.
    for (const auto& [format, rowBytes] : {std::pair{1, 1u}, std::pair{24, 9u}}) {
        // The image is 3 wide and 2 high. At 1 bit a row takes (3 + 7) / 8 = 1 byte, at 24 bits
        // (72 + 7) / 8 = 9 bytes, with no padding between rows.
        ByteWriter w;
        w.u32(3);
        w.u32(2);
        w.i32(format);
        for (unsigned i = 0; i < 2 * rowBytes; ++i)
            w.u8(static_cast<uint8_t>(i + 1));
        w.str("img");
        w.end();
        Image image;
        size_t consumed = 0;
        ASSERT_EQ(recordError(
                      w.bytes(), [&](BodyStream& in) { return serializer::readImage(in, image); }, &consumed),
                  "");
        // 12 bytes for width, height and format, then the two rows, 7 for the string "img" with
        // its length, and 1 for the closing tag.
        EXPECT_EQ(consumed, 12 + 2 * rowBytes + 7 + 1);
        // The pixel bytes count up from 1, so the second row begins with 2 at 1 bit and with 10 at
        // 24 bits. The position uses the image's own stride, which need not equal the packed row
        // length in the file.
        EXPECT_EQ(image.pixels.data()[image.pixels.stride()], rowBytes + 1); // the second row's first byte
    }
    ByteWriter badFormat;
    badFormat.u32(1);
    badFormat.u32(1);
    // No pixels follow, so the expected message also shows that the format is refused before any
    // row is read; otherwise the error would be about the end of the stream.
    badFormat.i32(0x2000 | 12);
    Image image;
    EXPECT_EQ(recordError(badFormat.bytes(), [&](BodyStream& in) { return serializer::readImage(in, image); }),
              "Invalid serialization (unsupported image format)");

    // Colour or texture.
    ColourOrTexture value;
    // The leading number decides what follows. Here it is 0, so a texture name comes next: 4 bytes
    // and the 7 of "tex" make 11.
    ByteWriter texture;
    texture.i32(0);
    texture.str("tex");
    size_t consumed = 0;
    ASSERT_EQ(
        recordError(
            texture.bytes(), [&](BodyStream& in) { return serializer::readColourOrTexture(in, value); }, &consumed),
        "");
    EXPECT_EQ(consumed, 11u);
    EXPECT_EQ(value.textureName, "tex");
    ByteWriter colour;
    // With -1 there is no texture: four floats and a uniform name follow instead, 4 + 16 + 12 = 32
    // bytes, the 12 being the length field and the 8 letters of "u_colour".
    colour.i32(-1);
    for (float c : {0.25f, 0.5f, 0.75f, 1.0f})
        colour.f32(c);
    colour.str("u_colour");
    ASSERT_EQ(
        recordError(
            colour.bytes(), [&](BodyStream& in) { return serializer::readColourOrTexture(in, value); }, &consumed),
        "");
    EXPECT_EQ(consumed, 4u + 16 + 12);
    EXPECT_EQ(value.colour[2], 0.75f);
    EXPECT_EQ(value.uniform, "u_colour");

    // Effect blend mode: tag 1 sets it; a chunk of another length is refused.
    const Effect effect = testsupport::texturedQuadScene().scene->visualScene->elements[0].material.effect;
    // Replaces the closing tag that writeEffect wrote with a tail of the test's choosing. The tail
    // must therefore end the list itself, as the single 0 does in the case without a blend mode.
    auto effectBytes = [&](const std::vector<uint8_t>& tail) {
        ByteWriter w;
        testsupport::writeEffect(w, effect);
        std::vector<uint8_t> b = w.bytes();
        b.pop_back();
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    Effect out;
    ASSERT_EQ(recordError(effectBytes({1, 4, 0, 0, 0, 6, 0, 0, 0, 0}),
                          [&](BodyStream& in) { return serializer::readEffect(in, out); }),
              "");
    EXPECT_EQ(out.blendMode, 6u);
    // A separate effect, because out already holds blend mode 6 and could not show that a missing
    // chunk leaves the value at 0.
    Effect plain;
    ASSERT_EQ(recordError(effectBytes({0}), [&](BodyStream& in) { return serializer::readEffect(in, plain); }), "");
    EXPECT_EQ(plain.blendMode, 0u);
    EXPECT_EQ(recordError(effectBytes({1, 8, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}),
                          [&](BodyStream& in) { return serializer::readEffect(in, out); }),
              "Invalid serialization (effect blend mode length check failed)");

    // An ambient light still carries its five factors.
    LightInstance light;
    light.light = std::make_shared<Light>();
    light.light->type = kAmbientLight;
    light.light->falloffExponent = 3.0f;
    ByteWriter lw;
    testsupport::writeLightInstance(lw, light);
    LightInstance lightOut;
    ASSERT_EQ(recordError(lw.bytes(), [&](BodyStream& in) { return serializer::readLightInstance(in, lightOut); }), "");
    EXPECT_EQ(lightOut.light->falloffExponent, 3.0f);
}

// Covers three records whose tails depend on what came before: a skin controller's geometry or
// morph, a skeleton's global matrix, and a clip's channels with their morph targets.
TEST(SceneFile, ControllerSkeletonAndClipTails) {
    const SceneFile morphFile = testsupport::twelveWeightMorphScene();
    const MorphController& morph = *morphFile.scene->visualScene->elements[0].controller->morph;
    const SceneFile quad = testsupport::texturedQuadScene();
    const Geometry& geometry = *quad.scene->visualScene->elements[0].geometry;
    // Each pair is a chunk's tag and the error to put into its length. Tag 1 writes a geometry,
    // any other tag the body of a morph controller, so the table should use no tags but 1 and 2.
    auto skin = [&](const std::vector<std::pair<uint8_t, int>>& chunks) {
        ByteWriter w;
        w.str("c");
        w.str("s");
        w.u32(0);
        w.strList({});
        w.podArray(std::vector<uint32_t>{});
        w.u32(0);
        w.podArray(std::vector<uint32_t>{});
        for (const auto& [tag, delta] : chunks) {
            ByteWriter payload;
            if (tag == 1)
                testsupport::writeGeometry(payload, geometry);
            else
                testsupport::writeMorphControllerBody(payload, morph);
            w.u8(tag);
            w.u32(static_cast<uint32_t>(int(payload.size()) + delta));
            w.append(payload.bytes());
        }
        w.end();
        return w.bytes();
    };
    // A geometry and a morph fill the same place in a skin controller. Whichever comes second is
    // refused, in either order, with the same message.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    } skins[] = {
        {"geometry", skin({{1, 0}}), ""},
        {"morph", skin({{2, 0}}), ""},
        {"geometry then morph", skin({{1, 0}, {2, 0}}), "Multiple definition (controller geometry)"},
        {"morph then geometry", skin({{2, 0}, {1, 0}}), "Multiple definition (controller geometry)"},
        {"two morphs", skin({{2, 0}, {2, 0}}), "Multiple definition (controller geometry)"},
        {"geometry length off", skin({{1, -1}}), "Invalid serialization (controller geometry length check failed)"},
    };
    for (const auto& c : skins) {
        Controller out;
        EXPECT_EQ(recordError(c.bytes, [&](BodyStream& in) { return serializer::readSkinControllerRecord(in, out); }),
                  c.error)
            << c.what;
    }

    // Skeleton global matrix: 64 bytes are read, then the length is checked.
    auto skeleton = [](uint32_t length) {
        ByteWriter w;
        w.u32(0);
        // No nodes, and -1 as the root, which stands for none.
        w.i32(-1);
        w.u8(1);
        w.u32(length);
        Matrix4 m = Matrix4::identity();
        // A value that the identity matrix does not have at this position, so a chunk that was
        // skipped instead of read would be noticed.
        m[0][3] = 5.0f;
        w.mat4(m);
        w.end();
        return w.bytes();
    };
    Skeleton out;
    ASSERT_EQ(recordError(skeleton(64), [&](BodyStream& in) { return serializer::readSkeleton(in, out); }), "");
    EXPECT_EQ(out.globalMatrix[0][3], 5.0f);
    // All 64 bytes are present and only the length is wrong. The refusal therefore comes from
    // comparing lengths, not from running out of data.
    EXPECT_EQ(recordError(skeleton(48), [&](BodyStream& in) { return serializer::readSkeleton(in, out); }),
              "Invalid serialization (skeleton global matrix length check failed)");

    // Clips: the channel count decides; tag 1 sets the morph targets.
    auto channelFields = [](ByteWriter& w, const std::string& name) {
        w.str(name);
        w.u32(0);
        for (int i = 0; i < 4; ++i)
            w.i32(-1); // node, step, step entry, component
        for (int i = 0; i < 5; ++i)
            w.u32(0); // flags, times and the three value lists, all empty
    };
    // Builds a library of one clip. The first channel's fields are written even when channelCount
    // is 0, since the layout puts them before the count; the reader has to consume them and then
    // keep no channel. A negative morphLength leaves the chunk out.
    auto library = [&](uint32_t channelCount, int morphLength) {
        ByteWriter w;
        w.u32(1);
        w.str("clip");
        channelFields(w, "first");
        w.u32(0); // the clip's two extra values
        w.u32(0);
        w.u32(0); // the first channel's kind
        w.u32(channelCount);
        // Starts at 1 because the first channel is already written; every further one carries its
        // kind right after its fields.
        for (uint32_t c = 1; c < channelCount; ++c) {
            channelFields(w, "second");
            w.u32(0);
        }
        if (morphLength >= 0) {
            w.u8(1);
            w.u32(static_cast<uint32_t>(morphLength));
            // The chunk holds two numbers for each channel, counted up from 3. Two channels take
            // 16 bytes with the values 3, 4, 5, 6: the first gets element 3 and weight 4, the
            // second element 5 and weight 6.
            for (int i = 0; i < morphLength / 4; ++i)
                w.u32(uint32_t(i + 3));
        }
        // Closes the clip's chunk list. The value after it and the second closing tag belong to
        // the library.
        w.end();
        w.i32(-1);
        w.end();
        return w.bytes();
    };
    AnimationLibrary lib;
    ASSERT_EQ(recordError(library(0, -1), [&](BodyStream& in) { return serializer::readAnimationLibrary(in, lib); }),
              "");
    EXPECT_TRUE(lib.clips.at(0).channels.empty());
    ASSERT_EQ(recordError(library(1, -1), [&](BodyStream& in) { return serializer::readAnimationLibrary(in, lib); }),
              "");
    // The same library held a clip without channels just before, so finding one channel here also
    // shows that a read replaces the old clips instead of adding to them.
    ASSERT_EQ(lib.clips.at(0).channels.size(), 1u);
    EXPECT_EQ(lib.clips[0].channels[0].name, "first");
    // Without the chunk a channel's morph target stays at -1.
    EXPECT_EQ(lib.clips[0].channels[0].morphElement, -1);
    ASSERT_EQ(recordError(library(2, 16), [&](BodyStream& in) { return serializer::readAnimationLibrary(in, lib); }),
              "");
    ASSERT_EQ(lib.clips.at(0).channels.size(), 2u);
    EXPECT_EQ(lib.clips[0].channels[0].morphElement, 3);
    EXPECT_EQ(lib.clips[0].channels[1].morphWeight, 6);
    // Two channels need 16 bytes, and 8 are announced and written, so the chunk is refused.
    EXPECT_EQ(recordError(library(2, 8), [&](BodyStream& in) { return serializer::readAnimationLibrary(in, lib); }),
              "Invalid serialization (controller geometry length check failed)");
}

// --- validation -----------------------------------------------------------------

TEST(SceneFile, ValidationRefusesWhatWouldReachOutsideItsData) {
    // Every case takes a fixture that reads well, changes one thing in the records, and sends the
    // result through the writer and the full reader. A refusal can then be traced to that one
    // change.
    const std::string kIndex = "Invalid serialization (index out of range)";
    using Edit = std::function<void(SceneFile&)>;
    // These helpers return references, so an edit changes the file it was given and not a copy.
    auto element = [](SceneFile& f) -> SceneElement& { return f.scene->visualScene->elements[0]; };
    auto morph = [&](SceneFile& f) -> MorphController& { return *element(f).controller->morph; };
    auto skeletonOf = [](SceneFile& f) -> Skeleton& { return f.scene->visualScene->skeleton; };
    const struct {
        const char* what;
        // A function rather than a scene, so each case edits a fixture of its own.
        SceneFile (*fixture)();
        Edit edit;
        // Many edits step just past the limit: index 4 with 4 vertices, weight 12 with 12 weights,
        // joint node 2 with 2 nodes, 79 bytes where 80 are needed. An attribute moved to offset 16
        // has 4 bytes left of its 20-byte stride, too few for it.
        std::string error;
    } cases[] = {
        {"program slot", testsupport::texturedQuadScene,
         [&](SceneFile& f) { element(f).material.effect.programIndex = 1; }, kIndex},
        {"shader index", testsupport::texturedQuadScene,
         [](SceneFile& f) { f.scene->programs[0][0].fragmentShader = 1; }, kIndex},
        {"texture image", testsupport::texturedQuadScene,
         [&](SceneFile& f) { element(f).material.effect.textureImages[0] = 1; }, kIndex},
        {"element node", testsupport::texturedQuadScene, [&](SceneFile& f) { element(f).nodeIndex = 1; }, kIndex},
        {"root node", testsupport::texturedQuadScene, [&](SceneFile& f) { skeletonOf(f).rootNode = 1; }, kIndex},
        {"a node that is its own child", testsupport::texturedQuadScene,
         [&](SceneFile& f) { skeletonOf(f).nodes[0].firstChild = 0; }, kIndex},
        {"index beyond the vertices", testsupport::texturedQuadScene,
         [&](SceneFile& f) { element(f).geometry->indices[2] = 4; }, kIndex},
        {"vertex data short", testsupport::texturedQuadScene,
         [&](SceneFile& f) { element(f).geometry->vertexData.resize(79); }, kIndex},
        {"attribute past the stride", testsupport::texturedQuadScene,
         [&](SceneFile& f) { element(f).geometry->inputs[1].offset = 16; }, kIndex},
        {"steps beyond their entries", testsupport::texturedQuadScene,
         [&](SceneFile& f) { skeletonOf(f).nodes[0].transforms.steps = {kScaleStep}; }, kIndex},
        {"joint node", testsupport::twoJointSkinScene, [&](SceneFile& f) { element(f).skins[0]->jointNodes[1] = 2; },
         kIndex},
        {"more joints than the palette", testsupport::twoJointSkinScene,
         [&](SceneFile& f) { element(f).material.effect.jointCount = 1; }, kIndex},
        {"eleven weights", testsupport::twelveWeightMorphScene, [&](SceneFile& f) { morph(f).weights.resize(11); },
         kIndex},
        {"target data of another size", testsupport::twelveWeightMorphScene,
         [&](SceneFile& f) { morph(f).targetData.resize(180); }, kIndex},
        {"gather beyond the blend", testsupport::twelveWeightMorphScene,
         [&](SceneFile& f) { morph(f).morphGeometry->extraValues[3] = 4; }, kIndex},
        {"gather short of the stream", testsupport::twelveWeightMorphScene,
         [&](SceneFile& f) { morph(f).morphGeometry->extraValues.pop_back(); }, kIndex},
        {"morph channel on no weight", testsupport::animatedMorphScene,
         [](SceneFile& f) { f.animations.clips[0].channels[1].morphWeight = 12; }, kIndex},
        {"vector values on a rotation", testsupport::animatedMorphScene,
         [](SceneFile& f) {
             // Two vectors, as many as the channel has float values, so the refusal has to come
             // from the kind of the values and not from their number.
             auto& c = f.animations.clips[0].channels[0];
             c.vectorValues = {Vector3(), Vector3()};
         },
         kIndex},
        {"fewer values than keys", testsupport::animatedMorphScene,
         [](SceneFile& f) { f.animations.clips[0].channels[0].floatValues.pop_back(); }, kIndex},
        {"a key time that is not a number", testsupport::animatedMorphScene,
         [](SceneFile& f) { f.animations.clips[0].channels[0].times[1] = std::nanf(""); }, kIndex},
        {"a shader of 64 KiB and one byte", testsupport::texturedQuadScene,
         [](SceneFile& f) { f.scene->vertexShaderSources[0].resize(64 * 1024 + 1, ' '); },
         "Invalid serialization (shader source too long)"},
    };
    for (const auto& c : cases) {
        SceneFile file = c.fixture();
        c.edit(file);
        EXPECT_EQ(fileError(testsupport::writeSceneFile(file)), c.error) << c.what;
    }
}

// --- hostile files ----------------------------------------------------------------

// A file whose body is `head` followed by zeros up to `bodySize` bytes,
// deflated piece by piece (the body itself is never held), with zero bytes
// after the stream so that the block stays within the largest expansion the
// reader accepts.
std::vector<uint8_t> zeroPaddedFile(const std::vector<uint8_t>& head, uint32_t bodySize) {
    // Requires head to be shorter than bodySize: the subtraction below is unsigned and would wrap,
    // and with equal sizes the loop would never run and the stream would never be finished.
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, Z_BEST_SPEED), Z_OK);
    std::vector<uint8_t> compressed;
    std::vector<uint8_t> zeros(1 << 20, 0);
    std::vector<uint8_t> out(1 << 16);
    // Feeds one piece to the compressor and collects all the output it gives. A full output buffer
    // may mean that more is waiting, so the loop goes on until deflate leaves room in the buffer
    // and has taken the whole input.
    auto pump = [&](const uint8_t* data, size_t size, int flush) {
        // zlib declares its input pointer without const, although deflate does not write through
        // it.
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = uInt(size);
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            compressed.insert(compressed.end(), out.begin(), out.end() - stream.avail_out);
        } while (stream.avail_out == 0 || stream.avail_in > 0);
    };
    pump(head.data(), head.size(), Z_NO_FLUSH);
    for (size_t left = bodySize - head.size(); left > 0;) {
        const size_t piece = std::min(left, zeros.size());
        left -= piece;
        // The last piece carries Z_FINISH, which makes the compressor write out what it still
        // holds and end the stream.
        pump(zeros.data(), piece, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    deflateEnd(&stream);
    // Division rounded up. A 64 MiB body gives 67,108,864 / 1032, a little over 65,027, so the
    // block must have at least 65,028 bytes to pass the expansion limit.
    const size_t least = (size_t(bodySize) + serializer::kMaxExpansion - 1) / serializer::kMaxExpansion;
    if (compressed.size() < least)
        compressed.resize(least, 0);
    ByteWriter file;
    // Four bytes: the three letters and the zero that ends the literal.
    file.raw("LGF", 4);
    file.u32(4);
    file.u32(bodySize);
    file.u32(uint32_t(compressed.size()));
    file.append(compressed);
    return file.bytes();
}

// A body that announces as many empty skeleton nodes, or scene elements, as
// zeros to the end of the body can hold: each such record is valid.
std::vector<uint8_t> amplifyingFile(bool elements, uint32_t bodySize) {
    // Aims at the gap between a record's size on disk and in memory. The file passes every check
    // of counts against bytes left, so the limit on record memory is what has to stop it.
    ByteWriter head;
    head.f32(1.0f);
    head.u32(0); // images
    head.u32(0); // scene name
    head.u32(0); // visual scene name
    if (elements) {
        head.u32(0);  // skeleton nodes
        head.i32(-1); // root
        head.end();
    }
    // The bytes that one all-zero record takes in the body, used to work out how many fit.
    const size_t recordBytes = elements ? 199 : 42;
    // Takes off the head so far, the 4 bytes of this count and 256 bytes of zeros for the fields
    // after the list. For nodes in a 64 MiB body that is 67,108,588 / 42 = 1,597,823 records; at
    // little more than 84 bytes each in memory they pass the 128 MiB cap.
    head.u32(uint32_t((bodySize - head.bytes().size() - 4 - 256) / recordBytes));
    return zeroPaddedFile(head.bytes(), bodySize);
}

std::vector<uint8_t> sceneWithImage(unsigned width, unsigned height) {
    SceneFile file = testsupport::texturedQuadScene();
    file.scene->images[0]->pixels = imageprocessing::SharedImage<0>(width, height, 32);
    return testsupport::writeSceneFile(file);
}

// Hostile files of the kinds seen in the field: each is refused with a clear
// message (or read) within 256 MB and 10 s, from bytes or from a file on disk.
TEST(SceneFile, HostileFilesAreRefusedWithinBoundedMemoryAndTime) {
    // The process number keeps test runs that go on at the same time out of each other's folder.
    const std::string folder = ::testing::TempDir() + "/hostile-scenes-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    // The header of a block that claims 4 GiB, at the start of a sparse file
    // that really has 4 GiB.
    const std::string fourGigabytes = folder + "/4g.lgf";
    {
        ByteWriter header;
        header.raw("LGF", 4);
        header.u32(4);
        // A small announced body, so the limit on the body's size does not refuse the file before
        // its compressed length is looked at.
        header.u32(16);
        // 4 GiB less the 16 bytes of header, which is exactly what follows the header once the
        // file is extended. The claim is true, so comparing it with the file's size is not enough
        // to refuse it.
        header.u32(0xFFFFFFF0);
        // The stream is a temporary that closes at the end of this statement, so the header is on
        // disk before the file is resized.
        std::ofstream(fourGigabytes, std::ios::binary)
            .write(reinterpret_cast<const char*>(header.bytes().data()), std::streamsize(header.bytes().size()));
        std::filesystem::resize_file(fourGigabytes, 4ull << 30);
    }
    const uint32_t largestBody = uint32_t(serializer::kMaxUncompressedLength);
    const struct {
        const char* what;
        std::vector<uint8_t> bytes; // or, when empty, the file at `path`
        std::string path;
        // Either the word the lambda returns after a good read, or "error: " followed by the
        // message of the exception that ended the run.
        std::string outcome;
    } cases[] = {
        {"skeleton nodes filling the largest body", amplifyingFile(false, largestBody), "",
         "error: Invalid serialization (records need too much memory)"},
        {"scene elements filling the largest body", amplifyingFile(true, largestBody), "",
         "error: Invalid serialization (records need too much memory)"},
        {"skeleton nodes in a 256 MB body", amplifyingFile(false, 256u << 20), "",
         "error: Scene body too large (over 64 MiB)"},
        {"scene elements in a 256 MB body", amplifyingFile(true, 256u << 20), "",
         "error: Scene body too large (over 64 MiB)"},
        {"a 4 GiB compressed length in a 4 GiB file", {}, fourGigabytes,
         "error: Compressed data of incorrect length"},
        {"a 0 x 0 image", sceneWithImage(0, 0), "", "error: Invalid serialization (empty image)"},
        {"a 0 x 7 image", sceneWithImage(0, 7), "", "error: Invalid serialization (empty image)"},
        {"a 65,536 x 1 image", sceneWithImage(65536, 1), "", "read"},
    };
    for (const auto& c : cases) {
        // The reading happens inside the bounded run, so that its time and memory are what gets
        // measured. The byte string made from c.bytes is part of that.
        const auto run = platform::testing::runBounded(
            [&]() -> std::string {
                SceneFile file;
                if (c.path.empty()) {
                    std::istringstream input(asString(c.bytes));
                    serializer::readSceneFile(input, file);
                } else {
                    // Read straight from disk, so the 4 GiB never pass through the test's own
                    // memory unless the reader asks for them.
                    std::ifstream input(c.path, std::ios::binary);
                    serializer::readSceneFile(input, file);
                }
                return "read";
            },
            std::chrono::seconds(10), size_t(1) << 30);
        EXPECT_TRUE(run.finished) << c.what << ": " << run.outcome;
        EXPECT_EQ(run.outcome, c.outcome) << c.what;
        EXPECT_LT(run.seconds, 10.0) << c.what;
        if (platform::testing::kResidentSizeIsMeaningful) {
            EXPECT_LT(run.peakResidentKilobytes, 256 * 1024) << c.what;
        }
        std::printf("%-45s %-62s %6.2f s %7ld KB\n", c.what, run.outcome.c_str(), run.seconds,
                    run.peakResidentKilobytes);
    }
    // The checks in the loop are all EXPECT, so a failing case does not leave the test early and
    // the 4 GiB file is still removed.
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// Seeded mutations of the fixtures go through reading, validation, the
// animation player, the pose and the morph blend: each is read and posed or
// refused with an exception, never a crash, an overrun (run under ASan) or
// an allocation beyond the cap.
TEST(SceneFile, MutatedFilesAreReadOrRefused) {
    // The bodies are mutated before they are compressed and wrapped. Changes made to the finished
    // file would mostly stop at zlib's checksum and never reach the record readers.
    const std::vector<std::vector<uint8_t>> bodies = {
        testsupport::writeBody(testsupport::texturedQuadScene()),
        testsupport::writeBody(testsupport::twoJointSkinScene()),
        testsupport::writeBody(testsupport::animatedMorphScene()),
        testsupport::writeBody(testsupport::programAlternativesScene()),
    };
    // LUMORA_SCENE_FUZZ_ROUNDS (and _SEED) make longer runs by hand, under the
    // sanitizers; the suite runs 5,000.
    const char* rounds = std::getenv("LUMORA_SCENE_FUZZ_ROUNDS");
    const char* seed = std::getenv("LUMORA_SCENE_FUZZ_SEED");
    const int total = rounds ? std::atoi(rounds) : 5000;
    // A fixed seed makes each run repeat the same mutations. The standard defines mt19937's output
    // exactly, and the remainders taken below avoid the library's distributions, whose results
    // differ between implementations.
    std::mt19937 random(seed ? uint32_t(std::strtoul(seed, nullptr, 10)) : 20261214u);
    int read = 0, refused = 0;
    for (int round = 0; round < total; ++round) {
        std::vector<uint8_t> body = bodies[random() % bodies.size()];
        const int edits = 1 + int(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // Relies on the body never being empty at this point, since a remainder by zero is
            // undefined; the check at the end of the loop keeps that true.
            const size_t at = random() % body.size();
            switch (random() % 5) {
            case 0: // a bit flip
                body[at] ^= uint8_t(1u << (random() % 8));
                break;
            case 1: // truncation
                // Keeps the byte at the chosen position, so at least one byte remains.
                body.resize(at + 1);
                break;
            case 2: { // a 32-bit field set to a telling value
                const uint32_t values[] = {0,
                                           1,
                                           0xFFFFFFFF,
                                           0x7FFFFFFF,
                                           uint32_t(body.size()),
                                           uint32_t(body.size() + 1),
                                           uint32_t(body.size() - 1)};
                const uint32_t v = values[random() % 7];
                // A field that would run past the end is left alone, and this edit then changes
                // nothing.
                if (at + 4 <= body.size())
                    std::memcpy(body.data() + at, &v, 4);
                break;
            }
            case 3: { // a splice of another part of the body
                const size_t from = random() % body.size();
                // From 1 to 64 bytes, cut so that neither position plus the length passes the end:
                // with 100 bytes, at 90 and from 20, at most 10 are copied. Both positions lie
                // inside the body, so the length is at least 1.
                const size_t length = std::min<size_t>(1 + random() % 64, body.size() - std::max(at, from));
                // Copied out first, because a vector must not be given a range of its own elements
                // to insert.
                std::vector<uint8_t> piece(body.begin() + std::ptrdiff_t(from),
                                           body.begin() + std::ptrdiff_t(from + length));
                body.insert(body.begin() + std::ptrdiff_t(at), piece.begin(), piece.end());
                break;
            }
            default: // a byte removed
                body.erase(body.begin() + std::ptrdiff_t(at));
                break;
            }
            // Removing the only byte leaves nothing for the next edit to pick a position in, so
            // one zero byte is put back.
            if (body.empty())
                body.push_back(0);
        }
        SceneFile file;
        if (!fileError(testsupport::wrapBody(body), &file).empty()) {
            ++refused;
            continue;
        }
        ++read;
        // Catches std::runtime_error alone. Anything else, such as std::bad_alloc or an
        // out-of-range access through at(), leaves the test body and fails the test.
        try {
            // The second argument alternates from round to round, so both of its settings are
            // exercised.
            render::AnimationPlayer player(file.animations.clips, round % 2 == 0);
            // A working copy for the player to pose; the pose for each time is then computed from
            // this copy, after the update that set it.
            Skeleton skeleton = file.scene->visualScene->skeleton;
            std::vector<Matrix4> world;
            std::vector<float> opacity;
            for (float t : {0.0f, 0.5f, 1.0f, 7.25f}) {
                player.update(skeleton, *file.scene->visualScene, t);
                render::computePose(world, opacity, skeleton);
                render::applyMorphs(*file.scene->visualScene);
            }
        } catch (const std::runtime_error& e) {
            // Out-of-order keys make building the player fail; nothing else may.
            EXPECT_STREQ(e.what(), "Need to have longer spline segments");
        }
    }
    // Guards against a run that proves little. Of 5,000 rounds more than 100 must read and more
    // than 1,000 must be refused, so the mutations are neither all fatal nor all harmless.
    EXPECT_GT(read, total / 50);
    EXPECT_GT(refused, total / 5);
}

} // namespace
} // namespace orvanta::graphics
