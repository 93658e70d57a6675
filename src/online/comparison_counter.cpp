#include "comparison_counter.h"

namespace qv {

namespace {
const QString kUserQuery = QStringLiteral("select ID, CmpCnt from users where UserName=?");
}

int64_t ReadComparisonCount(Database& db, const QString& machineId) {
    Query q(db, kUserQuery);
    q.addBindValue(machineId);
    return q.next() ? q.integer(QStringLiteral("CmpCnt")) : 0;
}

void WriteComparisonCount(Database& db, const QString& machineId, int64_t count) {
    qint64 id = -1;
    {
        Query q(db, kUserQuery);
        q.addBindValue(machineId);
        if (!q.next())
            return;
        id = q.integer(QStringLiteral("ID"));
    }
    db.update(QStringLiteral("users"), id, {{QStringLiteral("CmpCnt"), qint64(count)}});
}

} // namespace qv
