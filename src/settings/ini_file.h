#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

// An INI file read once into memory; each write updates the copy and rewrites the whole file,
// keeping every line it does not own (other sections, other keys, comments) as it was.
class IniFile {
public:
    explicit IniFile(QString path);

    // Reads the file on first use; a missing file is an empty one. False when it exists but
    // cannot be read (the copy stays empty).
    bool load();

    std::optional<QString> value(const QString& section, const QString& key);
    // Updates the copy and rewrites the file; false with `error` set when the write fails.
    bool write(const QString& section, const QString& key, const QString& value, QString& error);

    const QString& path() const { return path_; }

private:
    void ensureLoaded();
    int findSection(const QString& section) const; // index of the header line, -1 if absent
    int findKey(int sectionLine, const QString& key) const;

    QString path_;
    QStringList lines_;
    bool loaded_ = false;
};

} // namespace qv
