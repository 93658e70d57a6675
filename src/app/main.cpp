#include "station_process.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("quorvant");
    QApplication::setApplicationDisplayName("人证合一 核验系统");

    qv::WidgetPrompter prompter;
    qv::SystemClock clock;
    qv::StationProcess process(prompter, clock, qv::StationPaths::fromApplication());
    if (!process.start())
        return 0;
    return process.exec();
}
