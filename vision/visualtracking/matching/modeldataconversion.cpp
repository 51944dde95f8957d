/*
 * Turns the deserialised training blob of a model into CommonModelData and, as a separate step,
 * judges whether the result can be used. convertWorldModelDataBlob drives the conversion and hands
 * each part to its own converter; some parts arrive as packed byte strings and are unpacked here.
 * A wrong number of box corners or a wrong image size throws, while float values are taken over
 * unchecked. modelDataProblem looks for those afterwards, and no converter calls it, so the caller
 * has to run it on the converted data.
 */
#include "vision/visualtracking/matching/modeldataconversion.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "vision/imagelibs/inputlimits.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {

namespace ls = lumora_serialization;

namespace {

// Puts the bits together low byte first and copies them into a float, so 00 00 80 3F gives 1.0 on
// any host with IEEE floats. Each byte goes through uint8_t because a signed char of 0x80 or more
// would spread its sign over the higher bits. The caller makes sure that offset + 3 is inside the
// string. NaN and infinity come through as they are.
float readFloat(const std::string& bytes, size_t offset) {
    uint32_t bits = static_cast<uint8_t>(bytes[offset]) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 1])) << 8) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 2])) << 16) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 3])) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Same byte order as readFloat; FF FF FF FF gives -1.
int32_t readInt32(const std::string& bytes, size_t offset) {
    uint32_t bits = static_cast<uint8_t>(bytes[offset]) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 1])) << 8) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 2])) << 16) |
                    (static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + 3])) << 24);
    return static_cast<int32_t>(bits);
}

Point3f toPoint(const ls::Vector3& v) {
    return Point3f(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
}

// One to three bytes left over at the end are dropped: 10 bytes give two values.
std::vector<int32_t> readInt32s(const std::string& bytes) {
    std::vector<int32_t> values(bytes.size() / 4);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = readInt32(bytes, 4 * i);
    return values;
}

} // namespace

void throwRuntimeError(const std::string& message) { throw std::runtime_error(message); }

void convertViewpointBin(ViewpointBin& out, const ls::NimboViewpointBinTrainingBlob& in) {
    out.neighbours.assign(in.neighbours.begin(), in.neighbours.end());
    out.scale = static_cast<float>(in.scale);
    out.viewDirection = Point3f(static_cast<float>(in.viewDirectionX), static_cast<float>(in.viewDirectionY),
                                static_cast<float>(in.viewDirectionZ));
    out.upDirection = Point3f(static_cast<float>(in.upDirectionX), static_cast<float>(in.upDirectionY),
                              static_cast<float>(in.upDirectionZ));
}

void convertVerificationTests(VerificationTests& out, const ls::NimboVerificationTests& in) {
    // The combination program decides whether there are tests at all. Without one the packed
    // points and pixel tests of the input aren't read, while testParameter and enabled are taken
    // over in both cases.
    if (!in.combinationProgram.empty()) {
        out.resultCount = in.resultCount;
        // A point is three floats of 4 bytes. The division rounds down, so a cut-off last point is
        // left out: 30 bytes give two points.
        out.points.resize(in.points.size() / 12);
        for (size_t i = 0; i < out.points.size(); ++i)
            out.points[i] = Point3f(readFloat(in.points, 12 * i), readFloat(in.points, 12 * i + 4),
                                    readFloat(in.points, 12 * i + 8));
        // Seven floats make one record of 28 bytes: the point at 0, the normal at 12 and the
        // visibility limit at 24. The second record's normal thus starts at 28 + 12 = 40.
        out.orientedPoints.resize(in.orientedPoints.size() / 28);
        for (size_t i = 0; i < out.orientedPoints.size(); ++i) {
            const size_t o = 28 * i;
            OrientedPoint& p = out.orientedPoints[i];
            p.point = Point3f(readFloat(in.orientedPoints, o), readFloat(in.orientedPoints, o + 4),
                              readFloat(in.orientedPoints, o + 8));
            p.normal = Point3f(readFloat(in.orientedPoints, o + 12), readFloat(in.orientedPoints, o + 16),
                               readFloat(in.orientedPoints, o + 20));
            p.visibilityLimit = readFloat(in.orientedPoints, o + 24);
        }
        // Each pixel test is three single bytes, read as unsigned so that 0xFF means 255 and not
        // -1.
        out.pixelTests.resize(in.pixelTests.size() / 3);
        for (size_t i = 0; i < out.pixelTests.size(); ++i) {
            out.pixelTests[i].firstPoint = static_cast<uint8_t>(in.pixelTests[3 * i]);
            out.pixelTests[i].secondPoint = static_cast<uint8_t>(in.pixelTests[3 * i + 1]);
            out.pixelTests[i].offset = static_cast<uint8_t>(in.pixelTests[3 * i + 2]);
        }
        out.firstPixelTestResult = static_cast<uint8_t>(in.firstPixelTestResult);
        out.combinationProgram.assign(in.combinationProgram.begin(), in.combinationProgram.end());
    } else {
        out.resultCount = 0;
        out.points.clear();
        out.pixelTests.clear();
        out.combinationProgram.clear();
    }
    out.testParameter = in.testParameter;
    out.enabled = in.enabled;
}

