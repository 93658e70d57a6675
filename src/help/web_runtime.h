#pragma once

#include "core/errors.h"

#include <QString>
#include <functional>

namespace qv {

class Prompter;

// Debian packages that make up the web runtime the help window needs.
QString webRuntimeInstallCommand();

// The web runtime cannot start on this machine: the text says what is missing and where it was
// looked for.
class WebRuntimeMissing : public StationError {
public:
    using StationError::StationError;
};

// Returns when the runtime's helper process and its resources are where the runtime itself
// looks for them (QTWEBENGINEPROCESS_PATH, else the Qt executables folder, else the program
// folder; QTWEBENGINE_RESOURCES_PATH, else the Qt data folder); throws WebRuntimeMissing
// otherwise. Checked before the runtime is touched, because the runtime aborts the whole
// process when its helper is missing.
void checkWebRuntime(const QString& programDir);

// The start-up box for a runtime that cannot start; the install command goes alone on the
// clipboard.
void reportMissingWebRuntime(Prompter& prompter,
                             const std::function<void(const QString&)>& toClipboard);

// Every help request once the runtime is known to be unusable.
void reportHelpBrowserFault(Prompter& prompter);

} // namespace qv
