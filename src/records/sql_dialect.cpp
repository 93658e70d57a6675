/*
 * Rewrites Access-style SQL into SQLite SQL in a single left-to-right pass that copies everything
 * it does not recognise. Quoted strings and identifiers are copied unchanged, and #date# literals
 * become quoted text in the stored format. IsNull(x) becomes ((x) IS NULL), with x translated
 * recursively. Only when the statement begins with CREATE TABLE does a small state machine at
 * parenthesis depth 1 find each column's type word and map it to an SQLite type.
 */
#include "sql_dialect.h"

#include <QDateTime>
#include <QRegularExpression>

namespace qv {

namespace {

bool isWordStart(QChar c) {
    return c.isLetter() || c == u'_';
}
bool isWordChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_' || c == u'$';
}

// End (one past) of the quoted string or identifier starting at i; doubled quotes stay inside.
qsizetype quotedEnd(const QString& s, qsizetype i) {
    // For '[' the closing mark is ']' and a doubled ']' does not escape it. For quotes, a doubled
    // quote stays inside the string. An unterminated string runs to the end of the text.
    const QChar open = s[i];
    const QChar close = open == u'[' ? QChar(u']') : open;
    qsizetype j = i + 1;
    while (j < s.size()) {
        if (s[j] == close) {
            if (close != u']' && j + 1 < s.size() && s[j + 1] == close) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return s.size();
}

bool isQuote(QChar c) {
    return c == u'\'' || c == u'"' || c == u'[';
}

// Index of the ')' matching the '(' at open, or -1.
qsizetype matchingParen(const QString& s, qsizetype open) {
    // The scan starts at the '(' itself, so depth becomes 1 there. Quoted text is skipped, so
    // parentheses inside strings are not counted.
    int depth = 0;
    for (qsizetype j = open; j < s.size();) {
        const QChar c = s[j];
        if (isQuote(c)) {
            j = quotedEnd(s, j);
            continue;
        }
        if (c == u'(')
            ++depth;
        else if (c == u')' && --depth == 0)
            return j;
        ++j;
    }
    return -1;
}

qsizetype skipSpace(const QString& s, qsizetype i) {
    while (i < s.size() && s[i].isSpace())
        ++i;
    return i;
}

// Reads the word at i (which must start one); returns its end.
qsizetype wordEnd(const QString& s, qsizetype i) {
    while (i < s.size() && isWordChar(s[i]))
        ++i;
    return i;
}

bool wordAt(const QString& s, qsizetype i, QLatin1StringView word) {
    const qsizetype end = wordEnd(s, i);
    return QStringView(s).mid(i, end - i).compare(word, Qt::CaseInsensitive) == 0;
}

// #yyyy/MM/dd HH:mm:ss# (also a date alone or without seconds) at i; the stored form on success.
bool dateLiteral(const QString& s, qsizetype i, QString& replacement, qsizetype& end) {
    static const QRegularExpression re(QStringLiteral(
        R"(\G#(\d{4})[/-](\d{1,2})[/-](\d{1,2})(?:\s+(\d{1,2}):(\d{1,2})(?::(\d{1,2}))?)?#)"));
    // The \G anchor, together with AnchorAtOffsetMatchOption, makes the match start exactly at i.
    // A missing hour, minute or second captures an empty string, which toInt turns into 0, so a
    // date alone means midnight.
    const auto m = re.match(s, i, QRegularExpression::NormalMatch,
                            QRegularExpression::AnchorAtOffsetMatchOption);
    if (!m.hasMatch())
        return false;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // An impossible date, such as month 13, returns false, and the '#' is then copied as an
    // ordinary character.
    if (!date.isValid() || !time.isValid())
        return false;
    replacement =
        u'\'' + QDateTime(date, time).toString(QLatin1StringView(kStoredDateTimeFormat)) + u'\'';
    end = m.capturedEnd();
    return true;
}

enum class Column { None, ExpectName, ExpectType, Rest };

QString translateRange(const QString& s, bool createTable) {
    QString out;
    out.reserve(s.size() + 32);
    int depth = 0;
    // Column tracks where the scan is within one column definition: the name comes first, then the
    // type, then the rest. It is advanced only at depth 1 of a CREATE TABLE statement.
    Column column = Column::None;
    qsizetype i = 0;
    while (i < s.size()) {
        const QChar c = s[i];
        if (isQuote(c)) {
            const qsizetype end = quotedEnd(s, i);
            out += QStringView(s).mid(i, end - i);
            // A quoted column name or type counts as one word of the definition.
            if (column == Column::ExpectName)
                column = Column::ExpectType;
            else if (column == Column::ExpectType)
                column = Column::Rest;
            i = end;
            continue;
        }
        if (c == u'#') {
            QString literal;
            qsizetype end = 0;
            if (dateLiteral(s, i, literal, end)) {
                out += literal;
                i = end;
                continue;
            }
        }
        if (isWordStart(c)) {
            const qsizetype end = wordEnd(s, i);
            const QStringView word = QStringView(s).mid(i, end - i);
            const qsizetype next = skipSpace(s, end);
            // The rewrite applies only when '(' follows, possibly after spaces. If the parenthesis
            // has no match, the word is copied as it is.
            if (word.compare(QLatin1StringView("IsNull"), Qt::CaseInsensitive) == 0 &&
                next < s.size() && s[next] == u'(') {
                const qsizetype close = matchingParen(s, next);
                if (close > next) {
                    out += QStringLiteral("((") +
                           translateRange(s.mid(next + 1, close - next - 1), false) +
                           QStringLiteral(") IS NULL)");
                    i = close + 1;
                    continue;
                }
            }
            // The first word after '(' or ',' is the column name, and the next word is its type.
            // Later words, such as constraints, fall through and are copied unchanged.
            if (createTable && depth == 1 && column == Column::ExpectName) {
                column = Column::ExpectType;
            } else if (createTable && depth == 1 && column == Column::ExpectType) {
                column = Column::Rest;
                // For example, "ID COUNTER PRIMARY KEY" becomes "ID INTEGER PRIMARY KEY
                // AUTOINCREMENT". A following PRIMARY KEY is consumed so that it does not appear
                // twice.
                if (word.compare(QLatin1StringView("COUNTER"), Qt::CaseInsensitive) == 0) {
                    out += QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
                    i = end;
                    // The key clause is part of the replacement already.
                    const qsizetype p = skipSpace(s, end);
                    if (p < s.size() && wordAt(s, p, QLatin1StringView("PRIMARY"))) {
                        const qsizetype k = skipSpace(s, wordEnd(s, p));
                        if (k < s.size() && wordAt(s, k, QLatin1StringView("KEY")))
                            i = wordEnd(s, k);
                    }
                    continue;
                }
                if (word.compare(QLatin1StringView("varchar"), Qt::CaseInsensitive) == 0) {
                    // Widths are not enforced: a longer text is stored whole.
                    i = end;
                    const qsizetype p = skipSpace(s, end);
                    // The width in parentheses is skipped whole, so depth is never raised by it
                    // and the column state stays at depth 1.
                    if (p < s.size() && s[p] == u'(') {
                        const qsizetype close = matchingParen(s, p);
                        if (close > p)
                            i = close + 1;
                    }
                    // Text comparisons ignore case, as the Access engine's do.
                    out += QStringLiteral("TEXT COLLATE NOCASE");
                    continue;
                }
                static const struct {
                    const char* access;
                    const char* sqlite;
                } kTypes[] = {
                    {"real", "FLOAT4"}, // single precision; read back as float
                    {"datetime", "DATETIME"},
                    {"Longbinary", "BLOB"},
                    {"image", "BLOB"},
                };
                bool mapped = false;
                for (const auto& t : kTypes) {
                    if (word.compare(QLatin1StringView(t.access), Qt::CaseInsensitive) == 0) {
                        out += QLatin1StringView(t.sqlite);
                        mapped = true;
                        break;
                    }
                }
                // Type words not in the table, such as integer, are copied unchanged.
                if (!mapped)
                    out += word;
                i = end;
                continue;
            }
            out += word;
            i = end;
            continue;
        }
        // Words starting with a letter are handled above. Here a digit starts a token that also
        // takes the letters, digits and dots that follow it.
        if (c.isDigit()) {
            // Numbers (and names like x1 handled above) pass through whole.
            qsizetype end = i;
            while (end < s.size() && (s[end].isLetterOrNumber() || s[end] == u'.'))
                ++end;
            out += QStringView(s).mid(i, end - i);
            i = end;
            continue;
        }
        if (c == u'(') {
            ++depth;
            // A '(' at depth 1 opens the column list, and each ',' at that depth starts the next
            // column definition.
            if (createTable && depth == 1)
                column = Column::ExpectName;
        } else if (c == u')') {
            --depth;
        } else if (c == u',' && createTable && depth == 1) {
            column = Column::ExpectName;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace

QString translateSql(const QString& accessSql) {
    // Case-insensitive and anchored at the start, with a word boundary, so only a statement that
    // begins with CREATE TABLE turns on the column-type mapping.
    static const QRegularExpression createTable(QStringLiteral(R"(^\s*create\s+table\b)"),
                                                QRegularExpression::CaseInsensitiveOption);
    return translateRange(accessSql, createTable.match(accessSql).hasMatch());
}

} // namespace qv
