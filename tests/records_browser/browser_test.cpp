/*
 * Tests the records browser in two layers. First come its pure functions: the query text for each
 * scope and ID search, the time presets, the citizen ID pattern, grid column widths and date-time
 * cells. Then RecordsBrowser runs over a fixture database. listPeriod, searchId and ShowAllRecords
 * fill the listing and report Listed, ListedNone or Refused. A refusal shows one prompt and leaves
 * the listing, its scope and its buttons unchanged. Further tests cover the title sort that
 * carries over to later listings, operator reviews shown beside their results, and query plans
 * that read an index instead of the photos.
 */
#include "records/browser.h"
#include "records/manual_review.h"
#include "records/records_fixture.h"

#include <QMap>
#include <QSet>

namespace qv::test {
namespace {

// Builds a whole-second time on the given day of the month used throughout these tests.
QDateTime at(int day, int h, int m, int s = 0) {
    return QDateTime(QDate(2026, 3, day), QTime(h, m, s));
}

// Period queries bound signtime strictly with #yyyy/MM/dd hh:mm:ss# literals. Scopes other than
// Unverified add one condition to that base. Unverified instead asks for rows without a result
// whose window overlaps the period: start before the period's end and stop after its start.
TEST(BrowserQueries, TextsPerScope) {
    const QDateTime s = at(5, 8, 0, 7), e = at(5, 17, 30, 0);
    const QString base = QStringLiteral("select * from students where signtime>#2026/03/05 "
                                        "08:00:07# and signtime<#2026/03/05 17:30:00# ");
    const struct {
        Scope scope;
        QString text;
    } cases[] = {
        {Scope::All, base},
        {Scope::Unverified,
         QStringLiteral("select * from students where IsNull(signres) and "
                        "signstart<#2026/03/05 17:30:00# and signstop>#2026/03/05 08:00:07# ")},
        {Scope::Verified, base + QStringLiteral("and  Not IsNull(signres)")},
        {Scope::Passed, base + QStringLiteral("and signres='PASS'")},
        {Scope::Failed, base + QStringLiteral("and signres='FAIL'")},
        {Scope::Reviewed,
         base + QStringLiteral("and exists (select 1 from manual_review where "
                               "student_id = ID and result_time = signtime || '')")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(periodQuery(c.scope, s, e), c.text) << int(c.scope);
    EXPECT_EQ(allRecordsQuery(),
              QStringLiteral("select * from students order by signtime asc , name asc"));
    // Without a period the ID is matched on its own and exactly as given, lower-case x included.
    EXPECT_EQ(idQuery(QStringLiteral("11010519491231002x")),
              QStringLiteral("select * from students where idsn ='11010519491231002x'"));
    // With a period, the two time bounds come first and the ID condition last.
    EXPECT_EQ(idQuery(QStringLiteral("110105194912310021"), s, e),
              QStringLiteral("select * from students where signtime>#2026/03/05 08:00:07# and "
                             "signtime<#2026/03/05 17:30:00# and idsn ='110105194912310021'"));
    // The listing reads the same rows without the large objects.
    const QString listed = listingColumnsQuery(periodQuery(Scope::Passed, s, e));
    EXPECT_TRUE(listed.endsWith(QStringLiteral(" from students where signtime>#2026/03/05 "
                                               "08:00:07# and signtime<#2026/03/05 17:30:00# "
                                               "and signres='PASS'")));
    EXPECT_FALSE(listed.contains(u'*'));
    EXPECT_FALSE(listed.contains(QStringLiteral("photo"), Qt::CaseInsensitive));
}

// Today and Morning start at midnight, Afternoon at noon. Each ends at now cut to whole seconds,
// except Morning after noon, which ends at noon. For example, 9:15:42.600 ends at 9:15:42.
TEST(BrowserPresets, BeforeAndAfterNoon) {
    const QDateTime morning(QDate(2026, 3, 5), QTime(9, 15, 42, 600));
    const QDateTime afternoon(QDate(2026, 3, 5), QTime(12, 0, 3));
    const QDateTime midnight = at(5, 0, 0), noon = at(5, 12, 0);
    const struct {
        Preset preset;
        QDateTime now, start, end;
    } cases[] = {
        {Preset::Today, morning, midnight, at(5, 9, 15, 42)},
        {Preset::Today, afternoon, midnight, afternoon},
        {Preset::Morning, morning, midnight, at(5, 9, 15, 42)},
        {Preset::Morning, afternoon, midnight, noon},
        {Preset::Afternoon, afternoon, noon, afternoon},
        // In the morning the afternoon starts after now: the period listing refuses it.
        {Preset::Afternoon, morning, noon, at(5, 9, 15, 42)},
    };
    for (const auto& c : cases) {
        const Period p = presetPeriod(c.preset, c.now);
        EXPECT_EQ(p.start, c.start) << int(c.preset) << c.now.toString().toStdString();
        EXPECT_EQ(p.end, c.end) << int(c.preset) << c.now.toString().toStdString();
    }
}

// isCitizenId wants exactly 18 characters: an area code not starting with 0, an existing birth
// date from 1800 to 2099, then three digits and a final digit or X in either case. The ending 1
// and the ending X both pass on the same first 17 characters, so the final character is not
// checked against the others. A trailing newline fails.
TEST(BrowserIdPattern, Table) {
    const struct {
        const char* id;
        bool valid;
    } cases[] = {
        {"110105194912310021", true},    {"11010519491231002X", true},
        {"11010519491231002x", true},    {"110105200002290011", true}, // 2000 is a leap year
        {"110105190002290011", true},  // 1900 accepted as the pattern has it
        {"110105202402290011", true},  // 2024
        {"110105202302290011", false}, // 2023 has no 29 February
        {"110105180001010011", true},    {"110105170001010011", false}, // before 1800
        {"110105210001010011", false},                                  // after 2099
        {"110105199904310011", false},                                  // 31 April
        {"110105199913010011", false},                                  // month 13
        {"010105194912310021", false},                                  // area code starts with 0
        {"11010519491231002", false},                                   // 17 digits
        {"1101051949123100211", false},  {"11010519491231002Y", false},
        {"110105194912310021\n", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isCitizenId(QString::fromLatin1(c.id)), c.valid) << c.id;
}

TEST(BrowserGrid, ColumnWidthsFollowShareAndMinimum) {
    // 2080 px gives each column twice its share; narrow grids keep the minimums.
    const int wide[] = {108, 50, 200, 180, 85, 100, 560, 200, 200, 280};
    // At 500 px most shares fall under the minimums. The address (134) and the last column (67)
    // still follow their shares.
    const int narrow[] = {68, 40, 180, 160, 85, 100, 134, 180, 180, 67};
    for (int c = 0; c < GridColumnCount; ++c) {
        EXPECT_EQ(gridColumnWidth(c, 2080), wide[c]) << c;
        EXPECT_EQ(gridColumnWidth(c, 500), narrow[c]) << c;
    }
    // The address scales from 560 at 2080 px: 1999 × 560 / 2080 = 538.19, which is cut to 538.
    EXPECT_EQ(gridColumnWidth(ColAddress, 1999), 538); // truncated, not rounded
}

// One form for every date-time cell, whatever the desktop's locale; empty stays empty.
TEST(BrowserGrid, DateTimeCellsReadYearFirstWithSeconds) {
    EXPECT_EQ(regionalDateTime(toStamp(QDateTime(QDate(2026, 12, 13), QTime(21, 30, 5)))),
              QStringLiteral("2026-12-13 21:30:05"));
    // Milliseconds are not shown: 03:04:05.678 prints as 03:04:05.
    EXPECT_EQ(regionalDateTime(toStamp(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678)))),
              QStringLiteral("2026-01-02 03:04:05"));
    // A stamp of 0 stands for no value and prints as an empty string.
    EXPECT_TRUE(regionalDateTime(0).isEmpty());
}

class BrowserTest : public RecordsFixture {
protected:
    void SetUp() override { records = startRecords(); }
    Database& db() { return records->connection(); }

    // Adds a verified row with a result, a score of 0.9 and large photo blobs, then returns its
    // new ID. The blobs make a listing that reads photos costly.
    qint64 verified(const QString& name, const QString& id, const QDateTime& t,
                    const QString& result) {
        return db().append(QStringLiteral("students"),
                           {{QStringLiteral("name"), name},
                            {QStringLiteral("idsn"), id},
                            {QStringLiteral("gender"), QStringLiteral("男")},
                            {QStringLiteral("signtime"), t},
                            {QStringLiteral("signres"), result},
                            {QStringLiteral("score"), 0.9f},
                            {QStringLiteral("IdPhoto"), QByteArray(4000, 'c')},
                            {QStringLiteral("photo"), QByteArray(9000, 'p')}});
    }
    // Adds a roster row with a sign window and a remark but no result, score or photos. Every such
    // row shares one ID number.
    qint64 roster(const QString& name, const QVariant& start, const QVariant& stop) {
        return db().append(QStringLiteral("students"),
                           {{QStringLiteral("name"), name},
                            {QStringLiteral("idsn"), QStringLiteral("110105199001010011")},
                            {QStringLiteral("signstart"), start},
                            {QStringLiteral("signstop"), stop},
                            {QStringLiteral("remark"), QStringLiteral("一班")}});
    }
    // A set of listed names, for checks where order does not count.
    static QSet<QString> names(const RecordsBrowser& b) {
        QSet<QString> out;
        for (int i = 0; i < b.listing().size(); ++i)
            out << b.listing().at(i).name;
        return out;
    }
    // The listed names in listing order, for the sorting checks.
    static QStringList ordered(const RecordsBrowser& b) {
        QStringList out;
        for (int i = 0; i < b.listing().size(); ++i)
            out << b.listing().at(i).name;
        return out;
    }

    std::unique_ptr<RecordsDatabase> records;
};

// One fixture table, every scope, both bounds strict.
TEST_F(BrowserTest, PeriodScopesOnATable) {
    // The rows at 10:00 and 12:00 sit exactly on the period's bounds, so the strict comparisons
    // leave them out.
    verified(QStringLiteral("at-start"), QStringLiteral("110105199001010011"), at(5, 10, 0),
             QStringLiteral("PASS"));
    verified(QStringLiteral("pass"), QStringLiteral("110105199001010012"), at(5, 10, 30),
             QStringLiteral("PASS"));
    verified(QStringLiteral("fail"), QStringLiteral("110105199001010013"), at(5, 11, 0),
             QStringLiteral("FAIL"));
    verified(QStringLiteral("at-end"), QStringLiteral("110105199001010014"), at(5, 12, 0),
             QStringLiteral("FAIL"));
    // Of the roster rows only "open" overlaps 10:00–12:00. "after" starts at the end and "before"
    // stops at the start. The row without a window compares against null and is never selected.
    roster(QStringLiteral("open"), at(5, 9, 0), at(5, 10, 1));
    roster(QStringLiteral("after"), at(5, 12, 0), at(5, 13, 0));
    roster(QStringLiteral("before"), at(5, 8, 0), at(5, 10, 0));
    roster(QStringLiteral("nowindow"), QVariant(), QVariant());

    RecordsBrowser b(db(), prompter);
    const QDateTime s = at(5, 10, 0), e = at(5, 12, 0);
    using Names = QSet<QString>;
    const struct {
        Scope scope;
        Names expected;
    } cases[] = {
        {Scope::All, Names{QStringLiteral("pass"), QStringLiteral("fail")}},
        {Scope::Verified, Names{QStringLiteral("pass"), QStringLiteral("fail")}},
        {Scope::Passed, Names{QStringLiteral("pass")}},
        {Scope::Failed, Names{QStringLiteral("fail")}},
        {Scope::Unverified, Names{QStringLiteral("open")}},
    };
    for (const auto& c : cases) {
        // Each period listing clears listingAll and shows its row count as the subtotal text.
        EXPECT_EQ(b.listPeriod(c.scope, s, e), RecordsBrowser::Outcome::Listed);
        EXPECT_EQ(names(b), c.expected) << int(c.scope);
        EXPECT_FALSE(b.listingAll());
        EXPECT_EQ(b.statistics(),
                  QStringLiteral("<<--- 核验表格人次小计：") + QString::number(c.expected.size()));
    }
    // None of these listings raised a prompt.
    EXPECT_TRUE(prompter.shown.isEmpty());

    // The full listing: roster rows without a time first, the latest verification last.
    b.ShowAllRecords();
    EXPECT_TRUE(b.listingAll());
    EXPECT_TRUE(b.statistics().isEmpty());
    ASSERT_EQ(b.listing().size(), 8);
    EXPECT_EQ(ordered(b).mid(4), (QStringList{QStringLiteral("at-start"), QStringLiteral("pass"),
                                              QStringLiteral("fail"), QStringLiteral("at-end")}));
    const ListingRow& last = b.listing().at(7);
    EXPECT_EQ(last.signres, QStringLiteral("FAIL"));
    EXPECT_EQ(fromStamp(last.signtime), at(5, 12, 0));
    // Roster rows carry a remark and no score. Verified rows carry a score and a null remark.
    EXPECT_EQ(b.listing().text(0, ColRemark), QStringLiteral("一班"));
    EXPECT_TRUE(b.listing().at(7).remark.isNull());
    EXPECT_EQ(b.listing().at(7).score, 0.9f);
    EXPECT_FALSE(b.listing().at(0).score.has_value());
}

// A period whose end equals or precedes its start is refused with one information prompt, and the
// full listing stays as it was.
TEST_F(BrowserTest, RefusedPeriodChangesNothing) {
    verified(QStringLiteral("a"), QStringLiteral("110105199001010011"), at(5, 10, 30),
             QStringLiteral("PASS"));
    RecordsBrowser b(db(), prompter);
    b.ShowAllRecords();
    for (const QDateTime& end : {at(5, 10, 0), at(5, 9, 0)}) {
        prompter.clear();
        EXPECT_EQ(b.listPeriod(Scope::All, at(5, 10, 0), end), RecordsBrowser::Outcome::Refused);
        ASSERT_EQ(prompter.shown.size(), 1);
        EXPECT_EQ(prompter.shown[0].text, QStringLiteral("查询的时间条件有误！"));
        EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("提示"));
        EXPECT_EQ(prompter.shown[0].icon, PromptIcon::Information);
        EXPECT_TRUE(b.listingAll());
        EXPECT_EQ(b.listing().size(), 1);
    }
}

TEST_F(BrowserTest, IdSearchInBothStates) {
    const QString id = QStringLiteral("11010519491231002x");
    verified(QStringLiteral("morning"), id, at(5, 9, 0), QStringLiteral("PASS"));
    verified(QStringLiteral("noon"), id, at(5, 12, 30), QStringLiteral("FAIL"));
    verified(QStringLiteral("other"), QStringLiteral("110105199001010011"), at(5, 9, 30),
             QStringLiteral("PASS"));
    RecordsBrowser b(db(), prompter);
    b.ShowAllRecords();

    // After the full listing the whole table is searched, the number as typed.
    EXPECT_EQ(b.searchId(QStringLiteral("  ") + id + QStringLiteral(" "), {}, {}),
              RecordsBrowser::Outcome::Listed);
    // The spaces around the number are trimmed, so both rows for that ID are found.
    EXPECT_EQ(names(b), (QSet<QString>{QStringLiteral("morning"), QStringLiteral("noon")}));
    EXPECT_TRUE(b.listingAll());

    // After a period listing: the pickers' period, the scope ignored.
    // The listing then stands for every result, whatever scope the period listing had.
    ASSERT_EQ(b.listPeriod(Scope::Failed, at(5, 8, 0), at(5, 12, 0)),
              RecordsBrowser::Outcome::ListedNone);
    // The 8:00–12:00 Failed period finds no row, because the FAIL for this ID is at 12:30, yet the
    // scope is still recorded.
    EXPECT_EQ(b.listedScope(), Scope::Failed);
    // The search uses the given 8:00–10:00 period, so only the 9:00 row matches.
    EXPECT_EQ(b.searchId(id, at(5, 8, 0), at(5, 10, 0)), RecordsBrowser::Outcome::Listed);
    EXPECT_EQ(names(b), QSet<QString>{QStringLiteral("morning")});
    EXPECT_FALSE(b.listingAll());
    EXPECT_EQ(b.listedScope(), Scope::All);

    // A period that ends before it starts refuses the search too.
    EXPECT_EQ(b.searchId(id, at(5, 10, 0), at(5, 8, 0)), RecordsBrowser::Outcome::Refused);
    // The period check runs before the ID is searched and shows the same prompt as listPeriod.
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("查询的时间条件有误！")});
    prompter.clear();
    // The birth date inside this number does not exist, so the pattern refuses it with a warning
    // under a different caption.
    EXPECT_EQ(b.searchId(QStringLiteral("110105202302290011"), {}, {}),
              RecordsBrowser::Outcome::Refused);
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].text, QStringLiteral(" 身份证号输入有误！"));
    EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("提示信息"));
    EXPECT_EQ(prompter.shown[0].icon, PromptIcon::Warning);
    EXPECT_EQ(names(b), QSet<QString>{QStringLiteral("morning")}); // listing unchanged

    // A refused search leaves the listing's scope as it was.
    ASSERT_EQ(b.listPeriod(Scope::Passed, at(5, 8, 0), at(5, 12, 0)),
              RecordsBrowser::Outcome::Listed);
    // Too short for the pattern: refused, and listedScope still says Passed.
    EXPECT_EQ(b.searchId(QStringLiteral("123"), {}, {}), RecordsBrowser::Outcome::Refused);
    EXPECT_EQ(b.listedScope(), Scope::Passed);
    // ShowAllRecords resets the scope to All.
    b.ShowAllRecords();
    EXPECT_EQ(b.listedScope(), Scope::All);
}

