#pragma once

#include "core/device_files.h"

#include <QString>

namespace qv {

inline constexpr const char* kHelpFileName = kHelpDocument;

// "file:" URL of a local file; blanks, '#', '%' and non-ASCII names are percent-encoded.
// Throws StationError for a path that is empty or not absolute (the help window is not opened).
QString PathToFileUrl(const QString& path);

// The guide beside the program file (not the one in the working folder).
QString helpDocumentPath(const QString& programDir);

} // namespace qv
