// libquorvant.so: the comparison interface. Loads the three companion engine files from the
// working directory and keeps, per instance, the latest card and face features.
#include "companion.h"
#include "quorvant_engine.h"
#include "quorvant_measure.h"
#include "score_basis.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kMinSide = 24;
constexpr int32_t kMaxSide = 8192;
constexpr int kMaxFaces = 16;

struct Companions {
    void* libs[3] = {nullptr, nullptr, nullptr};
    const QvDetectApi* detect = nullptr;
    const QvLandmarkApi* landmark = nullptr;
    const QvFeatureApi* feature = nullptr;
    int users = 0;

    void close() {
        for (void*& lib : libs) {
            if (lib)
                dlclose(lib);
            lib = nullptr;
        }
        detect = nullptr;
        landmark = nullptr;
        feature = nullptr;
    }
};

const char* const kFileNames[3] = {"libquorvant_detect.so", "libquorvant_landmark.so",
                                   "libquorvant_feature.so"};
const char* const kApiNames[3] = {"qv_detect_api", "qv_landmark_api", "qv_feature_api"};

std::mutex gMutex;
Companions gCompanions;
std::set<void*> gInstances;

// A kept feature: the first network's 128 values, then the second's 1024, scaled to length 1.
constexpr int kFeatureLength = QV_FEATURE_SIZE + QV_SECOND_FEATURE_SIZE;
// Room around the face on the second network's chip, as a fraction of the face.
constexpr double kSecondPadding = 0.4;

// How fit a face is to be compared: eye distance in image pixels, how far it is turned (0 frontal,
// 1 profile), and the sharpness of its aligned chip.
struct Quality {
    float eyes = 0.0f, turn = 0.0f, sharpness = 0.0f;
};

Quality Measure(const float* points, const uint8_t* chip, int size) {
    const auto mean = [points](int from, int to, int axis) {
        float s = 0.0f;
        for (int i = from; i <= to; ++i)
            s += points[2 * i + axis];
        return s / static_cast<float>(to - from + 1);
    };
    Quality q;
    q.eyes = std::hypot(mean(42, 47, 0) - mean(36, 41, 0), mean(42, 47, 1) - mean(36, 41, 1));
    // The nose tip against the jaw's ends: equal reaches on both sides when facing the camera.
    const float left = std::abs(points[60] - points[0]);
    const float right = std::abs(points[32] - points[60]);
    q.turn = left + right > 0.0f ? std::abs(left - right) / (left + right) : 1.0f;
    // Laplacian energy over the chip's contrast, so that light and skin tone do not count.
    double lap = 0.0, sum = 0.0, sq = 0.0;
    const auto grey = [chip, size](int x, int y) {
        const uint8_t* p = chip + (static_cast<size_t>(y) * size + x) * 3;
        return (p[0] * 77.0 + p[1] * 150.0 + p[2] * 29.0) / 256.0;
    };
    for (int y = 1; y + 1 < size; ++y)
        for (int x = 1; x + 1 < size; ++x) {
            const double g = grey(x, y);
            const double l =
                grey(x - 1, y) + grey(x + 1, y) + grey(x, y - 1) + grey(x, y + 1) - 4 * g;
            lap += l * l;
            sum += g;
            sq += g * g;
        }
    const double count = static_cast<double>(size - 2) * (size - 2);
    const double var = std::max(sq / count - (sum / count) * (sum / count), 0.0);
    q.sharpness = static_cast<float>(std::sqrt(lap / count) / (std::sqrt(var) + 1.0));
    return q;
}

