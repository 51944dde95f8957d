// Histogram world models: reading "OS" and "HO" files, their feature order
// and classes, refusal of training that cannot be held, the database record
// and the model rebuilt from it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <limits>
#include <stdexcept>

#include "tools/modelbuilder/modelfile.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/histworldmodel.h"

namespace orvanta::vision::tracking {
namespace {

namespace ls = lumora_serialization;
using lumora::tools::HistogramFeatureRecord;

// The tag goes into the 128 descriptor bytes and also into the y position, so a test can tell from
// either one which feature it holds and can see whether a descriptor and its point were moved
// together. For example, feature(40, 0.0f) has descriptor bytes of 40 and y = 40.0.
HistogramFeatureRecord feature(uint8_t tag, float orientation, float x = 0.0f) {
    HistogramFeatureRecord r;
    std::memset(r.descriptor.data, tag, 128);
    r.position[0] = x;
    r.position[1] = float(tag);
    r.orientation = orientation;
    return r;
}

// Input for one sign of a viewpoint bin. The class counts refer to the end of the list: the last
// class2 features are class 2, the class1 features before them are class 1, and the remainder is
// class 0.
struct SideSpec {
    std::vector<HistogramFeatureRecord> features;
    int16_t class1 = 0, class2 = 0;
};

// Builds a training record with one viewpoint bin per pair, the positive side first and the
// negative side second. Tests pass it on as it is or change single fields of it before it is
// written to a file image.
ls::NimboWorldModelDataBlob record(const std::vector<std::pair<SideSpec, SideSpec>>& bins) {
    ls::NimboWorldModelDataBlob r;
    for (int c = 0; c < 4; ++c) {
        ls::Vector3 v;
        // The corners run round a 100 x 50 box: (0, 0), (100, 0), (100, 50), (0, 50). Corners 2
        // and 3 differ in x alone, which the geometry check further down relies on to tell them
        // apart.
        v.x = c == 1 || c == 2 ? 100 : 0;
        v.y = c >= 2 ? 50 : 0;
        v.z = 0;
        r.boundingBoxCorners.push_back(v);
    }
    r.modelScale = 1.0;
    for (size_t b = 0; b < bins.size(); ++b) {
        ls::NimboViewpointBinTrainingBlob bin;
        // Successive bins get different finite scales: 0, 1/3, 2/3.
        bin.scale = double(b) / 3.0;
        bin.positiveFeatures = lumora::tools::encodeHistogramFeatureBlob(bins[b].first.features);
        bin.negativeFeatures = lumora::tools::encodeHistogramFeatureBlob(bins[b].second.features);
        bin.positiveClass1Count = bins[b].first.class1;
        bin.positiveClass2Count = bins[b].first.class2;
        bin.negativeClass1Count = bins[b].second.class1;
        bin.negativeClass2Count = bins[b].second.class2;
        r.viewpointBins.push_back(bin);
    }
    return r;
}

// A refusal reaches the caller either as a return code or as an exception, depending on what is
// wrong, so each test has to expect the right one.
int load(HistWorldModel& model, const std::vector<uint8_t>& bytes) {
    return model.load(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(HistWorldModel, FileKindsAndVersions) {
    const ls::NimboWorldModelDataBlob r = record({{SideSpec{{feature(1, 0.1f)}}, SideSpec{{feature(2, 0.2f)}}}});
    HistWorldModel model(nullptr, kFeatureTypeHOG);
    // A well-formed record is not enough: the type letters must name a histogram model. The same
    // record loads further down under "HO".
    EXPECT_EQ(load(model, lumora::tools::buildHistModelFile(r, "PH")), kHistModelInvalid);
    // A version above 5 gets its own result code, so a caller can tell a file that is too new from
    // a damaged one.
    EXPECT_EQ(load(model, lumora::tools::buildHistModelFile(r, "OS", 6)), kHistModelNewVersion);
    std::vector<uint8_t> bad = lumora::tools::buildHistModelFile(r, "HO");
    bad[0] = 0x42;
    EXPECT_EQ(load(model, bad), kHistModelInvalid);
    EXPECT_EQ(load(model, std::vector<uint8_t>(5, 0x41)), kHistModelInvalid);
    EXPECT_EQ(model.modelData().points.size(), 0u); // failures keep the data

    // Major version 2: one implicit entry right after the 8-byte header.
    const std::vector<uint8_t> v5 = lumora::tools::buildHistModelFile(r, "HO", 5);
    // In the version 5 file the record starts after 12 + 6 = 18 bytes. Starting the copy 8 bytes
    // earlier, at byte 10, leaves exactly the room that the 8-byte header below overwrites, so the
    // record follows it directly.
    std::vector<uint8_t> v2(v5.begin() + 12 + 6 - 8, v5.end());
    const uint8_t header[8] = {0x41, 0x9E, 'H', 'O', 2, 0, 0, 0};
    std::copy(header, header + 8, v2.begin());
    ASSERT_EQ(load(model, v2), kHistModelLoaded);
    // One positive and one negative feature make two points.
    EXPECT_EQ(model.modelData().points.size(), 2u);
}

TEST(HistWorldModel, MissingOrEmptyDataThrows) {
    HistWorldModel model(nullptr, kFeatureTypeOSID);
    const std::vector<uint8_t> empty = lumora::tools::buildModelContainer("OS", 5, 0, {{0, ""}});
    // The inner handler checks the text and rethrows, because EXPECT_THROW sees only an exception
    // that leaves the block. Without the rethrow the type check would fail even when the message
    // is right.
    EXPECT_THROW(
        {
            try {
                load(model, empty);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Model has no data");
                throw;
            }
        },
        std::runtime_error);
    // An entry numbered 7 is not taken for training data, which the other containers here store
    // under 0, so the model again counts as having none.
    EXPECT_THROW(load(model, lumora::tools::buildModelContainer("OS", 5, 0, {{7, "xyz"}})), std::runtime_error);
    // With two training entries the last one counts.
    const std::string first = lumora::tools::serializeTrainingRecord(record({{SideSpec{{feature(1, 0)}}, SideSpec{}}}));
    const std::string second = lumora::tools::serializeTrainingRecord(
        record({{SideSpec{{feature(1, 0), feature(2, 1)}}, SideSpec{{feature(3, 0)}}}}));
    // The entries hold one and three features. A result of 3 shows that the second replaced the
    // first; merging them would give 4, and keeping the first would give 1.
    ASSERT_EQ(load(model, lumora::tools::buildModelContainer("OS", 5, 0, {{0, first}, {0, second}})), kHistModelLoaded);
    EXPECT_EQ(model.modelData().points.size(), 3u);
}

// Bytes are cut into whole records and a remainder is dropped without an error. Two records fit
// into 300 bytes with some left over, while 143 bytes are too few for even one.
TEST(HistWorldModel, PartialRecordsAreIgnored) {
    HistTrainingSide side;
    unpackHistogramFeatures(side, std::string(300, '\x01'));
    EXPECT_EQ(side.points.size(), 2u);
    // The side still holds two points from the call before, so a size of 0 also proves that
    // unpacking replaces the old contents instead of appending to them.
    unpackHistogramFeatures(side, std::string(143, '\x01'));
    EXPECT_EQ(side.points.size(), 0u);
}

// Checks the global feature order of a loaded model with two bins, and that the index ranges,
// class labels and trackable model agree with that order.
TEST(HistWorldModel, PositiveSidesFirstAndClassesFromTheEnd) {
    SideSpec ten;
    // Orientations rise from -3.0 to 1.5 in steps of 0.5, so this side is already sorted and
    // loading keeps its order.
    for (int i = 0; i < 10; ++i)
        ten.features.push_back(feature(uint8_t(10 + i), -3.0f + 0.5f * i));
    ten.class1 = 3;
    ten.class2 = 2;
    const ls::NimboWorldModelDataBlob r =
        record({{ten, SideSpec{{feature(40, 0.0f)}}}, {SideSpec{{feature(50, 0.0f), feature(51, 1.0f)}}, SideSpec{}}});
    HistWorldModel model(nullptr, kFeatureTypeOSID);
    ASSERT_EQ(load(model, lumora::tools::buildHistModelFile(r, "OS")), kHistModelLoaded);
    const HistModelData& data = model.modelData();
    ASSERT_EQ(data.points.size(), 13u);
    ASSERT_EQ(data.descriptors.size(), 13u);
    // Positive sides of both bins come before the negative ones: ten tags from bin 0, two from bin
    // 1, then tag 40 from the negative side of bin 0.
    const int expectedTags[13] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 50, 51, 40};
    // With 10 features, class1 = 3 and class2 = 2, indices 0 to 4 stay class 0, 5 to 7 become
    // class 1, and 8 and 9 become class 2. The other sides have zero counts.
    const int expectedClass[13] = {0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 0, 0, 0};
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(data.descriptors[i].data[0], expectedTags[i]) << i;
        EXPECT_EQ(data.points[i].position[1], float(expectedTags[i])) << i;
        EXPECT_EQ(data.points[i].backgroundType, expectedClass[i]) << i;
    }
    // Index 11 is the second positive feature of bin 1, since bin 0 fills indices 0 to 9.
    EXPECT_EQ(data.points[11].viewpointBin, 1);
    // The 10 + 2 positive features come first, so negative features start at index 12. The dark
    // feature count below is the same 12.
    EXPECT_EQ(data.bins[0].negative.firstFeatureIndex, 12u);
    EXPECT_EQ(data.bins[1].negative.numFeatures, 0u);
    EXPECT_EQ(darkFeatureCount(data.bins), 12u);

    // The model is handed out through a base type, so the cast checks that it really is the
    // histogram form. The ASSERT keeps a null pointer from being used below.
    const auto trackable = std::dynamic_pointer_cast<const HistTrackableModel>(model.getTrackableModel());
    ASSERT_TRUE(trackable);
    EXPECT_EQ(trackable->featureType(), kFeatureTypeOSID);
    const ModelGeometry& g = trackable->getModelGeometry();
    EXPECT_EQ(g.points[1][0], 100.0); // corner 1
    EXPECT_EQ(g.points[2][1], 50.0);  // corner 3, never corner 2
    // x is what separates the two candidates: corner 3 is (0, 50), while corner 2 would be (100,
    // 50).
    EXPECT_EQ(g.points[2][0], 0.0);
    EXPECT_EQ(trackable->signedBin(0, true).points.size(), 10u);
    EXPECT_EQ(trackable->signedBin(0, true).orientationIndex.size(), 25u);
    // The negative side of bin 1 was given no features and still has to be there as an empty side.
    EXPECT_EQ(trackable->signedBin(1, false).descriptors.size(), 0u);
}

// Classes follow from the position in the stored list, before sorting. Tag 3 is last and gets
// class 2, then moves to the middle because its orientation 0.5 lies between -1.0 and 2.0.
// Labelling after the sort would wrongly give class 2 to tag 1.
TEST(HistWorldModel, UnsortedSidesAreSortedWithTheirDescriptorsAndClasses) {
    SideSpec side{{feature(1, 2.0f), feature(2, -1.0f), feature(3, 0.5f)}, 0, 1}; // the last (tag 3) is class 2
    HistWorldModel model(nullptr, kFeatureTypeHOG);
    ASSERT_EQ(load(model, lumora::tools::buildHistModelFile(record({{side, SideSpec{}}}), "HO")), kHistModelLoaded);
    const HistModelData& data = model.modelData();
    const int tags[3] = {2, 3, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(data.descriptors[i].data[0], tags[i]);
        EXPECT_EQ(data.points[i].position[1], float(tags[i]));
        EXPECT_EQ(data.points[i].backgroundType, tags[i] == 3 ? 2 : 0);
    }
}

// These sides do not throw: load returns the invalid code. The limit on the number of features is
// tested from both sides.
TEST(HistWorldModel, TrainingThatCannotBeHeldIsInvalid) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<SideSpec> bad = {SideSpec{{feature(1, 0.0f)}, -1, 0},           // negative class count
                                       SideSpec{{feature(1, 0.0f)}, 1, 1},            // classes beyond the side
                                       SideSpec{{feature(1, nan)}, 0, 0},             // orientation not a number
                                       SideSpec{{feature(1, 0.0f, INFINITY)}, 0, 0}}; // position not finite
    for (const SideSpec& side : bad) {
        HistWorldModel model(nullptr, kFeatureTypeHOG);
        // The bad side is placed on the negative half with an empty positive half, so the checks
        // must cover both signs and not stop at the positive features.
        EXPECT_EQ(load(model, lumora::tools::buildHistModelFile(record({{SideSpec{}, side}}), "HO")),
                  kHistModelInvalid);
    }
    // More features than 16-bit references can name.
    SideSpec huge;
    huge.features.assign(65536, feature(1, 0.0f));
    HistWorldModel model(nullptr, kFeatureTypeHOG);
    EXPECT_EQ(load(model, lumora::tools::buildHistModelFile(record({{huge, SideSpec{}}}), "HO")), kHistModelInvalid);
    // One feature fewer gives 65,535, the largest count accepted, so the refusal above is exactly
    // at the boundary.
    huge.features.pop_back();
    EXPECT_EQ(load(model, lumora::tools::buildHistModelFile(record({{huge, SideSpec{}}}), "HO")), kHistModelLoaded);
}

// Collects error messages while it is in scope. The logger is given a pointer to this object, so
// the destructor must remove it before the memory goes away. Messages are joined without a
// separator, so comparing the whole string also detects a second, unexpected message.
class LoadErrors : public LoggerEventCallback {
public:
    LoadErrors() { visualTrackingLogger.addEventCallback(this, LOG_ERROR); }
    ~LoadErrors() override { visualTrackingLogger.removeEventCallback(this); }
    void onLogEvent(int, int, const std::string&, const std::string& message) override { messages += message; }
    std::string messages;
};

// Hostile "OS" and "HO" files, each refused with what is wrong with it: the
// limits the HIP loader keeps (record counts, non-finite values, flags) and
// the bounded verification image.
TEST(HistWorldModel, HostileFilesAreRefusedWithTheirReason) {
    // constexpr matters here: lambdas with an empty capture list below can read the value as a
    // constant. A plain const float would have to be captured.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    using Edit = std::function<void(ls::NimboWorldModelDataBlob&)>;
    // Replaces the positive features of bin 0 and leaves its class counts alone. They are 0 in the
    // base record, so a refusal comes from the features and not from the counts.
    auto withFeatures = [](ls::NimboWorldModelDataBlob& r, std::vector<HistogramFeatureRecord> features) {
        r.viewpointBins[0].positiveFeatures = lumora::tools::encodeHistogramFeatureBlob(features);
    };
    // Returns an edit that runs later, so the sizes are captured by value. The image gets exactly
    // width x height bytes, which keeps a length mismatch from being the reason for a refusal; the
    // region can be chosen independently of the image.
    auto verification = [](int width, int height, int regionWidth, int regionHeight) {
        return [=](ls::NimboWorldModelDataBlob& r) {
            r.verificationImageData.image.assign(size_t(width) * size_t(height), '\x80');
            r.verificationImageData.width = int16_t(width);
            r.verificationImageData.height = int16_t(height);
            r.verificationImageData.regionWidth = int16_t(regionWidth);
            r.verificationImageData.regionHeight = int16_t(regionHeight);
            r.verificationImageData.margin = 4;
        };
    };
    // A case with thrown = false must return the invalid code and log the prefix plus exactly this
    // message. With thrown = true, load must throw and the message need only occur within the
    // exception's text.
    struct Case {
        const char* name;
        Edit edit;
        const char* message; // logged with "Invalid histogram model: ", or thrown
        bool thrown = false;
    };
    // Each edit spoils one thing in an otherwise loadable record, so the message can be tied to
    // that cause. When adding a case, keep the remaining fields valid, or another check may answer
    // first.
    const std::vector<Case> cases = {
        {"unknown flag", [](auto& r) { r.flags = 127 | 0x1000; }, "flags the engine does not define"},
        {"no geometry check", [](auto& r) { r.flags = 0x21; }, "no check of a detection's geometry"},
        {"model scale NaN", [](auto& r) { r.modelScale = nan; }, "model scale or alignment mark not finite"},
        {"box corner infinite", [](auto& r) { r.boundingBoxCorners[2].y = INFINITY; }, "bounding box not finite"},
        {"box without width", [](auto& r) { r.boundingBoxCorners[1].x = 0; }, "bounding box without width or height"},
        {"bin scale NaN", [](auto& r) { r.viewpointBins[0].scale = nan; }, "viewpoint bin not finite"},
        {"threshold infinite",
         [](auto& r) {
             r.thresholdData.resize(1);
             r.thresholdData[0].threshold4 = -INFINITY;
         },
         "detection threshold not finite"},
        {"single shade test",
         [](auto& r) {
             r.objectEnvironmentVerificationTests.resize(1);
             r.objectEnvironmentVerificationTests[0].shadeTests.resize(1);
         },
         "a single shade test"},
        {"negative class count", [](auto& r) { r.viewpointBins[0].positiveClass1Count = -3; },
         "class counts outside their side"},
        {"class counts beyond the side", [](auto& r) { r.viewpointBins[0].positiveClass2Count = 3; },
         "class counts outside their side"},
        {"orientation NaN",
         [&](auto& r) {
             // The bad value sits in the second feature, so a check that looked only at the first
             // would miss it.
             withFeatures(r, {feature(1, 0.1f), feature(2, nan)});
         },
         "feature position or orientation not finite"},
        {"position infinite", [&](auto& r) { withFeatures(r, {feature(1, 0.1f, -INFINITY)}); },
         "feature position or orientation not finite"},
        {"orientation 3.5e13",
         [&](auto& r) {
             // Finite but far outside one turn, so the test for finite values lets it pass and the
             // range check has to catch it.
             withFeatures(r, {feature(1, 0.1f), feature(2, 3.5e13f)});
         },
         "feature orientation outside -pi to pi"},
        {"orientation -4",
         [&](auto& r) {
             // Just below -pi, about -3.14, which tests the lower end of the range.
             withFeatures(r, {feature(1, -4.0f), feature(2, 0.2f)});
         },
         "feature orientation outside -pi to pi"},
        {"65,536 features",
         [&](auto& r) { withFeatures(r, std::vector<HistogramFeatureRecord>(65536, feature(1, 0.0f))); },
         "more features than a model holds"},
        {"verification region 32767 x 32767", verification(60, 40, 32767, 32767), "verification region too large"},
        {"verification image 2000 x 1000", verification(2000, 1000, 1000, 500), "Verification image is too large",
         true},
        {"too many records",
         [](auto& r) {
             ls::Vector3 point;
             r.extraPoints.assign(70000, point);
         },
         "Too many records", true},
    };
    for (const char* type : {"OS", "HO"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.name);
            // A fresh record for every case, since the edits change it in place. Its positive side
            // has two features, which is why a class 2 count of 3 is beyond the side.
            ls::NimboWorldModelDataBlob r =
                record({{SideSpec{{feature(1, 0.1f), feature(2, 0.2f)}, 0, 0}, SideSpec{}}});
            c.edit(r);
            HistWorldModel model(nullptr, type[0] == 'O' ? kFeatureTypeOSID : kFeatureTypeHOG);
            // Created anew inside the loop, so messages from an earlier case cannot leak into this
            // comparison.
            LoadErrors log;
            try {
                EXPECT_EQ(load(model, lumora::tools::buildHistModelFile(r, type)), kHistModelInvalid);
                // Reached only when load returned, so it fails for a case that should have thrown.
                // The handler below makes the opposite check.
                EXPECT_FALSE(c.thrown);
                EXPECT_EQ(log.messages, std::string("Invalid histogram model: ") + c.message);
            } catch (const std::exception& e) {
                EXPECT_TRUE(c.thrown) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            EXPECT_TRUE(model.modelData().points.empty()); // the model keeps its (empty) data
        }
        // The same record unchanged loads, with a verification image at the limit.
        ls::NimboWorldModelDataBlob r = record({{SideSpec{{feature(1, 0.1f), feature(2, 0.2f)}, 0, 0}, SideSpec{}}});
        // The helper returns an edit, which is applied at once. 1024 x 1024 is 1,048,576 bytes and
        // loads, while the 2000 x 1000 image above, with 2,000,000, is refused.
        verification(1024, 1024, 1024, 1024)(r);
        HistWorldModel model(nullptr, type[0] == 'O' ? kFeatureTypeOSID : kFeatureTypeHOG);
        EXPECT_EQ(load(model, lumora::tools::buildHistModelFile(r, type)), kHistModelLoaded) << type;
    }
}

// The feature type is checked by the constructor, before any file is read, and a wrong one is a
// logic_error and not a load result.
TEST(HistWorldModel, OnlyHistogramFeatureTypes) {
    for (int type : {0, 1, 4})
        EXPECT_THROW(HistWorldModel(nullptr, type), std::logic_error) << type;
    EXPECT_NO_THROW(HistWorldModel(nullptr, kFeatureTypeOSID));
}

// Takes a model through the record and back: assignModelData sets the block sizes, the descriptors
// are put in block by block, and rebuildWorldModel joins them. Block 1 holds the dark (positive)
// features and block 0 the bright ones.
TEST(IndexedHistModel, RebuildGathersDarkThenBrightDescriptors) {
    auto data = std::make_shared<HistModelData>();
    data->bins.resize(1);
    // The two sides split the 100 features into indices 0 to 39 and 40 to 99, without a gap or
    // overlap.
    data->bins[0].positive = SignedBinSide{0, 40, 0, 0};
    data->bins[0].negative = SignedBinSide{40, 60, 0, 0};
    data->points.resize(100);
    data->descriptors.resize(100);
    const HistWorldModel model(data, nullptr, kFeatureTypeHOG);
    IndexedHistModel record(nullptr);
    EXPECT_EQ(record.featureCount(1), 0u);
    EXPECT_EQ(record.featureCount(0), 0u);
    assignModelData(record, model);
    EXPECT_EQ(record.featureCount(1), 40u);
    EXPECT_EQ(record.featureCount(0), 60u);
    std::vector<HistogramFeature> darkBlock(40), brightBlock(60);
    for (int i = 0; i < 40; ++i)
        darkBlock[i].data[0] = uint8_t(i);
    // Bright tags run from 100 to 159, apart from the dark tags 0 to 39 and still within a byte,
    // so a swapped block would show.
    for (int i = 0; i < 60; ++i)
        brightBlock[i].data[0] = uint8_t(100 + i);
    // This must follow assignModelData. The call takes a pointer without a length, so the arrays
    // are sized to the 40 and 60 that featureCount reported.
    record.setBlockFeatures(1, darkBlock.data());
    record.setBlockFeatures(0, brightBlock.data());
    const std::shared_ptr<HistWorldModel> rebuilt = rebuildWorldModel(record);
    ASSERT_EQ(rebuilt->modelData().descriptors.size(), 100u);
    // Index 39 must hold 39 and index 40 must hold 100, the point where the dark block ends and
    // the bright one begins.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(rebuilt->modelData().descriptors[i].data[0], i < 40 ? i : 100 + (i - 40));
    EXPECT_EQ(rebuilt->featureType(), kFeatureTypeHOG);
}

// A model that was never loaded has no bins. Storing and rebuilding it must still give a usable
// model object, with no descriptors.
TEST(IndexedHistModel, ModelWithoutBinsRebuildsEmpty) {
    const HistWorldModel model(nullptr, kFeatureTypeOSID);
    IndexedHistModel record(nullptr);
    assignModelData(record, model);
    EXPECT_EQ(record.featureCount(1), 0u);
    EXPECT_EQ(record.featureCount(0), 0u);
    EXPECT_TRUE(rebuildWorldModel(record)->modelData().descriptors.empty());
}

} // namespace
} // namespace orvanta::vision::tracking
