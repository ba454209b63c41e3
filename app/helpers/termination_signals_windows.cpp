#include "termination_signals.h"

namespace TerminationSignals {

// Windows ends a windowed program by closing its window.
void handle(QObject*, std::function<void()>) {}

} // namespace TerminationSignals
