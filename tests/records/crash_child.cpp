// Records outcomes until it is killed, reporting each one once it is posted.
#include "core/clock.h"
#include "records/recorder.h"
#include "records/records_database.h"

#include <cstdio>
#include <unistd.h>

namespace {

class SilentPrompter final : public qv::Prompter {
protected:
    qv::PromptButton present(const qv::PromptRequest& r) override { return r.defaultButton; }
};

void report(const QByteArray& line) {
    const QByteArray out = line + '\n';
    if (::write(STDOUT_FILENO, out.constData(), static_cast<size_t>(out.size())) < 0)
        _exit(4);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER RUN\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QByteArray run = argv[2];
    SilentPrompter prompter;
    qv::SystemClock clock;
    qv::RecordsDatabase records(prompter, clock, {folder, QStringLiteral("quorvant"), folder},
                                qv::DatabaseKey::builtIn(), QStringLiteral("CRASHTEST"));
    if (!records.OpenRecordsDatabase())
        return 3;
    report("open");

    qv::StationSettings settings;
    settings.Mode = 0;
    qv::VerificationOutcome outcome;
    qv::VerificationRecorder recorder(records.connection(), clock, settings);
    try {
        for (int i = 0;; ++i) {
            const QByteArray tag = "r" + run + "-" + QByteArray::number(i);
            outcome.card.Name = QString::fromLatin1(tag);
            outcome.card.ID = QStringLiteral("110105194912310021");
            outcome.card.RZres = i % 2;
            outcome.card.RZscore = 0.5f + float(i % 50) / 100.0f;
            outcome.cardPhoto = QByteArray(38000 + i % 1000, char(i));
            outcome.facePhoto = QByteArray(60000 + i % 3000, char(i + 1));
            if (!recorder.RecordResult(outcome))
                return 5;
            report("posted " + tag);
        }
    } catch (const qv::DatabaseError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 6;
    }
}