TEST_F(BrowserTest, ButtonRules) {
    RecordsBrowser b(db(), prompter);
    int counted = 0;
    // refreshCounters is a plain callable hook, counted here to see when the browser calls it.
    b.refreshCounters = [&] { ++counted; };
    b.ShowAllRecords();
    EXPECT_EQ(counted, 1);
    // On an empty table every button is off.
    EXPECT_FALSE(b.buttons().searchPeriod || b.buttons().searchIdsn || b.buttons().showAll ||
                 b.buttons().dropData || b.buttons().exportExcel);

    verified(QStringLiteral("a"), QStringLiteral("110105199001010011"), at(5, 10, 30),
             QStringLiteral("PASS"));
    b.ShowAllRecords();
    // A single row turns all five on.
    EXPECT_TRUE(b.buttons().searchPeriod && b.buttons().searchIdsn && b.buttons().showAll &&
                b.buttons().dropData && b.buttons().exportExcel);

    // A search without rows turns off export and clear only; the pane goes to rest.
    EXPECT_EQ(b.searchId(QStringLiteral("110105200002290011"), {}, {}),
              RecordsBrowser::Outcome::ListedNone);
    EXPECT_FALSE(b.buttons().exportExcel || b.buttons().dropData);
    EXPECT_TRUE(b.buttons().searchPeriod && b.buttons().searchIdsn && b.buttons().showAll);
    // An empty search still shows the zero subtotal.
    EXPECT_EQ(b.statistics(), QStringLiteral("<<--- 核验表格人次小计：0"));
    EXPECT_EQ(counted, 2);
}

