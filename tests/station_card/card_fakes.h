/*
 * Test doubles, each overriding one interface the card tick uses and leaving behind what was asked
 * of it. FakeReader acts on flags the test sets and counts every call. RecordingDisplay keeps the
 * last value each display call set, CountingVoice lists the clips in the order played, and
 * ScriptedEngine returns a preset code or throws. With the counters a test can check that every
 * opened port was closed and whether the engine was asked at all.
 */
#pragma once

// Stand-ins around the card tick: a reader driven by the test, a display that records, a voice
// that counts, an engine that answers from a script.

#include "station/card_reader.h"
#include "station/comparison_engine.h"
#include "station/station_display.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace qv::test {

class FakeReader : public CardReader {
public:
    explicit FakeReader(Prompter& p) : CardReader(p, QString()) {}

    bool bound = true;
    bool plugged = true;
    bool cardPresent = false;
    bool readSucceeds = true;
    QByteArray block;             // what ReadBaseMsg hands out
    std::function<void()> onRead; // e.g. writes photo.bmp
    int opens = 0, closes = 0, reads = 0, authentications = 0;
    bool portOpen = false;

    bool initCommBound() const override { return bound; }
    // The port opens only when the reader is plugged and kPort is requested; the result is 1 on
    // success and 0 otherwise, and the call is counted either way.
    int initComm(int port) override {
        ++opens;
        portOpen = plugged && port == kPort;
        return portOpen ? 1 : 0;
    }
    void closeComm() override {
        ++closes;
        portOpen = false;
    }
    // Succeeds only when the port is open and a card is present.
    int authenticate() override {
        ++authentications;
        return portOpen && cardPresent ? 1 : 0;
    }
    // On any failure it returns 0 without touching out or length and without running onRead. On
    // success it zero-fills kBlockSize bytes, copies at most that many from block and runs onRead
    // after the copy, so a photo written there appears exactly when a read succeeds.
    int readBaseMsg(unsigned char* out, int* length) override {
        ++reads;
        if (!portOpen || !cardPresent || !readSucceeds)
            return 0;
        std::memset(out, 0, kBlockSize);
        std::memcpy(out, block.constData(), std::min<size_t>(block.size(), kBlockSize));
        *length = kBlockSize;
        if (onRead)
            onRead();
        return 1;
    }
};

struct ColoredText {
    QString text;
    QColor color;
};

class RecordingDisplay : public StationDisplay {
public:
    // compareResult starts as old so that a test can tell whether a tick wrote to it.
    ColoredText readerConn, readResult, compareResult{QStringLiteral("old"), {}};
    CardPanelTexts panel;
    QImage photo;
    QString progress, resultMessage;
    int clears = 0;

    void setReaderConnText(const QString& t, const QColor& c) override { readerConn = {t, c}; }
    void setReadResultText(const QString& t, const QColor& c) override { readResult = {t, c}; }
    // Counts each clear and empties both the texts and the photo.
    void clearCardPanel() override {
        ++clears;
        panel = {};
        photo = {};
    }
    void showCardTexts(const CardPanelTexts& t) override { panel = t; }
    void showCardPhoto(const QImage& p) override { photo = p; }
    void setProgressText(const QString& t) override { progress = t; }
    void setResultMessageText(const QString& t) override { resultMessage = t; }
    void setCompareResult(const QString& t, const QColor& c) override { compareResult = {t, c}; }
    QSize videoPanelSize() const override { return {640, 480}; }
    void showFrame(const QImage&) override {}
    void showLivePhoto(const QImage&) override {}
    void setLivePhotoHeight(int) override {}
};

class CountingVoice : public VoicePlayer {
public:
    QList<VoiceClip> played;
    void play(VoiceClip clip) override { played.append(clip); }
};

class ScriptedEngine : public ComparisonEngine {
public:
    int cardCode = 0;
    bool cardThrows = false;
    int cardCalls = 0;
    PixelBuffer lastCard;

    // The call and the card buffer are recorded before any throw, so a test sees them even when
    // the engine fails.
    int idCardFeature(const PixelBuffer& card) override {
        ++cardCalls;
        lastCard = card;
        if (cardThrows)
            throw std::runtime_error("engine fault");
        return cardCode;
    }
    // Both return -1 for any input; these tests go no further than the card photo.
    int faceFeature(const PixelBuffer&, FaceBox&) override { return -1; }
    int compare(float, float&, int32_t&) override { return -1; }
};

} // namespace qv::test
