#pragma once

#include "comparison_engine.h"
#include "core/station_paths.h"

#include <QString>

namespace qv {

class Prompter;
struct DeviceState;

// The station's side of the face engine: loads libquorvant.so by its bare name (program folder
// first, then the system's search path), binds its five entry points (and the landmarks' of a
// library that has it), owns the one instance.
class FaceEngine final : public ComparisonEngine {
public:
    explicit FaceEngine(StationPaths paths);
    ~FaceEngine() override;
    FaceEngine(const FaceEngine&) = delete;
    FaceEngine& operator=(const FaceEngine&) = delete;

    // Loads and binds; on failure shows its box and leaves nothing bound.
    bool LoadFaceEngine(Prompter& prompter);
    // Ends the instance if any, unloads the library, clears the entry points and the
    // EngineLoaded and EngineReady of the devices given to startUp.
    void UnloadFaceEngine();

    // Creates the instance; the engine's code, 0 for success (-1 when nothing is loaded).
    int initialise();
    // Ends the instance if one exists.
    void endInstance();

    // Start-up: loads the engine when the engine files are ready and initialises it, setting
    // EngineLoaded and EngineReady; a failed initialisation shows its code.
    void startUp(DeviceState& devices, Prompter& prompter);

    bool loaded() const { return library_ != nullptr; }
    bool hasInstance() const { return handle_ != nullptr; }
    QString loadedFrom() const { return loadedFrom_; }

    int idCardFeature(const PixelBuffer& card) override;
    int faceFeature(const PixelBuffer& frame, FaceBox& face) override;
    int compare(float threshold, float& score, int32_t& result) override;
    bool providesLandmarks() const override;
    int faceLandmarks(FaceLandmarks& points) override;

private:
    struct EntryPoints;
    void clearEntryPoints();

    StationPaths paths_;
    void* library_ = nullptr;
    void* handle_ = nullptr;
    QString loadedFrom_;
    DeviceState* devices_ = nullptr; // the flags that follow this engine, set by startUp
    EntryPoints* entry_ = nullptr;   // owned; null while nothing is bound
};

} // namespace qv
