#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QTextStream>

namespace qv {

class RosterImport;

// quorvant-records against the hall's central server. Each returns the tool's exit code.
namespace central_tool {
// The options every central command accepts.
void addOptions(QCommandLineParser& args);
// "central init": creates or upgrades the schema and prints the role statements.
int init(const QCommandLineParser& args, QTextStream& out, QTextStream& err);
// "central bind LOGIN STATION", "central unbind LOGIN", "central bindings" (the owner's):
// words are the positional arguments.
int bindings(const QStringList& words, const QCommandLineParser& args, QTextStream& out,
             QTextStream& err);
// "import FILE --central": a roster that passed the checks, published in one transaction.
int publish(const RosterImport& roster, const QCommandLineParser& args, QTextStream& out,
            QTextStream& err);
// "export FILE --central": the hall's results in the station's export layout.
int exportHall(const QString& file, const QCommandLineParser& args, const std::atomic_bool& stop,
               QTextStream& out, QTextStream& err);
} // namespace central_tool

} // namespace qv
