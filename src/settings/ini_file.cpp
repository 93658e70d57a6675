#include "ini_file.h"

#include <QFile>
#include <QSaveFile>

namespace qv {

namespace {

bool isSectionHeader(const QString& line, QString* name = nullptr) {
    const QString t = line.trimmed();
    if (t.size() < 2 || !t.startsWith('[') || !t.endsWith(']'))
        return false;
    if (name)
        *name = t.mid(1, t.size() - 2).trimmed();
    return true;
}

} // namespace

IniFile::IniFile(QString path) : path_(std::move(path)) {}

bool IniFile::load() {
    loaded_ = true;
    lines_.clear();
    QFile f(path_);
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QString text = QString::fromUtf8(f.readAll());
    text.replace("\r\n", "\n");
    lines_ = text.split('\n');
    if (!lines_.isEmpty() && lines_.last().isEmpty())
        lines_.removeLast();
    return true;
}

void IniFile::ensureLoaded() {
    if (!loaded_)
        load();
}

int IniFile::findSection(const QString& section) const {
    for (int i = 0; i < lines_.size(); ++i) {
        QString name;
        if (isSectionHeader(lines_[i], &name) && name.compare(section, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

int IniFile::findKey(int sectionLine, const QString& key) const {
    for (int i = sectionLine + 1; i < lines_.size() && !isSectionHeader(lines_[i]); ++i) {
        const int eq = lines_[i].indexOf('=');
        if (eq > 0 && lines_[i].left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0)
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
    return lines_[k].mid(lines_[k].indexOf('=') + 1);
}

bool IniFile::write(const QString& section, const QString& key, const QString& value,
                    QString& error) {
    ensureLoaded();
    const QString line = key + '=' + value;
    int s = findSection(section);
    if (s < 0) {
        lines_.append('[' + section + ']');
        lines_.append(line);
    } else if (const int k = findKey(s, key); k >= 0) {
        lines_[k] = line;
    } else {
        // After the section's last key, before blank lines that separate it from the next one.
        int end = s + 1;
        while (end < lines_.size() && !isSectionHeader(lines_[end]))
            ++end;
        while (end > s + 1 && lines_[end - 1].trimmed().isEmpty())
            --end;
        lines_.insert(end, line);
    }

    // Written beside and renamed over, so a failed write leaves the old file whole.
    QSaveFile out(path_);
    out.setDirectWriteFallback(true);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = out.errorString();
        return false;
    }
    out.write((lines_.join("\r\n") + "\r\n").toUtf8());
    if (!out.commit()) {
        error = out.errorString();
        return false;
    }
    return true;
}

} // namespace qv
