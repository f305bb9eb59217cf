// The page of an installer started outside its install location: what will
// happen, the version, and the Install action.
import QtQuick
import Quarn.Look
import Quarn.Frame
import Quarn.Pages

Item {
  id: page
  signal appearing()
  WelcomeController { id: model }
  onAppearing: Motion.intro(contentRoot, logoBadge, [])

  Item {
    id: contentRoot
    objectName: "ContentRoot"
    anchors.fill: parent
    anchors.leftMargin: 28; anchors.topMargin: 26; anchors.rightMargin: 28; anchors.bottomMargin: 24
    opacity: 0

    Row {
      id: header
      spacing: 18
      LogoBadge {
        id: logoBadge
        objectName: "LogoBadge"
        title: model.appTitle
      }
      Column {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Row {
          spacing: 10
          Text { text: model.appTitle; color: "white"; font.pixelSize: 22; font.bold: true }
          Text {
            anchors.baseline: parent.children[0].baseline
            text: model.versionText; color: Qt.rgba(138 / 255, 138 / 255, 146 / 255, 1); font.pixelSize: 12
          }
        }
        Text {
          width: contentRoot.width - 72 - 18
          text: model.introText; wrapMode: Text.WordWrap
          color: Qt.rgba(200 / 255, 200 / 255, 206 / 255, 1); font.pixelSize: 13
        }
      }
    }

    Column {
      anchors.top: header.bottom; anchors.topMargin: 18
      spacing: 6
      Repeater {
        model: [page.bullet(1), page.bullet(2)]
        Row {
          spacing: 8
          Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 6; height: 6; radius: 3; color: Look.resource("AccentBrush")
          }
          Text { text: modelData; color: Qt.rgba(182 / 255, 169 / 255, 1, 1); font.pixelSize: 12 }
        }
      }
    }

    Rectangle {
      anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: footerRow.top; anchors.bottomMargin: 12
      height: 1; color: Look.resource("HairlineColor")
    }
    Item {
      id: footerRow
      anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
      height: 40
      Row {
        anchors.verticalCenter: parent.verticalCenter
        Text { text: model.footerText; color: Qt.rgba(138 / 255, 138 / 255, 146 / 255, 1); font.pixelSize: 11 }
        Text {
          objectName: "FooterLink"
          text: model.footerLinkText; color: Look.resource("AccentBrush"); font.pixelSize: 11; font.underline: true
          TapHandler { onTapped: info.visible = true }
        }
      }
      Item {
        id: installButton
        objectName: "InstallButton"
        anchors.right: parent.right
        width: 140; height: 40
        ShadowBox {
          anchors.fill: parent; color: "transparent"; cornerRadius: 8
          shadowColor: Look.resource("AccentDeepBrush"); shadowRadius: 14; shadowOpacity: 0.45
          shadowOffset: Qt.point(0, 4)
        }
        BrushBox { anchors.fill: parent; radius: 8; brush: Look.resource("ButtonGradientBrush") }
        Text {
          anchors.centerIn: parent
          text: model.installButtonText; color: "white"; font.pixelSize: 14; font.bold: true
        }
        scale: tap.pressed ? 0.96 : (hover.hovered ? 1.02 : 1.0)
        Behavior on scale { NumberAnimation { duration: 120 } }
        HoverHandler { id: hover }
        TapHandler { id: tap; onTapped: { Motion.stopGlow(logoBadge); model.install() } }
      }
    }
  }

  // The terms notice: a small card over the page, dismissed by its button.
  Rectangle {
    id: info
    objectName: "InfoAlert"
    visible: false
    anchors.fill: parent
    color: Qt.rgba(0, 0, 0, 0.55)
    TapHandler {}
    Rectangle {
      anchors.centerIn: parent
      width: 380; height: infoColumn.height + 36; radius: 12
      color: Qt.rgba(38 / 255, 38 / 255, 43 / 255, 1)
      border.color: Look.resource("HairlineColor"); border.width: 1
      Column {
        id: infoColumn
        anchors.centerIn: parent
        width: parent.width - 36
        spacing: 10
        Text { text: model.infoTitle; color: "white"; font.pixelSize: 15; font.bold: true }
        Text {
          width: parent.width; wrapMode: Text.WordWrap
          text: model.infoMessage; color: Qt.rgba(200 / 255, 200 / 255, 206 / 255, 1); font.pixelSize: 12
        }
        Text {
          anchors.right: parent.right
          text: model.infoDismiss; color: Look.resource("AccentBrush"); font.pixelSize: 13; font.bold: true
          TapHandler { onTapped: info.visible = false }
        }
      }
    }
  }

  function bullet(n) { return n === 1 ? model.bullet1Text : model.bullet2Text }
}