TEST_F(BrowserTest, SortingByTitles) {
    verified(QStringLiteral("b"), QStringLiteral("110105199001010012"), at(5, 9, 0),
             QStringLiteral("PASS"));
    verified(QStringLiteral("a"), QStringLiteral("110105199001010013"), at(5, 10, 0),
             QStringLiteral("FAIL"));
    verified(QStringLiteral("c"), QStringLiteral("110105199001010011"), at(5, 11, 0),
             QStringLiteral("PASS"));
    roster(QStringLiteral("d"), QVariant(), QVariant());
    RecordsBrowser b(db(), prompter);
    b.ShowAllRecords();
    // Before any sorting, the full listing puts the window-less roster row first, then the results
    // in signtime order.
    EXPECT_EQ(ordered(b), (QStringList{"d", "b", "a", "c"}));

    // The address title does not sort: clickTitle returns false and no key becomes active.
    EXPECT_FALSE(b.clickTitle(ColAddress));
    EXPECT_FALSE(b.sortKey().active());

    // grey is the default style. An ascending key shows blue, a descending one navy, and the first
    // field is the bold one dropped later.
    const TitleStyle grey{}, blue{true, false, TitleColour::Blue},
        navy{true, true, TitleColour::Navy};
    // Clicks on the same title toggle between ascending and descending. The key text ends in :D
    // when descending.
    EXPECT_TRUE(b.clickTitle(ColName));
    EXPECT_EQ(b.sortKey().text(), QStringLiteral("name"));
    EXPECT_EQ(ordered(b), (QStringList{"a", "b", "c", "d"}));
    EXPECT_EQ(b.titleStyle(ColName), blue);
    b.clickTitle(ColName);
    EXPECT_EQ(b.sortKey().text(), QStringLiteral("name:D"));
    EXPECT_EQ(ordered(b), (QStringList{"d", "c", "b", "a"}));
    EXPECT_EQ(b.titleStyle(ColName), navy);
    b.clickTitle(ColName);
    EXPECT_EQ(b.sortKey().text(), QStringLiteral("name"));
    EXPECT_EQ(b.titleStyle(ColName), blue);

    // Another column: the old title turns grey; results with the null first.
    b.clickTitle(ColSignRes);
    EXPECT_EQ(b.titleStyle(ColName), grey);
    EXPECT_EQ(ordered(b), (QStringList{"d", "a", "b", "c"})); // ties keep the fetch order
    // Two clicks give signtime descending, which puts the roster row's null time last.
    b.clickTitle(ColSignTime);
    b.clickTitle(ColSignTime);
    EXPECT_EQ(ordered(b), (QStringList{"c", "a", "b", "d"}));

    // Later listings keep the order and the colour; a finished listing drops the bold.
    b.listPeriod(Scope::All, at(5, 8, 0), at(5, 12, 0));
    // The 8:00–12:00 period leaves out d, and the descending signtime order carries over.
    EXPECT_EQ(ordered(b), (QStringList{"c", "a", "b"}));
    EXPECT_EQ(b.titleStyle(ColSignTime), (TitleStyle{false, false, TitleColour::Navy}));
    b.ShowAllRecords();
    EXPECT_EQ(ordered(b), (QStringList{"c", "a", "b", "d"}));
}

