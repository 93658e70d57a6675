/*
 * Checks how ServiceSettings::load builds the service address, time-out and component key from
 * three sources, and what it does with values it rejects. The sources are the settings file, a key
 * file beside the program and an environment variable. Folder gives each test a private temporary
 * program directory and reads the settings afresh on every load call. KeyVariable sets the key
 * variable for one scope. The last two tests capture Qt's message output to show how an untrusted
 * key file is reported, and that the key never reaches a log line, a box or a request body.
 */
#include "online/qt_http_transport.h"
#include "online/service_client.h"
#include "online/service_settings.h"
#include "online/service_wire.h"
#include "reference_service.h"
#include "settings/ini_file.h"
#include "support/scripted_prompter.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>

namespace qv::test {
namespace {

struct Folder {
    QTemporaryDir dir;
    // Program and settings directories are the same temporary folder, so the ini and key files sit
    // side by side and vanish with the test.
    StationPaths paths{dir.path(), "quorvant", dir.path()};

    void write(const QString& name, const QByteArray& text,
               QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner) {
        QFile f(paths.inProgram(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        f.setPermissions(perms);
    }
    // Reads the files afresh on each call, so a test can rewrite a file and load again.
    ServiceSettings load() {
        IniFile ini(paths.settingsFile());
        return ServiceSettings::load(ini, paths);
    }
};

class KeyVariable {
public:
    // Sets the key variable for the object's lifetime and unsets it at the end, so later tests see
    // no variable.
    explicit KeyVariable(const char* value) { qputenv(ServiceSettings::kKeyVariable, value); }
    ~KeyVariable() { qunsetenv(ServiceSettings::kKeyVariable); }
};

TEST(ServiceSettingsTest, DefaultsAndTheSettingsFile) {
    Folder f;
    ServiceSettings s = f.load();
    EXPECT_EQ(s.queryUrl().toString(), "http://127.0.0.1:8765/api/zelt/idcard/query.php");
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(s.componentKey, componentKeyBytes("Qv7-k3y"));
    EXPECT_EQ(s.keySource, "built-in");

    // CRLF line ends and an unrelated section must not disturb parsing; TIMEOUT is in seconds, so
    // 2.5 becomes 2500 ms; the base path with its trailing slash is kept before the query path.
    f.write("quorvant.ini",
            "[SYSTEM]\r\nMODE=1\r\n[SERVICE]\r\nURL=https://service.example.invalid/base/\r\n"
            "KEY=abcdefg\r\nTIMEOUT=2.5\r\n");
    s = f.load();
    EXPECT_EQ(s.queryUrl().toString(),
              "https://service.example.invalid/base/api/zelt/idcard/query.php");
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(s.componentKey, componentKeyBytes("abcdefg"));
    EXPECT_EQ(s.keySource, "settings");

    // An address that is no http(s) address, or a time-out out of bounds, keeps the default.
    for (const char* bad : {"ftp://127.0.0.1/", "not an address", "http://"}) {
        // Each bad URL is paired with TIMEOUT=0 so one load shows both fall-backs: a non-http
        // scheme, no address at all, and a scheme without a host.
        f.write("quorvant.ini", QByteArray("[SERVICE]\nURL=") + bad + "\nTIMEOUT=0\n");
        s = f.load();
        EXPECT_EQ(s.baseUrl.toString(), "http://127.0.0.1:8765") << bad;
        EXPECT_EQ(s.timeout, std::chrono::milliseconds(10000)) << bad;
    }
}

TEST(ServiceSettingsTest, KeyOverridesLikeTheDatabaseKey) {
    Folder f;
    // Priority runs environment, then key file, then settings file; the key file's trailing
    // newline is not part of the key.
    f.write("quorvant.ini", "[SERVICE]\nKEY=fromini\n");
    f.write("quorvant.servicekey", "fromfile\n");
    EXPECT_EQ(f.load().componentKey, componentKeyBytes("fromfile"));
    EXPECT_EQ(f.load().keySource, "key file");
    EXPECT_TRUE(f.load().keyRefusal.isEmpty());

    // Set after the key file is in place, so the environment is shown to beat it.
    KeyVariable env("fromenv");
    EXPECT_EQ(f.load().componentKey, componentKeyBytes("fromenv"));
    EXPECT_EQ(f.load().keySource, "environment");
}

// A key file the station cannot trust is refused loudly, as the records key file is: a text
// naming the file and the fix, a journal line, and no key at all, neither the settings' nor the
// public built-in one.
TEST(ServiceSettingsTest, UntrustedKeyFileIsRefusedNotReplaced) {
    // Static because qInstallMessageHandler takes a plain function pointer, so the handler lambda
    // cannot capture and must reach storage like this.
    static QStringList journal;
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { journal << m; });
    constexpr auto owner = QFile::ReadOwner | QFile::WriteOwner;
    const struct {
        const char* what;
        QByteArray content;
        QFile::Permissions permissions;
        bool chmod;
    } cases[] = {
        {"readable by the group", "secret\n", owner | QFile::ReadGroup, true},
        {"readable by others", "secret\n", owner | QFile::ReadOther, true},
        {"writable by others", "secret\n", owner | QFile::WriteOther, true},
        {"no key on its first line", "\nsecret\n", owner, false},
    };
    // Each untrusted case runs with and without a settings key, to show the settings key is not
    // taken in place of the refused file.
    for (const bool withIniKey : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (withIniKey ? ", key in the settings" : ""));
            Folder f;
            if (withIniKey)
                f.write("quorvant.ini", "[SERVICE]\nKEY=fromini\n");
            f.write("quorvant.servicekey", c.content, c.permissions);
            const QString file = f.paths.inProgram("quorvant.servicekey");
            journal.clear();
            const ServiceSettings s = f.load();
            EXPECT_TRUE(s.keyRefusal.contains(file)) << s.keyRefusal.toStdString();
            // Only the permission cases carry the chmod 600 hint; an empty first line gets the
            // file name but no hint.
            EXPECT_EQ(s.keyRefusal.contains("chmod 600 " + file), c.chmod);
            EXPECT_TRUE(s.componentKey.isEmpty());
            EXPECT_TRUE(journal.join('\n').contains(file));
        }
    }
    // Restored before the last block, so its loads are not captured.
    qInstallMessageHandler(previous);

