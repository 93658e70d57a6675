#include "browser.h"

#include "core/logging.h"
#include "manual_review.h"
#include "sql_dialect.h"

#include <QRegularExpression>
#include <algorithm>
#include <memory>
#include <sqlite3.h>

namespace qv {

namespace {

const QString kSelectAll = QStringLiteral("select * from students");
// What a listing reads: no photos and no feature, so 100,000 rows stay small and quick.
const QString kSelectListing =
    QStringLiteral("select ID, name, gender, idsn, signtime, signres, mobile, address, "
                   "signstart, signstop, remark, score from students");

QString quoted(const QString& text) {
    return u'\'' + text + u'\'';
}

QString periodBase(const QDateTime& start, const QDateTime& end) {
    return QStringLiteral("select * from students where signtime>#") + periodDateText(start) +
           QStringLiteral("# and signtime<#") + periodDateText(end) + QStringLiteral("# ");
}

int digits(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// The stored form "yyyy-MM-dd HH:mm:ss.zzz" (also without milliseconds) read without QDateTime.
Stamp stampFromStored(const char* p, int n) {
    if (n < 19 || p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':') {
        const QDateTime t = QDateTime::fromString(QString::fromUtf8(p, n), Qt::ISODateWithMs);
        return toStamp(t);
    }
    const int y = digits(p, 4), mo = digits(p + 5, 2), d = digits(p + 8, 2);
    const int h = digits(p + 11, 2), mi = digits(p + 14, 2), s = digits(p + 17, 2);
    const int ms = n >= 23 && p[19] == '.' ? digits(p + 20, 3) : 0;
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || ms < 0)
        return 0;
    return ((((((Stamp(y) * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + s) * 1000) + ms;
}

// Short, often repeated values (gender, result) share one string.
class Interner {
public:
    QString get(const char* p, int n) {
        const QByteArrayView bytes(p, n);
        for (const auto& e : entries_)
            if (e.first == bytes)
                return e.second;
        QString s = QString::fromUtf8(bytes);
        if (entries_.size() < 8 && n <= 16)
            entries_.emplace_back(bytes.toByteArray(), s);
        return s;
    }

private:
    std::vector<std::pair<QByteArray, QString>> entries_;
};

QString columnText(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL)
        return {};
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    const int n = sqlite3_column_bytes(st, i);
    return n == 0 ? QStringLiteral("") : QString::fromUtf8(p, n);
}

QString columnText(sqlite3_stmt* st, int i, Interner& interner) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL)
        return {};
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return interner.get(p, sqlite3_column_bytes(st, i));
}

Stamp columnStamp(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_NULL)
        return 0;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return stampFromStored(p, sqlite3_column_bytes(st, i));
}

// Null first, then code-unit order.
int compareText(const QString& a, const QString& b) {
    if (a.isNull() || b.isNull())
        return int(!a.isNull()) - int(!b.isNull());
    return QString::compare(a, b);
}

int compareRows(const ListingRow& a, const ListingRow& b, int column) {
    switch (column) {
    case ColName:
        return compareText(a.name, b.name);
    case ColGender:
        return compareText(a.gender, b.gender);
    case ColIdsn:
        return compareText(a.idsn, b.idsn);
    case ColSignTime:
        return a.signtime < b.signtime ? -1 : (a.signtime > b.signtime ? 1 : 0);
    case ColSignRes:
        return compareText(a.signres, b.signres);
    default:
        return 0;
    }
}

} // namespace

const std::array<GridColumnSpec, GridColumnCount>& gridColumns() {
    static const std::array<GridColumnSpec, GridColumnCount> kColumns{{
        {"name", "姓名", 100, 54, 68, true},
        {"gender", "性别", 45, 25, 40, true},
        {"idsn", "身份证号", 200, 100, 180, true},
        {"signtime", "核验时间", 180, 90, 160, true},
        {"signres", "核验结果", 85, 40, 85, true},
        {"mobile", "联系电话", 100, 50, 100, true},
        {"address", "住址", 550, 280, 0, false},
        {"signstart", "核验开启", 180, 100, 180, true},
        {"signstop", "核验截止", 180, 100, 180, true},
        {"remark", "备注", 300, 140, 0, true},
    }};
    return kColumns;
}

int gridColumnWidth(int column, int gridWidth) {
    const auto& c = gridColumns()[static_cast<size_t>(column)];
    const int w = static_cast<int>(static_cast<qint64>(gridWidth) * c.share / 1040);
    return std::max(w, c.minimum);
}

bool isSortableColumn(int column) {
    return column == ColName || column == ColIdsn || column == ColGender || column == ColSignTime ||
           column == ColSignRes;
}

QString allRecordsQuery() {
    return QStringLiteral("select * from students order by signtime asc , name asc");
}

QString periodDateText(const QDateTime& t) {
    return t.toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
}

QString periodQuery(Scope scope, const QDateTime& start, const QDateTime& end) {
    switch (scope) {
    case Scope::All:
        return periodBase(start, end);
    case Scope::Unverified:
        return QStringLiteral("select * from students where IsNull(signres) and signstart<#") +
               periodDateText(end) + QStringLiteral("# and signstop>#") + periodDateText(start) +
               QStringLiteral("# ");
    case Scope::Verified:
        return periodBase(start, end) + QStringLiteral("and  Not IsNull(signres)");
    case Scope::Passed:
        return periodBase(start, end) + QStringLiteral("and signres=") +
               quoted(QStringLiteral("PASS"));
    case Scope::Failed:
        return periodBase(start, end) + QStringLiteral("and signres=") +
               quoted(QStringLiteral("FAIL"));
    case Scope::Reviewed:
        return periodBase(start, end) +
               QStringLiteral("and exists (select 1 from manual_review where student_id = ID and "
                              "result_time = signtime || '')");
    }
    return periodBase(start, end);
}

// The number is quoted into the text only after isCitizenId accepted it: digits and X alone.
QString idQuery(const QString& idsn) {
    return QStringLiteral("select * from students where idsn =") + quoted(idsn);
}

QString idQuery(const QString& idsn, const QDateTime& start, const QDateTime& end) {
    return QStringLiteral("select * from students where signtime>#") + periodDateText(start) +
           QStringLiteral("# and signtime<#") + periodDateText(end) +
           QStringLiteral("# and idsn =") + quoted(idsn);
}

QString listingColumnsQuery(const QString& listingText) {
    if (!listingText.startsWith(kSelectAll))
        return listingText;
    return kSelectListing + listingText.mid(kSelectAll.size());
}

bool isCitizenId(const QString& text) {
    static const QRegularExpression re(QStringLiteral(
        R"(^[1-9]\d{5}(((1[89]|20)\d{2}(((0[13578]|1[0-2])(0[1-9]|[12][0-9]|3[01]))|((0[469]|11)(0[1-9]|[12][0-9]|30))|(02(0[1-9]|[1][0-9]|2[0-8]))))|((((1[89]|20)(0[48]|[2468][048]|[13579][26]))|((19|20)00))0229))\d{3}(\d|X|x)$)"));
    // '$' would also take a final line break.
    return !text.endsWith(u'\n') && re.match(text).hasMatch();
}

Period presetPeriod(Preset preset, const QDateTime& now) {
    const QTime t = now.time();
    const QDateTime nowSeconds(now.date(), QTime(t.hour(), t.minute(), t.second()));
    const QDateTime midnight(now.date(), QTime(0, 0, 0));
    const QDateTime noon(now.date(), QTime(12, 0, 0));
    switch (preset) {
    case Preset::Today:
        return {midnight, nowSeconds};
    case Preset::Morning:
        return {midnight, t.hour() >= 12 ? noon : nowSeconds};
    case Preset::Afternoon:
        return {noon, nowSeconds};
    }
    return {midnight, nowSeconds};
}

Stamp toStamp(const QDateTime& t) {
    if (!t.isValid())
        return 0;
    const QDate d = t.date();
    const QTime c = t.time();
    return (((((Stamp(d.year()) * 100 + d.month()) * 100 + d.day()) * 100 + c.hour()) * 100 +
             c.minute()) *
                100 +
            c.second()) *
               1000 +
           c.msec();
}

QDateTime fromStamp(Stamp s) {
    if (s <= 0)
        return {};
    const int ms = int(s % 1000);
    s /= 1000;
    const int sec = int(s % 100);
    s /= 100;
    const int mi = int(s % 100);
    s /= 100;
    const int h = int(s % 100);
    s /= 100;
    const int d = int(s % 100);
    s /= 100;
    const int mo = int(s % 100);
    return QDateTime(QDate(int(s / 100), mo, d), QTime(h, mi, sec, ms));
}

QString regionalDateTime(Stamp stamp) {
    if (stamp <= 0)
        return {};
    // The station's regional form, whatever the desktop's locale: the detail pane and the
    // roster windows write it the same way.
    return fromStamp(stamp).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString SortKey::text() const {
    if (!active())
        return {};
    const QString name = QString::fromLatin1(gridColumns()[static_cast<size_t>(column)].field);
    return descending ? name + QStringLiteral(":D") : name;
}

// ---------------------------------------------------------------------------------------------

namespace {

struct ListedReview {
    QString verdict, operatorName, reason;
};

// The decisions about the rows' current results, by row.
QHash<qint64, ListedReview> listedReviews(Database& db) {
    QHash<qint64, ListedReview> out;
    if (!ManualReviews::present(db))
        return out;
    Query q(db, QStringLiteral("SELECT r.student_id, r.decision, r.operator, r.reason FROM "
                               "manual_review r JOIN students s ON s.ID = r.student_id AND "
                               "s.signtime || '' = r.result_time"));
    while (q.next())
        out.insert(q.integer(QStringLiteral("student_id")),
                   {ManualReviews::verdictText(q.text(QStringLiteral("decision"))),
                    q.text(QStringLiteral("operator")), q.text(QStringLiteral("reason"))});
    return out;
}

} // namespace

void Listing::load(Database& db, const QString& listingText) {
    // The old rows go first, as a closed query's do: one listing in memory at a time. A relist
    // is usually as long as the last one; room for it spares the copies of growing.
    const size_t expected = rows_ ? rows_->size() : 0;
    clear();
    if (!db.handle())
        throw DatabaseError(QStringLiteral("database is not open"), SQLITE_MISUSE);
    // The decisions are few: read apart, so the listing keeps reading the grid's index alone.
    const QHash<qint64, ListedReview> reviews = listedReviews(db);
    const QByteArray sql = translateSql(listingColumnsQuery(listingText)).toUtf8();
    sqlite3_stmt* raw = nullptr;
    db.check(sqlite3_prepare_v2(db.handle(), sql.constData(), static_cast<int>(sql.size()), &raw,
                                nullptr),
             "listing");
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);

    std::vector<ListingRow> rows;
    rows.reserve(expected);
    Interner genders, results;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        ListingRow& r = rows.emplace_back();
        sqlite3_stmt* s = st.get();
        r.id = sqlite3_column_int64(s, 0);
        r.name = columnText(s, 1);
        r.gender = columnText(s, 2, genders);
        r.idsn = columnText(s, 3);
        r.signtime = columnStamp(s, 4);
        r.signres = columnText(s, 5, results);
        r.mobile = columnText(s, 6);
        r.address = columnText(s, 7);
        r.signstart = columnStamp(s, 8);
        r.signstop = columnStamp(s, 9);
        r.remark = columnText(s, 10);
        if (sqlite3_column_type(s, 11) != SQLITE_NULL)
            r.score = static_cast<float>(sqlite3_column_double(s, 11));
        if (const auto review = reviews.constFind(r.id); review != reviews.cend()) {
            r.reviewVerdict = review->verdict;
            r.reviewOperator = review->operatorName;
            r.reviewReason = review->reason;
        }
    }
    db.check(rc, "listing");
    if (rows.capacity() > 2 * rows.size() + 1024)
        rows.shrink_to_fit();
    rows_ = std::make_shared<const std::vector<ListingRow>>(std::move(rows));
    sort({});
    text_ = listingText;
}

