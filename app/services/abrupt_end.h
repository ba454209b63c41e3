#pragma once

#include "helpers/pending_call.h"

#include <chrono>
#include <functional>

class QObject;

// The process ending without its ordered shutdown: the connection to the
// display lost (Qt then ends the process by exit()), the desktop session
// ending (Windows, told by the host). On the application's thread, before
// the process goes: the user's proxy settings back (the core ends with its
// parent), then what a quit would tell the backend, sent from a thread of
// its own, because the application thread's event loop (the one that broke)
// must not run again.
namespace AbruptEnd {

// What a quit would send now, from its one source (the home screen); a
// source is cleared only by its owner.
void setLastCalls(const QObject* owner, std::function<PendingCalls()> source);
void clearLastCalls(const QObject* owner);
// The source's calls, made now (none without a source).
PendingCalls takeLastCalls();

// Once per process; later runs do nothing. The calls get `limit` (the
// proxy has its own bound); one still out then is left to the process's end.
void run(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Runs `calls` on a thread of their own; returns when every one has ended
// or `limit` has passed.
void runOnOwnThread(PendingCalls calls, std::chrono::milliseconds limit);

} // namespace AbruptEnd
