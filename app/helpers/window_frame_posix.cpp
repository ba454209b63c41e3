#include "window_frame.h"

namespace WindowFrame {

void followSystemTheme(QWindow&) {}

} // namespace WindowFrame
