/* Measurement aids of libquorvant.so for the engine's own tools (engine-bench); the station does
 * not use them. They let a tool keep the features an instance extracted and score any two of
 * them with the engine's own mapping, so that accuracy runs need one extraction per picture
 * instead of one per pair.
 */
#ifndef QUORVANT_MEASURE_H
#define QUORVANT_MEASURE_H

#include <stdint.h>

/* A kept feature: QV_MEASURE_FIRST_SIZE values of the first network, then the second's. */
#define QV_MEASURE_FEATURE_SIZE 1152
#define QV_MEASURE_FIRST_SIZE 128

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the kept card (which 0) or face (which 1) feature of an instance into out. Returns the
 * feature length, 0 when none is kept, -1 on a bad handle or argument or a capacity below the
 * length. */
int32_t QvMeasure_KeptFeature(void* handle, int32_t which, float* out, int32_t capacity);
/* The score ArcSoft_FIC_FaceIdCardCompare gives for a card and a face feature of the returned
 * length; -1 on a null argument or another length. */
float QvMeasure_Score(const float* card, const float* face, int32_t length);
/* The quality of the face the latest extraction described: eye distance in pixels, turn (0
 * frontal .. 1 profile) and sharpness. Returns 3, -1 on a bad handle or a capacity below 3. */
int32_t QvMeasure_Quality(void* handle, float* out, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
