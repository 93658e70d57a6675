// The calls between libquorvant.so and its companion engine files. Each companion exports one
// function, qv_<name>_api, returning its table; the interface refuses a table of another version.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_COMPANION_VERSION 2u
#define QV_CHIP_SIZE 150
#define QV_FEATURE_SIZE 128
#define QV_SECOND_CHIP_SIZE 224
#define QV_SECOND_FEATURE_SIZE 1024
#define QV_LANDMARK_COUNT 68

typedef struct QvBox {
    float left, top, right, bottom;
} QvBox;

// Each create returns a context for one engine instance (null on failure: model damaged or
// out of memory); destroy accepts null. The calls return 0 on success.
typedef struct QvDetectApi {
    uint32_t version;
    void* (*create)(void);
    void (*destroy)(void* ctx);
    // Grey image; upsample n doubles it n times before searching (small card photos). Returns the
    // number of faces found (boxes beyond `capacity` are dropped, largest first), -1 on error.
    int32_t (*detect)(void* ctx, const uint8_t* gray, int32_t width, int32_t height, int32_t stride,
                      int32_t upsample, QvBox* boxes, int32_t capacity);
} QvDetectApi;

typedef struct QvLandmarkApi {
    uint32_t version;
    void* (*create)(void);
    void (*destroy)(void* ctx);
    // Raw network: 112 x 112 RGB float input (0..255), 136 outputs (x, y relative to the input).
    int32_t (*run)(void* ctx, const float* rgb112, float* out136);
    // The 68 landmarks (x, y in image pixels) of the face in `box` of an RGB image.
    int32_t (*locate)(void* ctx, const uint8_t* rgb, int32_t width, int32_t height, int32_t stride,
                      const QvBox* box, float* points136);
    // Cuts the `size` square RGB chip aligned on the landmarks, `padding` (a fraction of the
    // face) around it.
    int32_t (*cut)(const uint8_t* rgb, int32_t width, int32_t height, int32_t stride,
                   const float* points136, int32_t size, double padding, uint8_t* chip);
} QvLandmarkApi;

typedef struct QvFeatureApi {
    uint32_t version;
    void* (*create)(void);
    void (*destroy)(void* ctx);
    // Raw network: QV_CHIP_SIZE square RGB float input (0..255), 128 outputs.
    int32_t (*run)(void* ctx, const float* rgbChip, float* out128);
    // The second network, trained on other faces: QV_SECOND_CHIP_SIZE square RGB float input
    // (0..255), QV_SECOND_FEATURE_SIZE outputs.
    int32_t (*runSecond)(void* ctx, const float* rgbChip, float* out1024);
} QvFeatureApi;

typedef const QvDetectApi* (*QvDetectApiFn)(void);
typedef const QvLandmarkApi* (*QvLandmarkApiFn)(void);
typedef const QvFeatureApi* (*QvFeatureApiFn)(void);

#ifdef __cplusplus
}
#endif
