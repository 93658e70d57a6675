#pragma once

#include "composition/composed_station.h"
#include "core/errors.h"
#include "station/station.h"
#include "station/station_context.h"
#include "station/station_display.h"

#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <memory>

class QAction;
class QFrame;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace qv {

class HttpTransport;
class RecordsPage;
class SystemInformation;
class WaitingOverlay;
class WidgetDownloadWindows;

// A label that reports clicks: the status bar panes.
class ClickLabel final : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// The live video surface: the latest frame stretched over the whole area.
class VideoView final : public QWidget {
public:
    using QWidget::QWidget;
    void setFrame(const QImage& frame);
    void setTurnGuide(const TurnGuide& guide);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintTurnGuide(QPainter& p) const;

    QImage frame_;
    TurnGuide guide_;
};

// The main window. It builds the controls, owns the timers, hands start-up, shutdown and the
// ticks to the Station, forwards clicks, and shows what the station reports. Every slot runs
// behind one guard, so an exception ends in the general error report, never in the event loop.
class TForm1 final : public QMainWindow, public StationDisplay, public OutsideWork {
    Q_OBJECT
public:
    explicit TForm1(StationContext& ctx, VoicePlayer* voice = nullptr, QWidget* parent = nullptr);
    ~TForm1() override;

    void FormCreate();
    void FormDestroy();
    // Ends the program without the exit question (signals, logout).
    void terminate();
    // True once start-up asked for the program to end (e.g. the database cannot be opened).
    bool endRequested() const { return station_->endRequested(); }

    void SwitchStationState();
    void ClearCardPanel();
    void FormResize();

    void RzStatusPane1Click();
    void RzStatusPane6Click();
    void PMN_VERIClick();
    void PMN_BROWSEClick();
    void PMN_CLOSEClick();
    void PMN_HelpClick();
    void PMN_INFOClick();
    void reviewClicked();
    void Timer_IdCardTimer();
    void Timer_FrameTimer();

    // The HTTP client the service queries use; before FormCreate (tests). Default: Qt Network.
    void setTransport(HttpTransport* transport) { composed_->setTransport(transport); }
    // The download windows of the updates (tests shorten their limits).
    WidgetDownloadWindows& downloadWindows() { return *downloadWindows_; }

    // The two update actions of the system information dialog.
    int UpdateEngineComponent(bool manual);
    void CheckAppUpdate();
    // The running program file in the program folder: what a self-update replaces.
    QString runningProgramPath() const;

    // Places the window in the middle of its screen's free area.
    void centreOnScreen();

    StationContext& context() { return ctx_; }
    Station& station() { return *station_; }
    // The flags this window owns and the ticks read.
    const WindowFlags& windowFlags() const { return windowFlags_; }
    const RecordsPage& recordsPage() const { return *recordsPage_; }
    ComposedStation& composed() { return *composed_; }
    ServiceState& service() { return composed_->service(); }
    QMenu* popupMenu() const { return popup_; }

    // StationDisplay
    void setReaderConnText(const QString& text, const QColor& color) override;
    void setReadResultText(const QString& text, const QColor& color) override;
    void clearCardPanel() override { ClearCardPanel(); }
    void showCardTexts(const CardPanelTexts& texts) override;
    void showCardPhoto(const QImage& photo) override;
    void setProgressText(const QString& text) override;
    void setResultMessageText(const QString& text) override;
    void setCompareResult(const QString& text, const QColor& color) override;
    QSize videoPanelSize() const override;
    void showFrame(const QImage& frame) override;
    void showLivePhoto(const QImage& photo) override;
    void setLivePhotoHeight(int imageHeight) override;
    void showTurnGuide(const TurnGuide& guide) override;
    void showCounters(const QString& text) override;
    void showRecordingMode(int32_t mode) override;
    void showAllRecords() override;

    // OutsideWork: what this window runs around the station.
    bool serviceQueryRunning() const override;
    bool exchangeRunning() const override;

protected:
    void closeEvent(QCloseEvent* event) override; // FormCloseQuery
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUi();
    QWidget* buildRunPage();
    QWidget* buildRecordsPage();
    QWidget* buildStatusBar();
    void buildMenu();
    SystemInformation systemInformation();
    void placeLivePhoto();
    // Shows "人工核验" exactly while the station offers a review.
    void showReviewOffer();

    StationContext& ctx_;
    WindowFlags windowFlags_; // before the station, which reads it
    std::unique_ptr<ComposedStation> composed_;
    Station* station_; // the composed station's own
    std::unique_ptr<WaitingOverlay> waiting_;
    std::unique_ptr<WidgetDownloadWindows> downloadWindows_;
    std::unique_ptr<VoicePlayer> ownVoice_;
    VoicePlayer* voice_ = nullptr;
    bool created_ = false;
    bool destroyed_ = false;
    bool terminating_ = false;
    int liveHeight_ = -1; // the live photo height the viewport asks for; -1 before a frame

    // Controls (children of this window).
    QStackedWidget* RzPageControl1 = nullptr;
    QWidget* TabSheet_Run = nullptr;
    QWidget* TabSheet_Records = nullptr;
    RecordsPage* recordsPage_ = nullptr;
    QWidget* Panel_Video = nullptr;
    VideoView* PaintBox_Video = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label_reader_conn = nullptr;
    QLabel* Label_read_result = nullptr;
    QLineEdit* Edit_Id_Sn = nullptr;
    QPlainTextEdit* Memo_Id_Address = nullptr;
    QLineEdit* Edit_Id_Agency = nullptr;
    QLineEdit* Edit_Id_Expire = nullptr;
    QLabel* Image_idcard = nullptr;
    QFrame* Shape_IdCard_Photo = nullptr;
    QLineEdit* Edit_Id_Name = nullptr;
    QLineEdit* Edit_Id_Gender = nullptr;
    QLineEdit* Edit_Id_Folk = nullptr;
    QLineEdit* Edit_Id_BirthDay = nullptr;
    QLabel* Image_Person = nullptr;
    QFrame* Shape_Person_Photo = nullptr;
    QFrame* RzLine_Id_mid = nullptr;
    QLabel* Label_compare_result = nullptr;
    QPushButton* reviewButton_ = nullptr;

    QFrame* RzStatusBar1 = nullptr;
    ClickLabel* RzStatusPane1 = nullptr;
    QLabel* RzStatusPane2 = nullptr;
    QLabel* RzStatusPane3 = nullptr;
    QLabel* RzStatusPane4 = nullptr;
    QLabel* RzStatusPane5 = nullptr;
    ClickLabel* RzStatusPane6 = nullptr;
    QLabel* RzClockStatus1 = nullptr;

    QMenu* popup_ = nullptr;
    QAction* PMN_Help = nullptr;
    QAction* PMN_INFO = nullptr;
    QAction* PMN_VERI = nullptr;
    QAction* PMN_BROWSE = nullptr;
    QAction* PMN_CLOSE = nullptr;

    QTimer* Timer_IdCard = nullptr;
    QTimer* Timer_Frame = nullptr;
    QTimer* clockTimer_ = nullptr;
};

} // namespace qv
