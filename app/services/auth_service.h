#pragma once

#include "models/user_model.h"

#include <QString>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

// Sign-in, registration and the two-step password reset. Keeps nothing:
// what a call learns goes to the preferences, what goes wrong to a notice.
// Passwords, codes and tokens are never logged.
class AuthService {
public:
    // Asked when an answer is in: false drops it (nothing stored, nothing
    // shown), the user having moved on meanwhile.
    using StillWanted = std::function<bool()>;

    // The signed-in user, or none. Throws std::runtime_error ("Login
    // Failed: ...") when the exchange itself fails and the answer is wanted.
    static QCoro::Task<std::optional<UserModel>> login(QString phone, QString password,
                                                       StillWanted stillWanted = {});
    static QCoro::Task<std::optional<UserModel>>
    registerUser(QString confirmPassword, QString email, QString name, QString password,
                 QString phone, QString referCode, StillWanted stillWanted = {});
    // The decoded reply when the backend accepted, an empty map when it
    // refused with a message, none otherwise.
    static QCoro::Task<std::optional<nlohmann::ordered_json>> forgotSendOTP(QString email);
    static QCoro::Task<std::optional<nlohmann::ordered_json>>
    forgotAccount(QString confirmPassword, QString email, QString code, QString newPassword);
};
