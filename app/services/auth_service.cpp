/*
 * Sends sign-in, registration and password reset requests and turns the replies into stored
 * preferences, notices and return values. login and registerUser follow one path: read the device
 * identity, send, ask whether the answer is still wanted, decode, then store the token, the user
 * and the usage totals. The reset calls share resetStep and store nothing. A successful login also
 * starts an account refresh on a separate APIs instance, which needs the token and user to be in
 * Pref beforehand.
 */
#include "auth_service.h"

#include "helpers/my_dialogs.h"
#include "helpers/pref.h"
#include "services/apis.h"
#include "services/backend_call.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAuth, "lumora.auth")

namespace {

const QString somethingWrong = QStringLiteral("Something went wrong!");

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// A missing or non-string token gives an empty result instead of an exception, so the caller can
// go on to read the message in the same reply.
QString tokenOf(const nlohmann::ordered_json& reply)
{
    if (reply.is_object() && reply.contains("token") && reply["token"].is_string())
        return QString::fromStdString(reply["token"].get<std::string>());
    return {};
}

// The two reset calls answer alike.
QCoro::Task<std::optional<nlohmann::ordered_json>>
resetStep(QString path, nlohmann::ordered_json body, const char* diagnostic)
{
    // Three results stay distinct: the decoded reply for a 200 of type "success", an empty object
    // for any other readable 200, and none for another status or an exception. A 200 of type
    // "error" therefore raises a notice and returns an empty object, while a 500 returns none
    // without a notice.
    try {
        const BackendReply reply =
            co_await BackendCall::postJson(path, std::move(body), BackendCall::Auth::none);
        if (reply.status != 200)
            co_return std::nullopt;
        const auto answer = BackendCall::decode(reply.body);
        // value() throws when type is present but not a string; that ends in the handler below,
        // with a notice and none.
        if (answer.is_object() && answer.value("type", std::string()) == "success")
            co_return answer;
        MyDialogs::error(BackendCall::replyMessage(answer, somethingWrong));
        co_return nlohmann::ordered_json::object();
    } catch (const std::exception& e) {
        MyDialogs::error(QString::fromUtf8(e.what()));
        qCDebug(lcAuth).noquote() << QString::fromUtf8(diagnostic) + QString::fromUtf8(e.what());
        co_return std::nullopt;
    }
}

// The user has moved on: the answer is dropped.
bool unwanted(const AuthService::StillWanted& stillWanted)
{
    // An empty callback means the answer is always wanted. It is tested first because calling an
    // empty std::function throws.
    return stillWanted && !stillWanted();
}

} // namespace

