// A page border: a rounded box whose background, outline and shadow take the
// application's colours and brushes as the `Look` singleton answers them (a
// colour, or a linear gradient {start, end, stops}). An outline the border
// does not set itself is the border style's; it shows only where the border's
// thickness is above 0.
import QtQuick
import Quarn.Look
import Quarn.Frame

ShadowBox {
  id: border
  property var background
  property var stroke: Look.value("Border", "Stroke", ["StrokeShape", "StrokeThickness"])
  property var shadowBrush

  color: solidOf(background)
  fillStops: stopsOf(background)
  fillStart: isGradient(background) ? background.start : Qt.point(0, 0)
  fillEnd: isGradient(background) ? background.end : Qt.point(0, 1)
  strokeColor: solidOf(stroke)
  strokeStops: stopsOf(stroke)
  strokeStart: isGradient(stroke) ? stroke.start : Qt.point(0, 0)
  strokeEnd: isGradient(stroke) ? stroke.end : Qt.point(0, 1)
  shadowColor: solidOf(shadowBrush)

  function isGradient(brush) { return brush !== undefined && brush !== null && brush.stops !== undefined }
  function solidOf(brush) {
    return brush === undefined || brush === null || isGradient(brush) ? "transparent" : brush
  }
  function stopsOf(brush) {
    return isGradient(brush) ? brush.stops.map(s => ({ position: s.offset, color: s.color })) : []
  }
}
