/*
 * Posts the platform's name to the backend for a signed-in user and absorbs a failed call, so that
 * it does not reach whoever awaits the report.
 */
#include "stats_reporter.h"

#include "helpers/pref.h"
#include "services/backend_call.h"

#include <QSysInfo>

QString StatsReporter::platform()
{
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QSysInfo::kernelType();
#endif
}

QCoro::Task<> StatsReporter::reportOpen()
{
    // The call authorizes with the user's session, so it needs one.
    if (!Pref::isLoggedIn())
        co_return;
    nlohmann::ordered_json body;
    body["platform"] = platform().toStdString();
    try {
        co_await BackendCall::postJson(QStringLiteral("stats/open"), std::move(body),
                                       BackendCall::Auth::bearer, answerLimit);
    } catch (const BackendCall::Failure&) {
        // Statistics only: a lost count is no one's problem.
    }
}
