/*
 * Checks how SettingsStore reads and writes the [SYSTEM] section of an INI file, and the threshold
 * helpers that feed it. Each case writes bytes to a file in a fresh temporary folder and gives its
 * path and a ScriptedPrompter to a SettingsStore. It then inspects either the StationSettings that
 * LoadSettings fills or the exact bytes that SaveSettings leaves on disk. The prompter records
 * every message shown, so a test can require silence while loading and exactly one warning when a
 * save fails. Lines outside the owned keys must come back unchanged, and values that do not parse
 * or are out of range are replaced by defaults.
 */
#include "settings/settings_store.h"
#include "settings/threshold_rules.h"
#include "support/scripted_prompter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace qv;

namespace {

// A failed open is only recorded, not fatal: the path is returned either way. The QFile closes
// when it leaves scope, which is before the caller gets the path, so the bytes are on disk by the
// time a store opens the file.
QString writeIni(const QTemporaryDir& dir, const QByteArray& body) {
    const QString path = dir.filePath("quorvant.ini");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
    return path;
}

// A file that cannot be opened reads as an empty array, so a missing file makes the comparison
// fail instead of stopping the test.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The starting values Mode 9 and Sense 0 match no result the cases expect, so a passing check
// shows that LoadSettings overwrote them. The temporary folder is removed only after the settings
// have been copied out. Loading must show no prompt, whatever the stored value.
StationSettings load(const QByteArray& systemLines) {
    QTemporaryDir dir;
    test::ScriptedPrompter prompter;
    SettingsStore store(writeIni(dir, "[SYSTEM]\r\n" + systemLines), prompter);
    StationSettings s{.Mode = 9, .Sense = 0.0f, .Sound = false};
    store.LoadSettings(s);
    EXPECT_TRUE(prompter.shown.isEmpty());
    return s;
}

} // namespace

