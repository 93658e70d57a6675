#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

namespace qv {

// A secret kept in a file beside the program ("<program>.dbkey", "<program>.servicekey"). One
// policy for every such file: it is used only when it belongs to this user, nobody else may read
// or write it and its first line holds the key. Any other file is refused loudly, never
// replaced by a built-in key: an operator who set a key must not end up with the public one.
struct KeyFile {
    enum class State { Absent, Usable, Refused };

    State state = State::Absent;
    QByteArray key;  // the first line, trimmed, when usable; never logged or shown
    QString refusal; // when refused: the operator's text naming the file and the fix

    // `consequence` completes the refusal's first sentence ("系统无法启动"); the journal line goes
    // to `category`.
    static KeyFile read(const QString& path, const QString& consequence,
                        const QLoggingCategory& (*category)());
};

} // namespace qv
