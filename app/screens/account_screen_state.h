#pragma once

#include "controllers/auth_controller.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqml.h>

#include <memory>

// The account controller as the views name it.
struct AuthControllerForeign {
    Q_GADGET
    QML_FOREIGN(AuthController)
    QML_NAMED_ELEMENT(AuthController)
    QML_UNCREATABLE("the account screens' state object holds it")
};

// What the sign-in, sign-up and reset screens share: the registered
// account controller (the first screen that needs it registers one) and
// what their buttons send, trimmed or not as each screen does.
class AccountScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The registered account controller.
    Q_PROPERTY(AuthController* controller READ controller CONSTANT)
    // The stored account's name and phone, for a sign-up that is not new.
    Q_PROPERTY(QString storedName READ storedName CONSTANT)
    Q_PROPERTY(QString storedPhone READ storedPhone CONSTANT)
public:
    explicit AccountScreenState(QObject* parent = nullptr);
    // The last account screen to go takes the controller's state with it.
    ~AccountScreenState() override;

    AuthController* controller() const { return _controller; }
    QString storedName() const;
    QString storedPhone() const;

    // Sign-in sends the texts as typed.
    Q_INVOKABLE void signIn(const QString& phone, const QString& password);
    // Sign-up sends all six trimmed.
    Q_INVOKABLE void signUp(const QString& name, const QString& phone, const QString& email,
                            const QString& password, const QString& confirmPassword,
                            const QString& referCode);
    // The reset screen's send button.
    Q_INVOKABLE void requestCode(const QString& email);
    // The reset screen's "Change": the trimmed passwords must match.
    Q_INVOKABLE void resetPassword(const QString& email, const QString& code,
                                   const QString& newPassword, const QString& confirmPassword);

    // The screen stops or starts being the one on top (its stack's
    // activation): a reset answered after it stopped leaves the stack alone.
    Q_INVOKABLE void leave();
    Q_INVOKABLE void enter();
    // The screen is taken off the stack (its exit transition begins): a
    // sign-in or sign-up answered from now on is dropped, though the screen
    // still lives while it slides out. A screen only covered by another
    // keeps its call.
    Q_INVOKABLE void takenOff();

    // Tests shorten the countdown's second.
    static void setCountdownTick(std::chrono::milliseconds tick);

private:
    QPointer<AuthController> _controller;
    // Lives while the screen is on top; a reset holds it weakly.
    std::unique_ptr<QObject> _onTop = std::make_unique<QObject>();
    bool _offTheStack = false;
};
