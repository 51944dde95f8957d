// The factory as one table: every overlay type over a prepared data folder gives its kind, or its error class with
// its message and the link id; movable links come back wrapped; members that are not regular files are refused.

#include "core/augmentations/augmentationfactory.h"

#include "core/augmentations/augmentationapplication.h"
#include "core/augmentations/augmentationaudio.h"
#include "core/augmentations/augmentationmodellgf.h"
#include "core/augmentations/augmentationmovable.h"
#include "core/augmentations/augmentationtag.h"
#include "core/augmentations/augmentationvideoanimation.h"
#include "core/augmentations/augmentationweb.h"
#include "core/augmentations/event/augmentationerrors.h"
#include "core/augmentations/javascripthelper/augmentationjavascriptjsc.h"
#include "core/augmentations/media/audioplayer.h"
#include "core/graphics/testsupport/scenewriter.h"
#include "platform/audio/audiodevice.h"
#include "tools/detect/pngwrite.h"
#include "vision/graphics/render/rendertestsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <typeinfo>

namespace orvanta::augmentations {
namespace {

namespace fs = std::filesystem;

// The name is joined to the folder as it stands, without a check that the file exists. A wrong
// name therefore shows up only when a case copies the file, where copy_file throws.
std::string factoryFixture(const std::string& name) { return std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/" + name; }

// Plays the part of one link's metadata. The fields are public so that a case can change what it
// needs before loading. The defaults matter: Loader expects "ov" and "link-7", the folder members
// are named after "ov", and the error checks compare the id with "link-7".
class FakeProvider : public AugmentationMetaDataProvider {
public:
    // Builds on configureMovable and adds one call to action. That difference is what lets the
    // movable test tell which of the two augmentations went through which method.
    void configure(Augmentation& a) const override {
        configureMovable(a);
        a.addCallToAction(action, CTATriggerOnSelect);
    }
    // Sets the link's id, layer and position, but adds no call to action. Three corners of a
    // square of side 2 are given; the table test later expects four anchor points back.
    void configureMovable(Augmentation& a) const override {
        a.setId(linkId);
        a.setLayer(3);
        a.setAnchorPoints({{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}});
    }
    int getOverlayType() const override { return type; }
    bool isMovable() const override { return movable; }
    // Returns a reference to the field, so the result is good only while the provider lives.
    const std::string& getLinkId() const override { return linkId; }
    const std::string& getOverlayId() const override { return overlayId; }
    std::string getDataUrl() const override { return dataUrl; }
    std::string getStreamingUrl() const override { return streamingUrl; }
    bool isLooping() const override { return false; }
    // A plain pointer that the provider does not own. Its null default is what the row for a
    // script without an asset factory relies on.
    AssetFactory* getAssetFactory() const override { return assetFactory; }

    int type = 0;
    bool movable = false;
    std::string linkId = "link-7";
    std::string overlayId = "ov";
    std::string dataUrl;
    std::string streamingUrl;
    AssetFactory* assetFactory = nullptr;
    CallToActionPtr action = std::make_shared<CTA::ActionStartLink>("other");
};

// A nimbo without named assets.
class NoAssets : public AssetFactory {
public:
    AssetPtr getAsset(const std::string&) override { return nullptr; }
};
// Lives at namespace scope so that the table's lambdas can take its address without capturing
// anything, and so that it outlives the augmentations made with it.
NoAssets noAssets;

// The least an Application can be: ready at once, never finished and never hit. The tests care
// only about its address, which Loader compares when the application comes back.
class NullApplication : public Application {
public:
    void anchorPointsChanged(const std::vector<Vector3f>&) override {}
    bool isReady() override { return true; }
    bool hasFinished() override { return false; }
    void onPlay() override {}
    void onRewind() override {}
    void onPause() override {}
    void onStart() override {}
    void onReset() override {}
    void onUpdate(double) override {}
    void initGL() override {}
    void onDraw(const float*, const float*, double) override {}
    void onDrawOffscreen(const float*, const float*, double) override {}
    void releaseGL() override {}
    bool intersect(const TouchEvent*, double*) override { return false; }
    void onTouch(const TouchEvent*, double) override {}
};

// The counterpart for inside-out content. Loader makes it with new and keeps no pointer to it, so
// it is not counted among the releases.
class NullContent : public InsideOutContent {
public:
    void anchorPointsChanged(const std::vector<Vector3d>&) override {}
    bool isReady() override { return true; }
    void onPlay() override {}
    void onRewind() override {}
    void onPause() override {}
    void onStart() override {}
    void onReset() override {}
    void onUpdate(double) override {}
    void initGL() override {}
    void onDraw(const SE3d&, const Matrix4d&, double) override {}
    void onDrawOffscreen(const SE3d&, const Matrix4d&, double) override {}
    void releaseGL() override {}
    bool intersect(const TouchEventBase&, double*) override { return false; }
    void onTouch(const TouchEventBase&, double) override {}
    bool wantsCameraFrames() override { return false; }
    void onCameraFrame(const vision::tracking::GameTracker&, double) override {}
    void onCustomAction(const CTA::CustomActionPayload&) override {}
    bool canPerformCustomAction(const CTA::CustomActionPayload&) override { return false; }
    void updateTouches() override {}
};

// Gives one application (or, as the inside-out loader, new content) or nothing; counts the releases.
class Loader : public ApplicationLoader {
public:
    enum Gives { Nothing, AnApplication, Content };
    explicit Loader(Gives gives) : gives(gives) {}
    // Checks the order of the arguments as well as their values: with the overlay id and link id
    // swapped, both expectations would fail.
    ApplicationObject* getApplication(const std::string& overlayId, const std::string& linkId) override {
        EXPECT_EQ(overlayId, "ov");
        EXPECT_EQ(linkId, "link-7");
        // Hands out the address of a member, so ownership stays with the loader. The loader must
        // therefore outlive the augmentation that uses the application.
        if (gives == AnApplication)
            return &application;
        if (gives == Content)
            return new NullContent();
        return nullptr;
    }
    // Accepts just the one application handed out. The count is compared at the end of each row,
    // so a missing release and a double one both show.
    void releaseApplication(Application* released) override {
        EXPECT_EQ(released, &application);
        ++releases;
    }
    Gives gives;
    NullApplication application;
    int releases = 0;
};

// Kind means that an augmentation was made. The other three name the class of the exception;
// OtherError stands for a std::runtime_error that is neither of the two augmentation errors.
enum class Outcome { Kind, DataError, UnrecoverableError, OtherError };

// One row of the table. The last four members have defaults, so rows that need no loader can stop
// after the message.
struct Case {
    const char* name;
    int type;
    std::function<void(const fs::path&, FakeProvider&)> prepare; // fills the folder and the provider
    Outcome outcome;
    // Null in the error rows. It is dereferenced only after the outcome has been asserted to be
    // Kind.
    const std::type_info* kind; // the class, for Outcome::Kind
    std::string message;        // the error text, or its start where it names a temporary path
    Loader::Gives applicationLoader = Loader::Nothing;
    Loader::Gives insideOutLoader = Loader::Nothing;
    // Tells a factory without a loader from one whose loader gives nothing. The first reports "no
    // loader", the second "not implemented".
    bool withApplicationLoader = false;
    // With both loaders present the inside-out one decides: the row where both give nothing
    // expects "no callback", not "not implemented".
    bool withInsideOutLoader = false;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// factory opens the file.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
void copy(const std::string& from, const fs::path& to) { fs::copy_file(from, to, fs::copy_options::overwrite_existing); }

// Writes a real scene from the test writer. The stream must be binary because the bytes are not
// text.
void writeScene(const fs::path& path) {
    const auto bytes = graphics::testsupport::writeSceneFile(graphics::testsupport::animatedMorphScene());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writePicture(const fs::path& path) {
    // An 8 by 4 picture with 3 bytes a pixel, so 96 bytes, all of the same grey. The content is
    // not looked at; it just has to load as a picture.
    std::vector<uint8_t> pixels(8 * 4 * 3, 200);
    // A fatal assertion leaves only this helper. The calling row carries on and then fails because
    // its picture is missing.
    ASSERT_NO_THROW(lumora::tools::writePng(path.string(), 8, 4, 3, pixels));
}

class AugmentationFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. Clearing the folder
        // first removes what a crashed run with the same id may have left.
        root = fs::temp_directory_path() / ("lumora-factory-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    // Also runs after a failed assertion in the test body. Files that rows write beside their own
    // folder, directly in root, go here too.
    void TearDown() override { fs::remove_all(root); }

    // Declared before the audio factory so that it is opened first and, as members are destroyed
    // in reverse order, closed last.
    std::unique_ptr<platform::audio::AudioDevice> device = platform::audio::AudioDevice::openLoopback(48000, 2);
    std::shared_ptr<AugmentationAudioFactory> audio = std::make_shared<AugmentationAudioFactory>();
    fs::path root;
};

// Runs each row on its own: make a folder, let the row fill it, load, then compare either the
// augmentation or the exception with what the row expects.
TEST_F(AugmentationFactoryTest, EveryTypeOverItsDataFolder) {
    using P = FakeProvider;
    // The rows hold recipes, not files: a prepare function runs when the loop reaches its row. The
    // lambdas take the folder as auto&, which becomes a const path through the std::function.
    const Case cases[] = {
        {"image from ID", 1, [](auto& d, P&) { writePicture(d / "ov"); }, Outcome::Kind, &typeid(AugmentationTag), ""},
        {"image from ID.png", 1, [](auto& d, P&) { writePicture(d / "ov.png"); }, Outcome::Kind,
         &typeid(AugmentationTag), ""},
        {"image missing", 1, [](auto&, P&) {}, Outcome::OtherError, nullptr, "Error : "},
        {"image not a picture", 1, [](auto& d, P&) { writeText(d / "ov", "not a picture"); }, Outcome::OtherError,
         nullptr, "Error : "},
        {"video from ID", 2, [](auto& d, P&) { copy(factoryFixture("combined.mp4"), d / "ov"); }, Outcome::Kind,
         &typeid(AugmentationVideoAnimation), ""},
        {"video from first *.mp4", 2, [](auto& d, P&) { copy(factoryFixture("combined.mp4"), d / "clip.mp4"); },
         Outcome::Kind, &typeid(AugmentationVideoAnimation), ""},
        {"video file unreadable", 2, [](auto& d, P&) { writeText(d / "ov", "no video here"); }, Outcome::DataError,
         nullptr, "FFMPEG: Could not open video /"},
        {"video stream refused", 2,
         [](auto& d, P& p) {
             // Takes the empty folder away so that the stream is the one source left. The type 6
             // row further down keeps its empty folder and sets a dataUrl too, and there the
             // answer is a missing data file.
             fs::remove(d);
             p.dataUrl = "https://127.0.0.1:9/none.mp4";
         },
         Outcome::UnrecoverableError, nullptr, "FFMPEG: Could not open video https://127.0.0.1:9/none.mp4"},
        {"transparent video ID and ID-1", 6,
         [](auto& d, P&) {
             // By ID, the colour video has the plain overlay id and the alpha video has the id
             // with "-1" added.
             copy(factoryFixture("rgb.mp4"), d / "ov");
             copy(factoryFixture("alpha.mp4"), d / "ov-1");
         },
         Outcome::Kind, &typeid(AugmentationVideoAnimation), ""},
        {"transparent video rgb.mp4 alpha.mp4", 6,
         [](auto& d, P&) {
             // The same pair under its fixed archive names, with no member named after the overlay
             // id.
             copy(factoryFixture("rgb.mp4"), d / "rgb.mp4");
             copy(factoryFixture("alpha.mp4"), d / "alpha.mp4");
         },
         Outcome::Kind, &typeid(AugmentationVideoAnimation), ""},
        {"transparent video without data or stream", 6, [](auto&, P& p) { p.dataUrl = "https://a.test/x.mp4"; },
         Outcome::DataError, nullptr, "Missing Data File for Overlay"},
        {"application, no loader", 7, [](auto&, P&) {}, Outcome::DataError, nullptr,
         "Unable to load application type augmentation - no loader"},
        {"application, loader gives nothing", 7, [](auto&, P&) {}, Outcome::DataError, nullptr,
         "Unable to load application type augmentation - not implemented", Loader::Nothing, Loader::Nothing, true},
        {"application", 7, [](auto&, P&) {}, Outcome::Kind, &typeid(AugmentationApplication), "",
         Loader::AnApplication, Loader::Nothing, true},
        {"inside-out gives nothing", 7, [](auto&, P&) {}, Outcome::DataError, nullptr,
         "Unable to load application type augmentation - no callback", Loader::Nothing, Loader::Nothing, true, true},
        {"inside-out", 7, [](auto&, P&) {}, Outcome::Kind, &typeid(AugmentationInsideOut), "", Loader::Nothing,
         Loader::Content, false, true},
        {"model with its sound", 8,
         [](auto& d, P&) {
             // Neither name contains the overlay id, so scene and sound have to be found among the
             // members of the folder.
             writeScene(d / "scene.lgf");
             copy(factoryFixture("tone-stereo.mp3"), d / "track.mp3");
         },
         Outcome::Kind, &typeid(AugmentationModelLGF), ""},
        {"model from ID and ID-1", 8,
         [](auto& d, P&) {
             writeScene(d / "ov");
             copy(factoryFixture("tone-stereo.mp3"), d / "ov-1");
         },
         Outcome::Kind, &typeid(AugmentationModelLGF), ""},
        {"model, two scenes and ID", 8,
         [](auto& d, P&) {
             // Two .lgf files alone are refused as ambiguous, as a later row shows. Here the
             // member named after the overlay id settles the choice.
             writeScene(d / "a.lgf");
             writeScene(d / "b.lgf");
             writeScene(d / "ov");
         },
         Outcome::Kind, &typeid(AugmentationModelLGF), ""},
        {"model, two sounds", 8,
         [](auto& d, P&) {
             // The scene is unambiguous, so the refusal can come only from the second sound.
             writeScene(d / "scene.lgf");
             copy(factoryFixture("tone-stereo.mp3"), d / "a.mp3");
             copy(factoryFixture("tone-stereo.mp3"), d / "b.mp3");
         },
         Outcome::DataError, nullptr, "Ambiguous LGF with Audio - multiple audio files"},
        {"model, two scenes", 8,
         [](auto& d, P&) {
             writeScene(d / "a.lgf");
             writeScene(d / "b.lgf");
         },
         Outcome::DataError, nullptr, "Ambiguous LGF with Audio - multiple lgf files"},
        {"model, no scene", 8, [](auto&, P&) {}, Outcome::DataError, nullptr, "Missing Data File for Overlay"},
        {"model, broken scene", 8, [](auto& d, P&) { writeText(d / "scene.lgf", "LGF\0 broken"); },
         Outcome::DataError, nullptr, "LGF failed to deserialize"},
        {"model, sound unreadable", 8,
         [](auto& d, P&) {
             // The scene is good, so the failure belongs to the sound. It arrives as a plain
             // runtime_error and not as a data error, unlike the unreadable file of the audio row.
             writeScene(d / "scene.lgf");
             writeText(d / "track.mp3", "no sound here");
         },
         Outcome::OtherError, nullptr, "Could not open audio file"},
        {"model folder missing", 8, [](auto& d, P&) { fs::remove(d); }, Outcome::OtherError, nullptr,
         "Unable to read directory"},
        {"web", 10, [](auto&, P& p) { p.dataUrl = "https://a.test/page"; }, Outcome::Kind, &typeid(AugmentationWeb),
         ""},
        {"click area", 11, [](auto&, P&) {}, Outcome::Kind, &typeid(AugmentationClickArea), ""},
        {"audio from ID", 12, [](auto& d, P&) { copy(factoryFixture("tone-stereo.mp3"), d / "ov"); }, Outcome::Kind,
         &typeid(AugmentationAudio), ""},
        {"audio file unreadable", 12, [](auto& d, P&) { writeText(d / "ov", "no sound here"); }, Outcome::DataError,
         nullptr, "FFMPEG: Could not open video /"},
        {"audio stream refused", 12, [](auto&, P& p) { p.streamingUrl = "https://127.0.0.1:9/none.mp3"; },
         Outcome::UnrecoverableError, nullptr, "FFMPEG: Could not open video https://127.0.0.1:9/none.mp3"},
        {"script", 13,
         [](auto& d, P& p) {
             writeText(d / "ov", "on('start', function () {});");
             p.assetFactory = &noAssets;
         },
         Outcome::Kind, &typeid(AugmentationJavascriptJavaScriptCore), ""},
        {"script without an asset factory", 13, [](auto& d, P&) { writeText(d / "ov", "log(1);"); },
         Outcome::DataError, nullptr, "Scripted nimbos need an asset manager"},
        {"script missing", 13, [](auto&, P& p) { p.assetFactory = &noAssets; }, Outcome::DataError, nullptr,
         "Missing Data File for Overlay"},
        {"script is a directory", 13,
         [](auto& d, P& p) {
             // The name exists but is a directory, which gives a message of its own, different
             // from that of a script that is missing.
             fs::create_directory(d / "ov");
             p.assetFactory = &noAssets;
         },
         Outcome::DataError, nullptr, "Data file is not a regular file: ov"},
        {"type 0", 0, [](auto&, P&) {}, Outcome::DataError, nullptr, "Unknown type of Overlay"},
        {"type -1", -1, [](auto&, P&) {}, Outcome::DataError, nullptr, "Unknown type of Overlay"},
        {"type 3", 3, [](auto&, P&) {}, Outcome::DataError, nullptr, "Unknown type of Overlay"},
        {"type 4", 4, [](auto&, P&) {}, Outcome::DataError, nullptr, "Unknown type of Overlay"},
        {"type 5", 5, [](auto&, P&) {}, Outcome::DataError, nullptr, "Unknown type of Overlay"},
        {"type 9", 9, [](auto&, P&) {}, Outcome::DataError, nullptr, "Unknown type of Overlay"},
        {"type 14", 14, [](auto&, P&) {}, Outcome::DataError, nullptr, "Unknown type of Overlay"},
        {"type 99999", 99999, [](auto&, P&) {}, Outcome::DataError, nullptr, "Unknown type of Overlay"},
        // Members must be plain files: a link may lead out of the folder, a FIFO would block the reader.
        {"image ID is a link", 1,
         [](auto& d, P&) {
             // The target is a good picture placed one level up, in root. The row would load if
             // links were followed, so the refusal is due to the link itself.
             writePicture(d.parent_path() / "outside.png");
             fs::create_symlink(d.parent_path() / "outside.png", d / "ov");
         },
         Outcome::DataError, nullptr, "Data file is not a regular file: ov"},
        {"audio ID is a FIFO", 12, [](auto& d, P&) { ASSERT_EQ(mkfifo((d / "ov").c_str(), 0600), 0); },
         Outcome::DataError, nullptr, "Data file is not a regular file: ov"},
        {"scene is a link", 8,
         [](auto& d, P&) {
             // As with the linked picture, the target is valid. The message names the member by
             // its file name, since the scene was not found by ID.
             writeScene(d.parent_path() / "outside.lgf");
             fs::create_symlink(d.parent_path() / "outside.lgf", d / "scene.lgf");
         },
         Outcome::DataError, nullptr, "Data file is not a regular file: scene.lgf"},
        {"alpha is a directory", 6,
         [](auto& d, P&) {
             // The colour video is good and could play alone. The row shows that a bad alpha
             // member is an error and not a reason to fall back to an opaque video.
             copy(factoryFixture("rgb.mp4"), d / "ov");
             fs::create_directory(d / "ov-1");
         },
         Outcome::DataError, nullptr, "Data file is not a regular file: ov-1"},
    };

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index is raised after use, so the folders are case-0, case-1 and so on. A folder for
        // each row keeps one row's files out of the next one's search.
        const fs::path folder = root / ("case-" + std::to_string(index++));
        fs::create_directories(folder);
        FakeProvider provider;
        provider.type = c.type;
        // Runs after the folder has been made, because some rows remove it again.
        c.prepare(folder, provider);
        Loader applicationLoader(c.applicationLoader), insideOutLoader(c.insideOutLoader);
        // The inside-out loader comes before the application loader. Both arguments are pointers
        // to the same class, so swapping them would still compile.
        AugmentationFactoryCommonImpl factory(audio, c.withInsideOutLoader ? &insideOutLoader : nullptr,
                                              c.withApplicationLoader ? &applicationLoader : nullptr);
        // Declared outside the try block so that it outlives the augmentation, which holds a
        // pointer to it.
        AugmentationEventQueue queue;
        try {
            // Lives in the try block and is destroyed at its end, before the releases are counted
            // at the bottom of the loop.
            std::unique_ptr<Augmentation> made = factory.loadAugmentation(provider, folder.string(), &queue);
            // Reached when loading did not throw. If the row expected an error, the assertion ends
            // the whole test, so later rows do not run.
            ASSERT_EQ(c.outcome, Outcome::Kind) << "made a " << (made ? typeid(*made).name() : "null");
            // Must come before the typeid of the object, which throws std::bad_typeid for a null
            // pointer.
            ASSERT_TRUE(made);
            // Compares the exact dynamic class, so a class derived from the expected one would
            // fail too.
            EXPECT_EQ(typeid(*made), *c.kind);
            EXPECT_EQ(made->getId(), "link-7");
            EXPECT_EQ(made->getOverlayType(), c.type);
            EXPECT_EQ(made->m_eventQueue, &queue);
            // The provider sets three corners, and the augmentation answers with four.
            EXPECT_EQ(made->getAnchorPoints().size(), 4u);
        } catch (const augmentation_data_error& error) {
            // The two augmentation errors are caught ahead of std::runtime_error so that neither
            // can be counted as OtherError.
            EXPECT_EQ(c.outcome, Outcome::DataError) << error.what();
            // Searching backwards from position 0 finds the text only at the very start, so this
            // is a prefix test. "FFMPEG: Could not open video /" thus matches whatever absolute
            // path follows.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
            EXPECT_EQ(error.m_augmentationId, "link-7");
        } catch (const augmentation_unrecoverable_error& error) {
            EXPECT_EQ(c.outcome, Outcome::UnrecoverableError) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
            EXPECT_EQ(error.m_augmentationId, "link-7");
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(c.outcome, Outcome::OtherError) << error.what();
            // A plain runtime_error carries no link id, so the message is all there is to check
            // besides the class.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
        // An application handed out is handed back exactly once, when its augmentation goes.
        EXPECT_EQ(applicationLoader.releases, c.applicationLoader == Loader::AnApplication ? 1 : 0);
    }
}

TEST_F(AugmentationFactoryTest, MovableLinksComeBackWrapped) {
    FakeProvider provider;
    provider.type = AugmentationTypeClickArea;
    provider.movable = true;
    AugmentationFactoryCommonImpl factory(audio, nullptr, nullptr);
    AugmentationEventQueue queue;
    std::unique_ptr<Augmentation> made = factory.loadAugmentation(provider, root.string(), &queue);
    // The raw pointer is only a view of the object; made keeps ownership until the end of the
    // test.
    auto* movable = dynamic_cast<AugmentationMovable*>(made.get());
    ASSERT_NE(movable, nullptr);
    Augmentation& inner = movable->inner();
    EXPECT_EQ(typeid(inner), typeid(AugmentationClickArea));
    // Both carry the queue, the type and the link's settings; only the inner one has the calls to action.
    for (Augmentation* a : {static_cast<Augmentation*>(movable), &inner}) {
        EXPECT_EQ(a->m_eventQueue, &queue);
        EXPECT_EQ(a->getOverlayType(), AugmentationTypeClickArea);
        EXPECT_EQ(a->getId(), "link-7");
        EXPECT_EQ(a->getLayer(), 3);
    }
    class Probe : public Augmentation {
    public:
        static size_t actions(const Augmentation& a) {
            return static_cast<const Probe&>(a).m_callToActions.size();
        }
    };
    // The counts match the provider: configure adds one call to action, while configureMovable
    // adds none.
    EXPECT_EQ(Probe::actions(inner), 1u);
    EXPECT_EQ(Probe::actions(*movable), 0u);
}

// The overlay's own names win over the archive members' names: with ID alone the video has no alpha, even beside
// rgb.mp4 and alpha.mp4.
TEST_F(AugmentationFactoryTest, TransparentVideoPairsAreTakenByNameInOrder) {
    copy(factoryFixture("rgb.mp4"), root / "rgb.mp4");
    copy(factoryFixture("alpha.mp4"), root / "alpha.mp4");
    FakeProvider provider;
    provider.type = AugmentationTypeTransparentVideo;
    AugmentationFactoryCommonImpl factory(audio, nullptr, nullptr);
    AugmentationEventQueue queue;
    auto pair = factory.loadAugmentation(provider, root.string(), &queue);
    // A cast to a reference throws std::bad_cast for another kind, so a wrong class fails the test
    // here too.
    EXPECT_EQ(dynamic_cast<AugmentationVideoAnimation&>(*pair).frameFormat(), FrameFormat::YUVAlpha);
    // The paired files stay in the folder, so the change to a format without alpha can come only
    // from this new member.
    copy(factoryFixture("combined.mp4"), root / "ov");
    auto single = factory.loadAugmentation(provider, root.string(), &queue);
    EXPECT_EQ(dynamic_cast<AugmentationVideoAnimation&>(*single).frameFormat(), FrameFormat::YUV);
}

// Streams are announced to the platform hook before they are opened; local files are not.
TEST_F(AugmentationFactoryTest, StreamSourcesPassThroughThePrepareHook) {
    class Hooked : public AugmentationFactoryCommonImpl {
    public:
        using AugmentationFactoryCommonImpl::AugmentationFactoryCommonImpl;
        // Notes the address and does nothing else, so the list shows which sources were announced
        // and how often.
        void prepareStreamUrl(const std::string& url) override { urls.push_back(url); }
        std::vector<std::string> urls;
    };
    Hooked factory(audio, nullptr, nullptr);
    FakeProvider provider;
    provider.type = AugmentationTypeVideo;
    provider.dataUrl = "https://127.0.0.1:9/data.mp4";
    AugmentationEventQueue queue;
    // The folder does not exist, so the factory turns to the stream. Opening it fails, yet the
    // address has been noted by then, which shows that the hook runs before the opening.
    EXPECT_THROW(factory.loadAugmentation(provider, (root / "absent").string(), &queue),
                 augmentation_unrecoverable_error);
    ASSERT_EQ(factory.urls.size(), 1u);
    EXPECT_EQ(factory.urls[0], provider.dataUrl);
    // The provider still has its dataUrl. That the count of addresses stays at one shows that the
    // local file is used without announcing the stream.
    copy(factoryFixture("tone-stereo.mp3"), root / "ov");
    provider.type = AugmentationTypeAudio;
    // Starts after the first load, so the count below covers the audio load alone.
    graphics::render::testing::LogCapture log(vision::augmentationsLogger, vision::LOG_INFO);
    EXPECT_TRUE(factory.loadAugmentation(provider, root.string(), &queue));
    EXPECT_EQ(factory.urls.size(), 1u);
    // Each load says what it was asked for, once.
    EXPECT_EQ(log.count("AugmentationStore Called load augmentation, augtype = 12"), 1);
}

} // namespace
} // namespace orvanta::augmentations