struct Engine {
    void* detect = nullptr;
    void* landmark = nullptr;
    void* feature = nullptr;
    // The first network runs beside the second, on its own context and input.
    void* firstFeature = nullptr;
    std::vector<float> firstChipF = std::vector<float>(QV_CHIP_SIZE * QV_CHIP_SIZE * 3);
    bool hasCard = false, hasFace = false;
    float card[kFeatureLength] = {};
    float face[kFeatureLength] = {};
    float points[QV_LANDMARK_COUNT * 2] = {};
    float facePoints[QV_LANDMARK_COUNT * 2] = {}; // of the kept face feature
    Quality quality;
    std::vector<uint8_t> rgb, gray, full;
    std::vector<uint8_t> chip = std::vector<uint8_t>(QV_SECOND_CHIP_SIZE * QV_SECOND_CHIP_SIZE * 3);
    std::vector<float> chipF = std::vector<float>(QV_SECOND_CHIP_SIZE * QV_SECOND_CHIP_SIZE * 3);
};

void DestroyContexts(Engine& e) {
    if (gCompanions.detect)
        gCompanions.detect->destroy(e.detect);
    if (gCompanions.landmark)
        gCompanions.landmark->destroy(e.landmark);
    if (gCompanions.feature) {
        gCompanions.feature->destroy(e.feature);
        gCompanions.feature->destroy(e.firstFeature);
    }
    e.detect = e.landmark = e.feature = e.firstFeature = nullptr;
}

// Caller holds gMutex.
int OpenCompanions() {
    if (gCompanions.users > 0)
        return QV_OK;
    std::string dir(PATH_MAX, '\0');
    if (!getcwd(dir.data(), dir.size()))
        return QV_ERR_WORKING_DIR;
    dir.resize(std::strlen(dir.c_str()));
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir + "/" + kFileNames[i];
        if (access(path.c_str(), F_OK) != 0) {
            gCompanions.close();
            return QV_ERR_DETECT_MISSING + i;
        }
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* sym = lib ? dlsym(lib, kApiNames[i]) : nullptr;
        gCompanions.libs[i] = lib;
        const void* api = sym ? reinterpret_cast<const void* (*)()>(sym)() : nullptr;
        // Every table starts with its version.
        if (!api || *static_cast<const uint32_t*>(api) != QV_COMPANION_VERSION) {
            gCompanions.close();
            return QV_ERR_DETECT_BROKEN + i;
        }
        if (i == 0)
            gCompanions.detect = static_cast<const QvDetectApi*>(api);
        else if (i == 1)
            gCompanions.landmark = static_cast<const QvLandmarkApi*>(api);
        else
            gCompanions.feature = static_cast<const QvFeatureApi*>(api);
    }
    return QV_OK;
}

Engine* Find(void* handle) {
    std::lock_guard lock(gMutex);
    return gInstances.count(handle) ? static_cast<Engine*>(handle) : nullptr;
}

int CheckImage(const EngineImage* image) {
    if (!image)
        return QV_ERR_NULL_ARGUMENT;
    if (image->PixelFormat != QV_PIXEL_FORMAT_BGR24)
        return QV_ERR_PIXEL_FORMAT;
    if (image->Width < kMinSide || image->Height < kMinSide || image->Width > kMaxSide ||
        image->Height > kMaxSide)
        return QV_ERR_IMAGE_SIZE;
    if (!image->Planes[0] || image->Pitches[0] < image->Width * 3)
        return QV_ERR_IMAGE_DATA;
    return QV_OK;
}

// Fills e.rgb (packed) and e.gray from a checked image; returns the detection scale: 2 when the
// grey image was halved (large frames), 0 when it should be doubled (small photos), else 1.
int Prepare(Engine& e, const EngineImage& img) {
    const int w = img.Width, h = img.Height;
    e.rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    std::vector<uint8_t>& full = e.full;
    full.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = img.Planes[0] + static_cast<ptrdiff_t>(y) * img.Pitches[0];
        uint8_t* dst = e.rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3;
        uint8_t* g = full.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            g[x] = static_cast<uint8_t>((src[2] * 77 + src[1] * 150 + src[0] * 29 + 128) >> 8);
        }
    }
    if (std::min(w, h) >= 360) {
        const int hw = w / 2, hh = h / 2;
        e.gray.resize(static_cast<size_t>(hw) * static_cast<size_t>(hh));
        for (int y = 0; y < hh; ++y)
            for (int x = 0; x < hw; ++x) {
                const uint8_t* p = full.data() + static_cast<size_t>(2 * y) * w + 2 * x;
                e.gray[static_cast<size_t>(y) * hw + x] =
                    static_cast<uint8_t>((p[0] + p[1] + p[w] + p[w + 1] + 2) / 4);
            }
        return 2;
    }
    e.gray = full;
    return std::max(w, h) < 300 ? 0 : 1;
}

