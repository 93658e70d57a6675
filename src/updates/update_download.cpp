#include "update_download.h"

#include "core/guarded_connect.h"

#include "core/errors.h"
#include "core/file_replacing.h"
#include "core/http_transport.h"
#include "core/logging.h"
#include "core/prompter.h"
#include "core/task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

namespace qv {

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
    // A failure (the archive cannot be written) is the general error report, then the window
    // closes.
    task_->reportFailuresTo(prompter_);
    connectGuarded(task_.get(), &Task::statusChanged, this, prompter_, &UpdateDownload::statusLine);
    connectGuarded(task_.get(), &Task::progress, this, prompter_,
                   [this](qint64 done, qint64) { emit progressChanged(int(done)); });
    connectGuarded(task_.get(), &Task::finished, this, prompter_, [this] {
        if (task_->state() == Task::State::Failed)
            outcome_ = int(Outcome::Failed);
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
    // Straight to a file beside the archive; it replaces the archive only when complete.
    QSaveFile file(offer_.archivePath);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw StationError(
            QStringLiteral("无法写入文件 %1：%2").arg(offer_.archivePath, file.errorString()));
    qint64 received = 0;
    std::atomic<qint64> announced{-1};
    std::atomic<bool> tooLarge{false};
    std::atomic<bool> brokenOff{false};
    std::atomic<bool> writeFailed{false};
    QElapsedTimer sinceStart;
    std::atomic<qint64> lastData{0};
    sinceStart.start();

    auto percentOf = [&](qint64 bytes) {
        const qint64 total = announced.load();
        return total > 0 ? int(std::min<qint64>(bytes * 100 / total, 100)) : 0;
    };
    auto stopped = [&] { return abortRequested_.load() || task.isAbortRequested(); };

    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(offer_.url);
    request.timeout = std::chrono::milliseconds(0); // bounded by the limits instead
    request.progress = [&](qint64 bytes, qint64 total) {
        announced = total;
        if (total > limits_.maxBytes)
            tooLarge = true;
        task.setProgress(percentOf(bytes), 100);
    };
    request.sink = [&](const QByteArray& piece) {
        dataReceived_ = true;
        lastData = sinceStart.elapsed();
        if (received + piece.size() > limits_.maxBytes) {
            tooLarge = true;
            return false;
        }
        if (file.write(piece) != piece.size()) {
            writeFailed = true;
            return false;
        }
        received += piece.size();
        task.setProgress(percentOf(received), 100);
        return !stopped();
    };
    request.abortRequested = [&] {
        const qint64 now = sinceStart.elapsed();
        if (now - lastData.load() > limits_.idle.count() || now > limits_.whole.count())
            brokenOff = true;
        return stopped() || tooLarge.load() || brokenOff.load();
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
    const bool complete = response.status == 200 && lengthOk && length > 0 && received == length &&
                          percentOf(received) == 100 && !stopped() && !brokenOff.load() &&
                          !tooLarge.load() && !writeFailed.load();
    qCInfo(lcOnline).noquote() << "download" << request.url.toDisplayString(QUrl::RemoveUserInfo)
                               << "status" << response.status << "received" << received << "of"
                               << (lengthOk ? length : -1) << "complete" << complete
                               << (brokenOff ? "broken off" : "") << response.error;
    if (writeFailed)
        throw StationError(
            QStringLiteral("无法写入文件 %1：%2").arg(offer_.archivePath, file.errorString()));
    if (tooLarge) {
        outcome_ = int(Outcome::Invalid);
        return;
    }
    if (!complete) {
        outcome_ = int(Outcome::Incomplete);
        return;
    }
    task.setProgress(100, 100);
    if (!file.commit())
        throw StationError(
            QStringLiteral("无法写入文件 %1：%2").arg(offer_.archivePath, file.errorString()));
    task.setStatus(QStringLiteral("下载完成，正在核验文件..."));

    // The signed manifest: a few hundred bytes; more is not one.
    QByteArray signature;
    bool sigTooLarge = false;
    QElapsedTimer sigClock;
    sigClock.start();
    HttpRequest sigRequest;
    sigRequest.method = "GET";
    sigRequest.url = QUrl(offer_.url + QStringLiteral(".sig"));
    sigRequest.timeout = limits_.signatureTimeout;
    sigRequest.sink = [&](const QByteArray& piece) {
        if (signature.size() + piece.size() > limits_.maxSignatureBytes) {
            sigTooLarge = true;
            return false;
        }
        signature.append(piece);
        return !stopped();
    };
    sigRequest.abortRequested = [&] {
        return stopped() || sigClock.elapsed() > limits_.signatureTimeout.count();
    };
    const HttpResponse sig = transport_.send(sigRequest);
    if (stopped()) {
        outcome_ = int(Outcome::Incomplete);
        return;
    }
    const QString sigPath = offer_.archivePath + QStringLiteral(".sig");
    if (sig.transferred() && sig.status == 200 && !sigTooLarge && !signature.isEmpty()) {
        writeFileReplacing(sigPath, signature);
    } else {
        // A signature left from an earlier archive must not travel with this one.
        QFile::remove(sigPath);
        qCWarning(lcOnline).noquote() << "no signature for the archive, status" << sig.status
                                      << (sigTooLarge ? "too large" : "") << sig.error;
        signature.clear();
    }
    bool accepted = false;
    if (!signature.isEmpty() && offer_.accept) {
        const MappedFile saved(offer_.archivePath);
        accepted = saved.ok() && offer_.accept(saved.bytes(), signature);
    }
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
    case Outcome::Failed:
        break; // the general error report has told the operator
    }
    closed_ = true;
    emit closeRequested(false);
}

} // namespace qv