// Values from 0.5 to 0.99 are kept; anything below or above, non-numeric text and NaN fall back to
// 0.82, and 0.49999 shows the lower bound is not rounded up. The long decimals are a float printed
// with double precision: 0.990000009536743 converts back to exactly 0.99f, so such text loads to
// the same float.
TEST(SettingsLoad, SenseAcceptance) {
    const struct {
        const char* stored;
        float expected;
    } cases[] = {
        {"0.3", 0.82f},
        {"1.5", 0.82f},
        {"abc", 0.82f},
        {"0.5", 0.5f},
        {"0.990000009536743", 0.99f},
        {"0.49999", 0.82f},
        {"nan", 0.82f},
        {"0.819999992847443", 0.82f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(load(QByteArray("SENSE=") + c.stored).Sense, c.expected) << c.stored;
}

// Mode accepts 0, 1 and 2, also written in 0x hexadecimal form; 3, -1, text and a bare 0x prefix
// all give 0.
TEST(SettingsLoad, ModeAcceptance) {
    const struct {
        const char* stored;
        int expected;
    } cases[] = {{"3", 0}, {"-1", 0}, {"x", 0}, {"2", 2}, {"0x1", 1}, {"1", 1}, {"0x", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(load(QByteArray("MODE=") + c.stored).Mode, c.expected) << c.stored;
}

// Only 0 turns sound off; any other text, even text that is not a number, leaves it on.
TEST(SettingsLoad, SoundAcceptance) {
    EXPECT_FALSE(load("SOUND=0").Sound);
    EXPECT_TRUE(load("SOUND=2").Sound);
    EXPECT_TRUE(load("SOUND=x").Sound);
}

// Both switches are on by default, and only a value that reads as zero, decimal or hexadecimal,
// turns one off; an empty value keeps it on. Each key affects only its own switch.
TEST(SettingsLoad, LivenessAndReviewOnlyZeroSwitchesOff) {
    EXPECT_TRUE(load("MODE=0").liveness) << "on by default";
    EXPECT_TRUE(load("MODE=0").review) << "on by default";
    EXPECT_FALSE(load("LIVENESS=0").liveness);
    EXPECT_FALSE(load("LIVENESS=0x0").liveness);
    EXPECT_FALSE(load("REVIEW=0").review);
    EXPECT_TRUE(load("REVIEW=0").liveness);
    for (const char* stored : {"LIVENESS=1", "LIVENESS=2", "LIVENESS=x", "LIVENESS="})
        EXPECT_TRUE(load(stored).liveness) << stored;
    for (const char* stored : {"REVIEW=1", "REVIEW=x", "REVIEW="})
        EXPECT_TRUE(load(stored).review) << stored;
}

// With no file, loading replaces the caller's values with the defaults instead of keeping them.
// The first save writes a whole [SYSTEM] section in the fixed order MODE, SENSE, SOUND, LIVENESS,
// REVIEW, with CRLF line ends.
TEST(SettingsLoad, MissingFileGivesDefaultsAndSaveCreatesIt) {
    QTemporaryDir dir;
    test::ScriptedPrompter prompter;
    const QString path = dir.filePath("quorvant.ini");
    SettingsStore store(path, prompter);
    StationSettings s{.Mode = 1, .Sense = 0.6f, .Sound = false};
    store.LoadSettings(s);
    EXPECT_EQ(s.Mode, 0);
    EXPECT_EQ(s.Sense, 0.82f);
    EXPECT_TRUE(s.Sound);

    ASSERT_TRUE(store.SaveSettings(s));
    EXPECT_EQ(readAll(path),
              "[SYSTEM]\r\nMODE=0\r\nSENSE=0.82\r\nSOUND=1\r\nLIVENESS=1\r\nREVIEW=1\r\n");
}

// An owned key that already exists is rewritten where it stands. The missing keys are appended
// after the last line of [SYSTEM], ahead of the blank line that separates it from [OTHER]. The
// comment, EXTRA and both other sections stay as they were.
TEST(SettingsSave, ForeignSectionsAndKeysAreKept) {
    QTemporaryDir dir;
    test::ScriptedPrompter prompter;
    const QString path = writeIni(dir, "; station\r\n[DEVICES]\r\nCAMERA=/dev/video2\r\n\r\n"
                                       "[SYSTEM]\r\nEXTRA=keep me\r\nSENSE=0.7\r\n\r\n"
                                       "[OTHER]\r\nA=1\r\n");
    SettingsStore store(path, prompter);
    StationSettings s;
    store.LoadSettings(s);
    s.Mode = 1;
    s.Sense = 0.5f;
    s.Sound = false;
    s.liveness = false;
    s.review = false;
    ASSERT_TRUE(store.SaveSettings(s));
    EXPECT_EQ(readAll(path),
              "; station\r\n[DEVICES]\r\nCAMERA=/dev/video2\r\n\r\n"
              "[SYSTEM]\r\nEXTRA=keep "
              "me\r\nSENSE=0.5\r\nMODE=1\r\nSOUND=0\r\nLIVENESS=0\r\nREVIEW=0\r\n\r\n"
              "[OTHER]\r\nA=1\r\n");

    // A second run reads back what the first one wrote.
    SettingsStore again(path, prompter);
    // A new store on the same path shows that the values came from the file, not from state kept
    // in the first store.
    StationSettings t;
    again.LoadSettings(t);
    EXPECT_EQ(t.Mode, 1);
    EXPECT_EQ(t.Sense, 0.5f);
    EXPECT_FALSE(t.Sound);
    EXPECT_FALSE(t.liveness);
    EXPECT_FALSE(t.review);
}

// Each case loads, sets Mode to 0, saves and then compares every byte of the file.
TEST(SettingsSave, LinesNotOwnedGoBackByteForByte) {
    // Because 131 is odd, (i * 131 + 7) % 256 runs through all 256 byte values in each stretch of
    // 256 indices. The 64 KiB therefore include zero bytes, CR, LF and brackets before the
    // section.
    QByteArray garbage(64 * 1024, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 131 + 7) % 256);
    // In the second case the rewritten MODE line keeps its bare LF while the appended lines get
    // CRLF. In the third, a last line that lacks its end gains CRLF before a new [SYSTEM] section
    // is added after it.
    const struct {
        const char* what;
        QByteArray before, after;
    } cases[] = {
        {"GBK comment and camera path",
         "; \xd5\xbe\xb5\xe3\r\n[DEVICES]\r\nCAMERA=/home/\xd5\xc5/\xca\xd3\xc6\xb5.avi\r\n"
         "[SYSTEM]\r\nMODE=1\r\n",
         "; \xd5\xbe\xb5\xe3\r\n[DEVICES]\r\nCAMERA=/home/\xd5\xc5/\xca\xd3\xc6\xb5.avi\r\n"
         "[SYSTEM]\r\nMODE=0\r\nSENSE=0.82\r\nSOUND=1\r\nLIVENESS=1\r\nREVIEW=1\r\n"},
        {"binary garbage before the section", garbage + "\n[SYSTEM]\nMODE=2\n",
         garbage + "\n[SYSTEM]\nMODE=0\nSENSE=0.82\r\nSOUND=1\r\nLIVENESS=1\r\nREVIEW=1\r\n"},
        {"last line without its end", "[OTHER]\nA=\xb0\xa1",
         "[OTHER]\nA=\xb0\xa1\r\n[SYSTEM]\r\n"
         "MODE=0\r\nSENSE=0.82\r\nSOUND=1\r\nLIVENESS=1\r\nREVIEW=1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        test::ScriptedPrompter prompter;
        const QString path = writeIni(dir, c.before);
        SettingsStore store(path, prompter);
        StationSettings s;
        store.LoadSettings(s);
        s.Mode = 0;
        ASSERT_TRUE(store.SaveSettings(s));
        EXPECT_EQ(readAll(path), c.after);
    }
}

// value_or(QString()) turns a missing key into an empty string, so the comparison fails rather
// than the test. The same name is stored once as GBK bytes and once as UTF-8 bytes, and both must
// read back to the same text.
TEST(SettingsLoad, OwnedValuesReadAsUtf8ElseGbk) {
    QTemporaryDir dir;
    const QString path = writeIni(dir, "[DEVICES]\r\nCAMERA=/v/\xd5\xc5\xc8\xfd.avi\r\n"
                                       "NAME=/v/\xe5\xbc\xa0\xe4\xb8\x89.avi\r\n");
    IniFile ini(path);
    EXPECT_EQ(ini.value("DEVICES", "CAMERA").value_or(QString()), QStringLiteral("/v/张三.avi"));
    EXPECT_EQ(ini.value("DEVICES", "NAME").value_or(QString()), QStringLiteral("/v/张三.avi"));
}

// Whether the file is new or was already readable by group and others, after a save its permission
// bits allow only reading and writing by the owner. The User flags describe the current user, who
// owns the file here.
TEST(SettingsSave, FileIsTheOwnersOnly) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "file left readable by an older build" : "new file");
        QTemporaryDir dir;
        test::ScriptedPrompter prompter;
        const QString path = dir.filePath("quorvant.ini");
        if (existing) {
            writeIni(dir, "[SYSTEM]\r\n");
            // Adding the group and other read bits gives the save a file whose permissions it has
            // to narrow.
            ASSERT_TRUE(QFile::setPermissions(
                path, QFile::permissions(path) | QFileDevice::ReadOther | QFileDevice::ReadGroup));
        }
        SettingsStore store(path, prompter);
        StationSettings s;
        store.LoadSettings(s);
        ASSERT_TRUE(store.SaveSettings(s));
        EXPECT_EQ(QFile::permissions(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadUser | QFileDevice::WriteUser);
    }
}

// A directory at the file's path makes the save fail. The store must report this with exactly one
// warning prompt, return false and leave the directory in place.
TEST(SettingsSave, UnwritableFolderReportsOnceAndKeepsTheFile) {
    QTemporaryDir dir;
    test::ScriptedPrompter prompter;
    // A folder in place of the file cannot be replaced, not even by root.
    const QString path = dir.filePath("quorvant.ini");
    ASSERT_TRUE(QDir().mkdir(path));
    SettingsStore store(path, prompter);
    StationSettings s;
    store.LoadSettings(s);
    EXPECT_FALSE(store.SaveSettings(s));
    // Only the frame of the text is checked, the failure prefix and the closing bracket, not the
    // reason between them.
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].caption, "错误信息");
    EXPECT_TRUE(prompter.shown[0].text.startsWith("保存信息失败["));
    EXPECT_TRUE(prompter.shown[0].text.endsWith("]"));
    EXPECT_EQ(prompter.shown[0].icon, PromptIcon::Warning);
    EXPECT_TRUE(QFileInfo(path).isDir());
}

