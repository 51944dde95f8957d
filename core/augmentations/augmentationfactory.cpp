/*
 * Turns the metadata of a link and its data folder into a ready augmentation. loadAugmentation
 * drives the work: createAugmentation looks the overlay type up in a table and runs the matching
 * builder, then the settings, event queue and type are applied, and a movable link gets a second
 * object wrapped around the first. The media builders prefer files in the folder and, for sound
 * and video, turn to a URL when there are none. File checks go through dataFileExists, and
 * fromLocal and fromStream decide which error class a failed construction is reported as.
 */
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
#include "core/graphics/scenefile.h"
#include "vision/visualtracking/common/fileutils.h"
#include "vision/visualtracking/common/logger.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

namespace orvanta::augmentations {

using vision::augmentationsLogger;

namespace {

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Builds from a local source: the construction's runtime errors are data errors of the link.
template <class Build> std::unique_ptr<Augmentation> fromLocal(const std::string& linkId, Build&& build) {
    // The build runs at once inside this try, so the lambdas of the builders can capture their
    // locals by reference. Exceptions that are neither augmentation_error nor std::runtime_error
    // pass through unchanged.
    try {
        return build();
    } catch (const augmentation_error&) {
        // This handler has to stand before the one for std::runtime_error. If augmentation_error
        // is itself a runtime error, the other order would wrap it again and lose its own class.
        throw;
    } catch (const std::runtime_error& error) {
        throw augmentation_data_error(linkId, error.what());
    }
}

// Builds from a stream: its runtime errors are unrecoverable, not data errors.
template <class Build> std::unique_ptr<Augmentation> fromStream(const std::string& linkId, Build&& build) {
    // Same scheme as fromLocal with the same handler order; only the class of the resulting error
    // differs.
    try {
        return build();
    } catch (const augmentation_error&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw augmentation_unrecoverable_error(linkId, error.what());
    }
}

} // namespace

bool dataFileExists(const std::string& linkId, const std::string& folder, const std::string& name) {
    const std::string path = join(folder, name);
    struct stat info{};
    // lstat looks at the entry itself and does not follow a link, so a link to a regular file
    // still fails the check below. When lstat fails for whatever reason, the file counts as absent
    // and no error is raised.
    if (lstat(path.c_str(), &info) != 0)
        return false;
    // Only regular files: a link could lead out of the folder, a FIFO would block the reader.
    if (!S_ISREG(info.st_mode))
        throw augmentation_data_error(linkId, "Data file is not a regular file: " + name);
    return vision::fileExists(path);
}

std::vector<std::string> listDataFiles(const std::string& linkId, const std::string& folder,
                                       const std::string& pattern) {
    std::vector<std::string> names = vision::listDirectory(folder, pattern, false, true, false);
    // Called for its exception only: a single match that is not a regular file refuses the whole
    // list.
    for (const std::string& name : names)
        dataFileExists(linkId, folder, name);
    return names;
}

AugmentationFactoryCommonImpl::AugmentationFactoryCommonImpl(
    const std::shared_ptr<AugmentationAudioFactory>& audioFactory, ApplicationLoader* insideOutLoader,
    ApplicationLoader* applicationLoader)
    : m_insideOutLoader(insideOutLoader), m_applicationLoader(applicationLoader), m_audioFactory(audioFactory) {}

AugmentationFactoryCommonImpl::~AugmentationFactoryCommonImpl() = default;

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::loadAugmentation(
    const AugmentationMetaDataProvider& provider, const std::string& folder, AugmentationEventQueue* queue) {
    const int type = provider.getOverlayType();
    augmentationsLogger.getStream(vision::LOG_INFO, 0)
        << "AugmentationStore " << "Called load augmentation, augtype = " << type << std::endl;
    std::unique_ptr<Augmentation> augmentation = createAugmentation(provider, folder);
    // The builders of this class either return an object or throw, so null can come only from an
    // override in a derived factory.
    if (!augmentation)
        return nullptr;
    // Settings go on the inner augmentation before it is moved into a wrapper, because afterwards
    // this function no longer holds a pointer to it.
    provider.configure(*augmentation);
    augmentation->m_eventQueue = queue;
    augmentation->setOverlayType(type);
    if (!provider.isMovable())
        return augmentation;
    // Only the inner augmentation keeps the calls to action.
    auto movable = std::make_unique<AugmentationMovable>(std::move(augmentation));
    // The wrapper needs settings, queue and type of its own, since those set above belong to the
    // inner object. It takes configureMovable, not configure; otherwise both objects would hold
    // the calls to action.
    provider.configureMovable(*movable);
    movable->m_eventQueue = queue;
    movable->setOverlayType(type);
    return movable;
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createAugmentation(
    const AugmentationMetaDataProvider& provider, const std::string& folder) {
    using Builder = std::unique_ptr<Augmentation> (AugmentationFactoryCommonImpl::*)(
        const AugmentationMetaDataProvider&, const std::string&);
    // One builder per runtime overlay type. Types without an entry are refused as unknown.
    static const std::map<int, Builder> kBuilders = {
        {AugmentationTypeImage, &AugmentationFactoryCommonImpl::createImage},
        {AugmentationTypeVideo, &AugmentationFactoryCommonImpl::createVideoThroughTable},
        {AugmentationTypeTransparentVideo, &AugmentationFactoryCommonImpl::createVideoAnimationThroughTable},
        {AugmentationTypeApplication, &AugmentationFactoryCommonImpl::createApplication},
        {AugmentationTypeModel, &AugmentationFactoryCommonImpl::createModel},
        {AugmentationTypeWeb, &AugmentationFactoryCommonImpl::createWeb},
        {AugmentationTypeClickArea, &AugmentationFactoryCommonImpl::createClickArea},
        {AugmentationTypeAudio, &AugmentationFactoryCommonImpl::createAudio},
        {AugmentationTypeScript, &AugmentationFactoryCommonImpl::createScript},
    };
    // The table is built once, on the first call, and only read afterwards, so loads on several
    // threads can share it.
    const auto found = kBuilders.find(provider.getOverlayType());
    if (found == kBuilders.end())
        throw augmentation_data_error(provider.getLinkId(), "Unknown type of Overlay");
    return (this->*(found->second))(provider, folder);
}

// The two video builders are virtual: the table reaches them through these, so that overrides take effect.
std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createVideoThroughTable(
    const AugmentationMetaDataProvider& provider, const std::string& folder) {
    return createVideo(provider, folder);
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createVideoAnimationThroughTable(
    const AugmentationMetaDataProvider& provider, const std::string& folder) {
    return createVideoAnimation(provider, folder);
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createImage(const AugmentationMetaDataProvider& provider,
                                                                         const std::string& folder) {
    const std::string& id = provider.getOverlayId();
    // The plain name wins over the one with the extension: for the id "a7" the folder is searched
    // for "a7" first, and "a7.png" is used only when that is absent.
    if (dataFileExists(provider.getLinkId(), folder, id))
        return std::make_unique<AugmentationTag>(join(folder, id));
    dataFileExists(provider.getLinkId(), folder, id + ".png"); // refuses a member that is not a plain file
    return std::make_unique<AugmentationTag>(join(folder, id + ".png"));
}

// Asks the application loader first and the inside-out loader only when the first is absent or
// returns null. The two differ in ownership: an Application stays with its loader, while
// inside-out content belongs to the wrapper.
std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createApplication(
    const AugmentationMetaDataProvider& provider, const std::string&) {
    const std::string& id = provider.getOverlayId();
    const std::string& linkId = provider.getLinkId();
    if (m_applicationLoader) {
        ApplicationObject* supplied = m_applicationLoader->getApplication(id, linkId);
        if (supplied) {
            // An object of the wrong type is an error at this point and does not lead on to the
            // inside-out loader.
            auto* application = dynamic_cast<Application*>(supplied);
            if (!application)
                throw augmentation_data_error(linkId, "Application loader supplied no application");
            return std::make_unique<AugmentationApplication>(application, m_applicationLoader);
        }
    }
    if (m_insideOutLoader) {
        // Held by a unique_ptr from the start, because this object passes to us: if it has the
        // wrong type, the throw below destroys it. A null result makes the cast give null too, so
        // both cases end in the same error.
        std::unique_ptr<ApplicationObject> supplied(m_insideOutLoader->getApplication(id, linkId));
        auto* content = dynamic_cast<InsideOutContent*>(supplied.get());
        if (!content)
            throw augmentation_data_error(linkId, "Unable to load application type augmentation - no callback");
        // The wrapper's destructor deletes the content, so the unique_ptr has to let go of it or
        // it would be deleted twice.
        supplied.release();
        return std::make_unique<AugmentationInsideOut>(content);
    }
    // Reached when no inside-out loader is set. The message tells apart an application loader that
    // had nothing for this overlay from having no loader at all.
    if (m_applicationLoader)
        throw augmentation_data_error(linkId, "Unable to load application type augmentation - not implemented");
    throw augmentation_data_error(linkId, "Unable to load application type augmentation - no loader");
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createModel(const AugmentationMetaDataProvider& provider,
                                                                         const std::string& folder) {
    const std::string& id = provider.getOverlayId();
    const std::string& linkId = provider.getLinkId();
    const bool loops = provider.isLooping();
    // The listing comes first and outside the try, so a folder that cannot be read fails here even
    // if the main file would have been found by its id.
    const std::vector<std::string> scenes = listDataFiles(linkId, folder, "*.lgf");
    // Only the scene reader's own exception is translated below; other errors from building the
    // model leave this function as they are.
    try {
        // A single scene is used whatever its name, and the one .mp3 in the folder, if there is
        // one, becomes its sound. Two or more sounds are refused, as nothing says which belongs to
        // the scene.
        if (scenes.size() == 1) {
            const std::vector<std::string> sounds = listDataFiles(linkId, folder, "*.mp3");
            if (sounds.size() > 1)
                throw augmentation_data_error(linkId, "Ambiguous LGF with Audio - multiple audio files");
            if (sounds.empty())
                return std::make_unique<AugmentationModelLGF>(join(folder, scenes[0]), loops);
            return std::make_unique<AugmentationModelLGF>(join(folder, scenes[0]), loops, join(folder, sounds[0]));
        }
        // With no scene or several, the id decides. Given "a.lgf" and "b.lgf" and the id "b.lgf",
        // the model is "b.lgf", and "b.lgf-1" is its sound if that file exists.
        if (dataFileExists(linkId, folder, id)) {
            if (dataFileExists(linkId, folder, id + "-1"))
                return std::make_unique<AugmentationModelLGF>(join(folder, id), loops, join(folder, id + "-1"));
            return std::make_unique<AugmentationModelLGF>(join(folder, id), loops);
        }
    } catch (const graphics::serializer::Exception&) {
        throw augmentation_data_error(linkId, "LGF failed to deserialize");
    }
    // Several scenes and no main file is ambiguous; none at all is missing data.
    if (scenes.empty())
        throw augmentation_data_error(linkId, "Missing Data File for Overlay");
    throw augmentation_data_error(linkId, "Ambiguous LGF with Audio - multiple lgf files");
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createWeb(const AugmentationMetaDataProvider& provider,
                                                                       const std::string&) {
    // Only the data URL is used; the folder is not looked at.
    return std::make_unique<AugmentationWeb>(provider.getDataUrl());
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createClickArea(const AugmentationMetaDataProvider&,
                                                                             const std::string&) {
    return std::make_unique<AugmentationClickArea>();
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createAudio(const AugmentationMetaDataProvider& provider,
                                                                         const std::string& folder) {
    const std::string& id = provider.getOverlayId();
    const std::string& linkId = provider.getLinkId();
    const bool loops = provider.isLooping();
    // A local file wins over both URLs. Its failures are reported as data errors, those of a
    // stream as unrecoverable ones.
    if (dataFileExists(linkId, folder, id)) {
        const std::string path = join(folder, id);
        return fromLocal(linkId, [&] { return std::make_unique<AugmentationAudio>(m_audioFactory, path, loops); });
    }
    std::string source = provider.getStreamingUrl();
    if (source.empty())
        source = provider.getDataUrl();
    // Has to come before the construction, because the constructor of AugmentationAudio already
    // opens the source.
    prepareStreamUrl(source);
    return fromStream(linkId, [&] { return std::make_unique<AugmentationAudio>(m_audioFactory, source, loops); });
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createVideo(const AugmentationMetaDataProvider& provider,
                                                                         const std::string& folder) {
    const std::string& id = provider.getOverlayId();
    const std::string& linkId = provider.getLinkId();
    std::vector<std::string> local;
    // A streamed video may have no folder. The check matters because listDataFiles throws for a
    // folder it cannot read, which would keep the URL below from being tried.
    if (vision::isDirectory(folder)) {
        if (dataFileExists(linkId, folder, id))
            local = {id};
        else
            local = listDataFiles(linkId, folder, "*.mp4");
    }
    std::string url = provider.getStreamingUrl();
    if (url.empty())
        url = provider.getDataUrl();
    const bool loops = provider.isLooping();
    if (!local.empty()) {
        // Among several .mp4 files the first in the folder's order is taken; unlike createModel,
        // this is not treated as ambiguous.
        const std::string path = join(folder, local.front());
        return fromLocal(linkId, [&] {
            // The empty third argument stands where createVideoAnimation passes the alpha source,
            // so this video has none.
            return std::make_unique<AugmentationVideoAnimation>(m_audioFactory, path, std::string(), loops);
        });
    }
    prepareStreamUrl(url);
    return fromStream(linkId, [&] {
        return std::make_unique<AugmentationVideoAnimation>(m_audioFactory, url, std::string(), loops);
    });
}

std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createVideoAnimation(
    const AugmentationMetaDataProvider& provider, const std::string& folder) {
    augmentationsLogger.getStream(vision::LOG_INFO, 0)
        << "AugmentationStore Creating eAugmentationTypeVideoAnimation, augDirectory = " << folder << std::endl;
    const std::string& id = provider.getOverlayId();
    const std::string& linkId = provider.getLinkId();
    const bool loops = provider.isLooping();
    // Name pairs in order of preference. For the id "a7" these are "a7" with "a7-1", then
    // "rgb.mp4" with "alpha.mp4". The first pair whose colour file exists is used, and files of
    // different pairs are not combined.
    const std::pair<std::string, std::string> pairs[2] = {{id, id + "-1"}, {"rgb.mp4", "alpha.mp4"}};
    for (const auto& [colour, alpha] : pairs) {
        if (!dataFileExists(linkId, folder, colour))
            continue;
        const std::string colourPath = join(folder, colour);
        // A missing alpha file is no error: the path stays empty and the colour video is built
        // without it.
        const std::string alphaPath = dataFileExists(linkId, folder, alpha) ? join(folder, alpha) : std::string();
        return fromLocal(linkId, [&] {
            return std::make_unique<AugmentationVideoAnimation>(m_audioFactory, colourPath, alphaPath, loops);
        });
    }
    // Unlike createVideo, this does not fall back to the data URL, so an empty streaming URL means
    // that no source is left.
    const std::string url = provider.getStreamingUrl();
    if (url.empty())
        throw augmentation_data_error(linkId, "Missing Data File for Overlay");
    prepareStreamUrl(url);
    // One stream carries both the colour and the alpha pictures.
    return fromStream(linkId,
                      [&] { return std::make_unique<AugmentationVideoAnimation>(m_audioFactory, url, url, loops); });
}

// The script is only found here; it is read and run on the graphics thread when the augmentation is first used.
std::unique_ptr<Augmentation> AugmentationFactoryCommonImpl::createScript(const AugmentationMetaDataProvider& provider,
                                                                          const std::string& folder) {
    const std::string& linkId = provider.getLinkId();
    const std::string& id = provider.getOverlayId();
    // The script must carry exactly the overlay's id as its name; no other name, extension or URL
    // is tried.
    if (!dataFileExists(linkId, folder, id))
        throw augmentation_data_error(linkId, "Missing Data File for Overlay");
    return fromLocal(linkId, [&]() -> std::unique_ptr<Augmentation> {
        return std::make_unique<AugmentationJavascriptJavaScriptCore>(join(folder, id), provider.getAssetFactory());
    });
}

} // namespace orvanta::augmentations
