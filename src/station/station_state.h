#pragma once

#include "core/version.h"
#include "records/card_record.h"

#include <QByteArray>
#include <QRect>
#include <QString>
#include <cstdint>
#include <optional>

namespace qv {

// The station's run-time state, in parts that each have one writer. The owner holds a part and
// writes it; everyone else gets a const reference, so a write from elsewhere does not compile.

// The running program's version in tenths, from the build's project(VERSION).
inline const int32_t AppVersion = Version::program().tenths();

// The verification under way, as everyone but its owner sees it: the card on the reader, its
// photos, the comparison and what the video shows over the frame. Written only by `Attempt`
// (attempt.h), which the Station owns; the ticks feed it events, the rest reads this view.
struct AttemptState {
    TIdCardRec CurrentCard;
    QByteArray CardPhotoStream; // card photo, a complete BMP file image
    QByteArray FacePhotoStream; // face crop of the latest attempt, a complete BMP file image

    QString OverlayText;
    bool OverlayVisible = false;

    bool CardRead = false;    // a card lies on the reader and was read
    bool Comparing = false;   // an attempt runs (the head-turn check included)
    int32_t AttemptTicks = 0; // card ticks since the attempt started
    // When the card was read, in milliseconds of the attempt's steady clock.
    std::optional<qint64> VerifyStopwatch;
};

// What the station knows of its reader, camera and engine. Owned by the Station: start-up, the
// ticks and the face engine write it; the window reads it. A resized window asks the Station
// for a new viewport instead of setting the flag itself.
struct DeviceState {
    bool CameraOpen = false;
    bool RecomputeViewport = true;
    QRect FrameViewport;

    bool ReaderLoaded = false;
    bool ReaderConnected = false;

    bool EngineLoaded = false;
    bool EngineReady = false;
    bool EngineFilesReady = false;
};

// The main window's state that stops the ticks. Owned by the main window; the Station and its
// ticks read it.
struct WindowFlags {
    bool recordsPageShown = false; // browse state
    bool InfoDialogOpen = false;
    bool reviewDialogOpen = false; // the operator decides about a refusal
};

// What the service query tells of this station. Owned by the Station: the machine id is fixed at
// construction, the count is read at start-up and raised by each recorded attempt's end.
struct ServiceData {
    int64_t ComparisonCount = 0;
    QString MachineId;
};

} // namespace qv
