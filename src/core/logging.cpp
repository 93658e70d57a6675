#include "logging.h"

Q_LOGGING_CATEGORY(lcPrompt, "quorvant.prompt", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDevice, "quorvant.device", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStation, "quorvant.station", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRecords, "quorvant.records", QtInfoMsg)
Q_LOGGING_CATEGORY(lcOnline, "quorvant.online", QtInfoMsg)
