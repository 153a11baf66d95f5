// The app's look over everything inside it: the theme (Theme.theme), the Material style's
// theme and colours (primary and accent from the scheme, the page background, the text on
// it), the app's font and button labels shown as written. The root view is one; so is the
// scene of every screen test, which then shows what a user sees.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaro

Control {
    id: frame
    // The AppTheme shown.
    required property var appTheme

    padding: 0
    Theme.theme: frame.appTheme
    Material.theme: frame.appTheme.dark ? Material.Dark : Material.Light
    Material.primary: frame.appTheme.scheme.primary
    Material.accent: frame.appTheme.scheme.primary
    Material.background: frame.appTheme.pageBackground
    Material.foreground: frame.appTheme.scheme.onSurface
    // The system's texts are shown as written: no upper-cased button labels.
    font.family: frame.appTheme.fontFamily
    font.capitalization: Font.MixedCase

    background: Rectangle { color: frame.appTheme.pageBackground }
}
