#pragma once

#include "scripted_prompter.h"

#include "composition/composed_station.h"
#include "core/clock.h"
#include "core/device_files.h"
#include "station/station.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace qv::test {

// The station on its real parts, composed as the program composes it, laid out as an installation:
// the test program's folder is the program folder (the reader library leaves photo.bmp beside the
// running program; the settings file is named after the test program), a temporary working folder
// holds the records file and links to the engine files, and is the current folder, where the engine
// looks for them. The program's libraries are found through the test program's run path.
class StationRig {
public:
    StationRig() {
        previousDir_ = QDir::currentPath();
        for (const char* f : kEngineFiles)
            QFile::link(QStringLiteral(QV_BIN_DIR "/") + QString::fromLatin1(f),
                        work.filePath(QString::fromLatin1(f)));
        QDir::setCurrent(work.path());
    }
    ~StationRig() {
        station = nullptr;
        composed.reset();
        QDir::setCurrent(previousDir_);
        QFile::remove(paths().settingsFile());
    }
    StationRig(const StationRig&) = delete;
    StationRig& operator=(const StationRig&) = delete;

    StationPaths paths() const {
        return {QCoreApplication::applicationDirPath(),
                QCoreApplication::applicationName() + QStringLiteral("-rig"), work.path()};
    }

    // Writes the camera setting (and any further settings text) and runs the start-up
    // sequence, optionally with frame sources of the test's own.
    Station& start(StationDisplay& display, VoicePlayer& voice, const QString& camera,
                   Station::FrameSourceFactory frames = {}, const QByteArray& moreSettings = {}) {
        QFile ini(paths().settingsFile());
        if (ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
            ini.write("[DEVICES]\nCAMERA=" + camera.toUtf8() + "\n" + moreSettings);
        ini.close();
        context = std::make_unique<StationContext>(StationContext{prompter, clock, paths(), {}});
        composed = std::make_unique<ComposedStation>(*context, display);
        station = &composed->station();
        if (frames)
            station->setFrameSourceFactory(std::move(frames));
        if (beforeStart)
            beforeStart(*composed);
        composed->startUp(voice);
        return *station;
    }

    // Sets the station up before its start-up runs (download windows, transport).
    std::function<void(ComposedStation&)> beforeStart;
    QTemporaryDir work;
    ScriptedPrompter prompter;
    SystemClock clock;
    std::unique_ptr<StationContext> context;
    std::unique_ptr<ComposedStation> composed; // the station with its surroundings
    Station* station = nullptr;

private:
    QString previousDir_;
};

} // namespace qv::test
