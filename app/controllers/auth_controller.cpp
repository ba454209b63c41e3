/*
 * Turns the commands of the account screens into coroutines that call AuthService and then update
 * the state, show a message or change the screen. The public methods refuse a repeated press and
 * start the coroutine, which raises its busy flag before its first wait. Two counters tell a late
 * answer from a current one: _attempt is taken by each sign-in, registration and reset, while
 * _round changes only when the state starts afresh. letGo moves both on when the last screen goes,
 * so whatever is still under way then finds its number outdated.
 */
#include "auth_controller.h"

#include "helpers/fire_and_forget.h"
#include "helpers/my_dialogs.h"
#include "helpers/navigator.h"
#include "services/api_client.h"
#include "services/auth_service.h"

#include <QScopeGuard>

namespace {

bool succeeded(const std::optional<nlohmann::ordered_json>& answer)
{
    // No answer, a value that is not an object and an object without "type" all count as failure.
    // The contains test must come first: on a const object, [] with a missing key is undefined.
    return answer && answer->is_object() && answer->contains("type") &&
           (*answer)["type"] == "success";
}

// The home screen a sign-in opens asks for a node at once, over the node
// calls' own connection: opened beside the sign-in, its handshakes are done
// by then.
void openTheNodeCallsConnection()
{
    ApiClient::openAhead();
}

} // namespace

AuthController::AuthController(std::chrono::milliseconds tick, QObject* parent)
    : QObject(parent)
{
    _user.id = QStringLiteral("0");
    // The countdown counts ticks, not seconds: with a tick of 10 ms its 60 steps take 0.6 seconds.
    _otpTimer.setInterval(tick);
    connect(&_otpTimer, &QTimer::timeout, this, &AuthController::_tick);
}

void AuthController::_setLoading(bool loading)
{
    _isLoading = loading;
    emit changed();
}

void AuthController::login(const QString& phone, const QString& password, QObject* screen)
{
    if (_isLoading)
        return;
    fireAndForget(_login(phone, password, screen), "signing in");
}

QCoro::Task<> AuthController::_login(QString phone, QString password, QPointer<QObject> screen)
{
    // The controller may be destroyed while the request waits, so after the wait no member may be
    // touched before this pointer has been tested.
    QPointer<AuthController> self(this);
    const quint64 attempt = ++_attempt;
    _setLoading(true);
    // Runs on every way out, an exception included. Say request 1 waits, the last screen goes
    // (_attempt 2) and a new sign-in takes 3: when 1 ends, 3 is not 1 and the new request's
    // spinner stays.
    const auto done = qScopeGuard([self, attempt] {
        if (self && self->_attempt == attempt)
            self->_setLoading(false);
    });
    const AuthService::StillWanted wanted = _answerWanted(attempt, screen);
    openTheNodeCallsConnection();
    const std::optional<UserModel> user = co_await AuthService::login(phone, password, wanted);
    // Tested before the user is, so that a failure nobody waits for shows no message either.
    if (!wanted())
        co_return;
    if (!user) {
        MyDialogs::error(QStringLiteral("Login Failed"));
        co_return;
    }
    _user = *user;
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
}

AuthService::StillWanted AuthController::_answerWanted(quint64 attempt, QPointer<QObject> screen)
{
    // A QPointer is null both when no screen was given and when the screen has since gone.
    // fromAScreen, fixed when the request starts, tells the two apart: without a screen only the
    // attempt number decides.
    return
        [self = QPointer<AuthController>(this), attempt, screen, fromAScreen = !screen.isNull()] {
            return self && self->_attempt == attempt && (!fromAScreen || screen);
        };
}

void AuthController::registerUser(const QString& confirmPassword, const QString& email,
                                  const QString& name, const QString& password,
                                  const QString& phone, const QString& referCode, QObject* screen)
{
    if (_isLoading)
        return;
    fireAndForget(_register(confirmPassword, email, name, password, phone, referCode, screen),
                  "registering");
}

QCoro::Task<> AuthController::_register(QString confirmPassword, QString email, QString name,
                                        QString password, QString phone, QString referCode,
                                        QPointer<QObject> screen)
{
    QPointer<AuthController> self(this);
    const quint64 attempt = ++_attempt;
    _setLoading(true);
    const auto done = qScopeGuard([self, attempt] {
        if (self && self->_attempt == attempt)
            self->_setLoading(false);
    });
    const AuthService::StillWanted wanted = _answerWanted(attempt, screen);
    openTheNodeCallsConnection();
    const std::optional<UserModel> user = co_await AuthService::registerUser(
        confirmPassword, email, name, password, phone, referCode, wanted);
    if (!user || !wanted())
        co_return;
    _user = *user;
    Navigator::instance().replaceAll(QString::fromLatin1(Navigator::homeRoute));
}

