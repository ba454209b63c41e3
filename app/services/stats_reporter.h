#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>

// Counts the client's starts on the backend, once per home screen.
class StatsReporter {
public:
    static constexpr std::chrono::seconds answerLimit{10};

    // "windows" on Windows, else the system's own name, so development
    // machines do not count as Windows starts.
    static QString platform();

    // One POST "stats/open" when a user is signed in; every outcome is
    // ignored and nothing is retried.
    static QCoro::Task<> reportOpen();
};
