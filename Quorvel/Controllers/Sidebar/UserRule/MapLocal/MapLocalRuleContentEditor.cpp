#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalRuleContentEditor.h"

#include "Quorvel/Controllers/Sidebar/UserRule/MapLocal/MapLocalFileAccess.h"
#include "Quorvel/Util/Alerts.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/FilePanels.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

using Behaviour = MapLocalRule::Content::Behaviour;

QLabel* explanation(const QString& text, QWidget* parent) {
    QLabel* label = makeLabel(text, ControlSize::small, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    // The formula is longer than the window is wide.
    label->setWordWrap(true);
    return label;
}

QWidget* fieldLine(const QString& title, QLineEdit* field, const QString& explanationText, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* column = new QVBoxLayout(line);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* row = new QHBoxLayout;
    row->addWidget(makeLabel(title, ControlSize::regular, line));
    row->addWidget(field, 1);
    column->addLayout(row);
    column->addWidget(explanation(explanationText, line));
    return line;
}

bool isDirectoryURL(const MapLocalRule::Content::BookmarkedURL& bookmarked) {
    return !bookmarked.url.empty() && bookmarked.url.back() == '/';
}

} // namespace

MapLocalRuleContentEditor::MapLocalRuleContentEditor(QWidget* parent)
    : QWidget(parent),
      targetSelectionPopupButton_(new QComboBox(this)),
      pathField_(new QLineEdit(this)),
      chooseButton_(makePushButton(QStringLiteral("Choose\u2026"), [this] { showChooser(); }, this)),
      pathPrefixTextField_(new QLineEdit(QStringLiteral("/"), this)),
      defaultIndexPageTextField_(new QLineEdit(QStringLiteral("index.html, index.php"), this)),
      behaviourSelectionPopupButton_(makePopUpButton<Behaviour>(
          {{QStringLiteral("Respond with HTTP 404"), Behaviour::respond404IfFileNotExist},
           {QStringLiteral("Skip this rule and proceed the request"), Behaviour::sendRequestIfFileNotExist}},
          this)) {
    targetSelectionPopupButton_->addItems({QStringLiteral("file"), QStringLiteral("folder")});
    targetSelectionPopupButton_->setCurrentIndex(0);
    behaviourSelectionPopupButton_->setCurrentIndex(0);
    pathField_->setReadOnly(true);
    // The field takes what the line leaves; at the window's narrowest that is well under the
    // width of a long path, which it scrolls.
    pathField_->setMinimumWidth(120);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* target = new QHBoxLayout;
    target->setSpacing(4);
    target->addWidget(makeLabel(QStringLiteral("Map to"), ControlSize::regular, this));
    target->addWidget(targetSelectionPopupButton_);
    target->addWidget(pathField_, 1);
    target->addWidget(chooseButton_);
    layout->addLayout(target);
    pathPrefixLine_ = fieldLine(QStringLiteral("URL path prefix: "), pathPrefixTextField_,
                                QStringLiteral("Path of the local file = path of the folder + (URL path name - URL path prefix)."), this);
    layout->addWidget(pathPrefixLine_);
    defaultIndexPageLine_ = fieldLine(QStringLiteral("Filenames for default index pages: "), defaultIndexPageTextField_,
                                      QStringLiteral("Optional, separated by commas."), this);
    layout->addWidget(defaultIndexPageLine_);
    // The pop-up under its question: side by side, the longer choice would not fit the window.
    auto* behaviour = new QVBoxLayout;
    behaviour->setSpacing(4);
    behaviour->addWidget(makeLabel(QStringLiteral("If the requested file does not exist:"), ControlSize::regular, this));
    behaviour->addWidget(behaviourSelectionPopupButton_, 0, Qt::AlignLeft);
    layout->addLayout(behaviour);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    targetSelectionChanged();
    connect(targetSelectionPopupButton_, &QComboBox::activated, this, [this] { targetSelectionChanged(); });
    connect(behaviourSelectionPopupButton_, &QComboBox::activated, this, [this] { tellDelegate(); });
    connect(defaultIndexPageTextField_, &QLineEdit::textEdited, this, [this] { tellDelegate(); });
    connect(pathPrefixTextField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!text.startsWith(QLatin1Char('/'))) {
            const int cursor = pathPrefixTextField_->cursorPosition();
            pathPrefixTextField_->setText(QLatin1Char('/') + text);
            pathPrefixTextField_->setCursorPosition(cursor + 1);
        }
        tellDelegate();
    });
}