void AuthController::sendOtp(const QString& email)
{
    if (_codeRequested)
        return;
    fireAndForget(_sendOtp(email), "asking for a reset code");
}

QCoro::Task<> AuthController::_sendOtp(QString email)
{
    QPointer<AuthController> self(this);
    // No attempt number is taken here, so asking for a code does not make the answer to a sign-in
    // unwanted.
    const quint64 round = _round;
    _codeRequested = true;
    _setLoading(true);
    const auto done = qScopeGuard([self, round] {
        if (self && self->_round == round) {
            self->_codeRequested = false;
            self->_setLoading(false);
        }
    });
    const std::optional<nlohmann::ordered_json> answer = co_await AuthService::forgotSendOTP(email);
    if (!self || _round != round)
        co_return;
    if (!succeeded(answer)) {
        MyDialogs::error(QStringLiteral("Failed to send OTP"));
        co_return;
    }
    _codeSent = true;
    startOtpTimer();
    MyDialogs::success(QStringLiteral("OTP sent successfully"));
}

void AuthController::startOtpTimer()
{
    _countdown = 60;
    // Starting a running timer restarts its interval, so a new countdown begins with a whole tick.
    _otpTimer.start();
}

void AuthController::_tick()
{
    // Ticks 1 to 60 bring the count from 60 to 0; tick 61 finds it below 1, stops the timer and
    // clears _codeSent.
    if (_countdown < 1) {
        _otpTimer.stop();
        _codeSent = false;
    } else {
        --_countdown;
    }
    emit changed();
}

void AuthController::forgotAccount(const QString& confirmPassword, const QString& email,
                                   const QString& code, const QString& newPassword, QObject* screen)
{
    if (_isLoading)
        return;
    fireAndForget(_forgotAccount(confirmPassword, email, code, newPassword, screen),
                  "resetting the password");
}

QCoro::Task<> AuthController::_forgotAccount(QString confirmPassword, QString email, QString code,
                                             QString newPassword, QPointer<QObject> screen)
{
    // Has to be read before the wait: afterwards a null pointer could also mean that the screen
    // has gone.
    const bool fromAScreen = !screen.isNull();
    QPointer<AuthController> self(this);
    const quint64 round = _round;
    const quint64 attempt = ++_attempt;
    _setLoading(true);
    const auto done = qScopeGuard([self, attempt] {
        if (self && self->_attempt == attempt)
            self->_setLoading(false);
    });
    const std::optional<nlohmann::ordered_json> answer =
        co_await AuthService::forgotAccount(confirmPassword, email, code, newPassword);
    if (!self || _round != round)
        co_return;
    if (!succeeded(answer)) {
        MyDialogs::error(QStringLiteral("Failed to reset password"));
        co_return;
    }
    // The user may have left the reset screen meanwhile: then the screen
    // now on top stays.
    if (!fromAScreen || screen)
        Navigator::instance().back();
    MyDialogs::success(QStringLiteral("Password reset successfully"));
}

void AuthController::flipNewPasswordHidden()
{
    _newPasswordHidden = !_newPasswordHidden;
    emit changed();
}

void AuthController::flipConfirmationHidden()
{
    _confirmationHidden = !_confirmationHidden;
    emit changed();
}

void AuthController::letGo()
{
    // The count is put back to 0 so that an unmatched call leaves no debt. At -1, two later holds
    // would count as 1, and the first of those two screens to go would reset the state under the
    // other.
    if (--_screens <= 0) {
        _screens = 0;
        _startAfresh();
    }
}

void AuthController::_startAfresh()
{
    // With the counters moved on, the guards of pending requests no longer clear the busy flags,
    // which is why they are cleared here by hand.
    ++_round;
    ++_attempt;
    _otpTimer.stop();
    _isLoading = false;
    _codeRequested = false;
    _codeSent = false;
    _countdown = 60;
    _newPasswordHidden = true;
    _confirmationHidden = true;
    _user = UserModel{};
    _user.id = QStringLiteral("0");
    // Sent once, after all fields are set, so that listeners never read a half-reset state.
    emit changed();
}
