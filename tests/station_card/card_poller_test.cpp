// The card tick driven tick by tick against a reader the test controls.

#include "card_fakes.h"
#include "station/card_poller.h"
#include "support/scripted_prompter.h"
#include "support/station_parts.h"

#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

using qv::CardPoller;
using qv::VoiceClip;
using Result = CardPoller::TickResult;

// Fills only the fields these tests need: the GBK name at 0, the birth date at 44, the ID number
// at 124 and the validity dates at 174 and 183. An empty id replaces nothing and leaves the ID
// field all zeros.
QByteArray cardBlock(const QByteArray& gbkName, const QByteArray& id) {
    QByteArray block(192, '\0');
    block.replace(0, gbkName.size(), gbkName);
    block.replace(44, 8, "19680510");
    block.replace(124, id.size(), id);
    block.replace(174, 8, "20150620");
    block.replace(183, 8, "20350620");
    return block;
}

class CardTick : public ::testing::Test {
protected:
    // Starts with the library loaded and the reader connected, a well-formed card block, and a
    // read that writes a 102 by 126 photo, so most tests only have to lay and take the card.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        state_.ReaderLoaded = true;
        state_.ReaderConnected = true;
        reader_.block = cardBlock(QByteArray::fromHex("bfc2c1d5"), "230103196805100469");
        reader_.onRead = [this] { writePhoto(QColor(200, 150, 120)); };
    }

    // Reads the saved file back so that tests can compare the poller's stored photo stream with
    // the exact bytes on disk. An ASSERT here leaves only this helper, not the test.
    void writePhoto(const QColor& color) {
        QImage image(102, 126, QImage::Format_RGB888);
        image.fill(color);
        ASSERT_TRUE(image.save(dir_.filePath("photo.bmp"), "BMP"));
        QFile written(dir_.filePath("photo.bmp"));
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        photoWritten_ = written.readAll();
    }
    // Opening write-only truncates the file, so these bytes replace any photo already in the
    // folder.
    void writePhotoBytes(const QByteArray& bytes) {
        QFile f(dir_.filePath("photo.bmp"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // Takes the card away and lays it down again: the next tick reads it anew.
    Result relayCard() {
        takeCard();
        tick();
        layCard();
        // Only the second tick's result is returned; the first tick just lets the poller see that
        // the card is gone.
        return tick();
    }

    // The poller is built on first use, so a test can set withEngine_, settings or state before it
    // exists. The activity callback is recomputed from the current state each time it is called.
    // The roster callback counts its calls, writes a message naming the verdict and returns
    // rosterVerdict_. With withEngine_ false no engine is passed.
    CardPoller& poller() {
        if (!poller_)
            poller_ = std::make_unique<CardPoller>(CardPoller::Deps{
                state_.attempt, state_,
                [this] { return qv::StationActivity::of(state_.view(), state_); }, settings_,
                display_, voice_, prompter_, reader_, withEngine_ ? &engine_ : nullptr, dir_.path(),
                [this](QString& message) {
                    ++rosterCalls_;
                    message = QStringLiteral("roster says ") + QString::number(rosterVerdict_);
                    return rosterVerdict_;
                }});
        return *poller_;
    }
    Result tick() { return poller().tick(); }

    void layCard() { reader_.cardPresent = true; }
    void takeCard() { reader_.cardPresent = false; }

    QTemporaryDir dir_;
    qv::test::StationParts state_;
    qv::StationSettings settings_;
    qv::test::RecordingDisplay display_;
    qv::test::CountingVoice voice_;
    qv::test::ScriptedPrompter prompter_;
    // reader_ needs prompter_, which is declared above it and so is constructed first.
    qv::test::FakeReader reader_{prompter_};
    qv::test::ScriptedEngine engine_;
    bool withEngine_ = true;
    int rosterVerdict_ = 0;
    int rosterCalls_ = 0;
    QByteArray photoWritten_;
    // Declared last so that it is destroyed first, before every part handed to it in Deps.
    std::unique_ptr<CardPoller> poller_;
};

// The ticks are: no card, the card, two more with the same card, then the card removed, five in
// all, which matches five opens and five closes. The card is read once when it is laid down, and
// the photo file is removed once the photo is held in memory. Removing the card clears the panel
// and brings back the waiting prompt.
TEST_F(CardTick, NoCardThenCardReadOnceThenRemoved) {
    EXPECT_EQ(tick(), Result::Continue);
    EXPECT_EQ(display_.readerConn.text, QStringLiteral("读卡设备已连接"));
    EXPECT_EQ(display_.readerConn.color, QColor(0, 128, 0));
    EXPECT_EQ(display_.readResult.text, QStringLiteral("无身份证"));
    EXPECT_EQ(display_.readResult.color, QColor(255, 165, 0));
    EXPECT_EQ(state_.view().OverlayText, QStringLiteral("请出示身份证"));
    EXPECT_EQ(display_.progress, QStringLiteral("核验用时"));
    EXPECT_EQ(display_.clears, 1);

    layCard();
    EXPECT_EQ(tick(), Result::Continue);
    EXPECT_EQ(reader_.reads, 1);
    EXPECT_TRUE(state_.view().CardRead);
    EXPECT_EQ(display_.readResult.text, QStringLiteral("读卡正确"));
    EXPECT_EQ(display_.progress, QStringLiteral("正在核验..."));
    EXPECT_TRUE(display_.compareResult.text.isEmpty());
    EXPECT_EQ(display_.panel.name, QStringLiteral("柯琳"));
    EXPECT_EQ(display_.panel.expire, QStringLiteral("2015.06.20 - 2035.06.20"));
    EXPECT_EQ(state_.view().CurrentCard.ID, QStringLiteral("230103196805100469"));
    EXPECT_EQ(state_.view().CurrentCard.Birth, QStringLiteral("1968年05月10日"));
    EXPECT_EQ(display_.photo.size(), QSize(102, 126));
    EXPECT_EQ(state_.view().CardPhotoStream, photoWritten_);
    EXPECT_FALSE(QFile::exists(dir_.filePath("photo.bmp")))
        << "the photo in the clear is gone once it is in memory";
    EXPECT_TRUE(state_.view().VerifyStopwatch.has_value());

    // The same card stays: not read again, and the panel stays filled.
    tick();
    tick();
    EXPECT_EQ(reader_.reads, 1);
    EXPECT_EQ(display_.panel.name, QStringLiteral("柯琳"));

    takeCard();
    tick();
    EXPECT_FALSE(state_.view().CardRead);
    EXPECT_TRUE(display_.panel.name.isEmpty());
    EXPECT_EQ(state_.view().OverlayText, QStringLiteral("请出示身份证"));
    EXPECT_EQ(display_.progress, QStringLiteral("核验用时"));

    // Every tick opened the port and closed it again.
    EXPECT_EQ(reader_.opens, 5);
    EXPECT_EQ(reader_.closes, 5);
    EXPECT_TRUE(prompter_.shown.isEmpty());
}

// A card swapped while the reader still reports one present is not read. Only a tick that sees no
// card lets the next card be read.
TEST_F(CardTick, CardExchangedBetweenTicksIsNotRead) {
    layCard();
    tick();
    reader_.block = cardBlock(QByteArray::fromHex("d5c5c8fd"), "110108199001020011");
    tick();
    EXPECT_EQ(reader_.reads, 1);
    EXPECT_EQ(state_.view().CurrentCard.Name, QStringLiteral("柯琳"));

    takeCard();
    tick();
    layCard();
    tick();
    EXPECT_EQ(reader_.reads, 2);
    EXPECT_EQ(state_.view().CurrentCard.Name, QStringLiteral("张三"));
}

// The warning comes once when a connected reader disappears, not on every tick it stays gone.
// Plugging it back in restores the text without a prompt, and unplugging again warns a second
// time. opens equals closes, so a failed open is still followed by a close.
TEST_F(CardTick, UnplugWarnsOncePerUnpluggingAndGreenReturnsByItself) {
    auto warnings = [&] { return prompter_.texts().count(QStringLiteral("未连接身份证读卡器!")); };
    tick();
    reader_.plugged = false;
    tick();
    EXPECT_EQ(display_.readerConn.text, QStringLiteral("读卡设备未连接"));
    EXPECT_EQ(display_.readerConn.color, QColor(255, 0, 0));
    EXPECT_FALSE(state_.ReaderConnected);
    ASSERT_EQ(warnings(), 1);
    EXPECT_EQ(prompter_.shown.first().caption, QStringLiteral("错误信息"));
    EXPECT_EQ(prompter_.shown.first().owner, qv::PromptOwner::MainWindow);
    EXPECT_EQ(prompter_.shown.first().icon, qv::PromptIcon::Warning);
    tick();
    tick();
    EXPECT_EQ(warnings(), 1);

    reader_.plugged = true;
    tick();
    EXPECT_EQ(display_.readerConn.text, QStringLiteral("读卡设备已连接"));
    EXPECT_TRUE(state_.ReaderConnected);
    reader_.plugged = false;
    tick();
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(reader_.opens, reader_.closes);
}

// The warning follows only a lost connection: starting already disconnected shows the disconnected
// text but no prompt.
TEST_F(CardTick, ReaderAbsentAtStartUpGivesNoWarning) {
    state_.ReaderConnected = false; // the start-up probe found nothing
    reader_.plugged = false;
    tick();
    EXPECT_EQ(display_.readerConn.text, QStringLiteral("读卡设备未连接"));
    EXPECT_TRUE(prompter_.shown.isEmpty());
}

// Either the records page or the open info dialog makes the tick return Skipped without opening
// the port or changing the overlay's visibility. The card laid meanwhile stays unread, so the
// first normal tick reads it.
TEST_F(CardTick, NothingHappensOnTheRecordsPageOrWhileTheInfoDialogIsOpen) {
    layCard();
    for (bool records : {true, false}) {
        state_.recordsPageShown = records;
        state_.InfoDialogOpen = !records;
        const bool visible = state_.view().OverlayVisible;
        EXPECT_EQ(tick(), Result::Skipped);
        EXPECT_EQ(reader_.opens, 0);
        EXPECT_EQ(state_.view().OverlayVisible, visible);
    }
    state_.InfoDialogOpen = false;
    tick();
    EXPECT_EQ(reader_.reads, 1) << "the waiting card is read at the next tick";
}

// A reader whose functions are not bound stops polling, whichever value ReaderLoaded has. The tick
// still flips the overlay's visibility and does not open the port.
TEST_F(CardTick, UnusableLibraryStopsPolling) {
    for (bool loaded : {false, true}) {
        state_.ReaderLoaded = loaded;
        reader_.bound = false;
        const bool visible = state_.view().OverlayVisible;
        EXPECT_EQ(tick(), Result::Stop);
        EXPECT_EQ(display_.readerConn.text, QStringLiteral("读卡设备驱动异常,请重启！"));
        EXPECT_TRUE(display_.readResult.text.isEmpty());
        EXPECT_NE(state_.view().OverlayVisible, visible);
        EXPECT_EQ(reader_.opens, 0);
    }
}

// With the engine not ready, a card that was read ends at once with the error overlay and message;
// no attempt starts and the engine is not called.
TEST_F(CardTick, EngineNotReadyEndsEveryCardWithTheComponentMessage) {
    state_.EngineReady = false;
    layCard();
    tick();
    EXPECT_EQ(state_.view().OverlayText, QStringLiteral("核验错误"));
    EXPECT_EQ(display_.resultMessage, QStringLiteral("核验组件异常"));
    EXPECT_FALSE(state_.view().Comparing);
    EXPECT_EQ(engine_.cardCalls, 0);
}

// A readable card with a ready engine starts an attempt on the same tick, plays Look once and
// hands the card photo to the engine.
TEST_F(CardTick, CardPhotoStartsTheAttemptAndTicksCountIt) {
    state_.EngineReady = true;
    layCard();
    tick();
    ASSERT_TRUE(state_.view().Comparing);
    EXPECT_EQ(state_.view().AttemptTicks, 1) << "the starting tick already counts";
    EXPECT_EQ(voice_.played, QList<VoiceClip>{VoiceClip::Look});
    // 102 pixels wide: cut to 100, three bytes a pixel in blue, green, red order.
    EXPECT_EQ(engine_.lastCard.Width, 100);
    EXPECT_EQ(engine_.lastCard.Height, 126);
    EXPECT_EQ(engine_.lastCard.BitsPerPixel, 24);
    ASSERT_GE(engine_.lastCard.Data.size(), 3u);
    EXPECT_EQ(engine_.lastCard.Data[0], 120);
    EXPECT_EQ(engine_.lastCard.Data[2], 200);

    // On the next tick the overlay asks the person to face the camera, and its visibility flips.
    const bool visible = state_.view().OverlayVisible;
    tick();
    EXPECT_EQ(state_.view().OverlayText, QStringLiteral("请正视相机"));
    EXPECT_EQ(state_.view().AttemptTicks, 2);
    EXPECT_NE(state_.view().OverlayVisible, visible);

    // Taking the card away does not end the attempt: the panel clears, the person is still
    // asked to face the camera.
    takeCard();
    tick();
    EXPECT_TRUE(state_.view().Comparing);
    EXPECT_EQ(state_.view().AttemptTicks, 3);
    EXPECT_TRUE(display_.panel.name.isEmpty());
    EXPECT_EQ(state_.view().OverlayText, QStringLiteral("请正视相机"));

    // A new card starts a new attempt.
    layCard();
    // Laying a card again restarts the count at 1 and asks the engine a second time.
    tick();
    EXPECT_EQ(state_.view().AttemptTicks, 1);
    EXPECT_EQ(engine_.cardCalls, 2);
}

// A nonzero code and a thrown exception each give their own single warning. No attempt starts, no
// clip plays and the port is still closed. prompter_.clear() keeps one case's prompt out of the
// next.
TEST_F(CardTick, EngineRefusalsGiveTheirWarningAndNoAttempt) {
    struct Case {
        int code;
        bool throws;
        QString message;
    };
    const Case cases[] = {
        {7, false, QStringLiteral("证件照片加载错误，请重试！")},
        {0, true, QStringLiteral("证件照片读取失败!")},
    };
    state_.EngineReady = true;
    for (const Case& c : cases) {
        engine_.cardCode = c.code;
        engine_.cardThrows = c.throws;
        prompter_.clear();
        takeCard();
        tick();
        layCard();
        EXPECT_EQ(tick(), Result::Continue);
        EXPECT_EQ(prompter_.texts(), QStringList{c.message});
        EXPECT_FALSE(state_.view().Comparing);
        EXPECT_TRUE(voice_.played.isEmpty());
        EXPECT_EQ(reader_.opens, reader_.closes);
    }
}

// A BMP header claiming a size, followed by a few bytes of pixels.
QByteArray bmpHeader(qint32 width, qint32 height) {
    // Writes a 54-byte header followed by 64 bytes, with little-endian fields at their BMP
    // offsets. These are the file size at 2, pixel data at 54, an info header size of 40 at 14,
    // width at 18, height at 22, one plane at 26 and 24 bits a pixel at 28. At 3 bytes a pixel,
    // 4000 by 5000 would need 60,000,000 bytes of pixels, far more than follow.
    QByteArray b(54 + 64, '\0');
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<quint32>(b.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<quint32>(width));
    put32(22, static_cast<quint32>(height));
    b[26] = 1;
    b[28] = 24;
    return b;
}

// Every bad photo, from none at all to one 1025 pixels wide or one byte over 8 MiB, ends the same
// way. There is one load-failure prompt, no attempt, no engine call, no stored stream and no photo
// file left behind. Each case swaps onRead, and relayCard runs it through a fresh read.
TEST_F(CardTick, BadCardPhotosAreAPhotoLoadFailureAndPollingGoesOn) {
    struct Case {
        const char* what;
        std::function<void()> write;
    };
    QImage wide(1025, 20, QImage::Format_RGB888);
    wide.fill(Qt::gray);
    const Case cases[] = {
        {"none written", [] {}},
        {"not a bitmap", [&] { writePhotoBytes("BM garbage"); }},
        {"header of 4000 x 5000", [&] { writePhotoBytes(bmpHeader(4000, 5000)); }},
        {"1025 pixels wide", [&] { ASSERT_TRUE(wide.save(dir_.filePath("photo.bmp"), "BMP")); }},
        {"beyond 8 MB", [&] { writePhotoBytes(QByteArray(8 * 1024 * 1024 + 1, 'B')); }},
        {"pixels cut short",
         [&] {
             // writePhoto first produces a valid bitmap, then the truncating write keeps only its
             // first half, so the header is sound but pixels are missing.
             writePhoto(Qt::red);
             writePhotoBytes(photoWritten_.left(photoWritten_.size() / 2));
         }},
    };
    state_.EngineReady = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_.onRead = c.write;
        prompter_.clear();
        EXPECT_EQ(relayCard(), Result::Continue);
        EXPECT_EQ(prompter_.texts(), QStringList{QStringLiteral("身份证照片加载失败!")});
        EXPECT_EQ(prompter_.shown.value(0).caption, QStringLiteral("错误信息"));
        EXPECT_FALSE(state_.view().Comparing);
        EXPECT_EQ(engine_.cardCalls, 0);
        EXPECT_TRUE(state_.view().CardPhotoStream.isEmpty());
        EXPECT_FALSE(QFile::exists(dir_.filePath("photo.bmp")));
        EXPECT_EQ(reader_.opens, reader_.closes);
    }
}

// Only a photo written by the current read is used. A leftover file together with a read that
// writes none is a load failure, and the engine count stays at 1 from the first card.
TEST_F(CardTick, PhotoLeftByTheCardBeforeIsNeverTakenForTheNextOne) {
    state_.EngineReady = true;
    layCard();
    tick();
    ASSERT_TRUE(state_.view().Comparing);

    // The first card's photo is back in the folder (a reader that keeps its own copy, or a
    // deletion that failed); the next read reports success without writing one.
    writePhoto(Qt::blue);
    reader_.onRead = [] {};
    EXPECT_EQ(relayCard(), Result::Continue);
    EXPECT_EQ(prompter_.texts(), QStringList{QStringLiteral("身份证照片加载失败!")});
    EXPECT_FALSE(state_.view().Comparing);
    EXPECT_EQ(engine_.cardCalls, 1);
    EXPECT_TRUE(state_.view().CardPhotoStream.isEmpty());
}

// The blocks carry an all-zero ID field, 17 characters, a date of 30 February, all-zero digits and
// a question mark as the last character. Each ends with the progress text still showing
// verification, no ID kept, no attempt and no photo file left in the folder. The trace shows the
// 18-character field plus the byte after it.
TEST_F(CardTick, BlockWithoutAValidIdNumberIsAFailedRead) {
    const QByteArray name = QByteArray::fromHex("bfc2c1d5");
    const QByteArray blocks[] = {
        QByteArray(192, '\0'),
        cardBlock(name, ""),
        cardBlock(name, "23010319680510046"),  // 17 characters
        cardBlock(name, "230103196802300469"), // 30 February
        cardBlock(name, "000000000000000000"),
        cardBlock(name, "23010319680510046?"),
    };
    state_.EngineReady = true;
    for (const QByteArray& block : blocks) {
        SCOPED_TRACE(block.mid(124, 19).toStdString());
        reader_.block = block;
        display_.readResult = {};
        EXPECT_EQ(relayCard(), Result::Continue);
        EXPECT_NE(display_.readResult.text, QStringLiteral("读卡正确"));
        EXPECT_EQ(display_.progress, QStringLiteral("正在核验..."));
        EXPECT_FALSE(state_.view().Comparing);
        EXPECT_TRUE(state_.view().CurrentCard.ID.isEmpty());
        EXPECT_EQ(engine_.cardCalls, 0);
        EXPECT_FALSE(QFile::exists(dir_.filePath("photo.bmp")));
    }
    // An X as the last character is accepted, so the rejections above are not about letters in
    // general.
    reader_.block = cardBlock(name, "21010219920226082X");
    relayCard();
    EXPECT_TRUE(state_.view().Comparing) << "a well-formed number with X is read";
}

// A read that fails is tried once for each time the card is laid down: the second tick does not
// read again, and the compare result keeps its old text. Taking the card away and laying it down
// again is what allows the next read.
TEST_F(CardTick, FailedReadIsNotRetriedUntilTheCardIsLaidAgain) {
    reader_.readSucceeds = false;
    layCard();
    tick();
    tick();
    EXPECT_EQ(reader_.reads, 1);
    EXPECT_EQ(display_.progress, QStringLiteral("正在核验..."));
    EXPECT_NE(display_.readResult.text, QStringLiteral("读卡正确"));
    EXPECT_EQ(display_.compareResult.text, QStringLiteral("old"));

    reader_.readSucceeds = true;
    takeCard();
    tick();
    layCard();
    tick();
    EXPECT_EQ(reader_.reads, 2);
    EXPECT_EQ(state_.view().CurrentCard.Name, QStringLiteral("柯琳"));
}

// In Mode 1 the roster is asked and its verdict decides what happens. Verdicts 2 and 1 play their
// own clips and stop with the matching overlay and the roster's message, and 0 lets the attempt
// start with Look. Mode 0 does not ask the roster, so verdict 2 still compares. Two cases compare,
// hence two engine calls.
TEST_F(CardTick, RosterCheckInFillInMode) {
    struct Case {
        int mode;
        int verdict;
        QString overlay;
        QList<VoiceClip> played;
        bool compares;
    };
    const Case cases[] = {
        {1, 2, QStringLiteral("查无此人"), {VoiceClip::NoMan}, false},
        {1, 1, QStringLiteral("不在时间范围"), {VoiceClip::Range}, false},
        {1, 0, {}, {VoiceClip::Look}, true},
        {0, 2, {}, {VoiceClip::Look}, true}, // append mode asks no roster
    };
    state_.EngineReady = true;
    for (const Case& c : cases) {
        settings_.Mode = c.mode;
        rosterVerdict_ = c.verdict;
        rosterCalls_ = 0;
        voice_.played.clear();
        takeCard();
        tick();
        layCard();
        tick();
        EXPECT_EQ(rosterCalls_, c.mode == 1 ? 1 : 0);
        EXPECT_EQ(voice_.played, c.played) << c.verdict;
        EXPECT_EQ(state_.view().Comparing, c.compares) << c.verdict;
        if (!c.compares) {
            EXPECT_EQ(state_.view().OverlayText, c.overlay);
            EXPECT_EQ(display_.resultMessage,
                      QStringLiteral("roster says ") + QString::number(c.verdict));
        }
    }
    EXPECT_EQ(engine_.cardCalls, 2);
}

// The failure value is not taken as an unknown person: it gives the error overlay and its own
// message, plays nothing and starts no attempt.
TEST_F(CardTick, RosterThatCannotBeReadIsAFaultNotAnUnknownPerson) {
    settings_.Mode = 1;
    state_.EngineReady = true;
    rosterVerdict_ = CardPoller::kRosterCheckFailed;
    layCard();
    EXPECT_EQ(tick(), Result::Continue);
    EXPECT_EQ(rosterCalls_, 1);
    EXPECT_EQ(state_.view().OverlayText, QStringLiteral("核验错误"));
    EXPECT_EQ(display_.resultMessage, QStringLiteral("名单核对失败"));
    EXPECT_TRUE(voice_.played.isEmpty()) << "the person hears nothing";
    EXPECT_FALSE(state_.view().Comparing);
    EXPECT_EQ(engine_.cardCalls, 0);
    EXPECT_EQ(reader_.opens, reader_.closes);
}

// With sound off the verdict still sets the overlay, but no clip plays.
TEST_F(CardTick, SoundOffPlaysNothing) {
    settings_.Sound = false;
    settings_.Mode = 1;
    rosterVerdict_ = 2;
    layCard();
    tick();
    EXPECT_EQ(state_.view().OverlayText, QStringLiteral("查无此人"));
    EXPECT_TRUE(voice_.played.isEmpty());
}

} // namespace
