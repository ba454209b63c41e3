pragma Singleton
import QtQuick

// The icons of the views: code points of the Material Icons fonts shipped
// under assets/icons (see make_icon_fonts.sh there).
QtObject {
    readonly property string filledFamily: "Material Icons"
    readonly property string outlinedFamily: "Material Icons Outlined"

    readonly property string shield: "\ue9e0"
    readonly property string rocket: "\ueb9b"
    readonly property string power: "\ue8ac"
    readonly property string person: "\ue7fd"
    readonly property string fingerprint: "\ue90d"
    readonly property string mail: "\ue158"
    readonly property string star: "\ue838"
    readonly property string calendar: "\ue935"
    readonly property string login: "\uea77"
    readonly property string logout: "\ue9ba"
    readonly property string update: "\ue62a"
    readonly property string checkCircle: "\ue86c"
    readonly property string refresh: "\ue5d5"
    readonly property string download: "\uf090"
    readonly property string visible: "\ue8f4"
    readonly property string hidden: "\ue8f5"
    readonly property string back: "\ue5c4"
}
