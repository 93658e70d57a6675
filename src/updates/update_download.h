#pragma once

#include "update_package.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace qv {

class HttpTransport;
class Prompter;
class ThreadTask;

// Which of the two download windows: the engine component set or the application.
using DownloadKind = UpdateKind;

// One archive on offer, as a download window needs it.
struct DownloadOffer {
    DownloadKind kind = DownloadKind::Component;
    QString url;         // as offered, untrimmed; the signed manifest is fetched from url + ".sig"
    QString archivePath; // "dllskd.zip" / "appexe.zip" in the working folder; + ".sig" beside
    // Decides whether the received archive and its signed manifest are acceptable (the maker's,
    // for this kind and version, a readable zip with safe names). Called on the download's
    // worker thread.
    std::function<bool(const QByteArray& archive, const QByteArray& manifest)> accept;
    QString versionLine; // the application window's Label_Version; empty for the component
};

// Bounds of one transfer. The archive goes to disk as it arrives, so memory stays small
// whatever the server sends.
struct DownloadLimits {
    std::chrono::milliseconds idle{30000};       // no data this long: broken off
    std::chrono::milliseconds whole{1800000};    // the archive's transfer as a whole
    qint64 maxBytes = qint64(512) * 1024 * 1024; // a larger body is refused
    std::chrono::milliseconds signatureTimeout{30000};
    qint64 maxSignatureBytes = UpdateManifest::kMaxBytes;
};

// The transfer and check behind a download window, without widgets. start() is Timer1's work:
// the archive is fetched on a worker thread, every window change arrives through the signals
// on the thread that owns this object (the GUI thread). Ends with closeRequested(true) only
// through applyPressed() after a successful check.
class UpdateDownload final : public QObject {
    Q_OBJECT
public:
    UpdateDownload(DownloadOffer offer, HttpTransport& transport, Prompter& prompter,
                   QObject* parent = nullptr);
    ~UpdateDownload() override;

    void setLimits(const DownloadLimits& limits) { limits_ = limits; }

    // Clears the three flags and starts the transfer (once).
    void start();
    // BitBtn_apply: closes with OK once the archive was verified.
    void applyPressed();
    // BitBtn_abort: after a successful check closes with Cancel at once, otherwise asks the
    // transfer to stop at its next block.
    void abortPressed();

    bool AbortRequested() const { return abortRequested_.load(); }
    bool DownloadVerified() const { return downloadVerified_.load(); }
    bool DataReceived() const { return dataReceived_.load(); }
    const DownloadOffer& offer() const { return offer_; }

signals:
    void statusLine(const QString& text);
    void progressChanged(int percent);
    void applyEnabled();
    // The window closes: true for OK, false for Cancel.
    void closeRequested(bool ok);

private:
    enum class Outcome { Incomplete, Invalid, Verified, Failed };
    void transfer(ThreadTask& task);
    void conclude();

    DownloadOffer offer_;
    HttpTransport& transport_;
    Prompter& prompter_;
    DownloadLimits limits_;
    std::unique_ptr<ThreadTask> task_;
    std::atomic<bool> abortRequested_{false};
    std::atomic<bool> downloadVerified_{false};
    std::atomic<bool> dataReceived_{false};
    std::atomic<int> outcome_{int(Outcome::Incomplete)};
    bool closed_ = false;
};

// What the application's windows offer the update logic: a download window shown modally.
class DownloadWindows {
public:
    virtual ~DownloadWindows() = default;
    // Shows the window of the offer's kind with its first status line and runs the download in
    // it; true when the operator closed it with 确认更新 (the archive is saved and verified).
    virtual bool runDownloadWindow(const DownloadOffer& offer, HttpTransport& transport,
                                   Prompter& prompter) = 0;
};

} // namespace qv
