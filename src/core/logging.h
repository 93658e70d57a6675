#pragma once

#include <QLoggingCategory>

// Categories of the station's journal on standard error. Secrets never go through them.
Q_DECLARE_LOGGING_CATEGORY(lcPrompt)  // every message box shown
Q_DECLARE_LOGGING_CATEGORY(lcDevice)  // reader, camera, engine state changes
Q_DECLARE_LOGGING_CATEGORY(lcStation) // start-up, shutdown, state switches
Q_DECLARE_LOGGING_CATEGORY(lcRecords) // database events
Q_DECLARE_LOGGING_CATEGORY(lcOnline)  // service queries (never the key)
