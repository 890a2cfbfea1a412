#pragma once

#include "Quorvel/App/RootCertificateAuthority.h"
#include "Quorvel/Windows/PreferenceViews/ProxyConfigPreferenceViewController.h"

#include <QPointer>

#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QMessageBox;
class QPushButton;

namespace Quorvel {

// The HTTPS pane: the two interception settings, and the root certificate authority with which
// the proxy signs what it presents to clients: shown, made anew (after the user confirms), and
// exported as the certificate alone (".pem" or ".p12"), never with its key.
class HTTPSPreferenceViewController : public ProxyConfigPreferenceViewController {
    Q_OBJECT

public:
    explicit HTTPSPreferenceViewController(QuorvelCore& core, QWidget* parent = nullptr);
    ~HTTPSPreferenceViewController() override;

    QString identifier() const override { return QStringLiteral("HTTPSPreference"); }
    QString toolbarLabel() const override { return QStringLiteral("HTTPS"); }
    QString toolbarImageName() const override { return QStringLiteral("lockIcon"); }

    // The root on show: empty until the pane is first shown, or while none could be loaded or made.
    const std::optional<RootCertificateAuthority::Loaded>& caFile() const { return caFile_; }
    bool isMakingRoot() const { return makingRoot_; }

    // Asks "Regenerate the root certificate?" in a sheet; on "Regenerate" makes a new root, which
    // the proxy uses at once.
    void regenerateCA();
    // The save panel, as a sheet on the pane's window.
    void exportCA();
    // The panel's file type follows the format chosen in the pop-up.
    void fileTypeSelectionChanged();
    // Writes the certificate to `path` in the format its extension names (exactly "pem" or "p12");
    // any other extension gives "Unsupported File Format.". The file is written whole or not at all,
    // as the user's file (one replaced keeps its mode). Errors are shown in an alert.
    void writeExportedCA(const QString& path);

    QCheckBox* decryptionButton() const { return decryptionButton_; }
    QCheckBox* verifyUpstreamButton() const { return verifyUpstreamButton_; }
    QLabel* caCommonNameLabel() const { return caCommonNameLabel_; }
    QLabel* caGenerationDateLabel() const { return caGenerationDateLabel_; }
    QLabel* caExpirationDateLabel() const { return caExpirationDateLabel_; }
    QPushButton* regenerateButton() const { return regenerateButton_; }
    QPushButton* exportButton() const { return exportButton_; }
    // Opens the documentation page "tls".
    QPushButton* helpButton() const { return helpButton_; }
    QFileDialog* savePanel() const;
    QComboBox* fileTypePopupButton() const { return fileTypePopupButton_; }
    // The confirmation or alert on show, if any.
    QMessageBox* sheet() const;

    // The expiry shown: the creation date plus three years of 365 days.
    static constexpr std::chrono::seconds validity{94'608'000};

protected:
    void showEvent(QShowEvent* event) override;

private:
    void loadRootCA();
    void makeRootCA();
    void updateCALabels();
    void updateButtons();
    void showAlert(const QString& text, const QString& informative = {});
    QFileDialog* ensureSavePanel();

    QCheckBox* decryptionButton_;
    QCheckBox* verifyUpstreamButton_;
    QLabel* caCommonNameLabel_;
    QLabel* caGenerationDateLabel_;
    QLabel* caExpirationDateLabel_;
    QPushButton* regenerateButton_;
    QPushButton* exportButton_;
    QPushButton* helpButton_;
    std::optional<RootCertificateAuthority::Loaded> caFile_;
    bool makingRoot_ = false;
    QPointer<QFileDialog> savePanel_;    // a child of the pane's window, made on the first export
    QComboBox* fileTypePopupButton_ = nullptr; // in the save panel
    QPointer<QMessageBox> sheet_;
};

} // namespace Quorvel