int Detect(Engine& e, const EngineImage& img, QvBox* boxes, int& count) {
    const int scale = Prepare(e, img);
    const int gw = scale == 2 ? img.Width / 2 : img.Width;
    const int gh = scale == 2 ? img.Height / 2 : img.Height;
    count = gCompanions.detect->detect(e.detect, e.gray.data(), gw, gh, gw, scale == 0 ? 1 : 0,
                                       boxes, kMaxFaces);
    float f = scale == 2 ? 2.0f : 1.0f;
    // The halved frame hides faces below the detector's window (a person farther off, a small
    // photo held up): only a frame without a face pays for the full-size search.
    if (count == 0 && scale == 2) {
        count = gCompanions.detect->detect(e.detect, e.full.data(), img.Width, img.Height,
                                           img.Width, 0, boxes, kMaxFaces);
        f = 1.0f;
    }
    // A small photo whose face is below the detector's window even doubled (a small head on a
    // wide picture) is searched once more at four times its size; only such a photo pays for it.
    if (count == 0 && scale == 0) {
        count =
            gCompanions.detect->detect(e.detect, e.gray.data(), gw, gh, gw, 2, boxes, kMaxFaces);
        f = 1.0f;
    }
    if (count < 0)
        return QV_ERR_INTERNAL;
    for (int i = 0; i < std::min(count, kMaxFaces); ++i) {
        boxes[i].left *= f;
        boxes[i].top *= f;
        boxes[i].right *= f;
        boxes[i].bottom *= f;
    }
    return QV_OK;
}

int Describe(Engine& e, const EngineImage& img, const QvBox& box, float* out) {
    const int stride = img.Width * 3;
    if (gCompanions.landmark->locate(e.landmark, e.rgb.data(), img.Width, img.Height, stride, &box,
                                     e.points) != 0)
        return QV_ERR_NO_FACE;
    const auto cut = gCompanions.landmark->cut;
    if (cut(e.rgb.data(), img.Width, img.Height, stride, e.points, QV_CHIP_SIZE, 0.25,
            e.chip.data()) != 0)
        return QV_ERR_NO_FACE;
    e.quality = Measure(e.points, e.chip.data(), QV_CHIP_SIZE);
    std::copy(e.chip.begin(), e.chip.begin() + QV_CHIP_SIZE * QV_CHIP_SIZE * 3,
              e.firstChipF.begin());
    // The networks are independent: on a second core the first one costs no waiting.
    int firstResult = -1;
    const auto runFirst = [&e, out, &firstResult] {
        firstResult = gCompanions.feature->run(e.firstFeature, e.firstChipF.data(), out);
    };
    std::thread first;
    try {
        first = std::thread(runFirst);
    } catch (const std::system_error&) {
        runFirst();
    }
    int secondResult = cut(e.rgb.data(), img.Width, img.Height, stride, e.points,
                           QV_SECOND_CHIP_SIZE, kSecondPadding, e.chip.data()) == 0
                           ? QV_OK
                           : QV_ERR_NO_FACE;
    float* second = out + QV_FEATURE_SIZE;
    if (secondResult == QV_OK) {
        std::copy(e.chip.begin(), e.chip.end(), e.chipF.begin());
        if (gCompanions.feature->runSecond(e.feature, e.chipF.data(), second) != 0)
            secondResult = QV_ERR_INTERNAL;
    }
    if (first.joinable())
        first.join();
    if (secondResult != QV_OK)
        return secondResult;
    if (firstResult != 0)
        return QV_ERR_INTERNAL;
    double norm = 0.0;
    for (int i = 0; i < QV_SECOND_FEATURE_SIZE; ++i)
        norm += static_cast<double>(second[i]) * second[i];
    // A chip that leaves every unit of the second network silent carries no identity.
    if (!(norm > 1e-12))
        return QV_ERR_NO_FACE;
    const auto inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (int i = 0; i < QV_SECOND_FEATURE_SIZE; ++i)
        second[i] *= inv;
    return QV_OK;
}