void Listing::clear() {
    rows_.reset();
    view_ = {};
    text_.clear();
}

void Listing::sort(const SortKey& key) {
    if (!rows_)
        return;
    // A new order rather than the old one changed: an export may still be reading that.
    const std::vector<ListingRow>& rows = *rows_;
    auto order = std::make_shared<std::vector<int>>(rows.size());
    for (size_t i = 0; i < order->size(); ++i)
        (*order)[i] = static_cast<int>(i);
    const int column = key.column;
    if (key.active() && key.descending)
        std::stable_sort(order->begin(), order->end(), [&](int a, int b) {
            return compareRows(rows[size_t(b)], rows[size_t(a)], column) < 0;
        });
    else if (key.active())
        std::stable_sort(order->begin(), order->end(), [&](int a, int b) {
            return compareRows(rows[size_t(a)], rows[size_t(b)], column) < 0;
        });
    view_ = ListingRows(rows_, std::move(order));
}

QString Listing::text(int viewRow, int column) const {
    const ListingRow& r = at(viewRow);
    switch (column) {
    case ColName:
        return r.name;
    case ColGender:
        return r.gender;
    case ColIdsn:
        return r.idsn;
    case ColSignTime:
        return regionalDateTime(r.signtime);
    case ColSignRes:
        return r.signres;
    case ColMobile:
        return r.mobile;
    case ColAddress:
        return r.address;
    case ColSignStart:
        return regionalDateTime(r.signstart);
    case ColSignStop:
        return regionalDateTime(r.signstop);
    case ColRemark:
        return r.remark;
    default:
        return {};
    }
}

