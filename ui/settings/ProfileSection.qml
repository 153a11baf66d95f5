// The profile section: "Máy này" (own name, own QR code, received-files folder) and
// "Về ứng dụng" (version, terms, privacy, credits, licences).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: section
    required property SettingsDialogState settings
    Layout.fillWidth: true
    spacing: 0

    SectionBlock {
        title: qsTr("Máy này")
        SettingsRow {
            objectName: "profileName"
            iconName: "badge"
            title: section.settings.profile.ownName
            subtitle: section.settings.profile.ownCode
            endIcon: "edit"
            onClicked: section.settings.profile.rename()
        }
        SettingsRow {
            objectName: "profileQr"
            iconName: "qr_code_2"
            title: qsTr("Mã QR của tôi")
            subtitle: qsTr("Để người ở mạng khác thêm được bạn")
            endIcon: "chevron_right"
            onClicked: section.settings.profile.showQrCode()
        }
        SettingsRow {
            objectName: "profileDownloads"
            iconName: "folder"
            title: qsTr("Thư mục nhận tệp")
            subtitle: section.settings.profile.downloadDir
            subtitleLines: 2
            tappable: false
            ListenButton {
                objectName: "profileOpenDownloads"
                iconName: "folder_open"
                tip: qsTr("Mở thư mục")
                onClicked: section.settings.profile.openDownloads()
            }
        }
    }

    SectionBlock {
        title: qsTr("Về ứng dụng")
        SettingsRow {
            iconName: "info"
            title: "Tessaro"
            subtitle: section.settings.profile.versionLine
            tappable: false
        }
        SettingsRow {
            objectName: "aboutTerms"
            iconName: "description"
            title: qsTr("Điều khoản sử dụng")
            subtitle: qsTr("Những điều bạn đồng ý khi dùng Tessaro")
            endIcon: "open_in_new"
            onClicked: section.settings.profile.openWebPage("terms")
        }
        SettingsRow {
            objectName: "aboutPrivacy"
            iconName: "privacy_tip"
            title: qsTr("Chính sách quyền riêng tư")
            subtitle: qsTr("Ứng dụng giữ và không giữ dữ liệu gì")
            endIcon: "open_in_new"
            onClicked: section.settings.profile.openWebPage("privacy")
        }
        Label {
            objectName: "aboutCredits"
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.leftMargin: 8
            text: section.settings.profile.credits
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: 1.5
            font.family: Theme.current.fontFamily
            font.pixelSize: 12
            color: Theme.current.colors.muted
        }
        TextIconButton {
            objectName: "aboutLicences"
            iconName: "gavel"
            iconSize: 17
            text: qsTr("Xem nguyên văn giấy phép")
            onClicked: section.settings.profile.openWebPage("licence")
        }
    }
}
