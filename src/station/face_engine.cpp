#include "face_engine.h"

#include "core/device_files.h"
#include "core/logging.h"
#include "core/prompter.h"
#include "station_state.h"

#include <QFileInfo>
#include <dlfcn.h>
#include <memory>

namespace qv {

namespace {

// The engine's image and face layouts, 64-bit.
struct EngineImage {
    uint32_t PixelFormat;
    int32_t Width;
    int32_t Height;
    uint8_t* Planes[4];
    int32_t Pitches[4];
};

struct EngineFaceResult {
    int32_t FaceCount;
    int32_t Left, Top, Right, Bottom;
};

// The landmarks of the sixth entry point.
struct EngineLandmarks {
    int32_t pointCount;
    float x[FaceLandmarks::kCount];
    float y[FaceLandmarks::kCount];
};

constexpr uint32_t kBgr24 = 0x201;
constexpr int kNotLoaded = -1;

EngineImage imageOf(const PixelBuffer& buffer) {
    EngineImage image{};
    image.PixelFormat = kBgr24;
    image.Width = buffer.Width;
    image.Height = buffer.Height;
    // The engine only reads the rows.
    image.Planes[0] = const_cast<uint8_t*>(buffer.Data.data());
    image.Pitches[0] = buffer.Pitch;
    return image;
}

} // namespace

struct FaceEngine::EntryPoints {
    int (*init)(void**) = nullptr;
    int (*uninit)(void*) = nullptr;
    int (*card)(void*, EngineImage*) = nullptr;
    int (*face)(void*, int32_t, EngineImage*, EngineFaceResult*) = nullptr;
    int (*compare)(void*, float, float*, int32_t*) = nullptr;
    int (*landmarks)(void*, EngineLandmarks*) = nullptr; // optional: older engines lack it
};

FaceEngine::FaceEngine(StationPaths paths) : paths_(std::move(paths)) {}

FaceEngine::~FaceEngine() {
    UnloadFaceEngine();
}

void FaceEngine::clearEntryPoints() {
    delete entry_;
    entry_ = nullptr;
}

bool FaceEngine::LoadFaceEngine(Prompter& prompter) {
    UnloadFaceEngine();
    const QString local = paths_.inProgram(QString::fromLatin1(kEngineLibrary));
    if (QFileInfo::exists(local)) {
        library_ = dlopen(local.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        loadedFrom_ = local;
    }
    if (!library_) {
        library_ = dlopen(kEngineLibrary, RTLD_NOW | RTLD_LOCAL);
        loadedFrom_ = QString::fromLatin1(kEngineLibrary);
    }
    if (!library_) {
        const char* why = dlerror();
        qCWarning(lcDevice) << "face engine not loadable:" << (why ? why : "");
        loadedFrom_.clear();
        clearEntryPoints();
        prompter.error(QStringLiteral("提示"),
                       QStringLiteral("组件初始化失败！请检查微软VC++运行库是否正确安装！"));
        return false;
    }
    auto entry = std::make_unique<EntryPoints>();
    entry->init =
        reinterpret_cast<decltype(entry->init)>(dlsym(library_, "ArcSoft_FIC_InitialEngine"));
    entry->uninit =
        reinterpret_cast<decltype(entry->uninit)>(dlsym(library_, "ArcSoft_FIC_UninitialEngine"));
    entry->card = reinterpret_cast<decltype(entry->card)>(
        dlsym(library_, "ArcSoft_FIC_IdCardDataFeatureExtraction"));
    entry->face = reinterpret_cast<decltype(entry->face)>(
        dlsym(library_, "ArcSoft_FIC_FaceDataFeatureExtraction"));
    entry->compare = reinterpret_cast<decltype(entry->compare)>(
        dlsym(library_, "ArcSoft_FIC_FaceIdCardCompare"));
    if (!entry->init || !entry->uninit || !entry->card || !entry->face || !entry->compare) {
        qCWarning(lcDevice) << "face engine" << loadedFrom_ << "lacks entry points";
        dlclose(library_);
        library_ = nullptr;
        loadedFrom_.clear();
        prompter.error(QStringLiteral("提示"), QStringLiteral("加载组件文件出错！请检查后重试"));
        return false;
    }
    entry->landmarks =
        reinterpret_cast<decltype(entry->landmarks)>(dlsym(library_, "QvEngine_FaceLandmarks"));
    entry_ = entry.release();
    qCInfo(lcDevice) << "face engine loaded from" << loadedFrom_
                     << (entry_->landmarks ? "with landmarks" : "without landmarks");
    return true;
}

void FaceEngine::UnloadFaceEngine() {
    endInstance();
    // Once the library is gone nothing may still count on it, also when it goes mid-run.
    if (devices_) {
        devices_->EngineLoaded = false;
        devices_->EngineReady = false;
    }
    clearEntryPoints();
    if (library_)
        dlclose(library_);
    library_ = nullptr;
    loadedFrom_.clear();
}

int FaceEngine::initialise() {
    if (!entry_)
        return kNotLoaded;
    endInstance();
    void* handle = nullptr;
    const int code = entry_->init(&handle);
    if (code == 0)
        handle_ = handle;
    return code;
}

void FaceEngine::endInstance() {
    if (handle_ && entry_)
        entry_->uninit(handle_);
    handle_ = nullptr;
}

void FaceEngine::startUp(DeviceState& devices, Prompter& prompter) {
    devices_ = &devices;
    if (devices.EngineFilesReady)
        devices.EngineLoaded = LoadFaceEngine(prompter);
    endInstance();
    devices.EngineReady = false;
    if (!devices.EngineFilesReady || !devices.EngineLoaded)
        return;
    const int code = initialise();
    if (code == 0) {
        devices.EngineReady = true;
        return;
    }
    prompter.information(QStringLiteral("提示信息"), QStringLiteral("人像识别引擎初始化失败！[") +
                                                         QString::number(code) +
                                                         QStringLiteral("]"));
}

int FaceEngine::idCardFeature(const PixelBuffer& card) {
    if (!entry_ || !handle_)
        return kNotLoaded;
    EngineImage image = imageOf(card);
    return entry_->card(handle_, &image);
}

int FaceEngine::faceFeature(const PixelBuffer& frame, FaceBox& face) {
    face = FaceBox{};
    if (!entry_ || !handle_)
        return kNotLoaded;
    EngineImage image = imageOf(frame);
    EngineFaceResult result{};
    const int code = entry_->face(handle_, 0, &image, &result);
    face.FaceCount = result.FaceCount;
    face.Left = result.Left;
    face.Top = result.Top;
    face.Right = result.Right;
    face.Bottom = result.Bottom;
    return code;
}

int FaceEngine::compare(float threshold, float& score, int32_t& result) {
    score = 0.0f;
    result = 0;
    if (!entry_ || !handle_)
        return kNotLoaded;
    return entry_->compare(handle_, threshold, &score, &result);
}

bool FaceEngine::providesLandmarks() const {
    return entry_ && entry_->landmarks;
}

int FaceEngine::faceLandmarks(FaceLandmarks& points) {
    points = FaceLandmarks{};
    if (!entry_ || !handle_ || !entry_->landmarks)
        return kNotLoaded;
    EngineLandmarks out{};
    const int code = entry_->landmarks(handle_, &out);
    if (code != 0)
        return code;
    if (out.pointCount != FaceLandmarks::kCount)
        return kNotLoaded;
    for (int i = 0; i < FaceLandmarks::kCount; ++i) {
        points.x[i] = out.x[i];
        points.y[i] = out.y[i];
    }
    return 0;
}

} // namespace qv
