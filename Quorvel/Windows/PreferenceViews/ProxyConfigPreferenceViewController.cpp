#include "Quorvel/Windows/PreferenceViews/ProxyConfigPreferenceViewController.h"

#include "Quorvel/App/QuorvelCore.h"

#include <QHBoxLayout>

#include <variant>

namespace Quorvel {

ProxyConfigPreferenceViewController::ProxyConfigPreferenceViewController(QuorvelCore& core, QWidget* parent)
    : QWidget(parent), core_(core) {}

void ProxyConfigPreferenceViewController::proxyConfigChanged() {
    if (std::holds_alternative<QuorvelCore::ProxyStatus::Stopped>(core_.proxyStatus().value)) return;
    core_.stopProxy();
    core_.startProxy();
}

QHBoxLayout* ProxyConfigPreferenceViewController::makeRow(std::initializer_list<QWidget*> widgets, int spacing) {
    auto* layout = new QHBoxLayout;
    if (spacing >= 0) layout->setSpacing(spacing);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    layout->addStretch(1);
    return layout;
}

} // namespace Quorvel
