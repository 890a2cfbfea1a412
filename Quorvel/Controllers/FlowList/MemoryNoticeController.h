#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

class QLabel;
class QWidget;

namespace Quorvel {

class FlowStore;
class KVObservation;

// The line above the flow table while memory is short: new flows are recorded without their
// bodies (and how many exchanges were not recorded at all), and how to free memory. It shows
// once when the store stops keeping bodies, stays while that lasts and goes when bodies are kept
// again; both moments are logged.
class MemoryNoticeController : public QObject {
    Q_OBJECT

public:
    explicit MemoryNoticeController(FlowStore& store, QObject* parent = nullptr);
    ~MemoryNoticeController() override;

    // The notice bar, built on first use; whoever places it owns it.
    QWidget* view();
    QLabel* noticeLabel() const { return label_; }

    // The notice's text with `unrecorded` exchanges not recorded.
    static QString noticeText(std::int64_t unrecorded);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void shortageChanged();
    void fitHeight();

    FlowStore& store_; // owned by the core, which outlives the window
    QPointer<QWidget> view_;
    QLabel* label_ = nullptr; // in the view
    bool shown_ = false;
    std::unique_ptr<KVObservation> observation_;
};

} // namespace Quorvel
