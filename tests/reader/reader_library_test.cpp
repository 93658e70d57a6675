// The simulated reader library as the station uses it: loaded by its bare name from the
// program folder, its state changed by reader-sim in another process.

#include "sim_core.h"
#include "station/card_reader.h"
#include "support/scripted_prompter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace {

const QString kBin = QStringLiteral(QV_BIN_DIR);

class ReaderLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stateDir_.isValid());
        qputenv("SDTAPI_SIM_DIR", stateDir_.path().toUtf8());
        photo_ = QDir(QCoreApplication::applicationDirPath()).filePath("photo.bmp");
        QFile::remove(photo_);
        ASSERT_TRUE(reader_.load()) << "libsdtapi.so not built into " << kBin.toStdString();
    }
    void TearDown() override { qunsetenv("SDTAPI_SIM_DIR"); }

    // Runs reader-sim; returns its exit code, its output in `out`.
    int sim(const QStringList& args, QString* out = nullptr) {
        QProcess p;
        p.start(QDir(kBin).filePath("reader-sim"), args);
        p.waitForFinished(10000);
        if (out)
            *out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QByteArray field(const QByteArray& block, int offset, int width) {
        return block.mid(offset, width);
    }

    QTemporaryDir stateDir_;
    QString photo_;
    qv::test::ScriptedPrompter prompter_;
    qv::CardReader reader_{prompter_, kBin};
};

// A field holds its text, then zero bytes to its end.
QByteArray padded(const QByteArray& text, int width) {
    return text + QByteArray(width - text.size(), '\0');
}

