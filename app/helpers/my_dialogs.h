#pragma once

#include "notice_queue.h"

#include <QString>

#include <optional>

// One-line notices for controllers that hold no view: they go to the
// application's notice queue and are dropped while no window exists.
class MyDialogs {
public:
    static void info(const QString& message);
    // With an action the notice stays until the action is pressed or the
    // notice is dismissed.
    static void error(const QString& message,
                      std::optional<NoticeQueue::Action> action = std::nullopt);
    static void success(const QString& message);
};
