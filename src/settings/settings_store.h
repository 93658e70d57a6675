#pragma once

#include "ini_file.h"
#include "station_settings.h"

#include <optional>

namespace qv {

class Prompter;

// Parses an INI integer the way the station always has: decimal, or hexadecimal after "0x".
std::optional<int32_t> parseIniInteger(const QString& text);
// SENSE as written: the shortest decimal that reads back to the same single value.
QString formatSense(float sense);

// Moves StationSettings between memory and the settings file beside the program.
class SettingsStore {
public:
    SettingsStore(QString iniPath, Prompter& prompter);

    void LoadSettings(StationSettings& settings);
    // Writes MODE, SENSE, SOUND, LIVENESS in that order; stops at the first failing write and
    // reports it once. Returns false on failure.
    bool SaveSettings(const StationSettings& settings);

    // The camera: DEVICES/CAMERA, a device index or a video file or stream; "0" when unset.
    QString cameraSource();

    IniFile& file() { return ini_; }

private:
    IniFile ini_;
    Prompter& prompter_;
};

} // namespace qv
