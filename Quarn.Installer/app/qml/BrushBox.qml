// A rounded box filled with an application brush: a solid colour, or a
// linear gradient ({start, end, stops}) drawn between its first and last stop
// along its main direction.
import QtQuick

Rectangle {
  property var brush
  readonly property bool isGradient: brush !== undefined && brush !== null && brush.stops !== undefined
  color: isGradient ? "transparent" : (brush ?? "transparent")
  gradient: isGradient ? fill : null
  Gradient {
    id: fill
    orientation: (isGradient && Math.abs(brush.end.x - brush.start.x) > Math.abs(brush.end.y - brush.start.y))
                 ? Gradient.Horizontal : Gradient.Vertical
    GradientStop { position: 0; color: isGradient ? brush.stops[0].color : "transparent" }
    GradientStop { position: 1; color: isGradient ? brush.stops[brush.stops.length - 1].color : "transparent" }
  }
}
