// The floor of the start-up benchmark: a bare QGuiApplication with an empty
// Qt Quick window, reporting its first frame the way the client does.

#include <QGuiApplication>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    QQuickWindow window;
    window.resize(1280, 720);
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [] {
            static bool reported = false;
            if (!reported) {
                reported = true;
                std::fprintf(stderr, "first frame shown\n");
                std::fflush(stderr);
            }
        },
        Qt::QueuedConnection);
    window.show();
    return QGuiApplication::exec();
}