void convertObjectEnvironmentTests(ObjectEnvironmentTests& out,
                                   const ls::NimboVerificationTestsPerObjectEnvironment& in) {
    convertVerificationTests(out.tests, in.tests);
    out.shadeTests.resize(in.shadeTests.size());
    for (size_t i = 0; i < in.shadeTests.size(); ++i)
        convertVerificationTests(out.shadeTests[i], in.shadeTests[i]);
}

// Takes the first of three forms that the blob fills and ignores the rest: tests per object
// environment, then white background tests, then the single old set. A blob with both of the first
// two uses only the tests per environment. If none is filled, objectEnvironmentTests stays as it
// was.
void selectVerificationTests(CommonModelData& out, const ls::NimboWorldModelDataBlob& in) {
    if (!in.objectEnvironmentVerificationTests.empty()) {
        out.objectEnvironmentTests.resize(in.objectEnvironmentVerificationTests.size());
        for (size_t i = 0; i < in.objectEnvironmentVerificationTests.size(); ++i) {
            convertObjectEnvironmentTests(out.objectEnvironmentTests[i], in.objectEnvironmentVerificationTests[i]);
            out.objectEnvironmentTests[i].oldStyle = false;
        }
    } else if (!in.whiteBackgroundVerificationTests.empty()) {
        // Each entry becomes an environment of its own; this form carries no shade tests, so only
        // the main tests are converted.
        out.objectEnvironmentTests.resize(in.whiteBackgroundVerificationTests.size());
        for (size_t i = 0; i < in.whiteBackgroundVerificationTests.size(); ++i) {
            convertVerificationTests(out.objectEnvironmentTests[i].tests, in.whiteBackgroundVerificationTests[i]);
            out.objectEnvironmentTests[i].oldStyle = false;
        }
        visualTrackingLogger.getStream(LOG_DEBUG, 0)
            << "pixel tests trained with transparent pixels set to white; may cause false "
               "negatives if detecting transparent images on non-white backgrounds"
            << std::endl;
    } else if (!in.verificationTests.combinationProgram.empty()) {
        // The single set is wrapped as one environment, so users of the data see the same list for
        // all three forms and can tell this one by oldStyle.
        out.objectEnvironmentTests.resize(1);
        convertVerificationTests(out.objectEnvironmentTests[0].tests, in.verificationTests);
        out.objectEnvironmentTests[0].oldStyle = true;
        visualTrackingLogger.getStream(LOG_DEBUG, 0)
            << "old style pixel tests; may cause false negatives if detecting at a much smaller "
               "scale than the training image"
            << std::endl;
    }
}

void convertWatermarkingTest(WatermarkData& out, const ls::NimboWatermarkingTest& in) {
    // 800 bytes are 200 values of 4 bytes. All three strings are tested before the first write, so
    // out either gets three lists of 200 values or isn't touched. A wrong length is no error here:
    // the model loads without this data.
    if (in.positions.size() != 800 || in.bits.size() != 800 || in.factors.size() != 800)
        return;
    out.bits = readInt32s(in.bits);
    out.factors = readInt32s(in.factors);
    out.positions = readInt32s(in.positions);
}

