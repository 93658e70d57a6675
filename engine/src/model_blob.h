// The network weights compiled into a companion (see model_blob.cpp). The feature companion
// carries a second network as qv_second_*.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
extern const uint8_t qv_model_bin[];
extern const uint8_t qv_model_bin_end[];
extern const char qv_model_manifest[];
extern const char qv_model_manifest_end[];
extern const uint8_t qv_second_bin[];
extern const uint8_t qv_second_bin_end[];
extern const char qv_second_manifest[];
extern const char qv_second_manifest_end[];
}

inline size_t ModelBinSize() {
    return static_cast<size_t>(qv_model_bin_end - qv_model_bin);
}
inline size_t ModelManifestSize() {
    return static_cast<size_t>(qv_model_manifest_end - qv_model_manifest);
}
