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

QSize fittedWindowSize(QSize available) {
    if (!available.isValid())
        return kMainWindowSize;
    // Only the height gives way: the status bar's panes need the designed width.
    return {kMainWindowSize.width(), std::min(kMainWindowSize.height(),
                                              available.height() - kWindowFrameAllowance.height())};
}

QSize availableScreenArea(const QScreen* screen) {
    // The offscreen and minimal platforms have no real screen to fit.
    const QString platform = QGuiApplication::platformName();
    if (!screen || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return {};
    return screen->availableGeometry().size();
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
