#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QLocalSocket;

// One running copy per preferences store. The copy that holds the store
// listens on a local socket named after the store's folder, which only its
// user can reach; a copy started on the same store hands its arguments to
// it, which brings its window to the front, and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket for the store in `folder`: on Linux a path in the user's
    // runtime folder (0700, the user's own), on Windows a pipe name.
    static QString nameFor(const QString& folder);
    // Asks the copy listening on `name` to show its window; true once it
    // said it did, within `limit`. A listener of another user is not asked.
    // Blocking: for the start, before any event loop runs.
    static bool askToShow(const QString& name, const QStringList& arguments,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

    // Listens on `name`. The caller holds the store, so a socket of that
    // name is a dead copy's and is replaced.
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);

    bool isListening() const { return _server.isListening(); }
    // Stops answering (the copy is ending: a new start must not be told it
    // was shown).
    void close() { _server.close(); }

    // What a request may hold: a few arguments, not a flood. Arguments
    // beyond it are left out whole.
    static constexpr qint64 maxRequestBytes = 16 * 1024;

signals:
    // Another copy was started: the window should come to the front.
    void showRequested(const QStringList& arguments);

private:
    void serve(QLocalSocket* peer);

    QLocalServer _server;
};