// ---------------------------------------------------------------------------------------------

RecordsBrowser::RecordsBrowser(Database& db, Prompter& prompter) : db_(db), prompter_(prompter) {}

void RecordsBrowser::run(const QString& text) {
    listing_.load(db_, text);
    listing_.sort(sortKey_);
}

void RecordsBrowser::ShowAllRecords() {
    run(allRecordsQuery());
    if (refreshCounters)
        refreshCounters();
    statistics_.clear();
    const bool any = !listing_.empty();
    buttons_.exportExcel = buttons_.searchPeriod = buttons_.searchIdsn = buttons_.showAll =
        buttons_.dropData = any;
    listingAll_ = true;
    listedScope_ = Scope::All;
}

bool RecordsBrowser::periodValid(const QDateTime& start, const QDateTime& end) {
    if (end > start)
        return true;
    prompter_.information(QStringLiteral("提示"), QStringLiteral("查询的时间条件有误！"));
    return false;
}

RecordsBrowser::Outcome RecordsBrowser::finish() {
    for (auto& t : titles_)
        t.bold = t.italic = false;
    statistics_ = QStringLiteral("<<--- 核验表格人次小计：") + QString::number(listing_.size());
    const bool any = !listing_.empty();
    buttons_.exportExcel = buttons_.dropData = any;
    return any ? Outcome::Listed : Outcome::ListedNone;
}

