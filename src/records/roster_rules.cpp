/*
 * Checks one roster person before it is stored and returns the first fault as an operator message,
 * or an empty string when there is none. identityFault checks only whether the name and ID number
 * are present and fit their widths. rowFault runs that check first, then checks in turn whether
 * the bounds could be read, the widths of mobile and remark, hidden characters, and the order of
 * the bounds. Every width is measured with characters(), so a character outside the basic plane
 * counts once.
 */
#include "roster_rules.h"

namespace qv::roster {

namespace {

QString tooLong(const char* what, int width, const QString& rowText) {
    return QString::fromUtf8(what) + QStringLiteral("超过 ") + QString::number(width) +
           QStringLiteral(" 个字符：行号 ") + rowText;
}

// Control characters and the marks that reverse or embed the reading direction: a name that
// shows other than it is stored.
bool hasHiddenCharacters(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Matches C0 controls, DEL and the C1 range, the two direction marks, the embedding and
        // override marks, and the isolate marks.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x200e || u == 0x200f ||
            (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

} // namespace

// Each character outside the basic plane takes two UTF-16 units, one of them a low surrogate, so
// subtracting one per low surrogate gives the count. For example, one such character has size 2
// and a result of 1.
qsizetype characters(const QString& text) {
    qsizetype n = text.size();
    for (const QChar c : text)
        if (c.isLowSurrogate())
            --n;
    return n;
}

QString identityFault(const RosterFields& r, const QString& rowText) {
    if (r.name.isEmpty())
        return QStringLiteral("姓名不能为空：行号 ") + rowText;
    if (r.idsn.isEmpty())
        return QStringLiteral("身份证号不能为空：行号 ") + rowText;
    if (characters(r.name) > kNameWidth)
        return tooLong("姓名", kNameWidth, rowText);
    if (characters(r.idsn) > kIdsnWidth)
        return tooLong("身份证号", kIdsnWidth, rowText);
    return {};
}

QString rowFault(const RosterFields& r, const QString& rowText, bool startOk, bool stopOk) {
    // A text wider than its column would be stored whole and then break the export.
    if (QString fault = identityFault(r, rowText); !fault.isEmpty())
        return fault;
    if (!startOk)
        return QStringLiteral("核验开启时间有误！");
    if (!stopOk)
        return QStringLiteral("核验截止时间有误！");
    if (characters(r.mobile) > kMobileWidth)
        return tooLong("电话", kMobileWidth, rowText);
    if (characters(r.remark) > kRemarkWidth)
        return tooLong("备注", kRemarkWidth, rowText);
    for (const QString* text : {&r.name, &r.idsn, &r.mobile, &r.remark})
        if (hasHiddenCharacters(*text))
            return QStringLiteral("含有控制字符或文字方向符：行号 ") + rowText;
    // An invalid bound means there is none, so an open-ended window passes this check, and equal
    // bounds pass as well.
    if (r.start.isValid() && r.stop.isValid() && r.stop < r.start)
        return QStringLiteral("核验截止时间早于开启时间：行号 ") + rowText;
    return {};
}

} // namespace qv::roster
