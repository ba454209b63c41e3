import QtQuick
import QtQuick.Controls
import Lumora

// The home screen. Its state object puts the connection controller in
// place for as long as the screen lives.
Page {
    objectName: "desktopHomeScreen"
    background: Rectangle { color: Theme.scaffoldBackground }

    DesktopHomeScreenState {
        id: state
        objectName: "homeScreenState"
    }

    Label {
        objectName: "homeTitle"
        anchors.centerIn: parent
        text: "Kestrix"
        font.pixelSize: Theme.appBarTitleSize
        font.weight: Theme.appBarTitleWeight
        color: Theme.appBarTitle
    }
}
