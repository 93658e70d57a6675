#include "update_download.h"

#include "core/errors.h"
#include "core/http_transport.h"
#include "core/logging.h"
#include "core/prompter.h"
#include "core/task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

namespace qv {

namespace {

// A signature is 64 bytes or their Base64 text; anything much larger is not one.
constexpr qsizetype kMaxSignatureBytes = 4096;

void saveReplacing(const QString& path, const QByteArray& data) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw StationError(QStringLiteral("无法写入文件 %1：%2").arg(path, file.errorString()));
}

} // namespace

UpdateDownload::UpdateDownload(DownloadOffer offer, HttpTransport& transport, Prompter& prompter,
                               QObject* parent)
    : QObject(parent), offer_(std::move(offer)), transport_(transport), prompter_(prompter) {}

UpdateDownload::~UpdateDownload() = default;

void UpdateDownload::start() {
    if (task_)
        return;
    abortRequested_ = false;
    downloadVerified_ = false;
    dataReceived_ = false;
    task_ = std::make_unique<ThreadTask>([this](ThreadTask& task) { transfer(task); });
    connect(task_.get(), &Task::statusChanged, this, &UpdateDownload::statusLine);
    connect(task_.get(), &Task::progress, this,
            [this](qint64 done, qint64) { emit progressChanged(int(done)); });
    connect(task_.get(), &Task::finished, this, [this] {
        if (task_->state() == Task::State::Failed) {
            qCWarning(lcOnline).noquote() << "download failed:" << task_->failReason();
            outcome_ = int(Outcome::Invalid);
        }
        conclude();
    });
    task_->start();
}

void UpdateDownload::applyPressed() {
    if (!downloadVerified_ || closed_)
        return;
    closed_ = true;
    emit closeRequested(true);
}

void UpdateDownload::abortPressed() {
    if (closed_)
        return;
    if (downloadVerified_) {
        closed_ = true;
        emit closeRequested(false);
        return;
    }
    abortRequested_ = true;
}

void UpdateDownload::transfer(ThreadTask& task) {
    task.setStatus(QStringLiteral("正在下载..."));
    QByteArray buffer;
    std::atomic<qint64> announced{-1};
    std::atomic<bool> tooLarge{false};
    std::atomic<bool> brokenOff{false};
    QElapsedTimer sinceData;
    std::atomic<qint64> lastData{0};
    sinceData.start();

    auto percentOf = [&](qint64 received) {
        const qint64 total = announced.load();
        return total > 0 ? int(std::min<qint64>(received * 100 / total, 100)) : 0;
    };

    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(offer_.url);
    request.timeout = std::chrono::milliseconds(0); // bounded by the idle limit instead
    request.progress = [&](qint64 received, qint64 total) {
        announced = total;
        if (total > limits_.maxBytes)
            tooLarge = true;
        task.setProgress(percentOf(received), 100);
    };
    request.sink = [&](const QByteArray& piece) {
        dataReceived_ = true;
        lastData = sinceData.elapsed();
        if (buffer.size() + piece.size() > limits_.maxBytes) {
            tooLarge = true;
            return false;
        }
        buffer.append(piece);
        task.setProgress(percentOf(buffer.size()), 100);
        return !abortRequested_.load() && !task.isAbortRequested();
    };
    request.abortRequested = [&] {
        if (sinceData.elapsed() - lastData.load() > limits_.idle.count())
            brokenOff = true;
        return abortRequested_.load() || task.isAbortRequested() || tooLarge.load() ||
               brokenOff.load();
    };
    const HttpResponse response = transport_.send(request);

    // An answer other than the file itself is no data of the archive.
    if (response.status != 200)
        dataReceived_ = false;
    const QByteArray lengthHeader = response.header("Content-Length");
    bool lengthOk = false;
    const qint64 length = lengthHeader.trimmed().toLongLong(&lengthOk);
    if (lengthOk)
        announced = length;
    const bool complete = response.status == 200 && lengthOk && length > 0 &&
                          percentOf(buffer.size()) == 100 && !abortRequested_.load() &&
                          !brokenOff.load() && !tooLarge.load();
    qCInfo(lcOnline).noquote() << "download" << request.url.toDisplayString(QUrl::RemoveUserInfo)
                               << "status" << response.status << "received" << buffer.size() << "of"
                               << (lengthOk ? length : -1) << "complete" << complete
                               << (brokenOff ? "broken off" : "") << response.error;
    if (tooLarge) {
        outcome_ = int(Outcome::Invalid);
        return;
    }
    if (!complete) {
        outcome_ = int(Outcome::Incomplete);
        return;
    }

    task.setProgress(100, 100);
    saveReplacing(offer_.archivePath, buffer);
    task.setStatus(QStringLiteral("下载完成，正在核验文件..."));

    HttpRequest sigRequest;
    sigRequest.method = "GET";
    sigRequest.url = QUrl(offer_.url + QStringLiteral(".sig"));
    sigRequest.timeout = limits_.signatureTimeout;
    sigRequest.abortRequested = [&] { return task.isAbortRequested(); };
    const HttpResponse sig = transport_.send(sigRequest);
    const QString sigPath = offer_.archivePath + QStringLiteral(".sig");
    QByteArray signature;
    if (sig.transferred() && sig.status == 200 && sig.body.size() <= kMaxSignatureBytes) {
        signature = sig.body;
        saveReplacing(sigPath, signature);
    } else {
        // A signature left from an earlier archive must not travel with this one.
        QFile::remove(sigPath);
        qCWarning(lcOnline) << "no signature for the archive, status" << sig.status;
    }
    const bool accepted = !signature.isEmpty() && offer_.accept && offer_.accept(buffer, signature);
    outcome_ = int(accepted ? Outcome::Verified : Outcome::Invalid);
}

void UpdateDownload::conclude() {
    if (closed_)
        return;
    switch (Outcome(outcome_.load())) {
    case Outcome::Verified:
        downloadVerified_ = true;
        emit statusLine(QStringLiteral("文件正常，请点击确认更新按钮。"));
        emit applyEnabled();
        return;
    case Outcome::Invalid:
        emit statusLine(QStringLiteral("下载的更新文件异常!"));
        prompter_.error(QStringLiteral("更新出错"),
                        QStringLiteral("下载的更新文件异常！更新失败！"));
        break;
    case Outcome::Incomplete:
        if (offer_.kind == DownloadKind::Component && !dataReceived_)
            prompter_.error(QStringLiteral("更新出错"),
                            QStringLiteral("更新文件不存在！更新失败！"));
        break;
    }
    closed_ = true;
    emit closeRequested(false);
}

} // namespace qv