float Score(const float* card, const float* face) {
    return qv::engine::Compare(kComparison, card, face);
}

static_assert(QV_LANDMARK_POINTS == QV_LANDMARK_COUNT);
static_assert(QV_MEASURE_FEATURE_SIZE == kFeatureLength &&
              QV_MEASURE_FIRST_SIZE == QV_FEATURE_SIZE);

} // namespace

QV_EXPORT int ArcSoft_FIC_InitialEngine(void** handle) {
    if (!handle)
        return QV_ERR_NULL_ARGUMENT;
    std::lock_guard lock(gMutex);
    const int opened = OpenCompanions();
    if (opened != QV_OK)
        return opened;
    auto engine = std::unique_ptr<Engine>(new (std::nothrow) Engine{});
    if (!engine) {
        if (gCompanions.users == 0)
            gCompanions.close();
        return QV_ERR_INTERNAL;
    }
    engine->detect = gCompanions.detect->create();
    engine->landmark = gCompanions.landmark->create();
    engine->feature = gCompanions.feature->create();
    engine->firstFeature = gCompanions.feature->create();
    const int broken = !engine->detect                             ? QV_ERR_DETECT_BROKEN
                       : !engine->landmark                         ? QV_ERR_LANDMARK_BROKEN
                       : !engine->feature || !engine->firstFeature ? QV_ERR_FEATURE_BROKEN
                                                                   : QV_OK;
    if (broken != QV_OK) {
        DestroyContexts(*engine);
        if (gCompanions.users == 0)
            gCompanions.close();
        return broken;
    }
    ++gCompanions.users;
    gInstances.insert(engine.get());
    *handle = engine.release();
    return QV_OK;
}

QV_EXPORT int ArcSoft_FIC_UninitialEngine(void* handle) {
    std::lock_guard lock(gMutex);
    if (!handle || !gInstances.count(handle))
        return QV_ERR_HANDLE;
    gInstances.erase(handle);
    std::unique_ptr<Engine> engine(static_cast<Engine*>(handle));
    DestroyContexts(*engine);
    if (--gCompanions.users == 0)
        gCompanions.close();
    return QV_OK;
}

QV_EXPORT int ArcSoft_FIC_IdCardDataFeatureExtraction(void* handle, EngineImage* card) {
    Engine* e = Find(handle);
    if (!e)
        return QV_ERR_HANDLE;
    e->hasCard = false;
    const int checked = CheckImage(card);
    if (checked != QV_OK)
        return checked;
    try {
        QvBox boxes[kMaxFaces];
        int count = 0;
        int rc = Detect(*e, *card, boxes, count);
        if (rc != QV_OK)
            return rc;
        if (count == 0)
            return QV_ERR_NO_FACE;
        rc = Describe(*e, *card, boxes[0], e->card);
        e->hasCard = rc == QV_OK;
        return rc;
    } catch (const std::exception&) {
        return QV_ERR_INTERNAL;
    }
}

