#include "roster_import.h"

#include "cell_text.h"
#include "records/browser.h"
#include "records/database.h"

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

RosterImport RosterImport::read(const QString& path) {
    ReadLimits limits;
    limits.keptColumns = RosterColumnCount;
    return RosterImport(readFirstWorksheet(path, limits));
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

    if (e.name.isEmpty())
        e.fault = QStringLiteral("姓名不能为空：行号 ") + rowText;
    else if (e.idsn.isEmpty())
        e.fault = QStringLiteral("身份证号不能为空：行号 ") + rowText;
    e.idMatches = e.idsn.isEmpty() || isCitizenId(e.idsn);
    if (e.fault.isEmpty() && !startOk)
        e.fault = QStringLiteral("核验开启时间有误！");
    else if (e.fault.isEmpty() && !stopOk)
        e.fault = QStringLiteral("核验截止时间有误！");
    return e;
}

QString RosterImport::idQuestion(int row, const QString& idsn) {
    return QStringLiteral(" 请核对数据表第 ") + QString::number(row) +
           QStringLiteral(" 行身份证件号码 ") + idsn + QStringLiteral(" 正确吗？ ");
}

RosterImport::CheckResult
RosterImport::check(const std::function<void(int, const QString&)>& onFault,
                    const std::function<bool(int, const QString&)>& confirmId) const {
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
    bool faulty = false;
    for (int row = 2; row <= n + 1; ++row) {
        const RosterEntry e = entry(row);
        // The name and ID checks come before the question, the time checks after it.
        const bool early = e.name.isEmpty() || e.idsn.isEmpty();
        if (!early && !e.idMatches && !confirmId(row, e.idsn))
            return CheckResult::Rejected;
        if (!e.fault.isEmpty()) {
            faulty = true;
            onFault(row, QStringLiteral("行号：") + QString::number(row) + QStringLiteral("  ") +
                             e.fault);
        }
    }
    return faulty ? CheckResult::Faulty : CheckResult::Passed;
}

void RosterImport::write(Database& db, bool clearFirst) const {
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
    try {
        transaction.commit();
    } catch (const DatabaseError& err) {
        throw ExchangeError(QStringLiteral("导入的数据无法提交：") + err.text() +
                            QStringLiteral("\n导入已撤销，数据表保持导入前的状态。"));
    }
}

} // namespace qv
