#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// Navigation as controllers without views ask for it. The root view sets
// whether a screen exists and carries out the requests; without a screen
// they are dropped.
class Navigator : public QObject {
    Q_OBJECT
public:
    static constexpr auto homeRoute = "home";
    static constexpr auto subscriptionRoute = "subscription";
    static constexpr auto signInRoute = "signin";
    static constexpr auto signUpRoute = "signup";
    static constexpr auto forgotPasswordRoute = "forgot";

    static Navigator& instance();

    void setScreenAvailable(bool available) { _screenAvailable = available; }
    bool screenAvailable() const { return _screenAvailable; }

    // Close the current screen (nothing on the only one).
    Q_INVOKABLE void back();
    Q_INVOKABLE void open(const QString& route);
    // With route arguments, which the screen reads as its properties.
    Q_INVOKABLE void openWith(const QString& route, const QVariantMap& arguments);
    // `route` becomes the only screen (after signing in or out).
    Q_INVOKABLE void replaceAll(const QString& route);

signals:
    void backRequested();
    void openRequested(const QString& route, const QVariantMap& arguments);
    void replaceAllRequested(const QString& route);

private:
    bool _screenAvailable = false;
};
