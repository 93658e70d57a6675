#pragma once

#include "core/prompter.h"

#include <QMessageBox>
#include <QPointer>

namespace qv {

// Message boxes on screen. Boxes owned by the main window are parented to it; the others are
// application-modal with no parent. Once the station is terminating, no further box is shown
// and the one on screen is dismissed with its default button.
class WidgetPrompter final : public Prompter {
public:
    void setMainWindow(QWidget* w) { mainWindow_ = w; }
    void terminate();
    bool terminating() const { return terminating_; }

protected:
    PromptButton present(const PromptRequest& request) override;

private:
    QPointer<QWidget> mainWindow_;
    QPointer<QMessageBox> open_;
    bool terminating_ = false;
};

} // namespace qv
