#include "fonts.h"

#include <QGuiApplication>

namespace qv {

QStringList cjkFamilies() {
    // WenQuanYi Micro Hei comes with the set-up; the others serve a machine that has them.
    return {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
            QStringLiteral("Droid Sans Fallback")};
}

void installFontPolicy() {
    for (const char* family : {kUiFamily, kSongFamily, "SimSun"})
        QFont::insertSubstitutions(QString::fromUtf8(family), cjkFamilies());
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::setFont(stationFont(12));
}

QFont stationFont(int pixels) {
    QFont f;
    f.setFamilies(QStringList(QString::fromUtf8(kUiFamily)) + cjkFamilies());
    f.setPixelSize(pixels);
    return f;
}

} // namespace qv
