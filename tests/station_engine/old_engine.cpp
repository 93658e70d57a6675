// An engine library of the first generation: the five entry points and nothing else (no
// landmarks). Every call succeeds without looking at a picture.
#include <cstdint>

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int gInstance = 0;
} // namespace

QV_EXPORT int ArcSoft_FIC_InitialEngine(void** handle) {
    *handle = &gInstance;
    return 0;
}
QV_EXPORT int ArcSoft_FIC_UninitialEngine(void*) {
    return 0;
}
QV_EXPORT int ArcSoft_FIC_IdCardDataFeatureExtraction(void*, void*) {
    return 0;
}
QV_EXPORT int ArcSoft_FIC_FaceDataFeatureExtraction(void*, int32_t, void*, void*) {
    return 0;
}
QV_EXPORT int ArcSoft_FIC_FaceIdCardCompare(void*, float, float* score, int32_t* result) {
    *score = 1.0f;
    *result = 1;
    return 0;
}
