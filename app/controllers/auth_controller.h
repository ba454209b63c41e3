#pragma once

#include "models/user_model.h"
#include "services/auth_service.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>

// Between the account screens and AuthService: the loading flag the main
// buttons show, the reset code's countdown (it runs on when the screen
// goes), the reset screen's two hidden flags, the final messages, and the
// way to the home screen after signing in or registering. One instance,
// registered by the first screen that needs it; when the last account
// screen goes it starts afresh, as a new instance would. One request at a
// time: a press while one is under way does nothing.
class AuthController : public QObject {
    Q_OBJECT
    // A request is under way; the main buttons show their spinner.
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    // The user of the last successful sign-in or registration; id "0" before.
    Q_PROPERTY(UserModel user READ user NOTIFY changed)
    // A reset code was sent and the countdown runs.
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY changed)
    // Seconds until another code may be asked for.
    Q_PROPERTY(int countdown READ countdown NOTIFY changed)
    // The reset screen's password fields show dots.
    Q_PROPERTY(bool newPasswordHidden READ newPasswordHidden NOTIFY changed)
    Q_PROPERTY(bool confirmationHidden READ confirmationHidden NOTIFY changed)
public:
    explicit AuthController(std::chrono::milliseconds tick = std::chrono::seconds(1),
                            QObject* parent = nullptr);

    bool isLoading() const { return _isLoading; }
    UserModel user() const { return _user; }
    bool codeSent() const { return _codeSent; }
    int countdown() const { return _countdown; }
    bool newPasswordHidden() const { return _newPasswordHidden; }
    bool confirmationHidden() const { return _confirmationHidden; }

    // The screens' commands; each request runs on its own.
    // `screen` is where it was asked: an answer that comes after it went,
    // or after another sign-in or sign-up was sent, is dropped (nothing
    // stored, nothing shown).
    Q_INVOKABLE void login(const QString& phone, const QString& password,
                           QObject* screen = nullptr);
    Q_INVOKABLE void registerUser(const QString& confirmPassword, const QString& email,
                                  const QString& name, const QString& password,
                                  const QString& phone, const QString& referCode,
                                  QObject* screen = nullptr);
    Q_INVOKABLE void sendOtp(const QString& email);
    // `screen` is where the reset was asked; only while it is still there
    // does success go back from it.
    Q_INVOKABLE void forgotAccount(const QString& confirmPassword, const QString& email,
                                   const QString& code, const QString& newPassword,
                                   QObject* screen = nullptr);
    // The 60-second countdown; the send button returns at the tick after 0.
    Q_INVOKABLE void startOtpTimer();
    Q_INVOKABLE void flipNewPasswordHidden();
    Q_INVOKABLE void flipConfirmationHidden();

    // An account screen holds it while open. When the last one lets go, the
    // state goes back to its first values (countdown stopped, eyes closed,
    // no user) and answers still on their way are dropped. The views'
    // bindings still read it while their screen is torn down, so it is
    // emptied rather than destroyed.
    void hold() { ++_screens; }
    void letGo();

signals:
    void changed();

private:
    QCoro::Task<> _login(QString phone, QString password, QPointer<QObject> screen);
    QCoro::Task<> _register(QString confirmPassword, QString email, QString name, QString password,
                            QString phone, QString referCode, QPointer<QObject> screen);
    QCoro::Task<> _sendOtp(QString email);
    QCoro::Task<> _forgotAccount(QString confirmPassword, QString email, QString code,
                                 QString newPassword, QPointer<QObject> screen);
    void _setLoading(bool loading);
    void _tick();

    // Whether the answer to request `attempt`, asked from `screen`, is still
    // wanted: it is the last request and the screen (if any) is still there.
    AuthService::StillWanted _answerWanted(quint64 attempt, QPointer<QObject> screen);

    void _startAfresh();

    bool _isLoading = false;
    int _screens = 0;
    // Bumped by each fresh start: a code request answered after it is dropped.
    quint64 _round = 0;
    // Each request's number: its end clears the spinner only while it is
    // the last one.
    quint64 _attempt = 0;
    UserModel _user;
    bool _codeSent = false;
    // A code request is under way: a second press would send a second code.
    bool _codeRequested = false;
    int _countdown = 60;
    bool _newPasswordHidden = true;
    bool _confirmationHidden = true;
    QTimer _otpTimer;
};
