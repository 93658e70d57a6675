/* Face / ID-card comparison engine: the interface of libquorvant.so.
 *
 * The engine keeps the latest card feature and the latest face feature of an instance; the
 * compare call takes no feature data. Every entry point returns 0 on success and one of the
 * codes below otherwise. Calls on one instance must not overlap; separate instances may be used
 * from separate threads.
 *
 * Images: PixelFormat QV_PIXEL_FORMAT_BGR24 (three bytes per pixel: blue, green, red), top-down
 * rows, Planes[0] the first row, Pitches[0] the bytes from one row to the next (at least
 * 3 x Width). The other planes and pitches are ignored.
 *
 * Engine files: ArcSoft_FIC_InitialEngine loads the companions libquorvant_detect.so,
 * libquorvant_landmark.so and libquorvant_feature.so from the current working directory.
 */
#ifndef QUORVANT_ENGINE_H
#define QUORVANT_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_PIXEL_FORMAT_BGR24 0x201u

typedef struct EngineImage {
    uint32_t PixelFormat;
    int32_t Width;
    int32_t Height;
    uint8_t* Planes[4];
    int32_t Pitches[4];
} EngineImage;

typedef struct EngineFaceResult {
    int32_t FaceCount;
    int32_t Left, Top, Right, Bottom;
} EngineFaceResult;

#define QV_LANDMARK_POINTS 68

/* The 68 landmarks of a face in image pixels, in the usual order: jaw 0-16 (image left to
 * right), brows 17-26, nose bridge 27-30 (30 the tip), nostrils 31-35, eyes 36-47, mouth 48-67. */
typedef struct EngineLandmarks {
    int32_t PointCount;
    float X[QV_LANDMARK_POINTS];
    float Y[QV_LANDMARK_POINTS];
} EngineLandmarks;

/* Result codes. */
enum {
    QV_OK = 0,
    QV_ERR_HANDLE = 1,          /* null handle, or not an instance of this engine */
    QV_ERR_NULL_ARGUMENT = 2,   /* a required pointer argument is null */
    QV_ERR_PIXEL_FORMAT = 3,    /* PixelFormat is not QV_PIXEL_FORMAT_BGR24 */
    QV_ERR_IMAGE_SIZE = 4,      /* Width or Height below 24 or above 8192 */
    QV_ERR_IMAGE_DATA = 5,      /* Planes[0] null, or Pitches[0] below 3 x Width */
    QV_ERR_NO_FACE = 6,         /* no face found in the image */
    QV_ERR_SEVERAL_FACES = 7,   /* frame: more than one face; no face feature kept */
    QV_ERR_NO_CARD_FEATURE = 8, /* compare: no card feature extracted since the last failure */
    QV_ERR_NO_FACE_FEATURE = 9, /* compare: no face feature extracted since the last failure */
    QV_ERR_THRESHOLD = 10,      /* threshold not a number in 0..1 */
    QV_ERR_FLAG = 11,           /* frame extraction flag other than 0 */
    QV_ERR_INTERNAL = 12,       /* out of memory or an unexpected failure inside the engine */
    QV_ERR_WORKING_DIR = 20,    /* the current working directory cannot be read */
    /* Engine file missing from the working directory: 100 + its number. */
    QV_ERR_DETECT_MISSING = 101,
    QV_ERR_LANDMARK_MISSING = 102,
    QV_ERR_FEATURE_MISSING = 103,
    /* Engine file present but not loadable, of another version, or its model is damaged. */
    QV_ERR_DETECT_BROKEN = 111,
    QV_ERR_LANDMARK_BROKEN = 112,
    QV_ERR_FEATURE_BROKEN = 113
};

/* Creates an instance; *handle is written only on success. */
int ArcSoft_FIC_InitialEngine(void** handle);
/* Ends an instance; the handle is invalid afterwards. */
int ArcSoft_FIC_UninitialEngine(void* handle);
/* Finds the largest face on a card photo and keeps its feature. On failure the kept card
 * feature is dropped. */
int ArcSoft_FIC_IdCardDataFeatureExtraction(void* handle, EngineImage* card);
/* Finds the faces of a camera frame (flag must be 0). face->FaceCount gets the number of faces
 * found (also on QV_ERR_NO_FACE and QV_ERR_SEVERAL_FACES), the rectangle that of the largest
 * one. Exactly one face: its feature is kept and 0 returned; otherwise the kept face feature is
 * dropped. */
int ArcSoft_FIC_FaceDataFeatureExtraction(void* handle, int32_t flag, EngineImage* frame,
                                          EngineFaceResult* face);
/* Compares the kept card and face features: *score in 0..1, *result 1 when *score reaches
 * threshold, else 0.
 *
 * Each feature holds two descriptors from networks trained on different faces. Each descriptor,
 * scaled to length 1, is moved by the population centre of its side (card photos and camera
 * frames have their own), loses its part along a population axis (from the mean of other faces
 * to that of East Asian ones, which two East Asian strangers share) and is taken by a learned
 * matrix into a space where the ways one person's descriptors vary count less; d1 and d2 are the
 * cosine distances there. The score is a logistic function of their fused distance
 * d = d1 + w * d2: score = 1 / (1 + exp((d - c) / s)), strictly falling in d. Centres, axis,
 * matrices and w, c, s were fitted on a colour calibration set so that the score 0.82 sits
 * where East Asian impostors reach at most 0.01 % of pairs and 0.1 % of attempts for persons
 * left out of the fit. */
int ArcSoft_FIC_FaceIdCardCompare(void* handle, float threshold, float* score, int32_t* result);

/* Added later (an engine may lack it; look it up by name): the landmarks of the face whose
 * feature the latest frame extraction kept, PointCount QV_LANDMARK_POINTS. QV_ERR_NO_FACE_FEATURE
 * when that extraction kept no face feature. */
int QvEngine_FaceLandmarks(void* handle, EngineLandmarks* landmarks);

#ifdef __cplusplus
}
#endif

#endif
