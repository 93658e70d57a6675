#include "application.h"

#include "core/logging.h"
#include "fonts.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QTranslator>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv {

bool loadQtTranslation(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    // The station speaks Chinese whatever the desktop's language.
    const QString name = QStringLiteral("qtbase_zh_CN");
    for (const QString& dir : {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                               QCoreApplication::applicationDirPath() + "/translations"}) {
        if (translator->load(name, dir) && QCoreApplication::installTranslator(translator))
            return true;
    }
    qCWarning(lcStation) << "Qt's Chinese texts" << name
                         << "not found; standard buttons read English";
    delete translator;
    return false;
}

double screenFitFactor(QSize available) {
    const double wide = static_cast<double>(available.width() - kWindowFrameAllowance.width()) /
                        kMainWindowSize.width();
    const double high = static_cast<double>(available.height() - kWindowFrameAllowance.height()) /
                        kMainWindowSize.height();
    const double factor = std::min({1.0, wide, high});
    // Hundredths, downwards: the window must fit, never overhang by a rounding.
    return factor >= 1.0 ? 1.0 : std::max(0.01, std::floor(factor * 100.0) / 100.0);
}

bool scaleToScreen(int argc, char** argv) {
    if (!qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR"))
        return false;
    double factor = 1.0;
    {
        // A short-lived application object only to see the screen; it may take arguments out of
        // argv, so it gets a copy and the real one sees them all.
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        int count = argc;
        const QGuiApplication probe(count, args.data());
        const QScreen* screen = QGuiApplication::primaryScreen();
        // The offscreen and minimal platforms have no real screen to fit.
        const QString platform = QGuiApplication::platformName();
        if (screen && platform != QLatin1String("offscreen") &&
            platform != QLatin1String("minimal"))
            factor = screenFitFactor(screen->availableGeometry().size());
    }
    if (factor >= 1.0)
        return false;
    qputenv("QT_SCALE_FACTOR", QByteArray::number(factor, 'f', 2));
    qCInfo(lcStation) << "screen smaller than the window: everything scaled by" << factor;
    return true;
}

void setUpApplication(QCoreApplication& app) {
    QCoreApplication::setApplicationName(QStringLiteral("quorvant"));
    // Everything shown (file dialogs, calendars, sizes, dates) in Chinese, and the help viewer's
    // runtime takes its language from here. Files and the database never format through a
    // QLocale, so what they hold does not depend on it.
    QLocale::setDefault(
        QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China));
    loadQtTranslation(app);
    installFontPolicy();
}

} // namespace qv
