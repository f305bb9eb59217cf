// The last page after a failure: what went wrong, in a scrollable box; copy
// the full text; close the installer. There is no way back.
import QtQuick
import Quarn.Look
import Quarn.Frame
import Quarn.Pages

Item {
  id: page
  signal appearing()
  // Set by the navigation to this page.
  property string errorMessage
  property string errorDetails
  onErrorMessageChanged: model.errorMessage = errorMessage
  onErrorDetailsChanged: model.fullErrorMessage = errorDetails
  property alias controller: model
  ErrorController { id: model }
  onAppearing: Motion.fadeIn(errorCard, 250)

  Item {
    id: errorCard
    objectName: "ErrorCard"
    anchors.fill: parent
    anchors.leftMargin: 28; anchors.topMargin: 24; anchors.rightMargin: 28; anchors.bottomMargin: 22
    opacity: 0

    Row {
      id: header
      spacing: 16
      Item {
        objectName: "ErrorIcon"
        width: 46; height: 46
        ShadowBox {
          anchors.fill: parent; color: Qt.rgba(229 / 255, 62 / 255, 62 / 255, 0.2); cornerRadius: 12
          strokeColor: Qt.rgba(229 / 255, 62 / 255, 62 / 255, 128 / 255); strokeThickness: 1
          shadowColor: Look.resource("ErrorBrush"); shadowRadius: 18; shadowOpacity: 0.45
          shadowOffset: Qt.point(0, 4)
        }
        Text {
          anchors.centerIn: parent
          text: model.iconGlyph; color: Qt.rgba(1, 120 / 255, 120 / 255, 1); font.pixelSize: 24; font.bold: true
        }
      }
      Column {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text { text: model.titleText; color: "white"; font.pixelSize: 19; font.bold: true }
        Text { text: model.subtitleText; color: Qt.rgba(160 / 255, 160 / 255, 168 / 255, 1); font.pixelSize: 13 }
      }
    }

    Rectangle {
      anchors.top: header.bottom; anchors.topMargin: 14
      anchors.bottom: actions.top; anchors.bottomMargin: 14
      anchors.left: parent.left; anchors.right: parent.right
      color: Qt.rgba(22 / 255, 22 / 255, 26 / 255, 1)
      border.color: Look.resource("HairlineColor"); border.width: 1
      radius: 10
      Flickable {
        id: scroller
        anchors.fill: parent; anchors.margins: 12
        clip: true
        contentHeight: message.height
        boundsBehavior: Flickable.StopAtBounds
        Text {
          id: message
          objectName: "ErrorMessage"
          width: scroller.width
          text: model.errorMessage; wrapMode: Text.WordWrap
          color: Qt.rgba(200 / 255, 200 / 255, 206 / 255, 1); font.pixelSize: 11
        }
      }
    }

    Row {
      id: actions
      anchors.right: parent.right; anchors.bottom: parent.bottom
      spacing: 10
      Rectangle {
        objectName: "CopyButton"
        height: 40; width: copyText.implicitWidth + 36; radius: 8
        color: Qt.rgba(38 / 255, 38 / 255, 43 / 255, 1)
        border.color: Look.resource("HairlineColor"); border.width: 1
        scale: copyTap.pressed ? 0.96 : 1.0
        Text {
          id: copyText
          anchors.centerIn: parent
          text: model.copyDetailsButtonText; color: Qt.rgba(208 / 255, 208 / 255, 214 / 255, 1); font.pixelSize: 13
        }
        TapHandler { id: copyTap; onTapped: model.copyDetails() }
      }
      Item {
        objectName: "CloseButton"
        height: 40; width: closeText.implicitWidth + 52
        scale: closeTap.pressed ? 0.96 : (closeHover.hovered ? 1.02 : 1.0)
        ShadowBox {
          anchors.fill: parent; color: "transparent"; cornerRadius: 8
          shadowColor: Look.resource("AccentDeepBrush"); shadowRadius: 14; shadowOpacity: 0.45
          shadowOffset: Qt.point(0, 4)
        }
        BrushBox { anchors.fill: parent; radius: 8; brush: Look.resource("ButtonGradientBrush") }
        Text {
          id: closeText
          anchors.centerIn: parent
          text: model.closeButtonText; color: "white"; font.pixelSize: 13; font.bold: true
        }
        HoverHandler { id: closeHover }
        TapHandler { id: closeTap; onTapped: model.close() }
      }
    }
  }

}
