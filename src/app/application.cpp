#include "application.h"

#include "core/logging.h"
#include "fonts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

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
