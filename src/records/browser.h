#pragma once

#include "core/prompter.h"
#include "database.h"

#include <QDateTime>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

// The grid's ten columns, in display order.
enum GridColumn : int {
    ColName,
    ColGender,
    ColIdsn,
    ColSignTime,
    ColSignRes,
    ColMobile,
    ColAddress,
    ColSignStart,
    ColSignStop,
    ColRemark,
    GridColumnCount
};

struct GridColumnSpec {
    const char* field;
    const char* title; // UTF-8
    int width;         // initial
    int share;         // of 1040
    int minimum;       // 0: none
    bool centred;
};

const std::array<GridColumnSpec, GridColumnCount>& gridColumns();
// Width of a column for a grid this wide: the column's share, raised to its minimum.
int gridColumnWidth(int column, int gridWidth);
bool isSortableColumn(int column);

// Reviewed: the results the operator decided about after a refusal ("人工核验").
enum class Scope { All, Unverified, Verified, Passed, Failed, Reviewed };

// Texts of the listing queries, in the records file's dialect.
QString allRecordsQuery();
QString periodDateText(const QDateTime& t); // the form inside the date literal
QString periodQuery(Scope scope, const QDateTime& start, const QDateTime& end);
QString idQuery(const QString& idsn);
QString idQuery(const QString& idsn, const QDateTime& start, const QDateTime& end);
// The same listing reading only the columns the grid, the sort and the detail pane use (no
// large objects). Texts that do not start with "select * from students" come back unchanged.
QString listingColumnsQuery(const QString& listingText);

// Citizen ID number: 18 characters with a valid birth date from 1800 to 2099.
bool isCitizenId(const QString& text);

struct Period {
    QDateTime start;
    QDateTime end;
};
enum class Preset { Today, Morning, Afternoon };
Period presetPeriod(Preset preset, const QDateTime& now);

// A stored date-time packed as the number yyyyMMddHHmmsszzz: it orders as the time does and
// costs no time-zone work per row. 0 is NULL.
using Stamp = qint64;
Stamp toStamp(const QDateTime& t);
QDateTime fromStamp(Stamp stamp);
// Date-time cells in the station's regional form, "yyyy-MM-dd HH:mm:ss".
QString regionalDateTime(Stamp stamp);

// One listed row: the grid's columns, the score (for the export) and the key. Null texts are
// null QStrings.
struct ListingRow {
    qint64 id = 0;
    QString name, gender, idsn;
    Stamp signtime = 0;
    QString signres, mobile, address;
    Stamp signstart = 0, signstop = 0;
    QString remark;
    std::optional<float> score;
    // The operator's decision about the result: "通过" / "不通过", empty for none.
    QString reviewVerdict, reviewOperator, reviewReason;
};

// Sort key: none, or one column ascending or descending.
struct SortKey {
    int column = -1;
    bool descending = false;
    bool active() const { return column >= 0; }
    // "name" for ascending, "name:D" for descending, empty for none.
    QString text() const;
    bool operator==(const SortKey&) const = default;
};

// An unchanging set of listing rows in view order. Copies share the rows, so a copy is cheap
// and may be read on another thread while the listing it came from is sorted or reloaded.
class ListingRows {
public:
    ListingRows() = default;
    ListingRows(std::shared_ptr<const std::vector<ListingRow>> rows,
                std::shared_ptr<const std::vector<int>> order)
        : rows_(std::move(rows)), order_(std::move(order)) {}

    int size() const { return order_ ? static_cast<int>(order_->size()) : 0; }
    bool empty() const { return size() == 0; }
    const ListingRow& at(int viewRow) const {
        return (*rows_)[static_cast<size_t>((*order_)[static_cast<size_t>(viewRow)])];
    }

private:
    std::shared_ptr<const std::vector<ListingRow>> rows_;
    std::shared_ptr<const std::vector<int>> order_;
};

// The rows of one listing in fetch order plus the view order of the sort key.
class Listing {
public:
    // Runs the listing text (read through listingColumnsQuery) and keeps its rows.
    void load(Database& db, const QString& listingText);
    void clear();
    // Orders the fetched rows; ties keep the fetch order. An inactive key restores it.
    void sort(const SortKey& key);

    int size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    const ListingRow& at(int viewRow) const { return view_.at(viewRow); }
    QString text(int viewRow, int column) const;
    const QString& queryText() const { return text_; }
    // The rows as they are shown now, unaffected by later sorts and loads.
    const ListingRows& rows() const { return view_; }

private:
    // Never changed in place once shown: a sort or load replaces them, so shared copies stay
    // as they were.
    std::shared_ptr<const std::vector<ListingRow>> rows_;
    ListingRows view_;
    QString text_;
};

enum class TitleColour { Grey, Blue, Navy };
struct TitleStyle {
    bool bold = false;
    bool italic = false;
    TitleColour colour = TitleColour::Grey;
    bool operator==(const TitleStyle&) const = default;
};

struct BrowserButtons {
    bool exportExcel = false;
    bool searchPeriod = false;
    bool searchIdsn = false;
    bool showAll = false;
    bool dropData = false;
};

// The records browser without its widgets: listings, search, sort, titles, button rules and
// the summary line. Database faults reach the caller.
class RecordsBrowser {
public:
    RecordsBrowser(Database& db, Prompter& prompter);

    // Status bar counters; run by every full listing.
    std::function<void()> refreshCounters;

    enum class Outcome {
        Refused,    // a message was shown; nothing changed
        Listed,     // rows listed
        ListedNone, // finished without rows: the detail pane goes to its resting state
    };

    void ShowAllRecords();
    Outcome listPeriod(Scope scope, const QDateTime& start, const QDateTime& end);
    // start/end: the pickers' period, used when the last listing was a period listing.
    Outcome searchId(const QString& entered, const QDateTime& start, const QDateTime& end);
    // A title click; false for a column that does not sort.
    bool clickTitle(int column);

    const Listing& listing() const { return listing_; }
    bool listingAll() const { return listingAll_; }
    // The scope the rows listed now stand for: the period listing's own, else All (the full
    // listing and the ID search take every result).
    Scope listedScope() const { return listedScope_; }
    const SortKey& sortKey() const { return sortKey_; }
    const TitleStyle& titleStyle(int column) const { return titles_[static_cast<size_t>(column)]; }
    const BrowserButtons& buttons() const { return buttons_; }
    const QString& statistics() const { return statistics_; }
    // After the clear command: its two buttons go off until the next listing.
    void clearCommandDone();

private:
    bool periodValid(const QDateTime& start, const QDateTime& end);
    void run(const QString& text);
    Outcome finish();

    Database& db_;
    Prompter& prompter_;
    Listing listing_;
    bool listingAll_ = true;
    Scope listedScope_ = Scope::All;
    SortKey sortKey_;
    std::array<TitleStyle, GridColumnCount> titles_{};
    BrowserButtons buttons_;
    QString statistics_;
};

} // namespace qv
