import QtQuick
import QtQuick.Shapes

// A rounded box filled with a gradient from its top left to its bottom
// right corner.
Item {
    id: box
    property color startColor
    property color endColor
    property real radius: 16

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: box.width; y2: box.height
                GradientStop { position: 0; color: box.startColor }
                GradientStop { position: 1; color: box.endColor }
            }
            startX: box.radius; startY: 0
            PathLine { x: box.width - box.radius; y: 0 }
            PathArc { x: box.width; y: box.radius; radiusX: box.radius; radiusY: box.radius }
            PathLine { x: box.width; y: box.height - box.radius }
            PathArc { x: box.width - box.radius; y: box.height; radiusX: box.radius; radiusY: box.radius }
            PathLine { x: box.radius; y: box.height }
            PathArc { x: 0; y: box.height - box.radius; radiusX: box.radius; radiusY: box.radius }
            PathLine { x: 0; y: box.radius }
            PathArc { x: box.radius; y: 0; radiusX: box.radius; radiusY: box.radius }
        }
    }
}
