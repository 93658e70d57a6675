// The network weights compiled into a companion (see model_blob.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
extern const uint8_t qv_model_bin[];
extern const uint8_t qv_model_bin_end[];
extern const char qv_model_manifest[];
extern const char qv_model_manifest_end[];
}

inline size_t ModelBinSize() {
    return static_cast<size_t>(qv_model_bin_end - qv_model_bin);
}
inline size_t ModelManifestSize() {
    return static_cast<size_t>(qv_model_manifest_end - qv_model_manifest);
}
