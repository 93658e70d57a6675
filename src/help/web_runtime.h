#pragma once

#include <QString>
#include <functional>

namespace qv {

class Prompter;

// Debian packages that make up the web runtime the help window needs.
QString webRuntimeInstallCommand();

// Why the web runtime cannot start on this machine; empty when its helper process and its
// resources are where the runtime itself looks for them (QTWEBENGINEPROCESS_PATH, else the Qt
// executables folder, else the program folder; QTWEBENGINE_RESOURCES_PATH, else the Qt data
// folder). Checked before the runtime is touched, because the runtime aborts the whole process
// when its helper is missing.
QString checkWebRuntime(const QString& programDir);

// The start-up box for a runtime that cannot start; the install command goes alone on the
// clipboard.
void reportMissingWebRuntime(Prompter& prompter,
                             const std::function<void(const QString&)>& toClipboard);

// Every help request once the runtime is known to be unusable.
void reportHelpBrowserFault(Prompter& prompter);

} // namespace qv
