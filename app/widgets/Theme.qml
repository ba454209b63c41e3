pragma Singleton
import QtQuick

// The fixed colours, sizes and fonts of the views, each named once.
QtObject {
    readonly property color scaffoldBackground: "#F5F5F7"
    readonly property color primary: "black"
    readonly property color appBarBackground: "#F5F5F7"
    readonly property color appBarTitle: "black"
    readonly property int appBarTitleSize: 20
    readonly property int appBarTitleWeight: Font.Bold

    readonly property string fontFamily: "Poppins"

    // Notices: white text on these, at 90 % opacity.
    readonly property color noticeText: "white"
    readonly property color noticeInfo: "#424242"
    readonly property color noticeError: "#FF5252"
    readonly property color noticeSuccess: "#4CAF50"
    readonly property real noticeOpacity: 0.9
    readonly property int noticeRadius: 4
}
