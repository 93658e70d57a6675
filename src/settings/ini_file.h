#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace qv {

class IniWriteError : public StationError {
public:
    using StationError::StationError;
};

// An INI file read once into memory; each write updates the copy and rewrites the whole file.
// Lines are kept as the bytes they were (any encoding, line ends, even binary garbage): only the
// line of the key written changes. The file is readable by its owner only.
class IniFile {
public:
    explicit IniFile(QString path);

    // Reads the file on first use; a missing file is an empty one. False when it exists but
    // cannot be read (the copy stays empty).
    bool load();

    // The text after '=', decoded as UTF-8, or as GBK when it is not UTF-8.
    std::optional<QString> value(const QString& section, const QString& key);
    // Updates the copy and rewrites the file; throws IniWriteError (the system's text of why)
    // when the write fails, leaving the file as it was.
    void write(const QString& section, const QString& key, const QString& value);

    const QString& path() const { return path_; }

private:
    void ensureLoaded();
    int findSection(const QString& section) const; // index of the header line, -1 if absent
    int findKey(int sectionLine, const QString& key) const;

    QString path_;
    QList<QByteArray> lines_; // each with its own line end, the last one maybe without
    bool loaded_ = false;
};

// Text as UTF-8 when the bytes are valid UTF-8, else as GBK (older tools wrote the locale's).
QString decodeSettingText(const QByteArray& bytes);

} // namespace qv
