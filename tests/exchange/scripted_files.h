/*
 * Stands in for the file dialogs in tests. Each call records its title, its filter and, when
 * saving, the proposed name, then hands out the next queued answer. An empty queue answers with an
 * empty string, which the operations treat as a cancelled dialog.
 */
#pragma once

#include "exchange/exchange_operations.h"

#include <QStringList>
#include <deque>

namespace qv::test {

// Answers the file dialogs from a script and keeps what they were asked.
class ScriptedFiles final : public FileChooser {
public:
    std::deque<QString> answers;
    QStringList titles, filters, proposed;

    QString saveFileName(const QString& title, const QString& filter, const QString&,
                         const QString& proposedName) override {
        titles << title;
        filters << filter;
        proposed << proposedName;
        return next();
    }
    QString openFileName(const QString& title, const QString& filter, const QString&) override {
        titles << title;
        filters << filter;
        return next();
    }

private:
    QString next() {
        if (answers.empty())
            return {};
        QString a = answers.front();
        answers.pop_front();
        return a;
    }
};

} // namespace qv::test