TEST_F(ReaderLibrary, PlacedSampleCardReadsAtItsOffsetsWithA24BitPhoto) {
    ASSERT_EQ(sim({"place", QDir(kBin).filePath("cards/ke-lin")}), 0);
    ASSERT_EQ(reader_.initComm(1001), 1);
    ASSERT_EQ(reader_.authenticate(), 1);
    unsigned char raw[192];
    std::fill(std::begin(raw), std::end(raw), 0xEE);
    int length = 0;
    ASSERT_EQ(reader_.readBaseMsg(raw, &length), 1);
    reader_.closeComm();
    const QByteArray block(reinterpret_cast<const char*>(raw), 192);

    EXPECT_EQ(field(block, 0, 31), padded(QByteArray::fromHex("bfc2c1d5"), 31)); // 柯琳
    EXPECT_EQ(field(block, 31, 3), padded(QByteArray::fromHex("c5ae"), 3));      // 女
    EXPECT_EQ(field(block, 34, 10), padded(QByteArray::fromHex("baba"), 10));    // 汉
    EXPECT_EQ(field(block, 44, 9), padded("19680510", 9));
    EXPECT_EQ(field(block, 124, 19), padded("230103196805100469", 19));
    EXPECT_EQ(field(block, 174, 9), padded("20150620", 9));
    EXPECT_EQ(field(block, 183, 9), padded("20350620", 9));
    // The address is longer than its field: cut to whole characters, one zero byte after.
    const QByteArray address = field(block, 53, 71);
    EXPECT_TRUE(address.startsWith(QByteArray::fromHex("badac1fabdad")));
    EXPECT_EQ(address.indexOf('\0'), 70);
    EXPECT_EQ(address.size(), 71);

    QFile file(photo_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no photo.bmp beside the program";
    EXPECT_EQ(file.permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ReadUser | QFileDevice::WriteUser)
        << "the card photo in the clear is its owner's only";
    const QByteArray bmp = file.readAll();
    ASSERT_GE(bmp.size(), 54);
    EXPECT_TRUE(bmp.startsWith("BM"));
    EXPECT_EQ(qFromLittleEndian<quint16>(bmp.constData() + 28), 24);
    const QImage image = QImage::fromData(bmp, "BMP");
    ASSERT_EQ(image.size(), QSize(102, 126));
    // A real photo, not a blank area.
    EXPECT_NE(image.pixel(51, 40), image.pixel(5, 120));
}

TEST_F(ReaderLibrary, ReaderStatesFollowTheTool) {
    // Without any state: plugged in, no card.
    EXPECT_EQ(reader_.initComm(1001), 1);
    EXPECT_EQ(reader_.authenticate(), 0);
    reader_.closeComm();
    EXPECT_EQ(reader_.initComm(1000), 0);

    ASSERT_EQ(sim({"place", "he-peilan"}), 0); // a sample card by name
    ASSERT_EQ(reader_.initComm(1001), 1);
    EXPECT_EQ(reader_.authenticate(), 1);
    reader_.closeComm();
    EXPECT_EQ(reader_.authenticate(), 0) << "answers only while the port is open";

    ASSERT_EQ(sim({"unplug"}), 0);
    EXPECT_EQ(reader_.initComm(1001), 0);
    EXPECT_EQ(reader_.authenticate(), 0);
    QString status;
    sim({"status"}, &status);
    EXPECT_TRUE(status.contains("unplugged")) << status.toStdString();

    ASSERT_EQ(sim({"plug"}), 0);
    ASSERT_EQ(reader_.initComm(1001), 1);
    EXPECT_EQ(reader_.authenticate(), 1);
    ASSERT_EQ(sim({"remove"}), 0);
    EXPECT_EQ(reader_.authenticate(), 0);
    reader_.closeComm();
}

TEST_F(ReaderLibrary, BadCardFolderIsRefusedAndChangesNothing) {
    ASSERT_EQ(sim({"place", "ouyang-yun"}), 0);
    const std::optional<sdtsim::fs::path> laid = sdtsim::loadState().card;
    ASSERT_TRUE(laid && laid->filename() == "ouyang-yun");
    const QString good = QDir(kBin).filePath("cards/ke-lin/card.json");
    QFile goodJson(good);
    ASSERT_TRUE(goodJson.open(QIODevice::ReadOnly));
    const QByteArray json = goodJson.readAll();

    struct Case {
        const char* what;
        QByteArray cardJson; // empty: no card.json
        QByteArray photo;    // empty: no photo
        const char* message;
    };
    const QByteArray jpeg = [] {
        QFile f(QDir(kBin).filePath("cards/ke-lin/photo.jpg"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QByteArray noGbk = json;
    noGbk.replace(QByteArray("柯琳"), QByteArray("柯😀"));
    QByteArray badDate = json;
    badDate.replace(QByteArray("19680510"), QByteArray("1968-5-10"));
    QByteArray noId = json;
    noId.replace(QByteArray("\"id\""), QByteArray("\"idx\""));
    auto withDate = [&](const QByteArray& from, const QByteArray& to) {
        QByteArray j = json;
        return j.replace(from, to);
    };
    // A PNG header of 10000 x 10000 pixels and its end chunk, nothing between.
    QByteArray hugePng = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") +
                         QByteArray::fromHex("0000271000002710080200000000000000") +
                         QByteArray::fromHex("0000000049454e44ae426082");
    QByteArray bigJson = json;
    bigJson.insert(1, QByteArray(70 * 1024, ' '));
    const Case cases[] = {
        {"no card.json", {}, jpeg, "card.json"},
        {"not JSON", "{name:", jpeg, "JSON"},
        {"member missing", noId, jpeg, "\"id\""},
        {"birth not YYYYMMDD", badDate, jpeg, "YYYYMMDD"},
        {"character without GBK code", noGbk, jpeg, "GBK"},
        {"no photo", json, {}, "photo"},
        {"photo unreadable", json, "not an image", "photo"},
        {"birth on 31 February", withDate("19680510", "20230231"), jpeg, "real dates"},
        {"birth all zeros", withDate("19680510", "00000000"), jpeg, "real dates"},
        {"validity end on 30 February", withDate("20350620", "20350230"), jpeg, "real dates"},
        {"photo cut short", json, jpeg.left(jpeg.size() / 2), "incomplete"},
        {"photo of 10000 x 10000", json, hugePng, "too large"},
        {"card file beyond 64 KB", bigJson, jpeg, "too large"},
    };
    // Each case through the tool's own placing, in this process; the tool itself refuses the
    // first once, with its exit code and message.
    bool throughTool = true;
    for (const Case& c : cases) {
        QTemporaryDir card;
        if (!c.cardJson.isEmpty()) {
            QFile f(card.filePath("card.json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.cardJson);
        }
        if (!c.photo.isEmpty()) {
            QFile f(card.filePath("photo.jpg"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.photo);
        }
        QString out;
        if (std::exchange(throughTool, false)) {
            EXPECT_EQ(sim({"place", card.path()}, &out), 1) << c.what;
        } else {
            std::string error;
            EXPECT_FALSE(sdtsim::placeCard(QFile::encodeName(card.path()).toStdString(), error))
                << c.what;
            out = QString::fromStdString(error);
        }
        EXPECT_TRUE(out.contains(c.message)) << c.what << ": " << out.toStdString();
        EXPECT_EQ(sdtsim::loadState().card, laid) << c.what << " changed the state";
    }
    EXPECT_NE(sim({"place", "/no/such/card"}), 0);
    EXPECT_EQ(sdtsim::loadState().card, laid);

    // Files that are not regular files are refused at once, never waited on or read to the end.
    struct Special {
        const char* what;
        const char* file;
        std::function<bool(const QString&)> make;
    };
    const Special specials[] = {
        {"card file a FIFO", "card.json",
         [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"card file a link to /dev/zero", "card.json",
         [](const QString& p) { return QFile::link("/dev/zero", p); }},
        {"photo a link to /dev/zero", "photo.jpg",
         [](const QString& p) { return QFile::link("/dev/zero", p); }},
    };
    for (const Special& c : specials) {
        SCOPED_TRACE(c.what);
        QTemporaryDir card;
        if (QByteArray(c.file) != "card.json") {
            QFile f(card.filePath("card.json"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(json);
        }
        ASSERT_TRUE(c.make(card.filePath(c.file)));
        // In the tool's process, which must not hang on them.
        QString out;
        EXPECT_EQ(sim({"place", card.path()}, &out), 1) << out.toStdString();
        EXPECT_EQ(sdtsim::loadState().card, laid);
    }
}

TEST_F(ReaderLibrary, CardChangedAfterItWasLaidDownIsNotRead) {
    QTemporaryDir card;
    for (const char* name : {"card.json", "photo.jpg"})
        ASSERT_TRUE(QFile::copy(QDir(kBin).filePath(QStringLiteral("cards/ke-lin/") + name),
                                card.filePath(name)));
    ASSERT_EQ(sim({"place", card.path()}), 0);
    ASSERT_TRUE(QFile::remove(card.filePath("card.json")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(card.filePath("card.json")).constData(), 0600), 0);

    ASSERT_EQ(reader_.initComm(1001), 1);
    unsigned char raw[192] = {};
    int length = 0;
    EXPECT_EQ(reader_.readBaseMsg(raw, &length), 0) << "a FIFO is not waited on";
    reader_.closeComm();
    EXPECT_FALSE(QFile::exists(photo_));
}

TEST(ReaderFields, LongTextIsCutAtACharacterBoundary) {
    struct Case {
        QByteArray text;
        size_t width;
        QByteArray kept;
    };
    const QByteArray rare = QByteArray::fromHex("c5b7d1f4da53"); // 欧阳赟: trail byte below 0x80
    const Case cases[] = {
        {"a" + QByteArray::fromHex("bfc2c1d5bfc2c1d5"), 9,
         "a" + QByteArray::fromHex("bfc2c1d5bfc2")},
        {QByteArray::fromHex("bfc2c1d5bfc2c1d5"), 9, QByteArray::fromHex("bfc2c1d5bfc2c1d5")},
        {rare, 7, rare},
        {rare, 6, QByteArray::fromHex("c5b7d1f4")},
        {"20350620", 9, "20350620"},
    };
    for (const Case& c : cases) {
        sdtsim::TextBlock block;
        block.fill(0xEE);
        sdtsim::putField(block, {10, c.width}, c.text.toStdString());
        const QByteArray got(reinterpret_cast<const char*>(block.data()) + 10,
                             static_cast<qsizetype>(c.width));
        EXPECT_EQ(got, padded(c.kept, static_cast<int>(c.width))) << c.text.toHex().toStdString();
        EXPECT_EQ(block[9], 0xEE);
        EXPECT_EQ(block[10 + c.width], 0xEE);
    }
}

} // namespace

namespace {

// Every sample card is a person the station and the roster import would accept.
TEST(SampleCards, LoadAndCarryWellFormedIdNumbers) {
    const QRegularExpression pattern(QStringLiteral(
        "^[1-9]\\d{5}(((1[89]|20)\\d{2}(((0[13578]|1[0-2])(0[1-9]|[12][0-9]|3[01]))|((0[469]|11)(0["
        "1-9]|[12][0-9]|30))|(02(0[1-9]|[1][0-9]|2[0-8]))))|((((1[89]|20)(0[48]|[2468][048]|[13579]"
        "["
        "26]))|((19|20)00))0229))\\d{3}(\\d|X|x)$"));
    const std::vector<sdtsim::Card> cards =
        sdtsim::listCards((QString(QV_SOURCE_DIR) + "/samples/cards").toStdString());
    ASSERT_GE(cards.size(), 4u);
    bool openEnded = false;
    for (const sdtsim::Card& card : cards) {
        const QString id = QString::fromStdString(card.id);
        EXPECT_TRUE(pattern.match(id).hasMatch()) << card.id;
        static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
        int sum = 0;
        for (int i = 0; i < 17 && i < id.size(); ++i)
            sum += id.at(i).digitValue() * kWeights[i];
        EXPECT_EQ(id.right(1), QString(QStringLiteral("10X98765432").at(sum % 11))) << card.id;
        EXPECT_EQ(id.mid(6, 8), QString::fromStdString(card.birth)) << card.id;
        openEnded = openEnded || card.validTo.size() != 8;
    }
    EXPECT_TRUE(openEnded) << "one card is valid without end date";
}

} // namespace
