// A rounded box filled with an application brush: a solid colour, or a
// linear gradient ({start, end, stops}) along its main direction, every stop
// at its offset between the start and end points.
import QtQuick

Rectangle {
  id: box
  property var brush
  readonly property bool isGradient: brush !== undefined && brush !== null && brush.stops !== undefined

  // A fully transparent rectangle draws nothing, gradient or not: under a
  // gradient the colour stays opaque.
  color: isGradient ? "white" : (brush ?? "transparent")

  Component { id: gradientType; Gradient {} }
  Component { id: stopType; GradientStop {} }

  // A new gradient per brush: the rectangle repaints when its gradient is
  // replaced. Reads the brush itself, not the bindings above, which may not
  // have caught up with it yet.
  function rebuild() {
    const previous = box.gradient;
    const b = box.brush;
    if (b === undefined || b === null || b.stops === undefined) {
      box.gradient = null;
    } else {
      const horizontal = Math.abs(b.end.x - b.start.x) > Math.abs(b.end.y - b.start.y);
      const from = horizontal ? b.start.x : b.start.y;
      const to = horizontal ? b.end.x : b.end.y;
      const fill = gradientType.createObject(box, { orientation: horizontal ? Gradient.Horizontal : Gradient.Vertical });
      const stops = [];
      for (let i = 0; i < b.stops.length; ++i)
        stops.push(stopType.createObject(fill, { position: from + b.stops[i].offset * (to - from),
                                                 color: b.stops[i].color }));
      fill.stops = stops;
      box.gradient = fill;
    }
    if (previous && typeof previous.destroy === "function") previous.destroy();
  }
  onBrushChanged: rebuild()
  Component.onCompleted: rebuild()
}
