#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/fuzz/fuzztargets.h"
#include "tools/modelbuilder/modelfile.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/matching/histworldmodel.h"
#include "vision/visualtracking/matching/modelcontainer.h"
#include "vision/visualtracking/matching/modeldataconversion.h"
#include "vision/visualtracking/matching/records/worldmodeldatablob.h"
#include "vision/visualtracking/testsupport/modeldetection.h"

namespace lumora::fuzz {

namespace vt = orvanta::vision::tracking;

namespace {

// Runs a step that may refuse its input; only running out of memory is a
// finding.
template <typename Step> void refusable(Step step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
}

// The demo picture at 1.2 times its size in the middle of a 640 x 480 frame:
// a model trained from it is detected there, so mutated models reach
// verification.
std::vector<uint8_t> demoFrame() {
    const lumora::tools::GreyPicture picture = lumora::tools::loadGreyPicture(LUMORA_DEMO_PICTURE);
    using lumora::tools::PlaneHomography;
    const PlaneHomography view = PlaneHomography::translation(-0.5 * picture.width, -0.5 * picture.height)
                                     .then(PlaneHomography::scaling(1.2))
                                     .then(PlaneHomography::translation(320.0, 240.0));
    return lumora::tools::renderView(picture, view, 640, 480).pixels;
}

const vt::Camera kCamera{600.0, 600.0, 319.5, 239.5};

} // namespace

int fuzzModelContainer(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    vt::ModelContainer container;
    container.parse(data, static_cast<uint32_t>(size));
    if (!container.header.valid)
        return 0;
    // Every entry lies inside the file: trainingData copies them from it.
    for (size_t i = 0; i < container.entries.size(); ++i)
        if (uint64_t(container.headerSize()) + container.entries[i].offset + container.entrySize(i) > size)
            throw std::logic_error("an entry reaches past the end of the file");
    vt::trainingData(container, data);
    return 0;
}

int fuzzModelRecord(const uint8_t* data, size_t size) {
    refusable([&] {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        lumora_serialization::NimboWorldModelDataBlob blob;
        lumora_serialization::readWorldModelDataBlob(in, blob);
    });
    return 0;
}

int fuzzFeatureRecords(const uint8_t* data, size_t size) {
    // The first byte picks the position scale and how the records are split
    // between a bin's two sides; the rest are 50-byte feature records.
    if (size < 1)
        return 0;
    const float scales[4] = {0.125f, 1.0f, 1e30f, -0.5f};
    const float scale = scales[data[0] & 3];
    const size_t records = (size - 1) / 50;
    const size_t positive = records == 0 ? 0 : (data[0] >> 2) % (records + 1);
    const std::string blob(reinterpret_cast<const char*>(data + 1), records * 50);
    refusable([&] {
        vt::HIPTrainingData training;
        training.commonData.databaseModel = (data[0] & 0x80) != 0;
        training.bins.resize(1);
        vt::decodeFeatureBlob(blob.substr(0, positive * 50), scale, training.bins[0].positive);
        vt::decodeFeatureBlob(blob.substr(positive * 50), scale, training.bins[0].negative);
        vt::WorldModelHIP model(nullptr);
        model.initializeFromTrainingData(training);
        model.getTrackableModel();
    });
    return 0;
}

int fuzzModelConversion(const uint8_t* data, size_t size) {
    // The bytes are a training record; the container around it is sound.
    lumora::tools::ModelContainerEntryData entry;
    entry.data.assign(reinterpret_cast<const char*>(data), size);
    const std::vector<uint8_t> file = lumora::tools::buildModelContainer("PH", 5, 0, {entry});
    refusable([&] {
        vt::WorldModelHIP model(nullptr);
        if (model.load(file.data(), static_cast<uint32_t>(file.size())) == vt::kHIPModelLoaded)
            model.getTrackableModel();
    });
    return 0;
}

int fuzzModelDetection(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    static const std::vector<uint8_t> frameBytes = demoFrame();
    auto model = std::make_shared<vt::WorldModelHIP>(nullptr);
    bool loaded = false;
    refusable([&] { loaded = model->load(data, static_cast<uint32_t>(size)) == vt::kHIPModelLoaded; });
    if (!loaded)
        return 0;
    refusable([&] {
        vt::VisualTrackingModelDatabase database;
        database.add(model, false);
        vt::VisualTrackingModelDetector detector(nullptr);
        const vt::Frame frame{640, 480, 640, frameBytes.data(), nullptr, 0};
        vt::testsupport::detectAll(detector, database, frame, kCamera);
    });
    return 0;
}

namespace {

// A histogram model of the file's kind ("OS" OSID, anything else HOG, which
// the loader then refuses unless it is "HO"); null unless it loads.
std::shared_ptr<vt::HistWorldModel> loadHistModel(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX)
        return nullptr;
    const int featureType = size >= 2 && data[0] == 'O' && data[1] == 'S' ? vt::kFeatureTypeOSID : vt::kFeatureTypeHOG;
    auto model = std::make_shared<vt::HistWorldModel>(nullptr, featureType);
    bool loaded = false;
    refusable([&] { loaded = model->load(data, static_cast<uint32_t>(size)) == vt::kHistModelLoaded; });
    return loaded ? model : nullptr;
}

} // namespace

int fuzzHistModel(const uint8_t* data, size_t size) {
    const auto model = loadHistModel(data, size);
    if (!model)
        return 0;
    refusable([&] {
        // The tracking side and the histogram database's record of it.
        (void)model->getTrackableModel();
        vt::IndexedHistModel record(nullptr);
        vt::assignModelData(record, *model);
        (void)vt::rebuildWorldModel(record)->getTrackableModel();
    });
    return 0;
}

int fuzzHistModelDetection(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> frameBytes = demoFrame();
    const auto model = loadHistModel(data, size);
    if (!model)
        return 0;
    refusable([&] {
        vt::VisualTrackingModelDatabase database;
        database.add(model, false);
        vt::VisualTrackingModelDetector detector(nullptr);
        const vt::Frame frame{640, 480, 640, frameBytes.data(), nullptr, 0};
        vt::testsupport::detectAll(detector, database, frame, kCamera);
    });
    return 0;
}

} // namespace lumora::fuzz
