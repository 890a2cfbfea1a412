#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/ScriptingRuleEditor.h"

#include "Quorvel/App/WebsiteLinks.h"
#include "Quorvel/Util/Colors.h"
#include "Quorvel/Util/ControlFactories.h"
#include "Quorvel/Views/CodeEditorView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace Quorvel {

namespace {

// A status light: a green disc when on, a grey one when off.
QPixmap lightPixmap(bool on, qreal devicePixelRatio) {
    constexpr int side = 14;
    QPixmap pixmap(QSize(side, side) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = on ? QColor(0x2e, 0xc2, 0x4a) : QColor(0xa8, 0xa8, 0xa8);
    painter.setPen(QPen(fill.darker(125), 1));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(1.5, 1.5, side - 3, side - 3));
    return pixmap;
}

} // namespace

QString ScriptingRuleEditor::initialScript() {
    static const QString exampleHost = QStringLiteral("www.example.com");
    return QStringLiteral("//Documentation: ") + websiteLinkAddress(QStringLiteral("scripting")).toString() +
           QStringLiteral("\n//Example:\n"
                          "function onRequest(flow) {\n"
                          "  let url = flow.request.url;\n"
                          "  if (url.hostname === '%1') {\n"
                          "    flow.log('Original URL:', url.href);\n"
                          "    url.pathname = \"/test.html\";\n"
                          "  }\n"
                          "}\n"
                          "\n"
                          "function onResponse(flow) {\n"
                          "  let url = flow.request.url;\n"
                          "  if (url.href === 'http://%1/test.html') {\n"
                          "    let $ = flow.response.body.html;\n"
                          "    if ($ != null) {\n"
                          "      $('head > title').text('Modified Title')\n"
                          "    }\n"
                          "  }\n"
                          "}\n")
               .arg(exampleHost);
}

ScriptingRuleEditor::ScriptingRuleEditor(QWidget* parent)
    : QWidget(parent),
      codeEditor_(new CodeEditorView(this)),
      onRequestStatusView_(new QLabel(this)),
      onResponseStatusView_(new QLabel(this)),
      stuckNotice_(new QLabel(this)) {
    codeEditor_->setSyntaxName(QStringLiteral("JavaScript"));
    codeEditor_->setFrameShape(QFrame::StyledPanel);
    codeEditor_->setMinimumSize(500, 300);
    codeEditor_->setUtf8Text(initialScript().toStdString());

    auto* lights = new QHBoxLayout;
    lights->setSpacing(4);
    lights->addWidget(onRequestStatusView_);
    lights->addWidget(makeLabel(QStringLiteral("onRequest"), ControlSize::regular, this));
    lights->addSpacing(20);
    lights->addWidget(onResponseStatusView_);
    lights->addWidget(makeLabel(QStringLiteral("onResponse"), ControlSize::regular, this));
    lights->addStretch(1);
    stuckNotice_->setObjectName(QStringLiteral("stuckNotice"));
    stuckNotice_->setWordWrap(true);
    stuckNotice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette notice = stuckNotice_->palette();
    notice.setColor(QPalette::WindowText, color(Colors::status5xx, notice));
    stuckNotice_->setPalette(notice);
    stuckNotice_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(codeEditor_, 1);
    layout->addWidget(stuckNotice_);
    layout->addLayout(lights);
    refreshLights(std::nullopt);
    resize(600, 300);
    connect(codeEditor_, &CodeEditorView::userTextChanged, this, [this] { tellDelegate(); });
}

void ScriptingRuleEditor::refreshLights(const std::optional<Content>& content) {
    onRequestOn_ = content && content->hasOnRequest();
    onResponseOn_ = content && content->hasOnResponse();
    const qreal ratio = devicePixelRatioF();
    onRequestStatusView_->setPixmap(lightPixmap(onRequestOn_, ratio));
    onResponseStatusView_->setPixmap(lightPixmap(onResponseOn_, ratio));
}

std::optional<ScriptingRule::Content> ScriptingRuleEditor::content() {
    std::optional<Content> compiled = Content::compile(codeEditor_->utf8Text());
    if (compiled->jsError()) {
        setEditingErrorMessage(QString::fromStdString(*compiled->jsError()));
        compiled.reset();
    } else {
        // The rule is edited: its script starts afresh.
        showStuck(std::nullopt);
    }
    refreshLights(compiled);
    return compiled;
}

void ScriptingRuleEditor::setContent(const std::optional<Content>& content) {
    codeEditor_->setUtf8Text(content ? content->code() : std::string());
    refreshLights(content);
    showStuck(content ? content->stuck() : std::nullopt);
}

void ScriptingRuleEditor::showStuck(const std::optional<std::string>& stuck) {
    stuckNotice_->setText(stuck ? QString::fromStdString(*stuck) : QString());
    stuckNotice_->setVisible(stuck.has_value());
}

} // namespace Quorvel
