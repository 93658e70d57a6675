#pragma once

#include <QFlags>
#include <QString>

namespace qv {

enum class PromptIcon { None, Information, Warning, Error, Question };

enum class PromptButton : unsigned {
    None = 0,
    Ok = 1u << 0,
    Cancel = 1u << 1,
    Yes = 1u << 2,
    No = 1u << 3,
};
Q_DECLARE_FLAGS(PromptButtons, PromptButton)
Q_DECLARE_OPERATORS_FOR_FLAGS(PromptButtons)

// Who a box belongs to: the whole application (the original's system-modal boxes) or the main
// window (boxes raised while processing a card).
enum class PromptOwner { Application, MainWindow };

struct PromptRequest {
    QString caption;
    QString text;
    PromptIcon icon = PromptIcon::Information;
    PromptButtons buttons = PromptButton::Ok;
    PromptButton defaultButton = PromptButton::Ok;
    PromptOwner owner = PromptOwner::Application;
};

// The one road to every message box of the station. The base logs each box (caption and
// text) before it is shown, so the station's history can be read from the journal.
class Prompter {
public:
    virtual ~Prompter() = default;

    PromptButton ask(const PromptRequest& request);

    // The common shapes of the station's boxes.
    void information(const QString& caption, const QString& text,
                     PromptOwner owner = PromptOwner::Application);
    void warning(const QString& caption, const QString& text,
                 PromptOwner owner = PromptOwner::Application);
    void error(const QString& caption, const QString& text,
               PromptOwner owner = PromptOwner::Application);
    // Yes / No with No as the default; true for Yes.
    bool confirm(const QString& caption, const QString& text, PromptIcon icon,
                 PromptOwner owner = PromptOwner::MainWindow);

protected:
    virtual PromptButton present(const PromptRequest& request) = 0;
};

// A prompter without an operator: each box goes to the journal only and takes its default
// button. For code that runs without windows (the command-line tool, a link without a window).
Prompter& journalOnlyPrompter();

} // namespace qv
