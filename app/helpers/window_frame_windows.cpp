/*
 * Applies the system theme to a window's frame once, then again through a native event filter when
 * Windows reports a colour change. The filter lives as long as the window. Geometry is a separate
 * step that hands the rectangle straight to Windows.
 */
#include "window_frame.h"

#include "win32_title_bar.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QRect>
#include <QWindow>

#include <windows.h>

namespace {

// Applies the theme again when the system's colours change.
class ColourChanges final : public QAbstractNativeEventFilter {
public:
    explicit ColourChanges(QWindow& window)
        : _window(&window)
    {}

    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override
    {
        const MSG* msg = static_cast<const MSG*>(message);
        // The pointer turns null when the window is destroyed, and the handle check skips the same
        // message sent to other windows.
        if (_window && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED &&
            msg->hwnd == reinterpret_cast<HWND>(_window->winId()))
            Win32TitleBar::follow(msg->hwnd);
        // False lets Qt go on handling the message.
        return false;
    }

private:
    QPointer<QWindow> _window;
};

} // namespace

namespace WindowFrame {

void followSystemTheme(QWindow& window)
{
    Win32TitleBar::follow(reinterpret_cast<void*>(window.winId()));
    auto* filter = new ColourChanges(window);
    QCoreApplication::instance()->installNativeEventFilter(filter);
    // The filter has no QObject parent to delete it, and it must be removed before it is deleted.
    QObject::connect(&window, &QObject::destroyed, [filter] {
        QCoreApplication::instance()->removeNativeEventFilter(filter);
        delete filter;
    });
}

void makeGeometryTheWholeWindows(QWindow& window)
{
    // Qt's frame geometry leaves out the borders Windows draws invisibly,
    // so the rectangle goes to the system as it is.
    const QRect outer = window.geometry();
    const qreal scale = window.devicePixelRatio();
    // Windows gets device pixels here: at a scale of 1.5, a width of 801 becomes 1202.
    const auto pixels = [scale](int logical) { return qRound(logical * scale); };
    SetWindowPos(reinterpret_cast<HWND>(window.winId()), nullptr, pixels(outer.x()),
                 pixels(outer.y()), pixels(outer.width()), pixels(outer.height()),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace WindowFrame
