#include "card_poller.h"

#include "card_reader.h"
#include "comparison_engine.h"
#include "core/device_files.h"
#include "core/logging.h"
#include "core/prompter.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QScopeGuard>
#include <QtEndian>
#include <cstdlib>
#include <exception>
#include <vector>

namespace qv {

namespace {
const QColor kGreen(0, 128, 0);
const QColor kRed(255, 0, 0);
const QColor kOrange(255, 165, 0);
} // namespace

bool bmpHoldsAllRows(const QByteArray& bmp) {
    if (bmp.size() < 54 || !bmp.startsWith("BM"))
        return false;
    const auto* p = reinterpret_cast<const uchar*>(bmp.constData());
    const quint32 offset = qFromLittleEndian<quint32>(p + 10);
    const qint64 width = qFromLittleEndian<qint32>(p + 18);
    const qint64 height = std::abs(static_cast<qint64>(qFromLittleEndian<qint32>(p + 22)));
    const quint16 bits = qFromLittleEndian<quint16>(p + 28);
    const quint32 compression = qFromLittleEndian<quint32>(p + 30);
    if (compression != 0 && compression != 3) // run-length rows have no fixed size
        return true;
    const qint64 stride = (width * bits + 31) / 32 * 4;
    return width > 0 && offset + stride * height <= bmp.size();
}

void probeCardReader(CardReader& reader, DeviceState& devices) {
    devices.ReaderLoaded = reader.load();
    // The probe leaves the port open; the ticks open and close it as usual.
    devices.ReaderConnected = devices.ReaderLoaded && reader.initComm(CardReader::kPort) == 1;
    qCInfo(lcDevice) << "reader loaded" << devices.ReaderLoaded << "connected"
                     << devices.ReaderConnected;
}

CardPoller::CardPoller(Deps deps) : d_(std::move(deps)) {}

CardPoller::TickResult CardPoller::tick() {
    Attempt& attempt = d_.attempt;
    DeviceState& dev = d_.devices;
    if (d_.activity().cardTicksPaused())
        return TickResult::Skipped;

    TickResult result = TickResult::Continue;
    if (!dev.ReaderLoaded || !d_.reader.initCommBound()) {
        d_.display.setReaderConnText(QStringLiteral("读卡设备驱动异常,请重启！"));
        d_.display.setReadResultText(QString());
        result = TickResult::Stop;
    } else if (d_.reader.initComm(CardReader::kPort) != 1) {
        d_.display.setReaderConnText(QStringLiteral("读卡设备未连接"), kRed);
        if (dev.ReaderConnected) {
            qCWarning(lcDevice) << "reader unplugged";
            warn(QStringLiteral("未连接身份证读卡器!"));
        }
        dev.ReaderConnected = false;
        d_.reader.closeComm();
    } else {
        d_.display.setReaderConnText(QStringLiteral("读卡设备已连接"), kGreen);
        dev.ReaderConnected = true;
        if (d_.reader.authenticate() != 1) {
            d_.display.setReadResultText(QStringLiteral("无身份证"), kOrange);
            switch (attempt.cardAbsent()) {
            case Attempt::CardGone::ShowIdle:
                d_.display.setProgressText(QStringLiteral("核验用时"));
                clearPanel();
                break;
            case Attempt::CardGone::ClearPanel:
                clearPanel();
                break;
            case Attempt::CardGone::Nothing:
                break;
            }
        } else if (attempt.view().CardRead) {
            // The same card still lies there: it is not read again.
            attempt.cardStillThere();
        } else {
            readCard();
        }
        d_.reader.closeComm();
    }

    // The time-out is judged here, where the ticks are counted, so it ends the attempt whether
    // or not the camera delivers frames.
    attempt.cardTickDone();
    return result;
}

void CardPoller::readCard() {
    Attempt& attempt = d_.attempt;
    attempt.cardLaidDown();
    d_.display.setProgressText(QStringLiteral("正在核验..."));
    d_.display.setResultMessageText(QString());

    // A photo left from an earlier card must never pass for this one's.
    const QString photoPath = QDir(d_.photoDir).filePath(QLatin1String(kCardPhotoFile));
    if (QFileInfo::exists(photoPath) && !QFile::remove(photoPath)) {
        qCWarning(lcDevice) << "earlier card photo cannot be removed, card not read:" << photoPath;
        return;
    }

    // Room beyond the block in case a library writes more than it promises.
    std::vector<unsigned char> block(1024, 0);
    int length = 0;
    if (d_.reader.readBaseMsg(block.data(), &length) != 1) {
        // Marked as read all the same: it is read again only after being laid down anew.
        qCWarning(lcDevice) << "card could not be read";
        return;
    }
    const CardBlockFields fields = decodeCardBlock(
        QByteArray(reinterpret_cast<const char*>(block.data()), CardReader::kBlockSize));
    if (!isWellFormedCardId(trimCardText(fields.id))) {
        // An empty or garbled block: a failed read, never a card to verify and record.
        qCWarning(lcDevice) << "card block without a valid ID number, read refused";
        QFile::remove(photoPath);
        return;
    }
    d_.display.setCompareResult(QString());
    d_.display.setReadResultText(QStringLiteral("读卡正确"), kGreen);

    panel_ = cardPanelFor(fields, panel_);
    d_.display.showCardTexts(panel_);
    attempt.cardRead(cardRecordFor(panel_));
    qCInfo(lcDevice) << "card read" << attempt.view().CurrentCard.ID;

    QImage photo;
    if (!loadPhoto(photo)) {
        // A missing or broken photo file ends this card like a photo that cannot be converted.
        warn(QStringLiteral("身份证照片加载失败!"));
        return;
    }

    if (d_.settings.fillIn()) {
        QString message;
        int verdict = kRosterCheckFailed;
        try {
            verdict = d_.checkRoster ? d_.checkRoster(message) : 0;
        } catch (const std::exception& e) {
            qCWarning(lcDevice) << "roster check failed:" << e.what();
        }
        if (verdict != 0 && verdict != 1 && verdict != 2) {
            // Not "查无此人": the person may well be on the roster. Nothing is compared or
            // recorded.
            attempt.refuse(QStringLiteral("核验错误"));
            d_.display.setResultMessageText(QStringLiteral("名单核对失败"));
            return;
        }
        if (verdict == 1 || verdict == 2) {
            play(verdict == 1 ? VoiceClip::Range : VoiceClip::NoMan);
            attempt.refuse(verdict == 1 ? QStringLiteral("不在时间范围")
                                        : QStringLiteral("查无此人"));
            d_.display.setResultMessageText(message);
            return;
        }
    }

    if (d_.devices.EngineReady && d_.engine != nullptr) {
        startAttempt(photo);
    } else {
        attempt.refuse(QStringLiteral("核验错误"));
        d_.display.setResultMessageText(QStringLiteral("核验组件异常"));
    }
}

bool CardPoller::loadPhoto(QImage& photo) {
    QFile file(QDir(d_.photoDir).filePath(QLatin1String(kCardPhotoFile)));
    // The card photo in the clear stays on disk no longer than it takes to read it.
    const auto removeFile = qScopeGuard([&] { file.remove(); });
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcDevice) << "no card photo:" << file.fileName() << file.errorString();
        return false;
    }
    if (file.size() > kMaxCardPhotoBytes) {
        qCWarning(lcDevice) << "card photo refused, file of" << file.size() << "bytes";
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (!bmpHoldsAllRows(bytes)) {
        qCWarning(lcDevice) << "card photo refused, the file is cut short:" << file.fileName();
        return false;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "BMP");
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxCardPhotoSide || size.height() > kMaxCardPhotoSide) {
        qCWarning(lcDevice) << "card photo refused, size" << size;
        return false;
    }
    if (!reader.read(&photo)) {
        qCWarning(lcDevice) << "card photo is not a bitmap:" << file.fileName()
                            << reader.errorString();
        return false;
    }
    d_.display.showCardPhoto(photo);
    d_.attempt.cardPhotoRead(bytes);
    return true;
}

void CardPoller::startAttempt(const QImage& photo) {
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
        d_.attempt.startComparing();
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
