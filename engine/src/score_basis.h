// The engine's fitted comparison (comparison.h), compiled in. Written by engine-bench --fit.
#pragma once

#include "comparison.h"

extern const qv::engine::Comparison kComparison;
