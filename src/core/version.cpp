#include "version.h"

#include <QRegularExpression>
#include <cmath>
#include <limits>

namespace qv {

std::optional<Version> Version::parse(const QString& text) {
    static const QRegularExpression form(QStringLiteral(R"(^[Vv]?(\d{1,6})(?:\.(\d))?$)"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const int whole = m.captured(1).toInt();
    const int tenth = m.captured(2).isEmpty() ? 0 : m.captured(2).toInt();
    return Version(whole * 10 + tenth);
}

std::optional<Version> Version::fromNumber(double number) {
    if (!std::isfinite(number) || number < 0 || number * 10 > std::numeric_limits<int>::max())
        return std::nullopt;
    return Version(static_cast<int>(std::lround(number * 10)));
}

Version Version::program() {
    static_assert(QV_VERSION_MINOR >= 0 && QV_VERSION_MINOR <= 9, "versions count in tenths");
    return Version(QV_VERSION_MAJOR * 10 + QV_VERSION_MINOR);
}

QString Version::text() const {
    return QStringLiteral("%1.%2").arg(tenths_ / 10).arg(tenths_ % 10);
}

QString Version::label() const {
    return QLatin1Char('V') + text();
}

} // namespace qv