RecordsBrowser::Outcome RecordsBrowser::listPeriod(Scope scope, const QDateTime& start,
                                                   const QDateTime& end) {
    if (!periodValid(start, end))
        return Outcome::Refused;
    run(periodQuery(scope, start, end));
    const Outcome o = finish();
    listingAll_ = false;
    listedScope_ = scope;
    return o;
}

RecordsBrowser::Outcome RecordsBrowser::searchId(const QString& entered, const QDateTime& start,
                                                 const QDateTime& end) {
    const QString id = entered.trimmed();
    if (!isCitizenId(id)) {
        prompter_.warning(QStringLiteral("提示信息"), QStringLiteral(" 身份证号输入有误！"));
        return Outcome::Refused;
    }
    if (listingAll_) {
        run(idQuery(id));
    } else {
        if (!periodValid(start, end))
            return Outcome::Refused;
        run(idQuery(id, start, end));
    }
    listedScope_ = Scope::All;
    return finish();
}

bool RecordsBrowser::clickTitle(int column) {
    if (!isSortableColumn(column))
        return false;
    for (auto& t : titles_)
        t = TitleStyle{};
    auto& title = titles_[static_cast<size_t>(column)];
    if (sortKey_.column == column && !sortKey_.descending) {
        sortKey_.descending = true;
        title = {true, true, TitleColour::Navy};
    } else {
        sortKey_ = {column, false};
        title = {true, false, TitleColour::Blue};
    }
    listing_.sort(sortKey_);
    return true;
}

void RecordsBrowser::clearCommandDone() {
    buttons_.exportExcel = buttons_.dropData = false;
}

} // namespace qv