// formatSense must give the shortest decimal a person would type, such as 0.7 rather than
// 0.699999988. The closing sweep steps by 1e-5 plus one ulp, which is about 49,000 floats between
// 0.5 and 0.99. The extra ulp from nextafter keeps each step strictly increasing, and ASSERT stops
// the sweep at the first float that does not round-trip.
TEST(SettingsFormat, SenseWrittenAsTypedReadsBackTheSameSingleValue) {
    EXPECT_EQ(formatSense(0.82f), "0.82");
    EXPECT_EQ(formatSense(0.5f), "0.5");
    EXPECT_EQ(formatSense(0.99f), "0.99");
    // Every threshold the dialog can store, and a sweep of single values between the bounds,
    // come back from the file bit for bit.
    QTemporaryDir dir;
    test::ScriptedPrompter prompter;
    SettingsStore store(dir.filePath("quorvant.ini"), prompter);
    // Saves through the same store and loads into fresh settings, so the value returned comes from
    // the file.
    auto roundTrip = [&](float sense) {
        StationSettings s{.Sense = sense};
        EXPECT_TRUE(store.SaveSettings(s));
        StationSettings back;
        store.LoadSettings(back);
        return back.Sense;
    };
    // Each percent from 50 to 99 is one threshold the dialog can store. Multiples of ten lose
    // their trailing zero, so 70 is expected as 0.7 and 67 as 0.67.
    for (int percent = 50; percent <= 99; ++percent) {
        const float sense = static_cast<float>(percent) / 100.0f;
        const QString typed = percent % 10 ? QStringLiteral("0.%1").arg(percent)
                                           : QStringLiteral("0.%1").arg(percent / 10);
        EXPECT_EQ(formatSense(sense), typed);
        EXPECT_EQ(roundTrip(sense), sense) << percent;
    }
    // Read as the store reads it: to double, then to single.
    for (float f = 0.5f; f <= 0.99f; f = std::nextafter(f + 1e-5f, 1.0f))
        ASSERT_EQ(static_cast<float>(formatSense(f).toDouble()), f) << formatSense(f).toStdString();
}

