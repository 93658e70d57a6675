// The population basis of the score: per network, a centre and a unit axis, both over the kept
// feature's layout (first network's values, then the second's). Fitted by engine-bench --fit.
#pragma once

#include "companion.h"

constexpr int kScoreBasisLength = QV_FEATURE_SIZE + QV_SECOND_FEATURE_SIZE;

extern const float kScoreCentre[kScoreBasisLength];
extern const float kScoreAxis[kScoreBasisLength];
