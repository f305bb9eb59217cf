// A rounded box filled with an application brush: a solid colour, or a
// linear gradient ({start, end, stops}) drawn between its first and last stop
// along its main direction.
import QtQuick

Rectangle {
  id: box
  property var brush
  readonly property bool isGradient: brush !== undefined && brush !== null && brush.stops !== undefined
  readonly property color firstColor: isGradient ? brush.stops[0].color : (brush ?? "transparent")
  readonly property color lastColor: isGradient ? brush.stops[brush.stops.length - 1].color : firstColor
  gradient: Gradient {
    orientation: (box.isGradient && Math.abs(box.brush.end.x - box.brush.start.x) > Math.abs(box.brush.end.y - box.brush.start.y))
                 ? Gradient.Horizontal : Gradient.Vertical
    GradientStop { position: 0; color: box.firstColor }
    GradientStop { position: 1; color: box.lastColor }
  }
}
