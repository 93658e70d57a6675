#pragma once

#include "station/station_display.h"

namespace qv::test {

// A station screen that shows nothing; tests override what they want to see.
class NullDisplay : public StationDisplay {
public:
    explicit NullDisplay(QSize panel = {640, 480}) : panel_(panel) {}

    void setReaderConnText(const QString&, const QColor&) override {}
    void setReadResultText(const QString&, const QColor&) override {}
    void clearCardPanel() override {}
    void showCardTexts(const CardPanelTexts&) override {}
    void showCardPhoto(const QImage&) override {}
    void setProgressText(const QString&) override {}
    void setResultMessageText(const QString&) override {}
    void setCompareResult(const QString&, const QColor&) override {}
    QSize videoPanelSize() const override { return panel_; }
    void showFrame(const QImage&) override {}
    void showLivePhoto(const QImage&) override {}
    void setLivePhotoHeight(int) override {}

private:
    QSize panel_;
};

} // namespace qv::test
