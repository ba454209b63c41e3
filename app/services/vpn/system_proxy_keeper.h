#pragma once

#include "system_proxy.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Switches the system proxy for the engine, one change at a time in the
// order asked, and keeps the user's own settings safe: before the first
// change it records them in a file of the client's folder, and switching off
// puts them back. A record found at start means the last run died while the
// proxy pointed at it: restoreLeftover() puts the user's settings back then.
//
// The record (JSON, owner-only, replaced whole):
//   {"mechanism": "GNOME", "previous": {"<setting>": "<value>", ...} | null}
// null: the settings already pointed at this client when they were recorded
// (left by a run whose record is gone), so switching off means direct access.
// A record is never replaced while it exists: the oldest one knows the
// user's settings. One that cannot be read is kept beside it as ".bad".
class SystemProxyKeeper final : public QObject {
    Q_OBJECT
public:
    using Log = std::function<void(const QString&)>;

    // `shutdownLimit` bounds the restore when this object goes away.
    SystemProxyKeeper(std::unique_ptr<SystemProxy> proxy, QString recordFile, Log log,
                      std::chrono::milliseconds shutdownLimit);
    // Puts the user's settings back first (disableNow) when they are held.
    ~SystemProxyKeeper() override;

    // Each returns at once; the change follows those asked before it. One
    // waiting to start is replaced by the next: only the last state counts.
    void enable();
    // enable() without a log line, for the periodic re-assertion; none while
    // another change waits.
    void reassert();
    void disable();
    // At start: the settings of a run that died, if its record is here.
    void restoreLeftover();

    // For shutdown: puts the user's settings back before it returns, within
    // `limit`, abandoning a change under way. No change follows.
    void disableNow(std::chrono::milliseconds limit);

    // A change is under way or waiting.
    bool busy() const { return _draining; }

private:
    enum class Change { Enable, Reassert, Disable, Restore };
    struct Record {
        std::optional<ProxySettings> previous;
    };

    void ask(Change change);
    QCoro::Task<> drain();
    QCoro::Task<> apply(Change change);
    // The record of this run, else one left on disk.
    std::optional<Record> heldRecord();
    std::optional<Record> loadRecord();
    void saveRecord(const Record& record);
    void removeRecord();
    QString mechanism() const;

    std::unique_ptr<SystemProxy> _proxy;
    QString _recordFile;
    Log _log;
    std::chrono::milliseconds _shutdownLimit;
    std::optional<Record> _record;
    std::deque<Change> _waiting;
    bool _draining = false;
    bool _closing = false;
};
