#include "threshold_rules.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace qv {

int thresholdPercent(const StationSettings& settings) {
    return int(std::lround(double(settings.Sense) * 100.0));
}

int similarityPercent(const QString& fieldText) {
    static const QRegularExpression digits(QStringLiteral("^\\s*[0-9]{1,9}\\s*$"));
    if (!digits.match(fieldText).hasMatch())
        throw NotANumberError(QStringLiteral("“%1”不是有效的整数。").arg(fieldText));
    return std::max(50, fieldText.trimmed().toInt());
}

void saveThresholdAndMode(StationSettings& settings, int percent, bool append) {
    settings.Sense = float(percent / 100.0);
    settings.Mode = append ? 0 : 1;
}

} // namespace qv
