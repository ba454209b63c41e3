#include "windows_interruption_notifier.h"

#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(lcNotification, "lumora.notifier")
} // namespace

void WindowsInterruptionNotifier::show(const QString& title, const QString& body)
{
    // wchar_t is UTF-16 on Windows, as QString is.
    if (!_notification.show(title.toStdWString(), body.toStdWString()))
        qCWarning(lcNotification).noquote() << "system notification not shown:" << title;
}
