import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lumora
import Lumora.Core

// The main window: the navigation stack, with the floating notices over it.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Kestrix"
    x: 10
    y: 10
    width: 1280
    height: 720
    color: Theme.scaffoldBackground

    // The look, as the views' Material style applies it.
    readonly property bool lightTheme: Material.theme === Material.Light
    readonly property color primaryColor: Material.primary

    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.scaffoldBackground
    font.family: Theme.fontFamily

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        // A component, so the stack owns the first screen and destroys it
        // when the stack is replaced.
        initialItem: Component { DesktopHomeScreen {} }
        focus: true
    }

    // The screens controllers may open by name; a route not listed here is
    // not there yet and is ignored.
    readonly property var routes: ({
        "home": "DesktopHomeScreen.qml",
        "signin": "SignInScreen.qml",
        "signup": "SignUpScreen.qml",
        "forgot": "ForgotPasswordScreen.qml",
        "subscription": "SubscriptionScreen.qml"
    })

    // A screen taken off the stack hears it before it slides out, while it
    // still lives: what it waits for is no longer wanted.
    function takeOff(screen) {
        if (screen && screen.takenOff)
            screen.takenOff()
    }

    Connections {
        target: Navigator
        function onBackRequested() {
            // The only screen stays.
            if (stack.depth > 1) {
                window.takeOff(stack.currentItem)
                stack.pop()
            }
        }
        function onOpenRequested(route, properties) {
            if (window.routes[route])
                stack.push(window.routes[route], properties)
        }
        function onReplaceAllRequested(route) {
            if (window.routes[route]) {
                for (let i = 0; i < stack.depth; ++i)
                    window.takeOff(stack.get(i, StackView.DontLoad))
                stack.replace(null, window.routes[route])
            }
        }
    }

    NoticeBar {
        objectName: "noticeBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
    }
}
