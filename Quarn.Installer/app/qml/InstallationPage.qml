// The page the installer works on: title and phase, the progress bar with its
// percentage, and the received megabytes with the rate. The user only watches.
import QtQuick
import Quarn.Look
import Quarn.Frame
import Quarn.Pages

Item {
  id: page
  signal appearing()
  property alias controller: model
  // The sweep starts once, at the track's first positive width, and never
  // again after the progress has reached its end.
  property bool sweepStarted: false
  InstallationController { id: model }
  onAppearing: {
    // The track's size reports count from here. Its layout is done before
    // the page appears, so the current size is reported at once.
    trackSize.enabled = true;
    page.trackSizeChanged();
    Motion.installationEntry(contentRoot, logoBadge, pulseDot);
    model.start();
  }

  function trackSizeChanged() {
    if (sweepStarted || progressTrack.width <= 0) return;
    sweepStarted = true;
    Motion.startSweep(progressSweep, progressTrack.width);
  }

  function driveFill(progress) {
    if (!progressFill) return;
    const target = Math.min(1, Math.max(0, progress));
    Motion.fill(progressFill, target);
    if (target >= 1 && sweepStarted) Motion.stopSweep(progressSweep);
  }

  Connections {
    id: trackSize
    target: progressTrack
    enabled: false
    function onWidthChanged() { page.trackSizeChanged() }
    function onHeightChanged() { page.trackSizeChanged() }
  }
  Connections {
    target: model
    function onFillDriven(progress) { page.driveFill(progress) }
  }

  Item {
    id: contentRoot
    objectName: "ContentRoot"
    anchors.fill: parent
    anchors.leftMargin: 28; anchors.topMargin: 26; anchors.rightMargin: 28; anchors.bottomMargin: 24
    opacity: 0

    // Row 0: the badge, the title and the phase.
    Row {
      spacing: 18
      LogoBadge {
        id: logoBadge
        objectName: "LogoBadge"
      }
      Column {
        objectName: "Heading"
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        PageLabel {
          objectName: "TitleLabel"
          text: model.installingTitleText; color: "white"; font.pixelSize: 20; font.bold: true
        }
        Row {
          spacing: 8
          Ellipse {
            id: pulseDot
            objectName: "PulseDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7; height: 7; color: Look.resource("AccentBrush")
          }
          PageLabel {
            objectName: "PhaseLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: model.phaseText; color: PageStyle.rgb(182, 169, 255); font.pixelSize: 13
          }
        }
      }
    }

    // Row 2: the divider, the progress row and the byte row, at the bottom.
    Column {
      anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
      spacing: 10
      Item {
        width: parent.width; height: divider.height + 2
        // The line sets its own colour, height and margin; its background
        // is the box view style's.
        Rectangle {
          id: divider
          objectName: "Divider"
          width: parent.width; height: 1
          color: Look.value("BoxView", "BackgroundColor", ["Color", "HeightRequest", "Margin"]) ?? "transparent"
          Rectangle { objectName: "DividerLine"; anchors.fill: parent; color: Look.resource("HairlineColor") }
        }
      }
      Item {
        width: parent.width; height: Math.max(progressTrack.height, percentLabel.height)
        PageBorder {
          id: progressTrack
          objectName: "ProgressTrack"
          anchors.left: parent.left; anchors.right: percentLabel.left; anchors.rightMargin: 16
          anchors.verticalCenter: parent.verticalCenter
          height: 8; cornerRadius: 4; strokeThickness: 0; clip: true
          background: PageStyle.rgb(255, 255, 255, 31)
          PageBorder {
            id: progressFill
            objectName: "ProgressFill"
            width: parent.width; height: 8; cornerRadius: 4; strokeThickness: 0
            background: Look.resource("ProgressFillBrush")
            Element.anchorX: 0
            Element.scaleX: 0
          }
          PageBorder {
            id: progressSweep
            objectName: "ProgressSweep"
            width: 90; height: 8; strokeThickness: 0
            background: Look.resource("ProgressSweepBrush")
            opacity: 0
          }
        }
        PageLabel {
          id: percentLabel
          objectName: "PercentLabel"
          anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
          width: 46; horizontalAlignment: Text.AlignRight
          text: model.progressPercentText; color: PageStyle.rgb(242, 240, 255)
          font.pixelSize: 14; font.bold: true
        }
      }
      Item {
        objectName: "ByteRow"
        width: parent.width; height: Math.max(bytesLabel.height, rateLabel.height)
        visible: model.hasVisibleDownloadBytes
        PageLabel {
          id: bytesLabel
          objectName: "BytesLabel"
          anchors.left: parent.left; anchors.right: rateLabel.left
          text: model.downloadedBytes; elide: Text.ElideRight
          color: PageStyle.rgb(138, 138, 146); font.pixelSize: 11; font.family: PageStyle.detailFontFamily
        }
        PageLabel {
          id: rateLabel
          objectName: "RateLabel"
          anchors.right: parent.right
          text: model.speedText
          color: PageStyle.rgb(112, 112, 122); font.pixelSize: 11; font.family: PageStyle.detailFontFamily
        }
      }
    }
  }
}
