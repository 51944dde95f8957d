/*
 * Builds HIP model files in memory from feature records, loads them through `WorldModelHIP::load`
 * and checks what comes out. `feature` makes one record, `record` puts lists of them into
 * viewpoint bins, and the model builder tools turn that into file bytes. The tests then follow the
 * data through the point, bin and descriptor tables to the deduplicated view that trackers get and
 * to the band words used for matching. Refusals come in two forms, a result code for the header
 * and an exception for the content, and each form has its own tests. The last test fills
 * `HIPModelData` by hand and needs no file.
 */
#include "vision/visualtracking/matching/hipworldmodel.h"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include "tools/modelbuilder/modelfile.h"
#include "vision/imagelibs/testfixtures.h"

namespace orvanta::vision::tracking {
namespace {

namespace ls = lumora_serialization;
using lumora::tools::HIPFeatureRecord;

// Position is fixed, so two calls with the same orientation and word differ at most in the index
// key, which is what the duplicate tests rely on. Another `word` changes bands 0 and 3 together,
// as band 3 holds its complement.
HIPFeatureRecord feature(uint16_t orientation, int16_t key = 1, uint64_t word = 1) {
    HIPFeatureRecord record;
    record.descriptor.bands[0] = word;
    record.descriptor.bands[3] = ~word;
    record.x = 10;
    record.y = -20;
    record.z = 3;
    record.orientationCode = orientation;
    record.indexKey = key;
    return record;
}

// The positive lists set the number of bins; negative lists beyond that number are ignored, and a
// bin without one keeps its default negative blob. Tests that need a broken model start from this
// valid one and change single fields.
ls::NimboWorldModelDataBlob record(std::vector<std::vector<HIPFeatureRecord>> positive,
                                   std::vector<std::vector<HIPFeatureRecord>> negative = {}) {
    ls::NimboWorldModelDataBlob blob;
    // Four corners are required by the loader. These form a box 2 wide and 1 high, with corner 1
    // to the right of corner 0 and corner 3 above it.
    blob.boundingBoxCorners.resize(4);
    blob.boundingBoxCorners[1].x = 2.0;
    blob.boundingBoxCorners[2].x = 2.0;
    blob.boundingBoxCorners[2].y = 1.0;
    blob.boundingBoxCorners[3].y = 1.0;
    blob.modelScale = 320.0;
    // A half is exact in binary, so scaled positions can be compared without tolerance: x 10
    // becomes 5, y -20 becomes -10 and z 3 becomes 1.5.
    blob.featureCoordinateScale = 0.5;
    blob.viewpointBins.resize(positive.size());
    for (size_t i = 0; i < positive.size(); ++i) {
        blob.viewpointBins[i].positiveFeatures = lumora::tools::encodeFeatureBlob(positive[i]);
        if (i < negative.size())
            blob.viewpointBins[i].negativeFeatures = lumora::tools::encodeFeatureBlob(negative[i]);
    }
    return blob;
}

int load(WorldModelHIP& model, const std::vector<uint8_t>& bytes) {
    return model.load(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Returns the message of the exception that loading throws. A load that returns normally gives an
// empty string whatever its result code, so a file refused only by code 1 or 2 would not match an
// expected message.
std::string loadFailure(const std::vector<uint8_t>& bytes) {
    WorldModelHIP model(nullptr);
    try {
        load(model, bytes);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(WorldModelHIP, LoadsFeatureTablesFromAModelFile) {
    // Side sizes are 2 and 1 positive, then 1 and 2 negative. In table order the sides therefore
    // start at 0, 2, 3 and 4, with 6 records in all.
    auto blob =
        record({{feature(0), feature(16384)}, {feature(100)}}, {{feature(200, 5)}, {feature(300, 6), feature(300, 7)}});
    blob.databaseModel = true;
    auto metaData = std::make_shared<ModelMetaData>();
    WorldModelHIP model(metaData);
    ASSERT_EQ(load(model, lumora::tools::buildHIPModelFile(blob)), 0);
    const HIPModelData::SharedData& data = model.modelData();
    EXPECT_TRUE(model.isDatabaseModel());
    EXPECT_EQ(model.featureType(), 0);
    ASSERT_EQ(data.points.size(), 6u);
    ASSERT_EQ(data.bins.size(), 2u);
    // positive sides of every bin first, then the negative sides
    EXPECT_EQ(data.bins[0].positive.firstFeatureIndex, 0u);
    EXPECT_EQ(data.bins[1].positive.firstFeatureIndex, 2u);
    EXPECT_EQ(data.bins[0].negative.firstFeatureIndex, 3u);
    EXPECT_EQ(data.bins[1].negative.firstFeatureIndex, 4u);
    EXPECT_EQ(data.bins[1].negative.numFeatures, 2u);
    // Record 4 is the first negative one of bin 1, so the bin number is kept per point although
    // the negative sides are stored apart from the positive ones.
    EXPECT_EQ(data.points[4].viewpointBin, 1);
    EXPECT_EQ(data.points[0].position[0], 5.0f);
    EXPECT_EQ(data.points[0].position[1], -10.0f);
    EXPECT_EQ(data.points[0].position[2], 1.5f);
    // Keys follow points order: three default keys of the positive sides, then 5 from bin 0 and 6
    // and 7 from bin 1. The last two records are otherwise equal, yet both keep their entry here.
    EXPECT_EQ(data.featureIndex, (std::vector<uint32_t>{1, 1, 1, 5, 6, 7}));
    const HIPModelData& hip = model.hipModelData();
    EXPECT_EQ(hip.binDescriptors[1].negativeCount, 2u);
    // The per-bin pointers refer into `descriptorWords` instead of to separate arrays, so that
    // vector must not be reallocated while they are in use. Offset 4 is 2 + 1 positive records
    // plus bin 0's single negative one.
    EXPECT_EQ(hip.binDescriptors[1].negative, hip.descriptorWords.data() + 4);
    EXPECT_EQ(hip.descriptorWords[5].bands[3], ~uint64_t{1});
    EXPECT_EQ(data.signedBin(1, false).size(), 2u);
    // default bins: a chain of third-octave scales
    EXPECT_EQ(data.commonData.viewpointBins.size(), 2u);
    // The blob gives no neighbours, so these come from the loader. Bin 1 is the last of two and
    // gets bin 0 and itself.
    EXPECT_EQ(data.commonData.viewpointBins[1].neighbours, (std::vector<int32_t>{0, 1}));

    auto trackable = std::dynamic_pointer_cast<const HIPTrackableModel>(model.getTrackableModel());
    ASSERT_NE(trackable, nullptr);
    // Compares the pointers, not the contents: the trackable model must share the metadata object
    // handed to the constructor.
    EXPECT_EQ(trackable->getMetaData(), metaData);
    EXPECT_EQ(trackable->getModelGeometry().points[1][0], 2.0);
    EXPECT_EQ(trackable->getModelGeometry().points[2][1], 1.0);
    const HIPTrackingBinSide& side = trackable->signedBin(0, true);
    EXPECT_EQ(side.descriptorCount, 2u);
    // This has to stop the test on failure, since the entries 12 and 24 are read next.
    ASSERT_EQ(side.orientationIndex.size(), 25u);
    // An entry counts the features ahead of that orientation bin. The side holds orientations 0
    // and a quarter turn; the value 1 means orientation 0 falls in bin 11, below the start of bin
    // 12, and the quarter turn comes later.
    EXPECT_EQ(side.orientationIndex[12], 1u); // orientation 0 lies at the threshold
    EXPECT_EQ(side.orientationIndex[24], 2u);
    // Bin 1's negative records differ only in their lookup index: trackers
    // see one feature.
    const HIPTrackingBinSide& duplicated = trackable->signedBin(1, false);
    ASSERT_EQ(duplicated.descriptorCount, 1u);
    ASSERT_EQ(duplicated.points.size(), 1u);
    EXPECT_EQ(duplicated.descriptors[0].bands[3], ~uint64_t{1});
    EXPECT_EQ(duplicated.orientationIndex[24], 1u);
}

TEST(WorldModelHIP, TrackersSeeEachFeatureOnceWhateverItsLookupIndices) {
    // Per side: records, how many features a tracker sees, and the records
    // of each feature the band matching compares once.
    struct Case {
        const char* name;
        std::vector<HIPFeatureRecord> side;
        uint32_t distinct;
        std::vector<std::vector<uint32_t>> records;
    };
    // Keeps key 1 as well as the descriptor and orientation, so only the position can make this a
    // second feature.
    HIPFeatureRecord moved = feature(300, 1);
    moved.x = 11;
    // The last case has words 1, 5, 1, 5 at one orientation. Records 0 and 2 belong together and
    // so do 1 and 3, which comparing only adjacent records would miss.
    const std::vector<Case> cases = {
        {"one feature under three indices", {feature(300, 1), feature(300, 2), feature(300, 3)}, 1, {{0, 1, 2}}},
        {"another descriptor at the same place", {feature(300, 1), feature(300, 2, 5)}, 2, {{0}, {1}}},
        {"another place", {feature(300, 1), moved}, 2, {{0}, {1}}},
        {"another orientation", {feature(300, 1), feature(301, 1)}, 2, {{0}, {1}}},
        {"equal records apart in one orientation run",
         {feature(300, 1), feature(300, 2, 5), feature(300, 3), feature(300, 4, 5)},
         2,
         {{0, 2}, {1, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorldModelHIP model(std::make_shared<ModelMetaData>());
        ASSERT_EQ(load(model, lumora::tools::buildHIPModelFile(record({c.side}))), 0);
        // Detection keeps every record.
        EXPECT_EQ(model.modelData().points.size(), c.side.size());
        auto trackable = std::dynamic_pointer_cast<const HIPTrackableModel>(model.getTrackableModel());
        const HIPTrackingBinSide& side = trackable->signedBin(0, true);
        EXPECT_EQ(side.descriptorCount, c.distinct);
        EXPECT_EQ(side.points.size(), c.distinct);
        // The closing entry is the end of the last orientation bin. It must equal the number of
        // distinct features, not of records, or a tracker walking the bins would read past
        // `points`.
        EXPECT_EQ(side.orientationIndex.back(), c.distinct);
        // The band matching compares each feature once and answers for all its records.
        const HIPModelData& hip = model.hipModelData();
        ASSERT_EQ(hip.bandFeatures.size(), c.records.size());
        // The count passed in is in records while `run.count` is in distinct features. The model
        // has a single side, so the run is the whole table and feature j of the run is also
        // feature j for `bandRecords`; otherwise `firstFeature` would have to be added.
        const HIPModelData::BandRun run = hip.bandWordsOf(hip.descriptorWords.data(), c.side.size());
        ASSERT_NE(run.words, nullptr);
        EXPECT_EQ(run.count, c.records.size());
        for (size_t j = 0; j < c.records.size(); ++j) {
            const ContiguousRange<const uint32_t> records = hip.bandRecords(j);
            EXPECT_EQ(std::vector<uint32_t>(records.begin(), records.end()), c.records[j]) << j;
            // Checks the five 64-bit words of the descriptor. The words of one feature lie
            // `stride` apart, and the first record stands for its group because the grouped
            // records have equal descriptors.
            for (size_t k = 0; k < 5; ++k)
                EXPECT_EQ(run.words[k * run.stride + j], hip.descriptorWords[c.records[j][0]].bands[k]);
        }
    }
}

// Fixes the byte layout without going through the encoder, so a matching mistake in encoder and
// decoder would still show. A record is 40 descriptor bytes, three 16-bit coordinates, a 16-bit
// orientation and a 16-bit key, 50 bytes in all, low byte first: FE FF is -2 and 00 03 is 768.
TEST(WorldModelHIP, DecodesThePinnedFeatureRecord) {
    // descriptor words 1, 0, 0, 0, 2; x 1, y -2, z 768; orientation 0x4000; key 8191
    std::istringstream hex("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                           "00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 01 00 FE FF 00 03 00 40 FF 1F");
    std::string blob;
    unsigned value;
    // Reading into an unsigned value parses each pair of digits as one number; extracting into a
    // `char` would take the digits one character at a time.
    while (hex >> std::hex >> value)
        blob.push_back(static_cast<char>(value));
    HIPTrainingSide side;
    decodeFeatureBlob(blob, 0.25f, side);
    ASSERT_EQ(side.points.size(), 1u);
    EXPECT_EQ(side.features[0].descriptor.bands[0], 1u);
    // The byte 02 is at offset 32, and with 8 bytes to a band that is the start of band 4.
    EXPECT_EQ(side.features[0].descriptor.bands[4], 2u);
    EXPECT_EQ(side.points[0].x, 0.25f);
    EXPECT_EQ(side.points[0].y, -0.5f);
    EXPECT_EQ(side.points[0].z, 192.0f);
    // Code 0x4000 is half of 0x8000, which stands for pi, so the angle is pi / 2. That is not
    // exact in a float, hence the tolerant comparison.
    EXPECT_FLOAT_EQ(side.points[0].orientation, 1.5707963f);
    EXPECT_EQ(side.features[0].indexKey, 8191);
}

// The 16-bit code acts as a signed number times pi / 32768. Code 32767 is just below pi, 32768
// wraps to -pi and 65535 is one step below zero, about -0.0001. Orientation order thus differs
// from the order of the unsigned codes: 32768 sorts before 0.
TEST(WorldModelHIP, OrientationCodesDecodeIntoMinusPiToPi) {
    struct Case {
        uint16_t code;
        float low, high;
    };
    const float pi = 3.14159265f;
    const Case cases[] = {{0, 0.0f, 0.0f},
                          {16384, 1.5707f, 1.5709f},
                          {32767, 3.1414f, pi},
                          {32768, -pi, -3.1414f},
                          {65535, -0.0002f, 0.0f}};
    for (const Case& c : cases) {
        HIPTrainingSide side;
        decodeFeatureBlob(lumora::tools::encodeFeatureRecord(feature(c.code)), 1.0f, side);
        EXPECT_GE(side.points[0].orientation, c.low) << c.code;
        EXPECT_LE(side.points[0].orientation, c.high) << c.code;
    }
    HIPTrainingSide side;
    // Stale points are put in first to show that decoding replaces the side's contents, even when
    // the blob is empty.
    side.points.resize(3);
    decodeFeatureBlob("", 1.0f, side);
    EXPECT_TRUE(side.points.empty());
}

TEST(WorldModelHIP, ResultCodesByHeader) {
    // One valid payload serves all the headers, so the differing results can only come from the
    // type and the major version.
    const std::string data = lumora::tools::serializeTrainingRecord(record({{feature(0)}}));
    struct Case {
        const char* type;
        uint16_t major;
        int result;
    };
    // Majors 3 to 5 load. An older one gives 1 and a newer one 2, while a foreign type gives 1
    // even with a major that would be supported for "PH".
    const Case cases[] = {{"PH", 2, 1}, {"PH", 3, 0}, {"PH", 4, 0}, {"PH", 5, 0},
                          {"PH", 6, 2}, {"OS", 5, 1}, {"HO", 3, 1}};
    for (const Case& c : cases) {
        WorldModelHIP model(nullptr);
        const std::vector<uint8_t> bytes = lumora::tools::buildModelContainer(c.type, c.major, 0, {{0, data}});
        EXPECT_EQ(load(model, bytes), c.result) << c.type << " " << c.major;
        // After a refusal the model must still hold shared data, with no points in it, because
        // `modelData()` dereferences the pointer without a check.
        EXPECT_EQ(model.modelData().points.size(), c.result == 0 ? 1u : 0u);
    }
    WorldModelHIP model(nullptr);
    std::vector<uint8_t> badMagic = lumora::tools::buildHIPModelFile(record({{feature(0)}}));
    // Alters one of the two bytes ahead of the type letters. The result is code 1, not an
    // exception, unlike a header that is too short.
    badMagic[1] = 0;
    EXPECT_EQ(load(model, badMagic), 1);
    uint16_t version = 0;
    HIPTrainingData training;
    const std::vector<uint8_t> four = lumora::tools::buildModelContainer("PH", 4, 0, {{0, data}});
    // The optional version output reports the major read from the header, the same number
    // `deserializeHIPTrainingData` takes as its argument.
    EXPECT_EQ(readHIPModelContainer(four.data(), static_cast<uint32_t>(four.size()), training, &version), 0);
    EXPECT_EQ(version, 4);
}

TEST(WorldModelHIP, EveryLoadFailureHasItsMessage) {
    const std::string data = lumora::tools::serializeTrainingRecord(record({{feature(0)}}));
    // Places raw bytes in the blob, bypassing the encoder, so its length need not be a multiple of
    // the 50-byte record.
    auto withBlob = [](const std::string& positive) {
        ls::NimboWorldModelDataBlob blob = record({{}});
        blob.viewpointBins[0].positiveFeatures = positive;
        return blob;
    };
    // One more than the largest accepted side, 65535, which a later test loads.
    std::vector<HIPFeatureRecord> tooMany(65536, feature(0));
    ls::NimboWorldModelDataBlob nanScale = record({{feature(0)}});
    // The scale itself is not what the test is named for: multiplied into x, y and z it makes the
    // coordinates NaN, and the infinite scale below makes them infinite.
    nanScale.featureCoordinateScale = std::numeric_limits<double>::quiet_NaN();
    ls::NimboWorldModelDataBlob infiniteScale = record({{feature(0)}});
    infiniteScale.featureCoordinateScale = std::numeric_limits<double>::infinity();
    ls::NimboWorldModelDataBlob threeCorners = record({{feature(0)}});
    threeCorners.boundingBoxCorners.resize(3);
    ls::NimboWorldModelDataBlob binMismatch = record({{feature(0)}, {feature(0)}});
    binMismatch.flags = 0x100 | 127;
    // With two bins the valid neighbour indices are 0 and 1, so 2 is the first one out of range.
    binMismatch.viewpointBins[0].neighbours = {0, 2};
    ls::NimboWorldModelDataBlob countsPastSide = record({{feature(0), feature(1)}});
    // Each count fits the two features by itself, but together they claim 2 + 1 = 3. The sum has
    // to be checked, not just the single counts.
    countsPastSide.viewpointBins[0].positiveClass1Count = 2;
    countsPastSide.viewpointBins[0].positiveClass2Count = 1;
    ls::NimboWorldModelDataBlob negativeCount = record({{feature(0)}});
    negativeCount.viewpointBins[0].negativeClass2Count = -1;
    // Values a file can carry that no detection can use soundly.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Applies one change to a fresh valid model and returns the file bytes, so a refusal can be
    // put down to that change alone.
    const auto changed = [](const std::function<void(ls::NimboWorldModelDataBlob&)>& change) {
        ls::NimboWorldModelDataBlob blob = record({{feature(0)}});
        change(blob);
        return lumora::tools::buildHIPModelFile(blob);
    };
    ls::NimboThresholdData nanThreshold;
    nanThreshold.threshold4 = nan;
    ls::NimboVerificationTestsPerObjectEnvironment oneShade;
    oneShade.shadeTests.resize(1);
    std::vector<uint8_t> truncated = lumora::tools::buildHIPModelFile(record({{feature(0)}}));
    // Cutting the end off leaves the container header readable but the record incomplete. The
    // Thrift transport's own message then reaches the caller unchanged.
    truncated.resize(truncated.size() - 20);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // The expected text also tells which stage refuses: the container header, the entry lookup,
    // Thrift, the blob decoder or the checks on the decoded model. In the case of two type-0
    // entries the first is valid and the last empty; the failure shows that the last one counts,
    // with no falling back to the earlier one.
    const Case cases[] = {
        {"7 bytes", {0x41, 0x9E, 'P', 'H', 5, 0, 0}, "Corrupted header"},
        {"no type-0 entry", lumora::tools::buildModelContainer("PH", 5, 0, {{3, data}}), "HIP model has no data"},
        {"last type-0 entry empty", lumora::tools::buildModelContainer("PH", 5, 0, {{0, data}, {0, ""}}),
         "HIP model has no data"},
        {"truncated record", truncated, "No more data to read."},
        {"three corners", lumora::tools::buildHIPModelFile(threeCorners), "boundingBoxCorners does not have size 4"},
        {"49-byte blob", lumora::tools::buildHIPModelFile(withBlob(std::string(49, 'x'))),
         "Invalid size of feature blob"},
        {"51-byte blob", lumora::tools::buildHIPModelFile(withBlob(std::string(51, 'x'))),
         "Invalid size of feature blob"},
        {"65536 features", lumora::tools::buildHIPModelFile(record({tooMany})), "Training has too many HIPs"},
        {"NaN coordinate", lumora::tools::buildHIPModelFile(nanScale), "Invalid WorldModelHIP"},
        {"infinite coordinate", lumora::tools::buildHIPModelFile(infiniteScale), "Invalid WorldModelHIP"},
        {"index key 8192", lumora::tools::buildHIPModelFile(record({{feature(0, 8192)}})), "Invalid WorldModelHIP"},
        {"index key -1", lumora::tools::buildHIPModelFile(record({{feature(0, -1)}})), "Invalid WorldModelHIP"},
        {"background counts past the side", lumora::tools::buildHIPModelFile(countsPastSide), "Invalid WorldModelHIP"},
        {"negative background count", lumora::tools::buildHIPModelFile(negativeCount), "Invalid WorldModelHIP"},
        {"decreasing orientation", lumora::tools::buildHIPModelFile(record({{feature(5), feature(4)}})),
         "Unordered features no longer supported"},
        {"bin neighbour out of range", lumora::tools::buildHIPModelFile(binMismatch), "Bin neighbour out of range"},
        {"undefined flag bit", changed([](auto& b) { b.flags = 127 | 0x1000; }), "Invalid WorldModelHIP"},
        {"every flag bit", changed([](auto& b) { b.flags = 0x7FFFFFFF; }), "Invalid WorldModelHIP"},
        {"no geometry check", changed([](auto& b) { b.flags = 0x04 | 0x08 | 0x01 | 0x20; }), "Invalid WorldModelHIP"},
        {"NaN threshold", changed([&](auto& b) { b.thresholdData = {nanThreshold}; }), "Invalid WorldModelHIP"},
        {"infinite model scale", changed([](auto& b) { b.modelScale = HUGE_VAL; }), "Invalid WorldModelHIP"},
        {"NaN bin scale", changed([&](auto& b) { b.viewpointBins[0].scale = nan; }), "Invalid WorldModelHIP"},
        {"huge view direction", changed([](auto& b) { b.viewpointBins[0].viewDirectionX = 1e308; }),
         "Invalid WorldModelHIP"},
        {"NaN corner", changed([&](auto& b) { b.boundingBoxCorners[2].y = nan; }), "Invalid WorldModelHIP"},
        {"box without width", changed([](auto& b) { b.boundingBoxCorners[1].x = 0; }), "Invalid WorldModelHIP"},
        {"box upside down", changed([](auto& b) { b.boundingBoxCorners[3].y = -1; }), "Invalid WorldModelHIP"},
        {"NaN extra point", changed([&](auto& b) { b.extraPoints.resize(1, ls::Vector3{}), b.extraPoints[0].z = nan; }),
         "Invalid WorldModelHIP"},
        {"one shade test", changed([&](auto& b) { b.objectEnvironmentVerificationTests = {oneShade}; }),
         "Invalid WorldModelHIP"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(loadFailure(c.bytes), c.message) << c.name;

    // Version 6 is passed directly because through `load` a newer major already ends with result
    // code 2 and never gets to this exception.
    HIPTrainingData training;
    std::istringstream in(data);
    try {
        deserializeHIPTrainingData(in, training, 6);
        // Without this line the test would pass when nothing is thrown, as the checks sit in the
        // handler.
        ADD_FAILURE() << "expected a version failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid training data version number");
    }
}

// Model files found by fuzzing the tools, each refused at load with the
// loader's error; the declared list sizes without allocating for them.
TEST(WorldModelHIP, HostileModelFilesAreRefused) {
    struct Case {
        const char* file;
        const char* message;
        const char* why;
    } cases[] = {
        {"testdata/one-shade-test.model.gz", "Invalid WorldModelHIP",
         "an object environment with one shade test: verification would stop on an assertion"},
        {"testdata/bin-scale-overflow.model.gz", "Invalid WorldModelHIP",
         "bin scales NaN, view directions 1e308 and flags 0x7FFFFFFF"},
        {"testdata/flags4.model.gz", "Invalid WorldModelHIP",
         "flags 4: no check of a detection's geometry, detected in a frame without the picture"},
        {"testdata/invalid-field-type.model", "Invalid field type", "a field type byte the protocol does not define"},
        {"testdata/list-amplification.model.gz", "Too many records", "a list of 1 GB of records in 4 MB"},
        {"testdata/list-amplification-nested.model.gz", "Too many records", "nested lists of records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The file is read before the callback, so the buffer for its bytes is not among the
        // allocations made by the load under test.
        const std::vector<uint8_t> bytes = imageprocessing::testing::readTestData(c.file);
        imageprocessing::testing::expectRefusedWithoutLargeAllocation(
            [&] {
                WorldModelHIP model(nullptr);
                load(model, bytes);
            },
            c.message);
    }
}

TEST(WorldModelHIP, AcceptedEdgesOfTheChecks) {
    // The largest accepted side, 2^16 - 1 features. All have orientation 0, which also shows that
    // equal orientations count as ordered.
    std::vector<HIPFeatureRecord> most(65535, feature(0));
    WorldModelHIP big(nullptr);
    EXPECT_EQ(load(big, lumora::tools::buildHIPModelFile(record({most}))), 0);
    EXPECT_EQ(big.modelData().points.size(), 65535u);

    WorldModelHIP highKey(nullptr);
    EXPECT_EQ(load(highKey, lumora::tools::buildHIPModelFile(record({{feature(0, 8191)}}))), 0);

    // Keys are limited to 0 to 8191 in a database model only. With the flag off, -1 and 20000
    // load, although the failure test has -1 and 8192 refused.
    ls::NimboWorldModelDataBlob single = record({{feature(0, -1), feature(0, 20000)}});
    single.databaseModel = false;
    WorldModelHIP singleModel(nullptr);
    EXPECT_EQ(load(singleModel, lumora::tools::buildHIPModelFile(single)), 0);
    EXPECT_FALSE(singleModel.isDatabaseModel());

    // ten features, two of background type 1 and three of type 2
    ls::NimboWorldModelDataBlob typed = record({std::vector<HIPFeatureRecord>(10, feature(7))});
    // Background features are the last ones of a side, type 1 ahead of type 2. With 10 features
    // and counts 2 and 3, the first 10 - 2 - 3 = 5 have type 0, the next 2 type 1 and the final 3
    // type 2.
    typed.viewpointBins[0].positiveClass1Count = 2;
    typed.viewpointBins[0].positiveClass2Count = 3;
    WorldModelHIP typedModel(nullptr);
    ASSERT_EQ(load(typedModel, lumora::tools::buildHIPModelFile(typed)), 0);
    std::vector<int> types;
    for (const ModelFeaturePoint& p : typedModel.modelData().points)
        types.push_back(p.backgroundType);
    EXPECT_EQ(types, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 2, 2, 2}));

    // One geometry check is enough; no shade tests or two of them can be run.
    ls::NimboWorldModelDataBlob sparing = record({{feature(0)}});
    sparing.flags = 0x04 | 0x40;
    // Zero and two lie on either side of the refused count of one. The same blob is resized in
    // each round, so nothing else changes between them.
    for (size_t shades : {0u, 2u}) {
        sparing.objectEnvironmentVerificationTests.resize(1);
        sparing.objectEnvironmentVerificationTests[0].shadeTests.resize(shades);
        WorldModelHIP model(nullptr);
        EXPECT_EQ(load(model, lumora::tools::buildHIPModelFile(sparing)), 0) << shades;
    }

    // two type-0 entries: the second one is decoded
    const std::string one = lumora::tools::serializeTrainingRecord(record({{feature(0)}}));
    const std::string two = lumora::tools::serializeTrainingRecord(record({{feature(0), feature(9)}}));
    WorldModelHIP second(nullptr);
    EXPECT_EQ(load(second, lumora::tools::buildModelContainer("PH", 5, 0, {{0, one}, {0, two}})), 0);
    // The entries hold one and two features, so the size alone tells which was decoded.
    EXPECT_EQ(second.modelData().points.size(), 2u);
}

TEST(HIPModelData, BandWordsMirrorTheDescriptorsAndOnlyRunsInsideThemHaveAny) {
    HIPModelData data;
    // An empty model has a null `descriptorWords` pointer in common implementations, so a null run
    // could seem to lie at its start; it must still report that no words are stored.
    EXPECT_EQ(data.bandWordsOf(nullptr, 0).words, nullptr);
    data.descriptorWords.resize(6);
    for (size_t i = 0; i < 6; ++i)
        for (size_t k = 0; k < 5; ++k)
            data.descriptorWords[i].bands[k] = 10 * i + k;
    EXPECT_EQ(data.bandWordsOf(data.descriptorWords.data(), 6).words, nullptr); // not stored yet
    // Without copy tables each record is its own feature.
    data.storeBandWords();
    for (size_t i = 0; i < 6; ++i)
        for (size_t k = 0; k < 5; ++k)
            EXPECT_EQ(data.bandWords[k * 6 + i], 10 * i + k);
    const HIPFeature* first = data.descriptorWords.data();
    // The run covers records 2 to 5. Its words start 2 into band 0, but the stride stays 6, the
    // size of the whole table, because the next band of a feature is a full row further on.
    const HIPModelData::BandRun inside = data.bandWordsOf(first + 2, 4);
    EXPECT_EQ(inside.words, data.bandWords.data() + 2);
    EXPECT_EQ(inside.stride, 6u);
    EXPECT_EQ(inside.count, 4u);
    EXPECT_EQ(inside.first, 2u);
    // `bandRecords` takes a position in the whole table, so the run's `firstFeature`, here 2, is
    // added to the position within the run. Feature 3 has record 3 as its only one.
    EXPECT_EQ(*data.bandRecords(inside.firstFeature + 1).begin(), 3u);
    EXPECT_EQ(data.bandRecords(3).size(), 1u);
    // An empty run one past the last record is accepted and gets a non-null pointer, so null words
    // mean "not available" and not "nothing to match".
    const HIPModelData::BandRun empty = data.bandWordsOf(first + 6, 0);
    EXPECT_EQ(empty.words, data.bandWords.data() + 6);
    EXPECT_EQ(empty.count, 0u);
    // Starts inside the table, but 3 + 4 = 7 exceeds the 6 records, so the end has to be checked
    // as well as the start.
    EXPECT_EQ(data.bandWordsOf(first + 3, 4).words, nullptr); // runs past the end
    const HIPFeature elsewhere{};
    EXPECT_EQ(data.bandWordsOf(&elsewhere, 1).words, nullptr);

    // Copy tables group records 1 and 4; tables that do not fit the
    // descriptors are not used.
    data.shared = std::make_shared<HIPModelData::SharedData>();
    // The starts cut the records into the groups {0}, {1, 4}, {2}, {3} and {5}. The descriptors of
    // records 1 and 4 differ here, so the grouping comes from the tables and not from comparing
    // descriptors.
    data.shared->copyStart = {0, 1, 3, 4, 5, 6};
    data.shared->copyRecords = {0, 1, 4, 2, 3, 5};
    data.storeBandWords();
    EXPECT_EQ(data.bandFeatures, (std::vector<uint32_t>{0, 1, 2, 3, 5}));
    // There are 5 features now, so band 4 starts at 5 * 4 = 20 and the fifth feature is at 24.
    // Record 5 holds 10 * 5 + 4 = 54 there.
    EXPECT_EQ(data.bandWords[5 * 4 + 4], 10 * 5 + 4u);                    // band 4 of the fifth feature, record 5
    const HIPModelData::BandRun grouped = data.bandWordsOf(first + 1, 4); // records 1 to 4
    // Four records give three features, as record 4 is a copy of record 1 and is counted with it.
    EXPECT_EQ(grouped.count, 3u);
    const ContiguousRange<const uint32_t> copies = data.bandRecords(grouped.firstFeature);
    EXPECT_EQ(std::vector<uint32_t>(copies.begin(), copies.end()), (std::vector<uint32_t>{1, 4}));
    // The first pair names record 9 where only 0 to 5 exist. The second has first records 2 and
    // then 1, and in the third the middle group runs from 1 to 1.
    for (const auto& [start, records] : {std::pair<std::vector<uint32_t>, std::vector<uint32_t>>{{0, 1, 3}, {0, 1, 9}},
                                         {{0, 1, 2}, {2, 1}},       // first records out of order
                                         {{0, 1, 1, 2}, {0, 1}}}) { // an empty group
        data.shared->copyStart = start;
        data.shared->copyRecords = records;
        data.storeBandWords();
        // Falls back to one feature per record. The empty `bandCopyStart` also shows that storing
        // again clears the grouping left by the earlier call.
        EXPECT_EQ(data.bandFeatures.size(), 6u);
        EXPECT_TRUE(data.bandCopyStart.empty());
    }
}

} // namespace
} // namespace orvanta::vision::tracking
