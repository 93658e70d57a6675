#pragma once

#include "liveness_check.h"

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>

namespace qv {

// Texts of the card panel as the card tick shows them.
struct CardPanelTexts {
    QString name, gender, folk, birthDay, address, idNumber, agency, expire;
};

// What the card tick and the frame tick change on the screen. The main window implements it;
// tests record the calls. Colours: pass that as given, an invalid QColor means the default.
class StationDisplay {
public:
    virtual ~StationDisplay() = default;

    virtual void setReaderConnText(const QString& text, const QColor& color = {}) = 0;
    virtual void setReadResultText(const QString& text, const QColor& color = {}) = 0;
    virtual void clearCardPanel() = 0;
    virtual void showCardTexts(const CardPanelTexts& texts) = 0;
    virtual void showCardPhoto(const QImage& photo) = 0;
    virtual void setProgressText(const QString& text) = 0;      // RzStatusPane3
    virtual void setResultMessageText(const QString& text) = 0; // RzStatusPane4
    virtual void setCompareResult(const QString& text, const QColor& color = {}) = 0;

    // Frame tick.
    virtual QSize videoPanelSize() const = 0;
    virtual void showFrame(const QImage& frame) = 0;      // drawn stretched over PaintBox_Video
    virtual void showLivePhoto(const QImage& photo) = 0;  // Image_Person
    virtual void setLivePhotoHeight(int imageHeight) = 0; // moves frame, line and result label
    // Over the video while a head-turn check runs (hidden when guide.shown is false).
    virtual void showTurnGuide(const TurnGuide& guide) { (void)guide; }

    // Start-up and records: the counter pane, the mode pane, the full listing of the records
    // page. Screens without them ignore the calls.
    virtual void showCounters(const QString& text) { (void)text; }
    virtual void showRecordingMode(int32_t mode) { (void)mode; }
    virtual void showAllRecords() {}
};

enum class VoiceClip { Pass, Fail, Look, Range, NoMan, TurnLeft, TurnRight };

// Plays the voice prompts; the station's implementation honours the Sound setting.
class VoicePlayer {
public:
    virtual ~VoicePlayer() = default;
    virtual void play(VoiceClip clip) = 0;
};

} // namespace qv
