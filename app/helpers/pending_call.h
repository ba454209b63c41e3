#pragma once

#include <QCoroTask>

#include <functional>
#include <vector>

// A call to make later, on whichever thread runs it (it owns what it needs),
// and what it is for the log.
struct PendingCall {
    std::function<QCoro::Task<>()> run;
    const char* what = "";
};

using PendingCalls = std::vector<PendingCall>;
