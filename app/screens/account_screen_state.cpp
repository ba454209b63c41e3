#include "account_screen_state.h"

#include "controllers/language_controller.h"
#include "helpers/locator.h"
#include "helpers/my_dialogs.h"
#include "helpers/pref.h"

namespace {

std::chrono::milliseconds countdownTick{1000};

} // namespace

AccountScreenState::AccountScreenState(QObject* parent)
    : QObject(parent)
{
    LanguageController::registerOnce();
    // The locator keeps an instance already registered (its countdown may
    // be running).
    _controller = Locator::find<AuthController>();
    // The tick is read only here, so setCountdownTick has no effect on a controller that is
    // already registered.
    if (!_controller)
        _controller = &Locator::put(std::make_unique<AuthController>(countdownTick));
    _controller->hold();
}

AccountScreenState::~AccountScreenState()
{
    // The controller may have been destroyed first, for instance when the locator is cleared, and
    // the weak pointer is then null.
    if (_controller)
        _controller->letGo();
}

void AccountScreenState::setCountdownTick(std::chrono::milliseconds tick)
{
    countdownTick = tick;
}

QString AccountScreenState::storedName() const
{
    return Pref::userModel().nameText();
}

QString AccountScreenState::storedPhone() const
{
    return Pref::userModel().phoneText();
}

void AccountScreenState::signIn(const QString& phone, const QString& password)
{
    // A press that reaches a screen on its way out (a key during its slide)
    // sends nothing.
    if (_controller && _onTop)
        _controller->login(phone, password, _onTop.get());
}

void AccountScreenState::signUp(const QString& name, const QString& phone, const QString& email,
                                const QString& password, const QString& confirmPassword,
                                const QString& referCode)
{
    if (_controller && _onTop)
        _controller->registerUser(confirmPassword.trimmed(), email.trimmed(), name.trimmed(),
                                  password.trimmed(), phone.trimmed(), referCode.trimmed(),
                                  _onTop.get());
}

void AccountScreenState::requestCode(const QString& email)
{
    if (email.isEmpty()) {
        MyDialogs::error(QStringLiteral("Please enter your email"));
        return;
    }
    if (_controller)
        _controller->sendOtp(email.trimmed());
}

void AccountScreenState::resetPassword(const QString& email, const QString& code,
                                       const QString& newPassword, const QString& confirmPassword)
{
    if (newPassword.trimmed() != confirmPassword.trimmed()) {
        MyDialogs::error(QStringLiteral("Password does not match"));
        return;
    }
    if (_controller && _onTop)
        _controller->forgotAccount(confirmPassword.trimmed(), email.trimmed(), code.trimmed(),
                                   newPassword.trimmed(), _onTop.get());
}

void AccountScreenState::leave()
{
    _onTop.reset();
}

void AccountScreenState::takenOff()
{
    _offTheStack = true;
    _onTop.reset();
}

void AccountScreenState::enter()
{
    if (!_onTop && !_offTheStack)
        _onTop = std::make_unique<QObject>();
}
