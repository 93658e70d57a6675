#include "core/errors.h"
#include "online/service_settings.h"
#include "support/update_signing.h"
#include "support/zip_builder.h"
#include "updates/update_package.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

// What a reading gave: the package, or none and the refusal's text.
struct Read {
    std::optional<UpdatePackage> package;
    QString reason;
    UpdateManifest manifest;
};

Read readPackage(const QByteArray& zip) {
    try {
        return {UpdatePackage::read(zip), {}, {}};
    } catch (const UpdateRefused& e) {
        return {std::nullopt, e.text(), {}};
    }
}

Read readSigned(const QByteArray& zip, const QByteArray& manifest, const QString& key,
                UpdateKind kind) {
    try {
        SignedUpdate u = readSignedUpdate(zip, manifest, key, kind);
        return {std::move(u.package), {}, u.manifest};
    } catch (const UpdateRefused& e) {
        return {std::nullopt, e.text(), {}};
    }
}

std::vector<QString> namesOf(const UpdatePackage& p) {
    std::vector<QString> names;
    for (const auto& e : p.entries())
        names.push_back(e.name);
    return names;
}

TEST(UpdatePackageTest, ReadsEntriesWithTheirNamesInArchiveOrder) {
    const QByteArray big(200000, 'z');
    const QByteArray zip = makeZip({
        {"quorvant", "ELF program", true},
        {"lib/", {}, true, 040755},
        {"lib/\xE8\xAF\xB4\xE6\x98\x8E.txt", "utf-8 named", true},
        {"\xD7\xE9\xBC\xFE.so", "gbk named", false},
        {"lib/big.bin", big, true, 0100644, true},
    });
    const Read read = readPackage(zip);
    const auto& package = read.package;
    ASSERT_TRUE(package) << read.reason.toStdString();
    EXPECT_EQ(namesOf(*package),
              (std::vector<QString>{QStringLiteral("quorvant"), QStringLiteral("lib/说明.txt"),
                                    QStringLiteral("组件.so"), QStringLiteral("lib/big.bin")}));
    EXPECT_EQ(package->entries()[0].data, QByteArray("ELF program"));
    EXPECT_EQ(package->entries()[3].data, big);
    EXPECT_EQ(package->entries()[3].size, big.size());
    EXPECT_TRUE(readPackage(makeZip({})).package->entries().empty());
}

