#include "window_frame.h"

#include "win32_title_bar.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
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
        if (_window && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED &&
            msg->hwnd == reinterpret_cast<HWND>(_window->winId()))
            Win32TitleBar::follow(msg->hwnd);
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
    QObject::connect(&window, &QObject::destroyed, [filter] {
        QCoreApplication::instance()->removeNativeEventFilter(filter);
        delete filter;
    });
}

} // namespace WindowFrame
