#pragma once

#include <cstdint>

namespace qv {

// The station's narrow ties to what lies around the verification: the service, the counter's
// store, the engine files and the updates, the hall server. The composition layer above
// implements them; the station calls them at fixed points of start-up and shutdown and knows
// nothing else of the network. Each may throw; the station reports it and goes on.

// Steps of start-up and shutdown that belong to the surroundings.
class StartUpHook {
public:
    virtual ~StartUpHook() = default;
    // Before the records file opens: nothing of a new version may be loaded before this.
    virtual void beforeRecords() = 0;
    // After the counters and the comparison counter: the service query, the hall server.
    virtual void afterCounters() = 0;
    // At shutdown after the comparison counter is stored, before the devices are released.
    virtual void beforeDevicesEnd() = 0;
};

// Where the comparison counter is kept between runs.
class CounterStore {
public:
    virtual ~CounterStore() = default;
    virtual int64_t readCount() = 0;
    virtual void writeCount(int64_t count) = 0;
};

// Keeps the engine's files in the working folder.
class EngineProvisioner {
public:
    virtual ~EngineProvisioner() = default;
    // Before the files are checked: an installation cut short in an earlier run is settled.
    virtual void recoverInstall() = 0;
    virtual bool filesComplete() = 0;
    // Fetches a complete set; false when that failed or was cancelled.
    virtual bool fetchFiles() = 0;
};

// Told of every result written to the records file (the hall server takes it from there).
class ResultOutlet {
public:
    virtual ~ResultOutlet() = default;
    virtual void resultRecorded() = 0;
};

// Work around the station that its activity counts (station_activity.h), reported by the window
// that does it.
class OutsideWork {
public:
    virtual ~OutsideWork() = default;
    virtual bool serviceQueryRunning() const = 0;
    virtual bool exchangeRunning() const = 0;
};

// Unset ties leave their steps out; without a provisioner the engine files are taken as present.
struct StationLinks {
    StartUpHook* hook = nullptr;
    CounterStore* counter = nullptr;
    EngineProvisioner* engineFiles = nullptr;
    ResultOutlet* results = nullptr;
};

} // namespace qv
