#pragma once

#include "online/system_info.h"

#include <QDialog>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QToolButton;
class QWidget;

namespace qv {

class Prompter;

// The system information dialog. It only collects the operator's choice: each action button sets
// its flag and closes with OK; the main window carries out the action afterwards.
class TForm3 final : public QDialog {
    Q_OBJECT
public:
    TForm3(const SystemInfoView& view, Prompter& prompter, QWidget* mainWindow);

    bool fg_btn_app_update = false;
    bool fg_btn_dll_update = false;
    bool fg_btn_save = false;
    bool fg_btn_feedback = false;

    // What an OK close hands back.
    SystemInfoChoice choice() const;

    void TrackBar_ThresholdChange();
    void Edit_SimilarKeyDown(); // Enter
    void SpeedButton_appendClick();
    void SpeedButton_FillinClick();
    void BitBtn_SaveClick();
    void Button_App_UpdateClick();
    void Button_DllClick();
    void BitBtn_FeedBackClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void FormCreate();
    void build(const SystemInfoView& view);

    Prompter& prompter_;

public:
    // The controls, by their names (children of the dialog).
    QPushButton* Button_App_Update = nullptr;
    QPushButton* Button_Dll = nullptr;
    QFrame* RzLine_Top = nullptr;
    QFrame* RzLine_Mid = nullptr;
    QFrame* RzLine_Bott = nullptr;
    QLabel* Label1 = nullptr;
    QSlider* TrackBar_Threshold = nullptr;
    QLineEdit* Edit_Similar = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QToolButton* SpeedButton_append = nullptr;
    QToolButton* SpeedButton_Fillin = nullptr;
    QCheckBox* CheckBox_Sound = nullptr;
    QCheckBox* CheckBox_Liveness = nullptr;
    QCheckBox* reviewBox = nullptr;
    QPushButton* BitBtn_Save = nullptr;
    QWidget* Panel_FeedBack = nullptr;
    QPlainTextEdit* Memo_FeedBack = nullptr;
    QPushButton* BitBtn_FeedBack = nullptr;
};

} // namespace qv