    // The environment still wins over a refused file.
    Folder f;
    f.write("quorvant.servicekey", "fromfile\n", owner | QFile::ReadOther);
    KeyVariable env("fromenv");
    EXPECT_TRUE(f.load().keyRefusal.isEmpty());
    EXPECT_EQ(f.load().componentKey, componentKeyBytes("fromenv"));
}

TEST(ServiceSettingsTest, KeyNeverReachesTheJournalOrABox) {
    static QStringList journal;
    journal.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { journal << m; });

    // A distinctive key text, so any leak shows as a plain substring.
    const char* secret = "Sx9#key";
    KeyVariable env(secret);
    ReferenceService svc(QJsonObject{{"dll_url", "http://127.0.0.1/x.zip"}, {"key", "other-k"}});
    Folder f;
    f.write("quorvant.ini", "[SERVICE]\nURL=" + svc.baseUrl().toUtf8() + "\n");
    ScriptedPrompter prompter;
    ServiceState state;
    int64_t count = 3;
    const QString uid = "0123456789ABCDEF0123456789ABCDEF";
    QtHttpTransport transport;
    // The service runs under the same variable, so it enciphers with the same key.
    ServiceClient client({transport, prompter, state, count, uid, nullptr}, f.load());
    // A dllupdate that deciphers with the key, then a regist that fails, give both the success and
    // the failure path a chance to print the key.
    EXPECT_TRUE(client.QueryService("dllupdate"));
    EXPECT_EQ(state.ComponentUpdateUrl, "http://127.0.0.1/x.zip");
    f.write("quorvant.ini",
            QStringLiteral("[SERVICE]\nURL=http://127.0.0.1:%1\n").arg(ClosedPort()).toUtf8());
    ServiceClient offline({transport, prompter, state, count, uid, nullptr}, f.load());
    EXPECT_FALSE(offline.QueryService("regist"));

    qInstallMessageHandler(previous);
    EXPECT_FALSE(journal.isEmpty());
    // Searches every journal line and box text, then every request body the service logged.
    for (const QString& line : journal + prompter.texts())
        EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    for (const auto& r : svc.requests())
        EXPECT_FALSE(r["body"].toString().contains(secret));
}

} // namespace
} // namespace qv::test
