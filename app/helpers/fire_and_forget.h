#pragma once

#include <QCoroTask>

// Starts `task` without waiting for it. What it throws is logged under
// `what` instead of vanishing with the unawaited task. Every launch that
// nobody awaits goes through here, so they are easy to find.
void fireAndForget(QCoro::Task<> task, const char* what);
