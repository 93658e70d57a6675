#pragma once

#include "attempt.h"
#include "card_decoder.h"
#include "pixel_buffer.h"
#include "settings/station_settings.h"
#include "station_activity.h"
#include "station_display.h"

#include <QImage>
#include <QString>
#include <functional>

namespace qv {

class CardReader;
class ComparisonEngine;
class Prompter;

// True when a BMP file image is long enough for all the pixel rows its header announces (image
// readers take a cut file and fill the rest in). Compressed rows are not checked.
bool bmpHoldsAllRows(const QByteArray& bmp);

// Loads the reader library and probes the reader once, as start-up does before the card timer
// starts. The timer is to run only when ReaderLoaded is set afterwards.
void probeCardReader(CardReader& reader, DeviceState& devices);

// The card timer's work: one call per 500 ms tick. The caller switches its timer off around
// tick() and on again only while tick() returns Continue.
class CardPoller {
public:
    // A card photo is small (102 x 126 on a real card); anything far beyond is refused before it
    // is decoded, so a faulty reader cannot freeze the station or bloat every record.
    static constexpr int kMaxCardPhotoSide = 1024;
    static constexpr qint64 kMaxCardPhotoBytes = 8 * 1024 * 1024;

    enum class TickResult {
        Skipped,  // records page shown or information dialog open: nothing done
        Continue, // tick done, keep polling
        Stop,     // the reader library is unusable: polling ends for this run
    };

    // 0 go on, 1 outside every verification window, 2 not on the roster, kRosterCheckFailed when
    // the roster could not be read (a fault for the operator, nothing to tell the person). Fills
    // the message for the status bar.
    using RosterCheck = std::function<int(QString& resultMessage)>;
    static constexpr int kRosterCheckFailed = -1;

    struct Deps {
        Attempt& attempt;     // told what the reader shows; judges its time-out here
        DeviceState& devices; // written: the reader's flags; read: the engine's
        std::function<StationActivity()> activity; // the tick pauses as it says
        const StationSettings& settings;
        StationDisplay& display;
        VoicePlayer& voice;
        Prompter& prompter;
        CardReader& reader;
        ComparisonEngine* engine; // may be null; used only when EngineReady
        QString photoDir;         // where the reader library leaves photo.bmp
        RosterCheck checkRoster;
    };

    explicit CardPoller(Deps deps);

    TickResult tick();

    // The card photo of the latest card, as the engine got it.
    const PixelBuffer& cardPixels() const { return cardPixels_; }

private:
    void readCard();
    bool loadPhoto(QImage& photo);
    void startAttempt(const QImage& photo);
    void play(VoiceClip clip);
    void warn(const QString& text);
    void clearPanel();

    Deps d_;
    CardPanelTexts panel_; // what the card panel shows
    PixelBuffer cardPixels_;
};

} // namespace qv
