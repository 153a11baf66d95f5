// Stand-in for the desktop shell's page (lock gate around the home page) until those
// screens land: an empty page.
import QtQuick
import QtQuick.Controls
import Tessaro

Page {
    objectName: "homePlaceholder"
    background: Rectangle { color: Theme.colors.canvas }
}
