#pragma once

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
enum class DownloadKind { Component, Application };

// One archive on offer, as a download window needs it.
struct DownloadOffer {
    DownloadKind kind = DownloadKind::Component;
    QString url;         // as offered, untrimmed; the signature is fetched from url + ".sig"
    QString archivePath; // "dllskd.zip" / "appexe.zip" in the working folder; + ".sig" beside
    // Decides whether the received archive and its signature are acceptable (a readable zip
    // with safe names, signed by the maker). Called on the download's worker thread.
    std::function<bool(const QByteArray& archive, const QByteArray& signature)> accept;
    QString versionLine; // the application window's Label_Version; empty for the component
};

// Bounds of one transfer.
struct DownloadLimits {
    std::chrono::milliseconds idle{30000};       // no data this long: broken off
    qint64 maxBytes = qint64(512) * 1024 * 1024; // a larger body is refused
    std::chrono::milliseconds signatureTimeout{30000};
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
    enum class Outcome { Incomplete, Invalid, Verified };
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
