#include "cell_text.h"

#include <QRegularExpression>
#include <cmath>

namespace qv {

QString exportDateTime(Stamp stamp) {
    if (stamp <= 0)
        return {};
    // The stamp holds the wall-clock digits already: written straight from them, as a
    // QDateTime would need a time-zone lookup for each of the export's 300,000 cells.
    Stamp s = stamp / 1000;
    const int sec = int(s % 100), mi = int(s / 100 % 100), h = int(s / 10000 % 100);
    s /= 1000000;
    const int d = int(s % 100), mo = int(s / 100 % 100), y = int(s / 10000);
    if (y > 9999 || !QDate::isValid(y, mo, d) || !QTime::isValid(h, mi, sec))
        return {};
    char16_t text[19];
    auto put = [&text](int at, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + i] = char16_t(u'0' + value % 10);
    };
    put(0, y, 4);
    text[4] = u'-';
    put(5, mo, 2);
    text[7] = u'-';
    put(8, d, 2);
    text[10] = u' ';
    put(11, h, 2);
    text[13] = u':';
    put(14, mi, 2);
    text[16] = u':';
    put(17, sec, 2);
    return QStringView(text, 19).toString();
}

QString scorePercentText(std::optional<float> score) {
    if (!score)
        return {};
    return QString::number(storedScorePercent(*score)) + u'%';
}

QString trimCell(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

QString generalNumberText(double value) {
    if (!std::isfinite(value))
        return QStringLiteral("#NUM!");
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(static_cast<qint64>(value));
    QString s = QString::number(value, 'g', 15);
    return s.replace(QStringLiteral("e+"), QStringLiteral("E+")).replace(u'e', u'E');
}

QDateTime fromDayNumber(double days, bool date1904) {
    // Day 9999-12-31 is 2958465 in the 1900 system.
    if (!std::isfinite(days) || days < -693593.0 || days >= 2958466.0)
        return {};
    QDate base;
    if (date1904) {
        base = QDate(1904, 1, 1);
    } else if (days >= 61.0 || days < 1.0) {
        base = QDate(1899, 12, 30);
    } else if (days >= 60.0) {
        return {}; // 29 February 1900, a day that never was
    } else {
        base = QDate(1899, 12, 31); // before the missing day
    }
    const double whole = std::floor(days);
    qint64 ms = std::llround((days - whole) * 86400000.0);
    qint64 day = static_cast<qint64>(whole);
    if (ms >= 86400000) {
        ms -= 86400000;
        ++day;
    }
    const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms / 1000 * 1000));
    return QDateTime(base.addDays(day), QTime(time.hour(), time.minute(), time.second()));
}

std::optional<QDateTime> parseTypedDateTime(const QString& text) {
    static const QRegularExpression numeric(QStringLiteral(
        R"(^(\d{4})([-/.])(\d{1,2})\2(\d{1,2})(?:(?:\s+|T)(\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:[.,]\d+)?)?)?$)"));
    static const QRegularExpression chinese(QStringLiteral(
        R"(^(\d{4})年(\d{1,2})月(\d{1,2})日?(?:\s*(\d{1,2})[:：时](\d{1,2})分?(?:[:：](\d{1,2})秒?)?)?$)"));
    const QString t = text.trimmed();
    int y, mo, d, h = 0, mi = 0, s = 0;
    if (const auto m = numeric.match(t); m.hasMatch()) {
        y = m.captured(1).toInt();
        mo = m.captured(3).toInt();
        d = m.captured(4).toInt();
        if (m.hasCaptured(5)) {
            h = m.captured(5).toInt();
            mi = m.captured(6).toInt();
            s = m.hasCaptured(7) ? m.captured(7).toInt() : 0;
        }
    } else if (const auto c = chinese.match(t); c.hasMatch()) {
        y = c.captured(1).toInt();
        mo = c.captured(2).toInt();
        d = c.captured(3).toInt();
        if (c.hasCaptured(4)) {
            h = c.captured(4).toInt();
            mi = c.captured(5).toInt();
            s = c.hasCaptured(6) ? c.captured(6).toInt() : 0;
        }
    } else {
        return std::nullopt;
    }
    const QDate date(y, mo, d);
    if (!date.isValid() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return QDateTime(date, QTime(h, mi, s));
}

bool isAfterScaleZero(const QDateTime& t) {
    const QDate zero(1899, 12, 30);
    return t.date() > zero || (t.date() == zero && t.time() > QTime(0, 0, 0));
}

} // namespace qv
