#include "application.h"

#include "core/logging.h"
#include "fonts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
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
    loadQtTranslation(app);
    installFontPolicy();
}

} // namespace qv