QCoro::Task<std::optional<UserModel>> AuthService::login(QString phone, QString password,
                                                         StillWanted stillWanted)
{
    // A machine without an identifier ends here, before any request.
    const QString deviceId = APIs::getDeviceId();
    // The identity is read outside the try, so its exception reaches the caller unchanged, with no
    // notice and no "Login Failed: " prefix.
    const QString deviceName = APIs::getDeviceName();
    QString failure;
    try {
        nlohmann::ordered_json body;
        body["phone"] = utf8(phone);
        body["password"] = utf8(password);
        body["device_id"] = utf8(deviceId);
        body["device_name"] = utf8(deviceName);
        const BackendReply reply =
            co_await BackendCall::postJson(QStringLiteral("login"), body, BackendCall::Auth::none);
        // Asked right after the wait and before decoding, so an unwanted answer leaves no token
        // and no notice behind.
        if (unwanted(stillWanted))
            co_return std::nullopt;
        // Decoded before the status is checked because a refusal carries its message in the body.
        // A body that cannot be decoded thus counts as a failed exchange, whatever the status.
        const auto answer = BackendCall::decode(reply.body);
        if (reply.status != 200) {
            MyDialogs::error(BackendCall::replyMessage(answer, somethingWrong));
            co_return std::nullopt;
        }
        // Stored before the user is looked at, also for a refused sign-in.
        Pref::setToken(tokenOf(answer));
        // The reply is const, and operator[] on a const object is undefined for a missing key, so
        // contains() has to come before each access.
        const bool hasUser =
            answer.is_object() && answer.contains("user") && answer["user"].is_object();
        // The same rule as in checkSubscription: a numeric zero blocks, while a missing or
        // non-numeric status passes.
        const bool blocked = hasUser && answer["user"].contains("status") &&
                             answer["user"]["status"].is_number() &&
                             answer["user"]["status"].get<double>() == 0;
        if (!hasUser || blocked) {
            MyDialogs::error(BackendCall::replyMessage(answer, QStringLiteral("该账号已被封禁")));
            co_return std::nullopt;
        }
        const UserModel user = UserModel::fromJson(answer["user"]);
        Pref::setUserModel(user);
        Pref::setIsPremium(user.isSubscribed.value_or(false));
        Pref::setSubscriptionType(user.planType);
        Pref::setTotalDataUsage(user.dataUse);
        Pref::setTotalConnectionTime(user.timeDuration);
        // Must follow the writes above: the refresh gives up at once without a stored user, and it
        // compares the stored token before and after its request. The sign-in does not wait for
        // it.
        APIs::detached([](APIs& apis) { return apis.checkSubscription(); },
                       "refreshing the account");
        co_return user;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // A failure can also arrive after the user has moved on; the call then ends quietly with none
    // instead of throwing.
    if (unwanted(stillWanted))
        co_return std::nullopt;
    MyDialogs::error(failure);
    // The notice shows the bare text and the exception adds the prefix, so "timeout" is thrown as
    // "Login Failed: timeout".
    throw std::runtime_error("Login Failed: " + utf8(failure));
}

// Unlike login, this also accepts 201 and turns a failed exchange into a notice and none. Only an
// unreadable machine identifier still throws, being read before the try.
QCoro::Task<std::optional<UserModel>>
AuthService::registerUser(QString confirmPassword, QString email, QString name, QString password,
                          QString phone, QString referCode, StillWanted stillWanted)
{
    const QString deviceId = APIs::getDeviceId();
    const QString deviceName = APIs::getDeviceName();
    try {
        nlohmann::ordered_json body;
        body["phone"] = utf8(phone);
        body["email"] = utf8(email);
        body["password"] = utf8(password);
        body["password_confirmation"] = utf8(confirmPassword);
        body["name"] = utf8(name);
        body["device_id"] = utf8(deviceId);
        body["device_name"] = utf8(deviceName);
        body["reffer_code"] = utf8(referCode);
        const BackendReply reply = co_await BackendCall::postJson(QStringLiteral("register"), body,
                                                                  BackendCall::Auth::none);
        if (unwanted(stillWanted))
            co_return std::nullopt;
        const auto answer = BackendCall::decode(reply.body);
        if (reply.status != 200 && reply.status != 201) {
            // A refusal (phone taken, passwords differ, …) says why.
            MyDialogs::error(BackendCall::replyMessage(answer, somethingWrong));
            co_return std::nullopt;
        }
        Pref::setToken(tokenOf(answer));
        if (!answer.is_object() || !answer.contains("user") || !answer["user"].is_object()) {
            MyDialogs::error(BackendCall::replyMessage(answer, somethingWrong));
            co_return std::nullopt;
        }
        const UserModel user = UserModel::fromJson(answer["user"]);
        Pref::setUserModel(user);
        // The totals start from the backend's figures, which are what storeDataUsage later reports
        // from.
        Pref::setTotalDataUsage(user.dataUse);
        Pref::setTotalConnectionTime(user.timeDuration);
        co_return user;
    } catch (const std::exception& e) {
        if (!unwanted(stillWanted))
            MyDialogs::error(QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
}

// Works without a sign-in, since resetStep sends no token.
QCoro::Task<std::optional<nlohmann::ordered_json>> AuthService::forgotSendOTP(QString email)
{
    nlohmann::ordered_json body;
    body["email"] = utf8(email);
    co_return co_await resetStep(QStringLiteral("forget-password-get-otp"), body,
                                 "Send OTP Failed: ");
}

QCoro::Task<std::optional<nlohmann::ordered_json>>
AuthService::forgotAccount(QString confirmPassword, QString email, QString code,
                           QString newPassword)
{
    // The code travels as otp. Both passwords go out as entered, with no comparison here.
    nlohmann::ordered_json body;
    body["email"] = utf8(email);
    body["otp"] = utf8(code);
    body["password"] = utf8(newPassword);
    body["password_confirmation"] = utf8(confirmPassword);
    co_return co_await resetStep(QStringLiteral("forget-password-update"), body,
                                 "Forgot Password Failed: ");
}