QFileDialog* MapLocalRuleContentEditor::openChooser() const { return chooser_ && chooser_->isVisible() ? chooser_ : nullptr; }

bool MapLocalRuleContentEditor::folderSelected() const { return targetSelectionPopupButton_->currentIndex() == 1; }

void MapLocalRuleContentEditor::setBookmarkedURL(std::optional<Content::BookmarkedURL> bookmarkedURL) {
    bookmarkedURL_ = std::move(bookmarkedURL);
    QString shown;
    if (bookmarkedURL_) {
        const auto path = MapLocalFileAccess::pathOfFileURL(bookmarkedURL_->url);
        shown = QString::fromStdString(path ? *path : bookmarkedURL_->url);
    }
    pathField_->setText(shown);
}

void MapLocalRuleContentEditor::targetSelectionChanged() {
    const bool folder = folderSelected();
    pathPrefixLine_->setVisible(folder);
    defaultIndexPageLine_->setVisible(folder);
    pathField_->setPlaceholderText(folder ? QStringLiteral("No folder chosen") : QStringLiteral("No file chosen"));
    if (bookmarkedURL_ && isDirectoryURL(*bookmarkedURL_) != folder) setBookmarkedURL(std::nullopt);
    tellDelegate();
}

void MapLocalRuleContentEditor::showChooser() {
    if (openChooser()) return;
    const bool folder = folderSelected();
    auto* panel = new QFileDialog(this, folder ? QStringLiteral("Choose a Folder") : QStringLiteral("Choose a File"));
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
    if (folder) panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    connect(panel, &QDialog::finished, panel, &QObject::deleteLater);
    chooser_ = panel;
    beginSheetForURL(panel, window(), [this](const QString& path) { choosePath(path); });
}

void MapLocalRuleContentEditor::choosePath(const QString& path) {
    const QFileInfo info(path);
    const bool folder = folderSelected();
    if (!info.isAbsolute() || !info.exists() || info.isDir() != folder) {
        setBookmarkedURL(std::nullopt);
        showCriticalAlert(this, folder ? QStringLiteral("Not a folder") : QStringLiteral("Not a file"),
                          QStringLiteral("\u201c%1\u201d cannot be mapped as a %2.").arg(path, folder ? "folder" : "file"));
    } else {
        setBookmarkedURL(Content::bookmark(info.absoluteFilePath().toStdString(), folder));
    }
    tellDelegate();
}

std::optional<MapLocalRule::Content> MapLocalRuleContentEditor::content() {
    if (!bookmarkedURL_) {
        setEditingErrorMessage(QStringLiteral("You need to choose a file/folder."));
        return std::nullopt;
    }
    std::optional<std::string> prefix;
    if (folderSelected()) prefix = pathPrefixTextField_->text().toStdString();
    std::vector<std::string> names;
    for (const QString& piece : defaultIndexPageTextField_->text().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = piece.trimmed();
        if (!name.isEmpty()) names.push_back(name.toStdString());
    }
    const auto behaviour = behaviourSelectionPopupButton_->currentIndex() == 0 ? Behaviour::respond404IfFileNotExist
                                                                               : Behaviour::sendRequestIfFileNotExist;
    return MapLocalRule::Content(*bookmarkedURL_, std::move(prefix), std::move(names), behaviour);
}

void MapLocalRuleContentEditor::setContent(const std::optional<Content>& content) {
    targetSelectionPopupButton_->setCurrentIndex(content && content->pathPrefixForFolder ? 1 : 0);
    targetSelectionChanged();
    // After the target: a stored location is shown as it is, whatever its kind.
    setBookmarkedURL(content ? std::optional(content->bookmarkedURL) : std::nullopt);
    QStringList names;
    if (content)
        for (const std::string& name : content->defaultIndexPageFilenames) names << QString::fromStdString(name);
    defaultIndexPageTextField_->setText(names.join(QStringLiteral(", ")));
    pathPrefixTextField_->setText(content && content->pathPrefixForFolder ? QString::fromStdString(*content->pathPrefixForFolder)
                                                                          : QStringLiteral("/"));
    behaviourSelectionPopupButton_->setCurrentIndex(
        content && content->behaviour == Behaviour::sendRequestIfFileNotExist ? 1 : 0);
}

} // namespace Quorvel
