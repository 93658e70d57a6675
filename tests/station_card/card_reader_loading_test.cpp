// Loading the reader library as start-up does, and the card tick against the simulated reader.

#include "card_fakes.h"
#include "station/card_poller.h"
#include "station/card_reader.h"
#include "support/scripted_prompter.h"
#include "support/station_parts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kBin = QStringLiteral(QV_BIN_DIR);

TEST(CardReaderLoading, MissingOrBrokenLibraryGivesItsBoxAndNoPolling) {
    struct Case {
        QByteArray fileContent; // empty: no library in the program folder
        QString message;
    };
    const Case cases[] = {
        {{}, QStringLiteral("加载读卡器驱动错误！")},
        {"not a shared object", QStringLiteral("加载身份证读卡器出错！请检查后重试")},
    };
    for (const Case& c : cases) {
        QTemporaryDir programDir;
        if (!c.fileContent.isEmpty()) {
            QFile f(programDir.filePath("libsdtapi.so"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.fileContent);
        }
        qv::test::ScriptedPrompter prompter;
        qv::CardReader reader(prompter, programDir.path());
        qv::test::StationParts state;
        qv::probeCardReader(reader, state);
        EXPECT_FALSE(state.ReaderLoaded);
        EXPECT_FALSE(state.ReaderConnected);
        ASSERT_EQ(prompter.shown.size(), 1);
        EXPECT_EQ(prompter.shown.first().text, c.message);
        EXPECT_EQ(prompter.shown.first().caption, QStringLiteral("提示"));
        EXPECT_EQ(prompter.shown.first().icon, qv::PromptIcon::Error);
        EXPECT_EQ(prompter.shown.first().owner, qv::PromptOwner::Application);
        EXPECT_FALSE(reader.initCommBound());
        EXPECT_EQ(reader.initComm(1001), 0);
    }
}

class SimulatedReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stateDir_.isValid());
        qputenv("SDTAPI_SIM_DIR", stateDir_.path().toUtf8());
    }
    void TearDown() override { qunsetenv("SDTAPI_SIM_DIR"); }

    void sim(const QStringList& args) {
        QProcess p;
        p.start(QDir(kBin).filePath("reader-sim"), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    QTemporaryDir stateDir_;
};

TEST_F(SimulatedReader, LaidSampleCardFillsThePanel) {
    qv::test::ScriptedPrompter prompter;
    qv::CardReader reader(prompter, kBin);
    qv::test::StationParts state;
    qv::probeCardReader(reader, state);
    ASSERT_TRUE(state.ReaderLoaded) << "libsdtapi.so not built into " << kBin.toStdString();
    EXPECT_TRUE(state.ReaderConnected);

    qv::StationSettings settings;
    qv::test::RecordingDisplay display;
    qv::test::CountingVoice voice;
    qv::CardPoller poller({state.attempt,
                           state,
                           [&] { return qv::StationActivity::of(state.view(), state); },
                           settings,
                           display,
                           voice,
                           prompter,
                           reader,
                           nullptr,
                           QCoreApplication::applicationDirPath(),
                           {}});
    poller.tick();
    EXPECT_EQ(display.readResult.text, QStringLiteral("无身份证"));

    sim({"place", "he-peilan"});
    poller.tick();
    EXPECT_EQ(display.readResult.text, QStringLiteral("读卡正确"));
    EXPECT_EQ(state.view().CurrentCard.Name, QStringLiteral("何佩兰"));
    EXPECT_EQ(state.view().CurrentCard.Valid, QStringLiteral("2016.03.15"))
        << "valid without end date";
    EXPECT_EQ(state.view().CurrentCard.Birth, QStringLiteral("1956年04月09日"));
    EXPECT_EQ(display.photo.size(), QSize(102, 126));
    EXPECT_TRUE(state.view().CardPhotoStream.startsWith("BM"));
    EXPECT_EQ(state.view().OverlayText, QStringLiteral("核验错误"));

    sim({"unplug"});
    poller.tick();
    EXPECT_EQ(display.readerConn.text, QStringLiteral("读卡设备未连接"));
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("未连接身份证读卡器!")});
}

} // namespace
