#pragma once

#include "core/prompter.h"

#include <QMessageBox>
#include <QPointer>

namespace qv {

// Message boxes on screen. Boxes owned by the main window are parented to it. The others stand
// for the system-modal boxes: application-modal, kept above every window, and while the splash
// is up they belong to it, so that no window manager can stack them beneath it. Once the
// station is terminating, no further box is shown and the one on screen is dismissed with its
// default button.
class WidgetPrompter final : public Prompter {
public:
    void setMainWindow(QWidget* w) { mainWindow_ = w; }
    // The splash while it is shown; null once it is gone.
    void setStartupWindow(QWidget* w) { startupWindow_ = w; }
    QWidget* startupWindow() const { return startupWindow_; }
    void terminate();
    bool terminating() const { return terminating_; }

protected:
    PromptButton present(const PromptRequest& request) override;

private:
    QPointer<QWidget> mainWindow_;
    QPointer<QWidget> startupWindow_;
    QPointer<QMessageBox> open_;
    bool terminating_ = false;
};

} // namespace qv
