#pragma once

class QWindow;

// The main window's frame (title bar) follows the system's light or dark
// app theme, now and whenever the system's colours change; the content
// keeps its own light theme. Nothing where the system draws no such frame.
namespace WindowFrame {

void followSystemTheme(QWindow& window);

// Windows: the origin and size the views gave become the whole window's,
// frame included, as CreateWindow takes them (Qt reads them as the client
// area's, which puts the title bar above the screen's top edge). Elsewhere
// the window manager places the frame.
void makeGeometryTheWholeWindows(QWindow& window);

} // namespace WindowFrame
