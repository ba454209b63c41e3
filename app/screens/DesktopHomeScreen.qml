import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// The main window's screen: the sidebar and the page it selects. Its state
// object holds the connection controller for as long as the screen lives.
Page {
    id: screenPage
    objectName: "desktopHomeScreen"
    background: Rectangle { color: Theme.windowBackground }

    DesktopHomeScreenState {
        id: screenState
        objectName: "homeScreenState"
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        HomeSidebar {
            screen: screenState
            Layout.preferredWidth: 280
            Layout.fillHeight: true
            z: 1 // its shadow over the page
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: screenState.selectedIndex === 0 ? 0
                          : screenState.selectedIndex === 1 ? 1 : 2
            HomePage { screen: screenState }
            // Made while chosen, gone when left: most runs never open them,
            // and they cost start-up time and memory. Named by file, so
            // their types are not even loaded before they are first shown.
            Loader {
                active: screenState.selectedIndex === 1
                Component.onCompleted: setSource("ProfilePage.qml", { screen: screenState })
            }
            Loader {
                active: screenState.selectedIndex >= 2
                Component.onCompleted: setSource("UpdatePage.qml", { screen: screenState })
            }
        }
    }
}