QV_EXPORT int ArcSoft_FIC_FaceDataFeatureExtraction(void* handle, int32_t flag, EngineImage* frame,
                                                    EngineFaceResult* face) {
    Engine* e = Find(handle);
    if (!e)
        return QV_ERR_HANDLE;
    e->hasFace = false;
    if (!face)
        return QV_ERR_NULL_ARGUMENT;
    *face = EngineFaceResult{};
    if (flag != 0)
        return QV_ERR_FLAG;
    const int checked = CheckImage(frame);
    if (checked != QV_OK)
        return checked;
    try {
        QvBox boxes[kMaxFaces];
        int count = 0;
        int rc = Detect(*e, *frame, boxes, count);
        if (rc != QV_OK)
            return rc;
        face->FaceCount = count;
        if (count == 0)
            return QV_ERR_NO_FACE;
        const QvBox& b = boxes[0];
        face->Left = std::clamp(static_cast<int32_t>(std::lround(b.left)), 0, frame->Width);
        face->Top = std::clamp(static_cast<int32_t>(std::lround(b.top)), 0, frame->Height);
        face->Right = std::clamp(static_cast<int32_t>(std::lround(b.right)), 0, frame->Width);
        face->Bottom = std::clamp(static_cast<int32_t>(std::lround(b.bottom)), 0, frame->Height);
        if (count > 1)
            return QV_ERR_SEVERAL_FACES;
        rc = Describe(*e, *frame, b, e->face);
        e->hasFace = rc == QV_OK;
        if (e->hasFace)
            std::copy(std::begin(e->points), std::end(e->points), std::begin(e->facePoints));
        return rc;
    } catch (const std::exception&) {
        return QV_ERR_INTERNAL;
    }
}

QV_EXPORT int ArcSoft_FIC_FaceIdCardCompare(void* handle, float threshold, float* score,
                                            int32_t* result) {
    Engine* e = Find(handle);
    if (!e)
        return QV_ERR_HANDLE;
    if (!score || !result)
        return QV_ERR_NULL_ARGUMENT;
    *score = 0.0f;
    *result = 0;
    if (!(threshold >= 0.0f && threshold <= 1.0f))
        return QV_ERR_THRESHOLD;
    if (!e->hasCard)
        return QV_ERR_NO_CARD_FEATURE;
    if (!e->hasFace)
        return QV_ERR_NO_FACE_FEATURE;
    *score = Score(e->card, e->face);
    *result = *score >= threshold ? 1 : 0;
    return QV_OK;
}

QV_EXPORT int QvEngine_FaceLandmarks(void* handle, EngineLandmarks* landmarks) {
    Engine* e = Find(handle);
    if (!e)
        return QV_ERR_HANDLE;
    if (!landmarks)
        return QV_ERR_NULL_ARGUMENT;
    *landmarks = EngineLandmarks{};
    if (!e->hasFace)
        return QV_ERR_NO_FACE_FEATURE;
    landmarks->PointCount = QV_LANDMARK_POINTS;
    for (int i = 0; i < QV_LANDMARK_POINTS; ++i) {
        landmarks->X[i] = e->facePoints[2 * i];
        landmarks->Y[i] = e->facePoints[2 * i + 1];
    }
    return QV_OK;
}

QV_EXPORT int32_t QvMeasure_KeptFeature(void* handle, int32_t which, float* out, int32_t capacity) {
    Engine* e = Find(handle);
    if (!e || !out || (which != 0 && which != 1) || capacity < kFeatureLength)
        return -1;
    if (!(which == 0 ? e->hasCard : e->hasFace))
        return 0;
    std::memcpy(out, which == 0 ? e->card : e->face, sizeof e->card);
    return kFeatureLength;
}

QV_EXPORT float QvMeasure_Score(const float* card, const float* face, int32_t length) {
    if (!card || !face || length != kFeatureLength)
        return -1.0f;
    return Score(card, face);
}

QV_EXPORT int32_t QvMeasure_Quality(void* handle, float* out, int32_t capacity) {
    Engine* e = Find(handle);
    if (!e || !out || capacity < 3)
        return -1;
    out[0] = e->quality.eyes;
    out[1] = e->quality.turn;
    out[2] = e->quality.sharpness;
    return 3;
}
