/*
 * Wraps each message in a notice of a fixed kind and posts it to the shared queue; only errors can
 * carry an action.
 */
#include "my_dialogs.h"

void MyDialogs::info(const QString& message)
{
    NoticeQueue::instance().post({QStringLiteral("info"), message, std::nullopt});
}

void MyDialogs::error(const QString& message, std::optional<NoticeQueue::Action> action)
{
    NoticeQueue::instance().post({QStringLiteral("error"), message, std::move(action)});
}

void MyDialogs::success(const QString& message)
{
    NoticeQueue::instance().post({QStringLiteral("success"), message, std::nullopt});
}
