// The floors of the start-up benchmark, reporting their first frame the way
// the client does: a bare QGuiApplication with an empty Qt Quick window, or
// (with "controls") a Qt Quick Controls window in the Material style with a
// few Chinese and Latin texts, regular and bold: what Qt alone costs for
// the kind of window the client shows.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

void reportTheFirstFrame(QQuickWindow& window)
{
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
}

constexpr char controlsWindow[] = R"(
import QtQuick
import QtQuick.Controls.Material
ApplicationWindow {
    width: 1280; height: 720; visible: true
    Material.theme: Material.Light
    Column {
        Label { text: "一键连接"; font.bold: true; font.pixelSize: 20 }
        Label { text: "已连接 · Lumora 00:00:00" }
        Button { text: "登录" }
    }
}
)";

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "controls") == 0) {
        QQmlApplicationEngine engine;
        engine.loadData(controlsWindow);
        auto* window = engine.rootObjects().isEmpty()
                           ? nullptr
                           : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        if (!window)
            return 1;
        reportTheFirstFrame(*window);
        return QGuiApplication::exec();
    }
    QQuickWindow window;
    window.resize(1280, 720);
    reportTheFirstFrame(window);
    window.show();
    return QGuiApplication::exec();
}
