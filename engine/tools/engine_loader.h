// Binds the five entry points of libquorvant.so by name, as the station does.
#pragma once

#include "quorvant_engine.h"

#include <dlfcn.h>
#include <string>

namespace qv {

// Each pointer takes its type from the declaration in quorvant_engine.h, so a changed signature
// there breaks the casts in open() at compile time instead of at call time.
struct EngineEntryPoints {
    void* library = nullptr;
    decltype(&ArcSoft_FIC_InitialEngine) init = nullptr;
    decltype(&ArcSoft_FIC_UninitialEngine) uninit = nullptr;
    decltype(&ArcSoft_FIC_IdCardDataFeatureExtraction) card = nullptr;
    decltype(&ArcSoft_FIC_FaceDataFeatureExtraction) face = nullptr;
    decltype(&ArcSoft_FIC_FaceIdCardCompare) compare = nullptr;

    EngineEntryPoints() = default;
    // Copying is deleted because two copies would each dlclose the same handle.
    EngineEntryPoints(const EngineEntryPoints&) = delete;
    EngineEntryPoints& operator=(const EngineEntryPoints&) = delete;
    ~EngineEntryPoints() {
        if (library)
            dlclose(library);
    }

    // RTLD_NOW resolves every symbol at load, so a library with unmet dependencies fails here; the
    // result is true only when all five names are found, and after a partial miss the library
    // stays open until the destructor closes it.
    bool open(const std::string& path) {
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        init = reinterpret_cast<decltype(init)>(dlsym(library, "ArcSoft_FIC_InitialEngine"));
        uninit = reinterpret_cast<decltype(uninit)>(dlsym(library, "ArcSoft_FIC_UninitialEngine"));
        card = reinterpret_cast<decltype(card)>(
            dlsym(library, "ArcSoft_FIC_IdCardDataFeatureExtraction"));
        face = reinterpret_cast<decltype(face)>(
            dlsym(library, "ArcSoft_FIC_FaceDataFeatureExtraction"));
        compare =
            reinterpret_cast<decltype(compare)>(dlsym(library, "ArcSoft_FIC_FaceIdCardCompare"));
        return init && uninit && card && face && compare;
    }
};

} // namespace qv
