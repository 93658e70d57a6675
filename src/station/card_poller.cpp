#include "card_poller.h"

#include "card_reader.h"
#include "comparison_engine.h"
#include "core/logging.h"
#include "core/prompter.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <exception>
#include <vector>

namespace qv {

namespace {
const QColor kGreen(0, 128, 0);
const QColor kRed(255, 0, 0);
const QColor kOrange(255, 165, 0);
} // namespace

void StartCardReader(CardReader& reader, StationState& state) {
    state.ReaderLoaded = reader.load();
    // The probe leaves the port open; the ticks open and close it as usual.
    state.ReaderConnected = state.ReaderLoaded && reader.initComm(CardReader::kPort) == 1;
    qCInfo(lcDevice) << "reader loaded" << state.ReaderLoaded << "connected"
                     << state.ReaderConnected;
}

CardPoller::CardPoller(Deps deps) : d_(std::move(deps)) {}

CardPoller::TickResult CardPoller::tick() {
    StationState& s = d_.state;
    if (s.RecordsPageShown || s.InfoDialogOpen)
        return TickResult::Skipped;

    TickResult result = TickResult::Continue;
    if (!s.ReaderLoaded || !d_.reader.initCommBound()) {
        d_.display.setReaderConnText(QStringLiteral("读卡设备驱动异常,请重启！"));
        d_.display.setReadResultText(QString());
        result = TickResult::Stop;
    } else if (d_.reader.initComm(CardReader::kPort) != 1) {
        d_.display.setReaderConnText(QStringLiteral("读卡设备未连接"), kRed);
        if (s.ReaderConnected) {
            qCWarning(lcDevice) << "reader unplugged";
            warn(QStringLiteral("未连接身份证读卡器!"));
        }
        s.ReaderConnected = false;
        d_.reader.closeComm();
    } else {
        d_.display.setReaderConnText(QStringLiteral("读卡设备已连接"), kGreen);
        s.ReaderConnected = true;
        if (d_.reader.authenticate() != 1) {
            d_.display.setReadResultText(QStringLiteral("无身份证"), kOrange);
            s.CardRead = false;
            s.OverlayText = QStringLiteral("请出示身份证");
            d_.display.setProgressText(QStringLiteral("核验用时"));
            clearPanel();
        } else if (s.CardRead) {
            // The same card still lies there: it is not read again.
            if (s.Comparing)
                s.OverlayText = QStringLiteral("请正视相机");
        } else {
            readCard();
        }
        d_.reader.closeComm();
    }

    s.OverlayVisible = !s.OverlayVisible;
    if (s.Comparing)
        ++s.AttemptTicks;
    return result;
}

void CardPoller::readCard() {
    StationState& s = d_.state;
    s.CardRead = true;
    s.CurrentCard.reset();
    s.CardPhotoStream.clear();
    s.FacePhotoStream.clear();
    d_.display.setProgressText(QStringLiteral("正在核验..."));
    d_.display.setResultMessageText(QString());

    // Room beyond the block in case a library writes more than it promises.
    std::vector<unsigned char> block(1024, 0);
    int length = 0;
    if (d_.reader.readBaseMsg(block.data(), &length) != 1) {
        // Marked as read all the same: it is read again only after being laid down anew.
        qCWarning(lcDevice) << "card could not be read";
        return;
    }
    s.VerifyStopwatch.start();
    d_.display.setCompareResult(QString());
    d_.display.setReadResultText(QStringLiteral("读卡正确"), kGreen);

    const CardBlockFields fields = DecodeCardBlock(
        QByteArray(reinterpret_cast<const char*>(block.data()), CardReader::kBlockSize));
    panel_ = CardPanelFor(fields, panel_);
    d_.display.showCardTexts(panel_);
    s.CurrentCard = CardRecordFor(panel_);
    qCInfo(lcDevice) << "card read" << s.CurrentCard.ID;

    QImage photo;
    if (!loadPhoto(photo)) {
        // A missing or broken photo file ends this card like a photo that cannot be converted.
        warn(QStringLiteral("身份证照片加载失败!"));
        return;
    }

    if (d_.settings.fillIn()) {
        QString message;
        const int verdict = d_.checkRoster ? d_.checkRoster(message) : 0;
        if (verdict == 1 || verdict == 2) {
            play(verdict == 1 ? VoiceClip::Range : VoiceClip::NoMan);
            s.OverlayText =
                verdict == 1 ? QStringLiteral("不在时间范围") : QStringLiteral("查无此人");
            d_.display.setResultMessageText(message);
            return;
        }
    }

    if (s.EngineReady && d_.engine != nullptr) {
        startAttempt(photo);
    } else {
        s.OverlayText = QStringLiteral("核验错误");
        d_.display.setResultMessageText(QStringLiteral("核验组件异常"));
    }
}

bool CardPoller::loadPhoto(QImage& photo) {
    QFile file(QDir(d_.photoDir).filePath(QStringLiteral("photo.bmp")));
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcDevice) << "no card photo:" << file.fileName() << file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (!photo.loadFromData(bytes, "BMP")) {
        qCWarning(lcDevice) << "card photo is not a bitmap:" << file.fileName();
        return false;
    }
    d_.display.showCardPhoto(photo);
    d_.state.CardPhotoStream = bytes;
    return true;
}

void CardPoller::startAttempt(const QImage& photo) {
    StationState& s = d_.state;
    try {
        // The engine takes blue, green, red bytes whatever depth the file had.
        if (!BitmapToPixelBuffer(photo.convertToFormat(QImage::Format_BGR888), cardPixels_)) {
            warn(QStringLiteral("身份证照片加载失败!"));
            return;
        }
        const int code = d_.engine->idCardFeature(cardPixels_);
        if (code != 0) {
            qCWarning(lcDevice) << "card feature failed with" << code;
            warn(QStringLiteral("证件照片加载错误，请重试！"));
            return;
        }
        s.Comparing = true;
        s.AttemptTicks = 0;
        play(VoiceClip::Look);
    } catch (const std::exception& e) {
        qCWarning(lcDevice) << "card feature raised" << e.what();
        warn(QStringLiteral("证件照片读取失败!"));
    }
}

void CardPoller::play(VoiceClip clip) {
    if (d_.settings.Sound)
        d_.voice.play(clip);
}

void CardPoller::warn(const QString& text) {
    d_.prompter.warning(QStringLiteral("错误信息"), text, PromptOwner::MainWindow);
}

void CardPoller::clearPanel() {
    panel_ = CardPanelTexts{};
    d_.display.clearCardPanel();
}

} // namespace qv
