/*
 * Leaves the frame and the geometry to the window system.
 */
#include "window_frame.h"

namespace WindowFrame {

void followSystemTheme(QWindow&) {}

void makeGeometryTheWholeWindows(QWindow&) {}

} // namespace WindowFrame
