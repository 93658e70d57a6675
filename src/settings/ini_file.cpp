#include "ini_file.h"

#include "core/gbk_codec.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <string>

namespace qv {

namespace {

QByteArray withoutLineEnd(const QByteArray& line) {
    QByteArray t = line;
    while (t.endsWith('\n') || t.endsWith('\r'))
        t.chop(1);
    return t;
}

bool isSectionHeader(const QByteArray& line, QByteArray* name = nullptr) {
    const QByteArray t = line.trimmed();
    if (t.size() < 2 || !t.startsWith('[') || !t.endsWith(']'))
        return false;
    if (name)
        *name = t.mid(1, t.size() - 2).trimmed();
    return true;
}

// Section and key names are ASCII; other bytes never match.
bool sameName(const QByteArray& bytes, const QString& name) {
    return QString::fromLatin1(bytes).compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

QString decodeSettingText(const QByteArray& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromStdString(
        gbkToUtf8(bytes.toStdString(), GbkBadInput::Replace).value_or(std::string()));
}

IniFile::IniFile(QString path) : path_(std::move(path)) {}

bool IniFile::load() {
    loaded_ = true;
    lines_.clear();
    QFile f(path_);
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = f.readAll();
    qsizetype start = 0;
    while (start < all.size()) {
        const qsizetype end = all.indexOf('\n', start);
        const qsizetype next = end < 0 ? all.size() : end + 1;
        lines_.append(all.mid(start, next - start));
        start = next;
    }
    return true;
}

void IniFile::ensureLoaded() {
    if (!loaded_)
        load();
}

int IniFile::findSection(const QString& section) const {
    for (int i = 0; i < lines_.size(); ++i) {
        QByteArray name;
        if (isSectionHeader(lines_[i], &name) && sameName(name, section))
            return i;
    }
    return -1;
}

int IniFile::findKey(int sectionLine, const QString& key) const {
    for (int i = sectionLine + 1; i < lines_.size() && !isSectionHeader(lines_[i]); ++i) {
        const int eq = static_cast<int>(lines_[i].indexOf('='));
        if (eq > 0 && sameName(lines_[i].left(eq).trimmed(), key))
            return i;
    }
    return -1;
}

std::optional<QString> IniFile::value(const QString& section, const QString& key) {
    ensureLoaded();
    const int s = findSection(section);
    if (s < 0)
        return std::nullopt;
    const int k = findKey(s, key);
    if (k < 0)
        return std::nullopt;
    const QByteArray line = withoutLineEnd(lines_[k]);
    return decodeSettingText(line.mid(line.indexOf('=') + 1));
}

void IniFile::write(const QString& section, const QString& key, const QString& value) {
    ensureLoaded();
    const QByteArray text = (key + '=' + value).toUtf8();
    // A line added after a last line without its end gets one first.
    auto endLast = [&] {
        if (!lines_.isEmpty() && !lines_.last().endsWith('\n'))
            lines_.last().append("\r\n");
    };
    int s = findSection(section);
    if (s < 0) {
        endLast();
        lines_.append('[' + section.toUtf8() + "]\r\n");
        lines_.append(text + "\r\n");
    } else if (const int k = findKey(s, key); k >= 0) {
        const QByteArray old = lines_[k];
        lines_[k] = text + old.mid(withoutLineEnd(old).size()); // keeps the line's own end
    } else {
        // After the section's last key, before blank lines that separate it from the next one.
        int end = s + 1;
        while (end < lines_.size() && !isSectionHeader(lines_[end]))
            ++end;
        while (end > s + 1 && lines_[end - 1].trimmed().isEmpty())
            --end;
        if (end == lines_.size())
            endLast();
        lines_.insert(end, text + "\r\n");
    }

    // Written beside and renamed over, so a failed write leaves the old file whole.
    QSaveFile out(path_);
    out.setDirectWriteFallback(true);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw IniWriteError(out.errorString());
    // Owner-only, also for a file an older build left readable by everyone.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const QByteArray& line : std::as_const(lines_))
        out.write(line);
    if (!out.commit())
        throw IniWriteError(out.errorString());
}

} // namespace qv