// Field text is trimmed, and values under 50 are raised to 50. Empty text, letters, a sign, a
// ten-digit number and full-width digits throw NotANumberError instead of returning a percent.
// fromUtf8 is needed because the full-width digits are UTF-8 bytes in the source literal.
TEST(ThresholdRules, FieldTextToPercent) {
    const struct {
        const char* text;
        int percent; // -1: not a number
    } cases[] = {{"75", 75}, {" 60 ", 60}, {"30", 50},  {"0", 50},          {"99", 99},
                 {"", -1},   {"7a", -1},   {"-60", -1}, {"1234567890", -1}, {"８０", -1}};
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        if (c.percent < 0)
            EXPECT_THROW(similarityPercent(text), NotANumberError) << c.text;
        else
            EXPECT_EQ(similarityPercent(text), c.percent) << c.text;
    }
}

// Default settings give 82 percent. Saving a threshold with append false selects Mode 1 and with
// append true selects Mode 0, and 50 percent is stored as Sense 0.5. EXPECT_FLOAT_EQ allows a few
// units in the last place from the division.
TEST(ThresholdRules, SavedThresholdAndModeRoundTrip) {
    StationSettings s;
    EXPECT_EQ(thresholdPercent(s), 82);
    saveThresholdAndMode(s, 67, /*append=*/false);
    EXPECT_EQ(s.Mode, 1);
    EXPECT_EQ(thresholdPercent(s), 67);
    saveThresholdAndMode(s, 50, /*append=*/true);
    EXPECT_EQ(s.Mode, 0);
    EXPECT_FLOAT_EQ(s.Sense, 0.5f);
}
