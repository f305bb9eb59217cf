// The page of an installer started outside its install location: what will
// happen, the version, and the Install action.
import QtQuick
import Quarn.Look
import Quarn.Frame
import Quarn.Pages

Item {
  id: page
  signal appearing()
  WelcomeController {
    id: model
    installButton: installButton
    logoBadge: logoBadge
  }
  onAppearing: Motion.welcomeEntry(contentRoot, logoBadge)

  Item {
    id: contentRoot
    objectName: "ContentRoot"
    anchors.fill: parent
    anchors.leftMargin: 28; anchors.topMargin: 26; anchors.rightMargin: 28; anchors.bottomMargin: 22
    opacity: 0

    // Row 0: the badge and the heading.
    Row {
      id: header
      spacing: 18
      LogoBadge {
        id: logoBadge
        objectName: "LogoBadge"
      }
      Column {
        objectName: "Heading"
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        PageLabel {
          objectName: "TitleLabel"
          text: model.appTitle; color: "white"; font.pixelSize: 24; font.bold: true
        }
        PageLabel {
          objectName: "VersionLabel"
          text: model.versionText; color: PageStyle.rgb(160, 160, 168); font.pixelSize: 13
        }
        PageLabel {
          objectName: "ProductLabel"
          text: model.productText; color: PageStyle.rgb(138, 138, 146); font.pixelSize: 13
        }
      }
    }

    // Row 1: the body, centred in the height between the heading and the
    // footer, 16 below the heading at the least.
    Item {
      id: bodyRow
      anchors.left: parent.left; anchors.right: parent.right
      anchors.top: header.bottom; anchors.bottom: footer.top
      Column {
        id: body
        objectName: "Body"
        width: parent.width
        y: 16 + Math.max(0, (bodyRow.height - 16 - height) / 2)
        spacing: 7
        PageLabel {
          objectName: "IntroLabel"
          width: parent.width; wrapMode: Text.WordWrap
          text: model.introText; color: PageStyle.rgb(194, 194, 202); font.pixelSize: 13
        }
        Item {
          width: parent.width; height: bullet1.height + 3
          BulletLine { id: bullet1; objectName: "Bullet1"; y: 3; text: model.bullet1Text }
        }
        BulletLine { objectName: "Bullet2"; text: model.bullet2Text }
      }
    }

    // Row 2: the footer line with its link, and the Install control.
    Item {
      id: footer
      anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
      height: Math.max(footerLabel.height, installButton.height)
      Row {
        id: footerLabel
        objectName: "FooterLabel"
        anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter
        PageLabel {
          objectName: "FooterText"
          text: model.footerText; color: PageStyle.rgb(112, 112, 122); font.pixelSize: 11
        }
        PageLabel {
          objectName: "FooterLink"
          text: model.footerLinkText; color: PageStyle.rgb(155, 140, 255); font.pixelSize: 11
          font.underline: true
          TapHandler { onTapped: info.visible = true }
        }
      }
      Item {
        id: installButton
        objectName: "InstallButton"
        anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
        width: 150; height: 42
        PageBorder {
          objectName: "InstallButtonBorder"
          anchors.fill: parent; cornerRadius: 8; strokeThickness: 0
          background: Look.resource("ButtonGradientBrush")
          shadowBrush: Look.resource("AccentDeepColor")
          shadowRadius: 16; shadowOpacity: 0.5; shadowOffset: Qt.point(0, 4)
        }
        PageLabel {
          objectName: "InstallButtonLabel"
          anchors.centerIn: parent
          text: model.installButtonText; color: "white"; font.pixelSize: 14; font.bold: true
        }
        TapHandler { onTapped: model.install() }
        HoverHandler { onHoveredChanged: Motion.welcomeHover(installButton, hovered) }
      }
    }
  }

  component BulletLine: Row {
    id: line
    property alias text: bulletLabel.text
    spacing: 9
    Ellipse {
      objectName: line.objectName + "Dot"
      anchors.verticalCenter: parent.verticalCenter
      width: 5; height: 5; color: Look.resource("AccentBrush")
    }
    PageLabel { id: bulletLabel; objectName: line.objectName + "Label"; color: PageStyle.rgb(138, 138, 146); font.pixelSize: 12 }
  }

  // The terms notice: a small card over the page, dismissed by its button.
  // It is modal: until then its dimming takes every press, hover and wheel
  // turn, so nothing under it reacts.
  Rectangle {
    id: info
    objectName: "InfoAlert"
    visible: false
    anchors.fill: parent
    color: PageStyle.rgb(0, 0, 0, 140)
    MouseArea {
      anchors.fill: parent
      acceptedButtons: Qt.AllButtons
      hoverEnabled: true
      preventStealing: true
      onWheel: (wheel) => { wheel.accepted = true }
    }
    PageBorder {
      objectName: "InfoAlertCard"
      anchors.centerIn: parent
      width: 380; height: infoColumn.height + 36; cornerRadius: 12
      background: PageStyle.rgb(38, 38, 43)
      stroke: Look.resource("HairlineColor"); strokeThickness: 1
      Column {
        id: infoColumn
        anchors.centerIn: parent
        width: parent.width - 36
        spacing: 10
        PageLabel { text: model.infoTitle; color: "white"; font.pixelSize: 15; font.bold: true }
        PageLabel {
          width: parent.width; wrapMode: Text.WordWrap
          text: model.infoMessage; color: PageStyle.rgb(200, 200, 206); font.pixelSize: 12
        }
        PageLabel {
          objectName: "InfoAlertDismiss"
          anchors.right: parent.right
          text: model.infoDismiss; color: PageStyle.rgb(155, 140, 255); font.pixelSize: 13; font.bold: true
          TapHandler { onTapped: info.visible = false }
        }
      }
    }
  }
}
