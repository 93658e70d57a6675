#pragma once

#include "core/version.h"
#include "records/card_record.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QRect>
#include <QString>
#include <cstdint>

namespace qv {

// The station's shared run-time state: written by the card tick and the frame tick, read by the
// recording. Owned by the main window's station object, alive from start-up to shutdown.
struct StationState {
    int32_t AppVersion = Version::program().tenths(); // tenths

    TIdCardRec CurrentCard;
    QByteArray CardPhotoStream; // card photo, a complete BMP file image
    QByteArray FacePhotoStream; // face crop of the latest attempt, a complete BMP file image

    QString OverlayText;
    bool OverlayVisible = false;

    bool CameraOpen = false;
    bool RecomputeViewport = true;
    QRect FrameViewport;

    bool ReaderLoaded = false;
    bool ReaderConnected = false;
    bool CardRead = false;

    bool EngineLoaded = false;
    bool EngineReady = false;
    bool EngineFilesReady = false;

    bool Comparing = false;
    int32_t AttemptTicks = 0;
    QElapsedTimer VerifyStopwatch;

    // Owned elsewhere, read by the ticks.
    bool recordsPageShown = false; // browse state
    bool InfoDialogOpen = false;
    bool ExportRunning = false;
    int64_t ComparisonCount = 0;
    QString MachineId;
};

} // namespace qv