// Expects one byte per pixel and rows packed without gaps, so 40 x 30 needs exactly 1200 bytes.
// Both tests come before the image is made, which keeps a bad size from causing a large
// allocation.
std::shared_ptr<VerificationImage> makeVerificationImage(int width, int height, const std::string& bytes) {
    // Two negative sizes would pass the length test and make a negative image.
    if (width <= 0 || height <= 0 || bytes.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
        throwRuntimeError("Image data does not have the expected length");
    // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
    if (uint64_t(width) * uint64_t(height) > inputlimits::kMaxVerificationPixels)
        throwRuntimeError("Verification image is too large");
    imageprocessing::ImageDimensions dimensions;
    dimensions.width = static_cast<uint32_t>(width);
    dimensions.height = static_cast<uint32_t>(height);
    auto image = std::make_shared<VerificationImage>(dimensions);
    // Copied row by row because the image gives the address of each row itself; only the source is
    // known to be packed.
    for (int y = 0; y < height; ++y)
        std::memcpy(image->row(y), bytes.data() + static_cast<size_t>(y) * width, static_cast<size_t>(width));
    return image;
}

// The three images share one width and height, so a mismatch in any image that is converted
// throws. Each is optional, and one that is absent leaves its fields in out as they were; pass a
// fresh out if nothing old may remain.
void convertVerificationImageData(VerificationImageData& out, const ls::NimboVerificationImageData& in) {
    const int width = in.width;
    const int height = in.height;
    // A region height below 1 means there is no small verification image: its bytes aren't looked
    // at, even if present. The alpha channel and mask below don't depend on this.
    if (in.regionHeight >= 1) {
        out.smallVerificationImage = makeVerificationImage(width, height, in.image);
        out.regionWidth = in.regionWidth;
        out.regionHeight = in.regionHeight;
        out.margin = in.margin;
    }
    if (!in.alphaChannelImage.empty()) {
        out.alphaChannelImage = makeVerificationImage(width, height, in.alphaChannelImage);
        out.hasAlphaChannel = true;
    }
    if (!in.maskImage.empty())
        out.maskImage = makeVerificationImage(width, height, in.maskImage);
}

void convertColourTests(std::vector<ColourTest>& out, const std::vector<ls::NimboColourVerificationTest>& in) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        out[i].colourClass = in[i].colourClass;
        out[i].position = toPoint(in[i].position);
        out[i].threshold = static_cast<uint8_t>(in[i].threshold);
    }
}

// Data in the old form lead to the warning and nothing else. The list is filled from thresholdData
// alone and ends up empty when that is empty.
void convertThresholdData(CommonModelData& out, const ls::NimboWorldModelDataBlob& in) {
    if (!in.oldThresholdData.empty()) {
        visualTrackingLogger.getStream(LOG_WARNING, 0)
            << "old variablethresholding data; fixed threshold will be used instead" << std::endl;
    }
    out.threshData.resize(in.thresholdData.size());
    for (size_t i = 0; i < in.thresholdData.size(); ++i) {
        const ls::NimboThresholdData& t = in.thresholdData[i];
        out.threshData[i] = ScaleThresholds{static_cast<float>(t.threshold1), static_cast<float>(t.threshold2),
                                            static_cast<float>(t.threshold3), static_cast<float>(t.threshold4),
                                            static_cast<float>(t.threshold5), static_cast<float>(t.threshold6)};
    }
}

// A throw, here or in makeVerificationImage, comes after the viewpoint bins and some other fields
// have been written. The caller has to discard out in that case, as it is then only partly
// converted.
void convertWorldModelDataBlob(CommonModelData& out, const ls::NimboWorldModelDataBlob& in) {
    out.viewpointBins.resize(in.viewpointBins.size());
    for (size_t i = 0; i < in.viewpointBins.size(); ++i)
        convertViewpointBin(out.viewpointBins[i], in.viewpointBins[i]);
    out.thresholdReference = in.thresholdReference;
    out.twoPyramidLevels = in.twoPyramidLevels != 0;
    out.modelScale = in.modelScale;
    // Tested before the loop, which reads four corners whatever the size of the input list.
    if (in.boundingBoxCorners.size() != 4)
        throwRuntimeError("boundingBoxCorners does not have size 4");
    for (int i = 0; i < 4; ++i)
        out.boundingBoxCorners[i] = toPoint(in.boundingBoxCorners[i]);
    selectVerificationTests(out, in);
    convertWatermarkingTest(out.watermark, in.watermarkingTest);
    convertVerificationImageData(out.verificationImageData, in.verificationImageData);
    convertColourTests(out.colourTests, in.colourVerificationTests);
    // Made unsigned so that modelDataProblem can mask single bits.
    out.flags = static_cast<uint32_t>(in.flags);
    out.countParameter = in.countParameter;
    out.databaseModel = in.databaseModel;
    convertThresholdData(out, in);
    out.alignmentMarkPresent = in.alignmentMark.present;
    out.alignmentMarkValue = static_cast<float>(in.alignmentMark.value);
    out.modelFlag = in.modelFlag;
    out.fastBarrier = in.fastBarrier;
    out.densityFactor = in.densityFactor;
    out.extraPoints.resize(in.extraPoints.size());
    for (size_t i = 0; i < in.extraPoints.size(); ++i)
        out.extraPoints[i] = toPoint(in.extraPoints[i]);
}

