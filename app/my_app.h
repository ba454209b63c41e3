#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

#include <chrono>
#include <memory>

class QQmlApplicationEngine;

// The root of the running client: the window "Kestrix" with its theme,
// language, navigation stack and notices, and the owner of every
// process-wide object, which it shuts down in order when the window goes.
class MyApp : public QObject {
    Q_OBJECT
    // The window's content is drawn: it is shown from now on.
    Q_PROPERTY(bool firstFrameShown READ firstFrameShown NOTIFY firstFrameShownChanged)
public:
    static constexpr auto title = "Kestrix";

    struct Options {
        // Switching the system proxy back and stopping the core at the end
        // waits at most this, and so do backend calls still under way.
        std::chrono::milliseconds shutdownLimit{2000};
    };

    explicit MyApp(Options options);
    MyApp();
    ~MyApp() override;

    // Loads the root view; false (with the reason on stderr) when it cannot.
    bool load();
    // Runs until the window closes, then shuts down; the exit code.
    int run();
    // The engine stopped with the proxy off, the controllers closed, the
    // preferences closed. Runs once; later calls do nothing.
    void shutDown();

    QQuickWindow* window() const { return _window; }
    QQmlApplicationEngine& qml() { return *_qml; }
    bool firstFrameShown() const { return _firstFrameShown; }

    // Another copy was started: the window comes to the front, restored if
    // it was minimised.
    void bringToFront();

    // "zh" unless the preferences say otherwise.
    static QString languageCode();

signals:
    void firstFrameShownChanged();

private:
    void showAfterFirstFrame(QQuickWindow* window);

    Options _options;
    std::unique_ptr<QQmlApplicationEngine> _qml;
    QPointer<QQuickWindow> _window;
    bool _firstFrameShown = false;
    bool _shutDown = false;
};
