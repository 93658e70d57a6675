#pragma once

#include "settings/station_settings.h"
#include "station/station_display.h"

#include <QByteArray>
#include <QObject>
#include <array>

class QSoundEffect;

namespace qv {

// Name of a clip's resource, e.g. "RES_WAV_PASS".
const char* clipResourceName(VoiceClip clip);
// Loads a clip's WAV image from the program's resources.
QByteArray loadClip(VoiceClip clip);

// The voice prompts, loaded once and played asynchronously while Sound is on. A new prompt
// cuts off one still playing. Without an audio device nothing is heard and nothing fails.
class VoicePrompts final : public QObject, public VoicePlayer {
public:
    VoicePrompts(const StationSettings& settings, QObject* parent = nullptr);
    void play(VoiceClip clip) override;

private:
    const StationSettings& settings_;
    std::array<QSoundEffect*, 7> effects_{}; // children of this object
};

} // namespace qv