TEST(UpdatePackageTest, OneUnsafeEntryRefusesTheWholeArchive) {
    struct Case {
        const char* what;
        ZipItem bad;
    };
    const Case cases[] = {
        {"absolute", {"/etc/cron.d/x", "x"}},
        {"parent at the start", {"../quorvant", "x"}},
        {"parent inside", {"lib/../../x", "x"}},
        {"only parent", {"..", "x"}},
        {"backslash", {"lib\\..\\x", "x"}},
        {"NUL cutting the name", {QByteArray("ok.txt\0.so", 10), "x"}},
        {"empty", {"", "x"}},
        {"symbolic link", {"lib/link", "/etc/passwd", true, 0120777}},
        {"not UTF-8 though flagged", {"a\xFF\xFE", "x", true}},
        {"not GBK", {"a\xFF\xFF", "x", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = readPackage(makeZip({{"quorvant", "good"}, c.bad}));
        EXPECT_FALSE(read.package);
        EXPECT_FALSE(read.reason.isEmpty());
    }
    // GBK names whose second byte is 0x5C are no backslash.
    const Read read = readPackage(makeZip({{"\xD0\x5C.txt", "x", false}}));
    const auto& gbk = read.package;
    ASSERT_TRUE(gbk) << read.reason.toStdString();
    EXPECT_FALSE(gbk->entries()[0].name.contains(QLatin1Char('\\')));
}

TEST(UpdatePackageTest, DamagedOrOversizedArchivesAreRefused) {
    const QByteArray good = makeZip({{"a.txt", QByteArray(5000, 'a'), true, 0100644, true}});
    QByteArray flipped = good;
    flipped[40] = char(flipped[40] ^ 0x55); // inside the deflated data
    constexpr qint64 kHalf = UpdatePackage::kMaxBytes / 2 + 1;
    struct Case {
        const char* what;
        QByteArray zip;
    };
    const Case cases[] = {
        {"empty", {}},
        {"text", "this is no archive"},
        {"truncated", good.left(good.size() / 2)},
        {"end record only", good.right(22)},
        {"data damaged", flipped},
        {"entry claims more than the limit",
         makeZip({{"big", "x", true, 0100644, false, UpdatePackage::kMaxBytes + 1}})},
        {"entries claim more than the limit together",
         makeZip(
             {{"a", "x", true, 0100644, false, kHalf}, {"b", "x", true, 0100644, false, kHalf}})},
        {"inflates beyond its claim",
         makeZip({{"bomb", QByteArray(4 << 20, '\0'), true, 0100644, true, 1000}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = readPackage(c.zip);
        EXPECT_FALSE(read.package);
        EXPECT_FALSE(read.reason.isEmpty());
    }
}

TEST(UpdateSignatureTest, OnlyTheMakersSignatureOfTheExactBytesVerifies) {
    const SigningKey maker = SigningKey::stranger(), other = SigningKey::stranger();
    const QByteArray archive = makeZip({{"quorvant", "program"}});
    const QByteArray sig = maker.signRaw(archive);
    const QString key = QString::fromLatin1(maker.publicKey());
    QByteArray tampered = archive;
    tampered[tampered.size() - 1] = char(tampered[tampered.size() - 1] ^ 1);

    struct Case {
        const char* what;
        QByteArray data, signature;
        QString key;
        bool valid;
    };
    const Case cases[] = {
        {"raw signature", archive, sig, key, true},
        {"Base64 text with a line end", archive, sig.toBase64() + "\r\n", key, true},
        {"signed by another key", archive, other.signRaw(archive), key, false},
        {"tampered archive", tampered, sig, key, false},
        {"signature cut short", archive, sig.left(63), key, false},
        {"no signature", archive, {}, key, false},
        {"Base64 with garbage", archive, sig.toBase64() + "!!", key, false},
        {"key not Base64", archive, sig, QStringLiteral("not a key"), false},
        {"key of wrong length", archive, sig, QString::fromLatin1(QByteArray(31, 'k').toBase64()),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verifyUpdateSignature(c.data, c.signature, c.key), c.valid);
    }
}

TEST(UpdatePackageTest, NamesAndModes) {
    struct Case {
        const char* what;
        ZipItem item;
        bool taken;
        QString reason;   // part of the refusal's text
        quint32 mode = 0; // the mode the entry is given
    };
    const QByteArray elf = QByteArray("\x7F"
                                      "ELF",
                                      4) +
                           "rest";
    const Case cases[] = {
        {"line end in a name", {"lib/a\nb.so", "x"}, false, "不安全的文件名"},
        {"escape in a name", {"a\x1B[2Jb", "x"}, false, "不安全的文件名"},
        {"DEL in a name", {"a\x7F", "x"}, false, "不安全的文件名"},
        {"C1 control in a UTF-8 name", {"a\xC2\x85", "x"}, false, "不安全的文件名"},
        {"UTF-8 name without the flag",
         {"\xE8\xAF\xB4\xE6\x98\x8E.txt", "x", false},
         true,
         {},
         0644},
        {"neither UTF-8 nor GBK", {"a\xFF\xFF", "x", false}, false, "文件名编码无法识别"},
        {"run bits kept", {"reader-sim", "x", true, 0100755}, true, {}, 0755},
        {"set-id and sticky bits dropped", {"tool", "x", true, 0107755}, true, {}, 0755},
        {"owner keeps read and write", {"locked", "x", true, 0100444}, true, {}, 0644},
        {"no Unix mode, ELF program", {"quorvant-records", elf, true, 0}, true, {}, 0755},
        {"no Unix mode, data", {"help.pdf", "%PDF", true, 0}, true, {}, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = readPackage(makeZip({c.item}));
        const auto& package = read.package;
        const QString& reason = read.reason;
        ASSERT_EQ(bool(package), c.taken) << reason.toStdString();
        if (!c.taken) {
            EXPECT_TRUE(reason.contains(c.reason)) << reason.toStdString();
            EXPECT_FALSE(reason.contains(QChar(0x1B)));
            continue;
        }
        EXPECT_EQ(package->entries()[0].mode, c.mode);
    }
    // Written with those bits.
    QTemporaryDir dir;
    writeFileWithMode(dir.filePath(QStringLiteral("x")), "x", 0755);
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("x"))).isExecutable());
}

TEST(SignedUpdateTest, TheManifestBindsKindVersionAndArchive) {
    const SigningKey maker = SigningKey::demo();
    ASSERT_TRUE(maker.valid());
    const QString key = QString::fromLatin1(maker.publicKey());
    const QByteArray zip = makeZip({{"libnew.so", "new"}, {"version.txt", "V2.1\n"}});
    const QByteArray other = makeZip({{"libold.so", "old"}, {"version.txt", "V2.0"}});
    const QByteArray good = maker.manifest(zip, "component", "V2.1");
    QByteArray reworded = good;
    reworded.replace("version=V2.1", "version=V9.9");
    struct Case {
        const char* what;
        QByteArray archive, manifest;
        UpdateKind kind;
        QString key;
        bool taken;
    };
    const Case cases[] = {
        {"the maker's manifest of this archive", zip, good, UpdateKind::Component, key, true},
        {"signed as an application", zip, maker.manifest(zip, "app", "V2.1"), UpdateKind::Component,
         key, false},
        {"a component offered as the application", zip, good, UpdateKind::Application, key, false},
        {"another archive's manifest", other, good, UpdateKind::Component, key, false},
        {"version changed after signing", zip, reworded, UpdateKind::Component, key, false},
        {"version.txt says another version", zip, maker.manifest(zip, "component", "V2.2"),
         UpdateKind::Component, key, false},
        {"signed by a stranger", zip, SigningKey::stranger().manifest(zip, "component", "V2.1"),
         UpdateKind::Component, key, false},
        {"no key configured", zip, good, UpdateKind::Component, QString(), false},
        {"the old form: a signature of the archive", zip, maker.sign(zip), UpdateKind::Component,
         key, false},
        {"larger than a manifest", zip, QByteArray(5000, '#') + good, UpdateKind::Component, key,
         false},
        {"a line twice", zip,
         [&] {
             QByteArray twice = good;
             return twice.replace("kind=component\n", "kind=component\nkind=app\n");
         }(),
         UpdateKind::Component, key, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = readSigned(c.archive, c.manifest, c.key, c.kind);
        EXPECT_EQ(bool(read.package), c.taken) << read.reason.toStdString();
        if (c.taken)
            EXPECT_EQ(read.manifest.version, QStringLiteral("V2.1"));
        else
            EXPECT_FALSE(read.reason.isEmpty());
    }
    // The station trusts nobody until a key is set.
    EXPECT_TRUE(ServiceSettings{}.updatePublicKey.isEmpty());
}

TEST(SignedUpdateTest, Versions) {
    EXPECT_EQ(versionInTenths(QStringLiteral("V1.1")), std::optional<int>(11));
    EXPECT_EQ(versionInTenths(QStringLiteral("2")), std::optional<int>(20));
    EXPECT_EQ(versionInTenths(QStringLiteral("V1.10")), std::nullopt);
    EXPECT_EQ(versionInTenths(QStringLiteral("V1.1.1")), std::nullopt);
    EXPECT_EQ(versionInTenths(QStringLiteral("newest")), std::nullopt);
    EXPECT_EQ(compareVersions(*parseVersion(QStringLiteral("V2.10")),
                              *parseVersion(QStringLiteral("V2.9"))),
              1);
    EXPECT_EQ(compareVersions(*parseVersion(QStringLiteral("V2.0\n")),
                              *parseVersion(QStringLiteral("2"))),
              0);
    EXPECT_FALSE(parseVersion(QStringLiteral("V2.-1")));
}

} // namespace
} // namespace qv::test
