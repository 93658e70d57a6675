#include "roster_import.h"

#include "cell_text.h"
#include "records/browser.h"
#include "records/database.h"
#include "records/roster_rules.h"

namespace qv {

namespace {

enum RosterColumn { Name, Idsn, Mobile, Start, Stop, Remark, RosterColumnCount };

// A window bound: empty means none, a bound at or before the zero point means none too.
bool convertBound(const SheetCell& cell, bool date1904, QDateTime& out) {
    out = {};
    if (cell.kind == SheetCell::Kind::Number) {
        if (cell.number <= 0)
            return true;
        const QDateTime t = fromDayNumber(cell.number, date1904);
        if (!t.isValid())
            return false;
        if (isAfterScaleZero(t))
            out = t;
        return true;
    }
    const QString text = trimCell(cell.text);
    if (text.isEmpty())
        return true;
    const auto t = parseTypedDateTime(text);
    if (!t)
        return false;
    if (isAfterScaleZero(*t))
        out = *t;
    return true;
}

} // namespace

RosterWriteError::RosterWriteError(int row, const QString& reason)
    : ExchangeError(QStringLiteral("导入第 ") + QString::number(row) +
                    QStringLiteral(" 行时数据库拒绝保存：") + reason +
                    QStringLiteral("\n导入已撤销，数据表保持导入前的状态。")),
      row_(row) {}

RosterImport::RosterImport(Worksheet sheet) : sheet_(std::move(sheet)) {}

RosterImport RosterImport::read(const QString& path, const ReadControl& control) {
    ReadLimits limits;
    limits.keptColumns = RosterColumnCount;
    limits.maxBlankRows = kMaxBlankRows;
    return RosterImport(readFirstWorksheet(path, limits, control));
}

RosterEntry RosterImport::entry(int row) const {
    RosterEntry e;
    e.row = row;
    const SheetRow* r = sheet_.row(row);
    const SheetRow empty;
    const SheetRow& cells = r ? *r : empty;
    const QString rowText = QString::number(row);

    e.name = trimCell(cells.cell(Name).text).remove(u' ');
    e.idsn = trimCell(cells.cell(Idsn).text);
    for (QChar& c : e.idsn)
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - u'a' + u'A');
    e.mobile = trimCell(cells.cell(Mobile).text);
    e.remark = trimCell(cells.cell(Remark).text);
    const bool startOk = convertBound(cells.cell(Start), sheet_.date1904, e.start);
    const bool stopOk = convertBound(cells.cell(Stop), sheet_.date1904, e.stop);

    e.idMatches = e.idsn.isEmpty() || isCitizenId(e.idsn);
    e.fault = roster::rowFault({e.name, e.idsn, e.mobile, e.remark, e.start, e.stop}, rowText,
                               startOk, stopOk);
    return e;
}

QString RosterImport::idQuestion(int row, const QString& idsn) {
    return QStringLiteral(" 请核对数据表第 ") + QString::number(row) +
           QStringLiteral(" 行身份证件号码 ") + idsn + QStringLiteral(" 正确吗？ ");
}

RosterImport::CheckResult
RosterImport::check(const std::function<void(int, const QString&)>& onFault,
                    const std::function<bool(int, const QString&)>& confirmId) const {
    return replay(survey(), onFault, confirmId);
}

std::vector<RosterFinding> RosterImport::survey(const ReadControl& control) const {
    const int n = rowCount();
    qint64 valued = 0;
    for (const SheetRow& r : sheet_.rows)
        if (r.number >= 2)
            ++valued;
    const qint64 blank = n - valued;
    if (blank > kMaxBlankRows)
        throw ExchangeError(QStringLiteral("工作表的数据一直到第 ") +
                            QString::number(sheet_.lastRow()) + QStringLiteral(" 行，其中 ") +
                            QString::number(blank) +
                            QStringLiteral(" 行是空行，不像是人员名单（文件可能已损坏）。"
                                           "请删除空行后再导入。"));
    std::vector<RosterFinding> findings;
    for (int row = 2; row <= n + 1; ++row) {
        if ((row & 0xff) == 0) {
            if (control.progress)
                control.progress(row);
            if (control.stopRequested && control.stopRequested())
                throw ExchangeStopped();
        }
        RosterEntry e = entry(row);
        // The name and ID checks come before the question, the others after it.
        const bool early =
            !roster::identityFault({e.name, e.idsn, {}, {}, {}, {}}, QString()).isEmpty();
        const bool ask = !early && !e.idMatches;
        if (ask || !e.fault.isEmpty())
            findings.push_back({row, ask, std::move(e.idsn), std::move(e.fault)});
    }
    return findings;
}

RosterImport::CheckResult
RosterImport::replay(const std::vector<RosterFinding>& findings,
                     const std::function<void(int, const QString&)>& onFault,
                     const std::function<bool(int, const QString&)>& confirmId) {
    bool faulty = false;
    for (const RosterFinding& f : findings) {
        if (f.askId && !confirmId(f.row, f.idsn))
            return CheckResult::Rejected;
        if (!f.fault.isEmpty()) {
            faulty = true;
            onFault(f.row, QStringLiteral("行号：") + QString::number(f.row) +
                               QStringLiteral("  ") + f.fault);
        }
    }
    return faulty ? CheckResult::Faulty : CheckResult::Passed;
}

void RosterImport::write(Database& db, bool clearFirst, const ReadControl& control) const {
    Transaction transaction(db);
    if (clearFirst) {
        try {
            db.execute(QStringLiteral("Delete From students"));
        } catch (const DatabaseError& e) {
            throw ExchangeError(QStringLiteral("清空原数据失败：") + e.text() +
                                QStringLiteral("\n导入已撤销，数据表保持导入前的状态。"));
        }
    }
    const int n = rowCount();
    Query insert(db, QStringLiteral("INSERT INTO students (name, idsn, mobile, signstart, "
                                    "signstop, remark) VALUES (?, ?, ?, ?, ?, ?)"));
    for (int row = 2; row <= n + 1; ++row) {
        if ((row & 0xff) == 0) {
            if (control.progress)
                control.progress(row);
            // Leaving here rolls the transaction back.
            if (control.stopRequested && control.stopRequested())
                throw ExchangeStopped();
        }
        const RosterEntry e = entry(row);
        try {
            insert.reset();
            insert.addBindValue(e.name)
                .addBindValue(e.idsn)
                .addBindValue(e.mobile)
                .addBindValue(e.start.isValid() ? QVariant(e.start) : QVariant())
                .addBindValue(e.stop.isValid() ? QVariant(e.stop) : QVariant())
                .addBindValue(e.remark);
            insert.exec();
        } catch (const DatabaseError& err) {
            throw RosterWriteError(row, err.text());
        }
    }
    if (control.stopRequested && control.stopRequested())
        throw ExchangeStopped();
    try {
        transaction.commit();
    } catch (const DatabaseError& err) {
        throw ExchangeError(QStringLiteral("导入的数据无法提交：") + err.text() +
                            QStringLiteral("\n导入已撤销，数据表保持导入前的状态。"));
    }
}

} // namespace qv
