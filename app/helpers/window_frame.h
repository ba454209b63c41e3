#pragma once

class QWindow;

// The main window's frame (title bar) follows the system's light or dark
// app theme, now and whenever the system's colours change; the content
// keeps its own light theme. Nothing where the system draws no such frame.
namespace WindowFrame {

void followSystemTheme(QWindow& window);

} // namespace WindowFrame
