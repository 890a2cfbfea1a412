#include "Quorvel/Views/FindBar.h"

#include "Quorvel/App/Commands.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Util/NamedImages.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

namespace Quorvel {

FindBar::FindBar(FindBarClient* client, QWidget* parent)
    : QWidget(parent), client_(client), field_(new QLineEdit), previous_(new QToolButton), next_(new QToolButton),
      ignoreCase_(new QAction(QStringLiteral("Ignore Case"), this)),
      wrap_(new QAction(QStringLiteral("Wrap Around"), this)), status_(makeLabel(QString(), ControlSize::small)) {
    field_->setPlaceholderText(QStringLiteral("Find"));
    field_->setClearButtonEnabled(true);
    field_->setMinimumWidth(80);
    previous_->setText(QStringLiteral("\u25c0"));
    previous_->setToolTip(QStringLiteral("Previous"));
    next_->setText(QStringLiteral("\u25b6"));
    next_->setToolTip(QStringLiteral("Next"));
    ignoreCase_->setCheckable(true);
    ignoreCase_->setChecked(true);
    wrap_->setCheckable(true);
    wrap_->setChecked(true);
    auto* options = new QToolButton;
    options->setIcon(NamedImages::tintedIcon(QStringLiteral("FindOptions")));
    options->setToolTip(QStringLiteral("Find Options"));
    options->setAutoRaise(true);
    options->setPopupMode(QToolButton::InstantPopup);
    options->setFocusPolicy(Qt::NoFocus);
    auto* menu = new QMenu(options);
    menu->addAction(ignoreCase_);
    menu->addAction(wrap_);
    options->setMenu(menu);
    // The bar's own arrow would crowd the magnifier.
    options->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* close = new QToolButton;
    close->setText(QStringLiteral("Done"));
    close->setAutoRaise(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 3, 6, 3);
    layout->setSpacing(4);
    layout->addWidget(options);
    layout->addWidget(field_, 1);
    layout->addWidget(previous_);
    layout->addWidget(next_);
    layout->addWidget(status_);
    layout->addWidget(close);

    connect(field_, &QLineEdit::returnPressed, this, [this] { findNext(); });
    connect(field_, &QLineEdit::textChanged, this, [this] { reset(); });
    connect(next_, &QToolButton::clicked, this, [this] { findNext(); });
    connect(previous_, &QToolButton::clicked, this, [this] { findPrevious(); });
    connect(close, &QToolButton::clicked, this, [this] { dismiss(); });
}

FindBar::~FindBar() {
    if (commandPane_) CommandRouter::shared().setPaneTarget(commandPane_, nullptr);
}

void FindBar::takeFindCommandsIn(QWidget* pane, QWidget* searchedView) {
    commandPane_ = pane;
    searchedView_ = searchedView;
    CommandRouter::shared().setPaneTarget(pane, this);
}

bool FindBar::canPerform(const QString& command) const {
    return command == Commands::performFindPanelAction || command == Commands::findNext ||
           command == Commands::findPrevious;
}

void FindBar::perform(const QString& command, const CommandSender&) {
    if (command == Commands::performFindPanelAction) {
        showAndFocus();
    } else if (command == Commands::findNext) {
        findNext();
    } else if (command == Commands::findPrevious) {
        findPrevious();
    }
}

void FindBar::dismiss() {
    const bool hadFocus = isAncestorOf(QApplication::focusWidget());
    hide();
    if (hadFocus && searchedView_) searchedView_->setFocus(Qt::OtherFocusReason);
}

void FindBar::showAndFocus() {
    show();
    field_->setFocus(Qt::ShortcutFocusReason);
    field_->selectAll();
}

void FindBar::reset() {
    if (searching_ && client_) client_->cancelFind();
    ++searchGeneration_;
    searching_ = false;
    lastMatch_.reset();
    status_->clear();
}

void FindBar::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() & Qt::ShiftModifier) {
        findPrevious();
        return;
    }
    QWidget::keyPressEvent(event);
}

std::optional<FindRange> FindBar::findNext() {
    return find(true);
}

std::optional<FindRange> FindBar::findPrevious() {
    return find(false);
}

std::optional<FindRange> FindBar::find(bool forward) {
    const QString needle = field_->text();
    if (needle.isEmpty() || !client_) return std::nullopt;
    const Qt::CaseSensitivity cs = ignoreCase_->isChecked() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // A client that searches itself starts from its selection, which its last match became.
    const std::uint64_t generation = ++searchGeneration_;
    auto ended = std::make_shared<std::optional<std::optional<FindRange>>>();
    QPointer<FindBar> self(this);
    if (client_->startFind({needle, forward, wrap_->isChecked(), cs},
                           [self, generation, ended](std::optional<FindRange> match) {
                               if (!self || self->searchGeneration_ != generation) return;
                               *ended = match;
                               self->searchEnded(match);
                           })) {
        if (*ended) return **ended;
        searching_ = true;
        status_->setText(QStringLiteral("Searching\u2026"));
        return std::nullopt;
    }
    // Going on from the last match unless the user moved the selection since.
    FindRange from = client_->firstSelectedRange();
    if (lastMatch_ && from == selectionAfterMatch_) from = *lastMatch_;
    const qsizetype length = client_->stringLength();
    std::optional<FindRange> match = search(needle, forward ? from.end() : from.location, forward, cs);
    if (!match && wrap_->isChecked()) match = search(needle, forward ? 0 : length, forward, cs);
    if (!match) {
        status_->setText(QStringLiteral("Not found"));
        return std::nullopt;
    }
    status_->clear();
    client_->scrollRangeToVisible(*match);
    lastMatch_ = match;
    selectionAfterMatch_ = client_->firstSelectedRange();
    return match;
}

void FindBar::searchEnded(const std::optional<FindRange>& match) {
    searching_ = false;
    if (match) status_->clear();
    else status_->setText(QStringLiteral("Not found"));
}

std::optional<FindRange> FindBar::search(const QString& needle, qsizetype from, bool forward, Qt::CaseSensitivity cs) {
    const qsizetype length = client_->stringLength();
    if (forward) {
        qsizetype position = std::max<qsizetype>(0, from);
        while (position < length) {
            FindRange range;
            bool boundary = true;
            const QString piece = client_->stringAtIndex(position, &range, &boundary);
            if (range.length <= 0) return std::nullopt;
            const qsizetype found = piece.indexOf(needle, position - range.location, cs);
            if (found >= 0) return FindRange{range.location + found, needle.size()};
            position = range.end();
        }
        return std::nullopt;
    }
    qsizetype position = std::min(from, length); // matches must end at or before this
    while (position > 0) {
        FindRange range;
        bool boundary = true;
        const QString piece = client_->stringAtIndex(position - 1, &range, &boundary);
        if (range.length <= 0) return std::nullopt;
        const qsizetype last = position - range.location - needle.size();
        if (last >= 0) {
            const qsizetype found = piece.lastIndexOf(needle, last, cs);
            if (found >= 0) return FindRange{range.location + found, needle.size()};
        }
        position = range.location;
    }
    return std::nullopt;
}

} // namespace Quorvel