namespace {

// False as soon as one coordinate is NaN or infinite.
bool finite(const Point3f& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Covers the floats that readFloat took from raw bytes, where any bit pattern can turn up. Empty
// lists pass, so an environment without tests is usable.
bool usableTests(const VerificationTests& tests) {
    for (const Point3f& p : tests.points)
        if (!finite(p))
            return false;
    for (const OrientedPoint& p : tests.orientedPoints)
        if (!finite(p.point) || !finite(p.normal) || !std::isfinite(p.visibilityLimit))
            return false;
    return true;
}

} // namespace

// Gives the reason for the first problem found, as a string literal the caller needn't free, or
// null if there is none. Later problems stay unreported until the first is gone. Empty lists of
// bins, thresholds, points or tests are no problem.
const char* modelDataProblem(const CommonModelData& data) {
    // Bits 0 and 5 are set in the default flags and mean nothing; bits 8 to 11
    // hold the geometry kind.
    constexpr uint32_t kKnownFlags = 0x7F | kModelFlagGeometryMask;
    // With none of these a detection's pose is never checked against its
    // matches or the camera: any chance alignment of a few features would be
    // reported as the picture.
    constexpr uint32_t kGeometryChecks =
        kModelFlagInlierGeometryCheck | kModelFlagPairwiseConsistency | kModelFlagPosePlausibility;
    // One bit outside the mask is enough to refuse the model: by the ranges above, 0x80 (bit 7)
    // isn't covered.
    if ((data.flags & ~kKnownFlags) != 0)
        return "flags the engine does not define";
    // Any one of the three checks is enough.
    if ((data.flags & kGeometryChecks) == 0)
        return "no check of a detection's geometry";
    if (!std::isfinite(data.modelScale) || !std::isfinite(data.alignmentMarkValue))
        return "model scale or alignment mark not finite";
    // The corners have to be finite before they are compared, as infinity would pass for a width.
    // Then corner 1 needs a larger x than corner 0, and corner 3 a larger y. Corners (0,0),
    // (10,0), (10,5), (0,5) pass; a box mirrored in x, starting (10,0), (0,0), fails because 0 >
    // 10 is false. Equal values fail too. Corner 2 only has to be finite.
    const Point3f* c = data.boundingBoxCorners;
    for (int i = 0; i < 4; ++i)
        if (!finite(c[i]))
            return "bounding box not finite";
    // The model's size is taken from corners 0, 1 and 3.
    if (!(c[1][0] > c[0][0]) || !(c[3][1] > c[0][1]))
        return "bounding box without width or height";
    for (const ViewpointBin& bin : data.viewpointBins)
        if (!std::isfinite(bin.scale) || !finite(bin.viewDirection) || !finite(bin.upDirection))
            return "viewpoint bin not finite";
    // One bad threshold at any scale refuses the whole model.
    for (const ScaleThresholds& t : data.threshData)
        if (!std::isfinite(t.threshold1) || !std::isfinite(t.threshold2) || !std::isfinite(t.threshold3) ||
            !std::isfinite(t.threshold4) || !std::isfinite(t.threshold5) || !std::isfinite(t.threshold6))
            return "detection threshold not finite";
    for (const Point3f& p : data.extraPoints)
        if (!finite(p))
            return "extra point not finite";
    for (const ColourTest& test : data.colourTests)
        if (!finite(test.position))
            return "colour test position not finite";
    for (const ObjectEnvironmentTests& environment : data.objectEnvironmentTests) {
        // An environment may have no shade tests, or two and more, but not exactly one.
        if (environment.shadeTests.size() == 1)
            return "a single shade test";
        if (!usableTests(environment.tests))
            return "verification test not finite";
        // Shade tests come from the same packed format as the main tests and are held to the same
        // rule.
        for (const VerificationTests& shade : environment.shadeTests)
            if (!usableTests(shade))
                return "verification test not finite";
    }
    // Every detection is rectified into the region for the verification image.
    const VerificationImageData& image = data.verificationImageData;
    // The region has its own width and height, apart from those of the image, so the limit in
    // makeVerificationImage says nothing about it. The sides are tested for being positive first,
    // because a negative one would turn into a huge number in the 64-bit product. Without a small
    // image, or with a side of 0 or less, this limit isn't applied.
    if (image.smallVerificationImage && image.regionWidth > 0 && image.regionHeight > 0 &&
        uint64_t(image.regionWidth) * uint64_t(image.regionHeight) > inputlimits::kMaxVerificationPixels)
        return "verification region too large";
    return nullptr;
}

// Drops the reason; call modelDataProblem where it should be logged or shown.
bool isUsableModelData(const CommonModelData& data) { return modelDataProblem(data) == nullptr; }

} // namespace orvanta::vision::tracking
