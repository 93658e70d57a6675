// The face sets beside the repository (../shared/faces) are a declared input of the engine's
// accuracy tests. Where the build requires them (CI, QV_REQUIRE_FACE_SETS) a missing set fails
// the test, so that a run without them cannot pass as complete; elsewhere the test is skipped
// with the same message.
#pragma once

#include <gtest/gtest.h>

#ifdef QV_REQUIRE_FACE_SETS
#define QV_FACE_SET_MISSING(message)                                                               \
    FAIL() << message << " (this build requires the face sets: QV_REQUIRE_FACE_SETS)"
#else
#define QV_FACE_SET_MISSING(message) GTEST_SKIP() << message
#endif
