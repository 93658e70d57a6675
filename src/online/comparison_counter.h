#pragma once

#include "records/database.h"

#include <QString>
#include <cstdint>

namespace qv {

// The comparison counter of this machine, kept in CmpCnt of its users row. Without a row the
// counter reads 0 and is not stored. DatabaseError reaches the caller.
int64_t ReadComparisonCount(Database& db, const QString& machineId);
void WriteComparisonCount(Database& db, const QString& machineId, int64_t count);

} // namespace qv
