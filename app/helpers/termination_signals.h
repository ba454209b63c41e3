#pragma once

#include <QObject>

#include <functional>

// A request from outside to end the program (SIGTERM at logout, SIGINT from
// a terminal, SIGHUP when the terminal or the session goes) runs `handler`
// on the event loop, like closing the window, so the shutdown puts the
// user's proxy settings back. Nothing on systems without such signals.
namespace TerminationSignals {

// Until `owner` is destroyed; then the signals end the process again.
void handle(QObject* owner, std::function<void()> handler);

} // namespace TerminationSignals
