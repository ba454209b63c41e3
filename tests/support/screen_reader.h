#pragma once

#include <QAccessible>
#include <QQuickItem>
#include <QString>

namespace test {

// What a screen reader finds for `item`: its role and name, and whether
// its press action (run once) is offered.
struct ScreenReaderView {
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    bool pressed = false;
};

inline ScreenReaderView pressLikeAScreenReader(QQuickItem* item)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
    if (!accessible)
        return {};
    ScreenReaderView seen{accessible->role(), accessible->text(QAccessible::Name)};
    QAccessibleActionInterface* actions = accessible->actionInterface();
    if (actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction())) {
        actions->doAction(QAccessibleActionInterface::pressAction());
        seen.pressed = true;
    }
    return seen;
}

} // namespace test