// The operator's decisions stand beside their results in every listing, and a scope of their own.
TEST_F(BrowserTest, DecisionsBesideTheirResults) {
    const QDateTime t1 = at(5, 10, 30), t2 = at(5, 11, 0);
    verified(QStringLiteral("pass"), QStringLiteral("110105199001010012"), at(5, 10, 0),
             QStringLiteral("PASS"));
    const qint64 admitted =
        verified(QStringLiteral("admitted"), QStringLiteral("110105199001010013"), t1,
                 QStringLiteral("FAIL"));
    const qint64 refused = verified(QStringLiteral("refused"), QStringLiteral("110105199001010014"),
                                    t2, QStringLiteral("FAIL"));
    verified(QStringLiteral("fail"), QStringLiteral("110105199001010015"), at(5, 11, 30),
             QStringLiteral("FAIL"));
    // Each review is keyed by the row ID and that row's result time, which ties it to the exact
    // result it judged.
    ManualReviews reviews(db(), clock);
    reviews.record({{admitted, t1},
                    ReviewVerdict::Admitted,
                    QStringLiteral("容貌变化"),
                    {},
                    QStringLiteral("张三")});
    reviews.record({{refused, t2},
                    ReviewVerdict::Refused,
                    QStringLiteral("其他"),
                    QStringLiteral("证件破损"),
                    QStringLiteral("李四")});

    RecordsBrowser b(db(), prompter);
    // In the 9:00–12:00 period, Reviewed lists just the two results that have a decision.
    ASSERT_EQ(b.listPeriod(Scope::Reviewed, at(5, 9, 0), at(5, 12, 0)),
              RecordsBrowser::Outcome::Listed);
    EXPECT_EQ(names(b), (QSet<QString>{QStringLiteral("admitted"), QStringLiteral("refused")}));
    EXPECT_EQ(b.listedScope(), Scope::Reviewed);

    b.ShowAllRecords();
    struct Expected {
        QString verdict, who, reason;
    };
    // Unreviewed rows show empty strings. The refused review shows its reason and detail joined by
    // a full-width colon.
    const QMap<QString, Expected> expected{
        {QStringLiteral("pass"), {}},
        {QStringLiteral("admitted"), {"通过", "张三", "容貌变化"}},
        {QStringLiteral("refused"), {"不通过", "李四", "其他：证件破损"}},
        {QStringLiteral("fail"), {}},
    };
    ASSERT_EQ(b.listing().size(), expected.size());
    for (int i = 0; i < b.listing().size(); ++i) {
        const ListingRow& r = b.listing().at(i);
        SCOPED_TRACE(r.name.toStdString());
        EXPECT_EQ(r.reviewVerdict, expected[r.name].verdict);
        EXPECT_EQ(r.reviewOperator, expected[r.name].who);
        EXPECT_EQ(r.reviewReason, expected[r.name].reason);
        EXPECT_EQ(r.signres, r.name == QStringLiteral("pass") ? QStringLiteral("PASS")
                                                              : QStringLiteral("FAIL"));
    }
}

