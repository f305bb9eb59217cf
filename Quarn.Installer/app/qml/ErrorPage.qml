// The last page after a failure: what went wrong, in a scrollable box; copy
// the full text; close the installer. There is no way back.
import QtQuick
import Quarn.Look
import Quarn.Frame
import Quarn.Pages

Item {
  id: page
  signal appearing()
  // Set by the navigation to this page, straight into the model: every
  // text given counts, the empty one too.
  property alias errorMessage: model.errorMessage
  property alias errorDetails: model.fullErrorMessage
  property alias controller: model
  ErrorController { id: model; copyButton: copyButton }
  onAppearing: Motion.errorEntry(errorCard, errorIcon)

  Item {
    id: errorCard
    objectName: "ErrorCard"
    anchors.fill: parent
    anchors.leftMargin: 28; anchors.topMargin: 24; anchors.rightMargin: 28; anchors.bottomMargin: 22
    opacity: 0

    // Row 0: the icon and the heading.
    Row {
      id: header
      spacing: 16
      PageBorder {
        id: errorIcon
        objectName: "ErrorIcon"
        width: 46; height: 46; cornerRadius: 12
        background: PageStyle.rgb(229, 62, 62, 51)
        stroke: PageStyle.rgb(229, 62, 62, 128); strokeThickness: 1
        shadowBrush: Look.resource("ErrorBrush"); shadowRadius: 18; shadowOpacity: 0.45
        shadowOffset: Qt.point(0, 4)
        PageLabel {
          objectName: "ErrorIconGlyph"
          anchors.centerIn: parent
          text: model.iconGlyph; color: PageStyle.rgb(255, 133, 133); font.pixelSize: 24; font.bold: true
        }
      }
      Column {
        objectName: "Heading"
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        PageLabel {
          objectName: "ErrorTitle"
          text: model.titleText; color: "white"; font.pixelSize: 19; font.bold: true
        }
        PageLabel {
          objectName: "ErrorSubtitle"
          text: model.subtitleText; color: PageStyle.rgb(160, 160, 168); font.pixelSize: 13
        }
      }
    }

    // Row 1: the message, scrolling inside its box when it is longer.
    PageBorder {
      id: messageBox
      objectName: "MessageBox"
      anchors.top: header.bottom; anchors.topMargin: 14
      anchors.bottom: actions.top; anchors.bottomMargin: 14
      anchors.left: parent.left; anchors.right: parent.right
      cornerRadius: 10
      background: PageStyle.rgb(22, 22, 26)
      stroke: Look.resource("HairlineColor"); strokeThickness: 1
      Flickable {
        id: scroller
        objectName: "MessageScroller"
        anchors.fill: parent; anchors.margins: 12
        clip: true
        contentHeight: message.height
        boundsBehavior: Flickable.StopAtBounds
        PageLabel {
          id: message
          objectName: "ErrorMessage"
          width: scroller.width
          text: model.errorMessage; wrapMode: Text.WordWrap
          color: PageStyle.rgb(200, 200, 206); font.pixelSize: 11; font.family: PageStyle.detailFontFamily
        }
      }
      // Shows that a longer message scrolls: the visible share of it, at
      // its place, along the box's right edge.
      Rectangle {
        objectName: "MessageScrollBar"
        visible: scroller.contentHeight > scroller.height
        x: parent.width - 6; width: 3; radius: 1.5
        y: scroller.y + scroller.visibleArea.yPosition * scroller.height
        height: scroller.visibleArea.heightRatio * scroller.height
        color: PageStyle.rgb(255, 255, 255, 77)
      }
    }

    // Row 2: the actions, at the end of the row.
    Row {
      id: actions
      anchors.right: parent.right; anchors.bottom: parent.bottom
      spacing: 10
      PageBorder {
        id: copyButton
        objectName: "CopyButton"
        height: 40; width: copyText.implicitWidth + 36; cornerRadius: 8
        background: PageStyle.rgb(38, 38, 43)
        stroke: Look.resource("HairlineColor"); strokeThickness: 1
        PageLabel {
          id: copyText
          objectName: "CopyButtonLabel"
          anchors.centerIn: parent
          text: model.copyDetailsButtonText; color: PageStyle.rgb(208, 208, 214); font.pixelSize: 13
        }
        TapHandler { onTapped: model.copyDetails() }
      }
      Item {
        id: closeButton
        objectName: "CloseButton"
        height: 40; width: closeText.implicitWidth + 52
        PageBorder {
          objectName: "CloseButtonBorder"
          anchors.fill: parent; cornerRadius: 8; strokeThickness: 0
          background: Look.resource("ButtonGradientBrush")
          shadowBrush: Look.resource("AccentDeepBrush"); shadowRadius: 14; shadowOpacity: 0.45
          shadowOffset: Qt.point(0, 4)
        }
        PageLabel {
          id: closeText
          objectName: "CloseButtonLabel"
          anchors.centerIn: parent
          text: model.closeButtonText; color: "white"; font.pixelSize: 13; font.bold: true
        }
        HoverHandler { onHoveredChanged: Motion.errorHover(closeButton, hovered) }
        TapHandler { onTapped: model.close() }
      }
    }
  }
}