TEST_F(BrowserTest, ListingUsesTheIndexNotThePhotos) {
    verified(QStringLiteral("a"), QStringLiteral("110105199001010011"), at(5, 10, 30),
             QStringLiteral("PASS"));
    RecordsBrowser b(db(), prompter);
    b.ShowAllRecords();
    const QStringList texts{allRecordsQuery(), periodQuery(Scope::All, at(5, 8, 0), at(5, 12, 0)),
                            periodQuery(Scope::Unverified, at(5, 8, 0), at(5, 12, 0)),
                            periodQuery(Scope::Reviewed, at(5, 8, 0), at(5, 12, 0)),
                            idQuery(QStringLiteral("110105199001010011"))};
    for (const QString& t : texts) {
        // Every step of the plan must read the students_grid covering index, look up signres by
        // index, or look up the review by its key. Any other step would mean reading whole rows
        // with their photos.
        Query plan(db(), QStringLiteral("EXPLAIN QUERY PLAN ") + listingColumnsQuery(t));
        // A whole-table walk would read every photo; rows without a result carry none.
        QString detail;
        while (plan.next()) {
            const QString step = plan.text(QStringLiteral("detail"));
            detail += step + u'\n';
            // The decisions' scope looks each listed result up by its key.
            const bool fromIndex =
                step.contains(QStringLiteral("COVERING INDEX students_grid")) ||
                step.contains(QStringLiteral("(signres=?)")) ||
                step.contains(QStringLiteral("CORRELATED SCALAR SUBQUERY")) ||
                step.contains(QStringLiteral("(student_id=? AND result_time=?)"));
            EXPECT_TRUE(fromIndex) << t.toStdString() << "\n" << step.toStdString();
        }
        // No TEMP B-TREE step appears, so the ordering also comes from the index rather than from
        // a separate sort.
        EXPECT_FALSE(detail.contains(QStringLiteral("TEMP B-TREE"))) << detail.toStdString();
    }
}

} // namespace
} // namespace qv::test
